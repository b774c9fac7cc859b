/*
 * Opens a simulated input device and a simulated output device as one pair through the device
 * manager, then checks the result, the log and the clock data gathered from both streams. Pure
 * sizing and rate figures come first, on no world at all. The other tests share one path: set
 * faults or rates on the device descriptions, install a world from them, start the application,
 * open, and inspect. That order matters because the world gets copies of the descriptions and the
 * manager gets its settings at start. Manager state that its poller may change is read on the
 * message thread.
 */
#include "device_manager_harness.h"
#include "support/wait_until.h"
#include "wizard/audio/devices/device_pair_open.h"
#include "wizard/clock/monotonic_clock.h"
#include "wizard/device_selection/device_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace RezovErizo::Wizard
{
namespace
{
using ::testing::ElementsAre;
using Side = DeviceClockSeries::Side;

Platform::Audio::SimulatedDeviceDescription box (const std::string& name)
{
    return Testing::simulatedDevice (name, 2, 2);
}

TEST (PairOpenFigures, RingFramesGrowAbove96kHzAndRingsHoldOneMoreBlockThanNeeded)
{
    struct Case
    {
        int setting;
        double rate;
        std::int64_t frames;
    };
    // The setting is scaled by rate / 96000 above 96 kHz, and the factor stops at 2: 1048576 *
    // 176400 / 96000 = 1926758.4 gives 1926758, while 192 kHz and 384 kHz both give 2097152. A
    // zero or negative setting gives 0 frames at either rate tried here.
    for (const auto c : { Case { 1048576, 48000, 1048576 }, Case { 1048576, 96000, 1048576 },
                          Case { 1048576, 176400, 1926758 }, Case { 1048576, 192000, 2097152 },
                          Case { 1048576, 384000, 2097152 }, Case { 0, 192000, 0 }, Case { -5, 48000, 0 } })
        EXPECT_EQ (pairRingFrames (c.setting, c.rate), c.frames) << c.setting << " at " << c.rate;

    // The request is frames divided by block size, rounded up, plus one spare block: 1048576 / 512
    // = 2048, so 2049. Zero frames still ask for the spare block, and a block size of 0 counts as
    // 1, which also keeps the division defined.
    EXPECT_EQ (pairStampRingRequest (1048576, 512), 2049);
    EXPECT_EQ (pairStampRingRequest (1048576, 256), 4097);
    EXPECT_EQ (pairStampRingRequest (1048577, 256), 4098) << "rounded up";
    EXPECT_EQ (pairStampRingRequest (0, 256), 1);
    EXPECT_EQ (pairStampRingRequest (100, 0), 101) << "a block of at least 1";

    // The prediction takes the smallest positive size listed, but no more than 512. An empty list,
    // or one holding just 0 and -1, falls back to 512 as well.
    EXPECT_EQ (predictedPairOutputBlock ({}), 512);
    EXPECT_EQ (predictedPairOutputBlock ({ 0, -1 }), 512);
    EXPECT_EQ (predictedPairOutputBlock ({ 1024, 128, 256 }), 128);
    EXPECT_EQ (predictedPairOutputBlock ({ 2048, 1024 }), 512) << "capped";

    // The poll period is the longer of the two block durations in whole milliseconds, at least 1.
    // At 48 kHz, 512 frames last 10.67 ms and give 11; 4800 frames last exactly 100 ms, whichever
    // side has them.
    EXPECT_EQ (pairPollPeriodMs (512, 256, 48000), 11);
    EXPECT_EQ (pairPollPeriodMs (16, 16, 192000), 1);
    EXPECT_EQ (pairPollPeriodMs (256, 4800, 48000), 100);

    // Codes outside the known range, on either end, must map to a label and not index past a
    // table, since the label goes straight into the failure log line.
    EXPECT_STREQ (pairOpenCauseLabel (1), "held");
    EXPECT_STREQ (pairOpenCauseLabel (5), "buffer_size");
    EXPECT_STREQ (pairOpenCauseLabel (6), "other");
    EXPECT_STREQ (pairOpenCauseLabel (-1), "other");
}

TEST (PairOpenFigures, CandidateRatesAreSharedMeasurableRatesUpTo96kHz)
{
    // The manager is created, used and destroyed inside one message-thread call. It needs neither
    // a logger nor initialise for this check.
    Testing::runOnMessageThread ([] {
        WizardAudioDeviceManager manager (nullptr);
        struct Case
        {
            std::vector<double> first;
            juce::Array<double> second;
            std::vector<double> candidates;
        };
        // Results keep the order and the exact values of the first list. 44100 matches 44100.2, so
        // small differences count as the same rate, and 96000.1 is dropped as a duplicate of
        // 96000.4. A rate shared by both lists is still left out when it is 32000, above 96 kHz,
        // zero or negative.
        const Case cases[] = {
            { { 48000, 44100, 96000 }, { 44100.2, 48000, 192000 }, { 48000, 44100 } },
            { { 96000.4, 96000.1 }, { 96000 }, { 96000.4 } },
            { { 32000, 48000 }, { 32000, 44100 }, {} },
            { { 176400, 192000 }, { 176400, 192000 }, {} },
            { { 0, -48000 }, { 0, -48000 }, {} },
        };
        for (const auto& c : cases)
            EXPECT_EQ (manager.collectCandidateRates (c.first.data(), int (c.first.size()), c.second), c.candidates);
    });
}

/** A simulated pair behind the device manager: "In" and "Out", two devices on clocks of their own. */
class PairOpenTest : public Testing::DeviceManagerTest
{
protected:
    /** The pair's world, its devices' host times on the monotonic clock as a sound card's are. */
    void installPair (Platform::Audio::SimulatedTime time = Platform::Audio::SimulatedTime::manual)
    {
        // The vector copies both descriptions, so a change to them after this point does not reach
        // the installed world. Set faults, rates and latencies before calling this method.
        world = std::make_shared<Platform::Audio::SimulatedWorld> (std::vector { in, out },
                                                                   Platform::Audio::RoomDescription {}, time);
        // The origin is chosen so that origin plus simulated time equals the monotonic clock right
        // now: a world already at 2 s gets an origin 2 s in the past. Host stamps then lie on the
        // same scale as times taken with monotonicNowNs.
        world->setHostTimeOrigin (std::uint64_t (monotonicNowNs() - std::llround (world->nowSeconds() * 1e9)));
        Platform::Audio::installSimulatedWorld (world);
        // Tests that loop over cases keep one log across several worlds. Counting from here keeps
        // failure lines of earlier cases out of the current case's total.
        logFrom = loggedLines().size();
    }

    // Returns the manager's error text, empty on success. A rate of 0 asks for no particular rate
    // and lets the manager try the rates both devices share.
    juce::String openPair (double rate = 48000)
    {
        return select ("In", "Out", rate, WizardAudioDeviceManager::TwoStreamPair);
    }

    // Asks both the manager and the world: the manager could drop its device pointers while a
    // simulated stream went on running, and the world's own answer would show that.
    bool bothClosed()
    {
        return onMessageThread ([this] {
                   return manager->getJuceDeviceManager().getCurrentAudioDevice() == nullptr
                          && manager->getPairInputDevice() == nullptr;
               })
               && ! world->isRunning (in.uid) && ! world->isRunning (out.uid);
    }

    // Side 1 is the output and 2 the input. This fits opens at 48000 Hz only, because that rate is
    // checked in the failure record and is part of the log text.
    void expectCleanFailure (std::uint8_t side)
    {
        const auto& failure = manager->getPairOpenFailure();
        EXPECT_TRUE (failure.failed);
        EXPECT_EQ (failure.side, side);
        EXPECT_EQ (failure.failedRateHz, 48000);
        EXPECT_TRUE (bothClosed());
        EXPECT_FALSE (manager->isPairRunning());
        EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::NeedsRecovery);
        // A failed open must undo the split into an input and an output role and switch off both
        // stamp rings, or a later single-device open would start with half a router.
        EXPECT_EQ (manager->getMasterCallback().getRouterRole(), WizardAudioCallback::RouterRole::Both);
        EXPECT_EQ (manager->getPairInputCallback().getRouterRole(), WizardAudioCallback::RouterRole::Both);
        EXPECT_FALSE (manager->getMasterCallback().isStampRingEnabled());
        EXPECT_FALSE (manager->getPairInputCallback().isStampRingEnabled());
        // Each failed attempt logs one line, and each settle wait stands for one retry: no wait
        // means one line, one wait means two. The waits vector must therefore be cleared before a
        // new case, or the expected count would include earlier waits.
        EXPECT_EQ (countLogged (side == 2 ? "Pair open failed on the INPUT side at 48000 Hz (cause "
                                          : "Pair open failed on the OUTPUT side at 48000 Hz (cause ",
                               logFrom),
                   1 + int (waits.size()));
    }

    Platform::Audio::SimulatedDeviceDescription in = box ("In"), out = box ("Out");
    std::size_t logFrom = 0; // the current world's first log line
};

TEST_F (PairOpenTest, APairOpensAsTwoStreamsThatEachStampFromTheirOwnStart)
{
    in.openFaults.openedBlockSize = 256; // the input runs at 256 whatever it is asked
    installPair();
    startApplication();

    ASSERT_EQ (openPair(), "");
    // The figures follow from the periods really opened, not those asked for: 1048576 / 256 + 1 =
    // 4097 blocks for the input, and a poll of 11 ms from the output's longer 512-frame block.
    EXPECT_TRUE (logged ("Two-stream pair open: rate=48000 Hz, output period=512, input period=256, input channels=2, "
                         "output channels=2, stamp ring=4097 blocks, poll=11 ms"));
    EXPECT_TRUE (manager->isPairRunning());
    EXPECT_TRUE (manager->isPairTopologyActive());
    EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::Initialized);
    EXPECT_EQ (manager->getPairOutputBlockSize(), 512);
    EXPECT_EQ (manager->getPairInputBlockSize(), 256);
    ASSERT_FALSE (manager->getInputLadderRungs().empty());
    EXPECT_EQ (manager->getInputLadderRungs().front(), 512);
    EXPECT_EQ (manager->getInputLadderRungs().back(), 256) << "the size the input opened with follows the rungs";
    EXPECT_EQ (manager->getOutputLadderRungs().front(), 512);
    // The ring's capacity is larger than the 4097 blocks requested; 8192 is the next power of two.
    EXPECT_EQ (manager->getPairInputCallback().stampRingCapacity(), 8192u);
    EXPECT_EQ (manager->getPairInputCallback().getRouterRole(), WizardAudioCallback::RouterRole::Input);
    EXPECT_EQ (manager->getPairInputCallback().getPartner(), &manager->getMasterCallback());
    EXPECT_EQ (manager->getMasterCallback().getRouterRole(), WizardAudioCallback::RouterRole::Output);
    EXPECT_TRUE (manager->isPairPollerRunning());
    EXPECT_EQ (manager->getPairPollPeriodMs(), 11);
    EXPECT_EQ (manager->getCurrentConfiguration().sampleRate, 48000);
    EXPECT_EQ (manager->getRequestedConfiguration().inputDeviceName, "In");
    // The start count is recorded at open. Equality here shows that the output callback has not
    // been started again since.
    EXPECT_EQ (manager->getStartCountAtOpen(), manager->getMasterCallback().startCount());
    EXPECT_EQ (onMessageThread ([this] { return manager->getCurrentInputDeviceName(); }), "In");
    EXPECT_EQ (onMessageThread ([this] { return manager->getCurrentOutputDeviceName(); }), "Out");
    EXPECT_TRUE (onMessageThread ([this] { return manager->isCurrentDeviceAggregate(); }));
    EXPECT_EQ (manager->endpointIdentity().storedIdentifier (true), juce::String (in.uid)) << "the input's identity is the pair input's";

    // The pair's poller updates the series on the message thread as well: read it there.
    world->advanceBy (0.2);
    // Both sides are returned as copies, so the checks below work on a fixed snapshot. The counter
    // size is taken before and after the update within one message-thread call, so a poll cannot
    // slip in and add a second sample.
    const auto [input, output, countersAdded, forCurrentEpoch] = onMessageThread ([this] {
        const auto before = manager->deviceClockSeries().counterLog().size();
        manager->updateDeviceClockSeries();
        const auto& series = manager->deviceClockSeries();
        return std::make_tuple (series.side (Side::input), series.side (Side::output), series.counterLog().size() - before,
                                series.isFor (manager->currentEpoch()));
    });
    ASSERT_GE (input.arrivals.size(), 30u);
    ASSERT_GE (output.arrivals.size(), 15u);
    EXPECT_EQ (input.arrivals.front().position, 0);
    EXPECT_EQ (input.arrivals[1].position, 256);
    EXPECT_EQ (output.arrivals.front().position, 0) << "each side counts from its own start";
    EXPECT_EQ (output.arrivals[1].position, 512);
    EXPECT_EQ (input.clockLabel, "coreaudio_hosttime");
    EXPECT_TRUE (input.hasDeviceClock);
    EXPECT_TRUE (forCurrentEpoch);
    EXPECT_EQ (countersAdded, 1u) << "one counter sample per update";

    world->advanceBy (0.05);
    const auto next = onMessageThread ([this] {
        manager->updateDeviceClockSeries();
        return manager->deviceClockSeries().side (Side::input);
    });
    ASSERT_GE (next.arrivals.size(), 2u);
    // Two neighbouring stamps one input block apart show that nothing was skipped or drained
    // twice.
    EXPECT_EQ (next.arrivals[next.arrivals.size() - 2].position + 256, next.arrivals.back().position)
        << "the next drain continues where the last one ended";

    // Read before a change message can run its health pass, which takes the closed selection for a lost one.
    const auto [wasRunning, stateAfterClose] = onMessageThread ([this] {
        const bool running = manager->closeCurrentDevice();
        return std::pair { running, manager->getDeviceState() };
    });
    EXPECT_TRUE (wasRunning);
    EXPECT_TRUE (bothClosed());
    EXPECT_FALSE (manager->isPairPollerRunning());
    EXPECT_EQ (stateAfterClose, WizardAudioDeviceManager::Initialized) << "the state is the caller's";
    EXPECT_EQ (manager->getCurrentConfiguration().inputDeviceName, "In");
    EXPECT_TRUE (logged ("Closing the pair's input stream: In"));
    // The return value tells whether something was running, so closing twice is harmless and the
    // second call reports false.
    EXPECT_FALSE (onMessageThread ([this] { return manager->closeCurrentDevice(); })) << "no pair runs any more";
}

