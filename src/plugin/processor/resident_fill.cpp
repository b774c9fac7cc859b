// The resident fill: engines built in the background for the calibrations of the snapshot
// slots, from the parsed configurations the calibration cache holds at the host's rate,
// kept as resident engines, and the cache entries slimmed once the engine holds the
// prepared impulse responses. Nothing here runs on the audio thread.

#include "plugin/processor/engine_residency.h"

#include "plugin/processor/processor_core.h"

#include "plugin/calibration/calibration_identity_match.h"
#include "plugin/calibration/slim_configuration.h"
#include "plugin/engine/processing_state.h"
#include "plugin/engine/engine_read_scope.h"
#include "plugin/processor/detail/resident_fill_thread.h"
#include "plugin/residency/batched_convolver_resident_adapter.h"
#include "plugin/residency/cache_size_estimates.h"
#include "plugin/residency/parked_threads.h"
#include "plugin/residency/resident_admission.h"
#include "plugin/snapshots/shared_snapshot_store.h"

#include <algorithm>
#include <new>

using RezovErizo::EngineResidency;
using RezovErizo::ProcessorCore;

using RezovErizo::EngineReadScope;

namespace
{
juce::String normalisedUuid (const juce::String& uuid)
{
    return uuid.trim().toLowerCase();
}
} // namespace

//==============================================================================
EngineResidency::ResidentFillThread::ResidentFillThread (std::shared_ptr<ProcessorOwner> owner, std::vector<Item> itemsToFill,
                                                             double rate, int block, int capacity, std::int32_t fillGeneration)
    : juce::Thread (kResidentFillThreadName),
      workerOwner (std::move (owner)),
      items (std::move (itemsToFill)),
      sampleRate (rate),
      blockSize (block),
      channelCapacity (capacity),
      generation (fillGeneration)
{
}

EngineResidency::ResidentFillThread::~ResidentFillThread()
{
    stopThread (-1);
}

void EngineResidency::ResidentFillThread::run()
{
    for (const auto& item : items)
    {
        if (threadShouldExit())
            return;

        // The item holds the in-flight count's block and workerOwner's mutex throughout,
        // so the count reaches memory that exists and the processor stays while it runs.
        std::shared_ptr<RezovErizo::WorkerAccounting::InFlightCount> inFlight;
        const bool started = workerOwner->access ([&inFlight] (ProcessorCore* p) {
            if (p == nullptr || p->workers.isStopping())
                return false;
            inFlight = p->workers.countBlock();
            const std::lock_guard<std::mutex> lock (inFlight->mutex);
            ++inFlight->count;
            return true;
        });
        if (! started)
            return;

        Outcome outcome = Outcome::stop;
        workerOwner->access ([&] (ProcessorCore* p) {
            if (p == nullptr)
                return;
            try
            {
                outcome = fillItem (*p, item);
            }
            catch (...)
            {
                outcome = Outcome::next; // a failed item is skipped
            }
        });

        {
            const std::lock_guard<std::mutex> lock (inFlight->mutex);
            --inFlight->count;
            inFlight->done.notify_all();
        }
        if (outcome == Outcome::stop)
            return;
    }
}

