// The link process's start-up and exits in this process, against the stand-in Tilmet
// on the real local channel, with a clock and sleeps of the test's own, carriers that
// record their calls, and the diagnostic lines in view.
#include "knob/link/link_process.h"

#include "common/knob/knob_build_stamp.h"
#include "common/knob/knob_local_frame.h"
#include "recording_carrier.h"
#include "knob/link/knob_usb_link.h"
#include "support/fake_tilmet.h"
#include "support/simulated_knob.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <unistd.h>

using namespace RezovErizo;
using namespace RezovErizo::Orskel;
using RezovErizo::Testing::DiagnosticLines;
using RezovErizo::Testing::FakeTilmet;
using RezovErizo::Testing::RecordingCarrier;
using RezovErizo::Testing::waitUntil;

namespace
{
/** One run of the link process on a thread, with its token in a pipe. */
struct LinkRun
{
    Testing::TempHome home;
    RecordingCarrier::Journal journal;
    FakeTilmet::Token token {};
    // The test writes the token into end 1 and the run reads it from end 0. End 1 becomes -1 once
    // closeInput has closed it.
    int pipeFds[2] { -1, -1 };
    // The test's thread and the run's thread both touch the clock, the slept total and the parent
    // id while the run goes on, so these are atomic.
    std::atomic<int64_t> now { 0 };
    std::atomic<int64_t> slept { 0 };
    std::vector<int64_t> sleeps; // the sleeps above the stamp poll's
    std::atomic<pid_t> parent { 1000 };
    LinkProcessSetup setup;

    LinkRun()
    {
        // Sixteen different bytes, 0x30 to 0x3F, so a token that arrives shifted or with bytes
        // swapped cannot compare equal.
        for (size_t i = 0; i < token.size(); ++i)
            token[i] = static_cast<uint8_t> (0x30 + i);
        EXPECT_EQ (::pipe (pipeFds), 0);
        setup.tokenFd = pipeFds[0];
        setup.stamp = KnobBuildStamp::thisBuild();
        setup.clock = [this] { return now.load(); };
        // Time passes only by sleeping: each back-off moves the clock on at once.
        setup.sleep = [this] (int64_t ms) {
            if (ms == 2) // the stamp wait's polls: a stamp that comes in real time is never outrun
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
                return;
            }
            // A sleep of 1 ms or less still moves the clock and the total below but stays off the
            // list, which is there for the back-off delays.
            if (ms > 2)
                sleeps.push_back (ms);
            slept += ms;
            now += ms;
        };
        setup.parentPid = [this] { return parent.load(); };
        // The sink goes unused: a RecordingCarrier takes just its id and the journal. The journal
        // belongs to this object, so it can still be read after the process has destroyed its
        // carriers.
        setup.buildCarriers = [this] (CarrierTable& table, Sink&) {
            table.entries[CarrierTable::usbEntry] = std::make_unique<RecordingCarrier> (3, journal);
            table.entries[CarrierTable::bleEntry] = std::make_unique<RecordingCarrier> (2, journal);
            table.entries[CarrierTable::wifiEntry] = std::make_unique<RecordingCarrier> (1, journal);
        };
    }

    ~LinkRun()
    {
        closeInput();
        ::close (pipeFds[0]);
    }

    // The write end stays open after the sixteen bytes, so every run that gets past this point
    // shows that the process goes by the count and does not wait for the end of input.
    void writeToken() { ASSERT_EQ (::write (pipeFds[1], token.data(), token.size()), 16); }
    // May be called twice. After the first call the field is -1, so the destructor does not close
    // a descriptor number that something else may have been given since.
    void closeInput()
    {
        if (pipeFds[1] >= 0)
            ::close (pipeFds[1]);
        pipeFds[1] = -1;
    }

    // The thread uses this object, so it must outlive the run. A future from std::async waits for
    // its thread when it is destroyed, and each test declares its future after its LinkRun, so the
    // thread has ended before the destructor closes the pipe.
    std::future<int> start()
    {
        return std::async (std::launch::async, [this] { return runLinkProcess (setup); });
    }
};

// A run still going after 60 seconds gives -100, which is none of the exit codes expected here, so
// the comparison fails. get() empties the future, so a test can ask for the result just once.
int result (std::future<int>& exit)
{
    if (exit.wait_for (std::chrono::seconds (60)) != std::future_status::ready)
        return -100;
    return exit.get();
}
} // namespace

