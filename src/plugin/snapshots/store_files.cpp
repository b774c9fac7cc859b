/*
 * Reads, judges and replaces the files of the snapshot store, keeping no state between calls.
 * Loading snapshots.json takes two steps: readStoreFile touches the disk and records what it
 * found, then loadSnapshotsFile turns that record into an error or a parsed document without going
 * back to the file. The marker file holds a revision and a writer nonce as one line of text, which
 * formatRevisionMarker makes and parseRevisionMarker takes apart.
 */
#include "plugin/snapshots/store_files.h"

#include "common/files/atomic_file_writer.h"
#include "common/files/outside_file.h"
#include "common/text/line_ends.h"
#include "plugin/snapshots/detail/json_values.h"

#include <limits>

#include <sys/stat.h>

namespace RezovErizo
{
namespace
{
constexpr const char* storeLineEnd = "\r\n";
} // namespace

StoreFileRead readStoreFile (const juce::File& file)
{
    StoreFileRead read;

    if (file.getFullPathName().isEmpty() || ! file.exists() || file.isDirectory())
        return read;

    read.existed = true;
    read.size = juce::jmax<std::int64_t> (0, file.getSize());

    // A file over the bound is left unread with an empty failure text; loadSnapshotsFile
    // recognises it by its size alone.
    if (read.size <= maxStoreFileBytes)
        if (const auto text = OutsideFile::readText (file, (std::uint64_t) maxStoreFileBytes, read.text); text.failed())
            read.failure = text.getErrorMessage();

    return read;
}

juce::String readStoreText (const juce::File& file)
{
    juce::String text;
    if (OutsideFile::readText (file, (std::uint64_t) maxStoreFileBytes, text).failed())
        return {};
    return text;
}

SnapshotsLoadResult loadSnapshotsFile (const StoreFileRead& read)
{
    if (read.existed && read.size > maxStoreFileBytes)
    {
        SnapshotsLoadResult result;
        result.existed = true;
        result.error = true;
        result.message = "file is larger than " + juce::String (maxStoreFileBytes / (1024 * 1024)) + " MB";
        return result;
    }

    if (read.existed && (read.failure.isNotEmpty() || (read.size > 0 && ! read.text.containsNonWhitespaceChars())))
    {
        // Not a regular file or not UTF-8 text; or the file shrank or vanished between the
        // size check and the read, or holds only white space.
        SnapshotsLoadResult result;
        result.existed = true;
        result.error = true;
        result.message = read.failure.isNotEmpty() ? read.failure : juce::String ("existed but read empty");
        return result;
    }

    // A missing file and one of 0 bytes both arrive here with empty text. The parser sees only
    // that text, so existed has to be filled in from the read afterwards.
    auto result = parseSnapshotsJson (read.text);
    result.existed = read.existed;
    return result;
}

FileStamp fileStampOf (const juce::File& file)
{
    FileStamp stamp;
    struct stat info {};

    // stat follows symbolic links, so the stamp is that of the target. A failure leaves the size
    // at -1, which keeps a missing file apart from an empty one with size 0.
    if (file.getFullPathName().isEmpty() || ::stat (file.getFullPathName().toRawUTF8(), &info) != 0
        || S_ISDIR (info.st_mode))
        return stamp;

    stamp.size = (std::int64_t) info.st_size;
    stamp.modifiedMs = (std::int64_t) info.st_mtim.tv_sec * 1000 + (std::int64_t) info.st_mtim.tv_nsec / 1000000;
    return stamp;
}

bool parseRevisionMarker (const juce::String& text, std::int64_t& revision, juce::String& writerNonce)
{
    const auto trimmed = text.trim();
    const auto space = trimmed.indexOfChar (' ');
    if (space <= 0)
        return false;

    const auto digits = trimmed.substring (0, space);
    // Refuses a sign too: "-3 ab" is no marker. Both outputs are still untouched at this point.
    if (! digits.containsOnly ("0123456789"))
        return false;

    // Limited while still unsigned, since a number above the signed maximum would turn negative in
    // the cast. Only the first space separates: "12 ab cd" gives revision 12 and nonce "ab cd".
    revision = (std::int64_t) juce::jmin (detail::leadingDecimal (digits), (std::uint64_t) std::numeric_limits<std::int64_t>::max());
    writerNonce = trimmed.substring (space + 1).trim();
    return writerNonce.isNotEmpty();
}

RevisionMarker readRevisionMarker (const juce::File& file)
{
    RevisionMarker marker;
    if (file.existsAsFile())
        marker.valid = parseRevisionMarker (readStoreText (file), marker.revision, marker.writerNonce);
    return marker;
}

juce::String formatRevisionMarker (std::int64_t revision, const juce::String& writerNonce)
{
    return juce::String (revision) + " " + writerNonce;
}

void readRevisionAndNonce (const juce::var& root, SnapshotsDocument& document)
{
    document.revision = 0;
    document.writerNonce = {};

    auto* object = root.getDynamicObject();
    if (object == nullptr)
        return;

    const auto& revision = object->getProperty (SnapshotsJsonKeys::revision);
    const auto value = revision.isVoid() ? 0 : detail::toInt64 (revision);
    document.revision = value >= 1 ? value : 0;
    document.writerNonce = object->hasProperty (SnapshotsJsonKeys::writerNonce)
                               ? object->getProperty (SnapshotsJsonKeys::writerNonce).toString()
                               : juce::String();
}

bool replaceStoreFile (const juce::File& file, const juce::String& text, AtomicFileWriter::Access access)
{
    const auto rewritten = withLineEnds (text, storeLineEnd);
    // The length is in UTF-8 bytes without the terminating null, and is taken from the rewritten
    // text, because changing the line ends can change it.
    return AtomicFileWriter::replaceContent (file, rewritten.toRawUTF8(), rewritten.getNumBytesAsUTF8(), access);
}

int removeStrayStoreTemporaries (const juce::File& folder)
{
    int removed = 0;
    for (const auto* name : { StoreFileNames::snapshots, StoreFileNames::revisionMarker, StoreFileNames::linkedState })
        removed += AtomicFileWriter::removeStrayTemporaryFiles (folder.getChildFile (name), true);
    return removed;
}
} // namespace RezovErizo
