// The audio thread's block run of the routing engine. Nothing here allocates, frees or
// locks: every buffer was sized by the build, oversized host blocks are cut into chunks
// through pointers kept in the state, and the live state and the bypass gains are read
// through plain atomic pointers whose replaced targets are reclaimed off this thread.
// Diagnostic texts are composed only when a logger is given, during a state's first chunks.

#include "plugin/engine/block_peak.h"
#include "plugin/engine/engine_read_scope.h"
#include "plugin/engine/processing_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace RezovErizo
{
/** The host channels of one chunk: pointers, count, length and whether their input is
    known to be silence (the host buffer's clear flag). */
struct RoutingEngineThreadSafe::BlockView
{
    float* const* channels = nullptr;
    int numChannels = 0;
    int numSamples = 0;
    bool isClear = false;
};

namespace
{
/** Routes of the chains between two wake-ups of their tail workers in one block. */
constexpr int kRoutesPerWake = 64;

/** Sets the buffer's clear flag only when the whole buffer is cleared, as
    juce::AudioBuffer::clear (start, count) does. */
void clearSamples (juce::AudioBuffer<float>& buffer, int numSamples)
{
    buffer.clear (0, std::min (numSamples, buffer.getNumSamples()));
}

/** Adds samples into one output of the accumulator: a copy into a cleared accumulator,
    otherwise a sum. */
void addIntoOutput (juce::AudioBuffer<float>& accumulator, int output, const float* samples, int numSamples)
{
    accumulator.addFrom (output, 0, samples, numSamples);
}

void runStages (const RoutingEngineThreadSafe::StageList& stages, std::size_t from, std::size_t to, float* samples, int numSamples)
{
    for (std::size_t i = from; i < to && i < stages.size(); ++i)
        stages[i]->process (samples, numSamples);
}

/** Applies a gain to one output: a linear ramp from the gain in force when it changed,
    a constant factor when it did not and is not 1. */
void applyBypassGain (float* samples, int numSamples, float target, float* gainInForce, bool silent)
{
    if (gainInForce != nullptr && *gainInForce != target)
    {
        if (! silent)
        {
            const float start = *gainInForce;
            const float step = (target - start) / static_cast<float> (std::max (1, numSamples));
            for (int j = 0; j < numSamples; ++j)
                samples[j] *= start + static_cast<float> (j) * step;
        }
        *gainInForce = target;
    }
    else if (target != 1.0f && ! silent)
    {
        juce::FloatVectorOperations::multiply (samples, target, numSamples);
    }
}

float gainOf (const std::vector<float>* gains, int channel) noexcept
{
    return gains != nullptr && channel >= 0 && channel < static_cast<int> (gains->size()) ? (*gains)[static_cast<std::size_t> (channel)]
                                                                                         : 1.0f;
}

double microsSince (std::chrono::steady_clock::time_point start)
{
    return static_cast<double> (std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start).count())
           / 1000.0;
}

/** Exchanges value with the ring entry at the write position and advances it. */
float throughDelayLine (std::vector<float>& ring, std::int32_t& writePosition, float value) noexcept
{
    if (ring.empty())
        return value;
    auto& slot = ring[static_cast<std::size_t> (writePosition)];
    const float delayed = slot;
    slot = value;
    if (++writePosition >= static_cast<std::int32_t> (ring.size()))
        writePosition = 0;
    return delayed;
}

bool mayLog (const RoutingEngineThreadSafe::Logger& log, const RoutingEngineThreadSafe::ProcessingState& state)
{
    return log && state.processedChunks <= RoutingEngineThreadSafe::kLoggedChunks;
}
} // namespace

bool RoutingEngineThreadSafe::hasReadyLiveState() const noexcept
{
    const EngineReadScope read (*activeProcessCalls);
    const auto* state = liveState.load();
    return state != nullptr && state->ready;
}

juce::String RoutingEngineThreadSafe::getConfigLabel() const
{
    const EngineReadScope read (*activeProcessCalls);
    const auto* state = liveState.load();
    return state != nullptr ? state->configLabel : juce::String();
}

