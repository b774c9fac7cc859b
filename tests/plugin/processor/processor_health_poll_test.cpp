// The engine health poll, one tick at a time on the message thread, with its clock seams:
// the engine-apply retry, missed blocks (not counted while the host renders offline, logged
// once per engine state), the engine lines of engine_misses.log byte for byte, the gain-limit
// clamp the host sees, superseded configurations released, the preference flush, and the
// keep-alive and fullscreen guard that only keep their status.

#include "processor_test_support.h"
#include "snapshot_recall_test_support.h"

#include "common/crash/crash_folders.h"
#include "plugin/engine/processing_state.h"
#include "plugin/engine_mode/engine_status_log.h"

#include <gtest/gtest.h>

#include <atomic>

namespace RezovErizo::Testing
{
namespace
{
constexpr int kBlock = 256;
constexpr double kRate = 48000.0;
/** 2026-12-21 12:00:00.250 UTC: a fixed wall clock for the log time stamps. */
constexpr std::int64_t kWallMs = 1797854400250;

juce::File engineLog()
{
    return crashLogsFolder().getChildFile (engineMissLogFileName);
}

// JUCE formats the time in the machine's local zone with its UTC offset, so the expected stamp is
// computed from the same milliseconds; a literal would hold in one zone only.
juce::String stampOf (std::int64_t ms)
{
    return juce::Time (ms).toISO8601 (true);
}

/** Counts the host's parameter notifications of one parameter. */
class ParameterChanges final : public juce::AudioProcessorListener
{
public:
    explicit ParameterChanges (int watchedIndex) : index (watchedIndex) {}
    void audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue) override
    {
        if (parameterIndex == index)
        {
            ++count;
            lastValue.store (newValue);
        }
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    const int index;
    std::atomic<int> count { 0 };
    // Holds the host's normalised 0 to 1 value; -1 lies outside that range and means that no
    // notification has come yet.
    std::atomic<float> lastValue { -1.0f };
};

// Drives the poll by hand: a test puts counts and flags straight into the engine's atomics, runs
// one tick with poll(), then checks the totals, the log file and the number of pushes the page
// recorded.
class EngineHealthPoll : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engineLog().deleteFile();
        processor = makeProcessor (ChannelVariant::plain);
        // Pins the wall clock so that whole log lines can be compared, time stamp included.
        processor->core().healthPoll.healthPollWallClockMs = [] { return kWallMs; };
        runOnMessageThread ([this] { processor->core().attachPage (&page); });
    }

    void TearDown() override
    {
        // The core was given a pointer to the page, so the page is detached, on the message thread
        // as it was attached, before the processor goes.
        runOnMessageThread ([this] { processor->core().attachPage (nullptr); });
        processor.reset();
    }

    void poll()
    {
        runOnMessageThread ([this] { processor->core().healthPoll.pollEngineHealth(); });
    }

    /** Prepared at 48 kHz with the gain/delay calibration live, and the poll that follows
        the swap already run. */
    void runLiveEngine()
    {
        // The host shape has to come first: a calibration loaded without it gets no engine, as the
        // LoadedWithoutHostShapeWaits case shows, and the check for a live state below would fail.
        processor->prepareToPlay (kRate, kBlock);
        ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
        ASSERT_NE (processor->core().calibration.engine.liveState.load(), nullptr);
        flushMessages();
        // Uses up skipNextMissReport, which the load has set. Without this tick the first misses a
        // test stores would be counted but not logged.
        poll();
    }

    void runBlock (bool offline)
    {
        processor->setNonRealtime (offline);
        auto buffer = noiseBuffer (2, kBlock, 3);
        // Qualified because this member function hides the free function of the same name.
        Testing::runBlock (*processor, buffer);
    }