EngineResidency::ResidentFillThread::Outcome EngineResidency::ResidentFillThread::fillItem (ProcessorCore& p,
                                                                                                    const Item& item)
{
    using namespace RezovErizo;

    const auto request = p.residency.residentRequest();
    if (p.residency.residentFillGeneration.load() != generation || ! p.position.sharedSettings.get().keepInMemory || ! p.calibration.engine.batchedEngineRequested
        || request.engineKind == RezovErizo::EngineKind::cpu || p.calibration.hostSampleRate.load() != sampleRate || p.residency.residentFillChannelCapacity() != channelCapacity
        || p.calibration.hostBlockSize.load() != blockSize)
        return Outcome::stop;

    const auto cached = p.residency.calibrationCache.acquire (item.uuid, sampleRate);
    if (cached == nullptr || cached->config == nullptr || cached->config->slim)
        return Outcome::next; // not parsed at this rate yet: the preload asks for another fill
    const auto& config = *cached->config;
    if (p.calibration.configManager.getChannelCapacityShortfall (config).isNotEmpty())
        return Outcome::next;

    // The channel count the live builds use, so that a recall finds this engine.
    const int channels = engineChannelsFor (config);
    const auto wanted = p.residency.makeResidentKey (item.uuid, channels);
    if (p.residency.residentEngines.contains (wanted))
    {
        p.residency.slimCachedCalibration (item.uuid, cached, sampleRate);
        return Outcome::next;
    }
    if (p.residency.residentEngines.isRefused (wanted))
        return Outcome::next;

    PreparedConvolverFacts facts;
    juce::String status;
    std::unique_ptr<IBatchedConvolver> convolver;
    {
        const std::lock_guard<std::recursive_mutex> lock (p.calibration.configApplyLock);
        if (p.residency.residentFillGeneration.load() != generation)
            return Outcome::stop;
        convolver = p.residency.buildResidentConvolver (p.calibration.engine, config, channels, facts, status, sampleRate, blockSize);
    }

    if (convolver == nullptr)
    {
        p.notices.diagnostic ("resident fill: " + item.uuid + ": " + status);
        if (status == kOutOfHostMemory)
            p.residency.calibrationCache.markShutdown();
        return status == kOutOfVram || status == kOutOfHostMemory ? Outcome::stop : Outcome::next;
    }

    auto adapter = std::make_unique<IBatchedConvolverResidentAdapter> (std::move (convolver), facts);
    const auto built = residentKeyFromFacts (item.uuid, facts);
    if (! p.residency.residentKeyMatchesHost (built))
    {
        p.notices.diagnostic ("resident fill: " + item.uuid + ": " + kFillShapeChanged);
        p.residency.residentEngines.refuseKey (built, std::move (adapter));
        return Outcome::stop;
    }

    DeviceMemoryFacts device;
    adapter->deviceResidency (device);
    const auto admission = evaluateResidentAdmission (*adapter->getConvolver(), facts, device, request.engineKind, p.residency.referenceSelfTestMs());
    if (admission.admitted)
    {
        p.residency.residentEngines.insert (built, std::move (adapter), facts);
        if (p.residency.residentEngines.contains (built))
            p.residency.slimCachedCalibration (item.uuid, cached, sampleRate);
        return Outcome::next;
    }

    const juce::String convolverStatus (adapter->getConvolver()->getStatusText());
    p.notices.diagnostic ("resident fill: " + item.uuid + ": " + admission.verdict);
    p.residency.residentEngines.refuseKey (built, std::move (adapter));
    if (convolverStatus == kOutOfHostMemory)
        p.residency.calibrationCache.markShutdown();
    return convolverStatus == kOutOfHostMemory || convolverStatus == kOutOfVram || admission.deviceBudgetShort ? Outcome::stop
                                                                                                               : Outcome::next;
}

//==============================================================================
void EngineResidency::requestResidentFill()
{
    residentFillRequested.store (true);
}

int EngineResidency::residentFillChannelCapacity() const
{
    return RezovErizo::isFixedVariant (core.variant) ? core.getCanonicalChannels() : core.hostParams.host->getTotalNumOutputChannels();
}

void EngineResidency::refreshSnapshotCalibrationIndex()
{
    std::vector<juce::String> uuids;
    if (core.position.snapshotStore != nullptr)
    {
        const auto slots = core.position.snapshotStore->getSlots();
        for (const auto& slot : slots.slots)
            if (! slot.empty)
                if (const auto uuid = normalisedUuid (slot.calFileUuid); uuid.isNotEmpty())
                    uuids.push_back (uuid);
    }
    residentEngines.setProtectedUuids (std::move (uuids));
}

