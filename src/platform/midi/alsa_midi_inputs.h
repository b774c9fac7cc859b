#pragma once

#include "platform/midi/midi_input_system.h"

namespace RezovErizo::Platform::Midi
{
/** The machine's MIDI inputs through JUCE (juce::MidiInput and juce::MidiDeviceListConnection,
    ALSA sequencer ports on Linux). JUCE's identifiers follow the ALSA client and port numbers,
    so a re-plugged device may come back under a new identifier. Threads: as MidiInputSystem. */
class AlsaMidiInputs final : public MidiInputSystem
{
public:
    std::vector<MidiInputInfo> availableInputs() override;
    std::unique_ptr<MidiInputPort> open (const juce::String& identifier, juce::MidiInputCallback& callback) override;
    std::unique_ptr<MidiListSubscription> subscribe (std::function<void()> onChange) override;
};
} // namespace RezovErizo::Platform::Midi
