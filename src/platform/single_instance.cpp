#include "platform/single_instance.h"

#include "platform/runtime_folder.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
namespace
{
constexpr std::uint32_t maxCommandLineBytes = 65536;
constexpr char answer = 'k';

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

/** Reads exactly size bytes, waiting at most timeoutMs for each part. */
bool readAll (int fd, void* data, size_t size, int timeoutMs)
{
    auto* bytes = static_cast<char*> (data);
    while (size > 0)
    {
        pollfd waitFor { fd, POLLIN, 0 };
        const int ready = ::poll (&waitFor, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const auto got = ::recv (fd, bytes, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= (size_t) got;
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

enum class Handover
{
    taken,
    nobody, // no instance listens
};

Handover handOver (const sockaddr_un& address, const std::string& commandLine, int answerTimeoutMs)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Handover::nobody;
    if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return Handover::nobody;
    }
    // Connected: an instance runs. Its answer only says it read the line; without one it
    // is still the instance.
    const auto size = (std::uint32_t) std::min<size_t> (commandLine.size(), maxCommandLineBytes);
    char reply = 0;
    if (writeAll (fd, &size, sizeof (size)) && writeAll (fd, commandLine.data(), size))
        readAll (fd, &reply, 1, answerTimeoutMs);
    ::close (fd);
    return Handover::taken;
}
} // namespace

SingleInstance::Claim SingleInstance::claim (const std::string& name, const std::string& commandLine,
                                             std::unique_ptr<SingleInstance>& result, int answerTimeoutMs)
{
    result.reset();
    const auto folder = runtimeFolderPath();
    if (folder.empty())
        return Claim::unavailable;

    const auto socketPath = folder + "/" + name + ".sock";
    sockaddr_un address {};
    if (! fillAddress (socketPath, address))
        return Claim::unavailable;

    const ClaimLock lock (folder + "/" + name + ".lock");
    if (lock.fd < 0)
        return Claim::unavailable;

    if (handOver (address, commandLine, answerTimeoutMs) == Handover::taken)
        return Claim::handedOver;

    // Nobody listens: a socket file left behind is the ended instance's.
    ::unlink (socketPath.c_str());
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Claim::unavailable;
    if (::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0 || ::listen (fd, 16) != 0)
    {
        ::close (fd);
        return Claim::unavailable;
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

void SingleInstance::serve (std::function<void (const std::string&)> commandLineHandler)
{
    if (acceptThread.joinable() || wakePipe[0] < 0)
        return;
    handler = std::move (commandLineHandler);
    acceptThread = std::thread ([this] { acceptLoop(); });
}

void SingleInstance::acceptLoop()
{
    constexpr int readTimeoutMs = 5000;
    for (;;)
    {
        pollfd waitFor[2] = { { fd, POLLIN, 0 }, { wakePipe[0], POLLIN, 0 } };
        if (::poll (waitFor, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (waitFor[1].revents != 0)
            return;
        const int peer = ::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;

        // Only this user's launches: the folder is the user's, the peer is checked too.
        ucred credentials {};
        socklen_t length = sizeof (credentials);
        std::uint32_t size = 0;
        std::string commandLine;
        if (::getsockopt (peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::geteuid()
            && readAll (peer, &size, sizeof (size), readTimeoutMs) && size <= maxCommandLineBytes)
        {
            commandLine.resize (size);
            if (readAll (peer, commandLine.data(), size, readTimeoutMs))
            {
                writeAll (peer, &answer, 1);
                handler (commandLine);
            }
        }
        ::close (peer);
    }
}
} // namespace RezovErizo::Platform