void EngineResidency::startResidentFillIfRequested()
{
    if (! residentFillRequested.load() || calibrationCache.isPreloaderRunning() || core.position.recallInFlight.load() != 0)
        return;
    if (! core.loadFlow.noLoadsInFlight())
        return;
    if (! core.position.sharedSettings.get().keepInMemory || residentRequest().engineKind == RezovErizo::EngineKind::cpu)
    {
        residentFillRequested.store (false);
        return;
    }
    const double rate = core.calibration.hostSampleRate.load();
    const int block = core.calibration.hostBlockSize.load();
    const int capacity = residentFillChannelCapacity();
    if (calibrationCache.isFrozen() || (residentFillThread != nullptr && residentFillThread->isThreadRunning()) || ! (rate > 0.0)
        || block < 1 || capacity < 1)
        return;

    refreshSnapshotCalibrationIndex();

    // The live calibration is never filled: its engine is the live one.
    std::vector<juce::String> seen;
    {
        const auto state = core.calibration.configManager.getStateSnapshot();
        const juce::File live (state.configPath);
        if (state.loaded && juce::File::isAbsolutePath (state.configPath) && live.existsAsFile())
            if (const auto uuid = RezovErizo::uuidOfFileIfItMatches (live, state.uuid, nullptr); uuid.isNotEmpty())
                seen.push_back (normalisedUuid (uuid));
    }

    std::vector<ResidentFillThread::Item> items;
    if (core.position.snapshotStore != nullptr)
    {
        const auto slots = core.position.snapshotStore->getSlots();
        for (const auto& slot : slots.slots)
        {
            const auto recorded = normalisedUuid (slot.calFileUuid);
            if (slot.empty || recorded.isEmpty() || std::find (seen.begin(), seen.end(), recorded) != seen.end()
                || ! juce::File::isAbsolutePath (slot.calPath))
                continue;
            const juce::File file (slot.calPath);
            if (! file.existsAsFile())
                continue;
            juce::File resolved;
            const auto uuid = normalisedUuid (RezovErizo::uuidOfFileIfItMatches (file, recorded, &resolved));
            if (uuid.isEmpty() || std::find (seen.begin(), seen.end(), uuid) != seen.end())
                continue;
            items.push_back ({ uuid, resolved.getFullPathName() });
            seen.push_back (uuid);
        }
    }
    if (items.empty())
        return;

    residentFillRequested.store (false);
    stopResidentFillThread();
    residentFillThread = std::make_unique<ResidentFillThread> (workerOwner, std::move (items), rate, block, capacity,
                                                               residentFillGeneration.load());
    residentFillThread->startThread (juce::Thread::Priority::background);
}

void EngineResidency::stopResidentFillThread()
{
    if (residentFillThread == nullptr)
        return;
    ++residentFillGeneration;
    auto thread = std::move (residentFillThread);
    thread->signalThreadShouldExit();
    thread->notify();
    if (thread->waitForThreadToExit (residentFillStopTimeoutMs))
        thread.reset();
    else
        RezovErizo::ParkedThreads::instance().park (std::move (thread));
}

//==============================================================================
std::unique_ptr<RezovErizo::IBatchedConvolver> EngineResidency::buildResidentConvolver (
    RezovErizo::RoutingEngineThreadSafe& liveEngine, const RezovErizo::NPZConfigLoader& config, int channels,
    RezovErizo::PreparedConvolverFacts& facts, juce::String& status, double sampleRate, int blockSize)
{
    using RezovErizo::RoutingEngineThreadSafe;

    facts = {};
    status = {};
    if (! (sampleRate > 0.0) || blockSize < 1)
    {
        const EngineReadScope read (*liveEngine.activeProcessCalls);
        const auto* state = liveEngine.liveState.load();
        if (state == nullptr)
        {
            status = kFillNoHostGeometry;
            return nullptr;
        }
        if (! (sampleRate > 0.0))
            sampleRate = state->hostSampleRate;
        if (blockSize < 1)
            blockSize = state->blockSize;
    }
    if (! (sampleRate > 0.0) || blockSize < 1)
    {
        status = kFillInvalidGeometry;
        return nullptr;
    }
    if (! liveEngine.batchedEngineRequested)
    {
        status = kFillBatchedNotRequested;
        return nullptr;
    }

    // A temporary engine with the live engine's request; it and its state never reach
    // the audio thread and go before this returns.
    RoutingEngineThreadSafe temporary;
    temporary.batchedEngineRequested = true;
    temporary.acceleratorRequested = liveEngine.acceleratorRequested.load();
    temporary.acceleratorKind = liveEngine.acceleratorKind.load();
    temporary.hybridMode = liveEngine.hybridMode.load();
    temporary.latencyAllowanceBlocks = std::max<std::int32_t> (0, liveEngine.latencyAllowanceBlocks);
    temporary.setRequestedDevice (liveEngine.getRequestedDevice());
    temporary.convolverOptionFlag = liveEngine.convolverOptionFlag.load();
    temporary.acceleratedConvolverFactory = liveEngine.acceleratedConvolverFactory;
    temporary.prepareThreadStarter = liveEngine.prepareThreadStarter;

    bool built = false;
    try
    {
        built = temporary.buildProcessingState (config, blockSize, std::max (channels, RoutingEngineThreadSafe::kMinChannels), nullptr,
                                                sampleRate);
    }
    catch (const std::bad_alloc&)
    {
        status = kOutOfHostMemory;
        return nullptr;
    }

    const juce::String verdict = temporary.declineReason != nullptr ? juce::String (temporary.declineReason) : juce::String();
    if (! built)
    {
        const auto failure = temporary.getLastBuildFailure();
        if (failure == RoutingEngineThreadSafe::kSlimConfigurationFailure)
            status = failure;
        else if (verdict.isNotEmpty())
            status = verdict;
        else if (failure.isNotEmpty())
            status = failure;
        else
            status = kFillBuildAbandoned;
        return nullptr;
    }

    auto* state = temporary.pendingState.get();
    if (state != nullptr && state->batchedConvolver != nullptr && state->acceleratorKind == liveEngine.acceleratorKind)
    {
        facts = RoutingEngineThreadSafe::captureConvolverFacts (*state);
        // Back ends that keep no status record still report their self-test with the device.
        if (! (facts.selfTestMs > 0.0))
            facts.selfTestMs = state->batchedConvolver->getDeviceReport().selfTestMs;
        return std::move (state->batchedConvolver);
    }
    status = verdict.isNotEmpty() ? verdict : juce::String (kFillEngineNotBuilt);
    return nullptr;
}

