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

// The host's messages, each ended by a line feed: 'a' and the user's default (a tap is made),
// or 'd' (nothing left to give back). Sink names carry no line feed (the taps refuse such a name).
constexpr char armed = 'a', disarmed = 'd';

void sendLine (const std::string& line)
{
    const int fd = hostEnd.load();
    if (fd < 0)
        return;
    // A short line never blocks (the watch reads as it comes); a watch that is gone (killed on
    // its own) makes this fail quietly.
    for (std::size_t sent = 0; sent < line.size();)
    {
        const auto n = ::send (fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += (std::size_t) n;
    }
}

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
    std::string userDefault, line;
    for (;;)
    {
        char bytes[256];
        const auto got = ::recv (readEnd, bytes, sizeof bytes, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i)
        {
            if (bytes[i] != '\n')
            {
                if (line.size() < 4096)
                    line += bytes[i];
                continue;
            }
            if (! line.empty() && line[0] == armed)
                mustRestore = true, userDefault = line.substr (1);
            else if (line == std::string (1, disarmed))
                userDefault.clear();
            line.clear();
        }
    }
    if (mustRestore)
        PulseSystemAudio::putBackAfterProcessEnded ((std::int32_t) host, userDefault);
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

void PulseRestoreWatch::arm (const std::string& userDefault)
{
    sendLine (std::string (1, armed) + (userDefault.find ('\n') == std::string::npos ? userDefault : std::string()) + "\n");
}

void PulseRestoreWatch::disarm()
{
    sendLine (std::string (1, disarmed) + "\n");
}
} // namespace RezovErizo::Platform::Audio