    juce::StringArray logLines() const
    {
        juce::StringArray lines;
        // The file ends its lines with CR LF and the split is at LF, so each string keeps a
        // trailing CR; that is why the lines the tests expect end in \r. A file that does not
        // exist reads as empty text and gives no lines.
        lines.addTokens (engineLog().loadFileAsString(), "\n", {});
        lines.removeEmptyStrings();
        return lines;
    }

    RecordingPageSink page;
    ProcessorPtr processor;
};

//==============================================================================
TEST_F (EngineHealthPoll, AFailedBuildIsRetriedOnAnApplyWorker)
{
    processor->prepareToPlay (kRate, kBlock);
    // The load succeeds although its engine cannot be built: the result speaks for the file, and
    // the failed build shows up as engineRetryPending.
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (unknownStageCalibration()).wasOk());
    flushMessages(); // the change message's own apply has run
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
    ASSERT_TRUE (processor->core().applyChain.engineRetryPending.load());
    processor->core().applyChain.engineFailureWasSlimPayload.store (true);
    const int buildsBefore = processor->core().calibration.engine.buildsStarted.load();

    poll();
    EXPECT_FALSE (processor->core().applyChain.engineRetryPending.load()) << "taken: the worker started";
    EXPECT_FALSE (processor->core().applyChain.engineFailureWasSlimPayload.load());
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
    const int buildsAfterRetry = processor->core().calibration.engine.buildsStarted.load();
    EXPECT_GT (buildsAfterRetry, buildsBefore) << "the apply worker built again";
    // The rebuild met the same calibration and failed again. The next tick must not answer that
    // with another build, or a broken calibration would be rebuilt tick after tick.
    EXPECT_EQ (processor->core().calibration.engine.liveState.load(), nullptr);

    poll();
    EXPECT_EQ (processor->core().calibration.engine.buildsStarted.load(), buildsAfterRetry) << "one failure episode asks for one retry";
}

// One row of the table: load and prepare together decide whether an engine is live, and the last
// two fields are what a tick must leave of the flags the test has set.
struct RetryCase
{
    const char* name;
    bool load;         // a calibration is loaded
    bool prepare;      // the host has prepared (an engine is live when a calibration is loaded)
    bool retryAfter;   // the retry is still pending after the tick
    bool slimAfter;    // engineFailureWasSlimPayload after the tick
};

class EngineHealthPollRetry : public EngineHealthPoll, public ::testing::WithParamInterface<RetryCase>
{
};

TEST_P (EngineHealthPollRetry, ARetryThatStartsNothingWaitsOnlyWhileACalibrationHasNoEngine)
{
    const auto& c = GetParam();
    if (c.prepare)
        processor->prepareToPlay (kRate, kBlock);
    if (c.load)
    {
        ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    }
    flushMessages();
    // Both flags are forced after the setup has settled, so the tick meets the same request in
    // each case. Loaded but unprepared, it keeps both true; with a live engine, or with nothing
    // loaded, it clears both.
    processor->core().applyChain.engineRetryPending.store (true);
    processor->core().applyChain.engineFailureWasSlimPayload.store (true);
    const int buildsBefore = processor->core().calibration.engine.buildsStarted.load();

    poll();
    EXPECT_EQ (processor->core().applyChain.engineRetryPending.load(), c.retryAfter);
    EXPECT_EQ (processor->core().applyChain.engineFailureWasSlimPayload.load(), c.slimAfter);
    EXPECT_EQ (processor->core().calibration.engine.buildsStarted.load(), buildsBefore) << "nothing was built";

    poll();
    EXPECT_EQ (processor->core().applyChain.engineRetryPending.load(), c.retryAfter) << "the same answer at the next tick";
}

