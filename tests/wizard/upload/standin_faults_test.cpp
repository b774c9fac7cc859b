// The stand-in service's handling of request bodies, driven by a raw socket so that the
// test decides what the client sends: a client that asks "Expect: 100-continue", and
// clients that go away mid-body, whose bytes the resumable store keeps.

#include "support/standin_service.h"
#include "support/wait_until.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo::Testing;

// The store serves the files below this route, and the PUT path names one of them.
constexpr const char* filesPath = "/api/measurements/m1/files";
constexpr const char* putPath = "/api/measurements/m1/files/take.wav";

/** One raw connection to the stand-in. */
class RawClient
{
public:
    // The result is kept in a member because gtest's fatal assertions cannot be used in a
    // constructor. Each test asserts on it before relying on the connection.
    explicit RawClient (int port) { connected = socket.connect ("127.0.0.1", port, 10000); }

    // A socket may take fewer bytes than offered or report an error as a negative count, so only
    // the full length counts as sent.
    bool send (const std::string& bytes)
    {
        return socket.write (bytes.data(), static_cast<int> (bytes.size())) == static_cast<int> (bytes.size());
    }

    /** What arrives until the text is seen, the peer closes, or 20 s pass. */
    std::string readUntil (const std::string& text)
    {
        std::string received;
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        char buffer[4096];
        while (received.find (text) == std::string::npos && juce::Time::getMillisecondCounter() < deadline)
        {
            // Waits in slices of 200 ms so that the deadline is looked at again between them. A
            // negative answer is a socket error, and 0 means only that nothing has arrived yet.
            const auto ready = socket.waitUntilReady (true, 200);
            if (ready < 0)
                break;
            if (ready == 0)
                continue;
            // The false asks for whatever is there. A read that waited for a full buffer would
            // block on an answer shorter than 4096 bytes. No bytes after a ready signal means that
            // the peer has closed.
            const auto count = socket.read (buffer, sizeof (buffer), false);
            if (count <= 0)
                break;
            received.append (buffer, static_cast<size_t> (count));
        }
        // Returns what did arrive even when the text never came, so the callers have to look for
        // the text themselves.
        return received;
    }

    void close() { socket.close(); }

    bool connected = false;

private:
    juce::StreamingSocket socket;
};

// The length is what the head announces, and the caller may send fewer bytes to produce a cut. The
// total is fixed at 10000, more than any test here sends, so the file is never complete. Each
// extra line must bring its own line end, because the last one written here closes the head.
std::string putHead (std::size_t length, std::size_t offset, const std::string& extraLines)
{
    return std::string ("PUT ") + putPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/gzip\r\n"
           + "Content-Length: " + std::to_string (length) + "\r\nX-Upload-Offset: " + std::to_string (offset)
           + "\r\nX-Upload-Length: 10000\r\nX-Content-SHA256: " + std::string (64, 'a') + "\r\n" + extraLines + "\r\n";
}

class StandinFaultsTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // Fatal, since the tests ask the service for its port and cannot connect without it.
        ASSERT_TRUE (standin.start());
        store.serve (standin, { "take.wav" });
    }

    StandinService standin;
    StandinResumableStore store { filesPath };
};

TEST_F (StandinFaultsTest, AClientThatAsksToContinueIsToldToAtOnce)
{
    RawClient client (standin.port());
    ASSERT_TRUE (client.connected);
    const std::string body (4000, 'x');
    // Only the head goes out. A service that waited for the body before it answered would leave
    // the client waiting until its 20 seconds ran out.
    ASSERT_TRUE (client.send (putHead (body.size(), 0, "Expect: 100-continue\r\n")));
    // Searching backwards from position 0 can only match at the start, so this says that the
    // interim answer comes first.
    EXPECT_EQ (client.readUntil ("\r\n\r\n").rfind ("HTTP/1.1 100", 0), 0u);
    ASSERT_TRUE (client.send (body));
    EXPECT_NE (client.readUntil ("}").find (R"({"complete": false})"), std::string::npos);
    EXPECT_EQ (store.stored ("take.wav"), body);
}

TEST_F (StandinFaultsTest, TheBytesBeforeACutAreKeptWhenTheOffsetWasRight)
{
    struct Case
    {
        const char* name;
        std::size_t offset; // announced
        std::size_t kept;   // of the 2500 sent
    };
    const Case cases[] = {
        { "right offset", 0, 2500 },
        { "wrong offset", 100, 0 },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // With nothing stored, 0 is the right offset and 100 is a wrong one, whatever the previous
        // case left behind.
        store.drop ("take.wav");
        standin.clearRequests();
        RawClient client (standin.port());
        ASSERT_TRUE (client.connected);
        // Announces 8000 bytes and sends 2500, then closes, so the service sees the body end 5500
        // bytes early.
        ASSERT_TRUE (client.send (putHead (8000, entry.offset, {}) + std::string (2500, 'y')));
        client.close();
        ASSERT_TRUE (waitUntil ([&] { return standin.requestCount ("PUT", putPath) == 1; }));
        const auto put = standin.requests ("PUT", putPath)[0];
        EXPECT_TRUE (put.bodyCut);
        EXPECT_EQ (put.body.size(), 2500u);
        // The service keeps the bytes after it has logged the request.
        EXPECT_TRUE (waitUntil ([&] { return store.stored ("take.wav").size() == entry.kept; }))
            << store.stored ("take.wav").size() << " bytes kept";
        EXPECT_FALSE (store.isComplete ("take.wav"));
    }
}

TEST_F (StandinFaultsTest, ABodyFaultTakesItsBytesThenDropsOrHoldsTheConnection)
{
    const std::pair<const char*, StandinBodyFault> cases[] = {
        { "cut", StandinBodyFault::cutAfter (1000) },
        { "stall", StandinBodyFault::stallAfter (1000) },
    };
    // Both faults take 1000 of the 3000 bytes. They differ in what follows: the cut drops the
    // connection by itself, the stall keeps it open until it is released.
    for (const auto& [name, fault] : cases)
    {
        SCOPED_TRACE (name);
        store.drop ("take.wav");
        standin.clearRequests();
        // The list holds one fault, which the first request uses up. That is why the second
        // request below is read in full.
        standin.faultBodies ("PUT", putPath, { fault });
        RawClient client (standin.port());
        ASSERT_TRUE (client.connected);
        ASSERT_TRUE (client.send (putHead (3000, 0, {}) + std::string (3000, 'z')));
        ASSERT_TRUE (waitUntil ([&] { return store.stored ("take.wav").size() == 1000; }));
        // Without the release the client would sit in its read until the deadline, as a stalled
        // connection neither answers nor closes.
        if (fault.kind == StandinBodyFault::Kind::stall)
            standin.releaseHangs(); // held until now; then dropped like a cut
        const auto answer = client.readUntil ("}");
        EXPECT_EQ (answer.find ("complete"), std::string::npos) << answer; // no answer reaches the client
        // The next request of the route is read whole again.
        RawClient next (standin.port());
        // Continues at offset 1000, exactly where the fault stopped, so the store ends with 1000 +
        // 500 = 1500 bytes, still short of the announced 10000.
        ASSERT_TRUE (next.send (putHead (500, 1000, {}) + std::string (500, 'w')));
        EXPECT_NE (next.readUntil ("}").find (R"({"complete": false})"), std::string::npos);
        EXPECT_EQ (store.stored ("take.wav").size(), 1500u);
    }
}
} // namespace
