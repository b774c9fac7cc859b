/*
 * Runs when the wizard controller is destroyed and settles what outlives it: pending take files
 * and the bundle working folder are removed, while an upload session may be kept for resume. The
 * destructor drives the sequence, with one helper for the take files and one for the upload
 * session. It works through the device manager, the managers and the parts while they still exist,
 * so a step that needs one of them belongs in the destructor body, before the members are
 * destroyed.
 */
#include "wizard/clock/session_timing.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/capture_flow/sensitivity_test.h"
#include "wizard/capture_flow/speaker_groups_page.h"
#include "wizard/capture_flow/speaker_settings.h"
#include "wizard/capture_flow/mic_calibration_files.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/shell/page_zoom.h"
#include "wizard/localization/live_localization.h"
#include "wizard/upload/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/offline_capture_mode.h"
#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/handshake/desktop_host_gate.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/lost_device_reopen.h"
#include "wizard/device_selection/device_state_telemetry.h"
#include "wizard/device_selection/device_user_actions.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/capture_flow/geo_test_sweep_start.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geo_row_finish.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/geometry_rows/geo_row_take_commit.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/calibration_jobs/job_monitor.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/listening/listening_take_commit.h"
#include "wizard/clock/loopback_engine_setup.h"
#include "wizard/bundles/measurement_bundles.h"
#include "wizard/resume/measurement_library.h"
#include "wizard/shell/page_navigator.h"
#include "wizard/listening/position_completion.h"
#include "wizard/device_selection/rate_panel.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/capture_flow/capture_deletion.h"
#include "wizard/capture_flow/capture_guards.h"
#include "wizard/listening/capture_status_dispatch.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/capture_flow/measurement_flow_hold.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files.h"
#include "wizard/resume/imported_positions_rebuild.h"
#include "wizard/resume/resume_adoption.h"
#include "wizard/resume/session_adoption.h"
#include "wizard/resume/resume_calibrations.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/resume/resume_recording_download.h"
#include "wizard/resume/resume_recovery_checks.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/upload/session_upload.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/clock/start_offset_measurement.h"
#include "wizard/resume/stored_arrivals_hydration.h"
#include "wizard/clock/timing_references.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/sign_in/wizard_sign_in.h"

