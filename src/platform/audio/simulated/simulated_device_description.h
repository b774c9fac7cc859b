#pragma once

#include "platform/audio/audio_property_service.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** How one selector of one simulated device misbehaves. */
struct PropertyFault
{
    bool sizeFails = false;
    bool readFails = false;
    int wrongSizeBy = 0;  // bytes added to (or, negative, taken from) the true size and read
    bool listenerAddFails = false;
};

/** One capture volume element (0 the main control, n channel n). */
struct SimulatedVolume
{
    float scalar = 1.0f;
    bool hasDb = true;
    float db = 0.0f;
    bool hasRange = true;
    double minDb = -60.0;
    double maxDb = 0.0;
    bool hasMute = true;
    bool muted = false;
};

/** A simulated audio device as a test or a room file describes it. */
struct SimulatedDeviceDescription
{
    std::string name;
    std::string uid;
    std::string modelUid;
    std::uint32_t transport = Transport::builtIn;
    std::uint32_t objectClass = ObjectClass::device;
    std::vector<std::string> memberUids;        // an aggregate's configured members
    std::vector<std::string> activeMemberUids;  // the members present now
    int inputChannels = 2;
    int outputChannels = 2;
    std::vector<std::pair<double, double>> rateRanges { { 44100, 44100 }, { 48000, 48000 }, { 96000, 96000 } };
    double nominalRate = 48000.0;
    std::pair<double, double> bufferSizeRange { 64, 4096 };
    int inputLatency = 0;   // frames
    int outputLatency = 0;  // frames
    double driftPpm = 0.0;
    bool defaultInput = false;
    bool defaultOutput = false;
    std::int32_t hogOwner = -1;
    std::map<std::uint32_t, SimulatedVolume> inputVolumes;  // by element
    std::map<Selector, PropertyFault> faults;
};
} // namespace RezovErizo::Platform::Audio
