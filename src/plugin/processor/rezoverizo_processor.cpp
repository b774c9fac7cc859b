// Construction, parameters, teardown and the small host-facing answers of the processor.

#include "plugin/processor/rezoverizo_processor.h"

#include "plugin/engine/engine_memory_ledger.h"
#include "plugin/processor/detail/engine_health_poll_timer.h"
#include "plugin/processor/detail/debounce_timer.h"
#include "plugin/processor/detail/resident_fill_thread.h"
#include "plugin/processor/detail/snapshot_preload_bridge.h"
#include "plugin/processor/parameter_texts.h"

#include <chrono>

juce::AudioProcessor::BusesProperties RezovErizoProcessor::busesOf (ChannelVariant channelVariant)
{
    BusesProperties buses;
    if (! RezovErizo::isFixedVariant (channelVariant))
    {
        buses.addBus (true, "Input", juce::AudioChannelSet::stereo(), true);
        buses.addBus (false, "Output", juce::AudioChannelSet::stereo(), true);
        return buses;
    }
    const int busCount = RezovErizo::canonicalChannelsOf (channelVariant) / 2;
    for (const bool isInput : { true, false })
        for (int k = 0; k < busCount; ++k)
            buses.addBus (isInput, RezovErizo::fixedBusName (isInput, k), juce::AudioChannelSet::stereo(), true);
    return buses;
}

RezovErizoProcessor::RezovErizoProcessor (ChannelVariant channelVariant)
    : juce::AudioProcessor (busesOf (channelVariant)),
      variant (channelVariant)
{
    // The EQ holds a valid snapshot before the first block (its constructor compiled the
    // default document); the engine starts empty and on the CPU.
    engine.reclaimScheduler = [weak = juce::WeakReference<RezovErizoProcessor> (this)] (std::function<void()> task) {
        auto* p = weak.get();
        return p != nullptr && p->launchCountedWorker (std::move (task));
    };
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

    createParameters();

    configManager.addChangeListener (this);
    installCalibrationLoadHandlers();
    {
        // Signed out: no calibration id resolves to a file until sign-in exists.
        const std::lock_guard<std::mutex> lock (configManager.resolverMutex);
        configManager.calibrationFileResolver = [] (const juce::String&) { return juce::File(); };
    }
    configManager.channelCapacity = getCanonicalChannels();

    // The bypass EQ is rebuilt once, a debounce after the last of a burst of user-EQ changes.
    bypassEqDebounceTimer = std::make_unique<DebounceTimer> (*this, &RezovErizoProcessor::rebuildBypassEq);
    userEq.setOnChange ([weak = juce::WeakReference<RezovErizoProcessor> (this)] {
        if (auto* p = weak.get())
            if (p->bypassEqDebounceTimer != nullptr)
                p->bypassEqDebounceTimer->restart (kBypassEqDebounceMs);
    });

    startStartupAutoLoad();
    joinSnapshotStore();
    if (getEngineHealthPollAutoStart())
        startEngineHealthPoll();
}

RezovErizoProcessor::~RezovErizoProcessor()
{
    shuttingDown.store (true);
    leaveSnapshotStore();
    runOnMessageThreadForTeardown ([this] { configManager.removeChangeListener (this); });
    userEq.setOnChange ({});
    if (bypassEqDebounceTimer != nullptr)
        bypassEqDebounceTimer->stopTimer();
    cancelProcessTransfers();
    cancelInFlightLoads();
    // The threads with a stop flag: asked to end and waited for, parked when they do not.
    calibrationCache.stopPreloader();
    stopResidentFillThread();
    shutDownResidentEngines();
    {
        const std::lock_guard<std::mutex> lock (configManager.handlerMutex);
        configManager.loadFileHandler = nullptr;
        configManager.asyncLoadFileHandler = nullptr;
    }
    {
        const std::lock_guard<std::mutex> lock (restoreStateMutex);
        if (restoreCancelFlag != nullptr)
            restoreCancelFlag->store (true);
    }
    stopEngineModeWork();
    engineHealthPollTimer.reset();

    // Workers started here still use this processor: wait for them, bounded.
    waitForInFlightWorkers();
    workerOwner->revoke();
    finishEngineModes();

    // Continuations still queued find nothing from here on; one that found this processor
    // alive has finished, since the clearing runs on the message thread after it.
    runOnMessageThreadForTeardown ([this] { masterReference.clear(); });
    engine.inputPostProcessor.store (nullptr);
    engine.reclaimScheduler = nullptr;
    engine.onStatePublished = nullptr;
    if (auto* ledger = RezovErizo::EngineMemoryLedger::existingInstance())
        ledger->removeEntry (engineLedgerId);
    bypassEqDebounceTimer.reset();
}

