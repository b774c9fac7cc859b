/*
 * Answers the page's requests for its stored measurements and calibrations, their deletion and the
 * quota. A native starts the work and completes at once with undefined; the outcome reaches the
 * page later as a pushed event. Requests run through launchServiceRequest with two functions: the
 * first sends the request from copied strings, the second receives the response together with this
 * object. The sign-in state and token are checked before a request goes out. The quota answer also
 * sets the SPL anchor flag kept in the shared MeasurementUploads.
 */
#include "wizard/resume/measurement_library.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_settings.h"
#include "common/text/strict_json.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/upload/service_request.h"
#include "wizard/upload/upload_manager.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr int libraryTimeoutMs = 30000;
constexpr auto noClientHeader = NetworkHelper::ClientHeader::omit;

// An array with no elements, not a void value, so the page's list events carry a list even when
// there is nothing to show or the fetch failed.
juce::var emptyList()
{
    return juce::var (juce::Array<juce::var>());
}

juce::String firstArgumentText (const juce::Array<juce::var>& args)
{
    // A missing argument becomes an empty id, which deleteLibraryItem() drops without an event.
    return args.isEmpty() ? juce::String() : args[0].toString();
}
} // namespace

MeasurementLibrary::MeasurementLibrary (Host& hostToUse, AuthenticationService& authToUse, UploadManager* uploadsToUse,
                                        WizardDebugLogger* loggerToUse, MeasurementUploads& flagsToUse, JobSubmission& jobToUse)
    : host (hostToUse), auth (authToUse), uploadManager (uploadsToUse), logger (loggerToUse), flags (flagsToUse), job (jobToUse)
{
}

MeasurementLibrary::~MeasurementLibrary() = default;

void MeasurementLibrary::afterSignIn()
{
    if (! auth.isSignedIn())
        return;
    // The upload manager may be null. When present it learns the owner, as a hash of the signed-in
    // user's email, before the calibrations are fetched.
    if (uploadManager != nullptr)
        uploadManager->setManifestOwner (UploadManager::userEmailHash (auth.getSignInRecord().userEmail));
    handleFetchCalibrations();
}

void MeasurementLibrary::askForSignIn()
{
    host.noteSignInRequired();
    host.pushToPage ("onAuthRequired");
}

juce::String MeasurementLibrary::accessTokenIfUsable()
{
    // An empty string stands for "no usable token"; the list fetches test for it and send nothing.
    return auth.refreshTokenIfNeeded (logger, false) ? auth.getAccessToken() : juce::String();
}

// ---- Natives ----

void MeasurementLibrary::nativeFetchMeasurements (const juce::Array<juce::var>&, Completion completion)
{
    handleFetchMeasurements();
    completion (juce::var::undefined());
}

void MeasurementLibrary::nativeFetchCalibrations (const juce::Array<juce::var>&, Completion completion)
{
    handleFetchCalibrations();
    completion (juce::var::undefined());
}

void MeasurementLibrary::nativeDeleteMeasurement (const juce::Array<juce::var>& args, Completion completion)
{
    handleDeleteMeasurement (firstArgumentText (args));
    completion (juce::var::undefined());
}

void MeasurementLibrary::nativeDeleteCalibration (const juce::Array<juce::var>& args, Completion completion)
{
    handleDeleteCalibration (firstArgumentText (args));
    completion (juce::var::undefined());
}

void MeasurementLibrary::nativeCheckQuota (const juce::Array<juce::var>& args, Completion completion)
{
    // Only a real boolean true counts as a flow start. The number 1, the text "true" or a missing
    // argument leaves it false.
    const auto flag = args.isEmpty() || ! args[0].isObject() ? juce::var() : args[0]["flowStart"];
    handleCheckQuota (flag.isBool() && static_cast<bool> (flag));
    completion (juce::var::undefined());
}

void MeasurementLibrary::nativeSelectMeasurement (const juce::Array<juce::var>& args, Completion completion)
{
    const auto selection = args.isEmpty() ? juce::var() : args[0];
    const auto id = selection.isObject() ? selection["measurement_id"].toString() : juce::String();
    const auto meta = selection.isObject() ? selection["meta"] : juce::var();
    // Both parts are needed: a non-empty id and a meta that is an object but not an array.
    // Otherwise neither the job nor the speaker map is touched, and the call still completes.
    if (id.isNotEmpty() && meta.isObject() && ! meta.isArray())
    {
        const auto blank = selection["blank_groups"];
        job.selectMeasurement (id);
        // The last argument is true unless blank_groups is the boolean true, so a page that leaves
        // the property out gets true.
        host.loadSpeakerMap (meta, id, ! (blank.isBool() && static_cast<bool> (blank)));
    }
    else
    {
        host.log (WizardDebugLogger::error, "WebWizard: selectMeasurement - invalid data");
    }
    completion (juce::var::undefined());
}

