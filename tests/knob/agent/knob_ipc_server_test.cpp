// The knob service on the real local channel: peers made with raw SOCK_SEQPACKET sockets
// (so a test decides when, and whether, a peer answers) and with the channel's own client.

#include "common/knob/knob_local_frame.h"
#include "knob/agent/knob_ipc_server_local.h"
#include "platform/local_channel.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace RezovErizo::Testing
{
namespace
{
using Event = KnobIpcServer::Event;
using Kind = KnobIpcServer::EventKind;

// The error text is dropped. If the path cannot be found, the tests notice it through a failed
// stat or connect.
std::string servicePath()
{
    std::string error;
    return Platform::LocalConnection::servicePath (KnobIpcServerLocal::serviceName, error);
}

/** A peer speaking the channel's packets on a raw socket. */
struct RawPeer
{
    // Owned by the peer and closed in its destructor. A copy would close the same descriptor
    // twice, so peers stay in place or behind a unique_ptr.
    int fd = -1;
    // Numbers only the messages this peer sends. A reply to the server carries the id of the
    // server's packet instead.
    uint32_t nextId = 1;

    RawPeer()
    {
        // SOCK_SEQPACKET keeps message boundaries: one send is one packet, and one recv takes one
        // whole packet. That is why no length handling is needed here.
        fd = ::socket (AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const auto path = servicePath();
        // The address was zeroed and at most size - 1 bytes are copied, so the path always ends in
        // a null byte.
        std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
        connected = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    }
    ~RawPeer() { ::close (fd); }

    // Its initialiser runs before the constructor's body although it stands below it, so the
    // result of connect is not overwritten.
    bool connected = false;

    // Returns the id the server's reply will carry. MSG_NOSIGNAL turns a send to a closed server
    // into an error where SIGPIPE would otherwise end the test process.
    uint32_t sendMessage (const Platform::LocalMessage& message)
    {
        Platform::LocalPacket packet { Platform::LocalPacketKind::messageWantingReply, nextId++, message };
        const auto bytes = Platform::encodeLocalPacket (packet);
        ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return packet.id;
    }
    // Frames travel as raw bytes under the key "f", in both directions.
    uint32_t sendFrames (const std::vector<uint8_t>& bytes)
    {
        Platform::LocalMessage message;
        message.setData ("f", bytes.data(), bytes.size());
        return sendMessage (message);
    }
    // An empty reply is enough: it frees one of the server's in-flight places, which lets a
    // waiting frame go out.
    void replyTo (uint32_t id)
    {
        Platform::LocalPacket packet { Platform::LocalPacketKind::reply, id, {} };
        const auto bytes = Platform::encodeLocalPacket (packet);
        ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    /** The next packet within timeoutMs; false on none, or when the server closed. */
    bool receive (Platform::LocalPacket& packet, int timeoutMs = 10000)
    {
        pollfd wait { fd, POLLIN, 0 };
        // poll also reports a hang-up as ready. The recv below then returns 0, and got > 0 turns
        // that into false.
        if (::poll (&wait, 1, timeoutMs) != 1)
            return false;
        // recv cuts off whatever part of a packet does not fit, so the buffer has to be larger
        // than any packet the tests expect.
        uint8_t buffer[5000];
        const auto got = ::recv (fd, buffer, sizeof (buffer), 0);
        return got > 0 && Platform::decodeLocalPacket (buffer, static_cast<size_t> (got), packet);
    }
    /** The packets already waiting. */
    std::vector<Platform::LocalPacket> drain()
    {
        std::vector<Platform::LocalPacket> packets;
        Platform::LocalPacket packet;
        // Stops at the first 200 ms without a packet, so each call takes at least that long on an
        // open, quiet connection. A closed one ends it at once.
        while (receive (packet, 200))
            packets.push_back (packet);
        return packets;
    }
    bool closedByServer (int timeoutMs = 10000)
    {
        pollfd wait { fd, POLLIN, 0 };
        if (::poll (&wait, 1, timeoutMs) != 1)
            return false;
        uint8_t byte = 0;
        // 0 means the other end has closed. A packet still waiting gives 1 and so false, which
        // means that a test must read what it was sent before asking.
        return ::recv (fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

struct ServerFixture : ::testing::Test
{
    // Members are built in this order and destroyed in reverse: the home exists before the server
    // and outlives it, and so do the lock and the lines the log callback uses.
    TempHome home;
    std::mutex logLock;
    std::vector<juce::String> logLines;
    std::unique_ptr<KnobIpcServerLocal> server = std::make_unique<KnobIpcServerLocal> ([this] (const juce::String& line) {
        // The server may log from a thread other than the test's, so tests take logLock as well
        // when they read logLines.
        std::lock_guard hold (logLock);
        logLines.push_back (line);
    });
    // Only ever added to during a test. Counts therefore cover the whole test, and waitFor can be
    // satisfied by an event collected earlier.
    std::vector<Event> events;

    void SetUp() override
    {
        juce::String error;
        ASSERT_TRUE (server->start (error)) << error;
    }

    /** Collects events until one of this kind (and id, when given) has come. */
    bool waitFor (Kind kind, uint32_t id = 0, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        for (;;)
        {
            // The events already held are searched before any waiting. Without an id, an old event
            // of the same kind is enough, so tests with several peers pass the id.
            for (const auto& event : events)
                if (event.kind == kind && (id == 0 || event.connectionId == id))
                    return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            // Waiting in slices of 100 ms brings the loop back to its deadline check even when no
            // event comes.
            server->waitForEvents (100, events);
        }
    }
    size_t count (Kind kind)
    {
        return static_cast<size_t> (std::count_if (events.begin(), events.end(), [&] (const Event& e) { return e.kind == kind; }));
    }
    /** Takes what is queued now (after a peer's round trip proved it arrived). */
    void take() { server->waitForEvents (0, events); }
};

TEST_F (ServerFixture, TheSocketIsThisUsersOnlyAndAProbeIsAnsweredWithoutAnEvent)
{
    struct stat info {};
    ASSERT_EQ (::stat (servicePath().c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    RawPeer peer;
    ASSERT_TRUE (peer.connected);
    ASSERT_TRUE (waitFor (Kind::Opened));
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].connectionId, 1u);
    // The peer's socket belongs to this same process, so its pid is the test's own.
    EXPECT_EQ (events[0].pid, ::getpid());
    EXPECT_TRUE (events[0].peerVerified);

    Platform::LocalMessage probe;
    probe.setBool ("probe", true);
    const auto probeId = peer.sendMessage (probe);
    Platform::LocalPacket answer;
    ASSERT_TRUE (peer.receive (answer));
    EXPECT_EQ (answer.kind, Platform::LocalPacketKind::reply);
    EXPECT_EQ (answer.id, probeId);
    EXPECT_EQ (answer.message.getBool ("ok"), std::optional<bool> (true));

    // Empty or missing "f" is acknowledged with an empty reply and gives no event.
    Platform::LocalMessage empty;
    empty.setData ("f", nullptr, 0);
    peer.sendMessage (empty);
    peer.sendMessage (Platform::LocalMessage {});
    // Both replies are read before take(). They prove that the server has handled both messages,
    // so an event from either would already be queued.
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE (peer.receive (answer));
        EXPECT_TRUE (answer.message.isEmpty());
    }
    take();
    EXPECT_EQ (events.size(), 1u);

    // Frames arrive as one Data event per message, exactly as sent.
    const std::vector<uint8_t> frames { 0x4B, 1, 3, 0, 7, 0, 0, 0, 0x4B, 1 };
    // Ten bytes: one 8-byte frame and the first two bytes of another. The server passes the
    // cut-off rest on and does not split or check frames itself.
    peer.sendFrames (frames);
    ASSERT_TRUE (waitFor (Kind::Data));
    EXPECT_EQ (events.back().bytes, frames);
    EXPECT_EQ (events.back().connectionId, 1u);
}

TEST_F (ServerFixture, The49thConnectionGetsNoIdAndTheNextAfterACloseGetsTheNextId)
{
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (uint32_t n = 1; n <= 48; ++n)
    {
        peers.push_back (std::make_unique<RawPeer>());
        // Waiting for each Opened before the next connect ties the numbers together: peers[n - 1]
        // is connection n.
        ASSERT_TRUE (waitFor (Kind::Opened, n)) << n;
    }
    EXPECT_EQ (server->connectionCount(), 48u);

    RawPeer refused;
    // The server accepts and then closes this peer, so connect alone would not show the refusal.
    EXPECT_TRUE (refused.closedByServer());
    take();
    EXPECT_EQ (count (Kind::Opened), 48u);
    {
        std::lock_guard hold (logLock);
        ASSERT_FALSE (logLines.empty());
        EXPECT_TRUE (logLines.back().startsWith ("knob ipc: connection refused ")) << logLines.back();
    }

    // Index 4 is connection 5. Its Closed has to arrive before the next peer connects, or that
    // peer could still find 48 connections and be refused.
    peers[4].reset();
    ASSERT_TRUE (waitFor (Kind::Closed, 5));
    RawPeer next;
    // 49 shows two things: the refused peer used up no id, and the freed id 5 is not given out
    // again.
    ASSERT_TRUE (waitFor (Kind::Opened, 49));
    EXPECT_EQ (server->connectionCount(), 48u);
}

TEST_F (ServerFixture, ASilentPeerHolds32InFlightAndTheQueueDropsItsOldest)
{
    RawPeer peer;
    ASSERT_TRUE (waitFor (Kind::Opened, 1));
    auto frame = [] (uint8_t n) { return std::vector<uint8_t> { 0x4B, 1, 9, 0, n, 0, 0, 0 }; };

    // 64 frames are exactly what fits without loss: 32 in flight and 32 waiting.
    for (uint8_t n = 0; n < 64; ++n)
    {
        const auto bytes = frame (n);
        ASSERT_TRUE (server->send (1, bytes.data(), bytes.size()));
    }
    EXPECT_EQ (server->droppedCount(), 0u);
    auto first = peer.drain();
    ASSERT_EQ (first.size(), 32u); // the 33rd waits for a reply
    for (size_t i = 0; i < first.size(); ++i)
    {
        EXPECT_EQ (first[i].kind, Platform::LocalPacketKind::messageWantingReply);
        ASSERT_NE (first[i].message.getData ("f"), nullptr);
        EXPECT_EQ (*first[i].message.getData ("f"), frame (static_cast<uint8_t> (i)));
    }

    // Beyond the cap each send drops the oldest waiting frame.
    for (uint8_t n = 64; n < 67; ++n)
    {
        const auto bytes = frame (n);
        ASSERT_TRUE (server->send (1, bytes.data(), bytes.size()));
        EXPECT_EQ (server->droppedCount(), static_cast<uint32_t> (n - 63));
    }

    // One reply lets one more through: the oldest kept one, frame 35.
    peer.replyTo (first[0].id);
    Platform::LocalPacket more;
    ASSERT_TRUE (peer.receive (more));
    EXPECT_EQ (*more.message.getData ("f"), frame (35));
    EXPECT_TRUE (peer.drain().empty());

    // A cap below 3 becomes 2 and trims at once: 31 waiting, 29 dropped.
    server->setSendQueueCap (1, 0);
    EXPECT_EQ (server->droppedCount(), 3u + 29u);
    // first[0] was answered once already, so its id comes a second time here. Frame 35 stays
    // unanswered, but the other replies free more than enough places for the last two frames.
    for (int i = 0; i < 32; ++i)
        peer.replyTo (first[static_cast<size_t> (i)].id);
    const auto rest = peer.drain();
    ASSERT_EQ (rest.size(), 2u);
    EXPECT_EQ (*rest[0].message.getData ("f"), frame (65));
    EXPECT_EQ (*rest[1].message.getData ("f"), frame (66));
}

TEST_F (ServerFixture, TurnsBeyondTheQueueAddUpInTheTurnsItKeeps)
{
    // A peer that reads nothing until everything is queued (32 frames in flight, 32 queued);
    // press and status stand for those frames, any other value for an L_KNOB_INPUT of that
    // many steps.
    constexpr int press = 100000, status = 100001;
    const auto run = [] (int times, int what) { return std::vector<int> (static_cast<size_t> (times), what); };
    const auto joined = [] (std::initializer_list<std::vector<int>> parts) {
        std::vector<int> all;
        for (auto& part : parts)
            all.insert (all.end(), part.begin(), part.end());
        return all;
    };
    // 1500 turns of +1 and 1500 of -1 add up to 0. Losing a single turn would show in the sum or
    // in the drop count.
    std::vector<int> flood;
    for (int i = 0; i < 3000; ++i)
        flood.push_back (i % 2 == 0 ? 1 : -1);
    const struct
    {
        const char* what;
        // What the peer is sent, in order. The first 32 frames leave at once and stay as they are;
        // adding up can only happen among those that wait.
        std::vector<int> sent;
        // Sums of the turns on either side of the press. In the last case ten turns of 1 wait in
        // front of it and become one turn of 10. With the press and the 30 turns of -2 that makes
        // 1 + 1 + 30 = 32 places, so the marker costs the turn of 10: 42 - 10 = 32. With 29 turns
        // the marker still fits and nothing is lost.
        int beforePress, afterPress;
        // Includes what the closing marker pushes out. For turns of -600, already at the limit of
        // one frame, 64 places minus the marker's leave 63, so 100 - 63 = 37 are dropped. With
        // statuses, the 8 waiting turns shrink to one; that one, 40 statuses and the marker make
        // 42 frames for 32 places, so 10 statuses go.
        uint32_t dropped;
    } cases[] = {
        { "a burst of 100 turns of -5", run (100, -5), -500, 0, 0 },
        { "a flood of 3000 turns of +-1", flood, 0, 0, 0 },
        { "turns of -600 beyond what 64 frames hold", run (100, -600), -63 * 600, 0, 37 },
        { "status frames go before turns", joined ({ run (40, 3), run (40, status) }), 120, 0, 10 },
        { "turns stay on their side of a press", joined ({ run (42, 1), { press }, run (29, -2) }), 42, -58, 0 },
        { "a press is never dropped for a turn", joined ({ run (42, 1), { press }, run (30, -2) }), 32, -60, 1 },
    };
    // Each case opens a new connection, and ids count up from 1, so this counter always names the
    // current peer.
    uint32_t connection = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        RawPeer peer;
        ASSERT_TRUE (waitFor (Kind::Opened, ++connection));
        // The drop count belongs to the whole server, not to a connection, so each case compares
        // it with the value before.
        const auto droppedBefore = server->droppedCount();
        uint16_t id = 0;
        for (const int what : c.sent)
        {
            std::vector<uint8_t> frame;
            if (what == press)
                frame = { 0x4B, 1, LocalFrame::L_KNOB_PRESS, 8, 7, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0 };
            else if (what == status)
                frame = { 0x4B, 1, LocalFrame::L_STATUS, 12, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
            else
            {
                // The delta goes out as two's complement, low byte first: -5 becomes 0xFFFB and is
                // sent as FB FF. The reading side joins the bytes and casts back to int16_t to get
                // -5 again.
                const auto delta = static_cast<uint16_t> (static_cast<int16_t> (what));
                ++id;
                frame = { 0x4B, 1, LocalFrame::L_KNOB_INPUT, 10, 7, 0, 0, 0, 1, 0, 0, 0,
                          static_cast<uint8_t> (delta), static_cast<uint8_t> (delta >> 8), 0, 0,
                          static_cast<uint8_t> (id), static_cast<uint8_t> (id >> 8) };
            }
            ASSERT_TRUE (server->send (connection, frame.data(), frame.size()));
        }
        // The last frame is always kept (it takes a place of its own): its arrival ends the
        // reading.
        const std::vector<uint8_t> marker { 0x4B, 1, 9, 0, 0xEE, 0, 0, 0 };
        ASSERT_TRUE (server->send (connection, marker.data(), marker.size()));
        EXPECT_EQ (server->droppedCount() - droppedBefore, c.dropped);

        int sums[2] {};
        int side = 0;
        bool done = false;
        while (! done)
        {
            Platform::LocalPacket packet;
            ASSERT_TRUE (peer.receive (packet)) << "the queue stopped before its last frame";
            const auto* bytes = packet.message.getData ("f");
            ASSERT_NE (bytes, nullptr);
            const auto& frame = *bytes;
            done = frame == marker;
            if (frame[2] == LocalFrame::L_KNOB_PRESS)
                side = 1;
            if (frame[2] == LocalFrame::L_KNOB_INPUT)
            {
                const int delta = static_cast<int16_t> (frame[12] | (frame[13] << 8));
                // Adding turns together must not push a frame past 600 steps either way, which is
                // why turns of -600 cannot be combined at all.
                EXPECT_LE (std::abs (delta), 600);
                sums[side] += delta;
            }
            // Every packet has to be answered, or the server would stop after the 32 in flight and
            // the marker would never come.
            peer.replyTo (packet.id);
        }
        EXPECT_EQ (sums[0], c.beforePress);
        EXPECT_EQ (sums[1], c.afterPress);
    }
}

TEST_F (ServerFixture, TheLinkChildsCapHolds223)
{
    RawPeer peer;
    ASSERT_TRUE (waitFor (Kind::Opened, 1));
    server->setSendQueueCap (1, 223);
    const std::vector<uint8_t> bytes { 0x4B, 1, 9, 0, 0, 0, 0, 0 };
    // 32 in flight plus the raised cap of 223 make 255 frames without loss; the 256th drops one.
    // The frames can be identical, because only the count matters here.
    for (int n = 0; n < 32 + 223; ++n)
        ASSERT_TRUE (server->send (1, bytes.data(), bytes.size()));
    EXPECT_EQ (server->droppedCount(), 0u);
    server->send (1, bytes.data(), bytes.size());
    EXPECT_EQ (server->droppedCount(), 1u);
}

TEST_F (ServerFixture, CloseGivesOneClosedAndLaterSendsFail)
{
    RawPeer peer;
    ASSERT_TRUE (waitFor (Kind::Opened, 1));
    const uint8_t byte = 1;
    server->close (1);
    // A second close and a close of an id that was never given out must both pass without another
    // event. The take() below would collect a late second Closed.
    server->close (1);
    server->close (77);
    ASSERT_TRUE (waitFor (Kind::Closed, 1));
    take();
    EXPECT_EQ (count (Kind::Closed), 1u);
    EXPECT_FALSE (server->send (1, &byte, 1));
    EXPECT_FALSE (server->send (9, &byte, 1));
    EXPECT_TRUE (peer.closedByServer());
    EXPECT_EQ (server->connectionCount(), 0u);
}

TEST_F (ServerFixture, APeerThatGoesOrSendsTooMuchIsClosed)
{
    RawPeer leaving;
    ASSERT_TRUE (waitFor (Kind::Opened, 1));
    ::shutdown (leaving.fd, SHUT_RDWR);
    ASSERT_TRUE (waitFor (Kind::Closed, 1));
    const uint8_t byte = 1;
    EXPECT_FALSE (server->send (1, &byte, 1));

    RawPeer flooding;
    ASSERT_TRUE (waitFor (Kind::Opened, 2));
    // Sent as a single packet of 4097 bytes. The server answers it by closing the connection, and
    // no Data event may come from it.
    std::vector<uint8_t> big (4097, 0);
    big[0] = 2;
    ::send (flooding.fd, big.data(), big.size(), MSG_NOSIGNAL);
    ASSERT_TRUE (waitFor (Kind::Closed, 2));
    EXPECT_TRUE (flooding.closedByServer());
    EXPECT_EQ (count (Kind::Data), 0u);
}

TEST_F (ServerFixture, WakeAndANegativeTimeoutReturnAtOnce)
{
    // The wake comes before the wait and has to be remembered, or the first wait would last its
    // full 60 seconds. The limit of 30 seconds tells the two apart and still leaves room for a
    // slow machine.
    server->wake();
    const auto before = std::chrono::steady_clock::now();
    server->waitForEvents (60000, events);
    server->waitForEvents (-5, events);
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::seconds (30));
    EXPECT_TRUE (events.empty());
}

TEST_F (ServerFixture, StopWithLivePeersQueuesNoClosedAndEndsThem)
{
    RawPeer a, b;
    ASSERT_TRUE (waitFor (Kind::Opened, 1));
    ASSERT_TRUE (waitFor (Kind::Opened, 2));
    const auto before = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::milliseconds (2000));
    // A second stop must be harmless, and collecting events after it must still work. The missing
    // Closed events show that an owner gets none for connections it ended by stopping.
    server->stop();
    take();
    EXPECT_EQ (count (Kind::Closed), 0u);
    EXPECT_TRUE (a.closedByServer());
    EXPECT_TRUE (b.closedByServer());
    // A failed access means that the socket's path is gone after the stop.
    EXPECT_NE (::access (servicePath().c_str(), F_OK), 0);
    {
        std::lock_guard hold (logLock);
        for (const auto& line : logLines)
            EXPECT_FALSE (line.contains ("teardown")) << line;
    }
}

TEST_F (ServerFixture, APeerOfAnotherUserReachesNothing)
{
    // Only root can start a process under another user id, so the test skips itself elsewhere.
    if (::geteuid() != 0 || ::access ("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run a peer as another user";
    // The \n are real line breaks inside the shell's double quotes, which Python needs for its try
    // block. Errors go to the same pipe, so a setpriv or Python that fails shows up in the output
    // and is not taken for a refusal.
    const auto command = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c "
                         "\"import socket,sys\ns=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
                         "try:\n s.connect(sys.argv[1]); print('connected')\nexcept OSError as e: print('refused', e.errno)\" "
                         + servicePath() + " 2>&1";
    std::string output;
    if (auto* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[256];
        while (::fgets (buffer, sizeof (buffer), pipe) != nullptr)
            output += buffer;
        ::pclose (pipe);
    }
    // rfind with position 0 matches only at the start, so the output has to begin with "refused".
    EXPECT_EQ (output.rfind ("refused", 0), 0u) << output;

    // A peer of ours after it proves the server was listening all along, and that the
    // other user's attempt left no event and used no id.
    RawPeer ours;
    ASSERT_TRUE (waitFor (Kind::Opened));
    EXPECT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].connectionId, 1u);
}

TEST_F (ServerFixture, TheChannelsOwnClientTalksToIt)
{
    auto queue = std::make_shared<Platform::SerialQueue> ("test client");
    std::string error;
    auto client = Platform::LocalConnection::toService (KnobIpcServerLocal::serviceName, queue, error);
    ASSERT_NE (client, nullptr) << error;
    // The handler runs on the client's queue while the test reads received, so both sides take
    // this lock.
    std::mutex lock;
    std::vector<std::vector<uint8_t>> received;
    client->setEventHandler ([&] (const Platform::LocalChannelEvent& event) {
        if (event.isError())
            return;
        std::lock_guard hold (lock);
        if (const auto* f = event.message.getData ("f"))
            received.push_back (*f);
        // This reply frees the server's in-flight place. Without it the server would hold back
        // frames after the first 32.
        client->reply (event, {});
    });
    client->resume();
    ASSERT_TRUE (waitFor (Kind::Opened, 1));

    const std::vector<uint8_t> bytes { 0x4B, 1, 2, 0, 1, 0, 0, 0 };
    // 100 frames are more than the 64 that fit for a silent peer. Each one is awaited before the
    // next is sent, so the queue never fills and the drop count stays 0.
    for (int i = 0; i < 100; ++i) // replies pace the queue past its cap with nothing lost
    {
        ASSERT_TRUE (server->send (1, bytes.data(), bytes.size()));
        ASSERT_TRUE (waitUntil ([&] {
            std::lock_guard hold (lock);
            return received.size() == static_cast<size_t> (i + 1);
        }));
    }
    EXPECT_EQ (server->droppedCount(), 0u);
    // Letting go of the client ends its connection, which the server must report as Closed like
    // any other peer's leaving.
    client.reset();
    EXPECT_TRUE (waitFor (Kind::Closed, 1));
}
} // namespace
} // namespace RezovErizo::Testing
