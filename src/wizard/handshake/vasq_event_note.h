#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
/** The open episode of failed desktop-host releases, kept in "vasq-release-failed.json" beside the
    owed-restore record: the failures since the last successful hold. The file is one JSON object on one
    line; the reader is tolerant (a damaged file still reads as an episode of one unknown failure). The
    recovery facts live in memory only. Message thread; the file is not locked. */
namespace VasqReleaseFailureMarker
{
static constexpr const char* fileName = "vasq-release-failed.json";

struct Failure
{
    std::int64_t at_epoch_ms = -1;
    std::int64_t uptime_s = -1;
    juce::String reason { "unknown" };
    bool vasq_answered = false;
    juce::String vasq_mode;
    std::int32_t entry_page = -1;
};

struct Episode
{
    juce::String platform;
    std::int64_t first_written_epoch_ms = -1;
    std::vector<Failure> failures;
    std::int32_t failures_count = 0;
    juce::String note_file; // the file name (no folder) of the episode's newest event note
    bool recovered = false;
    std::int64_t recovered_at_epoch_ms = 0;
    std::int64_t recovered_uptime_s = 0;
    bool vasq_released = false;
    bool rebooted = false;
};

/** Nothing for an empty path, a missing file or a folder; otherwise an episode with at least one failure. */
std::optional<Episode> readReleaseFailureMarker (const juce::File& file);
/** Replaces the file through a temporary file (its folder is made first); whether that worked. */
bool writeReleaseFailureMarker (const juce::File& file, const Episode& episode);
/** The marker's JSON object, keys in the file's order. */
juce::var markerJson (const Episode& episode);
} // namespace VasqReleaseFailureMarker

/** The human-readable note of an episode in the crash reporter's Logs folder, which sends such files:
    one note per episode, replaced at every event (each failure, then the recovery). */
namespace VasqEventNote
{
static constexpr int bootInstantToleranceS = 6;

struct Event
{
    enum class Kind : std::uint8_t
    {
        failed = 0,
        recovered = 1,
    };
    Kind kind = Kind::failed;
    VasqReleaseFailureMarker::Failure failure; // failed: reason, vasq_answered, vasq_mode, entry_page
    bool vasq_released = false;                // recovered: the desktop host answered the successful attempt
};

struct RecordResult
{
    juce::File notePath; // empty when the event has no note
    bool noteWritten = false;
    std::optional<VasqReleaseFailureMarker::Episode> episode;
};

/** Records one event: a failure appends to the episode (opening it when there is none) and rewrites the
    marker, then the note; a recovery closes an open episode, writes its final note and deletes the
    marker once that note is written. File errors are reported only through the result. */
RecordResult recordEvent (const juce::File& logsFolder, const juce::File& markerFile, const Event& event,
                          std::int64_t nowEpochMs, std::int64_t uptimeS, const juce::String& appBuild,
                          const juce::String& platform);

/** "RezovErizo_Wizard_<local %Y-%m-%d_%H-%M-%S>_vasq-release.txt", the first free such name in logsFolder
    (numbers in brackets before ".txt"). */
juce::File eventNoteFile (const juce::File& logsFolder, std::int64_t nowEpochMs);
/** Deletes name and name + ".anonsent" in logsFolder, only when name has exactly the shape eventNoteFile
    gives: an edited marker cannot delete any other file. */
void deletePreviousEventNote (const juce::File& logsFolder, const juce::String& name);
/** The shape check of deletePreviousEventNote. */
bool isEventNoteName (const juce::String& name);
bool writeEventNote (const juce::File& note, const VasqReleaseFailureMarker::Episode& episode, std::int64_t nowEpochMs,
                     const juce::String& appBuild);
juce::String formatEventNote (const VasqReleaseFailureMarker::Episode& episode, std::int64_t nowEpochMs,
                              const juce::String& appBuild);
/** "unknown" for a negative time, else "%Y-%m-%d %H:%M:%S UTC+hh:mm" in local time. */
juce::String formatLocalTime (std::int64_t epochMs);
} // namespace VasqEventNote
} // namespace RezovErizo::Wizard
