#pragma once

#include "plugin/processor/page_sink.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "support/message_thread.h"
#include "support/noise.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace RezovErizo::Testing
{
/** The processor's NumPy-written calibrations: route k -> k multiplies by kGains[k] and
    delays by kDelays[k] samples (gain_delay); a stage type the engine cannot build
    (unknown_stage). The fixture script holds the same numbers. */
constexpr int kFixtureChannels = 16;
inline float fixtureGain (int k) { return 0.5f + static_cast<float> (k) / 32.0f; }
inline int fixtureDelay (int k) { return k + 1; }
constexpr int kFixtureLfeChannel = 3;

inline juce::File fixtureFolder()
{
    return juce::File (REZOVERIZO_CALIBRATION_FIXTURE_DIR);
}
inline juce::File gainDelayCalibration()
{
    return fixtureFolder().getChildFile ("processor").getChildFile ("calibration_5e1f0a01.npz");
}
/** Route 0 -> 0 convolves with an impulse response at 44.1 kHz; a latency budget of
    0.01 ms, less than a sample. */
inline juce::File irAtOtherRateCalibration()
{
    return fixtureFolder().getChildFile ("processor").getChildFile ("calibration_5e1f0a04.npz");
}
/** Routes 0 -> 0 and 1 -> 1 convolve with 12000 taps of decaying noise at 48 kHz (the
    convolver's tail runs on its worker), then delay by the 10 ms latency budget. */
inline juce::File longImpulseResponseCalibration()
{
    return fixtureFolder().getChildFile ("processor").getChildFile ("calibration_5e1f0a05.npz");
}
inline juce::File unknownStageCalibration()
{
    return fixtureFolder().getChildFile ("processor").getChildFile ("calibration_5e1f0a02.npz");
}
/** A recipe around the structured archive: uuid "ab12-cd", loudness reference -83.5 dB in
    the group "living-room". */
inline juce::File recipeCalibration()
{
    return fixtureFolder().getChildFile ("recipe_v3.tessaly-recipe");
}

/** What the processor sent to its page: the event scripts and the state pushes. */
class RecordingPageSink final : public PageSink
{
public:
    void evaluateJavascript (const juce::String& script) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        scripts.add (script);
    }
    void pushState (bool force) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        statePushes.push_back (force);
    }
    juce::StringArray getScripts() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return scripts;
    }
    std::size_t pushCount() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return statePushes.size();
    }

private:
    mutable std::mutex mutex;
    juce::StringArray scripts;
    std::vector<bool> statePushes;
};

/** Counts the page scripts that call the named bridge function. */
inline int countEvents (const RecordingPageSink& page, const juce::String& name)
{
    int count = 0;
    for (const auto& script : page.getScripts())
        if (script.contains ("window.nativeBridge." + name + "("))
            ++count;
    return count;
}

/** The script that shows the engine warning with this detail. */
inline juce::String warningScript (const juce::String& detail)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("title", "Calibration couldn't start");
    object->setProperty ("message", detail);
    return "if(window.nativeBridge&&window.nativeBridge.onWarningDialog)window.nativeBridge.onWarningDialog("
           + juce::JSON::toString (juce::var (object), false, 15) + ")";
}

/** Creates processors on the test thread and destroys them on the message thread, after
    what was posted to them has been delivered. */
struct ProcessorDeleter
{
    void operator() (RezovErizoProcessor* processor) const
    {
        flushMessages();
        runOnMessageThread ([processor] { delete processor; });
    }
};
using ProcessorPtr = std::unique_ptr<RezovErizoProcessor, ProcessorDeleter>;

/** Waits until the start-up auto-load a new processor posts has run and ended (with an
    empty calibrations folder it loads nothing and clears awaitingCalibrationLoad). */
inline void settleStartupAutoLoad (RezovErizoProcessor& processor)
{
    flushMessages();
    waitUntil ([&processor] { return ! processor.core().calibration.configManager.autoLoadInProgress.load(); });
    flushMessages();
}

/** A processor whose start-up auto-load has ended. */
inline ProcessorPtr makeProcessor (ChannelVariant variant)
{
    ProcessorPtr processor (new RezovErizoProcessor (variant));
    settleStartupAutoLoad (*processor);
    return processor;
}

/** Runs one block through processBlock. */
inline void runBlock (RezovErizoProcessor& processor, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

/** A buffer of channels x samples filled with reproducible noise. */
inline juce::AudioBuffer<float> noiseBuffer (int channels, int samples, unsigned seed)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    NoiseGenerator noise (seed, 0.5f);
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < samples; ++j)
            buffer.setSample (c, j, noise.next());
    return buffer;
}

/** Sets a host parameter's plain value as the host would. */
inline void setPlainValue (juce::RangedAudioParameter& parameter, float plain)
{
    parameter.setValueNotifyingHost (parameter.convertTo0to1 (plain));
}

/** exp (-1 / (seconds x rate)) in the processor's float arithmetic. */
inline float onePole (double seconds, double rate)
{
    return std::exp (-1.0f / (static_cast<float> (seconds) * static_cast<float> (rate)));
}
} // namespace RezovErizo::Testing
