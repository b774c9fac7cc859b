/*
 * Checks and sends a create-calibration request, then turns its answer into page updates.
 * handleCreateCalibration takes a new generation number, runs its refusals, builds the JSON body
 * and hands postOnce to a worker. handleCreateCalibrationAnswer compares that number with the one
 * now in job.monitoring() and so decides whether the answer drives the page, cancels a job or is
 * only logged.
 */
#include "wizard/calibration_jobs/job_monitor.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/http_exchange.h"
#include "common/network/offline_capture_mode.h"
#include "common/network/service_settings.h"
#include "common/text/strict_json.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/calibration_jobs/upload_metadata.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/upload/service_request.h"

namespace RezovErizo::Wizard
{
// A new calibration of a measurement the service already holds: the page's groups and
// name go to the service's create-calibration action, whose job the page then follows
// like a submitted one. The request is sent once (a repeat could queue a second job).
// Message thread, except the request worker, which holds copies and posts back; a job
// answered after monitoring moved on is cancelled on the service.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

constexpr int createTimeoutMs = 30000;
// The dash is written as UTF-8 bytes, which need fromUTF8: the plain juce::String constructor
// expects ASCII.
const juce::String sessionExpiredText = juce::String::fromUTF8 ("Session expired \xe2\x80\x94 please log in again");

/** The one POST, without the network client's retries. */
NetworkHelper::Response postOnce (const juce::String& url, const juce::String& body, const juce::String& token)
{
    HttpExchange::Request request;
    request.method = "POST";
    request.url = url;
    const auto utf8 = body.toUTF8();
    // sizeInBytes counts the terminating null, which must not be sent: "{}" measures 3 and 2 bytes
    // go out.
    request.body = juce::MemoryBlock (utf8.getAddress(), utf8.sizeInBytes() - 1);
    request.headerLines = { "Content-Type: application/json", "Authorization: Bearer " + token };
    request.timeoutMs = createTimeoutMs;
    request.maxBodyBytes = NetworkHelper::maxTextBodyBytes;
    HttpExchange exchange (nullptr, nullptr);
    const auto result = exchange.perform (request);
    NetworkHelper::Response response;
    // An incomplete exchange passes on only its reason, so no status or body of a half-read answer
    // reaches the handler.
    if (result.outcome != HttpExchange::Outcome::complete)
    {
        response.error = result.reason;
        return response;
    }
    response.statusCode = result.status;
    response.body = juce::String::fromUTF8 (static_cast<const char*> (result.body.getData()), (int) result.body.getSize());
    return response;
}
} // namespace

void JobMonitor::nativeCreateCalibration (const juce::Array<juce::var>& args, Completion completion)
{
    handleCreateCalibration (args.isEmpty() ? juce::String() : args[0].toString());
    // Completes as soon as the request is refused or launched; the outcome reaches the page later
    // through the pushed events.
    completion (juce::var::undefined());
}

void JobMonitor::handleCreateCalibration (const juce::String& measurementId)
{
    // Done before any check, so even a refused call makes earlier answers stale: if the generation
    // goes from 4 to 5, an answer that carries 4 no longer counts as current. Setting
    // latestSubmitGeneration to the same number lets endMonitoringForUserCancel recognise a submit
    // that is still the current one.
    job.monitoring().trackedJobId = {};
    const auto generation = ++job.monitoring().jobGeneration;
    job.monitoring().latestSubmitGeneration = generation;

    if (offlineCaptureMode.load())
        return pushJobUpdate ("This machine is in offline capture mode. Save a measurement bundle and upload it from a "
                              "computer with an internet connection.",
                              false);
    if (measurementId.isEmpty())
    {
        host.log (WizardDebugLogger::error, "WebWizard: createCalibration called with empty measurement ID");
        // The var built around this pointer in the push takes ownership through its reference
        // count.
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("status", "error");
        payload->setProperty ("error", "No measurement selected");
        host.pushToPage ("onJobUpdate", juce::var (payload));
        return;
    }
    // The id goes into the address as it is.
    if (! UploadManager::isSafeId (measurementId))
    {
        host.log (WizardDebugLogger::error, "WebWizard: createCalibration refused: the measurement id is not a plain name");
        return pushJobUpdate ("Failed to create calibration: invalid measurement id", false);
    }
    if (! authService.isSignedIn())
        return pushJobUpdate (sessionExpiredText, true);
    const auto token = accessTokenIfUsable();
    if (token.isEmpty())
    {
        // Sign-in is asked again after the token request: still signed in without a token is
        // reported as a connection problem, signed out by now as an expired session.
        if (authService.isSignedIn())
            return pushJobUpdate ("Can't reach the server right now. Please check your connection and try again.", false);
        return pushJobUpdate (sessionExpiredText, true);
    }

    const auto sources = host.metadataSources();
    auto meta = juce::var (new juce::DynamicObject());
    // A borrowed pointer: meta owns the object and has to outlive every use of it.
    auto* metaObject = meta.getDynamicObject();
    if (job.calibrationName().isNotEmpty())
        metaObject->setProperty ("calibration_name", job.calibrationName());
    setSpeakerGroupMembers (*metaObject, sources);
    metaObject->setProperty ("use_thx_crossovers", host.usesThxCrossovers());
    host.log (WizardDebugLogger::info, "WebWizard: Creating calibration from measurement " + measurementId);

    auto body = juce::var (new juce::DynamicObject());
    body.getDynamicObject()->setProperty ("meta", meta);
    // One-shot developer flags; allowInsufficientPositions stays until the page clears it.
    const auto options = job.takeResubmitOptions();
    // Only flags that are set are sent: with useDevWorker alone the body gains "use_dev_worker":
    // true and the other three keys stay absent. The options are taken after the last refusal, so
    // a refused call does not use them up.
    const std::pair<const char*, bool> overrides[] = { { "use_dev_worker", options.useDevWorker },
                                                       { "use_dev_config", options.useDevConfig },
                                                       { "use_alt_config", options.useAltConfig },
                                                       { "dev_allow_insufficient_positions", options.allowInsufficientPositions } };
    for (const auto& [key, set] : overrides)
        if (set)
            body.getDynamicObject()->setProperty (key, true);

    const auto url = serverBaseUrl() + "/api/measurements/" + measurementId + "/create-calibration";
    // The JSON is a single line with up to 15 decimal places; the log gets its size, not its
    // content.
    const auto text = juce::JSON::toString (body, true, 15);
    host.log (WizardDebugLogger::info, "WebWizard: create-calibration request body_bytes=" + juce::String (text.getNumBytesAsUTF8()));
    // The worker gets no logger (a detached worker may outlive it): the answer is logged here.
    launchServiceRequest (
        this, [url, token, text] { return postOnce (url, text, token); },
        [generation, token] (JobMonitor& self, const NetworkHelper::Response& response) {
            self.host.log (WizardDebugLogger::info, "WebWizard: create-calibration response HTTP " + juce::String (response.statusCode)
                                                        + " body_bytes=" + juce::String (response.body.getNumBytesAsUTF8()));
            self.handleCreateCalibrationAnswer (generation, response, token);
        });
}

