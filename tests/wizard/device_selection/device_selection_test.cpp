// The device selection on its own: the rate an open asks for, a list refresh held while the desktop
// host's hold is pending, selections whose devices are not listed (refused before any open and
// before the gate), a side that opens without channels, and the selection record following what a
// reopen left open, with a host that records every request and the real device layer with nothing
// open.

#include "wizard/device_selection/device_selection.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/shell/wizard_pages.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
namespace Pages = Wizard::Pages;

/** Records every request, in order, as one line each (page events by name, their payloads kept;
    telemetry by event and phase); the page, the session rate and the desktop host's hold are the
    test's. The gate is never answered: a request of it is only recorded. */
struct RecordingSelectionHost final : Wizard::DeviceSelectionHost
{
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    // The event's name goes into `calls` and its payload into `payloads`, so `payloads[0]` is the
    // first page event since the last `take()`, whatever log or telemetry lines were recorded
    // before it.
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        calls.push_back ("page " + event.toStdString());
        payloads.push_back (payload);
    }
    int currentPage() const override { return page; }
    int sessionRateHz() const override { return sessionRate; }
    bool desktopHostHoldPending() const override { return holdPending; }
    // Both callbacks are dropped, so no work behind the gate runs in these tests. A selection that
    // gets as far as the gate leaves a "gate" line, which the exact comparisons of `calls` would
    // catch.
    void beginSelectionGate (std::function<void()>, std::function<void (const juce::String&)>) override { calls.push_back ("gate"); }
    bool resumeOrForkActive() const override { return false; }
    void resetSpeakerGroups() override { calls.push_back ("resetSpeakerGroups"); }
    void pushClockGateState (const juce::String& state) override { calls.push_back ("clockState " + state.toStdString()); }
    void setClockGateWantedRate (double rateHz) override { calls.push_back ("wantedRate " + juce::String (rateHz).toStdString()); }
    void runClockGateHolding (const juce::var&) override { calls.push_back ("clockGate"); }
    void postPairReentry (double rateHz) override { calls.push_back ("reentry " + juce::String (rateHz).toStdString()); }
    // No common rates are offered and both flags keep the value the caller gave them.
    std::vector<double> commonSampleRates (bool&, bool&) override { return {}; }
    // The text comes back unchanged, so an expected error can be compared with what the selection
    // itself composed.
    juce::String describePairOpenFailure (const juce::String& text, int, double*, bool*) override { return text; }
    void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String&,
                                   const juce::var& extra, bool) override
    {
        calls.push_back ("telemetry " + event.toStdString() + "/" + phase.toStdString());
        // The `extra` values are indexed by telemetry event alone, separately from `calls` and
        // `payloads`.
        reports.push_back (extra);
    }

    // Hands over the lines and empties payloads and reports with them, so that indexes start at 0
    // again for the next step. Payloads and reports therefore have to be checked before this is
    // called.
    std::vector<std::string> take()
    {
        payloads.clear();
        reports.clear();
        return std::exchange (calls, {});
    }

    std::vector<std::string> calls;
    std::vector<juce::var> payloads, reports;
    int page = 2;
    // 0 stands for a session without a rate; the rate asked for by the open is then what counts.
    int sessionRate = 0;
    bool holdPending = false;
};

/** Counts the selection changes the wizard state announces. */
struct SelectionListener final : Wizard::WizardState::Listener
{
    void selectionChanged() override { ++changes; }
    int changes = 0;
};

// The device layer is the real one, so the token has to be one that no machine running the tests
// could list.
constexpr const char* unlisted = "uid-of-a-device-nobody-has";
const std::string inputNotConnected = "The input device is not connected. Check its connection, then try again.";

// `selection` takes references to the members above it, so it is declared last: it is built after
// them and destroyed before them. It sits in a `unique_ptr` so that a test can destroy it early
// while the state it queued work in lives on. `timing` is a reference into `sessionTiming` and has
// to follow it.
class DeviceSelectionTest : public ::testing::Test
{
protected:
    RecordingSelectionHost host;
    Wizard::WizardAudioDeviceManager devices { nullptr };
    Wizard::WizardState wizardState;
    Wizard::DeviceState device;
    Wizard::SessionTiming sessionTiming;
    Wizard::TimingState& timing = sessionTiming.state(); // the cases' checks
    Wizard::PairReopenChain chain;
    std::unique_ptr<Wizard::DeviceSelection> selection =
        std::make_unique<Wizard::DeviceSelection> (host, devices, wizardState, device, sessionTiming, chain, nullptr);
};

