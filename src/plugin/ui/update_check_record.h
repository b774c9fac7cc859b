#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The outcome of the page's last release check, shared by every plug-in instance of the
    user (in one host or in several processes) so that they do not all check at every
    editor opening: "update_check.json" in the app-support folder, one JSON object on one
    line with the version found ("latestVersion") and when it was recorded
    ("checkedAtMs", milliseconds since 1970). A record is fresh for six hours; while it is
    fresh the gate refuses a new check and answers with the recorded version, and reports
    leave it alone (the first report within six hours wins).

    Threads: any. Readers take no lock: the writer replaces the file whole, so a reader
    sees the old or the new record. Reports are serialised within the process by one
    mutex, taken first, and across processes by the named lock
    "RezovErizo_update_check_v1" (at most 2000 ms; a report that does not get it is
    dropped). */
struct UpdateCheckRecord
{
    static constexpr const char* fileName = "update_check.json";
    static constexpr const char* latestVersionKey = "latestVersion";
    static constexpr const char* checkedAtKey = "checkedAtMs";
    static constexpr juce::int64 freshForMs = 21600000; // 6 hours
    /** The largest record read; anything larger is no record. */
    static constexpr std::uint64_t maxFileBytes = 65536;

    /** Empty when no usable version was recorded. */
    juce::String latestVersion;
    /** 0 when no usable time was recorded. */
    juce::int64 checkedAtMs = 0;

    /** Recorded within the six hours before nowMs (a time in the future is not), with a version. */
    bool isFresh (juce::int64 nowMs) const noexcept;
};

/** update_check.json directly inside the app-support folder. */
juce::File updateCheckFilePath();

/** The record in the file: a missing or unreadable file, text that is not JSON, or a
    value that is not an object gives the empty record. The version counts only when it
    is a string, the time only when it is a whole number (a negative one reads as 0). */
UpdateCheckRecord readUpdateCheckRecord (const juce::File& file);

/** Replaces the file with the record, creating its folder; false when it was not written
    (the old file then stays). */
bool writeUpdateCheckRecord (const juce::File& file, const UpdateCheckRecord& record);

/** "updateCheckGate": {allowed, latest}, allowed when the record at updateCheckFilePath
    is not fresh at nowMs; latest is the recorded version while it is fresh, else empty. */
juce::var updateCheckGateAnswer (juce::int64 nowMs);

enum class UpdateCheckReportOutcome
{
    recorded,       // the record now holds the reported version
    keptFresh,      // a fresh record was left as it was
    lockNotGranted, // the named lock did not come within its wait: dropped
    notWritten,     // the file could not be replaced
    nothingToReport // an empty version
};

/** "updateCheckReport"'s work: records version, checked at nowMs, unless the record is
    fresh. Blocks on the locks: a worker's call. */
UpdateCheckReportOutcome reportUpdateCheck (const juce::String& version, juce::int64 nowMs);
} // namespace RezovErizo
