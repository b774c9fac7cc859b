/*
 * Finds or fetches the local file of a server calibration and words the failures of doing so. A
 * call looks for a usable copy, passes the process-wide gate, registers its download, runs the
 * attempt loop and then tidies up the older copies. Each way out of the loop is a Failure value
 * plus the last HTTP status, which the text functions turn into a sentence for the page or a log
 * line. The slot and the registration are taken before the loop and given back after it, so the
 * loop itself can return from anywhere. Page updates are posted through the host, because the work
 * runs on a worker.
 */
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
    // There is no default case, so a compiler can warn when a new Failure is added without
    // deciding on its text. The values that break out share the general sentence about the
    // connection.
    switch (failure)
    {
        case Failure::tooLarge:
            return "Could not download this calibration: the service sent more data than a calibration can hold, "
                   "so the download was stopped and nothing was kept.";
        case Failure::cutShort:
            return "Could not download this calibration: the download broke off before the whole file arrived, "
                   "and nothing was kept. Please try again.";
        case Failure::stalled:
            return "Could not download this calibration: the download stopped before the whole file arrived, "
                   "and nothing was kept. Please try again.";
        case Failure::tooSlow:
            return "Could not download this calibration: the connection is too slow for the download, so it was "
                   "stopped and nothing was kept. Try again on a faster connection.";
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
        case Failure::refusedElsewhere:
        case Failure::redirected:
            break;
    }
    return "Could not download this calibration. Please check your connection and try again.";
}

juce::String ServerCalibrationDownload::automaticFailureLine (const juce::String& calibrationId, Failure failure, int status)
{
    const auto statusText = "HTTP " + juce::String (status);
    juce::String what;
    switch (failure)
    {
        case Failure::noAnswer:
            // The status tells two cases apart: three answers of 503 read "the service answered
            // HTTP 503 to each of its 3 attempts", while status 0 means that the last attempt got
            // no answer at all.
            what = status != 0 ? "the service answered " + statusText + " to each of its " + juce::String (maxAttempts) + " attempts"
                               : "no answer from the service in " + juce::String (maxAttempts) + " attempts";
            break;
        case Failure::refused:
            // A refusal with status 0 comes from the id check in ensureServerCalibrationFileLocal,
            // which ends the call before a request is sent.
            what = status != 0 ? "the service answered " + statusText : juce::String ("the calibration id cannot be downloaded");
            break;
        case Failure::refusedElsewhere:
            what = "the address the service redirected it to answered " + statusText;
            break;
        case Failure::redirected:
            what = "the service's redirects (" + statusText + ") went round in a loop, past "
                   + juce::String (NetworkHelper::maxRedirects) + " or to an address that is not followed";
            break;
        case Failure::tooLarge: what = "the body was larger than a calibration can be"; break;
        case Failure::cutShort: what = "the body broke off before it was whole"; break;
        case Failure::stalled: what = "the body stopped arriving before its announced length"; break;
        case Failure::tooSlow: what = "the connection was too slow for the download"; break;
        case Failure::tooShort:
        case Failure::notACalibration: what = "the body is not a calibration file"; break;
        case Failure::otherCalibration: what = "the body is another calibration's file"; break;
        case Failure::none:
        case Failure::stopped: what = "it was stopped"; break;
    }
    // The line carries the first eight characters of the id, not the whole id.
    return "Velko Pellisk: automatic download of calibration " + calibrationId.substring (0, 8) + " failed: " + what
           + "; nothing was kept";
}

juce::String ServerCalibrationDownload::stillPlaysText (const juce::String& loadedCalibrationFileName)
{
    if (loadedCalibrationFileName.isEmpty())
        return "No calibration is loaded, so the plugin stays silent.";
    return "The plugin keeps playing " + loadedCalibrationFileName + ".";
}

bool ServerCalibrationDownload::isRefusedBody (Failure failure) noexcept
{
    // cutShort, stalled and tooSlow are left out: they describe how the transfer went, not what
    // the body holds, so a later download may succeed.
    return failure == Failure::tooLarge || failure == Failure::tooShort || failure == Failure::notACalibration
           || failure == Failure::otherCalibration;
}

