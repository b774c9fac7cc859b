/*
 * Checks the client side of the knob's WebSocket link at three levels: handshake helpers on plain
 * byte strings, frame handling over a loopback TCP pair, and a whole session with a Node server.
 * In the loopback tests one thread holds both ends. Bytes written by the knob end are read from
 * ws.socket into ws.receiveBuffer, then processWebSocketInput cuts them into frames and hands
 * messages to ws.onMessage. The other way, sendWebSocketFrame writes and the knob end parses and
 * unmasks. Frames reach the knob end in the order they were sent, so a test must read earlier ones
 * before it can check a later one.
 */
#include "knob/link/knob_web_socket.h"
#include "platform/sha1.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace RezovErizo;

namespace
{
// Limits a single wait in milliseconds, not a whole test: the read loops start a new wait on each
// pass. A passing wait returns as soon as data is there, so the size costs nothing.
constexpr int hangGuardMs = 10000;

std::vector<uint8_t> bytesOf (const std::string& text)
{
    return { text.begin(), text.end() };
}

// Group size 0 leaves out the spaces between bytes, so the result can be compared directly with
// the lower-case digests below.
std::string hexOf (const unsigned char* data, size_t size)
{
    return juce::String::toHexString (data, static_cast<int> (size), 0).toStdString();
}

/** A frame as a knob would send it: unmasked, FIN set unless told otherwise. */
std::vector<uint8_t> serverFrame (uint8_t opcode, const std::string& payload, bool fin = true)
{
    // FIN is the top bit and the opcode sits in the low bits: a ping (9) gives 0x89, or 0x09 with
    // fin false.
    std::vector<uint8_t> frame { static_cast<uint8_t> ((fin ? 0x80 : 0) | opcode) };
    // Lengths up to 125 fit in the second byte. Longer ones put 126 there and the length in two
    // bytes, high byte first: 200 becomes 126, 0, 200. There is no 64-bit form, so payloads must
    // stay below 65536.
    if (payload.size() <= 125)
    {
        frame.push_back (static_cast<uint8_t> (payload.size()));
    }
    else
    {
        frame.push_back (126);
        frame.push_back (static_cast<uint8_t> (payload.size() >> 8));
        frame.push_back (static_cast<uint8_t> (payload.size() & 0xFF));
    }
    frame.insert (frame.end(), payload.begin(), payload.end());
    return frame;
}

// One frame as the knob end read it. The first two bytes stay raw so that tests can check FIN,
// opcode, mask bit and length code, while the payload is already unmasked. If complete is false,
// reading broke off and only the fields read until then are filled.
struct ClientFrame
{
    uint8_t first = 0;
    uint8_t second = 0;
    uint8_t mask[4] {};
    std::string payload;
    bool complete = false;
};

/** A client connected over loopback TCP to a socket this test holds as the knob. */
class WebSocketOverLoopback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, so parallel runs don't collide; getBoundPort
        // then tells the client which one it was.
        ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));
        ws.socket = std::make_unique<juce::StreamingSocket>();
        // The system completes the connection while it waits in the listener's queue, so connect
        // can return before the accept below and one thread can do both.
        ASSERT_TRUE (ws.socket->connect ("127.0.0.1", listener.getBoundPort(), hangGuardMs));
        knob.reset (listener.waitForNextConnection());
        ASSERT_NE (knob, nullptr);
        // Puts ws straight into the open state without a handshake. The null and zeros mean that
        // no response bytes, and so no early frame data, are passed on.
        markWebSocketOpen (ws, nullptr, 0, 0);
        // Copies the bytes by length, so a message may hold zeros and stays valid after the
        // receive buffer changes.
        ws.onMessage = [this] (const uint8_t* data, size_t length) { messages.emplace_back (reinterpret_cast<const char*> (data), length); };
    }

    void knobSends (const std::vector<uint8_t>& bytes)
    {
        // A failed ASSERT in a helper leaves only the helper; the calling test goes on to its next
        // line.
        ASSERT_EQ (knob->write (bytes.data(), static_cast<int> (bytes.size())), static_cast<int> (bytes.size()));
    }

    /** Reads what has arrived (waiting for the first byte) and takes the whole frames. */
    bool clientReads (size_t expected)
    {
        // TCP may deliver one write in several pieces, so this loops until the expected count is
        // in. A timeout or an ended connection stops it early, and what did arrive is still
        // processed. The result is that of processWebSocketInput, which the tests expect to be
        // false once the connection was closed.
        size_t got = 0;
        while (got < expected)
        {
            if (ws.socket->waitUntilReady (true, hangGuardMs) != 1)
                break;
            uint8_t chunk[1040];
            // The false makes read return with what is there instead of waiting for the whole
            // chunk to fill.
            const int n = ws.socket->read (chunk, sizeof (chunk), false);
            if (n <= 0)
                break;
            ws.receiveBuffer.insert (ws.receiveBuffer.end(), chunk, chunk + n);
            got += static_cast<size_t> (n);
        }
        return processWebSocketInput (ws);
    }

    // Returns true only when all the bytes came. A timeout, an error or the end of the connection
    // gives false, and out may then be partly written.
    bool knobReadsExactly (uint8_t* out, size_t size)
    {
        size_t got = 0;
        while (got < size)
        {
            if (knob->waitUntilReady (true, hangGuardMs) != 1)
                return false;
            const int n = knob->read (out + got, static_cast<int> (size - got), false);
            if (n <= 0)
                return false;
            got += static_cast<size_t> (n);
        }
        return true;
    }

    // Parses the client's frame in wire order: two header bytes, an optional 16-bit length, four
    // mask bytes, payload. The mask is read without looking at the mask bit, so tests that care
    // check the top bit of second themselves.
    ClientFrame knobReadsFrame()
    {
        ClientFrame frame;
        uint8_t header[2];
        if (! knobReadsExactly (header, 2))
            return frame;
        frame.first = header[0];
        frame.second = header[1];
        size_t length = header[1] & 0x7F;
        if (length == 126)
        {
            uint8_t extended[2];
            if (! knobReadsExactly (extended, 2))
                return frame;
            // High byte first: 0x01 0x00 gives 256, the longest payload the sender tests use.
            length = (static_cast<size_t> (extended[0]) << 8) | extended[1];
        }
        if (! knobReadsExactly (frame.mask, 4))
            return frame;
        std::vector<uint8_t> payload (length);
        if (length > 0 && ! knobReadsExactly (payload.data(), length))
            return frame;
        // XOR with the same mask restores the text. The mask repeats every four bytes, so payload
        // byte 5 uses mask[1].
        for (size_t i = 0; i < length; ++i)
            frame.payload.push_back (static_cast<char> (payload[i] ^ frame.mask[i % 4]));
        frame.complete = true;
        return frame;
    }

    /** The connection ends from the client's side: an empty close frame, then the end. */
    void expectClientClosedWithEmptyClose()
    {
        // Any pong or message the client sent earlier must have been read by the knob end before
        // this call, because the next frame it reads has to be the close.
        EXPECT_FALSE (ws.open.load());
        EXPECT_EQ (ws.descriptor, -1);
        const ClientFrame close = knobReadsFrame();
        ASSERT_TRUE (close.complete);
        // 0x88 is FIN with opcode 8, close; 0x80 below is the mask bit with length 0, so even an
        // empty frame carries its mask.
        EXPECT_EQ (close.first, 0x88);
        EXPECT_EQ (close.second, 0x80);
        uint8_t more;
        EXPECT_FALSE (knobReadsExactly (&more, 1)) << "the connection should have ended";
    }

    // Stays open for the whole test, so a test can connect again on the same port after a
    // connection was closed.
    juce::StreamingSocket listener;
    std::unique_ptr<juce::StreamingSocket> knob;
    KnobWebSocket ws;
    std::vector<std::string> messages;
};
} // namespace

