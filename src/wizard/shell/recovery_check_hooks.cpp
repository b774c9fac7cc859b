#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/text/strict_json.h"
#include "wizard/resume/imported_positions.h"
#include "wizard/resume/resume_files.h"
#include "wizard/shell/live_localization.h"
#include "wizard/shell/resume_flow.h"

namespace RezovErizo::Wizard
{
// The recovery checks of a resumed measurement whose stored metadata is missing: the first
// stored recording's sample rate, whether the stored recordings make whole positions for
// the enabled speakers, and the trim of the last incomplete position. Each page call
// resolves once; the request runs on a thread of its own with copies, and an answer for a
// session that is no longer current changes nothing.
namespace
{
/** A count of the answer: numbers only through the finite-and-range test. */
int countValue (const juce::var& value)
{
    if (value.isInt() || value.isInt64() || value.isDouble())
        return wholeNumberOrZero (value);
    return static_cast<int> (value);
}

juce::var failure (const juce::String& error)
{
    return makeVarObject ({ { "ok", false }, { "error", error } });
}

} // namespace

void WebWizardController::nativeProbeRecoveryMeasurementWavSampleRate (const juce::Array<juce::var>&,
                                                                      juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    startRecoveryRequest (RecoveryRequest::probe, std::move (completion));
}

void WebWizardController::nativeCheckRecoveryWavSpeakerAlignment (const juce::Array<juce::var>&,
                                                                 juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    startRecoveryRequest (RecoveryRequest::check, std::move (completion));
}

void WebWizardController::nativeTrimRecoveryIncompletePositionWavs (const juce::Array<juce::var>&,
                                                                   juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    startRecoveryRequest (RecoveryRequest::trim, std::move (completion));
}

void WebWizardController::startRecoveryRequest (RecoveryRequest kind, juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    const bool probe = kind == RecoveryRequest::probe;
    // An id that would change the address's meaning counts as none.
    const auto id = UploadManager::isSafeId (resumeFlow->context().newMeasurementId) ? resumeFlow->context().newMeasurementId : juce::String();
    int speakers = 0;
    for (const bool enabled : wizardState.speakerTable.enabled)
        speakers += enabled ? 1 : 0;
    if (probe && id.isEmpty())
        return completion (failure ("no_measurement_id"));
    if (! probe && (speakers == 0 || id.isEmpty() || ! resumeFlow->context().isActive()))
        return completion (failure ("Enable at least one speaker and open a resume session first."));
    const auto token = signInTokenOrEmpty();
    if (token.isEmpty())
        return completion (failure (probe ? "not_authenticated" : "Not authenticated"));

    const char* path = probe ? "/recovery-first-wav-sample-rate"
                             : (kind == RecoveryRequest::check ? "/recovery-wav-speaker-check" : "/recovery-trim-incomplete-position-wavs");
    const auto url = serviceBaseAddress() + "/api/measurements/" + id + path;
    const auto body = probe ? juce::String() : juce::JSON::toString (makeVarObject ({ { "num_speakers", speakers } }), true);
    const bool started = juce::Thread::launch ([self = juce::WeakReference<WebWizardController> (this), kind, url, body, token, id,
                                                debugLog = logger, completion] {
        constexpr int recoveryTimeoutMs = 30000;
        auto response = kind == RecoveryRequest::probe ? NetworkHelper::getWithAuth (url, token, recoveryTimeoutMs, debugLog, nullptr)
                                                       : NetworkHelper::postJSONWithAuth (url, body, token, recoveryTimeoutMs, debugLog, nullptr);
        juce::MessageManager::callAsync ([self, kind, response = std::move (response), id, completion] {
            // With the controller gone, its web view went too: the call stays unanswered.
            if (auto* c = self.get())
                completion (c->applyRecoveryAnswer (kind, response, id));
        });
    });
    if (! started)
        completion (failure ("Could not start the request. Please try again."));
}

juce::var WebWizardController::applyRecoveryAnswer (RecoveryRequest kind, const NetworkHelper::Response& response,
                                                    const juce::String& measurementId)
{
    const bool sessionChanged = resumeFlow->context().newMeasurementId != measurementId || ! resumeFlow->context().isActive();
    const bool success = response.statusCode >= 200 && response.statusCode <= 299;
    // The probe reports a failed request as such even when the session moved meanwhile.
    if (kind != RecoveryRequest::probe && sessionChanged)
        return failure ("session_changed");
    if (! success)
        return failure (recoveryErrorText (response));
    if (sessionChanged)
        return failure ("session_changed");

    const auto answer = parseStrictJsonOrVoid (response.body);
    auto read = [&answer] (const char* key) { return answer.isObject() ? answer[key] : juce::var(); };
    switch (kind)
    {
        case RecoveryRequest::probe:
        {
            const int rate = wholeNumberOrZero (read ("sample_rate_hz"));
            resumeFlow->setExpectedSampleRate (rate >= 1 ? rate : 0);
            pushResumeState (resumeFlow->context(), [this] (const juce::String& event, const juce::var& payload) { pushToJS (event, payload); });
            pushSampleRateInfo (true);
            return makeVarObject ({ { "ok", true }, { "sampleRateHz", rate }, { "noWavFiles", rate < 1 } });
        }
        case RecoveryRequest::check:
            return makeVarObject ({ { "ok", true },
                                    { "aligned", static_cast<bool> (read ("aligned")) },
                                    { "wav_count", countValue (read ("wav_count")) },
                                    { "remainder", countValue (read ("remainder")) } });
        case RecoveryRequest::trim:
            break;
    }
    return applyRecoveryTrim (answer);
}

juce::var WebWizardController::applyRecoveryTrim (const juce::var& answer)
{
    auto read = [&answer] (const char* key) { return answer.isObject() ? answer[key] : juce::var(); };
    const int serviceCount = countValue (read ("existing_file_count"));
    const int removed = countValue (read ("removed"));
    const auto names = remainingWavNames (answer);

    resumeFlow->setExistingFileCount (names.size());
    capture.recordedPositions.clear();
    capture.recordedPositions.minimiseStorageOverheads();
    capture.positionRecordingFiles.clear();
    capture.positionRecordingFiles.minimiseStorageOverheads();
    capture.recordedPositionCount = 0;
    int counted = 0;
    for (const auto& name : names)
    {
        if (const int number = parseGeoCaptureIndex (name); number >= 0)
        {
            ++counted;
            measurementUploads->keepGridPast (number);
        }
    }
    resumeFlow->setServerFileListUnknown (counted == 0 && resumeFlow->context().existingFileCount > 0);
    resumeFlow->dropPositionRebuild();
    const auto push = [this] (const juce::String& event, const juce::var& payload) { pushToJS (event, payload); };
    pushResumeState (resumeFlow->context(), push);

    if (uploadManager != nullptr && resumeFlow->context().newMeasurementId.isNotEmpty())
    {
        const auto bound = uploadManager->adoptExistingMeasurement (resumeFlow->context().newMeasurementId, false);
        if (bound.failed())
            log (WizardDebugLogger::error, "WebWizard: adoptExistingMeasurement after trim failed: " + bound.getErrorMessage());
        uploadManager->addExpectedServerFiles (names);
    }
    pushResumePositions (capture.recordedPositions, push);
    return makeVarObject ({ { "ok", true }, { "existing_file_count", serviceCount }, { "removed", removed } });
}
} // namespace RezovErizo::Wizard
