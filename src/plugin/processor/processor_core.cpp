// The core's construction and destruction, the shared settings, the audio thread's
// published values and the counted workers.

#include "plugin/processor/processor_core.h"
#include "common/threads/detached_thread.h"

#include "plugin/engine/engine_memory_ledger.h"
#include "plugin/processor/detail/engine_health_poll_timer.h"
#include "plugin/processor/detail/debounce_timer.h"
#include "plugin/processor/detail/resident_fill_thread.h"
#include "plugin/processor/detail/snapshot_preload_bridge.h"

#include <chrono>

using RezovErizo::ProcessorCore;

ProcessorCore::ProcessorCore (ChannelVariant channelVariant, juce::AudioProcessor& hostToUse)
    : host (&hostToUse),
      variant (channelVariant)
{
    // The EQ holds a valid snapshot before the first block (its constructor compiled the
    // default document); the engine starts empty and on the CPU.
    engine.onStatePublished = [this] {
        ++configGeneration;
        ++pageStateVersion;
        onEngineStateSwapped();
    };

    // The calibration cache's ledger row is this instance's row: the live engine and the
    // resident engines are accounted in it too, so that the instance's reserve counts once.
    engineLedgerId = calibrationCache.getLedgerId();
    initialiseResidentEngines();
    initialiseEngineModes();

    installCalibrationLoadHandlers();
    {
        // Signed out: no calibration id resolves to a file until sign-in exists.
        const std::lock_guard<std::mutex> lock (configManager.resolverMutex);
        configManager.calibrationFileResolver = [] (const juce::String&) { return juce::File(); };
    }
    configManager.channelCapacity = getCanonicalChannels();

    // The bypass EQ is rebuilt once, a debounce after the last of a burst of user-EQ changes.
    bypassEqDebounceTimer = std::make_unique<DebounceTimer> (*this, &ProcessorCore::rebuildBypassEq);
    userEq.setOnChange ([weak = juce::WeakReference<ProcessorCore> (this)] {
        if (auto* p = weak.get())
            if (p->bypassEqDebounceTimer != nullptr)
                p->bypassEqDebounceTimer->restart (kBypassEqDebounceMs);
    });
}

ProcessorCore::~ProcessorCore()
{
    engine.inputPostProcessor.store (nullptr);
    engine.reclaimScheduler = nullptr;
    engine.onStatePublished = nullptr;
    if (auto* ledger = RezovErizo::EngineMemoryLedger::existingInstance())
        ledger->removeEntry (engineLedgerId);
}

std::shared_ptr<ProcessorCore> ProcessorCore::create (ChannelVariant channelVariant, juce::AudioProcessor& hostToUse)
{
    return std::shared_ptr<ProcessorCore> (new ProcessorCore (channelVariant, hostToUse), &ProcessorCore::release);
}

void ProcessorCore::start()
{
    // Retired engine states are reclaimed on counted workers. The reclamation keeps copies
    // of this function past the core's life, and calls them on any thread.
    engine.reclaimScheduler = [weak = weak_from_this()] (std::function<void()> task) {
        const auto core = weak.lock();
        return core != nullptr && core->launchCountedWorker (std::move (task));
    };
    startStartupAutoLoad();
    joinSnapshotStore();
    if (getEngineHealthPollAutoStart())
        startEngineHealthPoll();
}

//==============================================================================
void ProcessorCore::applyLinkedSettings (const RezovErizo::SnapshotSettings& settings)
{
    {
        const std::lock_guard<std::mutex> lock (settingsMutex);
        sharedSettings = settings;
    }
    configManager.shareMemory.store (settings.shareMemory);
    hostParamMode.store (RezovErizo::SnapshotSettings::reduceHostParamMode (settings.hostParamMode)
                                 == RezovErizo::SnapshotSettings::hostParamTriggers
                             ? 1
                             : 0);
    updateResidentEnginesEnabled();
}

RezovErizo::SnapshotSettings ProcessorCore::getSharedSettings() const
{
    const std::lock_guard<std::mutex> lock (settingsMutex);
    return sharedSettings;
}

void ProcessorCore::setSnapshotHostParamMode (const juce::String& mode)
{
    auto settings = getSharedSettings();
    settings.hostParamMode = RezovErizo::SnapshotSettings::reduceHostParamMode (mode);
    applyLinkedSettings (settings);
    snapshotTriggers.primed.store (false);
}

void ProcessorCore::markSnapshotEchoSlot (int slotValue)
{
    snapshotTriggers.echoSlotValue.store (slotValue);
}

void ProcessorCore::markSnapshotEchoTrigger (int index)
{
    if (index >= 0 && index < kSnapshotSlots)
        snapshotTriggers.echoTriggers[(size_t) index].store (1);
}

int ProcessorCore::takePendingRecallSlot()
{
    return snapshotTriggers.pendingRecallSlot.exchange (-1);
}

bool ProcessorCore::takeGainLimitEngaged()
{
    return gainLimitEngaged.exchange (false);
}

void ProcessorCore::setDimAmountDb (float db)
{
    dimAmountDb = db;
    dimGain.store (std::pow (10.0f, db / 20.0f));
}

float ProcessorCore::takeInputPeak (int channel)
{
    return channel >= 0 && channel < kMeterChannels ? meters.input[(size_t) channel].exchange (0.0f) : 0.0f;
}

float ProcessorCore::takeOutputPeak (int channel)
{
    return channel >= 0 && channel < kMeterChannels ? meters.output[(size_t) channel].exchange (0.0f) : 0.0f;
}

//==============================================================================
namespace
{
} // namespace

bool ProcessorCore::launchCountedWorker (std::function<void()> task)
{
    {
        // Teardown has begun: no worker starts that its wait could miss.
        const std::lock_guard<std::mutex> lock (inFlightMutex);
        if (shuttingDown.load())
            return false;
        ++inFlightWorkers;
    }
    // The worker holds the core until its task has ended, and counts itself down through
    // the block it holds. It lets the core go before the count-down, so that a teardown
    // waiting for it, not the worker, normally drops the last pointer; a worker that
    // outlived the wait drops it itself (release).
    auto self = weak_from_this().lock();
    const bool started = self != nullptr && RezovErizo::launchDetachedThread ([self, inFlight = inFlightCount, task = std::move (task)]() mutable {
        try
        {
            task();
        }
        catch (...)
        {
        }
        task = nullptr;
        self = nullptr;
        inFlight->countDown();
    });
    if (! started)
        finishCountedWorker();
    return started;
}

void ProcessorCore::finishCountedWorker()
{
    // Held for the count-down: the processor may be destroyed as soon as the count is 0.
    const auto inFlight = inFlightCount;
    inFlight->countDown();
}

int ProcessorCore::getInFlightWorkers() const
{
    const std::lock_guard<std::mutex> lock (inFlightMutex);
    return inFlightWorkers;
}

void ProcessorCore::cancelInFlightLoads()
{
    std::vector<std::shared_ptr<std::atomic<bool>>> tokens;
    {
        const std::lock_guard<std::mutex> lock (transferMutex);
        tokens = inFlightLoadTokens;
    }
    for (auto& token : tokens)
        token->store (true);
}

void ProcessorCore::addProcessorListener (ProcessorListener* listener)
{
    processorListeners.add (listener);
}

void ProcessorCore::removeProcessorListener (ProcessorListener* listener)
{
    processorListeners.remove (listener);
}
