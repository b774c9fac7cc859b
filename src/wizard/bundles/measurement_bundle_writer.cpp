/*
 * Turns capture rows into a folder of gzipped members, a manifest describing them and a marker
 * hashed from the manifest text. writeMeasurementBundle filters the rows down to regular files,
 * lets checkBeforeWriting judge the job and clear away an older bundle, then compresses, hashes
 * and stores the rows one by one. The manifest grows in memory during that loop and reaches the
 * disk after the members, with the marker last. Once the target folder has been created, a failure
 * removes it again through deleteAndFail.
 */
#include "wizard/bundles/measurement_bundle_writer.h"

#include "platform/private_folders.h"
#include "wizard/upload/gzip_file.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace RezovErizo::Wizard
{
namespace
{
// Counts the characters before the extension, so a finished folder name can be longer than this by
// the extension's length.
constexpr int maxBundleNameLength = 96;
// Shared by writeReplacing, which creates such files, and holdsOnlyBundleEntries, which accepts
// them as leftovers. Both must use the same suffix, or an interrupted bundle could no longer be
// replaced.
constexpr const char* partSuffix = ".part";

enum class EntryKind
{
    missing,
    regularFile,
    directory,
    link,
    other,
};

// Uses lstat, so a link is reported as a link and not as whatever it points to. An empty path and
// any lstat failure both count as missing.
EntryKind entryKind (const juce::String& path)
{
    struct stat info
    {};
    if (path.isEmpty() || ::lstat (path.toRawUTF8(), &info) != 0)
        return EntryKind::missing;
    if (S_ISLNK (info.st_mode))
        return EntryKind::link;
    if (S_ISREG (info.st_mode))
        return EntryKind::regularFile;
    if (S_ISDIR (info.st_mode))
        return EntryKind::directory;
    return EntryKind::other;
}

/** The absolute path with every link resolved, also for an entry that does not exist yet:
    its nearest existing ancestor is resolved and the rest appended. */
juce::String canonicalPath (const juce::File& entry)
{
    auto existing = entry;
    juce::StringArray rest;
    // Climbs until something exists, collecting the missing names in front so that they stay in
    // path order. If /a/link points to /b and /a/link/new/x does not exist yet, rest becomes new,
    // x and the result is /b/new/x. The parent comparison ends the loop at the root, which is its
    // own parent.
    while (! existing.exists() && existing.getParentDirectory() != existing)
    {
        rest.insert (0, existing.getFileName());
        existing = existing.getParentDirectory();
    }
    char resolved[PATH_MAX] {};
    juce::String path = ::realpath (existing.getFullPathName().toRawUTF8(), resolved) != nullptr
                          ? juce::String::fromUTF8 (resolved)
                          : existing.getFullPathName();
    // Trimming the slash first keeps a resolved root from producing a double slash: "/" and "x"
    // give "/x".
    for (const auto& name : rest)
        path = path.trimCharactersAtEnd ("/") + "/" + name;
    return path;
}

// The slash appended to the folder keeps siblings with a common prefix apart: /s/ab is not inside
// /s/a, while /s/a/b is. Both paths should already be canonical, because this is a plain text
// comparison.
bool isSameOrInside (const juce::String& path, const juce::String& folder)
{
    return path == folder || path.startsWith (folder.trimCharactersAtEnd ("/") + "/");
}

/** True when the folder holds only what a bundle (or an interrupted write of one) holds:
    its manifest, marker and members as regular files, no links anywhere. Hidden entries
    count as foreign. */
bool holdsOnlyBundleEntries (const juce::File& folder)
{
    const juce::StringArray topFiles { BundleNames::manifest, BundleNames::marker,
                                       juce::String (BundleNames::manifest) + partSuffix,
                                       juce::String (BundleNames::marker) + partSuffix };
    for (const auto& child : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories, juce::File::FollowSymlinks::no))
    {
        const auto file = child.getFile();
        const auto kind = entryKind (file.getFullPathName());
        // Kind and name must both match: a folder or link that carries the manifest's name makes
        // the whole folder foreign. An empty folder passes, as the loop then finds nothing to
        // object to.
        if (kind == EntryKind::regularFile && topFiles.contains (file.getFileName()))
            continue;
        if (kind != EntryKind::directory || file.getFileName() != BundleNames::membersFolder)
            return false;
        for (const auto& member : juce::RangedDirectoryIterator (file, false, "*", juce::File::findFilesAndDirectories, juce::File::FollowSymlinks::no))
            if (entryKind (member.getFile().getFullPathName()) != EntryKind::regularFile)
                return false;
    }
    return true;
}

/** Writes the bytes to a temporary sibling and renames it over the file, so the file is
    either the old one or the whole new one. */
bool writeReplacing (const juce::File& file, const void* data, std::size_t size)
{
    const auto part = file.getSiblingFile (file.getFileName() + partSuffix);
    // FileOutputStream appends to a file that already exists, so a leftover part file has to go
    // first or the new bytes would land behind the old ones.
    if (! Platform::deleteWithoutFollowingLinks (part))
        return false;
    {
        // The inner block closes the stream before the rename. A failed write can leave the part
        // file behind; the callers then delete the whole target folder.
        juce::FileOutputStream out (part);
        if (! out.openedOk() || ! out.write (data, size))
            return false;
        // The stream buffers, so a write error such as a full disk may show up only after the
        // flush, and the status has to be read after it.
        out.flush();
        if (out.getStatus().failed())
            return false;
    }
    // The part file is a sibling, hence on the same volume, where rename replaces the old file in
    // one step.
    if (std::rename (part.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) != 0)
    {
        part.deleteFile();
        return false;
    }
    return true;
}

std::int64_t regularFileSize (const juce::String& path)
{
    struct stat info
    {};
    return ::lstat (path.toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode) ? static_cast<std::int64_t> (info.st_size) : 0;
}

/** Checks that need no folder on disk; ok when the write may begin. */
BundleStatus checkBeforeWriting (const BundleWriteJob& job, const juce::Array<OfflineCaptureRow>& present)
{
    if (job.rows.isEmpty())
        return BundleStatus::noFiles;
    if (job.rows.size() > maxBundleFiles)
        return BundleStatus::tooManyFiles;
    if (! job.submitMetadata.isObject())
        return BundleStatus::missingMetadata;
    if (containsIdentityField (job.submitMetadata))
        return BundleStatus::forbiddenIdentityField;

    // Canonical paths, so a link that leads into the session files is seen for what it is.
    const auto target = job.target.getFullPathName();
    if (target.isEmpty())
        return BundleStatus::unsafeStagingLocation;
    if (job.sessionsRoot.isNotEmpty()
        && isSameOrInside (canonicalPath (job.target), canonicalPath (juce::File (job.sessionsRoot))))
        return BundleStatus::unsafeStagingLocation;

    // Rows were given, but none of them is a regular file any more; a job without rows was already
    // answered with noFiles.
    if (present.isEmpty())
        return BundleStatus::memberMissing;
    // Uncompressed sizes are summed, although the members are stored gzipped. Two recordings of 10
    // MiB need 20 + 64 = 84 MiB free. A negative freeBytes means unknown and skips the comparison.
    std::int64_t needed = bundleFreeSpaceMargin;
    for (const auto& row : present)
        needed += regularFileSize (row.localPath);
    if (job.freeBytes >= 0 && job.freeBytes < needed)
        return BundleStatus::notEnoughFreeSpace;

    switch (entryKind (target))
    {
        case EntryKind::missing:
            return BundleStatus::ok;
        case EntryKind::directory:
            // An older bundle of this name (or an empty folder) is replaced; anything else
            // is the user's and stays untouched.
            if (! holdsOnlyBundleEntries (job.target))
                return BundleStatus::destinationNotEmpty;
            return Platform::deleteWithoutFollowingLinks (job.target) ? BundleStatus::ok : BundleStatus::writeFailed;
        case EntryKind::link:
            return BundleStatus::destinationNotEmpty;
        case EntryKind::regularFile:
        case EntryKind::other:
            return BundleStatus::writeFailed;
    }
    return BundleStatus::writeFailed;
}
} // namespace

