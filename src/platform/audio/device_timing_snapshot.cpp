/*
 * Asks a device for its time stamps by a runtime cast; one that is no TimedAudioDevice gives a
 * default snapshot.
 */
#include "platform/audio/device_timing_snapshot.h"

namespace RezovErizo::Platform::Audio
{
DeviceTimingSnapshot timingSnapshotOf (juce::AudioIODevice& device)
{
    if (auto* timed = dynamic_cast<TimedAudioDevice*> (&device))
        return timed->timingSnapshot();
    return {};
}
} // namespace RezovErizo::Platform::Audio
