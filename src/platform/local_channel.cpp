/*
 * Exchanges small dictionaries between two processes of one user over a Unix packet socket, one
 * dictionary per packet. A send is given an id, has its reply handler noted, and is encoded and
 * written on the caller's thread; at the other end a reader thread decodes the packet and posts an
 * event to a serial queue, where the handlers run. One mutex per connection guards its state and
 * its waiting replies, so events are queued in the order the state changes. A connection carries
 * messages only after its handler is set and resume has succeeded, whether it was made by a client
 * or by the listener's accepting thread.
 */
#include "platform/local_channel.h"
#include "platform/runtime_folder.h"

#include "platform/thread_priority.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>

namespace RezovErizo::Platform
{
//==============================================================================
struct SerialQueue::Core
{
    // Guards tasks and stopping. The worker gives it up while a task runs.
    std::mutex mutex;
    std::condition_variable wakeUp;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread thread;
    // Kept apart from thread, whose own id is cleared by detach or join. Written once, in the
    // constructor, so isCurrent reads it without the mutex.
    std::thread::id threadId;
};

SerialQueue::SerialQueue (const std::string& label) : core (std::make_shared<Core>())
{
    // Held until threadId is written, so the new thread cannot enter its loop before then.
    std::lock_guard lock (core->mutex);
    // The thread captures the core rather than the queue, so it can go on working after the queue
    // object is gone.
    core->thread = std::thread ([core = core, label]
    {
        setCurrentThreadName (label.c_str());
        std::unique_lock lock (core->mutex);
        for (;;)
        {
            core->wakeUp.wait (lock, [&] { return core->stopping || ! core->tasks.empty(); });
            // Waking with no task left means stopping is set. The test is on tasks, not on
            // stopping, so with three tasks queued at destruction all three run before the thread
            // ends.
            if (core->tasks.empty())
                return;
            auto task = std::move (core->tasks.front());
            core->tasks.pop_front();
            // A task runs without the mutex, so it may post to this same queue; with the mutex
            // held, that post would wait for its own thread.
            lock.unlock();
            task();
            task = nullptr; // what the task holds goes before the lock is taken again
            lock.lock();
        }
    });
    core->threadId = core->thread.get_id();
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock (core->mutex);
        // Set under the mutex, so the worker cannot test its condition, miss the change and then
        // sleep through the notification.
        core->stopping = true;
    }
    core->wakeUp.notify_all();
    if (isCurrent())
        core->thread.detach(); // the thread holds the core and finishes the queue on its own
    else
        core->thread.join();
}

void SerialQueue::post (std::function<void()> task)
{
    {
        std::lock_guard lock (core->mutex);
        core->tasks.push_back (std::move (task));
    }
    core->wakeUp.notify_one();
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == core->threadId;
}

//==============================================================================
LocalMessage::Entry& LocalMessage::entryFor (const std::string& key)
{
    // Linear search that keeps keys unique and in the order they were first set. The reference
    // returned holds only until another entry is added.
    for (auto& entry : entries)
        if (entry.key == key)
            return entry;
    entries.push_back ({ key, false, false, {} });
    return entries.back();
}

void LocalMessage::setBool (const std::string& key, bool value)
{
    auto& entry = entryFor (key);
    entry.isData = false;
    entry.flag = value;
    // Drops bytes left from an earlier setData under this key, since encodeLocalPacket checks the
    // data size of boolean entries too.
    entry.data.clear();
}

void LocalMessage::setData (const std::string& key, const void* bytes, size_t size)
{
    auto& entry = entryFor (key);
    entry.isData = true;
    entry.flag = false;
    const auto* first = static_cast<const uint8_t*> (bytes);
    // Null bytes store an empty value whatever the size says.
    entry.data.assign (first, first + (bytes != nullptr ? size : 0));
}

std::optional<bool> LocalMessage::getBool (const std::string& key) const
{
    for (auto& entry : entries)
        if (entry.key == key && ! entry.isData)
            return entry.flag;
    return std::nullopt;
}

const std::vector<uint8_t>* LocalMessage::getData (const std::string& key) const
{
    for (auto& entry : entries)
        if (entry.key == key && entry.isData)
            return &entry.data;
    // Reached for a missing key or a boolean. A pointer returned above points into the message, so
    // it holds only while the message lives unchanged.
    return nullptr;
}

