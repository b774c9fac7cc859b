/*
 * Brings the recorded captures to the service and then sends one submit that asks for a
 * calibration job. A start from the page is routed either to the streaming path or to the batch
 * path; both end in the same submit, at once or later through the job's submit-after-uploads flag.
 * Numbers noted before a worker starts are compared when its answer arrives, so an answer that has
 * been overtaken is logged or dropped instead of changing newer state. The page learns of the
 * outcome through pushed events, not through the return of its call.
 */
#include "wizard/upload/session_upload.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/network_helper.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/resume/stored_meta_values.h"
#include "wizard/calibration_jobs/job_monitor.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/bundles/measurement_bundles.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/session_files/session_files.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/upload/upload_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace RezovErizo::Wizard
{
// The page's start of an upload and the submission that turns a finished session into a
// calibration job: the streaming path waits for (or retries) the session's uploads, the
// batch path creates the measurement first and queues every capture, and the submit runs
// on a worker whose answer is weighed against the monitoring generation it started with.
// Everything here runs on the message thread except the worker bodies, which hold weak
// references and post back.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
using Progress = UploadManager::UploadProgress;

constexpr int previousDeleteTimeoutMs = 30000;
constexpr int finalizeResumeTimeoutMs = 120000;
// From this retryCount on, a permanent failure is no longer retried by a start, unless its record
// carries noAutoRetry.
constexpr int retryCap = 3;
constexpr auto noClientHeader = NetworkHelper::ClientHeader::omit;
const juce::String couldNotStartText = "Could not start the upload. Please try again.";
// Compared whole with the error that createMeasurement returns. If the two texts drift apart, a
// superseded create is shown to the page with this internal wording instead of the general one.
const juce::String supersededCreateText = "Measurement create superseded: the session it was launched for has ended";

juce::var errorPayload (const juce::String& error)
{
    // The returned var takes shared ownership of the object, so nothing has to delete it, and a
    // caller may still add properties through getDynamicObject().
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("status", "error");
    payload->setProperty ("error", error);
    return juce::var (payload);
}

const char* boolText (bool value)
{
    return value ? "true" : "false";
}

bool isSuccess (int status)
{
    return status >= 200 && status < 300;
}

/** The page's gain to one decimal, halves away from zero, within -99.9 .. 99.9; NaN when
    the value is no finite number. */
double pageMicGain (const juce::var& value)
{
    // Only number types pass: a bool, a text such as "12" or a missing argument gives NaN instead
    // of being converted.
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return std::numeric_limits<double>::quiet_NaN();
    const auto gain = static_cast<double> (value);
    if (! std::isfinite (gain))
        return std::numeric_limits<double>::quiet_NaN();
    const double scaled = gain * 10.0;
    // The constant is the largest double below one half. Adding it with the value's sign and
    // cutting the fraction rounds halves outwards: 1.25 becomes 12.5, then 13, then 1.3, and -1.25
    // becomes -1.3. With a plain 0.5, a scaled value just under one half would wrongly reach 1.
    const double rounded = std::trunc (scaled + std::copysign (0.49999999999999994, scaled)) / 10.0;
    return juce::jlimit (-99.9, 99.9, rounded);
}

/** The log line of a failed delete of the measurement a user left behind; empty when it
    went. */
std::pair<int, juce::String> previousDeleteOutcome (const NetworkHelper::Response& response, const juce::String& id)
{
    // The pair is then level 0 with an empty text; the caller tests the text alone.
    if (isSuccess (response.statusCode))
        return {};
    // Checked before the general case because this refusal is expected: it is logged as
    // information, while every other failed status is a warning.
    if (response.statusCode == 409 && responseIsCalibLockHeld (response.statusCode, response.body))
        return { WizardDebugLogger::info,
                 juce::String::fromUTF8 ("previousMeasurementId DELETE returned 409 calib_lock_held for ") + id
                     + juce::String::fromUTF8 (" \xe2\x80\x94 server has deferred via pending_delete; ignoring.") };
    return { WizardDebugLogger::warning,
             "previousMeasurementId DELETE failed for " + id + " HTTP " + juce::String (response.statusCode) };
}
} // namespace

