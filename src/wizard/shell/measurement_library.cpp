/*
 * Serves the page's library requests: a native function reads the page's arguments, a handler
 * checks the sign-in or the token and launches the HTTP request, and the answer handler turns the
 * status and body into an event for the page. The native functions complete at once with
 * undefined, so the page learns results only from the pushed events. A list that can't be had is
 * reported as an empty list and a missing quota as a void value, while a 401 for calibrations,
 * deletes and the quota leads to the sign-in prompt instead.
 */
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_settings.h"
#include "common/text/strict_json.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/shell/job_submission.h"
#include "wizard/shell/service_request.h"

namespace RezovErizo::Wizard
{
// The library screens of the page: the account's stored measurements and calibrations,
// their deletes, the storage quota, the choice of a stored measurement, and what a
// sign-in refreshes. Every member runs on the message thread; each request runs on a
// detached worker of its own with copies, and its answer comes back through a weak
// reference. Nothing is locked, nothing is cancelled: a late measurement list is told
// apart by its request id. The workers get no logger: a detached worker may outlive it.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

// Thirty seconds, used for the list, delete and quota requests alike.
constexpr int libraryTimeoutMs = 30000;
constexpr auto noClientHeader = NetworkHelper::ClientHeader::omit;

// An array var with no items, so the page's list events carry a list even after a failure, never a
// void value.
juce::var emptyList()
{
    return juce::var (juce::Array<juce::var>());
}

/** The page's sign-in prompt; the sign-in code releases the wait. */
void askForSignIn (WebWizardController& controller)
{
    controller.noteSignInRequired();
    controller.pushToJS ("onAuthRequired");
}

// A missing argument becomes an empty string, which deleteLibraryItem then ignores without sending
// anything to the page.
juce::String firstArgumentText (const juce::Array<juce::var>& args)
{
    return args.isEmpty() ? juce::String() : args[0].toString();
}
} // namespace

// Does nothing unless the sign-in really holds. The manifest owner is set as a hash of the e-mail
// address, not the address itself, and before the calibrations are fetched. The measurement list
// is not refreshed here.
void WebWizardController::afterSignIn()
{
    if (! authService.isSignedIn())
        return;
    if (uploadManager != nullptr)
        uploadManager->setManifestOwner (UploadManager::userEmailHash (authService.getSignInRecord().userEmail));
    handleFetchCalibrations();
}

// ---- Natives ----

void WebWizardController::nativeFetchMeasurements (const juce::Array<juce::var>&, Completion completion)
{
    handleFetchMeasurements();
    completion (juce::var::undefined());
}

void WebWizardController::nativeFetchCalibrations (const juce::Array<juce::var>&, Completion completion)
{
    handleFetchCalibrations();
    completion (juce::var::undefined());
}

void WebWizardController::nativeDeleteMeasurement (const juce::Array<juce::var>& args, Completion completion)
{
    handleDeleteMeasurement (firstArgumentText (args));
    completion (juce::var::undefined());
}

void WebWizardController::nativeDeleteCalibration (const juce::Array<juce::var>& args, Completion completion)
{
    handleDeleteCalibration (firstArgumentText (args));
    completion (juce::var::undefined());
}

void WebWizardController::nativeCheckQuota (const juce::Array<juce::var>& args, Completion completion)
{
    // Only a real boolean true in "flowStart" counts as the start of a flow; a missing argument, a
    // number or the text "true" reads as false.
    const auto flag = args.isEmpty() || ! args[0].isObject() ? juce::var() : args[0]["flowStart"];
    handleCheckQuota (flag.isBool() && static_cast<bool> (flag));
    completion (juce::var::undefined());
}

void WebWizardController::nativeSelectMeasurement (const juce::Array<juce::var>& args, Completion completion)
{
    const auto selection = args.isEmpty() ? juce::var() : args[0];
    const auto id = selection.isObject() ? selection["measurement_id"].toString() : juce::String();
    const auto meta = selection.isObject() ? selection["meta"] : juce::var();
    // A selection needs both a non-empty id and a "meta" that is a plain object; an array is
    // refused too. Anything else is logged and leaves the selected measurement as it was, and the
    // page's call still completes.
    if (id.isNotEmpty() && meta.isObject() && ! meta.isArray())
    {
        // Groups are loaded unless the page sends "blank_groups" as boolean true. A missing flag,
        // or one of another type, therefore passes true for loading them.
        const auto blank = selection["blank_groups"];
        job->selectMeasurement (id);
        loadSpeakerMapFromMeta (meta, id, ! (blank.isBool() && static_cast<bool> (blank)), nullptr);
    }
    else
    {
        log (WizardDebugLogger::error, "WebWizard: selectMeasurement - invalid data");
    }
    completion (juce::var::undefined());
}

