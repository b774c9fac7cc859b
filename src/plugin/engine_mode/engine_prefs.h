#pragma once

#include "common/named_lock/named_file_lock.h"
#include "plugin/engine_mode/engine_cell.h"
#include "plugin/engine_mode/engine_prefs_file.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace RezovErizo
{
/** One engine instance's view of engine_prefs.json, the file that every engine on
    the machine shares: whether settings are remembered per host shape, whether the
    audio-clock keep-alive is wanted, and one remembered engine choice per cell.

    Local changes stay in memory with the keys and flags they touched and are
    written back later (isFlushDue, write), merged under the named lock into what
    other instances wrote meanwhile, so instances changing different cells keep
    each other's changes; for one cell the last writer wins. A file this version
    cannot read, or one of a newer schema, is never overwritten: changes then stay
    in memory until a later reload reads the file.

    Thread safety: getLock() guards every member. reload, write, the getters and
    the local flag changes need it held by the caller (never together with the
    engine-request lock); setCell and the destructor take it themselves. */
class EnginePrefs
{
public:
    using Cell = EngineCell;
    using CellKey = EngineCellKey;
    using LoadStatus = EnginePrefsLoadStatus;
    using ParseResult = EnginePrefsParseResult;
    /** Receives a finished log line (with its line end). */
    using LogSink = std::function<void (const juce::String&)>;

    static constexpr const char* fileName = "engine_prefs.json";
    /** A change is written at the first flush at least this long after it. */
    static constexpr std::int64_t flushDelayMs = 300;

    /** engine_prefs.json in the shared application-support folder. */
    static juce::File defaultFile();

    /** Appends to engine_misses.log in the shared Logs folder. */
    static void logToEngineMissLog (const juce::String& line);

    /** Bound to the file and read once. The sink receives the line that reports a
        final write that failed; lockWaitMs bounds the wait for the named lock. */
    explicit EnginePrefs (juce::File file = defaultFile(), LogSink logSink = logToEngineMissLog,
                          int lockWaitMs = NamedFileLock::standardWaitMs);

    /** Writes what is pending. A failure is logged, never thrown: this runs while
        the host tears the plug-in down. */
    ~EnginePrefs();

    EnginePrefs (const EnginePrefs&) = delete;
    EnginePrefs& operator= (const EnginePrefs&) = delete;

    std::mutex& getLock() noexcept { return lock; }
    const juce::File& getFile() const noexcept { return file; }

    // --- The caller holds getLock() ---

    /** Reads the file and merges it with the local changes; a failed read keeps the
        values in memory and blocks writing until a read succeeds. */
    void reload();

    /** Writes the local changes: true when nothing was due or the file was written;
        false when writing is blocked by the file, the named lock could not be had
        in time, or the file could not be replaced (getLastWriteFailure says which). */
    bool write();

    /** A write is pending and the first unsaved change is at least flushDelayMs old. */
    bool isFlushDue (std::int64_t nowMs) const noexcept;

    bool getRemember() const noexcept { return remember; }
    bool getClockKeepAlive() const noexcept { return clockKeepAlive; }
    std::optional<Cell> findCell (const CellKey& key) const;
    const EngineCellMap& getCells() const noexcept { return cells; }

    /** Local changes of the flags (page functions). */
    void setRememberLocally (bool on);
    void setClockKeepAliveLocally (bool on);

    const LoadStatus& getLastLoad() const noexcept { return lastLoad; }
    /** Failure text of the last read; empty when it succeeded. */
    const juce::String& getLastError() const noexcept { return lastError; }
    bool isWriteBlocked() const noexcept { return futureVersion || unreadable; }
    bool isWritePending() const noexcept { return writePending; }
    /** The high-resolution millisecond counter at the first unsaved change. */
    std::int64_t getPendingSinceMs() const noexcept { return pendingSinceMs; }
    bool hasUnsavedChanges() const noexcept { return ! dirtyCells.empty() || rememberDirty || clockKeepAliveDirty; }
    /** Why the last write returned false; empty after a write that succeeded. */
    const juce::String& getLastWriteFailure() const noexcept { return lastWriteFailure; }

    // --- Takes getLock() itself ---

    /** Stores a cell locally and marks it for writing; a cell that does not
        validate is dropped. */
    void setCell (const CellKey& key, const Cell& cell);

    // --- Pure; any thread ---

    static ParseResult parse (const juce::File& prefsFile);
    static bool validateCell (const CellKey& key, Cell& cell, bool& adjusted);
    static bool isLatencyOption (int blockSize, int q, double sampleRate);
    static std::int32_t latencyStepForMs (int blockSize, double sampleRate, double targetMs);
    static Cell effectiveCell (const Cell& cell, const CellKey& key);

private:
    EnginePrefsRecord mergedWith (const ParseResult& read) const;
    void markPending();
    void stopPending() noexcept;

    const juce::File file;
    const LogSink logSink;
    const int lockWaitMs;
    std::mutex lock;

    bool remember = true;
    bool clockKeepAlive = false;
    EngineCellMap cells;

    LoadStatus lastLoad;
    juce::String lastError;

    std::set<CellKey> dirtyCells;
    bool rememberDirty = false;
    bool clockKeepAliveDirty = false;
    bool futureVersion = false;
    bool unreadable = false;
    bool writePending = false;
    std::int64_t pendingSinceMs = 0;
    juce::String lastWriteFailure;
};
} // namespace RezovErizo
