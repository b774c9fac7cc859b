// The session sample-rate state and the Sample Rate Check page's rate information, on the recording
// device layer where the test sets the device's state, and on the real layer over a simulated world
// where a pair has to be open.

#include "device_selection_fixture.h"

#include "support/message_thread.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/rate_texts.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_pages.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Controller = Wizard::WebWizardController;

// The tests put the controller's device, capture, recovery and clock-gate state in place, push the
// session rate state or the rate information, and read the events sent to the page and the log.
// The first fixture sets the device readings by hand; the second opens simulated devices, so that
// a rate changed elsewhere or a refused reopen takes its real course. State has to be set before
// the push. An unforced push is compared with what was sent before, so earlier pushes in a test
// affect later ones. The key lists are compared in order, which fixes the shape of each event.
juce::StringArray keysOf (const juce::var& object)
{
    // Stays empty when the value holds no object, so a missing event shows up as a failed
    // comparison.
    juce::StringArray keys;
    if (auto* fields = object.getDynamicObject())
        for (const auto& property : fields->getProperties())
            keys.add (property.name.toString());
    return keys;
}

class SessionRateStateTest : public ::testing::Test
{
protected:
    void TearDown() override { harness.reset(); }

    // Checks made after this returns rely on the work having run by then.
    void onController (const std::function<void (Controller&)>& work)
    {
        runOnMessageThread ([&] { work (*harness->controller); });
    }

    /** A session rate in force (one recorded position) and the device's reading as given. */
    void session (int sessionHz, double deviceHz, bool open = true)
    {
        // Set to true even for a closed device, so a test that wants no current device has to
        // clear it after calling session().
        harness->devices.currentDevice = true;
        harness->devices.sampleRate = deviceHz;
        onController ([&] (Controller& c) {
            ControllerProbe::deviceState (c).sessionSampleRateHz = sessionHz;
            // A session rate needs a recorded position to hold it. With sessionHz 0 the count is 0
            // as well, which is the released state.
            ControllerProbe::captureState (c).recordedPositionCount = sessionHz > 0 ? 1 : 0;
            // The snapshot is the controller's own reading of the device. It is filled to agree
            // with the device layer, with zeros when nothing is open.
            auto& snapshot = ControllerProbe::rateSnapshot (c);
            snapshot.open = open;
            snapshot.deviceHz = snapshot.inputHz = snapshot.outputHz = open ? deviceHz : 0.0;
        });
    }

    // Returns the latest event of the whole test. When the push was suppressed as unchanged, that
    // is an earlier one, and with none sent yet it is a void value.
    juce::var push (bool force = false)
    {
        onController ([force] (Controller& c) { ControllerProbe::pushSessionRateState (c, force); });
        const auto sent = harness->events ("onSessionRateState");
        return sent.empty() ? juce::var() : sent.back();
    }

    std::unique_ptr<HeadlessWizardController> harness = std::make_unique<HeadlessWizardController>();
};

TEST_F (SessionRateStateTest, ADeviceOffTheSessionRateBlocksCapture)
{
    // The device is open and working and only its rate is wrong, so the event offers a switch back
    // and leaves the recovery empty.
    session (48000, 44100.0);
    const auto state = push();
    // The full list in order, so a field that is added, dropped or moved fails here.
    EXPECT_EQ (keysOf (state).joinIntoString (","),
               "sessionHz,deviceHz,mismatch,action,actionLabel,deviceOpen,lossText,recovery,recoveryLabel,repark,split,"
               "reopening,reopenError,needsUser,restarted,restarting,closePending,startOffset");
    EXPECT_EQ ((int) state["sessionHz"], 48000);
    EXPECT_EQ ((double) state["deviceHz"], 44100.0);
    EXPECT_TRUE ((bool) state["mismatch"]);
    EXPECT_EQ (state["action"].toString(), "switch");
    EXPECT_EQ (state["actionLabel"].toString(), "Switch back to 48 kHz");
    EXPECT_TRUE ((bool) state["deviceOpen"]);
    EXPECT_EQ (state["recovery"].toString(), "");
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: the device is at 44100.0 Hz, off the session's 48000 Hz - capture is blocked until it is back"), 1);
    onController ([] (Controller& c) { EXPECT_TRUE (c.isTimerRunning()); });
}

