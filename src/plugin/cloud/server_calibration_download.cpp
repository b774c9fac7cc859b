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

const std::size_t ServerCalibrationDownload::maxCalibrationDownloadBytes =
    static_cast<std::size_t> (detail::maxCalibrationFileBytes);

juce::String ServerCalibrationDownload::failureText (Failure failure)
{
    switch (failure)
    {
        case Failure::tooLarge:
            return "Could not download this calibration: the service sent more data than a calibration can hold, "
                   "so the download was stopped and nothing was kept.";
        case Failure::cutShort:
            return "Could not download this calibration: the download broke off before the whole file arrived, "
                   "and nothing was kept. Please try again.";
        case Failure::tooShort:
        case Failure::notACalibration:
            return "Could not download this calibration: the service sent something that is not a calibration file, "
                   "and nothing was kept.";
        case Failure::otherCalibration:
            return "Could not download this calibration: the service sent a different calibration's file, "
                   "and nothing was kept.";
        case Failure::none:
        case Failure::stopped:
        case Failure::noAnswer:
        case Failure::refused:
            break;
    }
    return "Could not download this calibration. Please check your connection and try again.";
}

juce::String ServerCalibrationDownload::stillPlaysText (const juce::String& loadedCalibrationFileName)
{
    if (loadedCalibrationFileName.isEmpty())
        return "No calibration is loaded, so the plugin stays silent.";
    return "The plugin keeps playing " + loadedCalibrationFileName + ".";
}

bool ServerCalibrationDownload::isRefusedBody (Failure failure) noexcept
{
    return failure == Failure::tooLarge || failure == Failure::tooShort || failure == Failure::notACalibration
           || failure == Failure::otherCalibration;
}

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
                                                                       bool requireCurrentFormat, Failure* why)
{
    Failure failure = Failure::none;
    const auto failed = [&why] (Failure f) {
        if (why != nullptr)
            *why = f;
        return juce::File();
    };
    if (why != nullptr)
        *why = Failure::none;
    if (host.isStopping())
        return failed (Failure::stopped);
    if (auto copy = findUsableLocalCalibration (calibrationId, requireCurrentFormat); copy != juce::File())
        return copy;
    if (! isDownloadableCalibrationId (calibrationId))
        return failed (Failure::refused);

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
        written = download (calibrationId, accessToken, notifyPage, *control, failure);
    }
    catch (const std::bad_alloc&)
    {
        written.reset(); // a body too large for this machine's memory
        failure = Failure::tooLarge;
    }
    registry.unregisterDownload (calibrationId, control);
    gate.release (calibrationId);

    if (! written)
        return failed (failure);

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
                                                               bool notifyPage, CalibrationDownloadRegistry::Control& control,
                                                               Failure& why)
{
    auto& gate = CalibrationDownloadGate::instance();
    DownloadProgressThrottle throttle;
    const auto onProgress = [&] (long long received, long long total) {
        const bool indeterminate = total <= 0;
        const double share = indeterminate ? 0.0 : static_cast<double> (received) / static_cast<double> (total);
        if (throttle.shouldPost (share, indeterminate, juce::Time::getMillisecondCounter()))
            postTransfer (calibrationId, "download", share, indeterminate);
    };

    const auto fail = [&why] (Failure failure) -> std::optional<juce::File> {
        why = failure;
        return std::nullopt;
    };
    const auto stop = [&] {
        if (notifyPage)
            postTransfer (calibrationId, "idle", 0.0, false);
        return fail (Failure::stopped);
    };

    for (int attempt = 0; attempt < maxAttempts; ++attempt)
    {
        if (stopping (control))
            return stop();

        const juce::StringArray headers { "Authorization: Bearer " + token,
                                          juce::String (Wizard::clientHeaderName) + ": " + host.clientIdentifier() };
        const auto response = NetworkHelper::downloadOnce (downloadAddress (calibrationId), headers, connectTimeoutMs, maxBodyBytes,
                                                           notifyPage ? std::function<void (long long, long long)> (onProgress) : nullptr,
                                                           nullptr, &control.transfer);
        const auto status = response.statusCode;

        if (response.failure == NetworkHelper::Failure::cancelled || (status == 0 && stopping (control)))
            return stop();

        if (status == 401)
        {
            const auto renewed = host.accessToken (true);
            if (renewed.isNotEmpty())
            {
                token = renewed;
                continue;
            }
            return fail (Failure::refused);
        }

        // An answer whose body was dropped: larger than the bound (announced so, or grown
        // past it), or cut short or stalled. Neither is tried again: the service sent it.
        if (response.failure == NetworkHelper::Failure::tooLarge)
            return fail (Failure::tooLarge);
        if (response.failure == NetworkHelper::Failure::cutShort)
            return fail (Failure::cutShort);

        const bool noAnswer = status == 0
                              && (response.failure == NetworkHelper::Failure::notConnected
                                  || response.failure == NetworkHelper::Failure::noAnswer
                                  || response.failure == NetworkHelper::Failure::timedOut);
        if (noAnswer || status == 502 || status == 503 || status == 504)
        {
            if (attempt == maxAttempts - 1)
                return fail (Failure::noAnswer);
            if (! pause (firstPauseMs << attempt, control))
                return stop();
            continue;
        }

        if (status == 409)
        {
            gate.noteUpdateRequired (calibrationId);
            if (notifyPage)
                postDialog (updateToDownloadTitle, updateToDownloadText);
            return fail (Failure::refused);
        }
        if (status == 429)
        {
            gate.noteRateLimited (calibrationId);
            return fail (Failure::refused);
        }
        if (status != 200)
            return fail (status == 0 ? Failure::noAnswer : Failure::refused);

        gate.clearRefusals (calibrationId);
        if (response.headers[recipeVersionHeader].trim().getIntValue() >= firstUnloadableRecipeVersion)
            postDialog (updateToLoadTitle, updateToLoadText);

        const auto& body = response.data;
        if (body.getSize() < minBodyBytes)
            return fail (Failure::tooShort);

        // Parsed and matched to the id before anything is written under a calibration's
        // name, and before the page hears that the body arrived: a refused body ends
        // with the caller's failure alone.
        const auto check = checkDownloadedCalibration (body.getData(), body.getSize(), calibrationId);
        if (! check.keep())
            return fail (check.verdict == DownloadedCalibrationCheck::Verdict::notACalibration ? Failure::notACalibration
                                                                                               : Failure::otherCalibration);

        postTransfer (calibrationId, "download", 1.0, false);
        postTransfer (calibrationId, "idle", 0.0, false);

        const auto file = ConfigurationManager::getDefaultCalibrationsFolder().getChildFile (
            downloadedCalibrationFileName (calibrationId, check.formatVersion, juce::Time::getCurrentTime()));
        // A failed write leaves the caller the newest older copy.
        AtomicFileWriter::replaceContent (file, body.getData(), body.getSize(), AtomicFileWriter::Access::shared);
        return file;
    }
    return fail (Failure::noAnswer);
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
