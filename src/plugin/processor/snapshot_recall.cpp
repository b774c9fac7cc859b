// Snapshot recall: the start takes the recall's number and cancels whatever loads are in
// flight; a worker of its own refreshes the slot from the shared file, resolves its
// calibration and builds the engine (or finds it live already); the completion applies
// the slot's EQ, volume, loudness record, mute/solo and host parameters on the message
// thread and publishes what it applied to the linked state. A newer recall supersedes an
// older one: the older worker stops at its next check and its completion does nothing.

#include "plugin/processor/snapshot_recall.h"

#include "plugin/processor/audio_block_path.h"
#include "plugin/processor/audio_controls.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/calibration_load_flow.h"
#include "plugin/processor/configuration_apply_chain.h"
#include "plugin/processor/engine_residency.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/linked_instances.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/processor/worker_accounting.h"
#include "plugin/residency/cache_size_estimates.h"
#include "plugin/snapshots/linked_state_rules.h"

#include "common/named_lock/named_file_lock.h"
#include "common/text/strict_json.h"
#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/calibration/recipe_header.h"
#include "plugin/engine/processing_state.h"
#include "plugin/snapshots/shared_snapshot_store.h"
#include "plugin/snapshots/snapshot_slot_fingerprint.h"
#include "plugin/snapshots/store_files.h"

#include <cmath>

using RezovErizo::SnapshotRecall;

SnapshotRecall::SnapshotRecall (CalibrationCore& calibrationToUse, AudioControls& controlsToUse, HostParameters& hostParamsToUse,
                                SnapshotPosition& positionToUse, PageNotices& noticesToUse, WorkerAccounting& workersToUse,
                                LinkedInstances& linkedToUse, CalibrationLoadFlow& loadFlowToUse,
                                ConfigurationApplyChain& applyChainToUse, EngineResidency& residencyToUse,
                                AudioBlockPath& audioPathToUse)
    : calibration (calibrationToUse),
      controls (controlsToUse),
      hostParams (hostParamsToUse),
      position (positionToUse),
      notices (noticesToUse),
      workers (workersToUse),
      linked (linkedToUse),
      loadFlow (loadFlowToUse),
      applyChain (applyChainToUse),
      residency (residencyToUse),
      audioPath (audioPathToUse)
{
}

namespace LinkedField = RezovErizo::LinkedField;
using RezovErizo::LinkedStateRules::makeIdentityKey;
using RezovErizo::LinkedStateRules::sameIdentity;

/** What a recall worker hands to the message thread; owns copies of everything. */
struct SnapshotRecall::RecallCompletion
{
    RezovErizo::SnapshotSlot slot;
    // Counted from 0; the host's snapshot parameter shows this value plus 1.
    std::int32_t slotIndex = -1;
    // The recall's number. completeRecall compares it with the counter and drops the completion
    // when a newer recall has started.
    std::uint32_t seq = 0;
    // Also true when the calibration was live already and nothing had to be loaded.
    bool loadSucceeded = false;
    juce::String identityKey; // empty when the worker stopped before identifying a file
    // The recall came from a linked instance: volume and snapshot parameter are then set quietly
    // instead of being reported as an action of this instance.
    bool fromLinked = false;
    // The number under which this recall was published to the linked instances. At 0 it was not
    // published, and the completion neither looks for newer linked fields nor publishes its own.
    std::uint64_t linkedRecallSeq = 0;
};

namespace
{
juce::String normalised (const juce::String& text)
{
    // Identifiers are compared and used as map keys in this form, so " AB12 " from a slot and
    // "ab12" from a file are equal.
    return text.trim().toLowerCase();
}

double limitOffset (double db)
{
    return juce::jlimit (-SnapshotRecall::kRecallOffsetLimitDb, SnapshotRecall::kRecallOffsetLimitDb, db);
}

/** The new applied offset: the slot's offset as far as the clamped target really holds it. */
double appliedOffsetFor (double slotOffset, double target, double raw)
{
    // A slot offset that is not a finite number counts as no offset.
    if (! std::isfinite (slotOffset))
        return 0.0;
    // Clamping eats into the offset. With a slot offset of 3 dB and a raw target of 5 dB clamped
    // to 0 dB, the offset really in force is 0 - 5 + 3 = -2 dB. An unclamped target gives a
    // difference of 0 and leaves 3 dB, as far as the offset limit allows.
    if (std::isfinite (raw) && std::isfinite (target))
        return limitOffset (target - raw + slotOffset);
    return slotOffset;
}
} // namespace

