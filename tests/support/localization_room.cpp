/*
 * Builds simulated audio worlds in which loudspeakers are heard by one microphone with computed
 * delays, levels and reflections. impulseResponse splits each path into a whole-frame delay and a
 * short filter that holds the fractional rest. description gathers these paths and the input noise
 * under the room's device uids, and the two world builders pair it with devices carrying the same
 * uids.
 */
#include "support/localization_room.h"

#include <cmath>

namespace RezovErizo::Testing
{
using namespace Platform::Audio;

namespace
{
constexpr double pi = 3.14159265358979323846;

/** Adds gain x a Hann-windowed sinc centred at centre (in taps) to the response. */
void addWindowedSinc (std::vector<float>& taps, double centre, double gain, int halfWidth)
{
    // Taps before 0 are dropped. Centre 32.4 with half width 32 covers taps 1 to 64.
    const auto first = static_cast<int> (std::ceil (centre - halfWidth));
    const auto last = static_cast<int> (std::floor (centre + halfWidth));
    for (int n = std::max (first, 0); n <= last; ++n)
    {
        const double x = n - centre;
        const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
        // The window is 1 at the centre and 0 at halfWidth on either side, so the sinc ends
        // without a step.
        const double window = 0.5 * (1.0 + std::cos (pi * x / halfWidth));
        if (static_cast<std::size_t> (n) >= taps.size())
            taps.resize (static_cast<std::size_t> (n) + 1, 0.0f);
        taps[static_cast<std::size_t> (n)] += static_cast<float> (gain * sinc * window);
    }
}
} // namespace

double distanceBetween (const RoomPoint& a, const RoomPoint& b)
{
    return std::sqrt ((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

double LocalizationRoom::directDelaySamples (std::size_t k) const
{
    // At 48 kHz, 3.43 m takes 0.01 s or 480 samples; with the default latency of 317 the result is
    // 797.
    return distanceBetween (speakers[k], microphone) / speedOfSound * sampleRate + latencySamples;
}

std::vector<float> LocalizationRoom::impulseResponse (std::size_t k, int& delayFrames) const
{
    const double distance = distanceBetween (speakers[k], microphone);
    const double direct = directDelaySamples (k);
    // Starting sincHalfWidth frames early leaves room for the left half of the sinc: a direct
    // delay of 797.4 gives 765 frames and a centre at 32.4. A delay too short for that is held at
    // 0.
    delayFrames = std::max (0, static_cast<int> (std::floor (direct)) - sincHalfWidth);
    const double origin = static_cast<double> (delayFrames);
    std::vector<float> taps;
    // The distance must not be 0, so no speaker may stand exactly at the microphone.
    const double gain = 1.0 / distance;
    addWindowedSinc (taps, direct - origin, gain, sincHalfWidth);
    // The extra 0.9 m is about 125.9 samples at 48 kHz, and the 2.5 m below about 349.9. Both
    // overlap-add into the same taps, which grow as needed.
    addWindowedSinc (taps, direct + 0.9 / speedOfSound * sampleRate - origin, 0.5 * gain, sincHalfWidth);
    addWindowedSinc (taps, direct + 2.5 / speedOfSound * sampleRate - origin, 0.3 * gain, sincHalfWidth);
    return taps;
}

RoomDescription LocalizationRoom::description() const
{
    RoomDescription room;
    for (std::size_t k = 0; k < speakers.size(); ++k)
    {
        RoomPath path;
        path.outputUid = outputUid;
        path.outputChannel = static_cast<int> (k);
        path.inputUid = inputUid;
        path.inputChannel = inputChannel;
        path.impulseResponse = impulseResponse (k, path.delayFrames);
        // The loss over distance is already in the taps, so the path itself adds none.
        path.gain = 1.0f;
        room.paths.push_back (std::move (path));
    }
    // Uniform noise in [-a, a] has an RMS of a / sqrt (3).
    const double rms = std::pow (10.0, noiseDbfs / 20.0);
    // At the default -40 dBFS the RMS is 0.01 and the amplitude about 0.0173.
    room.noise.push_back ({ inputUid, inputChannel, static_cast<float> (rms * std::sqrt (3.0)), 7 });
    return room;
}

std::vector<RoomPoint> standardLocalizationSpeakers()
{
    return { { -1.5, 2.5, 1.0 }, { 1.5, 2.5, 1.0 }, { -1.8, -1.5, 1.0 }, { 1.8, -1.5, 1.0 } };
}

std::shared_ptr<SimulatedWorld> singleDeviceRoom (const LocalizationRoom& room, SimulatedTime time)
{
    SimulatedDeviceDescription device;
    device.name = "Room Interface";
    // The room is const here, so its inputUid must already equal outputUid, as by default;
    // otherwise the paths and noise would name a device this world lacks.
    device.uid = room.outputUid;
    device.modelUid = "Room Interface:sim";
    device.inputChannels = 2;
    device.outputChannels = 8;
    device.nominalRate = room.sampleRate;
    device.defaultInput = device.defaultOutput = true;
    return std::make_shared<SimulatedWorld> (std::vector { device }, room.description(), time);
}

std::shared_ptr<SimulatedWorld> twoDeviceRoom (LocalizationRoom& room, double driftPpm, SimulatedTime time)
{
    // Both uids must be set before description() runs below, because it copies them into the paths
    // and the noise.
    room.outputUid = "sim:room-speakers";
    room.inputUid = "sim:room-mic";
    SimulatedDeviceDescription speakers;
    speakers.name = "Room Speakers";
    speakers.uid = room.outputUid;
    speakers.modelUid = "Room Speakers:sim";
    speakers.inputChannels = 0;
    speakers.outputChannels = 8;
    speakers.nominalRate = room.sampleRate;
    speakers.defaultOutput = true;

    SimulatedDeviceDescription microphone;
    microphone.name = "Room Mic";
    microphone.uid = room.inputUid;
    microphone.modelUid = "Room Mic:2752:0007";
    microphone.transport = Transport::usb;
    // With a single input, room.inputChannel has to be 0.
    microphone.inputChannels = 1;
    microphone.outputChannels = 0;
    microphone.nominalRate = room.sampleRate;
    microphone.driftPpm = driftPpm;
    microphone.defaultInput = true;
    return std::make_shared<SimulatedWorld> (std::vector { speakers, microphone }, room.description(), time);
}
} // namespace RezovErizo::Testing
