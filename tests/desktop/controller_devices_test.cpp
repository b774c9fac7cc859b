// The controller's device duties on a simulated machine: the tap need, the permission hints
// (the silent-tap check against other programs' clients), the device list, the device-rate
// restore, the device watcher's change handling, and the device helpers themselves.

#include "controller_test_support.h"
#include "engine_test_access.h"

#include "desktop/audio/core_audio_helpers.h"

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;
using P = Engine::TapPermission;

using DeviceHelpersTest = ControllerFixture;

TEST_F (DeviceHelpersTest, ListsUidsDefaultsAndChannelsOfTheDeviceLayer)
{
    const auto spk = mac::deviceIdForUid ("spk");
    // An assertion that ends the test here, because zero is what the lookup answers for an unknown
    // uid: with a zero id the comparison with the default output further down could pass as 0 ==
    // 0.
    ASSERT_NE (spk, 0u);
    EXPECT_EQ (mac::deviceIdForUid ("nobody"), 0u);
    EXPECT_EQ (mac::defaultOutputDevice(), spk);
    EXPECT_EQ (mac::defaultInputDevice(), mac::deviceIdForUid ("mic"));
    EXPECT_EQ (mac::stringProperty (spk, mac::Selector::name), "Speakers");
    // Channels are counted per scope: the interface has 6 outputs here and 4 inputs in the device
    // list test, and the speakers have none on the input side.
    EXPECT_EQ (mac::channelCount (mac::deviceIdForUid ("ifc"), mac::Scope::output), 6);
    EXPECT_EQ (mac::channelCount (spk, mac::Scope::input), 0);
    // The raw list is longer than the one shown to the page: refreshDeviceList names three uids
    // (spk, ifc, mic) on the same fixture.
    EXPECT_EQ (mac::allDevices().size(), 4u);
    // The uid is resolved anew at the next call, so an unplugged device turns into the same zero
    // as a uid that never existed.
    world->unplug ("ifc");
    EXPECT_EQ (mac::deviceIdForUid ("ifc"), 0u);
}

TEST_F (DeviceHelpersTest, SetsARateAndWaitsForItWithinHalfAHertz)
{
    const auto spk = mac::deviceIdForUid ("spk");
    EXPECT_TRUE (mac::setDeviceRate ("spk", 44100.0));
    EXPECT_DOUBLE_EQ (mac::nominalRate (spk), 44100.0);
    EXPECT_TRUE (mac::setDeviceRate ("spk", 44100.3)); // within 0.5 Hz: nothing to do
    EXPECT_FALSE (mac::setDeviceRate ("spk", 22050.0)); // not offered
    // Checks both calls above at once: 44100.3 was answered with true but not written, and the
    // refused 22050 left the rate where it was.
    EXPECT_DOUBLE_EQ (mac::nominalRate (spk), 44100.0);
    EXPECT_FALSE (mac::setDeviceRate ("nobody", 48000.0));
}

// anotherClientPlaying takes our own process id and a device id. A client counts when its id
// differs from ours, it is playing and the device is among its outputs; device 0 lifts the last
// condition.
TEST_F (DeviceHelpersTest, FindsAnotherProgramPlayingToTheTapsDevice)
{
    const auto spk = mac::deviceIdForUid ("spk");
    const auto ifc = mac::deviceIdForUid ("ifc");
    EXPECT_FALSE (mac::anotherClientPlaying (100, spk));
    // Each client is a process id, whether it plays, and the uids it plays to. 100 is ours, 200 is
    // silent on the speakers and 300 plays to the interface, so the speakers have no other player
    // and the interface has one.
    world->setClients ({ { 100, true, { "spk" } }, { 200, false, { "spk" } }, { 300, true, { "ifc" } } });
    EXPECT_FALSE (mac::anotherClientPlaying (100, spk)); // our own, and one that does not play
    EXPECT_TRUE (mac::anotherClientPlaying (100, ifc));
    EXPECT_TRUE (mac::anotherClientPlaying (100, 0)); // device unknown: any output counts
    world->setProcessTapSupport (false);
    EXPECT_FALSE (mac::processTapsSupported());
    // The same question was answered with true above and the clients have not changed: without
    // process tap support the answer is false whoever plays.
    EXPECT_FALSE (mac::anotherClientPlaying (100, ifc));
}

