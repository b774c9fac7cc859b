/*
 * Gives the measurement flow's hold a narrow way into the wizard controller: FlowHoldHost
 * implements the hold's host interface and passes each call on to the controller or one of its
 * parts. The parts are looked up when a call arrives, not when the host is built, so the host can
 * be made before they exist, but they must be in place by the time the hold first calls. The one
 * call with steps of its own is the capture mode reset for a fresh session.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/handshake/desktop_host_gate.h"
#include "wizard/device_selection/lost_device_reopen.h"

#include "wizard/capture_flow/measurement_flow_hold.h"
#include "wizard/resume/stored_arrivals_hydration.h"
#include "wizard/capture_processing/capture_upkeep.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/clock/timing_references.h"

namespace RezovErizo::Wizard
{
// What the measurement flow's hold and the fresh measurement session reach of the controller.
// Message thread.

struct WebWizardController::Parts::FlowHoldHost final : MeasurementFlowHoldHost
{
    explicit FlowHoldHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    int currentPage() const override { return owner.getCurrentPage(); }
    VasqHandshakeSession& handshakeSession() override { return owner.sessionParts.handshakeSession(); }
    void enterFlow (int entryPage) override { owner.parts->desktopHostGate->enterFlow (entryPage); }
    void pushHoldState (const char* state, const juce::String& message) override { owner.parts->desktopHostGate->pushHoldState (state, message); }
    void endLostDeviceReopenUnopened (const juce::String& reason) override { owner.parts->lostDeviceReopen->endUnopened (reason); }

    // Resets the listening capture first, then the measurement manager if there is one. The
    // manager is put into multi-take mode and handed a null profile, so no profile from the
    // session before is passed on to the fresh one. Without a manager only the listening capture
    // is reset.
    void resetCaptureModeForFreshSession() override
    {
        owner.listeningCapture->resetCaptureModeForFreshSession();
        if (owner.measurementManager != nullptr)
        {
            owner.measurementManager->setMultiTakeSessionMode (true);
            owner.measurementManager->freezeMultiTakeProfile (nullptr);
        }
    }
    void clearStoredSpeakerBookkeeping() override { owner.parts->speakerRemoval->clearBookkeeping(); }
    void discardPendingTakes() override { owner.parts->captureUpkeep->discardPendingTakes(); }
    void freeCaptureScratchWhenIdle() override { owner.parts->captureUpkeep->freeCaptureScratchWhenIdle(); }
    void clearCrossSessionOffset() override { owner.sessionTiming->clearCrossSessionOffset(); }
    void invalidateLeftTimingReference (const juce::String& reason) override { owner.parts->timingReferences->invalidateLeftTimingReference (reason); }
    void dropPreviousMeasurementCaptures() override { owner.dropPreviousMeasurementCaptures(); }
    void clearSessionSampleRate (const char* reason) override { owner.clearSessionSampleRate (reason, false); }
    void cancelArrivalsHydration() override { owner.parts->arrivals->cancel(); }
    void rewriteSidecarsWithNextCapture() override { owner.listeningCapture->rewriteSidecarsWithNextCapture(); }
    void pushSessionRateState() override { owner.parts->sessionRate->pushSessionRateState (false); }

    // Borrowed, not owned: the controller must outlive this host, since every override goes
    // through this reference.
    WebWizardController& owner;
};

// The host struct is defined only in this source file, so it has to be built here; callers hold it
// through the interface.
std::unique_ptr<MeasurementFlowHoldHost> WebWizardController::Parts::makeFlowHoldHost (WebWizardController& owner)
{
    return std::make_unique<FlowHoldHost> (owner);
}
} // namespace RezovErizo::Wizard
