// Whole processor lifecycles with work in flight: a hundred create, prepare, load, process
// and destroy cycles (destroyed on the message thread and on a host thread, some while an
// asynchronous load still runs), the bounded wait for counted workers, a worker that
// outlives that wait, the engine preferences on disk afterwards and the downloads of the
// process cancelled. Run under AddressSanitizer by the test build and under
// ThreadSanitizer by tools/test.sh --tsan.

#include "processor_test_support.h"

#include "plugin/calibration/calibration_download_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace RezovErizo::Testing
{
namespace
{
constexpr int kBlock = 256;
constexpr double kRate = 48000.0;
constexpr int kCycles = 100;
constexpr int kBlocksPerCycle = 8;

using Clock = std::chrono::steady_clock;

std::int64_t elapsedMs (Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - since).count();
}

/** Starts a counted worker the way the routing engine does for its reclaim tasks. */
bool launchCountedWorker (RezovErizoProcessor& processor, std::function<void()> task)
{
    return processor.engine.reclaimScheduler != nullptr && processor.engine.reclaimScheduler (std::move (task));
}

ChannelVariant variantOfCycle (int cycle)
{
    constexpr ChannelVariant variants[] = { ChannelVariant::plain, ChannelVariant::io16, ChannelVariant::plain, ChannelVariant::io32 };
    return variants[cycle % 4];
}

//==============================================================================
TEST (ProcessorLifecycle, AHundredCyclesOfCreateLoadProcessAndDestroy)
{
    for (int cycle = 0; cycle < kCycles; ++cycle)
    {
        SCOPED_TRACE (cycle);
        auto* processor = new RezovErizoProcessor (variantOfCycle (cycle));
        settleStartupAutoLoad (*processor);
        processor->prepareToPlay (kRate, kBlock);

        const bool synchronous = cycle % 2 == 0;
        auto alive = std::make_shared<std::atomic<bool>> (true);
        auto lateCompletion = std::make_shared<std::atomic<bool>> (false);
        if (synchronous)
        {
            ASSERT_TRUE (processor->runCalibrationLoad (gainDelayCalibration()).wasOk());
            ASSERT_NE (processor->engine.liveState.load(), nullptr);
        }
        else
        {
            runOnMessageThread ([&] {
                processor->beginNpzLoadFromFile (
                    gainDelayCalibration(), {}, {},
                    [alive, lateCompletion] (juce::Result) {
                        if (! alive->load())
                            lateCompletion->store (true);
                    },
                    false, true);
            });
        }

        const int channels = std::max (processor->getTotalNumInputChannels(), processor->getTotalNumOutputChannels());
        for (int b = 0; b < kBlocksPerCycle; ++b)
        {
            auto buffer = noiseBuffer (channels, kBlock, (unsigned) (cycle * kBlocksPerCycle + b));
            runBlock (*processor, buffer);
        }
        if (synchronous)
            EXPECT_EQ (processor->getBlockStatus(), RezovErizoProcessor::BlockStatus::Processing);

        // Hosts destroy plug-ins on the message thread or on a thread of their own; an
        // asynchronous load may still run either way.
        if (cycle % 4 < 2)
            runOnMessageThread ([processor, alive] {
                delete processor;
                alive->store (false);
            });
        else
        {
            delete processor;
            alive->store (false);
        }
        flushMessages();
        EXPECT_FALSE (lateCompletion->load()) << "no completion reaches a destroyed processor";
    }
}

TEST (ProcessorLifecycle, TheWaitForWorkersEndsAsSoonAsTheLastOneEnds)
{
    auto* processor = new RezovErizoProcessor (ChannelVariant::plain);
    settleStartupAutoLoad (*processor);
    auto release = std::make_shared<juce::WaitableEvent>();
    ASSERT_TRUE (launchCountedWorker (*processor, [release] { release->wait (-1); }));
    ASSERT_EQ (processor->getInFlightWorkers(), 1);

    std::thread releaser ([release] {
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        release->signal();
    });
    const auto start = Clock::now();
    delete processor;
    const auto took = elapsedMs (start);
    releaser.join();
    EXPECT_GE (took, 50);
    EXPECT_LT (took, 5000) << "well before the ten-second bound";
}

TEST (ProcessorLifecycle, AWorkerThatHangsEndsTheWaitAtItsBoundAndLaterTouchesNothingFreed)
{
    auto* processor = new RezovErizoProcessor (ChannelVariant::plain);
    settleStartupAutoLoad (*processor);
    processor->workerWaitMs = 300;
    auto release = std::make_shared<juce::WaitableEvent>();
    auto finished = std::make_shared<std::atomic<bool>> (false);
    ASSERT_TRUE (launchCountedWorker (*processor, [release, finished] {
        release->wait (-1);
        finished->store (true);
    }));
    const auto count = processor->watchInFlightCount();

    const auto start = Clock::now();
    delete processor;
    const auto took = elapsedMs (start);
    EXPECT_GE (took, 290);
    EXPECT_LT (took, 5000);
    EXPECT_FALSE (count.expired()) << "the hanging worker still holds the count";

    // The worker ends after the processor is gone and counts itself down into its own block.
    release->signal();
    EXPECT_TRUE (waitUntil ([&] { return finished->load() && count.expired(); }));
}

TEST (ProcessorLifecycle, NoWorkerStartsOnceTeardownHasBegun)
{
    auto processor = makeProcessor (ChannelVariant::plain);
    processor->shuttingDown.store (true);
    std::atomic<bool> ran { false };
    EXPECT_FALSE (launchCountedWorker (*processor, [&ran] { ran.store (true); }));
    EXPECT_EQ (processor->getInFlightWorkers(), 0);
    EXPECT_FALSE (ran.load());
}

TEST (ProcessorLifecycle, EnginePreferencesChangedJustBeforeTeardownAreOnDiskAfterwards)
{
    auto* processor = new RezovErizoProcessor (ChannelVariant::plain);
    settleStartupAutoLoad (*processor);
    const auto file = processor->enginePrefs.getFile();
    file.deleteFile();
    {
        const std::lock_guard<std::mutex> lock (processor->enginePrefs.getLock());
        processor->enginePrefs.setClockKeepAliveLocally (true);
    }
    runOnMessageThread ([processor] { delete processor; });

    ASSERT_TRUE (file.existsAsFile());
    const auto parsed = juce::JSON::parse (file);
    EXPECT_TRUE ((bool) parsed.getProperty ("clockKeepAlive", false));
}

TEST (ProcessorLifecycle, TeardownCancelsTheCalibrationDownloadsOfTheWholeProcess)
{
    // A download another instance of this process runs.
    const auto download = CalibrationDownloadRegistry::instance().registerDownload ("other-instance-calibration");
    auto* processor = new RezovErizoProcessor (ChannelVariant::plain);
    settleStartupAutoLoad (*processor);
    runOnMessageThread ([processor] { delete processor; });
    EXPECT_TRUE (download->cancelled.load());
    CalibrationDownloadRegistry::instance().unregisterDownload ("other-instance-calibration", download);
}
} // namespace
} // namespace RezovErizo::Testing
