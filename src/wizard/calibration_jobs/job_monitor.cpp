#include "wizard/calibration_jobs/job_monitor.h"
#include "wizard/calibration_jobs/job_submission.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/text/strict_json.h"
#include "wizard/resume/resume_start.h"
#include "wizard/calibration_jobs/job_cancel_refusal.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/bundles/measurement_bundles.h"

namespace RezovErizo::Wizard
{
// Following a calibration job: the page's socket parameters, its job errors, the upload
// manager's status reports, the status resync the page asks for when its socket failed,
// and the cancel on the service of a job that turned up after the user's Cancel.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

constexpr int jobStatusTimeoutMs = 7000;
constexpr int jobDeleteTimeoutMs = 30000;
constexpr int reopenTimeoutMs = 120000;
constexpr auto noClientHeader = NetworkHelper::ClientHeader::omit;

const juce::String sessionExpiredText = juce::String::fromUTF8 ("Session expired \xe2\x80\x94 please log in again");

juce::var resyncResult (bool ok, bool retry, const char* reason)
{
    auto* result = new juce::DynamicObject();
    result->setProperty ("ok", ok);
    result->setProperty ("retry", retry);
    result->setProperty ("reason", reason);
    return juce::var (result);
}

bool isSuccess (int status)
{
    return status >= 200 && status < 300;
}

/** A number member clamped to 0..1; a boolean, a text or no member reads 0. */
double jobProgressOf (const juce::var& value)
{
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return 0.0;
    return juce::jlimit (0.0, 1.0, static_cast<double> (value));
}
juce::var statusPayload (const char* status)
{
    auto payload = juce::var (new juce::DynamicObject());
    payload.getDynamicObject()->setProperty ("status", status);
    return payload;
}
} // namespace

JobMonitor::JobMonitor (Host& jobHost, JobSubmission& submission, MeasurementBundles& measurementBundles,
                        AuthenticationService& service, UploadManager* uploads, WizardDebugLogger* debugLog,
                        const juce::String& version)
    : host (jobHost),
      job (submission),
      bundles (measurementBundles),
      authService (service),
      uploadManager (uploads),
      logger (debugLog),
      wizardVersion (version)
{
}

JobMonitor::~JobMonitor() = default;

void JobMonitor::pushJobUpdate (const juce::String& error, bool authRequired)
{
    auto payload = juce::var (new juce::DynamicObject());
    payload.getDynamicObject()->setProperty ("status", "error");
    payload.getDynamicObject()->setProperty ("error", error);
    if (authRequired)
    {
        payload.getDynamicObject()->setProperty ("authRequired", true);
        host.awaitSignIn();
    }
    else
    {
        // A failed bundle ingest may be started again.
        bundles.endIngestBusy();
    }
    host.pushToPage ("onJobUpdate", payload);
}

void JobMonitor::pushJobWebSocketParams (const juce::String& jobId, const juce::String& token)
{
    if (uploadManager == nullptr || jobId.isEmpty())
        return;
    const auto base = uploadManager->getServiceBaseUrl().replace ("https://", "wss://").replace ("http://", "ws://");
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("wsUrl", base + "/api/jobs/ws/" + jobId);
    payload->setProperty ("jobId", jobId);
    payload->setProperty ("token", token);
    host.pushToPage ("connectJobWebSocket", juce::var (payload));
}

juce::String JobMonitor::accessTokenIfUsable()
{
    return authService.refreshTokenIfNeeded (logger, false) ? authService.getAccessToken() : juce::String();
}

void JobMonitor::jobStatusChanged (const UploadManager::JobInfo& info)
{
    juce::var payload;
    if (info.failed)
    {
        payload = statusPayload ("error");
        payload.getDynamicObject()->setProperty ("error", info.error.isNotEmpty() ? info.error : juce::String ("Processing failed"));
    }
    else if (info.complete)
    {
        payload = statusPayload ("complete");
        if (info.calibrationPath.isNotEmpty())
        {
            job.setCalibrationPath (info.calibrationPath);
            payload.getDynamicObject()->setProperty ("calibrationPath", info.calibrationPath);
            bundles.finishIngestedBundleJob (payload);
        }
    }
    else if (info.processing)
    {
        payload = statusPayload ("processing");
        payload.getDynamicObject()->setProperty ("progress", static_cast<int> (info.progress * 100.0f));
    }
    else if (info.queued)
    {
        payload = statusPayload ("queued");
        payload.getDynamicObject()->setProperty ("position", info.position);
        payload.getDynamicObject()->setProperty ("totalInQueue", info.totalInQueue);
        payload.getDynamicObject()->setProperty ("estimatedWaitSeconds", info.estimatedWaitSeconds);
    }
    else
    {
        return;
    }
    host.pushToPage ("onJobUpdate", payload);
}

// ---- Status resync ----

