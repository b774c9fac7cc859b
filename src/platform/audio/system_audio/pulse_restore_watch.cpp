#include "platform/audio/system_audio/pulse_restore_watch.h"

#include "platform/audio/system_audio/pulse_system_audio.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RezovErizo::Platform::Audio
{
namespace
{
std::atomic<int> hostEnd { -1 }; // the host's end of the socket pair; -1 without a watch

constexpr char armed = 'a';

/** The forked process: nothing of the host's but its socket, in a session of its own. */
[[noreturn]] void watch (int readEnd, pid_t host)
{
    ::setsid();
    ::prctl (PR_SET_NAME, "tessaly-restore");
    for (const int signalNumber : { SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGQUIT })
        ::signal (signalNumber, SIG_IGN);
    sigset_t none;
    sigemptyset (&none);
    ::sigprocmask (SIG_SETMASK, &none, nullptr);
    // No terminal or output pipe of the host's is held open past its end: a caller that reads
    // the host's output to its end does not wait for the watch.
    const int null = ::open ("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd)
        ::dup2 (null, fd);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != readEnd)
            ::close (fd);

    bool mustRestore = false;
    for (;;)
    {
        char bytes[64];
        const auto got = ::recv (readEnd, bytes, sizeof bytes, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i)
            mustRestore = mustRestore || bytes[i] == armed;
    }
    if (mustRestore)
        PulseSystemAudio::putBackAfterProcessEnded ((std::int32_t) host);
    ::_exit (0);
}
} // namespace

void PulseRestoreWatch::start()
{
    if (hostEnd.load() >= 0)
        return;
    // A socket pair rather than a pipe: the host's send never raises SIGPIPE.
    int ends[2];
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    const pid_t host = ::getpid();
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close (ends[1]);
        watch (ends[0], host);
    }
    ::close (ends[0]);
    if (child < 0)
    {
        ::close (ends[1]);
        return;
    }
    hostEnd = ends[1];
}

void PulseRestoreWatch::arm()
{
    const int fd = hostEnd.load();
    if (fd < 0)
        return;
    // One byte never blocks; a watch that is gone (killed on its own) makes this fail quietly.
    while (::send (fd, &armed, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR)
    {
    }
}
} // namespace RezovErizo::Platform::Audio
