/*
 * Drives the desktop host's hold for a measurement and clears the last measurement's leftovers
 * before a new one. The page's calls branch on two facts, whether the flow is entered (session
 * devices) and the handshake session's hold state. The outcome travels to the page through
 * pushHoldState, while each completion carries an empty value. Entry and retry share the same
 * reporting path, which hands a failed hold to a fresh probe of the desktop host. The fresh
 * session is a fixed sequence of resets that ends by sending the session rate state.
 */
#include "wizard/capture_flow/measurement_flow_hold.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/handshake/vasq_handshake_session.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"

namespace RezovErizo::Wizard
{
// The measurement flow's hold of the desktop host and the fresh measurement session
// (MeasurementFlowHold). Message thread.

namespace
{
const char* const holdFailedText = "Your audio devices cannot be released, please restart the computer and try again. If the problem persists, please contact support";

using HoldState = VasqHandshakeSession::HoldState;
} // namespace

MeasurementFlowHold::MeasurementFlowHold (Host& hostToUse, SessionDevices& sessionDevices, RecoveryState& recoveryState,
                                          SessionFiles& files, SessionTiming& timingState)
    : host (hostToUse), devices (sessionDevices), recovery (recoveryState), sessionFiles (files), timing (timingState)
{
}

// ---- Natives ----

void MeasurementFlowHold::nativeEnterMeasurementFlow (const juce::Array<juce::var>&, Completion completion)
{
    // A repeated call while the flow is entered only sends the current state, so the flow is not
    // entered twice.
    if (devices.state().vasqFlowEntered)
        reportHoldState();
    else
        host.enterFlow (host.currentPage());
    completion (juce::var());
}

// What a retry does depends on where the hold stopped. A failed hold is judged again by probing
// the desktop host, an idle one enters the flow again from the page it was first entered from, and
// the other states are merely reported. Outside the flow the answer is "none" and no hold is asked
// for.
void MeasurementFlowHold::nativeRetryVasqHold (const juce::Array<juce::var>&, Completion completion)
{
    auto& device = devices.state();
    if (! device.vasqFlowEntered)
        host.pushHoldState ("none", {});
    else
    {
        const auto state = host.handshakeSession().holdState;
        if (state == HoldState::failed)
            reportRefusedHold();
        else if (state == HoldState::idle)
            host.enterFlow (device.flowEntryPage);
        else
            reportHoldState();
    }
    completion (juce::var());
}

void MeasurementFlowHold::nativeCancelVasqHold (const juce::Array<juce::var>&, Completion completion)
{
    cancelHold();
    completion (juce::var());
}

void MeasurementFlowHold::nativeStartFreshMeasurementSession (const juce::Array<juce::var>&, Completion completion)
{
    startFreshMeasurementSession();
    completion (juce::var());
}

// ---- The hold ----

void MeasurementFlowHold::reportHoldState()
{
    if (! devices.state().vasqFlowEntered)
        return host.pushHoldState ("none", {});

    const auto& session = host.handshakeSession();
    switch (session.holdState)
    {
        case HoldState::idle: host.pushHoldState ("cancelled", {}); break;
        // While the hold is pending, the session's busy flag picks the word: busy true gives
        // "busy", false gives "pending".
        case HoldState::pending: host.pushHoldState (session.busy ? "busy" : "pending", {}); break;
        case HoldState::held:
        case HoldState::notNeeded:
        case HoldState::shutDown: host.pushHoldState ("complete", {}); break;
        case HoldState::failed: reportRefusedHold(); break;
    }
}

void MeasurementFlowHold::reportRefusedHold()
{
    // The probe runs on each report, so a hold that failed earlier turns into "complete" once the
    // desktop host has stopped. Every result other than notRunning counts as a refusal.
    if (host.handshakeSession().probeDesktopHost() == HostPresence::notRunning)
        host.pushHoldState ("complete", {});
    else
        host.pushHoldState ("failed", holdFailedText);
}

void MeasurementFlowHold::cancelHold()
{
    auto& session = host.handshakeSession();
    auto& device = devices.state();
    if (! device.vasqFlowEntered || session.holdState != HoldState::pending)
        return;

    // The generation is raised before the comparison below. If a reopen waited on generation 4 and
    // the cancel raises 4 to 5, the two differ and the reopen is ended. A reopen generation of 0
    // is left alone.
    ++device.holdGeneration;
    if (recovery.reopenPending && recovery.reopenHoldGeneration != 0
        && recovery.reopenHoldGeneration != device.holdGeneration)
        host.endLostDeviceReopenUnopened ("a lost-device reopen waiting on Tessaly Desktop was superseded");

    // The waiters go unrun, the last queued first.
    auto waiters = devices.takeDeferredActions();
    while (! waiters.empty())
        waiters.pop_back();

    host.log (WizardDebugLogger::info, "WebWizard: the Vasq hold was cancelled on the page (busy) - released, the flow stays entered");
    session.releaseForFlowExit();
    host.pushHoldState ("cancelled", {});
}

// ---- The fresh measurement session ----

void MeasurementFlowHold::startFreshMeasurementSession()
{
    // 1: multi-take capture again, with no profile frozen by a resumed measurement.
    host.resetCaptureModeForFreshSession();

    // 2: no offline rows of the last measurement.
    sessionFiles.clearOfflineRows();

    // 3, 4: the pins and the speaker-layout bookkeeping of the last measurement.
    auto& device = devices.state();
    // -1 stands for no pin, since 0 could be read as a channel number.
    device.leftPinChannel = -1;
    device.rightPinChannel = -1;
    host.clearStoredSpeakerBookkeeping();

    // 5
    host.discardPendingTakes();
    host.freeCaptureScratchWhenIdle();

    // 6, 7: the carried-over timing reference and the cross-session offset.
    timing.forgetCanonicalReference();
    host.clearCrossSessionOffset();
    host.invalidateLeftTimingReference ("a new measurement session was started (the fiducial belongs to the previous session)");

    // 8 .. 10
    host.dropPreviousMeasurementCaptures();
    // The rate must be cleared before the last step, which sends the rate state to the page.
    host.clearSessionSampleRate ("a new measurement was started");
    host.cancelArrivalsHydration();

    // 11, 12: empty sidecars, written again with the first capture.
    host.rewriteSidecarsWithNextCapture();
    sessionFiles.emptySidecarRecords();

    // 13
    host.pushSessionRateState();
}
} // namespace RezovErizo::Wizard
