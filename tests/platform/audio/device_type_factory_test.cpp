/*
 * Checks which audio device type the factory picks and how device names become identifiers. An
 * installed simulated world takes precedence over the machine's own type for as long as it stays
 * installed, so the tests hold it in a scope guard. The wrapper type is tested around a simulated
 * inner type, from scan through open and close to a device list change.
 */
#include "platform/audio/device_type_factory.h"
#include "platform/audio/identified_juce_device_type.h"
#include "platform/audio/simulated/simulated_device_type.h"
#include "support/message_thread.h"
#include "support/standard_rooms.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace RezovErizo::Platform::Audio;
using namespace RezovErizo::Testing;

namespace
{
/** Installs a world for one test and removes it afterwards. */
struct InstalledWorld
{
    // The body must use the member: the parameter has already been moved from.
    explicit InstalledWorld (std::shared_ptr<SimulatedWorld> w) : world (std::move (w)) { installSimulatedWorld (world); }
    ~InstalledWorld() { installSimulatedWorld (nullptr); }
    std::shared_ptr<SimulatedWorld> world;
};

struct Changes final : juce::AudioIODeviceType::Listener
{
    void audioDeviceListChanged() override { ++count; }
    // Atomic because the test thread polls it while the notification may arrive on another thread.
    std::atomic<int> count { 0 };
};
} // namespace

TEST (DeviceTypeFactory, AnInstalledWorldIsPreferredAndTheMachinesTypeOtherwise)
{
    runOnMessageThread ([] {
        {
            InstalledWorld installed (interfaceWithLoudspeaker());
            EXPECT_EQ (preferredDeviceTypeName(), juce::String ("Simulated"));
            const auto type = makePreferredDeviceType();
            ASSERT_NE (type, nullptr);
            EXPECT_EQ (type->getTypeName(), juce::String ("Simulated"));
            type->scanForDevices();
            EXPECT_EQ (type->getDeviceIdentifier ("Studio Interface", true), juce::String (interfaceUid));
        }
        // The guard's scope has ended, so the machine's own type is now the preferred one.
        const auto name = preferredDeviceTypeName();
        EXPECT_TRUE (name == "ALSA" || name == "JACK") << name;
        // The factory may give no type here, in which case there is no name to compare.
        if (const auto type = makePreferredDeviceType())
            EXPECT_EQ (type->getTypeName(), name);
    });
}

TEST (DeviceTypeFactory, PropertyServiceNamesGiveIdentifiersAlsoWithAnAccessSuffix)
{
    InstalledWorld installed (interfaceWithLoudspeaker());
    struct Case
    {
        const char* name;
        const char* identifier;
    };
    // An access suffix after the semicolon still leads to the device, but a mere beginning of a
    // name, "Studio", does not match.
    for (const auto& c : { Case { "Studio Interface", interfaceUid },
                           Case { "Studio Interface; Direct hardware device without any conversions", interfaceUid },
                           Case { "Studio", "" }, Case { "", "" } })
        EXPECT_EQ (identifierFromPropertyService (c.name), juce::String (c.identifier)) << c.name;
    EXPECT_EQ (jackIdentifier ("system"), juce::String ("jack:system"));
    // An empty client name stays empty and does not become a bare "jack:".
    EXPECT_EQ (jackIdentifier (""), juce::String());
}

TEST (IdentifiedJuceDeviceType, ForwardsToTheInnerTypeAndIdentifiesOpenDevices)
{
    auto world = usbMicrophoneAndInterface();
    std::unique_ptr<IdentifiedJuceDeviceType> type;
    Changes changes;
    runOnMessageThread ([&] {
        // The side is written into the identifier, so an answer for the wrong side shows up. It
        // would also yield "out:UMIK-1" for a missing output, which makes the empty result below
        // the wrapper's own doing.
        type = std::make_unique<IdentifiedJuceDeviceType> (std::make_unique<SimulatedDeviceType> (world),
                                                           [] (const juce::String& name, bool isInput)
                                                           { return (isInput ? "in:" : "out:") + name; });
        type->addListener (&changes);
        type->scanForDevices();
        EXPECT_EQ (type->getTypeName(), juce::String ("Simulated"));
        EXPECT_EQ (type->getDeviceNames (true), juce::StringArray ("UMIK-1"));
        EXPECT_EQ (type->getDeviceIdentifier ("UMIK-1", true), juce::String ("in:UMIK-1"));
        // A name the inner type does not list on that side has no identifier.
        EXPECT_EQ (type->getDeviceIdentifier ("UMIK-1", false), juce::String());

        std::unique_ptr<juce::AudioIODevice> device (type->createDevice ("", "UMIK-1"));
        ASSERT_NE (device, nullptr);
        // Created but not yet open, the device has no identifier on either side that could be in
        // use.
        EXPECT_EQ (type->openDeviceIdentifier (*device, true), juce::String());
        EXPECT_EQ (device->open (juce::BigInteger (1), {}, 48000, 256), juce::String());
        EXPECT_EQ (type->openDeviceIdentifier (*device, true), juce::String ("in:UMIK-1"));
        EXPECT_EQ (type->openDeviceIdentifier (*device, false), juce::String());
        EXPECT_EQ (type->getIndexOfDevice (device.get(), true), 0);
        EXPECT_TRUE (world->isRunning (microphoneUid));
        device->close();
        EXPECT_FALSE (world->isRunning (microphoneUid));
    });

    // The inner type's list change reaches the wrapper's listeners.
    world->unplug (microphoneUid);
    ASSERT_TRUE (waitUntil ([&] { return changes.count == 1; }));
    runOnMessageThread ([&] {
        EXPECT_TRUE (type->getDeviceNames (true).isEmpty());
        // Locals are destroyed in reverse order, so the listener would go before the type; it is
        // removed first.
        type->removeListener (&changes);
        type.reset();
    });
}
