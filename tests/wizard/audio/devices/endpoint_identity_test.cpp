/*
 * Checks how an endpoint is recognised again and how it is connected. The first tests cover the
 * pure parts: splitting engine UIDs, naming transports and speeds, and matching a unit to a USB
 * entry. FactsFixture then joins a property service with a fake USB tree, so that the transport
 * comes from the one and the generation from the other. IdentityFixture puts EndpointIdentity on
 * top: tests store the open identifiers, refresh the records and look at what was kept, adopted or
 * logged. Work on the identity and the device manager runs on the message thread.
 */
#include "wizard/audio/devices/endpoint_identity.h"

#include "platform/audio/alsa_property_service.h"
#include "platform/audio/simulated/simulated_property_service.h"
#include "support/fake_audio_trees.h"
#include "support/message_thread.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
namespace
{
// Lets literals and juce::String values stand in one list, as in { "hw:PCH,0", mixerUid }.
juce::StringArray strings (std::initializer_list<juce::String> items)
{
    juce::StringArray array;
    for (const auto& item : items)
        array.add (item);
    return array;
}

using namespace Platform::Audio;
using DeviceIdentityRules::ConnectionFacts;
using Testing::FakeUsbDevices;

// Read from the right: interfaces "1,2", unit "00123", and all that is left after the prefix is
// the model, "Acme:Mixer 8". The USB tree of the later tests holds a unit with this serial.
const juce::String mixerUid = "AppleUSBAudioEngine:Acme:Mixer 8:00123:1,2";

// Fills only the fields that make up the connection kind, the rest keep their defaults.
ConnectionFacts kindFacts (const juce::String& transport, bool isUsb, const juce::String& generation)
{
    ConnectionFacts facts;
    facts.transport = transport;
    facts.isUsb = isUsb;
    facts.usbGeneration = generation;
    return facts;
}

TEST (UsbAudioEngineUids, SplitFromTheRight)
{
    struct Case
    {
        juce::String uid;
        bool valid;
        const char *model, *unit, *interfaces;
    };
    // A model may hold colons itself, so only the last two of them separate fields: "A:B:C:00ab:1"
    // gives the model "A:B:C". With just two colons after the prefix the UID is refused and every
    // part stays empty. The prefix is compared with its case.
    const Case cases[] = {
        { mixerUid, true, "Acme:Mixer 8", "00123", "1,2" },
        { "AppleUSBAudioEngine:A:B:C:00ab:1", true, "A:B:C", "00ab", "1" },
        { "AppleUSBAudioEngine:Acme:Mixer:00123", false, "", "", "" },
        { "AppleUSBAudioEngine::::", true, ":", "", "" },  // three colons after the prefix are enough
        { "appleusbaudioengine:Acme:Mixer 8:00123:1,2", false, "", "", "" },
        { "hw:PCH,0", false, "", "", "" },
        { "", false, "", "", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.uid);
        const auto parsed = parseUsbAudioEngineUid (c.uid);
        EXPECT_EQ (parsed.valid, c.valid);
        EXPECT_EQ (parsed.model, c.model);
        EXPECT_EQ (parsed.unit, c.unit);
        EXPECT_EQ (parsed.interfaces, c.interfaces);
    }
    // The unit is left out, so two units of one model with the same interfaces give equal parts.
    // The next check shows that with 99999 in place of 00123.
    EXPECT_EQ (usbAudioEngineModelParts (mixerUid), juce::StringArray ({ "Acme:Mixer 8", "1,2" }));
    EXPECT_EQ (usbAudioEngineModelParts ("AppleUSBAudioEngine:Acme:Mixer 8:99999:1,2"),
               usbAudioEngineModelParts (mixerUid));
    EXPECT_TRUE (usbAudioEngineModelParts ("Acme:Mixer 8:00123:1,2").isEmpty());
}

TEST (ConnectionKinds, TransportTextAndGeneration)
{
    // Four printable characters are kept as they are, with the trailing blank of "usb ". One byte
    // outside printable ASCII, such as 0x7f in front or 0xa0 at the end, turns the whole code into
    // eight hexadecimal digits. Code 0 gives no text.
    const std::pair<std::uint32_t, const char*> transports[] = {
        { 0, "" },
        { Transport::usb, "usb " },
        { Transport::fourCharacters ("hdmi"), "hdmi" },
        { 1, "00000001" },
        { 0x7f757362, "7f757362" },
        { 0x75736220 | 0x80, "757362a0" },
    };
    for (const auto& [code, text] : transports)
        EXPECT_EQ (transportKindText (code), text) << code;

    // Codes 1 to 3 are generation 2 and codes 4 to 6 generation 3. Anything outside, on either
    // side, has no generation instead of the nearest one.
    const std::pair<int, const char*> speeds[] = { { -1, "" }, { 0, "" }, { 1, "2" }, { 2, "2" }, { 3, "2" },
                                                   { 4, "3" },  { 5, "3" }, { 6, "3" }, { 7, "" } };
    for (const auto& [code, generation] : speeds)
        EXPECT_EQ (usbGenerationOfSpeed (code), generation) << code;
}

// The matching cases leave speed at its default, since they differ only in product, serial and
// location.
UsbDeviceEntry entry (const char* product, const char* serial, std::uint32_t location, int speed = 4)
{
    UsbDeviceEntry e;
    e.productName = product;
    e.serialNumber = serial;
    e.locationId = location;
    e.speed = speed;
    return e;
}

TEST (UsbDeviceMatching, SerialOrLocationDecidesOnlyWhenUnique)
{
    struct Case
    {
        const char* label;
        juce::String unit;
        std::vector<UsbDeviceEntry> devices;
        // An index into devices of the same case.
        int matchedIndex;  // -1: nothing decided
        bool byLocation;
    };
    // A unit is compared with the serial numbers and, as a number, with the locations. Without a
    // prefix both bases are tried: "123" is 291 in hexadecimal and 123 in decimal, so one device
    // at each leaves two candidates and no decision. "00000011" is the serial of one device and
    // location 17 of another, again two. "100000000" is 2^32 in hexadecimal and must not wrap
    // round to location 0.
    const Case cases[] = {
        { "unit 123 against location 291 (hexadecimal)", "123", { entry ("Mixer 8", "", 291) }, 0, true },
        { "unit 123 against location 123 (decimal)", "123", { entry ("Mixer 8", "", 123) }, 0, true },
        { "unit 123 against both is ambiguous", "123", { entry ("Mixer 8", "", 291), entry ("Mixer 8", "", 123) }, -1,
          false },
        { "0x1A matches 26", "0x1A", { entry ("Mixer 8", "", 7), entry ("Mixer 8", "", 26) }, 1, true },
        { "0X1a matches 26", "0X1a", { entry ("Mixer 8", "", 26) }, 0, true },
        { "serial among two units", "SER-B", { entry ("Mixer 8", "SER-A", 1), entry ("Mixer 8", "SER-B", 2) }, 1,
          false },
        { "neither serial nor location", "SER-C", { entry ("Mixer 8", "SER-A", 1), entry ("Mixer 8", "SER-B", 2) },
          -1, false },
        { "two serial matches", "SER-A", { entry ("Mixer 8", "SER-A", 1), entry ("Mixer 8", "SER-A", 2) }, -1, false },
        { "a serial and a location match", "00000011",
          { entry ("Mixer 8", "00000011", 1), entry ("Mixer 8", "", 17) }, -1, false },
        { "another product takes no part", "123", { entry ("Mixer 4", "", 291), entry ("Mixer 8", "", 123) }, 1, true },
        { "a blank product takes no part", "123", { entry ("  ", "", 291) }, -1, false },
        { "products are trimmed", "123", { entry (" Mixer 8 ", "", 291) }, 0, true },
        { "a unit past 32 bits", "100000000", { entry ("Mixer 8", "", 0) }, -1, false },
        { "no devices", "123", {}, -1, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // The unit goes through the real parser, so the table also depends on how the UID is
        // split. A unit with a colon in it would end up partly in the model.
        auto uid = parseUsbAudioEngineUid ("AppleUSBAudioEngine:Acme:Mixer 8:" + c.unit + ":1,2");
        ASSERT_TRUE (uid.valid);
        // The match points into the vector it was given, so the checks compare addresses, and the
        // vector has to outlive the match.
        const auto match = matchUsbDevice (uid, c.devices);
        if (c.matchedIndex < 0)
            EXPECT_EQ (match.device, nullptr);
        else
            EXPECT_EQ (match.device, &c.devices[(size_t) c.matchedIndex]);
        EXPECT_EQ (match.byLocation, c.byLocation);
    }
}

/** A simulated machine's property service and a fake USB registry tree beside it. */
struct FactsFixture : ::testing::Test
{
    // Must stay the first member: the USB tree is built from its path and the registry from the
    // tree's root, and members are initialised in the order of their declaration.
    Testing::TempHome home;
    FakeUsbDevices usbTree { home.home().getChildFile ("usb").getFullPathName().toStdString() };
    UsbRegistry registry { usbTree.root().string() };

    static SimulatedDeviceDescription usbDevice (const juce::String& uid, const std::string& name = "Mixer 8")
    {
        SimulatedDeviceDescription d;
        d.name = name;
        d.uid = uid.toStdString();
        // Comes back as the last field of the expected facts wherever the model can be read.
        d.modelUid = "Mixer 8:1234:abcd";
        d.transport = Transport::usb;
        return d;
    }

    // Each call gets a new world and service, while the registry is shared, so entries added to
    // the USB tree earlier in the test remain visible.
    ConnectionFacts factsOf (std::vector<SimulatedDeviceDescription> devices, const juce::String& key)
    {
        SimulatedPropertyService service (std::make_shared<SimulatedWorld> (std::move (devices), RoomDescription {}));
        return readConnectionFacts (service, registry, key);
    }
};

TEST_F (FactsFixture, AUsbDeviceFoundBySerialGivesItsGeneration)
{
    // Two units of the same product, told apart only by their serial. The one in the UID runs at
    // 5000 and gives generation 3; taking the other, at 480, would give "usb /2".
    usbTree.add ({ "1-1.4", "00123", "Mixer 8", "Acme", "5000", "1234", "abcd", 1, 7 });
    usbTree.add ({ "1-2", "00999", "Mixer 8", "Acme", "480", "1234", "abcd", 1, 8 });
    const auto facts = factsOf ({ usbDevice (mixerUid) }, mixerUid);
    EXPECT_EQ (facts, (ConnectionFacts { "usb ", true, "3", "", "", "", "", false, "Mixer 8:1234:abcd" }));
    // The label joins the transport text, a slash and the generation. The blank belongs to the
    // transport.
    EXPECT_EQ (connectionKindLabel (facts), "usb /3");
}

TEST_F (FactsFixture, WhatCannotBeReadStaysEmpty)
{
    usbTree.add ({ "1-1.4", "00123", "Mixer 8", "Acme", "", "1234", "abcd", 1, 7 });  // no speed file

    auto transportOne = usbDevice ("hw:X,0");
    transportOne.transport = 1;
    auto wrongSize = usbDevice (mixerUid);
    // Four bytes too many and, further down, two too few: either way the transport is dropped as a
    // whole, and with it the USB flag.
    wrongSize.faults[Selector::transportType].wrongSizeBy = 4;
    wrongSize.faults[Selector::modelUid].readFails = true;
    auto shortRead = usbDevice (mixerUid);
    shortRead.faults[Selector::transportType].wrongSizeBy = -2;
    auto notUsb = usbDevice (mixerUid);
    // The UID still has the engine form and its unit is in the USB tree, but the transport
    // decides: no generation is looked up for a device that is not USB.
    notUsb.transport = Transport::pci;

    struct Case
    {
        const char* label;
        SimulatedDeviceDescription device;
        juce::String key;
        ConnectionFacts facts;
        const char* kindLabel;
    };
    // Facts fail one by one: a lost transport leaves the model in place, and a missing speed
    // leaves the device USB with "?" for its generation. A plain UID such as "usb-plain" has no
    // unit to look for, so it ends the same way. Only an empty or unknown key gives no facts at
    // all.
    const Case cases[] = {
        { "unreadable speed", usbDevice (mixerUid), mixerUid, { "usb ", true, "", "", "", "", "", false, "Mixer 8:1234:abcd" },
          "usb /?" },
        { "transport 1", transportOne, "hw:X,0", { "00000001", false, "", "", "", "", "", false, "Mixer 8:1234:abcd" },
          "00000001" },
        { "transport of the wrong size, model unreadable", wrongSize, mixerUid, {}, "" },
        { "transport read short", shortRead, mixerUid, { "", false, "", "", "", "", "", false, "Mixer 8:1234:abcd" }, "" },
        { "not USB", notUsb, mixerUid, { "pci ", false, "", "", "", "", "", false, "Mixer 8:1234:abcd" }, "pci " },
        { "USB without an engine identifier", usbDevice ("usb-plain"), "usb-plain",
          { "usb ", true, "", "", "", "", "", false, "Mixer 8:1234:abcd" }, "usb /?" },
        { "empty key", usbDevice (mixerUid), "", {}, "" },
        { "no device with the key", usbDevice (mixerUid), "AppleUSBAudioEngine:Acme:Mixer 8:00124:1,2", {}, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto facts = factsOf ({ c.device }, c.key);
        EXPECT_EQ (facts, c.facts);
        EXPECT_EQ (connectionKindLabel (facts), c.kindLabel);
    }
}

TEST_F (FactsFixture, AnUnpluggedDeviceHasNoFacts)
{
    usbTree.add ({ "1-1.4", "00123", "Mixer 8", "Acme", "480", "1234", "abcd", 1, 7 });
    // The world is shared between the test and the service, so unplugging the device here is seen
    // by the next read through the same service.
    auto world = std::make_shared<SimulatedWorld> (std::vector { usbDevice (mixerUid) }, RoomDescription {});
    SimulatedPropertyService service (world);
    EXPECT_EQ (readConnectionFacts (service, registry, mixerUid).usbGeneration, "2");
    // The entry in the USB tree stays behind. The facts must be empty all the same, because the
    // device is looked up in the property service first.
    world->unplug (mixerUid.toStdString());
    EXPECT_EQ (readConnectionFacts (service, registry, mixerUid), ConnectionFacts {});
}

/** The ALSA service over fake kernel trees: a USB interface, with or without a serial number. */
struct AlsaFactsFixture : FactsFixture
{
    Testing::FakeProcAsound proc { home.home().getChildFile ("proc").getFullPathName().toStdString() };

    // Builds one interface in both fake trees and returns the UID the service gives it. An empty
    // serial stands for a unit without one.
    juce::String addUsbInterface (const std::string& serial, const std::string& speed)
    {
        proc.addCard (1, "USB", "USB-Audio", "Scarlett 2i2 USB");
        proc.addPcm (1, 0, 'p', "USB Audio");
        proc.addPcm (1, 0, 'c', "USB Audio");
        // The ids 1235 and 8210 and the pair 1, 7 are the same in both trees, so that the card and
        // the USB entry describe one device. Change them together.
        proc.makeUsb (1, "1235:8210", 1, 7, Testing::usbStreamText (2, 4, "44100, 48000, 96000"));
        usbTree.add ({ "1-1.4", serial, "Scarlett 2i2 USB", "Focusrite", speed, "1235", "8210", 1, 7 });
        // Built after both trees are filled, so the card is there from the start.
        service = std::make_unique<AlsaPropertyService> (proc.root().string(), usbTree.root().string(), nullptr);

        const PropertyAddress uidAddress { Selector::deviceUid };
        std::uint32_t size = 0;
        const AudioObjectId device = systemObject + 1;
        // The size is asked for first, because the length of the UID depends on the device; the
        // string is then made that long and handed over as the buffer.
        EXPECT_EQ (service->getPropertyDataSize (device, uidAddress, 0, nullptr, size), Status::ok);
        std::string uid (size, '\0');
        EXPECT_EQ (service->getPropertyData (device, uidAddress, 0, nullptr, size, uid.data()), Status::ok);
        return uid;
    }

    // Kept as a member so that a test can read the facts through the same service that made the
    // UID.
    std::unique_ptr<AlsaPropertyService> service;
};

TEST_F (AlsaFactsFixture, AUnitWithoutSerialIsBoundToItsPort)
{
    const auto uid = addUsbInterface ("", "480");
    // Without a serial the UID must still have the engine form, or the generation could not be
    // looked up from it.
    ASSERT_TRUE (parseUsbAudioEngineUid (uid).valid) << uid;
    const auto facts = readConnectionFacts (*service, registry, uid);
    EXPECT_EQ (facts.transport, "usb ");
    EXPECT_TRUE (facts.isUsb);
    EXPECT_EQ (facts.usbGeneration, "2");
    // Set because nothing but the port identifies this unit; with a serial, as in the next test,
    // it is false.
    EXPECT_TRUE (facts.portBound);
}

TEST_F (AlsaFactsFixture, AUnitWithASerialIsFoundByIt)
{
    const auto uid = addUsbInterface ("F00D", "5000");
    // "F00D" could also be read as a hexadecimal location, but here it is the serial that finds
    // the device.
    EXPECT_EQ (parseUsbAudioEngineUid (uid).unit, "F00D");
    const auto facts = readConnectionFacts (*service, registry, uid);
    EXPECT_EQ (facts.usbGeneration, "3");
    EXPECT_FALSE (facts.portBound);
}

/** A device type that lists fixed endpoints and counts the identifiers it is asked for. */
class ListedType final : public IdentifiedDeviceType
{
public:
    explicit ListedType (std::map<juce::String, juce::String> identifiersIn)
        : IdentifiedDeviceType ("Listed"), identifiers (std::move (identifiersIn))
    {
    }

    void scanForDevices() override { ++scans; }
    // The map is sorted by name, so the order is "Built-in", "Mixer 8", "Unnamed" whatever order
    // the constructor was given. The list of identifiers checked in the record test follows it.
    juce::StringArray getDeviceNames (bool) const override
    {
        juce::StringArray names;
        for (const auto& [name, identifier] : identifiers)
            names.add (name);
        return names;
    }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice*, bool) const override { return -1; }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    // Nothing is ever opened through this type; tests set the open identifiers with
    // storeOpenIdentifiers instead.
    juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override { return nullptr; }
    // Counts before it looks, so a query for an unknown name counts as well. A listed name with an
    // empty identifier and an unlisted name give the same answer here, and the caller has to tell
    // them apart.
    juce::String getDeviceIdentifier (const juce::String& name, bool) const override
    {
        ++identifierQueries;
        const auto found = identifiers.find (name);
        return found == identifiers.end() ? juce::String() : found->second;
    }
    juce::String openDeviceIdentifier (juce::AudioIODevice&, bool) const override { return {}; }

    std::map<juce::String, juce::String> identifiers;
    // Mutable because the query that counts is const in the base class.
    mutable int identifierQueries = 0;
    int scans = 0;
};

/** Plays the device manager around an identity: a JUCE device manager with the listed type, current names
    of its own, the simulated property service and a fake USB tree. */
struct IdentityFixture : FactsFixture
{
    IdentityFixture()
    {
        Testing::runOnMessageThread ([this] {
            deviceManager = std::make_unique<juce::AudioDeviceManager>();
            // One USB endpoint, one that is not USB, and one that is listed without an identifier.
            // The raw pointer is kept for the counters, while the device manager takes ownership
            // in the next statement.
            type = new ListedType ({ { "Mixer 8", mixerUid }, { "Built-in", "hw:PCH,0" }, { "Unnamed", "" } });
            deviceManager->addAudioDeviceType (std::unique_ptr<juce::AudioIODeviceType> (type));
        });
        world = std::make_shared<SimulatedWorld> (std::vector { usbDevice (mixerUid) }, RoomDescription {});
        // The current names are fetched through a callback at the time of each question, so a test
        // can change currentInput and currentOutput after the identity exists.
        identity = std::make_unique<EndpointIdentity> (EndpointIdentity::Context {
            *deviceManager, "Listed", [this] (bool isInput) { return isInput ? currentInput : currentOutput; },
            std::make_shared<SimulatedPropertyService> (world), registry, &logger });
    }

    ~IdentityFixture() override
    {
        Testing::runOnMessageThread ([this] {
            // The identity refers to the device manager, so it has to go first.
            identity.reset();
            deviceManager.reset();
        });
    }

    template <typename Body>
    void onMessageThread (Body body)
    {
        Testing::runOnMessageThread (body);
    }

    // Puts the channel number in front of each message, which is why the expected lines begin with
    // "4 " or "2 ".
    juce::StringArray loggedLines (int level)
    {
        juce::StringArray lines;
        for (const auto& e : logger.snapshot().lines)
            if (e.level == level)
                lines.add (juce::String (e.channel) + " " + e.message);
        return lines;
    }

    // Adds the entry "1-1.4" again with another speed. The tests use it to change the connection
    // of one unit while its serial, and so its key, stays the same.
    void setSpeed (const std::string& speed)
    {
        usbTree.add ({ "1-1.4", "00123", "Mixer 8", "Acme", speed, "1234", "abcd", 1, 7 });
    }

    // Declared before the identity, which holds a pointer to it.
    WizardDebugLogger logger;
    std::unique_ptr<juce::AudioDeviceManager> deviceManager;
    ListedType* type = nullptr;  // owned by the device manager
    std::shared_ptr<SimulatedWorld> world;
    std::unique_ptr<EndpointIdentity> identity;
    juce::String currentInput, currentOutput;
};

TEST_F (IdentityFixture, TheOpenNameUsesTheStoredIdentifierWithoutAskingTheType)
{
    onMessageThread ([this] {
        identity->storeOpenIdentifiers ("stored-in", "stored-out");
        currentInput = "Mixer 8";
        currentOutput = "Built-in";
        // Lets the device manager do its outstanding scan now, so that it cannot blur the query
        // count taken next.
        deviceManager->getAvailableDeviceTypes();
        const int before = type->identifierQueries;
        EXPECT_EQ (identity->endpointIdentifier ("Mixer 8", true), "stored-in");
        EXPECT_EQ (identity->endpointIdentifier ("Built-in", false), "stored-out");
        EXPECT_EQ (type->identifierQueries, before);

        // Another name, or the name on the other side, asks the type.
        EXPECT_EQ (identity->endpointIdentifier ("Built-in", true), "hw:PCH,0");
        EXPECT_EQ (identity->endpointIdentifier ("Mixer 8", false), mixerUid);
        EXPECT_EQ (type->identifierQueries, before + 2);
        // An empty name is answered at once, without a query, so the count below stays where it
        // was.
        EXPECT_EQ (identity->endpointIdentifier ("", true), "");
        EXPECT_EQ (type->identifierQueries, before + 2);

        // The current names are still set, but with the stored identifiers gone even the open name
        // has to be asked for again: the third query.
        identity->clearEndpointIdentity();
        EXPECT_EQ (identity->endpointIdentifier ("Mixer 8", true), mixerUid);
        EXPECT_EQ (type->identifierQueries, before + 3);
    });
}

TEST_F (IdentityFixture, AMissingIdentifierIsLoggedOncePerProcess)
{
    onMessageThread ([this] {
        // Only this call may log: the name is listed, yet its identifier is empty. The next two, a
        // device type that was not added and a name that is not listed, are ordinary misses and
        // stay silent.
        EXPECT_EQ (identity->deviceIdentifierByName ("Unnamed", true, "Listed"), "");
        EXPECT_EQ (identity->deviceIdentifierByName ("Mixer 8", false, "CoreAudio"), "");
        EXPECT_EQ (identity->deviceIdentifierByName ("Gone", false, "Listed"), "");
        EXPECT_EQ (identity->deviceIdentifierByName ("Mixer 8", false, "Listed"), mixerUid);
        // At least one scan is needed before the type can be asked; how many the device manager
        // makes is left open.
        EXPECT_GE (type->scans, 1);
    });
    EXPECT_EQ (loggedLines (WizardDebugLogger::error),
                 strings ({ "4 Device type \"Listed\" answered no identifier for the listed input \"Unnamed\" (not in "
                              "its last scan, or JUCE_LOCAL_PATCHES.md section 6: getDeviceIdentifier lost?) - by-name "
                              "endpoint lookup for it (logged once per process)" }));
}

TEST_F (IdentityFixture, RecordsHoldTheFactsAndTheListedIdentifiers)
{
    setSpeed ("480");
    onMessageThread ([this] {
        // Only the output has an identifier, so the input record must stay empty instead of
        // borrowing anything from the other side.
        identity->storeOpenIdentifiers ("", mixerUid);
        identity->refreshSelectedEndpointRecords();
        const auto& output = identity->identityRecord (false);
        EXPECT_EQ (output.key, mixerUid);
        EXPECT_EQ (connectionKindLabel (output.facts), "usb /2");
        // The endpoint without an identifier leaves no blank entry in the list.
        EXPECT_EQ (output.listedIdentifiers, strings ({ "hw:PCH,0", mixerUid }));
        EXPECT_EQ (output.factsReads, 0);
        EXPECT_EQ (identity->identityRecord (true).key, "");
        EXPECT_EQ (identity->identityRecord (true).facts, ConnectionFacts {});

        // Rules for another device type leave the records empty; rules without a list snapshot keep no list.
        identity->installIdentityRules ({ true, "CoreAudio", 2, {} });
        identity->refreshSelectedEndpointRecords();
        EXPECT_EQ (identity->identityRecord (false).key, "");
        identity->installIdentityRules ({ true, "Listed", 0, {} });
        identity->refreshSelectedEndpointRecords();
        EXPECT_EQ (identity->identityRecord (false).key, mixerUid);
        EXPECT_EQ (identity->identityRecord (false).facts, ConnectionFacts {});  // the rules have no reader
        EXPECT_TRUE (identity->identityRecord (false).listedIdentifiers.isEmpty());
    });
}

TEST_F (IdentityFixture, FactsReadersFollowTheRules)
{
    setSpeed ("20000");
    onMessageThread ([this] {
        // Without installed rules a built-in reader is used, which goes to the property service
        // and the USB registry. Speed 20000 still counts as generation 3.
        const auto builtIn = identity->factsReader (true);
        ASSERT_TRUE (builtIn);
        EXPECT_EQ (builtIn (mixerUid).usbGeneration, "3");
        EXPECT_EQ (identity->factsReader (false) (mixerUid), builtIn (mixerUid));

        // Installed rules replace the built-in reader even when they bring none of their own: the
        // answer is then an empty function, which callers have to test before use.
        identity->installIdentityRules ({ true, "Listed", 2, {} });
        EXPECT_FALSE (identity->factsReader (true));

        juce::StringArray asked;
        // The reader writes to asked by reference, so it may be called only while this block runs.
        // The recorded lines show that key and side reach it unchanged.
        identity->installIdentityRules ({ true, "Listed", 2, [&asked] (const juce::String& key, bool isInput) {
                                             asked.add (key + (isInput ? " in" : " out"));
                                             return kindFacts ("hdmi", false, "");
                                         } });
        EXPECT_EQ (identity->factsReader (false) ("k").transport, "hdmi");
        identity->factsReader (true) ("j");
        EXPECT_EQ (asked, strings ({ "k out", "j in" }));
    });
}

TEST_F (IdentityFixture, AGenerationChangeIsAdoptedOnlyDuringAReopenWithoutPick)
{
    // Moves the unit to another speed and refreshes the records, as happens when the device is
    // opened again on another connection.
    const auto refreshAt = [this] (const std::string& speed) {
        setSpeed (speed);
        onMessageThread ([this] { identity->refreshSelectedEndpointRecords(); });
    };
    const juce::String adoptedLine = "2 Device reopened without a new pick under the same key on another kind of "
                                     "connection (output: usb /2 -> usb /3) - adopted: the check before the open did "
                                     "not see this kind; the device stays open";

    onMessageThread ([this] { identity->storeOpenIdentifiers ("", mixerUid); });
    refreshAt ("480");
    // The record itself moves on to generation 3, only the adoption is withheld. The refresh at
    // 480 that follows brings back "usb /2" as the starting point, again without adopting.
    refreshAt ("5000");  // a new pick: nothing adopted
    EXPECT_FALSE (identity->kindAdoption (false).adopted);
    refreshAt ("480");

    {
        // Counts the depth up while it lives and down when it goes, so the braces mark how long a
        // change may be adopted.
        EndpointIdentity::ReopenWithoutPick reopen (*identity);
        EXPECT_EQ (identity->reopenWithoutPickDepthNow(), 1);
        refreshAt ("5000");
        // The record already says "usb /3", so there is nothing to compare. The single warning
        // checked below depends on this.
        refreshAt ("5000");  // the same kind again adopts nothing more
    }
    EXPECT_EQ (identity->reopenWithoutPickDepthNow(), 0);

    // The adoption outlasts the reopen and stays until it is cleared, for each side separately.
    const auto& adoption = identity->kindAdoption (false);
    EXPECT_TRUE (adoption.adopted);
    EXPECT_EQ (connectionKindLabel (adoption.before), "usb /2");
    EXPECT_EQ (connectionKindLabel (adoption.after), "usb /3");
    EXPECT_FALSE (identity->kindAdoption (true).adopted);
    EXPECT_EQ (loggedLines (WizardDebugLogger::warning), strings ({ adoptedLine }));

    onMessageThread ([this] { identity->clearKindAdoption (false); });
    EXPECT_FALSE (identity->kindAdoption (false).adopted);
}

TEST_F (IdentityFixture, NothingIsAdoptedWithoutAComparableKindOrUnderAnotherKey)
{
    // Held for the whole test, so that a missing adoption can only come from the kinds or the
    // keys, not from being outside a reopen.
    EndpointIdentity::ReopenWithoutPick reopen (*identity);
    const auto refresh = [this] { onMessageThread ([this] { identity->refreshSelectedEndpointRecords(); }); };
    onMessageThread ([this] { identity->storeOpenIdentifiers ("", mixerUid); });

    setSpeed ("");  // no generation: usb /?
    refresh();
    setSpeed ("5000");
    refresh();  // unknown → 3 is not a change
    EXPECT_FALSE (identity->kindAdoption (false).adopted);

    // Another key replaces the record, so the generation 3 seen before is forgotten. Going back to
    // the first key at generation 2 would otherwise look like a change from 3 to 2.
    onMessageThread ([this] { identity->storeOpenIdentifiers ("", "hw:PCH,0"); });
    refresh();  // another key
    onMessageThread ([this] { identity->storeOpenIdentifiers ("", mixerUid); });
    setSpeed ("480");
    refresh();  // the old record was for another key
    EXPECT_FALSE (identity->kindAdoption (false).adopted);
    EXPECT_TRUE (loggedLines (WizardDebugLogger::warning).isEmpty());
}

TEST_F (IdentityFixture, AnotherTransportUnderTheSameKeyIsAdopted)
{
    EndpointIdentity::ReopenWithoutPick outer (*identity);
    setSpeed ("480");
    // Captured by reference in the reader below: assigning another transport changes its answers
    // without installing new rules.
    juce::String transport = "usb ";
    onMessageThread ([&, this] {
        identity->installIdentityRules ({ true, "Listed", 2, [&transport] (const juce::String&, bool) {
                                             return kindFacts (transport, transport == "usb ", "2");
                                         } });
        // The input side this time, which the text of the warning has to name.
        identity->storeOpenIdentifiers (mixerUid, "");
        identity->refreshSelectedEndpointRecords();
        transport = "thun";
        {
            // Reopens may be nested. When the inner one ends the depth falls from 2 to 1, not to
            // 0, so the refresh after it still counts as part of a reopen and adopts the change.
            EndpointIdentity::ReopenWithoutPick inner (*identity);
            EXPECT_EQ (identity->reopenWithoutPickDepthNow(), 2);
        }
        identity->refreshSelectedEndpointRecords();
    });
    EXPECT_TRUE (identity->kindAdoption (true).adopted);
    EXPECT_EQ (identity->kindAdoption (true).after.transport, "thun");
    const auto warnings = loggedLines (WizardDebugLogger::warning);
    ASSERT_EQ (warnings.size(), 1);
    // The reader still answers generation "2" for "thun", but the label shows a generation only
    // for USB.
    EXPECT_TRUE (warnings[0].contains ("(input: usb /2 -> thun)")) << warnings[0];
}
} // namespace
} // namespace RezovErizo::Wizard