//==============================================================================
bool SnapshotRecall::snapshotBeginRecallAs (int slot, bool fromLinked)
{
    // Up to the check for an empty slot nothing has been cancelled or renumbered, so a refused
    // recall leaves a running one alone.
    if (! RezovErizo::SnapshotSlotTable::isSlotIndex (slot) || position.snapshotStore == nullptr)
        return false;

    // Marks the span in which a recall is being started. The guard takes it back on each way out,
    // an exception included, and because it is a counter a nested start does not end the outer
    // one's mark.
    ++RezovErizo::linkedRecallStartDepth;
    struct DepthGuard
    {
        ~DepthGuard() { --RezovErizo::linkedRecallStartDepth; }
    } depthGuard;

    if (position.snapshotStore->getSlot (slot).empty)
        return false;

    // fetch_add returns the old value, so adding 1 gives the number the counter holds now. The
    // number is taken before the loads are cancelled: an older worker that wakes from its
    // cancelled load then finds itself superseded and neither shows a notice nor posts a
    // completion.
    const auto seq = static_cast<std::uint32_t> (recallSeqCounter.fetch_add (1) + 1);
    loadFlow.cancelInFlightLoads();

    juce::String resolving;
    {
        // The identifier is taken out under the mutex, and the download is cancelled after the
        // mutex is released, so the worker's own short sections do not wait for the cancellation.
        const std::lock_guard<std::mutex> lock (resolveMutex);
        std::swap (resolving, pendingResolveCalibrationId);
    }
    if (resolving.isNotEmpty())
        RezovErizo::cancelCalibrationDownload (resolving);

    // Holds the recall's number instead of a plain flag. Whoever ends a recall exchanges its own
    // number for 0, which fails once a newer recall has stored its number here.
    position.recallInFlight.store (static_cast<std::int32_t> (seq));
    {
        const auto state = calibration.configManager.getStateSnapshot();
        // Until the worker has identified the slot's file, the pending identity names the
        // calibration that is loaded now, or none when nothing is loaded.
        position.pendingRecallIdentity.set ({ state.loaded, state.loaded ? makeIdentityKey (state.uuid, state.calibrationId, state.configPath) : juce::String() });
    }
    recallingSlot.store (slot);
    notices.refreshSnapshotUi();
    linked.linkedActiveSlot.store (slot);

    std::uint64_t expected = 0;
    // A recall that came from a linked instance is not published again, which would send it round
    // in circles. Its expected number stays 0.
    if (! fromLinked && linked.publishLinked (LinkedField::Recall, 0))
        expected = linked.linkedRecallSeq.load();

    auto token = std::make_shared<std::atomic<bool>> (false);
    // Registered before the thread starts, so a cancellation that arrives in between already finds
    // the token.
    loadFlow.addInFlightToken (token);
    const bool started = workers.launch ([this, slot, seq, token, fromLinked, expected] {
        bool completionPosted = false;
        // An exception counts as an early end: completionPosted is still false then, and the
        // cleanup below runs as it does after an ordinary return.
        try
        {
            snapshotRunRecallWorker (slot, seq, token, fromLinked, expected, completionPosted);
        }
        catch (...)
        {
        }
        loadFlow.removeInFlightToken (token);

        bool endedHere = false;
        // With a completion posted, the recall ends on the message thread in completeRecall.
        // Otherwise it has to end here, or recallInFlight would stay set and hold back the
        // snapshot preload. The exchange fails for a superseded worker, which must leave the newer
        // recall's state alone.
        if (! completionPosted)
        {
            auto mine = static_cast<std::int32_t> (seq);
            if (position.recallInFlight.compare_exchange_strong (mine, 0))
            {
                recallingSlot.store (-1);
                endedHere = true;
            }
        }
        // linkedRepublishPending is a plain value, so it is read and cleared on the message
        // thread. A worker that did not end the recall itself leaves the request to the completion
        // or to the newer recall.
        notices.post ([this, endedHere] {
            position.snapshotUiDirty.store (true);
            notices.refreshSnapshotUi();
            if (endedHere && std::exchange (linked.linkedRepublishPending, false))
                linked.republishLinkedIfSynced (true);
        });
    });
    if (started)
        return true;

    // No worker runs, so what it would have cleaned up is undone here: the number in flight, the
    // recalling slot, the token and a waiting republish. The loads cancelled above stay cancelled.
    auto mine = static_cast<std::int32_t> (seq);
    if (position.recallInFlight.compare_exchange_strong (mine, 0))
        recallingSlot.store (-1);
    loadFlow.removeInFlightToken (token);
    notices.refreshSnapshotUi();
    if (std::exchange (linked.linkedRepublishPending, false))
        linked.republishLinkedIfSynced (true);
    return false;
}

