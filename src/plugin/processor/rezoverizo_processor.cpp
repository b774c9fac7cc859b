// The host-facing processor: its buses and parameters, its answers to the host, and the
// teardown of its core.

#include "plugin/processor/rezoverizo_processor.h"

#include "plugin/processor/parameter_texts.h"

#include "common/web/guarded_web_browser.h"
#include "plugin/ui/rezoverizo_web_editor.h"
#include "platform/thread_cancellation.h"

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
      body (Core::create (channelVariant, *this))
{
    createParameters();
    body->calibration.configManager.addChangeListener (this);
    body->start();
}

RezovErizoProcessor::~RezovErizoProcessor()
{
    // A web view (with the page's functions) belongs to the message thread.
    Core::runOnMessageThreadForTeardown ([this] { page.persistentBrowser.reset(); });
    body->stopWork (*this);
    // Workers started for this instance may still be using it: wait for them, bounded. A
    // worker that takes longer goes on with the core alone.
    body->waitForInFlightWorkers();
    body->detachHost();
    Core::releaseFromTeardown (std::move (body));
}

void RezovErizoProcessor::createParameters()
{
    using namespace RezovErizo;
    constexpr int kVersionHint = 1;
    auto& core = *body;

    auto volume = std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { "volume", kVersionHint }, "Volume", juce::NormalisableRange<float> (0.0001f, 4.0f, 0.0f, 0.3f, false), 1.0f,
        juce::AudioParameterFloatAttributes()
            .withStringFromValueFunction ([] (float v, int maximumLength) { return volumeToText (v, maximumLength); })
            .withValueFromStringFunction ([] (const juce::String& text) { return textToVolume (text); }));
    core.hostParams.volumeParam = volume.get();
    addParameter (volume.release());

    auto bypass = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "bypass", kVersionHint }, "Bypass", false);
    core.hostParams.bypassParam = bypass.get();
    addParameter (bypass.release());

    auto dim = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "dim", kVersionHint }, "Dim", false);
    core.hostParams.dimParam = dim.get();
    addParameter (dim.release());

    auto snapshot = std::make_unique<juce::AudioParameterInt> (
        juce::ParameterID { "snapshot", kVersionHint }, "Snapshot", 0, Core::kSnapshotSlots, 0,
        juce::AudioParameterIntAttributes().withStringFromValueFunction ([] (int v, int maximumLength) { return snapshotToText (v, maximumLength); }));
    core.hostParams.snapshotParam = snapshot.get();
    addParameter (snapshot.release());

    for (int i = 0; i < Core::kSnapshotSlots; ++i)
    {
        auto trigger = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "snap" + juce::String (i + 1), kVersionHint },
                                                                   "Snapshot " + juce::String (i + 1), false);
        core.hostParams.snapshotTriggerParams[(size_t) i] = trigger.get();
        addParameter (trigger.release());
    }
}

//==============================================================================
const juce::String RezovErizoProcessor::getName() const
{
    return RezovErizo::pluginNameOf (body->getChannelVariant());
}

void RezovErizoProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    body->prepareToPlay (sampleRate, maximumExpectedSamplesPerBlock);
}

void RezovErizoProcessor::releaseResources()
{
    body->releaseResources();
}

void RezovErizoProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // A host that cancels its audio thread meanwhile (libjack on a client's close) has it
    // carried out after the block, in its own code: inside, an unwind would leave the block
    // half done and pass through code that must not be unwound.
    const RezovErizo::Platform::CancellationHeldOff heldOff;
    body->processBlock (buffer);
}

double RezovErizoProcessor::getTailLengthSeconds() const
{
    return body->getTailLengthSeconds();
}

juce::AudioProcessorParameter* RezovErizoProcessor::getBypassParameter() const
{
    return body->hostParams.bypassParam;
}

void RezovErizoProcessor::processorLayoutsChanged()
{
    if (body != nullptr)
        body->audioPath.channelLayoutChanged();
}

juce::AudioProcessorEditor* RezovErizoProcessor::createEditor()
{
    auto* editor = new RezovErizoWebEditor (*this);
    // A new editor shows the knob panel only once its page says so.
    ++body->tilmetLink.editorSerial;
    body->tilmetLink.panelShown = false;
    body->tilmetStart.step (static_cast<std::int64_t> (juce::Time::getMillisecondCounterHiRes()));
    return editor;
}

bool RezovErizoProcessor::hasEditor() const
{
    return true;
}

void RezovErizoProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    body->getStateInformation (destData);
}

void RezovErizoProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    body->setStateInformation (data, sizeInBytes);
}

bool RezovErizoProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return body->isBusesLayoutSupported (layouts);
}

void RezovErizoProcessor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    body->changeListenerCallback (source);
}
