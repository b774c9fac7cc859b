/*
 * Takes the device manager through its life against simulated devices: start-up, listing, opening,
 * sample rate handling, release, shutdown, clock facts and the system's input level. Each test
 * installs its devices first and then starts the application, which yields the manager under test.
 * Calls that reach the framework run on the message thread through the harness helpers, while
 * simple state is also read directly. The suite names are aliases of one fixture, so they group
 * the tests without changing their set-up. Tests that loop over installed worlds stop the
 * application at the end of each round, before the next install.
 */
#include "device_manager_harness.h"

#include "wizard/device_selection/device_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
using Platform::Audio::SimulatedDeviceDescription;
using Testing::runOnMessageThread;
using Testing::simulatedDevice;
using ::testing::ElementsAre;

/** A two-in, two-out interface with the world's default rates (44100, 48000, 96000) at nominal 48000. */
SimulatedDeviceDescription box (const std::string& name = "Box")
{
    return simulatedDevice (name, 2, 2, "sim:" + name);
}

using LifecycleTest = Testing::DeviceManagerTest;

// Start-up leaves the manager Uninitialized with nothing open, and a device opened behind its back
// must not start the master callback either.
TEST_F (LifecycleTest, StartUpOpensNothingAndLeavesTheMasterCallbackUnregistered)
{
    install ({ box() });
    auto& manager = startApplication();

    EXPECT_EQ (manager.getDeviceState(), WizardAudioDeviceManager::Uninitialized);
    // The first value of openFormat is the stream's rate; a second value of 0 is how these tests
    // see that nothing is open.
    EXPECT_EQ (openFormat().second, 0);
    EXPECT_TRUE (logged ("No audio device selected yet (expected at startup)"));
    EXPECT_TRUE (logged ("Using device type: Simulated"));

    // A device the framework opens on its own does not run the master callback.
    const auto error = onMessageThread ([&] {
        // Opens the device through the framework directly, bypassing the manager's own selection
        // path, which is the case the callback must not take part in.
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.inputDeviceName = setup.outputDeviceName = "Box";
        setup.sampleRate = 48000;
        setup.bufferSize = 512;
        return manager.getJuceDeviceManager().setAudioDeviceSetup (setup, true);
    });
    ASSERT_EQ (error, "");
    // At 48000 Hz, 0.1 s is 4800 frames, or about nine buffers of 512. A registered callback would
    // have been counted by then, so the zeros below mean something.
    world->advanceBy (0.1);
    EXPECT_EQ (manager.getMasterCallback().startCount(), 0);
    EXPECT_EQ (manager.getMasterCallback().callbackCount(), 0u);
}

TEST_F (LifecycleTest, DeviceNamesAreListedOncePerScanAndTheirLinesOncePerRun)
{
    install ({ box ("Alpha"), box ("Beta") });
    auto& manager = startApplication();

    const auto first = onMessageThread ([&] { return manager.getInputDeviceNames(); });
    // Taken after the first listing. Neither the second input listing nor the output listing may
    // raise it, so the first call has to fill the lists for both directions.
    const auto queriesAfterFirst = *nameQueries;
    const auto second = onMessageThread ([&] { return manager.getInputDeviceNames(); });
    const auto outputs = onMessageThread ([&] { return manager.getOutputDeviceNames(); });

    EXPECT_EQ (first, juce::StringArray ({ "Alpha", "Beta" }));
    EXPECT_EQ (second, first);
    EXPECT_EQ (outputs, juce::StringArray ({ "Alpha", "Beta" }));
    EXPECT_EQ (*nameQueries, queriesAfterFirst) << "the cached lists answer without asking the type";
    EXPECT_EQ (countLogged ("Found 2 input devices via Simulated"), 1);

    // Initialising again makes the cached lists stale, so the next listing asks the type anew and
    // the query count rises.
    call ([&] { manager.initialise (0, 0); });
    onMessageThread ([&] { return manager.getInputDeviceNames(); });
    EXPECT_GT (*nameQueries, queriesAfterFirst);
    EXPECT_EQ (countLogged ("Found 2 input devices via Simulated"), 2);
    // Two scans of two devices would give four lines if each scan logged them. The count stays at
    // 2, while the "Found" line above is logged for both scans.
    EXPECT_EQ (countLogged ("  Input device: "), 2) << "one line per device, once per run";
}