//==============================================================================
namespace
{
constexpr uint8_t boolValue = 1;
constexpr uint8_t dataValue = 2;
// One kind byte and four id bytes; the first entry starts at this offset.
constexpr size_t packetHeaderBytes = 5;
} // namespace

// An empty result can only mean failure, because even a message without entries encodes to the
// five header bytes.
std::vector<uint8_t> encodeLocalPacket (const LocalPacket& packet)
{
    std::vector<uint8_t> bytes;
    bytes.push_back (static_cast<uint8_t> (packet.kind));
    // Lowest byte first: id 258 is written as 2, 1, 0, 0.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back (static_cast<uint8_t> (packet.id >> shift));

    for (auto& entry : packet.message.getEntries())
    {
        // Key length must fit one byte and data length two, or the casts below would cut them
        // short and the receiver would split the packet in the wrong places.
        if (entry.key.empty() || entry.key.size() > 255 || entry.data.size() > 0xFFFF)
            return {};
        bytes.push_back (static_cast<uint8_t> (entry.key.size()));
        bytes.insert (bytes.end(), entry.key.begin(), entry.key.end());
        if (entry.isData)
        {
            bytes.push_back (dataValue);
            bytes.push_back (static_cast<uint8_t> (entry.data.size()));
            // High byte of the length: 300 bytes of data are announced as 44, then 1, as 300 = 1 *
            // 256 + 44.
            bytes.push_back (static_cast<uint8_t> (entry.data.size() >> 8));
            bytes.insert (bytes.end(), entry.data.begin(), entry.data.end());
        }
        else
        {
            bytes.push_back (boolValue);
            bytes.push_back (entry.flag ? 1 : 0);
        }
        // Checked after each entry, with the header counted in. Exactly maxLocalPacketBytes still
        // passes.
        if (bytes.size() > maxLocalPacketBytes)
            return {};
    }
    return bytes;
}

// Walks the entries with at, which stays at or below size, so size - at cannot wrap round. On
// false the packet may be partly filled and must not be used.
bool decodeLocalPacket (const uint8_t* bytes, size_t size, LocalPacket& packet)
{
    if (bytes == nullptr || size < packetHeaderBytes || size > maxLocalPacketBytes)
        return false;
    // Refuses kinds outside 1 to 3 before the cast, so the rest of the code meets only named
    // kinds.
    if (bytes[0] < static_cast<uint8_t> (LocalPacketKind::message) || bytes[0] > static_cast<uint8_t> (LocalPacketKind::reply))
        return false;

    packet.kind = static_cast<LocalPacketKind> (bytes[0]);
    packet.id = static_cast<uint32_t> (bytes[1]) | (static_cast<uint32_t> (bytes[2]) << 8)
                | (static_cast<uint32_t> (bytes[3]) << 16) | (static_cast<uint32_t> (bytes[4]) << 24);
    // Clears entries from an earlier use of the same packet object, which would otherwise mix with
    // the decoded ones.
    packet.message = {};

    size_t at = packetHeaderBytes;
    while (at < size)
    {
        const size_t keyLength = bytes[at++];
        // The extra byte is the value type. With key length 2, at least 3 bytes must remain, so
        // both the key and the type can be read without another check.
        if (keyLength == 0 || size - at < keyLength + 1)
            return false;
        const std::string key (reinterpret_cast<const char*> (bytes + at), keyLength);
        at += keyLength;
        const uint8_t type = bytes[at++];
        if (type == boolValue)
        {
            // The type may have been the packet's last byte, so the value's presence is tested
            // before it is read.
            if (at >= size || bytes[at] > 1)
                return false;
            packet.message.setBool (key, bytes[at++] == 1);
        }
        else if (type == dataValue)
        {
            if (size - at < 2)
                return false;
            // Low byte first, as encoded: 44 and 1 give 44 + 256 = 300. The length is then checked
            // against what remains before any data is copied.
            const size_t length = bytes[at] | (static_cast<size_t> (bytes[at + 1]) << 8);
            at += 2;
            if (size - at < length)
                return false;
            // A key that occurs twice in a packet keeps its first position and takes the later
            // value.
            packet.message.setData (key, bytes + at, length);
            at += length;
        }
        else
        {
            return false;
        }
    }
    return true;
}

