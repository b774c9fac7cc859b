#pragma once

#include "platform/audio/simulated/simulated_world.h"

#include <memory>

namespace RezovErizo::Testing
{
inline constexpr const char* interfaceUid = "sim:studio-interface";
inline constexpr const char* microphoneUid = "AppleUSBAudioEngine:miniDSP:UMIK-1:000-0001:1";

/** The audio interface of the rooms below: 2 in, 2 out, 48 kHz, 24 and 32 frames of latency. */
Platform::Audio::SimulatedDeviceDescription studioInterface();

/** An audio interface (2 in, 2 out, 48 kHz) whose output 0 reaches its input 0 through a short loudspeaker
    response, 120 frames of air, 24 and 32 frames of latency and half the level. */
std::shared_ptr<Platform::Audio::SimulatedWorld>
interfaceWithLoudspeaker (Platform::Audio::SimulatedTime time = Platform::Audio::SimulatedTime::manual);
Platform::Audio::RoomPath loudspeakerPath();

/** A USB measurement microphone (1 in) running 50 ppm fast and an interface (2 out) on its own clock; the
    interface's output 0 reaches the microphone directly. */
std::shared_ptr<Platform::Audio::SimulatedWorld>
usbMicrophoneAndInterface (Platform::Audio::SimulatedTime time = Platform::Audio::SimulatedTime::manual);
} // namespace RezovErizo::Testing
