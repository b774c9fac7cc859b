#pragma once

#include "plugin/engine/routing_engine_thread_safe.h"
#include "plugin/engine/tail_worker_pool.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace RezovErizo
{
/** Everything the audio thread needs for one calibration at one host shape: the stage
    chains, the batched convolver, every scratch buffer sized for blockSize and
    numChannels, the channel maps and the bypass path.

    Built on a worker (engine_build.cpp, processor_chain_preparation.cpp), never changed
    after publication except for the audio thread's own working fields (buffers, delay
    lines, ramps, gate counters, processedChunks), and used by one audio thread at a time.
    Destroyed off the audio thread by the reclamation. Destroying it destroys, in this
    order: the device text, the convolver sink, the batched convolver, the buffers, vectors
    and maps, and last the route chains, each chain's stages from the last to the first. */
struct RoutingEngineThreadSafe::ProcessingState
{
    /** One configured route: its stages, and its place in the batched convolver. */
    struct RouteChain
    {
        RouteChain() = default;
        RouteChain (RouteChain&&) noexcept = default;
        RouteChain& operator= (RouteChain&&) noexcept = default;
        ~RouteChain()
        {
            while (! processors.empty())
                processors.pop_back();
        }

        std::int32_t input = -1;          // input channel
        std::int32_t output = -1;         // output channel
        StageList processors;             // in processing order
        std::vector<float> scratch;       // one block
        std::int32_t convolutionIndex = 0; // stages before the impulse response; with a batched convolver those from here run after it
        std::int32_t convolverSlot = -1;  // route slot in the batched convolver; -1 none
        std::int32_t feedIndex = -1;      // the convolver feed that carries this chain's input; -1 none
        std::int32_t outputLane = -1;     // the convolver tap that carries this chain's result; -1 none
        bool active = false;              // per block: fed, and its output is valid
    };

    /** Which input feeds one convolver feed, and whose pre-convolution stages run on it. */
    struct RouteFeed
    {
        std::int32_t input = -1;
        std::int32_t chainIndex = -1; // -1: the raw input
    };

    /** Where one convolver tap goes. */
    struct OutputTap
    {
        std::int32_t output = -1;
        std::int32_t chainIndex = -1; // -1: summed directly into output
    };

    struct InputStage
    {
        InputStage() = default;
        InputStage (InputStage&&) noexcept = default;
        InputStage& operator= (InputStage&&) noexcept = default;
        ~InputStage()
        {
            while (! processors.empty())
                processors.pop_back();
        }

        StageList processors;
        std::vector<float> scratch; // one block
    };

    /** Silence gating of one input. */
    struct InputGate
    {
        std::int64_t silentSamples = 0; // consecutive exactly-zero samples
        std::int64_t tailSamples = 0;   // how long the input's longest path rings, in whole blocks plus one
    };

    /** One output's source and gain ramp during a bypass cross-fade. */
    struct BypassRamp
    {
        std::int32_t source = -1;
        float fromGain = 0.0f;
        float toGain = 0.0f;
    };

    ProcessingState() = default;
    ~ProcessingState();

    ProcessingState (const ProcessingState&) = delete;
    ProcessingState& operator= (const ProcessingState&) = delete;

    std::vector<RouteChain> routeChains;         // one per configured route
    std::vector<RouteFeed> routeFeeds;           // one per convolver feed
    std::vector<std::uint8_t> routeFed;          // per feed: received input in this block
    std::vector<float> silentInput;              // one block of zeros for feeds without input
    std::vector<OutputTap> outputTaps;           // one per convolver tap
    std::vector<float> tapScratch;               // one block for taps without a chain
    std::map<std::int32_t, InputStage> inputStages; // per-input chains, applied before routing
    juce::AudioBuffer<float> outputAccumulator;  // channels x block: routes add up here
    std::atomic<std::uint32_t> currentChunkLength { 0 }; // length of the chunk being processed
    juce::AudioBuffer<float> inputStageBuffer;   // channels x block: inputs after their input stage
    std::vector<float*> chunkChannels;           // max (channels, kMaxHostChannels) host channel pointers of one chunk of an oversized block
    std::int32_t bypassFadeSamples = 1;          // length of the bypass cross-fade
    juce::AudioBuffer<float> bypassInputCopy;    // channels x block: the dry host inputs of the chunk
    juce::AudioBuffer<float> bypassSignal;       // channels x block: the covered outputs' bypass sound of the chunk
    std::vector<float> fadeCorrectionWeight;     // one block: the corrected sound's weight per sample of a fade
    std::vector<float> fadeBypassWeight;         // one block: the bypass sound's weight per sample of a fade
    std::vector<std::int32_t> outputSource;      // per output: the input it plays in bypass; -1 silent
    std::vector<std::int32_t> remappedSources;   // inputs that feed some other output in bypass
    std::vector<std::int32_t> sourceSlot;        // per input: its index in remappedSources, or -1
    juce::AudioBuffer<float> remapBuffer;        // max (1, remapped sources) x block: their copies
    std::vector<std::int32_t> bypassDelaySamples; // per output
    std::vector<float> bypassPolarity;           // per output: 1 or -1
    std::vector<std::vector<float>> bypassDelayLines; // per covered output: a ring bypassDelaySamples long, fed in every mode
    std::vector<std::int32_t> bypassDelayWritePos; // per output
    bool bypassShaping = false;                  // some output has a bypass delay or inverted polarity
    std::vector<std::int32_t> uncoveredBypassDelays; // by host channel: the bypass delay of a channel beyond the outputs
    std::int32_t uncoveredBypassDefault = 0;     // ... of one without an entry: the longest covered output's
    std::int32_t uncoveredBypassReach = 0;       // the longest of the two
    std::vector<float> bypassGainInForce;        // per output: the bypass gain applied now
    std::vector<BypassRamp> bypassRamps;         // per output, over the chunk
    std::shared_ptr<const std::vector<float>> bypassGains; // the configuration's bypass gains as built
    std::vector<InputGate> inputGates;           // per input
    std::unique_ptr<IBatchedConvolver> batchedConvolver; // null when routes convolve in their own chains
    std::shared_ptr<TailWorkerPool> chainTailWorkers; // the route chains' convolution stages' shared pool (null without one)
    ConvolverSink convolverSink;                 // receives the convolver at reclamation
    std::int32_t convolverKindInUse = 0;         // 0 CPU batched convolver, 1 accelerator
    std::int32_t convolverLatencySamples = 0;    // latency the batched convolver adds
    EngineKind acceleratorKind = EngineKind::cpu;
    HybridMode hybridMode = HybridMode::twoStageHead;
    std::int32_t latencyAllowanceSamples = 0;    // allowance blocks x block size when an accelerator was requested
    juce::String convolverDevice { kDefaultDevice }; // "cpu" or the accelerator device
    juce::String configLabel;                         // the calibration's name, for notices
    std::uint64_t generation = 0;                // set at publication
    double hostSampleRate = 0.0;
    std::int32_t blockSize = 0;                  // largest chunk processed at once
    std::int32_t numChannels = 0;                // channel count the state was built for
    std::int32_t numOutputs = 0;                 // outputs the calibration routes to: one more than the highest, at most numChannels
    bool ready = false;                          // set last by a successful build
    std::int32_t processedChunks = 0;            // diagnostics are logged only while at most kLoggedChunks
};
} // namespace RezovErizo
