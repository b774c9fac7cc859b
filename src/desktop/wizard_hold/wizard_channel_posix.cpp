/*
 * Serves one-line requests on a Unix-domain socket from a background thread and carries each one
 * to the message thread and back. start binds the socket, makes the wake pipe and launches the
 * thread; run accepts one connection at a time and passes it to serve, which reads a line, posts
 * it through dispatch and waits on the shared ReplySlot for the answer. Reading, waiting and
 * writing have separate time limits, so a stalled client holds the thread only for a bounded time.
 * stop wakes the thread through the pipe and joins it before the descriptors are closed.
 */
#include "desktop/wizard_hold/wizard_channel_posix.h"

#include "desktop/wizard_hold/wizard_channel_protocol.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velko::vasq
{
namespace wizardchannel
{
void ReplySlot::answer (const juce::String& line)
{
    {
        const juce::ScopedLock sl (lock);
        // A second call, for example from a handler that replies twice, leaves the first text
        // alone; serve may already have copied it.
        if (answered)
            return;
        reply = line;
        answered = true;
    }
    done.signal();
}

std::shared_ptr<ReplySlot> dispatch (const Handler& handler, const juce::String& requestLine)
{
    auto slot = std::make_shared<ReplySlot>();
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return slot;
    // The lambda holds its own copies of the handler and the line plus a share of the slot, so it
    // can still run after serve has given up and returned.
    juce::MessageManager::callAsync ([handler, requestLine, slot] {
        if (! handler)
        {
            slot->answer ({});
            return;
        }
        handler (requestLine, [slot] (const juce::String& line) { slot->answer (line); });
    });
    return slot;
}
} // namespace wizardchannel

namespace
{
constexpr std::size_t sunPathBytes = sizeof (sockaddr_un::sun_path); // 108 here; 104 on macOS
constexpr std::size_t maxPathBytes = 103;                            // the stricter of the two, less the NUL

void closeFd (int& fd)
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

std::uint64_t inodeOf (const juce::String& path)
{
    struct stat info {};
    if (::lstat (path.toRawUTF8(), &info) != 0)
        return 0;
    return (std::uint64_t) info.st_ino;
}

juce::String errnoText (int code) { return " (errno " + juce::String (code) + ")"; }

/** Waits for the connection (events) or the wake pipe until the deadline; true when the
    connection is ready, false on the deadline, the wake pipe, or a failure. */
bool waitFor (int fd, short events, int wakeFd, juce::uint32 deadline)
{
    for (;;)
    {
        // The unsigned subtraction stays right when the 32-bit millisecond counter wraps: deadline
        // 0x00000100 and now 0xFFFFFF00 leave 0x200, which is 512 ms. An EINTR retry comes back
        // here, so interruptions do not extend the wait.
        const auto left = (int) (deadline - juce::Time::getMillisecondCounter());
        if (left <= 0)
            return false;
        pollfd fds[2] = { { fd, events, 0 }, { wakeFd, POLLIN, 0 } };
        const auto n = ::poll (fds, 2, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || (fds[1].revents & POLLIN) != 0)
            return false;
        return (fds[0].revents & (events | POLLERR | POLLHUP)) != 0;
    }
}
} // namespace

WizardChannelPosix::WizardChannelPosix (const juce::String& threadName, std::function<void (const juce::String&)> log)
    : juce::Thread (threadName), logFn (std::move (log))
{
    static_assert (sunPathBytes > maxPathBytes);
}

WizardChannelPosix::~WizardChannelPosix() { stop(); }

void WizardChannelPosix::log (const juce::String& line) const
{
    if (logFn)
        logFn (line);
}

bool WizardChannelPosix::start (const juce::String& socketPath, wizardchannel::Handler newHandler, juce::String& error)
{
    if (isThreadRunning())
        return true;

    path = socketPath;
    const auto temporary = path + "." + juce::String ((int) ::getpid()) + ".tmp";
    // The temporary name is the longer one and must fit too: with a five-digit process id it adds
    // 10 bytes, so a path of up to 93 bytes passes. The limit of 103 leaves the zeroed sun_path a
    // NUL after the memcpy.
    if (path.getNumBytesAsUTF8() > maxPathBytes || temporary.getNumBytesAsUTF8() > maxPathBytes || path.isEmpty())
    {
        error = "the socket path is longer than sun_path allows (" + juce::String ((int) maxPathBytes + 1) + " bytes): " + path;
        return false;
    }
    juce::File (path).getParentDirectory().createDirectory();

    listenFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
    {
        error = "socket() failed" + errnoText (errno);
        return false;
    }

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy (address.sun_path, temporary.toRawUTF8(), temporary.getNumBytesAsUTF8());
    ::unlink (temporary.toRawUTF8());
    // The socket gets its final name only after its mode is set and it is listening, so a client
    // that finds the path does not meet a half-prepared socket. The rename also replaces a stale
    // socket file left there by an earlier run.
    if (::bind (listenFd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0
        || ::chmod (temporary.toRawUTF8(), 0600) != 0 || ::listen (listenFd, 4) != 0
        || ::rename (temporary.toRawUTF8(), path.toRawUTF8()) != 0)
    {
        // Saved first because the unlink and the closes below can overwrite errno.
        const auto code = errno;
        error = "could not serve " + path + errnoText (code);
        ::unlink (temporary.toRawUTF8());
        closeAll();
        return false;
    }
    socketInode = inodeOf (path);
    ::fcntl (listenFd, F_SETFL, ::fcntl (listenFd, F_GETFL) | O_NONBLOCK);

    int pipeFds[2] = { -1, -1 };
    if (::pipe2 (pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        error = "pipe() failed";
        ::unlink (path.toRawUTF8());
        socketInode = 0;
        closeAll();
        return false;
    }
    wakeReadFd = pipeFds[0];
    wakeWriteFd = pipeFds[1];

    // Set before the thread starts, since the thread reads the handler and the descriptors without
    // a lock.
    handler = std::move (newHandler);
    startThread (juce::Thread::Priority::normal);
    return true;
}

void WizardChannelPosix::stop()
{
    signalThreadShouldExit();
    // The exit flag is set before the byte is written, so the woken thread sees it at its next
    // test. Nobody reads the byte, so the pipe stays readable and later polls return at once as
    // well.
    if (wakeWriteFd >= 0)
    {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write (wakeWriteFd, &byte, 1);
    }
    // Joined, never cancelled: every wait of the thread also watches the wake pipe or the exit
    // flag (the wait for a reply looks at it every 50 ms), so it ends within moments.
    stopThread (-1);

    // Only the socket this instance made: a newer host may have put its own at the path.
    if (path.isNotEmpty() && socketInode != 0 && inodeOf (path) == socketInode)
        ::unlink (path.toRawUTF8());
    socketInode = 0;
    closeAll();
}

void WizardChannelPosix::closeAll()
{
    closeFd (listenFd);
    closeFd (wakeReadFd);
    closeFd (wakeWriteFd);
}

void WizardChannelPosix::run()
{
    while (! threadShouldExit())
    {
        pollfd fds[2] = { { listenFd, POLLIN, 0 }, { wakeReadFd, POLLIN, 0 } };
        const auto n = ::poll (fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || (fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            continue; // back to the exit test

        const int connection = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // The listener is non-blocking, so a client that left between poll and accept gives an
        // error here and the loop polls again, instead of blocking in a call that the wake pipe
        // could not end.
        if (connection < 0)
            continue;
        serve (connection);
        ::close (connection);
    }
}

void WizardChannelPosix::serve (int connection)
{
    using namespace wizardchannel;
    const auto acceptedAt = juce::Time::getMillisecondCounter();

    uid_t peer = 0;
    if (! peerUserId || ! peerUserId (connection, peer) || peer != ::geteuid())
    {
        log ("wizard socket: a peer of another user was refused");
        return;
    }
    ::fcntl (connection, F_SETFL, ::fcntl (connection, F_GETFL) | O_NONBLOCK);

    // One request line within the read bound.
    juce::MemoryBlock buffer;
    // One deadline for the whole line, counted from the accept, so sending a byte at a time does
    // not extend it.
    const auto readDeadline = acceptedAt + (juce::uint32) readBoundMs;
    juce::String line;
    for (;;)
    {
        if (! waitFor (connection, POLLIN, wakeReadFd, readDeadline))
            return;
        char chunk[1024];
        const auto got = ::recv (connection, chunk, sizeof (chunk), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            return; // closed before a whole line, or a failure
        const auto before = buffer.getSize();
        buffer.append (chunk, (size_t) got);
        const auto* bytes = static_cast<const char*> (buffer.getData());
        // Only the new bytes are searched. The pointer is taken after append, which may have moved
        // the buffer. Bytes after the first line feed are dropped.
        const auto* feed = static_cast<const char*> (std::memchr (bytes + before, '\n', (size_t) got));
        if (feed != nullptr)
        {
            line = juce::String::fromUTF8 (bytes, (int) (feed - bytes));
            break;
        }
        if (buffer.getSize() >= maxBufferedBytes)
            return;
    }

    auto slot = dispatch (handler, line);
    const auto handedAt = juce::Time::getMillisecondCounter();
    const auto request = WizardRequest::parse (line);
    // The line is parsed here only to pick the wait: a release with remove_inserts gets 136 s,
    // everything else, malformed lines included, gets 16 s.
    const int bound = (request.ok && request.op == WizardRequest::Op::release && request.remove_inserts)
                          ? insertRemovalReplyBoundMs
                          : replyBoundMs;

    juce::String reply;
    for (;;)
    {
        {
            const juce::ScopedLock sl (slot->lock);
            if (slot->answered)
            {
                reply = slot->reply;
                break;
            }
        }
        if (threadShouldExit() || (int) (juce::Time::getMillisecondCounter() - handedAt) >= bound)
            return; // no reply; a late one lands in a slot nobody reads
        slot->done.wait (50);
    }

    const auto out = reply.toStdString() + "\n";
    const auto writeDeadline = juce::Time::getMillisecondCounter() + (juce::uint32) writeBoundMs;
    std::size_t sent = 0;
    while (sent < out.size())
    {
        if (! waitFor (connection, POLLOUT, wakeReadFd, writeDeadline))
            return;
        const auto n = RezovErizo::Platform::sendWithoutSignal (connection, out.data() + sent, out.size() - sent);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return;
        // A partial send moves the offset on, and the one write deadline covers the whole reply.
        sent += (std::size_t) n;
    }
}
} // namespace velko::vasq
