// The Wi-Fi carrier driven through its slots, with a scripted watcher and query in place
// of the network, and real WebSocket knobs on loopback: node's ws library for a well
// behaved knob, and a raw socket of this test for refusals, stalls and odd framing.
#include "knob/link/knob_web_socket.h"
#include "knob/link/knob_wifi_link.h"
#include "knob/link/knob_wifi_query.h"
#include "platform/host_clock.h"

#include "support/helper_process.h"
#include "support/knob_network_namespaces.h"
#include "support/wait_until.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace RezovErizo;
using RezovErizo::Testing::waitUntil;

namespace
{
using Bytes = std::vector<uint8_t>;

/** The clock main's loop passes to tick. */
int64_t monotonicMs()
{
    // Integer division drops the part below a millisecond, so two readings can differ from the
    // true interval by just under one millisecond.
    return static_cast<int64_t> (Platform::hostClockNanos() / 1000000u);
}

// Stands in for main's side of the carrier and turns each call into something a test can compare.
// The carrier calls it from its own threads while the test reads, so writers take the mutex and
// readers get copies, which stay valid whatever arrives next.
class RecordingSink : public OrskelSink
{
public:
    struct Local
    {
        uint8_t type;
        Bytes payload;
    };

    // Makes allocateLinkId return 0, the value the carrier takes as "no link id to be had". It is
    // atomic because the test sets it while the carrier's loop is already running.
    std::atomic<bool> refuseLinkIds { false };

    uint16_t allocateLinkId (int) override
    {
        if (refuseLinkIds)
            return 0;
        std::lock_guard guard (mutex);
        // The increment comes first, so the first id is 1 and 0 stays free to mean a refusal.
        return ++lastId;
    }
    void linkEdge (int carrier, uint16_t linkId, bool up) override
    {
        std::lock_guard guard (mutex);
        // Gives lines such as "up 1 7". Tests cut the link id out at fixed offsets, for instance
        // substr (5) after "up 1 ", which holds while the carrier number has one digit. Changing
        // the format means changing those offsets.
        edges.push_back ((up ? "up " : "down ") + std::to_string (carrier) + " " + std::to_string (linkId));
    }
    void received (int carrier, uint16_t linkId, const uint8_t* data, size_t length, uint8_t) override
    {
        std::lock_guard guard (mutex);
        // The payload is taken by length and not as a C string, so a zero byte inside a frame
        // would not cut the recorded line short.
        receivedLines.push_back (std::to_string (carrier) + " " + std::to_string (linkId) + " "
                                 + std::string (reinterpret_cast<const char*> (data), length));
    }
    void carrierNote (int, uint8_t, bool, uint16_t, const char*) override {}
    void sendLocal (uint8_t type, const uint8_t* payload, size_t length) override
    {
        std::lock_guard guard (mutex);
        // The bytes are copied during the call, so the record does not depend on how long the
        // caller keeps its buffer.
        locals.push_back ({ type, Bytes (payload, payload + length) });
    }
    void log (int, const char* text) override
    {
        std::lock_guard guard (mutex);
        logs.emplace_back (text);
    }

    // Returns the frames of one type in order of arrival. It takes the mutex itself, so a caller
    // must not hold it: std::mutex cannot be locked twice by one thread.
    std::vector<Local> localsOf (uint8_t type)
    {
        std::lock_guard guard (mutex);
        std::vector<Local> out;
        for (auto& local : locals)
            if (local.type == type)
                out.push_back (local);
        return out;
    }
    /** Dial results as "outcome order link". */
    std::vector<std::string> dialResults()
    {
        std::vector<std::string> out;
        // Byte 3 is the outcome; the order number and the link id are two bytes each, low byte
        // first. As the tests below pin them: 1 link up, 2 handshake refused, 3 dial failed, 4
        // held off for now, 5 knob not known, 6 nothing to dial. Link 0 goes with the outcomes
        // that brought no link.
        for (auto& local : localsOf (48))
            out.push_back (std::to_string (local.payload[3]) + " " + std::to_string (local.payload[4] | (local.payload[5] << 8))
                           + " " + std::to_string (local.payload[6] | (local.payload[7] << 8)));
        return out;
    }
    std::vector<std::string> allEdges()
    {
        std::lock_guard guard (mutex);
        return edges;
    }
    std::vector<std::string> allReceived()
    {
        std::lock_guard guard (mutex);
        return receivedLines;
    }
    // Matches a part of a line, so tests can check the telling words of a log entry without its
    // varying ends.
    bool logged (const std::string& part)
    {
        std::lock_guard guard (mutex);
        for (auto& line : logs)
            if (line.find (part) != std::string::npos)
                return true;
        return false;
    }

private:
    std::mutex mutex;
    uint16_t lastId = 0;
    std::vector<std::string> edges, receivedLines, logs;
    std::vector<Local> locals;
};

// A watcher that starts successfully and then reports nothing by itself. Tests call its public
// hooks directly, so events reach the carrier on the test's thread, as they would from a
// listener's thread.
class ScriptedWatcher : public KnobMdnsWatcher
{
public:
    explicit ScriptedWatcher (KnobWifiLinkTransport::Environment::Hooks h) : hooks (std::move (h)) {}
    bool start() override { return true; }
    void stop() override {}
    const char* name() const override { return "scripted"; }
    KnobWifiLinkTransport::Environment::Hooks hooks;
};

/** The network as the carrier's query sees it: the endpoints that answer, all heard on
    one local address. */
struct ScriptedNetwork
{
    // Guards answering and localAddress, which the test changes while the carrier's loop reads
    // them. The other fields the two threads share for counting and gating are atomics.
    std::mutex mutex;
    std::vector<KnobCarrier::Endpoint> answering;
    /** The one local address the query goes out from and hears on. */
    std::string localAddress = "10.9.0.1";
    // Raised at the end of the query callback, before the carrier has worked through what was
    // heard. A test that needs the result of a pass waits for its sighting frame instead.
    std::atomic<int> passes { 0 };
    /** Queries begun, each with the endpoints answering then, and how many sighting
        frames the carrier had sent when the latest began (none is sent during a query). */
    std::atomic<int> queriesBegun { 0 };
    std::atomic<size_t> framesAtLatestQuery { 0 };
    /** The sighting frames the carrier sent so far (the fixture's sink). */
    std::function<size_t()> framesSent;
    std::atomic<int> watchersMade { 0 };
    // Not owned here: the carrier holds the unique_ptr. The pointer must not be used once the
    // carrier has let its watcher go, and a restart puts a new one in its place.
    ScriptedWatcher* watcher = nullptr;
    /** While closed, the next query waits in the middle of its pass. */
    std::atomic<bool> gateClosed { false };
    // Lets a test know that the loop really is inside a query before it queues events. Without it
    // the events might be taken one by one as they come.
    std::atomic<bool> waitingAtGate { false };
    /** Passes the query may still run, or -1 for any number. */
    std::atomic<int> permits { -1 };

