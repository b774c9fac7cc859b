#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/mic_calibration_files.h"
#include "wizard/shell/job_monitor.h"
#include "wizard/shell/measurement_uploads.h"
#include "wizard/calibration_jobs/interrupted_upload.h"

#include "wizard/shell/job_submission.h"
#include "wizard/shell/session_upload.h"

namespace RezovErizo::Wizard
{
struct WebWizardController::JobMonitorHost final : JobHost
{
    explicit JobMonitorHost (WebWizardController& controller) : owner (controller) {}

    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushToPage (const juce::String& event) override { owner.pushToJS (event); }
    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void awaitSignIn() override { owner.noteSignInRequired(); }

    bool endResumeAttempt() override
    {
        owner.interruptedUpload->raiseResumeGeneration();
        auto& offer = owner.uploadOffer;
        const bool inProgress = offer.offerResumeArmed || offer.offerRetryArmed
                                || ! owner.micCalFiles->resumeParse().pendingSlots.isEmpty();
        // Both end here whichever path follows: an adopting worker's answer is stale now, and
        // a flag left set would refuse every later resume of the offer.
        offer.offerResumeArmed = false;
        offer.offerRetryArmed = false;
        return inProgress;
    }

    void releaseResumedUpload() override
    {
        owner.interruptedUpload->releaseResumeSessionLocally();
        owner.uploadOffer.offerCheckSettled = false;
        if (owner.uploadOffer.storedOffer.isObject() && owner.interruptedUpload->interruptedUploadMatchesAccount())
            owner.pushToJS ("onInterruptedUploadFound", owner.uploadOffer.storedOffer);
    }

    void recoverLoopbackStop() override { owner.runLoopbackStopRecovery (true); }
    juce::var uploadMetadata() override { return owner.sessionUpload->buildUploadMetadata(); }
    MetadataSources metadataSources() override { return owner.sessionUpload->metadataSources(); }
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
        owner.sessionUpload->launchSubmit (request, [&controller = owner] (const SubmitRequest& submitted, const juce::String& error) {
            controller.handleResubmitAnswer (submitted, error);
        });
    }

    WebWizardController& owner;
};

std::unique_ptr<JobHost> WebWizardController::makeJobHost()
{
    return std::make_unique<JobMonitorHost> (*this);
}

void WebWizardController::handleResubmitAnswer (const SubmitRequest& request, const juce::String& error)
{
    if (jobMonitor->resubmitAnswered (request.roster, request.generation, error))
        sessionUpload->handleSubmittedJob (request, "resubmit");
}

void WebWizardController::pushJobUpdate (const juce::String& error, bool authRequired)
{
    jobMonitor->pushJobUpdate (error, authRequired);
}

void WebWizardController::pushJobWebSocketParams (const juce::String& jobId, const juce::String& token)
{
    jobMonitor->pushJobWebSocketParams (jobId, token);
}

void WebWizardController::cancelJobAnsweredAfterCancel (UploadManager& uploads, const juce::String& jobId,
                                                        const juce::String& measurementId, const juce::String& what)
{
    jobMonitor->cancelJobAnsweredAfterCancel (uploads, jobId, measurementId, what);
}

juce::String WebWizardController::accessTokenIfUsable()
{
    return authService.refreshTokenIfNeeded (logger, false) ? authService.getAccessToken() : juce::String();
}
} // namespace RezovErizo::Wizard