namespace RezovErizo::Wizard
{
namespace
{
// Both bounds are in milliseconds, 30 seconds and 1 second. They are waited one after the other,
// so raising either can lengthen the closing of the wizard by as much.
constexpr int dspJobsWaitMs = 30000;
constexpr int spectrumThreadWaitMs = 1000;
} // namespace

// The order matters: first every path back into the controller is cut (callbacks,
// generations, delayed calls, the poll), then the running work is stopped or bounded,
// then the listener registrations go; the members go last, the page view after the
// rest, so that page calls made on the way still have a target.
WebWizardController::~WebWizardController()
{
    log (WizardDebugLogger::info, "WebWizardController: destructor started (webview and subcomponents tear down after this block)");

    // The handshake session is used through sessionParts, so its callback into this controller is
    // cleared by hand here and does not depend on when the session itself goes.
    sessionParts.handshakeSession().onBusyChanged = nullptr;
    parts->bundles->cancelWork();
    offlineCaptureMode.store (false); // the run's offline capture ends with its controller
    // The bump comes well before the shutdown of the same queue further down, so results that
    // arrive during the steps between already count as outdated.
    dspJobs.bump(); // a capture result still on its way is dropped

    // The device manager is still driven below, to end the session, shut down and stop monitoring.
    // With its callbacks cleared first, those steps cannot report a device change or loss back
    // into a controller that is half gone.
    deviceManager.onDeviceChanging = nullptr;
    deviceManager.onDeviceListChanged = nullptr;
    deviceManager.onDeviceLost = nullptr;
    deviceManager.stopLivenessWatch();
    deviceManager.onStreamRestarted = nullptr;
    deviceManager.onStreamHealed = nullptr;
    deviceManager.onDeadStreamClosing = nullptr;
    deviceManager.onInputSilent = nullptr;
    deviceManager.setInputSilenceWatch (false);

    parts->signIn->stopListeningToSignInService();
    parts->streamWatch->finishTestSweep ("the wizard is closing", true, false);

    // Only an active measurement session gets the hard stop. The session is ended before the
    // device is shut down, and both happen before the analyser, the loopback controller and the
    // tone generator are detached below.
    if (deviceManager.isMeasurementSessionActive())
    {
        log (WizardDebugLogger::info,
             juce::String::fromUTF8 ("WebWizardController: quitting mid-measurement-session \xe2\x80\x94 forcing hard audio stop (drain) before teardown"));
        deviceManager.endMeasurementSession();
        deviceManager.shutdown();
    }

    // The flush has to run while the parts are alive, since a save still waiting for its delay
    // would otherwise be lost with them.
    parts->pageZoom->flush(); // at once, not when the delayed save would have come
    parts->signIn->cancelDelayedOpen();
    stopTimer();

    // Both controllers are dereferenced without a check, so they must exist whenever the
    // destructor runs.
    sessionParts.resetLiveLocateState (*loopbackController, *localizationController);
    parts->liveLocate->reset();
    // This blocks the calling thread for up to the given bound. It precedes the release of the
    // analyser, the loopback controller and the managers, so jobs get their chance to end while
    // those still exist.
    dspJobs.shutdown (dspJobsWaitMs);

    // The analyser is taken from the device manager before its thread is stopped, so the device
    // side no longer points at it when the thread ends.
    deviceManager.setSpectrumAnalyzer (nullptr);
    // The level monitor and the sensitivity test share the one input monitoring, so either flag
    // alone is reason enough to stop it.
    if (parts->microphoneInput->state().levelMonitorActive || parts->sensitivityTest->state().sensitivityTestActive)
        deviceManager.stopInputMonitoring();
    parts->microphoneInput->spectrum().spectrumEnabled = false;
    if (spectrumAnalyzer->isThreadRunning())
        spectrumAnalyzer->stopAnalyserThread (spectrumThreadWaitMs);
    // The device manager is told only if the loopback was engaged, while the timing side is told
    // in either case.
    if (timing.loopbackEngaged)
        deviceManager.setLoopbackController (nullptr);
    sessionTiming->loopbackDetached();

    // The listener is removed before the stop, so a status sent by the stop itself does not come
    // back here. Pending take files are deleted only after this, once the measurement has been
    // told to stop.
    if (measurementManager != nullptr)
    {
        measurementManager->setStatusListener (nullptr);
        measurementManager->stopMeasurement();
    }
    deletePendingTakeFiles();

    closeUploadSession();
    // Same order as for the measurement: the listener goes first, so the end of playback is not
    // reported to this controller.
    playbackManager->removeListener (this);
    playbackManager->stopPlayback();
    parts->signIn->abandonAttempt();
    // The device manager is handed the raw pointer of the generator, so the removal must come
    // while the generator is still owned here.
    deviceManager.removeAudioSource (testToneGenerator.get());

    // The loopback controller goes after the pair map it asks.
    loopbackController->setOutToIn (nullptr);

    log (WizardDebugLogger::info, "WebWizardController: destructor core teardown complete (destroying browser, managers, etc.)");

    // The folder goes last in the body, long after the bundle work was cancelled at the top.
    parts->bundles->removeWorkingFolder();
}

// Hands over to the listening capture, which must still exist because it is not checked for null.
void WebWizardController::deletePendingTakeFiles()
{
    listeningCapture->deletePendingTakeFiles();
}

// A closing wizard never leaves an unsubmitted server measurement half-owned: it is kept
// for a later resume (with its manifest) when anything of it is worth keeping, else it
// is deleted on the service.
void WebWizardController::closeUploadSession()
{
    // Without an upload manager there is no session to settle and no listener to remove.
    if (uploadManager == nullptr)
        return;

    uploadManager->setDiagLaneStoppedCallback ({});
    const auto session = uploadManager->sessionState();
    // A session counts as unsubmitted only if it is active, has a measurement id, has no job id
    // and is not marked submitted. With a job id set, for example, it is neither cancelled nor
    // abandoned below and only the listener is removed.
    const bool unsubmitted = session.active && session.measurementId.isNotEmpty() && session.jobId.isEmpty()
                             && ! session.submitted;
    if (unsubmitted)
    {
        // Any one of the three is enough to keep the session. With 0 files uploaded and no keep
        // flag, work still pending preserves it; with 0 files, no flag and nothing pending, it is
        // abandoned.
        if (session.uploadedCount > 0 || session.keepOnClose || uploadManager->hasPendingWork())
        {
            if (auto* uploadLog = uploadManager->getLogger())
                uploadLog->log (WizardDebugLogger::info, WizardDebugLogger::ui,
                                "Preserving upload session for resume: " + session.measurementId + " (uploaded="
                                    + juce::String (session.uploadedCount) + ")" + " manifest="
                                    + juce::String (session.manifestFileCount) + " file(s)");
            // Cancelling stops the transfers without abandoning the session, which is what leaves
            // it for a resume.
            uploadManager->cancelAllUploads();
        }
        else
        {
            uploadManager->abandonSession();
        }
    }
    // Reached for submitted and inactive sessions too, so the manager does not keep a pointer to
    // this controller on any path past the null check.
    uploadManager->removeListener (this);
}
} // namespace RezovErizo::Wizard
