#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

class RezovErizoProcessor;

namespace velko::vasq
{
/** Hosts the correction processor (its plain build) inside the desktop host.

    It owns the processor and its editor, listens to it as its juce::AudioProcessorListener and
    hands three things to the controller's hooks: a processor change (coalesced through the
    AsyncUpdater, so it reaches processorChanged on the message thread), a loader notice (on the
    thread that reported it) and a touched parameter (a change gesture begun by anyone but the
    host itself, with the parameter's id).

    Message thread, except the listener calls, which come on whatever thread the processor
    reports from. */
class LoaderHost : public juce::AudioProcessorListener,
                   private juce::AsyncUpdater
{
public:
    LoaderHost();
    ~LoaderHost() override;

    /** Creates the processor and applies the stored state (Base64). ready is set when that state
        was empty or was applied; text that does not decode leaves the processor at its defaults
        and ready clear. startKnobClient: the host starts the processor's knob client itself
        (posted to the message thread when called elsewhere); the processor then never starts it
        by itself. */
    void create (const juce::String& storedState, bool startKnobClient);
    /** The processor's state as Base64, empty without a processor. */
    juce::String stateBase64() const;
    /** Sets the bypass parameter inside a change gesture (no touched hook for it). */
    void setBypass (bool bypassed);
    /** The bypass parameter's state: it exists and is at least 0.5. */
    bool bypassed() const;
    /** Quit: drops the editor, releases the processor's resources when it was prepared and drops
        the callback. */
    void shutdown();

    RezovErizoProcessor* getProcessor() const noexcept { return processor.get(); }

    bool ready = false;
    bool prepared = false;
    int latencySamples = 0; // refreshed before processorChanged runs
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::function<void()> callback; // dropped at quit

    std::function<void()> processorChanged;
    std::function<void()> loaderNotice;
    std::function<void (const char* parameterId)> parameterTouched;

    // juce::AudioProcessorListener
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int parameterIndex) override;

private:
    void handleAsyncUpdate() override;

    std::unique_ptr<RezovErizoProcessor> processor;
    bool hostEditing = false; // the host's own gesture: not a user's touch
};
} // namespace velko::vasq
