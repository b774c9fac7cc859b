#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace RezovErizo::Platform
{
/** A serial queue: one thread running posted tasks one after another in the order they
    were posted. Any thread may post. The destructor runs what is still queued, then
    ends the thread; destroyed from one of its own tasks, it lets its thread finish the
    queue on its own instead of waiting for itself. */
class SerialQueue
{
public:
    explicit SerialQueue (const std::string& label);
    ~SerialQueue();

    SerialQueue (const SerialQueue&) = delete;
    SerialQueue& operator= (const SerialQueue&) = delete;

    void post (std::function<void()> task);

    /** True on the queue's own thread. */
    bool isCurrent() const;

private:
    struct Core;
    std::shared_ptr<Core> core;
};

/** One message of the local channel: a small dictionary of named values, each a
    boolean or a byte string. Keys are 1 to 255 bytes; setting a key again replaces it. */
class LocalMessage
{
public:
    void setBool (const std::string& key, bool value);
    void setData (const std::string& key, const void* bytes, size_t size);

    /** The boolean under key; none when the key is missing or holds bytes. */
    std::optional<bool> getBool (const std::string& key) const;
    /** The bytes under key; null when the key is missing or holds a boolean. */
    const std::vector<uint8_t>* getData (const std::string& key) const;

    bool isEmpty() const noexcept { return entries.empty(); }

    struct Entry
    {
        std::string key;
        bool isData = false;
        bool flag = false;
        std::vector<uint8_t> data;
    };
    const std::vector<Entry>& getEntries() const noexcept { return entries; }

private:
    Entry& entryFor (const std::string& key);
    std::vector<Entry> entries;
};

/** The packets on the wire, one per SOCK_SEQPACKET packet. All numbers little-endian:

      byte 0      kind: 1 message, 2 message asking for a reply, 3 reply
      bytes 1-4   u32 id: a message's own id (per sender, from 1 up); a reply's the id
                  of the message it answers
      then the dictionary's entries, each:
        u8 key length (1-255), the key's bytes,
        u8 value type: 1 boolean (then one byte, 0 or 1), 2 bytes (then u16 length
        and that many bytes)

    A packet is at most maxLocalPacketBytes long; anything else (unknown kind or type,
    a short entry, a boolean other than 0 or 1, an empty key) fails to decode. */
inline constexpr size_t maxLocalPacketBytes = 4096;

enum class LocalPacketKind : uint8_t
{
    message = 1,
    messageWantingReply = 2,
    reply = 3,
};

struct LocalPacket
{
    LocalPacketKind kind = LocalPacketKind::message;
    uint32_t id = 0;
    LocalMessage message;
};

/** The packet's bytes; empty when the message does not fit maxLocalPacketBytes. */
std::vector<uint8_t> encodeLocalPacket (const LocalPacket& packet);
bool decodeLocalPacket (const uint8_t* bytes, size_t size, LocalPacket& packet);

/** Why a connection delivered an error instead of a message. */
enum class LocalChannelError : uint8_t
{
    none,
    /** The peer went (closed, died), or the connection was refused by the peer's side. */
    interrupted,
    /** The connection is finished for good: cancelled, or no server could be reached
        (no socket, nobody listening, a server of another user). Delivered once. */
    invalid,
    /** The peer sent a packet that is too long or does not decode; the connection is
        closed as for a loss. */
    malformed,
};

/** What a connection hands to its event handler or to a reply handler: a message (error
    none), or an error. A message that asks for a reply carries wantsReply and its id,
    for LocalConnection::reply. */
struct LocalChannelEvent
{
    LocalChannelError error = LocalChannelError::none;
    LocalMessage message;
    uint32_t id = 0;
    bool wantsReply = false;

    bool isError() const noexcept { return error != LocalChannelError::none; }
};

using LocalEventHandler = std::function<void (const LocalChannelEvent&)>;

/** One end of a local connection: the per-user Unix socket that stands in for a mach
    service here. Each connection reads its socket on a thread of its own and runs every
    handler (the event handler and each send's reply handler) on the serial queue it was
    given, so handlers never run at the same time.

    - A reply handler runs exactly once: with the reply, or with an error reply when the
      connection is cancelled (invalid) or lost (interrupted) before the reply came.
    - The event handler gets every message the peer sends, an error event (interrupted,
      or malformed) when the peer goes, and "invalid" exactly once: at cancel, or when
      the client end finds no server. A lost connection stays lost (a new connection is
      made for a new peer); its later sends get error replies at once.
    - The client end accepts only a server of its own user (SO_PEERCRED), the listener
      only clients of its own user.

    Any thread may call send, reply and cancel. The handlers, set before resume, are not
    changed afterwards. The destructor cancels, then waits for the reader thread. */
class LocalConnection
{
public:
    ~LocalConnection();
    LocalConnection (const LocalConnection&) = delete;
    LocalConnection& operator= (const LocalConnection&) = delete;

    /** The client end of the named service's socket in the runtime folder. Null, with a
        reason in error, only when the runtime folder cannot be made or trusted; an absent
        or refusing server shows as "invalid" once resumed. */
    static std::unique_ptr<LocalConnection> toService (const std::string& serviceName,
                                                       std::shared_ptr<SerialQueue> queue,
                                                       std::string& error);

    void setEventHandler (LocalEventHandler handler);

    /** Starts the connection: the client end connects and checks its server here. */
    void resume();

    void send (const LocalMessage& message);
    void sendWithReply (const LocalMessage& message, LocalEventHandler replyHandler);
    /** Answers a message that asked for a reply; ignored for any other event. */
    void reply (const LocalChannelEvent& to, const LocalMessage& message);

    /** Closes the socket; pending replies and the event handler get "invalid" (once).
        Safe to call repeatedly and from a handler. */
    void cancel();

    /** The peer's process id (0 before it is known). */
    pid_t peerProcessId() const;

    /** True when the connection is over or its peer has closed its end, whether or not its
        reader has seen it yet (a server at its connection cap reaps such ones first). */
    bool peerHasHungUp() const;

    /** The socket path of the named service: $XDG_RUNTIME_DIR/rezoverizo/<name>, else
        $TMPDIR (default /tmp)/rezoverizo-<uid>/<name>; the folder is made 0700 and must
        be a real folder of this user. Empty, with a reason in error, when it cannot be. */
    static std::string servicePath (const std::string& serviceName, std::string& error);

    struct Shared;

private:
    friend class LocalListener;
    explicit LocalConnection (std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared;
};

/** The server end of a named service: binds its socket in the runtime folder (taking
    over a stale socket nobody listens on) and hands every accepted client of this user to
    onPeer, on its own accepting thread, before the connection is resumed: onPeer sets
    the handlers and resumes it (a connection left unresumed is dropped). The destructor
    stops accepting and removes the socket; connections handed out live on. */
class LocalListener
{
public:
    using PeerHandler = std::function<void (std::unique_ptr<LocalConnection>)>;

    /** Null, with a reason in error, when the folder cannot be used, the socket cannot be
        bound, or a live server already holds the name. */
    static std::unique_ptr<LocalListener> forService (const std::string& serviceName,
                                                      std::shared_ptr<SerialQueue> queue,
                                                      PeerHandler onPeer,
                                                      std::string& error);
    ~LocalListener();
    LocalListener (const LocalListener&) = delete;
    LocalListener& operator= (const LocalListener&) = delete;

    const std::string& path() const noexcept { return socketPath; }

private:
    LocalListener() = default;
    void acceptLoop();

    std::string socketPath;
    int listenSocket = -1;
    int wakeFd = -1;
    std::shared_ptr<SerialQueue> queue;
    PeerHandler onPeer;
    struct AcceptThread;
    std::unique_ptr<AcceptThread> thread;
};
} // namespace RezovErizo::Platform
