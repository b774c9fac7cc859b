// The snapshot preload in the processor: when the session has settled, the live
// calibration and those of the snapshot slots are parsed into this instance's calibration
// cache at the host's rate on the preload thread, each success asking for a resident fill.

#include "plugin/processor/engine_residency.h"

#include "plugin/processor/processor_core.h"

#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/processor/detail/snapshot_preload_bridge.h"
#include "plugin/residency/snapshot_preload.h"
#include "plugin/snapshots/shared_snapshot_store.h"

#include <algorithm>

using RezovErizo::EngineResidency;
using RezovErizo::ProcessorCore;

//==============================================================================
bool EngineResidency::SnapshotPreloadBridge::keepInMemory() const
{
    return processor.position.sharedSettings.get().keepInMemory;
}

double EngineResidency::SnapshotPreloadBridge::hostSampleRate() const
{
    return processor.calibration.hostSampleRate.load();
}

void EngineResidency::SnapshotPreloadBridge::setPreloadDeferred (bool deferred)
{
    processor.residency.preloadDeferred.store (deferred);
}

void EngineResidency::SnapshotPreloadBridge::setPreloadRate (double sampleRate)
{
    processor.residency.preloadRate.store (sampleRate);
}

RezovErizo::ConfigurationManager& EngineResidency::SnapshotPreloadBridge::configurationManager()
{
    return processor.calibration.configManager;
}

bool EngineResidency::SnapshotPreloadBridge::runWithConfigApplyLockIfFree (const std::function<void()>& work)
{
    std::unique_lock<std::recursive_mutex> lock (processor.calibration.configApplyLock, std::try_to_lock);
    if (! lock.owns_lock())
        return false;
    work();
    return true;
}

RezovErizo::SnapshotSlotTable EngineResidency::SnapshotPreloadBridge::snapshotSlots() const
{
    return processor.position.snapshotStore != nullptr ? processor.position.snapshotStore->getSlots() : RezovErizo::SnapshotSlotTable {};
}

void EngineResidency::SnapshotPreloadBridge::recordSlotRedirect (const juce::String& recordedUuid, const juce::String& fileUuid)
{
    const std::lock_guard<std::mutex> lock (processor.residency.preloadIndexMutex);
    processor.residency.slotRedirects[recordedUuid.trim().toLowerCase()] = fileUuid;
}

bool EngineResidency::SnapshotPreloadBridge::isUnfitCalibration (const juce::String& uuid) const
{
    const std::lock_guard<std::mutex> lock (processor.residency.preloadIndexMutex);
    const auto& unfit = processor.residency.unfitCalibrations;
    return std::find (unfit.begin(), unfit.end(), uuid) != unfit.end();
}

void EngineResidency::SnapshotPreloadBridge::refreshSnapshotCalibrationIndex()
{
    processor.residency.refreshSnapshotCalibrationIndex();
}

RezovErizo::Residency::CalibrationConfigCache<ProcessorCore::CachedCalibration>::Loader
    EngineResidency::SnapshotPreloadBridge::makePreloadLoader()
{
    // The loader reaches the bridge only through the revocable owner, so a preload thread
    // that outlives the processor finds nothing.
    RezovErizo::Residency::IPreloadLoaderHost::Access access = [owner = processor.residency.preloadOwner] (
                                                                   const std::function<void (IPreloadLoaderHost*)>& work) {
        owner->access ([&work] (ProcessorCore* p) { work (p != nullptr ? p->residency.preloadBridge.get() : nullptr); });
    };
    return RezovErizo::Residency::makeSnapshotPreloadLoader (std::move (access), loadGeneration());
}

bool EngineResidency::SnapshotPreloadBridge::isShuttingDown() const
{
    return processor.workers.isStopping();
}

std::function<void()> EngineResidency::SnapshotPreloadBridge::beginCountedWorker()
{
    processor.workers.countBlock()->countUp();
    return [inFlight = processor.workers.countBlock()] { inFlight->countDown(); };
}

void EngineResidency::SnapshotPreloadBridge::addInFlightToken (std::atomic<bool>*, std::shared_ptr<std::atomic<bool>> owner)
{
    processor.loadFlow.addInFlightToken (std::move (owner));
}

void EngineResidency::SnapshotPreloadBridge::removeInFlightToken (std::atomic<bool>* cancelFlag)
{
    if (const auto token = processor.loadFlow.findInFlightToken (cancelFlag))
        processor.loadFlow.removeInFlightToken (token);
}

bool EngineResidency::SnapshotPreloadBridge::shareMemory() const
{
    return processor.calibration.configManager.shareMemory.load();
}

std::uint64_t EngineResidency::SnapshotPreloadBridge::loadGeneration() const
{
    return (std::uint64_t) processor.residency.preloadLoadGeneration.load();
}

juce::String EngineResidency::SnapshotPreloadBridge::channelShortfall (const RezovErizo::NPZConfigLoader& config) const
{
    return processor.calibration.configManager.getChannelCapacityShortfall (config);
}

void EngineResidency::SnapshotPreloadBridge::addUnfitCalibration (const juce::String& uuid)
{
    const std::lock_guard<std::mutex> lock (processor.residency.preloadIndexMutex);
    if (std::find (processor.residency.unfitCalibrations.begin(), processor.residency.unfitCalibrations.end(), uuid) == processor.residency.unfitCalibrations.end())
        processor.residency.unfitCalibrations.push_back (uuid);
}

void EngineResidency::SnapshotPreloadBridge::requestResidentFill()
{
    processor.residency.requestResidentFill();
}

void EngineResidency::SnapshotPreloadBridge::markCacheShutdown()
{
    processor.residency.calibrationCache.markShutdown();
}

//==============================================================================
void EngineResidency::startSnapshotPreloadIfEnabled()
{
    if (core.workers.isStopping())
        return;
    if (preloadBridge == nullptr)
        preloadBridge = std::make_unique<SnapshotPreloadBridge> (core);
    RezovErizo::Residency::startSnapshotPreload (calibrationCache, *preloadBridge);
}

void EngineResidency::startDeferredSnapshotPreload()
{
    const bool loaded = core.calibration.configManager.isConfigurationLoaded.load();
    const std::int64_t prepared = firstPrepareMs.load();
    const bool settled = core.sessionRestore.hostStateApplied.load() || (prepared > 0 && core.healthPoll.healthPollWallNow() - prepared >= kPreloadSettleMs);
    const bool blocked = ! settled || core.controls.restoreInProgress.load() || (! loaded && core.controls.awaitingCalibrationLoad.load());
    if (! preloadDeferred.load() || ! core.position.sharedSettings.get().keepInMemory || ! (core.calibration.hostSampleRate.load() > 0.0) || blocked
        || core.position.recallInFlight.load() != 0)
        return;
    if (! core.loadFlow.noLoadsInFlight())
        return;

    // A preload waits for running downloads, at most kPreloadDownloadWaitTicks ticks.
    if (RezovErizo::CalibrationDownloadRegistry::instance().snapshot().empty())
    {
        preloadDownloadWaits.store (0);
        startSnapshotPreloadIfEnabled();
    }
    else if (preloadDownloadWaits.fetch_add (1) >= kPreloadDownloadWaitTicks)
    {
        startSnapshotPreloadIfEnabled();
    }
}
