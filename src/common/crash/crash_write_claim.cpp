/*
 * Grants the right to write a crash report through an exclusively created marker file and an
 * atomic thread id. claim() handles re-entry first, then the marker, then ownership; release()
 * takes the marker away before it clears the owner. Both build the path with markerPath, so the
 * folder must be set before the first claim.
 */
#include "common/crash/crash_write_claim.h"

#include "common/crash/signal_safe_text.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
// Room for the longest path: 511 folder characters, 19 of fixed name, the process id and the NUL.
constexpr unsigned long pathCapacity = 640;

pid_t currentThread() noexcept
{
    return ::gettid();
}
} // namespace

void CrashWriteClaim::setLogsFolder (const char* folder) noexcept
{
    // Constructing the FixedText empties the buffer, so a second call replaces the folder.
    FixedText copy (logsFolder, sizeof (logsFolder));
    copy.add (folder);
}

void CrashWriteClaim::markerPath (char* path, unsigned long capacity) const noexcept
{
    FixedText text (path, capacity);
    text.add (logsFolder).add ("/.velko_crashwrite_").addDecimal (::getpid());
}

bool CrashWriteClaim::tryCreateMarker (int& error) noexcept
{
    char path[pathCapacity];
    markerPath (path, sizeof (path));
    // O_EXCL makes the existence check and the creation one step, so two racing images cannot both
    // succeed.
    const int fd = ::open (path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        error = errno;
        return false;
    }
    ::close (fd);
    return true;
}

bool CrashWriteClaim::takeOwnership (bool markerCreated) noexcept
{
    pid_t none = 0;
    // Succeeds only from 0. The plain fields below are written after it, by the owner alone.
    if (! owner.compare_exchange_strong (none, currentThread()))
        return false;
    createdMarker = markerCreated;
    depth = 1;
    return true;
}

bool CrashWriteClaim::claim() noexcept
{
    // Must come before the marker attempt: the thread's own fresh marker would otherwise refuse
    // it.
    if (owner.load() == currentThread())
    {
        ++depth;
        return true;
    }

    const int savedErrno = errno;
    bool allowed = true;
    int error = 0;
    bool created = tryCreateMarker (error);

    if (! created && error == EEXIST)
    {
        char path[pathCapacity];
        markerPath (path, sizeof (path));
        struct stat info {};
        timespec now {};
        // At 30 seconds the marker still blocks, at 31 it is replaced. A marker that cannot be
        // examined also refuses the claim.
        if (::stat (path, &info) != 0 || ::clock_gettime (CLOCK_REALTIME, &now) != 0
            || now.tv_sec - info.st_mtim.tv_sec <= staleSeconds)
        {
            allowed = false;
        }
        else
        {
            ::unlink (path);
            created = tryCreateMarker (error);
            // EEXIST here means another writer made its marker after the removal and goes first.
            allowed = created || error != EEXIST;
        }
    }

    if (allowed && created && ! takeOwnership (true))
    {
        // Another thread of this process holds the claim without a marker of its own.
        char path[pathCapacity];
        markerPath (path, sizeof (path));
        ::unlink (path);
    }
    else if (allowed && ! created)
    {
        // No marker can be made here (an unwritable folder): the owner alone guards.
        takeOwnership (false);
    }

    errno = savedErrno;
    return allowed;
}

void CrashWriteClaim::release() noexcept
{
    if (owner.load() != currentThread())
        return;
    if (--depth > 0)
        return;
    if (createdMarker)
    {
        removeMarker();
        createdMarker = false;
    }
    // Last, because another thread may take the claim and write depth and createdMarker from here
    // on.
    owner.store (0);
}

void CrashWriteClaim::removeMarker() noexcept
{
    const int savedErrno = errno;
    char path[pathCapacity];
    markerPath (path, sizeof (path));
    ::unlink (path);
    errno = savedErrno;
}
} // namespace RezovErizo