juce::String bundleFolderName (const juce::String& measurementName)
{
    auto name = measurementName.trim();
    // The extension is taken off before the name is cleaned and shortened, then put back at the
    // end, so "Room.velkobundle" does not gain a second one and a long name cannot lose it to the
    // cut.
    if (name.endsWithIgnoreCase (BundleNames::extension))
        name = name.dropLastCharacters (static_cast<int> (std::strlen (BundleNames::extension))).trim();
    name = juce::File::createLegalFileName (name).trim();
    if (name.isEmpty())
        name = "measurement";
    // Trimmed once more because the cut may fall right behind a space.
    if (name.length() > maxBundleNameLength)
        name = name.substring (0, maxBundleNameLength).trim();
    return name + BundleNames::extension;
}

BundleWriteResult writeMeasurementBundle (const BundleWriteJob& job, const BundleWriteProgress& progress)
{
    BundleWriteResult result;
    result.path = job.target.getFullPathName();

    // Only regular files are stored: a link must not pull another file into the bundle.
    juce::Array<OfflineCaptureRow> present;
    for (const auto& row : job.rows)
        if (entryKind (row.localPath) == EntryKind::regularFile)
            present.add (row);

    // Resets the counters, since some members may already have been added to them, but keeps the
    // path. It returns a copy of the result.
    const auto fail = [&] (BundleStatus status) {
        result.status = status;
        result.files = 0;
        result.bytes = 0;
        result.skipped = 0;
        return result;
    };
    // For use once the target folder exists; before that, fail alone is right, because the folder
    // on disk may not be this write's own.
    const auto deleteAndFail = [&] (BundleStatus status) {
        Platform::deleteWithoutFollowingLinks (job.target);
        return fail (status);
    };

    if (const auto status = checkBeforeWriting (job, present); status != BundleStatus::ok)
        return fail (status);

    const auto members = job.target.getChildFile (BundleNames::membersFolder);
    if (! job.target.createDirectory())
        return fail (BundleStatus::writeFailed);
    if (! members.createDirectory())
        return deleteAndFail (BundleStatus::writeFailed);

    MeasurementBundleManifest manifest;
    manifest.bundleFormatVersion = bundleFormatVersion;
    manifest.createdAtIso = juce::Time::getCurrentTime().toISO8601 (true);
    manifest.wizardVersion = job.wizardVersion;
    manifest.submitMetadata = job.submitMetadata;

    const int total = present.size();
    int unreadable = 0;
    // Names of members already written. A row skipped as unreadable is not entered, so a later row
    // with the same server name can still be stored.
    std::set<juce::String> storedNames;
    for (int i = 0; i < total; ++i)
    {
        if (progress && ! progress (i, total))
            return deleteAndFail (BundleStatus::cancelled);

        const auto& row = present.getReference (i);
        BundleFileEntry entry;
        entry.serverBasename = row.serverBasename.trim();
        entry.positionId = row.positionId.trim();
        entry.channelName = row.channelName;
        // A row with bad names ends the whole write, whereas a file that cannot be read costs just
        // its own row.
        if (entry.serverBasename.isEmpty() || entry.positionId.isEmpty())
            return deleteAndFail (BundleStatus::rowIncomplete);
        if (! isBundleServerBasename (entry.serverBasename))
            return deleteAndFail (BundleStatus::unsafeServerBasename);
        if (storedNames.count (entry.serverBasename) != 0)
            return deleteAndFail (BundleStatus::duplicateServerBasename);

        // A file that went, or grew past what a bundle may carry, since the dialog is left
        // out and counted; a reader would refuse such a member.
        juce::MemoryBlock gzip;
        entry.sizeBytes = regularFileSize (row.localPath);
        if (entry.sizeBytes > maxBundleSourceBytes || ! gzipFileToMemory (juce::File (row.localPath), gzip)
            || gzip.getSize() == 0)
        {
            ++unreadable;
            continue;
        }
        // Numbered by members stored, not by the loop index, so skipped rows leave no gaps: if row
        // 1 of 0, 1, 2 is skipped, row 2 gets index 1.
        entry.relativePath = bundleMemberPath (static_cast<int> (manifest.files.size()));
        // storedBytes and sha256 describe the compressed bytes as they lie in the bundle;
        // sizeBytes is the size of the source recording.
        entry.storedBytes = static_cast<std::int64_t> (gzip.getSize());
        entry.sha256 = sha256HexOfBytes (gzip.getData(), gzip.getSize());
        if (! writeReplacing (job.target.getChildFile (entry.relativePath), gzip.getData(), gzip.getSize()))
            return deleteAndFail (BundleStatus::writeFailed);

        // The name and size are read here because the move below empties the entry.
        storedNames.insert (entry.serverBasename);
        result.bytes += entry.storedBytes;
        manifest.files.push_back (std::move (entry));
    }
    if (manifest.files.empty())
        return deleteAndFail (BundleStatus::memberMissing);

    const auto text = buildBundleManifestText (manifest);
    // Points into text, which must therefore stay alive and unchanged until the manifest is
    // written.
    const auto utf8 = text.toUTF8();
    const auto marker = sha256HexOfText (text);
    // sizeInBytes counts the terminating zero, hence the minus one; getNumBytesAsUTF8, used for
    // the marker, does not.
    if (! writeReplacing (job.target.getChildFile (BundleNames::manifest), utf8.getAddress(), utf8.sizeInBytes() - 1))
        return deleteAndFail (BundleStatus::writeFailed);
    // Last: a bundle without its marker is an unfinished one.
    if (! writeReplacing (job.target.getChildFile (BundleNames::marker), marker.toRawUTF8(),
                          static_cast<std::size_t> (marker.getNumBytesAsUTF8())))
        return deleteAndFail (BundleStatus::writeFailed);

    // The return value is ignored, as the bundle is complete and there is nothing left to cancel.
    if (progress)
        progress (total, total);
    result.status = BundleStatus::ok;
    result.files = static_cast<int> (manifest.files.size());
    // Adds the rows dropped before the loop to those dropped inside it. With 10 rows, 8 of them
    // regular files and 1 of those unreadable, skipped is 2 + 1 = 3 and files is 7.
    result.skipped = (job.rows.size() - total) + unreadable;
    return result;
}
} // namespace RezovErizo::Wizard
