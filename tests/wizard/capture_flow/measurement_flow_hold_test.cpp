// The measurement flow's hold on its own: which hold state the page is told for each state of the
// desktop host's session, what a retry does, and what a cancel refuses and what it drops, with a
// host that records every request and a handshake session whose state the test sets.

#include "wizard/capture_flow/measurement_flow_hold.h"

#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "wizard/handshake/vasq_handshake_session.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "../session_files/quiet_files_host.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using HoldState = Wizard::VasqHandshakeSession::HoldState;

const std::string failedLine = "hold failed: Your audio devices cannot be released, please restart the computer and try again. "
                               "If the problem persists, please contact support";

/** A handshake session whose presence the test sets; it counts the flow-exit releases. */
struct SetSession final : Wizard::VasqHandshakeSession
{
    void releaseForFlowExit() override { ++releases; }
    Wizard::HostPresence ownPresence() override { return presence; }
    Wizard::HostPresence presence = Wizard::HostPresence::running;
    int releases = 0;
};

/** Records every request as one line: hold states as "hold <state>" (with ": message" when it has
    one), the flow's entries with their page, the fresh session's steps by name. */
struct RecordingHoldHost final : Wizard::MeasurementFlowHoldHost
{
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    int currentPage() const override { return page; }
    Wizard::VasqHandshakeSession& handshakeSession() override { return session; }
    void enterFlow (int entryPage) override { calls.push_back ("enter " + std::to_string (entryPage)); }
    void pushHoldState (const char* state, const juce::String& message) override
    {
        calls.push_back (std::string ("hold ") + state + (message.isEmpty() ? "" : ": " + message.toStdString()));
    }
    void endLostDeviceReopenUnopened (const juce::String& reason) override { calls.push_back ("endReopen " + reason.toStdString()); }
    void resetCaptureModeForFreshSession() override { calls.push_back ("captureMode"); }
    void clearStoredSpeakerBookkeeping() override { calls.push_back ("speakerBookkeeping"); }
    void discardPendingTakes() override { calls.push_back ("discardTakes"); }
    void freeCaptureScratchWhenIdle() override { calls.push_back ("freeScratch"); }
    void clearCrossSessionOffset() override { calls.push_back ("clearOffset"); }
    void invalidateLeftTimingReference (const juce::String&) override { calls.push_back ("invalidateLeft"); }
    void dropPreviousMeasurementCaptures() override { calls.push_back ("dropCaptures"); }
    void clearSessionSampleRate (const char* reason) override { calls.push_back (std::string ("clearRate ") + reason); }
    void cancelArrivalsHydration() override { calls.push_back ("cancelArrivals"); }
    void rewriteSidecarsWithNextCapture() override { calls.push_back ("rewriteSidecars"); }
    void pushSessionRateState() override { calls.push_back ("rateState"); }

    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    SetSession session;
    int page = 7;
};

class MeasurementFlowHoldRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runOnMessageThread ([this] {
            auth = std::make_unique<Wizard::AuthenticationService>();
            files = std::make_unique<Wizard::SessionFiles> (filesHost, *auth, nullptr, nullptr);
            hold = std::make_unique<Wizard::MeasurementFlowHold> (host, devices, recovery.state(), *files, timing);
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            hold.reset();
            files.reset();
            auth.reset();
        });
    }

    void onHold (const std::function<void (Wizard::MeasurementFlowHold&)>& work)
    {
        runOnMessageThread ([&] { work (*hold); });
    }

    TempHome home;
    QuietFilesHost filesHost;
    RecordingHoldHost host;
    Wizard::SessionDevices devices;
    Wizard::DeviceRecovery recovery;
    Wizard::SessionTiming timing;
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::SessionFiles> files;
    std::unique_ptr<Wizard::MeasurementFlowHold> hold;
};

