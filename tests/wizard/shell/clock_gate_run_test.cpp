// The clock gate run by the page controller over the real device layer: a simulated pair of an
// input and an output device on clocks of their own, in paced time, with the gate's page events
// read back through the controller's script seam and its verdict from the device layer's store.

#include "../audio/devices/device_manager_harness.h"
#include "support/consenting_telemetry.h"
#include "support/controller_probe.h"
#include "support/fake_wizard_neighbours.h"
#include "support/headless_wizard_controller.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/shell/page_navigator.h"

#include "common/auth/authentication_service.h"
#include "wizard/clock/monotonic_clock.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/rate_panel.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/device_selection/session_rate_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Wizard::monotonicNowNs;
using Probe = ControllerProbe;
using Context = WebWizardController::ClockGateContext;

// A test first adjusts in, out and speed, then openPair builds the simulated world, the
// application and the controller and selects the pair. runGate starts a window, and awaitOutcome
// waits until its verdict has been applied. Results are read from the scripts collected in sent,
// from the log and from the controller's state. Controller and manager are used on the message
// thread, while the test body waits on its own thread.
class ClockGateRunTest : public DeviceManagerTest
{
protected:
    void TearDown() override
    {
        // The controller was built with references to the service and the manager, so it goes
        // first, then the service, and the base class tears down the rest last. The web view
        // switch is static and would carry over into later tests if it were not set back.
        runOnMessageThread ([this] {
            controller.reset();
            service.reset();
            WebWizardController::setWebViewAvailableForTesting (true);
        });
        DeviceManagerTest::TearDown();
    }

    /** A paced world of "In" and "Out" at `speed` (its devices' host times on the host's clock, as a
        program run on a room has them); the application, the controller and the pair open at 48 kHz. */
    void openPair()
    {
        // The vector copies in and out, so drift, buffer range, rates and open faults have to be
        // set before openPair; later changes to the two members do not reach the world.
        world = std::make_shared<Platform::Audio::SimulatedWorld> (std::vector { in, out }, Platform::Audio::RoomDescription {},
                                                                   Platform::Audio::SimulatedTime::paced, speed);
        // The world is installed before the application starts, so that the device layer finds the
        // simulated devices from the beginning.
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
        runOnMessageThread ([this] {
            WebWizardController::setWebViewAvailableForTesting (false);
            service = std::make_unique<Wizard::AuthenticationService>();
            controller = std::make_unique<WebWizardController> (*manager, *service, state, &uploads, nullptr, &logger);
            // The page's scripts end up here instead of in a web view. They arrive while the test
            // thread may be reading the list, hence the lock.
            controller->setScriptTargetForTesting ([this] (const juce::String& script) {
                const std::lock_guard<std::mutex> lock (mutex);
                sent.add (script);
            });
        });
        // An empty string means the selection succeeded. GoogleTest's fatal assertions need a
        // function that returns void, which is why openPair hands nothing back.
        ASSERT_EQ (select ("In", "Out", 48000, Manager::TwoStreamPair), "");
        // The pair was selected through the manager, so the wizard state the controller works with
        // is given the same two names by hand.
        runOnMessageThread ([this] {
            state.deviceSelection.split = true;
            state.deviceSelection.inputDeviceName = "In";
            state.deviceSelection.outputDeviceName = "Out";
        });
    }

    // Callers capture locals by reference and read them straight afterwards, so the work has to be
    // finished when this returns.
    void onController (const std::function<void (WebWizardController&)>& work)
    {
        runOnMessageThread ([&] { work (*controller); });
    }

    void runGate (Context context = Context::SampleRateCheck)
    {
        onController ([context] (WebWizardController& c) {
            Probe::runClockGate (c, context);
        });
    }

    /** Shows the Sample Rate Check page without the page change's own gate start. */
    void showSampleRateCheck()
    {
        onController ([] (WebWizardController& c) { Probe::setCurrentPage (c, 4); });
    }

    /** Waits (generously) for the gate to hand on a verdict; the outcome it recorded. */
    std::optional<WebWizardController::ClockGateOutcome> awaitOutcome (int applied = 1)
    {
        // The wait is on the count of applied verdicts, not on the outcome, because the count adds
        // up over a test. After one verdict, awaitOutcome() returns at once with whatever is
        // recorded; to wait for the next one a test passes 2.
        const bool done = waitUntil (
            [&] { return onMessageThread ([&] { return Probe::clockGate (*controller).clockGateVerdictsApplied >= applied; }); },
            120000);
        // A timeout gives an empty result, the same as an applied verdict without an outcome, so
        // callers assert has_value() before reading.
        if (! done)
            return std::nullopt;
        return onMessageThread ([&] { return Probe::clockGate (*controller).clockGateOutcome; });
    }

    /** The pair opened with the input's clock off by ppm and a gate run on Sample Rate Check; the epoch
        key it runs on. */
    juce::String runGateWithInputDrift (double ppm)
    {
        // The drift is set before openPair copies the device description. The key is read before
        // the gate runs, so a test can show that the verdict belongs to the stream the run began
        // on.
        in.driftPpm = ppm;
        openPair();
        showSampleRateCheck();
        const auto key = epochKey();
        runGate();
        return key;
    }

