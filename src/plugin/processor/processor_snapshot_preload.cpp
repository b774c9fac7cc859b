// The snapshot preload in the processor: when the session has settled, the live
// calibration and those of the snapshot slots are parsed into this instance's calibration
// cache at the host's rate on the preload thread, each success asking for a resident fill.

#include "plugin/processor/processor_core.h"

#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/processor/detail/snapshot_preload_bridge.h"
#include "plugin/residency/snapshot_preload.h"
#include "plugin/snapshots/shared_snapshot_store.h"

#include <algorithm>

using RezovErizo::ProcessorCore;

//==============================================================================
bool ProcessorCore::SnapshotPreloadBridge::keepInMemory() const
{
    return processor.getSharedSettings().keepInMemory;
}

double ProcessorCore::SnapshotPreloadBridge::hostSampleRate() const
{
    return processor.calibration.hostSampleRate.load();
}

// startDeferredSnapshotPreload does nothing until this flag is raised.
void ProcessorCore::SnapshotPreloadBridge::setPreloadDeferred (bool deferred)
{
    processor.preloadDeferred.store (deferred);
}

void ProcessorCore::SnapshotPreloadBridge::setPreloadRate (double sampleRate)
{
    processor.preloadRate.store (sampleRate);
}

RezovErizo::ConfigurationManager& ProcessorCore::SnapshotPreloadBridge::configurationManager()
{
    return processor.calibration.configManager;
}

// Never waits for the lock, so a preload cannot queue up behind a running load. False means the
// work was not run; on true the lock was held for the whole of it.
bool ProcessorCore::SnapshotPreloadBridge::runWithConfigApplyLockIfFree (const std::function<void()>& work)
{
    std::unique_lock<std::recursive_mutex> lock (processor.calibration.configApplyLock, std::try_to_lock);
    if (! lock.owns_lock())
        return false;
    work();
    return true;
}

// Without a store the caller gets a default-constructed table and needs no null check.
RezovErizo::SnapshotSlotTable ProcessorCore::SnapshotPreloadBridge::snapshotSlots() const
{
    return processor.snapshotStore != nullptr ? processor.snapshotStore->getSlots() : RezovErizo::SnapshotSlotTable {};
}

// The key is trimmed and in lower case, so a lookup must bring the recorded uuid into the same
// form. The file's uuid is stored as given, and a second redirect for the same key replaces the
// first.
void ProcessorCore::SnapshotPreloadBridge::recordSlotRedirect (const juce::String& recordedUuid, const juce::String& fileUuid)
{
    const std::lock_guard<std::mutex> lock (processor.preloadIndexMutex);
    processor.slotRedirects[recordedUuid.trim().toLowerCase()] = fileUuid;
}

// Compares the text exactly, with no trimming or change of case, so the uuid must be written as it
// was for addUnfitCalibration.
bool ProcessorCore::SnapshotPreloadBridge::isUnfitCalibration (const juce::String& uuid) const
{
    const std::lock_guard<std::mutex> lock (processor.preloadIndexMutex);
    const auto& unfit = processor.unfitCalibrations;
    return std::find (unfit.begin(), unfit.end(), uuid) != unfit.end();
}

void ProcessorCore::SnapshotPreloadBridge::refreshSnapshotCalibrationIndex()
{
    processor.refreshSnapshotCalibrationIndex();
}

RezovErizo::Residency::CalibrationConfigCache<ProcessorCore::CachedCalibration>::Loader
    ProcessorCore::SnapshotPreloadBridge::makePreloadLoader()
{
    // The loader reaches the bridge only through the revocable owner, so a preload thread
    // that outlives the processor finds nothing.
    RezovErizo::Residency::IPreloadLoaderHost::Access access = [owner = processor.preloadOwner] (
                                                                   const std::function<void (IPreloadLoaderHost*)>& work) {
        // The work still runs when the processor or its bridge is gone, but with a null host,
        // which it has to handle.
        owner->access ([&work] (ProcessorCore* p) { work (p != nullptr ? p->preloadBridge.get() : nullptr); });
    };
    // The generation is read now, so the loader carries the number that was current when it was
    // made.
    return RezovErizo::Residency::makeSnapshotPreloadLoader (std::move (access), loadGeneration());
}

bool ProcessorCore::SnapshotPreloadBridge::isShuttingDown() const
{
    return processor.workers.isStopping();
}

// Counts the worker before it starts, and returns the function that ends the count; call that
// exactly once. It holds the count block itself, not the processor, so it does not depend on the
// bridge.
std::function<void()> ProcessorCore::SnapshotPreloadBridge::beginCountedWorker()
{
    processor.workers.countBlock()->countUp();
    return [inFlight = processor.workers.countBlock()] { inFlight->countDown(); };
}

