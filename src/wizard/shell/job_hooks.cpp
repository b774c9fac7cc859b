/*
 * Lets the job monitor act on the controller: page events, sign-in prompts, the interrupted
 * upload's offer and a second submission of a measurement. A resubmission travels from the host
 * through the session upload and back into the controller, where the monitor first judges the
 * answer and the upload code then follows the accepted job.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/capture_flow/mic_calibration_files.h"
#include "wizard/calibration_jobs/job_monitor.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/calibration_jobs/interrupted_upload.h"

#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/upload/session_upload.h"
#include "wizard/clock/loopback_engine_setup.h"

namespace RezovErizo::Wizard
{
struct WebWizardController::Parts::JobMonitorHost final : JobHost
{
    explicit JobMonitorHost (WebWizardController& controller) : owner (controller) {}

    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushToPage (const juce::String& event) override { owner.pushToJS (event); }
    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void awaitSignIn() override { owner.noteSignInRequired(); }

    bool endResumeAttempt() override
    {
        owner.parts->interruptedUpload->raiseResumeGeneration();
        const auto& offer = owner.uploadOffer;
        // Read before the disarm below, because offer refers to the live state whose flags that
        // call clears. A resume counts as in progress while either flag is set or the microphone
        // calibration parse still has pending slots.
        const bool inProgress = offer.offerResumeArmed || offer.offerRetryArmed
                                || ! owner.parts->micCalFiles->resumeParse().pendingSlots.isEmpty();
        // Both end here whichever path follows: an adopting worker's answer is stale now, and
        // a flag left set would refuse every later resume of the offer.
        owner.measurementUploads->disarmResume();
        return inProgress;
    }

    // The session is released before the offer is shown again. The page sees it only when a stored
    // offer exists and matches the account, so one user's upload is not offered to another.
    void releaseResumedUpload() override
    {
        owner.parts->interruptedUpload->releaseResumeSessionLocally();
        owner.measurementUploads->setOfferCheckSettled (false);
        if (owner.uploadOffer.storedOffer.isObject() && owner.parts->interruptedUpload->interruptedUploadMatchesAccount())
            owner.pushToJS ("onInterruptedUploadFound", owner.uploadOffer.storedOffer);
    }

    void recoverLoopbackStop() override { owner.parts->loopbackEngine->runStopRecovery (true); }
    juce::var uploadMetadata() override { return owner.parts->sessionUpload->buildUploadMetadata(); }
    MetadataSources metadataSources() override { return owner.parts->sessionUpload->metadataSources(); }
    bool usesThxCrossovers() override { return owner.wizardState.useThxCrossovers; }

    void resubmit (const juce::var& meta, const juce::var& roster, const JobSubmission::Options& options,
                   juce::int64 generation, const juce::String& measurementId) override
    {
        SubmitRequest request;
        request.meta = meta;
        request.useDevWorker = options.useDevWorker;
        request.useDevConfig = options.useDevConfig;
        request.useAltConfig = options.useAltConfig;
        request.allowInsufficientPositions = options.allowInsufficientPositions;
        request.roster = roster;
        request.generation = generation;
        request.measurementId = measurementId;
        // The callback captures the controller rather than this host, so it does not depend on the
        // host's lifetime; the controller must still exist when the answer comes.
        owner.parts->sessionUpload->launchSubmit (request, [&controller = owner] (const SubmitRequest& submitted, const juce::String& error) {
            controller.handleResubmitAnswer (submitted, error);
        });
    }

    WebWizardController& owner;
};

std::unique_ptr<JobHost> WebWizardController::Parts::makeJobHost (WebWizardController& owner)
{
    return std::make_unique<JobMonitorHost> (owner);
}

// Roster, generation and error go to the monitor, and a false from it drops the answer without
// following a job.
void WebWizardController::handleResubmitAnswer (const SubmitRequest& request, const juce::String& error)
{
    if (parts->jobMonitor->resubmitAnswered (request.roster, request.generation, error))
        parts->sessionUpload->handleSubmittedJob (request, "resubmit");
}

// An empty string means that no usable token could be had, so a caller has to test for it before
// sending a request.
juce::String WebWizardController::accessTokenIfUsable()
{
    return authService.refreshTokenIfNeeded (logger, false) ? authService.getAccessToken() : juce::String();
}
} // namespace RezovErizo::Wizard
