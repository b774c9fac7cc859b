#include "wizard/shell/web_wizard_controller.h"
#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/shell/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_settings.h"
#include "wizard/calibration_jobs/upload_metadata.h"
#include "wizard/shell/job_cancel_refusal.h"
#include "wizard/shell/job_submission.h"
#include "wizard/shell/service_request.h"

namespace RezovErizo::Wizard
{
// The processing page's Cancel and Retry: the cancel of a create-calibration job on the
// service, the user going back during a submit (the measurement is kept for a resubmit,
// or a resumed upload that got no job is released and offered again), and the resubmit
// of the measurement the service holds. Message thread throughout; the workers hold
// copies and weak references and post back, and each answer is weighed against the
// monitoring generation it started with.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

constexpr int jobDeleteTimeoutMs = 30000;

juce::var errorUpdate (const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("status", "error");
    payload->setProperty ("error", error);
    return juce::var (payload);
}
} // namespace

void WebWizardController::nativeCancelCalibrationJob (const juce::Array<juce::var>& args, Completion completion)
{
    const auto jobId = args.isEmpty() ? juce::String() : args[0].toString();
    endMonitoringForUserCancel();
    cancelCalibrationJobOnServer (jobId);
    completion (juce::var::undefined());
}

void WebWizardController::nativeCancelProcessing (const juce::Array<juce::var>&, Completion completion)
{
    handleCancelProcessing();
    completion (juce::var::undefined());
}

void WebWizardController::nativeRetryCalibration (const juce::Array<juce::var>&, Completion completion)
{
    handleRetryCalibration();
    completion (juce::var::undefined());
}

void WebWizardController::endMonitoringForUserCancel()
{
    if (job->monitoring().latestSubmitGeneration == job->monitoring().jobGeneration)
        job->monitoring().cancelledSubmitGeneration = job->monitoring().jobGeneration;
    job->monitoring().trackedJobId = {};
    ++job->monitoring().jobGeneration;
}

void WebWizardController::cancelCalibrationJobOnServer (const juce::String& jobId)
{
    if (jobId.isEmpty())
        return;
    // The id goes into the address as it is.
    if (! UploadManager::isSafeId (jobId))
    {
        log (WizardDebugLogger::error, jobCancelRefusedLine);
        pushToJS ("onJobCancelFailed", invalidJobIdCancelFailure (jobId));
        return;
    }
    log (WizardDebugLogger::info, "WebWizard: Cancelling calibration job " + jobId);
    const auto token = accessTokenIfUsable();
    launchServiceRequest (
        this,
        [url = serverBaseUrl() + "/api/jobs/" + jobId, token] {
            return NetworkHelper::deleteWithAuth (url, token, jobDeleteTimeoutMs, nullptr, NetworkHelper::ClientHeader::omit);
        },
        [jobId] (WebWizardController& self, const NetworkHelper::Response& response) {
            const int status = response.statusCode;
            if (isSuccessStatus (status))
            {
                self.log (WizardDebugLogger::info, "WebWizard: Calibration job " + jobId + " cancelled on server");
                self.pushToJS ("onJobCancelled", jobId);
                return;
            }
            self.log (WizardDebugLogger::error, "WebWizard: Failed to cancel calibration job " + jobId + " (HTTP "
                                                    + juce::String (status) + "): " + response.error);
            auto* payload = new juce::DynamicObject();
            payload->setProperty ("jobId", jobId);
            payload->setProperty ("error", "Failed to cancel job on server (HTTP " + juce::String (status) + ")");
            self.pushToJS ("onJobCancelFailed", juce::var (payload));
        });
}

void WebWizardController::handleCancelProcessing()
{
    log (WizardDebugLogger::info,
         juce::String::fromUTF8 ("WebWizard: handleCancelProcessing \xe2\x80\x94 user going back from processing page"));
    endMonitoringForUserCancel();
    if (uploadManager == nullptr)
        return;

    job->setSubmitAfterUploads (false);
    // Answers of the earlier resume attempt that still arrive are stale from here on.
    interruptedUpload->raiseResumeGeneration();
    const bool resumeInProgress = uploadOffer.offerResumeArmed || uploadOffer.offerRetryArmed
                                  || ! captureFlow.resumeMicCalParse.pendingSlots.isEmpty();
    // Both end here whichever path follows: an adopting worker's answer is stale now, and
    // a flag left set would refuse every later resume of the offer.
    uploadOffer.offerResumeArmed = false;
    uploadOffer.offerRetryArmed = false;

    const auto session = uploadManager->sessionState();
    if (resumeInProgress && session.jobId.isEmpty())
    {
        // The resumed upload got no job: it is released here and can be resumed again.
        interruptedUpload->releaseResumeSessionLocally();
        uploadOffer.offerCheckSettled = false;
        if (uploadOffer.storedOffer.isObject() && interruptedUpload->interruptedUploadMatchesAccount())
            pushToJS ("onInterruptedUploadFound", uploadOffer.storedOffer);
        return;
    }

    pushToJS ("disconnectJobWebSocket");
    uploadManager->resetForResubmit();
    job->keepMeasurement (session.measurementId);
    if (session.jobId.isNotEmpty())
        cancelJobOnServerKeepingMeasurement (session.jobId, session.measurementId, session.submitted);
    else
        log (WizardDebugLogger::info,
             "WebWizard: No job to cancel, keeping measurement " + session.measurementId + " for potential resubmit");
}

void WebWizardController::handleRetryCalibration()
{
    log (WizardDebugLogger::info,
         juce::String::fromUTF8 ("WebWizard: handleRetryCalibration \xe2\x80\x94 resubmitting existing measurement"));
    job->monitoring().trackedJobId = {};
    const auto generation = ++job->monitoring().jobGeneration;
    job->monitoring().latestSubmitGeneration = generation;

    if (uploadManager == nullptr)
    {
        pushToJS ("onJobUpdate", errorUpdate ("Upload service not available"));
        return;
    }
    const auto measurementId = uploadManager->getMeasurementId();
    if (measurementId.isEmpty())
    {
        pushToJS ("onJobUpdate",
                  errorUpdate (juce::String::fromUTF8 ("No measurement to resubmit \xe2\x80\x94 please retry from the beginning")));
        return;
    }
    uploadManager->resetForResubmit();
    runLoopbackStopRecovery (true);

    SubmitRequest request;
    request.meta = buildUploadMetadata();
    const auto options = job->takeResubmitOptions();
    request.useDevWorker = options.useDevWorker;
    request.useDevConfig = options.useDevConfig;
    request.useAltConfig = options.useAltConfig;
    request.allowInsufficientPositions = options.allowInsufficientPositions;
    request.roster = speakerRosterFromMeta (request.meta, -1);
    request.generation = generation;
    request.measurementId = measurementId;

    launchSubmit (request, &WebWizardController::handleResubmitAnswer);
}

void WebWizardController::handleResubmitAnswer (const SubmitRequest& request, const juce::String& error)
{
    job->setSubmittedSpeakerRoster (error.isEmpty() ? request.roster : juce::var());
    if (error.isNotEmpty())
    {
        if (request.generation == job->monitoring().jobGeneration)
            pushToJS ("onJobUpdate", errorUpdate (error));
        else
            log (WizardDebugLogger::info, "WebWizard: resubmit failed after monitoring ended; not shown: " + error);
        return;
    }
    if (uploadManager == nullptr)
        return;
    handleSubmittedJob (request, "resubmit");
}
} // namespace RezovErizo::Wizard
