#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace RezovErizo::Wizard
{
/** The note a wizard run leaves while it may owe the desktop host a Restore, so that the
    next run can give the devices back when this one ended without doing so. The file is
    one JSON object on one line: "v", "hold_id", "wizard_pid", "wizard_start_epoch_ms",
    "written_epoch_ms", "changed". The pid, the start time and the write time together
    name one written copy.

    Threads: any. Writes and deletions within the process are serialised by one recursive
    mutex (owedFileLock); reading takes no lock and still sees whole files only, since
    every write replaces the file through a temporary file. */
struct OwedRestoreRecord
{
    static constexpr const char* fileName = "vasq-restore-owed.json";
    static constexpr std::int64_t maxAgeMs = 604800000; // 7 days
    static constexpr int maxAgeDays = 7;
    static constexpr std::int64_t maxFileBytes = 65536;
    static constexpr int maxNesting = 3;

    int v = 1;
    juce::String holdId;             // empty in the provisional record written before a release
    std::int64_t wizardPid = 0;
    std::int64_t wizardStartEpochMs = 0;
    std::int64_t writtenEpochMs = 0;
    juce::var changed;               // what the release changed, or void (written as null)

    /** The same written copy: pid, start time and write time. */
    bool isSameCopy (const OwedRestoreRecord& other) const noexcept
    {
        return wizardPid == other.wizardPid && wizardStartEpochMs == other.wizardStartEpochMs && writtenEpochMs == other.writtenEpochMs;
    }
};

/** "vasq-restore-owed.json" in the user library folder; touches nothing on disk. */
juce::File owedRestoreRecordFile();

/** The record's exact line: single-line JSON, no final line break. */
juce::String owedRestoreRecordText (const OwedRestoreRecord& record);

/** Writes the record: the parent folder made, then a checked temporary file flushed and
    renamed over the target, so a full disk never leaves a cut record. True when the file
    now holds the record. */
bool writeOwedRestoreRecord (const juce::File& file, const OwedRestoreRecord& record);

/** Reads the record, or nothing when the file is missing or breaks a rule: a regular file
    (no symbolic link followed) of 1 to 65536 bytes of strict UTF-8, nested at most 3 deep,
    a JSON object with "v" the integer 1, a "hold_id" string that is empty or a valid hold
    id, and the three integer times and pid. "changed" is carried unchanged. Throws nothing,
    logs nothing. */
std::optional<OwedRestoreRecord> readOwedRestoreRecord (const juce::File& file);

/** Removes the file when it is one (a folder in its place is left alone). */
void deleteOwedRestoreRecord (const juce::File& file);

/** Removes the file only when it holds the same copy as expected, with the lock held from
    the read to the deletion; true when it did. */
bool deleteOwedIfOurs (const juce::File& file, const OwedRestoreRecord& expected);

/** The record is recent enough to ask the desktop host about: at most maxAgeMs old. A
    record written in the future counts as recent. */
bool owedRecordIsRecent (const OwedRestoreRecord& record, std::int64_t nowEpochMs);
} // namespace RezovErizo::Wizard
