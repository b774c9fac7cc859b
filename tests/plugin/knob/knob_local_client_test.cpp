/*
 * Tests KnobLocalClient, the layer that carries single frames over the local socket: its limit on
 * unanswered frames, its checks on inbound frames, and how it reports failure and loss. Most tests
 * use a fixture with an in-process fake; the last ones talk to a helper process or to a bare
 * socket, for situations the fixture does not set up. Callbacks only record, under a mutex or in
 * atomics, and the tests poll those records. A loss is reported once through the disconnect
 * callback, while the client's own close reports nothing.
 */
#include "common/knob/knob_local_client.h"

#include "platform/local_channel.h"
#include "common/knob/knob_local_frame.h"
#include "support/fake_tilmet.h"
#include "support/helper_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace RezovErizo
{
namespace
{
using Testing::FakeTilmet;
using Testing::waitUntil;
using Bytes = std::vector<uint8_t>;

// Shared by two tests: a bad frame and an overlong packet must end in the same line.
const juce::String malformedLine = juce::String::fromUTF8 ("knob client: malformed local frame \xe2\x80\x94 closing");

// The value travels in header bytes 4 to 7, and the tests use it as a tag to tell otherwise equal
// frames apart.
Bytes frameOf (uint8_t type, uint32_t value, size_t payloadSize, uint8_t fill = 0)
{
    const Bytes payload (payloadSize, fill);
    return LocalFrame::makeFrame (type, value, payload.data(), payload.size());
}

/** A local client whose callbacks record what they get, against a fake Tilmet. */
struct LocalClientTest : ::testing::Test
{
    Testing::TempHome home;
    FakeTilmet tilmet;

    std::mutex mutex;
    std::vector<Bytes> delivered;
    juce::StringArray lines;
    std::atomic<int> disconnects { 0 };

    // Last member, so it is destroyed first, while the records its callbacks write to still exist.
    // The 2000 is how many milliseconds connect waits for the helper's answer.
    KnobLocalClient client {
        [this] (const uint8_t* bytes, size_t size) {
            std::lock_guard lock (mutex);
            delivered.emplace_back (bytes, bytes + size);
        },
        [this] { ++disconnects; },
        [this] (const juce::String& line) {
            std::lock_guard lock (mutex);
            lines.add (line);
        },
        2000, 0
    };

    void SetUp() override
    {
        ASSERT_TRUE (tilmet.isListening()) << tilmet.error();
        tilmet.setRegisteredId (0);
    }

    size_t deliveredCount()
    {
        std::lock_guard lock (mutex);
        return delivered.size();
    }

    void connect()
    {
        juce::String error;
        ASSERT_TRUE (client.connect (error)) << error;
    }
};

TEST_F (LocalClientTest, ASecondConnectIsTrueAndLeavesTheErrorAlone)
{
    // The second connect finds the channel open: it makes no new connection, which the single
    // accepted one shows, and does not touch the error text.
    connect();
    juce::String error = "untouched";
    EXPECT_TRUE (client.connect (error));
    EXPECT_EQ (error, "untouched");
    EXPECT_TRUE (client.isConnected());
    EXPECT_EQ (tilmet.acceptedConnections(), 1);
}

TEST_F (LocalClientTest, ThirtyTwoUnansweredAndThirtyTwoWaitingThenTheOldestWaitingGoes)
{
    connect();
    // Without replies each frame sent stays unanswered, so the client's limit is reached and stays
    // reached.
    tilmet.holdReplies (true);
    for (uint32_t i = 1; i <= 65; ++i)
    {
        const auto frame = frameOf (LocalFrame::L_PUBLISH, i, 16);
        EXPECT_TRUE (client.send (frame.data(), frame.size())) << i;
        // Lets the first 32 arrive before more are queued, so it is certain which frames are on
        // the wire and which are waiting.
        if (i == 32)
            ASSERT_TRUE (waitUntil ([&] { return tilmet.frameCount() == 32; }));
    }
    // Frames 1 to 32 are unanswered and 33 to 64 wait. The 65th displaces 33, the oldest still
    // waiting; a frame already sent cannot be taken back. Its send returns true all the same, so
    // only the counter shows the loss.
    EXPECT_EQ (client.counter(), 1);
    EXPECT_EQ (tilmet.frameCount(), 32u) << "nothing beyond the unanswered 32 goes out";

    tilmet.holdReplies (false);
    ASSERT_TRUE (waitUntil ([&] { return tilmet.frameCount() == 64; }));
    const auto frames = tilmet.frames();
    std::vector<uint32_t> order;
    for (auto& frame : frames)
        order.push_back (LocalFrame::readU32 (frame.data() + 4));
    // The order is kept across the gap: 1 to 32, then 34 to 65, 64 frames in all.
    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i <= 65; ++i)
        if (i != 33)
            expected.push_back (i);
    EXPECT_EQ (order, expected);
}

// A sender that must lose nothing (the link process relaying a knob's byte stream) sends
// no more than the room, and hears when the waiting frames have gone.
TEST_F (LocalClientTest, RoomCountsTheFramesThatFitAndComesBackWithTheReplies)
{
    std::atomic<int> roomCalls { 0 };
    client.setOnRoom ([&] { ++roomCalls; });
    EXPECT_EQ (client.room(), 0u) << "no room without a channel";
    connect();
    // 32 frames that may be unanswered plus 32 that may wait.
    EXPECT_EQ (client.room(), 64u);
    tilmet.holdReplies (true);
    for (uint32_t i = 1; i <= 64; ++i)
    {
        const auto frame = frameOf (LocalFrame::L_PUBLISH, i, 16);
        ASSERT_TRUE (client.send (frame.data(), frame.size()));
        EXPECT_EQ (client.room(), 64u - i);
    }
    EXPECT_EQ (client.counter(), 0) << "the room's last place still displaces nothing";

    tilmet.holdReplies (false);
    // Both conditions are needed: the callback may come while some replies are still on their way
    // and the room is below 64.
    ASSERT_TRUE (waitUntil ([&] { return roomCalls.load() > 0 && client.room() == 64u; }));
    EXPECT_EQ (tilmet.frameCount(), 64u);
    EXPECT_EQ (client.counter(), 0);
    client.close();
    EXPECT_EQ (client.room(), 0u);
}

TEST_F (LocalClientTest, InboundFramesAreCheckedBeforeDelivery)
{
    // Two 9-byte frames in one message, each an 8-byte header and one byte of payload. The length
    // in the header ends the first, and the rest of the message is ignored.
    const auto twoFrames = [] {
        auto first = frameOf (LocalFrame::L_TARGET, 0, 1, 1);
        const auto second = frameOf (LocalFrame::L_TARGET, 0, 1, 0);
        first.insert (first.end(), second.begin(), second.end());
        return first;
    }();
    // Byte 1 is the version. An unknown type alone is ignored, but with version 2 the frame is
    // malformed, so the version counts even for types without a rule.
    auto wrongVersion = frameOf (23, 0, 4);
    wrongVersion[1] = 2;
    // The header still promises 12 bytes of payload while 11 follow.
    auto cutShort = frameOf (LocalFrame::L_STATUS, 0, 12);
    cutShort.pop_back();

    const struct
    {
        const char* what;
        Bytes sent;
        // Header included: an 8-byte knob input is delivered as 16 bytes.
        size_t deliveredBytes; // 0: nothing delivered
        bool malformed;
    } cases[] = {
        { "two frames deliver the first", twoFrames, 9, false },
        { "type without a rule", frameOf (23, 0, 4), 0, false },
        { "type without a rule, version 2", wrongVersion, 0, true },
        { "knob input, 8 bytes", frameOf (LocalFrame::L_KNOB_INPUT, 0, 8), 16, false },
        { "knob input, 10 bytes", frameOf (LocalFrame::L_KNOB_INPUT, 0, 10), 18, false },
        { "knob input, 9 bytes", frameOf (LocalFrame::L_KNOB_INPUT, 0, 9), 0, true },
        { "payload cut short", cutShort, 0, true },
        { "shorter than a header", Bytes { 0x4B, 1, 7 }, 0, true },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Closing reports no loss, so the old connection adds nothing to the records cleared
        // below.
        client.close();
        {
            std::lock_guard lock (mutex);
            delivered.clear();
            lines.clear();
        }
        disconnects = 0;
        connect();
        ASSERT_TRUE (tilmet.sendFrame (c.sent));

        if (c.malformed)
        {
            ASSERT_TRUE (waitUntil ([&] { return disconnects.load() == 1; }));
            EXPECT_FALSE (client.isConnected());
            // Later frames are ignored; the loss is reported once.
            ASSERT_TRUE (tilmet.sendFrame (frameOf (LocalFrame::L_TARGET, 0, 1)));
            // There is no event to wait for when nothing should happen, so this pause gives a
            // wrong second report or delivery time to show up.
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
            std::lock_guard lock (mutex);
            EXPECT_EQ (lines.joinIntoString ("\n"), malformedLine);
            EXPECT_TRUE (delivered.empty());
            EXPECT_EQ (disconnects.load(), 1);
            continue;
        }

        // A marker frame behind it shows the case was handled.
        const auto marker = frameOf (LocalFrame::L_STATUS, 0x4D, 12);
        ASSERT_TRUE (tilmet.sendFrame (marker));
        // Frames are handled in the order sent, so once the marker is there the frame before it
        // has been dealt with, even if it was dropped without a trace.
        const size_t expectedCount = c.deliveredBytes > 0 ? 2 : 1;
        ASSERT_TRUE (waitUntil ([&] { return deliveredCount() == expectedCount; }));
        std::lock_guard lock (mutex);
        if (c.deliveredBytes > 0)
            EXPECT_EQ (delivered[0], Bytes (c.sent.begin(), c.sent.begin() + static_cast<long> (c.deliveredBytes)));
        EXPECT_EQ (delivered.back(), marker);
        EXPECT_TRUE (client.isConnected());
        EXPECT_EQ (disconnects.load(), 0);
        EXPECT_TRUE (lines.isEmpty());
    }
}

TEST_F (LocalClientTest, EveryInboundMessageIsAnsweredBeforeItIsRead)
{
    connect();
    // A type without a rule, an empty message and a valid frame: all three get a reply, so
    // answering does not depend on what the message holds.
    ASSERT_TRUE (tilmet.sendFrame (frameOf (23, 0, 2)));
    ASSERT_TRUE (tilmet.sendFrame (Bytes {}));
    ASSERT_TRUE (tilmet.sendFrame (frameOf (LocalFrame::L_TARGET, 0, 1)));
    EXPECT_TRUE (waitUntil ([&] { return tilmet.repliesReceived() == 3; }));
}

TEST_F (LocalClientTest, LossIsReportedOnceAndCloseNeverReports)
{
    connect();
    client.close();
    // A second close has nothing left to do and is allowed.
    client.close();
    EXPECT_FALSE (client.isConnected());
    EXPECT_TRUE (waitUntil ([&] { return tilmet.openConnections() == 0; }));
    EXPECT_EQ (disconnects.load(), 0);
    EXPECT_FALSE (client.send (Bytes { 1 }.data(), 1));

    // A closed client can be connected again, and only this second connection is lost from the
    // other side.
    connect();
    tilmet.closeConnections();
    ASSERT_TRUE (waitUntil ([&] { return disconnects.load() == 1; }));
    EXPECT_FALSE (client.isConnected());
    // Closing after a loss must not report that loss again.
    client.close();
    EXPECT_EQ (disconnects.load(), 1);
}

TEST_F (LocalClientTest, WaitingFramesDieWithTheClosedConnection)
{
    connect();
    tilmet.holdReplies (true);
    // 32 go out unanswered and the 33rd stays in the client.
    for (uint32_t i = 1; i <= 33; ++i)
    {
        const auto frame = frameOf (LocalFrame::L_PUBLISH, i, 16);
        client.send (frame.data(), frame.size());
    }
    ASSERT_TRUE (waitUntil ([&] { return tilmet.frameCount() == 32; }));
    client.close();
    tilmet.holdReplies (false);

    // A fresh connection starts empty: the frame waiting at close never follows.
    connect();
    // The frame thrown away by close does not show here as a displaced one.
    EXPECT_EQ (client.counter(), 0);
    const auto next = frameOf (LocalFrame::L_PUBLISH, 100, 16);
    ASSERT_TRUE (client.send (next.data(), next.size()));
    // The fake counts across connections: 32 from before and this one. Had the old frame followed,
    // it would have come in ahead of tag 100.
    ASSERT_TRUE (waitUntil ([&] { return tilmet.frameCount() == 33; }));
    EXPECT_EQ (tilmet.frames().back(), next);
}

TEST_F (LocalClientTest, FailuresNameTheirCause)
{
    const struct
    {
        const char* what;
        // Sets the fake's answer to the probe that connect sends before it counts the channel as
        // open.
        std::function<void()> arrange;
        const char* error;
        // Shows that a mute helper is given the full timeout, while an answer without ok fails
        // with no minimum time.
        int atLeastMs;
    } cases[] = {
        { "probe answered without ok", [&] { tilmet.setProbeAnswer (FakeTilmet::ProbeAnswer::notOk); }, "helper not running", 0 },
        { "a mute helper", [&] { tilmet.setProbeAnswer (FakeTilmet::ProbeAnswer::silence); }, "helper did not answer", 2000 },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        c.arrange();
        juce::String error;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE (client.connect (error));
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ (error, c.error);
        // The 10 ms allow for small differences between the timeout's clock and this one.
        EXPECT_GE (tookMs, c.atLeastMs - 10);
        EXPECT_FALSE (client.isConnected());
        // A connection that never came up is not a loss, so the callback stays quiet.
        EXPECT_EQ (disconnects.load(), 0);
    }
}

TEST (LocalClient, NoServerOrNoRuntimeFolder)
{
    Testing::TempHome home;
    KnobLocalClient client (nullptr, nullptr, nullptr, 2000, 0);
    juce::String error;
    // The folder is there but nobody listens in it. Further down the folder itself is missing,
    // which gives the other error; the same client notices because it looks the path up at each
    // connect.
    EXPECT_FALSE (client.connect (error));
    EXPECT_EQ (error, "helper not running");

    ::setenv ("XDG_RUNTIME_DIR", home.home().getChildFile ("no-such-folder").getFullPathName().toRawUTF8(), 1);
    EXPECT_FALSE (client.connect (error));
    EXPECT_EQ (error, "xpc connection could not be created");
    EXPECT_FALSE (client.send (Bytes { 1 }.data(), 1));
}

TEST (LocalClient, TalksToTheFakeHelperInAnotherProcess)
{
    Testing::TempHome home;
    Testing::HelperProcess helper (Testing::helperExecutable (FAKE_TILMET));
    // The line comes once the helper is up, so connecting does not race with its start.
    ASSERT_EQ (helper.readLine (10000), "ready");

    std::atomic<int> delivered { 0 };
    std::atomic<int> disconnects { 0 };
    KnobLocalClient client ([&] (const uint8_t*, size_t) { ++delivered; }, [&] { ++disconnects; }, nullptr, 2000, 0);
    juce::String error;
    ASSERT_TRUE (client.connect (error)) << error;
    const auto frame = frameOf (LocalFrame::L_REQ_TARGET, 5, 1, 1);
    ASSERT_TRUE (client.send (frame.data(), frame.size()));
    // The count of frames, then their bytes in hex: 4b, version 01, type 08, length 01, value 5 as
    // 05000000, payload 01.
    EXPECT_TRUE (waitUntil ([&] { return helper.request ("frames") == "1 4b0108010500000001"; }));

    // The two literals join into one 9-byte frame of type 7 with a payload of 01.
    EXPECT_EQ (helper.request ("send 4b01070100000000" "01"), "sent");
    EXPECT_TRUE (waitUntil ([&] { return delivered.load() == 1; }));
    EXPECT_EQ (helper.request ("close"), "closed");
    EXPECT_TRUE (waitUntil ([&] { return disconnects.load() == 1; }));
    // Asks the helper to end and checks that it exited normally.
    EXPECT_EQ (helper.finish(), 0);
}

TEST (LocalClient, AHelperWhoseProgramDoesNotResolveIsRefused)
{
    // The helper's socket listens from a process that has ended and is not reaped yet: its
    // pid stays, its program does not resolve. This process keeps the socket open, so a
    // connect is still taken into its backlog.
    Testing::TempHome home;
    std::string reason;
    const auto path = Platform::LocalConnection::servicePath ("com.rezoverizo.knob.v1", reason);
    const int listener = ::socket (AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy (address.sun_path, path.c_str());
    ASSERT_EQ (::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
    // The socket is bound here but put to listen in the child, because Linux reports the process
    // that called listen as the peer's pid.
    const auto child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
        ::_exit (::listen (listener, 4) == 0 ? 0 : 1);
    siginfo_t info {};
    // WNOWAIT leaves the ended child unreaped. Once reaped, its pid would be free for another
    // process and the case would no longer be the one meant.
    ASSERT_EQ (::waitid (P_PID, id_t (child), &info, WEXITED | WNOWAIT), 0);
    // The child's exit code says whether listen worked.
    ASSERT_EQ (info.si_status, 0);

    std::mutex mutex;
    juce::StringArray lines;
    KnobLocalClient client (nullptr, nullptr,
                            [&] (const juce::String& line) {
                                std::lock_guard lock (mutex);
                                lines.add (line);
                            },
                            2000, 0);
    juce::String error;
    EXPECT_FALSE (client.connect (error));
    EXPECT_EQ (error, "helper not running");
    EXPECT_FALSE (client.isConnected());
    std::lock_guard lock (mutex);
    // The error text is the same as for a helper that is not running; only this log line names the
    // real cause.
    EXPECT_EQ (lines.joinIntoString ("\n"), "knob client: local channel: the helper is not trusted: the program of pid "
                                                + juce::String (child) + " did not resolve");
    int status = 0;
    // Reaped only now, after the client has looked up the pid.
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ::close (listener);
}

TEST (LocalClient, AnOverlongPacketClosesAsAMalformedFrame)
{
    // A raw server: answers the probe, then sends one packet above the channel's bound.
    Testing::TempHome home;
    std::string reason;
    const auto path = Platform::LocalConnection::servicePath ("com.rezoverizo.knob.v1", reason);
    const int listener = ::socket (AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy (address.sun_path, path.c_str());
    ASSERT_EQ (::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
    ASSERT_EQ (::listen (listener, 1), 0);
    // Runs on a thread of its own because connect blocks until the probe has been answered.
    std::thread server ([listener] {
        const int peer = ::accept (listener, nullptr, nullptr);
        uint8_t buffer[256];
        const auto got = ::recv (peer, buffer, sizeof (buffer), 0);
        Platform::LocalPacket probe;
        if (got > 0 && Platform::decodeLocalPacket (buffer, static_cast<size_t> (got), probe))
        {
            // The reply repeats the probe's id to belong to it, and ok must be set: without it
            // connect fails with "helper not running".
            Platform::LocalPacket reply { Platform::LocalPacketKind::reply, probe.id, {} };
            reply.message.setBool ("ok", true);
            // MSG_NOSIGNAL on the sends makes a closed peer an error result instead of a SIGPIPE
            // that would end the whole test program.
            const auto bytes = Platform::encodeLocalPacket (reply);
            ::send (peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // After the client's first frame, so that it is connected by then.
            ::recv (peer, buffer, sizeof (buffer), 0);
            // 100 bytes above the limit; the content does not matter, since the size alone must
            // close the channel.
            const Bytes overlong (Platform::maxLocalPacketBytes + 100, 2);
            ::send (peer, overlong.data(), overlong.size(), MSG_NOSIGNAL);
        }
        char byte;
        ::recv (peer, &byte, 1, 0); // until the client closes
        ::close (peer);
    });

    std::mutex mutex;
    juce::StringArray lines;
    std::atomic<int> disconnects { 0 };
    KnobLocalClient client (nullptr, [&] { ++disconnects; },
                            [&] (const juce::String& line) {
                                std::lock_guard lock (mutex);
                                lines.add (line);
                            },
                            2000, 0);
    juce::String error;
    ASSERT_TRUE (client.connect (error)) << error;
    // The server holds the overlong packet back until this frame arrives, so the test has to send
    // something first.
    const auto frame = frameOf (LocalFrame::L_REQ_TARGET, 0, 1);
    ASSERT_TRUE (client.send (frame.data(), frame.size()));
    EXPECT_TRUE (waitUntil ([&] { return disconnects.load() == 1; }));
    {
        // The inner block gives the mutex back before close, so a log line written while closing
        // could not block on it.
        std::lock_guard lock (mutex);
        EXPECT_EQ (lines.joinIntoString ("\n"), malformedLine);
    }
    // Before the join: the server's last receive returns only when the client's end is closed, so
    // joining first could wait forever.
    client.close();
    server.join();
    ::close (listener);
}
} // namespace
} // namespace RezovErizo
