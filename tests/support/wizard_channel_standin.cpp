/*
 * Runs a small server on a Unix-domain socket that takes one request line per connection and
 * answers it through a replaceable script. start() sets up the socket and a wake pipe, then
 * launches the thread; run() accepts one client at a time and hands it to serve(), closing the
 * connection when that returns. The mutex guards the script, the accepting flag, the request log
 * and the connection count, which callers reach from other threads. stop() writes to the wake
 * pipe, which each poll also watches, so that even a client being held open does not delay the
 * join.
 */
#include "support/wizard_channel_standin.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace RezovErizo::Testing
{
WizardChannelStandIn::WizardChannelStandIn (std::string path, Script initial) : socketPath (std::move (path)), script (std::move (initial))
{
}

WizardChannelStandIn::~WizardChannelStandIn()
{
    stop();
}

bool WizardChannelStandIn::start (int backlog)
{
    // Formats errno before close() can overwrite it, and resets listener to -1 so that stop() does
    // not close the same descriptor again.
    const auto fail = [this] (const char* what) {
        failure = std::string (what) + ": " + std::strerror (errno);
        if (listener >= 0)
            ::close (listener);
        listener = -1;
        return false;
    };
    // Clients see socketPath only after the rename, when the socket already listens with its final
    // mode. A leftover temporary file is removed first because bind() fails on an existing path.
    const auto temporary = socketPath + ".tmp";
    ::unlink (temporary.c_str());
    listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return fail ("socket");
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Equality is refused too, since strcpy also writes the terminating null: with Linux's
    // 108-byte sun_path the temporary path may have 107 characters, so socketPath 103.
    if (temporary.size() >= sizeof (address.sun_path))
    {
        errno = ENAMETOOLONG;
        return fail ("path");
    }
    std::strcpy (address.sun_path, temporary.c_str());
    if (::bind (listener, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
        return fail ("bind");
    if (::chmod (temporary.c_str(), 0600) != 0)
        return fail ("chmod");
    if (::listen (listener, backlog) != 0)
        return fail ("listen");
    if (::rename (temporary.c_str(), socketPath.c_str()) != 0)
        return fail ("rename");
    int pipeEnds[2];
    if (::pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return fail ("pipe");
    wakeRead = pipeEnds[0];
    wakeWrite = pipeEnds[1];
    // Started last, because run() uses the listener and wakeRead without a lock.
    thread = std::thread ([this] { run(); });
    return true;
}

void WizardChannelStandIn::stop()
{
    if (thread.joinable())
    {
        const char byte = 1;
        // Nobody reads this byte, so the pipe stays readable: it ends serve() first and then the
        // poll in run() as well.
        [[maybe_unused]] auto written = ::write (wakeWrite, &byte, 1);
        thread.join();
    }
    // Closed only after the join, as the thread polls these descriptors; the -1 lets a repeated
    // stop(), such as the destructor's, skip them.
    for (int* fd : { &listener, &wakeRead, &wakeWrite })
        if (*fd >= 0)
        {
            ::close (*fd);
            *fd = -1;
        }
    ::unlink (socketPath.c_str());
}

void WizardChannelStandIn::setAccepting (bool shouldAccept)
{
    const std::lock_guard<std::mutex> lock (mutex);
    accepting = shouldAccept;
}

void WizardChannelStandIn::setScript (Script newScript)
{
    const std::lock_guard<std::mutex> lock (mutex);
    script = std::move (newScript);
}

std::vector<std::string> WizardChannelStandIn::requestLines() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return lines;
}

int WizardChannelStandIn::connections() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return accepted;
}

std::string WizardChannelStandIn::idOf (const std::string& requestLine)
{
    const auto key = requestLine.find ("\"id\":\"");
    if (key == std::string::npos)
        return {};
    // Skips the six characters of the key: in {"id":"a7"} the key is at 1, the value starts at 7
    // and its closing quote is at 9, giving a7.
    const auto start = key + 6;
    const auto end = requestLine.find ('"', start);
    return end == std::string::npos ? std::string() : requestLine.substr (start, end - start);
}

std::string WizardChannelStandIn::replyTo (const std::string& requestLine, const std::string& rest)
{
    return "{\"v\":1,\"id\":\"" + idOf (requestLine) + "\"" + rest + "}\n";
}

void WizardChannelStandIn::run()
{
    for (;;)
    {
        bool acceptNow;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            acceptNow = accepting;
        }
        // With events at 0 a waiting client does not wake the poll; the 20 ms timeout bounds how
        // long a change of accepting goes unnoticed.
        pollfd entries[2] = { { wakeRead, POLLIN, 0 }, { listener, (short) (acceptNow ? POLLIN : 0), 0 } };
        if (::poll (entries, 2, 20) < 0 && errno != EINTR)
            return;
        if ((entries[0].revents & POLLIN) != 0)
            return;
        if ((entries[1].revents & POLLIN) == 0)
            continue;
        {
            // A poll begun while accepting may end after setAccepting (false): a connect made
            // after that call stays in the backlog, as the test that fills it expects.
            const std::lock_guard<std::mutex> lock (mutex);
            if (! accepting)
                continue;
        }
        const int connection = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            // Counted before serving, so connections() includes a client that is still held open
            // or never sends a full line.
            ++accepted;
        }
        serve (connection);
        ::close (connection);
    }
}