    // Both lambdas capture this object, so it must outlive the carrier that gets the environment.
    // The fixture keeps that by its member order and by dropping the carrier in TearDown.
    KnobWifiLinkTransport::Environment environment()
    {
        KnobWifiLinkTransport::Environment environment;
        environment.makeWatcher = [this] (KnobWifiLinkTransport::Environment::Hooks hooks) -> std::unique_ptr<KnobMdnsWatcher> {
            ++watchersMade;
            auto made = std::make_unique<ScriptedWatcher> (std::move (hooks));
            watcher = made.get();
            return made;
        };
        environment.query = [this] (KnobWifiLinkTransport& carrier) {
            while (gateClosed)
            {
                waitingAtGate = true;
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
            waitingAtGate = false;
            // The wait comes before the answers are copied, so a query held here sees whatever
            // set() has put in place by the time it is let go.
            while (permits.load() == 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            // With permits at 1 this query brings it to 0 and the following query waits above. The
            // value -1 passes both tests untouched, which is why it stands for any number.
            if (permits.load() > 0)
                --permits;
            std::vector<KnobCarrier::Endpoint> copy;
            std::string from;
            // Stored before queriesBegun goes up. A waiter that sees the count rise therefore
            // reads the frame count of that query or a later one, and not that of the query
            // before.
            framesAtLatestQuery = framesSent ? framesSent() : 0;
            {
                // The lock covers just the copying. The calls into the carrier below run without
                // it, so the test can go on changing the network while the carrier works.
                std::lock_guard guard (mutex);
                copy = answering;
                from = localAddress;
            }
            ++queriesBegun;
            // Names the address the query went out from before any answer is handed in. The
            // carrier counts a miss against a knob only if a query went out where that knob was
            // heard, so without this call silent knobs would keep their rows.
            carrier.noteQueriedInterface (from.c_str());
            for (auto& endpoint : copy)
                carrier.collectSafetyNetEndpoint (endpoint, from.c_str());
            ++passes;
            // Reports that the query went out, even when nobody answered. An empty network is thus
            // a pass with misses and not a pass without a query.
            return true;
        };
        return environment;
    }
    void goOutFrom (const std::string& address)
    {
        std::lock_guard guard (mutex);
        localAddress = address;
    }
    void set (std::vector<KnobCarrier::Endpoint> endpoints)
    {
        std::lock_guard guard (mutex);
        answering = std::move (endpoints);
    }
};

// All scripted knobs share the loopback address, so the name made from the six hex digits sets
// their rows apart and the port decides which server answers. The path keeps its default; tests
// that care about it change it afterwards.
KnobCarrier::Endpoint knobEndpoint (const char* hex, int port, uint8_t pairing = 0)
{
    KnobCarrier::Endpoint endpoint;
    std::snprintf (endpoint.host, sizeof (endpoint.host), "velko-knob-%s.local", hex);
    std::strcpy (endpoint.address, "127.0.0.1");
    endpoint.port = static_cast<uint16_t> (port);
    endpoint.proto = 2;
    endpoint.protoMax = 2;
    endpoint.pairing = pairing;
    return endpoint;
}

// Builds the eight bytes of a dial order. The knob id goes high byte first and the order number
// low byte first: order (0xA1B2C3, 300) gives A1 B2 C3 00 00 00 2C 01.
std::array<uint8_t, 8> order (uint32_t id, uint16_t number, uint8_t reason = 0, uint8_t bypass = 0)
{
    return { static_cast<uint8_t> (id >> 16), static_cast<uint8_t> (id >> 8), static_cast<uint8_t> (id), reason, bypass, 0,
             static_cast<uint8_t> (number & 0xFF), static_cast<uint8_t> (number >> 8) };
}

/** Node's ws knob of the client's own tests: echoes binary, closes on "close-me". */
class NodeKnob
{
public:
    NodeKnob()
    {
        ::setenv ("NODE_PATH", "/usr/share/nodejs", 1);
        // The child inherits this process's environment, which is why NODE_PATH is set before the
        // start.
        started = process.start (juce::StringArray { "node", WS_ECHO_SERVER_SCRIPT }, juce::ChildProcess::wantStdOut);
        std::string line;
        char c = 0;
        // Reads one byte at a time up to the newline, so the constructor returns as soon as the
        // script has printed its port. A larger read could wait for output that does not come. The
        // server is listening by then, and the caller can dial at once.
        while (started && process.readProcessOutput (&c, 1) == 1 && c != '\n')
            line.push_back (c);
        // If node did not start or printed nothing, the line is empty and the port becomes 0.
        // Tests that assert port > 0 then stop with a clear reason.
        port = std::atoi (line.c_str());
    }
    ~NodeKnob() { process.kill(); }
    juce::ChildProcess process;
    bool started = false;
    int port = 0;
};

/** A knob that this test scripts byte by byte: it takes one connection, reads the
    request and answers as told. */
class RawKnob
{
public:
    enum class Answer
    {
        // Sends a correct handshake response and no frame after it. The connection then stays open
        // and silent until one side ends it.
        accept,
        acceptInPieces,
        acceptWhenReleased,
        acceptWithFrame,
        acceptThenHalfFrame,
        acceptThenFlood,
        refuse,
        // Reads the request and writes nothing, so the client has to give up by its own time
        // limit.
        silent,
        overlong
    };

    explicit RawKnob (Answer a) : answer (a)
    {
        // Port 0 lets the system choose a free port, which is known only after this call. The
        // listener is open before the thread starts, so a client may connect as soon as the
        // constructor returns.
        listener.createListener (0, "127.0.0.1");
        port = listener.getBoundPort();
        // Started in the constructor's body, when all members exist. The thread uses done, mutex
        // and request, which are declared after it, so starting it in the initialiser list would
        // be too early.
        thread = std::thread ([this] { serve(); });
    }
    ~RawKnob()
    {
        done = true;
        // The thread may still be waiting for a connection that never came. Closing the listener
        // ends that wait; joining first could block for good.
        listener.close();
        if (thread.joinable())
            thread.join();
    }
    // Empty until the whole request header has been read, so call it after a sign that this has
    // happened, such as requestRead or the dial's result.
    std::string requestText()
    {
        std::lock_guard guard (mutex);
        return request;
    }
    std::atomic<bool> connected { false };
    // Set when the client closes after the answer was given. A client that leaves while the
    // request is still being read ends the thread without setting it.
    std::atomic<bool> peerClosed { false };
    /** acceptWhenReleased: the request was read; the answer waits for released. */
    std::atomic<bool> requestRead { false };
    std::atomic<bool> released { false };
    int port = 0;

private:
    void serve()
    {
        // The accepted socket belongs to this function, so it closes when serve returns. One
        // connection is taken in the knob's whole life; a later dial to the same port gets no
        // answer from it.
        std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());
        if (client == nullptr)
            return;
        connected = true;
        std::string text;
        char buffer[2048];
        while (! done && text.find ("\r\n\r\n") == std::string::npos)
        {
            // Waits at most 50 ms at a time, so the loop notices done soon and the destructor's
            // join stays short.
            if (client->waitUntilReady (true, 50) != 1)
                continue;
            const int n = client->read (buffer, sizeof (buffer), false);
            if (n <= 0)
                return;
            text.append (buffer, static_cast<size_t> (n));
        }
        {
            std::lock_guard guard (mutex);
            request = text;
        }
        requestRead = true;
        const auto keyAt = text.find ("Sec-WebSocket-Key: ");
        // The header name with its colon and space is 19 characters, and a WebSocket key is 16
        // bytes in base64, which is 24 characters.
        const std::string key = keyAt == std::string::npos ? "" : text.substr (keyAt + 19, 24);
        // The accept value comes from the carrier's own helper. Tests with NodeKnob compare the
        // client with the ws library, which works the value out for itself.
        std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + webSocketAcceptFor (key) + "\r\n\r\n";
        if (answer == Answer::refuse)
            response = "HTTP/1.1 400 Bad Request\r\n\r\n";
        // Two header bytes and the five letters: one complete binary frame. It goes out in the
        // same write as the response, so the client may read both at once and must keep what
        // follows the blank line.
        if (answer == Answer::acceptWithFrame)
            response += std::string ("\x82\x05hello", 7);
        // The frame header announces five bytes, but two follow and then nothing more.
        if (answer == Answer::acceptThenHalfFrame)
            response += std::string ("\x82\x05he", 4);
        // Also watches done, so a test that ends without releasing the knob can still join the
        // thread.
        while (answer == Answer::acceptWhenReleased && ! released && ! done)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        // The status line is 34 bytes, the field name with its separator 11 and the padding 2100:
        // 2145 bytes without a blank line.
        if (answer == Answer::overlong) // a header that never ends within the client's 2048 bytes
            response = "HTTP/1.1 101 Switching Protocols\r\nX-Padding: " + std::string (2100, 'p');
        if (answer == Answer::acceptInPieces)
        {
            // Pieces of 40 bytes a moment apart, so that the client reads the header in pieces.
            for (size_t at = 0; at < response.size(); at += 40)
            {
                // substr shortens the last piece by itself. With the usual 28-character accept
                // value the response is 129 bytes, sent as three pieces of 40 and one of 9.
                const auto piece = response.substr (at, 40);
                client->write (piece.data(), static_cast<int> (piece.size()));
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
        }
        else if (answer != Answer::silent)
            client->write (response.data(), static_cast<int> (response.size()));
        if (answer == Answer::acceptThenFlood)
        {
            // One announced frame larger than the client keeps buffered.
            std::string flood ("\x82\x7e\x04\x80", 4);
            // The length field reads 0x0480, which is 1152, while 1100 bytes follow. The frame is
            // therefore still incomplete when the client has everything that was sent.
            flood.append (1100, 'x');
            client->write (flood.data(), static_cast<int> (flood.size()));
        }
        // Keeps reading until the client closes. Returning here would close the socket, and the
        // client would see a knob that hung up instead of one that is silent.
        while (! done)
        {
            if (client->waitUntilReady (true, 50) != 1)
                continue;
            if (client->read (buffer, sizeof (buffer), false) <= 0)
            {
                peerClosed = true;
                break;
            }
        }
    }

    Answer answer;
    juce::StreamingSocket listener;
    std::thread thread;
    std::atomic<bool> done { false };
    std::mutex mutex;
    std::string request;
};

// The ids are the same six hex digits that stand in the host names: knownB is the knob called
// "0000b2". The stranger is one that no test puts on the allowlist.
constexpr uint32_t knownA = 0xA1B2C3, knownB = 0x0000B2, stranger = 0x123456;

class WifiCarrier : public ::testing::Test
{
protected:
    WifiCarrier()
    {
        // Connects the scripted query to the sink, so that the query can note how many sighting
        // frames came before it.
        network.framesSent = [this] { return sink.localsOf (45).size(); };
    }
    void SetUp() override { carrier = std::make_unique<KnobWifiLinkTransport> (sink, network.environment()); }
    void TearDown() override
    {
        // A query held at the gate or out of permits would keep stop from joining the loop.
        network.permits = -1;
        network.gateClosed = false;
        // The carrier goes while sink and network are still there, because its threads call into
        // both.
        carrier.reset();
    }

    void know (std::initializer_list<uint32_t> ids)
    {
        // One count byte and three bytes for each id, high byte first. There is room for ten ids
        // (1 + 10 * 3 = 31) and nothing checks it, so a caller must not pass more. Each call gives
        // the carrier a whole new list: a knob left out is no longer known.
        uint8_t list[31] {};
        list[0] = static_cast<uint8_t> (ids.size());
        size_t at = 1;
        for (uint32_t id : ids)
        {
            list[at++] = static_cast<uint8_t> (id >> 16);
            list[at++] = static_cast<uint8_t> (id >> 8);
            list[at++] = static_cast<uint8_t> (id);
        }
        carrier->setAllowlist (list);
    }
    /** Starts and waits for this start's first pass, so that a later pass() sees what the network answers then. */
    void startAndSettle()
    {
        // The sink keeps frames from earlier starts, so the wait is for one more than before and
        // not for the first.
        const size_t before = sink.localsOf (45).size();
        // A failed ASSERT in a helper like this one ends the helper; the test body goes on after
        // the call.
        ASSERT_TRUE (carrier->start());
        ASSERT_TRUE (waitUntil ([&] { return sink.localsOf (45).size() > before; }));
    }
    /** One more pass, with whatever the network now answers: the end of a pass whose
        query began after this call. A pass already running (one an allowlist asked for)
        may have taken the answers before they changed; its end is not this one. */
    void pass()
    {
        // Read before the nudge, so a query that the nudge starts at once is still counted as new.
        const int begun = network.queriesBegun.load();
        carrier->nudgeForTest();
        ASSERT_TRUE (waitUntil ([&] { return network.queriesBegun.load() > begun; }));
        // No sighting frame is sent during a query, so the first frame beyond this number is the
        // end of the pass that the query belongs to.
        const size_t framesBefore = network.framesAtLatestQuery.load();
        ASSERT_TRUE (waitUntil ([&] { return sink.localsOf (45).size() > framesBefore; }));
    }
    void dial (uint32_t id, uint16_t number, uint8_t reason = 0, uint8_t bypass = 0)
    {
        const auto bytes = order (id, number, reason, bypass);
        carrier->dialWifi (bytes.data());
    }
    bool hasResult (const std::string& result)
    {
        for (auto& r : sink.dialResults())
            if (r == result)
                return true;
        return false;
    }
    /** Dials and ticks as main's loop would until the order is answered. */
    std::string dialAndTick (uint32_t id, uint16_t number, uint8_t reason = 0, uint8_t bypass = 0, int guardMs = 10000)
    {
        dial (id, number, reason, bypass);
        return tickUntilAnswered (number, guardMs);
    }
    /** Ticks as main's loop would until the order is answered. */
    std::string tickUntilAnswered (uint16_t number, int guardMs = 10000)
    {
        std::string found;
        waitUntil (
            [&] {
                carrier->tick (monotonicMs());
                // The order number is looked for with a space on both sides. In "1 5 12" that
                // finds order 5, while order 15 does not match, nor does a link id, which has no
                // space after it.
                for (auto& r : sink.dialResults())
                    if (r.find (" " + std::to_string (number) + " ") != std::string::npos)
                        found = r;
                return ! found.empty();
            },
            guardMs);
        // Empty when the time ran out, so a comparison in the test fails and shows that no answer
        // came.
        return found;
    }
    /** Waits for the result of an order, "outcome order link" with the link as "*" when any. */
    std::string resultOf (uint16_t number)
    {
        std::string found;
        // No tick runs here. This suits orders that are answered in the call itself or by the
        // connecting session; orders that wait for an earlier session to be reaped need
        // tickUntilAnswered.
        waitUntil ([&] {
            for (auto& r : sink.dialResults())
                if (r.find (" " + std::to_string (number) + " ") != std::string::npos)
                {
                    found = r;
                    return true;
                }
            return false;
        });
        return found;
    }

    RecordingSink sink;
    ScriptedNetwork network;
    // Declared last and so destroyed first, which keeps sink and network alive for it even without
    // TearDown.
    std::unique_ptr<KnobWifiLinkTransport> carrier;
};
} // namespace

TEST (KnobInstanceName, CanonicalFormsAndRenameSuffixes)
{
    // The suffix that a rename adds runs from 2 to 9999 without leading zeros, so -1, -01 and
    // -10000 are refused. Case, the ".local" ending and the final dot make no difference to the
    // name that comes out.
    struct Case
    {
        const char* text;
        bool ok;
    } cases[] = {
        { "VELKO-KNOB-A1B2C3.LOCAL.", true }, { "velko-knob-a1b2c3", true },    { "velko-knob-a1b2c3-2.local", true },
        { "velko-knob-a1b2c3-9999", true },    { "velko-knob-a1b2c3-1", false }, { "velko-knob-a1b2c3-01", false },
        { "velko-knob-a1b2c3-10000", false },  { "velko-knob-a1b2c", false },   { "velko-knob-a1b2cg", false },
        { "", false },                         { "other-knob-a1b2c3", false },
    };
    for (const auto& c : cases)
    {
        // "velko-knob-" is 11 characters and the id 6, so with the closing zero the canonical name
        // needs exactly 18.
        char canonical[18] {};
        uint8_t id[3] {};
        EXPECT_EQ (parseKnobInstanceName (c.text, canonical, id), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_STREQ (canonical, "velko-knob-a1b2c3") << c.text;
            EXPECT_EQ (id[0], 0xA1);
            EXPECT_EQ (id[2], 0xC3);
        }
    }
}

TEST_F (WifiCarrier, StartTwiceMakesOneWatcherAndStatusFollowsTheFirstPass)
{
    EXPECT_STREQ (carrier->statusWord(), "stopped");
    ASSERT_TRUE (carrier->start());
    ASSERT_TRUE (carrier->start());
    EXPECT_EQ (network.watchersMade.load(), 1);
    ASSERT_TRUE (waitUntil ([this] { return std::string (carrier->statusWord()) == "no-endpoint"; }));
    // the first pass reports its end although nothing answered
    auto sightings = sink.localsOf (45);
    ASSERT_EQ (sightings.size(), 1u);
    // The first byte is the id of the cadence order that asked for the pass, 0 here because none
    // did. The third says that the query went out.
    EXPECT_EQ (sightings[0].payload, (Bytes { 0, 0, 1, 0 }));
    EXPECT_TRUE (sink.logged ("wifi: discovery — the scripted mDNS listener is starting"));
    carrier->stop();
    carrier->stop();
    EXPECT_STREQ (carrier->statusWord(), "stopped");
    // it starts again from scratch, with a watcher of its own
    ASSERT_TRUE (carrier->start());
    EXPECT_EQ (network.watchersMade.load(), 2);
    // Two frames in all: the sink still has the one from the first start.
    ASSERT_TRUE (waitUntil ([this] { return sink.localsOf (45).size() == 2; }));
    ASSERT_TRUE (waitUntil ([this] { return std::string (carrier->statusWord()) == "no-endpoint"; }));
}

TEST_F (WifiCarrier, OrdersWhileStoppedAndSendLimits)
{
    dial (knownA, 7);
    dial (knownA, 0);
    // Both orders were for a stopped carrier, yet there is one answer: an order with number 0 gets
    // none. The results are compared without waiting, because a stopped carrier answers within the
    // call.
    EXPECT_EQ (sink.dialResults(), (std::vector<std::string> { "6 7 0" }));
    const uint8_t frame[64] {};
    EXPECT_FALSE (carrier->send (1, frame, 64));
    EXPECT_FALSE (carrier->send (1, frame, 0));
}

TEST_F (WifiCarrier, TheSameCadenceIdTwiceRequestsOnePass)
{
    startAndSettle();
    const uint8_t cadence[4] = { 0xE8, 0x03, 5, 0 };
    carrier->setWifiCadence (cadence);
    carrier->setWifiCadence (cadence);
    // Waits for the cadence's pass before asking for another. Otherwise the two requests could
    // fall together into one pass and the count below would be short.
    ASSERT_TRUE (waitUntil ([this] { return sink.localsOf (45).size() >= 2; }));
    pass();
    auto sightings = sink.localsOf (45);
    // One frame each for the start, the cadence and the nudge. A second pass for the repeated
    // cadence would make four.
    ASSERT_EQ (sightings.size(), 3u);
    EXPECT_EQ (sightings[1].payload[0], 5);
    // The cadence id is reported once; a pass that was asked for in another way carries 0 again.
    EXPECT_EQ (sightings[2].payload[0], 0);
}

TEST_F (WifiCarrier, DialOrdersAreAnsweredByTheKnobsState)
{
    NodeKnob knob;
    ASSERT_GT (knob.port, 0);
    know ({ knownA, knownB });
    network.set ({ knobEndpoint ("a1b2c3", knob.port), knobEndpoint ("123456", knob.port) });
    startAndSettle();

    dial (stranger, 1); // on the network, but not known
    EXPECT_EQ (resultOf (1), "5 1 0");
    dial (knownB, 2); // known, never seen
    EXPECT_EQ (resultOf (2), "6 2 0");

    dial (knownA, 3);
    const std::string up = resultOf (3);
    // "1 3 " is four characters, so the link id starts at offset 4. Orders with two digits move it
    // to 5.
    ASSERT_EQ (up.substr (0, 4), "1 3 ");
    const uint16_t link = static_cast<uint16_t> (std::atoi (up.substr (4).c_str()));
    EXPECT_STREQ (carrier->statusWord(), "up");
    EXPECT_TRUE (carrier->hasLiveLink());
    dial (knownA, 4);
    // An order for a knob that is already up is answered with the existing link; no second
    // connection is made.
    EXPECT_EQ (resultOf (4), "1 4 " + std::to_string (link));

    // a device frame goes out as one binary frame and comes back as the knob's bytes
    const uint8_t bytes[3] = { 'a', 'b', 'c' };
    ASSERT_TRUE (carrier->send (link, bytes, 3));
    ASSERT_TRUE (waitUntil ([&] { return ! sink.allReceived().empty(); }));
    EXPECT_EQ (sink.allReceived()[0], "1 " + std::to_string (link) + " abc");

    // Tilmet closes first: one down edge, and a kind 1 hold refuses the next order unless reason 4
    carrier->closeLink (link, 1);
    // Waits for the down edge before the next order, since an order for a live knob would just be
    // answered with its old link. From here on the orders are ticked, because ended sessions are
    // reaped in tick.
    ASSERT_TRUE (waitUntil ([&] { return sink.allEdges().size() == 2; }));
    EXPECT_EQ (dialAndTick (knownA, 5), "4 5 0");
    const std::string again = dialAndTick (knownA, 6, 4);
    ASSERT_EQ (again.substr (0, 4), "1 6 ");
    const uint16_t second = static_cast<uint16_t> (std::atoi (again.substr (4).c_str()));

    // kind 2 refuses without bypass; with bypass it dials
    carrier->closeLink (second, 2);
    ASSERT_TRUE (waitUntil ([&] { return sink.allEdges().size() == 4; }));
    EXPECT_EQ (dialAndTick (knownA, 7), "4 7 0");
    const std::string third = dialAndTick (knownA, 8, 0, 1);
    ASSERT_EQ (third.substr (0, 4), "1 8 ");

    // kind 3 does not stop an order
    carrier->closeLink (static_cast<uint16_t> (std::atoi (third.substr (4).c_str())), 3);
    ASSERT_TRUE (waitUntil ([&] { return sink.allEdges().size() == 6; }));
    EXPECT_EQ (dialAndTick (knownA, 9).substr (0, 4), "1 9 ");
    const auto edges = sink.allEdges();
    int downs = 0;
    for (auto& e : edges)
        downs += e.rfind ("down", 0) == 0;
    // Four links came up and three were closed; the fourth is still up at this point.
    EXPECT_EQ (downs, 3);
    carrier->stop();
    // Checked without waiting: stop must have sent the last link's down edge before it returns,
    // which makes four up and four down.
    EXPECT_EQ (sink.allEdges().size(), 8u);
}

TEST_F (WifiCarrier, EndpointsThatCannotBeDialledAreAnsweredSix)
{
    know ({ 0x000001, 0x000002 });
    auto noPort = knobEndpoint ("000001", 0);
    auto newProto = knobEndpoint ("000002", 4000);
    // The lowest version the knob offers is raised as well. With proto left at 2 the range 2 to 3
    // would still include a version that the other tests dial.
    newProto.proto = 3;
    newProto.protoMax = 3;
    network.set ({ noPort, newProto });
    startAndSettle();
    dial (0x000001, 11);
    dial (0x000002, 12);
    EXPECT_EQ (resultOf (11), "6 11 0");
    EXPECT_EQ (resultOf (12), "6 12 0");
}

TEST_F (WifiCarrier, HandshakeFailuresGiveTheirOutcomes)
{
    struct Case
    {
        RawKnob::Answer answer;
        const char* result;
    } cases[] = { { RawKnob::Answer::refuse, "2" }, { RawKnob::Answer::overlong, "2" }, { RawKnob::Answer::silent, "3" } };
    know ({ knownA });
    startAndSettle();
    uint16_t number = 20;
    for (const auto& c : cases)
    {
        // Every round has a knob of its own on a new port, so the carrier needs a pass to learn
        // the address before it is told to dial.
        RawKnob knob (c.answer);
        network.set ({ knobEndpoint ("a1b2c3", knob.port) });
        pass();
        // The bypass gets past the hold that the previous round's failure put on the same knob;
        // without it the later rounds would be answered 4.
        dial (knownA, number, 0, 1);
        EXPECT_EQ (resultOf (number), std::string (c.result) + " " + std::to_string (number) + " 0");
        ASSERT_TRUE (waitUntil ([this] { return std::string (carrier->statusWord()) == "handshake-refused"; }));
        ++number;
    }
    // A link is announced only after its handshake succeeded, so failed dials leave no up edge and
    // no down edge either.
    EXPECT_TRUE (sink.allEdges().empty());
}

TEST_F (WifiCarrier, AnEmptyPathIsRequestedAsKnobAndEarlyFramesComeFirst)
{
    RawKnob knob (RawKnob::Answer::acceptWithFrame);
    know ({ knownA });
    auto endpoint = knobEndpoint ("a1b2c3", knob.port);
    endpoint.path[0] = 0;
    network.set ({ endpoint });
    startAndSettle();
    dial (knownA, 30);
    EXPECT_EQ (resultOf (30).substr (0, 5), "1 30 ");
    EXPECT_EQ (knob.requestText().rfind ("GET /knob HTTP/1.1\r\n", 0), 0u) << knob.requestText();
    ASSERT_TRUE (waitUntil ([&] { return ! sink.allReceived().empty(); }));
    // The recorded line begins with the carrier and the link id, so just the last five characters
    // are compared.
    EXPECT_EQ (sink.allReceived()[0].substr (sink.allReceived()[0].size() - 5), "hello");
}

TEST_F (WifiCarrier, NoLinkIdIsAFailedDial)
{
    RawKnob knob (RawKnob::Answer::accept);
    know ({ knownA });
    network.set ({ knobEndpoint ("a1b2c3", knob.port) });
    startAndSettle();
    sink.refuseLinkIds = true;
    dial (knownA, 31);
    EXPECT_EQ (resultOf (31), "3 31 0");
    // The handshake had succeeded by then, so the carrier has an open socket that it must close
    // itself.
    ASSERT_TRUE (waitUntil ([&] { return knob.peerClosed.load(); }));
    // the failure holds the knob off: the next order is refused for now
    EXPECT_EQ (dialAndTick (knownA, 32), "4 32 0");
}

TEST_F (WifiCarrier, AHalfFrameOrAFloodLosesTheLink)
{
    know ({ knownA });
    startAndSettle();
    uint16_t number = 40;
    for (auto answer : { RawKnob::Answer::acceptThenHalfFrame, RawKnob::Answer::acceptThenFlood })
    {
        RawKnob knob (answer);
        network.set ({ knobEndpoint ("a1b2c3", knob.port) });
        pass();
        // Gives the carrier a chance to reap the previous round's ended session before the same
        // knob is dialled again.
        carrier->tick (monotonicMs());
        dial (knownA, number, 0, 1);
        // The handshake is complete and the link does come up first; the bad frame ends it
        // afterwards.
        EXPECT_EQ (resultOf (number).substr (0, 5), "1 " + std::to_string (number) + " ");
        ASSERT_TRUE (waitUntil ([&] { return knob.peerClosed.load(); }));
        ASSERT_TRUE (waitUntil ([this] { return std::string (carrier->statusWord()) == "link-lost"; }));
        ++number;
    }
}

TEST_F (WifiCarrier, OnePairingCandidateAtATimeAndClosingTheWindowEndsIt)
{
    NodeKnob knob;
    ASSERT_GT (knob.port, 0);
    know ({ knownA });
    // the known knob also advertises pairing=1: it is never chosen by the carrier itself
    network.set ({ knobEndpoint ("a1b2c3", knob.port, 1), knobEndpoint ("000011", knob.port, 1),
                   knobEndpoint ("000022", knob.port, 1) });
    startAndSettle();
    dial (knownA, 50);
    ASSERT_EQ (resultOf (50).substr (0, 5), "1 50 ");
    carrier->setPairingWindow (true);
    // One up edge is the ordered link and the other a candidate that the carrier chose when the
    // window opened.
    ASSERT_TRUE (waitUntil ([&] { return sink.allEdges().size() == 2; }));
    // Three more passes and ticks give the carrier every chance to dial the second stranger, which
    // it must leave alone while the first is linked.
    for (int i = 0; i < 3; ++i)
    {
        pass();
        carrier->tick (monotonicMs());
    }
    std::vector<uint16_t> links;
    carrier->listLinks (links);
    EXPECT_EQ (links.size(), 2u);
    carrier->setPairingWindow (false);
    ASSERT_TRUE (waitUntil ([&] { return sink.allEdges().size() == 3; }));
    links.clear();
    carrier->listLinks (links);
    ASSERT_EQ (links.size(), 1u);
    // The link that is left has the id from the order's answer, so closing the window ended the
    // candidate and not the known knob.
    EXPECT_EQ (resultOf (50), "1 50 " + std::to_string (links[0]));
}

TEST_F (WifiCarrier, WatcherEventsAndARemovedAddress)
{
    NodeKnob knob;
    know ({ knownA });
    startAndSettle();
    ASSERT_NE (network.watcher, nullptr);
    // A reference into the watcher that the carrier owns, so it is good only while this carrier
    // keeps running.
    auto& hooks = network.watcher->hooks;

    // found through the watcher only; a lost knob with a live link keeps its row. (A second
    // address fed here would race the discovery thread: queued together, the later event
    // replaces the first, but taken one at a time both become addresses of the row.)
    hooks.onEvent ({ KnobMdnsWatcher::Event::found, knobEndpoint ("a1b2c3", knob.port) });
    ASSERT_TRUE (waitUntil ([&] { return sink.localsOf (46).size() >= 1; }));
    dial (knownA, 60);
    const std::string up = resultOf (60);
    ASSERT_EQ (up.substr (0, 5), "1 60 ");
    hooks.onEvent ({ KnobMdnsWatcher::Event::lost, knobEndpoint ("a1b2c3", knob.port) });
    ASSERT_TRUE (waitUntil ([&] {
        auto states = sink.localsOf (46);
        // The last report is the one to look at, as the sink also keeps the earlier one from when
        // the knob was found.
        return states.back().payload[3] == 254;
    }));
    // The knob's announcement is gone but its connection is not; what the watcher loses must not
    // end a working link.
    EXPECT_TRUE (carrier->hasLiveLink());

    // another address going away leaves the link; its own address closes it at once
    KnobCarrier::NetRawEvent event;
    event.source = 3;
    event.osEventType = 13;
    event.family = 4;
    event.hasAddress = 1;
    const uint8_t other[4] = { 127, 0, 0, 2 };
    std::memcpy (event.address, other, 4);
    hooks.onNetRaw (event);
    const uint8_t own[4] = { 127, 0, 0, 1 };
    std::memcpy (event.address, own, 4);
    EXPECT_TRUE (carrier->hasLiveLink());
    hooks.onNetRaw (event);
    // Three seconds is well below the ten seconds of silence that would also end a link, so the
    // address event must be the cause.
    ASSERT_TRUE (waitUntil ([&] { return ! carrier->hasLiveLink(); }, 3000));
    EXPECT_TRUE (sink.logged ("wifi: this computer removed the local address (or the interface) link "
                              + up.substr (5) + " used (OS event type 13)"));
    hooks.onNudge (nullptr);
    EXPECT_TRUE (sink.logged ("wifi: a nudge — one safety-net query now"));
}

TEST (KnobServiceQuery, TheQueryBytesAndReplyParsing)
{
    uint8_t query[knobServiceQueryLength];
    buildKnobServiceQuery (1, true, query);
    // The second argument asks for a unicast reply, which mDNS marks by the top bit of the
    // question's class: 8001 here and 0001 without it.
    const std::string hex = juce::String::toHexString (query, sizeof (query), 0).toStdString();
    EXPECT_EQ (hex, "000100000001000000000000" "0a5f646f726964617a6972045f6f7275056c6f63616c00" "000c8001");
    // later queries are dnspython's own wire form of the question, byte for byte
    buildKnobServiceQuery (0x1234, false, query);
    std::string expected;
    FILE* python = ::popen ("/usr/bin/python3 -c \"import dns.message; q = dns.message.make_query('_doridazir._oru.local', 'PTR');"
                            " q.id = 0x1234; q.flags = 0; print(q.to_wire().hex())\"", "r");
    // popen starts a shell and succeeds even when python3 or its module is missing. The empty
    // output tested further down is what shows that.
    ASSERT_NE (python, nullptr);
    char line[256] {};
    if (std::fgets (line, sizeof (line), python) != nullptr)
        expected = line;
    ::pclose (python);
    ASSERT_FALSE (expected.empty()) << "dnspython (python3-dnspython) is missing";
    // Cuts the newline that print adds, which would otherwise make equal texts differ.
    expected.erase (expected.find_last_not_of ("\n") + 1);
    EXPECT_EQ (juce::String::toHexString (query, sizeof (query), 0).toStdString(), expected);
}

namespace
{
/** The reply cases the dnspython script writes, by name. */
std::map<std::string, Bytes> replyCases()
{
    std::map<std::string, Bytes> cases;
    FILE* python = ::popen ("/usr/bin/python3 " KNOB_REPLY_CASES_SCRIPT, "r");
    if (python == nullptr)
        return cases;
    // Static, to keep 64 KiB off the stack. That makes the function unfit for two threads at once,
    // which the tests do not need.
    static char line[65536];
    while (std::fgets (line, sizeof (line), python) != nullptr)
    {
        std::string text (line);
        const auto space = text.find (' ');
        if (space == std::string::npos)
            continue;
        Bytes bytes;
        // Takes two hex digits at a time and stops at the first character that is not one,
        // normally the newline: "x 0aff" gives the bytes 0A and FF. The bound i + 1 keeps substr
        // from reading half a pair at the end.
        for (size_t i = space + 1; i + 1 < text.size() && std::isxdigit (static_cast<unsigned char> (text[i])); i += 2)
            bytes.push_back (static_cast<uint8_t> (std::stoi (text.substr (i, 2), nullptr, 16)));
        cases[text.substr (0, space)] = bytes;
    }
    ::pclose (python);
    return cases;
}
} // namespace

TEST (KnobServiceQuery, RepliesBecomeEndpointsAndMalformedNamesDropWhatTheyMust)
{
    const auto cases = replyCases();
    // Asserted before any lookup, because cases.at throws when a name is missing.
    ASSERT_EQ (cases.size(), 6u) << "dnspython (python3-dnspython) is missing";
    const auto parse = [&cases] (const char* name) {
        KnobCarrier::EndpointList list;
        const Bytes& bytes = cases.at (name);
        parseKnobServiceReply (bytes.data(), bytes.size(), list);
        return list;
    };

    auto list = parse ("srv-first");
    ASSERT_EQ (list.count, 1u);
    EXPECT_STREQ (list.items[0].host, "velko-knob-000001.local");
    EXPECT_STREQ (list.items[0].address, "10.1.2.3");
    EXPECT_EQ (list.items[0].port, 7001);
    EXPECT_EQ (list.items[0].pairing, 1);
    EXPECT_EQ (list.items[0].proto, 2);

    list = parse ("no-address");
    ASSERT_EQ (list.count, 1u);
    // An answer without an address still makes an endpoint. The carrier can dial such a knob by
    // its host name.
    EXPECT_STREQ (list.items[0].address, "");
    EXPECT_STREQ (list.items[0].host, "velko-knob-000002.local");

    // The list holds at most eight endpoints, so the ninth instance is left out and the other
    // eight stay.
    EXPECT_EQ (parse ("nine-instances").count, 8u);

    list = parse ("seventeen-a");
    ASSERT_EQ (list.count, 1u);
    EXPECT_STREQ (list.items[0].address, "");

    // A name that points at itself would send a simple reader round for ever. The parser has to
    // stop and leave the record out.
    EXPECT_EQ (parse ("self-pointer-owner").count, 0u);

    list = parse ("forward-pointer-target");
    ASSERT_EQ (list.count, 1u);
    EXPECT_EQ (list.items[0].port, 7006);
}

TEST_F (WifiCarrier, ASilentKnobIsRemovedAtTheThirdMissedPass)
{
    know ({ knownA });
    // Nothing needs to listen on this port, as no order is given and the knob is not a pairing
    // candidate.
    network.set ({ knobEndpoint ("a1b2c3", 4000) });
    startAndSettle();
    EXPECT_EQ (carrier->tableNamesForTest(), (std::vector<std::string> { "velko-knob-a1b2c3" }));
    network.set ({});
    pass();
    pass();
    EXPECT_EQ (carrier->tableNamesForTest().size(), 1u);
    pass();
    EXPECT_TRUE (carrier->tableNamesForTest().empty());
    // a closed window with nothing asked: no pass runs by itself
    const int passes = network.passes.load();
    // Long enough for a carrier that runs passes unasked to give itself away through the count.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_EQ (network.passes.load(), passes);
}

TEST_F (WifiCarrier, AWatcherFoundReportsAKnownKnobWithItsBuildNumber)
{
    know ({ knownA });
    startAndSettle();
    auto& hooks = network.watcher->hooks;
    // Hold the loop off while the events queue: the hooks only take the lock briefly.
    auto first = knobEndpoint ("a1b2c3", 1111);
    auto second = knobEndpoint ("a1b2c3", 2222);
    std::strcpy (second.firmware, "v1.2.345");
    hooks.onEvent ({ KnobMdnsWatcher::Event::found, first });
    hooks.onEvent ({ KnobMdnsWatcher::Event::found, second });
    // The earlier event may have been taken alone, and its report (no build number) come
    // first: the later one's report follows it.
    const auto lastBuild = [&] {
        const auto states = sink.localsOf (46);
        // The build number is sent low byte first: 345 arrives as 0x59 and 0x01, and 89 + 256 is
        // 345 again. The value -1 stands for no report so far.
        return states.empty() ? -1 : states.back().payload[6] | (states.back().payload[7] << 8);
    };
    ASSERT_TRUE (waitUntil ([&] { return lastBuild() == 345; })) << "the last report's build number is " << lastBuild();
    EXPECT_EQ (carrier->tableNamesForTest(), (std::vector<std::string> { "velko-knob-a1b2c3" }));
}

TEST_F (WifiCarrier, AProvenKnobThatLeavesIsIdleAndStillDialledOnOrder)
{
    NodeKnob knob;
    know ({ knownA });
    network.set ({ knobEndpoint ("a1b2c3", knob.port) });
    startAndSettle();
    const std::string up = dialAndTick (knownA, 70);
    ASSERT_EQ (up.substr (0, 5), "1 70 ");
    const uint16_t link = static_cast<uint16_t> (std::atoi (up.substr (5).c_str()));
    // Marks the link as one that worked. When the knob closes it afterwards the status is "idle"
    // and not "link-lost".
    carrier->noteLinkProven (link);
    const std::string closeMe = "close-me";
    ASSERT_TRUE (carrier->send (link, reinterpret_cast<const uint8_t*> (closeMe.data()), closeMe.size()));
    ASSERT_TRUE (waitUntil ([this] { return std::string (carrier->statusWord()) == "idle"; }));
    // Dialled without a bypass, so the knob's own closing of a proven link must not leave a hold
    // behind.
    EXPECT_EQ (dialAndTick (knownA, 71).substr (0, 5), "1 71 ");
}

// ---------------------------------------------------------------------------------------
// Across network namespaces: Avahi on both sides announces the knob, node's ws serves it
// on the knob side, and the carrier runs on its real watcher and its real query.
TEST (WifiCarrierAcrossNamespaces, AnAnnouncedKnobIsDialledEchoesAndItsLinkEndsWithItsAddress)
{
    using Testing::KnobNetworkNamespaces;
    if (const auto reason = KnobNetworkNamespaces::unavailableReason(); ! reason.empty())
        GTEST_SKIP() << reason;
    if (const auto reason = KnobNetworkNamespaces::avahiUnavailableReason(); ! reason.empty())
        GTEST_SKIP() << reason;
    KnobNetworkNamespaces namespaces;
    std::string error;
    if (! namespaces.up (error))
        GTEST_SKIP() << "this machine cannot make the test's network: " << error;
    // Must come before the carrier is made. On Linux a network namespace belongs to a thread and
    // is passed on to the threads it starts, so the carrier's threads end up on the host side.
    ASSERT_TRUE (namespaces.enterHost());
    ASSERT_TRUE (namespaces.startAvahi (error)) << error;

    Testing::HelperProcess server ("/usr/sbin/ip", juce::StringArray { "netns", "exec", juce::String (namespaces.knobNamespace()),
                                                                      "env", "NODE_PATH=/usr/share/nodejs", "node",
                                                                      WS_ECHO_SERVER_SCRIPT, KnobNetworkNamespaces::knobAddress });
    // The server prints its port when it is ready. Checking for digits keeps an error text from
    // being published as a port.
    const auto port = server.readLine (15000).trim();
    ASSERT_TRUE (port.containsOnly ("0123456789") && port.isNotEmpty()) << port;
    Testing::HelperProcess publisher ("/usr/bin/python3", juce::StringArray { REZOVERIZO_TEST_SUPPORT_DIR "/knob_mdns_publisher.py",
                                                                             juce::String (namespaces.knobBusAddress()) });
    ASSERT_EQ (publisher.request ("publish " + port + " 10.77.0.2 proto=2 protomax=2 st=free fw=1.0.17"), "ok");

    // Declared outside the block that holds the carrier, so it outlives the carrier. The helper
    // processes are ended after that block, with no carrier left to talk to them.
    RecordingSink sink;
    {
        KnobWifiLinkTransport carrier (sink);
        const uint8_t known[4] = { 1, 0xA1, 0xB2, 0xC3 };
        carrier.setAllowlist (known);
        ASSERT_TRUE (carrier.start());
        // the first query goes out from the host side's address
        ASSERT_TRUE (waitUntil ([&] { return ! sink.localsOf (45).empty(); }));
        EXPECT_EQ (sink.localsOf (45)[0].payload[2], 1) << "the first pass's query went out";
        ASSERT_TRUE (waitUntil ([&] { return ! sink.localsOf (46).empty(); }, 20000)) << "the knob was heard";
        const auto state = sink.localsOf (46).back().payload;
        EXPECT_EQ (state[3], knobStateFree);
        // The last part of the announced firmware 1.0.17, so the text record made it through the
        // real listener or query.
        EXPECT_EQ (state[6], 17);

        const auto dialOrder = order (knownA, 1);
        carrier.dialWifi (dialOrder.data());
        std::string up;
        // The loop ticks because nothing else plays main's part here. One order is given, so the
        // first result is its answer.
        ASSERT_TRUE (waitUntil ([&] {
            carrier.tick (monotonicMs());
            const auto results = sink.dialResults();
            if (! results.empty())
                up = results[0];
            return ! up.empty();
        }));
        ASSERT_EQ (up.substr (0, 4), "1 1 ") << up;
        const uint16_t link = static_cast<uint16_t> (std::atoi (up.substr (4).c_str()));
        const uint8_t bytes[3] = { 'x', 'y', 'z' };
        ASSERT_TRUE (carrier.send (link, bytes, 3));
        ASSERT_TRUE (waitUntil ([&] { return ! sink.allReceived().empty(); }));
        EXPECT_EQ (sink.allReceived()[0], "1 " + std::to_string (link) + " xyz");

        // the host side's address goes away: the link ends at once, long before silence would
        ASSERT_TRUE (KnobNetworkNamespaces::run ("ip -n " + namespaces.hostNamespace() + " addr del 10.77.0.1/24 dev "
                                                 + namespaces.hostInterface()));
        ASSERT_TRUE (waitUntil ([&] { return ! carrier.hasLiveLink(); }, 5000));
        EXPECT_TRUE (sink.logged ("link " + std::to_string (link) + " used (OS event type 13)"));
        carrier.stop();
    }
    publisher.finish (5000);
    server.killHard();
}

TEST_F (WifiCarrier, QueuedWatcherEventsKeepEachKnobsLatestAndAtMostTwentyTwo)
{
    know ({ knownA });
    carrier->setPairingWindow (true);
    // Closed before the start, so the very first query is held and the loop cannot take events
    // until the gate opens.
    network.gateClosed = true;
    ASSERT_TRUE (carrier->start());
    // The loop is inside its first pass: the hooks queue while it cannot take them.
    ASSERT_TRUE (waitUntil ([&] { return network.waitingAtGate.load(); }));
    auto& hooks = network.watcher->hooks;
    auto older = knobEndpoint ("a1b2c3", 0);
    std::strcpy (older.firmware, "1.0.1");
    auto newer = older;
    std::strcpy (newer.firmware, "1.0.2");
    hooks.onEvent ({ KnobMdnsWatcher::Event::found, older });
    hooks.onEvent ({ KnobMdnsWatcher::Event::found, newer });
    // The two events for a1b2c3 share one place, so 21 more fit. The knob with n = 22 is one too
    // many, and its name ends in hex 16.
    for (int n = 1; n <= 22; ++n) // 21 fill the queue to 22, the 22nd of them is the 23rd event
    {
        char hex[7];
        std::snprintf (hex, sizeof (hex), "0000%02x", n);
        // Strangers get a row only when they advertise pairing and the window is open, hence the
        // last argument and the window opened above.
        hooks.onEvent ({ KnobMdnsWatcher::Event::found, knobEndpoint (hex, 0, 1) });
    }
    network.gateClosed = false;
    ASSERT_TRUE (waitUntil ([&] { return carrier->tableNamesForTest().size() == 22; }));
    const auto names = carrier->tableNamesForTest();
    EXPECT_EQ (std::count (names.begin(), names.end(), "velko-knob-000016"), 0) << "the 23rd event was dropped";
    EXPECT_EQ (std::count (names.begin(), names.end(), "velko-knob-a1b2c3"), 1);
    const auto states = sink.localsOf (46);
    ASSERT_EQ (states.size(), 1u) << "one report for the knob's one queued event";
    // The build number of 1.0.2: the later event took the earlier one's place in the queue.
    EXPECT_EQ (states[0].payload[6], 2);
}

TEST (WifiCarrierQuery, ALoopbackOnlyNetworkSendsNothing)
{
    RecordingSink sink;
    KnobWifiLinkTransport carrier (sink);
    // The starting values are the opposite of what is expected, so the checks fail if the thread
    // did not really write its results.
    bool isolated = false, wentOut = true;
    std::vector<std::string> addresses { "unset" };
    std::thread inside ([&] {
        // A thread of its own in a fresh network namespace: only a loopback interface.
        if (::unshare (CLONE_NEWNET) != 0)
            return;
        isolated = true;
        addresses = localIPv4Addresses();
        wentOut = carrier.runSafetyNetQuery();
    });
    // After the join the plain variables can be read without a lock, since the thread that wrote
    // them has ended.
    inside.join();
    if (! isolated)
        GTEST_SKIP() << "this machine cannot make a network namespace (needs root)";
    EXPECT_TRUE (addresses.empty());
    EXPECT_FALSE (wentOut);
}

TEST_F (WifiCarrier, AFailedAddressMakesTheNextDialPreferTheOther)
{
    RawKnob knob (RawKnob::Answer::accept);
    juce::StreamingSocket closed;
    ASSERT_TRUE (closed.createListener (0, "127.0.0.1"));
    const int refusedPort = closed.getBoundPort();
    // The port was free a moment ago and now has no listener, so a connect to it is refused at
    // once.
    closed.close();
    know ({ knownA });
    // Both entries have the same name and become one row with two ways to reach the knob. The
    // first order tries the refused one, and its failure puts the other in front.
    network.set ({ knobEndpoint ("a1b2c3", refusedPort), knobEndpoint ("a1b2c3", knob.port) });
    startAndSettle();
    EXPECT_EQ (dialAndTick (knownA, 80, 0, 1), "3 80 0");
    EXPECT_EQ (dialAndTick (knownA, 81, 0, 1).substr (0, 5), "1 81 ");
    EXPECT_TRUE (knob.connected.load());
}

TEST_F (WifiCarrier, OrdersBeyondCapacityWaitAndOnlyTheNewestIsAnswered)
{
    // Held by pointer because a RawKnob has a mutex and a running thread that uses its address, so
    // it cannot be moved when the vector grows.
    std::vector<std::unique_ptr<RawKnob>> silent;
    std::vector<KnobCarrier::Endpoint> endpoints;
    for (int n = 1; n <= 4; ++n)
    {
        silent.push_back (std::make_unique<RawKnob> (RawKnob::Answer::silent));
        char hex[7];
        std::snprintf (hex, sizeof (hex), "00000%d", n);
        endpoints.push_back (knobEndpoint (hex, silent.back()->port));
    }
    RawKnob fifth (RawKnob::Answer::accept);
    endpoints.push_back (knobEndpoint ("000005", fifth.port));
    know ({ 1, 2, 3, 4, 5 });
    network.set (endpoints);
    startAndSettle();
    for (uint32_t n = 1; n <= 4; ++n)
        dial (n, static_cast<uint16_t> (90 + n), 0, 1);
    // Once all four have connected, every session place is taken and none can end before its
    // handshake times out.
    ASSERT_TRUE (waitUntil ([&] {
        for (auto& knob : silent)
            if (! knob->connected)
                return false;
        return true;
    }));
    EXPECT_STREQ (carrier->statusWord(), "connecting");
    dial (5, 98);
    // Takes the place of order 98, which is then not answered at all, as the end of the test
    // checks.
    dial (5, 99);
    EXPECT_EQ (sink.dialResults().size(), 0u) << "four sessions connecting: the order waits";
    // Ticking matters here: the failed sessions are reaped in tick, and that makes room for the
    // waiting order.
    EXPECT_EQ (tickUntilAnswered (99).substr (0, 5), "1 99 ") << "dialled once the others failed, with no new order";
    EXPECT_FALSE (hasResult ("1 98 0"));
    for (auto& r : sink.dialResults())
        EXPECT_EQ (r.find (" 98 "), std::string::npos) << r;
}

TEST_F (WifiCarrier, PairingCandidatesTakeTurnsAndHold3OfAStrangerIsABackOff)
{
    NodeKnob first;
    RawKnob second (RawKnob::Answer::accept);
    network.set ({ knobEndpoint ("000011", first.port, 1), knobEndpoint ("000022", second.port, 1) });
    carrier->setPairingWindow (true);
    startAndSettle();
    const auto upEdges = [this] {
        std::vector<uint16_t> ids;
        // From "up 1 7" this takes the 7, giving the link ids in the order in which the links came
        // up.
        for (auto& e : sink.allEdges())
            if (e.rfind ("up ", 0) == 0)
                ids.push_back (static_cast<uint16_t> (std::atoi (e.substr (5).c_str())));
        return ids;
    };
    const auto tickUntil = [this] (const std::function<bool()>& done) {
        return waitUntil ([&] {
            carrier->tick (monotonicMs());
            return done();
        });
    };
    ASSERT_TRUE (tickUntil ([&] { return upEdges().size() == 1; }));
    EXPECT_FALSE (second.connected.load()) << "one pairing candidate at a time";

    // Tilmet ends the first; the untried one comes next
    carrier->closeLink (upEdges()[0], 3);
    ASSERT_TRUE (tickUntil ([&] { return upEdges().size() == 2; }));
    EXPECT_TRUE (second.connected.load());
    // hold 3 of a knob Tilmet does not know is a back-off, so the first comes back
    carrier->closeLink (upEdges()[1], 2);
    // No order is given in the whole test. The carrier picks the candidates itself, and the third
    // link can come up only if the first one's back-off has run out.
    ASSERT_TRUE (tickUntil ([&] { return upEdges().size() == 3; }));
}

TEST_F (WifiCarrier, ATwentyThirdKnobEvictsTheRowWithTheMostMisses)
{
    const auto knobs = [] (std::initializer_list<int> leftOut, int extra) {
        std::vector<KnobCarrier::Endpoint> endpoints;
        // Makes the knobs numbered 1 to 22, or to 23 with extra set, without those left out. The
        // number goes into the name as hex: 5 becomes 000105 and 23 becomes 000117.
        for (int n = 1; n <= 22 + (extra > 0 ? 1 : 0); ++n)
        {
            if (std::find (leftOut.begin(), leftOut.end(), n) != leftOut.end() || (n == 23 && extra == 0))
                continue;
            char hex[7];
            std::snprintf (hex, sizeof (hex), "0001%02x", n);
            endpoints.push_back (knobEndpoint (hex, 0, 1)); // port 0: seen, never dialled
        }
        return endpoints;
    };
    const auto runPass = [this] {
        const size_t before = sink.localsOf (45).size();
        // Allows exactly one query. With the window open the carrier also runs passes by itself,
        // and uncounted ones would add misses and spoil the comparison.
        network.permits = 1;
        carrier->nudgeForTest();
        ASSERT_TRUE (waitUntil ([&] { return sink.localsOf (45).size() > before; }));
    };
    const auto has = [this] (const char* name) {
        const auto names = carrier->tableNamesForTest();
        return std::find (names.begin(), names.end(), name) != names.end();
    };
    network.permits = 1;
    network.set (knobs ({}, 0));
    carrier->setPairingWindow (true);
    startAndSettle();
    ASSERT_EQ (carrier->tableNamesForTest().size(), 22u);
    network.set (knobs ({ 5 }, 0));
    // Knob 5 now has one miss and the others none. The next pass adds at most a second, fewer than
    // the three that remove a row by themselves, so its row can go only to make room.
    runPass(); // the fifth misses once
    network.set (knobs ({ 5 }, 23));
    runPass();
    EXPECT_EQ (carrier->tableNamesForTest().size(), 22u);
    EXPECT_TRUE (has ("velko-knob-000117"));
    EXPECT_FALSE (has ("velko-knob-000105"));
}

// Without avahi-daemon: a responder of the test's own answers the carrier's query, and the
// carrier runs on the query alone.
TEST (WifiCarrierAcrossNamespaces, TheQueryAloneFindsTheKnobAndAsksForAUnicastAnswerFirst)
{
    using Testing::KnobNetworkNamespaces;
    if (const auto reason = KnobNetworkNamespaces::unavailableReason(); ! reason.empty())
        GTEST_SKIP() << reason;
    KnobNetworkNamespaces namespaces;
    std::string error;
    if (! namespaces.up (error))
        GTEST_SKIP() << "this machine cannot make the test's network: " << error;
    ASSERT_TRUE (namespaces.enterHost());
    Testing::HelperProcess responder ("/usr/sbin/ip", juce::StringArray { "netns", "exec", juce::String (namespaces.knobNamespace()),
                                                                         "/usr/bin/python3", REZOVERIZO_TEST_SUPPORT_DIR "/knob_mdns_responder.py",
                                                                         KnobNetworkNamespaces::knobAddress, "7100" });
    ASSERT_EQ (responder.readLine (15000).trim(), "ready");

    RecordingSink sink;
    KnobWifiLinkTransport::Environment environment;
    // No watcher at all, while query is left unset, so the carrier uses its real query. Anything
    // it learns must come from there.
    environment.makeWatcher = [] (KnobWifiLinkTransport::Environment::Hooks) { return std::unique_ptr<KnobMdnsWatcher>(); };
    KnobWifiLinkTransport carrier (sink, std::move (environment));
    const uint8_t known[4] = { 1, 0xA1, 0xB2, 0xC3 };
    carrier.setAllowlist (known);
    ASSERT_TRUE (carrier.start());
    ASSERT_TRUE (waitUntil ([&] { return ! sink.localsOf (46).empty(); })) << "the responder's answer became a sighting";
    const auto state = sink.localsOf (46)[0].payload;
    EXPECT_EQ (state[3], knobStateFree);
    EXPECT_EQ (state[6], 45);
    EXPECT_TRUE (sink.logged ("mDNS listener could not start: QUERY-ONLY;"));
    // Cuts the last field of the responder's line and compares the rest. The first query must ask
    // for a unicast answer, and the one after the nudge must not.
    EXPECT_EQ (responder.readLine (5000).trim().upToLastOccurrenceOf (" ", false, false), "query 8001");
    carrier.nudgeForTest();
    EXPECT_EQ (responder.readLine (5000).trim().upToLastOccurrenceOf (" ", false, false), "query 0001");
    carrier.stop();
    responder.killHard();
}

TEST_F (WifiCarrier, AResponseInPiecesIsAcceptedAndAnAddresslessKnobIsDialledByHost)
{
    RawKnob knob (RawKnob::Answer::acceptInPieces);
    know ({ knownA, knownB });
    // An SRV answer without an A record: no address, so the session goes by the host name
    // (which nothing here resolves: the connect fails, unlike an endpoint never dialled).
    auto byHost = knobEndpoint ("0000b2", 4000);
    byHost.address[0] = 0;
    network.set ({ knobEndpoint ("a1b2c3", knob.port), byHost });
    startAndSettle();
    EXPECT_EQ (dialAndTick (knownA, 100).substr (0, 6), "1 100 ");
    // The name goes to the machine's resolver, whose servers may take their whole timeout
    // (twice five seconds by default) to give up on it.
    EXPECT_EQ (dialAndTick (knownB, 101, 0, 0, 60000), "3 101 0");
}

TEST_F (WifiCarrier, TenSilentSecondsLoseTheLink)
{
    RawKnob knob (RawKnob::Answer::accept); // answers the handshake, then never a frame
    know ({ knownA });
    network.set ({ knobEndpoint ("a1b2c3", knob.port) });
    startAndSettle();
    const int64_t dialled = monotonicMs(); // before the link's silence can start
    ASSERT_EQ (dialAndTick (knownA, 110).substr (0, 6), "1 110 ");
    ASSERT_TRUE (waitUntil ([&] { return knob.peerClosed.load(); }, 60000));
    // Counted from before the dial, so the measured time can only be longer than the silence
    // itself. Ten milliseconds are left as slack.
    EXPECT_GE (monotonicMs() - dialled, 9990) << "a knob may stay silent for ten seconds";
    ASSERT_TRUE (waitUntil ([this] { return std::string (carrier->statusWord()) == "link-lost"; }));
    EXPECT_FALSE (carrier->hasLiveLink());
}

TEST_F (WifiCarrier, ClosingTheWindowPrunesStrangersButKeepsKnownAndRefusedKnobs)
{
    NodeKnob refused;
    ASSERT_GT (refused.port, 0);
    know ({ knownA });
    // port 0: seen, never dialled; 000033 answers, and Tilmet refuses it with hold 1
    network.set ({ knobEndpoint ("a1b2c3", 0), knobEndpoint ("000011", 0, 1), knobEndpoint ("000022", 0, 1),
                   knobEndpoint ("000033", refused.port, 1) });
    carrier->setPairingWindow (true);
    startAndSettle();
    ASSERT_TRUE (waitUntil ([&] {
        // Of the three strangers just 000033 has a port, so the single edge must be its link.
        carrier->tick (monotonicMs());
        return sink.allEdges().size() == 1;
    }));
    std::vector<uint16_t> links;
    carrier->listLinks (links);
    ASSERT_EQ (links.size(), 1u);
    carrier->closeLink (links[0], 1);
    ASSERT_TRUE (waitUntil ([&] { return sink.allEdges().size() == 2; }));
    EXPECT_EQ (carrier->tableNamesForTest().size(), 4u);

    carrier->setPairingWindow (false);
    const std::vector<std::string> kept { "velko-knob-a1b2c3", "velko-knob-000033" };
    // Compared without waiting: the rows are pruned inside setPairingWindow. The refused stranger
    // stays, which keeps the hold that it was given.
    EXPECT_EQ (carrier->tableNamesForTest(), kept);
    carrier->setPairingWindow (false); // unchanged: nothing more
    EXPECT_EQ (carrier->tableNamesForTest(), kept);
    pass(); // with the window closed the strangers are no knobs of interest
    EXPECT_EQ (carrier->tableNamesForTest(), kept);
}

TEST_F (WifiCarrier, TheFortyFifthSightingOfAPassEndsItsReplyWindow)
{
    // Filled on the carrier's loop and read after stop, so no lock is needed. The query holds a
    // reference to this local, so the carrier must have stopped before the test returns.
    std::vector<bool> taken;
    KnobWifiLinkTransport::Environment environment;
    environment.makeWatcher = [] (KnobWifiLinkTransport::Environment::Hooks) { return std::unique_ptr<KnobMdnsWatcher>(); };
    environment.query = [&taken] (KnobWifiLinkTransport& self) {
        self.noteQueriedInterface ("10.9.0.1");
        for (int n = 1; n <= 45; ++n)
        {
            char hex[7];
            std::snprintf (hex, sizeof (hex), "0002%02x", n);
            taken.push_back (self.collectSafetyNetEndpoint (knobEndpoint (hex, 0, 1), "10.9.0.1"));
        }
        // an endpoint already heard in this pass is still taken
        taken.push_back (self.collectSafetyNetEndpoint (knobEndpoint ("000201", 0, 1), "10.9.0.1"));
        return true;
    };
    // Replaces the carrier that SetUp made, which was not started.
    carrier = std::make_unique<KnobWifiLinkTransport> (sink, std::move (environment));
    carrier->setPairingWindow (true);
    startAndSettle();
    carrier->stop();
    ASSERT_EQ (taken.size(), 46u);
    EXPECT_EQ (std::count (taken.begin(), taken.begin() + 44, true), 44);
    // False tells the query to stop listening. The call after it returns true because 000201 was
    // already heard in this pass and needs no new place.
    EXPECT_FALSE (taken[44]) << "the 45th ends the window";
    EXPECT_TRUE (taken[45]);
}

namespace
{
/** The carrier on a clock of the test's, which moves only when the test moves it. */
class WifiCarrierOnATestClock : public WifiCarrier
{
protected:
    void SetUp() override
    {
        auto environment = network.environment();
        // The carrier's loop reads the time here while the test changes it, so the value is an
        // atomic.
        environment.clock = [this] { return clock.load(); };
        carrier = std::make_unique<KnobWifiLinkTransport> (sink, std::move (environment));
    }
    /** Ticks at the test's time until no session is left to reap. */
    void reapSessions()
    {
        // The time passed to tick stays the same, so sessions can be cleared away without any
        // back-off running out meanwhile.
        ASSERT_TRUE (waitUntil ([this] {
            carrier->tick (clock.load());
            return carrier->sessionCountForTest() == 0;
        }));
    }
    /** Lets the loop finish one more pass, begun before or after this call. */
    void permitOnePass()
    {
        const size_t before = sink.localsOf (45).size();
        network.permits = 1;
        carrier->nudgeForTest();
        ASSERT_TRUE (waitUntil ([&] { return sink.localsOf (45).size() > before; }));
    }

