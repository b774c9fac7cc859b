/*
 * Takes a named lock in two stages under one deadline: first an flock on a per-name file, then,
 * unless fileOnly is set, the in-process mutex. The constructor does all the acquiring and the
 * destructor all the releasing, so callers look at isHeld in between. An open descriptor in fd
 * stands for the file stage and legacyEntered for the mutex stage.
 */
#include "common/named_lock/named_file_lock.h"

#include "platform/folders.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
constexpr const char* locksFolderName = "locks";
constexpr const char* lockFileSuffix = ".lock";

std::atomic<bool> openFailureReported { false };
std::atomic<bool> foreignFileReported { false };

void reportOnce (std::atomic<bool>& flag, const juce::String& line)
{
    // exchange returns the old value, so when threads race just one of them prints.
    if (flag.exchange (true))
        return;

    std::fprintf (stderr, "%s\n", line.toRawUTF8());
    std::fflush (stderr);
}

bool isOwnRegularFile (const struct stat& info) noexcept
{
    return S_ISREG (info.st_mode) && info.st_uid == ::geteuid();
}

// After a failed open: is something other than our own regular file (or
// nothing) at the path? Then the open failure must not be read as "locking
// unavailable".
bool foreignEntryAt (const char* path) noexcept
{
    // lstat looks at a symbolic link itself, so a link counts as foreign even if its target is our
    // own file. When nothing can be read at the path, the answer is false.
    struct stat info {};
    if (::lstat (path, &info) != 0)
        return false;
    return ! isOwnRegularFile (info);
}

void reportForeignFile (const juce::File& file)
{
    reportOnce (foreignFileReported,
                "[RezovErizo] lock file " + file.getFullPathName()
                    + " is not a regular file owned by this user - the lock is not taken until it is removed.");
}
} // namespace

juce::File NamedFileLock::lockFolder()
{
    return Platform::namedFolder (Platform::NamedFolder::ApplicationSupport).getChildFile (locksFolderName);
}

juce::File NamedFileLock::lockFileFor (const juce::String& name)
{
    return lockFolder().getChildFile (name + lockFileSuffix);
}

NamedFileLock::NamedFileLock (const juce::String& name, int timeoutMs, bool fileOnly)
    : legacyLock (name)
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds (juce::jmax (timeoutMs, 0));

    if (! acquireFileLock (name, deadline, fileOnly))
        return;

    if (fileOnly)
    {
        held = true;
        return;
    }

    // If the file stage used 1500 of 2000 ms, the mutex gets about 500. Once the deadline has
    // passed, the clamp to 0 still leaves one attempt.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
    legacyEntered = legacyLock.enter (juce::jmax (0, (int) left.count()));
    held = legacyEntered;

    // Gives the file back when the mutex timed out, so a failed object does not block other
    // holders.
    if (! held)
        closeLockFile();
}

NamedFileLock::~NamedFileLock()
{
    // Releases in the reverse order of taking.
    if (legacyEntered)
    {
        legacyLock.exit();
        legacyEntered = false;
    }
    closeLockFile();
}

void NamedFileLock::closeLockFile() noexcept
{
    // Closing the descriptor drops the flock; the file itself stays. Resetting fd makes a second
    // call do nothing.
    if (fd >= 0)
    {
        ::close (fd);
        fd = -1;
    }
}

bool NamedFileLock::acquireFileLock (const juce::String& name, Deadline deadline, bool fileOnly)
{
    const auto folder = lockFolder();
    // Programs that start together may create the folder at the same moment.
    Platform::ensureFolderExists (folder, 0700);

    const auto file = folder.getChildFile (name + lockFileSuffix);
    const auto path = file.getFullPathName();

    // O_NOFOLLOW: a symbolic link planted at the lock path is refused, not followed.
    fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

    if (fd < 0)
    {
        // Saved at once, because the lstat in foreignEntryAt can overwrite errno.
        const int openError = errno;

        if (openError == ELOOP || foreignEntryAt (path.toRawUTF8()))
        {
            reportForeignFile (file);
            return false;
        }

        reportOnce (openFailureReported,
                    juce::String ("[RezovErizo] prefs lock file could not be opened (") + juce::String::fromUTF8 (std::strerror (openError))
                        + ") in " + folder.getFullPathName()
                        + (fileOnly ? " - proceeding WITHOUT cross-process exclusion."
                                    : " - falling back to the legacy lock alone."));
        // True with fd still -1: the constructor goes on to the mutex, or with fileOnly reports
        // the lock as held.
        return true;
    }

    struct stat info {};
    // Checks the opened descriptor rather than the path, so the file judged is the file that gets
    // locked.
    if (::fstat (fd, &info) != 0 || ! isOwnRegularFile (info))
    {
        closeLockFile();
        reportForeignFile (file);
        return false;
    }

    for (;;)
    {
        if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
            return true;

        const int lockError = errno;

        if (lockError == EINTR)
            continue;

        if (lockError == EWOULDBLOCK)
        {
            // Looked at only after a failed attempt, so a time-out of 0 still tries once.
            if (std::chrono::steady_clock::now() >= deadline)
            {
                closeLockFile();
                return false;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (pollStepMs));
            continue;
        }

        closeLockFile();

        // A file system without flock support: carry on without the file lock.
        return lockError == ENOTSUP || lockError == ENOLCK || lockError == EOPNOTSUPP;
    }
}
} // namespace RezovErizo