//==============================================================================
void SnapshotRecall::snapshotRunRecallWorker (int slotIndex, unsigned int seq, const std::shared_ptr<std::atomic<bool>>& cancel,
                                                   bool fromLinked, unsigned long long linkedRecallSeqOfRecall, bool& completionPosted)
{
    completionPosted = false;
    // Asked again after each step that may take long, because the number can change at any moment.
    // It also turns false at teardown. The cancel token is a separate sign that the load flow
    // sets, so the steps which build something test both.
    const auto current = [this, seq] { return static_cast<std::uint32_t> (recallSeqCounter.load()) == seq && ! workers.isStopping(); };
    const auto cancelled = [&cancel] { return cancel != nullptr && cancel->load(); };
    // The start has already refused an instance that joined no store.
    auto& store = *position.snapshotStore;

    // The slot as the shared file holds it now; without the lock, as held in memory.
    RezovErizo::SnapshotSlot slot;
    {
        // Order of locks: first the mutex between the threads of this store, then the named lock
        // on the snapshots file, which is waited for no longer than recallLockWaitMs.
        const std::lock_guard<std::mutex> io (store.getFileIoMutex());
        auto lock = std::make_unique<RezovErizo::NamedFileLock> (RezovErizo::NamedFileLock::snapshotsLockName, recallLockWaitMs, false);
        if (lock->isHeld() && ! store.snapshotsFileUnchanged())
        {
            // Stamp and content are taken under the named lock, so they belong to the same state
            // of the file. The lock is given back before the text is parsed, so that others wait
            // for the reading alone.
            const auto stamp = RezovErizo::fileStampOf (store.getSnapshotsFile());
            const auto read = RezovErizo::readStoreFile (store.getSnapshotsFile());
            lock.reset();
            store.adoptSnapshots (RezovErizo::loadSnapshotsFile (read), stamp, true);
        }
        slot = store.getSlot (slotIndex);
        lock.reset();
    }

    // Emptied meanwhile, or superseded: nothing to do.
    if (slot.empty || ! current())
        return;

    // The calibration file.
    juce::String resolvedPath;
    {
        RezovErizo::ConfigurationManager::CalibrationIdentity request;
        request.fileName = slot.calDisplayName;
        request.uuid = normalised (slot.calFileUuid);
        request.calibrationId = normalised (slot.calibrationId);
        request.configPath = slot.calPath.isNotEmpty() ? juce::File (slot.calPath).getFullPathName() : juce::String();
        // A slot without uuid, identifier or path names no calibration. The path then stays empty
        // and the load counts as failed, but the completion still applies the slot's EQ and
        // volume.
        if (request.uuid.isNotEmpty() || request.calibrationId.isNotEmpty() || request.configPath.isNotEmpty())
        {
            {
                // The number is tested under the mutex that a new start takes after it has raised
                // the number. So either the new start finds this identifier and cancels its
                // download, or this worker sees the new number and does not enter the identifier.
                const std::lock_guard<std::mutex> lock (resolveMutex);
                if (current())
                    pendingResolveCalibrationId = request.calibrationId;
            }
            try
            {
                // Can take long when the file has to be downloaded. An exception is treated like a
                // file that was not found.
                resolvedPath = calibration.configManager.resolveIdentityToFile (request).getFullPathName();
            }
            catch (...)
            {
                resolvedPath.clear();
            }
            {
                // Cleared by the newest recall alone: after a newer start the field may already
                // hold that recall's identifier.
                const std::lock_guard<std::mutex> lock (resolveMutex);
                if (current())
                    pendingResolveCalibrationId.clear();
            }
        }
    }
    if (! current())
        return;

    bool loadSucceeded = false;
    juce::String identityKey;
    const juce::File resolved = resolvedPath.isNotEmpty() ? juce::File (resolvedPath) : juce::File();
    if (resolvedPath.isNotEmpty() && resolved.existsAsFile())
    {
        // What the file is.
        const double rate = calibration.hostSampleRate.load();
        // Rate and block size are read once and used for the live check, the cache and the build,
        // so that all three speak of the same shape even if the host changes it meanwhile.
        const int block = calibration.hostBlockSize.load();
        const auto fileUuid = normalised (RezovErizo::readCalibrationFileUuid (resolved));
        const auto calibrationId = RezovErizo::ConfigurationManager::resolveCalibrationId (slot.calibrationId, resolved);
        // Built from what the file itself says, not from the slot. The two uuids can differ, which
        // completeRecall records as an alias.
        identityKey = makeIdentityKey (fileUuid, calibrationId, resolved.getFullPathName());

        // Nothing to build when the calibration already runs at this shape.
        bool alreadyLive = false;
        bool stop = false;
        {
            const std::lock_guard<std::recursive_mutex> lock (calibration.configApplyLock);
            if (! current() || cancelled())
            {
                // Skips the build but not the completion: a recall that is still the newest goes
                // on and posts its outcome with loadSucceeded false, and the completion then
                // leaves out the mute and solo flags.
                stop = true;
            }
            else
            {
                const auto state = calibration.configManager.getStateSnapshot();
                bool prepared = false;
                {
                    const auto* live = calibration.engine.liveState.load(); // configApplyLock keeps it alive
                    prepared = live != nullptr && live->ready;
                }
                // An empty uuid must not match, since two files without one would look like the
                // same calibration. The engine has to be ready and prepared at exactly this rate
                // and block size; with another block size, say 256 instead of 512, it is built
                // again.
                if (state.loaded && fileUuid.isNotEmpty() && normalised (state.uuid) == fileUuid && prepared
                    && calibration.preparedSampleRate == rate && calibration.preparedBlockSize == block)
                {
                    setPendingRecallLabel (seq, identityKey);
                    alreadyLive = true;
                }
            }
        }

        if (alreadyLive)
        {
            loadSucceeded = true;
        }
        else if (! stop)
        {
            // The parsed calibration (and its prepared impulse responses) from the cache,
            // while calibrations are kept in memory; otherwise the file is loaded.
            const bool keepInMemory = position.sharedSettings.get().keepInMemory;
            // notTaken sends the recall on to the file load below. It stays so when the host has
            // not given a rate, when the file carries no uuid or when calibrations are not kept in
            // memory.
            auto outcome = CachedBuild::notTaken;
            if (rate > 0.0 && fileUuid.isNotEmpty() && keepInMemory)
                outcome = runCachedRecallBuild (seq, cancel, slot, resolved, fileUuid, identityKey, rate, block);

            if (outcome != CachedBuild::notTaken)
            {
                loadSucceeded = outcome == CachedBuild::succeeded;
            }
            else if (current() && ! cancelled())
            {
                // The load on this thread, with a resident engine when residency has one.
                const bool capture = keepInMemory && CalibrationCache::makeKey (fileUuid, rate).isNotEmpty();
                auto request = applyChain.prepareIrBuildCache();
                // Asks the build to leave its impulse responses in request.builtIrSet, from where
                // they go into the cache further down.
                request.collectIrSet = capture;
                residency.lendResidentEngineForRecall (fileUuid, rate, block, request);
                position.pendingRecallIdentity.update ([&] (RezovErizo::SnapshotPosition::PendingRecallIdentity& pending) {
                    if (current())
                        pending = { true, identityKey };
                });
                const auto result = loadFlow.runCalibrationLoad (resolved, cancel, slot.calibrationId, &request, true);
                loadSucceeded = result.wasOk();
                if (! loadSucceeded)
                {
                    // The pending identity was set to the new file before the load, so after a
                    // failure it is put back to the calibration the manager really holds.
                    residency.reportGatedLoadFailure (result.getErrorMessage());
                    setPendingRecallIdentity (seq);
                }
                else if (capture)
                {
                    // What was parsed (and prepared) stays for the next recall of this slot.
                    const auto state = calibration.configManager.getStateSnapshot();
                    auto config = calibration.configManager.getCurrentConfiguration();
                    // Another load may have replaced the configuration since, so it is stored
                    // under this uuid only while the manager still reports the same one. A slim
                    // configuration lacks its payload and is not worth keeping.
                    if (config != nullptr && ! config->slim && normalised (state.uuid) == fileUuid)
                    {
                        auto value = std::make_shared<CachedCalibration>();
                        value->config = std::move (config);
                        // Responses built for another shape are left out; the entry then holds the
                        // parsed configuration alone.
                        if (request.builtIrSet != nullptr && request.builtIrSet->fits (rate, block))
                            value->prepared = request.builtIrSet;
                        const auto bytes = RezovErizo::estimateCachedBytes (value->config.get(), value->prepared.get());
                        residency.calibrationCache.put (fileUuid, std::move (value), bytes, rate);
                        residency.lastSnapshotCacheRate.store (rate);
                    }
                }
            }
        }
    }

    // Hand the outcome to the message thread.
    if (! current())
        return;
    // The notice needs a name to show. The completion is posted in either case.
    if (! loadSucceeded && slot.calDisplayName.isNotEmpty())
        notices.showCalibrationResolveFailed (slot.calDisplayName);

    auto completion = std::make_shared<RecallCompletion>();
    completion->slot = slot;
    completion->slotIndex = slotIndex;
    completion->seq = seq;
    completion->loadSucceeded = loadSucceeded;
    completion->identityKey = identityKey;
    completion->fromLinked = fromLinked;
    completion->linkedRecallSeq = linkedRecallSeqOfRecall;
    // The answer tells the launching lambda who ends the recall: the completion when it was
    // posted, otherwise the worker's own cleanup.
    completionPosted = notices.post ([this, completion] { completeRecall (*completion); });
}

