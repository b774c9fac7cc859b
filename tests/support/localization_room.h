#pragma once

#include "platform/audio/simulated/simulated_world.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
using RoomPoint = std::array<double, 3>; // metres

/** A room for live localization on the simulated backend: loudspeakers on output channels of
    one device and a microphone on an input channel of another (or the same). Each path is a
    Hann-windowed sinc at distance / 343 s plus a fixed latency, with gain 1 / distance and two
    reflections (0.9 m further at half the level, 2.5 m further at 0.3); the input carries
    uniform noise at an RMS of noiseDbfs. The builder keeps the true microphone position. */
struct LocalizationRoom
{
    static constexpr double speedOfSound = 343.0;
    static constexpr int sincHalfWidth = 32;

    std::vector<RoomPoint> speakers;   // slot k plays on output channel k
    RoomPoint microphone {};
    double sampleRate = 48000.0;       // the input device's nominal rate
    int latencySamples = 317;
    double noiseDbfs = -40.0;
    std::string outputUid = "sim:room-interface";
    std::string inputUid = "sim:room-interface";
    int inputChannel = 0;

    /** The paths and the noise of the room. */
    Platform::Audio::RoomDescription description() const;
    /** Delay (samples, fractional) of speaker k's direct sound at the microphone. */
    double directDelaySamples (std::size_t k) const;
    /** The impulse response of speaker k's path after its integer delay, and that delay. */
    std::vector<float> impulseResponse (std::size_t k, int& delayFrames) const;
};

/** The four-speaker room at 1.0 m: (+-1.5, 2.5) and (+-1.8, -1.5). */
std::vector<RoomPoint> standardLocalizationSpeakers();

/** One simulated interface ("Room Interface": 2 in, 8 out, 48 kHz) holding the whole room. */
std::shared_ptr<Platform::Audio::SimulatedWorld> singleDeviceRoom (const LocalizationRoom& room,
                                                                   Platform::Audio::SimulatedTime time = Platform::Audio::SimulatedTime::manual);

/** An interface ("Room Speakers": 0 in, 8 out) and a USB microphone ("Room Mic": 1 in) whose clock runs
    driftPpm against it. The room's uids are set to the two devices. */
std::shared_ptr<Platform::Audio::SimulatedWorld> twoDeviceRoom (LocalizationRoom& room, double driftPpm,
                                                                Platform::Audio::SimulatedTime time = Platform::Audio::SimulatedTime::manual);

/** The distance between two points. */
double distanceBetween (const RoomPoint& a, const RoomPoint& b);
} // namespace RezovErizo::Testing
