#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/live_locate_run.h"

namespace RezovErizo::Wizard
{
// Resume and fork of a stored measurement: what a new or adopted session starts without.
// Message thread.

void WebWizardController::clearSessionSampleRate (const char* reason, bool keepRememberedRate)
{
    // A resumed measurement's stored rate outlives the latch; otherwise a latch that
    // captures still depend on does; otherwise the remembered rate stays as it was.
    int remembered = device.previousSessionRateHz;
    const bool sessionHoldsCaptures = capture.recordedPositionCount > 0 || capture.captureChannelIndex >= 0
                                      || capture.geoCaptureActive || ! sessionFiles.geoCaptures.isEmpty();
    if (resume.isActive() && resume.expectedSampleRate > 0)
        remembered = resume.expectedSampleRate;
    else if (sessionHoldsCaptures && device.sessionSampleRateHz > 0)
        remembered = device.sessionSampleRateHz;
    device.previousSessionRateHz = keepRememberedRate ? remembered : 0;

    if (device.sessionSampleRateHz > 0)
        log (WizardDebugLogger::info, juce::String ("WebWizard: session sample rate cleared - ") + reason);
    device.sessionSampleRateHz = 0;
    timing.clockGateOwed = false;
    device.rateSnapshotValid = false;
    device.snapshotDeviceHz = device.snapshotInputHz = device.snapshotOutputHz = 0.0;
    if (loopbackController != nullptr)
        loopbackController->clearStartStopMarkers();
    pushSessionRateState (false);
}

void WebWizardController::dropPreviousMeasurementCaptures()
{
    const int positionsDropped = capture.recordedPositionCount;
    const int nearfieldDropped = sessionFiles.geoCaptures.size();

    if (playbackManager != nullptr)
        playbackManager->stopPlayback();
    // Only a session bound to a server measurement has a local upload session to let go;
    // the server measurement itself is never touched here.
    if (uploadManager != nullptr && uploadManager->sessionState().measurementId.isNotEmpty())
        uploadManager->releaseLocalSession();

    resumeFlow.nextPositionFileNumber = 0;
    resumeFlow.serverFileListUnknown = false;
    resumeFlow.positionRebuildInFlight = false;
    ++resumeFlow.positionRebuildGeneration;
    job.submitAfterUploads = false;

    sessionFiles.geoCaptures.clearQuick();
    sessionFiles.geoSpeakerRows.clearQuick();
    resumeFlow.resumeHasGeoMeasuredChannels = false;

    resetOsInputLevelRecord (wizardState.osInputLevel);
    capture.recordedPositionCount = 0;
    capture.recordedGeoCaptureCount = 0;

    auto& run = LiveLocateRun::current();
    const bool localizationWasRunning = run.liveLocalizationActive;
    resetLiveLocateState();
    run.liveLocalizationActive = false;
    if (localizationWasRunning)
        pushToJS ("onLocalizationStopped");

    timing.loopbackRecoveryPending = false;
    timing.loopbackRecoveryTicks = 0;
    timing.loopbackRecoveryPosition = -1;

    if (positionsDropped > 0 || nearfieldDropped > 0)
        log (WizardDebugLogger::info, "WebWizard: new measurement - dropped " + juce::String (positionsDropped)
                                          + " position(s) and " + juce::String (nearfieldDropped)
                                          + " nearfield recording(s) left by the previous one");
}
} // namespace RezovErizo::Wizard
