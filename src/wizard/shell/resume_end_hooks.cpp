#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/diag_record.h"
#include "wizard/shell/diagnostic_captures.h"
#include "wizard/shell/resume_flow.h"
#include "wizard/shell/session_upload.h"

namespace RezovErizo::Wizard
{
// The reset that every ending of a resume or fork runs (resumeAdoption's endings; the
// interrupted upload's local release): the controller returns to a fresh measurement; no server
// measurement is touched. Message thread.
void WebWizardController::resetResumeOrForkFlow()
{
    // The held diagnostic records are final before the session they belong to is let go.
    diagnostics->archiveListeningRecords (DiagDisposition::listeningPositionAbort);
    diagnostics->archiveNonGeoRecords (DiagDisposition::accepted);
    if (uploadManager != nullptr)
        uploadManager->releaseLocalSession(); // the server measurement stays as it is
    bumpCaptureSessionGeneration(); // a measurement create still in flight lands stale
    streamingUpload.uploadWaitsForCreate = false;
    clearStoredSpeakerBookkeeping();

    resumeFlow->end();

    capture.multiTakeSessionMode = true;
    if (measurementManager != nullptr)
    {
        measurementManager->setMultiTakeSessionMode (true);
        measurementManager->freezeMultiTakeProfile (nullptr);
    }
    discardPendingTakes();
    freeCaptureScratchWhenIdle();
    pushSessionRateState (false);

    capture.recordedPositions.clear();
    resetOsInputLevelRecord (wizardState.osInputLevel);
    capture.positionRecordingFiles.clear(); // the recordings on disk stay
    capture.recordedPositionCount = 0;
    capture.positionSidCounter = 0;
    clearSessionSampleRate ("the resume/fork ended", false);

    streamingUpload.uploadGridHighWater = 0;
    resumeFlow->setServerFileListUnknown (false);
    resumeFlow->dropPositionRebuild(); // a manifest fetch still running lands stale
    // Both microphone calibration slots, with their removal marks.
    for (auto& slot : sessionUpload->inputs().micCal)
        slot = {};
    resetSpeakerGroups();
}
} // namespace RezovErizo::Wizard
