#pragma once

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/audio_property_service.h"
#include "platform/audio/identified_device_type.h"
#include "platform/audio/usb_registry.h"
#include "wizard/device_selection/connection_facts.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
/** The parts of a USB audio engine identifier: "AppleUSBAudioEngine:<model>:<unit>:<interfaces>", split from
    the right, so the model may hold ':' itself. The unit is the serial number, or the location id in
    hexadecimal for a device without one. */
struct UsbAudioEngineUid
{
    bool valid = false;
    juce::String model;
    juce::String unit;
    juce::String interfaces;
};

UsbAudioEngineUid parseUsbAudioEngineUid (const juce::String& uid);

/** [model, interfaces] of a valid USB audio engine identifier, else nothing: the identity of a unit
    without the unit, so two units of one model give the same parts. */
juce::StringArray usbAudioEngineModelParts (const juce::String& uid);

/** The transport code as text: its four characters when all are printable ("usb ", "hdmi"), otherwise eight
    lowercase hexadecimal digits; empty for 0. */
juce::String transportKindText (std::uint32_t transport);

/** The USB generation of a registry speed code: "2" up to high speed, "3" for super speed and faster. */
juce::String usbGenerationOfSpeed (int speedCode);

/** Which attached USB device a USB audio engine identifier names: the one device of its product whose
    serial number is the unit, or else the one whose location the unit reads as (hexadecimal, then
    decimal). Several candidates of either kind, or candidates of both kinds, decide nothing. */
struct UsbDeviceMatch
{
    const Platform::Audio::UsbDeviceEntry* device = nullptr;  // null: no single device
    bool byLocation = false;
};
UsbDeviceMatch matchUsbDevice (const UsbAudioEngineUid& uid, const std::vector<Platform::Audio::UsbDeviceEntry>& devices);

/** The connection facts of the device whose identifier is `key`, read from the property service and, for
    USB devices, the USB registry. Every read that fails leaves its fact empty; never fails as a whole. Any
    thread (both services guard themselves). */
DeviceIdentityRules::ConnectionFacts readConnectionFacts (Platform::Audio::AudioPropertyService& properties,
                                                          const Platform::Audio::UsbRegistry& usb,
                                                          const juce::String& key);

/** The identifiers of the devices a type lists on one side, in its order; empty identifiers are left out. */
juce::StringArray listedDeviceIdentifiers (const Platform::Audio::IdentifiedDeviceType& type, bool isInput);

/** The identity of the selected input and output endpoints: their stable identifiers, the connection facts
    recorded after each open, and the connection kind a reopen that the user did not pick adopted.

    Threads: message thread only (the device manager's); nothing is locked. The once-per-process flag of the
    missing-identifier line is an atomic. */
class EndpointIdentity
{
public:
    using ConnectionFacts = DeviceIdentityRules::ConnectionFacts;
    using FactsReader = std::function<ConnectionFacts (const juce::String& key)>;

    struct Context
    {
        juce::AudioDeviceManager& deviceManager;
        juce::String deviceTypeName;  // the type whose identifiers name endpoints (preferredDeviceTypeName())
        std::function<juce::String (bool isInput)> currentDeviceName;  // the manager's current name of a side
        std::shared_ptr<Platform::Audio::AudioPropertyService> properties;
        Platform::Audio::UsbRegistry usb;
        WizardDebugLogger* logger = nullptr;  // may be null
    };

    struct EndpointIdentityRecord
    {
        juce::String key;  // the stored identifier the record was built for
        ConnectionFacts facts;
        juce::StringArray listedIdentifiers;  // every identifier listed on that side then
        int factsReads = 0;                   // later reads made to complete the facts (at most 3)
    };

    struct ConnectionKindAdoption
    {
        bool adopted = false;
        ConnectionFacts before;
        ConnectionFacts after;
    };

    /** Identity rules another part may install; without them the defaults hold (the context's device type,
        list snapshot 2, the built-in reader). */
    struct IdentityRules
    {
        bool installed = false;
        juce::String deviceTypeName;
        int listSnapshot = 2;  // nonzero keeps the listed identifiers; 2 also hands out the model parts
        std::function<ConnectionFacts (const juce::String& key, bool isInput)> factsReader;
    };

    explicit EndpointIdentity (Context context);

    void installIdentityRules (IdentityRules rules);

    /** The facts reader of one side; empty when installed rules have none. */
    FactsReader factsReader (bool isInput) const;

    /** The identifier a device type reports for a listed name; empty (and logged once per process) when it
        reports none. */
    juce::String deviceIdentifierByName (const juce::String& name, bool isInput, const juce::String& typeName);

    /** The identifier that goes with an endpoint name: the stored one while that name is open on the side,
        else the device type's. */
    juce::String endpointIdentifier (const juce::String& name, bool isInput);

    /** The identifiers of the open endpoints, stored after each successful open (empty for a side not
        open). */
    void storeOpenIdentifiers (const juce::String& inputIdentifier, const juce::String& outputIdentifier);
    const juce::String& storedIdentifier (bool isInput) const { return isInput ? storedInputId : storedOutputId; }

    /** Forgets the stored identifiers and the names the endpoints were opened under. */
    void clearEndpointIdentity();
    void setOpenedUnderName (bool isInput, const juce::String& name);
    const juce::String& openedUnderName (bool isInput) const;

    /** Rebuilds the output's record, then the input's, for the stored identifiers; adopts a connection
        kind that changed under the same identifier while a reopen without a new pick runs. */
    void refreshSelectedEndpointRecords();

    /** On a device-list change: keeps the listed identifiers of each side whose device is still listed, and
        reads the facts again while they are incomplete, at most three times per record. */
    void completeSelectedEndpointFacts();

    const EndpointIdentityRecord& identityRecord (bool isInput) const;
    const ConnectionKindAdoption& kindAdoption (bool isInput) const;
    /** The controller's acknowledgement of an adoption it has read. */
    void clearKindAdoption (bool isInput);

    /** Held by the lost-device reopen while it reopens a device the user did not pick anew; released on
        every exit path. */
    class ReopenWithoutPick
    {
    public:
        explicit ReopenWithoutPick (EndpointIdentity& owner) : identity (owner) { ++identity.reopenWithoutPickDepth; }
        ~ReopenWithoutPick() { --identity.reopenWithoutPickDepth; }
        ReopenWithoutPick (const ReopenWithoutPick&) = delete;
        ReopenWithoutPick& operator= (const ReopenWithoutPick&) = delete;

    private:
        EndpointIdentity& identity;
    };
    int reopenWithoutPickDepthNow() const { return reopenWithoutPickDepth; }

private:
    void refreshEndpointRecord (bool isInput, Platform::Audio::IdentifiedDeviceType* type, bool typeMatches,
                                bool keepListed);
    void log (int level, int channel, const juce::String& text) const;

    Context context;
    juce::String storedInputId, storedOutputId;
    juce::String openedUnderInputName, openedUnderOutputName;
    EndpointIdentityRecord inputIdentityRecord, outputIdentityRecord;
    ConnectionKindAdoption inputKindAdoption, outputKindAdoption;
    int reopenWithoutPickDepth = 0;
    IdentityRules identityRules;
};
} // namespace RezovErizo::Wizard
