#include "wizard/tools/measurement_progress.h"

#include "wizard/dsp/multi_take_capture_set.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace RezovErizo::Wizard
{
namespace
{
bool isNumber (const juce::var& value)
{
    return value.isDouble() || value.isInt() || value.isInt64();
}
} // namespace

MeasurementProgress::MeasurementProgress (HeadlessCaptureSession& sessionToWatch) : session (sessionToWatch)
{
    session.watchEvents ([this] (const juce::String& name, const juce::var& payload) { eventSent (name, payload); });
}

MeasurementProgress::~MeasurementProgress()
{
    session.watchEvents ({});
    // An event on its way to this watcher is being handled on the message thread: once a turn
    // of that thread after it has run, none is.
    HeadlessCaptureSession::onMessageThread ([] {});
}

void MeasurementProgress::beginPosition (std::vector<int> sweptChannels)
{
    const std::lock_guard<std::mutex> lock (mutex);
    step = Step::position;
    channels = std::move (sweptChannels);
    capture = -1;
    sweep = 0;
    analysing = false;
}

void MeasurementProgress::beginRow (std::vector<int> playedChannels)
{
    const std::lock_guard<std::mutex> lock (mutex);
    step = Step::row;
    channels = std::move (playedChannels);
    play = -1;
    analysing = false;
}

void MeasurementProgress::print (const juce::String& line)
{
    std::printf ("room_measure: %s\n", line.toRawUTF8());
    std::fflush (stdout);
}

void MeasurementProgress::eventSent (const juce::String& name, const juce::var& payload)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const int count = (int) channels.size();
    if (step == Step::none || count == 0)
        return;
    if (step == Step::position)
    {
        // A loudspeaker's capture plays its sweeps one after the other; the position's progress
        // (0 to 100 over all its loudspeakers, each an equal share) passes the next sweep's start.
        constexpr int sweeps = multiTakeFirstCaptureTakes;
        const auto sweepLine = [&] {
            print ("loudspeaker " + juce::String (channels[(std::size_t) capture]) + " (" + juce::String (capture + 1) + " of "
                   + juce::String (count) + "): sweep " + juce::String (sweep) + " of " + juce::String (sweeps));
        };
        if (name == "onMeasurementChannelStarted")
        {
            const auto at = std::find (channels.begin(), channels.end(), (int) payload);
            if (at == channels.end())
                return;
            capture = (int) (at - channels.begin());
            sweep = 1;
            sweepLine();
        }
        else if (name == "onMeasurementProgress" && capture >= 0 && isNumber (payload))
        {
            const double within = (double) payload / 100.0 * count - capture;
            const int now = std::clamp ((int) std::floor (within * sweeps + 1e-6) + 1, 1, sweeps);
            if (within < 1.0 && now > sweep)
            {
                sweep = now;
                sweepLine();
            }
        }
        else if (name == "onSweepProcessing" && (bool) payload && ! analysing && capture == count - 1)
        {
            analysing = true;
            print ("analysing the position's recordings");
        }
        return;
    }
    // The row's progress (0 to 100 over its plays, each an equal share) passes each play's start.
    // Each play is analysed as it ends, while the next one plays: a few seconds in all.
    if (name == "onMeasurementProgress" && isNumber (payload))
    {
        const int now = std::clamp ((int) std::floor ((double) payload / 100.0 * count + 1e-6), 0, count - 1);
        if (now > play && (double) payload < 100.0)
        {
            play = now;
            print ("nearfield sweep " + juce::String (play + 1) + " of " + juce::String (count) + ", loudspeaker "
                   + juce::String (channels[(std::size_t) play]));
        }
    }
}
} // namespace RezovErizo::Wizard
