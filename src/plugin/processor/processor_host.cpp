// What the processor answers to the host: preparation for a rate, block size and bus
// layout, release, tail, accepted bus layouts and the configuration manager's changes.

#include "plugin/processor/processor_core.h"

#include "plugin/engine/processing_state.h"
#include "plugin/engine/engine_read_scope.h"


using RezovErizo::ProcessorCore;

namespace
{
using RezovErizo::EngineReadScope;

} // namespace

// An exception thrown by prepareToPlayImpl goes to handleEnginePrepareFailure instead of to the
// host. The knob client is requested afterwards in both cases, so it does not depend on a working
// engine.
void ProcessorCore::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    try
    {
        prepareToPlayImpl (sampleRate, maximumExpectedSamplesPerBlock);
    }
    catch (const std::exception& e)
    {
        applyChain.handleEnginePrepareFailure (maximumExpectedSamplesPerBlock, e.what(), false, sampleRate);
    }
    catch (...)
    {
        applyChain.handleEnginePrepareFailure (maximumExpectedSamplesPerBlock, "unknown exception", false, sampleRate);
    }
    // The knob client is made on the message thread once the host prepared the instance.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<ProcessorCore> (this)] {
        // The instance may be deleted before the message thread gets here; the weak reference is
        // then null and nothing happens.
        if (auto* p = weak.get())
            p->startKnobClient();
    });
}

// Posted by every prepareToPlay, so it runs again at later prepares and stores the client pointer
// anew.
void ProcessorCore::startKnobClient()
{
    // The posted call can arrive after shutdown has begun, and no client may be started then.
    if (workers.isStopping())
        return;
    tilmetLink.client = &knobTick.startClient (juce::PluginHostType().getHostDescription());
}

// The order matters: the new shape is stored first, work for the old shape is dropped next, and
// only then are the audio path, the engine and the EQ prepared.
void ProcessorCore::prepareToPlayImpl (double sampleRate, int blockSize)
{
    std::int64_t notPreparedYet = 0;
    // Only the first prepare stamps the time. Later calls find a value other than 0, so the
    // exchange fails and the first stamp stays.
    residency.firstPrepareMs.compare_exchange_strong (notPreparedYet, (std::int64_t) juce::Time::currentTimeMillis());

    // exchange stores the new rate and returns the old one in a single step, which is what the
    // change test below compares.
    const double previousRate = calibration.hostSampleRate.exchange (sampleRate);
    // A block size of 0 or less leaves the stored one in force: with 512 stored and 0 passed, both
    // previousBlock and block are 512.
    const int previousBlock = blockSize > 0 ? calibration.hostBlockSize.exchange (blockSize) : calibration.hostBlockSize.load();
    const int block = calibration.hostBlockSize.load();
    // Going from 48000 to 44100 drops everything tied to the old rate. Staying at 48000 while the
    // block goes from 512 to 256 only asks for a slim sweep. Without a positive earlier rate or
    // block size, neither happens.
    if (previousRate > 0.0 && ! (sampleRate == previousRate))
        forgetWorkAtOtherRates (sampleRate, block);
    else if (previousBlock > 0 && blockSize > 0 && blockSize != previousBlock)
        residency.slimSweepPending.store (true);
    hostParams.host->setRateAndBufferSizeDetails (sampleRate, block);
    const bool loaded = calibration.configManager.isConfigurationLoaded.load();
    audioPath.prepare (sampleRate, blockSize, loaded);
    // The fixed builds' blocks reach the spectrum in their canonical channels.
    const int spectrumChannels = RezovErizo::isFixedVariant (variant)
                                     ? getCanonicalChannels()
                                     : std::max (hostParams.host->getTotalNumInputChannels(), hostParams.host->getTotalNumOutputChannels());
    spectrumAnalyzer.setInputFormat (spectrumChannels, static_cast<float> (sampleRate));

    engineModes.resolveEngineSettingsForGrain (sampleRate, block, false, "prepareToPlay");

    bool engineFailed = false;
    juce::String liveLabel;
    if (loaded)
    {
        const std::lock_guard<std::recursive_mutex> lock (calibration.configApplyLock);
        // Asked again under the lock, because the calibration may have been unloaded while this
        // thread waited for a running apply.
        if (calibration.configManager.isConfigurationLoaded.load())
        {
            auto cache = applyChain.prepareIrBuildCache();
            RezovErizo::loadIntoEngine (calibration.configManager, calibration.engine, block, {}, &cache, sampleRate);
            if (! applyChain.prepareEngineForHost ("prepareToPlay", block, sampleRate))
            {
                engineFailed = true;
                // Read while the lock is still held, so the label belongs to this failure; the
                // failure itself is handled after the lock is released.
                liveLabel = calibration.engine.getConfigLabel(); // the calibration that stays live
            }
        }
    }
    if (engineFailed)
        applyChain.handleEnginePrepareFailure (block, liveLabel, false, sampleRate);

    // The EQ follows the new rate and channel count while the engine does not call it.
    calibration.engine.inputPostProcessor.store (nullptr);
    // The bypass record and the user EQ get the same rate and channel count, and the engine's
    // pointer to the EQ is set again only after both calls.
    applyChain.resetBypassEqRecord (sampleRate, eqChannelCount());
    calibration.userEq.prepare (sampleRate, eqChannelCount());
    calibration.engine.inputPostProcessor.store (&calibration.userEq);
    applyChain.applyEqChannelLayout();
    applyChain.rebuildBypassEq();

    if (! loaded)
        loadFlow.expectStartupAutoLoadLatency();
    // Without a loaded calibration engineFailed stays false, so this runs after the startup
    // expectation is set. After an engine failure it is skipped.
    if (! engineFailed)
        applyChain.updateReportedLatencyFromConfig();
}

