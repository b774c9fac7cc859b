// The core's teardown, which the host-facing processor's destructor runs in this order:
// stopWork, the bounded wait for the counted workers, detachHost; and the core's deleter,
// which runs wherever its last owner lets it go.

#include "plugin/processor/processor_core.h"

#include "plugin/calibration/calibration_download_registry.h"

#include "plugin/processor/detail/debounce_timer.h"

#include <chrono>
#include <utility>

namespace
{
/** Set while the host-facing processor's destructor lets the core go: a core released
    there is deleted at once, on that thread, as the processor's members always were. */
thread_local bool releasingInTeardown = false;
} // namespace

using RezovErizo::ProcessorCore;

void ProcessorCore::stopWork (juce::ChangeListener& listener)
{
    workers.stop();
    linked.leaveSnapshotStore();
    // The timers run on the message thread: they stop and go there, never in the middle
    // of a tick.
    runOnMessageThreadForTeardown ([this, &listener] {
        calibration.configManager.removeChangeListener (&listener);
        healthPoll.stop();
        applyChain.stopBypassEqDebounce();
        engineModes.engineModeDebounceTimer.reset();
        knobTick.stop(); // the knob timer first, then a running launch; the client goes last
        tilmetStart.stop();
    });
    calibration.userEq.setOnChange ({});
    cancelOwnTransfers();
    loadFlow.cancelInFlightLoads();
    // The threads with a stop flag: asked to end and waited for, parked when they do not.
    residency.calibrationCache.stopPreloader();
    residency.stopResidentFillThread();
    residency.shutDownResidentEngines();
    {
        const std::lock_guard<std::mutex> lock (calibration.configManager.handlerMutex);
        calibration.configManager.loadFileHandler = nullptr;
        calibration.configManager.asyncLoadFileHandler = nullptr;
        calibration.configManager.autoLoadSkipHandler = nullptr;
    }
    sessionRestore.stop();
}

void ProcessorCore::detachHost()
{
    residency.workerOwner->revoke();
    engineModes.finishEngineModes();

    // Continuations still queued find nothing from here on; one that found this core
    // alive has finished, since the clearing runs on the message thread after it.
    runOnMessageThreadForTeardown ([this] {
        masterReference.clear();
        notices.detach();
        loadFlow.detach();
        engineModes.detach();
    });
    calibration.engine.inputPostProcessor.store (nullptr);

    // No worker reaches the host from here on: those still running were started for work
    // that touches the core only (see the class comment).
    hostParams.host = nullptr;
    hostParams.volumeParam = nullptr;
    hostParams.bypassParam = nullptr;
    hostParams.dimParam = nullptr;
    hostParams.snapshotParam = nullptr;
    hostParams.snapshotTriggerParams.fill (nullptr);
}

void ProcessorCore::release (ProcessorCore* core)
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
    {
        delete core;
        return;
    }
    if (releasingInTeardown)
    {
        // The host destroys the processor on a thread of its own: the core goes before the
        // destructor returns, on the message thread (waited for, bounded), where the weak
        // references that posted continuations read are let go.
        runOnMessageThreadForTeardown ([core] { delete core; });
        return;
    }
    // The last owner is a worker that outlived the teardown (what it built went on its
    // own thread already): the manager's change broadcaster, the weak-reference masters
    // and the rest belong to the message thread.
    if (! juce::MessageManager::callAsync ([core] { delete core; }))
        delete core;
}

void ProcessorCore::releaseFromTeardown (std::shared_ptr<ProcessorCore>&& core)
{
    releasingInTeardown = true;
    core.reset();
    releasingInTeardown = false;
}

void ProcessorCore::cancelOwnTransfers()
{
    // The registry is process-wide: only this instance's downloads stop. Another
    // instance waiting for one of them then downloads for itself.
    RezovErizo::cancelCalibrationDownloadsOf (this);
    cloud.cancelRequests();
}


void ProcessorCore::runOnMessageThreadForTeardown (const std::function<void()>& work)
{
    // Work on what the message thread reads without a lock (the manager's listener list,
    // the weak-reference master) must not meet a change message or a posted continuation
    // running there. It runs on the message thread, waited for at most
    // kMessageThreadPassWaitMs; when the message thread does not come to it in time it
    // runs here after all, and then never there.
    struct Pass
    {
        std::mutex mutex;
        std::function<void()> work; // empty once run or given up
        juce::WaitableEvent done;
    };

    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
    {
        work();
        return;
    }

    auto pass = std::make_shared<Pass>();
    pass->work = work;
    const bool posted = juce::MessageManager::callAsync ([pass] {
        const std::lock_guard<std::mutex> lock (pass->mutex);
        if (auto task = std::exchange (pass->work, nullptr))
            task();
        pass->done.signal();
    });
    if (posted && pass->done.wait (kMessageThreadPassWaitMs))
        return;

    const std::lock_guard<std::mutex> lock (pass->mutex);
    if (auto task = std::exchange (pass->work, nullptr))
        task();
}
