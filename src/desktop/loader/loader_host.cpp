/*
 * Owns one hosted audio processor with its editor and takes it through its life: create or host
 * puts it in place and restores its state, prepare readies it for a rate and block size, process
 * runs blocks, and shutdown or the destructor releases it. The prepared flag ties these together:
 * process gives silence without it, and releaseResources is called only while it is set. Changes
 * the processor reports arrive through the listener methods, where bypass and latency changes are
 * passed on by an asynchronous update that ends in processorChanged.
 */
#include "desktop/loader/loader_host.h"

#include "plugin/processor/rezoverizo_processor.h"

#include <cmath>

namespace velko::vasq
{
LoaderHost::LoaderHost() = default;

LoaderHost::~LoaderHost()
{
    // Cancelled first, so no queued handleAsyncUpdate can run on a host that is being taken down;
    // the editor goes next, while its processor still exists.
    cancelPendingUpdate();
    dropEditor();
    if (processor != nullptr)
    {
        if (prepared)
            processor->releaseResources();
        prepared = false;
        processor->removeListener (this);
        if (auto* correction = getProcessor(); correction != nullptr && limitsListener != nullptr)
            correction->core().notices.removeProcessorListener (limitsListener.get());
    }
}

void LoaderHost::LimitsListener::parameterChanged (const juce::String& id)
{
    if (id == "meterFullscreen" && host.onMeterFullscreen)
        host.onMeterFullscreen();
}

// Does nothing without an editor, so shutdown followed by the destructor is harmless.
void LoaderHost::dropEditor()
{
    if (editor == nullptr)
        return;
    // Detached from the processor before it goes, so the processor never names a deleted editor.
    if (processor != nullptr)
        processor->editorBeingDeleted (editor.get());
    editor.reset();
}

// Makes the editor on first use and keeps ownership; later calls return the same one until
// dropEditor. The result is null when there is no processor or it has no editor.
juce::AudioProcessorEditor* LoaderHost::ensureEditor()
{
    if (editor == nullptr && processor != nullptr && processor->hasEditor())
        editor.reset (processor->createEditorIfNeeded());
    return editor.get();
}

// Null also when host was given a processor of another type, so callers must check it.
RezovErizoProcessor* LoaderHost::getProcessor() const noexcept
{
    return dynamic_cast<RezovErizoProcessor*> (processor.get());
}

// Needs a processor in place. An empty stored state counts as ready at once; one that does not
// decode leaves ready false and the processor as it was.
void LoaderHost::restoreState (const juce::String& storedState)
{
    ready = false;
    if (storedState.isEmpty())
    {
        ready = true;
        return;
    }
    const auto bytes = decodeLoaderState (storedState);
    if (bytes.isEmpty())
        return;
    processor->setStateInformation (bytes.getData(), (int) bytes.getSize());
    ready = true;
}

void LoaderHost::host (std::unique_ptr<juce::AudioProcessor> other, const juce::String& storedState)
{
    // One processor per host: a second one is not taken over, and is destroyed when this call
    // returns.
    if (processor != nullptr || other == nullptr)
        return;
    processor = std::move (other);
    processor->addListener (this);
    processor->setNonRealtime (false);
    processor->setPlayHead (nullptr);
    restoreState (storedState);
}

void LoaderHost::create (const juce::String& storedState, bool startKnobClient)
{
    if (processor != nullptr)
        return;
    host (std::make_unique<RezovErizoProcessor>(), storedState);
    auto* correction = getProcessor();
    // The files the correction's own search passes over: the host's page and log name the last.
    {
        auto& manager = correction->core().calibration.configManager;
        const std::lock_guard<std::mutex> lock (manager.handlerMutex);
        // The earlier handler is moved into the new one and called after the failure is noted, so
        // whoever set it is still told. The swap happens under handlerMutex.
        manager.autoLoadSkipHandler = [this, told = std::move (manager.autoLoadSkipHandler)] (const juce::File& file, const juce::String& reason) {
            lastFailure = { file.getFullPathName(), reason };
            if (told)
                told (file, reason);
        };
    }
    limitsListener = std::make_unique<LimitsListener> (*this);
    correction->core().notices.addProcessorListener (limitsListener.get());

    // The processor makes its knob client once; the host makes it first, so the processor's own
    // start after its first preparation finds it made.
    if (startKnobClient)
    {
        // Off the message thread the start is posted with a weak reference, so it does nothing if
        // the processor is gone by the time the message runs.
        if (juce::MessageManager::existsAndIsCurrentThread())
            correction->core().startKnobClient();
        else
            juce::MessageManager::callAsync ([weak = juce::WeakReference<RezovErizo::ProcessorCore> (&correction->core())] {
                if (auto* core = weak.get())
                    core->startKnobClient();
            });
    }
}

bool LoaderHost::prepare (double rate, int maximumBlockSize, const juce::AudioChannelSet& channels)
{
    if (processor == nullptr)
        return false;
    // A repeated prepare releases first, so each prepareToPlay is matched by one release. If the
    // layout is then refused, prepared stays false and process gives silence.
    if (prepared)
    {
        processor->releaseResources();
        prepared = false;
    }
    juce::AudioProcessor::BusesLayout wanted;
    wanted.inputBuses.add (channels);
    wanted.outputBuses.add (channels);
    if (! processor->setBusesLayout (wanted))
        return false;
    auto* input = processor->getBus (true, 0);
    // Read back from the processor's first input bus; the requested channels stand in when it has
    // no such bus.
    layout = input != nullptr ? input->getCurrentLayout() : channels;

    processor->setProcessingPrecision (juce::AudioProcessor::singlePrecision);
    processor->setRateAndBufferSizeDetails (rate, maximumBlockSize);
    sampleRate = rate;
    blockSize = maximumBlockSize;
    processor->prepareToPlay (rate, maximumBlockSize);
    // Room is reserved here so that process need not allocate for a few events on the audio
    // thread.
    midi.ensureSize (256);
    prepared = true;
    reportedLatency.store (processor->getLatencySamples());
    return true;
}

void LoaderHost::process (juce::AudioBuffer<float>& buffer)
{
    if (processor == nullptr || ! prepared)
    {
        buffer.clear();
        return;
    }
    // suspendProcessing changes its flag under this same lock, so the answer of isSuspended holds
    // for the whole block.
    const juce::ScopedLock lock (processor->getCallbackLock());
    if (processor->isSuspended())
    {
        buffer.clear();
        return;
    }
    // Events the processor left in the buffer during the last block must not come back as input.
    midi.clear();
    processor->processBlock (buffer, midi);
}

int LoaderHost::latencySamples() const
{
    if (processor == nullptr || ! prepared || sampleRate <= 0.0)
        return 0;
    // The sum is reported latency, one block and the tail rounded up: 64 samples, a block of 512
    // and 0.25 s at 48000 Hz give 64 + 512 + 12000 = 12576. A negative tail counts as none.
    const double tail = std::max (0.0, processor->getTailLengthSeconds());
    return reportedLatency.load() + blockSize + (int) std::ceil (tail * sampleRate);
}

juce::String LoaderHost::stateBase64() const
{
    if (processor == nullptr)
        return {};
    juce::MemoryBlock block;
    processor->getStateInformation (block);
    return block.isEmpty() ? juce::String() : juce::Base64::toBase64 (block.getData(), block.getSize());
}

void LoaderHost::setBypass (bool bypassedNow)
{
    auto* parameter = processor != nullptr ? processor->getBypassParameter() : nullptr;
    if (parameter == nullptr)
        return;
    // While this is set, the gesture callback below ignores the change, so the host's own switch
    // is not reported as a user's touch. The value change itself still triggers the asynchronous
    // update.
    const juce::ScopedValueSetter<bool> own (hostEditing, true);
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (bypassedNow ? 1.0f : 0.0f);
    parameter->endChangeGesture();
}

bool LoaderHost::bypassed() const
{
    auto* parameter = processor != nullptr ? processor->getBypassParameter() : nullptr;
    return parameter != nullptr && parameter->getValue() >= 0.5f;
}

// The processor object stays, so its state can still be read; clearing prepared keeps the
// destructor from releasing it a second time.
void LoaderHost::shutdown()
{
    dropEditor();
    if (processor != nullptr && prepared)
        processor->releaseResources();
    prepared = false;
    callback = nullptr;
}

// This can arrive on whichever thread changed the parameter, so it only triggers the update;
// parameters other than bypass are ignored.
void LoaderHost::audioProcessorParameterChanged (juce::AudioProcessor* p, int parameterIndex, float)
{
    auto* bypass = p != nullptr ? p->getBypassParameter() : nullptr;
    if (bypass != nullptr && bypass->getParameterIndex() == parameterIndex)
        triggerAsyncUpdate();
}

void LoaderHost::audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails& details)
{
    if (details.latencyChanged && p != nullptr)
    {
        // Stored at once, so latencySamples is right before the update has run.
        reportedLatency.store (p->getLatencySamples());
        triggerAsyncUpdate();
    }
    if (loaderNotice)
        loaderNotice();
}

void LoaderHost::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor* p, int parameterIndex)
{
    if (hostEditing || p == nullptr || ! parameterTouched)
        return;
    const auto& parameters = p->getParameters();
    if (parameterIndex < 0 || parameterIndex >= parameters.size())
        return;
    if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameters[parameterIndex]))
        parameterTouched (ranged->getParameterID().toRawUTF8());
}

// Several triggers before this runs collapse into one call, so the latency is read afresh instead
// of being taken from any one notice.
void LoaderHost::handleAsyncUpdate()
{
    if (processor != nullptr)
        reportedLatency.store (processor->getLatencySamples());
    if (processorChanged)
        processorChanged();
}
} // namespace velko::vasq
