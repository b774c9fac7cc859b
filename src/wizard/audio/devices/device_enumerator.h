#pragma once

#include "platform/audio/audio_property_service.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** Lists the machine's audio devices as plain records: the page's device lists make one per refresh and
    read each record's name and channel counts. */
class DeviceEnumerator
{
public:
    /** One listed device. */
    struct DeviceInfo
    {
        juce::String name;         // "Unknown Device" when the name cannot be read
        juce::String identifier;   // the device's object id in decimal
        juce::String displayName;  // as name
        juce::String fullName;     // as name
        int inputChannels = 0;     // -1: a missing count (honoured when records merge)
        int outputChannels = 0;
        juce::Array<double> sampleRates;
        juce::Array<int> bufferSizes;
        bool isAlive = false;
        bool isDefault = false;  // the default input (with inputs) or the default output (with outputs)
        bool isValid = false;    // false only in the empty record
        juce::String typeName;   // the device type's name ("ALSA", "JACK", "Simulated")
    };

    virtual ~DeviceEnumerator() = default;

    /** The devices that have both inputs and outputs, same-named devices merged into one record, in the
        order in which each name first appeared; virtual devices left out. */
    virtual juce::Array<DeviceInfo> enumerateDevices() = 0;

    /** As enumerateDevices, but one-sided devices stay (with 0 on their missing side): the two-device
        lists show an output-only or input-only device's channel count. */
    virtual juce::Array<DeviceInfo> enumerateDevicesOfEitherSide() = 0;

    /** The record of the device whose object id the text gives in decimal; the empty record for 0. */
    virtual DeviceInfo getDeviceInfo (const juce::String& deviceId) = 0;

    virtual bool isDeviceAlive (const juce::String& deviceId) = 0;

    /** The enumerator of this platform; the logger may be null (its lines are then skipped). */
    static std::unique_ptr<DeviceEnumerator> createForPlatform (WizardDebugLogger* logger);
};

/** The enumerator over the process's audio property service (ALSA's here, or the simulated world's when
    one is installed). Holds only its logger; every call reads the service afresh. Any thread (the
    message thread in practice); the logger guards its own state. */
class PropertyServiceDeviceEnumerator final : public DeviceEnumerator
{
public:
    explicit PropertyServiceDeviceEnumerator (WizardDebugLogger* logger);

    juce::Array<DeviceInfo> enumerateDevices() override;
    juce::Array<DeviceInfo> enumerateDevicesOfEitherSide() override;
    DeviceInfo getDeviceInfo (const juce::String& deviceId) override;
    bool isDeviceAlive (const juce::String& deviceId) override;

private:
    void log (int level, int channel, const juce::String& text) const;
    juce::Array<DeviceInfo> mergedByName (const juce::Array<DeviceInfo>& raw) const;
    /** Every named device with a channel, same names merged, virtual devices left out; false when the
        device list cannot be read. */
    bool mergedRecords (juce::Array<DeviceInfo>& merged) const;

    WizardDebugLogger* const logger;
};

/** The record of one device (isDefault left false), whether or not such a device exists. */
DeviceEnumerator::DeviceInfo buildDeviceInfo (Platform::Audio::AudioObjectId device, const juce::String& typeName);
} // namespace RezovErizo::Wizard
