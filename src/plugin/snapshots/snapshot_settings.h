#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo
{
/** How the host sees the snapshot slots: as the one snapshot parameter whose value is
    the recalled slot ("discrete"), or as trigger parameters that recall a slot when
    switched on ("triggers"). */
enum class HostParamMode : std::int32_t
{
    discrete = 0,
    triggers = 1,
};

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