// Unlike closeDeviceKeepReservation, which keeps the selection for a reopen, shutdown clears the
// current and requested configuration and the stored identifier.
TEST_F (LifecycleTest, ShutdownClosesTheDeviceAndForgetsTheSelection)
{
    install ({ box() });
    auto& manager = startApplication();
    ASSERT_EQ (select ("Box", "Box"), "");

    // Judged inside the call: a change message queued by the close may refresh the configuration later.
    runOnMessageThread ([&] {
        manager.shutdown();
        EXPECT_EQ (manager.getJuceDeviceManager().getCurrentAudioDevice(), nullptr);
        EXPECT_EQ (manager.getDeviceState(), WizardAudioDeviceManager::Uninitialized);
        EXPECT_EQ (manager.getCurrentConfiguration().inputDeviceName, "");
        EXPECT_EQ (manager.getRequestedConfiguration().outputDeviceName, "");
        EXPECT_EQ (manager.endpointIdentity().storedIdentifier (false), "");
    });
}

using EndpointProblemTest = Testing::DeviceManagerTest;

// The order of the checks matters: a held device is still connected, so the holder has to be
// reported first. If the list can't be read, absence can't be told from a failed read, and the
// answer is none instead of notConnected.
TEST_F (EndpointProblemTest, HeldBeatsConnectedAndAnUnreadableListFindsNothing)
{
    struct Case
    {
        const char* label;
        std::function<void (Platform::Audio::SimulatedWorld&)> arrange;
        EndpointProblem expected;
    };
    const Case cases[] = {
        { "free", [] (auto&) {}, EndpointProblem::none },
        { "held elsewhere, still connected", [] (auto& w) { w.setHogOwner ("sim:Box", 4242); }, EndpointProblem::heldElsewhere },
        { "unplugged", [] (auto& w) { w.unplug ("sim:Box"); }, EndpointProblem::notConnected },
        { "device list unreadable",
          [] (auto& w) {
              Platform::Audio::PropertyFault fault;
              fault.readFails = true;
              w.setSystemObjectFault (Platform::Audio::Selector::devices, fault);
          },
          EndpointProblem::none },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // The second device keeps the list filled when "Box" is unplugged. With "Box" alone the
        // list would become empty, read as unreadable, and give none where notConnected is
        // expected.
        install ({ box(), box ("Other") }); // an empty device list reads as unreadable
        auto& manager = startApplication();
        c.arrange (*world);
        EXPECT_EQ (onMessageThread ([&] { return manager.probeEndpointProblem ("Box", true); }), c.expected);
        // Ends the round so that a holder, an unplug or a read fault set up for one case does not
        // reach the next.
        stopApplication();
    }
}

using SampleRateTest = Testing::DeviceManagerTest;

// Three sources are asked in turn: the device's nominal rate, the open stream, and the stored
// set-up. With none of them the answer is 0.
TEST_F (SampleRateTest, TheNominalRateWinsOverTheStreamAndTheSetUpIsTheLastWord)
{
    auto device = box();
    device.rateRanges = { { 44100, 44100 }, { 48000, 48000 } };
    device.nominalRate = 44100;
    install ({ device });
    auto& manager = startApplication();
    EXPECT_EQ (onMessageThread ([&] { return manager.getCurrentSampleRate(); }), 0.0) << "nothing open, nothing set up";

    ASSERT_EQ (select ("Box", "Box", 44100), "");
    // Changes the nominal rate without reopening the stream. The two now disagree, 44100 for the
    // stream and 48000 for the device, and the getter has to follow the device.
    world->setNominalRateElsewhere ("sim:Box", 48000);
    EXPECT_EQ (openFormat().first, 44100);
    EXPECT_EQ (onMessageThread ([&] { return manager.getCurrentSampleRate(); }), 48000);

    // With the device gone and closed only the set-up still knows a rate.
    world->unplug ("sim:Box");
    call ([&] { manager.closeCurrentDevice(); });
    // The set-up still holds the 44100 that was selected. The 48000 set elsewhere was never
    // written to it.
    EXPECT_EQ (onMessageThread ([&] { return manager.getCurrentSampleRate(); }), 44100);
}

