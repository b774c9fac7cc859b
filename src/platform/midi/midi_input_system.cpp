/*
 * Holds the process-wide MIDI input system behind a mutex, creating the ALSA one on demand, and
 * can install a simulated one named by the environment.
 */
#include "platform/midi/midi_input_system.h"

#include "platform/midi/alsa_midi_inputs.h"
#include "platform/midi/simulated/simulated_midi_inputs.h"

#include <cstdlib>
#include <mutex>

namespace RezovErizo::Platform::Midi
{
namespace
{
std::mutex installedLock;
std::shared_ptr<MidiInputSystem>& installed()
{
    static std::shared_ptr<MidiInputSystem> system;
    return system;
}
} // namespace

std::shared_ptr<MidiInputSystem> processMidiInputs()
{
    const std::lock_guard<std::mutex> guard (installedLock);
    // Also reached after a null install: the next request makes a fresh ALSA system, while earlier
    // holders keep theirs through the shared pointer.
    if (installed() == nullptr)
        installed() = std::make_shared<AlsaMidiInputs>();
    return installed();
}

void installMidiInputSystem (std::shared_ptr<MidiInputSystem> system)
{
    const std::lock_guard<std::mutex> guard (installedLock);
    installed() = std::move (system);
}

bool installSimulatedMidiFromEnvironment (juce::String& error)
{
    error = {};
    const char* named = std::getenv (simulatedMidiSetting);
    if (named == nullptr || *named == 0)
        return false;
    // A relative name is resolved against the working directory; getChildFile takes an absolute
    // path as it stands.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (named));
    auto inputs = readSimulatedMidiFile (file, error);
    if (inputs == nullptr)
        return false;
    installMidiInputSystem (std::move (inputs));
    return true;
}
} // namespace RezovErizo::Platform::Midi