//==============================================================================
SnapshotRecall::CachedBuild SnapshotRecall::runCachedRecallBuild (unsigned int seq, const std::shared_ptr<std::atomic<bool>>& cancel,
                                                                  const RezovErizo::SnapshotSlot& slot, const juce::File& resolved,
                                                                  const juce::String& fileUuid, const juce::String& identityKey,
                                                                  double rate, int block)
{
    const auto current = [this, seq] { return static_cast<std::uint32_t> (recallSeqCounter.load()) == seq && ! workers.isStopping(); };
    const auto cancelled = [&cancel] { return cancel != nullptr && cancel->load(); };
    auto& cache = residency.calibrationCache;

    // The lookup, outside the apply lock; a hit becomes the most recently used entry.
    auto hit = cache.acquire (fileUuid, rate);
    // The three answers steer the caller: notTaken lets it load the file, while failed and
    // succeeded are final and keep it from trying again.
    if (hit == nullptr)
        return CachedBuild::notTaken;
    if (hit->prepared != nullptr && ! hit->prepared->fits (rate, block))
    {
        // Prepared for another shape: the configuration alone is still of use.
        if (hit->config == nullptr)
        {
            cache.erase (fileUuid, rate);
            residency.invalidateResidentsForUuid (fileUuid);
            return CachedBuild::notTaken;
        }
        // The cached entry is shared and may be in use elsewhere, so it is not stripped in place.
        // A new entry with the configuration alone replaces it, with its size estimated anew
        // without the responses.
        auto unprepared = std::make_shared<CachedCalibration>();
        unprepared->config = hit->config;
        cache.put (fileUuid, unprepared, RezovErizo::estimateCachedBytes (unprepared->config.get(), nullptr), rate);
        hit = std::move (unprepared);
    }
    if (hit->config == nullptr)
        return CachedBuild::notTaken;

    // What the user recalls wins over a restore still waiting in the background.
    if (cancelPendingRestore)
        cancelPendingRestore();
    // Taken after the cancellation, so a restore that holds the lock already has its sign to give
    // up while this thread waits. Because the wait may be long, number and token are tested again
    // afterwards. The lock is held until the method returns.
    const std::lock_guard<std::recursive_mutex> lock (calibration.configApplyLock);
    if (! current() || cancelled())
        return CachedBuild::failed;

    RezovErizo::RoutingEngineThreadSafe::IrBuildCache request;
    // Null when the entry holds no responses; they are then computed during the build and, with
    // collectIrSet, kept.
    request.reusableIrSet = hit->prepared;
    residency.lendResidentEngineForRecall (fileUuid, rate, block, request);

    // A slim configuration builds only on a resident engine: without one the file is read.
    if (request.offeredConvolver == nullptr && hit->config->slim)
    {
        // Dropping the entry makes the next lookup miss as well, so that the file load which
        // follows can store a complete configuration in its place.
        cache.erase (fileUuid, rate);
        return CachedBuild::notTaken;
    }

    auto config = hit->config;
    // Hands the parsed configuration to the manager without reading the file again. An empty text
    // means it was accepted, any other text is the reason for the refusal. From here on the
    // manager holds the new calibration, so the engine has to follow.
    const auto refusal = calibration.configManager.adoptParsedConfiguration (config, resolved, slot.calibrationId, fileUuid);
    if (refusal.isNotEmpty())
    {
        residency.reportGatedLoadFailure (refusal);
        setPendingRecallIdentity (seq);
        return CachedBuild::failed; // the offered convolver goes with the request
    }

    setPendingRecallLabel (seq, identityKey);
    // Names and peaks belong to the channels of the former configuration, so both are reset after
    // the new one has been adopted and before its engine runs.
    if (resetDisplayNames)
        resetDisplayNames();
    audioPath.clearPeaks();

    // An entry that already has its responses needs no second copy.
    const bool capture = hit->prepared == nullptr && CalibrationCache::canCache (true, fileUuid, rate);
    request.collectIrSet = capture;
    try
    {
        // The stop flag is handed in so that teardown can reach a build that is under way.
        RezovErizo::loadIntoEngine (calibration.configManager, calibration.engine, block, {}, &request, rate, &workers.stopFlag());
        if (applyChain.prepareEngineForHost (kCachedRecallContext, block, rate))
        {
            applyChain.updateReportedLatencyFromConfig();
            if (capture && request.builtIrSet != nullptr && request.builtIrSet->fits (rate, block))
            {
                auto prepared = std::make_shared<CachedCalibration>();
                prepared->config = hit->config;
                prepared->prepared = request.builtIrSet;
                const auto bytes = RezovErizo::estimateCachedBytes (prepared->config.get(), prepared->prepared.get());
                cache.put (fileUuid, std::move (prepared), bytes, rate);
            }
        }
        else
        {
            // The configuration stays adopted when the engine cannot be prepared; the apply chain
            // deals with the engine, here and in the two handlers below.
            applyChain.handleEnginePrepareFailure (block, calibration.engine.getLastBuildFailure(), true, rate);
        }
    }
    catch (const std::exception& e)
    {
        notices.diagnostic (juce::String (kCachedBuildThrewText) + e.what());
        applyChain.handleEnginePrepareFailure (block, e.what(), true, rate);
    }
    catch (...)
    {
        notices.diagnostic (juce::String (kCachedBuildThrewText) + "unknown exception");
        applyChain.handleEnginePrepareFailure (block, "unknown exception", true, rate);
    }
    applyChain.applyEqChannelLayout();

    // A slim entry's payload went: the preload parses the file again.
    if (hit->config->slim)
    {
        cache.erase (fileUuid, rate);
        // startDeferredSnapshotPreload takes this mark up and turns it into a deferred preload.
        residency.snapshotPreloadStale.store (true);
    }
    notices.notifyConfigurationChanged();
    // Means that the configuration was adopted, not that the engine was built. A failed build has
    // been handed to handleEnginePrepareFailure, and loading the file again is not attempted.
    return CachedBuild::succeeded;
}

