#pragma once

#include "platform/audio/identified_device_type.h"

#include <functional>
#include <memory>

namespace RezovErizo::Platform::Audio
{
/** One of JUCE's own device types ("ALSA", "JACK") with identifiers added, without changing JUCE: every
    call goes to the inner type, and the devices it creates are wrapped so that an open device tells the
    identifiers of its two sides. The identifier of a name comes from the function given (the property
    service's UID of the same endpoint).

    Threads: as the inner type, the message thread; the inner type's list changes reach this type's
    listeners on the thread the inner type calls them on. */
class IdentifiedJuceDeviceType final : public IdentifiedDeviceType, private juce::AudioIODeviceType::Listener
{
public:
    using Identify = std::function<juce::String (const juce::String& name, bool isInput)>;

    IdentifiedJuceDeviceType (std::unique_ptr<juce::AudioIODeviceType> inner, Identify identify);
    ~IdentifiedJuceDeviceType() override;

    void scanForDevices() override { inner->scanForDevices(); }
    juce::StringArray getDeviceNames (bool wantInputNames) const override { return inner->getDeviceNames (wantInputNames); }
    int getDefaultDeviceIndex (bool forInput) const override { return inner->getDefaultDeviceIndex (forInput); }
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return inner->hasSeparateInputsAndOutputs(); }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

    juce::String getDeviceIdentifier (const juce::String& name, bool isInput) const override;
    juce::String openDeviceIdentifier (juce::AudioIODevice& device, bool isInput) const override;

private:
    void audioDeviceListChanged() override { callDeviceChangeListeners(); }

    const std::unique_ptr<juce::AudioIODeviceType> inner;
    const Identify identify;
};

/** The identifier of a JUCE device name from the property service: the UID of the device whose name is the
    name, or the part of it before "; " (ALSA's descriptions add the kind of access after it). */
juce::String identifierFromPropertyService (const juce::String& name);

/** The identifier of a JACK client's ports: "jack:" followed by the client name. */
juce::String jackIdentifier (const juce::String& name);
} // namespace RezovErizo::Platform::Audio
