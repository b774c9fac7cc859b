#include "plugin/cloud/server_calibration_download.h"

#include "common/files/atomic_file_writer.h"
#include "common/network/client_identity.h"
#include "common/network/service_settings.h"
#include "platform/folders.h"
#include "plugin/calibration/detail/file_bytes.h"
#include "plugin/cloud/calibration_download_gate.h"
#include "plugin/cloud/calibration_redirects.h"
#include "plugin/cloud/download_progress_throttle.h"
#include "plugin/cloud/downloaded_calibration_files.h"

namespace RezovErizo
{
using Wizard::NetworkHelper;

const std::size_t ServerCalibrationDownload::maxBodyBytes = static_cast<std::size_t> (detail::maxCalibrationFileBytes);

juce::String ServerCalibrationDownload::downloadAddress (const juce::String& calibrationId)
{
    return Wizard::serverBaseUrl() + downloadPathPrefix + juce::URL::addEscapeChars (calibrationId, true) + downloadPathSuffix;
}

juce::String ServerCalibrationDownload::warningDialogScript (const juce::String& title, const juce::String& message)
{
    return "if(window.showWarningDialog)window.showWarningDialog(" + juce::JSON::toString (juce::var (title)) + ","
           + juce::JSON::toString (juce::var (message)) + ",true)";
}

juce::File ServerCalibrationDownload::ensureServerCalibrationFileLocal (const juce::String& calibrationId,
                                                                       const juce::String& accessToken, bool notifyPage,
                                                                       bool requireCurrentFormat)
{
    if (host.isStopping())
        return {};
    if (auto copy = findUsableLocalCalibration (calibrationId, requireCurrentFormat); copy != juce::File())
        return copy;
    if (! isDownloadableCalibrationId (calibrationId))
        return {};

    auto& gate = CalibrationDownloadGate::instance();
    CalibrationDownloadGate::Waiting waiting;
    waiting.usableCopy = [&] { return findUsableLocalCalibration (calibrationId, requireCurrentFormat); };
    waiting.stopping = [this] { return host.isStopping(); };
    if (notifyPage)
    {
        waiting.onWaitingForSlot = [this, calibrationId] { postTransfer (calibrationId, "pending", 0.0, true); };
        waiting.onCopyWhileWaitingForSlot = [this, calibrationId] { postTransfer (calibrationId, "idle", 0.0, false); };
    }
    const auto admission = gate.admit (calibrationId, waiting);
    if (admission.entry != CalibrationDownloadGate::Entry::slotHeld)
        return admission.copy;

    auto& registry = CalibrationDownloadRegistry::instance();
    const auto control = registry.registerDownload (calibrationId, host.ownerKey());
    Platform::ensureFolderExists (ConfigurationManager::getDefaultCalibrationsFolder());
    if (notifyPage)
        postTransfer (calibrationId, "download", 0.0, true);

    std::optional<juce::File> written;
    try
    {
        written = download (calibrationId, accessToken, notifyPage, *control);
    }
    catch (const std::bad_alloc&)
    {
        written.reset(); // a body too large for this machine's memory
    }
    registry.unregisterDownload (calibrationId, control);
    gate.release (calibrationId);

    if (! written)
        return {};

    // The file just written, even when an older copy carries a later time stamp (copied
    // from elsewhere, or written within the same millisecond); the newest copy when the
    // write failed.
    const auto newest = written->existsAsFile() ? *written : findNewestLocalCalibration (calibrationId);
    if (newest.existsAsFile())
    {
        const auto info = NPZConfigLoader::readListingMeta (newest);
        if (! info.unreadable && info.headerStatus == ConfigurationDiscovery::headerReadable)
            CalibrationRedirects::supersedeOlderLocalCopies (calibrationId, newest, calibrationFileVersion (newest));
        CalibrationRedirects::sweepCalibrationRedirects (host.snapshotCalibrationPaths());
    }
    return newest;
}

bool ServerCalibrationDownload::stopping (const CalibrationDownloadRegistry::Control& control) const
{
    return host.isStopping() || control.cancelled.load();
}

bool ServerCalibrationDownload::pause (int ms, const CalibrationDownloadRegistry::Control& control) const
{
    for (int waited = 0; waited < ms; waited += pauseSliceMs)
    {
        if (stopping (control))
            return false;
        NetworkHelper::pauseFor (juce::jmin (pauseSliceMs, ms - waited));
    }
    return ! stopping (control);
}

std::optional<juce::File> ServerCalibrationDownload::download (const juce::String& calibrationId, juce::String token,
                                                               bool notifyPage, CalibrationDownloadRegistry::Control& control)
{
    auto& gate = CalibrationDownloadGate::instance();
    DownloadProgressThrottle throttle;
    const auto onProgress = [&] (long long received, long long total) {
        const bool indeterminate = total <= 0;
        const double share = indeterminate ? 0.0 : static_cast<double> (received) / static_cast<double> (total);
        if (throttle.shouldPost (share, indeterminate, juce::Time::getMillisecondCounter()))
            postTransfer (calibrationId, "download", share, indeterminate);
    };

    for (int attempt = 0; attempt < maxAttempts; ++attempt)
    {
        if (stopping (control))
        {
            if (notifyPage)
                postTransfer (calibrationId, "idle", 0.0, false);
            return std::nullopt;
        }

        const juce::StringArray headers { "Authorization: Bearer " + token,
                                          juce::String (Wizard::clientHeaderName) + ": " + host.clientIdentifier() };
        const auto response = NetworkHelper::downloadOnce (downloadAddress (calibrationId), headers, connectTimeoutMs, maxBodyBytes,
                                                           notifyPage ? std::function<void (long long, long long)> (onProgress) : nullptr,
                                                           nullptr, &control.transfer);
        const auto status = response.statusCode;

        if (response.failure == NetworkHelper::Failure::cancelled || (status == 0 && stopping (control)))
        {
            if (notifyPage)
                postTransfer (calibrationId, "idle", 0.0, false);
            return std::nullopt;
        }

        if (status == 401)
        {
            const auto renewed = host.accessToken (true);
            if (renewed.isNotEmpty())
            {
                token = renewed;
                continue;
            }
            return std::nullopt;
        }

        const bool noAnswer = status == 0
                              && (response.failure == NetworkHelper::Failure::notConnected
                                  || response.failure == NetworkHelper::Failure::noAnswer
                                  || response.failure == NetworkHelper::Failure::timedOut);
        if (noAnswer || status == 502 || status == 503 || status == 504)
        {
            if (attempt == maxAttempts - 1)
                return std::nullopt;
            if (! pause (firstPauseMs << attempt, control))
            {
                if (notifyPage)
                    postTransfer (calibrationId, "idle", 0.0, false);
                return std::nullopt;
            }
            continue;
        }

        if (status == 409)
        {
            gate.noteUpdateRequired (calibrationId);
            if (notifyPage)
                postDialog (updateToDownloadTitle, updateToDownloadText);
            return std::nullopt;
        }
        if (status == 429)
        {
            gate.noteRateLimited (calibrationId);
            return std::nullopt;
        }
        if (status != 200)
            return std::nullopt;

        gate.clearRefusals (calibrationId);
        if (response.headers[recipeVersionHeader].trim().getIntValue() >= firstUnloadableRecipeVersion)
            postDialog (updateToLoadTitle, updateToLoadText);

        const auto& body = response.data;
        if (body.getSize() < minBodyBytes)
            return std::nullopt;

        postTransfer (calibrationId, "download", 1.0, false);
        postTransfer (calibrationId, "idle", 0.0, false);

        const auto version = formatVersionOfBytes (body.getData(), body.getSize());
        const auto file = ConfigurationManager::getDefaultCalibrationsFolder().getChildFile (
            downloadedCalibrationFileName (calibrationId, version, juce::Time::getCurrentTime()));
        // A failed write leaves the caller the newest older copy.
        AtomicFileWriter::replaceContent (file, body.getData(), body.getSize(), AtomicFileWriter::Access::shared);
        return file;
    }
    return std::nullopt;
}

void ServerCalibrationDownload::postTransfer (const juce::String& calibrationId, const juce::String& phase, double progress,
                                              bool indeterminate)
{
    host.post ([&host = host, calibrationId, phase, progress, indeterminate] {
        host.pushTransfer (calibrationId, phase, progress, indeterminate, {});
    });
}

void ServerCalibrationDownload::postDialog (const juce::String& title, const juce::String& message)
{
    host.post ([&host = host, script = warningDialogScript (title, message)] { host.evaluatePageScript (script); });
}
} // namespace RezovErizo