TEST_F (DeviceSelectionTest, AnOpenAsksTheSessionsRateElseAStandardRateAskedElseLeavesItToTheDevice)
{
    struct Case
    {
        const char* name;
        int sessionRate;
        double requested, expected;
    };
    // A result of 0.0 means that no rate is asked for. 44100.4 is 0.4 away from 44100, inside the
    // half hertz, and is returned as given rather than rounded to 44100; 50000 is near no standard
    // rate and becomes 0.0. The NaN and infinity rows guard the comparison itself, since each
    // comparison of NaN with `<` or `>` is false.
    const Case cases[] = {
        { "the session's rate wins over the asked one", 48000, 96000.0, 48000.0 },
        { "a standard rate asked", 0, 88200.0, 88200.0 },
        { "a rate within half a hertz of a standard one", 0, 44100.4, 44100.4 },
        { "an odd rate asked", 0, 50000.0, 0.0 },
        { "nothing asked", 0, 0.0, 0.0 },
        { "a negative rate", 0, -48000.0, 0.0 },
        { "not a number", 0, std::numeric_limits<double>::quiet_NaN(), 0.0 },
        { "infinity", 0, std::numeric_limits<double>::infinity(), 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.sessionRate = c.sessionRate;
        EXPECT_EQ (selection->openRateFor (c.requested), c.expected);
    }
}

TEST_F (DeviceSelectionTest, AListRefreshWaitsForTheDesktopHostsHoldOnlyOnTheResumePagesInsideTheFlow)
{
    struct Case
    {
        const char* name;
        int page;
        bool flowEntered, holdPending, deferred;
    };
    // Deferral needs three things at once: one of the two resume pages, the flow entered, and the
    // hold pending. The first two rows have them all; each of the other rows takes away exactly
    // one and expects the refresh to run straight away.
    const Case cases[] = {
        { "previous measurements, hold pending", Pages::previousMeasurements, true, true, true },
        { "resume or fork, hold pending", Pages::resumeFork, true, true, true },
        { "another page", Pages::sampleRateCheck, true, true, false },
        { "outside the flow", Pages::previousMeasurements, false, true, false },
        { "the hold answered", Pages::resumeFork, true, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The queue's exact size is checked below, so it has to start empty in each case.
        device.deferredActions.clear();
        device.vasqFlowEntered = c.flowEntered;
        host.page = c.page;
        host.holdPending = c.holdPending;
        // The single-device list is asked for first and the split list second. The order check
        // further down relies on this.
        for (const bool split : { false, true })
        {
            split ? selection->refreshSplitDevices() : selection->refreshDevices();
            const auto lines = host.take();
            const std::string event = split ? "page onSplitDevicesLoaded" : "page onDevicesLoaded";
            // A deferred refresh may record nothing at all, not even a log line. One that runs may
            // log other things first, but the list event has to be its last line.
            EXPECT_EQ (lines.empty(), c.deferred);
            if (! c.deferred)
            {
                // `back()` on an empty vector is undefined, so the test stops here if nothing was
                // recorded.
                ASSERT_FALSE (lines.empty());
                EXPECT_EQ (lines.back(), event);
            }
        }
        // One queued action for each of the two refreshes; a refresh that ran at once leaves none
        // behind.
        ASSERT_EQ (device.deferredActions.size(), c.deferred ? 2u : 0u);
        if (! c.deferred)
            continue;

        // Once the hold is answered the refreshes run in their order.
        host.holdPending = false;
        // The hold is marked as answered first, because a refresh called while it is pending is
        // put off again. The queue is moved out before the loop so that an action that queues more
        // work can't invalidate the iteration.
        auto queued = std::exchange (device.deferredActions, {});
        for (auto& action : queued)
            action();
        auto lines = host.take();
        // `rfind` with position 0 matches only at the start of the line, so this drops log and
        // other lines and leaves the page events, whose order is then compared.
        std::erase_if (lines, [] (const std::string& line) { return line.rfind ("page ", 0) != 0; });
        EXPECT_EQ (lines, (std::vector<std::string> { "page onDevicesLoaded", "page onSplitDevicesLoaded" }));
    }

    // A refresh queued by a selection that is gone does nothing when the hold is answered.
    device.deferredActions.clear();
    device.vasqFlowEntered = true;
    host.page = Pages::resumeFork;
    host.holdPending = true;
    selection->refreshDevices();
    // The queue belongs to `device`, which outlives the selection, so the queued action is still
    // there after its owner is destroyed. It has to notice that by itself before it touches the
    // selection.
    selection.reset();
    for (auto& action : std::exchange (device.deferredActions, {}))
        action();
    // Nothing was taken since the refresh was queued, so this covers both the deferral and the
    // late run of the action.
    EXPECT_TRUE (host.take().empty());
}

// The name and text of a lost device wait in the selection's state until a list is next sent. The
// refresh then ends with `onSelectedDeviceLost`, whose payload carries the device list too, so the
// page gets the report and the list in one event.
TEST_F (DeviceSelectionTest, APendingLostDeviceReportGoesWithTheNextList)
{
    selection->state().pendingLostDeviceName = "Interface B";
    selection->state().pendingLostDeviceText = "Interface B is not connected.";
    selection->refreshDevices();
    ASSERT_FALSE (host.calls.empty());
    EXPECT_EQ (host.calls.back(), "page onSelectedDeviceLost");
    // The last payload belongs to the last line of `calls`, because that line was just checked to
    // be a page event.
    const auto lost = host.payloads.back();
    EXPECT_EQ (lost["name"].toString(), "Interface B");
    EXPECT_EQ (lost["text"].toString(), "Interface B is not connected.");
    EXPECT_TRUE (lost.hasProperty ("devices"));
}

// Each step compares the complete list of requests. That is how the test shows that the gate, the
// clock gate and a reopen were not asked for: any of them would add a line.
TEST_F (DeviceSelectionTest, ADeviceThatIsNotListedIsRefusedBeforeTheGateAndBeforeAnyOpen)
{
    // The single device.
    selection->selectDevice (unlisted, 48000.0);
    EXPECT_EQ (host.calls, (std::vector<std::string> {
                               "log? WebWizard: Device selection failed: The device is not connected. Check its connection, "
                               "then try again.",
                               "telemetry device_open/open_failed", "page onDeviceSelected" }));
    EXPECT_TRUE ((bool) host.reports[0]["opened_nothing"]);
    EXPECT_FALSE ((bool) host.payloads[0]["success"]);
    EXPECT_TRUE (selection->state().selectedDeviceToken.isEmpty()) << "an unresolved token is not remembered";
    host.take();

    // The split pair's input alone, without its output: validated, nothing opened.
    selection->selectSplitDevices (unlisted, {}, 0.0);
    // Validating the input alone sends a different event from a full pair selection and no
    // telemetry, because no open was attempted.
    EXPECT_EQ (host.calls, (std::vector<std::string> { "page onSplitInputValidated" }));
    EXPECT_FALSE ((bool) host.payloads[0]["success"]);
    EXPECT_EQ (host.payloads[0]["error"].toString().toStdString(), inputNotConnected);
    host.take();

    // No input token at all.
    selection->selectSplitDevices ({}, unlisted, 0.0);
    // The message holds a dash outside ASCII, written as its three UTF-8 bytes. `fromUTF8` decodes
    // them as such, whereas the plain `const char*` constructor of `juce::String` expects ASCII.
    EXPECT_EQ (host.calls, (std::vector<std::string> {
                               juce::String::fromUTF8 ("log? WebWizard: selectSplitDevices called with no input token "
                                                       "\xe2\x80\x94 ignoring")
                                   .toStdString(),
                               "page onSplitInputValidated" }));
    EXPECT_EQ (host.payloads[0]["error"].toString(), "No input device was given.");
    host.take();

    // Both tokens: the pair is refused by its missing side, and the clock gate is not asked for a rate.
    wizardState.deviceSelection.inputDeviceName = "Kept";
    selection->selectSplitDevices (unlisted, unlisted, 48000.0);
    // Neither side is listed, and the error names the input: the text is the same as for the input
    // alone. The event and the telemetry name are those of a pair.
    EXPECT_EQ (host.calls, (std::vector<std::string> { "log? WebWizard: Split device selection failed: " + inputNotConnected,
                                                       "telemetry device_pair/open_failed", "page onSplitDevicesSelected" }));
    EXPECT_EQ (host.payloads[0]["error"].toString().toStdString(), inputNotConnected);
    // The wizard's record still holds the earlier selection ("Kept"), so the report must not
    // present it as describing this failed open.
    EXPECT_FALSE ((bool) host.reports[0]["record_is_this_open"]);
    EXPECT_EQ (wizardState.deviceSelection.inputDeviceName, "Kept") << "the record is not touched";
    EXPECT_TRUE (timing.lastSplitInputName.isEmpty()) << "nothing to select again";
}

TEST_F (DeviceSelectionTest, ASideThatOpensWithoutChannelsIsThatSidesFailure)
{
    struct Case
    {
        const char* name;
        int inputs, outputs;
        const char* error; // empty: no failure
    };
    // The input is looked at before the output, so with 0 and 0 the error names "Mic", not
    // "Speakers". An empty error means that both sides can be used.
    const Case cases[] = {
        { "both sides have channels", 2, 8, "" },
        { "no inputs", 0, 8, "The input device \"Mic\" opened with no audio channels." },
        { "no outputs", 2, 0, "The output device \"Speakers\" opened with no audio channels." },
        { "neither: the input is named", 0, 0, "The input device \"Mic\" opened with no audio channels." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // 5 differs from each channel count in the table and from 0. A count that was kept can
        // therefore be told from one that was overwritten or cleared.
        wizardState.deviceSelection.inputChannelCount = 5;
        wizardState.deviceSelection.outputChannelCount = 5;
        const auto error = selection->checkOpenedChannels (c.inputs, c.outputs, "Mic", "Speakers");
        EXPECT_EQ (error, c.error);
        const bool failed = error.isNotEmpty();
        EXPECT_EQ (wizardState.deviceSelection.inputChannelCount, failed ? 0 : 5) << "the counts go with the failed open";
        // `take()` counts the lines and also empties them for the next case. A success records
        // nothing.
        EXPECT_EQ (host.take().size(), failed ? 1u : 0u) << "one warning per failure";
    }
}

TEST_F (DeviceSelectionTest, TheRecordFollowsWhatIsOpenAndItsNameFollowsOnlyWhenItWasTheComposedOne)
{
    struct Case
    {
        const char* name;
        bool split;
        const char* deviceName;
        const char* newInput;
        const char* newOutput;
        const char* expectedName;
        const char* expectedId; // the page's id of the selection
    };
    // An empty new name means that side did not move. In the third row the name equals "Old In +
    // Old Out", the composed form, so it is composed again as "New In + Old Out". "Studio" differs
    // from that form and stays, although both sides moved. With one device the name is the
    // output's, so it doesn't change when only the input moved.
    const Case cases[] = {
        { "one device: its name is the output's", false, "Old", "New In", "New Out", "New Out", "tok" },
        { "one device, only the input moved", false, "Old Out", "New In", "", "Old Out", "tok" },
        { "a pair under its composed name", true, "Old In + Old Out", "New In", "", "New In + Old Out", "" },
        { "a pair the user named", true, "Studio", "New In", "New Out", "Studio", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SelectionListener listener;
        // The wizard state keeps a plain pointer to a listener that lives for one round of the
        // loop. It has to be removed at the end of the round, before the listener goes out of
        // scope.
        wizardState.listeners = { &listener };
        auto& record = wizardState.deviceSelection;
        record.split = c.split;
        record.deviceName = c.deviceName;
        record.inputDeviceName = "Old In";
        record.outputDeviceName = "Old Out";
        // The token is set for pairs as well, so the empty id expected for them comes from the
        // pair itself and not from a missing token.
        selection->state().selectedDeviceToken = "tok";

        selection->followSelection (c.newInput, c.newOutput, "reopen", {}, {});
        EXPECT_EQ (record.deviceName, c.expectedName);
        EXPECT_EQ (record.inputDeviceName, juce::String (c.newInput).isEmpty() ? "Old In" : c.newInput);
        EXPECT_EQ (record.outputDeviceName, juce::String (c.newOutput).isEmpty() ? "Old Out" : c.newOutput);
        // One announcement per call, also when both sides and the name change together.
        EXPECT_EQ (listener.changes, 1);
        // The first line is not compared; the second must be the page event. Its payload still has
        // index 0, as payloads count page events alone.
        ASSERT_EQ (host.calls.size(), 2u);
        EXPECT_EQ (host.calls[1], "page onSelectionFollowed");
        EXPECT_EQ (host.payloads[0]["id"].toString(), c.expectedId);
        EXPECT_EQ (host.payloads[0]["name"].toString(), c.expectedName);
        EXPECT_FALSE (host.payloads[0].hasProperty ("inputId")) << "no identifiers given, none sent";
        host.take();
        wizardState.listeners.clear();
    }
}
} // namespace
} // namespace RezovErizo::Testing
