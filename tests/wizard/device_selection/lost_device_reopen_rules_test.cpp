// The desktop host's gate and the lost-device reopen on their own: which refusal a reopen the user
// asks for gets on which page, what the gate does with each surface while the desktop host keeps
// the devices, that a newer gate serial overtakes an older one (so that neither the older open nor
// its refusal runs, and a reopen waiting under it ends), and that the hold's answer for another
// flow serial is dropped. The hosts record every request; the handshake session answers when the
// test settles it; the device layer is the real one with nothing open.

#include "wizard/handshake/desktop_host_gate.h"
#include "wizard/device_selection/lost_device_reopen.h"

#include "support/temp_home.h"

#include "wizard/handshake/vasq_handshake_session.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/shell/wizard_pages.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using HoldState = Wizard::VasqHandshakeSession::HoldState;
using Outcome = Wizard::VasqHandshakeSession::Outcome;
using Surface = Wizard::VasqGateSurface;
using Wizard::HostPresence;
namespace Pages = Wizard::Pages;

// The refusal that is expected when the hold has failed and the session holds no message of its
// own.
const std::string defaultRefusal = "Your audio devices cannot be released, please restart the computer and try again. "
                                   "If the problem persists, please contact support";
// What remains as the reopen's error, for the page and the rate panel, when the selected input is
// gone.
const std::string checkConnection = "Check its connection, then try again.";

/** A handshake session whose release request stays in flight until the test settles it; the desktop
    host's presence is the test's. */
struct HeldSession final : Wizard::VasqHandshakeSession
{
    // Sends nothing, so the hold stays pending until the test calls `settleRelease`. This lets a
    // test act in between.
    void sendRelease() override {}
    HostPresence ownPresence() override { return presence; }
    HostPresence presence = HostPresence::running;
};

/** The gate's requests as lines: page events as JSON, the clock check's stop, the superseded reopen
    (which the reopen ends, when the test made one). */
struct RecordingGateHost final : Wizard::DesktopHostGateHost
{
    // Both hosts write into the same list, so the lines of the gate and of the reopen appear in
    // the order in which they really happened.
    explicit RecordingGateHost (std::vector<std::string>& sink) : calls (sink) {}

    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { calls.push_back (hostPageLine (event, payload)); }
    Wizard::VasqHandshakeSession& handshakeSession() override { return session; }
    void stopClockGateWindow (const char* reason) override { calls.push_back (std::string ("stopClock ") + reason); }
    // Passes the end on to the real reopen after recording it, so the panel line that the reopen
    // writes comes after the "endReopen" line.
    void endLostDeviceReopenUnopened (const juce::String& reason) override
    {
        calls.push_back ("endReopen " + reason.toStdString());
        if (reopen != nullptr)
            reopen->endUnopened (reason);
    }

    std::vector<std::string>& calls;
    HeldSession session;
    Wizard::LostDeviceReopen* reopen = nullptr;
};

/** The reopen's requests as lines; the page, the session rate and the pair are the test's. The rate
    panel's states read "panel <state>: <error>". */
struct RecordingReopenHost final : Wizard::LostDeviceReopenHost
{
    explicit RecordingReopenHost (std::vector<std::string>& sink) : calls (sink) {}

    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    int currentPage() const override { return page; }
    int sessionRateHz() const override { return 48000; }
    bool isTwoDevicePair() const override { return twoDevicePair; }
    void pushSessionRateState (bool) override { calls.push_back ("rateState"); }
    void pushSampleRateInfo (bool) override { calls.push_back ("rateInfo"); }
    void pushRatePanelDeviceState (const juce::String& state, const juce::String& error) override
    {
        calls.push_back ("panel " + state.toStdString() + ": " + error.toStdString());
    }
    // Recorded in the same form as the shorter call, so the expected lines don't depend on which
    // of the two the reopen uses.
    void pushRatePanelDeviceStateFull (const juce::String& state, const juce::String&, const juce::String& error, bool, bool,
                                       double) override
    {
        calls.push_back ("panel " + state.toStdString() + ": " + error.toStdString());
    }
    void refreshDeviceRateSnapshot() override { calls.push_back ("snapshot"); }
    void followSelection (const juce::String& inputName, const juce::String& outputName, const juce::String&,
                          const juce::String&, const juce::String&) override
    {
        calls.push_back ("follow " + inputName.toStdString() + "/" + outputName.toStdString());
    }
    void storeOpenDeviceInState() override { calls.push_back ("storeDevice"); }
    void relatchChannelCounts() override { calls.push_back ("relatch"); }