void ProcessorCore::forgetWorkAtOtherRates (double sampleRate, int blockSize)
{
    // The parsed calibrations and resident engines of the old rate are of no use any more;
    // a preloader or fill still working for it stops, and the health poll starts what the
    // new rate needs. A block-size change alone keeps all of this.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<ProcessorCore> (this), sampleRate] {
        if (auto* p = weak.get())
            p->dropCacheEntriesAfterRateChange (sampleRate);
    });
    // Cleared at once here and once more in the posted call, which catches entries stored in
    // between.
    residency.calibrationCache.dropEntriesNotAtRate (sampleRate);
    residency.invalidateResidentsForShape (sampleRate, blockSize);
    residency.slimSweepPending.store (true);
    // The generation goes up before the new fill is requested, so that request belongs to the new
    // generation.
    ++residency.residentFillGeneration;
    residency.residentFillRequested.store (true);
    applyChain.pinnedLatencySamples = -1; // a constant latency is latched anew at the new rate
    residency.preloadDeferred.store (true);
}

// Runs later on the message thread, when the rate may have changed again. The stored rate
// therefore wins: if 96000 and then 44100 were set before two posted calls run, both clean up for
// 44100. The carried rate serves only when the stored one is not positive.
void ProcessorCore::dropCacheEntriesAfterRateChange (double carriedRate)
{
    const double current = calibration.hostSampleRate.load();
    const double rate = current > 0.0 ? current : carriedRate;
    // A preloader already working at the current rate is left to finish. One at another rate is
    // stopped, and a new preload is asked for, as it also is when none is running.
    if (! residency.calibrationCache.isPreloaderRunning() || ! (residency.calibrationCache.preloaderRate() == rate))
    {
        residency.calibrationCache.stopPreloader();
        residency.preloadDeferred.store (true);
    }
    // Entries a preloader stored at the old rate meanwhile.
    residency.calibrationCache.dropEntriesNotAtRate (rate);
}

int ProcessorCore::eqChannelCount() const
{
    if (RezovErizo::isFixedVariant (variant))
        return getCanonicalChannels();
    // Clamped so that a layout with 0 inputs still gives the EQ one channel.
    return juce::jlimit (1, kMaxHostChannels, hostParams.host->getTotalNumInputChannels());
}