// The tolerance is 1 Hz around the nominal 48000: a stream at 48000.6 is 0.6 off and stays open,
// one at 48001.5 is 1.5 off and is reopened.
TEST_F (SampleRateTest, AStreamMoreThanOneHertzOffItsNominalRateIsReopened)
{
    struct Case
    {
        double streamRate;
        bool reopened;
    };
    for (const auto c : { Case { 48000.6, false }, Case { 48001.5, true } })
    {
        SCOPED_TRACE (c.streamRate);
        auto device = box();
        // Makes the device open at this rate although 48000 is asked for, which creates the gap
        // between stream and nominal rate.
        device.openFaults.openedRate = c.streamRate;
        install ({ device });
        auto& manager = startApplication();
        ASSERT_EQ (select ("Box", "Box", 48000), "");
        // Pins the nominal rate after the open, so the gap is exactly the stream rate minus 48000.
        world->setNominalRateElsewhere ("sim:Box", 48000);
        // Opening the device may already have counted changes, so only the difference made by the
        // resync is judged.
        const auto changesBefore = deviceChanges;

        // An empty text means no error. It is returned both when the stream is reopened and when
        // nothing had to be done, so the change count tells the two apart.
        EXPECT_EQ (onMessageThread ([&] { return manager.resyncToNominalSampleRate ("rate panel"); }), "");
        EXPECT_EQ (deviceChanges - changesBefore, c.reopened ? 1 : 0);
        EXPECT_EQ (manager.resyncState(), c.reopened ? SampleRateResync::pending : SampleRateResync::none);
        stopApplication();
    }
    EXPECT_TRUE (logged ("Sample rate resync state: pending (from rate panel; rate sentence withheld)"));
}

// The device opens at 48001.5 every time, so a reopen can't close the gap. The first resync leaves
// the state pending with the sentence withheld; the second finds the same gap and turns pending
// into failed, which shows it.
TEST_F (SampleRateTest, ASecondResyncAtOnceShowsTheRateSentence)
{
    auto device = box();
    device.openFaults.openedRate = 48001.5;
    install ({ device });
    auto& manager = startApplication();
    ASSERT_EQ (select ("Box", "Box", 48000), "");

    for (const auto expected : { SampleRateResync::pending, SampleRateResync::failed })
    {
        world->setNominalRateElsewhere ("sim:Box", 48000);
        EXPECT_EQ (onMessageThread ([&] { return manager.resyncToNominalSampleRate ({}); }), "");
        EXPECT_EQ (manager.resyncState(), expected);
    }
    // The empty source passed above drops the "from ..." part of the line.
    EXPECT_TRUE (logged ("Sample rate resync state: pending (rate sentence withheld)"));
    EXPECT_TRUE (logged ("Sample rate resync state: failed (rate sentence shown)"));

    // Any other reopen starts over.
    ASSERT_EQ (select ("Box", "Box", 48000), "");
    // An ordinary selection clears the failed state, so a later resync begins at pending again.
    EXPECT_EQ (manager.resyncState(), SampleRateResync::none);
}

// Covers three outcomes: a device that can be asked, a listed device that can't be created, and a
// name that is not listed. fromDevice tells real values from defaults.
TEST_F (SampleRateTest, EndpointInformationFallsBackToConservativeDefaults)
{
    auto broken = box ("Broken");
    // Creating the device throws, so its channels, rates and buffer sizes can't be asked and the
    // defaults have to stand in.
    broken.openFaults.createThrows = true;
    install ({ box(), broken });
    auto& manager = startApplication();

    const auto fine = onMessageThread ([&] { return manager.getInputEndpointInfo ("Box"); });
    EXPECT_EQ (fine.inputChannels, 2);
    // The device has two outputs as well, but an input endpoint reports only its own direction.
    EXPECT_EQ (fine.outputChannels, 0);
    EXPECT_TRUE (fine.fromDevice);
    EXPECT_THAT (asVector (fine.sampleRates), ElementsAre (44100.0, 48000.0, 96000.0));

    const auto info = onMessageThread ([&] { return manager.getInputEndpointInfo ("Broken"); });
    EXPECT_EQ (info.name, "Broken");
    EXPECT_EQ (info.inputChannels, 2);
    EXPECT_EQ (info.outputChannels, 0);
    // The default rates run from high to low, whereas the rates read from "Box" above run from low
    // to high, so the order also shows which source answered.
    EXPECT_THAT (asVector (info.sampleRates), ElementsAre (96000.0, 48000.0, 44100.0));
    EXPECT_THAT (asVector (info.bufferSizes), ElementsAre (256, 512, 1024));
    EXPECT_EQ (info.currentSampleRate, 48000.0) << "the nominal rate";
    EXPECT_FALSE (info.fromDevice);

    const auto unlisted = onMessageThread ([&] { return manager.getOutputEndpointInfo ("Nowhere"); });
    EXPECT_EQ (unlisted.name, "Nowhere");
    // An unlisted name is echoed back with no rates at all. The defaults are only for a device
    // that is listed but can't be opened.
    EXPECT_TRUE (unlisted.sampleRates.isEmpty());
}

