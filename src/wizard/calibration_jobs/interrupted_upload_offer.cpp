#include "wizard/calibration_jobs/interrupted_upload.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/network_helper.h"
#include "common/network/service_settings.h"
#include "common/text/strict_json.h"
#include "common/threads/detached_thread.h"
#include "wizard/calibration_jobs/interrupted_upload_rows.h"
#include "wizard/calibration_jobs/upload_metadata.h"
#include "wizard/capture_flow/resume_mic_cal_parse.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/upload/pending_upload_manifest.h"

#include <utility>

namespace RezovErizo::Wizard
{
// The interrupted upload's offer: the service's verdict on the measurement a left-over
// pending-upload manifest names, the offer itself, and the small operations that the
// resume, the resumed submit and the job cancel share (re-offer, clear, the local
// release of a resume attempt), plus the page's discard. Message thread, except the
// probe and the discard's DELETE, which run on detached threads of their own with copies
// of their inputs and come back only through a weak reference.
namespace
{
constexpr int serviceQueryTimeoutMs = 30000;

juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }
} // namespace

InterruptedUpload::InterruptedUpload (Host& hostToUse, AuthenticationService& authToUse, UploadManager* uploadsToUse,
                                      WizardDebugLogger* loggerToUse, MeasurementUploads& uploadStateToUse, JobSubmission& jobToUse)
    : host (hostToUse),
      auth (authToUse),
      uploadManager (uploadsToUse),
      logger (loggerToUse),
      uploads (uploadStateToUse),
      uploadOffer (std::as_const (uploadStateToUse).offer()),
      streamingUpload (std::as_const (uploadStateToUse).streaming()),
      job (jobToUse)
{
}

InterruptedUpload::~InterruptedUpload() = default;

void InterruptedUpload::runInterruptedUploadProbe (InterruptedUploadProbe probe)
{
    InterruptedUploadVerdict verdict;
    if (UploadManager::isSafeId (probe.measurementId))
    {
        const auto response = NetworkHelper::getWithAuth (probe.serverBaseUrl + "/api/measurements/" + probe.measurementId, probe.accessToken,
                                                          serviceQueryTimeoutMs, probe.logger, nullptr, NetworkHelper::ClientHeader::omit);
        const auto answer = parseStrictJsonOrVoid (response.body);
        if (response.statusCode == 404 || response.statusCode == 410)
        {
            // Only the service's own JSON answer says the measurement is gone; a proxy's
            // error page says nothing about it.
            verdict.decided = verdict.notResumable = answer.isObject();
        }
        else if (response.statusCode >= 200 && response.statusCode <= 299 && answer.isObject()
                 && answer["measurement_id"].toString().trim() == probe.measurementId && answer.hasProperty ("upload_status"))
        {
            const auto status = answer["upload_status"].toString().trim().toLowerCase();
            const auto& pending = answer["pending_delete"];
            const bool pendingDelete = pending.isBool() ? static_cast<bool> (pending) : false;
            verdict.meta = answer["meta"];
            verdict.notResumable = status != "uploading" || pendingDelete;
            verdict.offerable = ! verdict.notResumable && isSubmittableMeta (verdict.meta);
            verdict.decided = true;
        }
    }
    juce::MessageManager::callAsync ([probe = std::move (probe), verdict]() {
        if (auto* self = probe.owner.get())
            self->applyInterruptedUploadProbe (probe, verdict);
    });
}

void InterruptedUpload::applyInterruptedUploadProbe (const InterruptedUploadProbe& probe, const InterruptedUploadVerdict& verdict)
{
    uploads.setOfferProbeRunning (false);
    if (uploadOffer.offerRetryArmed || uploadOffer.offerResumeArmed)
        return;
    if (uploadManager != nullptr)
    {
        const auto session = uploadManager->sessionState();
        if (session.active && session.measurementId.isNotEmpty())
            return;
    }
    if (verdict.decided)
        uploads.setOfferCheckSettled (true);
    if (verdict.notResumable)
    {
        host.log (WizardDebugLogger::info, "WebWizard: pending-upload " + probe.measurementId + utf8 (" is no longer resumable \xe2\x80\x94 clearing manifest"));
        if (uploadManager != nullptr)
            uploadManager->discardPendingManifest (probe.manifest);
        return;
    }
    if (! verdict.offerable)
        return;

    uploads.holdOffered (probe.manifest, verdict.meta);
    if (! interruptedUploadMatchesAccount())
    {
        // Signed out, or another account, while the probe ran: the next visit asks again.
        uploads.forgetOffered();
        uploads.setOfferCheckSettled (false);
        return;
    }
    InterruptedUploadRows rows;
    rows.kept = probe.manifest.files;
    rows.fileCount = probe.recoverable;
    rows.uploadedCount = probe.alreadyUploaded;
    rows.staleCount = probe.missing;
    rows.totalBytes = probe.recoverableBytes;
    uploads.setStoredOffer (interruptedUploadOfferPayload (probe.manifest, rows));
    host.pushToPage ("onInterruptedUploadFound", uploadOffer.storedOffer);
    host.log (WizardDebugLogger::info, "WebWizard: offering interrupted upload " + probe.measurementId + " (" + juce::String (rows.fileCount)
                                           + " to upload, " + juce::String (rows.uploadedCount) + " already on server, " + juce::String (rows.staleCount)
                                           + " missing; " + juce::String (static_cast<int> (rows.kept.size())) + " total rows)");
}