// Clears the processors' memory but keeps the live state. The EQ is detached from the engine
// before its own reset and stays detached until the next prepareToPlayImpl attaches it.
void ProcessorCore::releaseResources()
{
    calibration.engine.inputPostProcessor.store (nullptr);
    {
        const EngineReadScope read (*calibration.engine.activeProcessCalls);
        if (auto* state = calibration.engine.liveState.load())
        {
            for (auto& [input, stage] : state->inputStages)
                for (auto& processor : stage.processors)
                    processor->reset();
            for (auto& chain : state->routeChains)
                for (auto& processor : chain.processors)
                    processor->reset();
        }
    }
    calibration.userEq.reset();
    applyChain.invalidateBypassEqRecord();
    engineModes.writeEnginePrefs();
    knob.endGestureFromAnyThread();
}

// The longest path through the engine, in seconds. Stages in series add up and parallel routes
// compete: an input stage of 0.1, a chain of 0.2 and a convolver slot of 1.5 give 1.8. It is 0
// without a loaded calibration or a live state.
double ProcessorCore::getTailLengthSeconds() const
{
    if (! calibration.configManager.isConfigurationLoaded.load())
        return 0.0;
    const EngineReadScope read (*calibration.engine.activeProcessCalls);
    const auto* state = calibration.engine.liveState.load();
    if (state == nullptr)
        return 0.0;

    const auto tailOf = [] (const RezovErizo::RoutingEngineThreadSafe::StageList& stages) {
        double sum = 0.0;
        for (const auto& stage : stages)
            sum += stage->getTailLengthSeconds();
        return sum;
    };
    // Input stages are measured alone first, so an input that no route uses still counts.
    double longest = 0.0;
    for (const auto& [input, stage] : state->inputStages)
        longest = std::max (longest, tailOf (stage.processors));
    for (const auto& chain : state->routeChains)
    {
        const auto stage = state->inputStages.find (chain.input);
        // A route whose input has no stage simply adds nothing for it.
        double tail = stage != state->inputStages.end() ? tailOf (stage->second.processors) : 0.0;
        tail += tailOf (chain.processors);
        if (state->batchedConvolver != nullptr && chain.convolverSlot >= 0)
            tail += state->batchedConvolver->getSlotTailSeconds (chain.convolverSlot);
        longest = std::max (longest, tail);
    }
    return longest;
}

bool ProcessorCore::isBusesLayoutSupported (const juce::AudioProcessor::BusesLayout& layouts) const
{
    if (! RezovErizo::isFixedVariant (variant))
    {
        // Exactly one bus per side, with identical channel sets. A disabled bus has 0 channels and
        // fails the size test below.
        if (layouts.inputBuses.size() != 1 || layouts.outputBuses.size() != 1)
            return false;
        const auto& in = layouts.inputBuses.getReference (0);
        const auto& out = layouts.outputBuses.getReference (0);
        return in == out && in.size() >= 1 && in.size() <= kMaxHostChannels;
    }

    // Fixed variants carry their channels as stereo pairs, so 8 canonical channels, for example,
    // mean 4 buses on each side.
    const int busCount = getCanonicalChannels() / 2;
    for (const auto* side : { &layouts.inputBuses, &layouts.outputBuses })
    {
        if (side->size() != busCount)
            return false;
        for (int b = 0; b < busCount; ++b)
        {
            const auto& set = side->getReference (b);
            const bool stereo = set == juce::AudioChannelSet::stereo();
            // The first bus must be stereo; later ones may be stereo or disabled. Each side is
            // checked by itself, so an input bus may be off while its output is on.
            if (b == 0 ? ! stereo : ! (stereo || set.isDisabled()))
                return false;
        }
    }
    return true;
}

void ProcessorCore::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &calibration.configManager)
        return;
    try
    {
        // The worker is launched for a load and an unload alike; the steps after the return below
        // concern only the unloaded case.
        applyChain.launchConfigApplyWorker();
        if (calibration.configManager.isConfigurationLoaded.load())
            return;
        // During a restore the awaiting flag is left as it is, since an unloaded manager may then
        // be just a passing state.
        if (! controls.restoreInProgress.load())
            controls.awaitingCalibrationLoad.store (false);
        applyChain.updateReportedLatencyFromConfig();
    }
    catch (...)
    {
    }
}