TEST_F (DeviceHelpersTest, TheWatcherCallsBackOnTheMessageThreadAfterAChange)
{
    // Atomic because the callback counts on the message thread while the test thread polls the
    // value.
    std::atomic<int> calls { 0 };
    std::unique_ptr<DeviceWatcher> watcher;
    runOnMessageThread ([&] {
        watcher = std::make_unique<DeviceWatcher> ([&] {
            EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
            ++calls;
        });
    });
    EXPECT_EQ (watcher->listenerCount(), 3);
    world->unplug ("ifc");
    // At least one call, not exactly one: the test does not depend on how many notices a single
    // unplug raises.
    EXPECT_TRUE (RezovErizo::Testing::waitUntil ([&] { return calls.load() >= 1; }));
    // The watcher is destroyed on the thread its callback runs on, and before the counter that the
    // callback holds by reference goes out of scope.
    runOnMessageThread ([&] { watcher.reset(); });
}

//==============================================================================
using TapNeedTest = ControllerFixture;

// updateTapNeed gives two answers: it stores in tapNeeded whether mode and routing call for a tap,
// and returns whether the engine must restart to match that.
TEST_F (TapNeedTest, UpdateTapNeedAnswersByModePermissionAndWaits)
{
    struct Case
    {
        const char* name;
        const char* mode;
        bool systemRouted;
        P permission;
        juce::String probeError;
        bool gaveUp, active, running, waitTap, waitMic;
        // 0 is authorized, 2 is denied and any other value is not determined; the loop below does
        // the mapping.
        int micAuth;
        bool needed, restart;
    };
    // In these rows the tap is needed when the mode is macProcessTap and a system row is routed. A
    // needed tap asks for a restart when it is missing with the permission settled, unknown
    // without a probe error, unanswered, or given up; a probe still asking is left to finish. An
    // unneeded tap asks for one when it still runs, or when a running engine waits for a
    // permission that no longer matters or a microphone that is now granted.
    const Case cases[] = {
        { "tap mode, settled, not running yet", "macProcessTap", true, P::settled, {}, false, false, false, false, false, 1, true, true },
        { "tap runs as wanted", "macProcessTap", true, P::settled, {}, false, true, true, false, false, 1, true, false },
        { "unknown asks when no probe failed", "macProcessTap", true, P::unknown, {}, false, false, true, false, false, 1, true, true },
        { "unknown after a failed probe", "macProcessTap", true, P::unknown, "probe failed", false, false, true, false, false, 1, true, false },
        { "probing", "macProcessTap", true, P::asking, {}, false, false, true, true, false, 1, true, false },
        { "unanswered with a running tap", "macProcessTap", true, P::unanswered, {}, false, true, true, false, false, 1, true, true },
        { "gave up", "macProcessTap", true, P::settled, {}, true, true, true, false, false, 1, true, true },
        { "no system rows routed", "macProcessTap", false, P::settled, {}, false, false, true, false, false, 1, false, false },
        { "other mode, tap still runs", "captureDevice", true, P::settled, {}, false, true, true, false, false, 1, false, true },
        { "other mode, waiting for a permission", "captureDevice", true, P::asking, {}, false, false, true, true, false, 1, false, true },
        { "other mode, stopped", "off", true, P::settled, {}, false, false, false, true, false, 1, false, false },
        { "waiting for a granted microphone", "captureDevice", true, P::settled, {}, false, false, true, false, true, 0, false, true },
        { "waiting for a denied microphone", "captureDevice", true, P::settled, {}, false, false, true, false, true, 2, false, false },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        // Every input of the table is written again for each row, since the same controller serves
        // them all and would otherwise carry flags over from the row before.
        on ([&] (VasqController& c) {
            EngineTestAccess::fields (c.engine).mode = k.mode;
            // The first argument is the reverse of the table's column: false routes the system
            // rows, true leaves them out.
            c.inputMatrix.applyPreset (! k.systemRouted, false);
            EngineTestAccess::fields (c.engine).tapPermission = k.permission;
            EngineTestAccess::fields (c.engine).tapProbeError = k.probeError;
            EngineTestAccess::fields (c.engine).tapGaveUp = k.gaveUp;
            EngineTestAccess::fields (c.engine).tapActive = k.active;
            EngineTestAccess::fields (c.engine).running = k.running;
            EngineTestAccess::fields (c.engine).waitingForTapPermission = k.waitTap;
            EngineTestAccess::fields (c.engine).waitingForMicrophone = k.waitMic;
            microphone (k.micAuth == 0 ? Mic::authorized : k.micAuth == 2 ? Mic::denied
                                                                          : Mic::notDetermined);
            // The call comes before the look at tapNeeded, because it is what brings that field up
            // to date with the row's values.
            EXPECT_EQ (c.updateTapNeed(), k.restart);
            EXPECT_EQ (c.engine.state().tapNeeded, k.needed);
        });
    }
}

