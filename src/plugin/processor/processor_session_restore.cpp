// The calibration part of a session restore: a worker resolves the saved calibration
// to a file (which may mean a download), restores it through the configuration
// manager and builds the engine when the host has already prepared. A newer state, a
// calibration the user loads, a snapshot recall and the processor's destruction each
// cancel the restore in flight; a cancelled or superseded restore does nothing more
// and shows no notice.

#include "plugin/processor/processor_core.h"

#include "plugin/engine/engine_memory_ledger.h"

#include <cstring>

using RezovErizo::ProcessorCore;

void ProcessorCore::getStateInformation (juce::MemoryBlock& destData)
{
    try
    {
        getStateInformationImpl (destData);
    }
    catch (...)
    {
        destData.reset();
    }
}

void ProcessorCore::setStateInformation (const void* data, int sizeInBytes)
{
    hostStateApplied.store (true);
    applyingHostState.store (true);
    try
    {
        setStateInformationImpl (data, sizeInBytes);
    }
    catch (...)
    {
    }
    applyingHostState.store (false);
    // A linked instance takes the shared record over again: the host's state must not
    // leave it out of step with the others.
    linked.postAdoptLinkedState();
}

// Makes this restore the current one and starts its worker. Two guards handle overlap: the cancel
// flag tells an older worker to stop early, and the generation number keeps it from touching the
// shared restore state if it ends late. The bytes are copied into pendingState, so the caller's
// buffer is not needed after the return.
void ProcessorCore::launchConfigRestoreFromState (const void* data, int sizeInBytes)
{
    auto cancelFlag = std::make_shared<std::atomic<bool>> (false);
    int generation = 0;
    {
        const std::lock_guard<std::mutex> lock (restoreStateMutex);
        // The older worker shares ownership of its flag, so replacing the member below does not
        // free it under that worker.
        if (restoreCancelFlag != nullptr)
            restoreCancelFlag->store (true);
        restoreCancelFlag = cancelFlag;
        // A size below 1 leaves the pending state empty; the worker then finds no valid tree and
        // just finishes.
        if (sizeInBytes >= 1)
            pendingState.replaceAll (data, static_cast<size_t> (sizeInBytes));
        else
            pendingState.reset();
        // Raised under the mutex, and the worker keeps its own number. If restore 4 is still
        // running when this becomes 5, finishPendingRestore (4) returns without clearing the state
        // that belongs to 5.
        generation = ++restoreGeneration;
        pendingStateActive = true;
        controls.restoreInProgress.store (true);
        restorePending.store (true);
        sessionStateReceived.store (true);
    }
    // Raised before the launch, because the worker lowers it in finishPendingRestore when no
    // calibration ends up loaded.
    if (sizeInBytes >= 1)
        controls.awaitingCalibrationLoad.store (true);

    // Runs inline when no thread can be started.
    if (workers.launch ([this, generation, cancelFlag] { runSessionRestore (generation, cancelFlag); }) || ! workers.beginTask())
        return;
    // Reached only when the launch failed and beginTask accepted the work. The exception is
    // swallowed so that endTask still balances beginTask.
    try
    {
        runSessionRestore (generation, cancelFlag);
    }
    catch (...)
    {
    }
    workers.endTask();
}

// Ends the pending restore, unless a newer one has taken over. It locks restoreStateMutex, which
// is not recursive, so the caller must not hold it.
void ProcessorCore::finishPendingRestore (int generation)
{
    const std::lock_guard<std::mutex> lock (restoreStateMutex);
    if (generation != restoreGeneration)
        return;
    pendingStateActive = false;
    pendingState.reset();
    controls.restoreInProgress.store (false);
    // With a calibration loaded the flag is left as it is.
    if (! calibration.configManager.isConfigurationLoaded.load())
        controls.awaitingCalibrationLoad.store (false);
}