TEST_F (PairOpenTest, TheMasterRingIsSizedForThePredictedOutputBlockAndASettingOfZeroGivesTwoEntries)
{
    out.bufferSizeRange = { 1, 1 }; // lists no size: 512 is predicted
    installPair();
    startApplication();
    ASSERT_EQ (openPair(), "");
    // With no listed size the prediction is 512, so the request is 1048576 / 512 + 1 = 2049 and
    // the capacity becomes 4096.
    EXPECT_EQ (manager->getMasterCallback().stampRingCapacity(), 4096u) << "2049 blocks asked";
    EXPECT_EQ (manager->getPairInputCallback().stampRingCapacity(), 4096u);

    // The setting is handed to the manager when the application starts, so a new function takes
    // effect only after a stop and a start.
    ringFramesSetting = [] { return 0; };
    stopApplication();
    startApplication();
    ASSERT_EQ (openPair(), "");
    // Zero frames still request one block, as the log line below shows, and the ring made for it
    // has two entries.
    EXPECT_EQ (manager->getMasterCallback().stampRingCapacity(), 2u);
    EXPECT_EQ (manager->getPairInputCallback().stampRingCapacity(), 2u);
    EXPECT_TRUE (countLogged ("Two-stream pair open: rate=48000 Hz, output period=512, input period=512, input channels=2, "
                              "output channels=2, stamp ring=1 blocks, poll=11 ms")
                 == 1);
}

