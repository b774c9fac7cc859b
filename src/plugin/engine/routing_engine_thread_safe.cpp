/*
 * Runs the engine's side away from the audio thread: making a built state live, swapping bypass
 * gains, remembering declined accelerators and measuring memory. A state moves from pendingState
 * into liveState by a single exchange, and what it displaces goes to retire together with the
 * gains it played with. Bypass gains exist twice, as a raw pointer for the audio thread and as an
 * owning pointer behind a mutex, and both change in one function. A decline is recorded from the
 * live state's own settings and later compared with the current request, so it lapses by itself
 * when the request changes. The memory functions walk the stages of a state and count each shared
 * block once.
 */
#include "plugin/engine/routing_engine_thread_safe.h"

#include "plugin/engine/engine_read_scope.h"
#include "plugin/engine/juce_convolution_processor.h"
#include "plugin/engine/processing_state.h"
#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/snapshots/share/shared_spectra_block.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace RezovErizo
{
RoutingEngineThreadSafe::ProcessingState::~ProcessingState() = default;

// Both counters sit behind shared pointers because reclaim checks take their own copies, which
// keep the counters valid for a check that outlives the engine.
RoutingEngineThreadSafe::RoutingEngineThreadSafe()
    : processEpoch (std::make_shared<std::atomic<std::uint64_t>> (0)),
      activeProcessCalls (std::make_shared<std::atomic<int>> (0)),
      requestedDevice (std::make_shared<const juce::String> (kDefaultDevice)),
      lastBuildFailure (std::make_shared<const juce::String>())
{
}

RoutingEngineThreadSafe::~RoutingEngineThreadSafe()
{
    // The audio thread has stopped: the live state and the bypass gains can go directly.
    effectiveBypassGains.store (nullptr);
    // The raw pointer is cleared before its owner lets go, so it never refers to a freed record.
    bypassGainsOwner.reset();
    std::atomic_store (&baseBypassGains, std::shared_ptr<const std::vector<float>>());
    delete liveState.exchange (nullptr);
    onStatePublished = nullptr;
    reclaimScheduler = nullptr;
    std::atomic_store (&requestedDevice, std::shared_ptr<const juce::String>());
    std::atomic_store (&lastBuildFailure, std::shared_ptr<const juce::String>());
    // This drops the engine's own reference; a reclaim check still holding a copy keeps the
    // counter alive.
    processEpoch.reset();
    activeProcessCalls.reset();
    pendingState.reset();
}

bool RoutingEngineThreadSafe::publishPendingState()
{
    if (pendingState == nullptr)
        return false;

    // Copied before the release below, which leaves pendingState null and gives the state to the
    // audio thread.
    auto gains = pendingState->bypassGains;
    // Counting starts at 1 for the first published state, which therefore differs from the initial
    // lastSeenGeneration of 0. It has to be set before the exchange, while no other thread can see
    // the state.
    pendingState->generation = ++generationCounter;
    // The channels beyond the outputs keep the history the new state's bypass reads.
    uncoveredDelay.setBypassReach (pendingState->uncoveredBypassReach);
    ProcessingState* previous = liveState.exchange (pendingState.release());
    // The gains the replaced state played with retire together with it.
    std::shared_ptr<const std::vector<float>> replacedGains;
    // A state without a gain record leaves the gains in force untouched, and replacedGains stays
    // null.
    if (gains != nullptr)
    {
        std::atomic_store (&baseBypassGains, gains);
        replacedGains = swapEffectiveBypassGains (gains);
    }
    retire (previous, std::move (replacedGains));

    if (onStatePublished)
    {
        // The new state is already live at this point, so a throwing callback must not turn the
        // publication into a failure for the caller.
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

void RoutingEngineThreadSafe::setEffectiveBypassGains (std::shared_ptr<const std::vector<float>> gains)
{
    // The swap comes first: the old record may be retired only after the audio thread's pointer
    // has moved off it.
    retire (nullptr, swapEffectiveBypassGains (std::move (gains)));
}

// The lock keeps pointer and owner in step when two threads swap at once; the audio thread reads
// the pointer without it. A process call may still be reading the returned record, so the caller
// has to pass it to retire rather than drop it.
std::shared_ptr<const std::vector<float>> RoutingEngineThreadSafe::swapEffectiveBypassGains (std::shared_ptr<const std::vector<float>> gains)
{
    const std::lock_guard<std::mutex> lock (bypassGainsMutex);
    effectiveBypassGains.store (gains.get());
    return std::exchange (bypassGainsOwner, std::move (gains));
}

std::shared_ptr<const std::vector<float>> RoutingEngineThreadSafe::getEffectiveBypassGains() const
{
    const std::lock_guard<std::mutex> lock (bypassGainsMutex);
    return bypassGainsOwner;
}

juce::String RoutingEngineThreadSafe::getLastBuildFailure() const
{
    // The loaded pointer keeps this text alive while it is copied, even if another thread stores a
    // new one meanwhile.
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

// Each field must agree, so changing one suspends the decline and changing it back revives it. A
// negative allowance is compared as 0, so a request of -2 blocks matches a decline recorded at 0.
// Reads the record without locking; declinedReasonForRequest holds declineMutex around the call.
bool RoutingEngineThreadSafe::matchesRequest (const DeclinedRequest& declined) const
{
    return declined.reason != nullptr && acceleratorRequested != 0 && declined.kind == acceleratorKind
           && declined.device == getRequestedDevice() && declined.allowanceBlocks == std::max<std::int32_t> (0, latencyAllowanceBlocks)
           && declined.hybridMode == hybridMode;
}

bool RoutingEngineThreadSafe::declineAccelerator (const juce::String& status)
{
    if (status != kDeviceStoppedStatus && status != kLateGrainsStatus)
        return false;
    DeclinedRequest declined;
    {
        // Being counted as a reader before liveState is loaded keeps the reclamation from freeing
        // the state while its fields are copied. The scope ends before declineMutex is taken.
        const EngineReadScope read (*activeProcessCalls);
        const auto* state = liveState.load();
        if (state == nullptr || ! state->ready || state->acceleratorKind == EngineKind::cpu)
            return false;
        declined.kind = state->acceleratorKind;
        declined.device = state->convolverDevice;
        // Turns samples back into whole host blocks, the unit of the request: 1024 samples at 256
        // per block give 4. An unset block size gives 0 instead of a division by zero.
        declined.allowanceBlocks = state->blockSize >= 1 ? state->latencyAllowanceSamples / state->blockSize : 0;
        declined.hybridMode = state->hybridMode;
        declined.generation = state->generation;
    }
    // The record outlives status, so it needs a copy of the word that does not belong to that
    // string.
    declined.reason = internVerdict (status.toRawUTF8());

    const std::lock_guard<std::mutex> lock (declineMutex);
    // Repeated reports about one live state return true once: generation 7 declined twice gives
    // true, then false, while generation 8 gives true again. The record is overwritten either way.
    const bool sameState = declinedRequest.reason != nullptr && declinedRequest.generation == declined.generation;
    declinedRequest = declined;
    return ! sameState;
}

bool RoutingEngineThreadSafe::isAcceleratorDeclined() const
{
    return declinedReasonForRequest() != nullptr;
}

const char* RoutingEngineThreadSafe::declinedReasonForRequest() const
{
    const std::lock_guard<std::mutex> lock (declineMutex);
    // The pointer stays usable after the lock is released because the reason was interned.
    return matchesRequest (declinedRequest) ? declinedRequest.reason : nullptr;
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
        // When the convolver has no status to give, selfTestMs keeps its default.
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
        // A stage counts either as a shared block or as private bytes, never both. Stages reading
        // the same block each add an entry, which the caller has to de-duplicate.
        if (convolution->getSharedBlock() != nullptr)
            tally.sharedBlocks.push_back (convolution->getSharedBlock());
        else
            tally.privateBytes += convolution->getSpectraBytes();
    }
}

std::int64_t RoutingEngineThreadSafe::ledgerFootprint (const ProcessingState& state, std::int64_t floorBytes)
{
    std::int64_t figure = floorBytes;
    if (state.acceleratorKind != EngineKind::cpu && state.batchedConvolver != nullptr)
    {
        const auto figures = state.batchedConvolver->getPreparedFigures();
        // Device memory counts when it is the same memory the host uses: 100 host and 300 device
        // bytes give 400 if unified, otherwise 100. A sum of 0 leaves the floor in place.
        const auto bytes = static_cast<std::int64_t> (figures.hostBytes + (figures.unifiedMemory ? figures.deviceBytes : 0));
        if (bytes > 0)
            figure = bytes;
    }

    IrMemoryTally tally;
    for (const auto& [input, stage] : state.inputStages)
        collectIrMemory (tally, stage.processors);
    for (const auto& chain : state.routeChains)
        collectIrMemory (tally, chain.processors);
    // Null for another kind of convolver and also when the state has none.
    const auto* cpu = dynamic_cast<const CpuBatchedConvolver*> (state.batchedConvolver.get());
    if (cpu != nullptr)
    {
        for (int slot = 0; slot < cpu->getSlotCount(); ++slot)
        {
            const auto* stage = cpu->getSlotStage (slot);
            if (stage == nullptr)
                continue;
            if (stage->getSharedBlock() != nullptr)
                tally.sharedBlocks.push_back (stage->getSharedBlock());
            else
                tally.privateBytes += stage->getSpectraBytes();
        }
    }
    auto& blocks = tally.sharedBlocks;
    // Blocks are compared by mapped address, so two objects over one mapping count once. Sorting
    // must come first because std::unique drops adjacent duplicates only, and std::less orders
    // unrelated pointers reliably where a plain < need not.
    const auto addressOf = [] (const std::shared_ptr<const SharedSpectraBlock>& block) { return block->mapping().address; };
    std::sort (blocks.begin(), blocks.end(), [&] (const auto& a, const auto& b) { return std::less<const void*>() (addressOf (a), addressOf (b)); });
    blocks.erase (std::unique (blocks.begin(), blocks.end(), [&] (const auto& a, const auto& b) { return addressOf (a) == addressOf (b); }),
                  blocks.end());
    std::int64_t sharedBytes = 0;
    // A block without a registry adds nothing here, so its size is not taken off the figure below
    // either.
    for (const auto& block : blocks)
        if (block->mapping().registry != nullptr)
            sharedBytes += static_cast<std::int64_t> (block->mapping().size);
    // The CPU back end is charged at least what it holds itself: its own spectra and the
    // buffers it convolves with (rings, sums, tail buffers), beside the shared blocks.
    if (cpu != nullptr)
    {
        const auto held = static_cast<std::int64_t> (tally.privateBytes + cpu->getWorkingBytes());
        figure = std::max (figure, held + sharedBytes);
    }
    // With a floor of 50, 30 held and 40 shared, the figure rises to 70 and 30 is returned. An
    // accelerator figure of 40 beside 60 shared would go negative and returns 1 instead.
    return sharedBytes > 0 ? std::max<std::int64_t> (1, figure - sharedBytes) : figure;
}
} // namespace RezovErizo
