/*
 * Steps the manager's stream liveness check by hand on simulated devices and follows a stream from
 * its first missed blocks to a verdict, a close or a heal. Each test installs devices, starts the
 * application, selects a device or a pair and lets one tick take a snapshot; later ticks are
 * judged against the one before. The tests feed or withhold audio blocks between ticks, then read
 * the manager's loss record, its state, the log lines and the fixture's notification counters such
 * as lost, healed and silences. The last tests turn to silent input and to the check's own timer.
 */
#include "liveness_fixture.h"

#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
namespace
{
using Platform::Audio::SimulatedDeviceDescription;
using Testing::simulatedDevice;
using Manager = WizardAudioDeviceManager;

// The uid is "sim:" plus the name, which is how the tests address a device in the world: "Box" is
// stopped or stalled as "sim:Box".
SimulatedDeviceDescription box (const std::string& name = "Box", int inputs = 2, int outputs = 2)
{
    return simulatedDevice (name, inputs, outputs, "sim:" + name);
}

// Duration of one block of 512 frames at 48000 Hz, about 10.67 ms.
constexpr double blockSeconds = 512.0 / 48000.0;

class StreamLivenessTest : public Testing::LivenessTest
{
protected:
    /** Box open at 48000 Hz in blocks of 512, and a first tick that only takes the snapshot. */
    void openBox()
    {
        install ({ box(), box ("Other") });
        startWatched();
        ASSERT_EQ (select ("Box", "Box", 48000), "");
        // The callback counts expected further down rest on this format: 48000 / 512 makes 93.75
        // blocks in a 1000 ms tick.
        ASSERT_EQ (openFormat(), (std::pair { 48000.0, 512 }));
        world->advanceBy (0.1);
        tick();
    }
};

// Both ways of failing run through the same body. Two dead ticks must leave the stream alone and
// the third must close it, with the reason word telling a stopped device from one that plays
// without delivering.
TEST_F (StreamLivenessTest, ThreeStalledTicksAreAVerdictNamedByWhatFailed)
{
    struct Case
    {
        bool stopped; // open but not playing; else open and playing without blocks
        const char* word;
    };
    for (const auto c : { Case { false, "stream_dead_liveness" }, Case { true, "stream_stopped" } })
    {
        SCOPED_TRACE (c.word);
        lost = 0;
        // Marks the end of the log, so that the counts below leave out the lines of the earlier
        // pass, which would otherwise double them.
        const auto from = loggedLines().size();
        openBox();
        if (c.stopped)
            world->stop ("sim:Box");
        deadTicks (2);
        EXPECT_EQ (lost, 0);
        EXPECT_EQ (manager->getLivenessDeadTicks(), 2);
        deadTicks (1);

        EXPECT_EQ (lost, 1);
        // Open stays 1 in both cases; playing alone differs, 0 for the stopped device and 1 for
        // the silent one.
        EXPECT_EQ (countLogged ("Liveness: dead tick (1 of 3, side both: open 1, playing " + std::string (c.stopped ? "0" : "1"), from), 1);
        EXPECT_EQ (countLogged ("Liveness: dead tick (2 of 3", from), 0) << "the second dead tick is not logged";
        EXPECT_EQ (countLogged ("Liveness: dead tick (3 of 3", from), 1);
        // The words in the first brackets follow the case, but the terms at the end read
        // stream_stopped for both reasons.
        EXPECT_EQ (countLogged (std::string ("Audio stream stopped delivering audio (liveness verdict, ") + c.word
                                    + ", side both) (device manager now holds out=\"Box\" in=\"Box\", selected out=\"Box\" "
                                      "in=\"Box\") - treated as a device loss [terms: stream_stopped]",
                                from),
                   1);
        const auto& record = manager->getLossRecord();
        EXPECT_EQ (record.reason, c.word);
        EXPECT_EQ (record.side, "both");
        EXPECT_TRUE (record.byLiveness);
        EXPECT_EQ (record.deadTicks, 3);
        EXPECT_EQ (record.callbacks, 0);
        // The record holds the whole number below 93.75, while the log line rounds the same value
        // to 93.8.
        EXPECT_EQ (record.expectedCallbacks, 93);
        EXPECT_NEAR (record.periodMs, 512000.0 / 48000.0, 1e-9);
        EXPECT_GE (record.closeMs, 0.0) << "no page to wait for: closed at once";
        EXPECT_EQ (openDevice(), nullptr);
        EXPECT_TRUE (manager->isDeadStreamLatched());
        EXPECT_TRUE (manager->isDeviceLost());
        EXPECT_EQ (manager->getDeviceState(), Manager::NeedsRecovery);

        // Four more dead ticks would be enough for a second verdict if the count went on after the
        // latch.
        deadTicks (4);
        EXPECT_EQ (lost, 1) << "a latched selection is judged no more";
        // The next pass calls openBox again, which installs and starts from the beginning.
        stopApplication();
    }
}

// The three dead ticks must be consecutive. A live tick, a late tick and a tick without elapsed
// time each put the count back to 0.
TEST_F (StreamLivenessTest, DeadTicksBrokenByALiveOneOrALateTickNeverReachAVerdict)
{
    openBox();
    deadTicks (1);
    liveTick();
    EXPECT_EQ (manager->getLivenessDeadTicks(), 0);
    deadTicks (2);
    EXPECT_EQ (manager->getLivenessDeadTicks(), 2);

    // One millisecond beyond the limit of 2000. The two dead ticks counted so far are dropped, not
    // carried over to the next regular tick.
    tick (2001.0);
    EXPECT_EQ (manager->getLivenessDeadTicks(), 0) << "a tick over 2000 ms late judges nothing";
    tick (0.0);
    EXPECT_EQ (manager->getLivenessDeadTicks(), 0) << "nor one that is not later than the last";
    // Had the count of 2 survived the odd ticks, the first of these would already be the third
    // dead one and lost would be 1.
    deadTicks (2);
    EXPECT_EQ (lost, 0);
    EXPECT_EQ (manager->getDeviceState(), Manager::Initialized);
    deadTicks (1);
    EXPECT_EQ (lost, 1) << "the snapshot was renewed, so regular ticks judge again";
}

// Liveness asks for a sign of life, not for the full rate: one callback where 93.75 are due makes
// the tick a live one.
TEST_F (StreamLivenessTest, APeriodOf512FramesAt48kHzExpects93Point75CallbacksAndOneIsEnough)
{
    openBox();
    runBlocks (manager->getMasterCallback(), 1, blockSeconds);
    tick();
    EXPECT_EQ (manager->getLivenessDeadTicks(), 0);
    EXPECT_EQ (manager->getLivenessAliveTicks(), 1);

    const auto from = loggedLines().size();
    deadTicks (3);
    EXPECT_EQ (countLogged ("Liveness: dead tick (1 of 3, side both: open 1, playing 1, callbacks 0 of 93.8 expected in 1000 ms)", from), 1);
    EXPECT_EQ (countLogged ("Liveness: dead tick (3 of 3, side both: open 1, playing 1, callbacks 0 of 93.8 expected in 1000 ms)", from), 1);
    // Three dead ticks give two lines, since the first and the third are logged and the second is
    // not.
    EXPECT_EQ (countLogged ("Liveness: dead tick (", from), 2);
}

// Missing blocks count against a stream only when it has active outputs. A device opened for input
// alone is dead when it no longer plays.
TEST_F (StreamLivenessTest, ADeviceWithoutActiveOutputsIsJudgedOnlyByWhetherItPlays)
{
    install ({ box ("Mic", 1, 0) });
    startWatched();
    ASSERT_EQ (select ("Mic", ""), "");
    ASSERT_NE (openDevice(), nullptr);
    tick();
    // Five ticks, two more than a verdict needs, so a device judged by its blocks would have been
    // lost here.
    deadTicks (5);
    EXPECT_EQ (lost, 0) << "no blocks, but nothing to play either";

    world->stop ("sim:Mic");
    deadTicks (3);
    EXPECT_EQ (lost, 1);
    EXPECT_EQ (manager->getLossRecord().reason, "stream_stopped");
}

// The two streams of a pair are counted apart, so a side that still delivers can't hide the one
// that fell silent, and the record names the failed side.
TEST_F (StreamLivenessTest, APairNamesTheSideThatFailed)
{
    struct Case
    {
        bool outputFails, inputFails;
        const char* side;
    };
    for (const auto c : { Case { true, false, "output" }, Case { false, true, "input" }, Case { true, true, "both" } })
    {
        SCOPED_TRACE (c.side);
        lost = 0;
        const auto from = loggedLines().size();
        install ({ box ("In"), box ("Out") });
        startWatched();
        ASSERT_EQ (select ("In", "Out", 48000, Manager::TwoStreamPair), "");
        ASSERT_TRUE (manager->isPairRunning());
        world->advanceBy (0.1);
        tick();
        liveTick();
        // Both sides must have been seen alive first, so that the dead ticks below come from the
        // stall and not from a pair that never ran.
        EXPECT_EQ (manager->getLivenessAliveTicks(), 1);

        if (c.outputFails)
            world->stall ("sim:Out");
        if (c.inputFails)
            world->stall ("sim:In");
        // Three ticks reach the verdict for the stalled side. When both are stalled, these ticks
        // are dead for both and the side reads "both".
        for (int i = 0; i < 3; ++i)
            liveTick(); // the other side goes on delivering

        EXPECT_EQ (lost, 1);
        EXPECT_EQ (manager->getLossRecord().side, c.side);
        EXPECT_EQ (manager->getLossRecord().reason, "stream_dead_liveness");
        EXPECT_TRUE (manager->getLossRecord().pair);
        EXPECT_EQ (countLogged ("Liveness: dead tick (3 of 3, side " + std::string (c.side) + ": open 1, playing 1, callbacks 0 of ", from), 1);
        // The pair goes down as a whole: even when one side failed, both devices are closed and
        // neither is left running.
        EXPECT_EQ (openDevice(), nullptr);
        EXPECT_EQ (manager->getPairInputDevice(), nullptr);
        EXPECT_FALSE (manager->isPairRunning());
        EXPECT_FALSE (world->isRunning ("sim:In"));
        EXPECT_FALSE (world->isRunning ("sim:Out"));
        stopApplication();
    }
}

// On the ASIO type a verdict latches the selection but leaves the device open, so the same stream
// can come back. Three live ticks in a row then clear the latch, once for each open.
TEST_F (StreamLivenessTest, AnAsioSelectionStaysOpenAndHealsOncePerOpen)
{
    deviceTypeName = "ASIO";
    install ({ box(), box ("Other") });
    startWatched();
    ASSERT_EQ (select ("Box", "Box", 48000), "");
    world->advanceBy (0.1);
    tick();
    deadTicks (3);

    EXPECT_EQ (lost, 1);
    // Phase 1 and a close time of -1 mark a loss that closed nothing; a loss that closed the
    // device has a close time of 0 or more.
    EXPECT_EQ (manager->getDeadStreamClosePhase(), 1);
    EXPECT_TRUE (manager->getLossRecord().asioNothingClosed);
    EXPECT_EQ (manager->getLossRecord().closeMs, -1.0);
    EXPECT_NE (openDevice(), nullptr) << "nothing closed";
    EXPECT_TRUE (world->isRunning ("sim:Box"));
    EXPECT_NE (lineStarting ("Audio stream stopped delivering audio").find (
                   "[terms: stream_stopped] - ASIO: nothing closed (the user's Retry reopens)"),
               std::string::npos);

    // Two live ticks are one short of a heal, so the latch must still hold here.
    liveTick();
    liveTick();
    EXPECT_EQ (healed, 0);
    // Read while the selection is still latched, so that the healed-after time is checked against
    // the loss that the next tick heals.
    const auto lossAt = manager->getLossTimeMs();
    liveTick();
    EXPECT_EQ (healed, 1);
    EXPECT_TRUE (logged ("Liveness: the stream is alive again (stream_alive, 3 live ticks; heal 1 of 1 this open, epoch "
                         "unchanged) - the latch is cleared without a reopen"));
    EXPECT_FALSE (manager->isDeadStreamLatched());
    EXPECT_EQ (manager->getDeadStreamClosePhase(), 0);
    EXPECT_EQ (manager->getDeviceState(), Manager::Initialized);
    EXPECT_TRUE (manager->isHealPending());
    EXPECT_EQ (manager->getHealWord(), "stream_alive");
    EXPECT_DOUBLE_EQ (manager->getHealedAfterMs(), clock.now.load() - lossAt);
    EXPECT_FALSE (manager->getHealEpochMoved());
    EXPECT_EQ (lost, 1);

    // The heal puts the stream back under judgement, so three dead ticks make a second loss.
    deadTicks (3);
    EXPECT_EQ (lost, 2);
    // Five live ticks are more than a heal needs, yet the latch stays because this open has used
    // its one heal.
    for (int i = 0; i < 5; ++i)
        liveTick();
    EXPECT_EQ (healed, 1) << "one heal per open";
    EXPECT_TRUE (manager->isDeadStreamLatched());
    EXPECT_EQ (countLogged ("Liveness: the stream is alive again"), 1);
}

// A stream that was restarted since the last tick gets no verdict for the gap. The tick reports
// the restart once and begins counting afresh.
TEST_F (StreamLivenessTest, ARestartedStreamIsNotJudgedAndItsOwnerIsTold)
{
    openBox();
    liveTick();
    const auto starts = manager->getMasterCallback().startCount();
    world->restartStream ("sim:Box");
    // The restart reaches the callback on its own time. Ticking before the start count has moved
    // would judge the tick as an ordinary dead one.
    ASSERT_TRUE (Testing::waitUntil ([&] { return manager->getMasterCallback().startCount() > starts; }));
    deadTicks (1);
    EXPECT_EQ (restarted, 1);
    EXPECT_EQ (manager->getLivenessDeadTicks(), 0);
    liveTick();
    EXPECT_EQ (restarted, 1);
}

// Exact zeros on the input add up block by block while the watch is armed. At 3 s the next tick
// reports them once and turns the watch off.
TEST_F (StreamLivenessTest, TheInputSilenceWatchReportsThreeSecondsOfZerosInASweep)
{
    auto mic = box ("Mic", 1, 2);
    mic.openFaults.openedBlockSize = 128; // 3 s at 48000 Hz are 1125 blocks
    install ({ mic });
    startWatched();
    ASSERT_EQ (select ("Mic", "Mic", 48000), "");
    ASSERT_EQ (openFormat(), (std::pair { 48000.0, 128 }));
    Testing::FakeMeasurementProcessor sweep;
    sweep.recordingSweep = true;
    auto& callback = manager->getMasterCallback();
    call ([&] {
        callback.setMeasurementProcessor (&sweep);
        callback.setMode (WizardAudioCallback::Measurement);
    });
    const double block = 128.0 / 48000.0;
    // The blocks do the counting and a tick does the reporting, so a tick follows each run of
    // blocks whose outcome is checked.
    tick();

    call ([this] { manager->setInputSilenceWatch (true); });
    EXPECT_TRUE (logged ("Input-silence watch armed"));
    runBlocks (callback, 1000, block);
    call ([this] { manager->setInputSilenceWatch (true); }); // a new stimulus: the run so far is not its own
    // Together with the 1000 blocks before it this makes 2124, far over the 1125 that are due.
    // Silence at the next tick proves that arming again set the run back to zero.
    runBlocks (callback, 1124, block);
    tick();
    EXPECT_TRUE (silences.empty()) << "one block short of 3 s";

    runBlocks (callback, 1, block);
    tick();
    ASSERT_EQ (silences.size(), 1u);
    // 1125 blocks of 128 frames are exactly 144000 frames, so the time can be compared without a
    // tolerance.
    EXPECT_EQ (silences[0].silentMs, 3000.0);
    EXPECT_EQ (silences[0].channels, 1);
    EXPECT_EQ (silences[0].side, "input");
    EXPECT_FALSE (silences[0].nonZeroSeen);
    EXPECT_EQ (silences[0].sampleRate, 48000.0);
    EXPECT_TRUE (logged ("Input silence: 3000 ms of stimulus with exact zeros on 1 input channel(s) at 48000 Hz (non-zero "
                         "seen since arming 0) - the watch is turned off"));
    EXPECT_FALSE (manager->isInputSilenceWatchOn());
    EXPECT_TRUE (logged ("Input-silence watch off"));
    // 2000 blocks are about 5.3 s of zeros, enough for another report if the watch were still on.
    runBlocks (callback, 2000, block);
    tick();
    EXPECT_EQ (silences.size(), 1u) << "off until armed again";

    // A close that the user asked for fills the same loss record and sets the same latch as a
    // verdict, but it is marked userRequested instead of byLiveness and notifies no one.
    call ([this] { manager->closeSelectionForMicRetry(); });
    const auto& record = manager->getLossRecord();
    EXPECT_EQ (record.reason, "input_silent");
    EXPECT_TRUE (record.userRequested);
    EXPECT_TRUE (record.inputSilent);
    EXPECT_FALSE (record.byLiveness);
    EXPECT_EQ (record.sequence, 1);
    EXPECT_GE (record.closeMs, 0.0);
    EXPECT_EQ (lost + closing, 0) << "the caller asked: no notification";
    EXPECT_TRUE (logged ("Closing the selection at the user's request (no microphone signal - Retry) [terms: input_silent "
                         "user_requested]"));
    EXPECT_TRUE (manager->isDeadStreamLatched());
    EXPECT_EQ (manager->getDeadStreamClosePhase(), 0);
    EXPECT_EQ (manager->getDeviceState(), Manager::NeedsRecovery);
    EXPECT_EQ (openDevice(), nullptr);
    // The processor is a local of this test, while the manager outlives the test body. It must be
    // detached before the body ends or the callback would keep a dangling pointer.
    call ([&] { callback.setMeasurementProcessor (nullptr); });

    ASSERT_EQ (select ("Mic", "Mic", 48000), "") << "the caller's reopen";
    EXPECT_FALSE (manager->isDeadStreamLatched());
    EXPECT_EQ (manager->getDeviceState(), Manager::Initialized);
}

// In a pair the zeros are counted on the input device's own callback and in its own block size, so
// the blocks are fed there and not to the master callback.
TEST_F (StreamLivenessTest, APairsSilenceIsWatchedOnItsInputStream)
{
    install ({ box ("In"), box ("Out") });
    startWatched();
    ASSERT_EQ (select ("In", "Out", 48000, Manager::TwoStreamPair), "");
    Testing::FakeMeasurementProcessor sweep;
    sweep.recordingSweep = true;
    call ([&] {
        manager->getMasterCallback().setMeasurementProcessor (&sweep);
        manager->getMasterCallback().setMode (WizardAudioCallback::Measurement);
        manager->setInputSilenceWatch (true);
    });
    const auto& input = manager->getPairInputCallback();
    const int block = manager->getPairInputBlockSize();
    ASSERT_GT (block, 0);
    // Rounded up to whole blocks: with blocks of 512 frames, 144000 frames take 282 blocks, and
    // the reported time is then 3008 ms, not 3000.
    const auto blocksFor3s = (3 * 48000 + block - 1) / block;
    tick();

    runBlocks (input, std::uint64_t (blocksFor3s - 1), block / 48000.0);
    tick();
    EXPECT_TRUE (silences.empty());
    runBlocks (input, 1, block / 48000.0);
    tick();
    ASSERT_EQ (silences.size(), 1u);
    EXPECT_EQ (silences[0].channels, 2) << "the pair input's channels";
    EXPECT_EQ (silences[0].silentMs, blocksFor3s * block * 1000.0 / 48000.0);
    call ([&] { manager->getMasterCallback().setMeasurementProcessor (nullptr); });
}

// A change message that finds the device not playing is no verdict by itself. It starts the count
// over, and three full ticks must still pass.
TEST_F (StreamLivenessTest, AFailedHealthCheckOnAChangeMessageRestartsTheWatch)
{
    openBox();
    call ([this] { manager->startLivenessWatch(); });
    EXPECT_TRUE (logged ("Stream liveness check on (tick 1000 ms, verdict after 3 consecutive dead ticks)"));
    EXPECT_TRUE (onMessageThread ([this] { return manager->isLivenessWatchRunning(); }));

    world->stop ("sim:Box");
    frameworkChangeMessage();
    EXPECT_TRUE (logged ("Liveness: the health check failed on a change message (not open or not playing) - the verdict is "
                         "due after 3 full ticks"));
    // The timer runs on the message thread now: its state is read there.
    EXPECT_TRUE (onMessageThread ([this] { return manager->isLivenessWatchRunning(); }));
    // The failed check is not counted as a first dead tick.
    EXPECT_EQ (onMessageThread ([this] { return manager->getLivenessDeadTicks(); }), 0);
    call ([this] { manager->stopLivenessWatch(); });
    EXPECT_FALSE (manager->isLivenessWatchRunning());
}
} // namespace
} // namespace RezovErizo::Wizard
