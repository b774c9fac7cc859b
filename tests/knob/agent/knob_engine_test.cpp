/*
 * Runs a KnobEngine against a clock the tests move by hand and checks what it traces, logs and
 * sends. Frames go in as injected events on a fake IPC server, or from the simulated link child
 * over the real service; a step then lets the engine thread take them, and the replies are read
 * back from the recorded sends under the server's lock. The helper structs build on one another:
 * one registers a child on connection 5, the next gets it admitted by its build stamp, and another
 * plays a knob on that child's links. Engine state is looked at and changed from a hook on the
 * engine thread, not from the test thread. Deadlines are mostly checked one millisecond early and
 * then exactly on time, so a changed limit shows up as a failing pair.
 */
#include "knob_engine_fixture.h"

#include "common/knob/knob_build_stamp.h"
#include "common/knob/knob_local_frame.h"
#include "common/knob/knob_wire_frame.h"
#include "knob/agent/knob_session_proofs.h"

#include <csignal>
#include <sys/stat.h>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
// The simulated child must lie beside the test executable under exactly this name. One test
// asserts that it exists, and another shifts its modification time, so the real file on disk is
// touched.
juce::File linkChildProgram()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("Orskel");
}

// Takes two hex digits at a time: "0a1b" gives 0x0a, 0x1b. An odd last digit is dropped, because
// the loop needs i + 1 inside the text, and text that is not hex makes std::stoul throw.
std::vector<uint8_t> fromHex (const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back (static_cast<uint8_t> (std::stoul (hex.substr (i, 2), nullptr, 16)));
    return out;
}

// The pid here stands for what the server reports about the peer process, apart from the pid a
// hello carries in its payload. Admission tests let the two differ on purpose.
KnobIpcServer::Event opened (uint32_t id, int pid)
{
    KnobIpcServer::Event e;
    e.kind = KnobIpcServer::EventKind::Opened;
    e.connectionId = id;
    e.pid = pid;
    e.peerVerified = true;
    return e;
}

// The 20 payload bytes are 16 of token and then the pid the sender claims. The copy reads 16 bytes
// whatever the vector holds, so a shorter token must not be passed in.
KnobIpcServer::Event childHello (uint32_t id, const std::vector<uint8_t>& token, int pid)
{
    uint8_t payload[20] {};
    std::copy (token.begin(), token.begin() + 16, payload);
    LocalFrame::writeU32 (payload + 16, static_cast<uint32_t> (pid));
    KnobIpcServer::Event e;
    e.kind = KnobIpcServer::EventKind::Data;
    e.connectionId = id;
    e.bytes = LocalFrame::makeFrame (LocalFrame::L_CHILD_HELLO, 0, payload, sizeof (payload));
    return e;
}

// Signal 0 delivers nothing and just asks whether the pid can be signalled. A child that has
// exited but was not yet waited for still counts as present, so true also shows that the engine
// reaped it.
bool processGone (int pid) { return ::kill (pid, 0) != 0; }
} // namespace

