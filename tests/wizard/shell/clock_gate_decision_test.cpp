// The clock gate's decision on recorded verdicts without devices: the user texts of refusals,
// the held device-selection result on a refusal, and a reported rate that differs from the rate
// the session's captures were taken at.

#include "faked_session_controller.h"
#include "support/consenting_telemetry.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/session_devices.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Probe = ControllerProbe;
using Context = WebWizardController::ClockGateContext;

// Ready-made verdicts go straight into the controller's decision step, so no window runs and no
// clock is measured. Each test first sets the state the decision reads, applies a verdict through
// the probe, and then reads the page events, log lines or telemetry that came of it.
class ClockGateDecisionTest : public FakedSessionController
{
protected:
    /** Records an outcome as the verdict recorder would, then hands the verdict to the decision. */
    void decide (const char* reason, const char* side, Context context, bool pass = false)
    {
        // The outcome is set before the verdict is applied because clockGateUserMessage is given
        // no verdict: its text has to come from what the controller holds. The note and the JSON
        // report stay default-made.
        onController ([&] (WebWizardController& c) {
            Wizard::ClockGate::Verdict verdict;
            verdict.pass = pass;
            verdict.reason = reason;
            verdict.side = side;
            Probe::clockGateState (c).clockGateOutcome = WebWizardController::ClockGateOutcome { verdict, {}, {} };
            Probe::applyClockGateVerdict (c, verdict, context);
        });
    }
};

// Several reasons share a sentence, and the side changes the wording for device_clock and
// rate_vs_host: "output" gives "The output device is not running...". A step on the output still
// gets the general dropout sentence, which names no device.
TEST_F (ClockGateDecisionTest, EachRefusalHasItsUserText)
{
    // The no_settle and no_map texts do not use this ending, because they ask for the connections
    // to be checked before the restart.
    const juce::String tail = "Restart your computer, then try again. If the problem persists, please contact support.";
    struct Case
    {
        const char* reason;
        const char* side;
        juce::String text;
    };
    const Case cases[] = {
        { "step", "output", "Dropouts were detected in the audio. " + tail },
        { "discontinuity", "", "Dropouts were detected in the audio. " + tail },
        { "drift_max", "", "The device clocks could not be synced. " + tail },
        { "device_clock", "output", "The output device is not running at its reported sample rate. " + tail },
        { "rate_vs_host", "input", "The input device is not running at its reported sample rate. " + tail },
        { "no_settle", "", "The audio devices could not start. Check their connections and restart your computer. "
                           "If the problem persists, please contact support." },
        { "no_map", "", "The audio devices could not start. Check their connections and restart your computer. "
                        "If the problem persists, please contact support." },
    };
    // With no outcome recorded the message is empty. This has to run before the loop, which leaves
    // an outcome behind in the same controller.
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::clockGateUserMessage (c, 1), ""); });
    for (const auto& entry : cases)
    {
        // All cases fail at the same source lines, so the trace tells which reason was being
        // checked.
        SCOPED_TRACE (entry.reason);
        decide (entry.reason, entry.side, Context::SampleRateCheck);
        onController ([&] (WebWizardController& c) { EXPECT_EQ (Probe::clockGateUserMessage (c, 1), entry.text); });
    }
}

