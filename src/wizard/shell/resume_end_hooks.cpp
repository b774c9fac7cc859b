#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/diag_record.h"
#include "wizard/shell/diagnostic_captures.h"
#include "wizard/shell/resume_flow.h"
#include "wizard/shell/session_upload.h"

namespace RezovErizo::Wizard
{
// The three endings of a resume or fork: the page cancels it, the page leaves it (server
// drafts kept), or adoption refuses the stored measurement. All return the controller to
// a fresh measurement; none deletes a server measurement. Message thread, except the
// discard request's worker, which holds copies and a weak reference.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
}

void WebWizardController::nativeCancelResumeOrFork (const juce::Array<juce::var>&, Completion completion)
{
    cancelResumeOrForkFlow();
    completion (juce::var());
}

void WebWizardController::nativeReleaseResumeForkNavOnly (const juce::Array<juce::var>&, Completion completion)
{
    log (WizardDebugLogger::info,
         juce::String::fromUTF8 ("WebWizard: Releasing resume/fork session locally (navigation \xe2\x80\x94 server drafts preserved)"));
    resetResumeOrForkFlow();
    completion (juce::var());
}

void WebWizardController::cancelResumeOrForkFlow()
{
    log (WizardDebugLogger::info, "WebWizard: Cancelling resume/fork flow");
    resetResumeOrForkFlow();
}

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

void WebWizardController::refuseAdoptionAndDiscardServerDraft (const juce::String& mode, const juce::String& originalMeasurementId,
                                                               const juce::String& measurementId, const juce::String& message)
{
    cancelResumeOrForkFlow();
    if (mode == "resume" && originalMeasurementId.isNotEmpty() && UploadManager::isSafeId (originalMeasurementId)
        && authService.isSignedIn())
    {
        juce::String token;
        if (authService.refreshTokenIfNeeded (logger, false))
            token = authService.getAccessToken();
        const auto url = serviceBaseAddress() + "/api/measurements/" + originalMeasurementId + "/discard-resume-draft";
        juce::Thread::launch ([self = juce::WeakReference<WebWizardController> (this), url, token, originalMeasurementId] {
            constexpr int discardTimeoutMs = 30000;
            const auto response = NetworkHelper::postJSONWithAuth (url, "{}", token, discardTimeoutMs, nullptr, nullptr);
            juce::MessageManager::callAsync ([self, status = response.statusCode, originalMeasurementId] {
                if (auto* controller = self.get())
                    controller->log (status >= 200 && status <= 299 ? WizardDebugLogger::info : WizardDebugLogger::warning,
                                     "WebWizard: discard-resume-draft after refused resume " + originalMeasurementId
                                         + " status=" + juce::String (status));
            });
        });
    }
    else if (mode == "fork" && measurementId.isNotEmpty())
    {
        log (WizardDebugLogger::warning, "WebWizard: refused fork left clone row " + pageTextForLog (measurementId)
                                             + " on the server; the next fork of this source names it for reaping");
    }
    pushToJS ("onResumeError", message);
}
} // namespace RezovErizo::Wizard
