#include "platform/single_instance.h"

#include "platform/runtime_folder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
namespace
{
constexpr std::uint32_t maxCommandLineBytes = 65536;
constexpr char answer = 'k';
// Beside the launches being read: connections waiting to be accepted.
constexpr int listenBacklog = 64;

bool fillAddress (const std::string& path, sockaddr_un& address)
{
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof (address.sun_path))
        return false;
    std::memcpy (address.sun_path, path.c_str(), path.size());
    return true;
}

bool writeAll (int fd, const void* data, size_t size)
{
    auto* bytes = static_cast<const char*> (data);
    while (size > 0)
    {
        const auto written = ::send (fd, bytes, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= (size_t) written;
    }
    return true;
}

/** Holds the claim lock (flock) for the scope: binding and the stale check are one step. */
struct ClaimLock
{
    explicit ClaimLock (const std::string& path) : fd (::open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd >= 0)
            while (::flock (fd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~ClaimLock()
    {
        if (fd >= 0)
            ::close (fd);
    }
    int fd;
};

using Clock = std::chrono::steady_clock;

int millisecondsUntil (Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
    return (int) std::clamp<long long> (left, 0, std::numeric_limits<int>::max());
}

enum class Handover
{
    taken,    // the instance answered: it has the command line
    nobody,   // no instance listens
    closed,   // the instance closed the connection without an answer (it may be ending)
    noAnswer, // an instance listens but gave no answer in time
};

Handover handOverOnce (const sockaddr_un& address, const std::string& commandLine, Clock::time_point deadline, int& holderPid)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Handover::nobody;
    // A connect to an instance whose queue is full, and the sending, wait at most until the deadline.
    const int waitMs = std::max (1, millisecondsUntil (deadline));
    const timeval sendBound { waitMs / 1000, (waitMs % 1000) * 1000 };
    ::setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof (sendBound));
    if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        const int error = errno;
        ::close (fd);
        return error == EAGAIN || error == EINTR ? Handover::noAnswer : Handover::nobody;
    }
    // The process that listens, as the kernel took it down when it began to (a launch that is
    // not answered names it).
    ucred credentials {};
    socklen_t length = sizeof (credentials);
    if (::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.pid > 0)
        holderPid = (int) credentials.pid;
    const auto size = (std::uint32_t) std::min<size_t> (commandLine.size(), maxCommandLineBytes);
    auto result = Handover::noAnswer;
    if (writeAll (fd, &size, sizeof (size)) && writeAll (fd, commandLine.data(), size))
    {
        for (;;)
        {
            pollfd waitFor { fd, POLLIN, 0 };
            const int ready = ::poll (&waitFor, 1, millisecondsUntil (deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            char reply = 0;
            const auto got = ::recv (fd, &reply, 1, 0);
            if (got < 0 && errno == EINTR)
                continue;
            result = got == 1 && reply == answer ? Handover::taken : Handover::closed;
            break;
        }
    }
    else if (errno == EPIPE || errno == ECONNRESET)
    {
        result = Handover::closed;
    }
    ::close (fd);
    return result;
}

Handover handOver (const sockaddr_un& address, const std::string& commandLine, int answerTimeoutMs, int& holderPid)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds (std::max (0, answerTimeoutMs));
    // A connection closed without an answer is tried again a few times: an instance that
    // is ending drops the launches it had not read yet, and then nobody listens.
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt)
    {
        const auto result = handOverOnce (address, commandLine, deadline, holderPid);
        if (result != Handover::closed)
            return result;
        if (attempt == attempts || Clock::now() >= deadline)
            return Handover::noAnswer;
    }
}
} // namespace

SingleInstance::Claim SingleInstance::claim (const std::string& name, const std::string& commandLine,
                                             std::unique_ptr<SingleInstance>& result, int answerTimeoutMs,
                                             int* holderPid, std::string* whyUnavailable)
{
    result.reset();
    int holder = 0;
    if (holderPid != nullptr)
        *holderPid = 0;
    const auto unavailable = [whyUnavailable] (std::string why) {
        if (whyUnavailable != nullptr)
            *whyUnavailable = std::move (why);
        return Claim::unavailable;
    };
    std::string whyNoFolder;
    const auto folder = runtimeFolderPath (&whyNoFolder);
    if (folder.empty())
        return unavailable ("no private runtime folder: " + whyNoFolder);

    const auto socketPath = folder + "/" + name + ".sock";
    sockaddr_un address {};
    if (! fillAddress (socketPath, address))
        return unavailable ("the socket path " + socketPath + " is too long");

    const ClaimLock lock (folder + "/" + name + ".lock");
    if (lock.fd < 0)
        return unavailable ("the lock " + folder + "/" + name + ".lock cannot be opened: " + std::strerror (errno));

    switch (handOver (address, commandLine, answerTimeoutMs, holder))
    {
        case Handover::taken:
            return Claim::handedOver;
        case Handover::noAnswer:
        case Handover::closed:
            if (holderPid != nullptr)
                *holderPid = holder;
            return Claim::noAnswer;
        case Handover::nobody:
            break;
    }

    // Nobody listens: a socket file left behind is the ended instance's.
    ::unlink (socketPath.c_str());
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return unavailable (std::string ("no socket: ") + std::strerror (errno));
    if (::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0 || ::listen (fd, listenBacklog) != 0)
    {
        const auto why = "the socket " + socketPath + " cannot be bound: " + std::strerror (errno);
        ::close (fd);
        return unavailable (why);
    }
    result.reset (new SingleInstance (fd, socketPath));
    return Claim::first;
}

SingleInstance::SingleInstance (int listeningFd, std::string socketPathToUse)
    : fd (listeningFd), path (std::move (socketPathToUse))
{
    if (::pipe2 (wakePipe, O_CLOEXEC) != 0)
        wakePipe[0] = wakePipe[1] = -1;
}

