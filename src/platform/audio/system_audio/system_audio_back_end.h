#pragma once

#include <string>

namespace RezovErizo::Platform::Audio
{
/** Installs the system-audio back end a program runs on, chosen as its devices are: the simulated
    world's when REZOVERIZO_SIMULATED_AUDIO installed one, else the machine's over a
    PulseAudio-protocol server (PulseAudio or pipewire-pulse) when one answers, which then also
    serves the device properties. False, with the reason in detail, when there is nothing to tap:
    the device layer stays as it was and the helpers report that system audio cannot be captured.
    Message thread, at program start. */
bool installSystemAudioBackEnd (std::string& detail);

/** Removes what installSystemAudioBackEnd put in; the machine's back end puts the server's default
    sink and streams back first. Message thread, at program end. */
void removeSystemAudioBackEnd();
} // namespace RezovErizo::Platform::Audio
