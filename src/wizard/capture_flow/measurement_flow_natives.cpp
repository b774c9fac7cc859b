/*
 * Implements the page's hold and fresh-session calls directly on the controller's own state.
 * Entering, retrying and cancelling all read device.vasqFlowEntered and the handshake session's
 * holdState, then tell the page the outcome through pushVasqHoldState. A cancel raises the hold
 * generation, drops the deferred work and releases the session, in that order. The fresh session
 * writes straight into the capture, device, timing and session-file state, so those fields have to
 * be reset together in one call.
 */
#include "wizard/shell/session_timing.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/session_files.h"
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/stored_arrivals_hydration.h"

namespace RezovErizo::Wizard
{
// The page's frame around a measurement: entering the measurement flow with the desktop
// host's hold, the hold's retry and cancel, and the fresh measurement session. Every
// native completes the page's call with no value. Message thread.

namespace
{
const char* const holdFailedText = "Your audio devices cannot be released, please restart the computer and try again. If the problem persists, please contact support";

using HoldState = VasqHandshakeSession::HoldState;
} // namespace

// ---- Natives ----

void WebWizardController::nativeEnterMeasurementFlow (const juce::Array<juce::var>&,
                                                      juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    // The state is pushed before the call completes. Once the flow is entered, further calls only
    // report and leave the entry as it is.
    if (device.vasqFlowEntered)
        reportVasqHoldState();
    else
        enterVasqFlow (getCurrentPage());
    completion (juce::var());
}

void WebWizardController::nativeRetryVasqHold (const juce::Array<juce::var>&,
                                               juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    if (! device.vasqFlowEntered)
        pushVasqHoldState ("none", {});
    else
    {
        // The state is copied once, so the branches below decide on one value even if a call they
        // make changes the session.
        const auto state = sessionParts.handshakeSession().holdState;
        if (state == HoldState::failed)
            reportRefusedVasqHold();
        else if (state == HoldState::idle)
            enterVasqFlow (device.flowEntryPage);
        else
            reportVasqHoldState();
    }
    completion (juce::var());
}

void WebWizardController::nativeCancelVasqHold (const juce::Array<juce::var>&,
                                                juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    cancelVasqHold();
    completion (juce::var());
}

void WebWizardController::nativeStartFreshMeasurementSession (const juce::Array<juce::var>&,
                                                              juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    startFreshMeasurementSession();
    completion (juce::var());
}

// ---- The hold ----

void WebWizardController::reportVasqHoldState()
{
    if (! device.vasqFlowEntered)
        return pushVasqHoldState ("none", {});

    const auto& session = sessionParts.handshakeSession();
    // Held, notNeeded and shutDown differ in how the devices became available but mean the same to
    // the page: it can go on. Failed is not reported as such straight away, because the desktop
    // host may have quit in the meantime.
    switch (session.holdState)
    {
        case HoldState::idle: pushVasqHoldState ("cancelled", {}); break;
        case HoldState::pending: pushVasqHoldState (session.busy ? "busy" : "pending", {}); break;
        case HoldState::held:
        case HoldState::notNeeded:
        case HoldState::shutDown: pushVasqHoldState ("complete", {}); break;
        case HoldState::failed: reportRefusedVasqHold(); break;
    }
}

// Sends "failed" with the restart text only while the probe does not say notRunning. With the
// desktop host gone there is nothing left to release, so the hold counts as complete.
void WebWizardController::reportRefusedVasqHold()
{
    if (sessionParts.handshakeSession().probeDesktopHost() == HostPresence::notRunning)
        pushVasqHoldState ("complete", {});
    else
        pushVasqHoldState ("failed", holdFailedText);
}

void WebWizardController::cancelVasqHold()
{
    auto& session = sessionParts.handshakeSession();
    // Only a pending hold can be cancelled. In the other states, or outside the flow, the call
    // returns without a push, so the page gets no "cancelled" for it.
    if (! device.vasqFlowEntered || session.holdState != HoldState::pending)
        return;

    ++device.holdGeneration;
    // A reopen counts as superseded when it is pending, names a hold (non-zero) and that hold is
    // not the one just numbered. With the generation raised from 7 to 8, a reopen that waited on 7
    // ends here.
    if (recovery.reopenPending && recovery.reopenHoldGeneration != 0
        && recovery.reopenHoldGeneration != device.holdGeneration)
        endLostDeviceReopenUnopened ("a lost-device reopen waiting on Tessaly Desktop was superseded");

    // The waiters go unrun, the last queued first.
    auto waiters = sessionDevices->takeDeferredActions();
    // Popping destroys each deferred action without calling it, so work that waited for the hold
    // cannot run after the release.
    while (! waiters.empty())
        waiters.pop_back();

    log (WizardDebugLogger::info, "WebWizard: the Vasq hold was cancelled on the page (busy) - released, the flow stays entered");
    session.releaseForFlowExit();
    pushVasqHoldState ("cancelled", {});
}

// ---- The fresh measurement session ----

void WebWizardController::startFreshMeasurementSession()
{
    // 1: multi-take capture again, with no profile frozen by a resumed measurement.
    capture.multiTakeSessionMode = true;
    capture.splAnchorAllowed = false;
    capture.frozenMultiTakeProfile = nullptr;
    // The manager may not exist yet. The capture state above takes the same mode and profile in
    // either case, and an existing manager is brought in line with it.
    if (measurementManager != nullptr)
    {
        measurementManager->setMultiTakeSessionMode (true);
        measurementManager->freezeMultiTakeProfile (nullptr);
    }

    // 2: no offline rows of the last measurement.
    sessionFiles->state().offlineCaptureRows.clear();

    // 3, 4: the pins and the speaker-layout bookkeeping of the last measurement.
    device.leftPinChannel = -1;
    device.rightPinChannel = -1;
    clearStoredSpeakerBookkeeping();

    // 5
    discardPendingTakes();
    freeCaptureScratchWhenIdle();

    // 6, 7: the carried-over timing reference and the cross-session offset.
    timing.canonicalTimingReference = juce::var();
    timing.canonicalLeftReferenceHeld = false;
    clearCrossSessionOffset();
    invalidateLeftTimingReference ("a new measurement session was started (the fiducial belongs to the previous session)");

    // 8 .. 10
    dropPreviousMeasurementCaptures();
    clearSessionSampleRate ("a new measurement was started", false);
    arrivals->cancel();

    // 11, 12: empty sidecars, written again with the first capture.
    capture.writeArrivalsSidecar = true;
    // clearQuick empties the arrays but keeps their storage for the next measurement's arrivals.
    sessionFiles->state().geoArrivals.clearQuick();
    sessionFiles->state().positionArrivals.clearQuick();
    ++sessionFiles->state().envelopeHydrateGeneration;
    capture.writeEnvelopesSidecar = true;
    sessionFiles->state().envelopePreviews.clear();

    // 13
    pushSessionRateState (false);
}
} // namespace RezovErizo::Wizard
