/*
 * Gives the resume and session adoption code its reach into the controller through two host
 * adapters, each forwarding calls to the controller or to one of its parts. A resume that adopts a
 * stored measurement enters by AdoptionHost, which hands the work to sessionAdoption; the
 * captures, rates, timing and speakers are then reached through SessionAdoptionHostImpl. Neither
 * adapter keeps state of its own, so a call acts on the controller as it stands at that moment.
 * The factories return interface pointers, which keeps the concrete types out of the callers'
 * sight.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/capture_processing/diag_record.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/resume/resume_adoption.h"
#include "wizard/resume/session_adoption.h"
#include "wizard/session_files/session_files.h"
#include "wizard/resume/stored_arrivals_hydration.h"
#include "wizard/capture_processing/capture_upkeep.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/clock/timing_references.h"

namespace RezovErizo::Wizard
{
// What ResumeAdoption reaches of the controller, and what the session's adoption from a stored
// measurement and the flow's reset (sessionAdoption) reach of it. Message thread.
struct WebWizardController::Parts::AdoptionHost final : ResumeAdoptionHost
{
    explicit AdoptionHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    bool isSignedIn() const override { return owner.authService.isSignedIn(); }
    juce::String signInToken() override { return owner.signInTokenOrEmpty(); }
    juce::String serviceBaseAddress() const override { return owner.serviceBaseAddress(); }
    void adoptMeasurementSession (const juce::var& record, const juce::String& mode, const juce::String& originalMeasurementId,
                                  const StoredSweepProfile& sweep) override
    {
        // sessionAdoption is looked up at the call, not when the host is built, so the host can be
        // made before that part exists. The part must be in place by the time a resume adopts or
        // resets.
        owner.parts->sessionAdoption->adoptMeasurementSession (record, mode, originalMeasurementId, sweep);
    }
    void resetResumeOrForkFlow() override { owner.parts->sessionAdoption->resetResumeOrForkFlow(); }

    // Not owned: the controller has to outlive the host, since the calls go through this reference
    // unchecked.
    WebWizardController& owner;
};

std::unique_ptr<ResumeAdoptionHost> WebWizardController::Parts::makeAdoptionHost (WebWizardController& owner)
{
    return std::make_unique<AdoptionHost> (owner);
}

struct WebWizardController::Parts::SessionAdoptionHostImpl final : SessionAdoptionHost
{
    explicit SessionAdoptionHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }

    void setMultiTakeSessionMode (bool multiTake) override
    {
        // Without a measurement manager the mode is dropped, not remembered, so a manager created
        // afterwards does not learn it from this call.
        if (owner.measurementManager != nullptr)
            owner.measurementManager->setMultiTakeSessionMode (multiTake);
    }
    void freezeMultiTakeProfile (const MultiTakeProfile* profile) override
    {
        // The pointer is passed on as it came, null included; only the manager itself is checked
        // here.
        if (owner.measurementManager != nullptr)
            owner.measurementManager->freezeMultiTakeProfile (profile);
    }

    void dropPreviousMeasurementCaptures() override { owner.dropPreviousMeasurementCaptures(); }
    void discardPendingTakes() override { owner.parts->captureUpkeep->discardPendingTakes(); }
    void freeCaptureScratchWhenIdle() override { owner.parts->captureUpkeep->freeCaptureScratchWhenIdle(); }
    void bumpCaptureSessionGeneration() override { owner.measurementUploads->newCaptureSession(); }
    void archiveHeldDiagnosticRecords() override
    {
        // The two sets close with different dispositions: listening records are archived as a
        // listening position abort, the non-geo records as accepted. Swapping the two calls'
        // arguments would mislabel the archive.
        owner.diagnostics->archiveListeningRecords (DiagDisposition::listeningPositionAbort);
        owner.diagnostics->archiveNonGeoRecords (DiagDisposition::accepted);
    }

    void clearSessionSampleRate (const char* reason) override { owner.clearSessionSampleRate (reason, false); }
    void pushSessionRateState() override { owner.parts->sessionRate->pushSessionRateState (false); }
    void invalidateLeftTimingReference (const juce::String& reason) override { owner.parts->timingReferences->invalidateLeftTimingReference (reason); }

    void loadSpeakerMapFromMeta (const juce::var& meta, const juce::String& context, const juce::Array<int>& fallbackChannels) override
    {
        // The fallback list travels by address and belongs to the caller, so the pointer can be
        // relied on only for the length of this call.
        owner.loadSpeakerMapFromMeta (meta, context, true, &fallbackChannels);
    }
    void clearStoredSpeakerBookkeeping() override { owner.parts->speakerRemoval->clearBookkeeping(); }
    void resetSpeakerGroups() override { owner.resetSpeakerGroups(); }

    void hydrateEnvelopeSidecar (const juce::String& measurementId) override { owner.parts->sessionFiles->hydrateEnvelopeSidecar (measurementId); }
    // Addresses the arrivals part alone. The page's own cancel call additionally moves the
    // envelope generation and flags in the session files' state, which this line does not do.
    void cancelArrivalsHydration() override { owner.parts->arrivals->cancel(); }
    void hydrateArrivals (const juce::String& measurementId) override { owner.parts->arrivals->hydrate (measurementId, true); }

    WebWizardController& owner;
};

std::unique_ptr<SessionAdoptionHost> WebWizardController::Parts::makeSessionAdoptionHost (WebWizardController& owner)
{
    return std::make_unique<SessionAdoptionHostImpl> (owner);
}
} // namespace RezovErizo::Wizard