    /** The pair opened and a gate run on Sample Rate Check; well after the window's counter baseline
        (the first sample after its start) 64 frames go missing on the input: below half a block, so no
        clock step shows. The outcome recorded. */
    std::optional<WebWizardController::ClockGateOutcome> runGateWithAnInputDropout()
    {
        openPair();
        showSampleRateCheck();
        runGate();
        // The clock counts nanoseconds, so this waits one second of host time for the counter
        // baseline to be taken. A dropout before the baseline would be part of it and would not
        // show as a change.
        const auto startedAt = monotonicNowNs();
        if (! waitUntil ([&] { return monotonicNowNs() - startedAt > 1'000'000'000; }, 10000))
            return std::nullopt;
        // The devices run at 512 samples here, so half a block is 256 and the 64 missing frames
        // stay far below it. The loss therefore has to be found through the counters.
        world->xrun (in.uid, 64);
        return awaitOutcome();
    }

    // Returns the payloads of one page event in the order sent, since the start of the test.
    // Reading takes the same lock as the script callback.
    std::vector<juce::var> events (const juce::String& name) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return HeadlessWizardController::pageEvents (sent, name);
    }

    std::vector<juce::String> gateStates() const
    {
        std::vector<juce::String> states;
        for (const auto& event : events ("onClockGateState"))
            states.push_back (event["state"].toString());
        return states;
    }

    /** The gate's own announcements: without the "none" a new stream gets from the stream watch
        before (or while) the gate starts on it, which depends on when the watch's tick falls. */
    std::vector<juce::var> runEvents() const
    {
        // Index 0 is the first announcement of a run, whether or not the stream watch spoke before
        // it. Tests that expect "none" read gateStates() instead.
        std::vector<juce::var> run;
        for (const auto& event : events ("onClockGateState"))
            if (event["state"].toString() != "none")
                run.push_back (event);
        return run;
    }
    std::vector<juce::String> runStates() const
    {
        std::vector<juce::String> states;
        for (const auto& event : runEvents())
            states.push_back (event["state"].toString());
        return states;
    }

    // Read afresh on each call: a restarted or reopened stream has another key, so a test keeps
    // the old one in a local to compare.
    juce::String epochKey() { return onMessageThread ([this] { return manager->timingEpochKey(); }); }

    /** The rate panel's reacquires that reopened (or failed to) so far, once the posted re-entries had
        their loop turn. */
    int reacquires()
    {
        flushMessages();
        // The capital letter matters: the "Reacquired audio device" line counts, while the
        // "reacquire - the dropout climb keeps..." line that can precede it does not, so one
        // reopen gives 1.
        return countLogged ("WebWizard: Reacquire");
    }

    // "In" has two inputs and no outputs, "Out" the reverse, so neither device could serve as both
    // sides of the pair.
    Platform::Audio::SimulatedDeviceDescription in = simulatedDevice ("In", 2, 0), out = simulatedDevice ("Out", 0, 2);
    double speed = 1.0;
    TempHome home;
    // The controller holds on to the upload manager and the wizard state, so both are declared
    // before it and outlive it.
    FakeUploadManager uploads;
    Wizard::WizardState state;
    std::unique_ptr<Wizard::AuthenticationService> service;
    std::unique_ptr<WebWizardController> controller;
    // Guards sent, which the script callback fills and the test thread reads. It is mutable so
    // that the const readers can lock it.
    mutable std::mutex mutex;
    juce::StringArray sent;
};

// 100 ppm at 48 kHz is 4.8 frames a second, a drift the gate accepts. The test follows the pass
// from the report over the page events to the manager's store, and then shows that a new stream no
// longer finds it.
TEST_F (ClockGateRunTest, AnInputThatRuns100PpmFastPassesEarlyAndTheVerdictIsStoredForItsEpoch)
{
    const auto key = runGateWithInputDrift (100);

    const auto outcome = awaitOutcome();
    ASSERT_TRUE (outcome.has_value());
    const auto& json = outcome->json;
    EXPECT_TRUE (outcome->verdict.pass) << juce::JSON::toString (json);
    // The lower bound shows that the gate did measure for a while, the upper one that it did not
    // wait for a long window when the figures were already good enough.
    EXPECT_GE (double (json["window_s"]), 0.625);
    EXPECT_LT (double (json["window_s"]), 2.0);
    EXPECT_NEAR (double (json["drift_ppm"]), 100.0, 0.1);
    EXPECT_EQ (json["epoch_key"].toString(), key);
    EXPECT_EQ (json["clock_source_in"], juce::var ("coreaudio_hosttime"));
    EXPECT_EQ (json["clock_source_out"], juce::var ("coreaudio_hosttime"));
    // Both sides are judged by their reported rate alone, so there is no measured device rate or
    // ratio to give and the fields below are void.
    EXPECT_EQ (json["clock_check_in"], juce::var ("reported_rate_only"));
    EXPECT_EQ (json["clock_check_out"], juce::var ("reported_rate_only"));
    EXPECT_TRUE (json["clock_rate_in_hz"].isVoid());
    EXPECT_TRUE (json["device_clock_ratio_out"].isVoid());
    EXPECT_EQ (int (json["window_restarts"]), 0);
    // The reported-rate keys are added to the report of a refusal for that reason; a pass goes
    // without them.
    EXPECT_FALSE (json.hasProperty ("reported_rate_side"));
    EXPECT_EQ (json["clock_note_in"], juce::var (Wizard::SideClockFacts::noDeviceClockNote));

    EXPECT_EQ (runStates(), (std::vector<juce::String> { "running", "pass" }));
    EXPECT_EQ (runEvents()[0]["epochKey"].toString(), key);
    // The parentheses hold the reason, which is empty for a pass.
    EXPECT_EQ (countLogged ("WebWizard: clock gate PASS () window="), 1);
    EXPECT_TRUE (bool (runEvents()[0]["required"]));
    EXPECT_TRUE (logged ("Clock gate verdict stored for " + key.toStdString() + ": PASS"));
    onController ([] (WebWizardController& c) { EXPECT_FALSE (Probe::clockGate (c).clockGateWindowActive); });
    call ([&] {
        const auto stored = manager->storedClockVerdictFor (manager->currentEpoch());
        ASSERT_TRUE (stored.has_value());
        EXPECT_TRUE (stored->pass);
    });

    // A restart of the input makes the stored verdict another epoch's.
    world->restartStream (in.uid);
    // The restart is noticed some time later, so the new key has to be awaited before the store is
    // asked again; asking too early would still find the old epoch's verdict.
    EXPECT_TRUE (waitUntil ([&] { return epochKey() != key; }, 60000));
    call ([&] { EXPECT_FALSE (manager->storedClockVerdictFor (manager->currentEpoch()).has_value()); });
}

/** A pair as a program run on a room opens it, at the speeds the window road plays rooms at: the gate
    passes a pair on one clock and one whose clocks drift apart within what it accepts, and refuses one
    that drifts further, each with what the rate panel shows. */
struct PairClocks
{
    double speed;
    double inputDriftPpm, outputDriftPpm;
    const char* reason;  // "" for a pass
    // Goes with the state "failed"; a pass shows "ready" and an empty error.
    const char* panelError;
};

class ClockGatePairClocksTest : public ClockGateRunTest, public ::testing::WithParamInterface<PairClocks>
{
};

// The parameters are copied into the fixture before openPair, because the world takes its copy of
// the devices there. The same checks then serve passes and refusals, with an empty reason standing
// for a pass.
TEST_P (ClockGatePairClocksTest, TheGateJudgesThePairsOwnClocks)
{
    const auto& pair = GetParam();
    speed = pair.speed;
    in.driftPpm = pair.inputDriftPpm;
    out.driftPpm = pair.outputDriftPpm;
    openPair();
    showSampleRateCheck();
    runGate();

    const auto outcome = awaitOutcome();
    ASSERT_TRUE (outcome.has_value());
    const auto& json = outcome->json;
    EXPECT_EQ (outcome->verdict.reason, juce::String (pair.reason)) << juce::JSON::toString (json);
    EXPECT_EQ (outcome->verdict.pass, juce::String (pair.reason).isEmpty()) << juce::JSON::toString (json);
    // Drift alone must not look like a jump of the clock, even at 2500 ppm.
    EXPECT_EQ (int (json["steps"]), 0) << juce::JSON::toString (json);
    // The gate measures the ratio of the two clocks, not the difference of their offsets. For +40
    // and -60 ppm that is 1.00004 / 0.99994, a drift of about 100.006 ppm; for 2500 and 0 it is
    // 2500 ppm.
    const auto drift = ((1.0 + pair.inputDriftPpm * 1e-6) / (1.0 + pair.outputDriftPpm * 1e-6) - 1.0) * 1e6;
    EXPECT_NEAR (double (json["drift_ppm"]), drift, 1.0) << juce::JSON::toString (json);
    EXPECT_EQ (json["clock_source_in"], juce::var ("coreaudio_hosttime"));
    EXPECT_EQ (json["clock_source_out"], juce::var ("coreaudio_hosttime"));

    const auto panel = events ("onRatePanelDeviceState");
    ASSERT_FALSE (panel.empty());
    // The last event counts, since the panel may have been told of states on the way there.
    EXPECT_EQ (panel.back()["state"].toString(), juce::String (pair.reason).isEmpty() ? "ready" : "failed");
    EXPECT_EQ (panel.back()["error"].toString(), juce::String (pair.panelError));
    EXPECT_EQ (gateStates().back(), juce::String (pair.reason).isEmpty() ? "pass" : "fail");
}

// The three pairs on one clock differ in speed alone, so they show that playing the world faster
// does not shift the result. Of the two that drift, about 100 ppm passes and 2500 ppm is refused.
INSTANTIATE_TEST_SUITE_P (
    PairsOnTheHostClock, ClockGatePairClocksTest,
    ::testing::Values (PairClocks { 1.0, 0.0, 0.0, "", "" }, PairClocks { 4.0, 0.0, 0.0, "", "" },
                       PairClocks { 4.0, 40.0, -60.0, "", "" }, PairClocks { 8.0, 0.0, 0.0, "", "" },
                       PairClocks { 4.0, 2500.0, 0.0, "drift_max",
                                    "The device clocks could not be synced. Restart your computer, then try again. "
                                    "If the problem persists, please contact support." }),
    [] (const ::testing::TestParamInfo<PairClocks>& info) {
        const auto& p = info.param;
        // GoogleTest wants a unique name of letters and digits for each case, so no sign or
        // decimal point may get in. The fourth entry, for example, becomes "Speed4OneClock0Ppm"
        // for no drift and "Speed4Drift100Ppm" for +40 and -60 ppm.
        return "Speed" + std::to_string (int (p.speed)) + (p.inputDriftPpm == 0.0 && p.outputDriftPpm == 0.0 ? "OneClock" : "Drift")
               + std::to_string (int (std::abs (p.inputDriftPpm - p.outputDriftPpm))) + "Ppm";
    });

// On a pass the debt has to be settled first. If the page heard "pass" while its rate state still
// said the device was interrupted, it would show both at once.
TEST_F (ClockGateRunTest, APassSettlesAnOwedGateBeforeThePageHearsOfIt)
{
    openPair();
    showSampleRateCheck();
    // A stream restart left the running pair owing the gate: the page is told it was interrupted.
    onController ([] (WebWizardController& c) {
        Probe::clockGateState (c).clockGateOwed = true;
        Probe::pushSessionRateState (c, false);
    });
    ASSERT_FALSE (events ("onSessionRateState").empty());
    EXPECT_EQ (events ("onSessionRateState").back()["lossText"].toString(), "The audio device was interrupted unexpectedly.");
    // Marks where the scripts of the verdict begin. The lock ends with this small function; if it
    // were still held during the next call, the script callback would block on it.
    const int sentBefore = [&] {
        const std::lock_guard<std::mutex> lock (mutex);
        return sent.size();
    }();

    onController ([] (WebWizardController& c) {
        Wizard::ClockGate::Verdict verdict;
        verdict.pass = true;
        Probe::clockGateState (c).clockGateOutcome = WebWizardController::ClockGateOutcome { verdict, {}, {} };
        Probe::applyClockGateVerdict (c, verdict, Context::SampleRateCheck);
        EXPECT_FALSE (Probe::clockGate (c).clockGateOwed);
        EXPECT_FALSE (Probe::deviceState (c).releasedForRatePanel);
    });
    // sessionAt keeps the first rate state sent after the mark, while passAt takes the last script
    // that carries a pass. Both are positions in the same list, so comparing them compares the
    // order of sending.
    int sessionAt = -1, passAt = -1;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (int i = sentBefore; i < sent.size(); ++i)
        {
            if (sent[i].contains ("nativeBridge.onSessionRateState(") && sessionAt < 0)
                sessionAt = i;
            if (sent[i].contains ("nativeBridge.onClockGateState(") && sent[i].contains ("\"pass\""))
                passAt = i;
        }
    }
    ASSERT_GE (sessionAt, 0) << "the settled gate changes the rate state";
    ASSERT_GE (passAt, 0);
    EXPECT_LT (sessionAt, passAt);
    // The interruption text from before is gone and the device counts as open, with no recovery
    // left to offer.
    const auto settled = events ("onSessionRateState").back();
    EXPECT_TRUE ((bool) settled["deviceOpen"]);
    EXPECT_EQ (settled["lossText"].toString(), "");
    EXPECT_EQ (settled["recovery"].toString(), "");
    EXPECT_EQ (countLogged ("WebWizard: clock gate PASS () window=0.00 s r=1.000000000 sigma_r_ppm=0.000 n=0 steps=0 epoch="), 1);
}

// 2500 ppm at 48 kHz is 120 frames a second. Neither device is to blame for a drift between the
// two, so the verdict names no side.
TEST_F (ClockGateRunTest, A2500PpmDriftIsRefused)
{
    const auto key = runGateWithInputDrift (2500);
    const auto outcome = awaitOutcome();
    ASSERT_TRUE (outcome.has_value());
    EXPECT_FALSE (outcome->verdict.pass);
    EXPECT_EQ (outcome->verdict.reason, "drift_max");
    EXPECT_EQ (outcome->verdict.side, "");
    EXPECT_TRUE (logged ("Clock gate verdict stored for " + key.toStdString() + ": FAIL (drift_max)"));

    // The refusal closes the pair, keeps the panel's hold and tells the page.
    ASSERT_EQ (countLogged ("WebWizard: clock gate REFUSED (drift_max) window="), 1);
    for (const auto& line : loggedLines())
        if (line.rfind ("WebWizard: clock gate REFUSED (drift_max) window=", 0) == 0)
        {
            // The middle of the line holds measured values that vary from run to run, so only its
            // start and its end are compared. The end reports no device clock for the input, hence
            // 0.000 Hz beside the nominal 48000.
            const std::string tail = " steps=0 epoch=" + key.toStdString() + " s2_input=no_clock (0.000 Hz vs 48000.000 Hz, gates_s2=0)";
            // The length is tested first, because the subtraction is unsigned and would wrap
            // around on a line shorter than the tail.
            EXPECT_TRUE (line.size() > tail.size() && line.compare (line.size() - tail.size(), tail.size(), tail) == 0) << line;
        }
    EXPECT_EQ (gateStates().back(), "fail");
    onController ([] (WebWizardController& c) {
        EXPECT_TRUE (Probe::device (c).releasedForRatePanel);
        // The tests here find cause 4 after a gate refusal, 7 after a failed resync reopen and 0
        // once the pair has been reopened.
        EXPECT_EQ (Probe::device (c).deviceReleaseCause, 4);
    });
    // The reservation is kept, but the streams have to stop: a refused pair must not go on running
    // behind the panel.
    EXPECT_FALSE (manager->isPairRunning());
}

// A first dropout is not shown to the user as a failure. The verdict is still stored, but the
// input's buffer size goes up a step and the pair is reopened without a word.
TEST_F (ClockGateRunTest, AnInputXrunIsADiscontinuityOfTheInput)
{
    const auto outcome = runGateWithAnInputDropout();
    ASSERT_TRUE (outcome.has_value());
    EXPECT_EQ (outcome->verdict.reason, "discontinuity");
    EXPECT_EQ (outcome->verdict.side, "input");
    EXPECT_GE (int (outcome->json["xruns_in"]), 1);
    // The key comes from the report, since by now the pair may have been reopened and the
    // manager's current key may be that of the new stream.
    const auto stored = outcome->json["epoch_key"].toString().toStdString();
    EXPECT_TRUE (logged ("Clock gate verdict stored for " + stored + ": FAIL (discontinuity, input)"));

    // The dropout climbs the input one admitted size and re-enters the pair.
    EXPECT_TRUE (logged ("Buffer-size floor (3a): the input device \"In\" climbs from 512 to 1024 samples for the rest of this process"));
    EXPECT_EQ (countLogged ("WebWizard: Sample Rate Check (4): clock check discontinuity (input) - silent reopen one buffer size up "
                            "(input 512 -> 1024 samples), climb 1 of this chain (3a)"),
               1);
    // The second argument picks the side: true asks for the input's floor, false for the output's.
    call ([&] { EXPECT_EQ (manager->bufferSizeLadder().reopenRungFor ("In", true), 1024); });
    // The re-entry reopens the pair at the rate it ran at, which ends the climb's release.
    EXPECT_EQ (reacquires(), 1);
    // The climb changes the buffer size and leaves the rate alone, so the reopen aims at the 48000
    // Hz the pair ran at.
    EXPECT_EQ (countLogged ("WebWizard: reacquire - the dropout climb keeps the pair's open rate 48000"), 1);
    EXPECT_EQ (countLogged ("WebWizard: Reacquired audio device after rate-change panel (target 48000 Hz)"), 1);
    // The climb releases the pair to reopen it, and the successful reopen has to undo that;
    // otherwise the panel would still treat the devices as released.
    onController ([] (WebWizardController& c) {
        EXPECT_EQ (Probe::device (c).deviceReleaseCause, 0);
        EXPECT_FALSE (Probe::device (c).releasedForRatePanel);
    });
}

TEST_F (ClockGateRunTest, ADropoutOnAnInputAtItsLargestSizeIsRefusedWithTheDropoutText)
{
    // The upper end is the 512 samples the input already runs at, so the climb to 1024 of the
    // previous test has nowhere to go.
    in.bufferSizeRange = { 64, 512 };
    const auto outcome = runGateWithAnInputDropout();
    ASSERT_TRUE (outcome.has_value());
    ASSERT_EQ (outcome->verdict.reason, "discontinuity");
    EXPECT_TRUE (logged ("Buffer-size floor (3a): the input device \"In\" is MAXED at 512 samples (no admitted size above it)"));
    EXPECT_EQ (countLogged ("WebWizard: Sample Rate Check (4): clock check discontinuity (input) and every side it names is MAXED "
                            "(input 512, output 512 samples) - the terminal dropout sentence (3a)"),
               1);
    EXPECT_EQ (gateStates().back(), "fail");
    onController ([] (WebWizardController& c) {
        EXPECT_EQ (Probe::device (c).deviceReleaseCause, 4);
        // A climb that is not possible is not counted, and without one there is no reopen either.
        // The user gets the dropout text instead.
        EXPECT_EQ (Probe::pairReopenChain (c).climbCount, 0);
        EXPECT_TRUE (Probe::clockGateUserMessage (c, 1).startsWith ("Dropouts were detected in the audio. "));
    });
    EXPECT_EQ (reacquires(), 0);
    EXPECT_FALSE (manager->isPairRunning()) << "closed, its reservation kept";
}

// The same climb on the other side, from a different start: the output opens at 256 samples and
// its range up to 1024 leaves room for 512.
TEST_F (ClockGateRunTest, ADropoutOnTheOutputClimbsItsFloorOneAdmittedSize)
{
    out.openFaults.openedBlockSize = 256;
    out.bufferSizeRange = { 64, 1024 };
    openPair();
    showSampleRateCheck();
    runGate();
    const auto startedAt = monotonicNowNs();
    ASSERT_TRUE (waitUntil ([&] { return monotonicNowNs() - startedAt > 1'000'000'000; }, 10000));
    // 1000 frames are far more than half a block (128 of 256), so this loss can show as a step of
    // the clock as well as in the counters. Either reason is accepted below; the side has to be
    // the output in both cases.
    world->xrun (out.uid, 1000);
    const auto outcome = awaitOutcome();
    ASSERT_TRUE (outcome.has_value());
    EXPECT_FALSE (outcome->verdict.pass);
    EXPECT_EQ (outcome->verdict.side, "output") << outcome->verdict.reason;
    EXPECT_TRUE (outcome->verdict.reason == "step" || outcome->verdict.reason == "discontinuity") << outcome->verdict.reason;

    EXPECT_TRUE (logged ("Buffer-size floor (3a): the output device \"Out\" climbs from 256 to 512 samples for the rest of this process"));
    call ([&] { EXPECT_EQ (manager->bufferSizeLadder().reopenRungFor ("Out", false), 512); });
    onController ([] (WebWizardController& c) {
        EXPECT_EQ (Probe::pairReopenChain (c).climbCount, 1);
    });
    // Counting flushes the messages first, so the reopened pair has started its own gate run
    // before the next line reads "running" as the last state.
    EXPECT_EQ (reacquires(), 1);
    EXPECT_EQ (gateStates().back(), "running");
}

// A stream may start again once while the gate is measuring, as the window simply begins anew on
// the new stream. A second restart in the same run ends it with a refusal.
TEST_F (ClockGateRunTest, OneRestartOfTheOutputIsAllowedAndASecondIsADiscontinuity)
{
    openPair();
    showSampleRateCheck();
    runGate();
    const auto first = epochKey();
    world->restartStream (out.uid);
    // The second restart has to wait for this line. If both came before the gate had looked, they
    // could be taken for one change of stream.
    ASSERT_TRUE (waitUntil ([&] { return countLogged ("WebWizard: clock gate window restarted on the pair's new stream (") == 1; }, 60000));
    const auto second = epochKey();
    EXPECT_NE (second, first);
    EXPECT_TRUE (logged ("WebWizard: clock gate window restarted on the pair's new stream (" + second.toStdString() + ")"));
    world->restartStream (out.uid);

    const auto outcome = awaitOutcome();
    ASSERT_TRUE (outcome.has_value());
    EXPECT_EQ (outcome->verdict.reason, "discontinuity");
    EXPECT_EQ (outcome->verdict.side, "output");
    // The count covers the restart that was allowed; the second one ended the run and did not
    // begin another window.
    EXPECT_EQ (int (outcome->json["window_restarts"]), 1);
    const auto states = runStates();
    ASSERT_GE (states.size(), 2u);
    EXPECT_EQ (states[1], "running") << "announced again for the new stream";
    // With "none" filtered out, index 1 is the second "running", which has to carry the new
    // stream's key so that the page can tell the runs apart.
    EXPECT_EQ (runEvents()[1]["epochKey"].toString(), second);
}

// A wrong reported rate is known without measuring, so the window length is 0 and the fitted
// figures are void. The pair then reopens at the rate both devices really run at.
TEST_F (ClockGateRunTest, ASideThatReportsAnotherRateThanTheWantedOneIsRefusedAtOnce)
{
    openPair();
    showSampleRateCheck();
    // Both run at 48000 Hz, 44100 was asked for: the input is tested first.
    onController ([] (WebWizardController& c) { Probe::clockGateState (c).clockGateWantedRateHz = 44100; });
    runGate();

    const auto outcome = awaitOutcome();
    ASSERT_TRUE (outcome.has_value());
    const auto& json = outcome->json;
    EXPECT_EQ (outcome->verdict.reason, "reported_rate");
    EXPECT_EQ (outcome->verdict.side, "input");
    EXPECT_EQ (double (json["window_s"]), 0.0);
    EXPECT_EQ (int (json["window_restarts"]), 0);
    EXPECT_TRUE (json["n"].isVoid());
    EXPECT_FALSE (bool (json["counters_settled"]));
    EXPECT_EQ (json["reported_rate_side"], juce::var ("input"));
    EXPECT_EQ (double (json["reported_rate_hz"]), 48000.0);
    EXPECT_EQ (double (json["wanted_rate_hz"]), 44100.0);
    EXPECT_EQ (double (json["requested_rate_hz"]), 44100.0);
    // The nominal rate in the report is the rate asked for, 44100 Hz, and not the 48000 Hz the
    // devices run at.
    EXPECT_EQ (double (json["fs_nominal"]), 44100.0);
    // The property set keeps the order of insertion, so the last name shows that the reported-rate
    // keys were added after the rest.
    const auto keys = json.getDynamicObject()->getProperties();
    ASSERT_GE (keys.size(), 3);
    EXPECT_EQ (keys.getName (keys.size() - 1).toString(), "wanted_rate_hz") << "the three reported-rate keys end the report";
    EXPECT_EQ (outcome->note.sideReportedRateHz, 48000.0);
    // The rates both devices list are probed; without a session rate the one they run at is offered.
    EXPECT_TRUE (outcome->note.sharedRatesProbed);
    EXPECT_FALSE (outcome->note.noSharedRate);
    ASSERT_FALSE (outcome->note.sharedRatesHz.empty());
    EXPECT_TRUE (std::is_sorted (outcome->note.sharedRatesHz.begin(), outcome->note.sharedRatesHz.end()));
    // 48000 Hz is offered because both devices already run at it and no capture ties the session
    // to another rate.
    EXPECT_EQ (outcome->note.offeredSwitchRateHz, 48000.0);

    // Both run at one standard rate not tried yet in this chain: the pair is re-entered at it.
    EXPECT_EQ (countLogged ("WebWizard: Sample Rate Check (4): the pair runs at 48000 Hz on both sides, not the 44100 Hz asked "
                            "for - reopening at it (C2)"),
               1);
    // No capture has been taken in this session, so the pair may follow its devices. With captures
    // at another rate the same verdict becomes a mismatch without a reopen, as the decision tests
    // show.
    EXPECT_EQ (reacquires(), 1);
    EXPECT_EQ (countLogged ("WebWizard: Reacquired audio device after rate-change panel (target 48000 Hz)"), 1);
    // The reopened pair, a new stream, is checked again (that run goes on, so only its start is
    // certain by now).
    const auto states = runStates();
    ASSERT_GE (states.size(), 2u);
    EXPECT_EQ (std::vector<juce::String> (states.begin(), states.begin() + 2), (std::vector<juce::String> { "running", "running" }));
}

// A run can end without a verdict in two ways: another run takes its place, or it is stopped. In
// both cases whatever it still had scheduled must not apply a verdict later, which the count of
// applied verdicts would show.
TEST_F (ClockGateRunTest, ANewerRunOrAStopEndsTheOlderWindowWithoutAVerdict)
{
    in.driftPpm = 100;
    openPair();
    showSampleRateCheck();
    runGate();
    runGate(); // supersedes the first while its tick waits
    ASSERT_TRUE (awaitOutcome().has_value());
    flushMessages();
    // Let any tick of the first run come due: it must record nothing.
    const auto settledAt = monotonicNowNs();
    ASSERT_TRUE (waitUntil ([&] { return monotonicNowNs() - settledAt > 300'000'000; }, 10000));
    // Two runs were started and one verdict was applied, so the first run ended silently.
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::clockGate (c).clockGateVerdictsApplied, 1); });

    runGate();
    onController ([] (WebWizardController& c) { Probe::stopClockGateWindow (c, "a new device open"); });
    EXPECT_TRUE (logged ("WebWizard: clock gate window stopped without a verdict (a new device open)"));
    const auto stoppedAt = monotonicNowNs();
    // One and a half seconds give a tick left over from the stopped run the time to come due
    // before the count is read again.
    ASSERT_TRUE (waitUntil ([&] { return monotonicNowNs() - stoppedAt > 1'500'000'000; }, 10000));
    onController ([] (WebWizardController& c) {
        EXPECT_EQ (Probe::clockGate (c).clockGateVerdictsApplied, 1);
        EXPECT_FALSE (Probe::clockGate (c).clockGateWindowActive);
    });
    // A stopped run has to take back its "running", or the page would go on waiting for a result.
    EXPECT_EQ (gateStates().back(), "none");
}

// Verdicts are handed to the recorder directly, first for a stream that has been replaced and then
// for the current one. Storing depends on the epoch, while the decision is made either way.
TEST_F (ClockGateRunTest, AStaleVerdictIsDecidedButNotStoredAndAStepWithoutEventsSaysSo)
{
    openPair();
    showSampleRateCheck();
    // Waits until the clock series has logged counters, so the epoch taken next is that of a pair
    // that is already delivering.
    ASSERT_TRUE (waitUntil ([&] { return onMessageThread ([&] { return ! manager->deviceClockSeries().counterLog().empty(); }); }, 60000));
    auto epoch = onMessageThread ([this] { return manager->currentEpoch(); }); // the verdicts' epoch
    const auto oldKey = epochKey();
    // The lambda reads epoch by reference at the time of the call, so changing that variable later
    // redirects the same helper to the new stream.
    const auto record = [&] (const char* reason, bool pass) {
        onController ([&] (WebWizardController& c) {
            Wizard::ClockGateRunRequest request;
            request.requestedRateHz = request.nominalRateHz = 48000;
            Wizard::ClockGate::Verdict verdict;
            verdict.pass = pass;
            verdict.reason = reason;
            verdict.epoch = epoch;
            Probe::recordClockGateVerdict (c, request, verdict, {}, 0);
        });
    };

    world->restartStream (in.uid);
    ASSERT_TRUE (waitUntil ([&] { return epochKey() != oldKey; }, 60000));
    const auto newKey = epochKey();
    record ("", true);
    const auto current = onMessageThread ([this] { return manager->currentEpoch(); });
    EXPECT_TRUE (logged ("Clock gate verdict for a stale pair epoch ignored (verdict pair " + std::to_string (epoch.generation)
                         + ", current " + std::to_string (current.generation) + ")"));
    call ([&] {
        EXPECT_FALSE (manager->storedClockVerdictFor (manager->currentEpoch()).has_value()) << "a stale pass is not stored";
        // The old epoch finds nothing either: the late verdict was dropped, not filed under the
        // stream it was measured on.
        EXPECT_FALSE (manager->storedClockVerdictFor (epoch).has_value());
    });
    onController ([&] (WebWizardController& c) {
        const auto& outcome = Probe::clockGate (c).clockGateOutcome;
        ASSERT_TRUE (outcome.has_value());
        EXPECT_EQ (outcome->json["epoch_key"].toString(), newKey) << "rendered with the current key";
        // The user is waiting for an answer, so a verdict that comes too late to be stored still
        // goes through the decision and is counted.
        EXPECT_EQ (Probe::clockGate (c).clockGateVerdictsApplied, 1) << "still decided";
    });

    // A step refusal without events on the current epoch: the step line carries the watch.
    ASSERT_TRUE (waitUntil ([&] { return onMessageThread ([&] { return manager->deviceClockSeries().isFor (manager->currentEpoch()); }); }, 60000));
    epoch = current;
    record ("step", false);
    EXPECT_TRUE (logged ("Clock gate verdict stored for " + newKey.toStdString() + ": FAIL (step)"));
    EXPECT_TRUE (logged ("Clock gate step: refusal carries no event; render-hole watch: current, moved 0, seeded 0, baseline offsets 0"));
}

// While a resync is settling, a dropout is a likely result of the rate change itself. The verdict
// is therefore withheld: no climb, no refusal, and the device selection gets its held answer.
TEST_F (ClockGateRunTest, ADropoutWhileARateResyncIsPendingIsWithheldAndTheSelectionHearsTheNewRate)
{
    openPair();
    // The output's nominal rate moves elsewhere: the resync reopens the pair at it and waits to settle.
    world->setNominalRateElsewhere (out.uid, 44100);
    juce::String error;
    // The resync returns an error text, and an empty one means that the pair was reopened. The
    // pending state checked below is what the rest of the test depends on.
    call ([&] { error = manager->resyncToNominalSampleRate ("test"); });
    ASSERT_EQ (error, "");
    ASSERT_EQ (manager->resyncState(), Wizard::SampleRateResync::State::pending);

    onController ([&] (WebWizardController& c) {
        // The held answer still describes the situation before the resync, with 48000 Hz on the
        // input and 44100 Hz on the output.
        auto* held = new juce::DynamicObject();
        held->setProperty ("success", true);
        held->setProperty ("rateMismatch", true);
        held->setProperty ("inputNominalRate", 48000);
        held->setProperty ("outputNominalRate", 44100);
        held->setProperty ("rateMismatchText", "the rates differ");
        Probe::clockGateState (c).pendingSplitDevicesSelected = juce::var (held);

        Wizard::ClockGateRunRequest request;
        request.context = Context::DeviceSelection;
        Wizard::ClockGate::Verdict verdict;
        verdict.reason = "discontinuity";
        verdict.side = "input";
        verdict.epoch = manager->currentEpoch();
        Probe::recordClockGateVerdict (c, request, verdict, {}, 0);

        EXPECT_TRUE (Probe::clockGate (c).clockGateVerdictWithheld);
        EXPECT_EQ (Probe::pairReopenChain (c).climbCount, 0);
    });
    EXPECT_EQ (reacquires(), 0);
    EXPECT_EQ (countLogged ("WebWizard: clock check discontinuity while the sample rate resync is pending - withheld, no climb "
                            "(climb 0 of this chain unchanged; Q16)"),
               1);
    // 0 means that no larger size has been set for this device; a climb would have left 1024 here.
    call ([&] { EXPECT_EQ (manager->bufferSizeLadder().reopenRungFor ("In", true), 0); });
    EXPECT_EQ (gateStates().back(), "none");
    const auto results = events ("onSplitDevicesSelected");
    ASSERT_EQ (results.size(), 1u);
    EXPECT_TRUE (bool (results[0]["success"]));
    // Since the resync both devices run at 44100 Hz, so the fields about the mismatch would tell
    // the page something no longer true. They are removed and the new rate is sent instead.
    for (const char* key : { "rateMismatch", "inputNominalRate", "outputNominalRate", "rateMismatchText" })
        EXPECT_FALSE (results[0].hasProperty (key)) << key;
    EXPECT_EQ (double (results[0]["sampleRate"]), 44100.0);
}

// On the pair's Sample Rate Check another program sets the output to a rate the input cannot run
// at: the resync reopen at it fails as the two devices' rate conflict, and is reported as the gate
// reports its own (telemetry, the gate's state cleared, the device held for the sound settings,
// the conflict's text and the rate both can switch to) on either surface; the output set to a
// shared rate again and the rate checked, the pair is open and passes again.
TEST_F (ClockGateRunTest, AResyncReopenTheInputCannotFollowIsARateConflictUntilTheRatesAreSharedAgain)
{
    ConsentingTelemetry telemetry;
    out.rateRanges.push_back ({ 192000, 192000 }); // the input lists 44.1, 48 and 96 kHz only
    openPair();
    showSampleRateCheck();
    runGate();
    ASSERT_TRUE (awaitOutcome().has_value());
    ASSERT_EQ (gateStates().back(), "pass");
    // Events add up, so the count from before the change is needed to show that nothing was added
    // by the failed reopen.
    const auto infosBefore = events ("onSampleRateInfo").size();

    world->setNominalRateElsewhere (out.uid, 192000);
    // This push sets off the resync; the test does not call it directly here. The output now runs
    // at 192 kHz, and reopening the pair at that rate fails on the input.
    onController ([] (WebWizardController& c) { Probe::pushSampleRateInfo (c, true); });

    const juce::String conflict = "The input and output devices are running at incompatible sample rates (48 kHz in / 192 kHz out). "
                                  "Set both to a shared rate (44.1 kHz, 48 kHz or 96 kHz).";
    juce::String error;
    call ([&] {
        // The reference points into the manager's own state, so it is read within this call and
        // the message is copied out for later.
        const auto& failure = manager->getPairOpenFailure();
        error = failure.message;
        EXPECT_TRUE (failure.failed);
        EXPECT_TRUE (failure.rateMismatch) << "a rate the input does not list is the two devices' rate conflict";
        // Side 2 is the input and 1 the output, the same numbering describeClockSource uses. The
        // input is named because it was the one that refused 192000 Hz.
        EXPECT_EQ (failure.side, 2);
        EXPECT_EQ (failure.inputRateHz, 48000.0);
        EXPECT_EQ (failure.outputRateHz, 192000.0);
        EXPECT_EQ (failure.failedRateHz, 192000.0);
        EXPECT_FALSE (manager->isPairRunning());
    });
    EXPECT_TRUE (logged ("Pair open failed on the INPUT side at 192000 Hz (cause other): pair_rate_mismatch: input 48000 Hz, "
                         "output 192000 Hz (the input device refused 192000 Hz: Couldn't change sample rate)"));
    EXPECT_EQ (events ("onSampleRateInfo").size(), infosBefore) << "the failure, not the rates, goes to the page";
    const auto state = events ("onClockGateState").back();
    EXPECT_EQ (state["state"].toString(), "none");
    // The earlier pass belonged to streams that no longer run, so it has to be withdrawn along
    // with the failure.
    EXPECT_FALSE (bool (state["required"])) << "no pass stands beside the failure";
    const auto panel = events ("onRatePanelDeviceState").back();
    EXPECT_EQ (panel["state"].toString(), "failed");
    EXPECT_TRUE (bool (panel["released"]));
    EXPECT_EQ (panel["error"].toString(), conflict);
    EXPECT_TRUE (bool (panel["refusal"]));
    EXPECT_TRUE (bool (panel["fixInPanel"]));
    // Of the rates both devices list, the one the input still runs at is offered, so only the
    // output would have to change.
    EXPECT_EQ (double (panel["switchRateHz"]), 48000.0);
    EXPECT_EQ (panel["switchLabel"].toString(), "Switch both to 48 kHz");
    onController ([] (WebWizardController& c) {
        EXPECT_TRUE (Probe::device (c).releasedForRatePanel);
        EXPECT_EQ (Probe::device (c).deviceReleaseCause, 7);
    });
    std::vector<Wizard::WizardTelemetry::Event> reports;
    // The queue holds other events as well, so the reports are picked out by subtype. Exactly one
    // may remain, or the same failure would be reported twice.
    for (const auto& event : telemetry.queued())
        if (event.subtype == "resync_open_failed")
            reports.push_back (event);
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0].kind, "device_pair");
    EXPECT_EQ (reports[0].detail, conflict);
    const auto& record = reports[0].context;
    EXPECT_EQ (record["surface"].toString(), "sample_rate_check");
    EXPECT_EQ (record["path"].toString(), "mac_rate_resync_reopen");
    EXPECT_TRUE (record["error"].toString().startsWith ("pair_rate_mismatch: input 48000 Hz, output 192000 Hz"));
    EXPECT_EQ (record["side"].toString(), "input");
    EXPECT_EQ (record["cause"].toString(), "other");
    EXPECT_EQ (double (record["attempted_rate_hz"]), 192000.0);
    EXPECT_EQ (record["input_name"].toString(), "In");
    EXPECT_EQ (record["output_name"].toString(), "Out");

    // Set back to a rate both list, and checked: the pair is open again and passes.
    world->setNominalRateElsewhere (out.uid, 96000);
    onController ([] (WebWizardController& c) { Probe::ratePanelPart (c).userRateCheck (0.0); });
    // The first verdict of this test is already counted and the failed reopen added none, so the
    // second is awaited.
    ASSERT_TRUE (awaitOutcome (2).has_value());
    EXPECT_EQ (gateStates().back(), "pass");
    EXPECT_EQ (events ("onRatePanelDeviceState").back()["state"].toString(), "ready");
    EXPECT_TRUE (logged ("WebWizard: Reacquired audio device after rate-change panel (target 96000 Hz)"));
    onController ([this] (WebWizardController& c) {
        EXPECT_TRUE (manager->isPairRunning());
        EXPECT_FALSE (Probe::device (c).releasedForRatePanel);
        EXPECT_EQ (Probe::device (c).deviceReleaseCause, 0);
    });
    // The same failure on the device selection's surface fails the answer it holds back.
    world->setNominalRateElsewhere (out.uid, 192000);
    call ([&] { error = manager->resyncToNominalSampleRate ("test"); });
    ASSERT_TRUE (error.startsWith ("pair_rate_mismatch: input 96000 Hz, output 192000 Hz"));
    onController ([&] (WebWizardController& c) {
        auto* held = new juce::DynamicObject();
        held->setProperty ("success", true);
        held->setProperty ("inputUid", "in-uid");
        held->setProperty ("outputUid", "out-uid");
        held->setProperty ("rateMismatchText", "an earlier sentence");
        Probe::clockGateState (c).pendingSplitDevicesSelected = juce::var (held);
        // The same report on the other surface: instead of going to the rate panel, the failure is
        // written into the held answer, as a gate refusal does.
        Probe::clockGatePart (c).reportResyncOpenFailure (error, Context::DeviceSelection);
    });
    const auto selected = events ("onSplitDevicesSelected");
    ASSERT_EQ (selected.size(), 1u);
    EXPECT_FALSE (bool (selected[0]["success"]));
    // The first replacement changes the input's rate in the brackets. The second matches the
    // closing "96 kHz)." of the rate list and puts the request to select the output again after
    // it.
    EXPECT_EQ (selected[0]["error"].toString(),
               conflict.replace ("48 kHz in", "96 kHz in").replace ("96 kHz).", "96 kHz), then select the output device again."))
        << "the selection's wording";
    EXPECT_EQ (selected[0]["inputUid"].toString(), "");
    EXPECT_EQ (selected[0]["outputUid"].toString(), "");
    // The earlier sentence has to go, or the page would have two explanations for one failure.
    EXPECT_FALSE (selected[0].hasProperty ("rateMismatchText"));
    EXPECT_EQ (double (selected[0]["switchRateHz"]), 96000.0) << "the rate the input runs at";
    EXPECT_EQ (selected[0]["switchLabel"].toString(), "Switch both to 96 kHz");
}

// The two lists come from different devices: the outputs from the current device of the JUCE
// manager, the inputs from the pair's own input device. Asking the current device for inputs would
// give none.
TEST_F (ClockGateRunTest, TheChannelListsComeFromThePairsTwoDevices)
{
    openPair();
    const auto callNative = [&] (const char* name) {
        juce::var answer;
        onController ([&] (WebWizardController& c) {
            // Calls the function as the page would, by its name in the browser options. The answer
            // is read as soon as the call returns, so the completion has to run before then;
            // otherwise the result would be void.
            c.buildOptions().getNativeFunctions().at (juce::Identifier (name)) ({}, [&] (juce::var result) { answer = result; });
        });
        return answer;
    };
    auto outputs = callNative ("getOutputChannelList");
    const auto inputs = callNative ("getLoopbackInputChannelList");
    // The names are returned by value, so they can be compared on the test thread while the
    // devices stay with the message thread.
    const auto [outputNames, inputNames] = onMessageThread ([this] {
        return std::pair { manager->getJuceDeviceManager().getCurrentAudioDevice()->getOutputChannelNames(),
                           manager->getPairInputDevice()->getInputChannelNames() };
    });
    ASSERT_TRUE (outputs.isArray());
    ASSERT_EQ (outputs.size(), 2);
    ASSERT_EQ (outputNames.size(), 2);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ (int (outputs[i]["index"]), i);
        EXPECT_EQ (outputs[i]["name"].toString(), outputNames[i]);
        EXPECT_EQ (outputs[i]["hardwareName"].toString(), outputNames[i]);
    }
    // A loudspeaker named in the speaker table goes by its name; an empty name keeps the device's.
    onController ([this] (WebWizardController&) { state.speakerTable.names = { "", "Right" }; });
    outputs = callNative ("getOutputChannelList");
    ASSERT_EQ (outputs.size(), 2);
    EXPECT_EQ (outputs[0]["name"].toString(), outputNames[0]);
    EXPECT_EQ (outputs[1]["name"].toString(), "Right");
    // The device's own name stays available beside the chosen one, so the page can still show
    // which socket is meant.
    EXPECT_EQ (outputs[1]["hardwareName"].toString(), outputNames[1]);

    ASSERT_TRUE (inputs.isArray());
    ASSERT_EQ (inputs.size(), 2) << "the pair's input device, not the output's (it has no inputs)";
    EXPECT_EQ (inputs[1]["name"].toString(), inputNames[1]);
    EXPECT_FALSE (inputs[1].hasProperty ("hardwareName"));
}

// The gate has to tell a pair that never got going from one with bad clocks. Here the input is
// silent from the start of the clock series, so the refusal is reported as a failed start and
// names that side.
TEST_F (ClockGateRunTest, AnInputThatNeverCallsBackDidNotStartAndIsNamedSilent)
{
    ConsentingTelemetry telemetry;
    openPair();
    showSampleRateCheck();

    // The input stops calling back; its clock series starts again without it, and is started again
    // until the output has run on for a while with no input stamp arriving late.
    onController ([this] (WebWizardController&) { manager->stopLivenessWatch(); }); // no dead-stream recovery meanwhile
    world->stall (in.uid);
    // -1 means that the series has not been reset yet, so the first poll resets it whatever the
    // input did before.
    std::int64_t outputFramesAtReset = -1;
    ASSERT_TRUE (waitUntil (
        [&] {
            return onMessageThread ([&] {
                manager->updateDeviceClockSeries();
                // A stamp from the input may still arrive after the stall. It would make the input
                // look alive to the gate, so the series is reset and the count starts over until
                // none turns up.
                if (outputFramesAtReset < 0 || manager->describeClockSource (2).hasStamps)
                {
                    manager->resetDeviceClockSeries();
                    outputFramesAtReset = manager->describeClockSource (1).framesProcessed;
                    return false;
                }
                // Eight blocks of 512 are 4096 frames, about 85 ms at 48 kHz. An output that has
                // run that long without an input stamp shows that the input is silent and not just
                // late.
                return manager->describeClockSource (1).framesProcessed - outputFramesAtReset > 8 * 512;
            });
        },
        60000));
    runGate();
    const auto outcome = awaitOutcome();
    ASSERT_TRUE (outcome.has_value());
    EXPECT_FALSE (outcome->verdict.pass);
    EXPECT_EQ (outcome->verdict.reason, "no_settle");

    std::vector<Wizard::WizardTelemetry::Event> refusals;
    // Both subtypes are let through, so the size of 1 also shows that the refusal was not reported
    // a second time as a clock problem.
    for (const auto& event : telemetry.queued())
        if (event.kind == "device_pair" && (event.subtype == "did_not_start" || event.subtype == "clock_refused"))
            refusals.push_back (event);
    ASSERT_EQ (refusals.size(), 1u);
    EXPECT_EQ (refusals[0].subtype, "did_not_start");
    EXPECT_TRUE (refusals[0].detail.startsWith ("clock gate refused (no_settle"));
    EXPECT_TRUE (refusals[0].detail.endsWith ("; no callback yet from: input")) << refusals[0].detail;
    EXPECT_EQ (refusals[0].context["silent_side"].toString(), "input");
    EXPECT_EQ (gateStates().back(), "fail");
    onController ([] (WebWizardController& c) {
        EXPECT_TRUE (Probe::device (c).releasedForRatePanel);
        EXPECT_EQ (Probe::device (c).deviceReleaseCause, 4);
        EXPECT_EQ (Probe::clockGateUserMessage (c, 1), "The audio devices could not start. Check their connections and restart "
                                                       "your computer. If the problem persists, please contact support.");
    });
}

// A posted re-entry runs on a later turn of the message loop, when the user may have gone
// elsewhere. It has to find its chain and its page unchanged, or it must leave the devices alone.
TEST_F (ClockGateRunTest, AReentryRunsOnlyWhileItsChainAndItsPageStay)
{
    openPair();
    showSampleRateCheck();
    const auto post = [&] (Context context, double rateHz, double secondRateHz, bool moveOn = false) {
        onController ([&] (WebWizardController& c) {
            Probe::postPairReentry (c, context, rateHz, secondRateHz);
            // Runs in the same callback as the post, so the chain has moved on before the re-entry
            // can get its turn.
            if (moveOn)
                Probe::pairReopenChain (c).moveOn(); // before the loop turns
        });
    };

    // The pair is closed and released for the panel: a re-entry reopens it.
    onController ([this] (WebWizardController& c) {
        manager->closeDeviceKeepReservation();
        Probe::deviceState (c).releasedForRatePanel = true;
    });
    post (Context::SampleRateCheck, 0.0, 44100.0, true);
    EXPECT_EQ (reacquires(), 0) << "the chain moved on";

    // With 0 as the first rate the second one applies, which the log gives as the pair's open
    // rate, 44100 Hz.
    post (Context::SampleRateCheck, 0.0, 44100.0);
    EXPECT_EQ (reacquires(), 1);
    EXPECT_EQ (countLogged ("WebWizard: reacquire - the dropout climb keeps the pair's open rate 44100"), 1);
    // Asked on the user's behalf: the page sees the clock check, not a plain "checking".
    const auto panel = events ("onRatePanelDeviceState");
    ASSERT_FALSE (panel.empty());
    // This is the first panel event of the whole test, which also shows that the re-entry dropped
    // before it sent nothing.
    EXPECT_EQ (panel[0]["state"].toString(), "clock");
    onController ([] (WebWizardController& c) {
        EXPECT_FALSE (Probe::timing (c).pairReentryActive);
        // Marked as released once more, so that the re-entries below would have a pair to reopen
        // if they ran.
        Probe::deviceState (c).releasedForRatePanel = true;
    });

    // Off the Sample Rate Check page the rate panel's re-entry does nothing; the device pages' does
    // nothing without a remembered pair.
    onController ([] (WebWizardController& c) { Probe::setCurrentPage (c, 5); });
    post (Context::SampleRateCheck, 48000.0, 0.0);
    post (Context::DeviceSelection, 48000.0, 0.0);
    EXPECT_EQ (reacquires(), 1);
    EXPECT_TRUE (events ("onSplitDevicesSelected").empty());

    // A page change moves the chain on and starts the dropout climbs again.
    onController ([] (WebWizardController& c) {
        // Set to 2 so that the reset by the page change can be seen.
        Probe::pairReopenChain (c).climbCount = 2;
        Probe::setCurrentPage (c, 4);
        Probe::postPairReentry (c, Context::SampleRateCheck, 0.0, 48000.0);
        Probe::handlePageChanged (c, 5);
        // Back on page 4, the page alone would let the posted re-entry run. What stops it is that
        // the page change moved its chain on.
        Probe::setCurrentPage (c, 4);
        EXPECT_EQ (Probe::pairReopenChain (c).climbCount, 0);
    });
    EXPECT_EQ (reacquires(), 1);
}

// Two conditions keep a run from starting at all. Neither may apply a verdict, and a device
// selection that waits for the gate must still get its answer.
TEST_F (ClockGateRunTest, RefusalsBeforeAWindow)
{
    openPair();
    // Not on the Sample Rate Check page.
    runGate (Context::SampleRateCheck);
    EXPECT_TRUE (logged ("WebWizard: clock gate not run - not on Sample Rate Check"));

    // A measurement session is active; the device selection's held payload is delivered unchanged.
    onController ([this] (WebWizardController& c) {
        manager->measurementSessionActive = true;
        auto* held = new juce::DynamicObject();
        // The payload has a key of its own, so its arrival shows that the held object was passed
        // on as it was.
        held->setProperty ("ok", true);
        Probe::clockGateState (c).pendingSplitDevicesSelected = juce::var (held);
    });
    runGate (Context::DeviceSelection);
    EXPECT_TRUE (logged ("WebWizard: clock gate not run - a measurement session is active"));
    ASSERT_EQ (events ("onSplitDevicesSelected").size(), 1u);
    EXPECT_TRUE (bool (events ("onSplitDevicesSelected")[0]["ok"]));
    onController ([] (WebWizardController& c) {
        EXPECT_TRUE (Probe::clockGate (c).pendingSplitDevicesSelected.isVoid());
        EXPECT_EQ (Probe::clockGate (c).clockGateVerdictsApplied, 0);
    });
    // gateStates() is used because "none" is the state expected here. It appears once: the second
    // run that was not started repeated nothing to the page.
    EXPECT_EQ (gateStates(), std::vector<juce::String> { "none" }) << "the pair's none differs from the page's start";
}
} // namespace
} // namespace RezovErizo::Testing
