#include "wizard/clock/session_timing.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/session_files/session_files.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/upload/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/diag_record.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/localization/live_localization.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/device_selection/session_rate_info.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
// What a new or adopted session starts without: the session rate and the previous
// measurement's captures. Message thread.
void WebWizardController::clearSessionSampleRate (const char* reason, bool keepRememberedRate)
{
    // A resumed measurement's stored rate outlives the latch; otherwise a latch that
    // captures still depend on does; otherwise the remembered rate stays as it was.
    int remembered = device.previousSessionRateHz;
    const bool sessionHoldsCaptures = capture.recordedPositionCount > 0 || capture.listeningChannelIndex >= 0
                                      || geoCapture.geoRowInProgress || ! parts->sessionFiles->state().geoCaptures.isEmpty();
    if (parts->resumeFlow->context().isActive() && parts->resumeFlow->context().expectedSampleRate > 0)
        remembered = parts->resumeFlow->context().expectedSampleRate;
    else if (sessionHoldsCaptures && device.sessionSampleRateHz > 0)
        remembered = device.sessionSampleRateHz;
    if (device.sessionSampleRateHz > 0)
        log (WizardDebugLogger::info, juce::String ("WebWizard: session sample rate cleared - ") + reason);
    sessionDevices->clearSessionRate (keepRememberedRate ? remembered : 0);
    // The next first capture chooses again whether the OS input level is read.
    listeningCapture->resetOsInputLevelChoice();
    parts->clockGate->forgetOwedPass();
    sessionDevices->clearRateSnapshot();
    if (loopbackController != nullptr)
        loopbackController->clearStartStopMarkers();
    parts->sessionRate->pushSessionRateState (false);
}

void WebWizardController::dropPreviousMeasurementCaptures()
{
    const int positionsDropped = juce::jmax (capture.recordedPositionCount, capture.recordedPositions.size());
    const int nearfieldDropped = parts->sessionFiles->state().geoCaptures.size();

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
    measurementUploads->newCaptureSession();
    measurementUploads->stopWaitingForCreate();
    measurementUploads->restartGrid();
    parts->resumeFlow->setServerFileListUnknown (false);
    parts->resumeFlow->dropPositionRebuild();
    parts->job->setSubmitAfterUploads (false);
    parts->job->forgetKeptMeasurement();

    // Nearfield state.
    discardGeoCaptures();
    // The row in progress: its saved files, its capture names and its envelope record.
    geometry->sweepAbort().geoRowNewFiles.clearQuick();
    geometry->play().rowCaptureNames.clearQuick();
    geometry->play().playEnvelopes.clearQuick();
    geometry->play().rowEnvelope = juce::var();
    parts->sessionFiles->state().geoCaptureFiles.clearQuick();
    parts->sessionFiles->state().geoCaptures.clearQuick();
    parts->sessionFiles->state().geoSpeakerRows.clearQuick();
    parts->resumeFlow->setHasGeoMeasuredChannels (false);
    geoRowCapture->forgetLastRowSuggestion();

    listeningCapture->dropPreviousCaptures();
    resetOsInputLevelRecord (wizardState.osInputLevel);

    auto& run = parts->liveLocate->run();
    const bool localizationWasRunning = run.liveLocalizationActive;
    parts->liveLocate->reset();
    run.liveLocalizationActive = false;
    if (localizationWasRunning)
        pushToJS ("onLocalizationStopped");

    // Loopback stop recovery: the drift fits were the previous positions'.
    sessionTiming->forgetLoopbackPositions();

    if (positionsDropped > 0 || nearfieldDropped > 0)
        log (WizardDebugLogger::info, "WebWizard: new measurement - dropped " + juce::String (positionsDropped)
                                          + " position(s) and " + juce::String (nearfieldDropped)
                                          + " nearfield recording(s) left by the previous one");
}

void WebWizardController::discardGeoCaptures()
{
    if (geometry->sweepAbort().geoRowSnapshot.valid)
        parts->geoRemeasureShadow->deleteReplacedSnapshotFiles();
    geometry->sweepAbort().geoRowSnapshot = GeoRowSnapshot {};
}
} // namespace RezovErizo::Wizard
