// The engine build: turns one calibration configuration into a complete processing state
// for one host shape on the calling worker, and leaves it in pendingState. It chooses the
// batched convolver (a new CPU one, or one offered for reuse), derives the bypass path and
// the silence-gate tails, and lets the chain preparation build and prepare every stage. A
// failure never touches the live state; its text waits in lastBuildFailure.

#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/engine/impulse_response_resampling.h"
#include "plugin/engine/processing_state.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>
#include <set>
#include <string>

namespace RezovErizo
{
namespace
{
void resize (juce::AudioBuffer<float>& buffer, int channels, int samples)
{
    if (buffer.getNumChannels() != channels || buffer.getNumSamples() != samples)
        buffer.setSize (channels, samples);
    buffer.clear();
}

void emptyChains (RoutingEngineThreadSafe::ProcessingState& state)
{
    state.inputStages.clear();
    state.routeChains.clear();
    state.routeFeeds.clear();
    state.routeFed.clear();
    state.silentInput.clear();
    state.outputTaps.clear();
    state.tapScratch.clear();
    state.convolverLatencySamples = 0;
}

/** Bypass delay in whole samples: clamped to 0 ... kMaxBypassDelayMs, halves away from zero. */
std::int32_t bypassDelayInSamples (float milliseconds, double hostSampleRate)
{
    if (! std::isfinite (milliseconds))
        return 0;
    const double clamped = std::clamp (static_cast<double> (milliseconds), 0.0, static_cast<double> (RoutingEngineThreadSafe::kMaxBypassDelayMs));
    const double samples = std::round (clamped * hostSampleRate / 1000.0);
    return std::isfinite (samples) && samples > 0.0 ? static_cast<std::int32_t> (samples) : 0;
}

void deriveBypassPath (RoutingEngineThreadSafe::ProcessingState& state, const NPZConfigLoader& config)
{
    const int channels = state.numChannels;
    const auto count = static_cast<std::size_t> (std::max (0, channels));
    const auto gains = state.bypassGains;
    const auto gainOf = [&gains] (int channel) {
        return channel >= 0 && channel < static_cast<int> (gains->size()) ? (*gains)[static_cast<std::size_t> (channel)] : 1.0f;
    };

    // Which input plays on which output in bypass: each ordinary input on its first routed
    // output, then the low-frequency-effects inputs on the subwoofers they are routed to.
    state.outputSource.resize (count);
    std::iota (state.outputSource.begin(), state.outputSource.end(), 0);
    struct Feed
    {
        int input;
        std::vector<int> outputs;
    };
    std::vector<Feed> feeds;
    const auto isLfe = [&config] (int input) {
        return input < static_cast<int> (config.inputIsLfe.size()) && config.inputIsLfe[static_cast<std::size_t> (input)] != 0;
    };
    const auto isSub = [&config] (int output) {
        return output >= 0 && output < static_cast<int> (config.outputIsSub.size()) && config.outputIsSub[static_cast<std::size_t> (output)] != 0;
    };
    for (const bool lfePass : { false, true })
    {
        for (const auto& [input, channel] : config.inputs)
        {
            if (input < 0 || channel.routes.empty() || isLfe (input) != lfePass)
                continue;
            Feed feed { input, {} };
            if (! lfePass)
            {
                if (channel.firstOutput >= 0)
                    feed.outputs.push_back (channel.firstOutput);
            }
            else
            {
                for (const auto& [output, chain] : channel.routes)
                    if (isSub (output))
                        feed.outputs.push_back (output);
            }
            if (! feed.outputs.empty())
                feeds.push_back (std::move (feed));
        }
    }
    for (const auto& feed : feeds)
        if (feed.input < channels)
            state.outputSource[static_cast<std::size_t> (feed.input)] = -1;
    state.remappedSources.clear();
    for (const auto& feed : feeds)
    {
        bool remapped = false;
        for (const int output : feed.outputs)
        {
            if (output >= channels)
                continue;
            state.outputSource[static_cast<std::size_t> (output)] = feed.input;
            remapped = remapped || output != feed.input;
        }
        if (remapped && feed.input < channels
            && std::find (state.remappedSources.begin(), state.remappedSources.end(), feed.input) == state.remappedSources.end())
            state.remappedSources.push_back (feed.input);
    }
    state.sourceSlot.assign (count, -1);
    for (std::size_t slot = 0; slot < state.remappedSources.size(); ++slot)
        state.sourceSlot[static_cast<std::size_t> (state.remappedSources[slot])] = static_cast<std::int32_t> (slot);
    resize (state.remapBuffer, std::max (1, static_cast<int> (state.remappedSources.size())), std::max (0, state.blockSize));

    // The gains in force start where a steady bypass would put them.
    state.bypassGainInForce.assign (count, 1.0f);
    for (int k = 0; k < channels; ++k)
    {
        const int source = state.outputSource[static_cast<std::size_t> (k)];
        float gain = gainOf (k);
        if (source < 0)
            gain = 0.0f;
        else if (source != k && state.sourceSlot[static_cast<std::size_t> (source)] >= 0)
            gain = gainOf (source);
        state.bypassGainInForce[static_cast<std::size_t> (k)] = gain;
    }
    state.bypassRamps.assign (count, {});

    state.bypassDelaySamples.assign (count, 0);
    state.bypassPolarity.assign (count, 1.0f);
    state.bypassDelayLines.assign (count, {});
    state.bypassDelayWritePos.assign (count, 0);
    state.bypassShaping = false;
    const auto covered = static_cast<std::size_t> (std::max (0, state.numOutputs));
    std::int32_t longestCovered = 0;
    for (std::size_t k = 0; k < count; ++k)
    {
        if (k < config.bypassDelaysMs.size())
            state.bypassDelaySamples[k] = bypassDelayInSamples (config.bypassDelaysMs[k], state.hostSampleRate);
        if (k < config.bypassPolarity.size() && config.bypassPolarity[k] < 0.0f)
            state.bypassPolarity[k] = -1.0f;
        // The channels beyond the outputs are delayed with the others beyond them (the
        // engine's uncovered-channel delay), not by a ring of the state.
        if (k >= covered)
            continue;
        longestCovered = std::max (longestCovered, state.bypassDelaySamples[k]);
        if (state.bypassDelaySamples[k] >= 1)
            state.bypassDelayLines[k].assign (static_cast<std::size_t> (state.bypassDelaySamples[k]), 0.0f);
        state.bypassShaping = state.bypassShaping || state.bypassDelaySamples[k] >= 1 || state.bypassPolarity[k] != 1.0f;
    }

    // In bypass a channel the calibration does not cover is as late as its own bypass
    // delay when the calibration gives one, else as the longest covered output's: in step
    // with the covered channels' bypass, as it is in correction with their latency.
    state.uncoveredBypassDefault = longestCovered;
    state.uncoveredBypassDelays.assign (config.bypassDelaysMs.size(), longestCovered);
    state.uncoveredBypassReach = longestCovered;
    for (std::size_t k = covered; k < config.bypassDelaysMs.size(); ++k)
    {
        state.uncoveredBypassDelays[k] = bypassDelayInSamples (config.bypassDelaysMs[k], state.hostSampleRate);
        state.uncoveredBypassReach = std::max (state.uncoveredBypassReach, state.uncoveredBypassDelays[k]);
    }
}

/** How long each input's longest path keeps ringing, in whole blocks plus one. */
void deriveGateTails (RoutingEngineThreadSafe::ProcessingState& state)
{
    const auto count = static_cast<std::size_t> (std::max (0, state.numChannels));
    state.inputGates.assign (count, {});
    std::vector<double> routeTail (count, 0.0);
    for (const auto& chain : state.routeChains)
    {
        if (chain.input < 0 || chain.input >= state.numChannels)
            continue;
        double tail = 0.0;
        for (const auto& stage : chain.processors)
            tail += stage->getTailLengthSeconds();
        if (chain.convolverSlot >= 0 && state.batchedConvolver != nullptr)
            tail += state.batchedConvolver->getSlotTailSeconds (chain.convolverSlot);
        auto& longest = routeTail[static_cast<std::size_t> (chain.input)];
        longest = std::max (longest, tail);
    }
    const double block = std::max (1, state.blockSize);
    const double latency = std::max (0, state.convolverLatencySamples);
    for (std::size_t r = 0; r < count; ++r)
    {
        double tail = routeTail[r];
        if (const auto stage = state.inputStages.find (static_cast<std::int32_t> (r)); stage != state.inputStages.end())
            for (const auto& processor : stage->second.processors)
                tail += processor->getTailLengthSeconds();
        const double blocks = std::ceil ((tail * state.hostSampleRate + latency) / block);
        state.inputGates[r].tailSamples = static_cast<std::int64_t> (block * (blocks + 1.0));
    }
}
} // namespace

const char* RoutingEngineThreadSafe::internVerdict (const char* text)
{
    if (text == nullptr || *text == '\0')
        return kEngineDeclined;
    // Verdicts are a handful of words; each is kept once for the life of the process.
    static std::mutex mutex;
    static auto* words = new std::set<std::string>();
    const std::lock_guard<std::mutex> lock (mutex);
    return words->insert (text).first->c_str();
}

namespace
{
/** The CPU back end as the engine runs it: routes that sum into one output share a tap,
    and every transform is shared. */
std::unique_ptr<IBatchedConvolver> cpuBackEnd (const ParallelPrepare::ThreadStarter& startThread)
{
    auto convolver = std::make_unique<CpuBatchedConvolver> (startThread);
    convolver->setMergeTaps (true);
    return convolver;
}
} // namespace

std::unique_ptr<IBatchedConvolver> RoutingEngineThreadSafe::createBatchedConvolver (std::int32_t& kindInUse)
{
    kindInUse = 0;
    if (acceleratorRequested == 0)
        return cpuBackEnd (prepareThreadStarter);

    // An accelerator that gave up on this request, or one that would hold the audio thread
    // for every grain, is declined with its reason.
    if (const char* declined = declinedReasonForRequest())
    {
        declineReason = declined;
        return cpuBackEnd (prepareThreadStarter);
    }
    if (latencyAllowanceBlocks < 1 && ! hostRendersOffline.load())
    {
        declineReason = kZeroAllowanceRefused;
        return cpuBackEnd (prepareThreadStarter);
    }

    const juce::String device = requestedDevice != nullptr ? *requestedDevice : juce::String ("cpu");
    const EngineKind kind = acceleratorKind;
    if ((kind == EngineKind::gpu || kind == EngineKind::hybrid) && device.isNotEmpty() && device != "cpu" && acceleratedConvolverFactory)
    {
        std::unique_ptr<IBatchedConvolver> accelerated;
        try
        {
            accelerated = acceleratedConvolverFactory (kind, device);
        }
        catch (...)
        {
            accelerated.reset();
        }
        if (accelerated != nullptr)
        {
            kindInUse = numberOf (kind);
            return accelerated;
        }
    }

    // No accelerated convolver could be made for the request: it is declined and served by
    // the CPU back end.
    declineReason = kEngineDeclined;
    return cpuBackEnd (prepareThreadStarter);
}

juce::String RoutingEngineThreadSafe::offeredConvolverRefusal (IBatchedConvolver& offered, const PreparedConvolverFacts& offeredFacts,
                                                               const PreparedConvolverFacts& wanted) const
{
    if (offeredFacts.sampleRate != wanted.sampleRate)
        return "sample rate";
    if (offeredFacts.blockSize != wanted.blockSize)
        return "block size";
    if (offeredFacts.numChannels != wanted.numChannels)
        return "channel count";
    if (offeredFacts.acceleratorKind != wanted.acceleratorKind)
        return "engine kind";
    if (offeredFacts.hybridMode != wanted.hybridMode)
        return "hybrid mode";
    if (offeredFacts.latencyAllowanceBlocks != wanted.latencyAllowanceBlocks)
        return "latency allowance";
    if (offeredFacts.device != wanted.device)
        return "device";

    const juce::String status (offered.getStatusText());
    if (status.isNotEmpty() && status != kZeroAllowanceStatus)
        return "engine status: " + status;
    if (const char* declined = declinedReasonForRequest(); declined != nullptr && offered.isAccelerated())
        return juce::String ("engine status: declined for this request (") + declined + ")";
    EngineStatus engineStatus;
    if (offered.fillEngineStatus (engineStatus) && engineStatus.watchdogTripped)
        return "engine status: the render watchdog has tripped";
    if (offered.isDormant())
        return "engine status: dormant (the caller must wake a resident before offering it)";
    if (offered.isAccelerated() != (acceleratorRequested != 0))
        return "back end (accelerator vs CPU)";
    return {};
}

bool RoutingEngineThreadSafe::buildProcessingState (const NPZConfigLoader& config, int blockSize, int numChannels, IrBuildCache* cache,
                                                    double hostSampleRate)
{
    const std::lock_guard<std::mutex> lock (buildMutex);
    std::atomic_store (&lastBuildFailure, std::make_shared<const juce::String>());
    lastBuildFailed = false;
    if (cache != nullptr)
    {
        cache->builtIrSet.reset();
        cache->offeredConvolverUsed = false;
        cache->injectionVerdict.clear();
    }

    auto state = std::make_unique<ProcessingState>();
    state->hostSampleRate = hostSampleRate;
    state->blockSize = blockSize;
    state->numChannels = numChannels;
    // The buffers are at least kMinChannels wide; the meters show only the outputs the
    // calibration really drives.
    for (const auto& [input, channel] : config.inputs)
        for (const auto& [output, chain] : channel.routes)
            if (output >= 0)
                state->numOutputs = std::max (state->numOutputs, static_cast<std::int32_t> (std::min (output, numChannels - 1) + 1));
    state->configLabel = config.calibrationName;

    // How impulse responses reach the host rate: the low-latency conversion when the
    // standard one's latency exceeds the calibration's latency budget.
    configSampleRate = config.fs;
    const auto conversion = chooseImpulseResponseConversion (config.fs, hostSampleRate, config.pdcMs);
    irConversionMode = conversion.mode;
    irConversionLatencySamples = conversion.latencySamples;
    maxIrStagesOnAPath = mostIrStagesOnAPath (config);

    // The request, as this state records it.
    state->acceleratorKind = acceleratorKind;
    state->hybridMode = hybridMode;
    state->convolverDevice = getRequestedDevice();
    state->latencyAllowanceSamples = acceleratorKind != EngineKind::cpu && blockSize >= 1 ? blockSize * std::max<std::int32_t> (0, latencyAllowanceBlocks.load()) : 0;
    const auto facts = captureConvolverFacts (*state);
    declineReason = nullptr;
    buildsStarted.fetch_add (1);

    // A convolver offered for reuse is taken only when it was prepared for exactly this shape.
    std::unique_ptr<IBatchedConvolver> convolver;
    std::int32_t kindInUse = 0;
    bool taken = false;
    if (cache != nullptr && cache->offeredConvolver != nullptr)
    {
        if (batchedEngineRequested)
        {
            const auto refusal = offeredConvolverRefusal (*cache->offeredConvolver, cache->offeredFacts, facts);
            if (refusal.isEmpty())
            {
                convolver = std::move (cache->offeredConvolver);
                convolver->markReused();
                kindInUse = acceleratorRequested;
                taken = true;
            }
            else
            {
                cache->offeredConvolver.reset();
                cache->injectionVerdict = kInjectionRejectedPrefix + refusal;
            }
        }
        else
        {
            cache->offeredConvolver.reset();
            cache->injectionVerdict = juce::String (kInjectionRejectedPrefix) + "batched engine not requested";
        }
    }

    // A slim copy has no impulse responses to prepare; only a taken convolver holds them.
    const auto slimEnds = [this, &config] {
        if (! config.slim)
            return false;
        setLastBuildFailure (kSlimConfigurationFailure);
        return true;
    };
    if (! taken && slimEnds())
        return false;
    if (! taken && batchedEngineRequested)
        convolver = createBatchedConvolver (kindInUse);

    state->bypassGains = std::make_shared<const std::vector<float>> (config.bypassGainFactors);
    const double fadeSamples = hostSampleRate * kBypassFadeSeconds;
    state->bypassFadeSamples = std::isfinite (fadeSamples) && fadeSamples >= 1.0 && fadeSamples < 1.0e9 ? static_cast<int> (fadeSamples) : 1;
    resize (state->bypassInputCopy, std::max (0, numChannels), std::max (0, blockSize));
    resize (state->bypassSignal, std::max (0, numChannels), std::max (0, blockSize));
    state->fadeCorrectionWeight.assign (static_cast<std::size_t> (std::max (0, blockSize)), 0.0f);
    state->fadeBypassWeight.assign (static_cast<std::size_t> (std::max (0, blockSize)), 0.0f);
    deriveBypassPath (*state, config);

    ConvolverOptions options;
    options.engineKind = state->acceleratorKind;
    options.hybridMode = state->hybridMode;
    options.latencySamples = state->latencyAllowanceSamples;
    options.deviceId = state->convolverDevice;

    const auto makeContext = [&] {
        ChainBuildContext context;
        context.convolverOption = convolverOptionFlag;
        context.reusableIrSet = cache != nullptr ? cache->reusableIrSet : nullptr;
        context.collect = cache != nullptr && cache->collectIrSet;
        context.inputs = &config.inputs;
        context.blockSize = blockSize;
        context.hostSampleRate = hostSampleRate;
        context.prepareOptions = &options;
        return context;
    };

    auto context = makeContext();
    bool built = buildProcessorChains (*state, context, convolver.get(), taken);

    if (! built && ! lastBuildFailed && taken && context.mismatch)
    {
        // The offered convolver was prepared for other routes: build a fresh one.
        cache->injectionVerdict = kInjectionRejectedPrefix
                                  + (context.mismatchText.isNotEmpty()
                                         ? context.mismatchText
                                         : "route count (" + juce::String (convolver->getSlotCount()) + " slots) does not match this configuration");
        emptyChains (*state);
        convolver.reset();
        taken = false;
        if (slimEnds())
            return false;
        convolver = createBatchedConvolver (kindInUse);
        context = makeContext();
        built = buildProcessorChains (*state, context, convolver.get(), false);
    }

    if (! built && ! lastBuildFailed)
    {
        // The batched convolver gave up: every route convolves in its own chain instead.
        emptyChains (*state);
        convolver.reset();
        taken = false;
        kindInUse = 0;
        if (slimEnds())
            return false;
        context = makeContext();
        built = buildProcessorChains (*state, context, nullptr, false);
    }

    if (! built)
        return false;

    if (cache != nullptr)
    {
        state->convolverSink = cache->convolverSink;
        cache->offeredConvolverUsed = taken;
        cache->builtIrSet = context.newIrSet;
    }
    state->batchedConvolver = std::move (convolver);
    state->convolverKindInUse = kindInUse;
    if (! (state->batchedConvolver != nullptr && kindInUse != 0 && state->batchedConvolver->isAccelerated()))
    {
        state->acceleratorKind = EngineKind::cpu;
        state->convolverDevice = kDefaultDevice;
        state->hybridMode = HybridMode::twoStageHead;
        state->latencyAllowanceSamples = 0;
    }

    const int channels = std::max (0, numChannels);
    const int samples = std::max (0, blockSize);
    resize (state->outputAccumulator, channels, samples);
    resize (state->inputStageBuffer, channels, samples);
    // A chunk carries every host channel: those beyond the calibration's are delayed per chunk too.
    state->chunkChannels.assign (static_cast<std::size_t> (std::max ({ 1, numChannels, kMaxHostChannels })), nullptr);
    deriveGateTails (*state);

    state->ready = true;
    pendingState = std::move (state);
    return true;
}
} // namespace RezovErizo
