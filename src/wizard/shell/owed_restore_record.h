#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** The note a wizard run leaves while it holds the desktop host's devices, so that the
    next run can give them back when this one ended without doing so. The file is one
    JSON object: "v", "hold_id", "wizard_pid", "wizard_start_epoch_ms",
    "written_epoch_ms". Any thread; deleting is serialised by a mutex of its own. */
struct OwedRestoreRecord
{
    static constexpr const char* fileName = "vasq-restore-owed.json";
    static constexpr std::int64_t maxAgeMs = 604800000; // 7 days
    static constexpr int maxAgeDays = 7;

    bool valid = false; // all four required fields were present and well formed
    int v = 1;
    juce::String holdId;
    std::int64_t wizardPid = 0;
    std::int64_t wizardStartEpochMs = 0;
    std::int64_t writtenEpochMs = 0;
};

/** "vasq-restore-owed.json" in the user library folder; an empty file without one. */
juce::File owedRestoreRecordFile();

/** Reads the record; valid only when the file parses as an object holding a non-empty
    hold_id and the three integer fields. */
OwedRestoreRecord readOwedRestoreRecord (const juce::File& file);

/** Writes the record (replacing the file whole); false when it could not. */
bool writeOwedRestoreRecord (const juce::File& file, const OwedRestoreRecord& record);

/** Deletes the file when present. */
void deleteOwedRestoreRecord (const juce::File& file);

/** The record is recent enough to ask the desktop host about: at most maxAgeMs old. A
    record written in the future counts as recent. */
bool owedRecordIsRecent (const OwedRestoreRecord& record, std::int64_t nowEpochMs);
} // namespace RezovErizo::Wizard