void WizardChannelStandIn::serve (int connection)
{
    // One request line, read within a generous bound.
    std::string request;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (request.find ('\n') == std::string::npos && std::chrono::steady_clock::now() < until)
    {
        pollfd entries[2] = { { connection, POLLIN, 0 }, { wakeRead, POLLIN, 0 } };
        if (::poll (entries, 2, 50) <= 0)
            continue;
        if ((entries[1].revents & POLLIN) != 0)
            return;
        char chunk[1024];
        const auto n = ::recv (connection, chunk, sizeof (chunk), 0);
        if (n <= 0)
            return;
        request.append (chunk, (size_t) n);
    }
    const auto feed = request.find ('\n');
    if (feed == std::string::npos)
        return;
    // Drops the line feed and whatever followed it in the same read: "abc\nxyz" is logged and
    // answered as "abc".
    request.resize (feed);

    Script current;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Logged before the reply is sent, so a client that has its answer finds its request in
        // requestLines().
        lines.push_back (request);
        current = script;
    }
    // The copy runs outside the lock, so a script may call setScript() or requestLines() without
    // deadlocking. An empty script closes the connection unanswered.
    const auto reply = current ? current (request) : Reply { Delivery::closed, {} };

    const auto writeAll = [connection] (const char* data, size_t size) {
        while (size > 0)
        {
            // MSG_NOSIGNAL turns a departed client into an error return instead of a SIGPIPE that
            // would end the test process; send() may also take only part of the data, hence the
            // loop.
            const auto n = ::send (connection, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            data += n;
            size -= (size_t) n;
        }
    };
    switch (reply.delivery)
    {
        case Delivery::whole: writeAll (reply.bytes.data(), reply.bytes.size()); break;
        case Delivery::pieces512:
            // A reply of 1200 bytes goes out as 512, 512 and 176.
            for (size_t at = 0; at < reply.bytes.size(); at += 512)
            {
                writeAll (reply.bytes.data() + at, std::min<size_t> (512, reply.bytes.size() - at));
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
            break;
        case Delivery::silent:
            for (;;)
            {
                pollfd entries[2] = { { connection, POLLIN, 0 }, { wakeRead, POLLIN, 0 } };
                if (::poll (entries, 2, 50) < 0 && errno != EINTR)
                    return;
                if ((entries[1].revents & POLLIN) != 0)
                    return;
                if ((entries[0].revents & (POLLIN | POLLHUP)) != 0)
                {
                    char byte;
                    // Extra bytes from the client are discarded one by one; 0 means it closed its
                    // end.
                    if (::recv (connection, &byte, 1, MSG_DONTWAIT) <= 0)
                        return; // the client went
                }
            }
        case Delivery::closed: break;
    }
}
} // namespace RezovErizo::Testing