bool RoutingEngineThreadSafe::process (juce::AudioBuffer<float>& buffer, bool nonRealtime, const Logger& log)
{
    const bool bypass = bypassRequested.load();
    hostRendersOffline.store (nonRealtime, std::memory_order_relaxed);
    processEpoch->fetch_add (1);
    const EngineReadScope activeCall (*activeProcessCalls); // from before liveState is read until the call returns

    ProcessingState* state = liveState.load();
    if (state == nullptr || ! state->ready)
    {
        stateSwitched = false;
        uncoveredDelay.restart(); // what it holds is no longer the sound before this block
        return false;
    }
    stateSwitched = lastSeenGeneration != 0 && lastSeenGeneration != state->generation;
    lastSeenGeneration = state->generation;

    const bool hostClear = buffer.hasBeenCleared();
    if (state->blockSize < 1)
    {
        if (! hostClear)
            buffer.clear();
        return true;
    }

    // Safe to read until the call returns: a replaced record is reclaimed only once no
    // call that could have loaded it is running.
    const std::vector<float>* gains = nullptr;
    if (bypass || bypassed.load() || bypassFadeRemaining.load() > 0)
        gains = effectiveBypassGains.load();

    const int numSamples = buffer.getNumSamples();
    const int hostChannels = buffer.getNumChannels();
    float* const* channels = buffer.getArrayOfWritePointers();
    bool endedClear = true;

    if (numSamples > state->blockSize)
    {
        const int viewChannels = std::min (static_cast<int> (state->chunkChannels.size()), hostChannels);
        if (viewChannels == 0)
            return true;
        for (int offset = 0; offset < numSamples; offset += state->blockSize)
        {
            for (int c = 0; c < viewChannels; ++c)
                state->chunkChannels[static_cast<std::size_t> (c)] = channels[c] + offset;
            BlockView view { state->chunkChannels.data(), viewChannels, std::min (state->blockSize, numSamples - offset), hostClear };
            processStateBlock (*state, view, view.numSamples, bypass, nonRealtime, gains, log);
            endedClear = endedClear && view.isClear;
        }
    }
    else
    {
        BlockView view { channels, hostChannels, numSamples, hostClear };
        processStateBlock (*state, view, numSamples, bypass, nonRealtime, gains, log);
        endedClear = view.isClear;
    }

    // The host channels beyond the calibration's outputs keep their input, as late as a
    // covered channel with no calibration delay: in correction, in bypass and through the
    // fade between them, which leave those channels alone.
    const int firstUncovered = std::min (static_cast<int> (state->numOutputs), hostChannels);
    if (uncoveredDelay.process (channels + firstUncovered, hostChannels - firstUncovered, numSamples, hostClear))
        endedClear = false;

    // Taking the write pointers dropped the host buffer's clear flag; give it back when
    // nothing was written (the samples are still zero).
    if (hostClear && endedClear)
        buffer.clear();
    return true;
}

