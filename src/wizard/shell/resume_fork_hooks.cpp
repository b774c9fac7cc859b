#include "wizard/shell/session_timing.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/clock_gate_run.h"
#include "wizard/shell/session_files.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/text/strict_json.h"
#include "wizard/capture_processing/diag_record.h"
#include "wizard/resume/resume_start.h"
#include "wizard/shell/diagnostic_captures.h"
#include "wizard/shell/geometry_rows.h"
#include "wizard/shell/job_submission.h"
#include "wizard/shell/live_localization.h"
#include "wizard/shell/resume_flow.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
// Resume and fork of a stored measurement: starting one, and what a new or adopted
// session starts without. Message thread, except the request workers, which hold copies
// and a weak reference and post their answers back.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

juce::String argumentText (const juce::Array<juce::var>& args, int index)
{
    return index < args.size() ? args[index].toString() : juce::String();
}
} // namespace

void WebWizardController::nativeStartResumeOrFork (const juce::Array<juce::var>& args, Completion completion)
{
    handleStartResumeOrForkFlow (argumentText (args, 0), argumentText (args, 1), args.size() > 2 ? args[2] : juce::var(),
                                 argumentText (args, 3));
    completion (juce::var());
}

void WebWizardController::handleStartResumeOrForkFlow (const juce::String& requestedMode, const juce::String& requestedId,
                                                       const juce::var& measurementRecord, const juce::String& abandonedCloneId)
{
    const auto mode = requestedMode.toLowerCase();
    if (mode != "resume" && mode != "fork")
    {
        log (WizardDebugLogger::error,
             juce::String::fromUTF8 ("WebWizard: startResumeOrFork \xe2\x80\x94 invalid mode: ") + pageTextForLog (requestedMode));
        return;
    }
    // An id that would change the request's address is no selection at all.
    const auto id = requestedId.trim().toLowerCase();
    if (id.isEmpty() || ! UploadManager::isSafeId (id))
        return pushToJS ("onResumeError", "No measurement selected");
    if (! authService.isSignedIn())
        return pushToJS ("onResumeError", "Not authenticated");
    if (measurementRecord.isObject())
    {
        const auto sweep = readSweepParamsFromMeta (measurementRecord["meta"]);
        if (sweepCannotBeContinued (sweep))
        {
            log (WizardDebugLogger::warning, "WebWizard: refusing " + mode + " of " + id
                                                 + " client-side - multi-take geometry matches no known sweep profile ("
                                                 + sweepGeometryForLog (sweep) + ")");
            return pushToJS ("onResumeError", sweepSettingsRefusalText);
        }
    }

    juce::String token;
    if (authService.refreshTokenIfNeeded (logger, false))
        token = authService.getAccessToken();
    const auto base = serviceBaseAddress();
    const bool fork = mode == "fork";
    auto cloneId = abandonedCloneId.trim().toLowerCase();
    if (! UploadManager::isSafeId (cloneId))
        cloneId.clear(); // the service is only ever told of a clone it could have made
    const auto body = fork ? buildResumeRequestBody ("fork", cloneId, applicationVersion) : buildResumeRequestBody ({}, {}, applicationVersion);
    const auto url = base + "/api/measurements/" + id + (fork ? "/clone-session" : "/reopen-for-resume");
    const bool started = juce::Thread::launch ([self = juce::WeakReference<WebWizardController> (this), token, base, id, url, body,
                                                fork] {
        constexpr int openTimeoutMs = 120000;
        const auto response = NetworkHelper::postJSONWithAuth (url, body, token, openTimeoutMs, nullptr, nullptr);
        juce::MessageManager::callAsync ([self, response, token, base, id, fork] {
            auto* controller = self.get();
            if (controller == nullptr)
                return;
            if (fork)
                controller->handleForkAnswer (response, token, base, id);
            else
                controller->handleResumeAnswer (response, id);
        });
    });
    if (! started)
        pushToJS ("onResumeError", resumeFailureMessage (0, {}, "Could not start the request. Try again.", false));
}

void WebWizardController::handleResumeAnswer (const NetworkHelper::Response& response, const juce::String& measurementId)
{
    if (response.statusCode >= 200 && response.statusCode <= 299)
    {
        const auto record = parseStrictJsonOrVoid (response.body);
        if (! record.isObject())
            return pushToJS ("onResumeError", "Invalid response from server");
        return adoptMeasurementSession (record, "resume", measurementId);
    }
    pushToJS ("onResumeError", resumeFailureMessage (response.statusCode, response.body, response.error, true));
}

void WebWizardController::handleForkAnswer (const NetworkHelper::Response& response, const juce::String& token,
                                            const juce::String& baseUrl, const juce::String& measurementId)
{
    if (response.statusCode < 200 || response.statusCode > 299)
        return pushToJS ("onResumeError", resumeFailureMessage (response.statusCode, response.body, response.error, false));
    const auto answer = parseStrictJsonOrVoid (response.body);
    if (! answer.isObject())
        return pushToJS ("onResumeError", "Invalid response from server");
    // The operation id goes into the socket's path: one that would change it is no answer.
    const auto operationId = answer["operation_id"].toString();
    if (operationId.isEmpty() || ! UploadManager::isSafeId (operationId))
        return pushToJS ("onResumeError", "Invalid fork session response");
    auto* session = new juce::DynamicObject();
    session->setProperty ("wsUrl", socketBaseOf (baseUrl) + "/api/measurements/ws/clone/" + operationId);
    session->setProperty ("operationId", operationId);
    session->setProperty ("token", token); // for the page's socket only; never logged
    session->setProperty ("originalMeasurementId", measurementId);
    pushToJS ("onForkCloneSession", juce::var (session));
}