//==============================================================================
void SnapshotRecall::completeRecall (const RecallCompletion& c)
{
    // A newer recall has started: this one changes nothing.
    if (static_cast<std::uint32_t> (recallSeqCounter.load()) != c.seq)
        return;

    // The recall ends here, also when a step below throws.
    struct EndRecall
    {
        SnapshotRecall& recall;
        std::uint32_t seq;
        ~EndRecall()
        {
            // Clears the flight and the slot together only while this recall's number still
            // stands, as the worker's cleanup does.
            auto mine = static_cast<std::int32_t> (seq);
            if (recall.position.recallInFlight.compare_exchange_strong (mine, 0))
                recall.recallingSlot.store (-1);
            if (std::exchange (recall.linked.linkedRepublishPending, false))
            {
                // A destructor that lets an exception out ends the program, and this one may
                // already be running because of another exception.
                try
                {
                    recall.linked.republishLinkedIfSynced (true);
                }
                catch (...)
                {
                }
            }
        }
    };

    const auto& slot = c.slot;
    bool identityConfirmed = false;
    {
        // The block around this guard ends before the last refresh of the method, so the page is
        // refreshed when recallInFlight is back at 0 and any waiting republish has been dealt
        // with.
        EndRecall endRecall { *this, c.seq };

        // Fields the linked state already holds for this very recall win over the slot's.
        std::uint32_t skip = 0;
        if (c.linkedRecallSeq != 0)
        {
            // A copy of the shared linked state; inside this block it hides the member of the same
            // name.
            const auto linked = position.snapshotStore->getLinkedState();
            if (linked.syncOn)
            {
                // Example: the recall was published as number 7 and a linked instance changed the
                // EQ afterwards, so eqAtSeq is 7. The slot's EQ is then neither applied nor
                // published below. The volume is handled in the same way.
                if (linked.eqAtSeq == c.linkedRecallSeq)
                    skip |= LinkedField::UserEq;
                if (linked.volumeAtSeq == c.linkedRecallSeq)
                    skip |= LinkedField::VolumeDb;
            }
        }

        // The slot's EQ.
        if (slot.eqJson.isNotEmpty() && (skip & LinkedField::UserEq) == 0)
            calibration.userEq.setStateJsonIfChanged (slot.eqJson, true);

        // Whether the slot's calibration is the one loaded now.
        const FaderMatch loudness = position.faderMatch.get();
        const auto state = calibration.configManager.getStateSnapshot();
        // A successful load is not enough: between the worker's end and this call another load may
        // have put a different calibration in place. Adopting the loudness reference, the mute and
        // solo flags and the published identity all depend on this answer.
        identityConfirmed = c.loadSucceeded && state.loaded && sameIdentity (c.identityKey, state.uuid, state.calibrationId, state.configPath);
        if (identityConfirmed)
        {
            const auto a = normalised (slot.calFileUuid);
            const auto b = normalised (state.uuid);
            if (a.isNotEmpty())
            {
                // Example: the slot recorded "a1" but the file found for it carries "b2", so "a1"
                // now leads to "b2". When both agree, or the loaded one has no uuid, an old alias
                // is removed.
                if (b.isNotEmpty() && b != a)
                    uuidAliases[a] = b;
                else
                    uuidAliases.erase (a);
                // Has to follow the change of the alias, because the protected uuids are gathered
                // from the slots and their aliases.
                refreshSnapshotCalibrationSets();
            }
        }

        // The volume by the slot's mode.
        const auto& range = hostParams.volumeParam->getNormalisableRange();
        const auto plan = planRecallVolume (slot, hostParams.volumeParam->get(), range.start, range.end, controls.gainLimit.load(), identityConfirmed, loudness);
        if (plan.setsVolume && (skip & LinkedField::VolumeDb) == 0)
        {
            // At the floor the gain becomes a true 0 instead of a tiny remainder. Above it, -6 dB
            // gives 10 to the power of -0.3, about 0.5. The result is then held inside the
            // parameter's own range.
            double gain = plan.targetDb > kRecallVolumeFloorDb ? std::pow (10.0, 0.05 * plan.targetDb) : 0.0;
            gain = std::max ((double) range.start, std::min ((double) range.end, gain));
            auto gainF = static_cast<float> (gain);
            if (! c.fromLinked)
            {
                // A recall by this instance's user goes the way of an ordinary volume change, with
                // word of whether the knob is being held. A linked recall below sets the parameter
                // quietly, so it has to apply the gain limit itself and tell the page.
                linked.setVolumeGain (gainF, isKnobGestureOpen && isKnobGestureOpen());
            }
            else
            {
                if (controls.gainLimit.load() && gainF > 1.0f)
                    gainF = 1.0f;
                RezovErizo::HostParameters::setQuietly (*hostParams.volumeParam, gainF);
                notices.notifyParameterChanged ("volume");
            }
        }

        // The loudness record follows, also when the linked volume won.
        position.faderMatch.update ([&] (FaderMatch& match) {
            if (plan.adoptReference && slot.hasRefLoudness && slot.loudnessGroup.isNotEmpty())
            {
                match.hasRef = true;
                match.refDb = slot.refLoudnessDb;
                match.group = slot.loudnessGroup;
            }
            // A recall that sets the volume notes the offset left after clamping. When the slot
            // leaves the volume alone but its reference is adopted, the present volume becomes the
            // new zero point, hence offset 0.
            if (plan.setsVolume)
                match.offsetDb = plan.appliedOffsetDb;
            else if (plan.adoptReference)
                match.offsetDb = 0.0;
            // Records which calibration the loudness values belong to; empty when none is loaded.
            match.cal = state.loaded ? makeIdentityKey (state.uuid, state.calibrationId, state.configPath) : juce::String();
        });

        applyChain.rebuildBypassEq();

        // Mute/solo only with the slot's own calibration.
        if (identityConfirmed && slot.muteSoloMode == RezovErizo::SnapshotSlot::muteSoloRecall && slot.muteSoloJson.isNotEmpty())
            applyMuteSoloJson (slot.muteSoloJson);

        // The host parameters follow the recalled slot.
        const int slotValue = c.slotIndex + 1;
        if (controls.hostParamMode.load() != RezovErizo::HostParamMode::triggers && hostParams.snapshotParam != nullptr && hostParams.snapshotParam->get() != slotValue)
        {
            // Marked before the parameter changes, since the audio thread may see the new value at
            // once and would otherwise take it for a recall asked for by the host.
            audioPath.markSnapshotEchoSlot (slotValue);
            if (c.fromLinked)
                RezovErizo::HostParameters::setQuietly (*hostParams.snapshotParam, static_cast<float> (slotValue));
            else
                hostParams.snapshotParam->setValueNotifyingHost (hostParams.snapshotParam->convertTo0to1 (static_cast<float> (slotValue)));
            // The parameter did not take the value, so no echo will come. A mark left behind would
            // swallow the next genuine change to this slot.
            if (hostParams.snapshotParam->get() != slotValue)
                audioPath.withdrawSnapshotEchoSlot (slotValue);
        }
        // A trigger set back to 0 makes no rising edge, so the audio thread needs no mark.
        for (auto* trigger : hostParams.snapshotTriggerParams)
            if (trigger != nullptr && static_cast<juce::AudioProcessorParameter*> (trigger)->getValue() >= kTriggerPressedValue)
                trigger->setValueNotifyingHost (0.0f);

        // The slot becomes the current one.
        {
            // Computed before the update, so the hashing does not happen while the identity record
            // is locked.
            const RezovErizo::SnapshotSlotFingerprint fingerprint (slot);
            position.activeSnapshotIdentity.update ([&] (RezovErizo::SnapshotPosition::SnapshotIdentity& identity) {
                position.activeSnapshotSlot.store (c.slotIndex);
                identity = { fingerprint.fileUuid, fingerprint.eqHash };
            });
        }
        position.snapshotUiDirty.store (true);

        // What this recall applied goes to the linked instances; the fields they
        // changed meanwhile come back.
        if (c.linkedRecallSeq != 0)
        {
            std::uint32_t fields = LinkedField::VolumeDb | LinkedField::UserEq;
            if (identityConfirmed)
                fields |= LinkedField::Identity;
            {
                const RezovErizo::LinkedUserEditScope scope;
                // Skipped fields are masked out: when the linked volume won, the slot's EQ is
                // published, and the identity too if it was confirmed, but not the volume, which
                // would overwrite the newer value.
                linked.publishLinked (fields & ~skip, c.linkedRecallSeq);
            }
            // The flag is set first and taken back only when no load is in flight. Otherwise it
            // stays set for a later moment, and the exchange lets a single caller post the
            // adoption.
            linked.linkedAdoptPending.store (true);
            if (loadFlow.noLoadsInFlight() && linked.linkedAdoptPending.exchange (false))
                linked.postAdoptLinkedState();
        }
    }

    position.snapshotUiDirty.store (true);
    notices.refreshSnapshotUi();
}