TEST_F (MeasurementFlowHoldRules, TheHoldStateThePageIsToldAndWhatARetryDoes)
{
    struct Case
    {
        const char* name;
        bool entered;
        HoldState state;
        bool busy;
        Wizard::HostPresence presence;
        std::string reported;           // what entering again (or a report) tells the page
        std::vector<std::string> retry; // what a retry does
    };
    const auto running = Wizard::HostPresence::running;
    const Case cases[] = {
        { "outside the flow nothing is held", false, HoldState::held, false, running, "hold none", { "hold none" } },
        { "idle: cancelled, a retry enters again at the entry page", true, HoldState::idle, false, running, "hold cancelled", { "enter 3" } },
        { "pending", true, HoldState::pending, false, running, "hold pending", { "hold pending" } },
        { "pending while busy", true, HoldState::pending, true, running, "hold busy", { "hold busy" } },
        { "held", true, HoldState::held, false, running, "hold complete", { "hold complete" } },
        { "not needed", true, HoldState::notNeeded, false, running, "hold complete", { "hold complete" } },
        { "shutting down", true, HoldState::shutDown, false, running, "hold complete", { "hold complete" } },
        { "refused by a running host", true, HoldState::failed, false, running, failedLine, { failedLine } },
        { "refused with the presence unknown", true, HoldState::failed, false, Wizard::HostPresence::unknown, failedLine, { failedLine } },
        { "refused, and the host is gone since", true, HoldState::failed, false, Wizard::HostPresence::notRunning, "hold complete",
          { "hold complete" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        devices.state().vasqFlowEntered = c.entered;
        devices.state().flowEntryPage = 3;
        host.session.holdState = c.state;
        host.session.busy = c.busy;
        host.session.presence = c.presence;

        onHold ([] (auto& h) { h.nativeEnterMeasurementFlow ({}, [] (juce::var) {}); });
        EXPECT_EQ (host.take(), (std::vector<std::string> { c.entered ? c.reported : "enter 7" }));
        onHold ([] (auto& h) { h.reportHoldState(); });
        EXPECT_EQ (host.take(), (std::vector<std::string> { c.reported }));
        onHold ([] (auto& h) { h.nativeRetryVasqHold ({}, [] (juce::var) {}); });
        EXPECT_EQ (host.take(), c.retry);
        EXPECT_EQ (host.session.releases, 0);
    }
}

TEST_F (MeasurementFlowHoldRules, ACancelActsOnlyOnAPendingHoldAndDropsTheDeferredWorkUnrun)
{
    constexpr const char* cancelled = "log WebWizard: the Vasq hold was cancelled on the page (busy) - released, the flow stays entered";
    constexpr const char* superseded = "endReopen a lost-device reopen waiting on Tessaly Desktop was superseded";
    struct Case
    {
        const char* name;
        bool entered;
        HoldState state;
        bool reopenPending;
        int reopenHoldGeneration; // the hold generation the reopen waits on; 0: none
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        { "outside the flow", false, HoldState::pending, false, 0, {} },
        { "a hold already held", true, HoldState::held, false, 0, {} },
        { "a refused hold", true, HoldState::failed, false, 0, {} },
        { "a pending hold", true, HoldState::pending, false, 0, { cancelled, "hold cancelled" } },
        { "a reopen waiting on an older hold is superseded", true, HoldState::pending, true, 4,
          { superseded, cancelled, "hold cancelled" } },
        { "a reopen waiting on the raised generation stays", true, HoldState::pending, true, 6, { cancelled, "hold cancelled" } },
        { "no reopen waits on a hold", true, HoldState::pending, true, 0, { cancelled, "hold cancelled" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto& device = devices.state();
        device.vasqFlowEntered = c.entered;
        device.holdGeneration = 5;
        device.deferredActions.clear();
        int ran = 0;
        device.deferredActions.push_back ([&ran] { ++ran; });
        device.deferredActions.push_back ([&ran] { ++ran; });
        recovery.state().reopenPending = c.reopenPending;
        recovery.state().reopenHoldGeneration = c.reopenHoldGeneration;
        host.session.holdState = c.state;
        host.session.releases = 0;

        onHold ([] (auto& h) { h.nativeCancelVasqHold ({}, [] (juce::var) {}); });
        EXPECT_EQ (host.take(), c.calls);
        const bool acted = ! c.calls.empty();
        EXPECT_EQ (device.holdGeneration, acted ? 6 : 5);
        EXPECT_EQ (device.deferredActions.size(), acted ? 0u : 2u);
        EXPECT_EQ (host.session.releases, acted ? 1 : 0);
        EXPECT_TRUE (device.vasqFlowEntered == c.entered) << "the flow stays entered";
        EXPECT_EQ (ran, 0) << "deferred work never runs on a cancel";
    }
}

TEST_F (MeasurementFlowHoldRules, AFreshSessionResetsInOrderAndForgetsTheLastMeasurementsState)
{
    devices.state().leftPinChannel = 2;
    devices.state().rightPinChannel = 3;
    timing.state().canonicalLeftReferenceHeld = true;
    timing.state().canonicalTimingReference = juce::JSON::parse (R"({"canonical": {"reference": 1.0}})");
    runOnMessageThread ([&] {
        files->state().positionArrivals.add (juce::var (1));
        files->state().geoArrivals.add (juce::var (2));
    });
    int generation = 0;
    runOnMessageThread ([&] { generation = files->state().envelopeHydrateGeneration; });

    onHold ([] (auto& h) { h.nativeStartFreshMeasurementSession ({}, [] (juce::var) {}); });
    EXPECT_EQ (host.take(), (std::vector<std::string> { "captureMode", "speakerBookkeeping", "discardTakes", "freeScratch",
                                                        "clearOffset", "invalidateLeft", "dropCaptures",
                                                        "clearRate a new measurement was started", "cancelArrivals",
                                                        "rewriteSidecars", "rateState" }));
    EXPECT_EQ (devices.state().leftPinChannel, -1);
    EXPECT_EQ (devices.state().rightPinChannel, -1);
    EXPECT_FALSE (timing.state().canonicalLeftReferenceHeld);
    EXPECT_TRUE (timing.state().canonicalTimingReference.isVoid());
    runOnMessageThread ([&] {
        EXPECT_TRUE (files->state().positionArrivals.isEmpty());
        EXPECT_TRUE (files->state().geoArrivals.isEmpty());
        EXPECT_EQ (files->state().envelopeHydrateGeneration, generation + 1);
    });
}
} // namespace
} // namespace RezovErizo::Testing