// ---- Lists ----

void WebWizardController::handleFetchMeasurements()
{
    // The token is tested before a request id is taken, so a call without a usable token answers
    // with an empty list and starts no request.
    const auto token = accessTokenIfUsable();
    if (token.isEmpty())
    {
        log (WizardDebugLogger::warning,
             juce::String::fromUTF8 ("WebWizard: fetchMeasurements skipped \xe2\x80\x94 not authenticated"));
        pushToJS ("onMeasurementsLoaded", emptyList());
        return;
    }
    // The id travels with the request and comes back with its answer. If the page asks twice and
    // the second answer arrives first, the first one no longer carries the latest id and is
    // dropped in handleMeasurementList.
    const int requestId = measurementUploads->beginMeasurementList();
    // The address and token are captured by value on the message thread, so the worker never reads
    // the controller. The answer handler must use the self it is given, not this.
    launchServiceRequest (
        this,
        [url = serverBaseUrl() + "/api/measurements/", token] {
            return NetworkHelper::getWithAuth (url, token, libraryTimeoutMs, nullptr, nullptr, noClientHeader);
        },
        [requestId] (WebWizardController& self, const NetworkHelper::Response& response) {
            self.handleMeasurementList (requestId, response);
        });
}

// An answer that is still the latest ends in exactly one onMeasurementsLoaded event: the parsed
// list, or an empty one after a failed request or a body that is not a JSON array. A 401 is
// handled like other failures here, with no sign-in prompt. An outdated answer pushes nothing, so
// it can't overwrite the newer list.
void WebWizardController::handleMeasurementList (int requestId, const NetworkHelper::Response& response)
{
    if (! measurementUploads->isLatestMeasurementList (requestId))
        return;
    const int status = response.statusCode;
    if (isSuccessStatus (status))
    {
        const auto list = parseStrictJsonOrVoid (response.body);
        if (list.isArray())
        {
            log (WizardDebugLogger::info, "WebWizard: fetchMeasurements OK " + juce::String (list.size())
                                              + " item(s) (reqId=" + juce::String (requestId) + ")");
            pushToJS ("onMeasurementsLoaded", list);
            return;
        }
        log (WizardDebugLogger::error, "WebWizard: fetchMeasurements JSON is not an array (HTTP " + juce::String (status)
                                           + "): " + response.body.substring (0, 500));
    }
    else
    {
        log (WizardDebugLogger::error, "WebWizard: fetchMeasurements failed: " + response.error + " HTTP "
                                           + juce::String (status) + " body_prefix=" + response.body.substring (0, 400));
    }
    pushToJS ("onMeasurementsLoaded", emptyList());
}

void WebWizardController::handleFetchCalibrations()
{
    const auto token = accessTokenIfUsable();
    if (token.isEmpty())
    {
        pushToJS ("onCalibrationsLoaded", emptyList());
        return;
    }
    launchServiceRequest (
        this,
        [url = serverBaseUrl() + "/api/calibrations/", token] {
            return NetworkHelper::getWithAuth (url, token, libraryTimeoutMs, nullptr, nullptr, noClientHeader);
        },
        [] (WebWizardController& self, const NetworkHelper::Response& response) { self.handleCalibrationList (response); });
}

void WebWizardController::handleCalibrationList (const NetworkHelper::Response& response)
{
    const int status = response.statusCode;
    if (isSuccessStatus (status))
    {
        const auto list = parseStrictJsonOrVoid (response.body);
        // A successful status with a body that is not an array still counts as loaded and gives
        // the page an empty list.
        pushToJS ("onCalibrationsLoaded", list.isArray() ? list : emptyList());
        return;
    }
    if (status == 401)
    {
        askForSignIn (*this);
        return;
    }
    log (WizardDebugLogger::error, "WebWizard: fetchCalibrations failed (HTTP " + juce::String (status) + ")");
    pushToJS ("onCalibrationsLoaded", emptyList());
}

// ---- Deletes ----

void WebWizardController::handleDeleteMeasurement (const juce::String& id)
{
    deleteLibraryItem ("measurement", id);
}

void WebWizardController::handleDeleteCalibration (const juce::String& id)
{
    deleteLibraryItem ("calibration", id);
}