// uploads may be null. handleStartUpload tells the page so and stops there, and
// startStreamingSubmit and startBatchUpload use the pointer unchecked on the strength of that
// test.
SessionUpload::SessionUpload (Host& hostToUse, WizardState& state, AuthenticationService& auth, UploadManager* uploads,
                              WizardDebugLogger* loggerToUse, MeasurementUploads& streaming, JobSubmission& submission,
                              JobMonitor& monitor, MeasurementBundles& bundlesToUse, ResumeFlow& resume, SessionFiles& files)
    : host (hostToUse),
      wizardState (state),
      authService (auth),
      uploadManager (uploads),
      logger (loggerToUse),
      measurementUploads (streaming),
      job (submission),
      jobMonitor (monitor),
      bundles (bundlesToUse),
      resumeFlow (resume),
      sessionFiles (files)
{
}

SessionUpload::~SessionUpload() = default;

juce::String SessionUpload::accessTokenIfUsable()
{
    // A failed refresh gives an empty string, even if an older token is still stored, so callers
    // test for emptiness.
    return authService.refreshTokenIfNeeded (logger, false) ? authService.getAccessToken() : juce::String();
}

// ---- Natives ----

void SessionUpload::nativeStartUpload (const juce::Array<juce::var>& args, Completion completion)
{
    // Missing arguments read as empty text, false or a void value, so a shorter call still starts
    // an upload; a missing gain ends up as NaN. The completion carries no result.
    const auto text = [&] (int index) { return index < args.size() ? args[index].toString() : juce::String(); };
    handleStartUpload (text (0), text (1), args.size() > 2 && static_cast<bool> (args[2]), args.size() > 3 ? args[3] : juce::var(),
                       text (4));
    completion (juce::var::undefined());
}

void SessionUpload::nativeFinish (const juce::Array<juce::var>&, Completion completion)
{
    // The page's call is answered before the quit is requested, while the page is still there to
    // receive it.
    completion (juce::var::undefined());
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        application->systemRequestedQuit();
}

void SessionUpload::nativeSetPreflightCheck (const juce::Array<juce::var>& args, Completion completion)
{
    // Both arguments are needed: a call without them changes nothing.
    if (args.size() >= 2)
    {
        const int index = static_cast<int> (args[0]);
        // An index outside the list, such as -1 or the list's size, is ignored, and the page gets
        // the same answer as for a valid one.
        if (index >= 0 && index < static_cast<int> (wizardState.preflightChecks.size()))
            wizardState.preflightChecks[static_cast<std::size_t> (index)] = static_cast<bool> (args[1]);
    }
    completion (juce::var::undefined());
}

void SessionUpload::nativeSetDevOverrides (const juce::Array<juce::var>& args, Completion completion)
{
    // Missing flags read as false, so a call with one argument passes false for the other three
    // instead of leaving them alone.
    const auto flag = [&] (int index) { return index < args.size() && static_cast<bool> (args[index]); };
    job.setDevOverrides (flag (0), flag (1), flag (2), flag (3));
    // Read back from the job, so the log shows what was stored and not what was asked for.
    const auto options = job.options();
    log (WizardDebugLogger::info, juce::String ("WebWizard: setDevOverrides useDevWorker=") + boolText (options.useDevWorker)
                                      + " useDevConfig=" + boolText (options.useDevConfig) + " useAltConfig="
                                      + boolText (options.useAltConfig) + " allowInsufficientPositions="
                                      + boolText (options.allowInsufficientPositions));
    completion (juce::var::undefined());
}

// ---- Start ----

bool SessionUpload::hasRecordingsToUpload() const
{
    // Any one source is enough: recorded positions, nearfield captures, or files a resumed
    // measurement already has. An active resume with existingFileCount 4 and nothing new recorded
    // returns true.
    const auto& recorded = host.recordedPositions();
    const bool positions = host.recordedPositionCount() > 0 || ! recorded.isEmpty();
    const bool nearfield = host.recordedGeoCaptureCount() > 0 || ! sessionFiles.state().geoCaptures.isEmpty();
    // A resumed measurement that already holds captures may be submitted as it is.
    const bool resumedCaptures = resumeFlow.context().isActive() && (resumeFlow.context().existingFileCount > 0 || ! recorded.isEmpty());
    return positions || nearfield || resumedCaptures;
}