TEST (KnobEngine, ConstructionMakesThePrivateKnobFolderAndLogsTheStart)
{
    // Declared ahead of the engine, because the engine's constructor makes its folder under this
    // home; locals are destroyed in reverse, so the engine is gone before the home is.
    TempHome home;
    EngineOnFakeClock f;
    ASSERT_TRUE (f.engine->isServing());
    const auto knob = home.home().getChildFile (".config/RezovErizo/knob");
    EXPECT_EQ (f.engine->knobFolder(), knob);
    struct stat info {};
    ASSERT_EQ (::stat (knob.getFullPathName().toRawUTF8(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: full
    // access for the owner and none for group or others.
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    const auto bodies = f.logBodies();
    ASSERT_FALSE (bodies.empty());
    EXPECT_EQ (bodies[0], "helper started, build " + std::string (KnobBuildStamp::thisBuild()));
    EXPECT_TRUE (KnobBuildStamp::isValidBuildStamp (f.engine->helperBuildStamp.data()));
    EXPECT_EQ (std::string (KnobBuildStamp::textOf (f.engine->helperBuildStamp.data())), KnobBuildStamp::thisBuild());
    EXPECT_FALSE (knob.getChildFile ("knob_engine_debug.log").exists());
}

// The self-test runs inside the constructor, ahead of everything with an effect: on failure no
// server is asked for, no folder appears and a single line is traced. The flag in the server
// factory proves that the factory was not called, which isServing() alone could not show.
TEST (KnobEngine, AFailingSelfTestServesNothing)
{
    TempHome home;
    std::vector<juce::String> traces;
    KnobEngine::Seams seams;
    bool serverMade = false;
    seams.makeIpcServer = [&] {
        serverMade = true;
        return std::make_unique<FakeKnobIpcServer>();
    };
    seams.trace = [&] (const juce::String& line) { traces.push_back (line); };
    // Writing the same 32 bytes for whatever input makes the self-test fail. The leading plus
    // turns the captureless lambda into a plain function pointer.
    seams.hmac = +[] (const uint8_t*, size_t, const uint8_t*, size_t, uint8_t* out) { std::fill (out, out + 32, uint8_t (0)); };
    KnobEngine engine (juce::File(), {}, nullptr, seams);
    EXPECT_FALSE (engine.isServing());
    EXPECT_FALSE (serverMade);
    ASSERT_EQ (traces.size(), 1u);
    // The three escaped bytes are a UTF-8 dash, so the expected text has to be built with fromUTF8
    // rather than from a plain character literal.
    EXPECT_EQ (traces[0], juce::String::fromUTF8 ("knob: HMAC-SHA256 / HKDF self-test FAILED \xe2\x80\x94 the knob will not be served"));
    EXPECT_FALSE (home.home().getChildFile (".config/RezovErizo/knob").exists());
}

// The figures fit half the base plus half * byte / 256, rounded down. For a base of 1000, byte 0
// gives 500 and byte 255 gives 500 + 498 = 998. The base doubles from 1000 to 16000 and then stops
// at 30000, where the top is 15000 + 14941 = 29941. A step of -1 counts as 0, and step 30 gives
// the same as step 5.
TEST (KnobEngine, BackoffIsHalfToAllOfItsBase)
{
    struct Case
    {
        int n;
        int64_t low, high;
    };
    for (const auto& c : { Case { -1, 500, 998 }, Case { 0, 500, 998 }, Case { 1, 1000, 1996 }, Case { 2, 2000, 3992 },
                           Case { 3, 4000, 7984 }, Case { 4, 8000, 15968 }, Case { 5, 15000, 29941 }, Case { 30, 15000, 29941 } })
    {
        EXPECT_EQ (KnobEngine::backoffMs (c.n, 0), c.low) << c.n;
        EXPECT_EQ (KnobEngine::backoffMs (c.n, 255), c.high) << c.n;
    }
}

// Seven children are spawned, the first at the start and one after each of six growing delays. The
// random part of the delay is not fixed here, so the test checks the edges of each range: nothing
// a millisecond before its low end, and a spawn by its high end.
TEST (KnobEngine, AChildThatAlwaysExitsIsRespawnedWithGrowingBackoff)
{
    ASSERT_TRUE (linkChildProgram().existsAsFile());
    TempHome home; // no knob service there: every child exits 3
    EngineOnFakeClock f;
    struct Gap
    {
        int64_t low, high;
    };
    const std::vector<Gap> gaps { { 500, 1000 }, { 1000, 2000 }, { 2000, 4000 }, { 4000, 8000 }, { 8000, 16000 }, { 15000, 30000 } };
    // Real processes need real time, hence the generous limit, while the engine's clock stands
    // still. The exit is therefore seen at the same fake time as the spawn, and the next delay
    // counts from there.
    ASSERT_TRUE (waitUntil ([&] { return f.countTraces ("knob child: exited (code 3)") == 1; }, 30000));
    int64_t spawnedAt = f.clock.load();
    for (size_t i = 0; i < gaps.size(); ++i)
    {
        f.step (spawnedAt + gaps[i].low - 1);
        EXPECT_EQ (f.countTraces ("knob child: spawned pid"), i + 1) << "gap " << i;
        // The high end is the full base, just above the longest delay, so the spawn is due
        // whatever the random byte was. For the first gap that means one spawn at +499 and two at
        // +1000; the next gap is then measured from +1000.
        spawnedAt += gaps[i].high;
        f.step (spawnedAt);
        EXPECT_EQ (f.countTraces ("knob child: spawned pid"), i + 2) << "gap " << i;
        // The next gap may begin only once this child's exit has been seen, since the exit starts
        // the following delay. Moving the clock earlier would shift the window being checked.
        ASSERT_TRUE (waitUntil ([&] { return f.countTraces ("knob child: exited (code 3)") == i + 2; }, 30000));
    }
    f.step (spawnedAt + 1);

    const auto bodies = f.logBodies();
    // One start line, then a started and an exited line for seven spawns. Spawn n sits at indices
    // 2n - 1 and 2n, so spawn 1 is at 1 and 2 and spawn 7 at 13 and 14.
    ASSERT_GE (bodies.size(), 1 + 2 * 7u);
    for (size_t spawn = 1; spawn <= 7; ++spawn)
    {
        EXPECT_EQ (bodies[2 * spawn - 1], "child started (spawn " + std::to_string (spawn) + ")");
        EXPECT_EQ (bodies[2 * spawn], "child exited (code 3)");
    }
}

TEST (KnobEngine, TheChildGetsOnlyTheTokenPipeAndDevNull)
{
    TempHome home;
    LinkChildControl control (home.home());
    EngineOnFakeClock f;
    LinkChildControl::Child child;
    ASSERT_TRUE (control.waitForChild (0, child));
    // An exact match, so a further descriptor leaking from the engine into the child would fail
    // here as well. Descriptor 0 is the pipe that carries the token.
    EXPECT_EQ (child.fds, "0:pipe,1:/dev/null,2:/dev/null");
    EXPECT_TRUE (child.eof) << "the pipe yields the 16 token bytes and nothing more";
    // The child reports its token as hex, two characters for each of the 16 bytes.
    EXPECT_EQ (child.token.size(), 32u);
    EXPECT_NE (child.token, std::string (32, '0'));
}

TEST (KnobEngine, ExitCodeFourIsLoggedAsAnotherBuild)
{
    TempHome home;
    LinkChildControl control (home.home());
    // The plan has to be in place before the engine is built, because the engine spawns its first
    // child without being asked.
    control.setPlan ({ "exit 4" });
    EngineOnFakeClock f;
    ASSERT_TRUE (f.traced ("knob child: exited (code 4)"));
    f.step (f.clock.load() + 1);
    const auto bodies = f.logBodies();
    EXPECT_NE (std::find (bodies.begin(), bodies.end(), "child exited (code 4) - it is another build than this helper"), bodies.end());
}

// The registration bound is exclusive: at 30500 ms the child still lives, at 30501 ms it is told
// to end. As this child ignores SIGTERM, the test also covers the second stage, where the engine
// has to use SIGKILL.
TEST (KnobEngine, AChildThatNeverRegistersIsKilledAt30501MsAndRespawned)
{
    TempHome home;
    LinkChildControl control (home.home());
    control.setPlan ({ "ignore-term" });
    EngineOnFakeClock f;
    LinkChildControl::Child child;
    ASSERT_TRUE (control.waitForChild (0, child));
    // Until the child confirms that it ignores SIGTERM, the signal's default action would still
    // end it, and the exit code would then not be the one expected below.
    ASSERT_TRUE (control.sawLine (0, "ok ignore-term"));
    const int64_t spawnedAt = f.clock.load();

    f.step (spawnedAt + 30500);
    EXPECT_EQ (f.countTraces ("knob child: terminating"), 0u);
    EXPECT_FALSE (processGone (child.pid));

    f.step (spawnedAt + 30501);
    EXPECT_EQ (f.countTraces ("knob child: terminating (never registered on the local channel)"), 1u);
    EXPECT_TRUE (control.sawLine (0, "term")) << "SIGTERM came first";
    // 137 is 128 + 9, the usual way to write an end by signal 9, SIGKILL.
    EXPECT_TRUE (f.traced ("knob child: exited (code 137)")) << "then SIGKILL";
    EXPECT_TRUE (processGone (child.pid));

    // 2000 ms is enough for either of the first two backoff steps, whose longest delays are 998
    // and 1996 ms, so the random byte does not matter here.
    f.step (spawnedAt + 30501 + 2000);
    LinkChildControl::Child second;
    EXPECT_TRUE (control.waitForChild (1, second));
}

TEST (KnobEngine, ARegisteredChildThatRan10SecondsResetsTheBackoff)
{
    TempHome home;
    LinkChildControl control (home.home());
    // With the random byte held at 255 the delays are exact numbers, 998 ms for the first step,
    // and can be checked to the millisecond.
    EngineOnFakeClock f ({}, 255, true); // every delay at the top of its range
    LinkChildControl::Child first;
    ASSERT_TRUE (control.waitForChild (0, first));
    control.command (0, "exit 3");
    ASSERT_TRUE (f.traced ("knob child: exited (code 3)"));
    const int64_t firstExit = f.clock.load();

    f.step (firstExit + 998);
    LinkChildControl::Child second;
    ASSERT_TRUE (control.waitForChild (1, second));
    const int64_t secondSpawn = f.clock.load();

    // A stranger with the wrong token is closed; the child with its own registers.
    f.server->inject (opened (7, second.pid));
    // One flipped bit in an otherwise right token, sent from the child's own pid, so the token
    // alone decides that connection 7 is closed.
    auto wrong = fromHex (second.token);
    wrong[0] ^= 1;
    f.server->inject (childHello (7, wrong, second.pid));
    f.server->inject (opened (5, second.pid));
    f.server->inject (childHello (5, fromHex (second.token), second.pid));
    f.step (secondSpawn + 1);
    {
        std::lock_guard<std::mutex> hold (f.server->lock);
        EXPECT_EQ (f.server->closed, std::vector<uint32_t> { 7 });
        EXPECT_EQ (f.server->caps[5], 223u);
        // The engine's own stamp goes out on registration, before the child has sent one, and
        // nothing else is sent until the child's build is known.
        ASSERT_EQ (f.server->sent.size(), 1u);
        EXPECT_EQ (f.server->sent[0].connectionId, 5u);
        EXPECT_EQ (f.server->sent[0].bytes[2], LocalFrame::L_HELPER_STAMP);
    }

    // Registered and of this build: the 30501 ms bound does not apply; 10 s up resets the backoff.
    {
        // Without a stamp the child would be refused 5000 ms after registering, and the 40 s that
        // follow could not show that a registered child is left running.
        uint8_t stamp[32] {};
        KnobBuildStamp::copyBuildStamp (KnobBuildStamp::thisBuild(), stamp);
        KnobIpcServer::Event e;
        e.kind = KnobIpcServer::EventKind::Data;
        e.connectionId = 5;
        e.bytes = LocalFrame::makeFrame (LocalFrame::L_BUILD_STAMP, 0, stamp, sizeof (stamp));
        f.server->inject (e);
        f.step (secondSpawn + 2);
    }
    f.step (secondSpawn + 10000);
    f.step (secondSpawn + 40000);
    EXPECT_EQ (f.countTraces ("knob child: terminating"), 0u);
    control.command (1, "exit 3");
    ASSERT_TRUE (waitUntil ([&] { return f.countTraces ("knob child: exited (code 3)") == 2; }));
    const int64_t secondExit = f.clock.load();
    // Had the earlier failure still counted, the delay at the top of the second step would be 1996
    // ms. A third child at 998 ms and not at 997 shows the count went back to the first step.
    f.step (secondExit + 997);
    EXPECT_EQ (control.count(), 2u);
    f.step (secondExit + 998);
    LinkChildControl::Child third;
    EXPECT_TRUE (control.waitForChild (2, third)) << "respawned after the first step's delay";
}

TEST (KnobEngine, ARefusedChildIsSpawnedAgainOnlyOnceItsProgramChanges)
{
    TempHome home;
    LinkChildControl control (home.home());
    std::atomic<bool> refuse { false };
    EngineOnFakeClock f ([&] (KnobEngine& engine, int64_t now) {
        // The hook runs on the engine thread, where the supervisor may be touched. The exchange
        // reads and clears the flag in one go, so the refusal happens in a single pass although
        // the hook runs on later passes too.
        if (refuse.exchange (false))
        {
            // The refusal is recorded before the child is ended, so that when its exit is handled
            // the supervisor already knows not to start the same program again.
            engine.childSupervisor().markRefused (now);
            engine.childSupervisor().terminateChild ("another build", 0, now);
        }
    });
    LinkChildControl::Child first;
    ASSERT_TRUE (control.waitForChild (0, first));
    refuse = true;
    int64_t t = f.clock.load();
    f.step (++t);
    ASSERT_TRUE (waitUntil ([&] { return processGone (first.pid); }));

    // 100000 ms is far beyond the longest backoff of 29941 ms, so a child still missing then is
    // held back by the refusal and not by a delay.
    for (const int64_t later : { 5000, 40000, 100000 })
        f.step (t + later);
    t += 100000;
    EXPECT_EQ (control.count(), 1u) << "an untouched program stays refused";

    const auto program = linkChildProgram();
    // The time is moved seven seconds back, not forward: a program that merely differs counts as
    // changed, even when its file looks older than before.
    ASSERT_TRUE (program.setLastModificationTime (program.getLastModificationTime() + juce::RelativeTime::seconds (-7)));
    f.step (t += 1000);
    EXPECT_TRUE (f.traced ("knob child: " + program.getFullPathName().toStdString() + " has CHANGED since it was refused"));
    // Noticing the change and spawning are separate: the step before lets the engine see the new
    // file time, and this one gives the spawn time to fall due.
    f.step (t += 2000);
    LinkChildControl::Child second;
    EXPECT_TRUE (control.waitForChild (1, second));
}

TEST (KnobEngine, StatisticsComeAt60000MsNotBefore)
{
    TempHome home;
    LinkChildControl control (home.home());
    EngineOnFakeClock f;
    // The 60000 ms count from the engine's start, so a first pass has to have run at the starting
    // time before the clock is moved.
    ASSERT_TRUE (waitUntil ([&] { return f.passes.load() > 0; }));
    const int64_t start = 1000000;
    f.step (start + 59999);
    EXPECT_EQ (f.countTraces ("knob: stats"), 0u);
    f.step (start + 60000);
    EXPECT_EQ (f.countTraces ("knob: stats ? active none, target 0 (0 instance(s)), STATE sent "), 1u);
}

TEST (KnobEngine, QuitEndsTheThreadAndTheChildThenWritesTheLog)
{
    TempHome home;
    LinkChildControl control (home.home());
    EngineOnFakeClock f;
    LinkChildControl::Child child;
    ASSERT_TRUE (control.waitForChild (0, child));
    f.step (f.clock.load() + 1);
    // The path is fetched while the engine still exists; after the reset below there is no engine
    // left to ask.
    const auto logFile = f.engine->knobFolder().getChildFile ("knob_events.log");

    const auto started = std::chrono::steady_clock::now();
    // Destroying the engine has to stop its thread, end the child and write the log, in real time.
    // The limit below is measured on the steady clock, because the fake clock does not move during
    // the reset.
    f.engine.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT (took, std::chrono::milliseconds (5000 + 2500));
    EXPECT_EQ (f.countTraces ("knob child: terminating (shutdown)"), 1u);
    EXPECT_TRUE (processGone (child.pid));
    // Read after the engine is gone, so that what is checked is the file the shutdown leaves
    // behind and not lines still held in memory.
    const auto text = logFile.loadFileAsString();
    EXPECT_TRUE (text.contains ("child started (spawn 1)")) << text;
}

// The engine thread sleeps inside the server's wait call, so the timeouts the fake server recorded
// show how long it meant to sleep. Too long a value would miss a deadline, and a negative one
// would mean a deadline already past was not cut to zero.
TEST (KnobEngine, TheWaitIsBoundedByTheEarliestDeadlineAndAt2500Ms)
{
    TempHome home;
    LinkChildControl control (home.home());
    EngineOnFakeClock f;
    LinkChildControl::Child child;
    ASSERT_TRUE (control.waitForChild (0, child));
    const int64_t spawnedAt = f.clock.load();
    // The list is filled by the engine thread, so it is read under the server's lock. back() needs
    // at least one entry, which the step before each call provides.
    const auto lastTimeout = [&] {
        std::lock_guard<std::mutex> hold (f.server->lock);
        return f.server->timeouts.back();
    };

    f.step (spawnedAt + 1000);
    EXPECT_EQ (lastTimeout(), 2500) << "nothing is due within 2.5 s";
    f.step (spawnedAt + 30000);
    // 30501 - 30000 = 501: the registration bound is now nearer than the 2500 ms ceiling and sets
    // the wait.
    EXPECT_EQ (lastTimeout(), 501) << "the registration bound is 30501 ms after the spawn";
    // Taken after the last call of lastTimeout, which locks the same mutex; calling it from here
    // on would lock a std::mutex twice on one thread.
    std::lock_guard<std::mutex> hold (f.server->lock);
    for (const int timeout : f.server->timeouts)
        EXPECT_TRUE (timeout >= 0 && timeout <= 2500) << timeout;
}

TEST (KnobEngine, ServingIsRetriedWithTheBackoffAndTheErrorTracedOnce)
{
    TempHome home;
    // The last argument makes the first three starts of the server fail. With the random byte at 0
    // the retries come 500, 1000 and 2000 ms after one another, thus at +500, +1500 and +3500, and
    // the fourth start succeeds.
    EngineOnFakeClock f ({}, 0, true, 3); // the lowest delays: 500, 1000, 2000 ms
    const int64_t start = f.clock.load();
    ASSERT_TRUE (f.traced ("knob: NOT serving the local channel ? no listener"));
    const auto startCalls = [&] {
        std::lock_guard<std::mutex> hold (f.server->lock);
        return f.server->startCalls;
    };
    EXPECT_EQ (startCalls(), 1);
    f.step (start + 499);
    EXPECT_EQ (startCalls(), 1);
    f.step (start + 500);
    EXPECT_EQ (startCalls(), 2);
    f.step (start + 500 + 999);
    EXPECT_EQ (startCalls(), 2);
    f.step (start + 1500);
    EXPECT_EQ (startCalls(), 3);
    f.step (start + 3500);
    EXPECT_EQ (startCalls(), 4);
    EXPECT_EQ (f.countTraces ("knob: serving com.rezoverizo.knob.v1"), 1u);
    EXPECT_EQ (f.countTraces ("knob: NOT serving"), 1u) << "the same error is traced once";
    f.step (start + 100000);
    EXPECT_EQ (startCalls(), 4) << "never started again";
}

// No server factory and no clock are put in, so engine, service and child process meet for real.
// The hook copies the two counters into atomics, because the supervisor belongs to the engine
// thread.
TEST (KnobEngine, OnTheRealServiceTheLinkChildRegistersWithItsToken)
{
    TempHome home;
    std::mutex lock;
    std::vector<std::string> traces;
    std::atomic<int64_t> spawned { 0 }, registered { 0 };
    KnobEngine::Seams seams;
    seams.trace = [&] (const juce::String& line) {
        std::lock_guard<std::mutex> hold (lock);
        traces.push_back (line.toStdString());
    };
    seams.onPass = [&] (KnobEngine& e, int64_t) {
        spawned = e.childSupervisor().spawnCount;
        registered = e.childSupervisor().registeredSpawn;
    };
    // Created after the mutex, the list and the atomics that the seams capture by reference, and
    // reset before they go out of scope.
    auto engine = std::make_unique<KnobEngine> (juce::File(), [] {}, nullptr, seams);
    ASSERT_TRUE (engine->isServing());
    EXPECT_TRUE (waitUntil ([&] { return registered.load() == 1 && spawned.load() == 1; }, 20000))
        << "spawned " << spawned.load() << ", registered " << registered.load();
    // The engine is ended before the lock is taken: its thread takes the same lock to trace, so
    // waiting for that thread while holding it could block for good.
    engine.reset();
    std::lock_guard<std::mutex> hold (lock);
    EXPECT_NE (std::find (traces.begin(), traces.end(), "knob: serving com.rezoverizo.knob.v1"), traces.end());
}

namespace
{
std::vector<uint8_t> registerFrame (uint8_t wants = 0, const std::vector<uint8_t>& name = { 'p', 'l', 'u', 'g' })
{
    // The payload has the pid in bytes 0 to 3, the wants byte at 8 and up to 31 name bytes from 9.
    // Byte 40 stays zero, so a name of full length is still ended. Byte 4, the start of the
    // features, stays zero here and is set by a later helper.
    uint8_t payload[41] {};
    LocalFrame::writeU32 (payload, 4242);
    payload[8] = wants;
    std::copy (name.begin(), name.begin() + static_cast<std::ptrdiff_t> (std::min<size_t> (name.size(), 31)), payload + 9);
    return LocalFrame::makeFrame (LocalFrame::L_REGISTER, 0, payload, sizeof (payload));
}

std::vector<uint8_t> frame (uint8_t type, uint32_t value, size_t payloadSize = 0)
{
    std::vector<uint8_t> payload (payloadSize, 0);
    auto bytes = LocalFrame::makeFrame (type, value, payload.data(), payload.size());
    // makeFrame gives back nothing for a type it has no length rule for, yet the tests need such
    // frames to see the engine skip them. The length goes into a single header byte, so payloads
    // here must stay below 256 bytes.
    if (bytes.empty()) // a type without a rule: the header by hand
    {
        bytes = { LocalFrame::magic, LocalFrame::version, type, static_cast<uint8_t> (payloadSize), 0, 0, 0, 0 };
        LocalFrame::writeU32 (bytes.data() + 4, value);
        bytes.insert (bytes.end(), payload.begin(), payload.end());
    }
    return bytes;
}

std::vector<uint8_t> joined (std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert (out.end(), part.begin(), part.end());
    return out;
}

KnobIpcServer::Event data (uint32_t id, std::vector<uint8_t> bytes)
{
    KnobIpcServer::Event e;
    e.kind = KnobIpcServer::EventKind::Data;
    e.connectionId = id;
    e.bytes = std::move (bytes);
    return e;
}

/** The L_REGISTERED frames the server was handed: connection id, value, payload words. */
std::vector<std::array<uint32_t, 4>> registeredReplies (FakeKnobIpcServer& server)
{
    std::lock_guard<std::mutex> hold (server.lock);
    std::vector<std::array<uint32_t, 4>> out;
    // A registration reply has 16 bytes, the 8-byte header and two payload words. For the first
    // instance on connection 10 the collected entry is { 10, 1, 1, 510 }.
    for (const auto& sent : server.sent)
        if (sent.bytes.size() == 16 && sent.bytes[2] == LocalFrame::L_REGISTERED)
            out.push_back ({ sent.connectionId, LocalFrame::readU32 (sent.bytes.data() + 4),
                             LocalFrame::readU32 (sent.bytes.data() + 8), LocalFrame::readU32 (sent.bytes.data() + 12) });
    return out;
}
} // namespace

// A message from the server need not be one frame: it can hold several, or part of one. What a
// frame may do depends on what its connection has become, so L_UNREGISTER before a registration
// closes it, and a frame that follows in the same message is not handled after a close.
TEST (KnobEngineConnections, FramesAreReassembledAndGatedByWhatTheConnectionIs)
{
    const auto reg = registerFrame();
    const std::vector<uint8_t> zeros (301, 0);
    struct Case
    {
        const char* what;
        std::vector<std::vector<uint8_t>> messages;
        size_t registered;
        bool closed;
    } cases[] = {
        { "two frames in one message", { joined ({ reg, frame (LocalFrame::L_UNREGISTER, 1) }) }, 1, true },
        { "one frame split over two", { { reg.begin(), reg.begin() + 5 }, { reg.begin() + 5, reg.end() } }, 1, false },
        { "a frame of type 25 is skipped", { joined ({ reg, frame (25, 9, 3), frame (LocalFrame::L_UNREGISTER, 1) }) }, 1, true },
        { "L_UNREGISTER first", { frame (LocalFrame::L_UNREGISTER, 0), reg }, 0, true },
        { "L_UNREGISTER then L_REGISTER", { reg, joined ({ frame (LocalFrame::L_UNREGISTER, 1), reg }) }, 1, true },
        { "301 spare bytes", { zeros }, 0, true },
        { "a wrong instance id", { reg, frame (LocalFrame::L_UNREGISTER, 2) }, 1, true },
        { "a helper's type from an instance", { reg, frame (LocalFrame::L_REGISTERED, 1, 8) }, 1, true },
        { "version 2", { { 0x4B, 2, 1, 0, 0, 0, 0, 0 } }, 0, true },
        { "a wants byte of 2", { registerFrame (2) }, 0, true },
    };
    for (const auto& c : cases)
    {
        TempHome home;
        EngineOnFakeClock f;
        f.server->inject (opened (3, 99));
        for (const auto& message : c.messages)
            f.server->inject (data (3, message));
        f.step (1);
        EXPECT_EQ (registeredReplies (*f.server).size(), c.registered) << c.what;
        std::lock_guard<std::mutex> hold (f.server->lock);
        // The whole list is compared, so closing connection 3 twice, or closing another one, would
        // fail too.
        EXPECT_EQ (f.server->closed == std::vector<uint32_t> { 3 }, c.closed) << c.what;
    }
}

// Connections 10 to 42 make 33 registrations. The first 32 get ids 1 to 32, and the last,
// connection 42, is closed without a reply.
TEST (KnobEngineConnections, InstancesGetRisingIdsUpTo32)
{
    TempHome home;
    EngineOnFakeClock f;
    for (uint32_t connection = 10; connection < 10 + 33; ++connection)
    {
        f.server->inject (opened (connection, 99));
        f.server->inject (data (connection, registerFrame()));
    }
    f.step (1);
    const auto replies = registeredReplies (*f.server);
    ASSERT_EQ (replies.size(), 32u);
    // The instance id appears twice, as the value in the header and as the first payload word:
    // connection 12, the third to come, gets 3 in both places.
    for (uint32_t n = 0; n < 3; ++n)
        EXPECT_EQ (replies[n], (std::array<uint32_t, 4> { 10 + n, n + 1, n + 1, 510 }));
    {
        std::lock_guard<std::mutex> hold (f.server->lock);
        EXPECT_EQ (f.server->closed, std::vector<uint32_t> { 42 });
    }
    EXPECT_TRUE (f.traced ("knob: closing connection 42 (pid 99): instance cap reached"));

    // After one leaves, the next registers with the next id.
    KnobIpcServer::Event gone;
    // The cap counts instances that are present, not ids handed out. With connection 10 gone there
    // is room again, but the newcomer gets id 33 and not the freed id 1, so an old id cannot come
    // to mean another instance.
    gone.kind = KnobIpcServer::EventKind::Closed;
    gone.connectionId = 10;
    f.server->inject (gone);
    f.server->inject (opened (50, 99));
    f.server->inject (data (50, registerFrame()));
    f.step (2);
    const auto after = registeredReplies (*f.server);
    ASSERT_EQ (after.size(), 33u);
    EXPECT_EQ (after.back(), (std::array<uint32_t, 4> { 50, 33, 33, 510 }));
}

// Whole UTF-8 sequences are kept. A byte that belongs to none, and a control byte or 0x7F, becomes
// one question mark, and a zero byte ends the name. So 0xC3 0xA9 stays one letter, while a lone
// 0x80 or a byte such as 0xC1 or 0xFF, which UTF-8 does not use, is replaced.
TEST (KnobEngineConnections, NamesAreCleanedOnCharacterBoundaries)
{
    struct Case
    {
        std::vector<uint8_t> field;
        std::string cleaned;
    } cases[] = {
        { { 'a', 'b', 0xC3 }, "ab?" },
        { { 'a', 0x01, 0x7F, 'b' }, "a??b" },
        { { 0xC3, 0xA9, 't', 0xC3, 0xA9 }, "\xC3\xA9t\xC3\xA9" },
        { { 0xE2, 0x80, 0x94, 0xF0, 0x9F, 0x8E, 0x9B }, "\xE2\x80\x94\xF0\x9F\x8E\x9B" },
        { { 0x80, 0xC1, 0xF5, 0xFF, 'z' }, "????z" },
        { { 'x', 0, 'y' }, "x" },
    };
    for (const auto& c : cases)
    {
        // The field has its full 31 bytes, as in a registration, with zeros after the sample; a
        // shorter name therefore ends at the first of them.
        std::vector<uint8_t> field (31, 0);
        std::copy (c.field.begin(), c.field.end(), field.begin());
        EXPECT_EQ (KnobEngine::cleanInstanceName (field.data(), field.size()), c.cleaned);
    }

    // "ab", 0xC3, 28 x: the lead byte alone becomes "?", all 28 x are kept.
    std::vector<uint8_t> field { 'a', 'b', 0xC3 };
    field.insert (field.end(), 28, 'x');
    EXPECT_EQ (KnobEngine::cleanInstanceName (field.data(), field.size()), "ab?" + std::string (28, 'x'));
    // A lead byte at index 30 has no room for its sequence.
    std::vector<uint8_t> last (30, 'q');
    last.push_back (0xC3);
    EXPECT_EQ (KnobEngine::cleanInstanceName (last.data(), last.size()), std::string (30, 'q') + "?");
    // 29 letters and two bytes of a three-byte sequence fill the field to 31. The third byte has
    // no room, so both bytes that are there turn into question marks rather than one for the pair.
    std::vector<uint8_t> split (29, 'q');
    split.push_back (0xE2);
    split.push_back (0x80);
    EXPECT_EQ (KnobEngine::cleanInstanceName (split.data(), split.size()), std::string (29, 'q') + "??");

    // The same cleaning seen from the outside: a name of exactly 31 bytes goes through a
    // registration frame and comes out cleaned in the trace. The pid shown is the 4242 from the
    // payload, not the 99 the server reported.
    TempHome home;
    EngineOnFakeClock f;
    f.server->inject (opened (4, 99));
    f.server->inject (data (4, registerFrame (1, field)));
    f.step (1);
    EXPECT_TRUE (f.traced ("knob: loader instance 4 registered: \"ab?" + std::string (28, 'x') + "\" pid 4242 (wants the knob)"));
}

namespace
{
/** A child registered on connection 5 through the fake server, the real simulated child
    behind it, on a clock of the test's own. */
struct RegisteredChild
{
    // The order of the members matters. The control needs the home's folder, and since members are
    // destroyed from the last to the first, the engine goes before the control and the home it
    // works with.
    TempHome home;
    LinkChildControl control { home.home() };
    std::unique_ptr<EngineOnFakeClock> f;
    LinkChildControl::Child child;
    int64_t at = 0;

    // Builds the engine, waits for the real child to report its token and then registers
    // connection 5 with it, as the engine knows the token it made itself. EXPECT is used because
    // gtest's ASSERT macros return from the function and cannot be used in a constructor.
    explicit RegisteredChild (std::function<void (KnobEngine&, int64_t)> onPass = {})
    {
        f = std::make_unique<EngineOnFakeClock> (std::move (onPass));
        EXPECT_TRUE (control.waitForChild (0, child));
        // Later deadlines, such as the 5000 ms for the build stamp, are counted from this time, so
        // it has to be exactly the time of the pass that registers the child.
        at = f->clock.load() + 1;
        f->step (at); // the registration's pass then runs at this time
        f->server->inject (opened (5, child.pid));
        f->server->inject (childHello (5, fromHex (child.token), child.pid));
        f->step (at);
    }

    void stamp (const std::string& text, int64_t t)
    {
        // The field is zeroed first, so the text is followed by zeros to the end. With 32 bytes
        // and a closing zero, the longest stamp has 31 characters.
        uint8_t field[32] {};
        KnobBuildStamp::copyBuildStamp (text, field);
        send (LocalFrame::makeFrame (LocalFrame::L_BUILD_STAMP, 0, field, sizeof (field)), t);
    }
    void send (std::vector<uint8_t> bytes, int64_t t)
    {
        f->clock.store (t); // first, so that a pass already under way cannot take the frame at an earlier time
        f->server->inject (data (5, std::move (bytes)));
        f->step (t);
    }
    // Byte 2 of a frame is its type. The list keeps the order of sending, which is what the
    // admission test compares.
    std::vector<uint8_t> sentTypes()
    {
        std::lock_guard<std::mutex> hold (f->server->lock);
        std::vector<uint8_t> types;
        for (const auto& sent : f->server->sent)
            if (sent.connectionId == 5)
                types.push_back (sent.bytes[2]);
        return types;
    }
    bool closed()
    {
        std::lock_guard<std::mutex> hold (f->server->lock);
        return std::find (f->server->closed.begin(), f->server->closed.end(), 5u) != f->server->closed.end();
    }
    // The text is looked for inside the line, so the start of a reason is enough. It polls because
    // the line is added on the engine thread, and gives false once waitUntil runs out of time.
    bool refusedFor (const std::string& reason)
    {
        return waitUntil ([&] {
            for (const auto& line : f->engine->eventLines())
                if (line.find ("REFUSED: " + reason) != std::string::npos)
                    return true;
            return false;
        });
    }
    juce::File marker() const { return home.home().getChildFile (".config/RezovErizo/knob/skew_restart.txt"); }
};
} // namespace

// The helper's stamp leaves on registration and the other four frames follow once the child's
// stamp has proved equal. The carrier mask is among those four, so a child that is not admitted is
// not told which carriers to use.
TEST (KnobChildAdmission, AnEqualStampAdmitsAndTheChildGetsItsSettingsInOrder)
{
    RegisteredChild c;
    // A marker left by an earlier mismatch with other builds. Had it stayed, it could later pass
    // for a restart already made.
    c.marker().replaceWithText ("s1 old\tother\r\n");
    c.stamp (std::string (KnobBuildStamp::thisBuild()), c.at + 1);
    EXPECT_EQ (c.sentTypes(), (std::vector<uint8_t> { LocalFrame::L_HELPER_STAMP, LocalFrame::L_LINK_KEEP, LocalFrame::L_CARRIER_MASK,
                                                     LocalFrame::L_PAIR_RADIO, LocalFrame::L_WIFI_CADENCE }));
    EXPECT_FALSE (c.marker().exists()) << "an equal pair ends the earlier skew";
    // A second stamp is ignored: the first decided.
    c.stamp ("1.0.0 another", c.at + 2);
    EXPECT_FALSE (c.closed());
    EXPECT_TRUE (c.f->traced ("knob: the transport child is this build"));
}

// A refusal closes the connection, logs a reason and writes a marker with both build texts, in
// which a child without a stamp is "(none)" and one with a malformed stamp "(invalid)". The marker
// lets the restarted helper see that it already restarted for this very pair, so that two builds
// that stay different do not cause one restart after another.
TEST (KnobChildAdmission, RefusalsAndTheRestartGuard)
{
    const std::string ours (KnobBuildStamp::thisBuild());
    {
        RegisteredChild c; // link frames first
        // An empty link set is still a link frame. Its kind and its coming before the stamp are
        // what count, not that it lists no links.
        uint8_t links[2] = { 0, 0 };
        c.send (LocalFrame::makeFrame (LocalFrame::L_LINKS, 0, links, sizeof (links)), c.at + 1);
        EXPECT_TRUE (c.closed());
        EXPECT_TRUE (c.refusedFor ("the transport child sent link frames before any build stamp"));
        EXPECT_EQ (c.marker().loadFileAsString(), juce::String ("s1 " + ours + "\t(none)\r\n"));
    }
    {
        RegisteredChild c; // silence: waiting at 4999 ms, refused at 5000
        c.f->step (c.at + 4999);
        EXPECT_FALSE (c.closed());
        c.f->step (c.at + 5000);
        EXPECT_TRUE (c.closed());
        EXPECT_TRUE (c.refusedFor ("the transport child sent no build stamp within 5000 ms"));
    }
    {
        RegisteredChild c; // another build, a 31-character stamp, with a marker of this pair already
        // 31 characters are the most a 32-byte field holds with its closing zero, so this also
        // checks that the longest stamp is stored and compared without being cut.
        const std::string other (31, 'z');
        c.marker().replaceWithText ("s1 " + ours + "\t" + other + "\r\n");
        c.stamp (other, c.at + 1);
        EXPECT_TRUE (c.closed());
        EXPECT_TRUE (c.f->traced ("knob: this helper already restarted once for exactly this pair of builds"));
        // The line must not come, so the check gets a short limit of 100; otherwise each good run
        // would wait out the full time.
        EXPECT_FALSE (c.f->traced ("knob: asking for this helper to be restarted", 100));
    }
    {
        RegisteredChild c; // a byte after the stamp's NUL
        uint8_t field[32] {};
        KnobBuildStamp::copyBuildStamp (ours, field);
        // The text in front still equals this build, yet the field is malformed, because the bytes
        // after the closing zero have to be zero. For the byte to land there the build text must
        // end before byte 30.
        field[30] = 'x';
        c.send (LocalFrame::makeFrame (LocalFrame::L_BUILD_STAMP, 0, field, sizeof (field)), c.at + 1);
        EXPECT_TRUE (c.closed());
        EXPECT_EQ (c.marker().loadFileAsString(), juce::String ("s1 " + ours + "\t(invalid)\r\n"));
        EXPECT_TRUE (c.f->traced ("knob: asking for this helper to be restarted"));
    }
}

TEST (KnobChildAdmission, TheMarkerMatchesOnlyItsOwnPair)
{
    EXPECT_TRUE (KnobEngine::restartMarkerMatches ("s1 a\tb\r\n", "a", "b"));
    // White space and line ends after the second text are ignored, so a marker saved with other
    // line ends still matches its pair.
    EXPECT_TRUE (KnobEngine::restartMarkerMatches ("s1 a\tb \n\n", "a", "b"));
    EXPECT_FALSE (KnobEngine::restartMarkerMatches ("s1 a\tc\r\n", "a", "b"));
    EXPECT_FALSE (KnobEngine::restartMarkerMatches ("s1 \t\r\n", "", ""));
    EXPECT_FALSE (KnobEngine::restartMarkerMatches ("", "a", "b"));
}

namespace
{
/** The last L_TARGET each connection was sent. */
std::map<uint32_t, uint8_t> lastTargets (FakeKnobIpcServer& server)
{
    std::lock_guard<std::mutex> hold (server.lock);
    std::map<uint32_t, uint8_t> out;
    // Frames are visited in sending order and a later one overwrites an earlier one, so the map
    // ends with the last word to each connection. Nine bytes are the header and the single target
    // byte.
    for (const auto& sent : server.sent)
        if (sent.bytes.size() == 9 && sent.bytes[2] == LocalFrame::L_TARGET)
            out[sent.connectionId] = sent.bytes[8];
    return out;
}

std::vector<uint8_t> requestTarget (uint32_t instanceId, uint8_t want)
{
    return LocalFrame::makeFrame (LocalFrame::L_REQ_TARGET, instanceId, &want, 1);
}
} // namespace

// A lone instance is driven without asking. As soon as there are two, even the one driven so far
// loses the knob until someone asks; the latest to ask has it, and a release leaves it with
// nobody, not with the other instance. When one instance is left, the first rule applies again.
TEST (KnobArbitration, WhoTheKnobDrives)
{
    TempHome home;
    EngineOnFakeClock f;
    f.server->inject (opened (1, 99));
    f.server->inject (data (1, registerFrame()));
    f.step (1);
    EXPECT_EQ (lastTargets (*f.server), (std::map<uint32_t, uint8_t> { { 1, 1 } })) << "a lone instance is driven at once";

    f.server->inject (opened (2, 99));
    f.server->inject (data (2, registerFrame()));
    f.step (2);
    EXPECT_EQ (lastTargets (*f.server), (std::map<uint32_t, uint8_t> { { 1, 0 }, { 2, 0 } })) << "two: neither until one asks";

    f.server->inject (data (1, requestTarget (1, 1)));
    f.step (3);
    EXPECT_EQ (lastTargets (*f.server), (std::map<uint32_t, uint8_t> { { 1, 1 }, { 2, 0 } }));
    f.server->inject (data (2, requestTarget (2, 1)));
    f.step (4);
    EXPECT_EQ (lastTargets (*f.server), (std::map<uint32_t, uint8_t> { { 1, 0 }, { 2, 1 } })) << "the later asker takes it";

    f.server->inject (data (2, requestTarget (2, 0)));
    f.step (5);
    EXPECT_EQ (lastTargets (*f.server), (std::map<uint32_t, uint8_t> { { 1, 0 }, { 2, 0 } })) << "a release leaves none";

    // The releasing instance leaves: the lone one left is driven again without asking.
    KnobIpcServer::Event gone;
    gone.kind = KnobIpcServer::EventKind::Closed;
    gone.connectionId = 2;
    f.server->inject (gone);
    f.step (6);
    EXPECT_EQ (lastTargets (*f.server)[1], 1);

    // The want byte is a yes or a no, so 2 breaks the frame's rule and costs the instance its
    // connection instead of being read as a yes.
    f.server->inject (data (1, requestTarget (1, 2)));
    f.step (7);
    std::lock_guard<std::mutex> hold (f.server->lock);
    EXPECT_EQ (f.server->closed, std::vector<uint32_t> { 1 }) << "want 2 is malformed";
}

namespace
{
/** The frames of one type the server was handed for a connection, as whole frames. */
std::vector<std::vector<uint8_t>> sentOfType (FakeKnobIpcServer& server, uint32_t connection, uint8_t type)
{
    std::lock_guard<std::mutex> hold (server.lock);
    std::vector<std::vector<uint8_t>> out;
    // Asking for at least 8 bytes keeps the look at the type byte inside the frame and means the
    // callers can count on a whole header.
    for (const auto& sent : server.sent)
        if (sent.connectionId == connection && sent.bytes.size() >= 8 && sent.bytes[2] == type)
            out.push_back (sent.bytes);
    return out;
}

bool wasClosed (FakeKnobIpcServer& server, uint32_t connection)
{
    std::lock_guard<std::mutex> hold (server.lock);
    return std::find (server.closed.begin(), server.closed.end(), connection) != server.closed.end();
}

std::vector<uint8_t> instanceFrame (uint8_t type, uint32_t instance, std::vector<uint8_t> payload)
{
    return LocalFrame::makeFrame (type, instance, payload.data(), payload.size());
}

/** What the engine thread keeps for the knob and of a pairing, copied on each pass. */
struct EngineView
{
    // Guards the fields below, which the engine thread writes on each pass and the tests read from
    // their own thread.
    std::mutex lock;
    KnobEngine::KnobFacingState facing;
    KnobPairingState::Consent consent;
    KnobPairingState::Claim claim;
    size_t links = 0, closed = 0;
    std::map<uint16_t, uint32_t> recloses;
    uint32_t ignored = 0;
    uint32_t noTarget = 0;
    std::vector<uint16_t> relayedIds;
    std::map<uint64_t, KnobEngine::ActiveTransport> transports;
    uint16_t passId = 0;
    std::function<void (KnobEngine&, int64_t)> once; // run on the engine thread at the next pass

    // The pending job runs first and the copies are taken after it, so what the job changes is
    // visible in the same pass. The lock is held during the job, so a job must not call read() or
    // runOnEngine(). The returned function keeps a pointer to this object, so the view has to be
    // declared before the engine that uses it and outlive it.
    std::function<void (KnobEngine&, int64_t)> hook()
    {
        return [this] (KnobEngine& e, int64_t now) {
            std::lock_guard<std::mutex> hold (lock);
            if (once)
            {
                once (e, now);
                once = nullptr;
            }
            facing = e.knobFacingState();
            consent = e.pairingState().consent;
            claim = e.pairingState().claim;
            links = e.linkTable().size();
            closed = e.closedLinkMemory().size();
            recloses = e.recloseCounts();
            ignored = e.ignoredFrames();
            noTarget = e.inputRelayCounts().noTarget;
            relayedIds = e.relayedInputIds();
            transports = e.activeTransports();
            passId = e.wifiDialTable().passId();
        };
    }
    // Takes a pointer to a member and gives back a copy, made under the lock, as in view.read
    // (&EngineView::links). The copy does not follow later passes, so it has to be read again
    // after a step.
    template <typename T>
    T read (T EngineView::* field)
    {
        std::lock_guard<std::mutex> hold (lock);
        return this->*field;
    }
    // Merely stores the job; it runs when the next pass reaches the hook, so a step has to follow.
    // A second call before that pass replaces the first job. Variables the job captures by
    // reference must still exist when it runs.
    void runOnEngine (std::function<void (KnobEngine&, int64_t)> work)
    {
        std::lock_guard<std::mutex> hold (lock);
        once = std::move (work);
    }
};
} // namespace

TEST (KnobInstanceFrames, ANewDrivenInstanceStartsFromClearedStateAndSnapshots)
{
    TempHome home;
    EngineView view;
    EngineOnFakeClock f (view.hook());
    f.server->inject (opened (1, 99));
    f.server->inject (data (1, registerFrame()));
    f.server->inject (opened (2, 99));
    f.server->inject (data (2, registerFrame()));
    f.server->inject (data (1, requestTarget (1, 1)));
    f.step (1);

    // In the published state byte 4 begins the first value. In a name frame byte 0 is the slot and
    // the text starts at byte 2, so this is the name "A" for slot 2.
    std::vector<uint8_t> state (16, 0);
    state[4] = 0x10;
    std::vector<uint8_t> name (24, 0);
    name[0] = 2;
    name[2] = 'A';
    f.server->inject (data (1, joined ({ instanceFrame (LocalFrame::L_PUBLISH, 1, state),
                                         instanceFrame (LocalFrame::L_SNAPSHOTS, 1, { 0x07, 0x00, 2, 10, 0, 0, 0, 0 }),
                                         instanceFrame (LocalFrame::L_SNAPNAME, 1, name) })));
    // From the instance that is not driven: counted, not kept.
    f.server->inject (data (2, joined ({ instanceFrame (LocalFrame::L_PUBLISH, 2, std::vector<uint8_t> (16, 9)),
                                         instanceFrame (LocalFrame::L_SNAPSHOTS, 2, { 0, 0, 255, 10, 0, 0, 0, 0 }) })));
    f.step (2);
    auto facing = view.read (&EngineView::facing);
    EXPECT_TRUE (facing.statePublished);
    EXPECT_EQ (facing.published[4], 0x10);
    EXPECT_TRUE (facing.snapshotsPublished);
    // The word packs the slot count, the current slot and the mask: 10, 2 and 7 give 0x0A020007.
    // The mask's two bytes come low byte first in the frame.
    EXPECT_EQ (facing.snapshotWord, (uint64_t (10) << 24) | (uint64_t (2) << 16) | 7u);
    EXPECT_EQ (facing.snapshotNames[2][0], 'A');
    EXPECT_EQ (facing.ignoredStates, 1u);
    EXPECT_EQ (facing.ignoredSnapshots, 1u);

    // Instance 2 published earlier, while it was not driven, and that was dropped, not saved up.
    // After the change the knob's side is empty until the new instance publishes again; otherwise
    // the knob would show values of the instance it has left.
    f.server->inject (data (2, requestTarget (2, 1)));
    f.step (3);
    EXPECT_EQ (lastTargets (*f.server), (std::map<uint32_t, uint8_t> { { 1, 0 }, { 2, 1 } }));
    facing = view.read (&EngineView::facing);
    EXPECT_FALSE (facing.statePublished);
    EXPECT_FALSE (facing.snapshotsPublished);
    // The cleared word: no slot filled, current slot 255, which stands for none, and a count of 0.
    EXPECT_EQ (facing.snapshotWord, 0xFF0000u);
    EXPECT_EQ (facing.snapshotNames[2][0], 0);
    EXPECT_TRUE (f.traced ("knob: driven instance 1 -> 2"));
}

TEST (KnobInstanceFrames, PayloadsThatBreakTheirRulesCloseTheConnection)
{
    std::vector<uint8_t> badName (24, 0);
    // Ten slots are numbered 0 to 9, so 10 is the first number out of range.
    badName[0] = 10;
    std::vector<uint8_t> nameByteOne (24, 0);
    nameByteOne[1] = 1;
    std::vector<uint8_t> confirm (12, 0);
    confirm[0] = 2;
    // The rules behind the numbers: the current slot must be filled in the mask or be 255, and
    // 0x0007 fills just 0 to 2. The second mask byte 4 makes 0x0400 = 1024, bit 10, one past the
    // ten slots. A code of 0x10, 0x27 is 0x2710 = 10000, one more than four digits hold, while
    // 0xFFFF means that there is no code.
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        bool closed;
    } cases[] = {
        { "slot 3 with mask 0x0007", instanceFrame (LocalFrame::L_SNAPSHOTS, 1, { 0x07, 0, 3, 10, 0, 0, 0, 0 }), true },
        { "slot 255 with mask 0", instanceFrame (LocalFrame::L_SNAPSHOTS, 1, { 0, 0, 255, 10, 0, 0, 0, 0 }), false },
        { "a slot count of 9", instanceFrame (LocalFrame::L_SNAPSHOTS, 1, { 0, 0, 255, 9, 0, 0, 0, 0 }), true },
        { "a mask of 1024", instanceFrame (LocalFrame::L_SNAPSHOTS, 1, { 0, 4, 255, 10, 0, 0, 0, 0 }), true },
        { "bytes 4-7 not zero", instanceFrame (LocalFrame::L_SNAPSHOTS, 1, { 0, 0, 255, 10, 0, 0, 0, 1 }), true },
        { "a name for slot 10", instanceFrame (LocalFrame::L_SNAPNAME, 1, badName), true },
        { "a name with byte 1 set", instanceFrame (LocalFrame::L_SNAPNAME, 1, nameByteOne), true },
        { "a confirmation answer of 2", instanceFrame (LocalFrame::L_CONFIRM_PAIR, 1, confirm), true },
        { "a pairing code of 10000", instanceFrame (LocalFrame::L_PAIR_RADIO, 1, { 1, 0, 0x10, 0x27 }), true },
        { "a pairing window without a code", instanceFrame (LocalFrame::L_PAIR_RADIO, 1, { 1, 0, 0xFF, 0xFF }), false },
        { "a selection of no knob", instanceFrame (LocalFrame::L_KNOB_SELECT, 1, std::vector<uint8_t> (9, 0)), true },
        { "forgetting no knob", instanceFrame (LocalFrame::L_KNOB_FORGET_ID, 1, std::vector<uint8_t> (8, 0)), true },
        { "a second registration", registerFrame(), true },
        { "a list request", instanceFrame (LocalFrame::L_LIST_AGAIN, 1, {}), false },
    };
    for (const auto& c : cases)
    {
        TempHome home;
        EngineOnFakeClock f;
        f.server->inject (opened (1, 99));
        f.server->inject (data (1, registerFrame()));
        f.server->inject (data (1, c.bytes));
        f.step (1);
        EXPECT_EQ (wasClosed (*f.server, 1), c.closed) << c.what;
    }
}

TEST (KnobInstanceFrames, AConfirmationCountsOnlyWithin59999MsOfTheClaim)
{
    // Both ends of the limit, with a fresh engine for each: at 59999 ms the answer becomes a
    // consent, at 60000 ms the claim has run out.
    for (const int64_t after : { int64_t (59999), int64_t (60000) })
    {
        TempHome home;
        EngineView view;
        EngineOnFakeClock f (view.hook());
        const KnobPairingState::Id device { 1, 2, 3, 4, 5, 6, 7, 8 };
        f.server->inject (opened (1, 99));
        f.server->inject (data (1, registerFrame()));
        const int64_t claimedAt = f.clock.load() + 10;
        // The claim is put in on the engine thread, as the pairing state belongs to it. It carries
        // the time of the pass it is created in, so the wait below is measured exactly.
        view.runOnEngine ([&] (KnobEngine& e, int64_t) {
            auto& claim = e.pairingState().claim;
            claim.id = device;
            claim.carrier = 3;
            claim.active = true;
            claim.time = claimedAt;
        });
        f.step (claimedAt);
        const auto statuses = sentOfType (*f.server, 1, LocalFrame::L_STATUS);
        ASSERT_FALSE (statuses.empty());
        EXPECT_EQ (statuses.back()[8], 3) << "a knob waits for the user's confirmation";
        EXPECT_EQ (statuses.back()[9], 3);
        EXPECT_TRUE (std::equal (device.begin(), device.end(), statuses.back().begin() + 12));

        std::vector<uint8_t> answer (12, 0);
        answer[0] = 1;
        std::copy (device.begin(), device.end(), answer.begin() + 4);
        // The clock is set before the frame goes in, so a pass already under way cannot take the
        // answer at the older time and accept it.
        f.clock.store (claimedAt + after);
        f.server->inject (data (1, instanceFrame (LocalFrame::L_CONFIRM_PAIR, 1, answer)));
        f.step (claimedAt + after);
        EXPECT_EQ (view.read (&EngineView::consent).valid, after == 59999) << after;
        EXPECT_FALSE (wasClosed (*f.server, 1));
        // The user's answer is traced in both runs, so the trace says what the user did. Whether
        // it counted is seen in the consent and nowhere else here; a late answer does not cost the
        // instance its connection.
        EXPECT_TRUE (f.traced ("knob: user CONFIRMED device"));
    }
}

TEST (KnobInstanceFrames, TwoListRequestsBeforeAPassGiveOneList)
{
    TempHome home;
    EngineOnFakeClock f;
    f.server->inject (opened (1, 99));
    f.server->inject (data (1, registerFrame()));
    f.step (1);
    ASSERT_EQ (sentOfType (*f.server, 1, LocalFrame::L_KNOB_ROW).size(), 1u) << "a new instance gets the whole list";
    const auto row = sentOfType (*f.server, 1, LocalFrame::L_KNOB_ROW)[0];
    EXPECT_EQ (row.size(), 8u + 21u) << "without feature bit 3 a row has 21 bytes";
    // The check starts at byte 9 and leaves out the first payload byte, so it says nothing about
    // that one.
    EXPECT_TRUE (std::all_of (row.begin() + 9, row.end(), [] (uint8_t b) { return b == 0; })) << "no knob: one empty row";

    const auto again = instanceFrame (LocalFrame::L_LIST_AGAIN, 1, {});
    // Both requests arrive in one message and are answered together by one list. The further step
    // shows that the second request was not merely put off to a later pass.
    f.server->inject (data (1, joined ({ again, again })));
    f.step (2);
    f.step (3);
    EXPECT_EQ (sentOfType (*f.server, 1, LocalFrame::L_KNOB_ROW).size(), 2u);
}

TEST (KnobInstanceFrames, TheStatusSaysWhoIsDrivenAndRepeatsEvery2500Ms)
{
    TempHome home;
    EngineView view;
    EngineOnFakeClock f (view.hook());
    const int64_t start = f.clock.load() + 1;
    f.server->inject (opened (1, 99));
    f.server->inject (data (1, registerFrame()));
    f.step (start);
    auto statuses = sentOfType (*f.server, 1, LocalFrame::L_STATUS);
    ASSERT_EQ (statuses.size(), 1u) << "a registration forces the status";
    // Payload byte 3 tells the instance where it stands: 1 means it is the driven one, 2 that
    // there are several and none is driven. In the whole frame that is byte 11, the index used
    // further down.
    EXPECT_EQ (statuses[0], LocalFrame::makeFrame (LocalFrame::L_STATUS, 1, std::array<uint8_t, 12> { 0, 0, 0, 1 }.data(), 12))
        << "nothing connected, the lone instance driven";

    f.server->inject (opened (2, 99));
    f.server->inject (data (2, registerFrame()));
    f.step (start + 10);
    statuses = sentOfType (*f.server, 1, LocalFrame::L_STATUS);
    EXPECT_EQ (statuses.back()[11], 2) << "two instances, none driven";

    // Set before the job is stored, so that the pass that runs it already has the time written
    // into openedAt.
    f.clock.store (start + 20);
    view.runOnEngine ([start] (KnobEngine& e, int64_t) {
        e.pairingState().window.open = true;
        e.pairingState().window.openedAt = start + 20;
    });
    f.step (start + 20); // the window opens after this pass's broadcast, and the next pass sends it
    statuses = sentOfType (*f.server, 2, LocalFrame::L_STATUS);
    EXPECT_EQ (statuses.back()[8], 5) << "searching while the pairing window is open";
    // The repeat is counted from the last send, so the number is taken after the changed status
    // has gone out. An unchanged status then waits the full 2500 ms, 2499 being too early.
    const auto count = statuses.size();
    f.step (start + 20 + 2499);
    EXPECT_EQ (sentOfType (*f.server, 2, LocalFrame::L_STATUS).size(), count) << "unchanged: not before 2500 ms";
    f.step (start + 20 + 2500);
    EXPECT_EQ (sentOfType (*f.server, 2, LocalFrame::L_STATUS).size(), count + 1);

    // The firmware progress goes with it: with no active knob, 20 zero bytes.
    const auto progress = sentOfType (*f.server, 2, LocalFrame::L_FIRMWARE_PROGRESS);
    ASSERT_GE (progress.size(), 2u) << "sent first and again with the repeat";
    EXPECT_EQ (progress.back(), LocalFrame::makeFrame (LocalFrame::L_FIRMWARE_PROGRESS, 2, std::array<uint8_t, 20> {}.data(), 20));
    f.step (start + 20 + 120000);
    EXPECT_EQ (sentOfType (*f.server, 2, LocalFrame::L_STATUS).back()[8], 0) << "a window of 120000 ms has ended";
}

namespace
{
/** A child of this build, admitted on connection 5, whose carriers the test plays. */
struct AdmittedChild : RegisteredChild
{
    EngineView& view;
    // The base is set up first, so the hook has to come from the parameter: the view member does
    // not refer to anything yet at that point. The stamp then goes out one millisecond after the
    // registration, and the child is admitted.
    explicit AdmittedChild (EngineView& v) : RegisteredChild (v.hook()), view (v)
    {
        stamp (std::string (KnobBuildStamp::thisBuild()), at + 1);
        now = at + 1;
    }
    // The test's own copy of the time. The helpers below move it forward before they send, so that
    // successive frames carry rising times and a test can note the exact moment of an event.
    int64_t now = 0;

    // Sends one frame from the child after moving the time by advance. The default of 1 ms puts
    // successive frames at different times, and 0 sends at the time already reached.
    void frame (uint8_t type, std::vector<uint8_t> payload, int64_t advance = 1)
    {
        now += advance;
        send (LocalFrame::makeFrame (type, 0, payload.data(), payload.size()), now);
    }
    // The payload is the carrier, the edge and the link with its low byte first, so link 300 is
    // sent as 0x2C, 0x01. Carrier 1 is Wi-Fi, 2 Bluetooth and 3 USB.
    void edge (uint8_t carrier, uint16_t link, bool up, int64_t advance = 1)
    {
        frame (LocalFrame::L_CARRIER, { carrier, uint8_t (up ? 1 : 0), uint8_t (link & 0xFF), uint8_t (link >> 8) }, advance);
    }
    // Two bytes, the count and a zero, and then three for each link. Two links on carrier 1,
    // numbers 4 and 8, give 2, 0, 1, 4, 0, 1, 8, 0. An empty set is valid and means that the child
    // has no links left.
    void listed (std::vector<std::pair<uint8_t, uint16_t>> set, int64_t advance = 1)
    {
        std::vector<uint8_t> p { uint8_t (set.size()), 0 };
        for (const auto& [carrier, link] : set)
            p.insert (p.end(), { carrier, uint8_t (link & 0xFF), uint8_t (link >> 8) });
        frame (LocalFrame::L_LINKS, p, advance);
    }
    // One device byte on a link, with the start flag set. The tests use it for where the bytes are
    // routed and not for what they say.
    void bytes (uint8_t carrier, uint16_t link, int64_t advance = 1)
    {
        frame (LocalFrame::L_WIRE_RX, { carrier, 1, uint8_t (link & 0xFF), uint8_t (link >> 8), 0xAA }, advance);
    }
    /** The L_LINK_CLOSE payloads sent so far: carrier, reason, link, hold. */
    std::vector<std::array<int, 4>> closes()
    {
        // The payload begins at byte 8, after the header, and the link is put together from its
        // low and high byte. A refusal of link 22 on Bluetooth reads { 2, 3, 22, 2 }.
        std::vector<std::array<int, 4>> out;
        for (const auto& c : sentOfType (*f->server, 5, LocalFrame::L_LINK_CLOSE))
            out.push_back ({ c[8], c[9], c[10] | (c[11] << 8), c[12] });
        return out;
    }
};
} // namespace

TEST (KnobLinks, UpEdgesMakeLinksUpToTwentyOneAndClosedLinksGetTheirCloseAgain)
{
    EngineView view;
    AdmittedChild c (view);
    // An advance of 0 brings up all 21 links at one and the same time, so no timeout can end one
    // while the table is being filled.
    for (uint16_t link = 1; link <= 21; ++link)
        c.edge (2, link, true, 0);
    EXPECT_EQ (view.read (&EngineView::links), 21u);
    c.edge (2, 22, true);
    EXPECT_EQ (c.closes(), (std::vector<std::array<int, 4>> { { 2, 3, 22, 2 } })) << "the 22nd live link";
    EXPECT_EQ (view.read (&EngineView::links), 21u);
    c.edge (2, 22, true);
    EXPECT_EQ (c.closes().back(), (std::array<int, 4> { 2, 3, 22, 2 })) << "an up edge of a closed link repeats its close";
    EXPECT_EQ (c.closes().size(), 2u);

    // The order matters. The first down edge makes room in the table and the second makes the
    // engine forget that it closed link 22. Without the second, the up edge would be answered with
    // the old close again although there is room.
    c.edge (2, 21, false);
    c.edge (2, 22, false); // the child let it go: its close is forgotten
    c.edge (2, 22, true);
    EXPECT_EQ (view.read (&EngineView::links), 21u) << "after one went down the next is taken";
    EXPECT_EQ (c.closes().size(), 2u);
    EXPECT_FALSE (c.closed());
    const auto lines = c.f->logBodies();
    EXPECT_NE (std::find (lines.begin(), lines.end(), "ble link 22 up"), lines.end());
    EXPECT_NE (std::find (lines.begin(), lines.end(), "ble link 21 down"), lines.end());
}

TEST (KnobLinks, DeviceBytesAreRoutedByLinkAndCarrier)
{
    EngineView view;
    AdmittedChild c (view);
    c.edge (3, 7, true);
    c.bytes (3, 7);
    EXPECT_TRUE (c.closes().empty()) << "bytes of a live link on its carrier are its own";
    // Bytes for a link nobody announced are answered with one close. That close is remembered, and
    // further bytes on the link are dropped without a reply, so a child that is still emptying its
    // buffers does not cause a flood of closes.
    c.bytes (3, 9);
    EXPECT_EQ (c.closes(), (std::vector<std::array<int, 4>> { { 3, 4, 9, 0 } })) << "an unknown link";
    c.bytes (3, 9);
    EXPECT_EQ (c.closes().size(), 1u) << "a closed link's bytes are dropped";
    // A link number belongs to one carrier at a time. When bytes for number 7 come in over Wi-Fi,
    // the session that holds 7 is ended, and the close names USB, where it lived, rather than
    // Wi-Fi.
    c.bytes (1, 7);
    EXPECT_EQ (c.closes().back(), (std::array<int, 4> { 3, 3, 7, 2 })) << "another carrier: the link's own is closed";
    EXPECT_EQ (view.read (&EngineView::links), 0u);
    EXPECT_FALSE (c.closed());
}

TEST (KnobLinks, TheLiveLinkSetRepeatsClosesAtMostOnceASecondAndEndsWhatItLacks)
{
    EngineView view;
    AdmittedChild c (view);
    c.edge (1, 4, true);
    c.bytes (1, 8); // link 8 closed, reason 4
    const int64_t closedAt = c.now;
    // The set may be older than the close that crossed it, so a closed link that is still listed
    // is at first let pass. The three sets arrive 998, 999 and 1000 ms after the close, and the
    // last one brings the close again.
    c.listed ({ { 1, 4 }, { 1, 8 } }, 998);
    ASSERT_EQ (c.now, closedAt + 998);
    EXPECT_EQ (c.closes().size(), 1u) << "998 ms after the close";
    c.listed ({ { 1, 4 }, { 1, 8 } }, 1);
    EXPECT_EQ (c.closes().size(), 1u) << "999 ms after the close";
    c.listed ({ { 1, 4 }, { 1, 8 } }, 1);
    EXPECT_EQ (c.closes().size(), 2u) << "1000 ms after the close";
    EXPECT_EQ (view.read (&EngineView::recloses)[8], 1u);
    EXPECT_TRUE (c.f->traced ("knob: link 8 was closed but is still in the child's live-link set"));

    // The set is taken as the whole truth about the child's links: 4 stays, 5 is new and gets a
    // session, and 8 is no longer listed, so its close needs no more remembering.
    c.listed ({ { 1, 4 }, { 2, 5 } });
    EXPECT_EQ (view.read (&EngineView::links), 2u) << "a listed link without a session gets one";
    EXPECT_EQ (view.read (&EngineView::closed), 0u) << "a close the child no longer lists is forgotten";
    // Link 4 lived on Wi-Fi and is now listed on Bluetooth. The old session ends and this set does
    // not make a new one, so link 5 is the one left.
    c.listed ({ { 2, 4 }, { 2, 5 } });
    EXPECT_EQ (view.read (&EngineView::links), 1u) << "a link listed on another carrier ends first";
    c.bytes (2, 11);
    c.listed ({ { 2, 11 } });
    c.listed ({});
    EXPECT_EQ (view.read (&EngineView::links), 0u) << "count 0 ends every link";
    EXPECT_EQ (view.read (&EngineView::closed), 0u) << "and drops the closed-link memory";
    EXPECT_FALSE (c.closed());

    // The length has to be exactly 2 + 3 * count. A count of 1 needs 5 bytes, and the two extra
    // ones make the frame malformed even though they are zero.
    c.frame (LocalFrame::L_LINKS, { 1, 0, 1, 4, 0, 0, 0 }); // 5 bytes: count 1 needs exactly 5, so this one has 7
    EXPECT_TRUE (c.closed()) << "a malformed set closes the child's connection";
}

TEST (KnobLinks, ChildReportsThatBreakTheirRulesAreCountedOrClose)
{
    // Three outcomes of differing weight. A frame whose basic fields are impossible closes the
    // connection. Link number 0 also gets the child refused although its build matches. A report
    // that merely makes no sense, such as a link result without a link, is counted and dropped,
    // and the child stays.
    struct Case
    {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> payload;
        bool closes;
        bool refuses;
        uint32_t counted;
    } cases[] = {
        { "an edge of 2", LocalFrame::L_CARRIER, { 1, 2, 1, 0 }, true, false, 0 },
        { "carrier 4", LocalFrame::L_CARRIER, { 4, 1, 1, 0 }, true, false, 0 },
        { "an edge on link 0", LocalFrame::L_CARRIER, { 1, 1, 0, 0 }, true, true, 0 },
        { "bytes on link 0", LocalFrame::L_WIRE_RX, { 1, 1, 0, 0 }, true, true, 0 },
        { "a start flag of 2", LocalFrame::L_WIRE_RX, { 1, 2, 1, 0 }, true, false, 0 },
        { "a note of kind 5", LocalFrame::L_CARRIER_NOTE, { 1, 5, 0, 0, 0, 0 }, false, false, 1 },
        { "a note with a control byte", LocalFrame::L_CARRIER_NOTE, { 1, 1, 0, 0, 0, 0, 'a', 0x07 }, false, false, 1 },
        { "a gone knob with a build", LocalFrame::L_WIFI_STATE, { 1, 2, 3, 254, 0, 0, 1, 0, 0, 0 }, false, false, 1 },
        { "a dial result linked without a link", LocalFrame::L_WIFI_DIAL_RESULT, { 1, 2, 3, 1, 5, 0, 0, 0 }, false, false, 1 },
        { "a good dial result", LocalFrame::L_WIFI_DIAL_RESULT, { 1, 2, 3, 2, 5, 0, 0, 0 }, false, false, 0 },
        { "a radio answer of 6", LocalFrame::L_RADIO_ASK, { 1, 6, 0, 0 }, false, false, 1 },
    };
    for (const auto& k : cases)
    {
        EngineView view;
        AdmittedChild c (view);
        c.frame (k.type, k.payload);
        c.f->step (c.now + 1);
        EXPECT_EQ (c.closed(), k.closes) << k.what;
        if (k.refuses)
            EXPECT_TRUE (c.refusedFor ("the transport child (a matching build)")) << k.what;
        EXPECT_EQ (view.read (&EngineView::ignored), k.counted) << k.what;
    }
}

TEST (KnobLinks, CarrierNotesBecomeEventLines)
{
    EngineView view;
    AdmittedChild c (view);
    // The payload is the carrier, the kind, a flag for an id, a zero, the id with its low byte
    // first, and the text. A negative id means none: the flag and both id bytes stay zero. 0x0a1b
    // is sent as 0x1b, 0x0a and logged as "..0a1b".
    const auto note = [] (uint8_t carrier, uint8_t kind, int id, const std::string& text) {
        std::vector<uint8_t> p { carrier, kind, uint8_t (id >= 0 ? 1 : 0), 0, uint8_t (id >= 0 ? id & 0xFF : 0),
                                 uint8_t (id >= 0 ? id >> 8 : 0) };
        p.insert (p.end(), text.begin(), text.end());
        return p;
    };
    c.frame (LocalFrame::L_CARRIER_NOTE, note (1, 1, -1, "scanning"));
    c.frame (LocalFrame::L_CARRIER_NOTE, note (2, 2, -1, ""));
    c.frame (LocalFrame::L_CARRIER_NOTE, note (2, 2, 0x0a1b, ""));
    c.frame (LocalFrame::L_CARRIER_NOTE, note (3, 3, -1, "no answer"));
    c.frame (LocalFrame::L_CARRIER_NOTE, note (2, 4, -1, ""));
    const auto lines = c.f->logBodies();
    for (const char* expected : { "wifi status scanning", "ble trying a knob", "ble trying id ..0a1b", "usb attempt gave up: no answer",
                                  "ble the OS reported a new bond - trying at once" })
        EXPECT_NE (std::find (lines.begin(), lines.end(), expected), lines.end()) << expected;
}

TEST (KnobLinks, TheKeepListHoldsTenDistinctDeviceKeys)
{
    EngineView view;
    AdmittedChild c (view);
    // Eleven owed notices stand in for remembered knobs. The keep list names a device by id bytes
    // 3 to 5, and the last notice differs from the first just in byte 6, so the two share one
    // entry and ten are left.
    view.runOnEngine ([] (KnobEngine& e, int64_t now) {
        auto& owed = e.pairingState().forgetNoticesOwed;
        for (uint8_t n = 1; n <= 11; ++n)
            owed.push_back ({ { 0, 0, 0, 0x10, 0x20, n == 11 ? uint8_t (1) : n, n, 0 }, now + 6150 }); // the 11th shares bytes 3-5 with the 1st
        // Changing the pairing state by hand does not tell the child anything; this call makes the
        // engine work out the list and the carriers anew and send them.
        e.afterPairingChange (now);
    });
    c.f->step (c.now + 5);
    const auto keeps = sentOfType (*c.f->server, 5, LocalFrame::L_LINK_KEEP);
    ASSERT_EQ (keeps.size(), 2u);
    EXPECT_EQ (keeps[0], LocalFrame::makeFrame (LocalFrame::L_LINK_KEEP, 0, std::array<uint8_t, 2> {}.data(), 2)) << "nothing remembered";
    const auto& list = keeps[1];
    // Eight bytes of header, two for the count and its padding, and ten keys of three bytes make
    // 40.
    ASSERT_EQ (list.size(), 8u + 2u + 30u);
    EXPECT_EQ (list[8], 10);
    for (int n = 0; n < 10; ++n)
        EXPECT_EQ ((std::array<int, 3> { list[10 + 3 * n], list[11 + 3 * n], list[12 + 3 * n] }), (std::array<int, 3> { 0x10, 0x20, n + 1 }));
    // The bit of a carrier is 1 shifted by its number: USB, 3, is 8 and Wi-Fi, 1, is 2. With
    // nothing remembered the mask is 8 alone.
    EXPECT_EQ (sentOfType (*c.f->server, 5, LocalFrame::L_CARRIER_MASK).back()[8], 8 | 2) << "owed notices need Wi-Fi";
}

namespace
{
/** The engine on the real knob service with a clock of the test's own, and the simulated
    link child connecting to it with a scripted stamp. */
struct ChildOnTheService
{
    // The engine is the last of these members and so the first to be destroyed; its hooks use the
    // clock, the counters and the view above it until its thread has ended.
    TempHome home;
    LinkChildControl control { home.home() };
    EngineView view;
    std::atomic<int64_t> clock { 1000000 };
    std::atomic<int> passes { 0 };
    std::atomic<int64_t> registeredSpawn { 0 };
    std::unique_ptr<KnobEngine> engine;

    explicit ChildOnTheService (const std::string& stampMode)
    {
        // The script must be written before the engine exists, since the child reads it as soon as
        // the engine has spawned it.
        control.setPlan ({ "stamp " + stampMode, "connect" });
        KnobEngine::Seams seams;
        seams.clockMs = [this] { return clock.load(); };
        const auto viewHook = view.hook();
        // There is a single hook per pass, so the view's own is called from this one. The pass
        // counter is raised at the end; a test that sees the new count therefore also sees what
        // that pass copied.
        seams.onPass = [this, viewHook] (KnobEngine& e, int64_t now) {
            viewHook (e, now);
            registeredSpawn = e.childSupervisor().registeredSpawn;
            passes.fetch_add (1);
        };
        engine = std::make_unique<KnobEngine> (juce::File(), [] {}, nullptr, seams);
    }

    /** The child's lines of a given prefix, waiting until count of them came. */
    bool childSaw (const std::string& prefix, size_t count = 1)
    {
        // Compares the given text with the decimal number of the type byte, as a whole. The child
        // is asked for with a limit of 1 so that a poll returns quickly and waitUntil does the
        // waiting. A received entry too short to have a type is passed over.
        return waitUntil ([&] {
            size_t n = 0;
            LinkChildControl::Child child;
            if (! control.waitForChild (0, child, 1))
                return false;
            for (const auto& frame : control.received (0))
                n += frame.size() > 2 && prefix == std::to_string (frame[2]);
            return n >= count;
        });
    }
    std::vector<std::vector<uint8_t>> ofType (uint8_t type)
    {
        std::vector<std::vector<uint8_t>> out;
        for (auto& frame : control.received (0))
            if (frame.size() > 2 && frame[2] == type)
                out.push_back (frame);
        return out;
    }
    /** Moves the clock to t and waits for two passes that saw it; a frame of a type
        without a rule, which the engine skips, wakes its wait. */
    void step (int64_t t)
    {
        clock.store (t);
        // The count is read after the clock is set. A pass already running may have read the old
        // time, so one more pass is not enough, while the second one has surely begun after the
        // change.
        const auto before = passes.load();
        waitUntil ([&] {
            // The bytes are the magic 0x4B, version 1, type 0x19 = 25 and an empty payload. It is
            // sent again on each poll, because one frame wakes the engine once and two passes are
            // needed.
            control.command (0, "send 4b01190000000000");
            return passes.load() >= before + 2;
        }, 20000);
    }
    bool logged (const std::string& text)
    {
        return waitUntil ([&] {
            for (const auto& line : engine->eventLines())
                if (line.find (text) != std::string::npos)
                    return true;
            return false;
        });
    }
    juce::File marker() const { return home.home().getChildFile (".config/RezovErizo/knob/skew_restart.txt"); }
    // Gathers the child's own lines and the engine's log for the message of a failing check, since
    // on the real service there is no recorded server to look into.
    std::string debug()
    {
        std::string out;
        LinkChildControl::Child child;
        if (control.waitForChild (0, child, 1))
            for (const auto& l : child.lines)
                out += l + "\n";
        for (const auto& l : engine->eventLines())
            out += l + "\n";
        return out;
    }
};
} // namespace

TEST (KnobChildOnTheService, AChildOfThisBuildIsAdmittedAndToldItsSettingsInOrder)
{
    ChildOnTheService s ("same");
    ASSERT_TRUE (s.childSaw (std::to_string (LocalFrame::L_WIFI_CADENCE))) << s.debug();
    std::vector<uint8_t> types;
    for (const auto& frame : s.control.received (0))
        types.push_back (frame[2]);
    EXPECT_EQ (types, (std::vector<uint8_t> { LocalFrame::L_HELPER_STAMP, LocalFrame::L_LINK_KEEP, LocalFrame::L_CARRIER_MASK,
                                              LocalFrame::L_PAIR_RADIO, LocalFrame::L_WIFI_CADENCE }));
    // Read as header and payload: magic, version, type 36, length 4, the value 0, and then the
    // mask 8.
    EXPECT_EQ (s.ofType (LocalFrame::L_CARRIER_MASK)[0], (std::vector<uint8_t> { 0x4B, 1, 36, 4, 0, 0, 0, 0, 8, 0, 0, 0 }))
        << "nothing remembered: USB only";
    EXPECT_EQ (s.ofType (LocalFrame::L_PAIR_RADIO)[0], (std::vector<uint8_t> { 0x4B, 1, 14, 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF }));

    // Links from the child's own carriers.
    s.control.command (0, "up 2 5");
    // Carrier 1, start flag 1, link 9, two bytes. No up edge came for link 9, so the close below
    // says carrier 1, reason 4.
    s.control.command (0, "rx 1 1 9 aabb");
    ASSERT_TRUE (s.childSaw (std::to_string (LocalFrame::L_LINK_CLOSE)));
    EXPECT_EQ (s.ofType (LocalFrame::L_LINK_CLOSE)[0], (std::vector<uint8_t> { 0x4B, 1, 40, 6, 0, 0, 0, 0, 1, 4, 9, 0, 0, 0 }))
        << "bytes for an unknown link: reason 4, hold 0";
    EXPECT_TRUE (waitUntil ([&] { return s.view.read (&EngineView::links) == 1; }));
    // Link 9 is listed though it was just closed. The clock of this test stands still, so no
    // second has passed and the close is not repeated; the next one to arrive is thus the one for
    // link 122.
    s.control.command (0, "links 2:5,1:9");
    s.control.command (0, "note 3 2 0a1b");
    EXPECT_TRUE (s.logged ("usb trying id ..0a1b"));
    s.control.command (0, "links -");
    EXPECT_TRUE (waitUntil ([&] { return s.view.read (&EngineView::links) == 0 && s.view.read (&EngineView::closed) == 0; }));
    // Links 101 to 122 on USB. The table holds 21, so 122 is the one turned away, and the check
    // waits for two closes because the first came from link 9.
    for (int link = 1; link <= 22; ++link)
        s.control.command (0, "up 3 " + std::to_string (100 + link));
    ASSERT_TRUE (s.childSaw (std::to_string (LocalFrame::L_LINK_CLOSE), 2));
    EXPECT_EQ (s.ofType (LocalFrame::L_LINK_CLOSE)[1], (std::vector<uint8_t> { 0x4B, 1, 40, 6, 0, 0, 0, 0, 3, 3, 122, 0, 2, 0 }))
        << "the 22nd live link: reason 3, hold 2";
    // Every order the child was sent, checked by the Python decoder of the frame table.
    {
        // A second, independent reading of the protocol: what the child received is written out as
        // hex, one frame per line, and the script's exit code 0 means that it could decode them.
        const auto orders = s.home.home().getChildFile ("orders.txt");
        juce::String lines;
        for (const auto& frame : s.control.received (0))
        {
            for (const auto byte : frame)
                lines << juce::String::toHexString (static_cast<int> (byte)).paddedLeft ('0', 2);
            lines << "\n";
        }
        ASSERT_TRUE (orders.replaceWithText (lines));
        const auto command = "/usr/bin/python3 '" + std::string (KNOB_LOCAL_PEER) + "' --child-orders '"
                             + orders.getFullPathName().toStdString() + "'";
        EXPECT_EQ (std::system (command.c_str()), 0) << lines;
    }
    // The two well-formed reports go first, to show that they leave the connection alone. The
    // malformed one then ends it, which is seen by the 21 live links dropping to 0.
    s.control.command (0, "wifi-state 010203 0 1 7");
    s.control.command (0, "dial-result 010203 2 9 0");
    s.control.command (0, "send 4b012d0000000000"); // an L_WIFI_SIGHTING with no payload: malformed
    EXPECT_TRUE (waitUntil ([&] { return s.view.read (&EngineView::links) == 0; })) << "the malformed frame closed the child";
}

TEST (KnobChildOnTheService, ChildrenOfAnotherBuildAreRefusedWithTheirReason)
{
    const std::string ours (KnobBuildStamp::thisBuild());
    // The third field is the text that ends up in the marker for the child, next to this build's
    // own. A stamp that can be read is stored as it came, and the other two cases get a word in
    // parentheses.
    struct Case
    {
        const char* mode;
        const char* reason;
        std::string childText;
    } cases[] = {
        { "links-first", "the transport child sent link frames before any build stamp", "(none)" },
        { "other", "the transport child is ANOTHER BUILD (its stamp \"0.0.1 2000-01-01 00:00:00\"", "0.0.1 2000-01-01 00:00:00" },
        { "invalid", "the transport child is ANOTHER BUILD (its stamp \"(invalid)\"", "(invalid)" },
    };
    for (const auto& c : cases)
    {
        ChildOnTheService s (c.mode);
        EXPECT_TRUE (s.logged ("REFUSED: " + std::string (c.reason))) << c.mode;
        EXPECT_TRUE (waitUntil ([&] { return s.marker().loadFileAsString() == juce::String ("s1 " + ours + "\t" + c.childText + "\r\n"); }))
            << c.mode << ": " << s.marker().loadFileAsString();
        EXPECT_TRUE (s.ofType (LocalFrame::L_CARRIER_MASK).empty()) << c.mode << ": no carrier for another build";
    }
}

TEST (KnobChildOnTheService, AChildWithoutAStampIsRefusedAt5000MsNotBefore)
{
    ChildOnTheService s ("none");
    ASSERT_TRUE (s.childSaw (std::to_string (LocalFrame::L_HELPER_STAMP))) << s.debug();
    // The 5000 ms run from the registration, so the test waits until the engine has recorded it.
    // The clock has not moved since the start, and its value is therefore the time of
    // registration.
    ASSERT_TRUE (waitUntil ([&] { return s.registeredSpawn.load() == 1; }));
    const int64_t registeredAt = s.clock.load();
    s.step (registeredAt + 4999);
    for (const auto& line : s.engine->eventLines())
        EXPECT_EQ (line.find ("REFUSED"), std::string::npos) << line;
    s.step (registeredAt + 5000);
    EXPECT_TRUE (s.logged ("REFUSED: the transport child sent no build stamp within 5000 ms"));
}

TEST (KnobLocalFrame, TheLengthRuleMatchesAnIndependentTableForEveryTypeAndLength)
{
    TempHome home;
    juce::String lines;
    // All 256 types with lengths 0 to 68, 17664 lines in total. The script holds its own table, so
    // a wrong rule would have to be wrong in the same way in both places to pass.
    for (int type = 0; type < 256; ++type)
        for (size_t length = 0; length <= 68; ++length)
            lines << type << " " << (int) length << " " << (LocalFrame::isLocalFrameLengthValid (static_cast<uint8_t> (type), length) ? 1 : 0)
                  << "\n";
    const auto table = home.home().getChildFile ("lengths.txt");
    ASSERT_TRUE (table.replaceWithText (lines));
    const auto command = "/usr/bin/python3 '" + std::string (KNOB_LOCAL_PEER) + "' --length-table '" + table.getFullPathName().toStdString() + "'";
    EXPECT_EQ (std::system (command.c_str()), 0);
    // Length 68 is past every type's bound, the header's own limit.
    for (int type = 0; type < 256; ++type)
        EXPECT_FALSE (LocalFrame::isLocalFrameLengthValid (static_cast<uint8_t> (type), 68)) << type;
}

// The right token is not enough: the pid the server reports for the peer and the pid in the hello
// must both be the child's. Connection 7 fails the first and 8 the second, and both are closed.
TEST (KnobChildAdmission, AHelloWithTheRightTokenFromAnotherProcessOrNamingAnotherPidIsClosed)
{
    TempHome home;
    LinkChildControl control { home.home() };
    EngineOnFakeClock f;
    LinkChildControl::Child child;
    ASSERT_TRUE (control.waitForChild (0, child));
    f.step (f.clock.load() + 1);
    const auto token = fromHex (child.token);
    f.server->inject (opened (7, child.pid + 1)); // another process that read the token
    f.server->inject (childHello (7, token, child.pid));
    f.server->inject (opened (8, child.pid)); // the child's own process, naming another pid
    f.server->inject (childHello (8, token, child.pid + 1));
    f.step (f.clock.load() + 2);
    std::lock_guard<std::mutex> hold (f.server->lock);
    EXPECT_EQ (f.server->closed, (std::vector<uint32_t> { 7, 8 }));
}

TEST (KnobChildAdmission, AnEqualPairLeavesAFolderNamedLikeTheMarker)
{
    RegisteredChild c;
    // An equal pair normally removes the marker. With a folder in its place the engine has to
    // admit the child just the same and leave the folder where it is.
    ASSERT_TRUE (c.marker().createDirectory());
    c.stamp (std::string (KnobBuildStamp::thisBuild()), c.at + 1);
    EXPECT_TRUE (c.f->traced ("knob: the transport child is this build"));
    EXPECT_TRUE (c.marker().isDirectory());
}

TEST (KnobLinks, ADownEdgeOnAnotherCarrierOnlyForgetsAClose)
{
    EngineView view;
    AdmittedChild c (view);
    c.edge (3, 6, true);
    c.bytes (3, 12); // link 12 closed
    ASSERT_EQ (view.read (&EngineView::closed), 1u);
    // A down edge ends a session only if it names the carrier the session lives on. Otherwise a
    // late report from Wi-Fi could end a USB link that happens to have the same number.
    c.edge (1, 6, false);
    EXPECT_EQ (view.read (&EngineView::links), 1u) << "link 6 lives on USB, not Wi-Fi";
    c.edge (2, 12, false);
    EXPECT_EQ (view.read (&EngineView::closed), 0u) << "a down edge ends a remembered close";
    c.edge (3, 6, false);
    EXPECT_EQ (view.read (&EngineView::links), 0u);
}

TEST (KnobInstanceFrames, ARefusedSelectionWithWantTellsOnlyTheRequester)
{
    TempHome home;
    EngineOnFakeClock f;
    for (uint32_t id = 1; id <= 2; ++id)
    {
        f.server->inject (opened (id, 99));
        f.server->inject (data (id, registerFrame()));
    }
    f.step (1);
    const auto targetsOf = [&] (uint32_t connection) { return sentOfType (*f.server, connection, LocalFrame::L_TARGET).size(); };
    // Both instances were already told their target when they registered, so the test compares
    // against the counts so far and not against zero.
    const auto before1 = targetsOf (1), before2 = targetsOf (2);
    // Eight bytes of device id and a last byte that also asks for the knob. As the device is not
    // known here, the request fails as a whole: the requester gets its unchanged target again, and
    // the other instance hears nothing.
    std::vector<uint8_t> select { 9, 9, 9, 9, 9, 9, 9, 9, 1 }; // a knob this computer does not remember
    f.server->inject (data (1, instanceFrame (LocalFrame::L_KNOB_SELECT, 1, select)));
    f.step (2);
    EXPECT_EQ (targetsOf (1), before1 + 1);
    EXPECT_EQ (sentOfType (*f.server, 1, LocalFrame::L_TARGET).back()[8], 0) << "still not the driven loader";
    EXPECT_EQ (targetsOf (2), before2);
    EXPECT_FALSE (wasClosed (*f.server, 1));
    EXPECT_TRUE (f.traced ("knob: instance 1 asked to select device"));
}

namespace
{
/** Records the keys the engine posts (engine thread) for the test to read. */
struct PostedKeys
{
    // Shared between the engine thread, which adds keys, and the test, which reads a copy. The
    // test and the recorder each hold it through a shared pointer, so it lives as long as either
    // of them.
    std::mutex lock;
    std::vector<int> keys;
    std::vector<int> read()
    {
        std::lock_guard<std::mutex> hold (lock);
        return keys;
    }
};

struct RecordingMediaKeys final : KnobMediaKeys
{
    std::shared_ptr<PostedKeys> posted;
    explicit RecordingMediaKeys (std::shared_ptr<PostedKeys> p) : posted (std::move (p)) {}
    bool post (int key) override
    {
        std::lock_guard<std::mutex> hold (posted->lock);
        posted->keys.push_back (key);
        return true;
    }
    uint32_t failedPosts() const override { return 0; }
};

/** A knob of the test's own, adopted over USB link 7 through the admitted child. */
struct UsbKnobOnEngine
{
    explicit UsbKnobOnEngine (AdmittedChild& c) : child (c) {}
    AdmittedChild& child;
    // One encoder per link, made on first use. Each encoder keeps its own state from frame to
    // frame, so frames on a new link start afresh and do not continue another link's.
    std::map<uint16_t, KnobHost::WireEncoder> encoders;
    std::array<uint8_t, 8> id { 0xAB, 0, 0xCD, 0, 0, 0, 9, 9 };
    std::array<uint8_t, 8> nonce { 1, 2, 3, 4, 5, 6, 7, 8 };
    std::array<uint8_t, 32> key {};

    void send (uint8_t type, std::vector<uint8_t> body, int64_t advance = 1) { sendOn (3, 7, type, std::move (body), advance); }

    // Encodes the message as the knob's radio or cable would and wraps the result in the child's
    // L_WIRE_RX: carrier, start flag 1 and the link with its low byte first. The length the
    // encoder gives back decides how much of the buffer is sent.
    void sendOn (uint8_t carrier, uint16_t link, uint8_t type, std::vector<uint8_t> body, int64_t advance = 1)
    {
        uint8_t frame[KnobHost::Wire::maxFrameBytes];
        auto& enc = encoders[link];
        const auto length = enc.encode (type, body.data(), body.size(), frame);
        std::vector<uint8_t> payload { carrier, 1, uint8_t (link & 0xFF), uint8_t (link >> 8) };
        payload.insert (payload.end(), frame, frame + length);
        child.frame (LocalFrame::L_WIRE_RX, payload, advance);
    }

    // The input is the two-byte tag, a 2, the role, the knob's id (8), the computer's identity
    // (16) and the two nonces (8 each), 44 bytes in all. The first 16 bytes of its HMAC are the
    // proof. The role byte makes the knob's proof differ from the host's, so one cannot be sent
    // back as the other.
    std::vector<uint8_t> proof (uint8_t role, const uint8_t* identity, const uint8_t* hostNonce) const
    {
        std::vector<uint8_t> input { KnobHost::Proofs::proofTag[0], KnobHost::Proofs::proofTag[1], 2, role };
        input.insert (input.end(), id.begin(), id.end());
        input.insert (input.end(), identity, identity + 16);
        input.insert (input.end(), nonce.begin(), nonce.end());
        input.insert (input.end(), hostNonce, hostNonce + 8);
        uint8_t full[32];
        hmacSha256 (key.data(), key.size(), input.data(), input.size(), full);
        return std::vector<uint8_t> (full, full + 16);
    }

    /** HELLO, SECRET, AUTH; true once the engine answered AUTHOK. */
    bool adopt() { return adopt (1); }

    /** The same with AUTH sent authDelay ms after SECRET. */
    bool adopt (int64_t authDelay)
    {
        // The exchange the engine expects from a new knob: link up, HELLO, SECRET, AUTH. Each
        // frame moves the clock, by default 1 ms, so HELLO falls 2 ms after the time the call
        // began. Some tests rely on that.
        child.edge (3, 7, true);
        std::vector<uint8_t> hello (28, 0);
        hello[0] = 0x50;
        std::copy (id.begin(), id.end(), hello.begin() + 4);
        std::copy (nonce.begin(), nonce.end(), hello.begin() + 12);
        hello[20] = 2;
        send (KnobHost::Wire::HELLO, hello);
        const auto tx = sentOfType (*child.f->server, 5, LocalFrame::L_WIRE_TX);
        // In a sent frame the wire message starts at byte 12, its type is 3 further on and its
        // body starts at byte 20. Byte 33 of the WELCOME body is zero if the host goes on; another
        // value is a refusal, and there is no sense in proving anything.
        if (tx.empty() || tx.back()[12 + 3] != KnobHost::Wire::WELCOME || tx.back()[12 + 8 + 33] != 0)
            return false;
        // Without its last two bytes, which follow the body. In what is left, the host's identity
        // starts at 8 and its nonce at 24, and both go into the proofs.
        const std::vector<uint8_t> welcome (tx.back().begin() + 20, tx.back().end() - 2);
        key.fill (0x5A);
        send (KnobHost::Wire::SECRET, std::vector<uint8_t> (key.begin(), key.end()));
        send (KnobHost::Wire::AUTH, proof (KnobHost::Proofs::knobRole[0], welcome.data() + 8, welcome.data() + 24), authDelay);
        hostProof = proof (KnobHost::Proofs::hostRole[0], welcome.data() + 8, welcome.data() + 24);
        return sentAuthOk();
    }

    /** Whether the engine sent AUTHOK with the host's proof (the tick's frames may follow it). */
    bool sentAuthOk() const
    {
        for (const auto& tx : sentOfType (*child.f->server, 5, LocalFrame::L_WIRE_TX))
            if (tx[12 + 3] == KnobHost::Wire::AUTHOK && std::vector<uint8_t> (tx.begin() + 20, tx.begin() + 36) == hostProof)
                return true;
        return false;
    }
    std::vector<uint8_t> hostProof;

    // The kind is byte 4 of the body and the value byte 5.
    void press (uint8_t kind, uint8_t value, int64_t advance) { send (KnobHost::Wire::PRESS, { 0, 0, 0, 0, kind, value, 0, 0 }, advance); }

    /** The device frames sent on a link, as (wire type, body). */
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> framesOn (uint16_t link) const
    {
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
        // Bytes 10 and 11 hold the link, low byte first. The body is what lies between byte 20 and
        // the two closing bytes, the same cut as in adopt().
        for (const auto& tx : sentOfType (*child.f->server, 5, LocalFrame::L_WIRE_TX))
            if ((tx[10] | (tx[11] << 8)) == link)
                out.emplace_back (tx[12 + 3], std::vector<uint8_t> (tx.begin() + 20, tx.end() - 2));
        return out;
    }
    std::vector<std::vector<uint8_t>> bodiesOf (uint16_t link, uint8_t type) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (auto& [t, body] : framesOn (link))
            if (t == type)
                out.push_back (body);
        return out;
    }

    /** The remembered knob comes up on another link: HELLO claiming bound, AUTH with its
        key; true once AUTHOK came back. */
    bool connectBound (uint8_t carrier, uint16_t link, uint8_t flags = 0x20)
    {
        // Needs the key from an earlier adopt(), because a knob that is already bound sends no
        // SECRET. The default flag 0x20 is bit 5, by which the knob claims to be bound to this
        // computer.
        child.edge (carrier, link, true);
        std::vector<uint8_t> hello (28, 0);
        hello[0] = flags;
        std::copy (id.begin(), id.end(), hello.begin() + 4);
        std::copy (nonce.begin(), nonce.end(), hello.begin() + 12);
        hello[20] = 2;
        sendOn (carrier, link, KnobHost::Wire::HELLO, hello);
        const auto welcomes = bodiesOf (link, KnobHost::Wire::WELCOME);
        if (welcomes.empty() || welcomes.back()[33] != 0)
            return false;
        const auto& welcome = welcomes.back();
        sendOn (carrier, link, KnobHost::Wire::AUTH, proof (KnobHost::Proofs::knobRole[0], welcome.data() + 8, welcome.data() + 24));
        // Worked out with the nonce of this very WELCOME, so an AUTHOK from an earlier exchange on
        // the same link cannot match.
        const auto expected = proof (KnobHost::Proofs::hostRole[0], welcome.data() + 8, welcome.data() + 24);
        for (const auto& body : bodiesOf (link, KnobHost::Wire::AUTHOK))
            if (std::vector<uint8_t> (body.begin(), body.begin() + 16) == expected)
                return true;
        return false;
    }
};
} // namespace

TEST (KnobMediaButtons, PressesBecomeMediaKeysWithAPerKeyDebounceAndNoInstance)
{
    auto posted = std::make_shared<PostedKeys>();
    // Has to be set before the next line but one, as that builds the engine, which takes its media
    // key sender from here.
    nextEngineMediaKeys = [posted] { return std::make_unique<RecordingMediaKeys> (posted); };
    EngineView view;
    AdmittedChild c (view);
    UsbKnobOnEngine knob (c);
    ASSERT_TRUE (knob.adopt());
    const auto keys = [&] { return posted->read(); };

    knob.press (5, 2, 1);   // play/pause
    knob.press (5, 2, 100); // 100 ms later: the same key, debounced
    EXPECT_EQ (keys(), (std::vector<int> { 1 }));
    // The wait is counted from the last press that was posted, not from the one that was dropped:
    // 150 ms after the first this press goes through, though the dropped one is 50 ms old. Kinds
    // 5, 4 and 6 become keys 1, 2 and 3, each with its own wait.
    knob.press (5, 2, 50); // 150 ms after the first: posted again
    knob.press (4, 2, 1);  // another key right after: at once
    knob.press (6, 1, 500); // a value other than 2: nothing
    knob.press (6, 2, 1);
    EXPECT_EQ (keys(), (std::vector<int> { 1, 1, 2, 3 }));
    EXPECT_TRUE (sentOfType (*c.f->server, 5, LocalFrame::L_KNOB_PRESS).empty());
}

TEST (KnobInputRelay, TurnsGoToTheDrivenInstanceInItsFormOrAreCountedWithoutOne)
{
    EngineView view;
    AdmittedChild c (view);
    UsbKnobOnEngine knob (c);
    ASSERT_TRUE (knob.adopt());
    // Turns are relayed from the knob's current transport, so the test lets USB become that before
    // it sends any.
    c.now += 250; // USB becomes the knob's transport 250 ms after it is first seen there
    c.f->step (c.now);
    const auto registerAt = [&] (uint32_t connection) {
        c.now += 1;
        c.f->clock.store (c.now);
        c.f->server->inject (opened (connection, 99));
        c.f->server->inject (data (connection, registerFrame()));
        c.f->step (c.now);
    };

    registerAt (1); // features 0: the 8-byte form
    // The movement is a signed 16-bit number with its low byte first: 0xA8, 0xFD is 0xFDA8, which
    // is 64936 - 65536 = -600. An instance without features gets it in the short form, 8 bytes
    // long, and no id is kept for an echo.
    knob.send (KnobHost::Wire::INPUT, { 4, 3, 2, 1, 0xA8, 0xFD, 9, 0 });
    auto turns = sentOfType (*c.f->server, 1, LocalFrame::L_KNOB_INPUT);
    ASSERT_EQ (turns.size(), 1u);
    EXPECT_EQ (std::vector<uint8_t> (turns[0].begin() + 8, turns[0].end()), (std::vector<uint8_t> { 4, 3, 2, 1, 0xA8, 0xFD, 9, 0 }))
        << "-600 as 0xFDA8, no sequence";
    c.f->step (c.now + 1);
    EXPECT_TRUE (view.read (&EngineView::relayedIds).empty()) << "the 8-byte form leaves the ring alone";

    // The second registration takes the knob away from the first instance as well, so this turn
    // has nowhere to go. It is counted, and the single turn relayed before remains the only one.
    registerAt (2); // two instances, neither asking: none is driven
    knob.send (KnobHost::Wire::INPUT, { 0, 0, 0, 0, 1, 0, 0, 0 });
    c.f->step (c.now + 1);
    EXPECT_EQ (view.read (&EngineView::noTarget), 1u);
    EXPECT_EQ (sentOfType (*c.f->server, 1, LocalFrame::L_KNOB_INPUT).size(), 1u);
    EXPECT_TRUE (sentOfType (*c.f->server, 2, LocalFrame::L_KNOB_INPUT).empty());
}

TEST (KnobInstanceFrames, AHeldAuthOkWaitsForTheUsersAnswer)
{
    for (const bool confirm : { true, false })
    {
        EngineView view;
        AdmittedChild c (view);
        UsbKnobOnEngine knob (c);
        c.now += 1;
        c.f->clock.store (c.now);
        c.f->server->inject (opened (1, 99));
        c.f->server->inject (data (1, registerFrame()));
        c.f->step (c.now);
        // AUTH a minute after SECRET: the cable's consent has run out, AUTHOK is held.
        ASSERT_FALSE (knob.adopt (60001));
        view.runOnEngine ([&] (KnobEngine& e, int64_t now) {
            ASSERT_EQ (e.linkTable().at (7).session->step(), KnobHost::Session::heldForConfirmation);
            auto& claim = e.pairingState().claim;
            // The claim must name the same device as the answer sent below, since a confirmation
            // holds for one knob and not for whichever happens to be waiting.
            claim.id = knob.id;
            claim.carrier = 3;
            claim.active = true;
            claim.confirmed = false;
            claim.time = now;
        });
        c.f->step (c.now + 1);
        c.now += 1;
        std::vector<uint8_t> answer (12, 0);
        answer[0] = confirm ? 1 : 0;
        std::copy (knob.id.begin(), knob.id.end(), answer.begin() + 4);
        c.f->clock.store (c.now + 1);
        c.f->server->inject (data (1, instanceFrame (LocalFrame::L_CONFIRM_PAIR, 1, answer)));
        c.f->step (c.now + 1);
        const auto lines = c.f->logBodies();
        if (confirm)
        {
            EXPECT_TRUE (knob.sentAuthOk()) << "the confirmation sends the held AUTHOK";
            EXPECT_NE (std::find (lines.begin(), lines.end(), "usb link 7 authenticated - adopted (a new pairing)"), lines.end());
        }
        else
        {
            EXPECT_FALSE (knob.sentAuthOk());
            EXPECT_NE (std::find (lines.begin(), lines.end(), "usb link 7 refused (refuse-unbound)"), lines.end())
                << "a decline ends the waiting session (close reason 2)";
        }
    }
}

namespace
{
constexpr uint64_t kKnobKey = 0xAB00CD0000000909; // UsbKnobOnEngine's id, big-endian

/** The knob's current transport as the engine's table has it; -1 without an entry. */
int currentTransportOf (EngineView& view, uint64_t key = kKnobKey)
{
    // Three kinds of answer: -1 if the table does not know the knob, 0 if it was seen but has no
    // transport yet, and otherwise the carrier's number.
    const auto table = view.read (&EngineView::transports);
    const auto entry = table.find (key);
    return entry == table.end() ? -1 : entry->second.current;
}

void registerInstanceAt (AdmittedChild& c, uint32_t connection, int64_t advance = 1, uint8_t features = 0)
{
    c.now += advance;
    c.f->clock.store (c.now);
    c.f->server->inject (opened (connection, 99));
    auto reg = registerFrame();
    // Bytes 8 + 4 and on are the features, after the 8-byte header and the 4-byte pid. Value 4
    // asks for turns with an id, which the instance can then echo.
    reg[8 + 4] = features;
    c.f->server->inject (data (connection, reg));
    c.f->step (c.now);
}

// Sets an absolute time and keeps the child's own copy of it in step, so the next frame is sent
// after t. Calls should not go back in time.
void at (AdmittedChild& c, int64_t t)
{
    c.now = t;
    c.f->step (t);
}

bool hasClose (AdmittedChild& c, std::array<int, 4> close)
{
    const auto all = c.closes();
    return std::find (all.begin(), all.end(), close) != all.end();
}

bool hasLine (AdmittedChild& c, const std::string& line)
{
    const auto lines = c.f->logBodies();
    return std::find (lines.begin(), lines.end(), line) != lines.end();
}

uint32_t sequenceOf (const std::vector<uint8_t>& state) { return LocalFrame::readU32 (state.data()); }
} // namespace

TEST (KnobTick, TheActiveTransportWaits250MsToTakeOverAnd2000MsAfterItsLinkWent)
{
    EngineView view;
    AdmittedChild c (view);
    UsbKnobOnEngine knob (c);
    // The 250 ms are counted from the HELLO and not from the up edge or the proof, hence the 2:
    // adopt() sends the edge at +1 and the HELLO at +2.
    const int64_t hello = c.now + 2; // adopt: the up edge, then HELLO
    ASSERT_TRUE (knob.adopt());
    at (c, hello + 249);
    EXPECT_EQ (currentTransportOf (view), 0) << "seen over USB, not yet its transport";
    at (c, hello + 250);
    EXPECT_EQ (currentTransportOf (view), 3);

    ASSERT_TRUE (knob.connectBound (1, 9)); // Wi-Fi beside USB: USB stays
    const int64_t wifiAt = c.now;
    c.edge (3, 7, false);
    const int64_t lost = c.now;
    // With a link lost the engine waits 2000 ms instead of 250, so a short break in the cable does
    // not throw the knob over to Wi-Fi and back.
    at (c, lost + 1999);
    EXPECT_EQ (currentTransportOf (view), 3) << "the switch after a loss takes 2000 ms";
    at (c, lost + 2000);
    EXPECT_EQ (currentTransportOf (view), 1);

    c.now += 5;
    ASSERT_TRUE (knob.connectBound (3, 8)); // USB again: back to it 250 ms after its HELLO
    const int64_t usbHello = c.now - 1;
    // Sent with an advance of 0 so as not to shift the times being checked. Without a sign of life
    // the Wi-Fi session would be ended as silent before the last part of the test.
    knob.sendOn (1, 9, KnobHost::Wire::PING, { 1, 0, 0, 0, 0, 0, 0, 0 }, 0); // the Wi-Fi knob stays alive
    at (c, usbHello + 249);
    EXPECT_EQ (currentTransportOf (view), 1);
    at (c, usbHello + 250);
    EXPECT_EQ (currentTransportOf (view), 3);

    // The knob prefers Wi-Fi: USB leaves the reduced set, so the switch takes 2000 ms.
    knob.sendOn (3, 8, KnobHost::Wire::TRANSPORT_PREF, { 2 });
    const int64_t preferred = c.now;
    at (c, preferred + 1999);
    EXPECT_EQ (currentTransportOf (view), 3);
    at (c, preferred + 2000);
    EXPECT_EQ (currentTransportOf (view), 1) << "with preference 2 Wi-Fi is kept over USB";

    // Nothing claims the Wi-Fi link (no loader is driven): it is let go 5000 ms after it
    // was established.
    at (c, wifiAt + 4999);
    EXPECT_FALSE (hasClose (c, { 1, 8, 9, 3 }));
    at (c, wifiAt + 5000);
    EXPECT_TRUE (hasClose (c, { 1, 8, 9, 3 })) << "let go with reason 8, hold 3";
    EXPECT_TRUE (hasLine (c, "wifi link 9 let go (not driving)"));
}

TEST (KnobTick, TheDeviceStateIsPacedRepeatedAndCarriesOnlyRelayedAcknowledgements)
{
    EngineView view;
    AdmittedChild c (view);
    UsbKnobOnEngine knob (c);
    const int64_t hello = c.now + 2;
    ASSERT_TRUE (knob.adopt());
    at (c, hello + 250); // USB becomes the transport: the state goes at once
    auto states = knob.bodiesOf (7, KnobHost::Wire::STATE);
    ASSERT_EQ (states.size(), 1u);
    // Read in pairs, low byte first: 0xE0C0 is 57536 - 65536 = -8000 and 0xF448 is 62536 - 65536 =
    // -3000. In the frame a sequence number of four bytes comes before these twelve.
    const std::vector<uint8_t> defaults { 0xC0, 0xE0, 0, 0, 0xC0, 0xE0, 0x48, 0xF4, 0, 0, 0, 0 };
    EXPECT_EQ (std::vector<uint8_t> (states[0].begin() + 4, states[0].end()), defaults)
        << "-8000, 0, -8000, -3000, mode 0, no flags, no acknowledgement";
    const auto first = sequenceOf (states[0]);

    // Seen over Bluetooth: bit 6 of the flags, and only it, tells (the change goes out at
    // once, 40 ms after the last send); the sighting's end undoes it.
    const std::vector<uint8_t> address (knob.id.begin(), knob.id.begin() + 6);
    // A sighting names the knob by the first six bytes of its id, followed by 1 for seen or 0 for
    // gone and a spare byte.
    auto sighting = address;
    sighting.insert (sighting.end(), { 1, 0 });
    c.frame (LocalFrame::L_BLE_SIGHTING, sighting, 40);
    states = knob.bodiesOf (7, KnobHost::Wire::STATE);
    ASSERT_EQ (states.size(), 2u);
    EXPECT_EQ (states[1][13], 0x40);
    EXPECT_EQ (sequenceOf (states[1]), first + 1);
    sighting[6] = 0;
    c.frame (LocalFrame::L_BLE_SIGHTING, sighting, 40);
    states = knob.bodiesOf (7, KnobHost::Wire::STATE);
    ASSERT_EQ (states.size(), 3u);
    EXPECT_EQ (std::vector<uint8_t> (states[2].begin() + 4, states[2].end()), defaults);
    const auto base = sequenceOf (states[2]);
    EXPECT_EQ (base, first + 2);
    const int64_t clearedAt = c.now;

    at (c, clearedAt + 499);
    EXPECT_EQ (knob.bodiesOf (7, KnobHost::Wire::STATE).size(), 3u);
    at (c, clearedAt + 500);
    states = knob.bodiesOf (7, KnobHost::Wire::STATE);
    ASSERT_EQ (states.size(), 4u) << "an unchanged state is repeated every 500 ms";
    // The repeat carries the same sequence as before. It rises with a change of content, so the
    // knob can tell a repeat from news.
    EXPECT_EQ (sequenceOf (states[3]), base);

    // Two changes 10 ms apart: one send 34 ms after the previous one, sequence + 1.
    const int64_t repeatAt = c.now;
    // The instance registers 10 ms after the last send and publishes at 20 ms. Both fall within
    // the 34 ms gap, so at 33 ms nothing has gone out and at 34 ms one frame holds both changes,
    // with the sequence one higher.
    registerInstanceAt (c, 1, 10, 4); // a lone instance: driven, mode 1; input ids relayed
    std::vector<uint8_t> published (16, 0);
    published[4] = 0x10;  // first value 16
    // 0x13 is bits 0, 1 and 4. Bit 4 claims that the state answers a turn with the id in bytes 14
    // and 15. No turn was relayed, so the engine clears the bit and the id and leaves 0x03.
    published[13] = 0x13; // bit 4 set with an id never relayed
    published[14] = 0x77;
    c.now += 10;
    c.f->clock.store (c.now);
    c.f->server->inject (data (1, instanceFrame (LocalFrame::L_PUBLISH, 1, published)));
    c.f->step (c.now);
    at (c, repeatAt + 33);
    EXPECT_EQ (knob.bodiesOf (7, KnobHost::Wire::STATE).size(), 4u);
    at (c, repeatAt + 34);
    states = knob.bodiesOf (7, KnobHost::Wire::STATE);
    ASSERT_EQ (states.size(), 5u);
    EXPECT_EQ (sequenceOf (states[4]), base + 1);
    EXPECT_EQ (states[4][4], 0x10);
    EXPECT_EQ (states[4][12], 1) << "mode 1: a loader is driven";
    EXPECT_EQ (states[4][13], 0x03) << "bit 4 cleared: the id was never relayed";
    EXPECT_EQ (states[4][14] | (states[4][15] << 8), 0);

    // A relayed input id is echoed.
    c.now += 300;
    c.f->step (c.now);
    knob.send (KnobHost::Wire::INPUT, { 0, 0, 0, 0, 1, 0, 0, 0 });
    c.f->step (c.now);
    // The id comes from the engine, so the test has to ask for it before it can publish an
    // acknowledgement that will be accepted.
    const auto relayed = view.read (&EngineView::relayedIds);
    ASSERT_EQ (relayed.size(), 1u);
    published[14] = uint8_t (relayed[0] & 0xFF);
    published[15] = uint8_t (relayed[0] >> 8);
    c.now += 40;
    c.f->clock.store (c.now);
    c.f->server->inject (data (1, instanceFrame (LocalFrame::L_PUBLISH, 1, published)));
    c.f->step (c.now);
    states = knob.bodiesOf (7, KnobHost::Wire::STATE);
    EXPECT_EQ (states.back()[13], 0x13);
    EXPECT_EQ (states.back()[14] | (states.back()[15] << 8), relayed[0]);

    // The statistics line counts what the mirror did, and shows the session.
    std::string stats;
    std::atomic<bool> composed { false };
    view.runOnEngine ([&] (KnobEngine& e, int64_t) {
        stats = e.composeStatsLine().toStdString();
        composed = true;
    });
    c.f->step (c.now + 1);
    ASSERT_TRUE (waitUntil ([&] { return composed.load(); }));
    EXPECT_NE (stats.find ("knob: stats \xe2\x80\x94 active usb, target 1 (1 instance(s)), STATE sent "), std::string::npos) << stats;
    // One acknowledgement was passed on, the real id, and one was refused, the made-up 0x77.
    EXPECT_NE (stats.find (", ack 1 refused 1, ipc conns "), std::string::npos) << stats;
    EXPECT_NE (stats.find ("; usb link 7: st 2 hs 3 rx "), std::string::npos) << stats;
    EXPECT_NE (stats.find (", knob arbitrations 1"), std::string::npos) << stats;
}

TEST (KnobTick, SnapshotsGoAsABurstAndARenameSendsOneName)
{
    EngineView view;
    AdmittedChild c (view);
    UsbKnobOnEngine knob (c);
    const int64_t hello = c.now + 2;
    ASSERT_TRUE (knob.adopt());
    registerInstanceAt (c, 1);
    std::vector<uint8_t> name (24, 0);
    name[2] = 'A';
    c.f->server->inject (data (1, instanceFrame (LocalFrame::L_SNAPNAME, 1, name)));
    name[0] = 2;
    name[2] = 'C';
    c.f->server->inject (data (1, instanceFrame (LocalFrame::L_SNAPNAME, 1, name)));
    // Mask 0x05 fills slots 0 and 2, the two that were given names. The names arrive first, before
    // the mask that says which of them are in use.
    c.f->server->inject (data (1, instanceFrame (LocalFrame::L_SNAPSHOTS, 1, { 0x05, 0, 2, 10, 0, 0, 0, 0 })));
    at (c, hello + 250);
    // The burst goes out spread over the ticks so that it does not crowd out the state. Six ticks
    // leave room for the mask, both names and the computer's own name.
    for (int i = 0; i < 6; ++i)
        at (c, c.now + 50); // one burst frame per tick
    const auto masks = knob.bodiesOf (7, KnobHost::Wire::SNAPSHOTS);
    ASSERT_FALSE (masks.empty());
    EXPECT_EQ (masks.back(), (std::vector<uint8_t> { 0x05, 0, 2, 10, 0, 0, 0, 0 }));
    const auto names = knob.bodiesOf (7, KnobHost::Wire::SNAPNAME);
    ASSERT_EQ (names.size(), 2u) << "one name per filled slot";
    EXPECT_EQ (names[0][0], 0);
    EXPECT_EQ (names[0][2], 'A');
    EXPECT_EQ (names[1][0], 2);

    // A new name for a slot that is already filled changes one entry. The mask is the same as
    // before, so sending the whole burst again would be waste.
    name[2] = 'D';
    c.now += 1;
    c.f->clock.store (c.now);
    c.f->server->inject (data (1, instanceFrame (LocalFrame::L_SNAPNAME, 1, name)));
    c.f->step (c.now);
    for (int i = 0; i < 3; ++i)
        at (c, c.now + 50);
    EXPECT_EQ (knob.bodiesOf (7, KnobHost::Wire::SNAPSHOTS).size(), masks.size()) << "no mask again";
    const auto after = knob.bodiesOf (7, KnobHost::Wire::SNAPNAME);
    ASSERT_EQ (after.size(), 3u) << "exactly one SNAPNAME for the rename";
    EXPECT_EQ (after[2][0], 2);
    EXPECT_EQ (after[2][2], 'D');
    EXPECT_EQ (knob.bodiesOf (7, KnobHost::Wire::HOST_NAME).size(), 1u) << "this computer's name once per session";
}

TEST (KnobTick, AnUnreportedPassIsAskedAgainEvery3200Ms)
{
    EngineView view;
    AdmittedChild c (view);
    registerInstanceAt (c, 1); // a lone instance is driven: the drive start asks for a pass
    const int64_t asked = c.now;
    // The pass id is in bytes 10 and 11 of the cadence order, low byte first, and -1 stands for no
    // order yet. The child in this test does not report a pass, so the engine asks anew with the
    // next id after 3200 and 6400 ms.
    const auto passOf = [&] {
        const auto cadences = sentOfType (*c.f->server, 5, LocalFrame::L_WIFI_CADENCE);
        return cadences.empty() ? -1 : int (cadences.back()[10] | (cadences.back()[11] << 8));
    };
    EXPECT_EQ (passOf(), 1);
    at (c, asked + 3199);
    EXPECT_EQ (passOf(), 1);
    at (c, asked + 3200);
    EXPECT_EQ (passOf(), 2);
    at (c, asked + 6400);
    EXPECT_EQ (passOf(), 3);
}

TEST (KnobTick, TheRadioPairingWindowIsOpenAt119999MsAndExpiredAt120000)
{
    EngineView view;
    AdmittedChild c (view);
    registerInstanceAt (c, 1);
    const int64_t opened = c.now + 1;
    view.runOnEngine ([&] (KnobEngine& e, int64_t) {
        auto& window = e.pairingState().window;
        window.open = true;
        window.openedAt = opened;
        window.codeless = true; // the user's Pair click, and the radio never answered "on"
    });
    // Runs the job, so the window opens in a pass whose time equals openedAt; the 120000 ms are
    // measured from here.
    at (c, opened);
    at (c, opened + 119999);
    EXPECT_TRUE (sentOfType (*c.f->server, 1, LocalFrame::L_PAIR_STATE).empty());
    EXPECT_EQ (sentOfType (*c.f->server, 1, LocalFrame::L_STATUS).back()[8], 5) << "still open";
    at (c, opened + 120000);
    const auto states = sentOfType (*c.f->server, 1, LocalFrame::L_PAIR_STATE);
    ASSERT_EQ (states.size(), 1u);
    EXPECT_EQ (states[0][8], 5) << "expired after the Pair click with the radio off";
    // The two fives are different things: in the pair state it is the reason for the end, in the
    // status it means still searching. So the status must no longer be 5 here.
    EXPECT_NE (sentOfType (*c.f->server, 1, LocalFrame::L_STATUS).back()[8], 5);
}

TEST (KnobSessionEvents, ABusyRefusalIsCycledOnceTheOtherKnobsConfirmationIsNoLongerPending)
{
    EngineView view;
    AdmittedChild c (view);
    UsbKnobOnEngine knob (c);
    const int64_t claimedAt = c.now + 1;
    // A claim for some other knob, waiting for its user. Until it runs out after 60000 ms, a HELLO
    // from our knob is turned away as busy and adopt() stops at the WELCOME.
    view.runOnEngine ([&] (KnobEngine& e, int64_t) {
        auto& claim = e.pairingState().claim;
        claim.id = { 7, 7, 7, 7, 7, 7, 7, 7 };
        claim.carrier = 2;
        claim.active = true;
        claim.time = claimedAt;
    });
    at (c, claimedAt);
    EXPECT_FALSE (knob.adopt()); // another knob is being paired: "refuse-busy"
    EXPECT_TRUE (hasLine (c, "usb link 7 refused (refuse-busy)"));
    // The refused link is kept open in the meantime. Closing it is what makes the knob connect
    // again, so that is done when the claim has run out and the retry has a chance.
    at (c, claimedAt + 59999);
    EXPECT_FALSE (hasClose (c, { 3, 5, 7, 0 }));
    at (c, claimedAt + 60000);
    EXPECT_TRUE (hasClose (c, { 3, 5, 7, 0 })) << "cycled with reason 5 so that the knob retries";
}

TEST (KnobSessionEvents, TheNewestProofOnACarrierEndsTheOlderSessionOfTheKnob)
{
    EngineView view;
    AdmittedChild c (view);
    UsbKnobOnEngine knob (c);
    // Of two proven sessions of one knob on the same carrier the newer wins, since the older one
    // is then most likely a link the knob has already left.
    ASSERT_TRUE (knob.adopt());             // USB link 7
    ASSERT_TRUE (knob.connectBound (3, 9)); // the same knob proves itself on USB link 9
    EXPECT_TRUE (hasClose (c, { 3, 1, 7, 0 })) << "link 7 closed with reason 1, hold 0";
    EXPECT_TRUE (hasLine (c, "usb link 9 authenticated"));
}

namespace
{
/** The driven knob, adopted over USB, claimed over Wi-Fi on link 9 and then silent: the
    engine closes the link and opens RECOVER; the time it fell silent, and the pass id
    before the silence. */
int64_t silenceTheClaimingWifiKnob (EngineView& view, AdmittedChild& c, UsbKnobOnEngine& knob, int64_t* passBefore = nullptr)
{
    // Not ASSERT, because the helper returns a value and ASSERT needs a function that returns
    // nothing.
    EXPECT_TRUE (knob.adopt());
    // USB was up for just a few milliseconds and did not become the knob's transport. Wi-Fi is
    // thus its first one and takes over after 250 ms, not after the 2000 ms that follow a loss.
    c.edge (3, 7, false);      // only Wi-Fi is left
    registerInstanceAt (c, 1); // driven: the state to the knob claims it
    EXPECT_TRUE (knob.connectBound (1, 9));
    const int64_t established = c.now;
    at (c, established + 250);
    EXPECT_EQ (currentTransportOf (view, knobIdKey (knob.id)), 1);
    if (passBefore != nullptr)
        *passBefore = view.read (&EngineView::passId);
    // The engine's own state frames to the knob, repeated every 500 ms, count as claiming it. One
    // big jump would leave the claim stale, and the link would be let go with reason 8 instead of
    // being recovered.
    for (int64_t t = established + 500; t < established + 5000; t += 500)
        at (c, t); // the 500 ms repeats keep the claim fresh
    EXPECT_FALSE (knob.bodiesOf (9, KnobHost::Wire::STATE).empty());
    at (c, established + 5000); // the knob fell silent
    return established + 5000;
}

std::vector<uint8_t> dialResult (const std::vector<uint8_t>& dial, uint8_t result)
{
    // Answers a given order: the device key and the order id are copied from it, the result is put
    // between them, and the link at the end is 0. The order id is what lets the engine tell a
    // current answer from an outdated one.
    return { dial[8], dial[9], dial[10], result, dial[14], dial[15], 0, 0 };
}
} // namespace

TEST (KnobSessionEvents, TheSilentClaimingWifiSessionOpensRecover)
{
    EngineView view;
    AdmittedChild c (view);
    UsbKnobOnEngine knob (c);
    int64_t passBefore = 0;
    const int64_t lostAt = silenceTheClaimingWifiKnob (view, c, knob, &passBefore);
    EXPECT_TRUE (hasClose (c, { 1, 6, 9, 0 })) << "the engine closes the silent link itself";

    EXPECT_TRUE (hasLine (c, "wifi our claiming session ended while driven - recovering over Wi-Fi"));
    EXPECT_GT (view.read (&EngineView::passId), passBefore) << "a discovery pass is asked for";
    EXPECT_FALSE (hasClose (c, { 1, 8, 9, 3 })) << "a claimed link is not let go";

    // RECOVER dials at once, bypassing the child's hold; the next order waits for the
    // first to time out (3000 ms); the window ends unanswered after that.
    const auto dials = [&] { return sentOfType (*c.f->server, 5, LocalFrame::L_WIFI_DIAL); };
    const auto first = dials();
    ASSERT_EQ (first.size(), 1u);
    // The device key is bytes 3 to 5 of the knob's id, here zeros. The 3 is the kind of dial,
    // RECOVER, and the 1 lets the order pass the child's hold on that knob.
    EXPECT_EQ (std::vector<uint8_t> (first[0].begin() + 8, first[0].begin() + 14), (std::vector<uint8_t> { 0, 0, 0, 3, 1, 0 }))
        << "the knob's device key, RECOVER, bypass";
    at (c, lostAt + 2999);
    EXPECT_EQ (dials().size(), 1u);
    at (c, lostAt + 3000);
    EXPECT_EQ (dials().size(), 2u);
    EXPECT_TRUE (c.f->traced ("knob: wifi: dial order 1 (RECOVER) to device "));
    // The second order times out at 6000 ms, when the recovery window is already over, so no third
    // is sent at this step or the next.
    at (c, lostAt + 6000);
    at (c, lostAt + 9000);
    EXPECT_EQ (dials().size(), 2u);
    EXPECT_TRUE (c.f->traced ("knob: wifi: RECOVER of device "));

    // The first order's result, 3000 ms or more late: it decides nothing.
    c.frame (LocalFrame::L_WIFI_DIAL_RESULT, dialResult (first[0], 2));
    EXPECT_TRUE (c.f->traced ("knob: wifi: dial order 1 (RECOVER) -> REFUSED (a replaced or timed-out order: it decides nothing)"));
}

TEST (KnobSessionEvents, FailedRecoverOrdersGoASecondApartAtMostFiveAndTheFirstAsksForBluetooth)
{
    EngineView view;
    AdmittedChild c (view);
    UsbKnobOnEngine knob (c);
    // Changed before the knob is adopted, so that its key, bytes 3 to 5, is 0x40, 0x50, 0x60 and
    // can be told apart from padding in the frames checked below.
    knob.id = { 0xAB, 0, 0xCD, 0x40, 0x50, 0x60, 9, 9 };
    const int64_t lostAt = silenceTheClaimingWifiKnob (view, c, knob);
    const auto dials = [&] { return sentOfType (*c.f->server, 5, LocalFrame::L_WIFI_DIAL); };
    ASSERT_EQ (dials().size(), 1u);
    // Bonded over Bluetooth, with the radio on: a failed dial asks for Bluetooth once.
    view.runOnEngine ([] (KnobEngine& e, int64_t) {
        for (auto& r : e.store().records)
        {
            r.bonded = r.hasAddress = true;
            r.addressType = 0;
            r.address = { 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5 };
        }
    });
    c.frame (LocalFrame::L_BLE_ADAPTER, { 1, 2, 3, 4, 5, 6, 0, 0 });
    // Orders go out at 0, 1000, 2000, 3000 and 4000 ms after the loss, each answered at once as
    // unreachable. At 1000 ms the count is 2 and at 4000 ms it is 5, and after that the closed
    // window keeps it at 5.
    for (int64_t second = 1; second <= 6; ++second)
    {
        const auto sent = dials();
        c.frame (LocalFrame::L_WIFI_DIAL_RESULT, dialResult (sent.back(), 3)); // UNREACHABLE at once
        at (c, lostAt + second * 1000 - 1);
        EXPECT_EQ (dials().size(), sent.size()) << "not within a second of the last";
        at (c, lostAt + second * 1000);
        EXPECT_EQ (dials().size(), std::min<size_t> (size_t (second) + 1, 5)) << second * 1000 << " ms after the loss";
    }
    for (const auto& dial : dials())
        EXPECT_EQ (dial[11], 3) << "RECOVER";
    EXPECT_TRUE (c.f->traced ("knob: wifi: RECOVER of device ")) << "closed at 5000 ms";
    const auto retries = sentOfType (*c.f->server, 5, LocalFrame::L_BLE_RETRY_NOW);
    ASSERT_EQ (retries.size(), 1u) << "once per episode of failed dials";
    // The three key bytes, the six of the Bluetooth address and the address type.
    EXPECT_EQ (std::vector<uint8_t> (retries[0].begin() + 8, retries[0].end()),
               (std::vector<uint8_t> { 0x40, 0x50, 0x60, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0 }));
    EXPECT_EQ (c.f->countTraces ("knob: bluetooth: the Wi-Fi dial failed "), 1u);
}

TEST (KnobSessionEvents, SixBluetoothBusyRefusalsArmTheLatchAndFortyTwoNamedLatchesChangeNothing)
{
    EngineView view;
    AdmittedChild c (view);
    UsbKnobOnEngine knob (c);
    const int64_t claimedAt = c.now + 1;
    view.runOnEngine ([&] (KnobEngine& e, int64_t) {
        auto& claim = e.pairingState().claim;
        claim.id = { 7, 7, 7, 7, 7, 7, 7, 7 };
        claim.carrier = 3;
        claim.active = true;
        claim.time = claimedAt;
    });
    at (c, claimedAt);
    c.edge (2, 12, true);
    std::vector<uint8_t> hello (28, 0);
    std::copy (knob.id.begin(), knob.id.end(), hello.begin() + 4);
    hello[20] = 2;
    const std::string refused = "ble link 12 refused (refuse-busy)";
    // One link, the same HELLO each time. The log folds equal lines, so five refusals show up as
    // one line ending in (x5), and the sixth has a text of its own because it arms the latch.
    for (int n = 1; n <= 5; ++n)
        knob.sendOn (2, 12, KnobHost::Wire::HELLO, hello);
    EXPECT_TRUE (hasLine (c, refused + " (x5)")) << "five busy refusals arm nothing (the log folds repeats)";
    knob.sendOn (2, 12, KnobHost::Wire::HELLO, hello);
    EXPECT_TRUE (hasLine (c, refused + " - latched; dropping the link in 32 s unless the knob does")) << "the sixth arms it";

    // Over USB a busy refusal never arms a latch.
    c.edge (3, 13, true);
    for (int n = 1; n <= 6; ++n)
        knob.sendOn (3, 13, KnobHost::Wire::HELLO, hello);
    EXPECT_TRUE (hasLine (c, "usb link 13 refused (refuse-busy) (x6)"));

    // With 42 latches that all name links, a refusal makes and changes none.
    std::atomic<size_t> latchCount { 0 };
    view.runOnEngine ([&] (KnobEngine& e, int64_t) {
        // Fills the table to its limit with latches that each name a link. An entry that names one
        // is still in use and may not be given up for a newcomer, so the next refusal has to do
        // without a latch.
        for (uint64_t k = 1; e.refusalLatches().size() < KnobEngine::maxRefusalLatches; ++k)
            e.refusalLatchTable().findOrAdd (1, 1000 + k)->link = uint16_t (1000 + k);
    });
    at (c, c.now + 1);
    c.edge (2, 14, true);
    // Another first byte makes another id. With the old one the engine would find the latch that
    // is already there instead of needing a new one.
    hello[4] = 0x55; // another knob
    knob.sendOn (2, 14, KnobHost::Wire::HELLO, { hello.begin(), hello.end() });
    view.runOnEngine ([&] (KnobEngine& e, int64_t) { latchCount = e.refusalLatches().size(); });
    at (c, c.now + 1);
    at (c, c.now + 1);
    EXPECT_EQ (latchCount.load(), KnobEngine::maxRefusalLatches);
    EXPECT_TRUE (hasLine (c, "ble link 14 refused (refuse-busy)")) << "still logged";
}

// The ending is cut once, at the end and in either case of letters, so "a.local.b.local" keeps its
// inner part. What is left has to fit 32 bytes without splitting a character: 31 letters and a
// two-byte one would need 33, so the last is dropped whole, while 30 and two fill the field
// exactly.
TEST (KnobTick, ThisComputersNameIsCutAtItsLastDotLocalAndAtAWholeCharacter)
{
    struct Case
    {
        std::string name, expected;
    };
    const std::string e = "\xc3\xa9"; // two bytes
    const Case cases[] = {
        { "studio.local", "studio" },
        { "Studio.LOCAL", "Studio" },
        { "a.local.b.local", "a.local.b" },
        { "plain", "plain" },
        { std::string (40, 'x'), std::string (32, 'x') },
        { std::string (31, 'x') + e, std::string (31, 'x') }, // would end inside the é
        { std::string (30, 'x') + e, std::string (30, 'x') + e },
        { "", "" },
    };
    for (const auto& c : cases)
    {
        std::array<uint8_t, 32> field {};
        KnobEngine::composeHostName (c.name, field);
        // A name of 32 bytes leaves no room for a closing zero, so the length is looked for within
        // the field and not beyond it.
        std::string got (reinterpret_cast<const char*> (field.data()), strnlen (reinterpret_cast<const char*> (field.data()), 32));
        EXPECT_EQ (got, c.expected) << c.name;
        EXPECT_TRUE (std::all_of (field.begin() + static_cast<std::ptrdiff_t> (got.size()), field.end(), [] (uint8_t b) { return b == 0; }));
    }
}

TEST (KnobWifiDials, APassReportProbesAKnobInUseElsewhereAndARefusedProbeLeavesItForAClick)
{
    EngineView view;
    AdmittedChild c (view);
    UsbKnobOnEngine knob (c);
    ASSERT_TRUE (knob.adopt());
    c.edge (3, 7, false);
    registerInstanceAt (c, 1); // a loader is driven: the drive start wants the knob claimed
    const auto dials = [&] { return sentOfType (*c.f->server, 5, LocalFrame::L_WIFI_DIAL); };
    // Plays one full discovery pass: first what the knob advertises, then the end of the pass
    // under the id the engine last asked for. The id is read afresh each time, since a report
    // under an old id would not count for the current pass.
    const auto passReport = [&] (uint8_t advertised) {
        c.frame (LocalFrame::L_WIFI_STATE, { 0, 0, 0, advertised, 0, 0, 0, 0, 0, 0 });
        const auto pass = view.read (&EngineView::passId);
        c.frame (LocalFrame::L_WIFI_SIGHTING, { uint8_t (pass & 0xFF), uint8_t (pass >> 8), 1, 0 });
    };
    EXPECT_TRUE (dials().empty()) << "nothing is dialled before a pass reports the knob";

    passReport (1); // in use on another computer
    auto sent = dials();
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0][11], 2) << "PROBE";
    EXPECT_EQ (sent[0][12], 0) << "without bypass";
    // The order's id, which the answer below has to repeat so that it is taken as the result of
    // this probe.
    const uint16_t order = uint16_t (sent[0][14] | (sent[0][15] << 8));

    // Result 2 is a refusal: the other computer is using the knob. The engine then stops trying by
    // itself, so that two computers do not take the knob from each other in turn, and even a
    // report that the knob is free does not start a dial.
    c.frame (LocalFrame::L_WIFI_DIAL_RESULT, { 0, 0, 0, 2, uint8_t (order & 0xFF), uint8_t (order >> 8), 0, 0 });
    EXPECT_TRUE (hasLine (c, "wifi a knob in use on another computer refused our probe - left for a click"));

    passReport (0); // free now: left for a click, it is not taken automatically
    at (c, c.now + 1);
    EXPECT_EQ (dials().size(), 1u);
}

TEST (KnobSessionEvents, AWifiHelloListingHostsWithoutThisOneForgetsTheKnob)
{
    const std::string forgotten = "helper a knob no longer lists this computer - forgotten here (amendment 7)";
    // Bit 6 says that the knob lists its hosts and bit 5 that this computer is one of them. 0x60
    // has both, so the knob stays known; 0x40 has bit 6 alone, which tells the engine that it was
    // dropped on the knob's side.
    for (const uint8_t flags : { uint8_t (0x60), uint8_t (0x40) })
    {
        EngineView view;
        AdmittedChild c (view);
        UsbKnobOnEngine knob (c);
        ASSERT_TRUE (knob.adopt());
        c.edge (3, 7, false);
        const bool proven = knob.connectBound (1, 9, flags);
        at (c, c.now + 1);
        if (flags == 0x60)
        {
            EXPECT_TRUE (proven) << "bit 5 set: the knob still claims this computer";
            EXPECT_FALSE (hasLine (c, forgotten));
        }
        else
        {
            EXPECT_TRUE (hasLine (c, forgotten)) << "bit 6 set, bit 5 clear";
            EXPECT_FALSE (proven) << "the knob comes back only through pairing";
        }
    }
}