// Works in phases: copy the blob, parse it, resolve the identity to a file, apply it under
// configApplyLock, then report. The cancel flag is read between phases, since resolving and
// waiting for the lock can both take long. Apart from the first generation test, each early exit
// goes through finishPendingRestore, so the restore does not stay marked as pending.
void ProcessorCore::runSessionRestore (int generation, std::shared_ptr<std::atomic<bool>> cancelFlag)
{
    using Manager = RezovErizo::ConfigurationManager;
    const auto cancelled = [&cancelFlag] { return cancelFlag->load(); };
    const auto isCurrent = [this, generation] { return generation == restoreGeneration; }; // under restoreStateMutex

    // A copy of its own lets the worker parse and resolve without the mutex while a newer restore
    // replaces pendingState.
    juce::MemoryBlock blob;
    {
        const std::lock_guard<std::mutex> lock (restoreStateMutex);
        if (! isCurrent())
            return;
        blob = pendingState;
    }
    if (cancelled())
    {
        finishPendingRestore (generation);
        return;
    }
    // An empty blob gives an invalid tree, so a restore without data ends here too.
    const auto state = juce::ValueTree::readFromData (blob.getData(), blob.getSize());
    if (! state.isValid() || ! state.hasType (Manager::SavedStateKeys::stateType))
    {
        finishPendingRestore (generation);
        return;
    }

    // The id is published only while the file is being resolved. The generation test stops an
    // older worker from overwriting or clearing the id of a newer one.
    const auto identity = Manager::readStateIdentity (state);
    {
        const std::lock_guard<std::mutex> lock (restoreStateMutex);
        if (isCurrent())
            restoringCalibrationId = identity.calibrationId;
    }
    // Stays an empty File when resolving throws. The restore goes on regardless, and restoreState
    // receives the state with that empty file.
    juce::File resolved;
    if (! cancelled())
    {
        try
        {
            resolved = calibration.configManager.resolveIdentityToFile (identity);
        }
        catch (...)
        {
            resolved = juce::File();
        }
    }
    {
        const std::lock_guard<std::mutex> lock (restoreStateMutex);
        if (isCurrent())
            restoringCalibrationId.clear();
    }
    if (cancelled())
    {
        finishPendingRestore (generation);
        return;
    }

    juce::String blockReason;
    {
        // Lock order: configApplyLock first, then restoreStateMutex inside finishPendingRestore.
        // Taking them the other way round elsewhere could deadlock.
        const std::lock_guard<std::recursive_mutex> applyLock (calibration.configApplyLock);
        // Another load may have held the lock and cancelled this restore during the wait.
        if (cancelled())
        {
            finishPendingRestore (generation);
            return;
        }
        try
        {
            // Noted before restoreState, which can leave nothing loaded; the comparison further
            // down then retires the engine of the earlier calibration.
            const bool wasLoaded = calibration.configManager.isConfigurationLoaded.load();
            const auto result = calibration.configManager.restoreState (state, resolved);
            if (cancelled())
            {
                finishPendingRestore (generation);
                return;
            }

            if (result.isEmpty() && calibration.configManager.isConfigurationLoaded.load())
            {
                // The channel counts are known only now, so the restored display names are fitted
                // here, before listeners are notified.
                fitInputDisplayOverrides();
                fitOutputDisplayOverrides();
                const double rate = calibration.hostSampleRate.load();
                // The rate is above 0 only once the host has prepared.
                if (rate > 0.0)
                {
                    const int block = calibration.hostBlockSize.load();
                    bool prepared = false;
                    // Has its own try so that an engine failure is reported while the calibration
                    // stays loaded, and the channel layout and bypass EQ below are still applied.
                    // The outer catch would skip them.
                    try
                    {
                        auto cache = applyChain.prepareIrBuildCache();
                        // The load gets the workers' stop flag, not this restore's cancel flag,
                        // which is not read again from here on.
                        RezovErizo::loadIntoEngine (calibration.configManager, calibration.engine, block, {}, &cache, rate, &workers.stopFlag());
                        prepared = applyChain.prepareEngineForHost ("session restore", block, rate);
                        if (! prepared)
                            applyChain.handleEnginePrepareFailure (block, calibration.engine.getConfigLabel(), true, rate);
                    }
                    catch (const std::exception& e)
                    {
                        diagnostic (juce::String ("session restore: engine build threw: ") + e.what());
                        applyChain.handleEnginePrepareFailure (block, e.what(), true, rate);
                        prepared = false;
                    }
                    catch (...)
                    {
                        diagnostic ("session restore: engine build threw: unknown exception");
                        applyChain.handleEnginePrepareFailure (block, "unknown exception", true, rate);
                        prepared = false;
                    }
                    applyChain.applyEqChannelLayout();
                    applyChain.rebuildBypassEq();
                    // A failed prepare leaves the reported latency alone.
                    if (prepared)
                        applyChain.updateReportedLatencyFromConfig();
                }
                else
                {
                    applyChain.applyEqChannelLayout(); // the next prepare builds the engine
                }
                notifyConfigurationChanged();
            }

            // Only noted here; the notice is shown after configApplyLock is released.
            if (Manager::isRefusal (result))
                blockReason = Manager::refusalCode (result);

            // The restore lost the earlier calibration without putting another in its place, so
            // its engine must go too. The argument is false because the configuration is already
            // gone.
            if (wasLoaded && ! calibration.configManager.isConfigurationLoaded.load())
            {
                retireLoadedCalibrationEngine (false);
                notifyConfigurationChanged();
            }
        }
        catch (...)
        {
        }
    }

    // Also reached after a swallowed exception, so a failed restore still leaves the pending
    // state.
    finishPendingRestore (generation);
    if (blockReason.isNotEmpty())
        showCalibrationGateBlocked (blockReason);
    const auto unresolved = calibration.configManager.getUnresolvedName();
    if (unresolved.isNotEmpty())
        showCalibrationResolveFailed (unresolved);
}