bool InterruptedUpload::interruptedUploadMatchesAccount() const
{
    if (uploadManager == nullptr || uploadOffer.offeredManifest.measurementId.isEmpty() || ! auth.isSignedIn())
        return false;
    const auto base = uploadManager->getServiceBaseUrl();
    if (base.isEmpty() || base != uploadOffer.offeredManifest.baseUrl)
        return false;
    const auto hash = UploadManager::userEmailHash (auth.getSignInRecord().userEmail);
    return hash.isNotEmpty() && hash == uploadOffer.offeredManifest.userEmailHash;
}

void InterruptedUpload::raiseResumeGeneration()
{
    host.micCalParse().submitAttempt = uploads.raiseResumeGeneration();
}

void InterruptedUpload::reofferInterruptedUpload()
{
    if (! uploadOffer.storedOffer.isObject() || ! interruptedUploadMatchesAccount())
        return;
    uploads.setOfferCheckSettled (false);
    host.pushToPage ("onInterruptedUploadFound", uploadOffer.storedOffer);
}

void InterruptedUpload::clearInterruptedUploadOffer()
{
    uploads.clearOffer();
}

void InterruptedUpload::releaseResumeSessionLocally()
{
    // The resume and fork flow's own local release; it lets the upload session go first.
    // The server measurement and pending-upload.json stay as they are.
    host.resetResumeOrForkFlow();
    uploads.newCaptureSession();
    job.setSubmittedSpeakerRoster (juce::var());
    uploads.restartGrid();
    uploads.setRetryArmed (false);
    uploads.setResumeArmed (false);
}

void InterruptedUpload::releaseArmedResume()
{
    releaseResumeSessionLocally();
    reofferInterruptedUpload();
}

void InterruptedUpload::handleDiscardInterruptedUpload()
{
    const auto id = uploadOffer.offeredManifest.measurementId;
    raiseResumeGeneration();
    // The attempt this discard supersedes is over: its adopting worker's answer is now
    // stale (and releases what it adopted), and a resumed upload of this measurement
    // stops here rather than going on into a measurement being deleted.
    uploads.setRetryArmed (false);
    if (uploadOffer.offerResumeArmed && uploadManager != nullptr && uploadManager->sessionState().measurementId == id)
        releaseResumeSessionLocally();
    uploads.setResumeArmed (false);
    clearInterruptedUploadOffer();
    uploads.setOfferCheckSettled (true);
    if (id.isEmpty())
        return;

    if (uploadManager != nullptr)
    {
        const auto session = uploadManager->sessionState();
        if (session.active && session.measurementId.isNotEmpty() && session.measurementId != id)
        {
            host.log (WizardDebugLogger::warning, "WebWizard: refusing to discard " + id + utf8 (" \xe2\x80\x94 a different measurement is active"));
            host.pushToPage ("onInterruptedUploadCleared");
            return;
        }
        UploadManager::PendingUploadManifest named;
        named.measurementId = id;
        uploadManager->discardPendingManifest (named);
    }
    else
    {
        deletePendingUploadManifestFile();
    }

    if (! UploadManager::isSafeId (id))
        return;
    juce::String token;
    if (auth.refreshTokenIfNeeded (logger, false))
        token = auth.getAccessToken();
    if (token.isEmpty())
        return;
    const auto base = uploadManager != nullptr ? uploadManager->getServiceBaseUrl() : serverBaseUrl();
    launchDetachedThread ([url = base + "/api/measurements/" + id, token, id, log = logger] {
        const auto response = NetworkHelper::deleteWithAuth (url, token, serviceQueryTimeoutMs, log, NetworkHelper::ClientHeader::omit);
        if (log != nullptr && (response.statusCode < 200 || response.statusCode > 299))
            log->log (WizardDebugLogger::warning, WizardDebugLogger::ui,
                      utf8 ("WebWizard: discard interrupted upload \xe2\x80\x94 DELETE ") + id + " returned HTTP " + juce::String (response.statusCode));
    });
}
} // namespace RezovErizo::Wizard
