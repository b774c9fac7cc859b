// The snapshot preload in the processor: when the session has settled, the live
// calibration and those of the snapshot slots are parsed into this instance's calibration
// cache at the host's rate on the preload thread, each success asking for a resident fill.

#include "plugin/processor/engine_residency.h"

#include "plugin/processor/audio_controls.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/calibration_load_flow.h"
#include "plugin/processor/configuration_apply_chain.h"
#include "plugin/processor/engine_health_poll.h"
#include "plugin/processor/engine_modes.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/session_restore.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/processor/worker_accounting.h"

#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/processor/detail/snapshot_preload_bridge.h"
#include "plugin/residency/snapshot_preload.h"
#include "plugin/snapshots/shared_snapshot_store.h"

#include <algorithm>

using RezovErizo::EngineResidency;

//==============================================================================
bool EngineResidency::SnapshotPreloadBridge::keepInMemory() const
{
    // Read anew at each call, so a preload that asks again sees a switch made in the meantime.
    return residency.position.sharedSettings.get().keepInMemory;
}

double EngineResidency::SnapshotPreloadBridge::hostSampleRate() const
{
    return residency.calibration.hostSampleRate.load();
}

void EngineResidency::SnapshotPreloadBridge::setPreloadDeferred (bool deferred)
{
    residency.preloadDeferred.store (deferred);
}

void EngineResidency::SnapshotPreloadBridge::setPreloadRate (double sampleRate)
{
    residency.preloadRate.store (sampleRate);
}

RezovErizo::ConfigurationManager& EngineResidency::SnapshotPreloadBridge::configurationManager()
{
    return residency.calibration.configManager;
}

bool EngineResidency::SnapshotPreloadBridge::runWithConfigApplyLockIfFree (const std::function<void()>& work)
{
    // A busy lock makes the answer false at once and work does not run; the caller has to try
    // again later. The mutex is recursive, so a thread that already holds it gets through. The
    // lock stays held until work has returned.
    std::unique_lock<std::recursive_mutex> lock (residency.calibration.configApplyLock, std::try_to_lock);
    if (! lock.owns_lock())
        return false;
    work();
    return true;
}

RezovErizo::SnapshotSlotTable EngineResidency::SnapshotPreloadBridge::snapshotSlots() const
{
    // Without a store the caller gets a default-built table and needs no null test of its own.
    return residency.position.snapshotStore != nullptr ? residency.position.snapshotStore->getSlots() : RezovErizo::SnapshotSlotTable {};
}

void EngineResidency::SnapshotPreloadBridge::recordSlotRedirect (const juce::String& recordedUuid, const juce::String& fileUuid)
{
    // The same mutex guards slotRedirects and unfitCalibrations, which preload threads and other
    // threads share.
    const std::lock_guard<std::mutex> lock (residency.preloadIndexMutex);
    // The key is trimmed and put in lower case, so " AB1 " and "ab1" name one redirect. A later
    // redirect for the same key replaces the earlier one.
    residency.slotRedirects[recordedUuid.trim().toLowerCase()] = fileUuid;
}

bool EngineResidency::SnapshotPreloadBridge::isUnfitCalibration (const juce::String& uuid) const
{
    const std::lock_guard<std::mutex> lock (residency.preloadIndexMutex);
    const auto& unfit = residency.unfitCalibrations;
    // Compares the exact text, so a caller has to ask with the same spelling that
    // addUnfitCalibration was given.
    return std::find (unfit.begin(), unfit.end(), uuid) != unfit.end();
}

void EngineResidency::SnapshotPreloadBridge::refreshSnapshotCalibrationIndex()
{
    residency.refreshSnapshotCalibrationIndex();
}

RezovErizo::Residency::CalibrationConfigCache<EngineResidency::CachedCalibration>::Loader
    EngineResidency::SnapshotPreloadBridge::makePreloadLoader()
{
    // The loader reaches the bridge only through the revocable owner, so a preload thread
    // that outlives the processor finds nothing.
    RezovErizo::Residency::IPreloadLoaderHost::Access access = [owner = residency.preloadOwner] (
                                                                   const std::function<void (IPreloadLoaderHost*)>& work) {
        // work receives null when the owner yields no residency, and also when no bridge has been
        // built, so whatever runs through this access has to test its argument.
        owner->access ([&work] (EngineResidency* r) { work (r != nullptr ? r->preloadBridge.get() : nullptr); });
    };
    // The generation is read when the loader is made, not when it loads. The loader keeps that
    // number even after preloadLoadGeneration has moved on.
    return RezovErizo::Residency::makeSnapshotPreloadLoader (std::move (access), loadGeneration());
}

bool EngineResidency::SnapshotPreloadBridge::isShuttingDown() const
{
    return residency.workers.isStopping();
}

std::function<void()> EngineResidency::SnapshotPreloadBridge::beginCountedWorker()
{
    // Counted here, before the caller has a thread running, so teardown cannot find a count of
    // zero between this call and the thread's start. The returned function must run exactly once
    // per call. It captures the count block and not the bridge, so a worker can sign off without
    // touching the bridge.
    residency.workers.countBlock()->countUp();
    return [inFlight = residency.workers.countBlock()] { inFlight->countDown(); };
}