double SnapshotRecall::volumeDbOfGain (double gain)
{
    // A gain of 0.5 gives about -6 dB. Zero, negative values and not-a-number fail the comparison
    // and yield the floor, so the logarithm sees positive gains alone.
    return gain > 0.0 ? std::max (kRecallVolumeFloorDb, 20.0 * std::log10 (gain)) : kRecallVolumeFloorDb;
}

SnapshotRecall::RecallVolumePlan SnapshotRecall::planRecallVolume (const RezovErizo::SnapshotSlot& slot, double currentGain,
                                                                              double minGain, double maxGain, bool gainLimitOn,
                                                                              bool identityConfirmed, const FaderMatch& loudness)
{
    // From here all values are in dB. The method computes a plan from its arguments and changes
    // nothing; completeRecall applies it.
    const double cur = volumeDbOfGain (currentGain);
    const double maxDb = volumeDbOfGain (maxGain);
    const double minDb = volumeDbOfGain (minGain);
    // With the gain limit on, the ceiling is 0 dB, whatever the parameter's own maximum is.
    const double hi = gainLimitOn ? 0.0 : maxDb;
    const auto clamp = [&] (double v) {
        // A range that begins above the ceiling leaves no valid value, and the ceiling wins.
        if (minDb > hi)
            return hi;
        // A value that is not finite counts as 0 dB before it is held to the bounds.
        const double finite = std::isfinite (v) ? v : 0.0;
        return finite < minDb ? minDb : std::min (finite, hi);
    };

    RecallVolumePlan plan;
    if (slot.volumeMode == RezovErizo::SnapshotSlot::volumeRecall)
    {
        plan.setsVolume = true;
        plan.targetDb = clamp (slot.volumeDb);
        plan.appliedOffsetDb = appliedOffsetFor (slot.savedVolumeOffsetDb, plan.targetDb, slot.volumeDb);
        plan.adoptReference = identityConfirmed;
        return plan;
    }
    if (slot.volumeMode == RezovErizo::SnapshotSlot::volumeLeave)
    {
        // The volume stays, so setsVolume is left false; just the loudness record may move to the
        // slot's reference.
        plan.adoptReference = identityConfirmed;
        return plan;
    }

    // "match", and any value it does not know.
    const bool sameGroup = slot.loudnessGroup.isNotEmpty() && slot.loudnessGroup == loudness.group;
    // References can be compared only within one loudness group and with the slot's own
    // calibration loaded. Otherwise both count as 0 below and the offsets alone decide.
    const bool useReferences = identityConfirmed && slot.hasRefLoudness && loudness.hasRef && sameGroup;
    const double slotRef = useReferences ? slot.refLoudnessDb : 0.0;
    const double curRef = useReferences ? loudness.refDb : 0.0;
    // Example: current volume -12 dB, slot reference -20 with offset 2, current reference -26 with
    // offset 0. The slot's side is -22, the current side -26, the difference 4, and the raw target
    // -16 dB: 6 dB down for the louder calibration and 2 dB up for the slot's offset. Without
    // references the same numbers give -12 + 2 = -10 dB.
    const double raw = cur - ((slotRef - slot.loudnessOffsetDb) - (curRef - loudness.offsetDb));
    plan.setsVolume = true;
    plan.targetDb = clamp (raw);
    plan.appliedOffsetDb = appliedOffsetFor (slot.loudnessOffsetDb, plan.targetDb, raw);
    // A first reference is accepted from any group. Once there is one, a slot from another group
    // does not replace it, so later matches keep their basis.
    plan.adoptReference = identityConfirmed && slot.hasRefLoudness && (! loudness.hasRef || sameGroup);
    return plan;
}

