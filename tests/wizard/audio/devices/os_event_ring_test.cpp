// The ring of audio-system notifications and the power history on a clock of the test's
// own, and the listeners that feed the process's ring, armed on simulated devices as the
// page controller arms them when a capture starts.

#include "platform/audio/simulated/simulated_property_service.h"
#include "support/standard_rooms.h"
#include "support/wait_until.h"
#include "wizard/audio/devices/os_event_ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Wizard;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::atomic<double> testNowMs { 1000.0 };
double testClock() noexcept { return testNowMs.load(); }

struct Recorded
{
    std::int32_t kind, side;
    bool hasValue = false;
    std::int32_t value = 0;
};

std::vector<juce::String> keysOf (const juce::var& object)
{
    std::vector<juce::String> keys;
    for (const auto& property : object.getDynamicObject()->getProperties())
        keys.push_back (property.name.toString());
    return keys;
}

TEST (OsEventRingTest, RepeatsOfTheLatestEntryFoldIntoIt)
{
    struct Case
    {
        const char* name;
        std::vector<Recorded> events;
        std::vector<std::int32_t> counts; // of the entries, oldest first
    };
    const Recorded list { devicesChanged, systemSide };
    const Recorded defaultOutput { defaultOutputChanged, systemSide };
    const Case cases[] = {
        { "five list notifications", { list, list, list, list, list }, { 5 } },
        { "a default-output change after the third", { list, list, list, defaultOutput, list, list }, { 3, 1, 2 } },
        { "rates 44100 then 48000", { { nominalSampleRate, bothSides, true, 44100 }, { nominalSampleRate, bothSides, true, 48000 } }, { 1, 1 } },
        { "48000 twice", { { nominalSampleRate, bothSides, true, 48000 }, { nominalSampleRate, bothSides, true, 48000 } }, { 2 } },
        { "a value against none", { { deviceIsAlive, outputSide, true, 0 }, { deviceIsAlive, outputSide, false, 0 } }, { 1, 1 } },
        { "the same kind on two sides", { { deviceHasChanged, outputSide }, { deviceHasChanged, inputSide } }, { 1, 1 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        OsEventRing ring (testClock);
        for (const auto& event : c.events)
        {
            testNowMs = testNowMs + 10.0;
            ring.record (event.kind, event.side, event.hasValue, event.value);
        }
        std::vector<std::int32_t> counts;
        for (const auto& entry : ring.entries())
            counts.push_back (entry.count);
        EXPECT_EQ (counts, c.counts);
    }
}

TEST (OsEventRingTest, JsonEntriesKeepTheirKeyOrderAndAges)
{
    OsEventRing ring (testClock);
    testNowMs = 5000.0;
    ring.record (nominalSampleRate, bothSides, true, 96000);
    testNowMs = 5100.0;
    ring.record (nominalSampleRate, bothSides, true, 96000);
    testNowMs = 5200.0;
    ring.record (devicesChanged, systemSide, false, 123); // a value without hasValue is dropped
    testNowMs = 5300.5;

    const auto list = ring.toJson();
    ASSERT_TRUE (list.isArray());
    ASSERT_EQ (list.size(), 2);
    EXPECT_THAT (keysOf (list[0]), ElementsAre ("src", "kind", "side", "value", "age_ms", "count", "last_age_ms"));
    EXPECT_EQ (list[0]["src"].toString(), "coreaudio");
    EXPECT_EQ (list[0]["kind"].toString(), "nominal_sample_rate");
    EXPECT_EQ (list[0]["side"].toString(), "both");
    EXPECT_EQ (static_cast<int> (list[0]["value"]), 96000);
    EXPECT_EQ (static_cast<juce::int64> (list[0]["age_ms"]), 300);
    EXPECT_EQ (static_cast<int> (list[0]["count"]), 2);
    EXPECT_EQ (static_cast<juce::int64> (list[0]["last_age_ms"]), 200);
    EXPECT_THAT (keysOf (list[1]), ElementsAre ("src", "kind", "side", "age_ms", "count"));
    EXPECT_EQ (list[1]["side"].toString(), "system");
    EXPECT_EQ (static_cast<juce::int64> (list[1]["age_ms"]), 100);

    testNowMs = 4000.0; // a clock behind the entries gives ages of 0
    EXPECT_EQ (static_cast<juce::int64> (ring.toJson()[0]["age_ms"]), 0);
}

TEST (OsEventRingTest, NamesOfKindsAndSides)
{
    const std::vector<juce::String> kinds { "devices_changed", "default_input_changed", "default_output_changed",
                                            "default_system_output_changed", "service_restarted", "device_is_alive",
                                            "device_has_changed", "nominal_sample_rate", "processor_overload",
                                            "hog_mode", "stream_configuration", "unknown", "unknown" };
    std::vector<juce::String> named;
    for (const auto kind : { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -1 })
        named.push_back (osEventKindName (kind));
    EXPECT_EQ (named, kinds);
    EXPECT_THAT ((std::vector<juce::String> { osEventSideName (0), osEventSideName (1), osEventSideName (2),
                                              osEventSideName (3), osEventSideName (7) }),
                 ElementsAre ("system", "out", "in", "both", "system"));
}

TEST (OsEventRingTest, AFullRingKeepsTheNewest64OldestFirst)
{
    OsEventRing ring (testClock);
    for (int i = 0; i < 70; ++i)
    {
        testNowMs = 10000.0 + i;
        ring.record (nominalSampleRate, outputSide, true, 1000 + i);
    }
    const auto list = ring.toJson();
    ASSERT_EQ (list.size(), OsEventRing::capacity);
    for (int i = 0; i < OsEventRing::capacity; ++i)
        EXPECT_EQ (static_cast<int> (list[i]["value"]), 1006 + i);
}

TEST (OsEventRingTest, OverloadsFoldIntoOneEntryAtTheirFirstTime)
{
    OsEventRing ring (testClock);
    testNowMs = 20000.0;
    ring.record (devicesChanged, systemSide, false, 0);
    for (int i = 0; i < 500; ++i)
    {
        testNowMs = 20100.0 + i;
        ring.recordOverload (inputSide);
    }
    testNowMs = 21000.0;
    ring.record (deviceHasChanged, inputSide, false, 0); // after the overloads, before the read
    ring.recordOverload (systemSide);                      // counted as the output's

    auto list = ring.toJson();
    ASSERT_EQ (list.size(), 4);
    EXPECT_EQ (list[1]["kind"].toString(), "processor_overload");
    EXPECT_EQ (list[1]["side"].toString(), "in");
    EXPECT_EQ (static_cast<int> (list[1]["count"]), 500);
    EXPECT_EQ (static_cast<juce::int64> (list[1]["age_ms"]), 900);
    EXPECT_EQ (list[2]["kind"].toString(), "device_has_changed");
    EXPECT_EQ (list[3]["side"].toString(), "out");

    // The read folded the output's slot before the input's, so the input's entry is the
    // latest: its next overloads fold into it, the output's make a new entry.
    testNowMs = 22000.0;
    ring.recordOverload (inputSide);
    ring.recordOverload (inputSide);
    list = ring.toJson();
    ASSERT_EQ (list.size(), 4);
    EXPECT_EQ (static_cast<int> (list[1]["count"]), 502);
    EXPECT_EQ (static_cast<juce::int64> (list[1]["last_age_ms"]), 0);
    ring.recordOverload (outputSide);
    EXPECT_EQ (ring.toJson().size(), 5);
}

TEST (PowerHistoryTest, SleepAfterTheMomentIsARecentDeviceEvent)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<double, std::int32_t>> events; // time, code
        double sinceMs;
        bool recent;
        std::size_t entries;
    };
    const Case cases[] = {
        { "nothing recorded", {}, 0.0, false, 0 },
        { "sleep before, wake after", { { 100.0, PowerHistory::willSleep }, { 300.0, PowerHistory::didWake } }, 200.0, false, 2 },
        { "two sleeps around the moment", { { 100.0, PowerHistory::willSleep }, { 300.0, PowerHistory::willSleep } }, 200.0, true, 1 },
        { "a sleep after the moment", { { 300.0, PowerHistory::willSleep }, { 400.0, PowerHistory::didWake } }, 200.0, true, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PowerHistory history (testClock);
        for (const auto& [at, code] : c.events)
        {
            testNowMs = at;
            history.record (code);
        }
        EXPECT_EQ (history.hasRecentDeviceEvent (c.sinceMs), c.recent);
        EXPECT_EQ (history.entries().size(), c.entries);
    }
}

TEST (PowerHistoryTest, KeepsTheLast16OldestFirst)
{
    PowerHistory history (testClock);
    for (int i = 0; i < 20; ++i)
    {
        testNowMs = 100.0 * i;
        history.record (i % 2 == 0 ? PowerHistory::willSleep : PowerHistory::didWake);
    }
    const auto entries = history.entries();
    ASSERT_EQ (entries.size(), 16u);
    EXPECT_EQ (entries.front().firstMs, 400.0);
    EXPECT_EQ (entries.back().firstMs, 1900.0);
    EXPECT_FALSE (history.hasRecentDeviceEvent (1800.0)); // the sleep at 1800 is not after it
    EXPECT_TRUE (history.hasRecentDeviceEvent (1799.0));
}

/** The controller's arming, on simulated devices whose service is the process's. */
class OsEventWatchTest : public ::testing::Test
{
protected:
    OsEventWatchTest() { Platform::Audio::installAudioPropertyService (service); }
    ~OsEventWatchTest() override { Platform::Audio::installAudioPropertyService (nullptr); }

    int registrations() { return world->propertyListeners().registrationCount(); }

    /** Waits until the process's ring lists an entry of that kind and side; returns it. */
    juce::var waitForEntry (const juce::String& kind, const juce::String& side)
    {
        juce::var found;
        Testing::waitUntil ([&] {
            const auto list = osEventsToJson();
            for (int i = list.size(); --i >= 0;)
                if (list[i]["kind"].toString() == kind && list[i]["side"].toString() == side)
                {
                    found = list[i];
                    return true;
                }
            return false;
        });
        return found;
    }

    std::shared_ptr<Platform::Audio::SimulatedWorld> world = Testing::usbMicrophoneAndInterface();
    std::shared_ptr<Platform::Audio::SimulatedPropertyService> service
        = std::make_shared<Platform::Audio::SimulatedPropertyService> (world);
};

TEST_F (OsEventWatchTest, ArmingOneDeviceForBothSidesAndThenTwo)
{
    const auto interfaceUid = juce::String (Testing::interfaceUid);
    const auto microphoneUid = juce::String (Testing::microphoneUid);
    OsEventWatch watch (service);
    const auto before = registrations();

    watch.arm (interfaceUid, interfaceUid);
    EXPECT_TRUE (watch.systemListenersInstalled());
    EXPECT_EQ (registrations() - before, 5 + 5 + 2); // system, the device once, a stream configuration per side

    watch.arm (interfaceUid, microphoneUid);
    EXPECT_EQ (registrations() - before, 5 + 6 + 6);

    watch.arm ("", "no such device");
    EXPECT_EQ (registrations() - before, 5); // the system listeners stay

    watch.arm (interfaceUid, interfaceUid);
    world->overload (interfaceUid.toStdString());
    world->setNominalRateElsewhere (interfaceUid.toStdString(), 44100.0);
    world->setHogOwner (interfaceUid.toStdString(), 4242);
    EXPECT_EQ (static_cast<int> (waitForEntry ("nominal_sample_rate", "both")["value"]), 44100);
    EXPECT_EQ (static_cast<int> (waitForEntry ("hog_mode", "both")["value"]), 1);
    EXPECT_EQ (static_cast<int> (waitForEntry ("processor_overload", "both")["count"]), 1);

    world->unplug (Testing::microphoneUid);
    EXPECT_TRUE (waitForEntry ("devices_changed", "system").isObject());
}

TEST_F (OsEventWatchTest, TheListenerIgnoresWhatItDoesNotKnow)
{
    const Platform::Audio::PropertyAddress address { Platform::Audio::Selector::serviceRestarted };
    const auto countBefore = osEventsToJson().size();
    OsEventWatch::coreAudioPropertyListener (Platform::Audio::systemObject, 1, &address, reinterpret_cast<void*> (7));
    OsEventWatch::coreAudioPropertyListener (Platform::Audio::systemObject, 0, &address, nullptr);
    OsEventWatch::coreAudioPropertyListener (Platform::Audio::systemObject, 1, nullptr, nullptr);
    EXPECT_EQ (osEventsToJson().size(), countBefore);

    // A property that cannot be read still records its event, without a value.
    const Platform::Audio::PropertyAddress alive { Platform::Audio::Selector::deviceIsAlive };
    OsEventWatch::coreAudioPropertyListener (999, 1, &alive, reinterpret_cast<void*> (2));
    const auto list = osEventsToJson();
    const auto last = list[list.size() - 1];
    EXPECT_EQ (last["kind"].toString(), "device_is_alive");
    EXPECT_EQ (last["side"].toString(), "in");
    EXPECT_FALSE (last.hasProperty ("value"));
}
} // namespace
