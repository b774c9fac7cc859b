#include "wizard/calibration_jobs/job_monitor.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_settings.h"
#include "wizard/calibration_jobs/upload_metadata.h"
#include "wizard/calibration_jobs/job_cancel_refusal.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/upload/service_request.h"

namespace RezovErizo::Wizard
{
// The processing page's Cancel and Retry: the cancel of a create-calibration job on the
// service, the user going back during a submit (the measurement is kept for a resubmit,
// or a resumed upload that got no job is released and offered again), and the resubmit
// of the measurement the service holds. Message thread throughout; the workers hold
// copies and a weak reference and post back, and each answer is weighed against the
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

void JobMonitor::nativeCancelCalibrationJob (const juce::Array<juce::var>& args, Completion completion)
{
    const auto jobId = args.isEmpty() ? juce::String() : args[0].toString();
    endMonitoringForUserCancel();
    cancelCalibrationJobOnServer (jobId);
    completion (juce::var::undefined());
}

void JobMonitor::nativeCancelProcessing (const juce::Array<juce::var>&, Completion completion)
{
    handleCancelProcessing();
    completion (juce::var::undefined());
}

void JobMonitor::nativeRetryCalibration (const juce::Array<juce::var>&, Completion completion)
{
    handleRetryCalibration();
    completion (juce::var::undefined());
}

void JobMonitor::endMonitoringForUserCancel()
{
    if (job.monitoring().latestSubmitGeneration == job.monitoring().jobGeneration)
        job.monitoring().cancelledSubmitGeneration = job.monitoring().jobGeneration;
    job.monitoring().trackedJobId = {};
    ++job.monitoring().jobGeneration;
}

void JobMonitor::cancelCalibrationJobOnServer (const juce::String& jobId)
{
    if (jobId.isEmpty())
        return;
    // The id goes into the address as it is.
    if (! UploadManager::isSafeId (jobId))
    {
        host.log (WizardDebugLogger::error, jobCancelRefusedLine);
        host.pushToPage ("onJobCancelFailed", invalidJobIdCancelFailure (jobId));
        return;
    }
    host.log (WizardDebugLogger::info, "WebWizard: Cancelling calibration job " + jobId);
    const auto token = accessTokenIfUsable();
    launchServiceRequest (
        this,
        [url = serverBaseUrl() + "/api/jobs/" + jobId, token] {
            return NetworkHelper::deleteWithAuth (url, token, jobDeleteTimeoutMs, nullptr, NetworkHelper::ClientHeader::omit);
        },
        [jobId] (JobMonitor& self, const NetworkHelper::Response& response) {
            const int status = response.statusCode;
            if (isSuccessStatus (status))
            {
                self.host.log (WizardDebugLogger::info, "WebWizard: Calibration job " + jobId + " cancelled on server");
                self.host.pushToPage ("onJobCancelled", jobId);
                return;
            }
            self.host.log (WizardDebugLogger::error, "WebWizard: Failed to cancel calibration job " + jobId + " (HTTP "
                                                         + juce::String (status) + "): " + response.error);
            auto* payload = new juce::DynamicObject();
            payload->setProperty ("jobId", jobId);
            // No answer at all has no status to name: the job may well still run.
            payload->setProperty ("error", status == 0 ? unreachableServiceMessage (", so the job was not cancelled")
                                                       : "Failed to cancel job on server (HTTP " + juce::String (status) + ")");
            self.host.pushToPage ("onJobCancelFailed", juce::var (payload));
        });
}

void JobMonitor::handleCancelProcessing()
{
    host.log (WizardDebugLogger::info,
              juce::String::fromUTF8 ("WebWizard: handleCancelProcessing \xe2\x80\x94 user going back from processing page"));
    endMonitoringForUserCancel();
    if (uploadManager == nullptr)
        return;

    job.setSubmitAfterUploads (false);
    // Answers of the earlier resume attempt that still arrive are stale from here on.
    const bool resumeInProgress = host.endResumeAttempt();

    const auto session = uploadManager->sessionState();
    if (resumeInProgress && session.jobId.isEmpty())
    {
        // The resumed upload got no job: it is released here and can be resumed again.
        host.releaseResumedUpload();
        return;
    }

    host.pushToPage ("disconnectJobWebSocket");
    uploadManager->resetForResubmit();
    job.keepMeasurement (session.measurementId);
    if (session.jobId.isNotEmpty())
        cancelJobOnServerKeepingMeasurement (session.jobId, session.measurementId, session.submitted);
    else
        host.log (WizardDebugLogger::info,
                  "WebWizard: No job to cancel, keeping measurement " + session.measurementId + " for potential resubmit");
}

void JobMonitor::handleRetryCalibration()
{
    host.log (WizardDebugLogger::info,
              juce::String::fromUTF8 ("WebWizard: handleRetryCalibration \xe2\x80\x94 resubmitting existing measurement"));
    job.monitoring().trackedJobId = {};
    const auto generation = ++job.monitoring().jobGeneration;
    job.monitoring().latestSubmitGeneration = generation;

    if (uploadManager == nullptr)
    {
        host.pushToPage ("onJobUpdate", errorUpdate ("Upload service not available"));
        return;
    }
    const auto measurementId = uploadManager->getMeasurementId();
    if (measurementId.isEmpty())
    {
        host.pushToPage ("onJobUpdate",
                          errorUpdate (juce::String::fromUTF8 ("No measurement to resubmit \xe2\x80\x94 please retry from the beginning")));
        return;
    }
    uploadManager->resetForResubmit();
    host.recoverLoopbackStop();

    const auto meta = host.uploadMetadata();
    host.resubmit (meta, speakerRosterFromMeta (meta, -1), job.takeResubmitOptions(), generation, measurementId);
}

bool JobMonitor::resubmitAnswered (const juce::var& roster, juce::int64 generation, const juce::String& error)
{
    job.setSubmittedSpeakerRoster (error.isEmpty() ? roster : juce::var());
    if (error.isNotEmpty())
    {
        if (generation == job.monitoring().jobGeneration)
            host.pushToPage ("onJobUpdate", errorUpdate (error));
        else
            host.log (WizardDebugLogger::info, "WebWizard: resubmit failed after monitoring ended; not shown: " + error);
        return false;
    }
    return uploadManager != nullptr;
}
} // namespace RezovErizo::Wizard
