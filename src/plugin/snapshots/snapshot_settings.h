#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The five settings shared by every instance together with the slots. */
struct SnapshotSettings
{
    static constexpr const char* hostParamTriggers = "triggers";
    static constexpr const char* hostParamDiscrete = "discrete";

    bool keepInMemory = false;
    juce::String hostParamMode { hostParamDiscrete };
    bool constantLatency = false;
    bool slimParsedConfigs = true;
    bool shareMemory = true;

    /** Exactly "triggers" stays "triggers"; any other text is "discrete". */
    static juce::String reduceHostParamMode (const juce::String& text);

    /** Compares the flags and the reduced host parameter modes. */
    bool operator== (const SnapshotSettings& other) const;
    bool operator!= (const SnapshotSettings& other) const { return ! operator== (other); }
};
} // namespace RezovErizo
