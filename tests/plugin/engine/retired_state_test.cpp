// Retired processing states: freed only after the audio thread has moved past them, their
// convolver offered to the sink, the rest released on a background thread; and a stress
// run in which the audio thread processes while another thread swaps engines 10,000 times
// (run under AddressSanitizer, this finds any use after free or leak).

#include "routing_test_support.h"

#include "support/message_thread.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using State = RoutingEngineThreadSafe::ProcessingState;

constexpr double kRate = 48000.0;

/** Tells when (and on which thread) the state that owns it was destroyed. */
class DestructionWitness final : public AudioProcessorBase
{
public:
    struct Record
    {
        std::atomic<bool> destroyed { false };
        std::thread::id thread;
    };

    explicit DestructionWitness (std::shared_ptr<Record> r) : record (std::move (r)) {}
    ~DestructionWitness() override
    {
        record->thread = std::this_thread::get_id();
        record->destroyed = true;
    }
    void process (float*, int) noexcept override {}
    void reset() override {}
    juce::String getDescription() const override { return "witness"; }
    juce::String getType() const override { return "witness"; }

private:
    std::shared_ptr<Record> record;
};

NPZConfigLoader gainConfig (float gain)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (gain) });
    return config;
}

class RetiredStateReclamation : public ::testing::Test
{
protected:
    RetiredStateReclamation() { timer.install (engine); }

    /** Publishes a state that carries a witness, then replaces it: the witnessed state is retired. */
    std::shared_ptr<DestructionWitness::Record> retireWitnessedState (RoutingEngineThreadSafe::IrBuildCache* cache = nullptr)
    {
        auto record = std::make_shared<DestructionWitness::Record>();
        EXPECT_TRUE (buildAndPublish (engine, gainConfig (0.5f), 64, kRate, cache));
        engine.liveState.load()->routeChains[0].processors.push_back (std::make_unique<DestructionWitness> (record));
        EXPECT_TRUE (buildAndPublish (engine, gainConfig (0.25f), 64, kRate));
        return record;
    }

    void processOneBlock()
    {
        juce::AudioBuffer<float> buffer (1, 64);
        buffer.clear();
        engine.process (buffer, false, {});
    }

    ManualReclaimTimer timer;
    RoutingEngineThreadSafe engine;
};

TEST_F (RetiredStateReclamation, RetiringANullStateDoesNothing)
{
    engine.retireState (nullptr);
    EXPECT_EQ (timer.pending(), 0u);
}

TEST_F (RetiredStateReclamation, FreesAStateAtTheFirstCheckAfterTheAudioThreadStartedANewCall)
{
    const auto record = retireWitnessedState();
    ASSERT_EQ (timer.pending(), 1u);
    EXPECT_EQ (timer.tick(), 1);
    EXPECT_FALSE (record->destroyed) << "no process call has started since the retirement";
    processOneBlock();
    timer.tick();
    EXPECT_TRUE (record->destroyed);
    EXPECT_EQ (record->thread, std::this_thread::get_id()) << "without a scheduler the check frees it";
    EXPECT_EQ (timer.pending(), 0u);
}

TEST_F (RetiredStateReclamation, WithTheHostStoppedFreesAfterFortyOneChecks)
{
    const auto record = retireWitnessedState();
    int checks = 0;
    while (! record->destroyed && checks < 100)
        checks += timer.tick();
    EXPECT_EQ (checks, RoutingEngineThreadSafe::kReclaimEpochChecks + 1);
}

TEST_F (RetiredStateReclamation, NeverFreesAStateWhileAProcessCallIsUnderWay)
{
    const auto record = retireWitnessedState();
    engine.activeProcessCalls->fetch_add (1); // a call that read the old pointer and has not returned
    engine.processEpoch->fetch_add (1);
    for (int i = 0; i < 200; ++i)
        timer.tick();
    EXPECT_FALSE (record->destroyed);
    engine.activeProcessCalls->fetch_sub (1);
    timer.tick();
    EXPECT_TRUE (record->destroyed);
}

TEST_F (RetiredStateReclamation, HandsTheConvolverToTheSinkAndFreesTheRestOnTheSchedulersThread)
{
    std::vector<std::unique_ptr<IBatchedConvolver>> adopted;
    std::vector<PreparedConvolverFacts> adoptedFacts;
    RoutingEngineThreadSafe::IrBuildCache cache;
    cache.convolverSink = [&] (std::unique_ptr<IBatchedConvolver> convolver, PreparedConvolverFacts facts) {
        adopted.push_back (std::move (convolver));
        adoptedFacts.push_back (facts);
    };
    // The scheduler starts the task after the check has returned, as a launched thread may.
    std::vector<std::function<void()>> scheduled;
    engine.reclaimScheduler = [&scheduled] (std::function<void()> task) {
        scheduled.push_back (std::move (task));
        return true;
    };
    engine.batchedEngineRequested = true;

    const auto record = retireWitnessedState (&cache);
    processOneBlock();
    timer.tick();
    ASSERT_EQ (scheduled.size(), 1u);
    EXPECT_FALSE (record->destroyed) << "the background task holds the last reference";
    std::thread background (std::move (scheduled[0]));
    const auto backgroundId = background.get_id();
    background.join();
    EXPECT_TRUE (record->destroyed);
    EXPECT_EQ (record->thread, backgroundId);

    ASSERT_EQ (adopted.size(), 1u);
    ASSERT_NE (adopted[0], nullptr);
    EXPECT_EQ (adopted[0]->getSlotCount(), 1) << "the convolver lives on in the sink";
    EXPECT_EQ (adoptedFacts[0].blockSize, 64);
    EXPECT_EQ (adoptedFacts[0].sampleRate, kRate);
    EXPECT_EQ (adoptedFacts[0].numChannels, 16);
}

