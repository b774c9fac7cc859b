/*
 * Converts the host parameter mode to and from its stored text and compares two sets of settings
 * field by field.
 */
#include "plugin/snapshots/snapshot_settings.h"

namespace RezovErizo
{
HostParamMode SnapshotSettings::hostParamModeFromText (const juce::String& text)
{
    // The comparison is case-sensitive, so "Triggers" gives discrete, as does empty text from an
    // absent JSON member.
    return text == hostParamTriggers ? HostParamMode::triggers : HostParamMode::discrete;
}

const char* SnapshotSettings::textOf (HostParamMode mode) noexcept
{
    return mode == HostParamMode::triggers ? hostParamTriggers : hostParamDiscrete;
}

bool SnapshotSettings::operator== (const SnapshotSettings& other) const
{
    return keepInMemory == other.keepInMemory
        && constantLatency == other.constantLatency
        && slimParsedConfigs == other.slimParsedConfigs
        && shareMemory == other.shareMemory
        && hostParamMode == other.hostParamMode;
}
} // namespace RezovErizo