TEST_F (PairOpenTest, TwoStreamsThatDisagreeOnTheRateCloseBoth)
{
    struct Case
    {
        double inputRate, outputRate;
        std::uint8_t side;
        const char* message;
    };
    // A zero leaves that side at the rate asked for. The side blamed is the one that strayed from
    // 48000 Hz, and a difference of 1 Hz is already a mismatch.
    for (const auto c : { Case { 44100, 0, 2, "pair_rate_mismatch: input 44100 Hz, output 48000 Hz" },
                          Case { 0, 48001, 1, "pair_rate_mismatch: input 48000 Hz, output 48001 Hz" } })
    {
        in.openFaults.openedRate = c.inputRate;
        out.openFaults.openedRate = c.outputRate;
        installPair();
        waits.clear();
        startApplication();

        EXPECT_EQ (openPair(), c.message);
        const auto& failure = manager->getPairOpenFailure();
        EXPECT_TRUE (failure.rateMismatch);
        EXPECT_EQ (failure.inputRateHz, c.inputRate > 0 ? c.inputRate : 48000);
        EXPECT_EQ (failure.outputRateHz, c.outputRate > 0 ? c.outputRate : 48000);
        EXPECT_EQ (failure.message, c.message);
        EXPECT_TRUE (waits.empty()) << "a rate mismatch is not retried";
        expectCleanFailure (c.side);
        // The manager goes before the world it was using is uninstalled; the next case then builds
        // both afresh.
        stopApplication();
        Platform::Audio::installSimulatedWorld (nullptr);
    }
}

