#pragma once

#include "plugin/processor/processor_core.h"
#include "plugin/ui/page_host_state.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

/** The correction plug-in's audio processor as the hosts see it: one per plug-in
    instance, in the channel variants of RezovErizo::ChannelVariant. It owns the twenty
    host parameters and answers the host; everything else is done by its core
    (RezovErizo::ProcessorCore), which it owns together with the workers the core starts,
    so that no work outlives what it uses.

    Threads: as juce::AudioProcessor (processBlock on the audio thread; preparation,
    release and the state calls on a host thread; changeListenerCallback on the message
    thread). The destructor runs on whatever thread the host destroys the processor on;
    it waits at most ProcessorCore::kWorkerWaitMs for the core's workers, and a worker
    that takes longer finishes on the core without reaching this object. */
class RezovErizoProcessor : public juce::AudioProcessor,
                            public juce::ChangeListener
{
public:
    using ChannelVariant = RezovErizo::ChannelVariant;
    using Core = RezovErizo::ProcessorCore;
    using BlockStatus = Core::BlockStatus;
    using CachedCalibration = Core::CachedCalibration;

    explicit RezovErizoProcessor (ChannelVariant variant = ChannelVariant::plain);
    ~RezovErizoProcessor() override;

    //==============================================================================
    // juce::AudioProcessor

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorParameter* getBypassParameter() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    /** The buses changed: the audio path rebuilds its channel map before its next block. */
    void processorLayoutsChanged() override;

    //==============================================================================
    // juce::ChangeListener: the configuration manager's change messages.
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    //==============================================================================
    /** The instance's core: the page, the desktop host and the tests reach the
        processor's functions through it. */
    Core& core() noexcept { return *body; }
    const Core& core() const noexcept { return *body; }

    //==============================================================================
    // The page (src/plugin/ui/), on the message thread: the web view lives as long as the
    // editor that attached it; a view still here at teardown is destroyed on the message
    // thread.

    /** Once per editor: builds the web view with the page's native functions. */
    void createPersistentBrowser();
    /** The web view, the open editor and its host window. */
    RezovErizo::PageHostState& pageHost() noexcept { return page; }

private:
    /** N/2 stereo buses per side, or one stereo "Input" and "Output" bus; all enabled. */
    static BusesProperties busesOf (ChannelVariant channelVariant);
    void createParameters();

    std::shared_ptr<Core> body;
    RezovErizo::PageHostState page;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RezovErizoProcessor)
};
