#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace RezovErizo::Platform::Audio
{
/** A JUCE device type that also tells each device's stable identifier: the UID the property service
    reports for the same device, so that an endpoint is recognised across rescans and reconnections.
    Called on the message thread, like the rest of a device type. */
class IdentifiedDeviceType : public juce::AudioIODeviceType
{
public:
    using juce::AudioIODeviceType::AudioIODeviceType;

    /** The identifier of a listed device (as named by getDeviceNames (isInput)); empty when unknown. */
    virtual juce::String getDeviceIdentifier (const juce::String& name, bool isInput) const = 0;

    /** The identifier of one side of a device this type created; empty when that side is not open. */
    virtual juce::String openDeviceIdentifier (juce::AudioIODevice& device, bool isInput) const = 0;
};
} // namespace RezovErizo::Platform::Audio