// Stores the microphone details first, then runs the checks in order: manager, sign-in,
// recordings. Names and job flags are written only after all three pass, so a refused start leaves
// those of an earlier one in place. The last part picks the path from the state of the session.
void SessionUpload::handleStartUpload (const juce::String& name, const juce::String& calName, bool deferCalibration,
                                             const juce::var& micGainDb, const juce::String& micName)
{
    log (WizardDebugLogger::info, "WebWizard: handleStartUpload name=" + name + " calName=" + calName
                                      + " deferCalibration=" + boolText (deferCalibration));

    auto& selection = wizardState.deviceSelection;
    selection.micGainDb = pageMicGain (micGainDb);
    // Cleared before the new name is looked at, so that a blank name removes the one from an
    // earlier start instead of keeping it.
    selection.micName = {};
    if (const auto cleanName = normalizeSingleLineText (micName); cleanName.isNotEmpty())
        selection.micName = cleanName;

    // An upload the page starts is never a bundle's submission.
    bundles.forgetIngestedBundle();

    if (uploadManager == nullptr)
        return host.pushToPage ("onJobUpdate", errorPayload ("Upload service not available"));

    if (! authService.isSignedIn())
    {
        log (WizardDebugLogger::info,
             juce::String::fromUTF8 ("WebWizard: startUpload requested while signed out \xe2\x80\x94 prompting login"));
        // The page is told twice over: by the error text, and by two flags that let it show a
        // sign-in in progress. The start is not remembered here; the method returns before
        // anything is queued.
        host.noteSignInRequired();
        auto payload = errorPayload (juce::String::fromUTF8 ("Session expired \xe2\x80\x94 please log in again"));
        payload.getDynamicObject()->setProperty ("authRequired", true);
        payload.getDynamicObject()->setProperty ("authStarting", true);
        host.pushToPage ("onJobUpdate", payload);
        host.requestDeviceSignIn();
        return;
    }

    if (! hasRecordingsToUpload())
        return host.pushToPage ("onJobUpdate", errorPayload ("No recordings to upload"));

    wizardState.setMeasurementName (name.isEmpty() ? juce::String ("Untitled") : name);
    job.setCalibrationName (calName);
    job.setDeferCalibration (deferCalibration);
    // Lowered before the path is chosen, so a flag left by an earlier start cannot cause a submit.
    // The paths below raise it again where they have to wait.
    job.setSubmitAfterUploads (false);
    // The names go to the service's copy of the metadata now, not only with the submit: an
    // upload that a crash or a kill interrupts is finished later from that copy.
    host.syncMetadataAutosaver();

    const auto session = uploadManager->sessionState();
    // Both parts are needed: a session can be active without an id yet, and then there is no
    // measurement to submit.
    if (session.active && session.measurementId.isNotEmpty())
        return startStreamingSubmit();
    if (measurementUploads.streaming().uploadCreateInFlight)
    {
        // A second create would make a second measurement, so this start just leaves its wish in
        // the flag and shows 0 percent.
        log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: Session creation in progress \xe2\x80\x94 will submit when ready"));
        job.setSubmitAfterUploads (true);
        host.pushToPage ("onUploadProgress", 0);
        return;
    }
    startBatchUpload();
}

void SessionUpload::queueUnqueuedPositions (bool requeueEvery)
{
    // Every recorded position whose list of queued server names is empty is queued; with
    // requeueEvery each list is emptied first (a new server measurement holds none of them).
    // An imported position's names are the stored files' own; it is never queued.
    for (auto& position : host.recordedPositions())
    {
        if (position.imported)
            continue;
        if (requeueEvery)
            position.uploadNames.clear();
        // After the clearing above this test is true for each position that is not imported, so
        // requeueEvery queues them all again.
        if (position.uploadNames.isEmpty())
            queuePositionForStreamingUpload (position);
    }
}

