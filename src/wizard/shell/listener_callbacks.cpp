/*
 * Receives the callbacks of the measurement engine, the upload manager and the input level meter
 * and passes them to the parts that act on them. Engine events are posted to the message thread,
 * so their handlers run after the callback has posted them, not inside it. Upload events lead to
 * progress reports, retries, a waiting submission or the next step of a resumed upload, depending
 * on the submit-after-uploads flag and the armed resume offer.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/capture_flow/sensitivity_test.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/listening/capture_status_dispatch.h"
#include "wizard/upload/session_upload.h"
#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/upload/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/calibration_jobs/job_monitor.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/bundles/measurement_bundles.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// Compared with retryCount: 0, 1 and 2 allow another try, 3 does not.
constexpr int retryCapAttempts = 3;
constexpr int errorLabelInset = 40;

juce::var object()
{
    return juce::var (new juce::DynamicObject());
}

juce::var statusPayload (const char* status)
{
    auto payload = object();
    payload.getDynamicObject()->setProperty ("status", status);
    return payload;
}

bool isRetryable (const UploadManager::UploadProgress& file)
{
    // Every kind of failure has the same cap: a service that keeps failing ends in the
    // message the page shows, not in retries without end.
    return ! file.permanentFailure && file.retryCount < retryCapAttempts;
}
} // namespace

// The web view fills the component; the error label is laid out only when there is no web view. A
// width of 500 leaves the label 420, and a width of 60 would give -20, which is held at 0.
void WebWizardController::resized()
{
    if (browser != nullptr)
        browser->setBounds (getLocalBounds());
    else if (errorLabel != nullptr)
        errorLabel->setBounds (errorLabelInset, errorLabelInset, std::max (0, getWidth() - 2 * errorLabelInset),
                               std::max (0, getHeight() - 2 * errorLabelInset));
}

// ---- Measurement and playback (any thread): read the capture fields, post the rest ----

void WebWizardController::measurementStarted (int channel)
{
    // The pointer turns null when the controller is deleted, so a call still queued at that moment
    // does nothing. The posted callbacks below rely on the same guard.
    juce::Component::SafePointer<WebWizardController> safe (this);
    const bool geoRow = geoCapture.geoRowInProgress; // as the sweep started (the engine calls on the message thread)
    juce::MessageManager::callAsync ([safe, channel, geoRow] {
        if (safe != nullptr)
            safe->parts->captureStatus->started (channel, geoRow);
    });
}

// The cursors and the high-water marks are the message thread's: only the fraction travels.
void WebWizardController::measurementProgress (double fraction, double)
{
    juce::Component::SafePointer<WebWizardController> safe (this);
    juce::MessageManager::callAsync ([safe, fraction] {
        if (safe != nullptr)
            safe->parts->captureStatus->progress (fraction);
    });
}

void WebWizardController::measurementCompleted (int channel)
{
    juce::Component::SafePointer<WebWizardController> safe (this);
    juce::MessageManager::callAsync ([safe, channel] {
        if (safe != nullptr)
            safe->parts->captureStatus->completed (channel);
    });
}

void WebWizardController::measurementStopped()
{
    juce::Component::SafePointer<WebWizardController> safe (this);
    juce::MessageManager::callAsync ([safe] {
        if (safe != nullptr)
            safe->parts->captureStatus->stopped();
    });
}

void WebWizardController::measurementError (const juce::String& message)
{
    juce::Component::SafePointer<WebWizardController> safe (this);
    juce::MessageManager::callAsync ([safe, message] {
        if (safe != nullptr)
            safe->handleMeasurementError (message);
    });
}

void WebWizardController::playbackFinished()
{
    juce::Component::SafePointer<WebWizardController> safe (this);
    juce::MessageManager::callAsync ([safe] {
        if (safe != nullptr)
            safe->pushToJS ("onPlaybackStopped");
    });
}

// ---- Upload manager (message thread) ----

void WebWizardController::uploadProgressChanged (const juce::String&, const UploadManager::UploadProgress&)
{
    if (uploadManager == nullptr)
        return;
    const auto files = uploadManager->getAllUploadProgress();
    if (files.empty())
        return;

    // Progress counts finished files, not bytes, and rounds down: 2 of 3 files give 200 / 3 = 66.
    // The early return on an empty list keeps this from dividing by zero.
    const auto complete = std::count_if (files.begin(), files.end(), [] (const auto& file) {
        return file.state == UploadManager::UploadProgress::completeState;
    });
    pushToJS ("onUploadProgress", static_cast<int> (complete * 100 / static_cast<long> (files.size())));

    const auto isFailed = [] (const auto& file) { return file.state == UploadManager::UploadProgress::failedState; };
    // A failure is acted on here only while something waits for the uploads, either a pending
    // submit or an armed resume.
    if (std::none_of (files.begin(), files.end(), isFailed) || ! (parts->job->submitsAfterUploads() || uploadOffer.offerResumeArmed))
        return;
    // One retryable failure is enough to start another round, so the error is held back until no
    // failed file has tries left. With retry counts 3 and 1 and no permanent failure, the second
    // file still causes a retry.
    if (std::any_of (files.begin(), files.end(), [&] (const auto& file) { return isFailed (file) && isRetryable (file); }))
    {
        uploadManager->retryFailedUploads();
        return;
    }
    // The pending submit is withdrawn so that a later completion does not submit a measurement
    // whose failure was already shown. The page gets the first non-empty message among the failed
    // files, or else the general text.
    parts->job->setSubmitAfterUploads (false);
    juce::String error = "Upload failed after multiple retries";
    for (const auto& file : files)
        if (isFailed (file) && file.errorMessage.isNotEmpty())
        {
            error = file.errorMessage;
            break;
        }
    auto payload = statusPayload ("error");
    payload.getDynamicObject()->setProperty ("error", error);
    pushToJS ("onJobUpdate", payload);
}

void WebWizardController::jobStatusChanged (const UploadManager::JobInfo& info)
{
    parts->jobMonitor->jobStatusChanged (info);
}

void WebWizardController::allUploadsCompleted()
{
    log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: All uploads complete")
                                      + juce::String::fromUTF8 (parts->job->submitsAfterUploads() ? " \xe2\x80\x94 submitting..." : " \xe2\x80\x94 user still recording"));
    pushToJS ("onUploadProgress", 100);

    // Without an armed resume, an ingested bundle gets a progress push and otherwise a waiting
    // submit goes out; with neither, the user is still recording and nothing follows.
    if (! uploadOffer.offerResumeArmed)
    {
        if (parts->bundles->holdsIngestedBundle())
            parts->sessionUpload->pushUploadProgress();
        else if (parts->job->submitsAfterUploads())
        {
            // Lowered before submitting, so a repeated completion callback does not submit twice.
            parts->job->setSubmitAfterUploads (false);
            parts->bundles->endIngestBusy(); // an ingested bundle's uploads are in: it is submitted now
            parts->sessionUpload->submitAndConnectWebSocket();
        }
        return;
    }
    // The file states are read again here, and one failed or unfinished file keeps the resume from
    // going on. An empty list passes the test as well.
    const auto files = uploadManager != nullptr ? uploadManager->getAllUploadProgress() : std::vector<UploadManager::UploadProgress> {};
    if (std::all_of (files.begin(), files.end(), [] (const auto& file) { return file.state == UploadManager::UploadProgress::completeState; }))
        parts->interruptedUpload->beginResumeMicCalParse();
}

void WebWizardController::authenticationRequired()
{
    // A notice may arrive after the park was released, and prompting then would ask for a login
    // that is no longer needed. Without a manager there is no park to consult, so the prompt is
    // raised.
    if (uploadManager == nullptr || uploadManager->isParkedForAuth())
    {
        log (WizardDebugLogger::error, juce::String::fromUTF8 ("WebWizard: Upload auth required \xe2\x80\x94 prompting user to log in"));
        parts->jobMonitor->pushJobUpdate (juce::String::fromUTF8 ("Session expired \xe2\x80\x94 please log in again"), true);
        return;
    }
    log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: Upload auth prompt is stale (park already released) \xe2\x80\x94 not raising it"));
}

// ---- Input level (device layer) ----

void WebWizardController::inputLevelChanged (float, float peak)
{
    // The peak is noted first because the sensitivity test is given the decibel level read from
    // that state afterwards.
    parts->microphoneInput->notePeak (peak);
    parts->sensitivityTest->noteLevel (parts->microphoneInput->state().inputLevelDb);
}
} // namespace RezovErizo::Wizard