void RoutingEngineThreadSafe::processStateBlock (ProcessingState& state, BlockView& view, int numSamples, bool bypass,
                                                 bool nonRealtime, const std::vector<float>* gains, const Logger& log)
{
    if (bypass != bypassed.load())
    {
        bypassFadeRemaining.store (state.bypassFadeSamples);
        bypassed.store (bypass);
        if (bypass && state.bypassShaping)
        {
            for (auto& ring : state.bypassDelayLines)
                std::fill (ring.begin(), ring.end(), 0.0f);
            std::fill (state.bypassDelayWritePos.begin(), state.bypassDelayWritePos.end(), 0);
        }
    }

    int remaining = bypassFadeRemaining.load();
    if (remaining <= 0)
    {
        if (bypass)
        {
            runSteadyBypass (state, view, numSamples, gains);
            return;
        }

        const bool timed = timingEnabled.load();
        const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        runRoutes (state, view, numSamples, nonRealtime, log);
        ++state.processedChunks;
        if (timed)
        {
            const double micros = microsSince (start);
            lastChunkMicros.store (micros);
            maxChunkMicros.store (std::max (maxChunkMicros.load(), micros));
            averageChunkMicros.store (averageChunkMicros.load() * (1.0 - kChunkTimeAverageWeight) + micros * kChunkTimeAverageWeight);
            timedChunks.fetch_add (1);
        }
        return;
    }

    // A bypass cross-fade: the processed and the bypass signal meet with sin / cos gains.
    const int fadeLength = std::max (1, state.bypassFadeSamples);
    remaining = std::min (remaining, fadeLength);
    // The fade runs on the calibration's outputs; the host channels beyond them are not
    // faded (the block run delays them alone). Every input may be a bypass source.
    const int channels = std::min ({ view.numChannels, state.numChannels, static_cast<int> (state.numOutputs) });
    const int copyChannels = std::min ({ view.numChannels, state.numChannels, state.bypassInputCopy.getNumChannels() });

    const int rampCount = std::min (channels, static_cast<int> (state.bypassRamps.size()));
    for (int k = 0; k < rampCount; ++k)
    {
        int source = k < static_cast<int> (state.outputSource.size()) ? state.outputSource[static_cast<std::size_t> (k)] : k;
        auto& ramp = state.bypassRamps[static_cast<std::size_t> (k)];
        if (source < 0 || source >= copyChannels)
        {
            ramp = { -1, 0.0f, 0.0f };
            continue;
        }
        const float to = gainOf (gains, source);
        const float from = k < static_cast<int> (state.bypassGainInForce.size()) ? state.bypassGainInForce[static_cast<std::size_t> (k)] : to;
        ramp = { source, from, to };
    }

    for (int c = 0; c < copyChannels; ++c)
    {
        if (view.isClear)
            state.bypassInputCopy.clear (c, 0, numSamples);
        else
            state.bypassInputCopy.copyFrom (c, 0, view.channels[c], numSamples);
    }

    runRoutes (state, view, numSamples, nonRealtime, log);

    constexpr float quarterTurn = 1.5707964f;
    for (int j = 0; j < numSamples; ++j)
    {
        const float fraction = static_cast<float> (j) / static_cast<float> (std::max (1, numSamples));
        if (remaining > 0)
        {
            const float theta = (static_cast<float> (remaining) / static_cast<float> (fadeLength)) * quarterTurn;
            const float s = std::sin (theta);
            const float c = std::cos (theta);
            for (int k = 0; k < channels; ++k)
            {
                const float processed = view.channels[k][j];
                const float dry = bypassSample (state, k, j, fraction);
                view.channels[k][j] = bypass ? processed * s + dry * c : processed * c + dry * s;
            }
            --remaining;
        }
        else if (bypass)
        {
            for (int k = 0; k < channels; ++k)
                view.channels[k][j] = bypassSample (state, k, j, fraction);
        }
    }
    if (channels > 0 && numSamples > 0)
        view.isClear = false;
    bypassFadeRemaining.store (remaining);

    const int inForce = std::min (rampCount, static_cast<int> (state.bypassGainInForce.size()));
    for (int k = 0; k < inForce; ++k)
        state.bypassGainInForce[static_cast<std::size_t> (k)] = state.bypassRamps[static_cast<std::size_t> (k)].toGain;
    ++state.processedChunks;
}

float RoutingEngineThreadSafe::bypassSample (ProcessingState& state, int output, int sampleIndex, float fraction) noexcept
{
    const auto k = static_cast<std::size_t> (output);
    float value = 0.0f;
    if (k < state.bypassRamps.size())
    {
        const auto& ramp = state.bypassRamps[k];
        if (ramp.source >= 0)
            value = ((ramp.toGain - ramp.fromGain) * fraction + ramp.fromGain)
                    * state.bypassInputCopy.getReadPointer (ramp.source)[sampleIndex];
    }
    if (! state.bypassShaping || k >= state.bypassDelayLines.size())
        return value;
    value = throughDelayLine (state.bypassDelayLines[k], state.bypassDelayWritePos[k], value);
    return value * state.bypassPolarity[k];
}

