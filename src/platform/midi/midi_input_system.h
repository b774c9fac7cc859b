#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>
#include <vector>

namespace RezovErizo::Platform::Midi
{
/** One MIDI input as the system lists it. */
struct MidiInputInfo
{
    juce::String identifier;
    juce::String name;
};

/** An opened MIDI input. It calls its callback from the system's MIDI thread between start
    and stop; stop returns only once no call is in flight, and destroying a port stops it
    first. So the callback may be destroyed after the port. */
class MidiInputPort
{
public:
    virtual ~MidiInputPort() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

/** Held for as long as list changes are wanted; dropping it ends the subscription, and no
    notification runs after the destructor returned. */
class MidiListSubscription
{
public:
    virtual ~MidiListSubscription() = default;
};

/** The machine's MIDI inputs: the listing, opening one by identifier, and hot-plug
    notifications. The ALSA back end runs on JUCE's MidiInput; the simulated one is a scripted
    model for tests and demos (REZOVERIZO_SIMULATED_MIDI).
    Threads: every call on the message thread; list-change handlers run on the message thread;
    the callback handed to open runs on the back end's MIDI thread. */
class MidiInputSystem
{
public:
    virtual ~MidiInputSystem() = default;

    /** The inputs in the system's order. */
    virtual std::vector<MidiInputInfo> availableInputs() = 0;

    /** Opens the input with this identifier, stopped, with the callback; null when it cannot
        be opened. */
    virtual std::unique_ptr<MidiInputPort> open (const juce::String& identifier, juce::MidiInputCallback& callback) = 0;

    /** Calls onChange after each change of the list. */
    virtual std::unique_ptr<MidiListSubscription> subscribe (std::function<void()> onChange) = 0;
};

/** The MIDI inputs of the process: the installed simulated system when there is one, else
    JUCE's ALSA inputs. Message thread. */
std::shared_ptr<MidiInputSystem> processMidiInputs();

/** Installs a system in place of the machine's (a simulated one); null puts the machine's back. */
void installMidiInputSystem (std::shared_ptr<MidiInputSystem> system);

/** The environment setting naming a simulated MIDI file. */
inline constexpr const char* simulatedMidiSetting = "REZOVERIZO_SIMULATED_MIDI";

/** Installs the simulated MIDI devices that REZOVERIZO_SIMULATED_MIDI names, at program start.
    False when the setting is unset (error empty) or the file cannot be read (error says why;
    nothing is installed). */
bool installSimulatedMidiFromEnvironment (juce::String& error);
} // namespace RezovErizo::Platform::Midi