void JobMonitor::nativeResyncJobStatus (const juce::Array<juce::var>&, Completion completion)
{
    handleResyncJobStatus ([completion] (const juce::var& result) { completion (result); });
}

void JobMonitor::handleResyncJobStatus (std::function<void (const juce::var&)> onResult)
{
    if (uploadManager == nullptr)
        return onResult (resyncResult (false, false, "no_manager"));
    if (job.monitoring().trackedJobId.isEmpty())
        return onResult (resyncResult (false, false, "no_job"));
    if (authService.isShuttingDown())
        return onResult (resyncResult (false, false, "shutting_down"));

    // The service's destructor waits for the worker while it still reads the token.
    authService.beginWorker();
    juce::WeakReference<JobMonitor> monitor (this);
    auto* service = &authService;
    const bool started = juce::Thread::launch ([monitor, service, base = uploadManager->getServiceBaseUrl(),
                                                jobId = job.monitoring().trackedJobId, log = logger, onResult] {
        const auto token = service->refreshTokenIfNeeded (log, false) ? service->getAccessToken() : juce::String();
        if (token.isNotEmpty() && log != nullptr)
            log->log (WizardDebugLogger::info, WizardDebugLogger::ui,
                      juce::String::fromUTF8 ("WebWizard: resyncJobStatus \xe2\x80\x94 polling status for job ") + jobId);
        service->endWorker();
        if (token.isEmpty())
        {
            juce::MessageManager::callAsync ([monitor, onResult] {
                auto* self = monitor.get();
                if (self == nullptr)
                    return onResult (resyncResult (false, false, "cancelled"));
                self->answerResyncWithoutToken (onResult);
            });
            return;
        }
        const auto response = NetworkHelper::getWithAuth (base + "/api/jobs/" + jobId, token, jobStatusTimeoutMs, nullptr,
                                                          nullptr, noClientHeader);
        juce::MessageManager::callAsync ([monitor, jobId, token, response, onResult] {
            auto* self = monitor.get();
            if (self == nullptr)
                return onResult (resyncResult (false, false, "cancelled"));
            onResult (self->applyJobStatusAnswer (jobId, token, response));
        });
    });
    if (! started)
    {
        authService.endWorker();
        onResult (resyncResult (false, true, "launch_failed"));
    }
}

void JobMonitor::answerResyncWithoutToken (const std::function<void (const juce::var&)>& onResult)
{
    if (authService.isSignedIn())
    {
        host.log (WizardDebugLogger::warning,
                  juce::String::fromUTF8 ("WebWizard: resyncJobStatus \xe2\x80\x94 token unavailable (likely offline); asking JS to retry"));
        return onResult (resyncResult (false, true, "token_unavailable"));
    }
    pushJobUpdate (sessionExpiredText, true);
    onResult (resyncResult (false, false, "auth"));
}

juce::var JobMonitor::applyJobStatusAnswer (const juce::String& jobId, const juce::String& token,
                                             const NetworkHelper::Response& response)
{
    if (uploadManager == nullptr || jobId.isEmpty() || jobId != job.monitoring().trackedJobId)
        return resyncResult (false, false, "stale");
    const int status = response.statusCode;
    if (status == 0)
        return resyncResult (false, true, "offline");
    if (status == 404)
    {
        pushJobUpdate ("This calibration is no longer available. Please start a new one.", false);
        return resyncResult (false, false, "gone");
    }
    if (status == 401)
    {
        pushJobUpdate (sessionExpiredText, true);
        return resyncResult (false, false, "auth");
    }
    if (! isSuccess (status))
        return status >= 500 ? resyncResult (false, true, "server_error") : resyncResult (false, false, "http_error");

    // A JSON array counts as an object to juce::var: only a real object is an answer.
    const auto answer = parseStrictJsonOrVoid (response.body);
    if (answer.isArray() || answer.getDynamicObject() == nullptr)
        return resyncResult (false, true, "parse_error");

    const auto jobStatus = answer["status"].toString().trim().toLowerCase();
    const auto progress = jobProgressOf (answer["progress"]);
    const auto errorMessage = answer["error_message"].toString();
    host.log (WizardDebugLogger::info,
              juce::String::fromUTF8 ("WebWizard: resyncJobStatus \xe2\x80\x94 job ") + jobId + " status=" + jobStatus);

    if (jobStatus == "completed" || jobStatus == "complete")
    {
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("status", "completed");
        payload->setProperty ("job_id", jobId);
        host.pushToPage ("onJobUpdate", juce::var (payload));
        return resyncResult (true, false, "completed");
    }
    if (jobStatus == "error" || jobStatus == "failed")
    {
        pushJobUpdate (errorMessage.isNotEmpty() ? errorMessage : juce::String ("Processing failed."), false);
        return resyncResult (true, false, "failed");
    }
    if (jobStatus == "cancelled" || jobStatus == "canceled")
    {
        pushJobUpdate ("Calibration was cancelled.", false);
        return resyncResult (true, false, "cancelled");
    }
    if (jobStatus == "expired")
    {
        pushJobUpdate ("This calibration expired. Please start a new one.", false);
        return resyncResult (true, false, "expired");
    }

    // Still alive: the page's socket gets its parameters again.
    auto* payload = new juce::DynamicObject();
    if (jobStatus == "processing" || jobStatus == "cancelling")
    {
        payload->setProperty ("status", "processing");
        payload->setProperty ("progress", progress);
    }
    else
    {
        payload->setProperty ("status", "queued");
    }
    host.pushToPage ("onJobUpdate", juce::var (payload));
    pushJobWebSocketParams (jobId, token);
    return resyncResult (true, false, "live");
}

