#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <mutex>

namespace RezovErizo
{
/** A timed mutex shared by every object of this process constructed with the
    same name: the in-process half of a named lock.

    It takes the place of juce::InterProcessLock, whose Linux implementation
    keeps its file under a fixed name in the machine-wide /var/tmp, where a
    file made by another user would make the lock fail for everybody else.
    Cross-process exclusion comes from the lock file in the user's own folder
    (NamedFileLock); this only serialises holders inside one process.

    Thread safety: one object belongs to one thread at a time; any number of
    objects of one name may be used from different threads. Not re-entrant. */
class ProcessNamedMutex
{
public:
    explicit ProcessNamedMutex (const juce::String& name);
    ~ProcessNamedMutex();

    ProcessNamedMutex (const ProcessNamedMutex&) = delete;
    ProcessNamedMutex& operator= (const ProcessNamedMutex&) = delete;

    /** Waits at most timeoutMs (0 or less: a single attempt). True when entered. */
    bool enter (int timeoutMs);

    /** Leaves the mutex if this object entered it; otherwise does nothing. */
    void exit();

private:
    std::shared_ptr<std::timed_mutex> mutex;
    bool entered = false;
};
} // namespace RezovErizo
