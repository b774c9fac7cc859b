// The resident fill: engines built in the background for the calibrations of the snapshot
// slots, from the parsed configurations the calibration cache holds at the host's rate,
// kept as resident engines, and the cache entries slimmed once the engine holds the
// prepared impulse responses. Nothing here runs on the audio thread.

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

#include "plugin/calibration/calibration_identity_match.h"
#include "plugin/calibration/slim_configuration.h"
#include "plugin/cloud/calibration_redirects.h"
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

using RezovErizo::EngineReadScope;

namespace
{
// Makes uuids from slots, files and the live state comparable: " AB-1 " and "ab-1" both become
// "ab-1".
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

// A timeout of -1 waits without limit, so destroying a running fill can block for a whole engine
// build. That is why stopResidentFillThread waits with a limit first and parks a thread that does
// not end.
EngineResidency::ResidentFillThread::~ResidentFillThread()
{
    stopThread (-1);
}

// Works through the items one by one. Each takes two visits to the owner: one to be counted as in
// flight, one to do the work. The exit flag is looked at only between items, so a build that has
// begun runs to its end.
void EngineResidency::ResidentFillThread::run()
{
    for (const auto& item : items)
    {
        if (threadShouldExit())
            return;

        // The item holds the in-flight count's block and workerOwner's mutex throughout,
        // so the count reaches memory that exists and the processor stays while it runs.
        std::shared_ptr<RezovErizo::WorkerAccounting::InFlightCount> inFlight;
        // A revoked owner or stopping workers end the thread before anything is counted. Otherwise
        // the count goes up while the processor is known to exist.
        const bool started = workerOwner->access ([&inFlight] (EngineResidency* residency) {
            if (residency == nullptr || residency->workers.isStopping())
                return false;
            inFlight = residency->workers.countBlock();
            const std::lock_guard<std::mutex> lock (inFlight->mutex);
            ++inFlight->count;
            return true;
        });
        if (! started)
            return;

        // Stop is the starting value, so an owner revoked between the two visits ends the thread
        // without a separate flag.
        Outcome outcome = Outcome::stop;
        workerOwner->access ([&] (EngineResidency* residency) {
            if (residency == nullptr)
                return;
            try
            {
                outcome = fillItem (*residency, item);
            }
            catch (...)
            {
                // Swallowing the exception also ensures that the count raised above is lowered
                // again below.
                outcome = Outcome::next; // a failed item is skipped
            }
        });

        {
            // Lowered outside the owner's access and through the shared block, so this works even
            // when the processor has gone in the meantime. Waiters on the count are woken each
            // time.
            const std::lock_guard<std::mutex> lock (inFlight->mutex);
            --inFlight->count;
            inFlight->done.notify_all();
        }
        if (outcome == Outcome::stop)
            return;
    }
}

// Builds one resident engine. Cheap checks come first, then the cached configuration, the build, a
// second look at the host, and admission. Outcome::next skips just this item, while Outcome::stop
// ends the fill because the following items would meet the same obstacle.
EngineResidency::ResidentFillThread::Outcome EngineResidency::ResidentFillThread::fillItem (EngineResidency& r,
                                                                                                    const Item& item)
{
    using namespace RezovErizo;

    const auto request = r.residentRequest();
    // The thread carries the rate, block size, channel capacity and generation it was started
    // with. If one of them no longer holds, or the settings no longer ask for resident engines,
    // the remaining items are outdated as well.
    if (r.residentFillGeneration.load() != generation || ! r.position.sharedSettings.get().keepInMemory || ! r.calibration.engine.batchedEngineRequested
        || request.engineKind == RezovErizo::EngineKind::cpu || r.calibration.hostSampleRate.load() != sampleRate || r.residentFillChannelCapacity() != channelCapacity
        || r.calibration.hostBlockSize.load() != blockSize)
        return Outcome::stop;

    // The cached entry is held until the end of this method, so the configuration referred to
    // below stays alive even if the cache drops it during the build.
    const auto cached = r.calibrationCache.acquire (item.uuid, sampleRate);
    // A slim configuration has lost its impulse responses, so no engine can be built from it.
    if (cached == nullptr || cached->config == nullptr || cached->config->slim)
        return Outcome::next; // not parsed at this rate yet: the preload asks for another fill
    const auto& config = *cached->config;
    if (r.calibration.configManager.getChannelCapacityShortfall (config).isNotEmpty())
        return Outcome::next;

    // The channel count the live builds use, so that a recall finds this engine.
    const int channels = engineChannelsFor (config);
    const auto wanted = r.makeResidentKey (item.uuid, channels);
    // The engine may exist from an earlier fill or a recall; only the slimming of the cache entry
    // is then left to do.
    if (r.residentEngines.contains (wanted))
    {
        r.slimCachedCalibration (item.uuid, cached, sampleRate);
        return Outcome::next;
    }
    // A key refused before is not built again, which spares a full build that would end the same
    // way.
    if (r.residentEngines.isRefused (wanted))
        return Outcome::next;

    PreparedConvolverFacts facts;
    juce::String status;
    std::unique_ptr<IBatchedConvolver> convolver;
    {
        const std::lock_guard<std::recursive_mutex> lock (r.calibration.configApplyLock);
        // Waiting for configApplyLock can take a while, and stopResidentFillThread may have raised
        // the generation meanwhile, so it is read again before the costly build.
        if (r.residentFillGeneration.load() != generation)
            return Outcome::stop;
        convolver = r.buildResidentConvolver (r.calibration.engine, config, channels, facts, status, sampleRate, blockSize);
    }

    if (convolver == nullptr)
    {
        r.notices.diagnostic ("resident fill: " + item.uuid + ": " + status);
        if (status == kOutOfHostMemory)
            r.calibrationCache.markShutdown();
        // A lack of device or host memory would hit the next item too and ends the fill. Other
        // failures concern this calibration only, and the next one is tried.
        return status == kOutOfVram || status == kOutOfHostMemory ? Outcome::stop : Outcome::next;
    }

    auto adapter = std::make_unique<IBatchedConvolverResidentAdapter> (std::move (convolver), facts);
    // Taken from what was really built, not from the key wanted above, since the host or the
    // request may have changed during the build.
    const auto built = residentKeyFromFacts (item.uuid, facts);
    if (! r.residentKeyMatchesHost (built))
    {
        r.notices.diagnostic ("resident fill: " + item.uuid + ": " + kFillShapeChanged);
        // The engine no longer fits the host. It is handed over with the refused key, and the fill
        // stops because later items would be built for the same old shape.
        r.residentEngines.refuseKey (built, std::move (adapter));
        return Outcome::stop;
    }

    DeviceMemoryFacts device;
    adapter->deviceResidency (device);
    const auto admission = evaluateResidentAdmission (*adapter->getConvolver(), facts, device, request.engineKind, r.referenceSelfTestMs());
    if (admission.admitted)
    {
        r.residentEngines.insert (built, std::move (adapter), facts);
        // An insert does not guarantee that the engine is kept. Without this check the cache entry
        // could lose its samples while no engine holds them.
        if (r.residentEngines.contains (built))
            r.slimCachedCalibration (item.uuid, cached, sampleRate);
        return Outcome::next;
    }

    // Copied into a string before refuseKey takes the adapter, which is null afterwards.
    const juce::String convolverStatus (adapter->getConvolver()->getStatusText());
    r.notices.diagnostic ("resident fill: " + item.uuid + ": " + admission.verdict);
    r.residentEngines.refuseKey (built, std::move (adapter));
    if (convolverStatus == kOutOfHostMemory)
        r.calibrationCache.markShutdown();
    // A short device budget ends the fill like the two memory failures do; a refusal for another
    // reason moves on to the next calibration.
    return convolverStatus == kOutOfHostMemory || convolverStatus == kOutOfVram || admission.deviceBudgetShort ? Outcome::stop
                                                                                                               : Outcome::next;
}

//==============================================================================
void EngineResidency::requestResidentFill()
{
    // Sets a flag and nothing more. startResidentFillIfRequested picks it up when no preload,
    // recall or load is in the way.
    residentFillRequested.store (true);
}

int EngineResidency::residentFillChannelCapacity() const
{
    // A fixed variant has its own channel count; otherwise the host's output count is used, so
    // hostParams.host must not be null. detachHost revokes workerOwner before clearing that
    // pointer, which keeps a running fill from reading it afterwards.
    return RezovErizo::isFixedVariant (variant) ? RezovErizo::canonicalChannelsOf (variant) : hostParams.host->getTotalNumOutputChannels();
}

// Rebuilds the list of uuids the resident set protects and prunes slotRedirects in the same pass.
// Without a snapshot store both end up empty.
void EngineResidency::refreshSnapshotCalibrationIndex()
{
    std::vector<juce::String> uuids;
    {
        // The slots' calibrations and the files that replaced them; redirects of
        // calibrations no slot names any more are forgotten.
        const std::lock_guard<std::mutex> lock (preloadIndexMutex);
        std::map<juce::String, juce::String> kept;
        if (position.snapshotStore != nullptr)
        {
            const auto slots = position.snapshotStore->getSlots();
            for (const auto& slot : slots.slots)
            {
                const auto uuid = slot.empty ? juce::String() : normalisedUuid (slot.calFileUuid);
                if (uuid.isEmpty())
                    continue;
                uuids.push_back (uuid);
                // Both names are protected: a slot recorded as a whose file was replaced by b
                // contributes a and b. Redirects found here are the ones that survive the swap
                // below.
                if (const auto redirect = slotRedirects.find (uuid); redirect != slotRedirects.end())
                {
                    uuids.push_back (redirect->second);
                    kept.insert (*redirect);
                }
            }
        }
        slotRedirects = std::move (kept);
    }
    // Called after preloadIndexMutex is released, so the set's own locking never nests inside it.
    residentEngines.setProtectedUuids (std::move (uuids));
}

// Starts a fill if one is requested and nothing stands in the way. Most early returns leave the
// request set, so a later call tries again; it is cleared only when residency is not wanted or a
// fill is about to start.
void EngineResidency::startResidentFillIfRequested()
{
    if (! residentFillRequested.load() || calibrationCache.isPreloaderRunning() || position.recallInFlight.load() != 0)
        return;
    if (! loadFlow.noLoadsInFlight())
        return;
    if (! position.sharedSettings.get().keepInMemory || residentRequest().engineKind == RezovErizo::EngineKind::cpu)
    {
        residentFillRequested.store (false);
        return;
    }
    const double rate = calibration.hostSampleRate.load();
    const int block = calibration.hostBlockSize.load();
    const int capacity = residentFillChannelCapacity();
    // Written as a negated comparison, the rate test also turns away a value that is not a number.
    // A fill that is still running is left to finish.
    if (calibrationCache.isFrozen() || (residentFillThread != nullptr && residentFillThread->isThreadRunning()) || ! (rate > 0.0)
        || block < 1 || capacity < 1)
        return;

    // Done before the slots are walked, so that redirects of calibrations no longer named by a
    // slot are gone first.
    refreshSnapshotCalibrationIndex();

    // The live calibration is never filled: its engine is the live one.
    std::vector<juce::String> seen;
    {
        const auto state = calibration.configManager.getStateSnapshot();
        const juce::File live (state.configPath);
        if (state.loaded && juce::File::isAbsolutePath (state.configPath) && live.existsAsFile())
            if (const auto uuid = RezovErizo::uuidOfFileIfItMatches (live, state.uuid, nullptr); uuid.isNotEmpty())
                seen.push_back (normalisedUuid (uuid));
    }

    std::vector<ResidentFillThread::Item> items;
    juce::StringArray slotPaths;
    bool redirected = false;
    if (position.snapshotStore != nullptr)
    {
        const auto slots = position.snapshotStore->getSlots();
        for (const auto& slot : slots.slots)
        {
            // Collected for every filled slot with a path, including those skipped below, because
            // the redirect sweep is to cover them all.
            if (! slot.empty && slot.calPath.isNotEmpty())
                slotPaths.add (slot.calPath);
            const auto recorded = normalisedUuid (slot.calFileUuid);
            // The recorded uuid is compared before the disk is touched. The path must be absolute
            // because juce::File expects a full path.
            if (slot.empty || recorded.isEmpty() || std::find (seen.begin(), seen.end(), recorded) != seen.end()
                || ! juce::File::isAbsolutePath (slot.calPath))
                continue;
            const juce::File file (slot.calPath);
            if (! file.existsAsFile())
                continue;
            juce::File resolved;
            // The file's own uuid may differ from the recorded one; resolved then names the file
            // that stands in for it.
            const auto uuid = normalisedUuid (RezovErizo::uuidOfFileIfItMatches (file, recorded, &resolved));
            if (uuid.isEmpty())
                continue;
            // The slot's calibration was superseded: its engine is kept under the file
            // that replaced it, which the index protects too.
            if (uuid != recorded)
            {
                const std::lock_guard<std::mutex> lock (preloadIndexMutex);
                slotRedirects[recorded] = uuid;
                redirected = true;
            }
            // Checked again with the resolved uuid: if slots a and b were both replaced by c, c is
            // filled once.
            if (std::find (seen.begin(), seen.end(), uuid) != seen.end())
                continue;
            items.push_back ({ uuid, resolved.getFullPathName() });
            seen.push_back (uuid);
        }
    }
    // The index built above did not know the redirects just found. Refreshing it again protects
    // the engines about to be built under the new uuids.
    if (redirected)
        refreshSnapshotCalibrationIndex();
    // With nothing to build the request stays set, so slots whose files turn up later are still
    // considered.
    if (items.empty())
        return;

    residentFillRequested.store (false);
    // Chains of redirect records are shortened before the fill reads the files they lead to.
    RezovErizo::CalibrationRedirects::sweepCalibrationRedirects (slotPaths);
    stopResidentFillThread();
    // The generation is read after stopResidentFillThread, which raises it when there was an
    // earlier thread. A value read before would make the new fill stop at its first item.
    residentFillThread = std::make_unique<ResidentFillThread> (workerOwner, std::move (items), rate, block, capacity,
                                                               residentFillGeneration.load());
    residentFillThread->startThread (juce::Thread::Priority::background);
}

// Ends the fill within residentFillStopTimeoutMs. A thread that is still building by then is
// parked, since destroying it here would wait for it without limit.
void EngineResidency::stopResidentFillThread()
{
    if (residentFillThread == nullptr)
        return;
    // Raised before the exit flag is set: fillItem compares the generation but not the flag, so an
    // item waiting for configApplyLock gives up instead of starting its build.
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

    // Both results are cleared first, so a failed build cannot leave the facts or status of an
    // earlier one behind.
    facts = {};
    status = {};
    if (! (sampleRate > 0.0) || blockSize < 1)
    {
        // The live state is read inside this scope, and only plain numbers are copied out of it.
        const EngineReadScope read (*liveEngine.activeProcessCalls);
        const auto* state = liveEngine.liveState.load();
        if (state == nullptr)
        {
            status = kFillNoHostGeometry;
            return nullptr;
        }
        // Each value is replaced only if it is missing: a rate of 0 with a block size of 256 takes
        // the live rate and keeps 256.
        if (! (sampleRate > 0.0))
            sampleRate = state->hostSampleRate;
        if (blockSize < 1)
            blockSize = state->blockSize;
    }
    // Tested again because the live state may not hold usable values either.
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
    // The settings that go into a resident key are copied from the live engine, so the result
    // matches what a recall will look for.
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
        // The channel count is raised to kMinChannels if the configuration needs fewer.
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
        // The most telling reason wins: a slim configuration first, then the engine's own decline
        // reason, then the build's failure text, and a general status if none of these is there.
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
    // A build can succeed without the wanted engine, or the live engine's kind can change
    // meanwhile. Only a batched convolver of the kind in use now is handed out.
    if (state != nullptr && state->batchedConvolver != nullptr && state->acceleratorKind == liveEngine.acceleratorKind)
    {
        facts = RoutingEngineThreadSafe::captureConvolverFacts (*state);
        // Back ends that keep no status record still report their self-test with the device.
        if (! (facts.selfTestMs > 0.0))
            facts.selfTestMs = state->batchedConvolver->getDeviceReport().selfTestMs;
        // Only the convolver leaves; the rest of the state is destroyed with the temporary engine.
        return std::move (state->batchedConvolver);
    }
    status = verdict.isNotEmpty() ? verdict : juce::String (kFillEngineNotBuilt);
    return nullptr;
}

// Replaces a cache entry by a copy without the samples the resident engine already holds. Callers
// make sure first that this engine is in the set, since a slim entry cannot be built from.
void EngineResidency::slimCachedCalibration (const juce::String& uuid, const std::shared_ptr<const CachedCalibration>& cached,
                                                 double sampleRate)
{
    if (! position.sharedSettings.get().slimParsedConfigs || uuid.isEmpty() || cached == nullptr || cached->config == nullptr
        || cached->config->slim)
        return;
    if (normalisedUuid (calibration.configManager.getStateSnapshot().uuid) == normalisedUuid (uuid))
        return; // the live calibration keeps its samples

    std::shared_ptr<CachedCalibration> slimValue;
    try
    {
        slimValue = std::make_shared<CachedCalibration>();
        // With memory sharing on, the slim copy goes through the process-wide configuration cache;
        // otherwise this processor makes its own.
        slimValue->config = calibration.configManager.shareMemory.load()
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
    // The entry is replaced only if it is still there, so one removed in the meantime does not
    // come back in slim form.
    if (bytes >= 1 && calibrationCache.contains (uuid, sampleRate))
        calibrationCache.put (uuid, std::move (slimValue), bytes, sampleRate);
}

// Compares the host shape and the request. The uuid and channel count are left out because they
// belong to the calibration, not to the host.
bool EngineResidency::residentKeyMatchesHost (const RezovErizo::ResidentEngineKey& key) const
{
    const auto request = residentRequest();
    return key.sampleRate == calibration.hostSampleRate.load() && key.blockSize == calibration.hostBlockSize.load() && key.device == request.device
        && key.engineKind == request.engineKind && key.hybridMode == request.hybridMode && key.latencyQ == request.latencyQ;
}

// Finds the self-test time new engines are measured against: the override if set, then the live
// engine's device report, then its captured facts, and last the stored baseline. A live value of 0
// or less counts as not reported.
double EngineResidency::referenceSelfTestMs() const
{
    if (referenceSelfTestMsOverride)
        return referenceSelfTestMsOverride();
    {
        const EngineReadScope read (*calibration.engine.activeProcessCalls);
        if (const auto* state = calibration.engine.liveState.load(); state != nullptr && state->batchedConvolver != nullptr)
        {
            double live = state->batchedConvolver->getDeviceReport().selfTestMs;
            if (! (live > 0.0))
                live = RezovErizo::RoutingEngineThreadSafe::captureConvolverFacts (*state).selfTestMs;
            if (live > 0.0)
                return live;
        }
    }
    return applyChain.selfTestBaseline.load();
}

void EngineResidency::dropSlimEntriesWithoutResident (double sampleRate)
{
    // The slim entries stay only where an engine for the current shape and request holds
    // the impulse responses their configurations dropped.
    std::vector<juce::String> keep;
    // An engine that fits the rate but not the current block size or request does not count, so
    // its calibration's slim entry is erased at this rate.
    for (const auto& key : residentEngines.keys())
        if (key.sampleRate == sampleRate && residentKeyMatchesHost (key))
            keep.push_back (key.uuid);
    calibrationCache.eraseSlimEntriesExcept (sampleRate, keep);
}
