// Nothing about resident engines happens on the audio thread: while a recall takes a
// resident engine and the engine it replaces becomes resident, while the set evicts and
// while it is released, the blocks the host runs allocate and free nothing.

#include "resident_test_support.h"

#include "support/realtime_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr int kRoutes = 2;
constexpr int kIrSamples = 24000;

class ProcessorResidentRealtime : public ResidentProcessorFixture
{
protected:
    /** Runs blocks on this thread, as the host's audio thread, until work (on a thread of
        its own) has finished and settled holds; returns what the blocks did. */
    RealtimeCounts blocksDuring (const std::function<void()>& work, const std::function<bool()>& settled)
    {
        auto input = noiseBuffer (2, kResidentBlock, 7);
        auto buffer = input;
        juce::MidiBuffer midi;
        std::atomic<bool> done { false };
        std::thread worker ([&] {
            work();
            done.store (true);
        });

        RealtimeCounts total;
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        int blocks = 0;
        bool settledSeen = false;
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            buffer.makeCopyOf (input, true);
            const auto counts = countRealtimeViolations ([&] { processor->processBlock (buffer, midi); });
            total.allocations += counts.allocations;
            total.frees += counts.frees;
            ++blocks;
            if (done.load() && settled() && blocks > 20)
            {
                settledSeen = true;
                break;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        worker.join();
        // Not asked again here: the residency's workers may move the state on after it
        // held once, and the check is that the blocks ran until it did.
        EXPECT_TRUE (settledSeen) << "the work did not settle within 20 s";
        return total;
    }
};

TEST_F (ProcessorResidentRealtime, BlocksAllocateAndFreeNothingWhileResidentEnginesComeAndGo)
{
    const auto files = writeResidentCalibrations (home.home().getChildFile ("resident"), 3, kRoutes, kIrSamples);
    loadAndRetirePrevious (files[0]);
    loadAndRetirePrevious (files[1]);
    ASSERT_EQ (processor->core().residency.residentEngines.size(), 1u);

    const auto residentsAre = [this] (std::vector<juce::String> uuids) {
        return [this, uuids] {
            std::vector<juce::String> now;
            for (const auto& key : processor->core().residency.residentEngines.keys())
                now.push_back (key.uuid);
            return now == uuids && processor->core().getInFlightWorkers() == 0;
        };
    };

    // A recall takes calibration 0's resident engine; calibration 1's becomes resident.
    auto recalled = blocksDuring (
        [&] {
            RoutingEngineThreadSafe::IrBuildCache cache;
            processor->core().residency.takeResidentEngineForRecall (residentUuid (0), cache, 0);
            EXPECT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[0], nullptr, {}, &cache, true).wasOk());
            EXPECT_TRUE (cache.offeredConvolverUsed);
        },
        residentsAre ({ residentUuid (1) }));
    EXPECT_EQ (recalled.allocations, 0);
    EXPECT_EQ (recalled.frees, 0);

    // With a capacity of one, the next retired engine evicts (and releases) the resident.
    processor->core().residency.residentEngines.setCapacity (1);
    auto evicted = blocksDuring ([&] { EXPECT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[2], nullptr, {}, nullptr, true).wasOk()); },
                                 residentsAre ({ residentUuid (0) }));
    EXPECT_EQ (evicted.allocations, 0);
    EXPECT_EQ (evicted.frees, 0);

    // Turning keepInMemory off releases every resident engine.
    auto released = blocksDuring ([&] { setKeepInMemory (false); }, residentsAre ({}));
    EXPECT_EQ (released.allocations, 0);
    EXPECT_EQ (released.frees, 0);
    EXPECT_TRUE (pumpUntil ([&] { return counts->alive.load() == 1; }));
}
} // namespace