// Weighs the progress of every file and ends in one of five ways: submit with nothing queued,
// retry and wait, report a final failure, submit with all complete, or wait for the rest.
void SessionUpload::startStreamingSubmit()
{
    if (uploadManager->hasActiveMeasurement())
        queueUnqueuedPositions (false);

    // Taken after the queueing above, so positions queued just now are part of the total and hold
    // the submit back.
    const auto files = uploadManager->getAllUploadProgress();
    const int total = static_cast<int> (files.size());
    int completed = 0;
    bool anyFailed = false, anyRetryable = false;
    juce::String firstFailure;
    for (const auto& file : files)
    {
        if (file.state == Progress::completeState)
            ++completed;
        if (file.state != Progress::failedState)
            continue;
        anyFailed = true;
        // One retryable file is enough to retry. A permanent failure without noAutoRetry counts
        // while retryCount is below the cap: at 2 it is retried, at 3 it is not. A failure that is
        // not permanent counts at any retryCount.
        anyRetryable = anyRetryable || file.noAutoRetry || ! file.permanentFailure || file.retryCount < retryCap;
        if (firstFailure.isEmpty())
            firstFailure = file.errorMessage;
    }

    // The kept measurement of an earlier submit is forgotten (not deleted): this session's goes instead.
    job.forgetKeptMeasurement();

    // Has to come before the percentages below, which divide by total.
    if (total == 0)
    {
        log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: No streaming uploads queued \xe2\x80\x94 submitting with existing server files"));
        host.pushToPage ("onUploadProgress", 100);
        return submitAndConnectWebSocket();
    }
    if (anyFailed && anyRetryable)
    {
        log (WizardDebugLogger::error, juce::String::fromUTF8 ("WebWizard: Some uploads failed \xe2\x80\x94 retrying before submit"));
        // Raised before the retry starts, so that uploads finishing quickly already find the
        // submission waiting for them.
        job.setSubmitAfterUploads (true);
        uploadManager->retryFailedUploads();
        host.pushToPage ("onUploadProgress", completed * 100 / total);
        return;
    }
    // Reached only when no failed file may be retried. The first failure's own text is shown, and
    // the general one stands in when it is empty.
    if (anyFailed)
        return host.pushToPage ("onJobUpdate", errorPayload (firstFailure.isNotEmpty() ? firstFailure : juce::String ("Upload failed after multiple retries")));
    if (completed == total)
    {
        log (WizardDebugLogger::info, "WebWizard: All files already uploaded, submitting immediately");
        host.pushToPage ("onUploadProgress", 100);
        return submitAndConnectWebSocket();
    }
    log (WizardDebugLogger::info, "WebWizard: Waiting for " + juce::String (total - completed) + " pending uploads...");
    job.setSubmitAfterUploads (true);
    // Integer division rounds down, and completed is below total here, so this cannot show 100
    // early: 199 of 200 gives 99.
    host.pushToPage ("onUploadProgress", completed * 100 / total);
}

void SessionUpload::startBatchUpload()
{
    log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: No streaming session \xe2\x80\x94 falling back to batch upload"));
    // The kept id is forgotten whether or not its delete can be sent. Without a token no request
    // goes out, and the batch upload carries on regardless.
    if (const auto id = job.forgetKeptMeasurement(); id.isNotEmpty())
    {
        const auto base = uploadManager->getServiceBaseUrl();
        // Address and token are read here, on the message thread, so that the worker holds copies
        // and does not need this object for its request.
        const auto token = accessTokenIfUsable();
        if (token.isNotEmpty())
        {
            // The delete still goes when the wizard closes meanwhile; its outcome is logged
            // on the message thread, while this object is there to log it.
            juce::Thread::launch ([self = juce::WeakReference<SessionUpload> (this), base, token, id] {
                const auto response = NetworkHelper::deleteWithAuth (base + "/api/measurements/" + id, token,
                                                                     previousDeleteTimeoutMs, nullptr, noClientHeader);
                juce::MessageManager::callAsync ([self, outcome = previousDeleteOutcome (response, id)] {
                    if (auto* upload = self.get(); upload != nullptr && outcome.second.isNotEmpty())
                        upload->log (outcome.first, outcome.second);
                });
            });
        }
    }
    host.pushToPage ("onUploadProgress", 0);

    // Two separate numbers guard the create. The capture generation tells this object whether the
    // answer still belongs to the current capture session; the create generation goes to the
    // manager, which can refuse to bind a measurement for a session that has ended.
    const int captureGeneration = measurementUploads.beginCreate();
    const auto sessionGeneration = uploadManager->getCreateGeneration();
    juce::WeakReference<SessionUpload> weakThis (this);
    juce::WeakReference<UploadManager> uploads (uploadManager);
    const bool started = juce::Thread::launch ([weakThis, uploads, captureGeneration, sessionGeneration] {
        juce::String error, measurementId;
        bool managerGone = true;
        // Looked up when the worker runs, not when it is launched. If the manager is gone by then,
        // no request is made and just the in-flight mark is dealt with below.
        if (auto* manager = uploads.get())
        {
            managerGone = false;
            error = manager->createMeasurement (sessionGeneration);
            if (error.isEmpty())
                measurementId = manager->getMeasurementId();
        }
        juce::MessageManager::callAsync ([weakThis, captureGeneration, managerGone, error, measurementId] {
            auto* self = weakThis.get();
            if (self == nullptr)
                return;
            if (managerGone)
            {
                // A newer create may have set the in-flight mark again; ending that one here would
                // let a further start create another measurement beside it.
                if (self->measurementUploads.streaming().captureSessionGeneration == captureGeneration)
                    self->measurementUploads.endCreate();
                return;
            }
            self->handleBatchCreateAnswer (captureGeneration, error, measurementId);
        });
    });
    // No answer will arrive from a worker that did not start, so the in-flight mark is taken back
    // here; otherwise later starts would keep waiting for this create.
    if (! started)
    {
        job.setSubmitAfterUploads (false);
        measurementUploads.endCreate();
        log (WizardDebugLogger::error, "WebWizard: batch upload - could not start the session create");
        host.pushToPage ("onJobUpdate", errorPayload (couldNotStartText));
    }
}

