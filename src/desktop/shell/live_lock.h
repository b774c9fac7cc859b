#pragma once

#include <juce_core/juce_core.h>

namespace velko::vasq
{
/** The per-user live lock of Tessaly Desktop: a POSIX write lock over the whole file
    liveLockFile() (RezovErizo.TessalyDesktop.live.<user> in the runtime folder), held through one
    open descriptor for the life of the object. Ondrel's presence probe reads the same file with
    F_GETLK; only the holder serves the wizard channel. The system drops the lock when the
    process dies, so a crashed host never leaves it taken.

    (JUCE's InterProcessLock keeps its file in the shared /var/tmp, where another user's file
    can stand in the way; it is not used.)

    Threads: one thread; enter may block for up to its timeout. */
class LiveLock
{
public:
    static constexpr int retryPauseMs = 10;

    explicit LiveLock (juce::File lockFile);
    ~LiveLock();
    LiveLock (const LiveLock&) = delete;
    LiveLock& operator= (const LiveLock&) = delete;

    /** Takes the lock, trying again until timeoutMs have passed (0: one try). True when held
        (also when this object holds it already). */
    bool enter (int timeoutMs);
    bool isHeld() const noexcept { return fd >= 0; }
    const juce::File& getFile() const noexcept { return file; }

private:
    juce::File file;
    int fd = -1;
};
} // namespace velko::vasq