TEST_F (PairOpenTest, AnInputThatDoesNotListTheRateIsTheTwoDevicesRateConflict)
{
    // Only the output gains 192 kHz, so the output can open at that rate and the input is the side
    // that refuses.
    out.rateRanges.push_back ({ 192000, 192000 }); // the input lists 44.1, 48 and 96 kHz, and runs at 48
    installPair();
    startApplication();

    EXPECT_EQ (openPair (192000),
               "pair_rate_mismatch: input 48000 Hz, output 192000 Hz (the input device refused 192000 Hz: Couldn't change sample rate)");
    // These checks are written out because expectCleanFailure expects a failure at 48000 Hz, and
    // this one is at 192000 Hz.
    const auto& failure = manager->getPairOpenFailure();
    EXPECT_TRUE (failure.failed);
    EXPECT_TRUE (failure.rateMismatch);
    EXPECT_EQ (failure.side, 2);
    EXPECT_EQ (failure.inputRateHz, 48000);
    EXPECT_EQ (failure.outputRateHz, 192000);
    EXPECT_EQ (failure.failedRateHz, 192000);
    EXPECT_TRUE (waits.empty()) << "a rate conflict is not retried";
    EXPECT_TRUE (bothClosed());
    EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::NeedsRecovery);
}

TEST_F (PairOpenTest, AnInputThatCannotBeCreatedIsNoSuchDevice)
{
    in.openFaults.createThrows = true;
    installPair();
    startApplication();

    EXPECT_EQ (openPair(), "No such device: In");
    EXPECT_EQ (waits.size(), 1u) << "retried once after the settle wait";
    // The output opens first, so its block size is already known when the input fails. The
    // clean-up must then close a stream that was really running.
    EXPECT_EQ (manager->getPairOutputBlockSize(), 512) << "the output had opened";
    // Cause 0 has no label of its own and appears as "other" in the log line counted below.
    EXPECT_EQ (manager->getPairOpenFailure().cause, 0);
    expectCleanFailure (2);
    EXPECT_EQ (countLogged ("Pair open failed on the INPUT side at 48000 Hz (cause other): No such device: In"), 2);
}