TEST_F (SessionRateStateTest, WithinOneHertzIsOnTheRate)
{
    struct Case
    {
        double deviceHz;
        bool mismatch;
    };
    // Two values on each side of 48000: 0.9 Hz away still counts as on the rate, 1.1 Hz away does
    // not.
    for (const auto& c : { Case { 48000.9, false }, Case { 48001.1, true }, Case { 47999.1, false }, Case { 47998.9, true } })
    {
        SCOPED_TRACE (c.deviceHz);
        session (48000, c.deviceHz);
        EXPECT_EQ ((bool) push()["mismatch"], c.mismatch);
    }
    session (48000, 0.0, false); // not open: off the rate though no rate differs
    // Has to follow session(), which sets this to true.
    harness->devices.currentDevice = false;
    EXPECT_TRUE ((bool) push()["mismatch"]);
}

TEST_F (SessionRateStateTest, TheSameStateIsSentOnceUnlessForcedAndLoggedOnce)
{
    session (48000, 48000.0);
    push();
    // Nothing has changed since the first push, so this one sends no event.
    push();
    EXPECT_EQ (harness->events ("onSessionRateState").size(), 1u);
    push (true);
    EXPECT_EQ (harness->events ("onSessionRateState").size(), 2u);
    // One line for three pushes: forcing sends the event again but does not repeat the log line.
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: session sample rate 48000 Hz, device on it"), 1);

    // No rate and no recorded position: the session lets go of its rate, and the device rate is
    // reported as 0 although the device still runs at 48000.
    session (0, 48000.0);
    const auto released = push();
    EXPECT_EQ (released["action"].toString(), "none");
    EXPECT_EQ (released["actionLabel"].toString(), "");
    EXPECT_EQ ((double) released["deviceHz"], 0.0);
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: session sample rate released (no capture holds it)"), 1);
}

