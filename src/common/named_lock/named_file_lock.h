#pragma once

#include "common/named_lock/process_named_mutex.h"

#include <juce_core/juce_core.h>

#include <chrono>

namespace RezovErizo
{
/** Scoped cross-process named lock that serialises read-modify-write cycles of
    the files the programs share.

    Holding it means holding an exclusive flock on the file <name>.lock in the
    "locks" subfolder of the application-support folder (taken first) and the
    process-wide mutex of the same name (taken second, with the time left
    over). Every holder opens its own descriptor, so the flock also excludes
    other threads of this process; a holder that dies releases its flock with
    its descriptors.

    A lock file that is not a regular file owned by this user (planted by
    someone else, or a symbolic link) is never used and never treated as
    "locking unavailable": the acquisition fails, so nobody can switch our
    exclusion off by leaving such a file in place.

    Thread safety: construct and destroy on the same thread; any thread may
    take locks. The constructor blocks for up to the time-out. */
class NamedFileLock
{
public:
    static constexpr const char* snapshotsLockName = "RezovErizo_snapshots_v1";
    static constexpr const char* enginePrefsLockName = "RezovErizo_engine_prefs_v1";
    static constexpr const char* updateCheckLockName = "RezovErizo_update_check_v1";
    static constexpr const char* authRefreshLockName = "RezovErizo_auth_refresh_v1";
    static constexpr const char* authKeyLockName = "RezovErizo_auth_key_v1"; // making the sign-in file's key
    /** The wait of every lock name except the token refresh, which chooses its own. */
    static constexpr int standardWaitMs = 2000;
    /** Step of the sleep-and-retry loop while another holder has the file. */
    static constexpr int pollStepMs = 10;

    /** Waits at most timeoutMs in total for both locks (negative counts as 0:
        a single attempt at each). With fileOnly only the file lock is taken. */
    NamedFileLock (const juce::String& name, int timeoutMs, bool fileOnly);
    ~NamedFileLock();

    NamedFileLock (const NamedFileLock&) = delete;
    NamedFileLock& operator= (const NamedFileLock&) = delete;

    /** True when the acquisition succeeded; do the guarded work only then. */
    bool isHeld() const noexcept { return held; }

    /** The folder that holds the lock files. */
    static juce::File lockFolder();

    /** The lock file of a lock name. */
    static juce::File lockFileFor (const juce::String& name);

private:
    using Deadline = std::chrono::steady_clock::time_point;

    bool acquireFileLock (const juce::String& name, Deadline deadline, bool fileOnly);
    void closeLockFile() noexcept;

    bool held = false;
    ProcessNamedMutex legacyLock;
    bool legacyEntered = false;
    int fd = -1;
};
} // namespace RezovErizo