TEST_F (PairOpenTest, OpenFailuresOnEitherSideEndWithBothClosed)
{
    struct Case
    {
        bool onInput;
        Platform::Audio::SimulatedOpenFaults faults;
        const char* message;
    };
    // Three ways for a driver to fail: an error text, an exception, and an open that reports no
    // error yet leaves the device closed. Each must end as a plain message to the caller.
    Platform::Audio::SimulatedOpenFaults refuses, throws, staysClosed;
    refuses.refusal = "the driver says no";
    throws.openThrows = true;
    staysClosed.staysClosed = true;
    const Case cases[] = {
        { true, refuses, "the driver says no" },
        { true, throws, "Driver exception: simulated open failure" },
        { true, staysClosed, "Device failed to open" },
        { false, refuses, "the driver says no" },
        { false, throws, "Driver exception: simulated open failure" },
    };
    for (const auto& c : cases)
    {
        in = box ("In");
        // Both descriptions are rebuilt for each case, since a fault set on one side would
        // otherwise stay in place while the other side is under test.
        out = box ("Out");
        (c.onInput ? in : out).openFaults = c.faults;
        installPair();
        waits.clear();
        startApplication();

        EXPECT_EQ (openPair(), c.message) << c.message;
        expectCleanFailure (c.onInput ? 2 : 1);
        EXPECT_FALSE (manager->getPairOpenFailure().rateMismatch) << "a side that lists the rate refused it otherwise";
        stopApplication();
        Platform::Audio::installSimulatedWorld (nullptr);
    }
}

