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
    // call that could have loaded it is running. The bypass path runs in every mode (its
    // delay lines hold the input's recent past), so it needs its gains in every mode.
    const std::vector<float>* gains = effectiveBypassGains.load();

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

    // Taking the write pointers dropped the host buffer's clear flag; give it back when
    // nothing was written (the samples are still zero).
    if (hostClear && endedClear)
        buffer.clear();
    return true;
}

void RoutingEngineThreadSafe::processStateBlock (ProcessingState& state, BlockView& view, int numSamples, bool bypass,
                                                 bool nonRealtime, const std::vector<float>* gains, const Logger& log)
{
    // A Bypass switch crossfades from the sound playing now to the sound that follows. Both
    // are ready at every moment: the correction runs in every mode (its stages and
    // convolvers hold the input's recent past, never the sound of an earlier switch), and
    // so does the bypass path (its delay lines too). A switch during a fade turns that fade
    // back from where it stands.
    const int fadeLength = std::max (1, state.bypassFadeSamples);
    int remaining = std::min (bypassFadeRemaining.load(), fadeLength);
    if (bypass != bypassed.load())
    {
        remaining = remaining > 0 ? fadeLength - remaining : fadeLength;
        bypassed.store (bypass);
    }
    const bool fading = remaining > 0;
    const bool playsBypass = bypass || fading;

    // The covered outputs: the calibration's. Every host channel from there on is one the
    // calibration does not cover, delayed by the engine's uncovered-channel delay.
    const int covered = std::min ({ view.numChannels, state.numChannels, static_cast<int> (state.numOutputs) });
    const int copyChannels = std::min ({ view.numChannels, state.numChannels, state.bypassInputCopy.getNumChannels() });

    // The dry inputs, before the correction overwrites their channels.
    if (playsBypass || state.bypassShaping)
        for (int c = 0; c < copyChannels; ++c)
        {
            if (view.isClear || view.channels[c] == nullptr)
                state.bypassInputCopy.clear (c, 0, numSamples);
            else
                state.bypassInputCopy.copyFrom (c, 0, view.channels[c], numSamples);
        }

    const bool timed = timingEnabled.load();
    const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    runRoutes (state, view, numSamples, nonRealtime, log);
    ++state.processedChunks;

    renderBypassSignal (state, numSamples, gains, covered, copyChannels, playsBypass);

    // The weights of the two sounds, sample by sample: sin / cos of the fade's position,
    // constant power; past the fade's end, the side it moved to.
    using Mode = UncoveredChannelDelay::Blend::Mode;
    UncoveredChannelDelay::Blend blend;
    blend.mode = fading ? Mode::fade : (bypass ? Mode::bypass : Mode::correction);
    if (fading)
    {
        constexpr float quarterTurn = 1.5707964f;
        float* toCorrection = state.fadeCorrectionWeight.data();
        float* toBypass = state.fadeBypassWeight.data();
        for (int j = 0; j < numSamples; ++j)
        {
            float s = 0.0f, c = 1.0f; // s: the weight of the side the fade leaves
            if (remaining > 0)
            {
                const float theta = (static_cast<float> (remaining) / static_cast<float> (fadeLength)) * quarterTurn;
                s = std::sin (theta);
                c = std::cos (theta);
                --remaining;
            }
            toCorrection[j] = bypass ? s : c;
            toBypass[j] = bypass ? c : s;
        }
        blend.correctionWeight = toCorrection;
        blend.bypassWeight = toBypass;
    }
    bypassFadeRemaining.store (remaining);

    for (int k = 0; k < covered; ++k)
    {
        float* out = view.channels[k];
        if (out == nullptr || blend.mode == Mode::correction)
            continue;
        const float* dry = state.bypassSignal.getReadPointer (k);
        if (blend.mode == Mode::bypass)
        {
            juce::FloatVectorOperations::copy (out, dry, numSamples);
            continue;
        }
        for (int j = 0; j < numSamples; ++j)
            out[j] = out[j] * blend.correctionWeight[j] + dry[j] * blend.bypassWeight[j];
    }
    if (covered > 0 && numSamples > 0 && blend.mode != Mode::correction)
        view.isClear = false;

    // The host channels beyond the calibration's outputs keep their input: in correction as
    // late as a covered channel with no calibration delay, in bypass as late as the covered
    // channels' bypass, and through a switch the same crossfade between the two.
    blend.firstChannel = covered;
    blend.bypassDelays = &state.uncoveredBypassDelays;
    blend.defaultBypassDelay = state.uncoveredBypassDefault;
    if (view.numChannels > covered
        && uncoveredDelay.process (view.channels + covered, view.numChannels - covered, numSamples, view.isClear, blend))
        view.isClear = false;

    if (timed)
    {
        const double micros = microsSince (start);
        lastChunkMicros.store (micros);
        maxChunkMicros.store (std::max (maxChunkMicros.load(), micros));
        averageChunkMicros.store (averageChunkMicros.load() * (1.0 - kChunkTimeAverageWeight) + micros * kChunkTimeAverageWeight);
        timedChunks.fetch_add (1);
    }
}

void RoutingEngineThreadSafe::renderBypassSignal (ProcessingState& state, int numSamples, const std::vector<float>* gains,
                                                  int outputs, int copyChannels, bool heard) noexcept
{
    // Each covered output's bypass sound: its source input (its own, an LFE input's on a
    // subwoofer, silence for a negative source) at its level-match gain, which ramps
    // linearly across the chunk when it changed, then its delay line and polarity. The
    // delay lines run in every mode; the rest only while the bypass is heard.
    const int count = std::min ({ outputs, static_cast<int> (state.bypassRamps.size()), state.bypassSignal.getNumChannels() });
    const float step = 1.0f / static_cast<float> (std::max (1, numSamples));
    for (int k = 0; k < count; ++k)
    {
        const auto index = static_cast<std::size_t> (k);
        const int mapped = index < state.outputSource.size() ? state.outputSource[index] : k;
        auto& ramp = state.bypassRamps[index];
        if (mapped < 0 || mapped >= copyChannels)
        {
            ramp = { -1, 0.0f, 0.0f };
        }
        else
        {
            const float to = gainOf (gains, mapped);
            ramp = { mapped, index < state.bypassGainInForce.size() ? state.bypassGainInForce[index] : to, to };
        }
        if (index < state.bypassGainInForce.size())
            state.bypassGainInForce[index] = ramp.toGain;

        const bool delayed = index < state.bypassDelayLines.size() && ! state.bypassDelayLines[index].empty();
        if (! heard && ! delayed)
            continue;
        float* out = state.bypassSignal.getWritePointer (k);
        if (ramp.source < 0)
        {
            juce::FloatVectorOperations::clear (out, numSamples);
        }
        else
        {
            const float* dry = state.bypassInputCopy.getReadPointer (ramp.source);
            if (ramp.fromGain == ramp.toGain)
                juce::FloatVectorOperations::multiply (out, dry, ramp.toGain, numSamples);
            else
                for (int j = 0; j < numSamples; ++j)
                    out[j] = ((ramp.toGain - ramp.fromGain) * (static_cast<float> (j) * step) + ramp.fromGain) * dry[j];
        }
        if (delayed)
        {
            auto& ring = state.bypassDelayLines[index];
            auto& position = state.bypassDelayWritePos[index];
            for (int j = 0; j < numSamples; ++j)
                out[j] = throughDelayLine (ring, position, out[j]);
        }
        if (heard && index < state.bypassPolarity.size() && state.bypassPolarity[index] != 1.0f)
            juce::FloatVectorOperations::multiply (out, state.bypassPolarity[index], numSamples);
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