juce::String ServerCalibrationDownload::downloadAddress (const juce::String& calibrationId)
{
    return Wizard::serverBaseUrl() + downloadPathPrefix + juce::URL::addEscapeChars (calibrationId, true) + downloadPathSuffix;
}

juce::String ServerCalibrationDownload::warningDialogScript (const juce::String& title, const juce::String& message)
{
    // JSON::toString gives a quoted and escaped script literal, so quotes or line breaks in the
    // texts cannot end the string early. The leading test makes the script do nothing in a page
    // that has not defined the function.
    return "if(window.showWarningDialog)window.showWarningDialog(" + juce::JSON::toString (juce::var (title)) + ","
           + juce::JSON::toString (juce::var (message)) + ",true)";
}

juce::File ServerCalibrationDownload::ensureServerCalibrationFileLocal (const juce::String& calibrationId,
                                                                       const juce::String& accessToken, bool notifyPage,
                                                                       bool requireCurrentFormat, Failure* why, int* status)
{
    Failure failure = Failure::none;
    int lastStatus = 0;
    // Fills in the optional results and gives the empty file that means failure. lastStatus is
    // captured by reference, so the status reported is the one known when this is called, not when
    // it is defined.
    const auto failed = [&why, &status, &lastStatus] (Failure f) {
        if (why != nullptr)
            *why = f;
        if (status != nullptr)
            *status = lastStatus;
        return juce::File();
    };
    // Both results are reset first, because the returns that hand over a copy do not go through
    // the helper above and would leave the caller's old values standing.
    if (why != nullptr)
        *why = Failure::none;
    if (status != nullptr)
        *status = 0;
    if (host.isStopping())
        return failed (Failure::stopped);
    // The search comes before the id check and the gate, so a calibration that is already here
    // needs neither a slot nor a request.
    if (auto copy = findUsableLocalCalibration (calibrationId, requireCurrentFormat); copy != juce::File())
        return copy;
    if (! isDownloadableCalibrationId (calibrationId))
        return failed (Failure::refused);

    auto& gate = CalibrationDownloadGate::instance();
    CalibrationDownloadGate::Waiting waiting;
    // The gate gets the same search with the same format rule, so a copy that appears during the
    // wait can end it without a download.
    waiting.usableCopy = [&] { return findUsableLocalCalibration (calibrationId, requireCurrentFormat); };
    waiting.stopping = [this] { return host.isStopping(); };
    if (notifyPage)
    {
        // "pending" has no share to show, hence indeterminate. If a copy turns up during that
        // wait, the "idle" record below takes the pending state off the page again.
        waiting.onWaitingForSlot = [this, calibrationId] { postTransfer (calibrationId, "pending", 0.0, true); };
        waiting.onCopyWhileWaitingForSlot = [this, calibrationId] { postTransfer (calibrationId, "idle", 0.0, false); };
    }
    const auto admission = gate.admit (calibrationId, waiting);
    // Without a slot there is nothing to release. The copy may be an empty file, and why stays
    // Failure::none in that case, so a caller must test the file and not the reason alone.
    if (admission.entry != CalibrationDownloadGate::Entry::slotHeld)
        return admission.copy;

    auto& registry = CalibrationDownloadRegistry::instance();
    // From here on the download can be cancelled through this control, which the attempt loop
    // reads between its steps. Each registration needs the matching unregisterDownload below.
    const auto control = registry.registerDownload (calibrationId, host.ownerKey());
    Platform::ensureFolderExists (ConfigurationManager::getDefaultCalibrationsFolder());
    if (notifyPage)
        postTransfer (calibrationId, "download", 0.0, true);

    // Empty means that the download failed; a value is the path the body was meant for, which need
    // not exist if the write failed.
    std::optional<juce::File> written;
    try
    {
        // An allocation failure is caught here, so that the slot and the registration are still
        // given back and the caller gets an ordinary failure.
        written = download (calibrationId, accessToken, notifyPage, *control, failure, lastStatus);
    }
    catch (const std::bad_alloc&)
    {
        written.reset(); // a body too large for this machine's memory
        failure = Failure::tooLarge;
    }
    // Both steps come before the result is looked at, so they run for a failed download too.
    // Without the release the id would keep its slot, and later downloads would find it taken.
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
        // The older copies are superseded only once the header of the new file has been read back
        // from disk. Otherwise they stay as they are, and a file that cannot be read does not
        // replace one that can.
        if (! info.unreadable && info.headerStatus == ConfigurationDiscovery::headerReadable)
            CalibrationRedirects::supersedeOlderLocalCopies (calibrationId, newest, calibrationFileVersion (newest));
        // The sweep gets the host's snapshot of calibration paths and runs whether or not older
        // copies were superseded just now.
        CalibrationRedirects::sweepCalibrationRedirects (host.snapshotCalibrationPaths());
    }
    return newest;
}