TEST_F (TapNeedTest, WithoutTapSupportTheTapIsNeverNeeded)
{
    world->setProcessTapSupport (false);
    on ([&] (VasqController& c) {
        EngineTestAccess::fields (c.engine).mode = "macProcessTap";
        c.inputMatrix.applyPreset (false, false);
        EngineTestAccess::fields (c.engine).tapPermission = P::settled;
        EngineTestAccess::fields (c.engine).tapActive = true;
        EXPECT_TRUE (c.updateTapNeed()); // the running tap must go
        EXPECT_TRUE (c.engine.state().tapNeeded);
    });
}

// Starts the engine on a tap and then puts the silence check on a clock of the test's own, apart
// from the nowMs that restarts and retries are timed by.
class SilentTapTest : public StartingControllerFixture
{
protected:
    /** A started engine on a tap that has captured nothing yet (no IO cycle ran). */
    MacTapSink& tapSink (VasqController& c)
    {
        c.attemptStart();
        EXPECT_TRUE (c.engine.state().tapActive);
        c.monotonicMs = [this] { return monotonic; };
        return *dynamic_cast<MacTapSink*> (c.engine.state().sink);
    }

    // In milliseconds. It moves only when a test adds to it, so the seconds of silence counted per
    // tick can be checked exactly.
    double monotonic = 1000.0;
};

TEST_F (SilentTapTest, TheSilentHintNeedsFiveSecondsOfAnotherProgramPlayingAtMostOnePerTick)
{
    // Silence is counted while another program plays to the tap's device; without this client
    // silentSeconds would stay at zero.
    world->setClients ({ { 4242, true, { "spk" } } });
    on ([&] (VasqController& c) {
        auto& tap = tapSink (c);
        c.timerCallback(); // the first check only takes the time
        EXPECT_DOUBLE_EQ (tap.silentSeconds, 0.0);
        for (int i = 0; i < 4; ++i)
        {
            monotonic += 60'000; // a long pause counts one second
            c.timerCallback();
        }
        EXPECT_DOUBLE_EQ (tap.silentSeconds, 4.0);
        EXPECT_TRUE (c.engine.state().permissionHintText.isEmpty());
        // Steps shorter than a second count at their real length: 4.0 + 0.5 = 4.5 s shows no hint
        // yet, and the next 500 ms reach the 5 s that do.
        monotonic += 500;
        c.timerCallback();
        EXPECT_TRUE (c.engine.state().permissionHintText.isEmpty());
        monotonic += 500;
        c.timerCallback();
        EXPECT_TRUE (c.engine.state().permissionHintText.startsWith ("System audio permission may be missing"));
        EXPECT_EQ (c.engine.state().permissionHintKind, "macSystemAudio");

        // The unanswered dialog wins over the silent hint.
        c.inputMatrix.applyPreset (false, false);
        c.updateTapNeed();
        // The clock stands still and the silence already counted is not cleared, so both hints
        // have their reason at the next tick and the test shows which one is chosen.
        EngineTestAccess::fields (c.engine).tapPermission = P::unanswered;
        c.timerCallback();
        EXPECT_TRUE (c.engine.state().permissionHintText.startsWith ("The System Audio Recording dialog was not answered in time."));
    });
}

