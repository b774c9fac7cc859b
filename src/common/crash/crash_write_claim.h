#pragma once

#include <atomic>

#include <sys/types.h>

namespace RezovErizo
{
/** Lets one report writer of a process write at a time.

    A writer holds the claim through an empty marker file ".velko_crashwrite_<pid>" in the
    Logs folder (mode 0600), made with exclusive creation, and through the owning thread's
    id. The marker also stops the handlers of another image in the same process (each image
    carries its own handler) from writing a second report of the same crash; a marker at
    most staleSeconds old means such a writer is active, an older one was left by a writer
    that died and is replaced. The owning thread may claim again (the
    terminate handler's thread writes the report of the abort that follows), and must
    release as often as it claimed.

    setLogsFolder: one thread at a time, before any crash (CrashHandler::install). claim,
    release, removeMarker: any thread, inside signal handlers; they lock nothing. */
class CrashWriteClaim
{
public:
    /** A marker older than this many seconds was left by a writer that died. */
    static constexpr long staleSeconds = 30;

    constexpr CrashWriteClaim() = default;

    /** The folder the marker goes in (NUL-terminated; cut to the buffer). */
    void setLogsFolder (const char* folder) noexcept;

    /** True when the calling thread may write a report. */
    bool claim() noexcept;

    /** Gives one claim of the calling thread back; the last removes the marker it made.
        Nothing happens on a thread that holds no claim. */
    void release() noexcept;

    /** Removes this process's marker file, whoever made it (before the default death). */
    void removeMarker() noexcept;

private:
    bool tryCreateMarker (int& error) noexcept;
    bool takeOwnership (bool markerCreated) noexcept;
    void markerPath (char* path, unsigned long capacity) const noexcept;

    char logsFolder[512] {};
    std::atomic<pid_t> owner { 0 }; // thread id of the claim's holder, 0 for none
    int depth = 0;                  // claims of the owner
    bool createdMarker = false;     // the owner made the marker (and removes it)
};
} // namespace RezovErizo
