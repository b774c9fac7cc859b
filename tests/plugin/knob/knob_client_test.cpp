/*
 * Drives a KnobClient against an in-process FakeTilmet and checks the frames it sends, the spacing
 * of its reconnects, its log lines and what its bounded event queue keeps. The client works on its
 * own thread, so log lines and recorded waits each have a mutex, and the tests poll with waitUntil
 * before they assert. Script's release count stops that thread at a chosen reconnect wait, so
 * status and counters stand still while they are read. A repeated case drops the old client before
 * it clears the records, because that client's thread writes them.
 */
#include "plugin/knob/knob_client.h"

#include "common/knob/knob_local_frame.h"
#include "support/fake_tilmet.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace RezovErizo
{
namespace
{
using Testing::FakeTilmet;
using Testing::waitUntil;
using Bytes = std::vector<uint8_t>;

/** The test's hand on the client thread's time and chance: a clock it sets, a fixed
    random value, and reconnect waits that are recorded and return at once up to
    `released` of them; later ones hold until the thread is notified (retryNow, exit) or
    the test releases more. */
struct Script
{
    // Stands still until a test moves it, which makes up times exact: adding 9999 yields an up
    // time of 9999 ms, not roughly that.
    std::atomic<int64_t> now { 1000 };
    // 0.0 gives the shortest delay of each step and 0.99999 practically the longest.
    std::atomic<double> random { 0.0 };
    // A count of waits, not a time: the wait with zero-based index i holds while i >= released, so
    // 2 lets two waits pass and holds the third.
    std::atomic<int> released { 1000 };
    std::mutex mutex;
    // Milliseconds asked for, one entry per wait, added before that wait holds. A size of n + 1
    // therefore means that n waits have returned and one more has begun.
    std::vector<int> waits;

    // Returns a copy, since the client thread may append as soon as the lock is gone.
    std::vector<int> waitsSoFar()
    {
        std::lock_guard lock (mutex);
        return waits;
    }
    size_t waitCount()
    {
        std::lock_guard lock (mutex);
        return waits.size();
    }
};

// The client owns this object, but the state lives in the fixture's Script, so a test can go on
// steering time after handing the object over.
class ScriptedTiming final : public KnobClient::Timing
{
public:
    explicit ScriptedTiming (Script& s) : script (s) {}
    int64_t nowMs() override { return script.now.load(); }
    double nextRandom() override { return script.random.load(); }
    void wait (juce::Thread& thread, int ms) override
    {
        // Fixed once under the lock, so a later change to the list does not alter which wait this
        // is.
        size_t index;
        {
            std::lock_guard lock (script.mutex);
            index = script.waits.size();
            script.waits.push_back (ms);
        }
        // The lock is already released here, so a test can read the list while this wait holds.
        // `released` is looked at again every 5 ms; thread.wait returns true on a notification,
        // which ends the hold even when the index has not been released.
        while (static_cast<int> (index) >= script.released.load() && ! thread.threadShouldExit())
            if (thread.wait (5))
                return;
    }

private:
    Script& script;
};

struct KnobClientTest : ::testing::Test
{
    Testing::TempHome home;
    Script script;
    std::unique_ptr<FakeTilmet> tilmet;
    std::mutex mutex;
    juce::StringArray lines;
    // Declared last and so destroyed first: until its thread has ended it may still use the
    // script, the mutex and the lines above.
    std::unique_ptr<KnobClient> client;

    void serve()
    {
        // The new fake is built before the assignment destroys the old one, so a test that serves
        // again resets tilmet beforehand and two fakes never overlap.
        tilmet = std::make_unique<FakeTilmet>();
        ASSERT_TRUE (tilmet->isListening()) << tilmet->error();
    }

    void start (const juce::String& name = "Test Host", bool wantsKnob = false)
    {
        client = std::make_unique<KnobClient> (
            name,
            [this] (const juce::String& line) {
                std::lock_guard lock (mutex);
                lines.add (line);
            },
            [] {}, std::make_unique<ScriptedTiming> (script));
        // Set before the thread starts, so that the very first register frame already carries the
        // flag.
        client->setWantsKnob (wantsKnob);
        client->start();
    }

    /** The lines that begin with start, one per line of the text. */
    juce::String linesWith (const juce::String& start)
    {
        std::lock_guard lock (mutex);
        juce::StringArray found;
        for (auto& line : lines)
            if (line.startsWith (start))
                found.add (line);
        return found.joinIntoString ("\n");
    }

    // Matches by prefix, so a short start gathers several kinds of line: "knob client: inbound
    // queue overflow" counts both the first warning and the later "overflow over" summary.
    int countLinesWith (const juce::String& start)
    {
        std::lock_guard lock (mutex);
        int n = 0;
        for (auto& line : lines)
            n += line.startsWith (start) ? 1 : 0;
        return n;
    }

    /** The sum of the counts in the overflow report lines so far. */
    int reportedLost()
    {
        // The number follows this prefix directly and getIntValue stops at the first non-digit, so
        // "1 event(s) dropped" adds 1.
        const juce::String start = juce::String::fromUTF8 ("knob client: inbound queue overflow over \xe2\x80\x94 ");
        std::lock_guard lock (mutex);
        int n = 0;
        for (auto& line : lines)
            if (line.startsWith (start))
                n += line.substring (start.length()).getIntValue();
        return n;
    }

    // Pops until the queue is empty. Tests also call it right after registering, to throw away the
    // registered event so that later counts start from zero.
    std::vector<KnobEvent> drain()
    {
        std::vector<KnobEvent> events;
        KnobEvent event;
        while (client->popEvent (event))
            events.push_back (event);
        return events;
    }
};

// Builds the 49 bytes by hand instead of with makeFrame, so a mistake in the shared frame code
// cannot hide in both sides of the comparison.
Bytes expectedRegister (const std::string& nameBytes, bool wantsKnob)
{
    // An 8-byte header: type 1, a payload length of 41, and a zero value field because no instance
    // id has been given yet.
    Bytes frame { 0x4B, 1, 1, 41, 0, 0, 0, 0 };
    const auto pid = static_cast<uint32_t> (::getpid());
    // Little-endian: pid 0x1234 goes out as 34 12 00 00.
    for (int i = 0; i < 4; ++i)
        frame.push_back (static_cast<uint8_t> (pid >> (8 * i)));
    frame.insert (frame.end(), { 15, 0, 0, 0, static_cast<uint8_t> (wantsKnob ? 1 : 0) });
    frame.insert (frame.end(), nameBytes.begin(), nameBytes.end());
    // Pads the name with zeros. It starts at byte 17, which leaves 32 bytes: at most 31 of name
    // and at least one zero.
    frame.resize (49, 0);
    return frame;
}

TEST_F (KnobClientTest, RegistersWithTheExactFrame)
{
    const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    const std::string thirtyThenE = std::string (30, 'x') + "\xc3\xa9"; // 32 bytes: the é goes whole
    const std::string twentyNineThenEuro = std::string (29, 'y') + "\xe2\x82\xac"; // 32 bytes
    // Each long name is cut to 31 bytes without splitting a UTF-8 character. Thirty x and a
    // two-byte é make 32 bytes; byte 31 would be half of the é, so only the thirty x remain. The
    // three-byte euro sign after 29 y goes the same way.
    const struct
    {
        std::string name;
        bool wantsKnob;
        std::string registered;
    } cases[] = {
        { "Unknown", false, "Unknown" },
        { forty, true, forty.substr (0, 31) },
        { thirtyThenE, false, std::string (30, 'x') },
        { twentyNineThenEuro, false, std::string (29, 'y') },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The client goes before the fake; the other way round it would see its channel close and
        // begin to reconnect.
        client.reset();
        tilmet.reset();
        serve();
        start (juce::String::fromUTF8 (c.name.c_str()), c.wantsKnob);
        ASSERT_TRUE (waitUntil ([&] { return client->isRegistered(); }));
        ASSERT_GE (tilmet->frameCount(), 1u);
        EXPECT_EQ (tilmet->frames()[0], expectedRegister (c.registered, c.wantsKnob));
    }

    // These look at the last case's client, which is still connected. It is a new object, hence
    // one connect, while the log lines have gathered over all the cases.
    EXPECT_EQ (client->getInstanceId(), 7u);
    EXPECT_EQ (client->getStatus(), KnobClient::channelUp);
    EXPECT_EQ (client->getConnects(), 1u);
    const auto events = drain();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].kind, KnobEventKind::registered);
    EXPECT_EQ (events[0].instanceId, 7u);
    EXPECT_EQ (events[0].registerValue, 510u);
    EXPECT_EQ (countLinesWith ("knob client: channel up"), static_cast<int> (std::size (cases)));

    // Once registered, frames carry the instance id.
    client->setWantsKnob (false);
    // The flag was false already, so the request goes out even when its value does not change. The
    // second frame reads: type 8, length 1, instance id 7 in little-endian, then the flag.
    ASSERT_TRUE (waitUntil ([&] { return tilmet->frameCount() == 2; }));
    EXPECT_EQ (tilmet->frames()[1], (Bytes { 0x4B, 1, 8, 1, 7, 0, 0, 0, 0 }));
}