// ---- Lists ----

void MeasurementLibrary::handleFetchMeasurements()
{
    const auto token = accessTokenIfUsable();
    // The page still gets its event, with an empty list, so it is not left waiting for an answer
    // that will not come.
    if (token.isEmpty())
    {
        host.log (WizardDebugLogger::warning,
                  juce::String::fromUTF8 ("WebWizard: fetchMeasurements skipped \xe2\x80\x94 not authenticated"));
        host.pushToPage ("onMeasurementsLoaded", emptyList());
        return;
    }
    // The number is taken after the token check, so a skipped fetch does not outdate one that is
    // still running.
    const int requestId = flags.beginMeasurementList();
    launchServiceRequest (
        this,
        [url = serverBaseUrl() + "/api/measurements/", token] {
            return NetworkHelper::getWithAuth (url, token, libraryTimeoutMs, nullptr, nullptr, noClientHeader);
        },
        [requestId] (MeasurementLibrary& self, const NetworkHelper::Response& response) {
            self.handleMeasurementList (requestId, response);
        });
}

void MeasurementLibrary::handleMeasurementList (int requestId, const NetworkHelper::Response& response)
{
    // Answers can arrive out of order. If fetch 5 began while 4 was running, the answer to 4 is
    // dropped without an event, whenever it comes, and the answer to 5 fills the list.
    if (! flags.isLatestMeasurementList (requestId))
        return;
    const int status = response.statusCode;
    if (isSuccessStatus (status))
    {
        const auto list = parseStrictJsonOrVoid (response.body);
        // A successful status with a body that is not a JSON array falls through to the empty list
        // at the end, after logging at most 500 characters of the body.
        if (list.isArray())
        {
            host.log (WizardDebugLogger::info, "WebWizard: fetchMeasurements OK " + juce::String (list.size())
                                                   + " item(s) (reqId=" + juce::String (requestId) + ")");
            host.pushToPage ("onMeasurementsLoaded", list);
            return;
        }
        host.log (WizardDebugLogger::error, "WebWizard: fetchMeasurements JSON is not an array (HTTP " + juce::String (status)
                                                + "): " + response.body.substring (0, 500));
    }
    else
    {
        host.log (WizardDebugLogger::error, "WebWizard: fetchMeasurements failed: " + response.error + " HTTP "
                                                + juce::String (status) + " body_prefix=" + response.body.substring (0, 400));
    }
    // Reached by failed requests and unusable bodies alike. A 401 also ends here, as an empty list
    // and a log line, without a sign-in request.
    host.pushToPage ("onMeasurementsLoaded", emptyList());
}

void MeasurementLibrary::handleFetchCalibrations()
{
    const auto token = accessTokenIfUsable();
    // Without a token the page gets an empty list; nothing is logged and no sign-in is asked for.
    // This also covers the call from afterSignIn().
    if (token.isEmpty())
    {
        host.pushToPage ("onCalibrationsLoaded", emptyList());
        return;
    }
    launchServiceRequest (
        this,
        [url = serverBaseUrl() + "/api/calibrations/", token] {
            return NetworkHelper::getWithAuth (url, token, libraryTimeoutMs, nullptr, nullptr, noClientHeader);
        },
        [] (MeasurementLibrary& self, const NetworkHelper::Response& response) { self.handleCalibrationList (response); });
}

void MeasurementLibrary::handleCalibrationList (const NetworkHelper::Response& response)
{
    const int status = response.statusCode;
    if (isSuccessStatus (status))
    {
        const auto list = parseStrictJsonOrVoid (response.body);
        // A successful answer that is not an array is shown as an empty list.
        host.pushToPage ("onCalibrationsLoaded", list.isArray() ? list : emptyList());
        return;
    }
    // Only the sign-in request is pushed in this case; no calibration list event follows it.
    if (status == 401)
    {
        askForSignIn();
        return;
    }
    host.log (WizardDebugLogger::error, "WebWizard: fetchCalibrations failed (HTTP " + juce::String (status) + ")");
    host.pushToPage ("onCalibrationsLoaded", emptyList());
}

// ---- Deletes ----

void MeasurementLibrary::handleDeleteMeasurement (const juce::String& id)
{
    deleteLibraryItem ("measurement", id);
}

void MeasurementLibrary::handleDeleteCalibration (const juce::String& id)
{
    deleteLibraryItem ("calibration", id);
}

