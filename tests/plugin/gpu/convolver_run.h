#pragma once

// Drives any batched convolver as the routing engine does (every feed pushed, one batch,
// every tap read, per block) and collects what reaches each output channel, so that
// convolvers whose taps differ (shared rows, latency) can be compared channel by channel.

#include "platform/gpu_test_device.h"
#include "plugin/engine/batched_convolver.h"
#include "plugin/gpu/registry_id.h"
#include "support/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RezovErizo::Gpu::Testing
{
constexpr double kRate = 48000.0;
/** Agreement asked of convolver outputs, in the signal's units (outputs of order 1). */
constexpr double kTolerance = 1.0e-4;

constexpr int kNoImpulseResponse = -1;    // registered with a null pointer
constexpr int kEmptyImpulseResponse = 0;  // registered with an empty vector

/** Noise in [-0.5, 0.5) times scale. */
inline std::vector<float> noise (std::size_t count, std::uint32_t seed, float scale = 1.0f)
{
    return RezovErizo::Testing::noise (count, seed, 0.5f * scale);
}

/** One route of a case. */
struct RouteShape
{
    int input = 0;
    int output = 0;
    int irLength = 64;         // kNoImpulseResponse, kEmptyImpulseResponse or taps
    bool irFirst = true;       // may share its input's feed
    bool postChain = false;    // keeps a tap of its own
    double irRate = kRate;
};

/** The routes' impulse responses (decaying noise, normalised to about unit energy) and
    their descriptors, kept alive for registration and preparation. */
struct RouteSet
{
    std::vector<RouteShape> shapes;
    std::vector<std::unique_ptr<std::vector<float>>> impulseResponses;
    std::vector<RouteDescriptor> descriptors;

    explicit RouteSet (std::vector<RouteShape> routeShapes)
        : shapes (std::move (routeShapes))
    {
        for (std::size_t r = 0; r < shapes.size(); ++r)
        {
            const auto& shape = shapes[r];
            if (shape.irLength == kNoImpulseResponse)
                impulseResponses.push_back (nullptr);
            else
            {
                const float scale = 2.0f / std::sqrt (static_cast<float> (std::max (1, shape.irLength)));
                impulseResponses.push_back (std::make_unique<std::vector<float>> (
                    noise (static_cast<std::size_t> (shape.irLength), 0x51f15eu + static_cast<std::uint32_t> (r) * 7919u, scale)));
            }

            RouteDescriptor descriptor;
            descriptor.irInput = shape.input;
            descriptor.irOutput = shape.output;
            descriptor.irSpecIndex = static_cast<int> (r);
            descriptor.input = shape.input;
            descriptor.output = shape.output;
            descriptor.irFirst = shape.irFirst;
            descriptor.hasPostChain = shape.postChain || shape.output < 0;
            descriptors.push_back (descriptor);
        }
    }

    void registerWith (IBatchedConvolver& convolver, int conversionMode = 0) const
    {
        for (std::size_t r = 0; r < shapes.size(); ++r)
            convolver.registerRoute (impulseResponses[r].get(), conversionMode, descriptors[r], shapes[r].irRate);
    }

    int inputCount() const
    {
        int count = 0;
        for (const auto& shape : shapes)
            count = std::max (count, shape.input + 1);
        return count;
    }
};

/** How a run feeds the convolver. */
struct RunPlan
{
    int totalSamples = 0;
    std::vector<int> chunks;  // block lengths, repeated; empty: the prepared block size
    int blockSize = 0;
    int resetAtSample = -1;   // markReused before the block that starts here (-1: never)
    bool nonRealtime = true;
};

/** What a run produced: per output channel the samples, and the batches that failed. */
struct RunResult
{
    std::map<int, std::vector<float>> channels;
    int failedBatches = 0;
    std::vector<int> blockStarts;
};

/** Per-channel input signals: noise in [-0.5, 0.5). */
inline std::vector<std::vector<float>> inputSignals (int channels, int samples, std::uint32_t seed = 0xabcdefu)
{
    std::vector<std::vector<float>> signals;
    for (int c = 0; c < channels; ++c)
        signals.push_back (noise (static_cast<std::size_t> (samples), seed + static_cast<std::uint32_t> (c) * 104729u));
    return signals;
}

inline RunResult runConvolver (IBatchedConvolver& convolver, const RouteSet& routes, const std::vector<std::vector<float>>& inputs,
                               const RunPlan& plan)
{
    RunResult result;
    const int slots = convolver.getSlotCount();
    std::vector<int> inputOfFeed (static_cast<std::size_t> (std::max (0, convolver.getFeedCount())), -1);
    std::vector<int> channelOfTap (static_cast<std::size_t> (std::max (0, convolver.getTapCount())), -1);

    for (int s = 0; s < slots; ++s)
    {
        const auto& descriptor = routes.descriptors[static_cast<std::size_t> (s)];
        const int feed = convolver.getSlotFeed (s);
        const int tap = convolver.getSlotTap (s);
        if (feed >= 0 && feed < static_cast<int> (inputOfFeed.size()))
            inputOfFeed[static_cast<std::size_t> (feed)] = descriptor.input;
        if (tap >= 0 && tap < static_cast<int> (channelOfTap.size()))
            channelOfTap[static_cast<std::size_t> (tap)] = descriptor.output;
    }

    for (const int channel : channelOfTap)
        if (channel >= 0)
            result.channels[channel].assign (static_cast<std::size_t> (plan.totalSamples), 0.0f);

    std::vector<float> tapBuffer (static_cast<std::size_t> (plan.blockSize), 0.0f);
    const std::vector<int> chunks = plan.chunks.empty() ? std::vector<int> { plan.blockSize } : plan.chunks;
    std::size_t chunkIndex = 0;

    for (int position = 0; position < plan.totalSamples;)
    {
        const int n = std::min (chunks[chunkIndex++ % chunks.size()], plan.totalSamples - position);
        if (position == plan.resetAtSample)
            convolver.markReused();
        result.blockStarts.push_back (position);

        for (std::size_t f = 0; f < inputOfFeed.size(); ++f)
            if (inputOfFeed[f] >= 0)
                convolver.pushFeed (static_cast<int> (f), inputs[static_cast<std::size_t> (inputOfFeed[f])].data() + position, n);

        const bool ok = convolver.processBatch (n, plan.nonRealtime);
        if (! ok)
            ++result.failedBatches;

        for (std::size_t t = 0; t < channelOfTap.size(); ++t)
        {
            if (channelOfTap[t] < 0 || ! ok)
                continue;
            std::fill (tapBuffer.begin(), tapBuffer.end(), 0.0f);
            convolver.readTap (static_cast<int> (t), tapBuffer.data(), n);
            auto& channel = result.channels[channelOfTap[t]];
            for (int i = 0; i < n; ++i)
                channel[static_cast<std::size_t> (position + i)] += tapBuffer[static_cast<std::size_t> (i)];
        }
        position += n;
    }
    return result;
}

/** The largest difference between delayed[t] and reference[t - latency], with the first
    latency samples (and those after a reset) expected silent. */
inline double worstDelayedDifference (const RunResult& delayed, const RunResult& reference, int latency, int resetAtSample = -1)
{
    double worst = 0.0;
    for (const auto& [channel, samples] : reference.channels)
    {
        const auto found = delayed.channels.find (channel);
        if (found == delayed.channels.end())
            return 1.0e9;
        const auto& output = found->second;
        for (std::size_t t = 0; t < output.size(); ++t)
        {
            const auto time = static_cast<long long> (t);
            const bool silent = time < latency || (resetAtSample >= 0 && time >= resetAtSample && time < resetAtSample + latency);
            const double expected = silent ? 0.0 : samples[static_cast<std::size_t> (time - latency)];
            worst = std::max (worst, std::abs (static_cast<double> (output[t]) - expected));
        }
    }
    return worst;
}

inline double peakOf (const RunResult& run)
{
    double peak = 0.0;
    for (const auto& [channel, samples] : run.channels)
        for (const float value : samples)
            peak = std::max (peak, static_cast<double> (std::abs (value)));
    return peak;
}

/** The registry id under which the convolvers find the test device. */
inline juce::String testDeviceId()
{
    const auto device = RezovErizo::Testing::firstTestDevice();
    return device ? MetalBackend::registryIdToHex (device->getProperties().identifier) : juce::String();
}
} // namespace RezovErizo::Gpu::Testing