TEST_F (KnobClientTest, FailuresWaitLongerEachTimeUpToHalfAMinute)
{
    // The expected waits fit half a step plus random times the other half, with steps of 1, 2, 4,
    // 8, 16 and then 30 seconds. For the first step, 500 + 0.99999 * 500 is cut to 999; the sixth
    // and seventh show the cap.
    const struct
    {
        double random;
        std::vector<int> waits;
    } cases[] = {
        { 0.0, { 500, 1000, 2000, 4000, 8000, 15000, 15000 } },
        { 0.99999, { 999, 1999, 3999, 7999, 15999, 29999, 29999 } },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.random);
        client.reset();
        {
            std::lock_guard lock (script.mutex);
            script.waits.clear();
        }
        {
            std::lock_guard lock (mutex);
            lines.clear();
        }
        script.random = c.random;
        script.released = static_cast<int> (c.waits.size());
        start();
        // One wait more than listed: the extra one is held, so the thread has stopped and the list
        // cannot grow. It is popped again before the comparison.
        ASSERT_TRUE (waitUntil ([&] { return script.waitCount() == c.waits.size() + 1; }));
        auto waits = script.waitsSoFar();
        waits.pop_back();
        EXPECT_EQ (waits, c.waits);
        EXPECT_EQ (client->getStatus(), KnobClient::notReachable);
        EXPECT_TRUE (client->isTilmetNotRunning());
        // Only the first of a run of like failures is logged.
        EXPECT_EQ (linesWith ("knob client:"), "knob client: no channel (helper not running)");
    }
}