//==============================================================================
namespace
{
// Asks the kernel who holds the other end, so the answer does not depend on anything the peer
// sends. The pid is filled in even when the user differs and the result is false.
bool peerIsOwnUser (int fd, pid_t& pid)
{
    ucred credentials {};
    socklen_t length = sizeof (credentials);
    if (::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    pid = credentials.pid;
    return credentials.uid == ::geteuid();
}

bool fillAddress (const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating zero needs a place too, so a path as long as sun_path is refused. On Linux,
    // with 108 bytes there, the longest path is 107.
    if (path.size() >= sizeof (address.sun_path))
        return false;
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads errno, so call it straight after the failing call, before another one can overwrite it.
std::string describeErrno (const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror (errno);
}
} // namespace

struct LocalConnection::Shared : std::enable_shared_from_this<Shared>
{
    // Moves only forward: created to open, open to lost, and any of these to finished. Each change
    // is made under the mutex by whoever gets there first; later callers see the new state and do
    // nothing.
    enum class State
    {
        created,
        open,
        lost,    // the peer went; sends fail with "interrupted"
        finished // cancelled or never reached a server; sends fail with "invalid"
    };

    ~Shared()
    {
        // The descriptor is closed only here. Elsewhere it is just shut down, because another
        // thread may still be in recv or send and a closed number could be reused for a different
        // file.
        if (fd >= 0)
            ::close (fd);
    }

    void post (const LocalEventHandler& handler, LocalChannelEvent event)
    {
        // The task holds its own copy of the handler, so the caller may erase the pending entry
        // right after posting. An empty handler posts nothing.
        if (handler)
            queue->post ([handler, event = std::move (event)] { handler (event); });
    }

    static LocalChannelEvent errorEvent (LocalChannelError error)
    {
        LocalChannelEvent event;
        event.error = error;
        return event;
    }

    // Every pending reply handler gets the error, then the event handler; the caller holds
    // the mutex, so nothing else is posted in between.
    void failPendingLocked (LocalChannelError replyError)
    {
        // Taking the whole map out leaves pending empty, so a reply that arrives later finds no
        // handler to run a second time. Errors are posted in ascending id order.
        auto waiting = std::move (pending);
        pending.clear();
        for (auto& [id, handler] : waiting)
            post (handler, errorEvent (replyError));
    }

    void deliverInvalidLocked()
    {
        if (invalidDelivered)
            return;
        invalidDelivered = true;
        post (eventHandler, errorEvent (LocalChannelError::invalid));
    }

    // Called by the reader when recv or decoding fails and by transmit when send fails. Both may
    // notice the same loss; the state test lets only the first report it. Waiting replies get
    // interrupted, while the event handler gets the given error.
    void lose (LocalChannelError error)
    {
        std::lock_guard lock (mutex);
        if (state != State::open)
            return;
        state = State::lost;
        failPendingLocked (LocalChannelError::interrupted);
        post (eventHandler, errorEvent (error));
        ::shutdown (fd, SHUT_RDWR);
    }

    // Only for a client end whose connect failed. If cancel came during the attempt, the state is
    // already finished and invalid has been posted.
    void failToReach()
    {
        std::lock_guard lock (mutex);
        if (state != State::created)
            return;
        state = State::finished;
        failPendingLocked (LocalChannelError::invalid);
        deliverInvalidLocked();
    }

    // Also works on a lost connection: after its earlier interrupted or malformed event, the event
    // handler then gets invalid as the last one.
    void cancel()
    {
        std::lock_guard lock (mutex);
        if (state == State::finished)
            return;
        state = State::finished;
        failPendingLocked (LocalChannelError::invalid);
        deliverInvalidLocked();
        if (fd >= 0)
            ::shutdown (fd, SHUT_RDWR);
    }

    // Registers the reply handler before sending, since the answer can reach the reader before
    // send even returns. A failure is reported only through the reply handler or the event
    // handler, never to the caller directly.
    void transmit (LocalPacket& packet, LocalEventHandler replyHandler)
    {
        {
            std::lock_guard lock (mutex);
            if (state != State::open)
            {
                post (replyHandler, errorEvent (state == State::lost ? LocalChannelError::interrupted
                                                                     : LocalChannelError::invalid));
                return;
            }
            if (packet.kind != LocalPacketKind::reply)
            {
                // Replies keep the id they answer. Own ids skip 0 on overflow: after 4294967295
                // comes 1.
                packet.id = nextId++;
                if (nextId == 0)
                    nextId = 1;
            }
            if (replyHandler)
                pending.emplace (packet.id, std::move (replyHandler));
        }

        const auto bytes = encodeLocalPacket (packet);
        if (bytes.empty())
        {
            // Too long for the channel: refused here, the connection stays.
            std::lock_guard lock (mutex);
            // The kind is tested because a reply's id was chosen by the peer and may equal one of
            // this side's own waiting ids. The handler may also be gone already, if the connection
            // was lost or cancelled since the mutex was released.
            if (auto handler = pending.find (packet.id); handler != pending.end() && packet.kind != LocalPacketKind::reply)
            {
                post (handler->second, errorEvent (LocalChannelError::malformed));
                pending.erase (handler);
            }
            return;
        }

        // Not under the mutex: a peer that stops reading must not block cancel, whose
        // shutdown ends a blocked send at once.
        for (;;)
        {
            // A packet socket sends the whole packet or fails, so there is no partial write to
            // continue. MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE that
            // would end the process.
            if (::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0)
                return;
            if (errno != EINTR)
                break;
        }
        lose (LocalChannelError::interrupted);
    }

    void deliver (LocalPacket& packet)
    {
        std::lock_guard lock (mutex);
        // Tested and posted under one lock, so no message is queued behind the event that
        // announced the loss or the cancel.
        if (state != State::open)
            return;
        LocalChannelEvent event;
        event.message = std::move (packet.message);
        event.id = packet.id;
        if (packet.kind == LocalPacketKind::reply)
        {
            // A reply nobody waits for (an id never sent, or answered twice) is dropped.
            if (auto handler = pending.find (packet.id); handler != pending.end())
            {
                post (handler->second, std::move (event));
                pending.erase (handler);
            }
            return;
        }
        event.wantsReply = packet.kind == LocalPacketKind::messageWantingReply;
        post (eventHandler, std::move (event));
    }

    void readLoop()
    {
        // One byte more than the longest valid packet.
        std::vector<uint8_t> buffer (maxLocalPacketBytes + 1);
        for (;;)
        {
            // MSG_TRUNC gives the packet's real length, so an overlong one is seen as such.
            const auto received = ::recv (fd, buffer.data(), buffer.size(), MSG_TRUNC);
            if (received < 0 && errno == EINTR)
                continue;
            // Zero means the peer closed its end or this side shut the socket down. After a
            // cancel, lose finds the state finished and reports nothing.
            if (received <= 0)
                return lose (LocalChannelError::interrupted);
            LocalPacket packet;
            // A 5000 byte packet reports 5000 although the buffer holds only 4097 of them, so the
            // length is tested before the contents.
            if (static_cast<size_t> (received) > maxLocalPacketBytes
                || ! decodeLocalPacket (buffer.data(), static_cast<size_t> (received), packet))
                return lose (LocalChannelError::malformed);
            deliver (packet);
        }
    }

    void startReading()
    {
        // The thread shares ownership, so the mutex and the descriptor last as long as the loop
        // does.
        reader = std::thread ([self = shared_from_this()] { self->readLoop(); });
    }

    std::mutex mutex; // guards everything below but the handlers, set before resume
    std::shared_ptr<SerialQueue> queue;
    LocalEventHandler eventHandler;
    std::string path; // the client end's server socket; empty for an accepted connection
    // Set before the state becomes open and left alone until destruction, which lets transmit and
    // readLoop use it without the mutex.
    int fd = -1;
    pid_t peerPid = 0;
    State state = State::created;
    bool invalidDelivered = false;
    uint32_t nextId = 1;
    // Reply handlers by the id of the message sent. An entry leaves with its reply, with a failed
    // encoding, or when the connection is lost or cancelled.
    std::map<uint32_t, LocalEventHandler> pending;
    std::thread reader;
};

LocalConnection::LocalConnection (std::shared_ptr<Shared> s) : shared (std::move (s)) {}

LocalConnection::~LocalConnection()
{
    // Cancel must come first, as its shutdown is what ends the reader's recv. The reader only
    // posts handlers and never runs one, so this join does not wait for a handler.
    shared->cancel();
    if (shared->reader.joinable())
        shared->reader.join();
}

std::string LocalConnection::servicePath (const std::string& serviceName, std::string& error)
{
    std::string whyNot;
    const auto folder = runtimeFolderPath (&whyNot);
    if (folder.empty())
    {
        error = "no private runtime folder: " + whyNot;
        return {};
    }

    auto path = folder + "/" + serviceName;
    sockaddr_un address;
    // The filled address is thrown away; the call only tests the length, so later users of the
    // path can rely on it fitting.
    if (! fillAddress (path, address))
    {
        error = "the socket path " + path + " is too long";
        return {};
    }
    return path;
}

std::unique_ptr<LocalConnection> LocalConnection::toService (const std::string& serviceName,
                                                             std::shared_ptr<SerialQueue> queue,
                                                             std::string& error)
{
    auto path = servicePath (serviceName, error);
    if (path.empty())
        return nullptr;
    auto shared = std::make_shared<Shared>();
    shared->queue = std::move (queue);
    // A non-empty path is what marks the client end and makes resume connect.
    shared->path = std::move (path);
    return std::unique_ptr<LocalConnection> (new LocalConnection (std::move (shared)));
}

void LocalConnection::setEventHandler (LocalEventHandler handler)
{
    shared->eventHandler = std::move (handler);
}

void LocalConnection::resume()
{
    if (! shared->path.empty())
    {
        {
            std::lock_guard lock (shared->mutex);
            // An fd already present means another resume call is connecting, so this one leaves it
            // to finish.
            if (shared->state != Shared::State::created || shared->fd >= 0)
                return;
            shared->fd = ::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        }
        const int fd = shared->fd;
        sockaddr_un address;
        pid_t pid = 0;
        // Non-blocking, so that a server whose backlog is full refuses at once (EAGAIN)
        // rather than holding the caller; no socket (ENOENT), nobody listening
        // (ECONNREFUSED) and a server of another user all mean no server.
        const bool reached = fd >= 0 && fillAddress (shared->path, address)
                             && ::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0
                             && peerIsOwnUser (fd, pid)
                             && ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) & ~O_NONBLOCK) == 0;
        // The last step above makes the socket blocking again. Without it, recv would fail at once
        // when no packet is waiting, and readLoop would take that for a loss.
        if (! reached)
            return shared->failToReach();
        std::lock_guard lock (shared->mutex);
        shared->peerPid = pid;
    }

