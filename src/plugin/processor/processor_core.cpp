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
        // Signed out: no calibration id resolves to a file until sign-in exists.
        const std::lock_guard<std::mutex> lock (calibration.configManager.resolverMutex);
        calibration.configManager.calibrationFileResolver = [] (const juce::String&) { return juce::File(); };
    }
    calibration.configManager.channelCapacity = getCanonicalChannels();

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
void ProcessorCore::applyLinkedSettings (const RezovErizo::SnapshotSettings& settings)
{
    position.sharedSettings.set (settings);
    calibration.configManager.shareMemory.store (settings.shareMemory);
    controls.hostParamMode.store (settings.hostParamMode);
    residency.updateResidentEnginesEnabled();
}

void ProcessorCore::setSnapshotHostParamMode (const juce::String& mode)
{
    auto settings = position.sharedSettings.get();
    settings.hostParamMode = RezovErizo::SnapshotSettings::hostParamModeFromText (mode);
    applyLinkedSettings (settings);
    audioPath.unprimeSnapshotTriggers();
}

void ProcessorCore::attachPage (RezovErizo::PageSink* newPage)
{
    notices.attachPage (newPage);
    applyChain.flushPendingEngineWarning();
}

void ProcessorCore::setVolumeGain (float gain)
{
    if (controls.gainLimit.load() && gain > 1.0f)
        gain = 1.0f;
    hostParams.volumeParam->beginChangeGesture();
    hostParams.volumeParam->setValueNotifyingHost (hostParams.volumeParam->convertTo0to1 (gain));
    hostParams.volumeParam->endChangeGesture();
    notices.notifyParameterChanged ("volume");
    linked.publishLinked (RezovErizo::LinkedField::VolumeDb, 0); // only inside a user action
}

void ProcessorCore::setParameterQuietly (juce::RangedAudioParameter& parameter, float plainValue)
{
    static_cast<juce::AudioProcessorParameter&> (parameter).setValue (parameter.convertTo0to1 (plainValue));
}