TEST_F (SilentTapTest, OnlyZerosWhileNobodyElsePlaysNeverShowTheHint)
{
    // One client is on the tap's device but does not play, the other plays to a different device.
    // Neither proves that the tap ought to hear something, so zeros are no sign of a missing
    // permission.
    world->setClients ({ { 4242, false, { "spk" } }, { 4343, true, { "ifc" } } });
    on ([&] (VasqController& c) {
        auto& tap = tapSink (c);
        // Twenty ticks a second apart give 19 s after the first one takes the time, well past the
        // five seconds that would bring up the hint if this silence counted.
        for (int i = 0; i < 20; ++i)
        {
            monotonic += 1000;
            c.timerCallback();
        }
        EXPECT_DOUBLE_EQ (tap.silentSeconds, 0.0);
        EXPECT_TRUE (c.engine.state().permissionHintText.isEmpty());
    });
}

TEST_F (SilentTapTest, TheMicrophoneHintShowsOnlyWhenNoSystemAudioHintApplies)
{
    on ([&] (VasqController& c) {
        EngineTestAccess::fields (c.engine).running = true;
        // In this mode no tap is needed, which keeps the system audio hints out of the way of the
        // microphone's.
        EngineTestAccess::fields (c.engine).mode = "captureDevice";
        EngineTestAccess::fields (c.engine).waitingForMicrophone = true;
        microphone (Mic::denied);
        c.timerCallback();
        EXPECT_EQ (c.engine.state().permissionHintKind, "macMicrophone");
        EXPECT_TRUE (c.engine.state().permissionHintText.startsWith ("Microphone access is denied for Tessaly Desktop."));
        // Matches the last two rows of the tap need table: a denied microphone leaves the engine
        // waiting, a granted one makes a restart due, and the hint is gone in the same tick.
        microphone (Mic::authorized);
        c.timerCallback();
        EXPECT_TRUE (c.engine.state().permissionHintKind.isEmpty());
        EXPECT_NE (c.tapRestartDueMs, 0u); // the granted microphone settles the wait
    });
}

//==============================================================================
using DeviceListTest = ControllerFixture;

TEST_F (DeviceListTest, ListsOutputsAndInputsButNeverThePrivateAggregate)
{
    on ([&] (VasqController& c) {
        c.refreshDeviceList();
        const auto text = juce::JSON::toString (c.deviceListVar, true);
        // Compared as one string, so the order of devices and of properties counts too. The
        // interface is in both lists because it has channels in both directions, each entry with
        // the count of its own direction.
        EXPECT_EQ (text, R"({"outputs": [{"id": "spk", "type": "CoreAudio", "name": "Speakers", "channels": 2, "isDefault": true}, )"
                         R"({"id": "ifc", "type": "CoreAudio", "name": "Interface", "channels": 6, "isDefault": false}], )"
                         R"("inputs": [{"id": "mic", "type": "CoreAudio", "name": "Mic", "channels": 1, "isDefault": true}, )"
                         R"({"id": "ifc", "type": "CoreAudio", "name": "Interface", "channels": 4, "isDefault": false}]})");
        EXPECT_EQ ((juce::String) c.insertStatus()["reason"], "the APO insert is Windows-only");
        EXPECT_EQ ((juce::String) c.insertStatusVar["state"], "notApplied");
    });
}