    std::atomic<int64_t> clock { 1000000 };
};
} // namespace

TEST_F (WifiCarrierOnATestClock, APairingCandidateIsRedialledOnTheCurveAndOnlyAfterANewSighting)
{
    juce::StreamingSocket closed;
    ASSERT_TRUE (closed.createListener (0, "127.0.0.1"));
    const int refusedPort = closed.getBoundPort();
    closed.close();
    network.set ({ knobEndpoint ("000011", refusedPort, 1) });
    carrier->setPairingWindow (true);
    network.permits = 1;
    startAndSettle(); // the first pass dials the candidate
    ASSERT_EQ (carrier->sessionCountForTest(), 1u);

    // the wait after each failure, from the first failure on
    const struct
    {
        int64_t least, most;
    } curve[] = { { 1000, 2000 }, { 2000, 4000 }, { 4000, 8000 }, { 8000, 16000 }, { 15000, 30000 }, { 15000, 30000 } };
    for (const auto& step : curve)
    {
        reapSessions(); // the connect was refused and the failure counted
        const int64_t failedAt = clock.load();
        // Only the time given to tick jumps ahead; the carrier's clock stays where it was. The
        // wait is over by any measure, so the missing sighting alone holds the redial back.
        carrier->tick (failedAt + step.most);
        EXPECT_EQ (carrier->sessionCountForTest(), 0u) << "redialled without a new sighting";
        // the first pass may have begun before the failure: its sighting is not new
        permitOnePass();
        permitOnePass();
        EXPECT_EQ (carrier->sessionCountForTest(), 0u) << "redialled at once";
        // In the first round the failure is at 1000000. A tick at 1000999 must not dial and one at
        // 1002000 must. The second round then counts from 1002000.
        carrier->tick (failedAt + step.least - 1);
        EXPECT_EQ (carrier->sessionCountForTest(), 0u) << "redialled before " << step.least << " ms";
        clock = failedAt + step.most;
        carrier->tick (clock.load());
        ASSERT_EQ (carrier->sessionCountForTest(), 1u) << "not redialled within " << step.most << " ms";
        // Takes back a permit that may not have been used. Another pass could otherwise bring a
        // new sighting before the next round has checked that nothing is dialled without one.
        network.permits = 0;
    }
}

TEST_F (WifiCarrierOnATestClock, OpeningAnOpenWindowKeepsTheCandidatesTurns)
{
    NodeKnob first;
    RawKnob second (RawKnob::Answer::accept);
    ASSERT_GT (first.port, 0);
    network.set ({ knobEndpoint ("000011", first.port, 1) });
    carrier->setPairingWindow (true);
    network.permits = 1;
    startAndSettle();
    ASSERT_TRUE (waitUntil ([&] {
        carrier->tick (clock.load());
        return sink.allEdges().size() == 1;
    }));
    std::vector<uint16_t> links;
    carrier->listLinks (links);
    ASSERT_EQ (links.size(), 1u);
    network.permits = 0;
    carrier->closeLink (links[0], 2); // Tilmet has tried the first: a back-off, and its turn is over
    reapSessions();

    carrier->setPairingWindow (true); // already open: the turns stay as they are
    network.set ({ knobEndpoint ("000011", first.port, 1), knobEndpoint ("000022", second.port, 1) });
    // Sixty seconds is beyond the longest wait on the curve, 30 seconds, so the back-off cannot be
    // what decides between the two.
    clock = clock.load() + 60000; // the first's back-off is over: both are ready at once
    // The first permitted pass may have started before the second knob was added, so another is
    // allowed, but just while nothing has been dialled.
    for (int passes = 0; passes < 2 && carrier->sessionCountForTest() == 0; ++passes)
        permitOnePass();
    ASSERT_TRUE (waitUntil ([&] { return second.connected.load(); })) << "the untried candidate comes first";
}

TEST_F (WifiCarrier, AKnobIsMissedOnlyByQueriesThatWentOutOnItsInterface)
{
    know ({ knownA });
    network.set ({ knobEndpoint ("a1b2c3", 4000) });
    startAndSettle(); // heard on 10.9.0.1
    network.set ({});
    network.goOutFrom ("10.9.0.2"); // that interface is down: the queries cannot miss the knob
    // Four passes, one more than would remove the knob if they counted.
    for (int i = 0; i < 4; ++i)
        pass();
    EXPECT_EQ (carrier->tableNamesForTest().size(), 1u);
    network.goOutFrom ("10.9.0.1");
    pass();
    pass();
    // Two misses on the right interface leave the row in place, which shows that the four before
    // added nothing.
    EXPECT_EQ (carrier->tableNamesForTest().size(), 1u);
    pass();
    EXPECT_TRUE (carrier->tableNamesForTest().empty());
}

TEST_F (WifiCarrier, AnOrderForAConnectingKnobIsAnsweredOnceWhenItsHandshakeEnds)
{
    const struct
    {
        const char* name;
        bool knownAtTheEnd;
        const char* outcome; // of the later order; the earlier is never answered
    } cases[] = {
        { "the knob answers", true, "1" },
        { "Tilmet forgot the knob meanwhile", false, "5" },
    };
    startAndSettle();
    uint16_t number = 120;
    for (const auto& c : cases)
    {
        RawKnob knob (RawKnob::Answer::acceptWhenReleased);
        know ({ knownA });
        network.set ({ knobEndpoint ("a1b2c3", knob.port) });
        pass();
        const size_t before = sink.dialResults().size();
        dial (knownA, number, 0, 1);
        // The request has arrived, so the session is certainly in its handshake when the second
        // order comes.
        ASSERT_TRUE (waitUntil ([&] { return knob.requestRead.load(); })) << c.name;
        dial (knownA, static_cast<uint16_t> (number + 1), 0, 1);
        EXPECT_EQ (sink.dialResults().size(), before) << c.name << ": none while the knob is connecting";
        // The new list has knownB alone, so knownA is forgotten while its handshake is still open.
        if (! c.knownAtTheEnd)
            know ({ knownB });
        knob.released = true;
        const std::string result = resultOf (static_cast<uint16_t> (number + 1));
        EXPECT_EQ (result.substr (0, 1), c.outcome) << c.name << ": " << result;
        ASSERT_EQ (sink.dialResults().size(), before + 1) << c.name << ": exactly one answer";
        if (! c.knownAtTheEnd)
        {
            // a refusal is no failure: known again, the knob is dialled without a bypass
            ASSERT_TRUE (waitUntil ([&] { return knob.peerClosed.load(); })) << c.name;
            know ({ knownA });
            // The RawKnob has used up its one connection, so this dial cannot bring a link. The
            // check is just that the order was not held off.
            EXPECT_NE (dialAndTick (knownA, static_cast<uint16_t> (number + 2)).substr (0, 1), "4") << c.name;
        }
        carrier->stop();
        // the restart's own pass still sees this case's knob; the next case's pass() must not be mistaken for it
        startAndSettle();
        number = static_cast<uint16_t> (number + 10);
    }
}

TEST_F (WifiCarrier, APathWithoutASlashIsNoConnection)
{
    RawKnob knob (RawKnob::Answer::accept);
    know ({ knownA });
    auto endpoint = knobEndpoint ("a1b2c3", knob.port);
    std::strcpy (endpoint.path, "knob");
    network.set ({ endpoint });
    startAndSettle();
    EXPECT_EQ (dialAndTick (knownA, 130), "3 130 0");
    // The path is turned down before any connection is made, so the knob does not even see a
    // connect.
    EXPECT_FALSE (knob.connected.load());
}

TEST_F (WifiCarrierOnATestClock, AFailedCandidateKnownAtLastWaitsForANewSightingBeforeAnOrder)
{
    juce::StreamingSocket closed;
    ASSERT_TRUE (closed.createListener (0, "127.0.0.1"));
    const int refusedPort = closed.getBoundPort();
    closed.close();
    network.set ({ knobEndpoint ("000011", refusedPort, 1) });
    carrier->setPairingWindow (true);
    network.permits = 1;
    startAndSettle();
    ASSERT_EQ (carrier->sessionCountForTest(), 1u);
    // Waits until the refused connect has been counted as a failure; before that the knob would
    // still be connecting when the order comes.
    reapSessions(); // its connect was refused
    know ({ 0x000011 });
    dial (0x000011, 140);
    EXPECT_EQ (resultOf (140), "6 140 0") << "failed and not seen since";
    permitOnePass();
    // Two passes, because the first may have begun before the failure and its sighting would then
    // not count as new.
    permitOnePass();
    dial (0x000011, 141);
    // The time has not moved since the failure and no bypass is given, yet the answer is 3 and not
    // 4: the new sighting is enough for an order.
    EXPECT_EQ (tickUntilAnswered (141), "3 141 0") << "seen again: dialled";
}
