/*
 * Adapts the controller to the interface through which a session's upload calls back: page events,
 * log lines, sign-in, recorded positions, loopback recovery and the metadata autosave. Each
 * override forwards to the controller or one of its parts and keeps no state of its own, so the
 * upload sees the controller's current values at every call.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/upload/session_upload.h"

#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/clock/loopback_engine_setup.h"

namespace RezovErizo::Wizard
{
// What the session's upload (SessionUpload) reaches of the controller. Message thread.
struct WebWizardController::Parts::UploadHost final : SessionUploadHost
{
    explicit UploadHost (WebWizardController& controller) : owner (controller) {}

    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushToPage (const juce::String& event) override { owner.pushToJS (event); }
    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void noteSignInRequired() override { owner.noteSignInRequired(); }
    void requestDeviceSignIn() override
    {
        // A device sign-in that is already polling is left to finish; asking again would start a
        // second code request beside it.
        if (! owner.deviceFlow().isPolling())
            owner.deviceFlow().requestDeviceCode();
    }
    // Hands out a reference, not a copy: what the upload changes here changes the listening
    // capture's own list.
    juce::Array<RecordedPosition>& recordedPositions() override { return owner.listeningCapture->recordedPositions(); }
    int recordedPositionCount() const override { return owner.capture.recordedPositionCount; }
    int recordedGeoCaptureCount() const override { return owner.capture.recordedGeoCaptureCount; }
    void recoverLoopbackStop() override { owner.parts->loopbackEngine->runStopRecovery (true); }
    void abortMetadataAutosave() override
    {
        // The autosaver may not exist, and then there is nothing to abort.
        if (owner.metadataAutosaver != nullptr)
            owner.metadataAutosaver->abort();
    }
    void syncMetadataAutosaver() override { owner.syncMetadataAutosaver(); }
    void addSessionFacts (MetadataSources& sources) const override { owner.addUploadSessionFacts (sources); }

    // Held by reference, so the controller must outlive this host.
    WebWizardController& owner;
};

std::unique_ptr<SessionUploadHost> WebWizardController::Parts::makeUploadHost (WebWizardController& owner)
{
    return std::make_unique<UploadHost> (owner);
}

} // namespace RezovErizo::Wizard
