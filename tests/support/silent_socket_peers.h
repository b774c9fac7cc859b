#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace RezovErizo::Testing
{
/** Connections to a Unix socket that never say a word, kept at a fixed count: one that
    the server closes is opened again at once. The constructor returns once all of them
    are connected. Header-only, for the tests of every program with such a socket.

    Threads: the constructor and destructor on the test's thread; the refilling on a thread
    of its own, which owns the connections. reopened is read from any thread. */
class SilentSocketPeers
{
public:
    SilentSocketPeers (const std::string& socketPath, int count) : path (socketPath)
    {
        std::memset (&address, 0, sizeof (address));
        address.sun_family = AF_UNIX;
        std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
        if (::pipe2 (stopPipe, O_CLOEXEC) != 0)
            return;
        for (int i = 0; i < count; ++i)
        {
            const int peer = open();
            if (peer < 0)
                return;
            peers.push_back (peer);
        }
        connected = true;
        refiller = std::thread ([this] { refill(); });
    }

    ~SilentSocketPeers()
    {
        if (refiller.joinable())
        {
            const char stop = 1;
            [[maybe_unused]] const auto written = ::write (stopPipe[1], &stop, 1);
            refiller.join();
        }
        for (int peer : peers)
            ::close (peer);
        for (int end : stopPipe)
            if (end >= 0)
                ::close (end);
    }

    /** All the connections were made. */
    bool allConnected() const noexcept { return connected; }

    /** How many connections the server closed and were opened again. */
    std::atomic<int> reopened { 0 };

private:
    int open() const
    {
        const int peer = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peer >= 0 && ::connect (peer, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
            return peer;
        if (peer >= 0)
            ::close (peer);
        return -1;
    }

    void refill()
    {
        std::vector<pollfd> waits;
        for (;;)
        {
            waits.assign (1, pollfd { stopPipe[0], POLLIN, 0 });
            for (int peer : peers)
                waits.push_back ({ peer, POLLIN, 0 });
            if (::poll (waits.data(), (nfds_t) waits.size(), -1) < 0 && errno != EINTR)
                return;
            if (waits[0].revents != 0)
                return;
            for (size_t i = 0; i < peers.size(); ++i)
            {
                if (waits[i + 1].revents == 0)
                    continue;
                ::close (peers[i]);
                peers[i] = open();
                if (peers[i] < 0)
                    return;
                ++reopened;
            }
        }
    }

    std::string path;
    sockaddr_un address {};
    int stopPipe[2] = { -1, -1 };
    std::vector<int> peers;
    bool connected = false;
    std::thread refiller;
};
} // namespace RezovErizo::Testing
