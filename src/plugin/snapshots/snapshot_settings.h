#pragma once

#include "plugin/snapshots/host_param_mode.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{

/** The five settings shared by every instance together with the slots. */
struct SnapshotSettings
{
    static constexpr const char* hostParamTriggers = "triggers";
    static constexpr const char* hostParamDiscrete = "discrete";

    bool keepInMemory = false;
    HostParamMode hostParamMode = HostParamMode::discrete;
    bool constantLatency = false;
    bool slimParsedConfigs = true;
    bool shareMemory = true;

    /** Exactly "triggers" is the triggers mode; any other text is discrete. */
    static HostParamMode hostParamModeFromText (const juce::String& text);
    /** "triggers" or "discrete". */
    static const char* textOf (HostParamMode mode) noexcept;

    bool operator== (const SnapshotSettings& other) const;
    bool operator!= (const SnapshotSettings& other) const { return ! operator== (other); }
};
} // namespace RezovErizo