void EngineResidency::slimCachedCalibration (const juce::String& uuid, const std::shared_ptr<const CachedCalibration>& cached,
                                                 double sampleRate)
{
    if (! core.position.sharedSettings.get().slimParsedConfigs || uuid.isEmpty() || cached == nullptr || cached->config == nullptr
        || cached->config->slim)
        return;
    if (normalisedUuid (core.calibration.configManager.getStateSnapshot().uuid) == normalisedUuid (uuid))
        return; // the live calibration keeps its samples

    std::shared_ptr<CachedCalibration> slimValue;
    try
    {
        slimValue = std::make_shared<CachedCalibration>();
        slimValue->config = core.calibration.configManager.shareMemory.load()
                                ? RezovErizo::slimCopyThroughCache (RezovErizo::CalibrationConfigCache::instance(), *cached->config)
                                : RezovErizo::makeSlimCopy (*cached->config);
    }
    catch (const std::bad_alloc&)
    {
        calibrationCache.markShutdown();
        return;
    }
    if (slimValue->config == nullptr)
        return;

    const auto bytes = RezovErizo::estimateCachedBytes (slimValue->config.get(), nullptr);
    if (bytes >= 1 && calibrationCache.contains (uuid, sampleRate))
        calibrationCache.put (uuid, std::move (slimValue), bytes, sampleRate);
}

bool EngineResidency::residentKeyMatchesHost (const RezovErizo::ResidentEngineKey& key) const
{
    const auto request = residentRequest();
    return key.sampleRate == core.calibration.hostSampleRate.load() && key.blockSize == core.calibration.hostBlockSize.load() && key.device == request.device
        && key.engineKind == request.engineKind && key.hybridMode == request.hybridMode && key.latencyQ == request.latencyQ;
}

double EngineResidency::referenceSelfTestMs() const
{
    if (referenceSelfTestMsOverride)
        return referenceSelfTestMsOverride();
    {
        const EngineReadScope read (*core.calibration.engine.activeProcessCalls);
        if (const auto* state = core.calibration.engine.liveState.load(); state != nullptr && state->batchedConvolver != nullptr)
        {
            double live = state->batchedConvolver->getDeviceReport().selfTestMs;
            if (! (live > 0.0))
                live = RezovErizo::RoutingEngineThreadSafe::captureConvolverFacts (*state).selfTestMs;
            if (live > 0.0)
                return live;
        }
    }
    return core.applyChain.selfTestBaseline.load();
}

void EngineResidency::dropSlimEntriesWithoutResident (double sampleRate)
{
    // The slim entries stay only where an engine for the current shape and request holds
    // the impulse responses their configurations dropped.
    std::vector<juce::String> keep;
    for (const auto& key : residentEngines.keys())
        if (key.sampleRate == sampleRate && residentKeyMatchesHost (key))
            keep.push_back (key.uuid);
    calibrationCache.eraseSlimEntriesExcept (sampleRate, keep);
}