void SessionUpload::handleBatchCreateAnswer (int captureGeneration, const juce::String& error,
                                                   const juce::String& measurementId)
{
    // Returns without endCreate on purpose: the in-flight mark now belongs to the capture session
    // that took over.
    if (measurementUploads.streaming().captureSessionGeneration != captureGeneration)
        return logDroppedCreate (logger, error, "batch upload");
    measurementUploads.endCreate();
    // This error is an internal notice, so the page gets the general text instead, and the flag is
    // lowered because nothing will be uploaded for this start.
    if (error == supersededCreateText)
    {
        logDroppedCreate (logger, error, "batch upload");
        job.setSubmitAfterUploads (false);
        return host.pushToPage ("onJobUpdate", errorPayload (couldNotStartText));
    }
    if (error.isNotEmpty())
        return host.pushToPage ("onJobUpdate", errorPayload (error));

    queueUnqueuedPositions (true);
    // Goes over the positions once more and picks up those whose name list is still empty; the
    // others are skipped.
    if (uploadManager != nullptr && uploadManager->hasActiveMeasurement())
        queueUnqueuedPositions (false);
    // The accompanying files are written before the test for an empty queue, so whatever they
    // queue is seen there.
    sessionFiles.writeGeoManifest();
    sessionFiles.writeEnvelopesSidecar (false);
    sessionFiles.writeArrivalsSidecar (false);
    if (uploadManager != nullptr)
        uploadManager->flushHeldDiagCaptures (measurementId);
    // The submission follows once the upload listener hears that every upload is in.
    job.setSubmitAfterUploads (true);
    // With nothing queued that listener is never called: the measurement's files are on
    // the service already, as in the streaming path's empty queue.
    if (uploadManager != nullptr && uploadManager->getAllUploadProgress().empty() && ! uploadManager->hasPendingWork())
    {
        log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: No streaming uploads queued \xe2\x80\x94 submitting with existing server files"));
        // The submit happens right here, so the flag is taken back; left up, a later upload event
        // could submit a second time.
        job.setSubmitAfterUploads (false);
        host.pushToPage ("onUploadProgress", 100);
        submitAndConnectWebSocket();
    }
}

// ---- A bundle's submit ----

void SessionUpload::pushUploadProgress()
{
    // Acts only for a bundle whose submission is waiting. For a recorded session or a submit that
    // has already gone, the call does nothing.
    if (! job.submitsAfterUploads() || ! bundles.holdsIngestedBundle() || uploadManager == nullptr)
        return;
    const auto files = uploadManager->getAllUploadProgress();
    // This is true for an empty list as well, so the count below is what holds the submit back
    // before the first file is queued.
    const bool allComplete = std::all_of (files.begin(), files.end(), [] (const auto& file) { return file.state == Progress::completeState; });
    // Progress is kept per position, and a bundle's nearfield file may share its
    // position's record: the completed uploads count the files themselves.
    const bool allThere = static_cast<int> (files.size()) >= bundles.ingestedFileCount()
                          || uploadManager->getUploadedCount() >= bundles.ingestedFileCount();
    if (! allThere || ! allComplete)
        return;
    // Lowered before submitting, so that the next progress event stops at the first test and the
    // bundle is submitted once.
    job.setSubmitAfterUploads (false);
    bundles.endIngestBusy();
    host.pushToPage ("onUploadProgress", 100);
    submitAndConnectWebSocket();
}

// ---- Submission ----