TEST_F (PairOpenTest, AHeldInputIsRefusedBeforeAnythingOpens)
{
    // The device has an owner before the open begins, so the check made ahead of opening finds it.
    // That path logs its own line, opens no stream and makes no retry.
    in.hogOwner = 4242;
    installPair();
    startApplication();

    const auto result = openPair (0);
    EXPECT_EQ (result, deviceInUseText (capitalizeFirst (deviceRoleText (true, "In"))));
    EXPECT_TRUE (logged ("Pair open refused before opening the INPUT side (cause held): " + result.toStdString()));
    EXPECT_EQ (countLogged ("Pair open failed on the "), 0);
    EXPECT_TRUE (bothClosed());
    EXPECT_TRUE (waits.empty());
}

TEST_F (PairOpenTest, APairWhoseOpensAllFailHeldEndsAfterOneCandidateAndItsRetry)
{
    // Being held is found during the open here, so it goes through the failure and retry path,
    // unlike a device that is already held at the check.
    in.openFaults.holderOnOpen = 4242; // free at the check, taken by another program as each open starts
    installPair();
    startApplication();

    const auto result = openPair (0); // no rate asked: every shared rate is a candidate
    EXPECT_EQ (result, deviceInUseText (capitalizeFirst (deviceRoleText (true, "In"))));
    // The lines are gathered instead of counted so that both can be compared in full: equal lines
    // mean the retry used the same rate as the first attempt.
    const auto failures = [this] {
        std::vector<std::string> lines;
        for (const auto& line : loggedLines())
            if (line.rfind ("Pair open failed on the ", 0) == 0)
                lines.push_back (line);
        return lines;
    }();
    ASSERT_EQ (failures.size(), 2u) << "the first candidate and its retry, no other candidate";
    EXPECT_EQ (failures[0], failures[1]);
    EXPECT_EQ (failures[0].rfind ("Pair open failed on the INPUT side at ", 0), 0u);
    EXPECT_NE (failures[0].find ("(cause held)"), std::string::npos);
    // Exactly one settle wait, between the attempt and its retry. Trying the remaining shared
    // rates would add more waits and more failure lines.
    EXPECT_EQ (waits, std::vector { WizardAudioDeviceManager::driverSettleTime });
    EXPECT_TRUE (manager->getPairOpenFailure().held);
    EXPECT_EQ (manager->getPairOpenFailure().cause, 1);
    EXPECT_TRUE (bothClosed());
}

TEST_F (PairOpenTest, PairsWithoutACommonMeasurableRateAreRefused)
{
    // Both devices do share these rates, but none is a candidate: 32000 is too low and 176400 and
    // 192000 lie above 96 kHz. The open therefore ends with an empty candidate list.
    for (const auto& rates : { std::vector<std::pair<double, double>> { { 32000, 32000 } },
                               std::vector<std::pair<double, double>> { { 176400, 176400 }, { 192000, 192000 } } })
    {
        in.rateRanges = out.rateRanges = rates;
        installPair();
        startApplication();
        EXPECT_EQ (openPair (0), "pair_rate_mismatch: no common sample rate");
        EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::NeedsRecovery);
        EXPECT_TRUE (bothClosed());
        stopApplication();
        Platform::Audio::installSimulatedWorld (nullptr);
    }
}