    std::vector<std::string>& calls;
    int page = Pages::sampleRateCheck;
    bool twoDevicePair = false;
};

/** The real device layer with nothing open unless the test says a device is; it records each open. */
struct ReopenDevices final : Wizard::WizardAudioDeviceManager
{
    ReopenDevices() : WizardAudioDeviceManager (nullptr) {}

    bool hasCurrentDevice() const override { return open; }
    // Records the names and answers with an error text instead of opening a device, so an open
    // that should not have happened shows up in `opens`.
    juce::String reinitialiseWithDevice (const juce::String& inputName, const juce::String& outputName, DeviceTopology, int, int,
                                         double, const juce::String&, bool) override
    {
        opens.push_back (inputName.toStdString() + "/" + outputName.toStdString());
        return "the test opens nothing";
    }

    bool open = false;
    std::vector<std::string> opens;
};

// Joins the real gate and the real reopen through recording hosts. The two need each other: the
// reopen asks the gate before it opens, and the gate ends a waiting reopen that was overtaken.
class LostDeviceReopenRules : public ::testing::Test
{
protected:
    LostDeviceReopenRules()
    {
        // Both sides have the same name, so the selection is a single device unless a test says
        // that it is a pair.
        wizardState.deviceSelection.inputDeviceName = "Interface A";
        wizardState.deviceSelection.outputDeviceName = "Interface A";
        // The reopen takes the gate in its constructor, so the gate's host can't be given the
        // reopen until both exist. In the constructor's body all members are built.
        gateHost.reopen = &reopen;
    }

    /** The selection as the rules left it: both sides listed under their names. */
    static Wizard::DeviceReopenRules::Resolution listed()
    {
        Wizard::DeviceReopenRules::Resolution r;
        r.inputName = r.outputName = "Interface A";
        return r;
    }

    /** The selection's input is gone: nothing can be opened as selected. */
    static Wizard::DeviceReopenRules::Resolution inputGone()
    {
        Wizard::DeviceReopenRules::Resolution r;
        r.incomplete = r.inputGone = true;
        r.outputName = "Interface A";
        return r;
    }

    /** No hold asked for and no answer awaited; the lease stays taken. */
    void resetSession()
    {
        // Callbacks left over from an earlier round would otherwise run when the next answer is
        // settled and add their lines to the wrong case.
        gateHost.session.holdState = HoldState::idle;
        gateHost.session.waitingCallbacks.clear();
        gateHost.session.presence = HostPresence::running;
    }

    /** The flow entered with the desktop host's answer to its hold still awaited. */
    void enterFlowPending()
    {
        // Entering the flow is what asks for the hold; it stays pending because the session sends
        // nothing. A failed ASSERT in here returns from this helper only, and the test that called
        // it carries on.
        gate.enterFlow (Pages::preflightChecklist);
        ASSERT_EQ (gateHost.session.holdState, HoldState::pending);
    }

    std::vector<std::string> take() { return std::exchange (calls, {}); }

    /** Only the lines that start with one of the prefixes, in order. */
    std::vector<std::string> takeStarting (std::initializer_list<const char*> prefixes)
    {
        // The lines that don't match are gone afterwards as well, because `take()` empties the
        // list. Anything else to be checked has to be among the prefixes of the same call.
        std::vector<std::string> kept;
        for (auto& line : take())
            for (const auto* prefix : prefixes)
                if (line.rfind (prefix, 0) == 0)
                {
                    kept.push_back (line);
                    // Keeps a line once, even if it starts with more than one of the prefixes.
                    break;
                }
        return kept;
    }