TEST_F (KnobClientTest, TheNoChannelLineComesBackWhenTheFailureChanges)
{
    // Copied into a String, because the pointer getenv returns need not survive the setenv below.
    const juce::String runtime = ::getenv ("XDG_RUNTIME_DIR");
    script.released = 2;
    start();
    ASSERT_TRUE (waitUntil ([&] { return script.waitCount() == 3; }));

    // Held in its third wait: the runtime folder goes away meanwhile.
    ::setenv ("XDG_RUNTIME_DIR", home.home().getChildFile ("gone").getFullPathName().toRawUTF8(), 1);
    script.released = 5;
    // Waits three to five now pass, so three attempts fail for the new reason, yet the log gains a
    // single line for them.
    ASSERT_TRUE (waitUntil ([&] { return script.waitCount() == 6; }));
    EXPECT_EQ (client->getStatus(), KnobClient::channelError);
    EXPECT_FALSE (client->isTilmetNotRunning());

    ::setenv ("XDG_RUNTIME_DIR", runtime.toRawUTF8(), 1);
    script.released = 8;
    ASSERT_TRUE (waitUntil ([&] { return script.waitCount() == 9; }));
    EXPECT_EQ (linesWith ("knob client: no channel"),
               "knob client: no channel (helper not running)\n"
               "knob client: no channel (xpc connection could not be created)\n"
               "knob client: no channel (helper not running)");
    EXPECT_EQ (client->getStatus(), KnobClient::notReachable);
}