TEST_F (PairOpenTest, ARestartedStreamStartsANewEpochAndTheNextUpdateEmptiesTheSeries)
{
    installPair();
    startApplication();
    ASSERT_EQ (openPair(), "");
    world->advanceBy (0.1);
    // Fills the series with stamps of the first epoch, so that the emptiness checked after a
    // restart means something.
    call ([this] { manager->updateDeviceClockSeries(); });
    const auto before = manager->currentEpoch();
    ASSERT_GT (manager->deviceClockSeries().side (Side::input).arrivals.size(), 0u);

    struct Case
    {
        bool input;
    };
    for (const auto c : { Case { true }, Case { false } })
    {
        // The pair poller updates the series too, whenever the message thread is free: the
        // checks below hold whichever update came first after the restart.
        call ([this] { manager->setClockHistorySeconds (30); });
        // Taken anew in each round, because the generation moved in the round before. The instance
        // id is compared with the very first epoch, as it must survive both restarts.
        const auto previous = manager->currentEpoch();
        // Read before the restart, so a counter sample that is older than this must belong to the
        // previous epoch.
        const auto restartNs = Wizard::monotonicNowNs();
        world->restartStream (c.input ? in.uid : out.uid);
        Testing::flushMessages(); // the restart starts the callback again on the message thread
        const auto now = manager->currentEpoch();
        EXPECT_GT (now.generation, previous.generation);
        // The second epoch belongs to the input stream and the main epoch to the output stream. A
        // restart moves the one that belongs to it and leaves the other alone, while the
        // generation rises in both cases.
        EXPECT_EQ (now.secondEpoch > previous.secondEpoch, c.input);
        EXPECT_EQ (now.mainEpoch > previous.mainEpoch, ! c.input);
        EXPECT_EQ (now.instanceId, before.instanceId);

        call ([this] { manager->updateDeviceClockSeries(); });
        const auto& series = manager->deviceClockSeries();
        EXPECT_TRUE (series.isFor (now));
        EXPECT_EQ (series.historySeconds(), 10.0) << "a reset returns the history to 10 s";
        ASSERT_FALSE (series.counterLog().empty());
        for (const auto& sample : series.counterLog())
            EXPECT_GE (sample.timeNs, restartNs) << "the counters of the old epoch are gone";
        // World time has not been advanced since the restart, so no new block can have stamped and
        // both sides must be empty.
        for (const auto side : { Side::input, Side::output })
            EXPECT_TRUE (series.side (side).arrivals.empty()) << "the stamps of the old epoch are gone";
        world->advanceBy (0.1);
        call ([this] { manager->updateDeviceClockSeries(); });
        EXPECT_EQ (series.side (c.input ? Side::input : Side::output).arrivals.front().position, 0)
            << "the restarted side counts from its new start";
    }
}

