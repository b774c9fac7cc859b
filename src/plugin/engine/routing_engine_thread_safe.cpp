#include "plugin/engine/routing_engine_thread_safe.h"

#include "plugin/engine/juce_convolution_processor.h"
#include "plugin/engine/processing_state.h"

namespace RezovErizo
{
RoutingEngineThreadSafe::ProcessingState::~ProcessingState() = default;

RoutingEngineThreadSafe::RoutingEngineThreadSafe()
    : processEpoch (std::make_shared<std::atomic<std::uint64_t>> (0)),
      activeProcessCalls (std::make_shared<std::atomic<int>> (0)),
      requestedDevice (std::make_shared<const juce::String> (kDefaultDevice)),
      lastBuildFailure (std::make_shared<const juce::String>())
{
}

RoutingEngineThreadSafe::~RoutingEngineThreadSafe()
{
    // The audio thread has stopped: the live state can go directly.
    std::atomic_store (&effectiveBypassGains, std::shared_ptr<const std::vector<float>>());
    std::atomic_store (&baseBypassGains, std::shared_ptr<const std::vector<float>>());
    delete liveState.exchange (nullptr);
    onStatePublished = nullptr;
    reclaimScheduler = nullptr;
    std::atomic_store (&requestedDevice, std::shared_ptr<const juce::String>());
    std::atomic_store (&lastBuildFailure, std::shared_ptr<const juce::String>());
    processEpoch.reset();
    activeProcessCalls.reset();
    pendingState.reset();
}

bool RoutingEngineThreadSafe::publishPendingState()
{
    if (pendingState == nullptr)
        return false;

    auto gains = pendingState->bypassGains;
    pendingState->generation = ++generationCounter;
    ProcessingState* previous = liveState.exchange (pendingState.release());
    if (gains != nullptr)
    {
        std::atomic_store (&baseBypassGains, gains);
        std::atomic_store (&effectiveBypassGains, gains);
    }
    retireState (previous);

    if (onStatePublished)
    {
        try
        {
            onStatePublished();
        }
        catch (...)
        {
        }
    }
    return true;
}

juce::String RoutingEngineThreadSafe::getLastBuildFailure() const
{
    const auto text = std::atomic_load (&lastBuildFailure);
    return text != nullptr ? *text : juce::String();
}

void RoutingEngineThreadSafe::setLastBuildFailure (const juce::String& text)
{
    std::atomic_store (&lastBuildFailure, std::make_shared<const juce::String> (text));
    lastBuildFailed = true;
}

juce::String RoutingEngineThreadSafe::getRequestedDevice() const
{
    const auto device = std::atomic_load (&requestedDevice);
    return device != nullptr ? *device : juce::String (kDefaultDevice);
}

void RoutingEngineThreadSafe::setRequestedDevice (const juce::String& device)
{
    std::atomic_store (&requestedDevice, std::make_shared<const juce::String> (device));
}

PreparedConvolverFacts RoutingEngineThreadSafe::captureConvolverFacts (const ProcessingState& state)
{
    PreparedConvolverFacts facts;
    facts.sampleRate = state.hostSampleRate;
    facts.blockSize = state.blockSize;
    facts.numChannels = state.numChannels;
    facts.acceleratorKind = state.acceleratorKind;
    facts.hybridMode = state.hybridMode;
    facts.latencyAllowanceBlocks = state.blockSize >= 1 ? state.latencyAllowanceSamples / state.blockSize : 0;
    facts.device = state.convolverDevice;
    if (state.batchedConvolver != nullptr)
    {
        const auto figures = state.batchedConvolver->getPreparedFigures();
        facts.hostBytes = figures.hostBytes;
        facts.deviceBytes = figures.deviceBytes;
        EngineStatus status;
        if (state.batchedConvolver->fillEngineStatus (status))
            facts.selfTestMs = status.selfTestMs;
    }
    return facts;
}

void RoutingEngineThreadSafe::collectIrMemory (IrMemoryTally& tally, const StageList& stages)
{
    for (const auto& stage : stages)
    {
        const auto* convolution = dynamic_cast<const JUCEConvolutionProcessor*> (stage.get());
        if (convolution == nullptr)
            continue;
        if (convolution->getSharedBlock() != nullptr)
            tally.sharedBlocks.push_back (convolution->getSharedBlock());
        else
            tally.privateBytes += convolution->getSpectraBytes();
    }
}
} // namespace RezovErizo