    // Members are built in this order. `calls` comes before the hosts that refer to it,
    // `sessionDevices` before the reference `device` into its state, and the gate before the
    // reopen that takes it.
    TempHome home;
    std::vector<std::string> calls;
    RecordingGateHost gateHost { calls };
    RecordingReopenHost reopenHost { calls };
    ReopenDevices devices;
    Wizard::WizardState wizardState;
    Wizard::SessionDevices sessionDevices;
    Wizard::DeviceRecovery recovery;
    Wizard::SelectionState selection;
    Wizard::DeviceState& device = sessionDevices.state();
    Wizard::DesktopHostGate gate { gateHost, sessionDevices, recovery.state(), "1.0.test" };
    Wizard::LostDeviceReopen reopen { reopenHost, devices, wizardState, device, recovery.state(), selection, gate };
};

TEST_F (LostDeviceReopenRules, AUsersReopenIsRefusedByPageAndDeviceStateAndThePanelIsToldOnlyOnTheRatePage)
{
    // Written only by a reopen that passed the checks of page and device state, so this line tells
    // the rows that went on from the refused ones.
    const std::string unlistedLine = "log WebWizard: lost-device reopen (user) - the selected device is still not listed (or "
                                     "was refused); nothing opened";
    struct Case
    {
        const char* name;
        int page;
        bool deviceOpen = false;
        bool twoDevicePair = false;
        bool driverPanelOpen = false;
        int releaseCause = 0; // 0: not released for a rate panel
        bool otherAttemptWaits = false;
        std::vector<std::string> expected; // a reopen that goes on ends unlisted here: its input is gone
    };
    // The user's reopen is allowed on the rate page for one device or a pair, and on the
    // measurement page for one device only. An open device, an open driver panel or a release for
    // a rate panel turns it away. Every row pushes the session's rate state, but the panel gets a
    // state on the rate page alone: "ready" if the device is open, "checking" if another attempt
    // waits, "failed" with the text if the device isn't listed.
    const Case cases[] = {
        { "the rate page, nothing open: it goes on", Pages::sampleRateCheck, false, false, false, 0, false,
          { unlistedLine, "rateState", "panel failed: " + checkConnection } },
        { "the rate page, the device open: refused, the panel is ready", Pages::sampleRateCheck, true, false, false, 0, false,
          { "rateState", "rateInfo", "panel ready: " } },
        { "the rate page, another attempt waits: the panel waits for it", Pages::sampleRateCheck, false, false, false, 0, true,
          { "rateState", "panel checking: " } },
        { "the measurement page, nothing open: it goes on without the panel", Pages::measurement, false, false, false, 0, false,
          { unlistedLine, "rateState" } },
        { "a page that reads no device rate: refused", Pages::welcome, false, false, false, 0, false, { "rateState" } },
        { "a two-device pair off the rate page: refused", Pages::measurement, false, true, false, 0, false, { "rateState" } },
        { "a two-device pair on the rate page: it goes on", Pages::sampleRateCheck, false, true, false, 0, false,
          { unlistedLine, "rateState", "panel failed: " + checkConnection } },
        { "the driver panel is open: refused", Pages::measurement, false, false, true, 0, false, { "rateState" } },
        { "released for a rate panel: refused", Pages::measurement, false, false, false, 1, false, { "rateState" } },
        { "released after a failed switch back: it goes on", Pages::measurement, false, false, false, 3, false,
          { unlistedLine, "rateState" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        reopenHost.page = c.page;
        reopenHost.twoDevicePair = c.twoDevicePair;
        devices.open = c.deviceOpen;
        device.driverPanelOpen = c.driverPanelOpen;
        // Causes 1 and 3 both set this flag, and yet only cause 1 refuses the reopen. The decision
        // therefore rests on the cause as well as on the flag.
        device.releasedForRatePanel = c.releaseCause != 0;
        device.deviceReleaseCause = c.releaseCause;
        auto& state = recovery.state();
        // Assigned in place, so the references that the gate and the reopen hold to this state
        // stay valid.
        state = {};
        state.reopenPending = c.otherAttemptWaits;

        // With the input gone, an attempt that passes the checks ends before the gate. That keeps
        // the serial at 0 and the list of opens empty in every row, whether it went on or not.
        const auto resolution = inputGone();
        reopen.attempt (true, &resolution);

        EXPECT_EQ (take(), c.expected);
        const bool wentOn = ! c.expected.empty() && c.expected.front() == unlistedLine;
        // A refused attempt leaves no error text behind; only one that went on and found the
        // device missing stores it.
        EXPECT_EQ (state.lostReopenError.toStdString(), wentOn ? checkConnection : std::string());
        // The attempt neither ends nor replaces one that already waits. It marks the rate page as
        // the place where the waiting one is to be shown, which is why the next flag follows the
        // same case.
        EXPECT_EQ (state.reopenPending, c.otherAttemptWaits);
        EXPECT_EQ (state.reopenOnSampleRateCheck, c.otherAttemptWaits);
        EXPECT_EQ (state.reopenSerial, 0) << "no attempt reached the gate";
    }
    EXPECT_TRUE (devices.opens.empty());
}

TEST_F (LostDeviceReopenRules, ANewerGateSerialOvertakesAnOlderOneAndEndsTheReopenWaitingUnderIt)
{
    struct Case
    {
        const char* name;
        Outcome answer;
        std::vector<std::string> afterAnswer; // what the answer runs, of the gate's callbacks and the panel
    };
    // The failed state appears twice in the refused row: once for the flow that waits for its
    // hold, and once because the waiting selection is refused and shows its refusal before its
    // callback runs. When the hold is released, the selection just proceeds after the "complete"
    // state.
    const Case cases[] = {
        { "released", Outcome { true, {}, {}, true, {} }, { "page onVasqHoldState {\"state\": \"complete\"}", "newer proceeds" } },
        { "refused", Outcome { false, "Held by the desktop host.", "busy", true, "insert" },
          { "page onVasqHoldState {\"state\": \"failed\", \"message\": \"Held by the desktop host.\"}",
            "page onVasqHoldState {\"state\": \"failed\", \"message\": \"Held by the desktop host.\"}",
            "newer refused: Held by the desktop host." } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        resetSession();
        // Resets the state in place, serials included, so each round counts from the start and the
        // fixture's reference `device` stays valid.
        sessionDevices.state() = {};
        recovery.state() = {};
        reopenHost.page = Pages::sampleRateCheck;
        enterFlowPending();

        const auto resolution = listed();
        // The selection is listed and the hold is pending, so this attempt passes its own checks
        // and gets as far as the gate, where it waits for the answer.
        reopen.attempt (true, &resolution);
        auto& state = recovery.state();
        ASSERT_TRUE (state.reopenPending);
        EXPECT_EQ (state.reopenHoldGeneration, device.holdGeneration) << "it waits at the gate";
        EXPECT_TRUE (reopen.pending());
        // Drops the lines of entering the flow and of starting the reopen; what follows belongs to
        // the newer open.
        take();

        // A device selection opens meanwhile: the reopen's gate serial is no longer the newest.
        gate.begin (
            Surface::deviceSelection, [this] { calls.push_back ("newer proceeds"); },
            [this] (const juce::String& text) { calls.push_back ("newer refused: " + text.toStdString()); });
        // The newer open first stops the clock check and then ends the overtaken reopen, which in
        // turn resets its panel. The panel's error is empty, because the reopen was replaced and
        // did not fail on its device.
        EXPECT_EQ (takeStarting ({ "endReopen", "panel", "stopClock" }),
                   (std::vector<std::string> { "stopClock a new device open",
                                               "endReopen a lost-device reopen waiting on Tessaly Desktop was superseded",
                                               "panel failed: " }));
        EXPECT_FALSE (state.reopenPending);
        EXPECT_FALSE (reopen.pending());

        // The answer reaches whatever still waits in the session, the older reopen's callback
        // included. That one has to see that its serial is no longer the newest and do nothing:
        // another "panel" or "endReopen" line would break the comparison.
        gateHost.session.settleRelease (c.answer.ok ? HoldState::held : HoldState::failed, c.answer);
        EXPECT_EQ (takeStarting ({ "page onVasqHoldState", "newer", "panel", "endReopen" }), c.afterAnswer);
        EXPECT_TRUE (devices.opens.empty()) << "the older reopen never opened";
    }
}

TEST_F (LostDeviceReopenRules, TheGateRefusesWhileTheHoldFailedAndShowsItExceptForTheAutomaticReopen)
{
    const std::string failedState = "page onVasqHoldState {\"state\": \"failed\", \"message\": \"" + defaultRefusal + "\"}";
    struct Case
    {
        const char* name;
        Surface surface;
        HostPresence presence;
        std::vector<std::string> expected;
    };
    // A failed hold refuses at once while the desktop host runs, since it still keeps the devices.
    // The page is shown the failure for opens the user is waiting for, but not for the automatic
    // reopen, which nobody asked for; its refusal callback still runs. In the last row the hold is
    // failed too, but the host has quit, so the open proceeds.
    const Case cases[] = {
        { "the selection while the host runs", Surface::deviceSelection, HostPresence::running,
          { failedState, "refused: " + defaultRefusal } },
        { "the reacquire while the host runs", Surface::ratePanelReacquire, HostPresence::running,
          { failedState, "refused: " + defaultRefusal } },
        { "the user's reopen while the host runs", Surface::lostDeviceRetry, HostPresence::running,
          { failedState, "refused: " + defaultRefusal } },
        { "the automatic reopen while the host runs: not shown", Surface::lostDeviceRecovery, HostPresence::running,
          { "refused: " + defaultRefusal } },
        { "the host has quit since: the open goes on", Surface::deviceSelection, HostPresence::notRunning, { "proceeds" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Set directly instead of through a request and its answer, so there is no message from
        // the host and the default refusal is what has to appear.
        gateHost.session.holdState = HoldState::failed;
        gateHost.session.presence = c.presence;
        gate.begin (
            c.surface, [this] { calls.push_back ("proceeds"); },
            [this] (const juce::String& text) { calls.push_back ("refused: " + text.toStdString()); });
        // `begin` calls one of the two callbacks before it returns here, so the result can be read
        // right away. Other lines, such as logs, are left out.
        EXPECT_EQ (takeStarting ({ "page", "proceeds", "refused" }), c.expected);
    }
}

TEST_F (LostDeviceReopenRules, TheHoldsAnswerForAnotherFlowSerialIsDroppedWithTheWorkDeferredUntilIt)
{
    struct Case
    {
        const char* name;
        bool flowLeftMeanwhile;
        bool ok;
        std::vector<std::string> expected;
    };
    // A valid answer runs the deferred work first and then shows the state, and it does so for a
    // refusal too: the work waits for an answer, not for a release.
    const Case cases[] = {
        { "released for this flow", false, true, { "deferred", "page onVasqHoldState {\"state\": \"complete\"}" } },
        { "refused for this flow", false, false,
          { "deferred", "page onVasqHoldState {\"state\": \"failed\", \"message\": \"No release.\"}" } },
        { "released after the flow was left", true, true, {} },
        { "refused after the flow was left", true, false, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        resetSession();
        sessionDevices.state() = {};
        enterFlowPending();
        device.deferredActions.push_back ([this] { calls.push_back ("deferred"); });
        // Raises the serial without going through the gate, so no other clean-up takes place.
        // Whatever is dropped afterwards is dropped because the serials differ.
        if (c.flowLeftMeanwhile)
            ++device.flowGeneration;
        // Entering the flow has pushed lines of its own; without this they would be counted as
        // part of the answer.
        take();

        gateHost.session.settleRelease (c.ok ? HoldState::held : HoldState::failed,
                                        Outcome { c.ok, c.ok ? "" : "No release.", "refused", true, {} });
        EXPECT_EQ (takeStarting ({ "deferred", "page" }), c.expected);
        // An answer for the current flow empties the queue. A dropped one leaves the single action
        // where it was, unrun.
        EXPECT_EQ (device.deferredActions.size(), c.flowLeftMeanwhile ? 1u : 0u) << "a dropped answer runs none of it";
    }
}
} // namespace
} // namespace RezovErizo::Testing