TEST_F (PairOpenTest, ThePollerDrainsBothRingsInPacedTime)
{
    // Paced time runs on by itself, so this test neither advances the world nor updates the
    // series; what arrives was brought in by the poller.
    installPair (Platform::Audio::SimulatedTime::paced);
    startApplication();
    ASSERT_EQ (openPair(), "");

    const auto drained = [this] {
        return onMessageThread ([this] {
            const auto& series = manager->deviceClockSeries();
            return series.side (Side::input).hasDeviceClock && series.side (Side::output).hasDeviceClock
                   && series.counterLog().size() > 3;
        });
    };
    EXPECT_TRUE (Testing::waitUntil (drained, 60000));
    const auto counters = onMessageThread ([this] { return manager->streamOffsets (manager->currentEpoch(), 0); });
    EXPECT_TRUE (counters.countersSettled);
    EXPECT_EQ (counters.periodIn, 512);
    EXPECT_EQ (counters.periodOut, 512);
    EXPECT_EQ (counters.xrunsIn, 0);
    EXPECT_TRUE (counters.xrunsOutKnown);
}
} // namespace
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard
{
namespace
{
using PairClockTest = PairOpenTest;

TEST_F (PairClockTest, AnInputThatRuns100PpmFastShowsInTheVerdictAndARestartMovesTheEpoch)
{
    // 100 ppm fast is a ratio of 1 + 100 / 1000000 = 1.0001. The tolerance of 1e-7 below allows an
    // error of 0.1 ppm.
    in.driftPpm = 100;
    installPair (Platform::Audio::SimulatedTime::paced);
    startApplication();
    const auto before = monotonicNowNs();
    EXPECT_FALSE (onMessageThread ([this] { return manager->clockVerdictNow (manager->currentEpoch(), 0); }).has_value());
    EXPECT_STREQ (manager->lastClockVerdictReason(), "not_a_pair");
    ASSERT_EQ (openPair(), "");
    // Kept for the rest of the test: verdicts are asked for by epoch, and this same value must be
    // turned down once the input has restarted.
    const auto epoch = manager->currentEpoch();

    // Two seconds of blocks on both clocks.
    EXPECT_TRUE (Testing::waitUntil ([&] { return monotonicNowNs() - before > 2'500'000'000; }, 60000));
    const auto verdict = onMessageThread ([&] { return manager->clockVerdictNow (epoch, 0); });
    ASSERT_TRUE (verdict.has_value()) << manager->lastClockVerdictReason();
    EXPECT_NEAR (verdict->rateRatio, 1.0001, 1e-7);
    EXPECT_TRUE (verdict->latencyFrames.has_value());
    EXPECT_TRUE (verdict->inputAllHardware && verdict->outputAllHardware);
    EXPECT_EQ (verdict->stampsLostInput, 0);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int steps = -1;
    const auto whole = onMessageThread ([&] { return manager->clockVerdictForCurrentEpoch (epoch, &steps); });
    ASSERT_TRUE (whole.has_value()) << manager->lastClockVerdictReason();
    EXPECT_EQ (steps, 0);
    EXPECT_NEAR (whole->rateRatio, 1.0001, 1e-7);

    const auto anchor = onMessageThread ([&] { return manager->currentStreamAnchor(); });
    ASSERT_TRUE (anchor.has_value()) << manager->lastClockVerdictReason();
    EXPECT_EQ (anchor->method, "clock");
    EXPECT_EQ (manager->getLastAnchorMethod(), "clock");
    EXPECT_TRUE (anchor->streamOffsetValid);
    EXPECT_TRUE (std::isfinite (anchor->streamOffsetFrames));
    // A pair's anchor has kind 0, whereas an anchor from one device's own cycle has kind 2.
    EXPECT_EQ (anchor->timingKind, 0);
    EXPECT_EQ (anchor->generation, epoch.generation);
    EXPECT_EQ (anchor->overflowDelta, 0);
    EXPECT_GT (anchor->fitPoints, 10);
    EXPECT_TRUE (std::isfinite (anchor->pairOffsetNowFrames));

    world->restartStream (in.uid);
    EXPECT_TRUE (Testing::waitUntil ([&] { return ! (manager->currentEpoch() == epoch); }));
    EXPECT_FALSE (onMessageThread ([&] { return manager->clockVerdictNow (epoch, 0); }).has_value());
    EXPECT_STREQ (manager->lastClockVerdictReason(), "epoch_moved");
}

TEST_F (PairClockTest, OneDeviceAnchorsFromItsLatestCycleAndCountsXrunsWithinAGeneration)
{
    auto device = box ("Box");
    device.inputLatency = 100;
    device.outputLatency = 200;
    install ({ device });
    startApplication();
    // Asking for an anchor also has an effect: the first one in a generation sets the point from
    // which later xruns are counted.
    const auto anchorNow = [this] { return onMessageThread ([this] { return manager->currentStreamAnchor(); }); };
    EXPECT_FALSE (anchorNow().has_value()) << "no device";
    EXPECT_EQ (manager->getLastAnchorMethod(), "none");

    ASSERT_EQ (select ("Box", "Box", 48000), "");
    EXPECT_FALSE (anchorNow().has_value()) << "no cycle yet";
    world->advanceBy (0.1);
    const auto first = anchorNow();
    ASSERT_TRUE (first.has_value());
    EXPECT_EQ (first->method, "clock");
    EXPECT_EQ (first->timingKind, 2);
    // 512 + 100 + 200 = 812 frames.
    EXPECT_NEAR (first->streamOffsetFrames, 512 + 100 + 200, 1e-3) << "one block and both latencies";
    EXPECT_TRUE (first->streamOffsetValid);
    EXPECT_EQ (first->overflowDelta, 0);
    EXPECT_EQ (first->generation, manager->currentEpoch().generation);

    for (int i = 0; i < 3; ++i)
        world->xrun (device.uid, 64);
    world->advanceBy (0.1);
    EXPECT_EQ (anchorNow()->overflowDelta, 3);

    world->restartStream (device.uid);
    Testing::flushMessages();
    // This xrun comes after the restart but before the new generation's first anchor, so it is
    // part of the starting count and the delta stays 0. The three earlier ones came after an
    // anchor and were counted.
    world->xrun (device.uid, 64);
    world->advanceBy (0.1);
    const auto afterRestart = anchorNow();
    ASSERT_TRUE (afterRestart.has_value());
    EXPECT_EQ (afterRestart->overflowDelta, 0) << "a new generation starts from zero";
    EXPECT_GT (afterRestart->generation, first->generation);
}
} // namespace
} // namespace RezovErizo::Wizard