TEST_F (SessionRateStateTest, ALostDeviceOffersItsRecovery)
{
    struct Case
    {
        const char* name;
        bool split;
        const char* lossText;
        const char* expectedLoss;
        const char* recovery;
        const char* label;
    };
    // A stored loss text is passed on as it is, and an empty one is replaced by a sentence in the
    // singular or plural. A single device can be reopened in place, while a pair is sent to the
    // rate check.
    const Case cases[] {
        { "single device", false, "", "The audio device stopped.", "reopen", "Retry" },
        { "single device with its loss text", false, "The USB device was unplugged.", "The USB device was unplugged.", "reopen", "Retry" },
        { "two-device pair", true, "", "The audio devices stopped.", "sampleRateCheck", "Go to Sample Rate Check" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        harness->state.deviceSelection.split = c.split;
        harness->state.deviceSelection.inputDeviceName = "Mic In";
        // One device serves both directions under the same name; a pair has two.
        harness->state.deviceSelection.outputDeviceName = c.split ? "Speakers Out" : "Mic In";
        harness->devices.lost = true;
        // This records an open device at the right rate, so it is the lost flag set above that
        // makes deviceOpen false.
        session (48000, 48000.0);
        onController ([&] (Controller& controller) {
            ControllerProbe::recovery (controller).deviceLossText = c.lossText;
            // Shows up in the event as reopening.
            ControllerProbe::recovery (controller).reopenPending = true;
        });
        const auto state = push();
        EXPECT_FALSE ((bool) state["deviceOpen"]);
        EXPECT_EQ (state["lossText"].toString(), c.expectedLoss);
        EXPECT_EQ (state["recovery"].toString(), c.recovery);
        EXPECT_EQ (state["recoveryLabel"].toString(), c.label);
        EXPECT_FALSE ((bool) state["restarted"]);
        EXPECT_FALSE ((bool) state["needsUser"]);
        EXPECT_TRUE ((bool) state["reopening"]);
        EXPECT_EQ ((bool) state["split"], c.split);
    }
    // All three cases share one harness and the device stays lost throughout, so the block is
    // logged when it begins and not once per case.
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: no audio device is open for the selection - capture is blocked until it is reopened"), 1);

    // Healthy again: the loss is forgotten.
    harness->devices.lost = false;
    // The healthy push also clears the stored loss text, so a later loss does not show an old
    // sentence.
    const auto healed = push();
    EXPECT_TRUE ((bool) healed["deviceOpen"]);
    EXPECT_EQ (healed["lossText"].toString(), "");
    onController ([] (Controller& c) { EXPECT_TRUE (ControllerProbe::recovery (c).deviceLossText.isEmpty()); });
}

TEST_F (SessionRateStateTest, ALostPairTimedByAnAdoptedLeftReferenceOffersToMeasureTheOffsetAgain)
{
    harness->state.deviceSelection.split = true;
    harness->state.deviceSelection.inputDeviceName = "Mic In";
    harness->state.deviceSelection.outputDeviceName = "Speakers Out";
    // The only speaker is enabled and has index 0, which is the channel the offset offer names
    // below.
    harness->state.speakerTable.names = { "Front Left" };
    harness->state.speakerTable.enabled = { true };
    harness->devices.lost = true;
    session (48000, 48000.0);
    // A lost pair alone is not enough: without an adopted reference there is no offset to measure
    // again.
    EXPECT_FALSE ((bool) push()["repark"]) << "no timing reference";

    // The reference has a value and was taken in the left near-field mode. That is all that
    // changes before the next push, so it is what brings the offer.
    onController ([] (Controller& c) {
        ControllerProbe::timingState (c).canonicalTimingReference
            = juce::JSON::parse (R"({"canonical": {"reference": 812.5, "mode": "nearfield_left"}})");
    });
    const auto state = push();
    EXPECT_TRUE ((bool) state["repark"]);
    // Owed means that the offset has to be measured again before it can be used, on the channel
    // named beside it.
    EXPECT_EQ (state["startOffset"]["state"].toString(), "owed");
    EXPECT_EQ ((int) state["startOffset"]["channel"], 0);
    // The controller remembers that the offer went out with the last state.
    onController ([] (Controller& c) { EXPECT_TRUE (ControllerProbe::deviceState (c).lastReparkOffered); });

    // The reference stays in place. With the loopback timing the pair the offer is withdrawn, so
    // loopback takes precedence.
    onController ([] (Controller& c) { ControllerProbe::timingState (c).useLoopback = true; });
    EXPECT_FALSE ((bool) push()["repark"]) << "the loopback times the pair";
}

TEST_F (SessionRateStateTest, TheRoundedKilohertzText)
{
    // One decimal at most, and none for whole kilohertz: 44099.6 Hz is 44.0996 kHz and rounds to
    // 44.1, while 48000 gives 48 and not 48.0.
    const std::pair<double, const char*> cases[] { { 48000, "48 kHz" }, { 44100, "44.1 kHz" }, { 88200, "88.2 kHz" },
                                                   { 44099.6, "44.1 kHz" }, { 0, "0 kHz" }, { 176400, "176.4 kHz" } };
    for (const auto& [hz, text] : cases)
        EXPECT_EQ (Wizard::formatRoundedKilohertz (hz), text) << hz;
}

// Sample-rate info ------------------------------------------------------------------------------------

TEST_F (SessionRateStateTest, TheRateInfoIsSentWhenItMovesMoreThanHalfAHertz)
{
    harness->devices.currentDevice = true;
    harness->devices.sampleRate = 96000.0;
    // The call both returns the rate and sends it as an event, so the page gets an event as well
    // as an answer.
    const auto results = harness->call ("refreshSampleRateInfo");
    ASSERT_EQ (results.size(), 1u);
    EXPECT_EQ ((double) results[0], 96000.0);
    auto sent = harness->events ("onSampleRateInfo");
    ASSERT_EQ (sent.size(), 1u);
    // A single device gets just these two fields; the per-device ones are added for a pair.
    EXPECT_EQ (juce::JSON::toString (sent[0], true), R"({"rate": 96000.0, "is96k": true})");

    // 0.4 Hz from the 96000.0 last sent is within the half hertz, so no event goes out.
    harness->devices.sampleRate = 96000.4;
    onController ([] (Controller& c) { ControllerProbe::pushSampleRateInfo (c, false); });
    EXPECT_EQ (harness->events ("onSampleRateInfo").size(), 1u);
    // This is 0.6 Hz from the last value sent but only 0.2 from the last one read. An event
    // therefore shows that the comparison is with the value sent, and slow drift cannot go
    // unnoticed.
    harness->devices.sampleRate = 96000.6;
    onController ([] (Controller& c) { ControllerProbe::pushSampleRateInfo (c, false); });
    sent = harness->events ("onSampleRateInfo");
    ASSERT_EQ (sent.size(), 2u);
    // The flag allows some deviation: 96000.6 still counts as 96k.
    EXPECT_TRUE ((bool) sent[1]["is96k"]);
    // The rate has not moved since the last event, so the third one is due to the call forcing it.
    harness->call ("refreshSampleRateInfo");
    EXPECT_EQ (harness->events ("onSampleRateInfo").size(), 3u); // forced
}

// On a pair of the real layer -----------------------------------------------------------------------

class PairRateStateTest : public DeviceSelectionNativesTest
{
protected:
    void openPair()
    {
        // One device has inputs only and the other outputs only, so neither could serve both
        // directions.
        auto mic = simulatedDevice ("Mic In", 2, 0, "uidMic");
        auto speakers = simulatedDevice ("Speakers Out", 0, 8, "uidOut");
        // Ranges with equal ends are fixed rates. Both devices offer exactly 44100 and 48000, the
        // two rates that the mismatch sentence later suggests.
        mic.rateRanges = speakers.rateRanges = { { 44100, 44100 }, { 48000, 48000 } };
        start ({ mic, speakers });
        harness->call ("selectSplitDevices", { "uidMic", "uidOut", 48000.0 });
        // Confirms that both halves run as a pair, since the tests below depend on it.
        ASSERT_TRUE (manager->isPairRunning());
    }
};

TEST_F (PairRateStateTest, AHealthyPairOwingTheClockGateIsOfferedTheRateCheck)
{
    openPair();
    onController ([] (Controller& c) {
        // The pair runs at this rate, so a mismatch cannot be the reason for the offer.
        ControllerProbe::deviceState (c).sessionSampleRateHz = 48000;
        ControllerProbe::captureState (c).recordedPositionCount = 1;
        // The device is open and on its rate; the owed gate alone brings the interruption text and
        // the way to the rate check.
        ControllerProbe::clockGateState (c).clockGateOwed = true;
        ControllerProbe::pushSessionRateState (c, false);
    });
    const auto state = lastEvent ("onSessionRateState");
    EXPECT_TRUE ((bool) state["deviceOpen"]) << juce::JSON::toString (state);
    EXPECT_FALSE ((bool) state["mismatch"]);
    EXPECT_EQ (state["lossText"].toString(), "The audio device was interrupted unexpectedly.");
    EXPECT_EQ (state["recovery"].toString(), "sampleRateCheck");
    EXPECT_TRUE ((bool) state["restarted"]);

    // With a pass stored for the stream's epoch nothing is owed any more.
    onController ([&] (Controller& c) {
        // The pass is stored under the stream's current epoch, which ties it to this run of the
        // stream. The next push then drops the text.
        ControllerProbe::storeClockVerdict (c, true, manager->currentEpoch());
        ControllerProbe::pushSessionRateState (c, false);
    });
    EXPECT_EQ (lastEvent ("onSessionRateState")["lossText"].toString(), "");
}

TEST_F (PairRateStateTest, APairAtTwoRatesGetsTheMismatchSentence)
{
    openPair();
    // Changes one half from outside the controller, leaving 48000 in and 44100 out.
    world->setNominalRateElsewhere ("uidOut", 44100.0);
    onController ([] (Controller& c) {
        ControllerProbe::deviceState (c).releasedForRatePanel = true; // no resync: the rates stay apart
        ControllerProbe::pushSampleRateInfo (c, true);
    });
    const auto info = lastEvent ("onSampleRateInfo");
    // The two fields of a single device come first, followed by the seven that describe the pair.
    EXPECT_EQ (keysOf (info).joinIntoString (","),
               "rate,is96k,split,inputRate,outputRate,inputDeviceName,outputDeviceName,ratesMatch,rateMismatchText");
    EXPECT_EQ ((double) info["inputRate"], 48000.0);
    EXPECT_EQ ((double) info["outputRate"], 44100.0);
    EXPECT_EQ (info["inputDeviceName"].toString(), "Mic In");
    EXPECT_EQ (info["outputDeviceName"].toString(), "Speakers Out");
    EXPECT_FALSE ((bool) info["ratesMatch"]);
    // The sentence gives both actual rates and then the rates the two devices share, here from the
    // ranges set in openPair().
    EXPECT_EQ (info["rateMismatchText"].toString(),
               "The input and output devices are running at incompatible sample rates (48 kHz in / 44.1 kHz out). "
               "Set both to a shared rate (44.1 kHz or 48 kHz).");
}
} // namespace
} // namespace RezovErizo::Testing

