/*
 * Collects one tick's channel peaks and turns them into a script call for the page. takeLevels has
 * to run before takeScript in a tick, because takeScript works only from the levels, counts and
 * flags left behind.
 */
#include "plugin/ui/meter_feed.h"

#include "plugin/processor/processor_core.h"

#include <cmath>

namespace RezovErizo
{
bool MeterFeed::takeLevels (ProcessorCore& core)
{
    inputCount = juce::jlimit (0, kMaxChannels, core.audioPath.getMeteredInputChannels());
    outputCount = juce::jlimit (0, kMaxChannels, core.audioPath.getMeteredOutputChannels());
    // The last counts start at -1 and the new ones are at least 0, so the first tick is a change
    // even without channels.
    countsChanged = inputCount != lastMeterInputCount || outputCount != lastMeterOutputCount;
    lastMeterInputCount = inputCount;
    lastMeterOutputCount = outputCount;

    bool silent = true;
    for (int c = 0; c < inputCount; ++c)
    {
        inputLevels[(size_t) c] = core.audioPath.takeInputPeak (c);
        // Written as a negated >= because a comparison with NaN is false: level <
        // kSilenceThreshold would count a NaN as sound.
        silent = silent && ! (inputLevels[(size_t) c] >= kSilenceThreshold);
    }
    for (int c = 0; c < outputCount; ++c)
    {
        outputLevels[(size_t) c] = core.audioPath.takeOutputPeak (c);
        silent = silent && ! (outputLevels[(size_t) c] >= kSilenceThreshold);
    }
    metersSilent = silent;
    return silent;
}

juce::String MeterFeed::takeScript()
{
    // After sound, the first silent tick still goes out and sets silentMetersSent below; the
    // silent ones that follow end here.
    if (metersSilent && ! countsChanged && silentMetersSent)
        return {};
    silentMetersSent = metersSilent;

    juce::String script ("if(window.nativeBridge&&window.nativeBridge.onMeterData)window.nativeBridge.onMeterData({in:[");
    script.preallocateBytes ((size_t) (128 + 8 * (inputCount + outputCount)));
    appendLevels (script, inputLevels, inputCount);
    script << "],out:[";
    appendLevels (script, outputLevels, outputCount);
    script << "]})";
    return script;
}

void MeterFeed::appendLevels (juce::String& script, const std::array<float, kMaxChannels>& levels, int count)
{
    for (int c = 0; c < count; ++c)
    {
        if (c > 0)
            script << ",";
        // "nan" or "inf" would break the page's script; such levels count as silent anyway.
        const auto level = levels[(size_t) c];
        script << (std::isfinite (level) ? juce::String ((double) level, 4) : juce::String ("0.0000"));
    }
}
} // namespace RezovErizo
