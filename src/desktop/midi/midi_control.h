#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <optional>

namespace velko::vasq
{
namespace midi
{
/** The MIDI targets, in table order: volume, bypass, dim, mute, snapshot.1 … snapshot.16. */
const juce::StringArray& buildTargetTable();
/** The index of a target id in the table. */
std::optional<int> findTarget (const juce::String& id);
} // namespace midi

/** MIDI control as the controller binds and starts it: the processor binding, the self-test
    state, the last-touched target and the two callbacks.

    This is the seam the controller takes; the inputs, mappings and learn are not built here.
    start keeps the "midi" object it was given and reports it through persist when it differs,
    as the real control does after reading it. Message thread only. */
class MidiControl : private juce::AsyncUpdater
{
public:
    MidiControl() = default;
    ~MidiControl() override { cancelPendingUpdate(); }

    void start (const juce::var& midiSettings);
    void stop();
    /** The settings.json "midi" object. */
    juce::var toSettingsVar() const { return settingsVar; }
    /** The page's MIDI state (with lastTouched). */
    juce::var stateVar() const;
    /** Calls persist with the new object when its compact JSON text differs from the last one. */
    void persistIfChanged (const juce::var& midiObject);
    void refreshLater() { triggerAsyncUpdate(); }
    void resetRunState() { ++runStateResets; }

    // Processor binding (written by the controller at start-up).
    juce::AudioProcessor* processor = nullptr;
    juce::RangedAudioParameter* volumeParameter = nullptr;
    float volumeStart = 0.0001f, volumeEnd = 4.0f, volumeSkew = 0.3f;
    bool selfTest = false;
    int lastTouched = -1;

    std::function<void()> onChange;
    std::function<void (const juce::var&)> persist;

    // Record of calls.
    int startCalls = 0;
    int stopCalls = 0;
    int runStateResets = 0;
    int refreshes = 0;

private:
    void handleAsyncUpdate() override;

    juce::var settingsVar;
    juce::String lastStoredText;
    bool running = false;
};
} // namespace velko::vasq