TEST (OrskelLinkProcess, InputThatEndsBefore16BytesExitsWith2HavingDoneNothing)
{
    LinkRun run;
    DiagnosticLines lines;
    FakeTilmet tilmet;
    ASSERT_EQ (::write (run.pipeFds[1], run.token.data(), 15), 15);
    // With 15 of 16 bytes written, only closing the write end tells the reader that the last byte
    // will not come.
    run.closeInput();
    auto exit = run.start();
    EXPECT_EQ (result (exit), exitNoToken);
    EXPECT_TRUE (lines.all().empty());
    // Not even a "destroyed" line is there, so no carrier had been built. With the zero
    // connections below, this shows that the whole token is read before either step.
    EXPECT_TRUE (run.journal.all().empty());
    EXPECT_EQ (tilmet.acceptedConnections(), 0);
}

// No FakeTilmet is made in this test, so there is nothing to connect to.
TEST (OrskelLinkProcess, WithNobodyListeningTriesSixTimesOnTheBackoffThenExitsWith3)
{
    LinkRun run;
    DiagnosticLines lines;
    run.writeToken();
    auto exit = run.start();
    EXPECT_EQ (result (exit), exitNoChannel);
    // The delay doubles from 750 to 12000, but the sixth is 22500 and not 24000. There is one
    // delay for each of the attempts 0 to 5.
    EXPECT_EQ (run.sleeps, (std::vector<int64_t> { 750, 1500, 3000, 6000, 12000, 22500 }));
    // The sum of the six delays above. The total also counts sleeps too short for the list, so an
    // extra one of 1 ms would show here.
    EXPECT_EQ (run.slept.load(), 45750);
    for (int attempt = 0; attempt < 6; ++attempt)
        EXPECT_EQ (lines.count ("orskel: connect failed (helper not running), attempt " + std::to_string (attempt)), 1)
            << attempt;
    EXPECT_EQ (lines.count ("orskel: no parent channel \xe2\x80\x94 exiting"), 1);
    // Built, never started, destroyed.
    EXPECT_EQ (run.journal.all(), (std::vector<std::string> { "destroyed usb", "destroyed ble", "destroyed wifi" }));
}

TEST (OrskelLinkProcess, AHelperThatDoesNotAnswerTheProbeCountsAsAFailedAttempt)
{
    LinkRun run;
    DiagnosticLines lines;
    FakeTilmet tilmet;
    tilmet.setProbeAnswer (FakeTilmet::ProbeAnswer::notOk);
    tilmet.expectChild (run.token, ::getpid());
    int backoffs = 0;
    // Replaced before the thread starts, as the run calls it from there. The answer turns to ok
    // during the second back-off, so attempts 0 and 1 fail and the next one gets through without a
    // failure line. This version leaves run.slept at 0.
    run.setup.sleep = [&] (int64_t ms) {
        if (ms == 2)
            return std::this_thread::sleep_for (std::chrono::milliseconds (1));
        run.sleeps.push_back (ms);
        if (++backoffs == 2)
            tilmet.setProbeAnswer (FakeTilmet::ProbeAnswer::ok);
        run.now += ms;
    };
    run.writeToken();
    auto exit = run.start();
    // The main loop sends the list of live links, so its arrival shows that connecting and the
    // stamp check are behind the run.
    ASSERT_TRUE (waitUntil ([&] { return tilmet.framesOfType (LocalFrame::L_LINKS).size() >= 1; }, 30000));
    EXPECT_EQ (run.sleeps, (std::vector<int64_t> { 750, 1500 }));
    EXPECT_EQ (lines.count ("orskel: connect failed (helper not running), attempt 0"), 1);
    EXPECT_EQ (lines.count ("orskel: connect failed (helper not running), attempt 1"), 1);
    EXPECT_EQ (lines.count ("attempt 2"), 0);
    // A run in its main loop goes on until the channel closes or the parent changes, so the test
    // must end it before it asks for the result.
    tilmet.closeConnections();
    EXPECT_EQ (result (exit), exitNormally);
}