void EngineResidency::SnapshotPreloadBridge::addInFlightToken (std::atomic<bool>*, std::shared_ptr<std::atomic<bool>> owner)
{
    // The shared owner is what gets registered; the raw pointer is not needed here. The preload's
    // token thereby sits in the same load flow as the token of a recall, and a recall's start,
    // which cancels the loads in flight, reaches it too.
    residency.loadFlow.addInFlightToken (std::move (owner));
}

void EngineResidency::SnapshotPreloadBridge::removeInFlightToken (std::atomic<bool>* cancelFlag)
{
    // The caller has just the flag's address, so the shared token is looked up by it first. A flag
    // that is no longer registered is passed over.
    if (const auto token = residency.loadFlow.findInFlightToken (cancelFlag))
        residency.loadFlow.removeInFlightToken (token);
}

bool EngineResidency::SnapshotPreloadBridge::shareMemory() const
{
    return residency.calibration.configManager.shareMemory.load();
}

std::uint64_t EngineResidency::SnapshotPreloadBridge::loadGeneration() const
{
    return (std::uint64_t) residency.preloadLoadGeneration.load();
}

juce::String EngineResidency::SnapshotPreloadBridge::channelShortfall (const RezovErizo::NPZConfigLoader& config) const
{
    return residency.calibration.configManager.getChannelCapacityShortfall (config);
}

void EngineResidency::SnapshotPreloadBridge::addUnfitCalibration (const juce::String& uuid)
{
    const std::lock_guard<std::mutex> lock (residency.preloadIndexMutex);
    // Search and insertion happen under one lock, so two threads reporting the same calibration
    // leave one entry.
    if (std::find (residency.unfitCalibrations.begin(), residency.unfitCalibrations.end(), uuid) == residency.unfitCalibrations.end())
        residency.unfitCalibrations.push_back (uuid);
}

void EngineResidency::SnapshotPreloadBridge::requestResidentFill()
{
    residency.requestResidentFill();
}

void EngineResidency::SnapshotPreloadBridge::markCacheShutdown()
{
    residency.calibrationCache.markShutdown();
}

//==============================================================================
void EngineResidency::startSnapshotPreloadIfEnabled()
{
    if (workers.isStopping())
        return;
    // Built by the first start and reused by later ones. The access function of makePreloadLoader
    // reads this pointer, so it has to be set before a loader can run.
    if (preloadBridge == nullptr)
        preloadBridge = std::make_unique<SnapshotPreloadBridge> (*this);
    RezovErizo::Residency::startSnapshotPreload (calibrationCache, *preloadBridge);
}

void EngineResidency::startDeferredSnapshotPreload()
{
    // Reads and clears the mark in one step, so a mark that a recall worker sets during this call
    // is either taken now or kept for the next one. It is turned into preloadDeferred, which
    // outlasts the returns below.
    if (snapshotPreloadStale.exchange (false))
        preloadDeferred.store (true);
    const bool loaded = calibration.configManager.isConfigurationLoaded.load();
    const std::int64_t prepared = firstPrepareMs.load();
    // Settled means that the host's state was applied, or that kPreloadSettleMs have passed since
    // the first prepare. Without the test for prepared > 0, a host that has not prepared would
    // give now minus 0, a huge span, and count as settled at once.
    const bool settled = sessionRestore.hostStateApplied.load() || (prepared > 0 && healthPoll.healthPollWallNow() - prepared >= kPreloadSettleMs);
    // Awaiting a calibration load holds the preload back while nothing is loaded yet; with a
    // calibration loaded it no longer counts.
    const bool blocked = ! settled || controls.restoreInProgress.load() || (! loaded && controls.awaitingCalibrationLoad.load());
    // Writing the rate test as a negated "greater than" also refuses a value that is not a number.
    // A return here leaves preloadDeferred set, so the next call tries again.
    if (! preloadDeferred.load() || ! position.sharedSettings.get().keepInMemory || ! (calibration.hostSampleRate.load() > 0.0) || blocked
        || position.recallInFlight.load() != 0)
        return;
    if (! loadFlow.noLoadsInFlight())
        return;

    // A preload waits for running downloads, at most kPreloadDownloadWaitTicks ticks.
    if (RezovErizo::CalibrationDownloadRegistry::instance().snapshot().empty())
    {
        // A moment without downloads starts the count afresh, so the wait limit applies to one
        // unbroken stretch of them.
        preloadDownloadWaits.store (0);
        startSnapshotPreloadIfEnabled();
    }
    else if (preloadDownloadWaits.fetch_add (1) >= kPreloadDownloadWaitTicks)
    {
        // fetch_add returns the count before the addition: with a limit of 3, the calls that read
        // 0, 1 and 2 just wait and the fourth, which reads 3, starts the preload although a
        // download still runs.
        startSnapshotPreloadIfEnabled();
    }
}