TEST_F (RetiredStateReclamation, FreesTheStateInTheCheckWhenTheSchedulerRefuses)
{
    int offered = 0;
    engine.reclaimScheduler = [&offered] (std::function<void()>) {
        ++offered;
        return false;
    };
    const auto record = retireWitnessedState();
    processOneBlock();
    timer.tick();
    EXPECT_EQ (offered, 1);
    EXPECT_TRUE (record->destroyed);
    EXPECT_EQ (record->thread, std::this_thread::get_id());
}

TEST_F (RetiredStateReclamation, AReplacedBypassGainRecordGoesOnlyOnceTheAudioThreadHasLeftIt)
{
    ASSERT_TRUE (buildAndPublish (engine, gainConfig (0.5f), 64, kRate));
    timer.tick();
    processOneBlock();
    while (timer.tick() > 0) // the state the build replaced, if any
        processOneBlock();

    auto first = std::make_shared<const std::vector<float>> (std::vector<float> { 0.5f });
    const std::weak_ptr<const std::vector<float>> watched = first;
    engine.setEffectiveBypassGains (std::move (first));
    EXPECT_EQ (engine.effectiveBypassGains.load(), watched.lock().get());

    // A call that loaded the record is under way when it is replaced.
    engine.activeProcessCalls->fetch_add (1);
    engine.processEpoch->fetch_add (1);
    engine.setEffectiveBypassGains (std::make_shared<const std::vector<float>> (std::vector<float> { 0.25f }));
    EXPECT_EQ ((*engine.getEffectiveBypassGains())[0], 0.25f);
    for (int i = 0; i < 100; ++i)
        timer.tick();
    EXPECT_FALSE (watched.expired()) << "freed under a running call";

    engine.activeProcessCalls->fetch_sub (1);
    processOneBlock();
    timer.tick();
    EXPECT_TRUE (watched.expired());

    engine.setEffectiveBypassGains (nullptr);
    EXPECT_EQ (engine.effectiveBypassGains.load(), nullptr);
}

struct LoadCase
{
    const char* name;
    bool immediateChecks; // check again as soon as the message thread is free, not every 50 ms
};

class RetiredStateReclamationUnderLoad : public ::testing::TestWithParam<LoadCase>
{
};

TEST_P (RetiredStateReclamationUnderLoad, TenThousandSwapsWhileTheAudioThreadProcesses)
{
    constexpr int kSwaps = 10000;
    constexpr int kBlock = 2048;
    constexpr int kChannels = 16;
    RoutingEngineThreadSafe engine; // checks run on the real message thread
    engine.batchedEngineRequested = true;
    if (GetParam().immediateChecks)
        engine.reclaimTimer = [] (int, std::function<void()> task) { juce::MessageManager::callAsync (std::move (task)); };

    std::atomic<int> backgroundTasks { 0 };
    engine.reclaimScheduler = [&backgroundTasks] (std::function<void()> task) {
        backgroundTasks.fetch_add (1);
        std::thread ([task = std::move (task), &backgroundTasks]() mutable {
            task();
            task = nullptr;
            backgroundTasks.fetch_sub (1);
        }).detach();
        return true;
    };
    std::atomic<int> reclaimed { 0 };
    RoutingEngineThreadSafe::IrBuildCache cache;
    cache.convolverSink = [&reclaimed] (std::unique_ptr<IBatchedConvolver>, PreparedConvolverFacts) { reclaimed.fetch_add (1); };

    // Long blocks of many channels, so that a block takes long enough to overlap the swaps.
    const auto quiet = gainConfig (0.5f);
    const auto loud = gainConfig (2.0f);
    ASSERT_TRUE (buildAndPublish (engine, quiet, kBlock, kRate, &cache));

    std::atomic<bool> stop { false };
    std::atomic<int> tornBlocks { 0 };
    std::atomic<long> blocks { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (kChannels, kBlock);
        while (! stop.load())
        {
            for (int c = 0; c < kChannels; ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.25f, kBlock);
            engine.process (buffer, false, {});
            // Every block comes from one whole state: all 0.5 x or all 2 x the input.
            const float first = buffer.getSample (0, 0);
            bool whole = first == 0.125f || first == 0.5f;
            for (int i = 1; i < kBlock; ++i)
                whole = whole && buffer.getSample (0, i) == first;
            if (! whole)
                tornBlocks.fetch_add (1);
            blocks.fetch_add (1);
        }
    });

    for (int i = 0; i < kSwaps; ++i)
        ASSERT_TRUE (buildAndPublish (engine, i % 2 == 0 ? loud : quiet, kBlock, kRate, &cache));

    // Let the audio thread meet the last state before it stops.
    const long seen = blocks.load();
    EXPECT_TRUE (waitUntil ([&] { return blocks.load() > seen + 2; }));
    stop = true;
    audio.join();

    EXPECT_TRUE (waitUntil ([&] { return reclaimed.load() == kSwaps && backgroundTasks.load() == 0; }, 60000))
        << reclaimed.load() << " of " << kSwaps << " retired states reclaimed";
    EXPECT_EQ (tornBlocks.load(), 0);
    flushMessages();
}

INSTANTIATE_TEST_SUITE_P (ChecksOnTheMessageThread, RetiredStateReclamationUnderLoad,
                          ::testing::Values (LoadCase { "EveryFiftyMilliseconds", false }, LoadCase { "Immediately", true }),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
