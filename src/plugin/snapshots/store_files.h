#pragma once

#include "common/files/atomic_file_writer.h"
#include "plugin/snapshots/snapshots_document.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo
{
/** Names of the shared snapshot store's files, all in one folder. */
namespace StoreFileNames
{
constexpr const char* snapshots = "snapshots.json";
constexpr const char* revisionMarker = "snapshots.rev";
constexpr const char* linkedState = "linked_state.json";
} // namespace StoreFileNames

/** The largest snapshots.json that is read into memory (67 MB and a bit). */
constexpr std::int64_t maxStoreFileBytes = 70311936;

/** The result of readStoreFile. */
struct StoreFileRead
{
    bool existed = false;   // an existing regular file (a folder does not count)
    std::int64_t size = 0;  // 0 when not a regular file
    juce::String text;      // read only when it existed and was within the bound
    juce::String failure;   // why an existing file could not be read as text; empty when it was
};

/** Size and modification time of a file, to tell whether it changed. */
struct FileStamp
{
    std::int64_t size = -1;       // -1 when missing or a folder
    std::int64_t modifiedMs = 0;  // milliseconds since 1970; 0 when unreadable

    bool operator== (const FileStamp& other) const noexcept { return size == other.size && modifiedMs == other.modifiedMs; }
    bool operator!= (const FileStamp& other) const noexcept { return ! operator== (other); }
};

/** snapshots.rev as read: the revision and writer nonce of snapshots.json. */
struct RevisionMarker
{
    bool valid = false;
    std::int64_t revision = 0;
    juce::String writerNonce;
};

StoreFileRead readStoreFile (const juce::File& file);

/** A store file's text (strict UTF-8, at most maxStoreFileBytes, a regular file);
    empty when it is missing or cannot be read as such. */
juce::String readStoreText (const juce::File& file);

/** Loads a read of snapshots.json: too large, unreadable or read empty is an error;
    otherwise the text is parsed as a snapshots document. */
SnapshotsLoadResult loadSnapshotsFile (const StoreFileRead& read);

/** The stamp of a file, with the modification time to the millisecond. */
FileStamp fileStampOf (const juce::File& file);

/** Reads "<revision> <nonce>"; valid when the nonce is not empty. */
bool parseRevisionMarker (const juce::String& text, std::int64_t& revision, juce::String& writerNonce);

/** snapshots.rev at `file`; invalid with revision 0 when missing or a folder. */
RevisionMarker readRevisionMarker (const juce::File& file);

/** The text of snapshots.rev: one line without line end. */
juce::String formatRevisionMarker (std::int64_t revision, const juce::String& writerNonce);

/** Sets the document's revision ("revision", below 1 gives 0) and writer nonce
    from a parsed snapshots.json root. */
void readRevisionAndNonce (const juce::var& root, SnapshotsDocument& document);

/** Replaces a store file with UTF-8 text and CR LF line ends through a hidden
    temporary file in the same folder that is renamed over the target
    (AtomicFileWriter), as juce::File::replaceWithText does, except that it gives
    up, leaving the target untouched, when the temporary file could not be written
    completely (a full disk must not put a truncated document in place of the good
    one) or the rename fails, and that the folder is flushed after the rename. The file is
    created 0644 less the umask, or 0600 with ownerOnly. */
bool replaceStoreFile (const juce::File& file, const juce::String& text,
                       AtomicFileWriter::Access access = AtomicFileWriter::Access::shared);

/** Removes the temporary files that writers of the store's files left when they
    died mid-write, those of earlier versions included; returns how many. The
    caller holds the store's named lock. */
int removeStrayStoreTemporaries (const juce::File& folder);
} // namespace RezovErizo