bool ServerCalibrationDownload::stopping (const CalibrationDownloadRegistry::Control& control) const
{
    // Two causes count as a stop: the whole instance is going away, or this one download was
    // cancelled. The flag is read with load() because it can be set from another thread.
    return host.isStopping() || control.cancelled.load();
}

bool ServerCalibrationDownload::pause (int ms, const CalibrationDownloadRegistry::Control& control) const
{
    // The last slice is cut to what is left, so the pause does not overrun: 120 ms sleeps 50, 50
    // and 20. A stop is noticed after one slice at the latest.
    for (int waited = 0; waited < ms; waited += pauseSliceMs)
    {
        if (stopping (control))
            return false;
        NetworkHelper::pauseFor (juce::jmin (pauseSliceMs, ms - waited));
    }
    // Asked once more, because a stop may arrive during the last slice, after the test in the
    // loop.
    return ! stopping (control);
}

// The token is taken by value because a renewal replaces it for the remaining attempts; the
// caller's token is left alone.
std::optional<juce::File> ServerCalibrationDownload::download (const juce::String& calibrationId, juce::String token,
                                                               bool notifyPage, CalibrationDownloadRegistry::Control& control,
                                                               Failure& why, int& lastStatus)
{
    auto& gate = CalibrationDownloadGate::instance();
    DownloadProgressThrottle throttle;
    const auto onProgress = [&] (long long received, long long total) {
        // A total of zero or less means that the length is unknown. The share then stays 0 and
        // nothing is divided by it; 25 of 100 bytes gives 0.25.
        const bool indeterminate = total <= 0;
        const double share = indeterminate ? 0.0 : static_cast<double> (received) / static_cast<double> (total);
        if (throttle.shouldPost (share, indeterminate, juce::Time::getMillisecondCounter()))
            postTransfer (calibrationId, "download", share, indeterminate);
    };

    const auto fail = [&why] (Failure failure) -> std::optional<juce::File> {
        why = failure;
        return std::nullopt;
    };
    // A stop takes the progress off the page with "idle"; the other failures go through fail alone
    // and leave it to the caller to tell the page.
    const auto stop = [&] {
        if (notifyPage)
            postTransfer (calibrationId, "idle", 0.0, false);
        return fail (Failure::stopped);
    };

    for (int attempt = 0; attempt < maxAttempts; ++attempt)
    {
        if (stopping (control))
            return stop();

        // Built anew in each attempt, so that a token renewed in the previous one is sent.
        const juce::StringArray headers { "Authorization: Bearer " + token,
                                          juce::String (Wizard::clientHeaderName) + ": " + host.clientIdentifier() };
        const auto response = NetworkHelper::downloadOnce (downloadAddress (calibrationId), headers, connectTimeoutMs, maxBodyBytes,
                                                           notifyPage ? std::function<void (long long, long long)> (onProgress) : nullptr,
                                                           nullptr, &control.transfer);
        const auto status = response.statusCode;
        lastStatus = status;

        // Tested before the status is judged: a stopped request would otherwise look like a
        // missing answer and be tried again. An answer that did arrive with a status is still
        // handled below, unless the helper reports it as cancelled.
        if (response.failure == NetworkHelper::Failure::cancelled || (status == 0 && stopping (control)))
            return stop();

        // A refusal from another address than the service's is not the service's verdict on
        // the token: renewing it would change nothing there, so the download ends.
        if (status == 401 && response.fromOtherOrigin)
            return fail (Failure::refusedElsewhere);
        // The retry after a renewal has no pause but uses up an attempt, so a service that keeps
        // answering 401 cannot hold the loop.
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
        // tooSlow is asked before stalled, so it wins if both are set; with neither, the body
        // simply broke off.
        if (response.failure == NetworkHelper::Failure::cutShort)
            return fail (response.tooSlow ? Failure::tooSlow : response.stalled ? Failure::stalled : Failure::cutShort);

        const bool noAnswer = status == 0
                              && (response.failure == NetworkHelper::Failure::notConnected
                                  || response.failure == NetworkHelper::Failure::noAnswer
                                  || response.failure == NetworkHelper::Failure::timedOut);
        if (noAnswer || status == 502 || status == 503 || status == 504)
        {
            // After the last attempt there is nothing left to wait for, so the failure is returned
            // without a pause.
            if (attempt == maxAttempts - 1)
                return fail (Failure::noAnswer);
            // The shift doubles the pause: 2000 << 0 is 2000 ms after the first attempt and 2000
            // << 1 is 4000 ms after the second.
            if (! pause (firstPauseMs << attempt, control))
                return stop();
            continue;
        }

        // The network helper stops at a redirect it will not follow (the sixth, or one it
        // refuses) and hands that answer back.
        if (status >= 300 && status < 400 && response.headers["Location"].isNotEmpty())
            return fail (Failure::redirected);

        // The gate's note is made whether or not the page is told; the dialog appears only for a
        // download that the page follows.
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
        // Status 0 here is a failure that the retry rule above does not list. It counts as no
        // answer, but is not tried again.
        if (status != 200)
            return fail (status == 0 ? Failure::noAnswer : Failure::refused);

        // A 200 ends what the gate remembered about refusals of this id, even if the body is
        // turned down further on.
        gate.clearRefusals (calibrationId);
        // A missing header reads as 0 and shows nothing; a value of 4 or more posts the dialog
        // even without notifyPage, and the download still goes on.
        if (response.headers[recipeVersionHeader].trim().getIntValue() >= firstUnloadableRecipeVersion)
            postDialog (updateToLoadTitle, updateToLoadText);

        const auto& body = response.data;
        if (body.getSize() < minBodyBytes)
            return fail (Failure::tooShort);

        // Parsed and matched to the id before anything is written under a calibration's
        // name, and before the page hears that the body arrived: a refused body ends
        // with the caller's failure alone.
        const auto check = checkDownloadedCalibration (body.getData(), body.getSize(), calibrationId);
        // Only notACalibration keeps its own reason; the other verdicts that refuse the body are
        // reported as another calibration's file.
        if (! check.keep())
            return fail (check.verdict == DownloadedCalibrationCheck::Verdict::notACalibration ? Failure::notACalibration
                                                                                               : Failure::otherCalibration);

        // Sent without asking notifyPage. The order matters: "idle" has to come last, or the page
        // would be left showing a finished transfer as running.
        postTransfer (calibrationId, "download", 1.0, false);
        postTransfer (calibrationId, "idle", 0.0, false);

        const auto file = ConfigurationManager::getDefaultCalibrationsFolder().getChildFile (
            downloadedCalibrationFileName (calibrationId, check.formatVersion, juce::Time::getCurrentTime()));
        // A failed write leaves the caller the newest older copy.
        AtomicFileWriter::replaceContent (file, body.getData(), body.getSize(), AtomicFileWriter::Access::shared);
        // Returned whether or not the write succeeded; the caller tests that the file exists and
        // otherwise looks for the newest copy.
        return file;
    }
    // Reached when the last attempt got a 401 and renewed the token, with no attempt left to use
    // it; the other paths return from inside the loop.
    return fail (Failure::noAnswer);
}

void ServerCalibrationDownload::postTransfer (const juce::String& calibrationId, const juce::String& phase, double progress,
                                              bool indeterminate)
{
    // The capture refers to the host itself and not to this object, so the posted step does not
    // depend on the download object still being there. The strings are copied because the caller's
    // may be gone by then.
    host.post ([&host = host, calibrationId, phase, progress, indeterminate] {
        host.pushTransfer (calibrationId, phase, progress, indeterminate, {});
    });
}

void ServerCalibrationDownload::postDialog (const juce::String& title, const juce::String& message)
{
    // The script is built before posting, so the posted step carries one finished string and needs
    // neither title nor message.
    host.post ([&host = host, script = warningDialogScript (title, message)] { host.evaluatePageScript (script); });
}
} // namespace RezovErizo
