#include "wizard/calibration_jobs/interrupted_upload_rows.h"

#include "wizard/resume/imported_positions.h"

#include <filesystem>

#include <sys/stat.h>

namespace RezovErizo::Wizard
{
namespace
{
namespace fs = std::filesystem;

/** Whether the path, with every link resolved, lies inside one of the wizard's own
    upload folders under the root. */
bool liesInOwnUploadFolders (const fs::path& path, const juce::File& sessionRoot)
{
    std::error_code error;
    const auto file = fs::canonical (path, error);
    if (error)
        return false;
    const auto root = fs::weakly_canonical (fs::path (sessionRoot.getFullPathName().toStdString()), error);
    if (error)
        return false;
    for (const char* folder : { "Sessions", "BundleIngest" })
    {
        const auto relative = file.lexically_relative (root / folder);
        if (! relative.empty() && *relative.begin() != ".." && relative != ".")
            return true;
    }
    return false;
}
} // namespace

juce::String uploadRowRefusal (const UploadManager::PendingUploadManifest::FileRow& row, const juce::File& sessionRoot,
                               bool compareRecorded)
{
    if (! UploadManager::isSafeFileKey (UploadManager::fileKeyFor (row.serverBasename)))
        return "its server name cannot be sent";
    const auto path = row.localPath.toStdString();
    if (! juce::File::isAbsolutePath (row.localPath))
        return "not an absolute path";
    if (! row.localPath.endsWithIgnoreCase (".wav") && ! row.localPath.endsWithIgnoreCase (".json"))
        return "not a recording or sidecar file";
    struct stat link {};
    if (::lstat (path.c_str(), &link) != 0)
        return "the file is missing";
    if (S_ISLNK (link.st_mode))
        return "a symbolic link";
    if (! S_ISREG (link.st_mode))
        return "not a regular file";
    if (! liesInOwnUploadFolders (fs::path (path), sessionRoot))
        return "outside the wizard's session folders";
    if (! compareRecorded)
        return {};
    if (row.sizeBytes > 0 && static_cast<juce::int64> (link.st_size) != row.sizeBytes)
        return "its size changed";
    const auto mtimeMs = static_cast<juce::int64> (link.st_mtim.tv_sec) * 1000 + static_cast<juce::int64> (link.st_mtim.tv_nsec) / 1000000;
    if (row.mtimeMs > 0 && mtimeMs != row.mtimeMs)
        return "it was written again";
    return {};
}

InterruptedUploadRows sortInterruptedUploadRows (const UploadManager::PendingUploadManifest& manifest, const juce::File& sessionRoot)
{
    InterruptedUploadRows rows;
    for (const auto& row : manifest.files)
    {
        const bool usable = isUsableUploadRow (row, sessionRoot);
        if (usable)
            rows.kept.push_back (row);
        if (! row.serverBasename.endsWithIgnoreCase (".wav"))
            continue;
        if (row.uploaded)
            ++rows.uploadedCount;
        else if (usable)
        {
            ++rows.fileCount;
            rows.totalBytes += row.sizeBytes;
        }
        else
            ++rows.staleCount;
    }
    return rows;
}

juce::var interruptedUploadOfferPayload (const UploadManager::PendingUploadManifest& manifest, const InterruptedUploadRows& rows)
{
    auto* offer = new juce::DynamicObject();
    offer->setProperty ("measurementId", manifest.measurementId);
    offer->setProperty ("fileCount", rows.fileCount);
    offer->setProperty ("uploadedCount", rows.uploadedCount);
    offer->setProperty ("staleCount", rows.staleCount);
    offer->setProperty ("totalBytes", static_cast<double> (rows.totalBytes));
    offer->setProperty ("createdAtIso", manifest.createdAtIso);
    offer->setProperty ("localFolder",
                        rows.kept.empty() ? juce::String() : juce::File (rows.kept.front().localPath).getParentDirectory().getFullPathName());
    return juce::var (offer);
}

UploadOrdinalScan scanUploadOrdinals (const juce::StringArray& names)
{
    UploadOrdinalScan scan;
    for (const auto& name : names)
    {
        const int index = parseGeoCaptureIndex (name);
        if (index < 0)
            continue;
        ++scan.namesCounted;
        scan.nextOrdinal = juce::jmax (scan.nextOrdinal, index + 1);
    }
    return scan;
}
} // namespace RezovErizo::Wizard