void SessionUpload::submitAndConnectWebSocket()
{
    job.monitoring().trackedJobId = {};
    // Raising the number makes every earlier submit's answer stale: its error is then logged
    // instead of shown, and its job is not connected to the page.
    const auto generation = ++job.monitoring().jobGeneration;
    job.monitoring().latestSubmitGeneration = generation;

    host.recoverLoopbackStop();
    host.abortMetadataAutosave();

    SubmitRequest request;
    // A var shares its object when copied, so the bundle's metadata is cloned; otherwise the
    // worker would read an object that the message thread can still change.
    request.meta = bundles.holdsIngestedBundle() ? bundles.ingestedMetadata().clone() : buildUploadMetadata();
    // The options are copied into the request, so a change made while the worker runs does not
    // reach this submit.
    const auto options = job.takeSubmitOptions();
    request.deferCalibration = options.deferCalibration;
    request.useDevWorker = options.useDevWorker;
    request.useDevConfig = options.useDevConfig;
    request.useAltConfig = options.useAltConfig;
    request.allowInsufficientPositions = options.allowInsufficientPositions;
    request.roster = speakerRosterFromMeta (request.meta, -1);
    request.generation = generation;
    // Noted now because the manager may hold another measurement by the time the answer comes;
    // cancelling a job that arrives late needs the id it was submitted for.
    request.measurementId = uploadManager != nullptr ? uploadManager->getMeasurementId() : juce::String();

    // Capturing this is sound because launchSubmit calls the answer only after its weak reference
    // shows that the object still exists.
    launchSubmit (request, [this] (const SubmitRequest& submitted, const juce::String& error) { handleSubmitAnswer (submitted, error); });
}

void SessionUpload::launchSubmit (const SubmitRequest& request, SubmitAnswer answer)
{
    juce::WeakReference<SessionUpload> weakThis (this);
    juce::WeakReference<UploadManager> uploads (uploadManager);
    juce::Thread::launch ([weakThis, uploads, request, answer = std::move (answer)] {
        auto* manager = uploads.get();
        // With the manager gone there is nothing to submit to, and no answer is posted: the page
        // hears nothing of this submit.
        if (manager == nullptr)
            return;
        // Mind the order: the third argument is fixed at false, and useAltConfig comes last, after
        // allowInsufficientPositions. Several of these are neighbouring bools, so the compiler
        // would not notice a swap.
        const auto error = manager->submitMeasurement (request.meta, request.deferCalibration, false, request.useDevWorker,
                                                       request.useDevConfig, request.allowInsufficientPositions,
                                                       request.useAltConfig);
        juce::MessageManager::callAsync ([weakThis, request, error, answer] {
            if (weakThis.get() != nullptr)
                answer (request, error);
        });
    });
}

void SessionUpload::handleSubmitAnswer (const SubmitRequest& request, const juce::String& error)
{
    const auto generation = request.generation;
    // The roster is kept only for a submit that succeeded; a failed one clears it, so no later
    // step works with speakers that were not submitted.
    job.setSubmittedSpeakerRoster (error.isEmpty() ? request.roster : juce::var());
    if (error.isNotEmpty())
    {
        // When monitoring has moved on, the error concerns a submit the page no longer shows, so
        // it goes to the log alone.
        if (job.monitoring().jobGeneration != generation)
            log (WizardDebugLogger::info, "WebWizard: submit failed after monitoring ended; not shown: " + error);
        else
            host.pushToPage ("onJobUpdate", errorPayload (error));
        return;
    }
    if (uploadManager == nullptr)
        return;

    const auto session = uploadManager->sessionState();
    // Pushed before any job event, and without comparing generations: the measurement is saved
    // even when the user has stopped watching its job.
    if (session.submitted)
        host.pushToPage ("onMeasurementSaved");
    finalizeResumeIfNeeded();

    handleSubmittedJob (request, "submit");
}

