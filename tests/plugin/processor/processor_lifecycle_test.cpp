// Whole processor lifecycles with work in flight: a hundred create, prepare, load, process
// and destroy cycles (destroyed on the message thread and on a host thread, some while an
// asynchronous load still runs), the bounded wait for counted workers, a worker that
// outlives that wait, the engine preferences on disk afterwards and the downloads of the
// process cancelled. Run under AddressSanitizer by the test build and under
// ThreadSanitizer by tools/test.sh --tsan.

#include "processor_test_support.h"
#include "resident_test_support.h"
#include "snapshot_recall_test_support.h"

#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/residency/resident_engine_set.h"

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
    return processor.core().calibration.engine.reclaimScheduler != nullptr && processor.core().calibration.engine.reclaimScheduler (std::move (task));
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
            ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
            ASSERT_NE (processor->core().calibration.engine.liveState.load(), nullptr);
        }
        else
        {
            runOnMessageThread ([&] {
                processor->core().loadFlow.beginNpzLoadFromFile (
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
        {
            EXPECT_EQ (processor->core().audioPath.getBlockStatus(), ProcessorCore::BlockStatus::Processing);
        }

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
    ASSERT_EQ (processor->core().getInFlightWorkers(), 1);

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
    processor->core().workerWaitMs = 300;
    auto release = std::make_shared<juce::WaitableEvent>();
    auto finished = std::make_shared<std::atomic<bool>> (false);
    ASSERT_TRUE (launchCountedWorker (*processor, [release, finished] {
        release->wait (-1);
        finished->store (true);
    }));
    const auto count = std::weak_ptr<WorkerAccounting::InFlightCount> (processor->core().workers.countBlock());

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

/** A resident engine whose destruction takes a while, as a GPU engine's can. */
class SlowToDestroyEngine final : public ResidentEngineSet::Engine
{
public:
    explicit SlowToDestroyEngine (std::shared_ptr<std::atomic<int>> destroyedCount) : destroyed (std::move (destroyedCount)) {}
    ~SlowToDestroyEngine() override
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (600));
        ++*destroyed;
    }
    void setParked (bool) override {}
    void setLive (bool) override {}
    bool deviceResidency (DeviceMemoryFacts&) override { return false; }
    PreparedConvolverFacts facts() const override { return {}; }

private:
    std::shared_ptr<std::atomic<int>> destroyed;
};

TEST (ProcessorLifecycle, WorkOutlivingTheBoundedWaitFinishesOnTheCoreIntoNothing)
{
    // Two large calibrations (16 routes of 480,000 taps) whose loads and builds take far
    // longer than the shortened wait.
    TempHome home;
    const auto files = writeResidentCalibrations (home.home().getChildFile ("large"), 2, 16, 480000);

    auto* processor = new RezovErizoProcessor (ChannelVariant::plain);
    settleStartupAutoLoad (*processor);
    processor->prepareToPlay (kRate, kBlock);
    auto& core = processor->core();
    core.workerWaitMs = 200;
    const std::weak_ptr<ProcessorCore> watched = core.weak_from_this();

    // A saved session naming the second calibration, restored on its worker.
    juce::ValueTree state (ConfigurationManager::SavedStateKeys::stateType);
    state.setProperty (ConfigurationManager::SavedStateKeys::configPath, files[1].getFullPathName(), nullptr);
    juce::MemoryBlock blob;
    {
        juce::MemoryOutputStream out (blob, false);
        state.writeToStream (out);
    }
    ASSERT_TRUE (putSlot (*processor, 0, recallSlot (files[1], 0.0, -6.0)));

    // The user's load is building its engine (under the engine lock) when the rest starts:
    // the restore, the recall and the engine-mode rebuild then wait for that lock.
    auto completions = std::make_shared<std::atomic<int>> (0);
    auto destroyedEngines = std::make_shared<std::atomic<int>> (0);
    const auto buildsBefore = core.calibration.engine.buildsStarted.load();
    runOnMessageThread ([&] {
        core.loadFlow.beginNpzLoadFromFile (files[0], {}, {}, [completions] (juce::Result) { ++*completions; }, true, true);
    });
    ASSERT_TRUE (waitUntil ([&] { return core.calibration.engine.buildsStarted.load() != buildsBefore; }));
    runOnMessageThread ([&] {
        processor->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
        EXPECT_TRUE (core.recall.snapshotBeginRecallAs (0, false));
        core.engineModes.applyEngineModeRebuild();
        ResidentEngineSet::EngineList engines;
        engines.push_back (std::make_unique<SlowToDestroyEngine> (destroyedEngines));
        core.residency.releaseResidentEnginesTracked (std::move (engines));
    });
    ASSERT_GT (core.getInFlightWorkers(), 0);

    const auto start = Clock::now();
    runOnMessageThread ([processor] { delete processor; });
    EXPECT_LT (elapsedMs (start), 5000) << "the wait is bounded";
    EXPECT_FALSE (watched.expired()) << "the work in flight holds the core";

    // The late work ends on the core, which then goes; nothing reaches the page or the
    // caller, and the slow engine is destroyed by its own release.
    EXPECT_TRUE (waitUntil ([&] {
        flushMessages();
        return watched.expired();
    }, 120000));
    flushMessages();
    EXPECT_EQ (completions->load(), 0);
    EXPECT_EQ (destroyedEngines->load(), 1);
}

TEST (ProcessorLifecycle, NoWorkerStartsOnceTeardownHasBegun)
{
    auto processor = makeProcessor (ChannelVariant::plain);
    processor->core().workers.stop();
    std::atomic<bool> ran { false };
    EXPECT_FALSE (launchCountedWorker (*processor, [&ran] { ran.store (true); }));
    EXPECT_EQ (processor->core().getInFlightWorkers(), 0);
    EXPECT_FALSE (ran.load());
}

TEST (ProcessorLifecycle, EnginePreferencesChangedJustBeforeTeardownAreOnDiskAfterwards)
{
    auto* processor = new RezovErizoProcessor (ChannelVariant::plain);
    settleStartupAutoLoad (*processor);
    const auto file = processor->core().engineModes.enginePrefs.getFile();
    file.deleteFile();
    {
        const std::lock_guard<std::mutex> lock (processor->core().engineModes.enginePrefs.getLock());
        processor->core().engineModes.enginePrefs.setClockKeepAliveLocally (true);
    }
    runOnMessageThread ([processor] { delete processor; });

    ASSERT_TRUE (file.existsAsFile());
    const auto parsed = juce::JSON::parse (file);
    EXPECT_TRUE ((bool) parsed.getProperty ("clockKeepAlive", false));
}

TEST (ProcessorLifecycle, TeardownCancelsItsOwnCalibrationDownloadsOnly)
{
    auto* processor = new RezovErizoProcessor (ChannelVariant::plain);
    settleStartupAutoLoad (*processor);
    auto& registry = CalibrationDownloadRegistry::instance();
    const auto own = registry.registerDownload ("own-calibration", &processor->core());
    // A download another instance of this process runs: it goes on.
    const int otherInstance = 0;
    const auto other = registry.registerDownload ("other-instance-calibration", &otherInstance);
    runOnMessageThread ([processor] { delete processor; });
    EXPECT_TRUE (own->cancelled.load());
    EXPECT_FALSE (other->cancelled.load());
    registry.unregisterDownload ("own-calibration", own);
    registry.unregisterDownload ("other-instance-calibration", other);
}
} // namespace
} // namespace RezovErizo::Testing