TEST (OrskelLinkProcess, ThisBuildStartsTheMaskedCarriersRelaysAndStopsThemWhenTheChannelCloses)
{
    LinkRun run;
    DiagnosticLines lines;
    FakeTilmet tilmet;
    // The run is a thread of this process, so the pid the helper has to expect is the test's own.
    tilmet.expectChild (run.token, ::getpid());
    run.writeToken();
    auto exit = run.start();
    ASSERT_TRUE (waitUntil ([&] { return tilmet.framesOfType (LocalFrame::L_LINKS).size() >= 1; }, 30000));
    EXPECT_EQ (tilmet.childHellosAccepted(), 1);

    const auto frames = tilmet.frames();
    // An ASSERT, because the next lines index into the list. Byte 2 of a frame is its type.
    ASSERT_GE (frames.size(), 3u);
    EXPECT_EQ (frames[0][2], LocalFrame::L_CHILD_HELLO);
    EXPECT_EQ (frames[1][2], LocalFrame::L_BUILD_STAMP);
    EXPECT_EQ (lines.count ("orskel: up, pid " + std::to_string (::getpid())), 1);
    EXPECT_EQ (lines.count ("orskel: the helper is this build (" + std::string (KnobBuildStamp::thisBuild())
                            + ") \xe2\x80\x94 starting the carriers"),
               1);
    EXPECT_EQ (lines.count ("orskel: usb started"), 1);
    EXPECT_EQ (lines.count ("orskel: ble built but NOT started"), 1);
    EXPECT_EQ (lines.count ("orskel: wifi built but NOT started"), 1);

    tilmet.closeConnections();
    EXPECT_EQ (result (exit), exitNormally);
    EXPECT_EQ (lines.count ("orskel: channel closed \xe2\x80\x94 stopping carriers"), 1);
    // Stop reaches all three carriers, also the two that were never started, so a carrier's stop
    // must cope without a start before it. All the stops come before the first destruction.
    EXPECT_EQ (run.journal.all(), (std::vector<std::string> { "start usb", "stop usb", "stop ble", "stop wifi", "destroyed usb",
                                                              "destroyed ble", "destroyed wifi" }));
}

TEST (OrskelLinkProcess, WhenTheParentChangesItStopsTheCarriersAndExitsWith0)
{
    LinkRun run;
    DiagnosticLines lines;
    FakeTilmet tilmet;
    tilmet.expectChild (run.token, ::getpid());
    run.writeToken();
    auto exit = run.start();
    ASSERT_TRUE (waitUntil ([&] { return tilmet.framesOfType (LocalFrame::L_LINKS).size() >= 1; }, 30000));
    // Set before the clock moves: a tick taken first would still see parent 1000, and the test
    // moves the clock only this once.
    run.parent = 1;
    // The loop waits on the real clock for its next tick; the fake one must pass it too.
    run.now += 200;
    EXPECT_EQ (result (exit), exitNormally);
    EXPECT_EQ (lines.count ("orskel: parent is gone \xe2\x80\x94 exiting"), 1);
    EXPECT_TRUE (run.journal.has ("stop wifi"));
}

TEST (OrskelLinkProcess, AnotherBuildOrNoStampOrAClosedChannelExitsWith4WithoutStartingACarrier)
{
    struct Case
    {
        const char* what;
        FakeTilmet::StampAnswer answer;
        // Tells the two silent cases apart: in one the wait runs out its time, in the other the
        // channel closes first.
        bool closeChannel;
        const char* line;
    };
    const Case cases[] = {
        { "another build", FakeTilmet::StampAnswer::another, false,
          "orskel: the helper is ANOTHER BUILD \xe2\x80\x94 relaying nothing into it; exiting" },
        { "32 bytes, no zero", FakeTilmet::StampAnswer::unterminated, false,
          "orskel: the helper is ANOTHER BUILD \xe2\x80\x94 relaying nothing into it; exiting" },
        { "no stamp", FakeTilmet::StampAnswer::silence, false,
          "orskel: the helper sent no build stamp within 5000 ms (an older helper) \xe2\x80\x94 relaying nothing into it; "
          "exiting" },
        { "closed while waiting", FakeTilmet::StampAnswer::silence, true,
          "orskel: the channel closed while waiting for the helper's build stamp \xe2\x80\x94 relaying nothing; exiting" },
    };
    for (auto& c : cases)
    {
        // Each case has its own run, lines and helper, so the counts below start from zero.
        LinkRun run;
        DiagnosticLines lines;
        FakeTilmet tilmet;
        tilmet.expectChild (run.token, ::getpid());
        tilmet.setStampAnswer (c.answer);
        // Until the hello and the stamp are both with the helper, the sleep takes real time and
        // leaves the clock alone, so the wait cannot run out before the two frames are counted.
        // After that each poll moves the clock by the time it asked for.
        if (c.answer == FakeTilmet::StampAnswer::silence && ! c.closeChannel)
            run.setup.sleep = [&] (int64_t ms) { // the wait's time passes once the stamp is out
                if (tilmet.frameCount() < 2)
                    return std::this_thread::sleep_for (std::chrono::milliseconds (1));
                run.slept += ms;
                run.now += ms;
            };
        if (c.closeChannel)
            run.setup.sleep = [&] (int64_t) { // the clock stands still: only the close can end the wait
                if (tilmet.frameCount() >= 2)
                    tilmet.closeConnections();
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            };
        run.writeToken();
        auto exit = run.start();
        EXPECT_EQ (result (exit), exitNotThisBuild) << c.what;
        EXPECT_EQ (lines.count (c.line), 1) << c.what;
        // The polls must add up to the limit exactly, neither giving up early nor running over.
        if (c.answer == FakeTilmet::StampAnswer::silence && ! c.closeChannel)
            EXPECT_EQ (run.slept.load(), stampWaitMs) << c.what;
        EXPECT_EQ (tilmet.frameCount(), 2u) << c.what; // the hello and the stamp only
        // There is no "stop" line: here the carriers are built and destroyed without a start or a
        // stop, unlike after a channel that closes in the main loop.
        EXPECT_EQ (run.journal.all(), (std::vector<std::string> { "destroyed usb", "destroyed ble", "destroyed wifi" })) << c.what;
    }
}

