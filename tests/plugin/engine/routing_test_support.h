/*
 * Builds small routing configurations, runs test signals through a RoutingEngineThreadSafe and
 * replaces its convolver and timer with ones the test drives by hand. A test fills an
 * NPZConfigLoader with addRoute, passes it to buildAndPublish, then hands channel signals to
 * runEngine, which returns the processed copies. FakeConvolver keeps the last block pushed to a
 * feed and does its arithmetic only when a slot is read. ManualReclaimTimer holds the engine's
 * delayed tasks until tick, so reclaiming happens at a moment the test picks.
 */
#pragma once

#include "plugin/calibration/npz_config_loader.h"
#include "plugin/engine/batched_convolver.h"
#include "plugin/engine/processing_state.h"
#include "plugin/engine/routing_engine_thread_safe.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace RezovErizo::Testing
{
inline ProcessorSpec step (const char* type, ProcessorSpec::Params params, const char* unit = "")
{
    ProcessorSpec s;
    s.type = type;
    s.params = std::move (params);
    s.unit = unit;
    return s;
}

inline ProcessorSpec gainStep (float factor) { return step (ProcessorSpec::gainType, factor); }
inline ProcessorSpec delaySamplesStep (float samples) { return step (ProcessorSpec::delayType, samples, ProcessorSpec::samplesUnit); }
inline ProcessorSpec irStep (std::vector<float> taps) { return step (ProcessorSpec::irType, std::move (taps)); }

/** Adds a route as the parser does, keeping the first routed output of the input. */
inline void addRoute (NPZConfigLoader& config, int input, int output, ProcessorChain chain)
{
    // The lookup creates the input's entry on its first route; later routes of the same input land
    // in the same entry, and a second route to the same output replaces the first chain.
    auto& channel = config.inputs[input];
    channel.routes[output] = std::move (chain);
    // A negative firstOutput counts as not set yet. The order of the calls decides, not the
    // channel number: adding output 5 and then output 2 leaves 5. A route with a negative output
    // is stored but never becomes the first.
    if (channel.firstOutput < 0 && output >= 0)
        channel.firstOutput = output;
}

/** A configuration at 48 kHz with the given routes, no latency budget. */
inline NPZConfigLoader configAt48k()
{
    NPZConfigLoader config;
    config.fs = 48000.0f;
    config.pdcMs = 10.0f;
    return config;
}

/** The caller's channel count: 1 + the highest routed channel, at least 16. */
inline int channelsFor (const NPZConfigLoader& config)
{
    // Starting at -1 makes a configuration without routes come to 0 channels, so the minimum
    // applies. An input counts only if it has a route, since the maximum is taken inside the inner
    // loop. A single route from input 2 to output 19 gives a highest of 19 and so 20 channels.
    int highest = -1;
    for (const auto& [input, channel] : config.inputs)
        for (const auto& [output, chain] : channel.routes)
            highest = std::max ({ highest, input, output });
    return std::max (RoutingEngineThreadSafe::kMinChannels, highest + 1);
}

/** Timer tasks collected instead of run by the message loop; tick runs those due. */
class ManualReclaimTimer
{
public:
    void install (RoutingEngineThreadSafe& engine)
    {
        // The requested delay is dropped, because tick decides when a task is due. The engine's
        // callback captures this object by pointer, so the object must stay in place and outlive
        // the engine's last use of the callback.
        engine.reclaimTimer = [this] (int, std::function<void()> task) { tasks.push_back (std::move (task)); };
    }

    /** Runs the tasks queued before the call (one round of checks); the number run. */
    int tick()
    {
        // The queue is moved out before anything runs, so a task that schedules itself again lands
        // in the emptied queue and waits for the next tick. Running from the live queue would let
        // push_back invalidate the iterators of the loop.
        auto due = std::move (tasks);
        // A moved-from container has no guaranteed content, so it is emptied explicitly.
        tasks.clear();
        for (auto& task : due)
            task();
        return static_cast<int> (due.size());
    }

    std::size_t pending() const { return tasks.size(); }

private:
    std::deque<std::function<void()>> tasks;
};

/** Builds and publishes; false (with the failure text in the engine) when the build fails. */
inline bool buildAndPublish (RoutingEngineThreadSafe& engine, const NPZConfigLoader& config, int blockSize, double rate,
                             RoutingEngineThreadSafe::IrBuildCache* cache = nullptr)
{
    // The channel count comes from the configuration's own routes. A failed build returns here,
    // before publishPendingState is reached.
    if (! engine.buildProcessingState (config, blockSize, channelsFor (config), cache, rate))
        return false;
    return engine.publishPendingState();
}

/** Channel signals, one vector per channel. */
using Signals = std::vector<std::vector<float>>;

inline Signals silence (int channels, std::size_t length)
{
    return Signals (static_cast<std::size_t> (channels), std::vector<float> (length, 0.0f));
}

inline std::vector<float> sine (std::size_t length, double frequency, double rate, float amplitude = 0.5f)
{
    std::vector<float> s (length);
    // The phase is computed afresh from the index in double precision, so rounding does not pile
    // up over long signals. At 1000 Hz and a rate of 48000 a period is 48 samples, and sample 12
    // is the positive peak, equal to the amplitude.
    for (std::size_t i = 0; i < length; ++i)
        s[i] = amplitude * static_cast<float> (std::sin (2.0 * M_PI * frequency * double (i) / rate));
    return s;
}

/** Runs the signals through the engine in host blocks of hostBlock (the last shorter);
    before each block, beforeBlock (if set) is called with the block's first sample. */
inline Signals runEngine (RoutingEngineThreadSafe& engine, Signals signals, int hostBlock,
                          const std::function<void (std::size_t)>& beforeBlock = {})
{
    const int channels = static_cast<int> (signals.size());
    // The first channel sets the length for all, so every other channel must hold at least as many
    // samples.
    const std::size_t length = channels > 0 ? signals[0].size() : 0;
    juce::AudioBuffer<float> buffer (channels, hostBlock);
    for (std::size_t start = 0; start < length; start += static_cast<std::size_t> (hostBlock))
    {
        // A signal of 1000 samples with a hostBlock of 512 runs as blocks of 512 and 488.
        const int n = static_cast<int> (std::min (length - start, static_cast<std::size_t> (hostBlock)));
        if (beforeBlock)
            beforeBlock (start);
        // The last argument keeps the existing allocation when the final block is shorter. Old
        // content is neither kept nor cleared, which is fine because the next loop writes all n
        // samples of every channel.
        buffer.setSize (channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom (c, 0, signals[static_cast<std::size_t> (c)].data() + start, n);
        // The engine works in place: the buffer holds the inputs before the call and the outputs
        // after it. The outputs then replace the same stretch of signals, which is the function's
        // own copy, so the caller's vectors keep their input.
        engine.process (buffer, false, {});
        for (int c = 0; c < channels; ++c)
            std::copy_n (buffer.getReadPointer (c), n, signals[static_cast<std::size_t> (c)].data() + start);
    }
    return signals;
}

/** A batched convolver whose shape and answers the test chooses; each slot passes its
    feed through multiplied by its slot gain, and gives silence in a failed batch. */
class FakeConvolver final : public IBatchedConvolver
{
public:
    struct Shape
    {
        int slots = 0;
        std::vector<int> slotFeed;   // per slot; identity when empty
        int taps = -1;               // -1: one per slot
        bool accelerated = false;
        bool dormant = false;
        bool everyFeed = false;
        bool watchdogTripped = false;
        bool prepareResult = true;
        const char* statusText = "";
        float slotGain = 1.0f;
        int latency = 0;
        double tailSeconds = 0.0;

        static Shape withSlots (int count)
        {
            Shape shape;
            shape.slots = count;
            return shape;
        }
    };

    // The feeds exist from construction, so a fake that is never prepared can still be pushed to
    // and read. Each holds 4096 samples, the longest block a test may push or read.
    explicit FakeConvolver (Shape s) : shape (std::move (s))
    {
        feeds = std::vector<std::vector<float>> (static_cast<std::size_t> (getFeedCount()), std::vector<float> (4096, 0.0f));
    }

    std::atomic<bool> failBatches { false };
    std::atomic<int> reusedMarks { 0 };
    std::atomic<int> batches { 0 };
    // A counter owned by the test, raised when this fake is destroyed; it shows when the engine
    // lets go of the convolver and must outlive it.
    std::atomic<int>* destroyed = nullptr;
    int registered = 0;
    int prepareCalls = 0;
    std::vector<RouteDescriptor> descriptors;          // as registered
    std::vector<std::vector<float>> registeredSamples; // as registered (empty for none)

    ~FakeConvolver() override
    {
        if (destroyed != nullptr)
            destroyed->fetch_add (1);
    }

    // Records the route for later inspection, copying the samples. The returned index counts
    // registrations from 0, so it equals the slot number when the shape began with no slots. The
    // feeds do not grow here but in prepare.
    int registerRoute (const std::vector<float>* samples, int, const RouteDescriptor& descriptor, double) override
    {
        descriptors.push_back (descriptor);
        registeredSamples.push_back (samples != nullptr ? *samples : std::vector<float> {});
        ++shape.slots;
        return registered++;
    }
    bool prepare (int, double, const ConvolverOptions*) override
    {
        ++prepareCalls;
        // Registrations since construction may have raised the feed count, so the feeds are made
        // anew, which also silences what was pushed before. This happens even when prepareResult
        // reports failure.
        feeds = std::vector<std::vector<float>> (static_cast<std::size_t> (getFeedCount()), std::vector<float> (4096, 0.0f));
        return shape.prepareResult;
    }
    int getFeedCount() const override
    {
        if (shape.slotFeed.empty())
            return shape.slots;
        // Feeds are numbered from 0, so the count is the highest number plus one: slotFeed { 0, 0,
        // 2 } gives 3 feeds, although no slot reads feed 1.
        return shape.slotFeed.empty() ? 0 : *std::max_element (shape.slotFeed.begin(), shape.slotFeed.end()) + 1;
    }
    int getSlotFeed (int slot) const override
    {
        if (slot < 0 || slot >= shape.slots)
            return -1;
        return shape.slotFeed.empty() ? slot : shape.slotFeed[static_cast<std::size_t> (slot)];
    }
    void pushFeed (int feed, const float* samples, int count) noexcept override
    {
        if (feed >= 0 && feed < static_cast<int> (feeds.size()))
        {
            // Each push overwrites the start of the feed, so a slot sees only the latest block and
            // there is no history between blocks.
            std::copy_n (samples, count, feeds[static_cast<std::size_t> (feed)].data());
            ++pushCount[static_cast<std::size_t> (feed)];
        }
    }

    /** Pushes per feed so far. */
    std::vector<int> pushCount = std::vector<int> (64, 0);
    bool processBatch (int, bool) noexcept override
    {
        // Failed batches are counted too. Nothing is computed here; readSlot applies the gain.
        batches.fetch_add (1);
        return ! failBatches.load();
    }
    void readSlot (int slot, float* destination, int count) noexcept override
    {
        // The failure flag is looked at again on reading, so setting it between the batch and the
        // read also gives silence. A slot out of range takes the same path through feed -1.
        const int feed = failBatches.load() ? -1 : getSlotFeed (slot);
        for (int i = 0; i < count; ++i)
            destination[i] = feed >= 0 ? feeds[static_cast<std::size_t> (feed)][static_cast<std::size_t> (i)] * shape.slotGain : 0.0f;
    }
    int getTapCount() const override { return shape.taps < 0 ? shape.slots : shape.taps; }
    // Tap and slot numbers are the same where both exist. With 4 slots and taps set to 2, slots 2
    // and 3 have no tap and answer -1.
    int getSlotTap (int slot) const override { return slot >= 0 && slot < getTapCount() ? slot : -1; }
    int getTapSlot (int tap) const override { return tap >= 0 && tap < getTapCount() ? tap : -1; }
    void readTap (int tap, float* destination, int count) noexcept override { readSlot (tap, destination, count); }
    int getLatencySamples() const override { return shape.latency; }
    bool isAccelerated() const override { return shape.accelerated; }
    double getSlotTailSeconds (int) const override { return shape.tailSeconds; }
    bool wantsEveryFeed() const noexcept override { return shape.everyFeed; }
    int takeMissCount() noexcept override { return 0; }
    const char* getStatusText() const override { return shape.statusText; }
    bool fillEngineStatus (EngineStatus& status) override
    {
        // Only this field is written; the others keep what the caller put there.
        status.watchdogTripped = shape.watchdogTripped;
        return true;
    }
    ConvolverMemoryUsage getPreparedFigures() const override { return { 1000, 2000, false }; }
    PreparedConvolverFacts getDeviceReport() const override { return {}; }
    bool queryDeviceHealth (DeviceMemoryFacts&) override { return false; }
    void setDormant (bool d) override { shape.dormant = d; }
    bool isDormant() const override { return shape.dormant; }
    void setDeviceOption (bool) override {}
    void markReused() noexcept override { reusedMarks.fetch_add (1); }
    int getSlotCount() const override { return shape.slots; }
    void adoptPreparedIrSet (std::shared_ptr<const PreparedIrSet>) override {}
    void contributePreparedIr (PreparedIrSet&) const override {}
    void setShareSpectra (bool) override {}

    // Public so that a test can change the answers while the engine holds the fake. A change that
    // raises the feed count takes effect on the stored feeds only at the next prepare.
    Shape shape;

private:
    std::vector<std::vector<float>> feeds;
};

/** The facts of a CPU state built at this shape. */
inline PreparedConvolverFacts cpuFacts (double rate, int blockSize, int channels)
{
    PreparedConvolverFacts facts;
    facts.sampleRate = rate;
    facts.blockSize = blockSize;
    facts.numChannels = channels;
    facts.hybridMode = HybridMode::twoStageHead;
    facts.device = RoutingEngineThreadSafe::kDefaultDevice;
    return facts;
}
} // namespace RezovErizo::Testing