INSTANTIATE_TEST_SUITE_P (Cases, EngineHealthPollRetry,
                          ::testing::Values (RetryCase { "LoadedWithoutHostShapeWaits", true, false, true, true },
                                             RetryCase { "LiveEngineEndsTheRetry", true, true, false, false },
                                             RetryCase { "NothingLoadedEndsTheRetry", false, true, false, false }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (EngineHealthPoll, MissesWhileRenderingOfflineAreNeitherCountedNorLogged)
{
    runLiveEngine();
    runBlock (true);
    // Stores what the render side would have left: four misses and the health flag. The tick has
    // to treat them differently, dropping the count but still sending the health notice.
    processor->core().calibration.engine.renderMissCount.store (4);
    processor->core().calibration.engine.renderMissFlag.store (1);
    const auto pushes = page.pushCount();

    poll();
    EXPECT_EQ (processor->core().healthPoll.missTotal.load(), 0);
    EXPECT_EQ (processor->core().calibration.engine.renderMissCount.load(), 0) << "dropped, not kept for later";
    EXPECT_FALSE (engineLog().exists());
    EXPECT_FALSE (processor->core().healthPoll.missLogged.load());
    EXPECT_EQ (page.pushCount(), pushes + 1) << "only the health notice";

    // Back in real time only the new misses count: the total is 2, not 4 + 2 = 6, because the
    // offline tick had already set renderMissCount to 0.
    runBlock (false);
    processor->core().calibration.engine.renderMissCount.store (2);
    poll();
    EXPECT_EQ (processor->core().healthPoll.missTotal.load(), 2);
    EXPECT_EQ (logLines().size(), 1);
}

TEST_F (EngineHealthPoll, TheMissLineIsWrittenOncePerEngineStateAndNotOnTheFirstPollAfterASwap)
{
    runLiveEngine();
    // The first tick takes 2 and writes the line; the second takes 3, brings the total to 5 and
    // writes nothing, so the line keeps saying misses=2 total=2.
    processor->core().calibration.engine.renderMissCount.store (2);
    poll();
    processor->core().calibration.engine.renderMissCount.store (3);
    poll();
    EXPECT_EQ (processor->core().healthPoll.missTotal.load(), 5);
    ASSERT_EQ (logLines().size(), 1) << "once per engine state";
    EXPECT_EQ (engineLog().loadFileAsString(),
               stampOf (kWallMs) + " engine-miss misses=2 total=2 engine=cpu active=cpu device=cpu hybridMode=1 q=0 fs=48000 block=256 reason=-\r\n");

    // A new engine state: its first poll counts without reporting, the next one reports.
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    ASSERT_TRUE (processor->core().healthPoll.skipNextMissReport.load());
    const auto pushes = page.pushCount();
    // Seven misses raise the total from 5 to 12, but neither the log nor the page hears of them,
    // because this is the tick the swap has marked.
    processor->core().calibration.engine.renderMissCount.store (7);
    poll();
    EXPECT_EQ (processor->core().healthPoll.missTotal.load(), 12);
    EXPECT_EQ (logLines().size(), 1);
    EXPECT_EQ (page.pushCount(), pushes);

    processor->core().healthPoll.healthPollWallClockMs = [] { return kWallMs + 1000; };
    // In the line, misses is this tick's own count and total the running sum across engine states:
    // 12 + 1 = 13.
    processor->core().calibration.engine.renderMissCount.store (1);
    poll();
    EXPECT_EQ (processor->core().healthPoll.missTotal.load(), 13);
    const auto lines = logLines();
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[1], stampOf (kWallMs + 1000)
                             + " engine-miss misses=1 total=13 engine=cpu active=cpu device=cpu hybridMode=1 q=0 fs=48000 block=256 reason=-\r");
    EXPECT_EQ (page.pushCount(), pushes + 1);
}

// The skip belongs to the first tick after a swap, not to the first misses after it. If a tick
// without misses left the flag up, the miss below would go unlogged.
TEST_F (EngineHealthPoll, AFirstPollAfterASwapWithoutMissesStillUsesUpTheSkip)
{
    runLiveEngine();
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    poll();
    EXPECT_FALSE (processor->core().healthPoll.skipNextMissReport.load());
    processor->core().calibration.engine.renderMissCount.store (1);
    poll();
    EXPECT_EQ (logLines().size(), 1) << "the second poll after the swap reports";
}

TEST_F (EngineHealthPoll, TheMissLineNamesTheRequestAndTheStatusReason)
{
    runLiveEngine();
    {
        const std::lock_guard<std::mutex> lock (processor->core().engineModes.engineRequestLock);
        processor->core().engineModes.engineRequest.hybridMode = 2;
        processor->core().engineModes.engineRequest.device = "00000000000000ab";
    }
    processor->core().calibration.engine.declineReason = RezovErizo::RoutingEngineThreadSafe::kEngineDeclined;
    // The tick has two lines to write in a fixed order. Only the miss line carries the counts and
    // hybridMode; both take device from the request, while engine and active stay cpu.
    processor->core().calibration.engine.renderMissCount.store (9);
    poll();
    const auto lines = logLines();
    ASSERT_EQ (lines.size(), 2) << "the miss line, then the status line";
    EXPECT_EQ (lines[0], stampOf (kWallMs)
                             + " engine-miss misses=9 total=9 engine=cpu active=cpu device=00000000000000ab hybridMode=2 q=0 fs=48000 block=256 reason=engine_declined\r");
    EXPECT_EQ (lines[1], stampOf (kWallMs) + " engine-status reason=engine_declined engine=cpu active=cpu device=00000000000000ab q=0 fs=48000 block=256\r");
}

//==============================================================================
TEST_F (EngineHealthPoll, StatusChangesAreLoggedAndPushedOnceAndAnEmptyReasonIsOnlyPushed)
{
    runLiveEngine();
    const auto pushes = page.pushCount();
    EXPECT_EQ (processor->core().healthPoll.lastEngineStatus, "");

    // Two ticks see the same reason. The first logs it and pushes it to the page; the second adds
    // neither a line nor a push.
    processor->core().calibration.engine.declineReason = RezovErizo::RoutingEngineThreadSafe::kEngineDeclined;
    poll();
    poll();
    EXPECT_EQ (engineLog().loadFileAsString(),
               stampOf (kWallMs) + " engine-status reason=engine_declined engine=cpu active=cpu device=cpu q=0 fs=48000 block=256\r\n");
    // The kept status is the log line without its time stamp and line end, so the same state gives
    // the same text even as the clock moves on.
    EXPECT_EQ (processor->core().healthPoll.lastEngineStatus, "engine-status reason=engine_declined engine=cpu active=cpu device=cpu q=0 fs=48000 block=256");
    EXPECT_EQ (page.pushCount(), pushes + 1);

    processor->core().calibration.engine.declineReason = nullptr;
    poll();
    EXPECT_EQ (processor->core().healthPoll.lastEngineStatus, "");
    EXPECT_EQ (logLines().size(), 1) << "going back to no reason writes nothing";
    EXPECT_EQ (page.pushCount(), pushes + 2);
}

TEST_F (EngineHealthPoll, AnEngineHealthIsPushedOncePerEngineState)
{
    runLiveEngine();
    const auto pushes = page.pushCount();
    // The flag is raised before each of the two ticks, yet the page hears once. renderMissCount
    // stays 0 here, which is why no line is written.
    processor->core().calibration.engine.renderMissFlag.store (1);
    poll();
    processor->core().calibration.engine.renderMissFlag.store (1);
    poll();
    EXPECT_EQ (page.pushCount(), pushes + 1);
    EXPECT_FALSE (engineLog().exists()) << "a health without misses writes no line";

    // A new engine state allows one more notice, and it comes on the first tick:
    // skipNextMissReport holds back the report of counted misses, not the health notice.
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    processor->core().calibration.engine.renderMissFlag.store (1);
    poll();
    EXPECT_EQ (page.pushCount(), pushes + 2);
}

//==============================================================================
TEST_F (EngineHealthPoll, TheGainLimitClampsTheVolumeParameterAndTheHostSeesIt)
{
    processor->prepareToPlay (kRate, kBlock);
    ParameterChanges changes (processor->core().hostParams.volumeParam->getParameterIndex());
    processor->addListener (&changes);
    setPlainValue (*processor->core().hostParams.volumeParam, 1.5f);
    // Taken after the 1.5 is set, so the notifications of that change are left out and before + 1
    // stands for the clamp alone.
    const int before = changes.count.load();

    runBlock (false);
    poll();
    EXPECT_FLOAT_EQ (processor->core().hostParams.volumeParam->get(), 1.0f);
    EXPECT_EQ (changes.count.load(), before + 1);
    // Listeners receive the normalised value, so the plain gain of 1.0 is converted before the
    // comparison.
    EXPECT_FLOAT_EQ (changes.lastValue.load(), processor->core().hostParams.volumeParam->convertTo0to1 (1.0f));

    // Without the limit the volume stays where the user put it.
    processor->core().controls.gainLimit.store (false);
    setPlainValue (*processor->core().hostParams.volumeParam, 1.5f);
    runBlock (false);
    poll();
    EXPECT_FLOAT_EQ (processor->core().hostParams.volumeParam->get(), 1.5f);
    // The listener is local to this test and the processor lives until TearDown(), so it has to be
    // removed first.
    processor->removeListener (&changes);
}

TEST_F (EngineHealthPoll, SupersededConfigurationsAreReleasedOnTheMessageThread)
{
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    // Held weakly: a shared pointer here would itself keep the first configuration alive, and the
    // last check could not pass.
    const std::weak_ptr<NPZConfigLoader> first = processor->core().calibration.configManager.getCurrentConfiguration();
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (recipeCalibration()).wasOk());
    // With the third load the first configuration has gone from current to previous to retired and
    // the second is now the previous one, so one tick has both places to empty.
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (unknownStageCalibration()).wasOk());
    flushMessages();
    {
        // The block ends before poll(), so the test thread does not hold the mutex while the
        // message thread empties these two members.
        const std::lock_guard<std::mutex> lock (processor->core().calibration.configManager.stateMutex);
        ASSERT_NE (processor->core().calibration.configManager.previousConfiguration, nullptr);
        ASSERT_FALSE (processor->core().calibration.configManager.retiredConfigurations.empty());
    }

    poll();
    const std::lock_guard<std::mutex> lock (processor->core().calibration.configManager.stateMutex);
    EXPECT_EQ (processor->core().calibration.configManager.previousConfiguration, nullptr);
    EXPECT_TRUE (processor->core().calibration.configManager.retiredConfigurations.empty());
    EXPECT_TRUE (first.expired()) << "the poll dropped the last reference";
}