TEST (KnobWebSocketHandshake, Sha1PassesTheStandardsVectors)
{
    struct Case { std::string input; const char* digest; };
    // The 56-character input leaves no room in its 64-byte block for the padding and length, which
    // forces a second block. The million letters run through many blocks.
    const Case cases[] = {
        { "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { std::string (1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
    };
    for (const auto& c : cases)
    {
        unsigned char digest[20];
        ASSERT_TRUE (Platform::sha1 (c.input.data(), c.input.size(), digest));
        // Only the first 20 characters are shown on failure, which keeps the million-letter case
        // readable.
        EXPECT_EQ (hexOf (digest, 20), c.digest) << c.input.substr (0, 20);
    }
}

TEST (KnobWebSocketHandshake, TheSampleKeyGivesTheKnownAcceptAndFreshKeysDiffer)
{
    // This pair is the worked example of the WebSocket standard, so it checks the accept
    // calculation against a value computed elsewhere.
    EXPECT_EQ (webSocketAcceptFor ("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    std::string a, b;
    ASSERT_TRUE (makeWebSocketKey (a));
    ASSERT_TRUE (makeWebSocketKey (b));
    // 16 bytes are five groups of three and one left over: six groups of four Base64 characters
    // make 24, the last ending in "==".
    EXPECT_EQ (a.size(), 24u);
    EXPECT_EQ (a.substr (22), "==");
    EXPECT_NE (a, b);
    juce::MemoryOutputStream decoded;
    EXPECT_TRUE (juce::Base64::convertFromBase64 (decoded, a));
    EXPECT_EQ (decoded.getDataSize(), 16u);
}

TEST (KnobWebSocketHandshake, TheRequestBytesAreExact)
{
    KnobCarrier::Endpoint endpoint;
    // Both host and address are set, yet the expected Host line holds the address, so the address
    // takes precedence. The path is left as constructed and comes out as /knob.
    std::strcpy (endpoint.host, "velko-knob-a1b2c3.local");
    std::strcpy (endpoint.address, "10.77.0.2");
    endpoint.port = 7000;
    char request[webSocketRequestCapacity];
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string expected = "GET /knob HTTP/1.1\r\nHost: 10.77.0.2:7000\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The returned length leaves out the terminating zero, but the buffer must have one, since the
    // next line reads it as a C string.
    ASSERT_EQ (buildHandshakeRequest (endpoint, key, request, sizeof (request)), expected.size());
    EXPECT_EQ (std::string (request), expected);
    EXPECT_EQ (expected.size(), 115 + 5 + 9 + 4 + 24) << "115 fixed characters, then path, host, port and key";

    // With no address the Host line falls back to the host name, and an empty path gives /knob.
    endpoint.address[0] = 0;
    endpoint.path[0] = 0;
    ASSERT_GT (buildHandshakeRequest (endpoint, key, request, sizeof (request)), 0u);
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // request and ignores the rest.
    EXPECT_TRUE (std::string (request).rfind ("GET /knob HTTP/1.1\r\nHost: velko-knob-a1b2c3.local:7000\r\n", 0) == 0);

    // A path without a leading slash is refused with length 0 rather than repaired.
    std::strcpy (endpoint.path, "knob");
    EXPECT_EQ (buildHandshakeRequest (endpoint, key, request, sizeof (request)), 0u);
    std::strcpy (endpoint.path, "/knob");
    // The host name has 23 characters against 9 for the address, so this request needs 157 + 14 =
    // 171 characters while the capacity given is 167. It must be refused whole, not cut short.
    EXPECT_EQ (buildHandshakeRequest (endpoint, key, request, expected.size() + 10), 0u) << "no room for the longer host";
}

TEST (KnobWebSocketHandshake, TheResponseCheckReadsStatusHeadersAndAccept)
{
    const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    const std::string good = "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
                             "sec-websocket-accept: " + accept + "\r\n\r\n";
    struct Case { const char* what; std::string response; int result; };
    // The faults rank differently. A status other than 101 gives handshakeNotSwitching even with
    // no upgrade headers. A space before the colon makes the header count as absent, which is
    // handshakeBadAccept for the accept header but handshakeMalformed for Upgrade. The wrong
    // accept lacks just the final "=", so a matching prefix is not enough.
    const Case cases[] = {
        { "101 with mixed-case headers", good, handshakeAccepted },
        { "HTTP/1.0 and tabs around the value", "HTTP/1.0 101 x\r\nUpgrade:\twebsocket \r\nConnection: upgrade\r\nSec-WebSocket-Accept: \t" + accept + "\t\r\n\r\n", handshakeAccepted },
        { "status 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", handshakeNotSwitching },
        { "wrong accept", "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo\r\n\r\n", handshakeBadAccept },
        { "missing accept", "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", handshakeBadAccept },
        { "space before the colon", "HTTP/1.1 101 S\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept : " + accept + "\r\n\r\n", handshakeBadAccept },
        { "space before the colon of Upgrade", "HTTP/1.1 101 S\r\nUpgrade : websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n", handshakeMalformed },
        { "no upgrade token", "HTTP/1.1 101 S\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n", handshakeMalformed },
        { "HTTP/2", "HTTP/2 101\r\nUpgrade: websocket\r\n\r\n", handshakeMalformed },
        { "short status line", "HTTP/1.1 101\r\n\r\n", handshakeMalformed },
        { "letters for a status", "HTTP/1.1 1o1 Switching\r\n\r\n", handshakeMalformed },
        { "empty line first", "\r\n\r\nHTTP/1.1 101 S\r\n", handshakeMalformed },
        { "no empty line yet", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", handshakeIncomplete },
        { "three bytes", "HTT", handshakeIncomplete },
    };
    for (const auto& c : cases)
    {
        // Starts at a value no case expects, so the check for 0 below shows that an incomplete
        // response really sets it.
        size_t headerLength = 99;
        const auto bytes = bytesOf (c.response);
        EXPECT_EQ (checkHandshakeResponse (bytes.data(), bytes.size(), accept.c_str(), headerLength), c.result) << c.what;
        if (c.result == handshakeIncomplete)
            EXPECT_EQ (headerLength, 0u) << c.what;
    }

    // The first frame can arrive in the same read as the response. headerLength must stop at
    // good.size(), three bytes before the end, or the frame's start would be lost. The escape \x01
    // ends before the x because x is no hex digit.
    const auto withFrame = bytesOf (good + "\x82\x01x");
    size_t headerLength = 0;
    EXPECT_EQ (checkHandshakeResponse (withFrame.data(), withFrame.size(), accept.c_str(), headerLength), handshakeAccepted);
    EXPECT_EQ (headerLength, good.size());
    // No input at all is malformed, unlike the three bytes "HTT" above, which may still grow into
    // a response.
    EXPECT_EQ (checkHandshakeResponse (nullptr, 0, accept.c_str(), headerLength), handshakeMalformed);
}

TEST (KnobWebSocketHandshake, HeaderValuesAreFoundByWholeNameAndTrimmed)
{
    // X-Upgrade and UpgradeX contain the name but must not match. Of the two real Upgrade lines
    // the first wins, names match in any case, and the last line is found although no line end
    // follows it.
    const std::string block = "X-Upgrade: no\r\nUpgradeX: no\r\nupgrade:  websocket \r\nUpgrade: second\r\nLast: end";
    size_t length = 0;
    const char* value = findHeaderValue (block.data(), block.size(), "Upgrade", length);
    ASSERT_NE (value, nullptr);
    EXPECT_EQ (std::string (value, length), "websocket");
    value = findHeaderValue (block.data(), block.size(), "last", length);
    ASSERT_NE (value, nullptr);
    EXPECT_EQ (std::string (value, length), "end");
    EXPECT_EQ (findHeaderValue (block.data(), block.size(), "Connection", length), nullptr);

    EXPECT_TRUE (headerHasToken ("keep-alive, Upgrade", 19, "upgrade"));
    EXPECT_FALSE (headerHasToken ("upgr", 4, "upgrade"));
    // A null value is accepted and has no tokens, so the result for a header that was not found
    // can be passed on without a check of its own.
    EXPECT_FALSE (headerHasToken (nullptr, 0, "upgrade"));
    // Unlike the token search, this comparison minds upper and lower case, which matters for a
    // Base64 accept value.
    EXPECT_TRUE (headerEquals ("abc", 3, "abc"));
    EXPECT_FALSE (headerEquals ("abc", 3, "ABC"));
    // Only the first three characters belong to the value, so "abc" is compared with "abcd" and
    // must differ even though the memory behind it matches.
    EXPECT_FALSE (headerEquals ("abcd", 3, "abcd"));
}

TEST_F (WebSocketOverLoopback, TheSenderUsesTheRightLengthFormAndAFreshMaskEveryFrame)
{
    // 125 is the last length that fits the second byte, 126 the first that needs the 16-bit form,
    // and 256 the longest the sender takes.
    for (size_t length : { size_t (0), size_t (1), size_t (125), size_t (126), size_t (256) })
    {
        std::string payload;
        for (size_t i = 0; i < length; ++i)
            payload.push_back (static_cast<char> ('a' + i % 26));
        ASSERT_TRUE (sendWebSocketFrame (ws, WebSocketOpcode::binary, reinterpret_cast<const uint8_t*> (payload.data()), length));
        const ClientFrame frame = knobReadsFrame();
        ASSERT_TRUE (frame.complete);
        EXPECT_EQ (frame.first, 0x82);
        // 0xFE is the mask bit plus the length code 126, so lengths 126 and 256 give the same
        // second byte; length 1 gives 0x81.
        EXPECT_EQ (frame.second, length <= 125 ? 0x80 | length : 0xFE) << length;
        EXPECT_EQ (frame.payload, payload);
    }

    std::set<std::string> masks;
    const uint8_t byte = 7;
    for (int i = 0; i < 32; ++i)
    {
        ASSERT_TRUE (sendWebSocketFrame (ws, WebSocketOpcode::binary, &byte, 1));
        const ClientFrame frame = knobReadsFrame();
        ASSERT_TRUE (frame.complete);
        masks.insert (std::string (reinterpret_cast<const char*> (frame.mask), 4));
    }
    // 32 masks form 496 pairs. Were they drawn at random from 2^32 values, two would be equal
    // about once in nine million runs.
    EXPECT_EQ (masks.size(), 32u);
}

TEST_F (WebSocketOverLoopback, TheSenderRefusesFramesOutsideItsRulesAndWritesNothing)
{
    const std::vector<uint8_t> big (257, 1);
    struct Case { const char* what; uint8_t opcode; const uint8_t* data; size_t length; };
    // Each case breaks one rule: at most 256 bytes of data, at most 125 in a control frame, a
    // close payload of nothing or at least a two-byte code, a known opcode, and no null data with
    // a length above 0.
    const Case cases[] = {
        { "257 bytes", WebSocketOpcode::binary, big.data(), 257 },
        { "126-byte ping", WebSocketOpcode::ping, big.data(), 126 },
        { "1-byte close", WebSocketOpcode::close, big.data(), 1 },
        { "opcode 3", 3, big.data(), 1 },
        { "opcode 11", 11, big.data(), 1 },
        { "no data", WebSocketOpcode::binary, nullptr, 4 },
    };
    for (const auto& c : cases)
        EXPECT_FALSE (sendWebSocketFrame (ws, c.opcode, c.data, c.length)) << c.what;
    // A refused frame is the caller's error only; the connection stays usable.
    EXPECT_TRUE (ws.open.load());

    // The next frame the knob sees is the one sent now: nothing of the refused ones went out.
    EXPECT_TRUE (sendWebSocketFrame (ws, WebSocketOpcode::ping, big.data(), 125));
    const ClientFrame frame = knobReadsFrame();
    EXPECT_EQ (frame.first, 0x89);
    EXPECT_EQ (frame.payload.size(), 125u);
}

TEST_F (WebSocketOverLoopback, FramesInOneReadArriveInOrderAndASplitFrameWhenComplete)
{
    std::vector<uint8_t> three;
    for (const char* text : { "one", "two", "three" })
    {
        const auto frame = serverFrame (WebSocketOpcode::binary, text);
        three.insert (three.end(), frame.begin(), frame.end());
    }
    // An empty text frame adds no message, yet it must be consumed and leave the connection open.
    const auto empty = serverFrame (WebSocketOpcode::text, "");
    three.insert (three.end(), empty.begin(), empty.end());
    knobSends (three);
    EXPECT_TRUE (clientReads (three.size()));
    EXPECT_EQ (messages, (std::vector<std::string> { "one", "two", "three" }));

    const std::string longText (200, 'k');
    const auto split = serverFrame (WebSocketOpcode::binary, longText);
    // The header is 0x82, 126, 0, 200. Cutting after three bytes ends inside the length itself, so
    // the client cannot yet know how much to wait for. The remaining 201 bytes complete the frame.
    knobSends ({ split.begin(), split.begin() + 3 });
    EXPECT_TRUE (clientReads (3));
    EXPECT_TRUE (ws.partialPending);
    EXPECT_EQ (ws.partialSize, 3u);
    knobSends ({ split.begin() + 3, split.end() });
    EXPECT_TRUE (clientReads (split.size() - 3));
    // The three earlier messages are still in the list, so the long one is the fourth.
    ASSERT_EQ (messages.size(), 4u);
    EXPECT_EQ (messages[3], longText);
    EXPECT_FALSE (ws.partialPending);
    EXPECT_TRUE (ws.receiveBuffer.empty());
}

TEST_F (WebSocketOverLoopback, TwoPingsGetOnePongWithTheSecondPayload)
{
    // Both pings reach the client in one call, so the answer has to wait until the input is worked
    // through, and the later payload replaces the earlier. The incoming pong needs no answer and
    // gives no message.
    auto bytes = serverFrame (WebSocketOpcode::ping, "first");
    const auto second = serverFrame (WebSocketOpcode::ping, "second");
    const auto pong = serverFrame (WebSocketOpcode::pong, "ignored");
    bytes.insert (bytes.end(), second.begin(), second.end());
    bytes.insert (bytes.end(), pong.begin(), pong.end());
    knobSends (bytes);
    EXPECT_TRUE (clientReads (bytes.size()));
    EXPECT_TRUE (messages.empty());

    const ClientFrame answer = knobReadsFrame();
    ASSERT_TRUE (answer.complete);
    EXPECT_EQ (answer.first, 0x8A);
    EXPECT_EQ (answer.payload, "second");

    // Only one pong: the next frame the knob sees is this one.
    const uint8_t marker = 'm';
    // A second pong would show up here as 0x8A. Sending a marker finds it without having to wait
    // out a period of silence.
    ASSERT_TRUE (sendWebSocketFrame (ws, WebSocketOpcode::binary, &marker, 1));
    EXPECT_EQ (knobReadsFrame().first, 0x82);
}

TEST_F (WebSocketOverLoopback, AKnobsCloseIsAnsweredWithAnEmptyCloseAndEndsTheConnection)
{
    auto bytes = serverFrame (WebSocketOpcode::binary, "before");
    // The payload is the close code 1000, 0x03E8 with the high byte first. The client's answer
    // does not repeat it.
    const auto close = serverFrame (WebSocketOpcode::close, std::string ("\x03\xE8", 2));
    const auto after = serverFrame (WebSocketOpcode::binary, "after");
    bytes.insert (bytes.end(), close.begin(), close.end());
    bytes.insert (bytes.end(), after.begin(), after.end());
    knobSends (bytes);
    EXPECT_FALSE (clientReads (bytes.size()));
    // The third frame was already in the buffer when the close was handled, and it must still not
    // be delivered.
    EXPECT_EQ (messages, (std::vector<std::string> { "before" }));
    expectClientClosedWithEmptyClose();

    closeWebSocket (ws); // harmless again
    // A send on the closed connection reports false instead of using the socket.
    EXPECT_FALSE (sendWebSocketFrame (ws, WebSocketOpcode::binary, reinterpret_cast<const uint8_t*> ("x"), 1));
}

TEST_F (WebSocketOverLoopback, EveryMalformedFrameClosesTheConnection)
{
    // Each case on a connection of its own, built the way SetUp builds it.
    struct Case { const char* what; std::vector<uint8_t> bytes; };
    // Complete and consistent, but 100 fits the short form, so the 16-bit form is rejected.
    std::vector<uint8_t> length100 { 0x82, 126, 0, 100 };
    length100.insert (length100.end(), 100, 'x');
    // 0x012C is 300. Only the header is sent, so the client must reject the length at once rather
    // than wait for a payload.
    std::vector<uint8_t> length300 { 0x82, 126, 0x01, 0x2C };
    std::vector<uint8_t> longForm { 0x82, 127, 0, 0, 0, 0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o' };
    // The first bytes add one bit each to a binary frame's 0x82: 0x40 for RSV1 gives 0xC2, 0x10
    // for RSV3 gives 0x92. In the masked case the second byte 0x81 is the mask bit with length 1.
    const Case cases[] = {
        { "masked", { 0x82, 0x81, 1, 2, 3, 4, 'x' } },
        { "RSV1", { 0xC2, 1, 'x' } },
        { "RSV3", { 0x92, 1, 'x' } },
        { "fragmented ping", serverFrame (WebSocketOpcode::ping, "p", false) },
        { "126-byte ping", serverFrame (WebSocketOpcode::ping, std::string (126, 'p')) },
        { "1-byte close", { 0x88, 1, 'x' } },
        { "opcode 3", { 0x83, 1, 'x' } },
        { "16-bit length 100", length100 },
        { "16-bit length 300", length300 },
        { "64-bit length", longForm },
    };
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        SCOPED_TRACE (cases[i].what);
        // The first case uses the connection from SetUp; the later ones need a new one because the
        // case before closed theirs.
        if (i > 0)
        {
            ws.socket = std::make_unique<juce::StreamingSocket>();
            ASSERT_TRUE (ws.socket->connect ("127.0.0.1", listener.getBoundPort(), hangGuardMs));
            knob.reset (listener.waitForNextConnection());
            ASSERT_NE (knob, nullptr);
            // Has to make the same ws usable again after a close, with nothing left over from the
            // previous case.
            markWebSocketOpen (ws, nullptr, 0, 0);
        }
        messages.clear();
        knobSends (cases[i].bytes);
        EXPECT_FALSE (clientReads (cases[i].bytes.size()));
        EXPECT_TRUE (messages.empty());
        expectClientClosedWithEmptyClose();
    }
}

TEST_F (WebSocketOverLoopback, AStalledPartialFrameOrTenSecondsOfSilenceClose)
{
    // The clocks are set back from now rather than waited out; the margins stay wide so
    // that a stalled test thread cannot cross a limit by itself.
    EXPECT_TRUE (checkWebSocketLiveness (ws));

    // The header promises 10 bytes and one follows, so three bytes stay pending as a partial
    // frame.
    knobSends ({ 0x82, 10, 'a' });
    EXPECT_TRUE (clientReads (3));
    ASSERT_TRUE (ws.partialPending);
    ws.partialSince = webSocketNow() - 500;
    EXPECT_TRUE (checkWebSocketLiveness (ws));

    // A partial frame that grows restarts its clock; one that stays put does not.
    ws.partialSince = webSocketNow() - 5000;
    // The pending bytes grow from 3 to 4, which must reset partialSince; the 5000 ms set before
    // would otherwise fail the check below.
    knobSends ({ 'b' });
    EXPECT_TRUE (clientReads (1));
    EXPECT_TRUE (checkWebSocketLiveness (ws));
    ws.partialSince = webSocketNow() - 5000;
    // Processing again without new bytes leaves the size at 4, so the clock must keep its old
    // start and the next check closes the connection.
    EXPECT_TRUE (processWebSocketInput (ws));
    EXPECT_FALSE (checkWebSocketLiveness (ws));
    expectClientClosedWithEmptyClose();
}

TEST_F (WebSocketOverLoopback, TenSecondsWithoutACompleteFrameClose)
{
    knobSends (serverFrame (WebSocketOpcode::ping, ""));
    // Set back before the client reads, so the check below can pass only if handling the ping
    // renews lastFrameAt.
    ws.lastFrameAt = webSocketNow() - 20000;
    EXPECT_TRUE (clientReads (2));
    // Takes the pong off the connection, or the close check at the end would read it in place of
    // the close frame.
    EXPECT_EQ (knobReadsFrame().first, 0x8A);
    EXPECT_TRUE (checkWebSocketLiveness (ws)) << "the ping counts as a complete frame";
    ws.lastFrameAt = webSocketNow() - 5000;
    EXPECT_TRUE (checkWebSocketLiveness (ws));
    // At least 10000 ms have passed when the check runs, so the limit itself must already count as
    // too long.
    ws.lastFrameAt = webSocketNow() - 10000;
    EXPECT_FALSE (checkWebSocketLiveness (ws));
    expectClientClosedWithEmptyClose();
    // On a closed connection the check keeps reporting false.
    EXPECT_FALSE (checkWebSocketLiveness (ws));
}

TEST_F (WebSocketOverLoopback, TheLocalAddressIsCaptured)
{
    captureLocalAddress (ws);
    EXPECT_EQ (ws.localFamily, 4);
    const uint8_t loopback[4] = { 127, 0, 0, 1 };
    EXPECT_EQ (std::memcmp (ws.localAddress, loopback, 4), 0);
    EXPECT_EQ (ws.localIfIndex, 0u);

    // After the close the family must read 0, so the 4 found before cannot pass for a current
    // address.
    closeWebSocket (ws);
    captureLocalAddress (ws);
    EXPECT_EQ (ws.localFamily, 0);
}

// Runs the same steps as a real client: connect, send the request, check the response, then
// exchange frames. The server prints its port as its first line and a line about the close later,
// and both are read from its output.
TEST (KnobWebSocketAgainstNodeWs, HandshakeEchoPingAndCloseWithARealServer)
{
    ::setenv ("NODE_PATH", "/usr/share/nodejs", 1);
    juce::ChildProcess server;
    ASSERT_TRUE (server.start (juce::StringArray { "node", WS_ECHO_SERVER_SCRIPT }, juce::ChildProcess::wantStdOut));
    // Kills the server on every way out, including the early return of a failed ASSERT. It is
    // declared after server, so it is destroyed first, while the process object still exists.
    struct EndsServer { juce::ChildProcess& process; ~EndsServer() { process.kill(); } } endsServer { server };
    // Reads one byte at a time so that nothing of a following line is swallowed. It waits for a
    // line end or the end of the output and has no time limit of its own.
    const auto readLine = [&server] {
        std::string line;
        char c = 0;
        while (server.readProcessOutput (&c, 1) == 1 && c != '\n')
            line.push_back (c);
        return line;
    };
    const std::string portText = readLine();
    // atoi gives 0 for text that is no number, so an error message in place of the port fails the
    // next check and is shown.
    const int port = std::atoi (portText.c_str());
    ASSERT_GT (port, 0) << "the server did not start: " << portText;

    KnobWebSocket ws;
    std::vector<std::string> messages;
    ws.onMessage = [&messages] (const uint8_t* data, size_t length) { messages.emplace_back (reinterpret_cast<const char*> (data), length); };
    ws.socket = std::make_unique<juce::StreamingSocket>();
    ASSERT_TRUE (ws.socket->connect ("127.0.0.1", port, hangGuardMs));

    KnobCarrier::Endpoint endpoint;
    std::strcpy (endpoint.address, "127.0.0.1");
    endpoint.port = static_cast<uint16_t> (port);
    std::string key;
    ASSERT_TRUE (makeWebSocketKey (key));
    char request[webSocketRequestCapacity];
    const size_t requestLength = buildHandshakeRequest (endpoint, key, request, sizeof (request));
    ASSERT_EQ (ws.socket->write (request, static_cast<int> (requestLength)), static_cast<int> (requestLength));

    // Collects all the pieces and checks them from the start each time, since the empty line that
    // ends the header may come in a later read.
    std::vector<uint8_t> response;
    size_t headerLength = 0;
    int result = handshakeIncomplete;
    const std::string accept = webSocketAcceptFor (key);
    while (result == handshakeIncomplete && ws.socket->waitUntilReady (true, hangGuardMs) == 1)
    {
        uint8_t chunk[512];
        const int n = ws.socket->read (chunk, sizeof (chunk), false);
        if (n <= 0)
            break;
        response.insert (response.end(), chunk, chunk + n);
        result = checkHandshakeResponse (response.data(), response.size(), accept.c_str(), headerLength);
    }
    ASSERT_EQ (result, handshakeAccepted) << std::string (response.begin(), response.end());
    // Gets the whole response with the header's length, so frame bytes that came in the same read
    // can be told apart from the header.
    markWebSocketOpen (ws, response.data(), response.size(), headerLength);

    // Stops at the wanted count, on a close, or after a silent wait, and does not say which, so
    // the callers check the messages or ws.open afterwards.
    const auto readUntil = [&ws, &messages] (size_t count) {
        while (messages.size() < count && ws.open.load() && ws.socket->waitUntilReady (true, hangGuardMs) == 1)
        {
            uint8_t chunk[1040];
            const int n = ws.socket->read (chunk, sizeof (chunk), false);
            if (n <= 0)
                break;
            ws.receiveBuffer.insert (ws.receiveBuffer.end(), chunk, chunk + n);
            processWebSocketInput (ws);
        }
    };
    const auto sendText = [&ws] (const std::string& text) {
        return sendWebSocketFrame (ws, WebSocketOpcode::binary, reinterpret_cast<const uint8_t*> (text.data()), text.size());
    };

    ASSERT_TRUE (sendText (std::string ("\x01\x02knob", 6)));
    // 256 bytes need the 16-bit length form, here checked against another implementation.
    ASSERT_TRUE (sendText (std::string (256, 'z')));
    readUntil (2);
    ASSERT_EQ (messages.size(), 2u);
    EXPECT_EQ (messages[0], std::string ("\x01\x02knob", 6));
    EXPECT_EQ (messages[1], std::string (256, 'z'));

    ASSERT_TRUE (sendText ("ping-me"));
    readUntil (3);
    ASSERT_EQ (messages.size(), 3u);
    EXPECT_EQ (messages[2], "pong:knob-ping");

    ASSERT_TRUE (sendText ("close-me"));
    // A fourth message is not expected; the loop has to end because the server's close sets
    // ws.open to false.
    readUntil (4);
    EXPECT_FALSE (ws.open.load());
    EXPECT_EQ (messages.size(), 3u);
    // 1005 is the code reported locally when a close frame carried none; it is not sent on the
    // wire.
    EXPECT_EQ (readLine(), "closed 1005") << "the client answers a close with an empty close frame";
}