// ---- A job answered after the user's Cancel ----

void JobMonitor::cancelJobAnsweredAfterCancel (UploadManager& uploads, const juce::String& jobId,
                                                const juce::String& measurementId, const juce::String& what)
{
    const bool sameMeasurement = uploads.sessionState().measurementId == measurementId;
    host.log (WizardDebugLogger::info, "WebWizard: " + what + " job " + jobId
                                           + " answered after the user's Cancel; cancelling it on the server"
                                           + (sameMeasurement ? juce::String() : juce::String (" (the upload session moved on; left untouched)")));
    bool reopen = false;
    if (sameMeasurement)
    {
        uploads.resetForResubmit();
        reopen = uploads.sessionState().submitted;
    }
    cancelJobOnServerKeepingMeasurement (jobId, measurementId, reopen);
}

void JobMonitor::cancelJobOnServerKeepingMeasurement (const juce::String& jobId, const juce::String& measurementId,
                                                       bool reopenForResume)
{
    if (uploadManager == nullptr)
        return;
    // The ids come from the service's answers and go into the addresses as they are.
    if (! UploadManager::isSafeId (jobId))
    {
        host.log (WizardDebugLogger::error, jobCancelRefusedLine);
        host.pushToPage ("onJobCancelFailed", invalidJobIdCancelFailure (jobId));
        return;
    }
    if (reopenForResume && measurementId.isNotEmpty() && ! UploadManager::isSafeId (measurementId))
    {
        host.log (WizardDebugLogger::warning, "WebWizard: reopen-for-resume after cancel not sent: the measurement id is not a plain name");
        reopenForResume = false;
    }
    const auto base = uploadManager->getServiceBaseUrl();
    const auto token = accessTokenIfUsable();
    juce::WeakReference<JobMonitor> monitor (this);
    // The cancel is not tied to this object's life: it still reaches the service when the
    // wizard closes meanwhile. So the thread logs nothing itself: the logger may be gone.
    juce::Thread::launch ([monitor, base, token, jobId, measurementId, reopenForResume, version = wizardVersion] {
        const auto removed = NetworkHelper::deleteWithAuth (base + "/api/jobs/" + jobId, token, jobDeleteTimeoutMs, nullptr,
                                                            noClientHeader);
        int reopenStatus = -1; // not asked
        if (reopenForResume && measurementId.isNotEmpty() && isSuccess (removed.statusCode))
            reopenStatus = NetworkHelper::postJSONWithAuth (base + "/api/measurements/" + measurementId + "/reopen-for-resume",
                                                            buildResumeRequestBody ({}, {}, version), token, reopenTimeoutMs,
                                                            nullptr, nullptr, noClientHeader)
                               .statusCode;
        juce::MessageManager::callAsync ([monitor, removed, reopenStatus, jobId, measurementId] {
            auto* self = monitor.get();
            if (self == nullptr)
                return;
            if (reopenStatus >= 0)
                self->host.log (isSuccess (reopenStatus) ? WizardDebugLogger::info : WizardDebugLogger::warning,
                                "WebWizard: reopen-for-resume after cancel for " + measurementId + " -> HTTP "
                                    + juce::String (reopenStatus));
            if (isSuccess (removed.statusCode))
            {
                self->host.log (WizardDebugLogger::info,
                                "WebWizard: Job " + jobId + " cancelled on server, keeping measurement " + measurementId);
                self->host.pushToPage ("onJobCancelled", jobId);
                return;
            }
            self->host.log (WizardDebugLogger::error, "WebWizard: Failed to cancel job " + jobId + " (HTTP "
                                                          + juce::String (removed.statusCode) + "): " + removed.error);
            auto* payload = new juce::DynamicObject();
            payload->setProperty ("jobId", jobId);
            payload->setProperty ("error", removed.statusCode == 0
                                               ? unreachableServiceMessage (", so the job was not cancelled")
                                               : "Failed to cancel job on server (HTTP " + juce::String (removed.statusCode) + ")");
            self->host.pushToPage ("onJobCancelFailed", juce::var (payload));
        });
    });
}
} // namespace RezovErizo::Wizard