// The record holds the device's uid, the rate it had and the rate that was set. The old rate is
// written back only while the device still runs at the set one; the record outlives the call only
// if the device is absent or refuses, so that a later call can try again.
TEST_F (DeviceListTest, RestoreDeviceRatesKeepsOrDropsEachRecord)
{
    struct Case
    {
        const char* name;
        double current;
        double original, set;
        bool unplug, writeFails;
        bool recordKept;
        double rateAfter;
    };
    // With 48000 recorded as original and 96000 as set: a device at 96000 goes back to 48000,
    // while one found at 44100 was changed by someone else and keeps that rate. An original of 0
    // gives nothing to go back to, so the record is dropped and 96000 stays.
    const Case cases[] = {
        { "put back", 96000, 48000, 96000, false, false, false, 48000 },
        { "unplugged keeps the record", 96000, 48000, 96000, true, false, true, 96000 },
        { "changed by hand drops it", 44100, 48000, 96000, false, false, false, 44100 },
        { "already back", 48000, 48000, 96000, false, false, false, 48000 },
        { "no original rate", 96000, 0, 96000, false, false, false, 96000 },
        { "the device refuses the rate", 96000, 48000, 96000, false, true, true, 96000 },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        auto d = device ("Interface", "ifc", 4, 6);
        d.nominalRate = k.current;
        if (k.writeFails)
            d.faults[Audio::Selector::nominalSampleRate].writeFails = true;
        // A fresh world for each row, installed before the controller is asked, so that neither
        // the rate nor the write fault of one row reaches the next.
        world = std::make_shared<Audio::SimulatedWorld> (std::vector { d }, Audio::RoomDescription {});
        Audio::installAudioPropertyService (std::make_shared<Audio::SimulatedPropertyService> (world));
        if (k.unplug)
            world->unplug ("ifc");
        on ([&] (VasqController& c) {
            c.settings.macOutputRate = { "ifc", k.original, k.set };
            c.restoreDeviceRates();
            EXPECT_EQ (c.settings.macOutputRate.uid.isNotEmpty(), k.recordKept);
        });
        // The rate of an absent device cannot be read, as its uid resolves to zero; it is plugged
        // in again to show that its rate was left alone.
        if (k.unplug)
            world->replug ("ifc");
        EXPECT_DOUBLE_EQ (mac::nominalRate (mac::deviceIdForUid ("ifc")), k.rateAfter);
    }
}

TEST_F (DeviceListTest, RatesRecordedByAStartAreStoredOnceAndUnchangedOnesWriteNothing)
{
    // Puts into the engine what a start that changed an output's rate leaves behind, without
    // running one.
    const auto rates = [] (VasqController& c, const char* uid, double before, double after) {
        EngineTestAccess::fields (c.engine).changedOutputUid = uid;
        EngineTestAccess::fields (c.engine).oldOutputRate = before;
        EngineTestAccess::fields (c.engine).newOutputRate = after;
    };
    on ([&] (VasqController& c) {
        rates (c, "spk", 44100, 48000);
        c.deviceRatesRecorded();
        EXPECT_EQ (c.settings.macOutputRate.originalRate, 44100);
        ASSERT_TRUE (settingsFile.existsAsFile());
        // With the file gone, its presence after a later call tells whether that call saved.
        settingsFile.deleteFile();
        rates (c, "spk", 48000, 48000); // the found rate of a known device is kept
        c.deviceRatesRecorded();
        EXPECT_FALSE (settingsFile.existsAsFile());
        // Now the set rate differs from the stored 48000, so the record is saved again, but the
        // original stays 44100. Taking 48000 instead would make a later restore put back a rate
        // the program had set itself.
        rates (c, "spk", 48000, 96000);
        c.deviceRatesRecorded();
        EXPECT_EQ (c.settings.macOutputRate.originalRate, 44100);
        EXPECT_EQ (c.settings.macOutputRate.setRate, 96000);
        EXPECT_TRUE (settingsFile.existsAsFile());
    });
}

//==============================================================================
using DeviceChangeTest = ControllerFixture;

