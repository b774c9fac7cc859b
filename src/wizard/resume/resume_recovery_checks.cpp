/*
 * Runs three requests about the stored recordings of a resumed measurement: reading their sample
 * rate, checking their number against the enabled speakers, and trimming incomplete positions. All
 * three share one path: start validates on the message thread and launches a worker, and the
 * worker posts the response back to applyAnswer, which updates the resume flow and the page before
 * the page's call is completed. The measurement id travels with the request, so that an answer for
 * a measurement no longer in force changes nothing.
 */
#include "wizard/resume/resume_recovery_checks.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/text/strict_json.h"
#include "wizard/resume/imported_positions.h"
#include "wizard/resume/resume_context.h"
#include "wizard/resume/resume_files.h"
#include "wizard/localization/live_locate_run.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/shell/wizard_neighbours.h"

namespace RezovErizo::Wizard
{
namespace
{
/** A count of the answer: numbers only through the finite-and-range test. */
int countValue (const juce::var& value)
{
    // Numbers take this path because casting a double outside the int range is undefined. Other
    // types use juce::var's own conversion, so the text "3" counts as 3 and a missing value as 0.
    if (value.isInt() || value.isInt64() || value.isDouble())
        return wholeNumberOrZero (value);
    return static_cast<int> (value);
}

juce::var failure (const juce::String& error)
{
    return makeVarObject ({ { "ok", false }, { "error", error } });
}
} // namespace

ResumeRecoveryChecks::ResumeRecoveryChecks (Host& hostToUse, ResumeFlow& resume, const WizardState& state, WizardDebugLogger* logger)
    : host (hostToUse), resumeFlow (resume), wizardState (state), requestLog (logger)
{
}

void ResumeRecoveryChecks::nativeProbeRecoveryMeasurementWavSampleRate (const juce::Array<juce::var>&, Completion completion)
{
    // The page's arguments are not read; the request is built from the session alone.
    start (Request::probe, std::move (completion));
}

void ResumeRecoveryChecks::nativeCheckRecoveryWavSpeakerAlignment (const juce::Array<juce::var>&, Completion completion)
{
    start (Request::check, std::move (completion));
}

void ResumeRecoveryChecks::nativeTrimRecoveryIncompletePositionWavs (const juce::Array<juce::var>&, Completion completion)
{
    start (Request::trim, std::move (completion));
}

// Every refusal completes the call at once with a failure object, so the page gets an answer
// without a request being sent.
void ResumeRecoveryChecks::start (Request kind, Completion completion)
{
    const bool probe = kind == Request::probe;
    // An id that would change the address's meaning counts as none.
    const auto id = UploadManager::isSafeId (resumeFlow.context().newMeasurementId) ? resumeFlow.context().newMeasurementId : juce::String();
    int speakers = 0;
    // The service receives this count as "num_speakers" for the check and the trim; the probe does
    // not use it.
    for (const bool enabled : wizardState.speakerTable.enabled)
        speakers += enabled ? 1 : 0;
    if (probe && id.isEmpty())
        return completion (failure ("no_measurement_id"));
    // Stricter than the probe, which needs only an id: these two also need an enabled speaker and
    // an active resume or fork.
    if (! probe && (speakers == 0 || id.isEmpty() || ! resumeFlow.context().isActive()))
        return completion (failure ("Enable at least one speaker and open a resume session first."));
    // Asked for after the local checks, so a call they refuse never needs a token.
    const auto token = host.signInToken();
    if (token.isEmpty())
        return completion (failure (probe ? "not_authenticated" : "Not authenticated"));

    const char* path = probe ? "/recovery-first-wav-sample-rate"
                             : (kind == Request::check ? "/recovery-wav-speaker-check" : "/recovery-trim-incomplete-position-wavs");
    const auto url = host.serviceBaseAddress() + "/api/measurements/" + id + path;
    // The probe is a GET and has no body; the others post one line of JSON, for instance
    // num_speakers 6 with six speakers enabled.
    const auto body = probe ? juce::String() : juce::JSON::toString (makeVarObject ({ { "num_speakers", speakers } }), true);
    // Without a ticket the launch is skipped and the call fails below. The worker holds its own
    // copy of the ticket, since it takes the cancel token from it.
    auto ticket = requests.start();
    const bool started = ticket != nullptr
                      && juce::Thread::launch ([self = juce::WeakReference<ResumeRecoveryChecks> (this), kind, url, body, token, id,
                                                debugLog = requestLog, ticket, completion] {
        constexpr int recoveryTimeoutMs = 30000;
        auto response = kind == Request::probe ? NetworkHelper::getWithAuth (url, token, recoveryTimeoutMs, debugLog, ticket->cancelToken())
                                               : NetworkHelper::postJSONWithAuth (url, body, token, recoveryTimeoutMs, debugLog,
                                                                                    ticket->cancelToken());
        // applyAnswer changes the flow and calls the host, so it has to run on the message thread.
        juce::MessageManager::callAsync ([self, kind, response = std::move (response), id, completion] {
            // With the checks gone, the controller and its web view went too: the call stays unanswered.
            if (auto* checks = self.get())
                completion (checks->applyAnswer (kind, response, id));
        });
    });
    // The worker never ran in this case, so this is the only completion of the call.
    if (! started)
        completion (failure ("Could not start the request. Please try again."));
}

juce::var ResumeRecoveryChecks::applyAnswer (Request kind, const NetworkHelper::Response& response, const juce::String& measurementId)
{
    // Compares the id the request was sent for with the one in force now; another adoption or an
    // ended flow in the meantime makes them differ or leaves the flow inactive.
    const bool sessionChanged = resumeFlow.context().newMeasurementId != measurementId || ! resumeFlow.context().isActive();
    const bool success = response.statusCode >= 200 && response.statusCode <= 299;
    // The probe reports a failed request as such even when the session moved meanwhile.
    if (kind != Request::probe && sessionChanged)
        return failure ("session_changed");
    if (! success)
        return failure (recoveryErrorText (response));
    if (sessionChanged)
        return failure ("session_changed");

    const auto answer = parseStrictJsonOrVoid (response.body);
    // A body that is not an object reads as void for every key, so the probe then finds rate 0 and
    // the check reports not aligned with zero counts.
    auto read = [&answer] (const char* key) { return answer.isObject() ? answer[key] : juce::var(); };
    switch (kind)
    {
        case Request::probe:
        {
            const int rate = wholeNumberOrZero (read ("sample_rate_hz"));
            // Any rate below 1 is kept as 0 in the flow and reported to the page as "noWavFiles";
            // 47999.6 rounds to 48000.
            resumeFlow.setExpectedSampleRate (rate >= 1 ? rate : 0);
            // Pushed after the rate is set, because the payload is built from the flow's record at
            // this moment.
            pushResumeState (resumeFlow.context(), [this] (const juce::String& event, const juce::var& payload) { host.pushToPage (event, payload); });
            host.pushSampleRateInfo();
            return makeVarObject ({ { "ok", true }, { "sampleRateHz", rate }, { "noWavFiles", rate < 1 } });
        }
        case Request::check:
            // The check only reports; it leaves the flow and the host as they were.
            return makeVarObject ({ { "ok", true },
                                    { "aligned", static_cast<bool> (read ("aligned")) },
                                    { "wav_count", countValue (read ("wav_count")) },
                                    { "remainder", countValue (read ("remainder")) } });
        case Request::trim:
            break;
    }
    return applyTrim (answer);
}

// Brings the session in line with the files left after a trim. The record, the recorded positions,
// the upload grid and the upload session are updated first where they feed a push, so that the
// page is shown the new state and not the old one.
juce::var ResumeRecoveryChecks::applyTrim (const juce::var& answer)
{
    auto read = [&answer] (const char* key) { return answer.isObject() ? answer[key] : juce::var(); };
    // The service's two counts only go back to the page; the flow's own count is taken from the
    // list of names.
    const int serviceCount = countValue (read ("existing_file_count"));
    const int removed = countValue (read ("removed"));
    const auto names = remainingWavNames (answer);

    resumeFlow.setExistingFileCount (names.size());
    host.forgetRecordedPositions();
    int counted = 0;
    for (const auto& name : names)
    {
        // A negative number means the name carries no capture index. Such a name still counts as
        // an existing file but does not move the upload grid.
        if (const int number = parseGeoCaptureIndex (name); number >= 0)
        {
            ++counted;
            host.keepUploadGridPast (number);
        }
    }
    // Three names of which none gives an index set this to true; one readable name, or no files at
    // all, sets it to false.
    resumeFlow.setServerFileListUnknown (counted == 0 && resumeFlow.context().existingFileCount > 0);
    // A rebuild still on its way was asked for before the trim; dropping it makes its answer
    // stale, so it cannot bring back positions whose files are gone.
    resumeFlow.dropPositionRebuild();
    const auto push = [this] (const juce::String& event, const juce::var& payload) { host.pushToPage (event, payload); };
    pushResumeState (resumeFlow.context(), push);

    if (resumeFlow.context().newMeasurementId.isNotEmpty())
        host.rebindUploadSession (resumeFlow.context().newMeasurementId, names);
    // Comes last, so the page receives the positions as the host holds them after the forgetting
    // and the rebinding.
    pushResumePositions (host.recordedPositions(), push);
    return makeVarObject ({ { "ok", true }, { "existing_file_count", serviceCount }, { "removed", removed } });
}
} // namespace RezovErizo::Wizard