bool SnapshotRecall::applyMuteSoloJson (const juce::String& text)
{
    // Text that does not parse to an object is refused before any flag changes, so the present
    // mute and solo state survives it.
    const auto parsed = RezovErizo::parseStrictJsonOrVoid (text);
    if (parsed.getDynamicObject() == nullptr)
        return false;

    // All flags are cleared first, so a list missing from the text means that none of its channels
    // is set, not that the old ones stay.
    for (auto* flags : { &controls.inputMuteFlags, &controls.inputSoloFlags, &controls.outputMuteFlags, &controls.outputSoloFlags })
        for (auto& flag : *flags)
            flag.store (false);

    const std::pair<const char*, std::array<std::atomic<bool>, RezovErizo::AudioControls::kChannels>*> lists[] = {
        { "im", &controls.inputMuteFlags }, { "is", &controls.inputSoloFlags }, { "om", &controls.outputMuteFlags }, { "os", &controls.outputSoloFlags }
    };
    for (const auto& [key, flags] : lists)
    {
        const auto* array = parsed.getProperty (key, {}).getArray();
        if (array == nullptr)
            continue;
        for (const auto& element : *array)
        {
            // Texts, booleans and nested values are passed over one by one; the rest of the list
            // still counts.
            if (! (element.isInt() || element.isInt64() || element.isDouble()))
                continue;
            const double value = element;
            if (! std::isfinite (value))
                continue;
            // Fractions are cut off, so 2.7 sets channel 2. Channels count from 0, and numbers
            // outside the flag arrays are ignored.
            const auto channel = static_cast<juce::int64> (value);
            if (channel >= 0 && channel < RezovErizo::AudioControls::kChannels)
                (*flags)[(size_t) channel].store (true);
        }
    }
    for (int c = 0; c < RezovErizo::AudioControls::kChannels; ++c)
    {
        // Mute wins over solo: a channel named in both "im" and "is" ends up muted and not soloed,
        // whatever the order of the lists.
        if (controls.inputMuteFlags[(size_t) c].load())
            controls.inputSoloFlags[(size_t) c].store (false);
        if (controls.outputMuteFlags[(size_t) c].load())
            controls.outputSoloFlags[(size_t) c].store (false);
    }
    return true;
}

