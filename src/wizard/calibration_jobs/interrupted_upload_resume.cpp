#include "wizard/calibration_jobs/interrupted_upload.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/network_helper.h"
#include "common/text/strict_json.h"
#include "common/threads/detached_thread.h"
#include "wizard/calibration_jobs/interrupted_upload_rows.h"
#include "wizard/calibration_jobs/job_update_payloads.h"
#include "wizard/calibration_jobs/upload_metadata.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/session_files/session_housekeeping.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
// The resume of an offered interrupted upload: a worker adopts the server measurement
// and asks the service which recordings it holds and what its meta now is; the message
// thread then queues the recordings the service lacks and sets the upload ordinal past
// the names already used. The retry puts a running resume's failed uploads back. The
// worker holds copies and weak references only; its answer carries resumeGeneration and
// is dropped when a discard, a welcome-page release or a newer attempt moved it on.
namespace
{
constexpr int serviceQueryTimeoutMs = 30000;
constexpr int retryLimit = 3;

juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

struct ResumeRequest
{
    juce::WeakReference<InterruptedUpload> owner;
    juce::WeakReference<UploadManager> uploads;
    juce::String measurementId, token, baseAddress;
    WizardDebugLogger* logger = nullptr;
    std::vector<UploadManager::PendingUploadManifest::FileRow> rows;
    int generation = 0;
};

ResumeAdoptResult adoptAndRead (const ResumeRequest& request)
{
    ResumeAdoptResult result;
    result.measurementId = request.measurementId;
    result.rows = request.rows;
    result.generation = request.generation;
    result.error = "Upload service unavailable";
    auto* manager = request.uploads.get();
    if (manager == nullptr)
    {
        result.managerGone = true;
        return result;
    }
    const auto adopted = manager->adoptExistingMeasurement (request.measurementId, false);
    result.error = adopted.wasOk() ? juce::String() : adopted.getErrorMessage();
    if (result.error.isNotEmpty())
        return result;

    const auto address = request.baseAddress + "/api/measurements/" + request.measurementId;
    const auto files = NetworkHelper::getWithAuth (address + "/upload-wav-manifest", request.token, serviceQueryTimeoutMs, request.logger,
                                                   nullptr, NetworkHelper::ClientHeader::omit);
    if (files.statusCode >= 200 && files.statusCode <= 299)
    {
        const auto answer = parseStrictJsonOrVoid (files.body);
        if (const auto* names = answer.isObject() ? answer["wav_filenames"].getArray() : nullptr)
        {
            for (const auto& name : *names)
                result.serverNames.add (name.toString());
            result.manifestOk = true;
        }
    }
    const auto record = NetworkHelper::getWithAuth (address, request.token, serviceQueryTimeoutMs, request.logger, nullptr,
                                                    NetworkHelper::ClientHeader::omit);
    if (record.statusCode >= 200 && record.statusCode <= 299)
    {
        const auto answer = parseStrictJsonOrVoid (record.body);
        if (answer.isObject() && answer["measurement_id"].toString().trim() == request.measurementId && isSubmittableMeta (answer["meta"]))
            result.meta = answer["meta"];
    }
    return result;
}
} // namespace

void InterruptedUpload::handleResumeInterruptedUpload()
{
    if (uploadManager == nullptr || uploadOffer.offerRetryArmed || uploadOffer.offerResumeArmed)
        return;
    const auto id = uploadOffer.offeredManifest.measurementId;
    if (id.isEmpty() || ! isSubmittableMeta (uploadOffer.offeredMeta))
        return host.pushToPage ("onJobUpdate", jobErrorPayload ("This upload can no longer be resumed. Start a new measurement."));
    if (! interruptedUploadMatchesAccount())
    {
        clearInterruptedUploadOffer();
        return host.pushToPage ("onInterruptedUploadCleared");
    }
    if (uploadManager->hasActiveMeasurement())
    {
        host.pushToPage ("onInterruptedUploadCleared");
        return host.pushToPage ("onJobUpdate", jobErrorPayload ("Another measurement is already in progress. Finish or cancel it first."));
    }

    ResumeRequest request;
    const auto root = sessionTemporaryRoot();
    for (const auto& row : uploadOffer.offeredManifest.files)
        if (isUsableUploadRow (row, root))
            request.rows.push_back (row);

    if (auth.refreshTokenIfNeeded (logger, false))
        request.token = auth.getAccessToken();
    if (request.token.isEmpty())
    {
        if (auth.isSignedIn())
            host.pushJobUpdate ("Can't reach the server right now. Please check your connection and try again.", false);
        else
            host.pushJobUpdate (utf8 ("Session expired \xe2\x80\x94 please log in again"), true);
        return reofferInterruptedUpload();
    }

    uploads.setRetryArmed (true);
    raiseResumeGeneration();
    host.pushToPage ("onUploadProgress", 0);

    request.owner = this;
    request.uploads = uploadManager;
    request.measurementId = id;
    request.baseAddress = uploadManager->getServiceBaseUrl();
    request.logger = logger;
    request.generation = uploadOffer.offerResumeGeneration;
    const bool launched = launchDetachedThread ([request = std::move (request)] {
        auto result = adoptAndRead (request);
        juce::MessageManager::callAsync ([owner = request.owner, result = std::move (result)] {
            if (auto* self = owner.get())
                self->applyResumeAdoptResult (result);
        });
    });
    if (! launched)
    {
        uploads.setRetryArmed (false);
        host.pushToPage ("onJobUpdate", jobErrorPayload ("Could not start the upload. Please try again."));
        reofferInterruptedUpload();
    }
}