SingleInstance::~SingleInstance()
{
    if (acceptThread.joinable())
    {
        const char stop = 1;
        [[maybe_unused]] const auto written = ::write (wakePipe[1], &stop, 1);
        acceptThread.join();
    }
    ::unlink (path.c_str());
    ::close (fd);
    for (int end : wakePipe)
        if (end >= 0)
            ::close (end);
}

std::string SingleInstance::noAnswerMessage (const std::string& programName, const std::string& commandLine,
                                             int answerTimeoutMs, int holderPid)
{
    const auto seconds = std::to_string ((answerTimeoutMs + 999) / 1000);
    std::string holder;
    if (holderPid > 0)
    {
        holder = " (its socket is held by process " + std::to_string (holderPid);
        std::string name;
        if (FILE* comm = std::fopen (("/proc/" + std::to_string (holderPid) + "/comm").c_str(), "re"))
        {
            char buffer[64] = {};
            if (std::fgets (buffer, sizeof (buffer), comm) != nullptr)
                name = buffer;
            std::fclose (comm);
        }
        while (! name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        holder += name.empty() ? ")" : ", \"" + name + "\")";
    }
    return programName + " is already running but did not answer this start within " + seconds + " s" + holder
         + ", so nothing was handed over to it and this start ends without doing anything; command line: \""
         + commandLine + "\". Start it again, or quit the running " + programName + " first.";
}

void SingleInstance::serve (std::function<void (const std::string&)> commandLineHandler)
{
    if (acceptThread.joinable() || wakePipe[0] < 0)
        return;
    // accept4 must return when the queue is empty, not wait.
    const int flags = ::fcntl (fd, F_GETFL);
    if (flags < 0 || ::fcntl (fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return;
    handler = std::move (commandLineHandler);
    acceptThread = std::thread ([this] { acceptLoop(); });
}

void SingleInstance::acceptLoop()
{
    // One launch being read: its connection, the time by which it must have sent its
    // command line, and what it sent so far (the 4-byte size, then the line).
    struct Launch
    {
        int fd;
        Clock::time_point deadline;
        std::string bytes;
    };
    std::vector<Launch> launches; // in order of acceptance, so by deadline
    launches.reserve ((size_t) maxPendingLaunches);
    std::vector<pollfd> waits;
    waits.reserve ((size_t) maxPendingLaunches + 2);

    const auto drop = [&launches] (size_t index) {
        ::close (launches[index].fd);
        launches.erase (launches.begin() + (std::ptrdiff_t) index);
    };

    // Takes what the launch has sent; true once it is done with (served, refused or gone).
    const auto readFrom = [this] (Launch& launch) {
        char buffer[4096];
        for (;;)
        {
            const bool sizeKnown = launch.bytes.size() >= sizeof (std::uint32_t);
            size_t wanted = sizeof (std::uint32_t);
            if (sizeKnown)
            {
                std::uint32_t size = 0;
                std::memcpy (&size, launch.bytes.data(), sizeof (size));
                if (size > maxCommandLineBytes)
                    return true;
                wanted += size;
                if (launch.bytes.size() == wanted)
                {
                    [[maybe_unused]] const auto sent = ::send (launch.fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    handler (launch.bytes.substr (sizeof (std::uint32_t)));
                    return true;
                }
            }
            const auto got = ::recv (launch.fd, buffer, std::min (sizeof (buffer), wanted - launch.bytes.size()), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
            if (got <= 0)
                return true;
            launch.bytes.append (buffer, (size_t) got);
        }
    };

    for (;;)
    {
        waits.clear();
        waits.push_back ({ fd, POLLIN, 0 });
        waits.push_back ({ wakePipe[0], POLLIN, 0 });
        for (const auto& launch : launches)
            waits.push_back ({ launch.fd, POLLIN, 0 });
        const int timeoutMs = launches.empty() ? -1 : millisecondsUntil (launches.front().deadline) + 1;
        if (::poll (waits.data(), (nfds_t) waits.size(), timeoutMs) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waits[1].revents != 0)
            break;

        // The launches that sent something or hung up, then the ones whose time is up.
        for (size_t i = launches.size(); i-- > 0;)
            if (waits[2 + i].revents != 0 && readFrom (launches[i]))
                drop (i);
        const auto now = Clock::now();
        while (! launches.empty() && launches.front().deadline <= now)
            drop (0);

        if ((waits[0].revents & POLLIN) == 0)
            continue;
        // Everything queued, so that connections that say nothing never fill the queue; a
        // launch's line has usually arrived with it and is served here at once.
        for (int accepted = 0; accepted < 4 * maxPendingLaunches; ++accepted)
        {
            const int peer = ::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (peer < 0)
            {
                if (errno == EINTR)
                    continue;
                // Out of descriptors: a place is made for the next round.
                if ((errno == EMFILE || errno == ENFILE) && ! launches.empty())
                    drop (0);
                break;
            }
            // Only this user's launches: the folder is the user's, the peer is checked too.
            ucred credentials {};
            socklen_t length = sizeof (credentials);
            if (::getsockopt (peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
                || credentials.uid != ::geteuid())
            {
                ::close (peer);
                continue;
            }
            Launch launch { peer, Clock::now() + std::chrono::milliseconds (silentLaunchMs), {} };
            if (readFrom (launch))
            {
                ::close (peer);
                continue;
            }
            if (launches.size() >= (size_t) maxPendingLaunches)
                drop (0);
            launches.push_back (std::move (launch));
        }
    }
    for (const auto& launch : launches)
        ::close (launch.fd);
}
} // namespace RezovErizo::Platform