void RoutingEngineThreadSafe::runSteadyBypass (ProcessingState& state, BlockView& view, int numSamples, const std::vector<float>* gains)
{
    clearSamples (state.outputAccumulator, numSamples);
    state.currentChunkLength.store (static_cast<std::uint32_t> (numSamples));

    // Remapped sources are copied first: their host channels may be overwritten below.
    const bool copiesWereClear = state.remapBuffer.hasBeenCleared();
    for (std::size_t slot = 0; slot < state.remappedSources.size(); ++slot)
    {
        const int source = state.remappedSources[slot];
        if (source < 0 || source >= view.numChannels || static_cast<int> (slot) >= state.remapBuffer.getNumChannels())
            continue;
        if (view.isClear)
        {
            if (! copiesWereClear)
                state.remapBuffer.clear (static_cast<int> (slot), 0, numSamples);
        }
        else
        {
            state.remapBuffer.copyFrom (static_cast<int> (slot), 0, view.channels[source], numSamples);
        }
    }

    // The calibration's outputs take their bypass sound; the host channels beyond them are
    // the block run's to delay.
    const auto outputs = static_cast<std::size_t> (std::max (0, std::min (view.numChannels, static_cast<int> (state.numOutputs))));
    const auto sourceOf = [&state, &view] (std::size_t k) -> int {
        if (k >= state.outputSource.size())
            return static_cast<int> (k);
        const int source = state.outputSource[k];
        if (source == static_cast<int> (k) || source < 0)
            return source;
        // A source without a copy leaves the output on its own channel.
        const bool copied = source < static_cast<int> (state.sourceSlot.size()) && state.sourceSlot[static_cast<std::size_t> (source)] >= 0
                            && source < view.numChannels;
        return copied ? source : static_cast<int> (k);
    };
    const auto gainInForce = [&state] (std::size_t k) -> float* {
        return k < state.bypassGainInForce.size() ? &state.bypassGainInForce[k] : nullptr;
    };

    for (std::size_t k = 0; k < outputs; ++k)
        if (sourceOf (k) == static_cast<int> (k))
            applyBypassGain (view.channels[k], numSamples, gainOf (gains, static_cast<int> (k)), gainInForce (k), view.isClear);

    for (std::size_t k = 0; k < outputs; ++k)
    {
        const int source = sourceOf (k);
        if (source == static_cast<int> (k))
            continue;
        if (source < 0)
        {
            if (! view.isClear)
                juce::FloatVectorOperations::clear (view.channels[k], numSamples);
            if (auto* inForce = gainInForce (k))
                *inForce = 0.0f;
            continue;
        }
        const int slot = state.sourceSlot[static_cast<std::size_t> (source)];
        const bool copyClear = state.remapBuffer.hasBeenCleared();
        if (copyClear)
            juce::FloatVectorOperations::clear (view.channels[k], numSamples);
        else
            juce::FloatVectorOperations::copy (view.channels[k], state.remapBuffer.getReadPointer (slot), numSamples);
        applyBypassGain (view.channels[k], numSamples, gainOf (gains, source), gainInForce (k), copyClear);
        if (! copyClear)
            view.isClear = false;
    }

    if (! state.bypassShaping)
        return;
    const auto shaped = std::min (outputs, state.bypassDelayLines.size());
    for (std::size_t k = 0; k < shaped; ++k)
    {
        auto& ring = state.bypassDelayLines[k];
        const float polarity = state.bypassPolarity[k];
        float* samples = view.channels[k];
        if (ring.empty() && (polarity == 1.0f || view.isClear))
            continue;
        for (int j = 0; j < numSamples; ++j)
            samples[j] = polarity * throughDelayLine (ring, state.bypassDelayWritePos[k], samples[j]);
        view.isClear = false;
    }
}