// The list shares ownership of the flag; the raw pointer is not needed here. While the list holds
// a token, startDeferredSnapshotPreload starts nothing.
void ProcessorCore::SnapshotPreloadBridge::addInFlightToken (std::atomic<bool>*, std::shared_ptr<std::atomic<bool>> owner)
{
    const std::lock_guard<std::mutex> lock (processor.transferMutex);
    processor.inFlightLoadTokens.push_back (std::move (owner));
}

// Turns the raw pointer back into the shared token under transferMutex, then removes it with the
// mutex released. The local copy keeps the flag alive in between, and an unknown pointer removes
// nothing.
void ProcessorCore::SnapshotPreloadBridge::removeInFlightToken (std::atomic<bool>* cancelFlag)
{
    std::shared_ptr<std::atomic<bool>> token;
    {
        const std::lock_guard<std::mutex> lock (processor.transferMutex);
        for (const auto& candidate : processor.inFlightLoadTokens)
            if (candidate.get() == cancelFlag)
                token = candidate;
    }
    if (token != nullptr)
        processor.removeInFlightToken (token);
}

bool ProcessorCore::SnapshotPreloadBridge::shareMemory() const
{
    return processor.calibration.configManager.shareMemory.load();
}

std::uint64_t ProcessorCore::SnapshotPreloadBridge::loadGeneration() const
{
    return (std::uint64_t) processor.preloadLoadGeneration.load();
}

juce::String ProcessorCore::SnapshotPreloadBridge::channelShortfall (const RezovErizo::NPZConfigLoader& config) const
{
    return processor.calibration.configManager.getChannelCapacityShortfall (config);
}

// Search and insert share one lock, so two threads adding the same uuid cannot enter it twice.
void ProcessorCore::SnapshotPreloadBridge::addUnfitCalibration (const juce::String& uuid)
{
    const std::lock_guard<std::mutex> lock (processor.preloadIndexMutex);
    if (std::find (processor.unfitCalibrations.begin(), processor.unfitCalibrations.end(), uuid) == processor.unfitCalibrations.end())
        processor.unfitCalibrations.push_back (uuid);
}

void ProcessorCore::SnapshotPreloadBridge::requestResidentFill()
{
    processor.requestResidentFill();
}

void ProcessorCore::SnapshotPreloadBridge::markCacheShutdown()
{
    processor.calibrationCache.markShutdown();
}

//==============================================================================
void ProcessorCore::startSnapshotPreloadIfEnabled()
{
    if (workers.isStopping())
        return;
    // Created on first use and then kept, because the loaders reach it through the processor.
    if (preloadBridge == nullptr)
        preloadBridge = std::make_unique<SnapshotPreloadBridge> (*this);
    RezovErizo::Residency::startSnapshotPreload (calibrationCache, *preloadBridge);
}

// Made to be called repeatedly: each call returns without effect until the conditions hold
// together, and a later call tries again.
void ProcessorCore::startDeferredSnapshotPreload()
{
    const bool loaded = calibration.configManager.isConfigurationLoaded.load();
    const std::int64_t prepared = firstPrepareMs.load();
    // Settled means the host has applied a state, or kPreloadSettleMs has passed since the first
    // prepare. If that was at 1000 ms, the wait ends at exactly 1000 + kPreloadSettleMs; a value
    // of 0 means not prepared yet.
    const bool settled = hostStateApplied.load() || (prepared > 0 && healthPoll.healthPollWallNow() - prepared >= kPreloadSettleMs);
    // An awaited calibration blocks the preload only while none is loaded.
    const bool blocked = ! settled || restoreInProgress.load() || (! loaded && awaitingCalibrationLoad.load());
    // The negated comparison refuses a NaN rate as well as 0.
    if (! preloadDeferred.load() || ! getSharedSettings().keepInMemory || ! (calibration.hostSampleRate.load() > 0.0) || blocked
        || recallInFlight.load() != 0)
        return;
    {
        // The inner scope releases transferMutex before the preload is started.
        const std::lock_guard<std::mutex> lock (transferMutex);
        if (! inFlightLoadTokens.empty())
            return;
    }

    // A preload waits for running downloads, at most kPreloadDownloadWaitTicks ticks.
    if (RezovErizo::CalibrationDownloadRegistry::instance().snapshot().empty())
    {
        // Reset once no download is left, so the next wait gets its full number of ticks.
        preloadDownloadWaits.store (0);
        startSnapshotPreloadIfEnabled();
    }
    else if (preloadDownloadWaits.fetch_add (1) >= kPreloadDownloadWaitTicks)
    {
        // fetch_add returns the count before the increase: with a limit of 3, calls returning 0, 1
        // and 2 wait and the fourth starts the preload. The count is not reset here, so later
        // calls do not wait again while downloads go on.
        startSnapshotPreloadIfEnabled();
    }
}