void InterruptedUpload::applyResumeAdoptResult (const ResumeAdoptResult& result)
{
    const auto& id = result.measurementId;
    if (result.generation != uploadOffer.offerResumeGeneration)
    {
        bool stillOurs = false;
        if (uploadManager != nullptr && ! result.managerGone)
        {
            const auto session = uploadManager->sessionState();
            stillOurs = session.measurementId == id && session.keepOnClose && ! uploadOffer.offerRetryArmed && ! uploadOffer.offerResumeArmed;
        }
        const bool release = stillOurs && result.error.isEmpty();
        if (release)
            releaseResumeSessionLocally();
        host.log (WizardDebugLogger::info, "WebWizard: resume attempt superseded/cancelled while adopting " + id
                                               + utf8 (release ? " \xe2\x80\x94 released" : " \xe2\x80\x94 left alone (session moved on)"));
        return;
    }

    uploads.setRetryArmed (false);
    if (uploadManager == nullptr || result.managerGone || result.error.isNotEmpty())
    {
        host.pushToPage ("onJobUpdate", jobErrorPayload (uploadManager == nullptr || result.managerGone ? juce::String ("Upload service unavailable") : result.error));
        return releaseArmedResume();
    }

    if (result.meta.isObject())
        uploads.setOfferedMeta (result.meta);

    auto names = result.serverNames;
    for (const auto& row : result.rows)
        names.add (row.serverBasename);
    const auto ordinals = scanUploadOrdinals (names);
    uploads.continueGridAt (ordinals.nextOrdinal);

    uploads.setResumeArmed (true);
    if (result.manifestOk && ! result.serverNames.isEmpty())
        uploadManager->addExpectedServerFiles (result.serverNames);

    const auto root = sessionTemporaryRoot();
    int queued = 0;
    for (const auto& row : result.rows)
    {
        if (result.manifestOk && result.serverNames.contains (row.serverBasename))
            continue; // the service has it already
        const auto refusal = uploadRowRefusal (row, root, false);
        if (refusal.isNotEmpty())
        {
            host.log (WizardDebugLogger::warning, "WebWizard: resume - not uploading " + row.localPath + " again: " + refusal);
            continue;
        }
        uploadManager->queueUpload (row.localPath, row.positionId, row.channelName, row.serverBasename);
        ++queued;
    }
    host.log (WizardDebugLogger::info, "WebWizard: resuming upload " + id + utf8 (" \xe2\x80\x94 queued ") + juce::String (queued) + " of "
                                           + juce::String (static_cast<int> (result.rows.size())) + " (server already had "
                                           + juce::String (result.manifestOk ? result.serverNames.size() : 0) + ", ordinal high-water="
                                           + juce::String (streamingUpload.uploadGridHighWater) + " from " + juce::String (ordinals.namesCounted) + " names)");
    if (queued == 0)
    {
        host.pushToPage ("onUploadProgress", 100);
        beginResumeMicCalParse();
    }
}

void InterruptedUpload::handleRetryInterruptedUpload()
{
    if (uploadManager == nullptr)
        return;
    const auto session = uploadManager->sessionState();
    if (! session.active || session.measurementId.isEmpty())
        return handleResumeInterruptedUpload();

    const auto& offered = uploadOffer.offeredManifest.measurementId;
    if (session.measurementId != offered)
    {
        host.log (WizardDebugLogger::warning, "WebWizard: refusing interrupted-upload retry " + utf8 ("\xe2\x80\x94 active session is ")
                                                  + session.measurementId + ", offer was for " + offered);
        return host.pushToPage ("onJobUpdate", jobErrorPayload ("Another measurement is already in progress. Finish or cancel it first."));
    }

    using Progress = UploadManager::UploadProgress;
    const auto files = uploadManager->getAllUploadProgress();
    const auto retryable = std::find_if (files.begin(), files.end(), [] (const Progress& file) {
        return file.state == Progress::failedState && (file.noAutoRetry || ! file.permanentFailure || file.retryCount < retryLimit);
    });
    if (retryable != files.end())
    {
        uploads.setResumeArmed (true);
        uploadManager->retryFailedUploads();
        const auto complete = static_cast<int> (std::count_if (files.begin(), files.end(), [] (const Progress& file) {
            return file.state == Progress::completeState;
        }));
        const int total = static_cast<int> (files.size());
        host.pushToPage ("onUploadProgress", complete * 100 / total);
        host.log (WizardDebugLogger::info, "WebWizard: retrying interrupted-upload resume (" + juce::String (total - complete) + " outstanding)");
        return;
    }
    juce::String error = "Upload failed after multiple retries";
    for (const auto& file : files)
        if (file.state == Progress::failedState && file.errorMessage.isNotEmpty())
        {
            error = file.errorMessage;
            break;
        }
    host.pushToPage ("onJobUpdate", jobErrorPayload (error));
}
} // namespace RezovErizo::Wizard