    std::lock_guard lock (shared->mutex);
    // The mutex was free during connect, so a cancel may have finished the connection meanwhile;
    // no reader is started then. An accepted connection, whose path is empty, comes straight here.
    if (shared->state != Shared::State::created)
        return;
    shared->state = Shared::State::open;
    shared->startReading();
}

void LocalConnection::send (const LocalMessage& message)
{
    LocalPacket packet { LocalPacketKind::message, 0, message };
    shared->transmit (packet, nullptr);
}

void LocalConnection::sendWithReply (const LocalMessage& message, LocalEventHandler replyHandler)
{
    LocalPacket packet { LocalPacketKind::messageWantingReply, 0, message };
    shared->transmit (packet, std::move (replyHandler));
}

void LocalConnection::reply (const LocalChannelEvent& to, const LocalMessage& message)
{
    if (! to.wantsReply)
        return;
    // Carries the id of the message being answered, by which the peer's deliver finds the waiting
    // handler.
    LocalPacket packet { LocalPacketKind::reply, to.id, message };
    shared->transmit (packet, nullptr);
}

void LocalConnection::cancel()
{
    shared->cancel();
}

pid_t LocalConnection::peerProcessId() const
{
    std::lock_guard lock (shared->mutex);
    return shared->peerPid;
}

