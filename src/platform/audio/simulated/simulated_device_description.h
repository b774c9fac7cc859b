#pragma once

#include "platform/audio/audio_property_service.h"

#include <cstdint>
#include <map>
#include <optional>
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
    bool writeFails = false;  // a write is refused (a nominal rate the device will not take)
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

/** How opening and running one simulated device misbehaves. With an input and an output of two devices,
    either side's faults apply (the output's texts first). */
struct SimulatedOpenFaults
{
    std::string refusal;        // open fails with this text, whatever it says
    bool openThrows = false;    // open throws std::runtime_error
    bool createThrows = false;  // the device type's createDevice throws std::runtime_error
    double openedRate = 0.0;    // opens at this rate instead of the one asked for
    int openedBlockSize = 0;    // opens at this block size instead (also above 8192)
    bool staysClosed = false;   // open reports success, yet the device is not open
    bool neverPlays = false;    // start leaves the device not playing: no callback runs
    std::string lastError;      // what getLastError tells after an open that succeeded
    bool nullChannels = false;  // the callback's channel pointers are null
    bool hostTimes = true;      // the callback's context carries each block's host time
    std::int32_t controlPanel = 0;  // the driver's control panel: 0 none, 1 shown (returns at once), 2 throws
                                    // std::runtime_error when shown
    std::int32_t holderOnOpen = -1; // every open lets this process take the device in hog mode first, and fails:
                                    // another program grabbing it between the wizard's check and its open
};

/** Another program's audio client as the system lists it (its process object). */
struct SimulatedClient
{
    std::int32_t pid = 0;
    bool runningOutput = false;
    std::vector<std::string> outputUids;  // the devices it plays to
};

/** A device's preferred output layout, in one of the three forms the layer carries: a named tag, a
    channel bitmap (tag useChannelBitmap) or channel labels (tag useChannelDescriptions). */
struct SimulatedChannelLayout
{
    std::uint32_t tag = ChannelLayoutBytes::useChannelDescriptions;
    std::uint32_t bitmap = 0;
    std::vector<std::uint32_t> labels;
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
    int bufferFrames = 512;                                // the IO cycle's size now; writes are clamped into bufferSizeRange
    std::optional<SimulatedChannelLayout> preferredLayout; // none: the property cannot be read
    int inputLatency = 0;   // frames
    int outputLatency = 0;  // frames
    double driftPpm = 0.0;
    bool defaultInput = false;
    bool defaultOutput = false;
    std::int32_t hogOwner = -1;
    std::map<std::uint32_t, SimulatedVolume> inputVolumes;  // by element
    std::map<Selector, PropertyFault> faults;
    SimulatedOpenFaults openFaults;
};
} // namespace RezovErizo::Platform::Audio
