#pragma once

#include <cerrno>

#include <fcntl.h>

namespace RezovErizo::Platform
{
/** POSIX write locks over a whole file, as the wizard's lease and the desktop host's live lock
    use them: held through one open descriptor, dropped by the system when it closes or the
    process dies. Any thread. */
namespace WholeFileLock
{
inline struct flock wholeFile() noexcept
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // to the end, however the file grows
    return lock;
}

/** One try at the write lock on fd: 0 when taken, else the errno (EACCES or EAGAIN while
    another process holds it, EINTR when a signal came). */
inline int tryLock (int fd) noexcept
{
    auto lock = wholeFile();
    return ::fcntl (fd, F_SETLK, &lock) == 0 ? 0 : errno;
}

enum class Holder
{
    nobody,
    another,
    unknown // the question failed
};

/** Whether another process holds a lock that would stop ours (fd open for reading suffices). */
inline Holder holderOf (int fd) noexcept
{
    auto lock = wholeFile();
    int result;
    do
        result = ::fcntl (fd, F_GETLK, &lock);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        return Holder::unknown;
    return lock.l_type == F_UNLCK ? Holder::nobody : Holder::another;
}
} // namespace WholeFileLock
} // namespace RezovErizo::Platform