//==============================================================================
void SnapshotRecall::refreshSnapshotCalibrationSets()
{
    if (position.snapshotStore == nullptr)
        return;
    const auto slots = position.snapshotStore->getSlots();

    juce::StringArray paths;
    std::vector<juce::String> uuids;
    // Filled again from the occupied slots, so an alias whose slot was emptied or now names
    // another calibration disappears.
    std::map<juce::String, juce::String> aliases;
    for (int i = 0; i < RezovErizo::SnapshotSlotTable::slotCount; ++i)
    {
        const auto& slot = slots[i];
        if (slot.empty)
            continue;
        if (slot.calPath.isNotEmpty())
            paths.add (slot.calPath);
        if (slot.calFileUuid.isNotEmpty())
        {
            const auto u = normalised (slot.calFileUuid);
            // The recorded uuid and its alias both go into the list, since an engine may be filed
            // under either. Two slots with the same calibration enter it twice.
            uuids.push_back (u);
            if (const auto alias = uuidAliases.find (u); alias != uuidAliases.end())
            {
                uuids.push_back (alias->second);
                aliases[u] = alias->second;
            }
        }
    }
    uuidAliases = std::move (aliases);
    // Has to come before the list is moved away below, and runs before snapshotSetsMutex is taken,
    // so the two locks are not nested here.
    residency.residentEngines.setProtectedUuids (uuids); // evicted last
    const std::lock_guard<std::mutex> lock (snapshotSetsMutex);
    snapshotCalibrationPaths = std::move (paths);
    pinnedSnapshotUuids = std::move (uuids);
}

void SnapshotRecall::setPendingRecallLabel (unsigned int seq, const juce::String& key)
{
    // The number is tested inside the guarded update. A new start raises the number before it
    // writes its own identity, so an older worker either writes earlier and is overwritten, or
    // sees the new number and writes nothing.
    position.pendingRecallIdentity.update ([&] (RezovErizo::SnapshotPosition::PendingRecallIdentity& pending) {
        if (static_cast<std::uint32_t> (recallSeqCounter.load()) == seq)
            pending = { true, key };
    });
}

void SnapshotRecall::setPendingRecallIdentity (unsigned int seq)
{
    // Read before the update, so the configuration manager is not asked while the record is
    // locked. It puts the pending identity back to what is really loaded after a failed load or a
    // refused configuration.
    const auto state = calibration.configManager.getStateSnapshot();
    position.pendingRecallIdentity.update ([&] (RezovErizo::SnapshotPosition::PendingRecallIdentity& pending) {
        if (static_cast<std::uint32_t> (recallSeqCounter.load()) == seq)
            pending = { state.loaded, state.loaded ? makeIdentityKey (state.uuid, state.calibrationId, state.configPath) : juce::String() };
    });
}