TEST_F (EngineHealthPoll, PreferenceChangesReachTheFileThreeHundredMillisecondsLater)
{
    const auto file = processor->core().engineModes.enginePrefs.getFile();
    file.deleteFile();
    double offsetMs = 0.0;
    // Adds an offset to the real counter, so the tick's clock can jump without a sleep: at 0 the
    // change is younger than 300 ms and stays unwritten, at 400 it is old enough.
    processor->core().healthPoll.healthPollCounterMs = [&offsetMs] { return juce::Time::getMillisecondCounterHiRes() + offsetMs; };
    {
        const std::lock_guard<std::mutex> lock (processor->core().engineModes.enginePrefs.getLock());
        processor->core().engineModes.enginePrefs.setClockKeepAliveLocally (true);
    }

    poll();
    EXPECT_FALSE (file.existsAsFile()) << "too young";
    offsetMs = 400.0;
    poll();
    EXPECT_TRUE (file.existsAsFile());
    // The function refers to offsetMs, a local of this test, and the processor outlives it, so the
    // function is taken out before the test returns.
    processor->core().healthPoll.healthPollCounterMs = nullptr;
}

TEST_F (EngineHealthPoll, ARecallTheHostAskedForStartsOnTheNextTickOnce)
{
    constexpr int kSlot = 5;
    processor->prepareToPlay (kRate, kBlock);
    ASSERT_NE (processor->core().position.snapshotStore, nullptr);
    ASSERT_TRUE (putSlot (*processor, kSlot, recallSlot (gainDelayCalibration(), 0.0, -6.0)));
    runBlock (false); // the audio thread learns the parameters' values
    // The parameter is one above the slot index: slot 5 is asked for with 6. The block that
    // follows sees the change against the values learned by the block before it.
    setPlainValue (*processor->core().hostParams.snapshotParam, (float) (kSlot + 1));
    runBlock (false);
    const int recallsBefore = processor->core().recall.recallSeqCounter.load();

    poll();
    EXPECT_EQ (processor->core().recall.recallSeqCounter.load(), recallsBefore + 1);
    // The recall has to finish first, so that the second tick would be free to start another if
    // the request were still there.
    ASSERT_TRUE (settleRecall (*processor));
    poll();
    EXPECT_EQ (processor->core().recall.recallSeqCounter.load(), recallsBefore + 1) << "taken by the first tick";

    SnapshotEdit clear;
    clear.kind = SnapshotEdit::clear;
    clear.slot = kSlot;
    processor->core().position.snapshotStore->applySlotEdit (clear);
}