using ReleaseTest = Testing::DeviceManagerTest;

// While the session flag is set, both ways of closing are refused and the state stays Initialized.
// Once the session has ended, the same calls close the device.
TEST_F (ReleaseTest, AMeasurementSessionKeepsTheDeviceOpenUntilItEnds)
{
    install ({ box() });
    auto& manager = startApplication();
    ASSERT_EQ (select ("Box", "Box"), "");
    manager.measurementSessionActive = true;

    call ([&] { manager.releaseDevice(); });
    call ([&] { manager.closeDeviceKeepReservation(); });
    EXPECT_GT (openFormat().second, 0);
    EXPECT_EQ (manager.getDeviceState(), WizardAudioDeviceManager::Initialized);
    EXPECT_TRUE (logged ("Measurement session active - keeping device open"));
    EXPECT_TRUE (logged ("closeDeviceKeepReservation: measurement session active - keeping device open"));

    call ([&] { manager.endMeasurementSession(); });
    // A second end finds no active session and does nothing, so the line is logged once.
    call ([&] { manager.endMeasurementSession(); });
    EXPECT_EQ (countLogged ("Measurement session (timing epoch) ended"), 1);

    call ([&] { manager.closeDeviceKeepReservation(); });
    EXPECT_EQ (openFormat().second, 0);
    EXPECT_EQ (manager.getDeviceState(), WizardAudioDeviceManager::Uninitialized);
    // The state goes back to Uninitialized, yet the names stay in the configuration. Code that
    // reads the configuration can't take a name there as a sign of an open device.
    EXPECT_EQ (manager.getCurrentConfiguration().outputDeviceName, "Box") << "the selection is kept for the reopen";

    ASSERT_EQ (select ("Box", "Box"), "");
    // Puts the callback in a mode other than Idle first, so the Idle seen after the release is the
    // work of releaseDevice.
    manager.getMasterCallback().setMode (WizardAudioCallback::Monitoring);
    call ([&] { manager.releaseDevice(); });
    EXPECT_EQ (openFormat().second, 0);
    EXPECT_EQ (manager.getMasterCallback().getMode(), WizardAudioCallback::Idle);
    EXPECT_TRUE (logged ("Audio device released - can be reconfigured externally"));
}

using ClockTest = Testing::DeviceManagerTest;

// With a single device there are no two clocks to compare, so the verdicts are empty and the
// reason says why.
TEST_F (ClockTest, WithoutAPairEveryVerdictIsNotAPair)
{
    install ({ box() });
    auto& manager = startApplication();
    ASSERT_EQ (select ("Box", "Box"), "");

    const auto epoch = manager.currentEpoch();
    // Starts at -1 so that the 0 checked below proves the call writes the step count even when it
    // gives no verdict.
    int steps = -1;
    EXPECT_FALSE (onMessageThread ([&] { return manager.clockVerdict (epoch, 0, 1); }).has_value());
    EXPECT_STREQ (manager.lastClockVerdictReason(), "not_a_pair");
    EXPECT_FALSE (onMessageThread ([&] { return manager.clockVerdictForCurrentEpoch (epoch, &steps); }).has_value());
    EXPECT_EQ (steps, 0);
    EXPECT_FALSE (onMessageThread ([&] { return manager.streamOffsets (epoch, 0); }).countersSettled);
}

