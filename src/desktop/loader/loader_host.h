#pragma once

#include "desktop/audio/audio_interfaces.h"
#include "desktop/loader/correction_status.h"
#include "desktop/loader/loader_state.h"
#include "plugin/processor/processor_listener.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

class RezovErizoProcessor;

namespace velko::vasq
{
/** Hosts the correction processor (its plain build) inside the desktop host: creates and owns
    it, restores its saved state, prepares it for the output device's rate, block size and
    channel set, runs its block function for the graph under the processor's callback lock, and
    reports the delay the hosted processing adds.

    It owns the processor and its editor, listens to it as its juce::AudioProcessorListener and
    hands things to the controller's hooks: a processor change (a bypass or latency change,
    coalesced through the AsyncUpdater, so it reaches processorChanged on the message thread), a
    loader notice (on the thread that reported it), a touched parameter (a change gesture begun
    by anyone but the host itself, with the parameter's id) and the correction processor's
    "meterFullscreen" announcement (its editor's size limits changed with it), heard through the
    processor's own listener list on the message thread.

    Threads: create, prepare, destruction and the editor on the message thread; process on the
    sink's device thread (it takes only the processor's callback lock, which the processor's own
    message-thread work takes too, and allocates nothing); the listener calls come on whatever
    thread the processor reports from and only store reportedLatency (atomic) and post. */
class LoaderHost : public ILoaderProcess,
                   public juce::AudioProcessorListener,
                   private juce::AsyncUpdater
{
public:
    LoaderHost();
    ~LoaderHost() override;

    /** Creates the processor and applies the stored state (Base64). ready is set when that state
        was empty or was applied; text that does not decode (or decodes to bytes that are not a
        saved state) leaves the processor at its defaults and ready clear. startKnobClient: the
        host starts the processor's knob client itself (posted to the message thread when called
        elsewhere); the processor then never starts it by itself. A second call does nothing. */
    void create (const juce::String& storedState, bool startKnobClient);
    /** Hosts another processor in place of the correction processor (a test's small one), with
        the same state handling; does nothing when a processor exists. */
    void host (std::unique_ptr<juce::AudioProcessor> other, const juce::String& storedState);

    /** Message thread, no sink running: releases a previous preparation, sets one input and one
        output bus of channels, the rate and block size, and prepares the processor. False when
        the processor refuses the layout (it then stays released and process clears). */
    bool prepare (double rate, int maximumBlockSize, const juce::AudioChannelSet& channels);

    /** Device thread: the processor's block function in place, under its callback lock; silence
        without a processor, before a preparation or while it is suspended. */
    void process (juce::AudioBuffer<float>& buffer) override;
    /** The reported latency plus one block plus the tail in samples; 0 when not prepared. */
    int latencySamples() const override;

    /** The processor's state as Base64, empty without a processor. */
    juce::String stateBase64() const;
    /** Sets the bypass parameter inside a change gesture (no touched hook for it). */
    void setBypass (bool bypassed);
    /** The bypass parameter's state: it exists and is at least 0.5. */
    bool bypassed() const;
    /** Message thread: the processor's editor, created on first use; null without a processor
        or when it has none. */
    juce::AudioProcessorEditor* ensureEditor();
    /** Message thread: detaches the editor from the processor and deletes it. */
    void shutdownEditor() { dropEditor(); }
    /** Quit: drops the editor, releases the processor's resources when it was prepared and drops
        the callback. */
    void shutdown();

    /** The correction processor; null before create or when another processor is hosted. */
    RezovErizoProcessor* getProcessor() const noexcept;
    juce::AudioProcessor* getHostedProcessor() const noexcept { return processor.get(); }

    /** Message thread: the correction's state now, with the host's correction switch. */
    CorrectionStatus correctionStatus (bool enabled) const { return CorrectionStatus::read (getProcessor(), enabled, lastFailure); }
    /** The last calibration file the correction processor's search for one passed over, and
        why (message thread; heard through its handler for that at create). Cleared by the
        controller once a calibration plays. */
    CorrectionStatus::LastFailure lastFailure;

    bool ready = false; // the saved state was absent or applied
    bool prepared = false;
    std::atomic<int> reportedLatency { 0 }; // the processor's own, refreshed before processorChanged
    double sampleRate = 0.0;
    int blockSize = 0;
    juce::AudioChannelSet layout;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::function<void()> callback; // dropped at quit

    std::function<void()> processorChanged;
    std::function<void()> loaderNotice;
    std::function<void (const char* parameterId)> parameterTouched;
    /** Message thread: the correction processor switched its fullscreen meter view, which
        changes its editor's size limits. */
    std::function<void()> onMeterFullscreen;

    /** Hears the correction processor's settings announcements; passes on only
        "meterFullscreen". */
    class LimitsListener final : public ProcessorListener
    {
    public:
        explicit LimitsListener (LoaderHost& owner) : host (owner) {}
        void configurationChanged() override {}
        void parameterChanged (const juce::String& id) override;

    private:
        LoaderHost& host;
    };

    // juce::AudioProcessorListener
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int parameterIndex) override;

private:
    void handleAsyncUpdate() override;
    void restoreState (const juce::String& storedState);
    void dropEditor();

    std::unique_ptr<juce::AudioProcessor> processor;
    std::unique_ptr<LimitsListener> limitsListener; // registered with the correction processor
    juce::MidiBuffer midi;
    bool hostEditing = false; // the host's own gesture: not a user's touch
};

} // namespace velko::vasq
