#include "desktop/loader/loader_host.h"

#include "plugin/processor/rezoverizo_processor.h"

namespace velko::vasq
{
LoaderHost::LoaderHost() = default;

LoaderHost::~LoaderHost()
{
    cancelPendingUpdate();
    editor.reset();
    if (processor != nullptr)
        processor->removeListener (this);
}

void LoaderHost::create (const juce::String& storedState, bool startKnobClient)
{
    if (processor != nullptr)
        return;
    processor = std::make_unique<RezovErizoProcessor>();
    processor->addListener (this);
    processor->setNonRealtime (false);
    processor->setPlayHead (nullptr);

    ready = false;
    if (storedState.isEmpty())
        ready = true;
    else
    {
        juce::MemoryOutputStream decoded;
        if (juce::Base64::convertFromBase64 (decoded, storedState) && decoded.getDataSize() > 0)
        {
            processor->setStateInformation (decoded.getData(), (int) decoded.getDataSize());
            ready = true;
        }
    }

    // The processor makes its knob client once; the host makes it first, so the processor's own
    // start after its first preparation finds it made.
    if (startKnobClient)
    {
        if (juce::MessageManager::existsAndIsCurrentThread())
            processor->core().startKnobClient();
        else
            juce::MessageManager::callAsync ([weak = juce::WeakReference<RezovErizo::ProcessorCore> (&processor->core())] {
                if (auto* core = weak.get())
                    core->startKnobClient();
            });
    }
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

void LoaderHost::shutdown()
{
    editor.reset();
    if (processor != nullptr && prepared)
        processor->releaseResources();
    prepared = false;
    callback = nullptr;
}

void LoaderHost::audioProcessorParameterChanged (juce::AudioProcessor*, int, float) {}

void LoaderHost::audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails&)
{
    if (p != nullptr)
        latencySamples = p->getLatencySamples();
    triggerAsyncUpdate();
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

void LoaderHost::handleAsyncUpdate()
{
    if (processor != nullptr)
        latencySamples = processor->getLatencySamples();
    if (processorChanged)
        processorChanged();
}
} // namespace velko::vasq