void RoutingEngineThreadSafe::runRoutes (ProcessingState& state, BlockView& view, int numSamples, bool nonRealtime, const Logger& log)
{
    const int hostChannels = view.numChannels;
    const int stateChannels = state.numChannels;

    // Silence gating: an input silent for longer than its tail has decayed to nothing.
    const int gated = std::min (hostChannels, static_cast<int> (state.inputGates.size()));
    for (int ch = 0; ch < gated; ++ch)
    {
        auto& gate = state.inputGates[static_cast<std::size_t> (ch)];
        bool silent = view.isClear;
        if (! silent && view.channels[ch] != nullptr)
            silent = blockPeak (view.channels[ch], numSamples) == 0.0f;
        gate.silentSamples = silent ? gate.silentSamples + numSamples : 0;
    }
    const auto isGated = [&state] (int ch) {
        if (ch < 0 || ch >= static_cast<int> (state.inputGates.size()))
            return false;
        const auto& gate = state.inputGates[static_cast<std::size_t> (ch)];
        return gate.silentSamples > gate.tailSamples;
    };

    const bool timed = timingEnabled.load();
    auto phaseStart = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();

    // Input stages, then the inputs without one, into inputStageBuffer.
    clearSamples (state.inputStageBuffer, numSamples);
    for (auto& [channel, stage] : state.inputStages)
    {
        if (channel < 0 || channel >= hostChannels || isGated (channel))
            continue;
        const float* input = view.channels[channel];
        if (input == nullptr)
        {
            if (mayLog (log, state))
                log ("WARNING: Null input buffer for channel " + juce::String (channel));
            continue;
        }
        std::memcpy (stage.scratch.data(), input, sizeof (float) * static_cast<std::size_t> (numSamples));
        runStages (stage.processors, 0, stage.processors.size(), stage.scratch.data(), numSamples);
        if (channel < stateChannels)
            state.inputStageBuffer.copyFrom (channel, 0, stage.scratch.data(), numSamples);
    }
    {
        auto nextStage = state.inputStages.begin();
        const bool buffersWereClear = state.inputStageBuffer.hasBeenCleared();
        const int plain = std::min (hostChannels, stateChannels);
        for (int ch = 0; ch < plain; ++ch)
        {
            while (nextStage != state.inputStages.end() && nextStage->first < ch)
                ++nextStage;
            if ((nextStage != state.inputStages.end() && nextStage->first == ch) || isGated (ch))
                continue;
            if (view.isClear || view.channels[ch] == nullptr)
            {
                if (! buffersWereClear)
                    state.inputStageBuffer.clear (ch, 0, numSamples);
            }
            else
            {
                state.inputStageBuffer.copyFrom (ch, 0, view.channels[ch], numSamples);
            }
        }
    }

    if (auto* post = inputPostProcessor.load())
        post->process (state.inputStageBuffer, numSamples);
    if (timed)
    {
        inputStageMicros.store (microsSince (phaseStart));
        phaseStart = std::chrono::steady_clock::now();
    }

    clearSamples (state.outputAccumulator, numSamples);
    state.currentChunkLength.store (static_cast<std::uint32_t> (numSamples));

    const auto validOutput = [stateChannels] (int output) { return output >= 0 && output < stateChannels; };
    const auto validInput = [hostChannels, stateChannels] (int input) { return input >= 0 && input < hostChannels && input < stateChannels; };

    if (auto* convolver = state.batchedConvolver.get())
    {
        const bool everyFeed = convolver->wantsEveryFeed();
        for (std::size_t i = 0; i < state.routeFeeds.size(); ++i)
        {
            state.routeFed[i] = 0;
            const auto& feed = state.routeFeeds[i];
            const bool fed = [&] {
                if (! validInput (feed.input))
                {
                    if (mayLog (log, state))
                        log ("Skipping stream on input " + juce::String (feed.input) + " (out of bounds)");
                    return false;
                }
                if (isGated (feed.input))
                    return false;
                const float* data = state.inputStageBuffer.getReadPointer (feed.input);
                if (data == nullptr)
                {
                    if (mayLog (log, state))
                        log ("WARNING: Null input data for channel " + juce::String (feed.input));
                    return false;
                }
                if (feed.chainIndex < 0 || feed.chainIndex >= static_cast<int> (state.routeChains.size()))
                {
                    convolver->pushFeed (static_cast<int> (i), data, numSamples);
                }
                else
                {
                    auto& chain = state.routeChains[static_cast<std::size_t> (feed.chainIndex)];
                    std::memcpy (chain.scratch.data(), data, sizeof (float) * static_cast<std::size_t> (numSamples));
                    runStages (chain.processors, 0, static_cast<std::size_t> (std::max (0, chain.convolutionIndex)), chain.scratch.data(),
                               numSamples);
                    convolver->pushFeed (static_cast<int> (i), chain.scratch.data(), numSamples);
                }
                return true;
            }();
            if (fed)
                state.routeFed[i] = 1;
            else if (everyFeed)
                convolver->pushFeed (static_cast<int> (i), state.silentInput.data(), numSamples);
        }

        for (auto& chain : state.routeChains)
            chain.active = chain.convolverSlot >= 0 && chain.feedIndex >= 0 && chain.feedIndex < static_cast<int> (state.routeFed.size())
                           && state.routeFed[static_cast<std::size_t> (chain.feedIndex)] != 0 && validOutput (chain.output);

        // A missed batch still gives its taps: the back end fades its routes out over it
        // (silence at the least), so the paths below run as in any block.
        const bool ok = convolver->processBatch (numSamples, nonRealtime);
        if (! ok)
        {
            int flag = renderMissFlag.load();
            while (flag < 1 && ! renderMissFlag.compare_exchange_weak (flag, 1))
            {
            }
            renderMissCount.fetch_add (1);
        }

        for (std::size_t i = 0; i < state.outputTaps.size(); ++i)
        {
            const auto& tap = state.outputTaps[i];
            if (tap.chainIndex >= 0 && tap.chainIndex < static_cast<int> (state.routeChains.size()))
            {
                auto& chain = state.routeChains[static_cast<std::size_t> (tap.chainIndex)];
                if (! chain.active)
                    continue;
                convolver->readTap (static_cast<int> (i), chain.scratch.data(), numSamples);
                runStages (chain.processors, static_cast<std::size_t> (std::max (0, chain.convolutionIndex)), chain.processors.size(),
                           chain.scratch.data(), numSamples);
                addIntoOutput (state.outputAccumulator, chain.output, chain.scratch.data(), numSamples);
            }
            else if (validOutput (tap.output))
            {
                convolver->readTap (static_cast<int> (i), state.tapScratch.data(), numSamples);
                addIntoOutput (state.outputAccumulator, tap.output, state.tapScratch.data(), numSamples);
            }
        }
    }
    else
    {
        // The chains' stages post their ahead and tail jobs one route after another. A
        // worker that has drained its lane sleeps again before the next route posts, so
        // every post would be a wake-up call (a fresh engine's first block, its workers
        // idle, made one per route: some 3 ms at 512 routes, more than a 128-frame
        // period). The wake-ups are held and given once every kRoutesPerWake routes:
        // the workers still start while the later routes run, and a block makes a few
        // wake-up calls at most however many routes it has.
        auto* pool = state.chainTailWorkers.get();
        int routesSinceWake = 0;
        if (pool != nullptr)
            pool->holdWakeUps();
        for (auto& chain : state.routeChains)
        {
            if (pool != nullptr && ++routesSinceWake == kRoutesPerWake)
            {
                routesSinceWake = 0;
                pool->endHold();
                pool->holdWakeUps();
            }
            if (! validInput (chain.input) || ! validOutput (chain.output))
            {
                if (mayLog (log, state))
                    log ("Skipping path " + juce::String (chain.input) + "->" + juce::String (chain.output) + " (out of bounds)");
                continue;
            }
            if (isGated (chain.input))
                continue;
            const float* data = state.inputStageBuffer.getReadPointer (chain.input);
            if (data == nullptr)
            {
                if (mayLog (log, state))
                    log ("WARNING: Null input data for channel " + juce::String (chain.input));
                continue;
            }
            std::memcpy (chain.scratch.data(), data, sizeof (float) * static_cast<std::size_t> (numSamples));
            runStages (chain.processors, 0, chain.processors.size(), chain.scratch.data(), numSamples);
            addIntoOutput (state.outputAccumulator, chain.output, chain.scratch.data(), numSamples);
        }
        if (pool != nullptr)
            pool->endHold();
    }

    if (timed)
    {
        routeMicros.store (microsSince (phaseStart));
        phaseStart = std::chrono::steady_clock::now();
    }

    // The calibration's outputs replace their host channels; the host channels beyond them
    // (a stereo calibration on a surround output) keep their input samples, which process
    // delays by the latency budget once the whole block has run.
    const bool outputsClear = state.outputAccumulator.hasBeenCleared();
    const int copied = std::min ({ hostChannels, stateChannels, static_cast<int> (state.numOutputs) });
    for (int c = 0; c < copied; ++c)
    {
        if (view.channels[c] == nullptr)
            continue;
        if (outputsClear)
        {
            if (! view.isClear)
                juce::FloatVectorOperations::clear (view.channels[c], numSamples);
        }
        else
        {
            juce::FloatVectorOperations::copy (view.channels[c], state.outputAccumulator.getReadPointer (c), numSamples);
        }
    }
    if (! outputsClear && copied > 0)
        view.isClear = false;

    if (timed)
        outputCopyMicros.store (microsSince (phaseStart));
}
} // namespace RezovErizo