// Sorts a successful submit by two questions: did the service name a job, and is this submit still
// the one being followed? With a job it is connected, cancelled or just logged; without one the
// page is told of a deferred calibration or a failed queueing.
void SessionUpload::handleSubmittedJob (const SubmitRequest& request, const juce::String& what)
{
    const auto generation = request.generation;
    const auto session = uploadManager->sessionState();
    // Only a plain id is followed: it goes into the job socket's address with the token.
    const auto jobId = UploadManager::isSafeId (session.jobId) ? session.jobId : juce::String();
    const auto done = juce::String ("WebWizard: Measurement ") + (what == "submit" ? "submitted" : "resubmitted");
    if (jobId.isNotEmpty())
    {
        if (job.monitoring().jobGeneration == generation)
        {
            // The job is noted as tracked before the page receives the socket's parameters, so
            // events that follow find it set.
            job.monitoring().trackedJobId = jobId;
            jobMonitor.pushJobWebSocketParams (jobId, accessTokenIfUsable());
            log (WizardDebugLogger::info, done + ", WebSocket for job " + jobId);
        }
        else if (generation != 0 && generation == job.monitoring().latestSubmitGeneration
                 && job.monitoring().cancelledSubmitGeneration >= generation)
        {
            // The user cancelled this very submit while it ran.
            jobMonitor.cancelJobAnsweredAfterCancel (*uploadManager, jobId, request.measurementId, what);
        }
        else
        {
            log (WizardDebugLogger::info, done + ", job " + jobId + " answered after monitoring ended; not connecting");
        }
        return;
    }

    const auto queueError = uploadManager->getJobQueueError();
    // Tested before the generation, so a save without calibration is reported even after
    // monitoring ended. No job was wanted here, and its absence must not look like a queueing
    // failure.
    if (uploadManager->isCalibrationDeferred())
    {
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("status", "saved_without_calibration");
        payload->setProperty ("measurementSaved", true);
        host.pushToPage ("onJobUpdate", juce::var (payload));
    }
    else if (job.monitoring().jobGeneration == generation)
    {
        // The page may offer a resubmit only when the service confirmed the save.
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("status", "queue_failed");
        payload->setProperty ("measurementSaved", session.submitted);
        // The property is left out when there is no text, so the page can tell a missing reason
        // from an empty one.
        if (queueError.isNotEmpty())
            payload->setProperty ("error", queueError);
        host.pushToPage ("onJobUpdate", juce::var (payload));
    }
    else
    {
        // The save itself went through but nobody is following this submit any more, so the
        // missing job is noted in the log and the page stays as it is.
        log (WizardDebugLogger::info,
             "WebWizard: " + what + " saved but no job queued, after monitoring ended; not shown: " + queueError);
    }
}

// Tells the service that a resumed measurement is now continued under a new id. It applies only
// when the two ids differ: resuming "m1" and submitting as "m2" sends the request to m2 with m1 in
// the body, while submitting as "m1" again sends nothing.
void SessionUpload::finalizeResumeIfNeeded()
{
    if (resumeFlow.context().mode != "resume" || job.finalizeResumeRequested() || uploadManager == nullptr)
        return;
    const auto original = resumeFlow.context().originalMeasurementId;
    const auto current = uploadManager->getMeasurementId();
    if (original.isEmpty() || current.isEmpty() || original == current || ! authService.isSignedIn())
        return;
    // Noted before the request leaves, so further submits do not send it again while it is
    // running. It also stays noted when the request fails, so the outcome is logged and not
    // retried from here.
    job.noteFinalizeResumeRequested();

    const auto token = accessTokenIfUsable();
    auto* body = new juce::DynamicObject();
    body->setProperty ("original_measurement_id", original);
    const auto bodyText = juce::JSON::toString (juce::var (body),
                                                juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none));
    const auto address = uploadManager->getServiceBaseUrl() + "/api/measurements/" + current + "/finalize-resume";

    juce::WeakReference<SessionUpload> weakThis (this);
    // The request works on copies and goes out even if this object is destroyed meanwhile; just
    // the log line is then lost. The page is not told of the result.
    juce::Thread::launch ([weakThis, address, bodyText, token, original, current] {
        const auto response = NetworkHelper::postJSONWithAuth (address, bodyText, token, finalizeResumeTimeoutMs, nullptr,
                                                               nullptr, noClientHeader);
        juce::MessageManager::callAsync ([weakThis, response, original, current] {
            // Logs the size of the answer and not its content; any status outside 200 to 299 is
            // logged as an error.
            if (auto* self = weakThis.get())
                self->host.log (isSuccess (response.statusCode) ? WizardDebugLogger::info : WizardDebugLogger::error,
                           "WebWizard: finalize-resume " + original + " -> " + current + " status="
                               + juce::String (response.statusCode) + " body_bytes="
                               + juce::String (static_cast<juce::int64> (response.body.getNumBytesAsUTF8())));
        });
    });
}
} // namespace RezovErizo::Wizard