void WebWizardController::clearSessionSampleRate (const char* reason, bool keepRememberedRate)
{
    // A resumed measurement's stored rate outlives the latch; otherwise a latch that
    // captures still depend on does; otherwise the remembered rate stays as it was.
    int remembered = device.previousSessionRateHz;
    const bool sessionHoldsCaptures = capture.recordedPositionCount > 0 || capture.listeningChannelIndex >= 0
                                      || capture.geoRowInProgress || ! sessionFiles->state().geoCaptures.isEmpty();
    if (resumeFlow->context().isActive() && resumeFlow->context().expectedSampleRate > 0)
        remembered = resumeFlow->context().expectedSampleRate;
    else if (sessionHoldsCaptures && device.sessionSampleRateHz > 0)
        remembered = device.sessionSampleRateHz;
    device.previousSessionRateHz = keepRememberedRate ? remembered : 0;

    if (device.sessionSampleRateHz > 0)
        log (WizardDebugLogger::info, juce::String ("WebWizard: session sample rate cleared - ") + reason);
    device.sessionSampleRateHz = 0;
    // The next first capture chooses again whether the OS input level is read.
    capture.osInputLevelEnabled = false;
    capture.osInputLevelCopyTaken = false;
    clockGate->state().clockGateOwed = false;
    device.rateSnapshotValid = false;
    device.snapshotDeviceHz = device.snapshotInputHz = device.snapshotOutputHz = 0.0;
    if (loopbackController != nullptr)
        loopbackController->clearStartStopMarkers();
    pushSessionRateState (false);
}

void WebWizardController::dropPreviousMeasurementCaptures()
{
    const int positionsDropped = juce::jmax (capture.recordedPositionCount, capture.recordedPositions.size());
    const int nearfieldDropped = sessionFiles->state().geoCaptures.size();

    if (playbackManager != nullptr)
        playbackManager->stopPlayback();
    // Only a session bound to a server measurement (or about to be) has diagnostic records
    // still to settle and a local upload session to let go; the server measurement itself
    // is never touched here.
    if (uploadManager != nullptr
        && (uploadManager->sessionState().measurementId.isNotEmpty() || streamingUpload.uploadCreateInFlight))
    {
        diagnostics->archiveListeningRecords (DiagDisposition::listeningPositionAbort);
        diagnostics->archiveNonGeoRecords (DiagDisposition::accepted);
        uploadManager->releaseLocalSession();
    }

    // Upload bookkeeping: answers to the previous measurement's requests land stale.
    bumpCaptureSessionGeneration();
    streamingUpload.uploadWaitsForCreate = false;
    streamingUpload.uploadGridHighWater = 0;
    resumeFlow->setServerFileListUnknown (false);
    resumeFlow->dropPositionRebuild();
    job->setSubmitAfterUploads (false);
    job->forgetKeptMeasurement();

    // Nearfield state.
    discardGeoCaptures();
    // The row in progress: its saved files, its capture names and its envelope record.
    geometry->sweepAbort().geoRowNewFiles.clearQuick();
    geometry->play().rowCaptureNames.clearQuick();
    geometry->play().playEnvelopes.clearQuick();
    geometry->play().rowEnvelope = juce::var();
    sessionFiles->state().geoCaptureFiles.clearQuick();
    sessionFiles->state().geoCaptures.clearQuick();
    sessionFiles->state().geoSpeakerRows.clearQuick();
    resumeFlow->setHasGeoMeasuredChannels (false);
    capture.geoLastRowParkedChannel = -1;
    capture.geoLastRowSuggestedTrimDb.clear();

    capture.recordedPositions.clear();
    resetOsInputLevelRecord (wizardState.osInputLevel);
    capture.positionRecordingFiles.clearQuick();
    capture.positionEnvelopes.clearQuick();
    capture.positionArrivals.clearQuick();
    capture.positionCaptureRecords.clearQuick();
    capture.positionStreamStarts.clearQuick();
    capture.recordedPositionCount = 0;
    capture.positionSidCounter = 0;
    capture.recordedGeoCaptureCount = 0;

    auto& run = liveLocate->run();
    const bool localizationWasRunning = run.liveLocalizationActive;
    liveLocate->reset();
    run.liveLocalizationActive = false;
    if (localizationWasRunning)
        pushToJS ("onLocalizationStopped");

    // Loopback stop recovery: the drift fits were the previous positions'.
    timing.loopbackPositionResults.clear();
    timing.loopbackRecoveryArmed = false;
    timing.loopbackRecoveryTicks = 0;
    timing.loopbackRecoverySid = -1;

    if (positionsDropped > 0 || nearfieldDropped > 0)
        log (WizardDebugLogger::info, "WebWizard: new measurement - dropped " + juce::String (positionsDropped)
                                          + " position(s) and " + juce::String (nearfieldDropped)
                                          + " nearfield recording(s) left by the previous one");
}

void WebWizardController::discardGeoCaptures()
{
    if (geometry->sweepAbort().geoRowSnapshot.valid)
        deleteReplacedSnapshotFiles();
    geometry->sweepAbort().geoRowSnapshot = GeoRowSnapshot {};
}
} // namespace RezovErizo::Wizard