// The token is the one the request was sent with, and it is handed on for the job's socket.
void JobMonitor::handleCreateCalibrationAnswer (juce::int64 generation, const NetworkHelper::Response& response,
                                                 const juce::String& token)
{
    // False once a cancel, a retry or another create has raised the counter: sent with 7,
    // cancelled to 8, the answer is stale.
    const bool current = generation == job.monitoring().jobGeneration;
    const int status = response.statusCode;
    if (isSuccessStatus (status))
    {
        const auto answer = parseStrictJsonOrVoid (response.body);
        // A juce::var array also reports itself as an object, hence the second test. Anything else
        // than a plain object gives an empty id and falls through to the failure below.
        const auto jobId = answer.isObject() && ! answer.isArray() ? answer["job_id"].toString() : juce::String();
        host.log (WizardDebugLogger::info, "WebWizard: Calibration job created: " + jobId);
        // Comes before the id check because the cancel makes that check itself. Without this
        // branch the job would go on running on the service with no page following it.
        if (jobId.isNotEmpty() && ! current)
        {
            host.log (WizardDebugLogger::info, "WebWizard: create-calibration job " + jobId
                                                   + " answered after monitoring ended; cancelling it on the server");
            cancelCalibrationJobOnServer (jobId);
            return;
        }
        // A job id that could not go into the socket's address is not followed.
        if (jobId.isNotEmpty() && UploadManager::isSafeId (jobId))
        {
            // Tracking is set before the page hears of the job, and the page gets the id before
            // the socket parameters.
            job.monitoring().trackedJobId = jobId;
            auto* created = new juce::DynamicObject();
            created->setProperty ("job_id", jobId);
            host.pushToPage ("onCreateCalJobCreated", juce::var (created));
            host.pushToPage ("onResubmitStarted");
            pushJobWebSocketParams (jobId, token);
            return;
        }
        // A 2xx that names no job (an empty or broken body, `{}`) queued nothing: it is
        // a failure the page shows with its Retry, never a job being created. The
        // measurement stays stored on the service whatever the answer said.
        const auto queueError = answer.isObject() && ! answer.isArray() ? answer["job_error"].toString().trim() : juce::String();
        if (! current)
        {
            host.log (WizardDebugLogger::info, "WebWizard: create-calibration answered without a job after monitoring ended; not shown: "
                                                   + queueError);
            return;
        }
        host.log (WizardDebugLogger::error, "WebWizard: create-calibration answered HTTP " + juce::String (status)
                                                + " without a job" + (queueError.isEmpty() ? juce::String() : ": " + queueError));
        // A job id refused above ends here too. "error" is left out when the service gave no
        // "job_error".
        auto* failed = new juce::DynamicObject();
        failed->setProperty ("status", "queue_failed");
        failed->setProperty ("measurementSaved", true);
        if (queueError.isNotEmpty())
            failed->setProperty ("error", queueError);
        host.pushToPage ("onJobUpdate", juce::var (failed));
        return;
    }

    juce::String message;
    // For 429 the service's own detail is shown; 0 means no answer came. Other codes may fall back
    // to text such as "Failed to create calibration (HTTP 500)".
    if (status == 429)
        message = serverErrorDetail (response.body);
    else if (status == 0)
        message = "Server is unreachable or took too long to respond.";
    else
        message = userMessageForFailedAnswer (status, response.body,
                                              "Failed to create calibration (HTTP " + juce::String (status) + ")");
    host.log (WizardDebugLogger::error, "WebWizard: " + message);
    // A stale failure has been logged by now, but must not overwrite what the page shows for a
    // newer run.
    if (! current)
    {
        host.log (WizardDebugLogger::info, "WebWizard: create-calibration error answered after monitoring ended; not shown");
        return;
    }
    // On 401 the page gets the session text while the log keeps the derived message. The flag is
    // true only together with that text, as in the refusals before sending.
    pushJobUpdate (status == 401 ? sessionExpiredText : message, status == 401);
}
} // namespace RezovErizo::Wizard
