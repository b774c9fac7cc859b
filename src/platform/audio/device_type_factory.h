#pragma once

#include "platform/audio/identified_device_type.h"
#include "platform/audio/simulated/simulated_world.h"

#include <memory>

namespace RezovErizo::Platform::Audio
{
/** The device type the wizard uses: the simulated world's when one is installed, else JACK when JUCE has
    it and a server answers, else ALSA. Null when none exists. Message thread. */
std::unique_ptr<IdentifiedDeviceType> makePreferredDeviceType();

/** The name of the type makePreferredDeviceType makes ("Simulated", "JACK" or "ALSA"); the wizard compares
    device type names against it. */
juce::String preferredDeviceTypeName();

/** Installs a simulated world for the process (its property service too); null removes it. */
void installSimulatedWorld (std::shared_ptr<SimulatedWorld> world);

/** Installs the room that REZOVERIZO_SIMULATED_AUDIO names, in paced time (REZOVERIZO_SIMULATED_AUDIO_SPEED times
    real time), at program start, its microphone following the placement file that REZOVERIZO_SIMULATED_AUDIO_PLACEMENT
    names, when set, and its devices' events playing from the file that REZOVERIZO_SIMULATED_AUDIO_EVENTS names, when
    set, until another world is installed. False when the setting is unset (error empty) or its file or
    speed cannot be read (error says why; nothing is installed). */
bool installSimulatedWorldFromEnvironment (juce::String& error);
std::shared_ptr<SimulatedWorld> installedSimulatedWorld();
} // namespace RezovErizo::Platform::Audio
