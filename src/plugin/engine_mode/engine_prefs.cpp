/*
 * Keeps a copy of the shared preferences in memory and writes local changes back by merging, not
 * by overwriting. A setter records what it touched and starts the flush delay; write() later
 * locks, reads the file again, lays the touched values over it and replaces it. reload() does the
 * same merge without writing, so unsaved changes survive it. The marks of touched values are
 * cleared after a successful replacement and not before, so a failed write can be repeated.
 */
#include "plugin/engine_mode/engine_prefs.h"

#include "common/crash/crash_folders.h"
#include "common/files/atomic_file_writer.h"
#include "platform/folders.h"
#include "plugin/engine_mode/engine_status_log.h"
#include "plugin/engine_mode/latency_options.h"

namespace RezovErizo
{
namespace
{
/** Why a write did not happen (getLastWriteFailure). */
namespace WriteFailures
{
constexpr const char* newerFile = "the file has a newer schema version";
constexpr const char* unreadableFile = "the file cannot be read";
constexpr const char* lockNotObtained = "the preferences lock was not obtained";
constexpr const char* notReplaced = "the file could not be replaced";
} // namespace WriteFailures

/** One writer at a time in this process; the named lock covers other processes. */
std::mutex& processWriteMutex()
{
    // Allocated once and not deleted, so an instance destroyed during static destruction can still
    // lock it.
    static auto* mutex = new std::mutex();
    return *mutex;
}

// Counts from a high-resolution counter, not the clock time, so setting the system clock does not
// shift the flush delay. The time given to isFlushDue must come from the same counter.
std::int64_t nowMs()
{
    return (std::int64_t) juce::Time::getMillisecondCounterHiRes();
}

juce::String failedWriteLine (const juce::String& why)
{
    return juce::Time::getCurrentTime().toISO8601 (true) + " engine-prefs write failed: " + why + "\r\n";
}
} // namespace

juce::File EnginePrefs::defaultFile()
{
    return Platform::namedFolder (Platform::NamedFolder::ApplicationSupport).getChildFile (fileName);
}

void EnginePrefs::logToEngineMissLog (const juce::String& line)
{
    appendEngineMissLog (crashLogsFolder(), line);
}

EnginePrefs::EnginePrefs (juce::File prefsFile, LogSink sink, int lockWait)
    : file (std::move (prefsFile)), logSink (std::move (sink)), lockWaitMs (lockWait)
{
    const std::lock_guard<std::mutex> guard (lock);
    // If this read fails, the member defaults stay in force: remember on, keep-alive off, no
    // cells.
    reload();
}

EnginePrefs::~EnginePrefs()
{
    // The reason is copied while the lock is held and logged after it is released, so the sink
    // does not run under the lock.
    juce::String failure;
    try
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (! write())
            failure = lastWriteFailure;
    }
    catch (...)
    {
        failure = "unexpected error";
    }

    if (failure.isEmpty() || ! logSink)
        return;

    // An exception leaving a destructor would end the host process, so one from the sink or from
    // building the line is swallowed.
    try
    {
        logSink (failedWriteLine (failure));
    }
    catch (...)
    {
    }
}

EnginePrefs::ParseResult EnginePrefs::parse (const juce::File& prefsFile)
{
    return readEnginePrefsFile (prefsFile);
}

bool EnginePrefs::validateCell (const CellKey& key, Cell& cell, bool& adjusted)
{
    return validateEngineCell (key, cell, adjusted);
}

bool EnginePrefs::isLatencyOption (int blockSize, int q, double sampleRate)
{
    return LatencyOptions::isOption (blockSize, q, sampleRate);
}

std::int32_t EnginePrefs::latencyStepForMs (int blockSize, double sampleRate, double targetMs)
{
    return LatencyOptions::stepForMs (blockSize, sampleRate, targetMs);
}

EnginePrefs::Cell EnginePrefs::effectiveCell (const Cell& cell, const CellKey& key)
{
    return LatencyOptions::effectiveCell (cell, key);
}

EnginePrefsRecord EnginePrefs::mergedWith (const ParseResult& read) const
{
    // Starts from the file and overrides it with touched values alone. If the file has A=1 and B=2
    // while memory has A=5 (dirty) and B=9 (not dirty), the result is A=5 and B=2.
    EnginePrefsRecord merged;
    merged.remember = rememberDirty ? remember : read.values.remember;
    // While settings are not remembered the keep-alive in the file means nothing.
    merged.clockKeepAlive = (clockKeepAliveDirty || ! merged.remember) ? clockKeepAlive : read.values.clockKeepAlive;
    merged.cells = read.values.cells;

    for (const auto& key : dirtyCells)
    {
        // A dirty key without a local cell stands for a removal, so the file's cell goes too.
        const auto local = cells.find (key);
        if (local != cells.end())
            merged.cells[key] = local->second;
        else
            merged.cells.erase (key);
    }
    return merged;
}

