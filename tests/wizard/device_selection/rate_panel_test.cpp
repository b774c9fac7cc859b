// The rate panel on its own: when the device is released for the operating system's panel and
// when that is refused, which rate the reacquire asks for, what the reacquire does with the
// desktop host's gate and the reopen's answer, and the panel's state sent once per change, with a
// host that records every request and the real device layer with nothing open.

#include "wizard/device_selection/rate_panel.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WizardAudioDeviceManager;

/** Records every request, in order, as one line each (page events with one-line JSON); the page,
    the session rate and whether the device is off it are the test's. The desktop host's gate is
    held until the test answers it. */
struct RecordingRatePanelHost final : Wizard::RatePanelHost
{
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { calls.push_back (hostPageLine (event, payload)); }
    int currentPage() const override { return page; }
    int sessionRateHz() const override { return sessionRate; }
    void refreshDeviceRateSnapshot() override { calls.push_back ("snapshot"); }
    bool deviceOffSessionRate() const override { return offRate; }
    // Keeps both callbacks instead of calling one, so a test can look at the state while the gate
    // is pending and then choose the answer. A second gate overwrites the callbacks of the first.
    void beginReacquireGate (std::function<void()> proceed, std::function<void (const juce::String&)> refused) override
    {
        calls.push_back ("gate");
        gateProceed = std::move (proceed);
        gateRefused = std::move (refused);
    }
    // Hands back whatever the test left in resolution, default-built unless changed. The recorded
    // "rules" line shows where in the reopen the rules were asked for.
    Wizard::DeviceReopenRules::Resolution resolveReopenRules() override
    {
        calls.push_back ("rules");
        return resolution;
    }
    // Leaves no line, and neither do the refusal text, the rebound check or the failure
    // description, so a call to one of these can't be seen in the lists the tests expect.
    void followRelistedNames (const Wizard::DeviceReopenRules::Resolution&, const char*) override {}
    juce::String reopenRefusalText (const Wizard::DeviceReopenRules::Resolution&) const override { return "refused by the rules"; }
    // Accepting without conditions leaves the outcome of a reopen to the error text that
    // RateDevices returns.
    bool acceptReboundOpen (const Wizard::DeviceReopenRules::Resolution&, const char*, bool) override { return true; }
    // Passes the device layer's text through unchanged, which is why "busy" turns up word for word
    // in the log, the page state and the alert.
    juce::String describePairOpenFailure (const juce::String& text, int, double*, bool*) override { return text; }
    void postPairReentry (double rateHz) override { calls.push_back ("reentry " + juce::String (rateHz).toStdString()); }
    void runClockCheck() override { calls.push_back ("clockCheck"); }
    void reopenLostDevice() override { calls.push_back ("reopenLostDevice"); }
    void relatchChannelCounts() override { calls.push_back ("relatch"); }
    void pushSampleRateInfo (bool force) override { calls.push_back (force ? "rateInfo(force)" : "rateInfo"); }
    void pushSessionRateState (bool force) override { calls.push_back (force ? "rateState(force)" : "rateState"); }
    void showAlert (const juce::String& title, const juce::String& message) override
    {
        calls.push_back ("alert " + title.toStdString() + ": " + message.toStdString());
    }

    // Returns the lines so far and leaves the list empty, so each expectation covers only what
    // happened since the last take.
    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    int page = 4;
    int sessionRate = 0;
    bool offRate = false;
    Wizard::DeviceReopenRules::Resolution resolution;
    // Empty until a gate has begun, and calling an empty std::function throws, so a test must
    // reacquire a released device first. Both callbacks stay here after use and can outlive the
    // panel.
    std::function<void()> gateProceed;
    std::function<void (const juce::String&)> gateRefused;
};

/** The real device layer with nothing open: whether it has a device, whether a measurement session
    runs, the output's rates and the reopen's answer are the test's; it records each reopen. */
struct RateDevices final : WizardAudioDeviceManager
{
    RateDevices() : WizardAudioDeviceManager (nullptr) {}