//==============================================================================
TEST_F (EngineHealthPoll, TheClockKeepAliveAndTheFullscreenGuardStayInactive)
{
    runLiveEngine();
    {
        const std::lock_guard<std::mutex> lock (processor->core().engineModes.enginePrefs.getLock());
        processor->core().engineModes.enginePrefs.setClockKeepAliveLocally (true);
    }
    // Puts in the values of an active keep-alive and guard. The tick has to bring them back to
    // false, false and 0 although the preference asks for the keep-alive.
    processor->core().healthPoll.clockKeepAliveActive.store (true);
    processor->core().healthPoll.fullscreenGuardGate.store (true);
    processor->core().healthPoll.fullscreenGuardHeld.store (3);
    const auto status = processor->core().healthPoll.lastEngineStatus;

    poll();
    EXPECT_FALSE (processor->core().healthPoll.clockKeepAliveActive.load());
    EXPECT_FALSE (processor->core().healthPoll.fullscreenGuardGate.load());
    EXPECT_EQ (processor->core().healthPoll.fullscreenGuardHeld.load(), 0);
    EXPECT_EQ (processor->core().healthPoll.lastEngineStatus, status);

    processor->core().healthPoll.clockKeepAliveActive.store (true);
    runOnMessageThread ([this] { processor->core().healthPoll.refreshClockKeepAlive(); });
    EXPECT_FALSE (processor->core().healthPoll.clockKeepAliveActive.load());
}

//==============================================================================
TEST (EngineHealthPollTimer, AProcessorMadeOffTheMessageThreadPollsThroughTheMessageLoop)
{
    // The full name is needed because the fixture in this namespace is also called
    // EngineHealthPoll. The switch is static, so it is turned off again right after the
    // construction; otherwise processors made later would poll on their own between the ticks that
    // tests run by hand.
    RezovErizo::EngineHealthPoll::setEngineHealthPollAutoStart (true);
    auto processor = makeProcessor (ChannelVariant::plain); // made on the test thread
    RezovErizo::EngineHealthPoll::setEngineHealthPollAutoStart (false);
    // Off the message thread the poll is started through a message, which has to be delivered
    // before isRunning() can be true.
    flushMessages();
    bool running = false;
    runOnMessageThread ([&] { running = processor->core().healthPoll.isRunning(); });
    EXPECT_TRUE (running);

    processor->core().applyChain.engineRetryPending.store (true); // nothing loaded: the first tick takes it for good
    EXPECT_TRUE (waitUntil ([&] { return ! processor->core().applyChain.engineRetryPending.load(); }, 5000));
}
} // namespace
} // namespace RezovErizo::Testing