// The kind builds every name used here, so it must be the singular word: "calibration" gives the
// key "calibration_id", the path "/api/calibrations/" plus the id, and the event
// onCalibrationDeleted. Any kind other than "measurement" would get that same event.
void MeasurementLibrary::deleteLibraryItem (const juce::String& kind, const juce::String& id)
{
    if (id.isEmpty())
        return;
    const auto event = kind == "measurement" ? juce::String ("onMeasurementDeleted") : juce::String ("onCalibrationDeleted");
    const auto idKey = kind + "_id";
    // Used for the refusal below as well as for the service's answer, so both reach the page in
    // one shape. The id is copied in, which lets the page match the event to its item. The "error"
    // property exists only on failure. The var takes over the new object by reference count.
    const auto report = [this, event, idKey, id] (bool success, const juce::String& error) {
        auto* payload = new juce::DynamicObject();
        payload->setProperty (idKey, id);
        payload->setProperty ("success", success);
        if (! success)
            payload->setProperty ("error", error);
        host.pushToPage (event, juce::var (payload));
    };
    // The id goes into the address as it is: anything that could leave the item's path is refused.
    if (! UploadManager::isSafeId (id))
    {
        host.log (WizardDebugLogger::error, "WebWizard: delete " + kind + " refused: the id is not a plain name");
        report (false, "Delete failed: invalid " + kind + " id");
        return;
    }
    // The page gets the sign-in request instead of a deletion event, and the item is left alone.
    if (! auth.isSignedIn())
    {
        askForSignIn();
        return;
    }
    const auto token = accessTokenIfUsable();
    launchServiceRequest (
        this,
        [url = serverBaseUrl() + "/api/" + kind + "s/" + id, token] {
            return NetworkHelper::deleteWithAuth (url, token, libraryTimeoutMs, nullptr, noClientHeader);
        },
        [report] (MeasurementLibrary& self, const NetworkHelper::Response& response) {
            const int status = response.statusCode;
            // The session was not accepted, so sign-in is asked for and no deletion event is sent.
            // The page has to ask for the deletion again afterwards.
            if (status == 401)
            {
                self.askForSignIn();
                return;
            }
            const bool success = isSuccessStatus (status);
            if (success)
                return report (true, {});
            // No answer at all: the service may well still hold the item.
            if (status == 0)
                return report (false, unreachableServiceMessage (", so nothing was deleted"));
            // Any other status, for example 500, passes its body along with the text "Delete
            // failed (HTTP 500)" to form the message for the page.
            report (false, userMessageForFailedAnswer (status, response.body, "Delete failed (HTTP " + juce::String (status) + ")"));
        });
}

// ---- Quota ----

void MeasurementLibrary::handleCheckQuota (bool flowStart)
{
    // A new flow must not inherit the flag of the one before, so it goes off before the request. A
    // check without flowStart leaves the old value standing until the answer arrives, provided the
    // user is signed in.
    if (flowStart)
        flags.setSplAnchorEnabled (false);
    if (! auth.isSignedIn())
    {
        flags.setSplAnchorEnabled (false);
        // A void payload tells the page that no quota is known; a failed request sends the same.
        host.pushToPage ("onQuotaLoaded", juce::var());
        return;
    }
    const auto token = accessTokenIfUsable();
    launchServiceRequest (
        this,
        [url = serverBaseUrl() + "/api/measurements/quota", token] {
            return NetworkHelper::getWithAuth (url, token, libraryTimeoutMs, nullptr, nullptr, noClientHeader);
        },
        [] (MeasurementLibrary& self, const NetworkHelper::Response& response) { self.handleQuotaAnswer (response); });
}

void MeasurementLibrary::handleQuotaAnswer (const NetworkHelper::Response& response)
{
    const int status = response.statusCode;
    // Turned off before the status is looked at, so a 401, a failure or an unreadable body leaves
    // it off. Only a successful answer can turn it on again.
    flags.setSplAnchorEnabled (false);
    if (isSuccessStatus (status))
    {
        const auto quota = parseStrictJsonOrVoid (response.body);
        const auto anchor = quota.isObject() && ! quota.isArray() ? quota["spl_anchor"] : juce::var();
        // The flag needs an object whose spl_anchor is the boolean true; 1 or "true" keeps it off.
        flags.setSplAnchorEnabled (anchor.isBool() && static_cast<bool> (anchor));
        // The parsed quota goes to the page as it came, even if it is not an object; a body that
        // did not parse arrives as void.
        host.pushToPage ("onQuotaLoaded", quota.isVoid() ? juce::var() : quota);
        return;
    }
    // The flag is already off at this point, and the page gets the sign-in request without a quota
    // event.
    if (status == 401)
    {
        askForSignIn();
        return;
    }
    host.log (WizardDebugLogger::error, "WebWizard: checkQuota failed (HTTP " + juce::String (status) + ")");
    host.pushToPage ("onQuotaLoaded", juce::var());
}

} // namespace RezovErizo::Wizard