    // Nothing but the test changes this answer: a recorded reopen does not set currentDevice, so
    // after a successful reacquire the device still reports that it is not open.
    bool hasCurrentDevice() const override { return currentDevice; }
    bool isMeasurementSessionActive() const override { return measurementSession; }
    // Ignores the name asked for, so a test sets one set of rates whichever output is selected.
    EndpointInfo getOutputEndpointInfo (const juce::String&) override { return output; }
    // Records the request before answering, so a reopen that fails is counted too. The unnamed
    // arguments are left out of the line; " pair" and " forced" appear only when they apply, so a
    // plain line also proves their absence.
    juce::String reinitialiseWithDevice (const juce::String& inputName, const juce::String& outputName, DeviceTopology topology,
                                         int, int, double sampleRate, const juce::String&, bool force) override
    {
        reopens.push_back (inputName.toStdString() + "/" + outputName.toStdString() + (topology == TwoStreamPair ? " pair" : "")
                           + " at " + juce::String (sampleRate).toStdString() + (force ? " forced" : ""));
        return reopenError;
    }

    bool currentDevice = true;
    bool measurementSession = false;
    EndpointInfo output;
    // Empty means the reopen worked; any other text is the failure the panel reports.
    juce::String reopenError;
    std::vector<std::string> reopens;
};

// These are compared as whole lines, so key order and spacing count. "checking" still carries
// released as true, because the device is not back until the reopen has succeeded.
const std::string releasedState = R"(page onRatePanelDeviceState {"state": "released", "released": true, "error": ""})";
const std::string readyState = R"(page onRatePanelDeviceState {"state": "ready", "released": false, "error": ""})";
const std::string checkingState = R"(page onRatePanelDeviceState {"state": "checking", "released": true, "error": ""})";

class RatePanelTest : public ::testing::Test
{
protected:
    RatePanelTest()
    {
        // One name on both sides makes the expected reopen line "Interface A/Interface A", with no
        // " pair" mark.
        wizardState.deviceSelection.inputDeviceName = "Interface A";
        wizardState.deviceSelection.outputDeviceName = "Interface A";
    }

    /** Released for a panel with nothing open, as the panel leaves it. */
    void releasedWithoutDevice (int cause = 1)
    {
        // Set by hand rather than through releaseDevice, so no lines are recorded and a test can
        // pick any cause. A cause of 1 is what releaseDevice itself leaves behind.
        devices.currentDevice = false;
        device.releasedForRatePanel = true;
        device.deviceReleaseCause = cause;
    }

    RecordingRatePanelHost host;
    RateDevices devices;
    Wizard::WizardState wizardState;
    Wizard::DeviceState device;
    Wizard::TimingState timing;
    Wizard::ClockGateRunState clockGate;
    Wizard::PairReopenChain chain;
    // Declared last because it is built from the members above, and so it is also destroyed before
    // them. It is held by pointer so that a test can end it early while the host still holds its
    // callbacks.
    std::unique_ptr<Wizard::RatePanel> panel =
        std::make_unique<Wizard::RatePanel> (host, devices, wizardState, device, timing, clockGate, chain);
};