namespace RezovErizo::Testing
{
namespace
{
// Runs the same failed reopen twice, once on the rate check page and once on another page, with a
// fresh start for each.
TEST_F (PairRateStateTest, AFailedResyncOnTheRateCheckPageSendsOnlyItsFailure)
{
    for (const bool onRateCheck : { true, false })
    {
        SCOPED_TRACE (onRateCheck ? "Sample Rate Check" : "another page");
        auto device = interfaceA();
        start ({ device });
        select ("uidA", 48000.0);
        goTo (onRateCheck ? Wizard::Pages::sampleRateCheck : 5);
        // Counted after the selection and the page change, which may send events of their own, so
        // that only the push below is measured.
        const auto before = harness->events ("onSampleRateInfo").size();
        world->setNominalRateElsewhere ("uidA", 44100.0);
        Audio::SimulatedOpenFaults faults;
        // The fault is set after the selection, so the first open succeeds and it is the reopen at
        // the new rate that is refused.
        faults.refusal = "device busy";
        world->setOpenFaults ("uidA", faults);
        onController ([] (Controller& c) {
            ControllerProbe::clockGateState (c).clockGateVerdictWithheld = true;
            // Forced, so an info event would normally go out. A missing one on the rate check page
            // is therefore due to the failed resync.
            ControllerProbe::pushSampleRateInfo (c, true);
        });
        // On the rate check page no info may accompany the failure. On another page the forced
        // event arrives as usual, one more than before.
        EXPECT_EQ (harness->events ("onSampleRateInfo").size(), before + (onRateCheck ? 0u : 1u))
            << harness->logLines().joinIntoString ("\n");
        if (onRateCheck)
        {
            // The failure also drops the withheld verdict, so it is not left waiting for a resync
            // that will not settle.
            onController ([] (Controller& c) { EXPECT_FALSE (ControllerProbe::clockGate (c).clockGateVerdictWithheld); });
            EXPECT_EQ (harness->linesStartingWith ("WebWizard: sample rate resync reopen failed: "), 1);
        }
        // Ends this round's devices before the next start().
        stop();
    }
}

TEST_F (PairRateStateTest, NoResyncIsMadeOffTheSessionRate)
{
    start ({ interfaceA() });
    select ("uidA", 48000.0);
    onController ([] (Controller& c) {
        // The device runs at 48000 while the session is held at 44100, and in that state the push
        // must leave the device alone.
        ControllerProbe::deviceState (c).sessionSampleRateHz = 44100; // the device runs far off it
        ControllerProbe::captureState (c).recordedPositionCount = 1;
        ControllerProbe::pushSampleRateInfo (c, true);
    });
    // No resync is pending, and the log check below rules out one that was tried and failed. The
    // reported rate is still the device's own 48000.
    EXPECT_EQ (manager->resyncState(), Wizard::SampleRateResync::none);
    EXPECT_EQ ((double) lastEvent ("onSampleRateInfo")["rate"], 48000.0);
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: sample rate resync reopen failed"), 0);
}

TEST_F (PairRateStateTest, AResyncThatSettledRerunsTheWithheldVerdict)
{
    auto& page = start ({ interfaceA() });
    select ("uidA", 48000.0);
    world->setNominalRateElsewhere ("uidA", 44100.0);
    // The push notices the changed rate and reopens the device, and the event already carries
    // 44100. The resync stays pending until a later push finds the rates in agreement.
    onController ([] (Controller& c) { ControllerProbe::pushSampleRateInfo (c, true); }); // reopens at 44100
    ASSERT_EQ (manager->resyncState(), Wizard::SampleRateResync::pending);
    EXPECT_EQ ((double) lastEvent ("onSampleRateInfo")["rate"], 44100.0);

    onController ([] (Controller& c) {
        // Set between the two pushes, so it is the settling in the second one that picks the
        // verdict up.
        ControllerProbe::clockGateState (c).clockGateVerdictWithheld = true;
        ControllerProbe::pushSampleRateInfo (c, false); // the rates agree now: the resync settles
    });
    EXPECT_EQ (manager->resyncState(), Wizard::SampleRateResync::none);
    // Exactly one line: the gate is rerun once for the withheld verdict.
    EXPECT_EQ (page.linesStartingWith ("WebWizard: the sample rate resync settled - rerunning the clock gate for the withheld reported_rate / dropout verdict"), 1);
}
} // namespace
} // namespace RezovErizo::Testing