void RezovErizoProcessor::createParameters()
{
    using namespace RezovErizo;
    constexpr int kVersionHint = 1;

    auto volume = std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { "volume", kVersionHint }, "Volume", juce::NormalisableRange<float> (0.0001f, 4.0f, 0.0f, 0.3f, false), 1.0f,
        juce::AudioParameterFloatAttributes()
            .withStringFromValueFunction ([] (float v, int maximumLength) { return volumeToText (v, maximumLength); })
            .withValueFromStringFunction ([] (const juce::String& text) { return textToVolume (text); }));
    volumeParam = volume.get();
    addParameter (volume.release());

    auto bypass = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "bypass", kVersionHint }, "Bypass", false);
    bypassParam = bypass.get();
    addParameter (bypass.release());

    auto dim = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "dim", kVersionHint }, "Dim", false);
    dimParam = dim.get();
    addParameter (dim.release());

    auto snapshot = std::make_unique<juce::AudioParameterInt> (
        juce::ParameterID { "snapshot", kVersionHint }, "Snapshot", 0, kSnapshotSlots, 0,
        juce::AudioParameterIntAttributes().withStringFromValueFunction ([] (int v, int maximumLength) { return snapshotToText (v, maximumLength); }));
    snapshotParam = snapshot.get();
    addParameter (snapshot.release());

    for (int i = 0; i < kSnapshotSlots; ++i)
    {
        auto trigger = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "snap" + juce::String (i + 1), kVersionHint },
                                                                   "Snapshot " + juce::String (i + 1), false);
        snapshotTriggerParams[(size_t) i] = trigger.get();
        addParameter (trigger.release());
    }
}

//==============================================================================
const juce::String RezovErizoProcessor::getName() const
{
    return RezovErizo::pluginNameOf (variant);
}

juce::AudioProcessorParameter* RezovErizoProcessor::getBypassParameter() const
{
    return bypassParam;
}

// The web editor is built with the plug-in's page; until then the host shows its own
// controls for the twenty parameters.
juce::AudioProcessorEditor* RezovErizoProcessor::createEditor()
{
    return nullptr;
}

bool RezovErizoProcessor::hasEditor() const
{
    return false;
}

//==============================================================================
void RezovErizoProcessor::applyLinkedSettings (const RezovErizo::SnapshotSettings& settings)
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

RezovErizo::SnapshotSettings RezovErizoProcessor::getSharedSettings() const
{
    const std::lock_guard<std::mutex> lock (settingsMutex);
    return sharedSettings;
}

void RezovErizoProcessor::setSnapshotHostParamMode (const juce::String& mode)
{
    auto settings = getSharedSettings();
    settings.hostParamMode = RezovErizo::SnapshotSettings::reduceHostParamMode (mode);
    applyLinkedSettings (settings);
    snapshotTriggers.primed.store (false);
}

void RezovErizoProcessor::markSnapshotEchoSlot (int slotValue)
{
    snapshotTriggers.echoSlotValue.store (slotValue);
}

void RezovErizoProcessor::markSnapshotEchoTrigger (int index)
{
    if (index >= 0 && index < kSnapshotSlots)
        snapshotTriggers.echoTriggers[(size_t) index].store (1);
}

int RezovErizoProcessor::takePendingRecallSlot()
{
    return snapshotTriggers.pendingRecallSlot.exchange (-1);
}

bool RezovErizoProcessor::takeGainLimitEngaged()
{
    return gainLimitEngaged.exchange (false);
}

void RezovErizoProcessor::setDimAmountDb (float db)
{
    dimAmountDb = db;
    dimGain.store (std::pow (10.0f, db / 20.0f));
}

float RezovErizoProcessor::takeInputPeak (int channel)
{
    return channel >= 0 && channel < kMeterChannels ? meters.input[(size_t) channel].exchange (0.0f) : 0.0f;
}

float RezovErizoProcessor::takeOutputPeak (int channel)
{
    return channel >= 0 && channel < kMeterChannels ? meters.output[(size_t) channel].exchange (0.0f) : 0.0f;
}

//==============================================================================
namespace
{
} // namespace

bool RezovErizoProcessor::launchCountedWorker (std::function<void()> task)
{
    {
        // Teardown has begun: no worker starts that its wait could miss.
        const std::lock_guard<std::mutex> lock (inFlightMutex);
        if (shuttingDown.load())
            return false;
        ++inFlightWorkers;
    }
    // The worker counts itself down through the block it holds, not through this
    // processor, which a worker outliving the teardown's wait no longer finds.
    const bool started = juce::Thread::launch ([inFlight = inFlightCount, task = std::move (task)]() mutable {
        try
        {
            task();
        }
        catch (...)
        {
        }
        task = nullptr;
        inFlight->countDown();
    });
    if (! started)
        finishCountedWorker();
    return started;
}

void RezovErizoProcessor::finishCountedWorker()
{
    // Held for the count-down: the processor may be destroyed as soon as the count is 0.
    const auto inFlight = inFlightCount;
    inFlight->countDown();
}

int RezovErizoProcessor::getInFlightWorkers() const
{
    const std::lock_guard<std::mutex> lock (inFlightMutex);
    return inFlightWorkers;
}

void RezovErizoProcessor::cancelInFlightLoads()
{
    std::vector<std::shared_ptr<std::atomic<bool>>> tokens;
    {
        const std::lock_guard<std::mutex> lock (transferMutex);
        tokens = inFlightLoadTokens;
    }
    for (auto& token : tokens)
        token->store (true);
}

void RezovErizoProcessor::addProcessorListener (ProcessorListener* listener)
{
    processorListeners.add (listener);
}

void RezovErizoProcessor::removeProcessorListener (ProcessorListener* listener)
{
    processorListeners.remove (listener);
}
