#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace RezovErizo
{
/** The file steps of the crash-report upload that several processes run at once on the
    same Logs folder. A file is claimed by giving it a new name under a non-blocking
    exclusive flock and a rename that never replaces anything, so of two runs that reach
    the same file one claims it and the other skips it; a claimed file's modification
    time is its claim time, which lets a later run release the claims of a run that died.

    Plain functions on files; any thread. Times are milliseconds since the epoch. */

/** Gives source the target name, never over an existing target. With a claim time the
    source is first locked (refused while another holds the lock), its modification time
    saved into savedModificationMs (0 when unreadable) and set to the claim time; a
    failure after that puts the saved time back. Without one it is the plain rename.
    True when the file now has the target name. */
bool claimFileForUpload (const juce::File& source, const juce::File& target, std::optional<juce::int64> claimTimeMs,
                         juce::int64* savedModificationMs);

/** Moves a claimed file to its final name (replacing a file of that name), under a
    blocking lock, and gives it back its saved modification time unless that is 0. */
void finishUploadClaim (const juce::File& claimed, const juce::File& finalFile, juce::int64 savedModificationMs);

/** Sets the modification time, leaving the access time; false when it cannot. */
bool setModificationTime (const juce::File& file, juce::int64 ms);

/** The modification time of the file itself (a link is not followed), or nothing when
    it cannot be read. */
std::optional<juce::int64> modificationTimeOf (const juce::File& file);

/** The report time stamp of a name: tokens 2 and 3 of the name without its last
    extension, split at "_", joined by "_" when there are at least four; else empty. */
juce::String reportTimestampOfName (const juce::String& fileName);

/** The sort key of a report or minidump: "<date>_<time>" from its name when tokens 2
    and 3 (extension included) start with a date and a time of the form
    2024-01-02 and 03-04-05; else its modification time in local time in that form. */
juce::String parseCrashReportTimestamp (const juce::File& file);

/** Oldest first by sort key; equal keys by file name. */
bool compareReportFiles (const juce::File& a, const juce::File& b);
} // namespace RezovErizo