// The kind must be "measurement" or "calibration", because names are built from it: "measurement"
// gives the event onMeasurementDeleted, the key "measurement_id" and the path /api/measurements/
// followed by the id. Any other word would be reported as a calibration. The id is checked before
// the sign-in, so a refused id is reported even when nobody is signed in.
void WebWizardController::deleteLibraryItem (const juce::String& kind, const juce::String& id)
{
    if (id.isEmpty())
        return;
    const auto event = kind == "measurement" ? juce::String ("onMeasurementDeleted") : juce::String ("onCalibrationDeleted");
    const auto idKey = kind + "_id";
    // Captures the event, key and id by value because the request's answer calls it after this
    // function has returned. It also holds this, so it may run only while the controller lives;
    // the answer callback, which is handed a live controller, meets that.
    const auto report = [this, event, idKey, id] (bool success, const juce::String& error) {
        auto* payload = new juce::DynamicObject();
        payload->setProperty (idKey, id);
        payload->setProperty ("success", success);
        if (! success)
            payload->setProperty ("error", error);
        // The var takes over the new object by reference counting, so nothing has to delete it.
        // The "error" member is present only on failure.
        pushToJS (event, juce::var (payload));
    };
    // The id goes into the address as it is: anything that could leave the item's path is refused.
    if (! UploadManager::isSafeId (id))
    {
        log (WizardDebugLogger::error, "WebWizard: delete " + kind + " refused: the id is not a plain name");
        report (false, "Delete failed: invalid " + kind + " id");
        return;
    }
    if (! authService.isSignedIn())
    {
        askForSignIn (*this);
        return;
    }
    const auto token = accessTokenIfUsable();
    launchServiceRequest (
        this,
        [url = serverBaseUrl() + "/api/" + kind + "s/" + id, token] {
            return NetworkHelper::deleteWithAuth (url, token, libraryTimeoutMs, nullptr, noClientHeader);
        },
        [report] (WebWizardController& self, const NetworkHelper::Response& response) {
            const int status = response.statusCode;
            // An expired sign-in ends in the prompt alone; no delete event goes out for the item.
            if (status == 401)
            {
                askForSignIn (self);
                return;
            }
            const bool success = isSuccessStatus (status);
            // On failure the text is drawn from the status and the server's body, with the plain
            // "Delete failed (HTTP ...)" line passed along as the fallback.
            report (success, success ? juce::String()
                                     : userMessageForFailedAnswer (status, response.body,
                                                                   "Delete failed (HTTP " + juce::String (status) + ")"));
        });
}

// ---- Quota ----

void WebWizardController::handleCheckQuota (bool flowStart)
{
    // A new flow starts with the SPL anchor off, so a value from an earlier quota answer doesn't
    // stay in force while this request is under way.
    if (flowStart)
        measurementUploads->setSplAnchorEnabled (false);
    if (! authService.isSignedIn())
    {
        measurementUploads->setSplAnchorEnabled (false);
        pushToJS ("onQuotaLoaded", juce::var());
        return;
    }
    const auto token = accessTokenIfUsable();
    launchServiceRequest (
        this,
        [url = serverBaseUrl() + "/api/measurements/quota", token] {
            return NetworkHelper::getWithAuth (url, token, libraryTimeoutMs, nullptr, nullptr, noClientHeader);
        },
        [] (WebWizardController& self, const NetworkHelper::Response& response) { self.handleQuotaAnswer (response); });
}

// Switches the anchor off before looking at the status, so a 401, another failure or an unreadable
// body leaves it off. Only a successful answer whose "spl_anchor" is boolean true switches it on
// again; 1 or "true" does not.
void WebWizardController::handleQuotaAnswer (const NetworkHelper::Response& response)
{
    const int status = response.statusCode;
    measurementUploads->setSplAnchorEnabled (false);
    if (isSuccessStatus (status))
    {
        const auto quota = parseStrictJsonOrVoid (response.body);
        const auto anchor = quota.isObject() && ! quota.isArray() ? quota["spl_anchor"] : juce::var();
        measurementUploads->setSplAnchorEnabled (anchor.isBool() && static_cast<bool> (anchor));
        // The quota goes to the page as parsed, whatever its members; a body that didn't parse
        // arrives as a void value.
        pushToJS ("onQuotaLoaded", quota.isVoid() ? juce::var() : quota);
        return;
    }
    if (status == 401)
    {
        askForSignIn (*this);
        return;
    }
    log (WizardDebugLogger::error, "WebWizard: checkQuota failed (HTTP " + juce::String (status) + ")");
    pushToJS ("onQuotaLoaded", juce::var());
}

} // namespace RezovErizo::Wizard