TEST_F (KnobClientTest, RetryNowEndsALongWaitAndStartsTheDelaysAgain)
{
    // Halfway through the range: the capped sixth wait is 15000 + 0.5 * 15000 = 22500, the first
    // step 500 + 0.5 * 500 = 750.
    script.random = 0.5;
    script.released = 5;
    start();
    ASSERT_TRUE (waitUntil ([&] { return script.waitCount() == 6; }));
    EXPECT_EQ (script.waitsSoFar().back(), 22500);

    // The sixth wait holds until retryNow ends it.
    script.released = 6;
    client->retryNow();
    ASSERT_TRUE (waitUntil ([&] { return script.waitCount() == 7; }));
    EXPECT_EQ (script.waitsSoFar().back(), 750);
    // Going back to the first step also ends the run of like failures, so the same cause is logged
    // a second time.
    EXPECT_EQ (countLinesWith ("knob client: no channel"), 2) << "logged again with the delay back at the start";
}

TEST_F (KnobClientTest, HowLongTheChannelLastedSetsTheNextDelay)
{
    // With random at 0, 500 is the first delay and 1000 the second. A channel starts the delays
    // again only if it was registered and lasted at least 10000 ms; 9999 ms, or 20 s without
    // registration, counts as one more failure.
    const struct
    {
        const char* what;
        uint32_t registeredId;
        int64_t upMs;
        bool silent;
        int delay;
        const char* line;
    } cases[] = {
        { "registered for 10 s", 7, 10000, false, 500, "knob client: channel down (closed)" },
        { "registered for less", 7, 9999, false, 1000, "knob client: channel down (closed)" },
        { "never registered", 0, 20000, false, 1000, "knob client: channel down (closed)" },
        { "gone silent", 7, 10000, true, 500, "knob client: channel down (silent)" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        client.reset();
        serve();
        tilmet->setRegisteredId (c.registeredId);
        {
            std::lock_guard lock (script.mutex);
            script.waits.clear();
        }
        {
            std::lock_guard lock (mutex);
            lines.clear();
        }
        // Holds the first wait. The fake goes on listening after it closes the connection, so a
        // wait that returned would let the client connect again and change the status checked
        // below.
        script.released = 0;
        start();
        // With id 0 the client stays unregistered and the second half holds from the start; the
        // arrival of the register frame is then what shows the channel is up.
        ASSERT_TRUE (waitUntil ([&] { return tilmet->frameCount() == 1 && client->isRegistered() == (c.registeredId != 0); }));
        drain();

        // Only the difference counts: the clock runs on from case to case and is not set back.
        script.now += c.upMs;
        if (c.silent)
            client->markSilent (c.upMs);
        else
            tilmet->closeConnections();
        ASSERT_TRUE (waitUntil ([&] { return script.waitCount() == 1; }));
        EXPECT_EQ (script.waitsSoFar()[0], c.delay);
        EXPECT_EQ (client->getLastUpMs(), c.upMs);
        EXPECT_EQ (client->getChannelDowns(), 1u);
        EXPECT_EQ (client->getInstanceId(), 0u);
        EXPECT_EQ (client->getStatus(), KnobClient::notReachable);
        EXPECT_EQ (linesWith ("knob client: channel down"), c.line);
        const auto events = drain();
        ASSERT_EQ (events.size(), 1u);
        EXPECT_EQ (events[0].kind, KnobEventKind::channelDown);
        client.reset();
        tilmet.reset();
    }
}

TEST_F (KnobClientTest, AFullQueueKeepsTheNewestAndReportsTheOverflowOnce)
{
    serve();
    start();
    ASSERT_TRUE (waitUntil ([&] { return client->isRegistered(); }));
    drain();

    // One more than the queue's 64 places: event 1 is dropped, which leaves 2 to 65.
    for (uint8_t i = 1; i <= 65; ++i)
    {
        uint8_t payload[12] {};
        payload[4] = i; // the device id tells them apart
        tilmet->sendFrame (LocalFrame::makeFrame (LocalFrame::L_STATUS, 7, payload, sizeof (payload)));
    }
    const juce::String overflow = juce::String::fromUTF8 ("knob client: inbound queue overflow \xe2\x80\x94 dropping the oldest events");
    ASSERT_TRUE (waitUntil ([&] { return countLinesWith (overflow) == 1; }));

    const auto events = drain();
    ASSERT_EQ (events.size(), 64u);
    EXPECT_EQ (events.front().statusDeviceId[0], 2);
    EXPECT_EQ (events.back().statusDeviceId[0], 65);
    EXPECT_EQ (countLinesWith ("knob client: inbound queue overflow"), 1);

    // The first call logs the count and clears it; the second finds nothing to report and adds no
    // line.
    client->reportOverflow();
    client->reportOverflow();
    EXPECT_EQ (linesWith ("knob client: inbound queue overflow over"),
               juce::String::fromUTF8 ("knob client: inbound queue overflow over \xe2\x80\x94 1 event(s) dropped"));
}

/** One frame Tilmet sends in a run of knob traffic: a turn (10-byte L_KNOB_INPUT with the
    delta and an id), a status or a press. */
struct Sent
{
    enum Kind
    {
        turn,
        status,
        press
    } kind;
    int delta = 0;
};

std::vector<Sent> repeated (int times, Sent what)
{
    return std::vector<Sent> (static_cast<size_t> (times), what);
}

// Starts with +delta and flips the sign each time, so an even number of turns sums to zero.
std::vector<Sent> alternating (int times, int delta)
{
    std::vector<Sent> run;
    for (int i = 0; i < times; ++i)
        run.push_back ({ Sent::turn, i % 2 == 0 ? delta : -delta });
    return run;
}

std::vector<Sent> joined (std::initializer_list<std::vector<Sent>> parts)
{
    std::vector<Sent> run;
    for (auto& part : parts)
        run.insert (run.end(), part.begin(), part.end());
    return run;
}

TEST_F (KnobClientTest, AFullQueueAddsTurnsUpInsteadOfLosingThem)
{
    const Sent press { Sent::press };
    // When the 64 places are taken, turns are merged to make room. 5000 turns of +7 are 35000,
    // about 547 per event, and nothing is lost; turns of -600 cannot be paired within one step, so
    // 36 of 100 are. After 64 status events the first turn displaces one and the other nine join
    // it: -50, one lost. Status frames arriving among turns find room through merged turns, and no
    // merge crosses a press.
    const struct
    {
        const char* what;
        std::vector<Sent> sent;
        int beforePress; // the sum of the turns the tick meets before the press (all of them without one)
        int afterPress;
        int32_t lost;
        size_t events;
    } cases[] = {
        { "a burst of 100 turns of -5", repeated (100, { Sent::turn, -5 }), -500, 0, 0, 64 },
        { "a flood of 3000 turns of +-1", alternating (3000, 1), 0, 0, 0, 64 },
        { "a flood of 5000 turns of +7", repeated (5000, { Sent::turn, 7 }), 35000, 0, 0, 64 },
        { "turns of -600 beyond what 64 steps hold", repeated (100, { Sent::turn, -600 }), -64 * 600, 0, 36, 64 },
        { "turns after a ring full of status", joined ({ repeated (64, { Sent::status }), repeated (10, { Sent::turn, -5 }) }),
          -50, 0, 1, 64 },
        { "status among the turns of a full ring",
          joined ({ repeated (64, { Sent::turn, 3 }), repeated (5, { Sent::status }), repeated (40, { Sent::turn, 3 }) }), 312, 0,
          0, 64 },
        { "turns either side of a press stay on their side",
          joined ({ repeated (63, { Sent::turn, 1 }), { press }, repeated (50, { Sent::turn, -2 }) }), 63, -100, 0, 64 },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        client.reset();
        tilmet.reset();
        {
            std::lock_guard lock (mutex);
            lines.clear();
        }
        serve();
        start();
        ASSERT_TRUE (waitUntil ([&] { return client->isRegistered(); }));
        drain();

        uint16_t id = 0;
        for (auto& sent : c.sent)
        {
            if (sent.kind == Sent::turn)
            {
                uint8_t payload[10] { 1, 0, 0, 0 };
                // Through int16_t to its unsigned bit pattern: -5 becomes 0xFFFB and is sent as FB
                // FF.
                const auto delta = static_cast<uint16_t> (static_cast<int16_t> (sent.delta));
                // Counts from 1 in each case, so the last id sent equals the number of turns.
                ++id;
                payload[4] = static_cast<uint8_t> (delta);
                payload[5] = static_cast<uint8_t> (delta >> 8);
                payload[8] = static_cast<uint8_t> (id);
                payload[9] = static_cast<uint8_t> (id >> 8);
                ASSERT_TRUE (tilmet->sendFrame (LocalFrame::makeFrame (LocalFrame::L_KNOB_INPUT, 7, payload, sizeof (payload))));
            }
            else if (sent.kind == Sent::status)
            {
                uint8_t payload[12] {};
                ASSERT_TRUE (tilmet->sendFrame (LocalFrame::makeFrame (LocalFrame::L_STATUS, 7, payload, sizeof (payload))));
            }
            else
            {
                const uint8_t payload[8] { 0, 0, 0, 0, 1, 2, 0, 0 };
                ASSERT_TRUE (tilmet->sendFrame (LocalFrame::makeFrame (LocalFrame::L_KNOB_PRESS, 7, payload, sizeof (payload))));
            }
        }
        // L_REGISTERED, then every frame of the run.
        ASSERT_TRUE (waitUntil ([&] { return client->getFramesTaken() == c.sent.size() + 1; }));
        // What was lost: the count not yet reported plus what the report lines gave.
        EXPECT_EQ (client->getOverflowSinceReport() + reportedLost(), c.lost);

        const auto events = drain();
        EXPECT_EQ (events.size(), c.events);
        // Index 0 sums the turns before the press and index 1 those after it; a run without a
        // press stays in 0.
        int sums[2] {};
        int side = 0;
        uint16_t lastId = 0;
        for (auto& event : events)
        {
            if (event.kind == KnobEventKind::knobPress)
                side = 1;
            if (event.kind != KnobEventKind::knobInput)
                continue;
            // The low 16 bits hold the signed delta, so the cast brings the minus sign back.
            const int delta = static_cast<int16_t> (event.inputB & 0xFFFF);
            EXPECT_LE (std::abs (delta), KnobClient::maxTurnStep);
            sums[side] += delta;
            EXPECT_EQ (event.inputHasId, 1);
            lastId = event.inputId;
        }
        EXPECT_EQ (sums[0], c.beforePress);
        EXPECT_EQ (sums[1], c.afterPress);
        EXPECT_EQ (lastId, id) << "the tick echoes the newest turn's id";
        EXPECT_EQ (countLinesWith (juce::String::fromUTF8 ("knob client: inbound queue overflow \xe2\x80\x94")), c.lost == 0 ? 0 : 1);
    }
}

TEST_F (KnobClientTest, StopsWhileWaitingAndWhileConnected)
{
    // Holds the very first wait, so the reset has to break into a wait that would not return by
    // itself.
    script.released = 0;
    start();
    ASSERT_TRUE (waitUntil ([&] { return script.waitCount() == 1; }));
    client.reset();

    serve();
    start();
    ASSERT_TRUE (waitUntil ([&] { return client->isRegistered(); }));
    client.reset();
    // Seen from the other side: destroying a connected client also closes its connection.
    EXPECT_TRUE (waitUntil ([&] { return tilmet->openConnections() == 0; }));
}
} // namespace
} // namespace RezovErizo