TEST (OrskelLinkProcess, AWrongTokenIsRefusedByTheHelperAndEndsWith4)
{
    LinkRun run;
    DiagnosticLines lines;
    FakeTilmet tilmet;
    auto wrong = run.token;
    // Flips the lowest bit of the last byte, 0x3F to 0x3E. The helper expects this copy while the
    // run sends its own token, so the refusal depends on comparing all sixteen bytes.
    wrong[15] ^= 1;
    tilmet.expectChild (wrong, ::getpid());
    run.writeToken();
    auto exit = run.start();
    // The process sees a refusal only as a channel that closes during the stamp wait, hence the
    // same exit code as for another build.
    EXPECT_EQ (result (exit), exitNotThisBuild);
    EXPECT_EQ (tilmet.childHellosRefused(), 1);
    EXPECT_EQ (lines.count ("the channel closed while waiting"), 1);
}

TEST (OrskelLinkProcess, AKnobsReportReachesTheHelperAsWireRxAndItsAnswerReachesTheKnobAsOneReport)
{
    LinkRun run;
    Testing::SimulatedKnobHid hid;
    const auto knob = hid.plug ("0123456789ab");
    // Only the USB entry is filled, so starting, looping and stopping must all pass over the two
    // empty entries.
    run.setup.buildCarriers = [&hid] (CarrierTable& table, Sink& sink) {
        table.entries[CarrierTable::usbEntry] = std::make_unique<KnobUsbLinkMac> (sink, hid);
    };
    FakeTilmet tilmet;
    tilmet.expectChild (run.token, ::getpid());
    run.writeToken();
    auto exit = run.start();
    ASSERT_TRUE (waitUntil ([&] { return ! tilmet.framesOfType (LocalFrame::L_CARRIER).empty(); }, 30000));
    const auto edge = tilmet.framesOfType (LocalFrame::L_CARRIER)[0];
    // Eight header bytes, then the carrier, the up flag and the link id in two bytes, low byte
    // first.
    ASSERT_EQ (edge.size(), 12u);
    EXPECT_EQ (edge[8], 3);
    EXPECT_EQ (edge[9], 1);
    // The process chose this id, so the test takes it from the edge and uses it in both
    // directions.
    const uint16_t link = LocalFrame::readU16 (edge.data() + 10);

    std::vector<uint8_t> input (64, 0);
    input[0] = 1;
    input[1] = 0x42;
    ASSERT_TRUE (hid.sendInput (knob, input));
    ASSERT_TRUE (waitUntil ([&] { return ! tilmet.framesOfType (LocalFrame::L_WIRE_RX).empty(); }, 30000));
    const auto rx = tilmet.framesOfType (LocalFrame::L_WIRE_RX)[0];
    ASSERT_EQ (rx.size(), 8u + 4u + 63u); // 64 report bytes: 63, then 1 more in a second frame
    EXPECT_EQ (rx[8], 3);
    EXPECT_EQ (rx[9], 1);
    EXPECT_EQ (LocalFrame::readU16 (rx.data() + 10), link);
    EXPECT_EQ (rx[12], 1);
    EXPECT_EQ (rx[13], 0x42);

    // Carrier 3, a zero, the link id low byte first, then the three bytes meant for the knob.
    const uint8_t answer[] = { 3, 0, static_cast<uint8_t> (link & 0xFF), static_cast<uint8_t> (link >> 8), 0x10, 0x20, 0x30 };
    ASSERT_TRUE (tilmet.sendFrame (LocalFrame::makeFrame (LocalFrame::L_WIRE_TX, 0, answer, sizeof (answer))));
    std::vector<uint8_t> report;
    ASSERT_TRUE (hid.takeOutput (knob, report, 30000));
    // The link puts the leading 1 in front of the three bytes and fills up with zeros to 64. In
    // the other direction the leading 1 is relayed as part of the bytes, as rx[12] shows.
    std::vector<uint8_t> expected (64, 0);
    expected[0] = 1;
    expected[1] = 0x10;
    expected[2] = 0x20;
    expected[3] = 0x30;
    EXPECT_EQ (report, expected);

    tilmet.closeConnections();
    EXPECT_EQ (result (exit), exitNormally);
}
