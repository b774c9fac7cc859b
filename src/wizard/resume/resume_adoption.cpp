/*
 * Drives a resume or fork from the page's request to either an adopted session or a refusal. The
 * start validates its input, then posts to the service from a worker, and the answer returns to
 * the message thread. A resume's answer goes straight to adoption, whereas a fork's answer only
 * gives the page a socket session, and the finished clone comes back through a separate page call.
 * Both routes meet in adopt, which checks the record again before the host sets up the session.
 * Refusals reach the page as "onResumeError".
 */
#include "wizard/resume/resume_adoption.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/text/strict_json.h"
#include "wizard/resume/resume_context.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/resume/resume_start.h"
#include "wizard/shell/wizard_neighbours.h"

namespace RezovErizo::Wizard
{
namespace
{
// A missing argument reads as empty text, so the page may leave out trailing ones.
juce::String argumentText (const juce::Array<juce::var>& args, int index)
{
    return index < args.size() ? args[index].toString() : juce::String();
}
} // namespace

// Keeps the version pointer and not a copy of the text, so the text must live as long as this
// object.
ResumeAdoption::ResumeAdoption (Host& hostToUse, const char* version) : host (hostToUse), wizardVersion (version) {}

// Takes mode, measurement id, the page's record and the id of an abandoned clone, in that order.
// The completion carries no result; outcomes arrive as events.
void ResumeAdoption::nativeStartResumeOrFork (const juce::Array<juce::var>& args, Completion completion)
{
    start (argumentText (args, 0), argumentText (args, 1), args.size() > 2 ? args[2] : juce::var(), argumentText (args, 3));
    completion (juce::var());
}

void ResumeAdoption::start (const juce::String& requestedMode, const juce::String& requestedId, const juce::var& measurementRecord,
                            const juce::String& abandonedCloneId)
{
    // Lower-casing makes "Fork" and "fork" the same; the comparisons below and in the adoption use
    // lower case.
    const auto mode = requestedMode.toLowerCase();
    if (mode != "resume" && mode != "fork")
    {
        // The literal holds a UTF-8 dash, which the plain char constructor of juce::String does
        // not accept, hence fromUTF8.
        host.log (WizardDebugLogger::error,
                  juce::String::fromUTF8 ("WebWizard: startResumeOrFork \xe2\x80\x94 invalid mode: ") + pageTextForLog (requestedMode));
        return;
    }
    // An id that would change the request's address is no selection at all.
    const auto id = requestedId.trim().toLowerCase();
    if (id.isEmpty() || ! UploadManager::isSafeId (id))
        return host.pushToPage ("onResumeError", "No measurement selected");
    if (! host.isSignedIn())
        return host.pushToPage ("onResumeError", "Not authenticated");
    // The record is optional. Without it this early check is skipped, and adopt still checks the
    // sweep in the service's answer.
    if (measurementRecord.isObject())
    {
        const auto sweep = readSweepParamsFromMeta (measurementRecord["meta"]);
        // Refusing here happens before any request is sent, so there is no draft or clone to clean
        // up.
        if (sweepCannotBeContinued (sweep))
        {
            host.log (WizardDebugLogger::warning, "WebWizard: refusing " + mode + " of " + id
                                                      + " client-side - multi-take geometry matches no known sweep profile ("
                                                      + sweepGeometryForLog (sweep) + ")");
            return host.pushToPage ("onResumeError", sweepSettingsRefusalText);
        }
    }

    const auto token = host.signInToken();
    const auto base = host.serviceBaseAddress();
    const bool fork = mode == "fork";
    // An unsafe clone id is dropped and does not stop the start: it is only an extra hint for the
    // service.
    auto cloneId = abandonedCloneId.trim().toLowerCase();
    if (! UploadManager::isSafeId (cloneId))
        cloneId.clear(); // the service is only ever told of a clone it could have made
    const auto body = fork ? buildResumeRequestBody ("fork", cloneId, wizardVersion) : buildResumeRequestBody ({}, {}, wizardVersion);
    // With id "ab12" a fork posts to base + "/api/measurements/ab12/clone-session", a resume to
    // the same path ending in "/reopen-for-resume".
    const auto url = base + "/api/measurements/" + id + (fork ? "/clone-session" : "/reopen-for-resume");
    // The worker holds copies and only carries the weak reference along; it is resolved on the
    // message thread, where this object lives.
    const bool started = juce::Thread::launch ([self = juce::WeakReference<ResumeAdoption> (this), token, base, id, url, body, fork] {
        constexpr int openTimeoutMs = 120000;
        const auto response = NetworkHelper::postJSONWithAuth (url, body, token, openTimeoutMs, nullptr, nullptr);
        // Token and base address travel with the answer because the fork branch builds the page's
        // socket session from them.
        juce::MessageManager::callAsync ([self, response, token, base, id, fork] {
            auto* adoption = self.get();
            if (adoption == nullptr)
                return;
            if (fork)
                adoption->handleForkAnswer (response, token, base, id);
            else
                adoption->handleResumeAnswer (response, id);
        });
    });
    // Without a worker no answer would ever come, so the page is told here.
    if (! started)
        host.pushToPage ("onResumeError", resumeFailureMessage (0, {}, "Could not start the request. Try again.", false));
}

// Status 0 means that no HTTP answer arrived and gets its own message. A 2xx answer must still
// hold a JSON object; other statuses are turned into a failure text from status, body and error.
void ResumeAdoption::handleResumeAnswer (const NetworkHelper::Response& response, const juce::String& measurementId)
{
    if (response.statusCode >= 200 && response.statusCode <= 299)
    {
        const auto record = parseStrictJsonOrVoid (response.body);
        if (! record.isObject())
            return host.pushToPage ("onResumeError", "Invalid response from server");
        return adopt (record, "resume", measurementId);
    }
    if (response.statusCode == 0)
        return host.pushToPage ("onResumeError", unreachableServiceMessage (" to resume this measurement"));
    host.pushToPage ("onResumeError", resumeFailureMessage (response.statusCode, response.body, response.error, true));
}

// Success here means only that cloning has begun. The page follows it over the socket and returns
// the result through nativeApplyForkCloneResult.
void ResumeAdoption::handleForkAnswer (const NetworkHelper::Response& response, const juce::String& token, const juce::String& baseUrl,
                                       const juce::String& measurementId)
{
    if (response.statusCode == 0)
        return host.pushToPage ("onResumeError", unreachableServiceMessage (" to fork this measurement"));
    if (response.statusCode < 200 || response.statusCode > 299)
        return host.pushToPage ("onResumeError", resumeFailureMessage (response.statusCode, response.body, response.error, false));
    const auto answer = parseStrictJsonOrVoid (response.body);
    if (! answer.isObject())
        return host.pushToPage ("onResumeError", "Invalid response from server");
    // The operation id goes into the socket's path: one that would change it is no answer.
    const auto operationId = answer["operation_id"].toString();
    if (operationId.isEmpty() || ! UploadManager::isSafeId (operationId))
        return host.pushToPage ("onResumeError", "Invalid fork session response");
    // The juce::var made at the push takes over this reference-counted object, so there is no
    // delete.
    auto* session = new juce::DynamicObject();
    // Operation id "op7" gives a socket address ending in "/api/measurements/ws/clone/op7".
    session->setProperty ("wsUrl", socketBaseOf (baseUrl) + "/api/measurements/ws/clone/" + operationId);
    session->setProperty ("operationId", operationId);
    session->setProperty ("token", token); // for the page's socket only; never logged
    session->setProperty ("originalMeasurementId", measurementId);
    host.pushToPage ("onForkCloneSession", juce::var (session));
}

// Common gate for resumed and cloned measurements. It judges the record it is given, not the one
// the page showed at the start, and changes the session only after both the sweep and the id have
// passed.
void ResumeAdoption::adopt (const juce::var& record, const juce::String& mode, const juce::String& originalMeasurementId)
{
    const auto sweep = readSweepParamsFromMeta (record["meta"]);
    const auto measurementId = record["measurement_id"].toString();
    if (sweepCannotBeContinued (sweep))
    {
        host.log (WizardDebugLogger::error, "WebWizard: refusing resume/fork - multi-take meta geometry matches no known sweep profile ("
                                                + sweepGeometryForLog (sweep) + ")");
        return refuseAdoptionAndDiscardServerDraft (mode, originalMeasurementId, measurementId, sweepSettingsRefusalText);
    }
    // Its id goes into every later request's address: one that would change it cannot be continued.
    if (! UploadManager::isSafeId (measurementId))
        return refuseAdoptionAndDiscardServerDraft (mode, originalMeasurementId, {}, "Invalid response from server");
    host.adoptMeasurementSession (record, mode, originalMeasurementId, sweep);
}

// A result that is not an object or lacks a measurement id is ignored without an event; the call
// is still completed.
void ResumeAdoption::nativeApplyForkCloneResult (const juce::Array<juce::var>& args, Completion completion)
{
    if (! args.isEmpty() && args[0].isObject())
    {
        const auto& result = args[0];
        if (result["measurement_id"].toString().isNotEmpty())
        {
            // The mode decides which cleanup a refusal runs; a result that names none counts as a
            // fork.
            const auto mode = result.hasProperty ("mode") ? result["mode"].toString() : juce::String ("fork");
            adopt (result, mode, result["original_measurement_id"].toString());
        }
    }
    completion (juce::var());
}

void ResumeAdoption::nativeCancelResumeOrFork (const juce::Array<juce::var>&, Completion completion)
{
    cancel();
    completion (juce::var());
}

// Ends in the same host reset as a cancel; only the log line differs.
void ResumeAdoption::nativeReleaseResumeForkNavOnly (const juce::Array<juce::var>&, Completion completion)
{
    host.log (WizardDebugLogger::info,
              juce::String::fromUTF8 ("WebWizard: Releasing resume/fork session locally (navigation \xe2\x80\x94 server drafts preserved)"));
    host.resetResumeOrForkFlow();
    completion (juce::var());
}

void ResumeAdoption::cancel()
{
    host.log (WizardDebugLogger::info, "WebWizard: Cancelling resume/fork flow");
    host.resetResumeOrForkFlow();
}

// Resets the flow first, then deals with what the service holds for the mode, and tells the page
// last, without waiting for the discard request.
void ResumeAdoption::refuseAdoptionAndDiscardServerDraft (const juce::String& mode, const juce::String& originalMeasurementId,
                                                          const juce::String& measurementId, const juce::String& message)
{
    cancel();
    // The id can come from the page through a clone result, so it is checked again before it
    // enters an address. A resume reopened the original measurement, hence the draft to discard is
    // under that id.
    if (mode == "resume" && originalMeasurementId.isNotEmpty() && UploadManager::isSafeId (originalMeasurementId) && host.isSignedIn())
    {
        const auto token = host.signInToken();
        const auto url = host.serviceBaseAddress() + "/api/measurements/" + originalMeasurementId + "/discard-resume-draft";
        // The outcome of this request is only logged; neither the page nor the flow depends on it.
        juce::Thread::launch ([self = juce::WeakReference<ResumeAdoption> (this), url, token, originalMeasurementId] {
            constexpr int discardTimeoutMs = 30000;
            const auto response = NetworkHelper::postJSONWithAuth (url, "{}", token, discardTimeoutMs, nullptr, nullptr);
            juce::MessageManager::callAsync ([self, status = response.statusCode, originalMeasurementId] {
                if (auto* adoption = self.get())
                    adoption->host.log (status >= 200 && status <= 299 ? WizardDebugLogger::info : WizardDebugLogger::warning,
                                        "WebWizard: discard-resume-draft after refused resume " + originalMeasurementId
                                            + " status=" + juce::String (status));
            });
        });
    }
    else if (mode == "fork" && measurementId.isNotEmpty())
    {
        // No request is sent for a clone. The page can name it in the next fork's abandoned clone
        // argument. When adopt refused the id itself it passes an empty one, and this line is
        // skipped.
        host.log (WizardDebugLogger::warning, "WebWizard: refused fork left clone row " + pageTextForLog (measurementId)
                                                  + " on the server; the next fork of this source names it for reaping");
    }
    host.pushToPage ("onResumeError", message);
}
} // namespace RezovErizo::Wizard