// The key joins four numbers with "#": the instance id as hexadecimal padded to eight digits, then
// the generation and the two epochs in decimal. For an instance of 0x1a2b, generation 1 and both
// epochs 3 it would read "00001a2b#1#3#3".
TEST_F (ClockTest, TheEpochKeyNamesTheInstanceAndTheStreamStarts)
{
    install ({ box() });
    auto& manager = startApplication();
    ASSERT_EQ (select ("Box", "Box"), "");
    world->advanceBy (0.05);

    const auto epoch = manager.currentEpoch();
    const auto key = onMessageThread ([&] { return manager.timingEpochKey(); });
    EXPECT_EQ (key, juce::String::toHexString (static_cast<int> (epoch.instanceId)).paddedLeft ('0', 8) + "#"
                        + juce::String (epoch.generation) + "#" + juce::String (epoch.mainEpoch) + "#"
                        + juce::String (epoch.secondEpoch));
    EXPECT_EQ (key.upToFirstOccurrenceOf ("#", false, false).length(), 8);
    EXPECT_GE (epoch.generation, 1u);
    EXPECT_EQ (epoch.secondEpoch, epoch.mainEpoch) << "one device: both sides are its stream";

    // Selecting the same device again still restarts the stream, so anything measured under the
    // earlier epoch no longer matches the current one.
    ASSERT_EQ (select ("Box", "Box"), "");
    EXPECT_FALSE (manager.currentEpoch() == epoch) << "a reopen starts a new epoch";
}

TEST_F (ClockTest, OneDeviceIsClockedByArrivalsAndItsEndpointFactsFeedTheReopenRules)
{
    install ({ box() });
    auto& manager = startApplication();
    call ([&] {
        // Before a device is open the descriptions must come back with default values: no clock
        // source, a thread state of -1, an empty endpoint name and no facts reader to call.
        const auto none = manager.describeClockSource (1);
        EXPECT_FALSE (none.isOpen);
        EXPECT_EQ (none.clockSource, "") << "no device: the defaults";
        EXPECT_EQ (none.deviceThreadRunning, -1);
        EXPECT_EQ (manager.connectionFactsFor (1).endpointName, "");
        EXPECT_FALSE (bool (manager.connectionFactsFor (0).factsReader));
    });
    ASSERT_EQ (select ("Box", "Box", 48000), "");
    call ([&] {
        // describeClockSource counts its sides from 1, while connectionFactsFor below counts from
        // 0. Mixing the two up would ask about the wrong side.
        for (const int side : { 1, 2 })
        {
            const auto facts = manager.describeClockSource (side);
            EXPECT_TRUE (facts.isOpen);
            EXPECT_EQ (facts.reportedRate, 48000.0);
            EXPECT_GT (facts.bufferSize, 0);
            EXPECT_EQ (facts.clockSource, "arrival");
            EXPECT_EQ (facts.clockNote, "") << "only a pair side carries the note";
            EXPECT_FALSE (facts.hasStamps);
            EXPECT_EQ (facts.typeName, manager.currentDeviceTypeName());
        }
        for (const int side : { 0, 1 })
        {
            const auto input = manager.connectionFactsFor (side);
            // The endpoint name handed to the reopen rules is the identity record's key, not the
            // name shown to the user, so a rename does not change it.
            EXPECT_EQ (input.endpointName, manager.endpointIdentity().identityRecord (side != 0).key);
            EXPECT_NE (input.endpointName, "");
            EXPECT_EQ (input.deviceTypeName, manager.currentDeviceTypeName());
            EXPECT_EQ (input.schemeCode, 2);
            EXPECT_TRUE (input.facts == manager.endpointIdentity().identityRecord (side != 0).facts);
            ASSERT_TRUE (bool (input.identifierParser));
            // The parser drops the engine prefix and the location field and returns two parts:
            // maker and model joined by the colon, and the last field. The same model on another
            // socket therefore parses to the same result.
            EXPECT_EQ (input.identifierParser ("AppleUSBAudioEngine:Focusrite:Scarlett 2i2:14200000:1,2"),
                       (juce::StringArray { "Focusrite:Scarlett 2i2", "1,2" })); // without the unit: the socket's location
            // An identifier without such fields gives an empty array, which callers have to
            // expect.
            EXPECT_TRUE (input.identifierParser ("BuiltInSpeakerDevice").isEmpty());
        }
    });
}

