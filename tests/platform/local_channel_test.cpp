/*
 * Tests the local message channel over Unix sequenced-packet sockets, from the packet encoding up
 * to listeners and connections. Server and Client wrap the two ends and record what their handlers
 * receive in a Seen. The handlers run on the ends' own queues, so tests wait for counts with
 * waitUntil and then read the records under the lock. Each channel test makes a TempHome before
 * anything else, which gives it a runtime folder, and so a socket path, of its own.
 */
#include "platform/local_channel.h"

#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

namespace RezovErizo::Platform
{
namespace
{
using Testing::waitUntil;

constexpr const char* service = "com.rezoverizo.test.v1";

/** Leaves the service's socket file behind with nobody listening on it, as a server that
    died would: connecting to it is refused. */
bool leaveStaleSocket()
{
    std::string error;
    const auto path = LocalConnection::servicePath (service, error);
    const int fd = ::socket (AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy (address.sun_path, path.c_str());
    // Binding creates the socket file and closing the descriptor does not remove it. As listen is
    // never called, a connection attempt finds the file but is refused.
    const bool bound = ! path.empty() && ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    ::close (fd);
    return bound;
}

/** What one end saw: every event and reply, in order. */
struct Seen
{
    // Guards both lists, which the handlers fill on a queue while the test thread reads them.
    std::mutex mutex;
    std::vector<LocalChannelEvent> events;
    std::vector<LocalChannelEvent> replies;

    // The returned handler keeps a pointer to this object, so a Seen must outlive its connection.
    // Server and Client declare it first for that reason: members are destroyed in reverse order.
    LocalEventHandler eventHandler()
    {
        return [this] (const LocalChannelEvent& event) {
            std::lock_guard lock (mutex);
            events.push_back (event);
        };
    }
    LocalEventHandler replyHandler()
    {
        return [this] (const LocalChannelEvent& reply) {
            std::lock_guard lock (mutex);
            replies.push_back (reply);
        };
    }
    size_t eventCount()
    {
        std::lock_guard lock (mutex);
        return events.size();
    }
    size_t replyCount()
    {
        std::lock_guard lock (mutex);
        return replies.size();
    }
    // Errors arrive through the same handler as messages, so they are picked out of the one list
    // of events.
    int errorsOf (LocalChannelError error)
    {
        std::lock_guard lock (mutex);
        int n = 0;
        for (auto& event : events)
            n += event.error == error ? 1 : 0;
        return n;
    }
};

LocalMessage messageWith (const std::string& key, const std::string& text)
{
    LocalMessage message;
    message.setData (key, text.data(), text.size());
    return message;
}

std::string textOf (const LocalChannelEvent& event, const std::string& key)
{
    // The marker keeps a missing key, or one that holds a boolean, apart from data that is present
    // but empty.
    const auto* data = event.message.getData (key);
    return data != nullptr ? std::string (data->begin(), data->end()) : std::string ("<none>");
}

/** A listener whose accepted connections are kept and report into `server`. */
struct Server
{
    Seen seen;
    std::mutex mutex;
    std::vector<std::unique_ptr<LocalConnection>> peers;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue> ("test server");
    std::unique_ptr<LocalListener> listener;

    Server()
    {
        std::string error;
        // The handler gets ownership of each accepted connection and must store it, or the
        // connection would end with the unique_ptr. The event handler is set before resume(), so
        // it is in place when events begin to arrive.
        listener = LocalListener::forService (service, queue, [this] (std::unique_ptr<LocalConnection> peer) {
            peer->setEventHandler (seen.eventHandler());
            peer->resume();
            std::lock_guard lock (mutex);
            peers.push_back (std::move (peer));
        }, error);
        EXPECT_NE (listener, nullptr) << error;
    }
    // The listener goes first, so that accepting is over before the list its handler appends to is
    // cleared.
    ~Server()
    {
        listener.reset();
        std::lock_guard lock (mutex);
        peers.clear();
    }
    // The newest accepted connection, or null before the first. The Server keeps ownership, and
    // the pointer holds until the Server is destroyed.
    LocalConnection* peer()
    {
        std::lock_guard lock (mutex);
        return peers.empty() ? nullptr : peers.back().get();
    }
};

struct Client
{
    Seen seen;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue> ("test client");
    std::unique_ptr<LocalConnection> connection;

    Client()
    {
        std::string error;
        connection = LocalConnection::toService (service, queue, error);
        // This holds even with no server running: a missing server shows up later as an error
        // event, see NoServerIsAnErrorReplyNotACreationFailure.
        EXPECT_NE (connection, nullptr) << error;
        connection->setEventHandler (seen.eventHandler());
        connection->resume();
    }
};

TEST (LocalPacket, RoundTripsADictionary)
{
    LocalPacket packet { LocalPacketKind::messageWantingReply, 0x01020304, {} };
    packet.message.setBool ("probe", true);
    // The length is given explicitly, so the zero byte at the end is data and not a terminator.
    packet.message.setData ("f", "\x4b\x01\x00", 3);
    packet.message.setBool ("probe", false); // replaces, not adds

    const auto bytes = encodeLocalPacket (packet);
    LocalPacket decoded;
    ASSERT_TRUE (decodeLocalPacket (bytes.data(), bytes.size(), decoded));
    EXPECT_EQ (decoded.kind, LocalPacketKind::messageWantingReply);
    EXPECT_EQ (decoded.id, 0x01020304u);
    // Three calls leave two entries, because the second "probe" took the place of the first.
    EXPECT_EQ (decoded.message.getEntries().size(), 2u);
    EXPECT_EQ (decoded.message.getBool ("probe"), false);
    ASSERT_NE (decoded.message.getData ("f"), nullptr);
    EXPECT_EQ (*decoded.message.getData ("f"), (std::vector<uint8_t> { 0x4b, 0x01, 0x00 }));
    // Values keep their type: asking for a boolean as data, or for data as a boolean, finds
    // nothing instead of converting.
    EXPECT_EQ (decoded.message.getData ("probe"), nullptr);
    EXPECT_FALSE (decoded.message.getBool ("f").has_value());
}

TEST (LocalPacket, RefusesWhatDoesNotDecode)
{
    // Each row breaks the one rule it is named after. The key past the end, for instance,
    // announces five characters while only a and b follow; the decoder has to check such lengths
    // against the bytes it really has.
    const struct
    {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        { "short header", { 1, 0, 0, 0 } },
        { "unknown kind", { 4, 1, 0, 0, 0 } },
        { "kind zero", { 0, 1, 0, 0, 0 } },
        { "empty key", { 1, 1, 0, 0, 0, 0, 1, 1 } },
        { "key past the end", { 1, 1, 0, 0, 0, 5, 'a', 'b' } },
        { "no value type", { 1, 1, 0, 0, 0, 1, 'a' } },
        { "unknown value type", { 1, 1, 0, 0, 0, 1, 'a', 3, 0 } },
        { "boolean two", { 1, 1, 0, 0, 0, 1, 'a', 1, 2 } },
        { "boolean missing", { 1, 1, 0, 0, 0, 1, 'a', 1 } },
        { "data past the end", { 1, 1, 0, 0, 0, 1, 'f', 2, 3, 0, 1, 2 } },
    };
    for (auto& c : cases)
    {
        LocalPacket packet;
        EXPECT_FALSE (decodeLocalPacket (c.bytes.data(), c.bytes.size(), packet)) << c.what;
    }

    LocalPacket tooLong;
    // The data alone already fills the bound, so the header and key take the packet over it. The
    // encoder reports that with an empty result, not with a truncated packet.
    const std::vector<uint8_t> big (maxLocalPacketBytes, 0);
    tooLong.message.setData ("f", big.data(), big.size());
    EXPECT_TRUE (encodeLocalPacket (tooLong).empty());
}

TEST (LocalChannel, RepliesFindTheirOwnSend)
{
    Testing::TempHome home;
    Server server;
    Client client;

    client.connection->sendWithReply (messageWith ("q", "first"), client.seen.replyHandler());
    client.connection->sendWithReply (messageWith ("q", "second"), client.seen.replyHandler());
    // Both requests must have arrived before either is answered, or the replies could not be sent
    // in the opposite order.
    ASSERT_TRUE (waitUntil ([&] { return server.seen.eventCount() == 2; }));

    // Answered in the other order: each reply still goes to its own handler.
    std::vector<LocalChannelEvent> asked;
    {
        std::lock_guard lock (server.seen.mutex);
        asked = server.seen.events;
    }
    // The event carries what reply() needs to address the answer, so the copies taken under the
    // lock can be answered later and in either order.
    EXPECT_TRUE (asked[0].wantsReply);
    server.peer()->reply (asked[1], messageWith ("a", "to " + textOf (asked[1], "q")));
    ASSERT_TRUE (waitUntil ([&] { return client.seen.replyCount() == 1; }));
    server.peer()->reply (asked[0], messageWith ("a", "to " + textOf (asked[0], "q")));
    ASSERT_TRUE (waitUntil ([&] { return client.seen.replyCount() == 2; }));

    std::lock_guard lock (client.seen.mutex);
    // Replies are recorded as they arrive, so the second request comes first here, with its own
    // text.
    EXPECT_EQ (textOf (client.seen.replies[0], "a"), "to second");
    EXPECT_EQ (textOf (client.seen.replies[1], "a"), "to first");
    EXPECT_GT (server.peer()->peerProcessId(), 0);
}

TEST (LocalChannel, NoServerIsAnErrorReplyNotACreationFailure)
{
    Testing::TempHome home;
    // First with no socket file, then with one left by a dead server; the client must see the same
    // in both cases.
    for (const bool staleSocket : { false, true })
    {
        if (staleSocket)
        {
            // A socket file that nobody listens on any more: connecting is refused.
            ASSERT_TRUE (leaveStaleSocket());
        }
        Client client;
        client.connection->sendWithReply (messageWith ("q", "probe"), client.seen.replyHandler());
        ASSERT_TRUE (waitUntil ([&] { return client.seen.replyCount() == 1 && client.seen.eventCount() == 1; }));
        client.connection->cancel();
        // A send on a cancelled connection still gets its reply, an error, so a caller waiting for
        // the handler is not left hanging.
        client.connection->sendWithReply (messageWith ("q", "again"), client.seen.replyHandler());
        ASSERT_TRUE (waitUntil ([&] { return client.seen.replyCount() == 2; }));

        std::lock_guard lock (client.seen.mutex);
        EXPECT_EQ (client.seen.replies[0].error, LocalChannelError::invalid) << staleSocket;
        EXPECT_EQ (client.seen.replies[1].error, LocalChannelError::invalid) << staleSocket;
        // The connection was already reported invalid when no server was found, and that final
        // event is not repeated.
        ASSERT_EQ (client.seen.events.size(), 1u) << "invalid once, the cancel adds nothing";
        EXPECT_EQ (client.seen.events[0].error, LocalChannelError::invalid);
    }
}

TEST (LocalChannel, TheRuntimeFolderIsPrivateAndOurs)
{
    Testing::TempHome home;
    const auto runtime = home.home().getChildFile ("run");
    const auto folder = runtime.getChildFile ("rezoverizo").getFullPathName().toStdString();
    std::string error;

    // Made 0700, and tightened when found wider.
    EXPECT_FALSE (LocalConnection::servicePath (service, error).empty()) << error;
    struct stat info {};
    ASSERT_EQ (::stat (folder.c_str(), &info), 0);
    // The mask leaves the permission bits, without the file type that st_mode also holds.
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    ::chmod (folder.c_str(), 0755);
    // Asking for the path is what repairs the mode: the folder was just widened to 0755 and is
    // 0700 again below.
    EXPECT_EQ (LocalConnection::servicePath (service, error), folder + "/" + service);
    ASSERT_EQ (::stat (folder.c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    // A link in its place is not trusted.
    ::rmdir (folder.c_str());
    // The link leads to a real folder of the same user, yet it is refused: the entry itself is
    // checked, not what it points to.
    ASSERT_EQ (::symlink (home.home().getFullPathName().toRawUTF8(), folder.c_str()), 0);
    EXPECT_TRUE (LocalConnection::servicePath (service, error).empty());
    EXPECT_NE (error.find ("not a folder of this user"), std::string::npos) << error;
    ::unlink (folder.c_str());

    // Without the runtime base there is no channel at all.
    ::setenv ("XDG_RUNTIME_DIR", runtime.getChildFile ("missing").getFullPathName().toRawUTF8(), 1);
    // Emptied so that the text checked below can only come from the call that follows.
    error.clear();
    auto queue = std::make_shared<SerialQueue> ("q");
    // Unlike a missing server this fails at creation, since without the folder there is no path to
    // connect to.
    EXPECT_EQ (LocalConnection::toService (service, queue, error), nullptr);
    EXPECT_NE (error.find ("no private runtime folder"), std::string::npos) << error;
}

TEST (LocalChannel, APeerThatGoesFailsWhatWaitsThenCancelIsInvalidOnce)
{
    Testing::TempHome home;
    // Held by pointer so the test can end the server midway while the client lives on.
    auto server = std::make_unique<Server>();
    Client client;
    client.connection->sendWithReply (messageWith ("q", "unanswered"), client.seen.replyHandler());
    ASSERT_TRUE (waitUntil ([&] { return server->seen.eventCount() == 1; }));

    server.reset();
    // The loss is told twice: to the handler waiting for a reply and to the connection's event
    // handler.
    ASSERT_TRUE (waitUntil ([&] { return client.seen.replyCount() == 1 && client.seen.eventCount() == 1; }));
    // The connection does not look for a new server by itself. A send after the loss fails with
    // interrupted, as it has not been cancelled yet.
    client.connection->sendWithReply (messageWith ("q", "late"), client.seen.replyHandler());
    ASSERT_TRUE (waitUntil ([&] { return client.seen.replyCount() == 2; }));
    client.connection->cancel();
    client.connection->cancel();
    // Two cancels add a single event, so the count goes from 1 to 2 and stays there.
    ASSERT_TRUE (waitUntil ([&] { return client.seen.eventCount() == 2; }));

    std::lock_guard lock (client.seen.mutex);
    EXPECT_EQ (client.seen.replies[0].error, LocalChannelError::interrupted);
    EXPECT_EQ (client.seen.replies[1].error, LocalChannelError::interrupted);
    // The order tells the two states apart: interrupted when a peer that had been reached goes
    // away, invalid once the connection itself is finished.
    EXPECT_EQ (client.seen.events[0].error, LocalChannelError::interrupted);
    EXPECT_EQ (client.seen.events[1].error, LocalChannelError::invalid);
}

TEST (LocalChannel, CancelFailsEveryWaitingSendAndIsInvalidOnce)
{
    Testing::TempHome home;
    Server server;
    Client client;
    for (int i = 0; i < 3; ++i)
        client.connection->sendWithReply (messageWith ("q", std::to_string (i)), client.seen.replyHandler());
    // Waits until the three requests have reached the server, so the cancel meets sends that are
    // truly open.
    ASSERT_TRUE (waitUntil ([&] { return server.seen.eventCount() == 3; }));

    client.connection->cancel();
    client.connection->cancel();
    // Three replies for three open sends, but one event for the two cancels.
    ASSERT_TRUE (waitUntil ([&] { return client.seen.replyCount() == 3 && client.seen.eventCount() == 1; }));
    // The server sees its client go.
    ASSERT_TRUE (waitUntil ([&] { return server.seen.errorsOf (LocalChannelError::interrupted) == 1; }));

    std::lock_guard lock (client.seen.mutex);
    for (auto& reply : client.seen.replies)
        EXPECT_EQ (reply.error, LocalChannelError::invalid);
    EXPECT_EQ (client.seen.events[0].error, LocalChannelError::invalid);
}

TEST (LocalChannel, AnOverlongOrBrokenPacketClosesTheConnection)
{
    Testing::TempHome home;
    std::string error;
    const auto path = LocalConnection::servicePath (service, error);

    const struct
    {
        const char* what;
        std::vector<uint8_t> packet;
    } cases[] = {
        { "above the bound", std::vector<uint8_t> (maxLocalPacketBytes + 1, 1) },
        { "does not decode", { 9, 1, 0, 0, 0 } },
    };
    for (auto& c : cases)
    {
        // A new server for each case, gone before the next one starts, as a name can be served by
        // one listener at a time.
        Server server;
        // A plain socket is used because encodeLocalPacket yields nothing for an overlong message,
        // so the client class could not send these bytes.
        const int raw = ::socket (AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy (address.sun_path, path.c_str());
        ASSERT_EQ (::connect (raw, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
        // Sequenced packets keep their boundaries: one send is one packet, taken whole or not at
        // all. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal that
        // would end the test program.
        ASSERT_EQ (::send (raw, c.packet.data(), c.packet.size(), MSG_NOSIGNAL), static_cast<ssize_t> (c.packet.size()));

        ASSERT_TRUE (waitUntil ([&] { return server.seen.eventCount() == 1; })) << c.what;
        EXPECT_EQ (server.seen.errorsOf (LocalChannelError::malformed), 1) << c.what;
        char byte = 0;
        // A result of 0 is the end of the stream, meaning the other side has closed.
        EXPECT_EQ (::recv (raw, &byte, 1, 0), 0) << c.what << ": closed on the server's side";
        ::close (raw);
    }
}

TEST (LocalChannel, OneServerPerNameAndAStaleSocketIsTakenOver)
{
    Testing::TempHome home;
    {
        Server first;
        auto queue = std::make_shared<SerialQueue> ("second");
        std::string error;
        EXPECT_EQ (LocalListener::forService (service, queue, [] (std::unique_ptr<LocalConnection>) {}, error), nullptr);
        // The refusal has to come from a living server; the socket file alone is no hindrance, as
        // the second half shows.
        EXPECT_NE (error.find ("already served"), std::string::npos) << error;
    }
    ASSERT_TRUE (leaveStaleSocket());

    Server again;
    Client client;
    // The message getting through proves that the new listener took over the path, not just that
    // it was created.
    client.connection->send (messageWith ("q", "hello"));
    EXPECT_TRUE (waitUntil ([&] { return again.seen.eventCount() == 1; }));
}

TEST (LocalChannel, AServerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to serve as another user";
    Testing::TempHome home;
    std::string error;
    const auto path = LocalConnection::servicePath (service, error);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy (address.sun_path, path.c_str());

    // The child writes one byte once it listens, so the parent does not connect too early and
    // mistake a missing server for a refused one.
    int ready[2];
    ASSERT_EQ (::pipe (ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        // The socket's owner is whoever listens: bind here, then listen as "nobody".
        const int fd = ::socket (AF_UNIX, SOCK_SEQPACKET, 0);
        // The order matters. Binding needs root, since the runtime folder is closed to other
        // users; the group is changed before the user, as the right to do so is lost with root;
        // and listen comes last, under the new identity.
        if (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::setresgid (65534, 65534, 65534) != 0
            || ::setresuid (65534, 65534, 65534) != 0 || ::listen (fd, 4) != 0)
            ::_exit (1);
        // Keeps the result in a variable the compiler may find unused, so ignoring it gives no
        // warning.
        [[maybe_unused]] auto written = ::write (ready[1], "r", 1);
        ::pause();
        ::_exit (0);
    }
    char byte = 0;
    // Blocks until the child has reported that it listens.
    ASSERT_EQ (::read (ready[0], &byte, 1), 1);

    {
        Client client;
        client.connection->sendWithReply (messageWith ("q", "probe"), client.seen.replyHandler());
        ASSERT_TRUE (waitUntil ([&] { return client.seen.replyCount() == 1; }));
        std::lock_guard lock (client.seen.mutex);
        // A server of another user looks to the caller just like no server: the send is answered
        // with invalid.
        EXPECT_EQ (client.seen.replies[0].error, LocalChannelError::invalid);
    }
    ::kill (child, SIGKILL);
    ::waitpid (child, nullptr, 0);
    ::close (ready[0]);
    ::close (ready[1]);
}
} // namespace
} // namespace RezovErizo::Platform