// The count is copied under stateMutex and the mutex released before the names are updated, so the
// two are not locked inside each other. With nothing loaded the count is 0.
void ProcessorCore::fitInputDisplayOverrides()
{
    int count = 0;
    {
        const std::lock_guard<std::mutex> lock (calibration.configManager.stateMutex);
        count = calibration.configManager.isConfigurationLoaded.load() ? calibration.configManager.numInputs : 0;
    }
    displayNames.update ([count] (RezovErizo::ChannelDisplayNames& names) { RezovErizo::ChannelDisplayNames::fit (names.inputs, count); });
}

// Follows the same steps as the input version, with the output count.
void ProcessorCore::fitOutputDisplayOverrides()
{
    int count = 0;
    {
        const std::lock_guard<std::mutex> lock (calibration.configManager.stateMutex);
        count = calibration.configManager.isConfigurationLoaded.load() ? calibration.configManager.numOutputs : 0;
    }
    displayNames.update ([count] (RezovErizo::ChannelDisplayNames& names) { RezovErizo::ChannelDisplayNames::fit (names.outputs, count); });
}

// Takes the live engine out of use and resets what was recorded about it; true also clears the
// configuration. configApplyLock is recursive, so runSessionRestore can call this while holding
// it.
void ProcessorCore::retireLoadedCalibrationEngine (bool unloadConfiguration)
{
    {
        const std::lock_guard<std::recursive_mutex> lock (calibration.configApplyLock);
        if (unloadConfiguration)
            calibration.configManager.clearConfiguration();
        // The exchange unpublishes the state in one atomic step: later readers see null, and the
        // old pointer goes to one caller only, so it is not retired twice.
        calibration.engine.retireState (calibration.engine.liveState.exchange (nullptr));
        RezovErizo::EngineMemoryLedger::instance().forgetEngine (calibration.engineLedgerId);
        calibration.preparedSampleRate = 0.0;
        calibration.preparedBlockSize = 0;
        applyChain.enginePrepareWarningShown.store (false);
        applyChain.engineRetryPending.store (false);
        applyChain.engineFailureLatched.store (false);
        applyChain.engineFailureWasSlimPayload.store (false);
    }
    // A warning that became pending meanwhile belongs to a newer failure: it stays.
    if (juce::MessageManager::existsAndIsCurrentThread())
        pendingEngineWarning.clear();
    else
        hopToMessageThread ([this] {
            // The flag was lowered above, so finding it raised when this runs means a newer
            // failure has set it.
            if (! applyChain.enginePrepareWarningShown.load())
                pendingEngineWarning.clear();
        });
    applyChain.applyEqChannelLayout();
}

// Sends the reason to the page or, with no page open, keeps it in pendingCalibrationGateReason.
// The page is tested inside the lambda, when the push really runs.
void ProcessorCore::showCalibrationGateBlocked (const juce::String& reason)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("reason", reason);
    // The var takes shared ownership of the object, and the lambda's copy keeps it alive until the
    // push.
    const juce::var event (object);
    const auto push = [this, event, reason] {
        if (page == nullptr)
            pendingCalibrationGateReason = reason;
        pushToPage (kCalibrationGateBlockedEvent, event);
    };
    if (! hopToMessageThread (push))
        push();
}

// Keeps the name in the configuration manager as well as sending the event, so it is not lost when
// no page is there to receive it.
void ProcessorCore::showCalibrationResolveFailed (const juce::String& name)
{
    {
        const std::lock_guard<std::mutex> lock (calibration.configManager.stateMutex);
        calibration.configManager.resolveFailureName = name;
    }
    ++pageStateVersion;
    auto* object = new juce::DynamicObject();
    object->setProperty ("name", name);
    const juce::var event (object);
    const auto push = [this, event, name] {
        // Marked as reported only if a page existed to be told.
        if (page != nullptr)
            reportedResolveFailureName = name;
        pushToPage (kCalibrationLoadFailedEvent, event);
    };
    if (! hopToMessageThread (push))
        push();
}