// A refusal does not drop the held answer: it is turned into a failure, sent once and then
// cleared, so that the page gets a reply to its selection.
TEST_F (ClockGateDecisionTest, ARefusalOnTheDeviceSelectionFailsTheHeldResult)
{
    onController ([] (WebWizardController& c) {
        // The object is reference counted and passes to the juce::var below, so nothing deletes it
        // here. It starts as a success with both uids set, which makes each change by the refusal
        // visible.
        auto* held = new juce::DynamicObject();
        held->setProperty ("success", true);
        held->setProperty ("inputUid", "in-uid");
        held->setProperty ("outputUid", "out-uid");
        Probe::clockGateState (c).pendingSplitDevicesSelected = juce::var (held);
    });
    decide ("drift_max", "", Context::DeviceSelection);
    const auto results = events ("onSplitDevicesSelected");
    ASSERT_EQ (results.size(), 1u);
    EXPECT_FALSE (bool (results[0]["success"]));
    EXPECT_EQ (results[0]["inputUid"].toString(), "");
    EXPECT_EQ (results[0]["outputUid"].toString(), "");
    EXPECT_TRUE (results[0]["error"].toString().startsWith ("The device clocks could not be synced. "));
    // These figures are those of a default-made verdict (ratio 1, no samples). The match stops at
    // "epoch=", so the key after it may be anything.
    EXPECT_EQ (linesStartingWith ("WebWizard: clock gate REFUSED (drift_max) window=0.00 s r=1.000000000 sigma_r_ppm=0.000 n=0 "
                                  "steps=0 epoch="),
               1);
    onController ([] (WebWizardController& c) { EXPECT_TRUE (Probe::clockGate (c).pendingSplitDevicesSelected.isVoid()); });

    // Nothing held: nothing sent.
    decide ("no_settle", "", Context::DeviceSelection);
    // Events add up over the test, so a count still at 1 shows that the second refusal sent
    // nothing.
    EXPECT_EQ (events ("onSplitDevicesSelected").size(), 1u);
}
// Both devices agree on 44.1 kHz, which would normally let the pair be reopened at that rate. The
// session already holds a capture at 48 kHz, so the decision reports a mismatch and leaves the
// devices alone.
TEST_F (ClockGateDecisionTest, AReportedRateOffTheCapturedSessionRateIsAMismatchWithoutAReopen)
{
    ConsentingTelemetry telemetry (&logger);
    page (4);
    devices.sampleRate = 44100.0; // both devices moved to 44.1 kHz after captures at 48 kHz
    onController ([] (WebWizardController& c) {
        Probe::captureState (c).recordedPositionCount = 1;
        Probe::deviceState (c).sessionSampleRateHz = 48000;
    });
    // Opening the page may already have sent scripts; clearing them leaves those of the decision
    // for the checks below.
    clearScripts();
    onController ([] (WebWizardController& c) {
        Wizard::ClockGate::Verdict verdict;
        verdict.reason = "reported_rate";
        verdict.side = "input";
        Wizard::ReportedRateNote note;
        note.side = "input";
        // One chained assignment gives the named side, the input and the output the same 44100 Hz,
        // against 48000 Hz wanted.
        note.sideReportedRateHz = note.inputRateHz = note.outputRateHz = 44100.0;
        note.wantedRateHz = 48000.0;
        note.sessionRateHz = 48000.0;
        Probe::clockGateState (c).clockGateOutcome = WebWizardController::ClockGateOutcome { verdict, note, {} };
        Probe::applyClockGateVerdict (c, verdict, Context::SampleRateCheck);
    });

    const auto states = events ("onClockGateState");
    ASSERT_FALSE (states.empty());
    EXPECT_EQ (states.back()["state"].toString(), "mismatch");
    EXPECT_FALSE (events ("onSessionRateState").empty()) << "forced";
    onController ([] (WebWizardController& c) {
        EXPECT_FALSE (Probe::device (c).releasedForRatePanel);
        EXPECT_TRUE (Probe::pairReopenChain (c).triedOutputRates.empty());
    });
    onController ([] (WebWizardController&) {}); // a posted re-entry would have run by now
    EXPECT_TRUE (events ("onRatePanelDeviceState").empty()) << "a held session rate is never reopened at another";
    EXPECT_TRUE (events ("onSplitDevicesSelected").empty());

    std::vector<Wizard::WizardTelemetry::Event> mismatches;
    for (const auto& event : telemetry.queued())
        if (event.subtype == "rate_mismatch")
            mismatches.push_back (event);
    ASSERT_EQ (mismatches.size(), 1u);
    EXPECT_EQ (mismatches[0].kind, "device_pair");
    EXPECT_EQ (mismatches[0].detail, "reported rate mismatch (input): input 44100 Hz, output 44100 Hz, wanted 48000 Hz");
    const auto& record = mismatches[0].context;
    EXPECT_EQ (record["surface"].toString(), "sample_rate_check");
    EXPECT_EQ (record["side"].toString(), "input");
    EXPECT_EQ (double (record["wanted_rate_hz"]), 48000.0);
    EXPECT_EQ (double (record["session_rate_hz"]), 48000.0);
    // The telemetry has to quote the sentence the user was shown, so it is compared with the
    // message itself and not with a second copy of the text.
    onController ([&] (WebWizardController& c) { EXPECT_EQ (record["shown"].toString(), Probe::clockGateUserMessage (c, 1)); });
}
} // namespace
