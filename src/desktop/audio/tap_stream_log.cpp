/*
 * Turns the running totals in a sink's report into log lines by comparing each poll with what the
 * previous one saw. A missing report, or one not yet counting, drops the remembered sink, so the
 * next counting report starts from a fresh baseline. Three independent comparisons follow, on the
 * shape text, the dropout count and the grown frames, and each keeps what it saw for the next
 * poll.
 */
#include "desktop/audio/tap_stream_log.h"

#include "desktop/audio/mac_tap_sink.h"
#include "desktop/shell/host_log.h"

namespace velko::vasq
{
namespace
{
juce::String milliseconds (std::uint64_t frames, double rate)
{
    // 480 frames at 48000 give "10.0 ms"; a rate of zero gives "0.0 ms" rather than a division by
    // zero.
    return juce::String (rate > 0.0 ? double (frames) * 1000.0 / rate : 0.0, 1) + " ms";
}
} // namespace

void TapStreamLog::poll (const MacTapSink* sink)
{
    namespace Audio = RezovErizo::Platform::Audio;
    Audio::IoReport report;
    if (sink == nullptr || ! sink->ioReport (report) || ! report.counting)
    {
        lastSink = nullptr;
        return;
    }
    if (sink != lastSink)
    {
        // Another start: its streams count from nothing, and their shape is told again.
        lastSink = sink;
        // An empty shape can't equal the text built below, so the first counting poll of a start
        // logs it.
        lastShape = {};
        seenDropouts = seenFrames = 0;
        lastGrownFrames = 0;
    }
    juce::String shape ("system audio: ");
    switch (report.tapMode)
    {
        case Audio::IoReport::TapMode::copied: shape << "the tap is copied (on the output's clock)"; break;
        case Audio::IoReport::TapMode::resampled: shape << "the tap is resampled (to the output's clock)"; break;
        case Audio::IoReport::TapMode::none: shape << "no tap"; break;
    }
    juce::StringArray positions;
    for (const auto& p : report.outputPositions)
        positions.add (p);
    shape << "; the output has " << report.outputChannels << (report.outputChannels == 1 ? " channel" : " channels") << ", layout "
          << (positions.isEmpty() ? juce::String ("unnamed") : positions.joinIntoString (","));
    if (shape != lastShape)
    {
        lastShape = shape;
        HostLog::log ("engine", shape);
    }
    if (report.dropouts > seenDropouts)
    {
        const auto breaks = report.dropouts - seenDropouts;
        // The min keeps this unsigned subtraction from wrapping when the total is below the
        // remembered one. With 2 dropouts and 960 frames seen, a report of 5 and 2400 logs 3
        // breaks over 1440 frames, 30.0 ms at 48000.
        const auto frames = report.droppedFrames - std::min (seenFrames, report.droppedFrames);
        seenDropouts = report.dropouts;
        seenFrames = report.droppedFrames;
        juce::String line ("dropout: the sound broke ");
        if (breaks == 1)
            line << "for " << milliseconds (frames, report.rate);
        else
            line << juce::String ((juce::int64) breaks) << " times, for " << milliseconds (frames, report.rate) << " in all";
        line << " (" << juce::String ((juce::int64) report.dropouts) << " since the start, the longest "
             << milliseconds (report.longestFrames, report.rate) << ")";
        HostLog::log ("engine", line);
    }
    if (report.grownFrames != lastGrownFrames)
    {
        const auto grown = std::max (0, report.grownFrames);
        HostLog::log ("engine", grown > 0 ? "latency: the streams hold " + milliseconds (std::uint64_t (grown), report.rate)
                                                + " more than at their start, grown after dropouts (given back after a quiet"
                                                  " spell, in a pause of the sound)"
                                          : juce::String ("latency: the streams are back to what they held at their start"));
        lastGrownFrames = grown;
    }
}
} // namespace velko::vasq