// 10 seconds is both the default and the floor: 30 is kept, while 9.99 and -1 are raised to 10.
// NaN and infinity also end at 10, so infinity does not count as a very long history. NaN compares
// false with every number, so a plain "less than 10" check would let it through.
TEST_F (ClockTest, TheClockHistoryNeverFallsBelowTenSeconds)
{
    install ({});
    auto& manager = startApplication();
    EXPECT_EQ (manager.getClockHistorySeconds(), 10.0);
    struct Case
    {
        double asked, kept;
    };
    for (const auto c : { Case { 30.0, 30.0 }, Case { 9.99, 10.0 }, Case { -1.0, 10.0 },
                          Case { std::numeric_limits<double>::quiet_NaN(), 10.0 },
                          Case { std::numeric_limits<double>::infinity(), 10.0 } })
    {
        manager.setClockHistorySeconds (c.asked);
        EXPECT_EQ (manager.getClockHistorySeconds(), c.kept) << c.asked;
    }
}
} // namespace
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard
{
namespace
{
using OsInputLevelTest = Testing::DeviceManagerTest;

// A gain is read only when the name leads to exactly one device that is not an aggregate.
// Otherwise readable is false and the reason names the obstacle.
TEST_F (OsInputLevelTest, TheChannelsGainIsReadOnlyFromOneMatchedDevice)
{
    auto device = box();
    Platform::Audio::SimulatedVolume volume;
    volume.db = -12.0f;
    // The volume is keyed by device element, which counts from 1, while readOsInputLevel takes a
    // channel that counts from 0. Channel 1 therefore reads element 2, reported below as
    // "element2".
    device.inputVolumes[2] = volume;
    install ({ device, box ("Twin"), box ("Twin") });
    auto& manager = startApplication();

    struct Case
    {
        const char* name;
        int channel;
        bool knownAggregate;
        bool readable;
        const char* reason;
    };
    // The first two rows ask for the same readable channel. Only the aggregate flag differs, and
    // it alone is enough to refuse the reading. "Twin" is installed twice, so its name can't pick
    // one device.
    const Case cases[] = {
        { "Box", 1, false, true, "" },
        { "Box", 1, true, false, "aggregate" },
        { "Twin", 0, false, false, "ambiguous" },
        { "Nowhere", 0, false, false, "no_endpoint" },
    };
    for (const auto& c : cases)
    {
        const auto level = onMessageThread ([&] { return manager.readOsInputLevel (c.name, c.channel, c.knownAggregate); });
        EXPECT_EQ (level.readable, c.readable) << c.name << " " << c.knownAggregate;
        EXPECT_EQ (level.reason, c.reason) << c.name << " " << c.knownAggregate;
    }
    const auto box = onMessageThread ([&] { return manager.readOsInputLevel ("Box", 1, false); });
    EXPECT_EQ (box.element, "element2");
    EXPECT_DOUBLE_EQ (box.db, -12.0);
}

TEST_F (OsInputLevelTest, APairOfTwoDevicesIsAnAggregateAndOneDeviceIsAskedAbout)
{
    install ({ box ("In"), box ("Out") });
    auto& manager = startApplication();
    EXPECT_FALSE (onMessageThread ([&] { return manager.isCurrentDeviceAggregate(); })) << "nothing selected";

    // The same name on both sides is one device, so the answer is still false.
    ASSERT_EQ (select ("In", "In", 48000), "");
    EXPECT_FALSE (onMessageThread ([&] { return manager.isCurrentDeviceAggregate(); }));

    // Two different devices as a two-stream pair are treated as an aggregate. The text returned by
    // select is not checked here; the next line makes sure that the pair is active before the
    // answer is judged.
    select ("In", "Out", 0, WizardAudioDeviceManager::TwoStreamPair);
    ASSERT_TRUE (manager.isPairTopologyActive());
    EXPECT_TRUE (onMessageThread ([&] { return manager.isCurrentDeviceAggregate(); }));
}
} // namespace
} // namespace RezovErizo::Wizard