TEST_F (DeviceChangeTest, AChangeSchedulesAnAttemptAndKeepsAPendingOnesTime)
{
    struct Row
    {
        const char* name;
        bool pending;
        juce::uint32 pendingInMs;
        juce::uint32 expectedInMs;
    };
    // A change adds an attempt one second ahead only when none is pending. A pending one keeps its
    // time whether it is nearer (200 ms) or further off (5000 ms) than that second.
    const Row rows[] = {
        { "nothing pending: an attempt a second after the change", false, 0, 1000 },
        { "a short backoff pending: not put off", true, 200, 200 },
        { "a long backoff pending: not shortened", true, 5000, 5000 },
    };
    // Runs on across the rows because the log does too: the line is expected once more per row. It
    // also makes each new name differ from the last, "Interface 2", then "Interface 3", so that
    // every rename is a real change.
    int changes = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        on ([&] (VasqController& c) {
            // Takes the present devices as the list to compare with; the rename below must differ
            // from it to count as a change.
            c.refreshDeviceList();
            EngineTestAccess::fields (c.engine).running = false;
            c.retryPending = row.pending;
            c.nextAttemptMs = row.pending ? nowMs + row.pendingInMs : 0;
        });
        world->rename ("ifc", "Interface " + std::to_string (++changes + 1));
        // The notice arrives on another thread's time, so the schedule is read only after the log
        // shows that the controller has dealt with it.
        ASSERT_TRUE (eventually ([&] (VasqController&) { return linesContaining ("[devices] device list changed (engine stopped)") == changes; }));
        on ([&] (VasqController& c) {
            EXPECT_TRUE (c.retryPending);
            // Exact, because nowMs does not move between setting the pending time and reading it
            // back.
            EXPECT_EQ (c.nextAttemptMs - nowMs, row.expectedInMs);
        });
    }
}

TEST_F (DeviceChangeTest, ABackoffFiresWhenItsLineSaysWhileOutputsKeepChanging)
{
    // Outputs that come and go faster than the backoff (a flapping output, five changes a second
    // for ten seconds): the next start comes when the "[retry]" line said, not once they stop.
    unityLoader = true;
    makeController();
    failStarts (-2);
    on ([&] (VasqController& c) {
        c.refreshDeviceList();
        c.attemptStart();
        EXPECT_FALSE (c.engine.state().running);
    });
    ASSERT_EQ (linesContaining ("[retry] backoff: next attempt in 1000 ms"), 1);
    // From here a start would succeed, so the retry time alone decides when it comes.
    letStartsSucceed();
    const auto failedAt = nowMs;
    juce::uint32 startedAt = 0;
    // Fifty changes of 200 ms make the ten seconds; the loop ends early at the first start,
    // expected at the second tick of the fifth change (5 x 200 = 1000 ms).
    for (int change = 1; change <= 50 && startedAt == 0; ++change)
    {
        if (change % 2 == 1)
            world->unplug ("ifc");
        else
            world->replug ("ifc");
        // Waits for each change to be handled before the clock moves on, so that two of them
        // cannot merge into one and leave the output less restless than intended.
        ASSERT_TRUE (eventually ([&] (VasqController&) { return linesContaining ("[devices] device list changed (engine stopped)") == change; }))
            << "change " << change;
        // Two ticks of 100 ms per change. An attempt put off to a second after the latest change
        // would never fall due at this spacing.
        for (int tick = 0; tick < 2 && startedAt == 0; ++tick)
        {
            nowMs += 100;
            on ([&] (VasqController& c) { c.timerCallback(); });
            if (linesContaining ("[engine] start ok") == 1)
                startedAt = nowMs;
        }
    }
    ASSERT_NE (startedAt, 0u) << "no start while the outputs changed";
    EXPECT_EQ (startedAt - failedAt, 1000u) << "the next start after \"next attempt in 1000 ms\"";
}

TEST_F (DeviceChangeTest, ANoticeThatChangesNothingLogsAndSchedulesNothing)
{
    on ([&] (VasqController& c) {
        // Gives the notice a list to compare with. The devices are the same when deviceListChanged
        // looks again, so it neither logs nor sets a retry.
        c.refreshDeviceList();
        c.deviceListChanged();
        EXPECT_FALSE (c.retryPending);
    });
    EXPECT_EQ (linesContaining ("device list changed"), 0);
}
} // namespace
