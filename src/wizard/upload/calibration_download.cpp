// The download of a finished calibration into the calibrations folder: one GET with the
// client header, a bounded body, and a file that appears whole or not at all.

#include "wizard/upload/upload_manager.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/client_identity.h"
#include "common/text/strict_json.h"
#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/calibration/downloaded_calibration_check.h"
#include "wizard/calibration_jobs/server_error_messages.h"

#include <cerrno>
#include <unistd.h>

namespace RezovErizo::Wizard
{
namespace
{
constexpr int infoLevel = WizardDebugLogger::info;
constexpr int errorLevel = WizardDebugLogger::error;
constexpr const char* recipeExtension = ".tessaly-recipe";

/** Gives the written temporary file its final name in folder without ever replacing a
    file: name, else "<stem> (2)<ext>", " (3)" ... A link fails when the name exists, so
    two downloads finishing in the same second never take the same name. The final file,
    or juce::File() when none could be made (the temporary file is left to the caller). */
juce::File linkUnderFreeName (const juce::File& temporary, const juce::File& folder, const juce::String& stem)
{
    for (int n = 1; n < 10000; ++n)
    {
        const auto candidate = folder.getChildFile (n == 1 ? stem + recipeExtension
                                                           : stem + " (" + juce::String (n) + ")" + recipeExtension);
        if (! candidate.isAChildOf (folder))
            return {};
        if (::link (temporary.getFullPathName().toRawUTF8(), candidate.getFullPathName().toRawUTF8()) == 0)
        {
            temporary.deleteFile();
            return candidate;
        }
        if (errno != EEXIST)
            return {};
    }
    return {};
}
/** What ended a download whose answer was not a whole 2xx, in words the person reads: the
    service's status as the service's errors are told, a redirect that ended in a refusal,
    a body that stopped or broke off before its announced length. */
juce::String downloadFailureCause (const NetworkHelper::Response& response)
{
    const auto status = response.statusCode;
    if (status == 0)
    {
        if (response.failure == NetworkHelper::Failure::cutShort)
            return (response.stalled   ? juce::String ("the download stopped before its announced length")
                    : response.tooSlow ? juce::String ("the download came too slowly to finish")
                                       : juce::String ("the download broke off before its announced length"))
                   + (response.error.isNotEmpty() ? " (" + response.error + ")" : juce::String());
        if (response.failure == NetworkHelper::Failure::tooLarge)
            return "the service sent more than a calibration can hold";
        return userMessageForServerError (0, {});
    }
    const auto bodyText = juce::String::fromUTF8 (static_cast<const char*> (response.data.getData()),
                                                  (int) juce::jmin<size_t> (response.data.getSize(), 4096));
    if (status >= 300 && status < 400)
        return "the service's redirect was not followed (HTTP " + juce::String (status) + ")";
    if (response.fromOtherOrigin)
        return "the address the service redirected to refused it (HTTP " + juce::String (status) + ")";
    if (status == 502 || status == 503 || status == 504)
        return "the service is busy (HTTP " + juce::String (status) + "); please try again in a moment";
    if (status == 429)
        return serverErrorDetail (bodyText);
    juce::String detail;
    if (const auto answer = parseStrictJsonOrVoid (bodyText); answer.isObject() && answer.hasProperty ("detail"))
        detail = detailText (answer["detail"]).trim();
    const auto words = userMessageForServerError (status, detail);
    return words.startsWith ("HTTP ") ? "the service answered " + words : words + " (HTTP " + juce::String (status) + ")";
}
} // namespace

void UploadManager::markJobComplete()
{
    log (infoLevel, juce::String::fromUTF8 ("Job marked complete \xe2\x80\x94 clearing active state"));
    sessionActive.exchange (false);
    const std::lock_guard<std::mutex> lock (diagMutex);
    diagSessionKey.clear();
}

juce::String UploadManager::calibrationFileId (const juce::String& calibrationId)
{
    const auto first = calibrationId.trim().substring (0, 8).toLowerCase();
    juce::String safe;
    for (auto p = first.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        safe += allowed ? juce::String::charToString (c) : juce::String ("_");
    }
    return safe;
}

juce::String UploadManager::downloadCalibrationFile (const juce::String& path, const juce::String& jobId,
                                                     std::function<void (double)> progress, const juce::File& folder,
                                                     std::size_t maxBytes, juce::String* failure)
{
    log (infoLevel, "Downloading calibration from: " + path);
    const auto token = getValidAuthToken (false);
    const auto failed = [failure] (const juce::String& why) {
        if (failure != nullptr)
            *failure = why;
        return juce::String();
    };
    if (token.isEmpty())
    {
        log (errorLevel, "Download failed: authentication required");
        return failed ("the sign-in has expired");
    }

    const juce::StringArray headers { "Authorization: Bearer " + token,
                                      "X-Velko-Client: " + makeClientIdentifier ("wizard", "1.0.0341") };
    const auto url = baseUrl + path;
    auto reporter = downloadProgressReporter (std::move (progress));
    const auto response = NetworkHelper::executeWithRetry (
        "GET",
        [&] {
            return NetworkHelper::downloadOnce (url, headers, downloadTimeoutMs, maxBytes, reporter, logger,
                                                &submissions.cancelToken);
        },
        logger, &submissions.cancelToken);

    if (response.statusCode < 200 || response.statusCode >= 300)
    {
        log (errorLevel, "Download failed: " + response.error + " (HTTP " + juce::String (response.statusCode) + ")");
        return failed (downloadFailureCause (response));
    }
    if (response.data.isEmpty())
    {
        log (errorLevel, "Download failed: empty response body");
        return failed ("the service sent an empty file");
    }
    // The plug-in loads every file in the folder: what its own reader refuses never goes there.
    if (NPZConfigLoader check; ! loadNpzConfiguration (check, response.data.getData(), response.data.getSize()))
    {
        const auto why = "the downloaded file is not a calibration the plug-in can load ("
                         + (check.errorMessage.isNotEmpty() ? check.errorMessage : juce::String ("unreadable")) + ")";
        log (errorLevel, "Download failed: " + why + "; nothing saved");
        return failed (why);
    }

    auto calibrationId = response.headers.getValue ("X-Velko-Calibration-Id", {}).trim();
    if (calibrationId.isNotEmpty())
    {
        // The file is kept under the calibration's name only when it is that calibration:
        // the plug-in's auto-load takes it as this room's.
        const auto check = checkDownloadedCalibration (response.data.getData(), response.data.getSize(), calibrationId);
        if (! check.keep())
        {
            using Verdict = DownloadedCalibrationCheck::Verdict;
            const auto why = check.verdict == Verdict::otherCalibration
                                 ? "the service sent another calibration (" + check.detail + ", not " + calibrationId + ")"
                             : check.verdict == Verdict::noIdentity
                                 ? "the downloaded file does not say which calibration it is, so it cannot be kept as "
                                       + calibrationId
                                 : "the downloaded file is not a calibration the plug-in can load (" + check.detail + ")";
            log (errorLevel, "Download failed: " + why + "; nothing saved");
            return failed (why);
        }
    }
    else
    {
        calibrationId = jobId;
    }
    const auto stem = "calibration_" + calibrationFileId (calibrationId) + "_"
                      + juce::Time::getCurrentTime().formatted ("%Y%m%d_%H%M%S");

    // Written beside its final place, then renamed: a reader never sees a part of it,
    // and a failed write leaves nothing behind.
    // Downloads finishing together race to make the folder's missing parents; one that lost a
    // race for a parent tries again (each pass gets at least one level further).
    for (int attempt = 0; attempt < 16 && ! folder.isDirectory(); ++attempt)
        folder.createDirectory();
    const auto temporary = folder.getChildFile (".download-" + juce::Uuid().toString() + ".part");
    bool written = false;
    {
        juce::FileOutputStream out (temporary, 32768);
        if (out.openedOk())
        {
            out.setPosition (0);
            out.truncate();
            written = out.write (response.data.getData(), response.data.getSize()) && (out.flush(), out.getStatus().wasOk());
        }
    }
    const auto target = written ? linkUnderFreeName (temporary, folder, stem) : juce::File();
    if (target == juce::File())
    {
        temporary.deleteFile();
        log (errorLevel, "Failed to write calibration file");
        return failed ("the file could not be written in " + folder.getFullPathName());
    }
    log (infoLevel, "Calibration saved: " + target.getFileName() + " (" + juce::String ((juce::int64) response.data.getSize())
                        + " bytes)");
    return target.getFullPathName();
}
} // namespace RezovErizo::Wizard