bool LocalConnection::peerHasHungUp() const
{
    std::lock_guard lock (shared->mutex);
    if (shared->state == Shared::State::lost || shared->state == Shared::State::finished || shared->fd < 0)
        return true;
    // A zero timeout looks without waiting. POLLIN is not asked for, so unread packets alone do
    // not count as a hang-up.
    pollfd p { shared->fd, POLLRDHUP, 0 };
    return ::poll (&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

//==============================================================================
struct LocalListener::AcceptThread
{
    std::thread thread;
};

// Binds, restricts the socket file, then listens, in that order: clients are refused until listen,
// so none connects while the file still has its default permissions.
std::unique_ptr<LocalListener> LocalListener::forService (const std::string& serviceName,
                                                          std::shared_ptr<SerialQueue> queue,
                                                          PeerHandler onPeer,
                                                          std::string& error)
{
    auto path = LocalConnection::servicePath (serviceName, error);
    if (path.empty())
        return nullptr;
    sockaddr_un address;
    fillAddress (path, address);

    // Made before the descriptors, so that an early return closes them through the destructor.
    // With no thread yet, the destructor leaves the socket file alone, which may belong to another
    // server.
    std::unique_ptr<LocalListener> listener (new LocalListener());
    listener->socketPath = path;
    listener->queue = std::move (queue);
    listener->onPeer = std::move (onPeer);
    listener->listenSocket = ::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    listener->wakeFd = ::eventfd (0, EFD_CLOEXEC);
    if (listener->listenSocket < 0 || listener->wakeFd < 0)
    {
        error = describeErrno ("cannot make a socket for", path);
        return nullptr;
    }

    const auto bindSocket = [&] {
        return ::bind (listener->listenSocket, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;
    };
    if (! bindSocket())
    {
        if (errno != EADDRINUSE)
        {
            error = describeErrno ("cannot bind", path);
            return nullptr;
        }
        // A socket left by a server that ended is taken over; a live one is not.
        struct stat info {};
        const int probe = ::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        // A file whose server has ended refuses the connection, while a listening server accepts
        // it.
        const bool live = probe >= 0 && ::connect (probe, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;
        if (probe >= 0)
            ::close (probe);
        // lstat does not follow links, so only a socket itself is removed below; a plain file or a
        // link at this path is left in place.
        if (live || ::lstat (path.c_str(), &info) != 0 || ! S_ISSOCK (info.st_mode))
        {
            error = "the service " + serviceName + " is already served at " + path;
            return nullptr;
        }
        ::unlink (path.c_str());
        if (! bindSocket())
        {
            error = describeErrno ("cannot bind", path);
            return nullptr;
        }
    }
    // Only this user may connect; the folder is private too, and peers are checked anyway.
    if (::chmod (path.c_str(), 0600) != 0 || ::listen (listener->listenSocket, SOMAXCONN) != 0)
    {
        // The message is built before unlink can change errno. The file is removed here because
        // the destructor does so only once the thread exists.
        error = describeErrno ("cannot listen on", path);
        ::unlink (path.c_str());
        return nullptr;
    }

    listener->thread = std::make_unique<AcceptThread>();
    // Started last, when the fields it reads are set. The raw pointer stays valid because the
    // destructor joins this thread before the members go.
    listener->thread->thread = std::thread ([raw = listener.get()] { raw->acceptLoop(); });
    return listener;
}

void LocalListener::acceptLoop()
{
    setCurrentThreadName ("LocalListener");
    for (;;)
    {
        pollfd waits[2] = { { listenSocket, POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
        if (::poll (waits, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listening socket, so stopping wins over clients still waiting in
        // the backlog.
        if (waits[1].revents != 0)
            return;
        const int fd = ::accept4 (listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        pid_t pid = 0;
        if (! peerIsOwnUser (fd, pid))
        {
            ::close (fd);
            continue;
        }
        // From here the descriptor belongs to Shared, which closes it even if onPeer drops the
        // connection.
        auto shared = std::make_shared<LocalConnection::Shared>();
        shared->queue = queue;
        shared->fd = fd;
        shared->peerPid = pid;
        // Runs on this thread, so later clients wait until it returns. It must not destroy the
        // listener, whose destructor joins this very thread.
        onPeer (std::unique_ptr<LocalConnection> (new LocalConnection (std::move (shared))));
    }
}

LocalListener::~LocalListener()
{
    if (thread != nullptr)
    {
        const uint64_t one = 1;
        // An eventfd takes an eight byte number; any value above zero makes it readable and ends
        // the poll.
        [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
        // The thread must be gone before the descriptors are closed below, as it polls both of
        // them.
        thread->thread.join();
        ::unlink (socketPath.c_str());
    }
    if (listenSocket >= 0)
        ::close (listenSocket);
    if (wakeFd >= 0)
        ::close (wakeFd);
}
} // namespace RezovErizo::Platform
