// The core's construction and destruction, the shared settings, the audio thread's
// published values and the counted workers.

#include "plugin/processor/processor_core.h"

#include "plugin/engine/engine_memory_ledger.h"
#include "plugin/processor/detail/debounce_timer.h"
#include "plugin/processor/detail/resident_fill_thread.h"
#include "plugin/processor/detail/snapshot_preload_bridge.h"

#include <chrono>

using RezovErizo::ProcessorCore;

ProcessorCore::ProcessorCore (ChannelVariant channelVariant, juce::AudioProcessor& hostToUse)
    : variant (channelVariant)
{
    hostParams.host = &hostToUse;
    recall.isKnobGestureOpen = [this] { return knob.isGestureOpen(); };
    recall.resetDisplayNames = [this] {
        sessionRestore.resetInputDisplayNames();
        sessionRestore.resetOutputDisplayNames();
    };
    recall.cancelPendingRestore = [this] { sessionRestore.cancelPendingSessionRestore(); };
    // The EQ holds a valid snapshot before the first block (its constructor compiled the
    // default document); the engine starts empty and on the CPU.
    calibration.engine.onStatePublished = [this] {
        ++notices.configGeneration;
        ++notices.pageStateVersion;
        healthPoll.onEngineStateSwapped();
    };

    // The calibration cache's ledger row is this instance's row: the live engine and the
    // resident engines are accounted in it too, so that the instance's reserve counts once.
    calibration.engineLedgerId = residency.calibrationCache.getLedgerId();
    residency.initialiseResidentEngines();
    engineModes.initialiseEngineModes();

    loadFlow.installCalibrationLoadHandlers();
    {
        // A calibration id resolves to its local file, downloaded first when needed while
        // a user is signed in; the page sees nothing of it.
        const std::lock_guard<std::mutex> lock (calibration.configManager.resolverMutex);
        calibration.configManager.calibrationFileResolver = [this] (const juce::String& calibrationId) {
            if (workers.isStopping())
                return juce::File();
            const auto token = cloudHost.accessToken (false);
            return token.isEmpty() ? juce::File() : cloud.download.ensureServerCalibrationFileLocal (calibrationId, token, false, false);
        };
    }
    calibration.configManager.channelCapacity = getCanonicalChannels();

    tilmetLink.onWakeKnobTimer = [this] { knobTick.wake(); };
    tilmetLink.onStateChanged = [this] { notices.pushPageState(); };
    notices.onSnapshotsChanged = [this] { knobTick.markSnapshotsChanged(); };

    // The bypass EQ is rebuilt once, a debounce after the last of a burst of user-EQ changes.
    calibration.userEq.setOnChange ([weak = juce::WeakReference<ProcessorCore> (this)] {
        if (auto* p = weak.get())
            p->applyChain.userEqChanged();
    });
}

ProcessorCore::~ProcessorCore()
{
    calibration.engine.inputPostProcessor.store (nullptr);
    calibration.engine.reclaimScheduler = nullptr;
    calibration.engine.onStatePublished = nullptr;
    if (auto* ledger = RezovErizo::EngineMemoryLedger::existingInstance())
        ledger->removeEntry (calibration.engineLedgerId);
}

std::shared_ptr<ProcessorCore> ProcessorCore::create (ChannelVariant channelVariant, juce::AudioProcessor& hostToUse)
{
    return std::shared_ptr<ProcessorCore> (new ProcessorCore (channelVariant, hostToUse), &ProcessorCore::release);
}

void ProcessorCore::start()
{
    // Retired engine states are reclaimed on counted workers. The reclamation keeps copies
    // of this function past the core's life, and calls them on any thread.
    calibration.engine.reclaimScheduler = [weak = weak_from_this()] (std::function<void()> task) {
        const auto core = weak.lock();
        return core != nullptr && core->workers.launch (std::move (task));
    };
    loadFlow.startStartupAutoLoad();
    signIn.createOnceMessageLoopRuns();
    linked.joinSnapshotStore();
    if (RezovErizo::EngineHealthPoll::getEngineHealthPollAutoStart())
        healthPoll.startEngineHealthPoll();
}

//==============================================================================
void ProcessorCore::setSnapshotHostParamMode (const juce::String& mode)
{
    auto settings = position.sharedSettings.get();
    settings.hostParamMode = RezovErizo::SnapshotSettings::hostParamModeFromText (mode);
    linked.applyLinkedSettings (settings);
    audioPath.unprimeSnapshotTriggers();
}

void ProcessorCore::attachPage (RezovErizo::PageSink* newPage)
{
    notices.attachPage (newPage);
    applyChain.flushPendingEngineWarning();
    notices.flushParkedWarnings();
}