TEST_F (RatePanelTest, TheReleaseIsRefusedWhileTheMeasurementsRateIsFixedOrASessionHoldsTheDevice)
{
    constexpr const char* fixed = "log? WebWizard: refused to release the audio device for a rate panel - the measurement's "
                                  "session sample rate is fixed and the device is on it";
    constexpr const char* held = "log? WebWizard: refused to release the audio device for a rate panel - a measurement "
                                 "session is active and the device must stay open for the whole phase (a reopen would move "
                                 "the input/output offset and corrupt two-device timing)";
    constexpr const char* releasing = "log WebWizard: Releasing audio device for external rate-change panel (\"\")";
    struct Case
    {
        const char* name;
        bool currentDevice;
        int sessionRate;
        bool offRate, measurementSession;
        // Doubles as the expected result: null means releaseDevice must return true, otherwise
        // this is the reason the page must be given.
        const char* refusal; // null: released
        std::vector<std::string> lines;
    };
    // The cases fix which condition wins. With nothing open, neither a 48000 Hz session rate nor
    // an active session refuses the release. Being off the session's rate overrides both as well.
    // On the rate, the reason is the fixed rate; with a rate of 0 only the active session is left
    // to refuse. The snapshot comes first in each list, even when the release is then refused.
    const Case cases[] = {
        { "nothing open: released without a close", false, 48000, false, true, nullptr, { "snapshot", releasedState } },
        { "open, no session rate, no session", true, 0, false, false, nullptr, { "snapshot", releasing, releasedState } },
        { "off the session's rate: released to switch back", true, 48000, true, true, nullptr,
          { "snapshot", releasing, releasedState } },
        { "on the session's rate", true, 48000, false, false, "session_rate_fixed", { "snapshot", fixed } },
        { "a measurement session without a rate", true, 0, false, true, "measurement_session_active", { "snapshot", held } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The panel lives through the whole loop, so both the flags and its memory of the last
        // state sent must be cleared; otherwise the second case's "released" would be dropped as a
        // repeat of the first's.
        device = {};
        panel->forgetSentState();
        devices.currentDevice = c.currentDevice;
        devices.measurementSession = c.measurementSession;
        host.sessionRate = c.sessionRate;
        host.offRate = c.offRate;
        // Set before the call so that the check below can tell a release, which clears it, from a
        // refusal, which leaves it alone.
        device.windowLeftDuringRatePanel = true;

        const bool released = panel->releaseDevice();
        auto lines = host.take();
        EXPECT_EQ (released, c.refusal == nullptr);
        EXPECT_EQ (device.releasedForRatePanel, released);
        EXPECT_EQ (device.deviceReleaseCause, released ? 1 : 0);
        EXPECT_EQ (device.windowLeftDuringRatePanel, ! released) << "a release starts the panel's window afresh";
        if (c.refusal != nullptr)
        {
            // A refusal adds one page event after the listed lines. Only its name and reason are
            // checked, then it is removed so that the remaining lines can be compared whole.
            ASSERT_EQ (lines.size(), c.lines.size() + 1);
            const auto refusal = juce::JSON::parse (juce::String (lines.back()).fromFirstOccurrenceOf ("{", true, false));
            EXPECT_EQ (lines.back().rfind ("page onRatePanelReleaseRefused ", 0), 0u);
            EXPECT_EQ (refusal["reason"].toString(), c.refusal);
            lines.pop_back();
        }
        EXPECT_EQ (lines, c.lines);
    }

    // Already released with nothing open: the snapshot is kept and the same state is not sent again;
    // a control panel's hold becomes the panel's own.
    releasedWithoutDevice (2);
    panel->forgetSentState();
    // The measurement session is still active from the last case, yet the release succeeds because
    // nothing is open.
    EXPECT_TRUE (panel->releaseDevice());
    EXPECT_EQ (host.take(), (std::vector<std::string> { releasedState }));
    EXPECT_EQ (device.deviceReleaseCause, 1);
    EXPECT_TRUE (panel->releaseDevice());
    EXPECT_TRUE (host.take().empty());
}

TEST_F (RatePanelTest, TheReacquireAsksTheSessionsRateThenTheAskedOneThenTheDevicesOwn)
{
    struct Case
    {
        const char* name;
        int sessionRate;
        // standardRequest decides whether requestedHz counts at all, and split makes the selection
        // a pair.
        bool standardRequest, split;
        double requestedHz, pairOpenHz, currentHz;
        juce::Array<double> rates;
        double target;
    };
    // Each row also holds rates that must lose. In the second, the asked 44100 beats the pair's
    // open 88200. In the fifth, 192000 is kept although it is above 96 kHz and missing from the
    // list. 50000 is not a standard rate, so the sixth takes 96000 from the list and passes over
    // 192000. The pair in the seventh ignores its current 44100 and takes 48000, since 176400 is
    // over the limit.
    const Case cases[] = {
        { "the session's rate wins", 48000, true, false, 44100.0, 88200.0, 192000.0, { 44100.0 }, 48000.0 },
        { "a standard rate asked of a pair", 0, true, true, 44100.0, 88200.0, 192000.0, {}, 44100.0 },
        { "an asked rate that is no standard request is not used", 0, false, false, 44100.0, 0.0, 48000.0, {}, 48000.0 },
        { "the dropout climb keeps the pair's open rate", 0, false, true, 0.0, 88200.0, 0.0, {}, 88200.0 },
        { "a single device stays at its own standard rate", 0, false, false, 0.0, 0.0, 192000.0, { 44100.0, 96000.0 }, 192000.0 },
        { "a single device at an odd rate: its highest up to 96 kHz", 0, false, false, 0.0, 0.0, 50000.0,
          { 44100.0, 96000.0, 192000.0 }, 96000.0 },
        { "a pair: its highest up to 96 kHz, not its current rate", 0, false, true, 0.0, 0.0, 44100.0,
          { 44100.0, 48000.0, 176400.0 }, 48000.0 },
        { "no rates known: 96 kHz", 0, false, false, 0.0, 0.0, 0.0, {}, 96000.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.sessionRate = c.sessionRate;
        wizardState.deviceSelection.split = c.split;
        devices.output.currentSampleRate = c.currentHz;
        devices.output.sampleRates = c.rates;
        Wizard::RatePanel::ReacquireFacts facts;
        facts.standardRateRequest = c.standardRequest;
        facts.requestedRateHz = c.requestedHz;
        facts.pairOpenRateHz = c.pairOpenHz;
        // The target is one of the given rates or the 96 kHz fallback, so an exact comparison of
        // doubles holds.
        EXPECT_EQ (panel->reacquireTargetRate (facts), c.target);
        host.take();
    }
}

TEST_F (RatePanelTest, NothingReleasedTellsThePageReadyOnceAndAUsersCheckSendsItAgain)
{
    // The second call finds the state unchanged and sends nothing, so two calls leave a single
    // "ready" line.
    panel->reacquire (false, 0.0, 0.0);
    panel->reacquire (false, 0.0, 0.0);
    EXPECT_EQ (host.take(), (std::vector<std::string> { readyState }));
    EXPECT_TRUE (devices.reopens.empty());

    const int generation = chain.generation;
    // Unlike a plain reacquire, the user's check takes a new snapshot first and sends "ready"
    // although that was the last state sent, so the user's action gets an answer.
    panel->userRateCheck (0.0);
    EXPECT_EQ (host.take(), (std::vector<std::string> { "snapshot", readyState }));
    EXPECT_EQ (chain.generation, generation + 1) << "the user's check moves the pair's reopen chain on";

    // Released but open again (the panel gave it back): the flags go and the page hears "ready".
    device.releasedForRatePanel = true;
    // The device still counts as open here, which is what keeps this reacquire away from the gate
    // and the reopen.
    device.deviceReleaseCause = 1;
    panel->reacquire (false, 0.0, 0.0);
    EXPECT_FALSE (device.releasedForRatePanel);
    EXPECT_EQ (device.deviceReleaseCause, 0);
    EXPECT_TRUE (host.take().empty()) << "ready was the state sent last";

    // While the driver's panel is being opened nothing is reopened, and the state is sent even as a repeat.
    device.driverPanelOpen = true;
    releasedWithoutDevice();
    panel->reacquire (true, 0.0, 0.0);
    panel->reacquire (true, 0.0, 0.0);
    // There is no "checking" and no "gate" line: with the driver's panel open, the host is not
    // even asked for the devices.
    EXPECT_EQ (host.take(), (std::vector<std::string> { releasedState, releasedState }));
    EXPECT_TRUE (devices.reopens.empty());
}

TEST_F (RatePanelTest, TheReleasedDeviceIsReopenedOnlyOnceTheDesktopHostsGateLetsItThrough)
{
    releasedWithoutDevice();
    host.sessionRate = 48000;
    panel->reacquire (false, 0.0, 0.0);
    // The page is told "checking" before the gate is asked, and the reopen waits for the gate's
    // callback however long that takes.
    EXPECT_EQ (host.take(), (std::vector<std::string> { checkingState, "gate" }));
    EXPECT_TRUE (devices.reopens.empty());

    host.gateProceed();
    EXPECT_EQ (devices.reopens, (std::vector<std::string> { "Interface A/Interface A at 48000" }));
    // The clock gate is given the same rate that the reopen asked for, here the session's 48000.
    EXPECT_EQ (clockGate.clockGateWantedRateHz, 48000.0);
    // The order matters: the rules are resolved before the device is opened, and the page hears
    // "ready" only after the channel counts and the rate info have been renewed for the reopened
    // device.
    EXPECT_EQ (host.take(), (std::vector<std::string> { "rules", "log WebWizard: Reacquired audio device after rate-change "
                                                                 "panel (target 48000 Hz)",
                                                        "relatch", "rateInfo(force)", readyState }));
    EXPECT_FALSE (device.releasedForRatePanel);
    EXPECT_EQ (device.deviceReleaseCause, 0);

    // The gate's refusal: nothing is opened, the page hears the failure as a refusal and the rate state.
    releasedWithoutDevice();
    // This begins a second gate, so the host now holds this attempt's callbacks and not the ones
    // already answered.
    panel->reacquire (false, 0.0, 0.0);
    host.take();
    host.gateRefused ("The desktop host keeps the devices.");
    const auto lines = host.take();
    ASSERT_EQ (lines.size(), 2u);
    // Parsed rather than compared as text because this payload carries a "refusal" flag besides
    // the usual three keys.
    const auto failed = juce::JSON::parse (juce::String (lines[0]).fromFirstOccurrenceOf ("{", true, false));
    EXPECT_EQ (failed["state"].toString(), "failed");
    EXPECT_EQ (failed["error"].toString(), "The desktop host keeps the devices.");
    EXPECT_TRUE ((bool) failed["refusal"]);
    EXPECT_TRUE ((bool) failed["released"]) << "still released for the panel";
    EXPECT_EQ (lines[1], "rateState(force)");
    // The one reopen is the earlier, successful one; the refusal added none.
    EXPECT_EQ (devices.reopens.size(), 1u);

    // A gate that answers after the panel is gone does nothing.
    releasedWithoutDevice();
    panel->reacquire (false, 0.0, 0.0);
    host.take();
    // The host still holds both callbacks after this, so they must find out that the panel is gone
    // before touching any of its state.
    panel.reset();
    host.gateProceed();
    host.gateRefused ("late");
    EXPECT_TRUE (host.take().empty());
    EXPECT_EQ (devices.reopens.size(), 1u);
}

TEST_F (RatePanelTest, AFailedReopenSaysWhetherItCouldNotSwitchBackOrNotReopen)
{
    // The escaped bytes are an em dash in UTF-8, so the text has to go through fromUTF8 below;
    // juce::String's plain constructor expects ASCII. The cause words in each case complete the
    // bracket.
    constexpr const char* failedLog = "log WebWizard: Reacquire after rate-change panel failed \xe2\x80\x94 busy [release cause "
                                      "at entry: ";
    struct Case
    {
        const char* name;
        int sessionRate, cause;
        std::string causeWords, alert;
    };
    // The "switch back" wording needs both a session rate and a release cause. 48000 with cause 1
    // gives "back to 48 kHz", while 44100 with cause 0 falls back to the plain "reopen" text, as
    // does cause 1 without a rate.
    const Case cases[] = {
        { "a session rate and a panel's release: back to the session's rate", 48000, 1,
          "released for a panel (none launched)]", "alert Audio device: Could not switch the audio device back to 48 kHz.\n\nbusy" },
        { "no session rate", 0, 1, "released for a panel (none launched)]", "alert Audio device: Could not reopen the audio device.\n\nbusy" },
        { "a session rate, released by nothing", 44100, 0, "none]", "alert Audio device: Could not reopen the audio device.\n\nbusy" },
    };
    devices.reopenError = "busy";
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        releasedWithoutDevice (c.cause);
        host.sessionRate = c.sessionRate;
        panel->forgetSentState();
        panel->reacquire (false, 0.0, 0.0);
        // Drops the "checking" and "gate" lines, so the list below starts with what the gate's
        // answer sets off.
        host.take();
        host.gateProceed();
        // Nothing is relatched and no rate info is sent after a failure. The alert comes last,
        // once the page has the failed state and the rate state.
        EXPECT_EQ (host.take(), (std::vector<std::string> {
                                    "rules", juce::String::fromUTF8 (failedLog).toStdString() + c.causeWords,
                                    R"(page onRatePanelDeviceState {"state": "failed", "released": true, "error": "busy"})",
                                    "rateState(force)", c.alert }));
        // Keeping the flag and the cause leaves the device marked as released, so a later
        // reacquire can try again.
        EXPECT_TRUE (device.releasedForRatePanel) << "a failed reopen leaves the device released";
        EXPECT_EQ (device.deviceReleaseCause, c.cause) << "the cause is a failed switch back only when the rate was off";
    }
}
} // namespace
} // namespace RezovErizo::Testing