void EnginePrefs::reload()
{
    const auto read = parse (file);
    lastLoad = read.status;
    lastError = read.error;
    // Set before the early return, so that isWriteBlocked reflects this read. A newer schema sets
    // both flags; a later successful read clears both.
    futureVersion = read.status.futureVersion;
    unreadable = read.status.failed;

    if (read.status.failed)
        return;

    // The dirty marks stay set, because the merged changes are still not in the file.
    const auto merged = mergedWith (read);
    remember = merged.remember;
    clockKeepAlive = merged.clockKeepAlive;
    cells = merged.cells;
}

void EnginePrefs::markPending()
{
    // The time of the first change is kept, so a stream of changes cannot postpone the write:
    // changes at 1000 and 1200 are due at 1300.
    if (writePending)
        return;
    writePending = true;
    pendingSinceMs = nowMs();
}

void EnginePrefs::stopPending() noexcept
{
    writePending = false;
    pendingSinceMs = 0;
}

bool EnginePrefs::isFlushDue (std::int64_t now) const noexcept
{
    return writePending && now - pendingSinceMs >= flushDelayMs;
}

std::optional<EnginePrefs::Cell> EnginePrefs::findCell (const CellKey& key) const
{
    const auto found = cells.find (key);
    if (found == cells.end())
        return std::nullopt;
    return found->second;
}

void EnginePrefs::setRememberLocally (bool on)
{
    // While the flag is dirty, setting the same value again still reaches markPending, which
    // restarts a flush that a blocked write had stopped.
    if (on == remember && ! rememberDirty)
        return;
    remember = on;
    rememberDirty = true;
    markPending();
}

void EnginePrefs::setClockKeepAliveLocally (bool on)
{
    if (on == clockKeepAlive && ! clockKeepAliveDirty)
        return;
    clockKeepAlive = on;
    clockKeepAliveDirty = true;
    markPending();
}

void EnginePrefs::setCell (const CellKey& key, const Cell& cell)
{
    auto validated = cell;
    bool adjusted = false;
    if (! validateCell (key, validated, adjusted))
        return;

    const std::lock_guard<std::mutex> guard (lock);

    // An equal cell is skipped only when its key is not dirty; otherwise the change still has to
    // reach the file.
    const auto stored = cells.find (key);
    if (stored != cells.end() && stored->second == validated && dirtyCells.count (key) == 0)
        return;

    cells[key] = validated;
    dirtyCells.insert (key);
    markPending();
}

bool EnginePrefs::write()
{
    if (! hasUnsavedChanges())
    {
        stopPending();
        lastWriteFailure = {};
        return true;
    }

    if (isWriteBlocked())
    {
        // Ends the pending state so that flushes do not retry in vain. The dirty marks remain for
        // a write after a successful reload.
        stopPending();
        lastWriteFailure = futureVersion ? WriteFailures::newerFile : WriteFailures::unreadableFile;
        return false;
    }

    // Both locks are held until return, so reading, merging and replacing form one step for other
    // writers that take them.
    const std::lock_guard<std::mutex> inProcess (processWriteMutex());
    const NamedFileLock crossProcess (NamedFileLock::enginePrefsLockName, lockWaitMs, false);
    if (! crossProcess.isHeld())
    {
        // Still pending: the next flush tries again.
        lastWriteFailure = WriteFailures::lockNotObtained;
        return false;
    }

    // Read again under the locks: the values in memory may predate another instance's write.
    const auto read = parse (file);
    if (read.status.failed)
    {
        futureVersion = read.status.futureVersion;
        unreadable = true;
        lastLoad = read.status;
        lastError = read.error;
        stopPending();
        lastWriteFailure = futureVersion ? WriteFailures::newerFile : WriteFailures::unreadableFile;
        return false;
    }

    // Under the lock every writer of the file takes: what a writer left when it died goes.
    AtomicFileWriter::removeStrayTemporaryFiles (file, true);

    const auto merged = mergedWith (read);
    // read.root carries members this code does not know into the new file. On failure the pending
    // time is unchanged, so the next flush check is due at once.
    if (! writeEnginePrefsFile (file, composeEnginePrefsRoot (read.root, merged, dirtyCells)))
    {
        lastWriteFailure = WriteFailures::notReplaced;
        return false;
    }

    remember = merged.remember;
    clockKeepAlive = merged.clockKeepAlive;
    cells = merged.cells;
    // This describes the file as it was before the write: existed is false when the write has just
    // created it.
    lastLoad = read.status;
    lastError = read.error;
    dirtyCells.clear();
    rememberDirty = false;
    clockKeepAliveDirty = false;
    stopPending();
    lastWriteFailure = {};
    return true;
}
} // namespace RezovErizo
