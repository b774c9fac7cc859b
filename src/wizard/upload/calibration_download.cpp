// The download of a finished calibration into the calibrations folder: one GET with the
// client header, a bounded body, and a file that appears whole or not at all.

#include "wizard/upload/upload_manager.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/client_identity.h"
#include "plugin/calibration/calibration_archive_parser.h"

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
    if (token.isEmpty())
    {
        log (errorLevel, "Download failed: authentication required");
        return {};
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
        return {};
    }
    if (response.data.isEmpty())
    {
        log (errorLevel, "Download failed: empty response body");
        return {};
    }
    // The plug-in loads every file in the folder: what its own reader refuses never goes there.
    if (NPZConfigLoader check; ! loadNpzConfiguration (check, response.data.getData(), response.data.getSize()))
    {
        const auto why = "the downloaded file is not a calibration the plug-in can load ("
                         + (check.errorMessage.isNotEmpty() ? check.errorMessage : juce::String ("unreadable")) + ")";
        log (errorLevel, "Download failed: " + why + "; nothing saved");
        if (failure != nullptr)
            *failure = why;
        return {};
    }

    auto calibrationId = response.headers.getValue ("X-Velko-Calibration-Id", {}).trim();
    if (calibrationId.isEmpty())
        calibrationId = jobId;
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
        return {};
    }
    log (infoLevel, "Calibration saved: " + target.getFileName() + " (" + juce::String ((juce::int64) response.data.getSize())
                        + " bytes)");
    return target.getFullPathName();
}
} // namespace RezovErizo::Wizard
