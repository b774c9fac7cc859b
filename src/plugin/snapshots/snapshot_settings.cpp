#include "plugin/snapshots/snapshot_settings.h"

namespace RezovErizo
{
juce::String SnapshotSettings::reduceHostParamMode (const juce::String& text)
{
    return text == hostParamTriggers ? hostParamTriggers : hostParamDiscrete;
}

bool SnapshotSettings::operator== (const SnapshotSettings& other) const
{
    return keepInMemory == other.keepInMemory
        && constantLatency == other.constantLatency
        && slimParsedConfigs == other.slimParsedConfigs
        && shareMemory == other.shareMemory
        && reduceHostParamMode (hostParamMode) == reduceHostParamMode (other.hostParamMode);
}
} // namespace RezovErizo
