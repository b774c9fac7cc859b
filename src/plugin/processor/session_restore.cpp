// The calibration part of a session restore, and what a change of calibration undoes:
// a restore still busy with the previous calibration (and its download), and the display
// names set for the previous calibration's channels.

#include "plugin/processor/session_restore.h"

#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/processor/audio_controls.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/configuration_apply_chain.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/worker_accounting.h"

#include <optional>

namespace RezovErizo
{
namespace
{
using Manager = ConfigurationManager;
using ManagerKeys = ConfigurationManager::SavedStateKeys;
} // namespace

SessionRestore::SessionRestore (CalibrationCore& calibrationToUse, WorkerAccounting& workersToUse, AudioControls& controlsToUse,
                                ConfigurationApplyChain& applyChainToUse, PageNotices& noticesToUse,
                                Guarded<ChannelDisplayNames>& displayNamesToUse)
    : calibration (calibrationToUse),
      workers (workersToUse),
      controls (controlsToUse),
      applyChain (applyChainToUse),
      notices (noticesToUse),
      displayNames (displayNamesToUse)
{
}

// Each call starts a new generation and supersedes the one before it: the older restore's flag is
// raised and its state replaced under one lock, so a worker sees either the old record whole or
// the new one. An invalid tree also goes through here; its worker only finds nothing to restore
// and closes the record again.
void SessionRestore::launchConfigRestoreFromState (const juce::ValueTree& state)
{
    auto cancelFlag = std::make_shared<std::atomic<bool>> (false);
    const int generation = record.update ([&] (Pending& p) {
        if (p.cancelFlag != nullptr)
            p.cancelFlag->store (true);
        p.cancelFlag = cancelFlag;
        p.state = state;
        p.active = true;
        controls.restoreInProgress.store (true);
        restorePending.store (true);
        sessionStateReceived.store (true);
        return ++p.generation;
    });
    // Set only when there is a tree to restore. finishPendingRestore lowers it again if no
    // configuration is loaded by then.
    if (state.isValid())
        controls.awaitingCalibrationLoad.store (true);

    // Runs inline when no thread can be started.
    if (workers.launch ([this, generation, cancelFlag] { runSessionRestore (generation, cancelFlag); }) || ! workers.beginTask())
        return;
    // Nothing may escape here, or endTask would be skipped and the task taken by beginTask would
    // stay counted.
    try
    {
        runSessionRestore (generation, cancelFlag);
    }
    catch (...)
    {
    }
    workers.endTask();
}

// Closes the record only for the restore that still owns it. If restore 1 finishes after restore 2
// was launched, p.generation is 2, so the call returns and leaves restore 2's state and flags
// alone.
void SessionRestore::finishPendingRestore (int generation)
{
    record.update ([&] (Pending& p) {
        if (generation != p.generation)
            return;
        p.active = false;
        p.state = {};
        controls.restoreInProgress.store (false);
        if (! calibration.configManager.isConfigurationLoaded.load())
            controls.awaitingCalibrationLoad.store (false);
    });
}

// Resolves the saved identity to a file without the apply lock, then restores the configuration
// and rebuilds the engine under it. Cancellation is polled between the long steps, and each early
// exit after the generation check goes through finishPendingRestore, so restoreInProgress does not
// stay set for a restore that is still current.
void SessionRestore::runSessionRestore (int generation, std::shared_ptr<std::atomic<bool>> cancelFlag)
{
    const auto cancelled = [&cancelFlag] { return cancelFlag->load(); };

    juce::ValueTree state;
    // Another launch or a cancel may have come before this worker ran; its generation is then out
    // of date and the record belongs to someone else, so it leaves without touching it.
    const bool current = record.update ([&] (Pending& p) {
        if (p.generation != generation)
            return false;
        state = p.state;
        return true;
    });
    if (! current)
        return;
    if (cancelled() || ! state.isValid() || ! state.hasType (ManagerKeys::stateType))
    {
        finishPendingRestore (generation);
        return;
    }

    const auto identity = Manager::readStateIdentity (state);
    // Publishes the id being resolved, so that cancelPendingSessionRestore can stop its download.
    // The generation check keeps an outdated worker from overwriting the id of a newer restore.
    const auto setRestoringId = [&] (const juce::String& id) {
        record.update ([&] (Pending& p) {
            if (p.generation == generation)
                p.restoringCalibrationId = id;
        });
    };
    setRestoringId (identity.calibrationId);
    juce::File resolved;
    if (! cancelled())
    {
        try
        {
            resolved = calibration.configManager.resolveIdentityToFile (identity);
        }
        catch (...)
        {
            // A failed lookup counts as no file: restoreState below still runs, with an empty
            // File.
            resolved = juce::File();
        }
    }
    // Cleared as soon as resolving ends, so that a later cancel does not try to stop a download
    // this restore no longer waits for.
    setRestoringId ({});
    if (cancelled())
    {
        finishPendingRestore (generation);
        return;
    }

    juce::String blockReason;
    {
        const std::lock_guard<std::recursive_mutex> applyLock (calibration.configApplyLock);
        // Waiting for the lock can take as long as another apply, so the flag is read again before
        // anything is changed.
        if (cancelled())
        {
            finishPendingRestore (generation);
            return;
        }
        try
        {
            // Read before restoreState, which may unload the configuration; the comparison further
            // down needs the earlier value.
            const bool wasLoaded = calibration.configManager.isConfigurationLoaded.load();
            // Only a restore that has a file to load expects its latency; one that has none
            // leaves the start-up auto-load's expectation to that load, which follows or yields.
            std::optional<ConfigurationApplyChain::LatencyExpectationScope> expectation;
            if (resolved.existsAsFile())
            {
                expectation.emplace (applyChain);
                expectation->begin (resolved);
            }
            const auto result = calibration.configManager.restoreState (state, resolved);
            if (cancelled())
            {
                finishPendingRestore (generation);
                return;
            }

            if (result.isEmpty() && calibration.configManager.isConfigurationLoaded.load())
            {
                fitDisplayOverrides();
                const double rate = calibration.hostSampleRate.load();
                // Without a positive host sample rate there is nothing to build the engine for
                // yet.
                if (rate > 0.0)
                {
                    const int block = calibration.hostBlockSize.load();
                    bool prepared = false;
                    // Build failures are caught here and not by the outer handler, so that the EQ
                    // layout, the bypass EQ and the change notice below still follow the
                    // configuration that was restored.
                    try
                    {
                        auto cache = applyChain.prepareIrBuildCache();
                        // The build gets the workers' stop flag, not this restore's cancelFlag,
                        // which is not read again from here on: a restore cancelled during the
                        // build still runs to its end.
                        loadIntoEngine (calibration.configManager, calibration.engine, block, {}, &cache, rate, &workers.stopFlag());
                        prepared = applyChain.prepareEngineForHost ("session restore", block, rate);
                        if (! prepared)
                            applyChain.handleEnginePrepareFailure (block, calibration.engine.getConfigLabel(), true, rate);
                    }
                    catch (const std::exception& e)
                    {
                        notices.diagnostic (juce::String ("session restore: engine build threw: ") + e.what());
                        applyChain.handleEnginePrepareFailure (block, e.what(), true, rate);
                        prepared = false;
                    }
                    catch (...)
                    {
                        notices.diagnostic ("session restore: engine build threw: unknown exception");
                        applyChain.handleEnginePrepareFailure (block, "unknown exception", true, rate);
                        prepared = false;
                    }
                    applyChain.applyEqChannelLayout();
                    applyChain.rebuildBypassEq();
                    if (prepared)
                        applyChain.updateReportedLatencyFromConfig();
                }
                else
                {
                    applyChain.applyEqChannelLayout(); // the next prepare builds the engine
                }
                notices.notifyConfigurationChanged();
            }

            // Kept until the apply lock is released; the notice is shown after the record is
            // closed.
            if (Manager::isRefusal (result))
                blockReason = Manager::refusalCode (result);

            // A configuration was loaded before and none is now, so the engine still holding the
            // old calibration is retired.
            if (wasLoaded && ! calibration.configManager.isConfigurationLoaded.load())
            {
                applyChain.retireLoadedCalibrationEngine (false);
                notices.notifyConfigurationChanged();
            }
        }
        catch (...)
        {
        }
    }

    finishPendingRestore (generation);
    if (blockReason.isNotEmpty())
        notices.showCalibrationGateBlocked (blockReason);
    const auto unresolved = calibration.configManager.getUnresolvedName();
    if (unresolved.isNotEmpty())
        notices.showCalibrationResolveFailed (unresolved);
}

// Raising the generation makes the abandoned worker's finishPendingRestore a no-op, so what it
// would have reset is reset here. The exchange takes the id out of the record, so a second cancel
// finds it empty and does not cancel the download twice.
void SessionRestore::cancelPendingSessionRestore()
{
    const auto downloading = record.update ([&] (Pending& p) {
        if (p.cancelFlag != nullptr)
            p.cancelFlag->store (true);
        ++p.generation; // a restore that finishes later learns it was abandoned
        p.active = false;
        controls.restoreInProgress.store (false);
        p.state = {};
        return std::exchange (p.restoringCalibrationId, {});
    });
    // Outside the record's mutex: cancelling a stream may take a moment.
    if (downloading.isNotEmpty())
        cancelCalibrationDownload (downloading);
}

// Only raises the flag. The generation stays, so the worker can still close its own record.
void SessionRestore::stop()
{
    record.update ([] (Pending& p) {
        if (p.cancelFlag != nullptr)
            p.cancelFlag->store (true);
    });
}

// While a restore is active, gives root the calibration entries of the state being restored. The
// returned tree is invalid when none is active or its type is another; otherwise it shares its
// node with the pending state, so changing it changes that state.
juce::ValueTree SessionRestore::copyCalibrationUnderRestore (juce::ValueTree& root)
{
    const auto pending = record.update ([] (const Pending& p) { return p.active ? p.state : juce::ValueTree(); });
    if (! pending.isValid() || ! pending.hasType (ManagerKeys::stateType))
        return {};
    // Empty entries are skipped, so they do not overwrite what root already holds.
    for (const auto* key : { ManagerKeys::configPath, ManagerKeys::fileName, ManagerKeys::fileUuid, ManagerKeys::calibrationId })
        if (pending.getProperty (key).toString().isNotEmpty())
            root.setProperty (key, pending.getProperty (key), nullptr);
    const auto settings = pending.getChildWithName (ConfigurationManager::AutoLoadSettings::treeType);
    // A ValueTree node can have only one parent, so root gets a copy and the pending state keeps
    // its child.
    if (settings.isValid())
        root.appendChild (settings.createCopy(), nullptr);
    return pending;
}

// Fits both name lists to the loaded channel counts, or to 0 when nothing is loaded. The counts
// are copied out first, so stateMutex is not held while the names are locked.
void SessionRestore::fitDisplayOverrides()
{
    int inputs = 0;
    int outputs = 0;
    {
        const std::lock_guard<std::mutex> lock (calibration.configManager.stateMutex);
        if (calibration.configManager.isConfigurationLoaded.load())
        {
            inputs = calibration.configManager.numInputs;
            outputs = calibration.configManager.numOutputs;
        }
    }
    displayNames.update ([inputs, outputs] (ChannelDisplayNames& names) {
        ChannelDisplayNames::fit (names.inputs, inputs);
        ChannelDisplayNames::fit (names.outputs, outputs);
    });
}

void SessionRestore::resetInputDisplayNames()
{
    const auto count = calibration.configManager.getCurrentConfiguration()->inputNames.size();
    displayNames.update ([count] (ChannelDisplayNames& names) { ChannelDisplayNames::reset (names.inputs, count); });
}

void SessionRestore::resetOutputDisplayNames()
{
    const auto count = calibration.configManager.getCurrentConfiguration()->outputNames.size();
    displayNames.update ([count] (ChannelDisplayNames& names) { ChannelDisplayNames::reset (names.outputs, count); });
}
} // namespace RezovErizo
