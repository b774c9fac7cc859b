#pragma once

#include "platform/audio/simulated/simulated_world.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace RezovErizo::Platform::Audio
{
/** The JSON file of a simulated room: its devices, paths and noise, as named by REZOVERIZO_SIMULATED_AUDIO.

    { "devices": [ { "name", "uid", "modelUid", "transport" (four characters, "usb " or "bltn"…),
                     "inputChannels", "outputChannels", "rates" ([[minimum, maximum], …]), "nominalRate",
                     "bufferSizes" ([minimum, maximum]), "inputLatency", "outputLatency", "driftPpm",
                     "defaultInput", "defaultOutput" } ],
      "paths": [ { "output", "outputChannel", "input", "inputChannel", "impulseResponse", "delayFrames",
                   "gain" } ],
      "noise": [ { "input", "inputChannel", "level", "seed" } ],
      "placements": { "<name>": [ paths, as above ], … },
      "placement": "<name>" }

    A missing key takes the description's default. "placements" names the places the microphone may
    stand, each with the paths it hears there besides the room's "paths" (which every placement
    hears); "placement" is where it stands at the start (the first when missing). A room without
    "placements" is a room of one placement, its "paths". Any thread. */
struct SimulatedRoomFile
{
    std::vector<SimulatedDeviceDescription> devices;
    RoomDescription room;
};

/** The most a device's clock runs fast or slow, in ppm, in a room file ("driftPpm") or an events file. */
inline constexpr double largestSimulatedDriftPpm = 1000.0;

/** Reads the file through the strict JSON reader; on a failure, the result is empty and error says why. */
std::optional<SimulatedRoomFile> readSimulatedRoomFile (const juce::File& file, juce::String& error);

/** Writes the file; true when written. */
bool writeSimulatedRoomFile (const juce::File& file, const SimulatedRoomFile& room);

/** The environment setting naming a room file. */
inline constexpr const char* simulatedAudioSetting = "REZOVERIZO_SIMULATED_AUDIO";
/** The environment setting that plays that room faster than real time (world seconds per second, 1 to 16);
    unset plays it in real time. */
inline constexpr const char* simulatedAudioSpeedSetting = "REZOVERIZO_SIMULATED_AUDIO_SPEED";
/** The environment setting naming a text file that holds the name of the placement the room's microphone
    stands at; whoever moves the microphone rewrites it (SimulatedPlacementFile follows it). */
inline constexpr const char* simulatedAudioPlacementSetting = "REZOVERIZO_SIMULATED_AUDIO_PLACEMENT";
/** The environment setting naming a text file of things that happen to the room's devices while a program
    runs (unplugged, renamed, overruns, …), one a line, appended by whoever plays them (SimulatedEventsFile). */
inline constexpr const char* simulatedAudioEventsSetting = "REZOVERIZO_SIMULATED_AUDIO_EVENTS";
} // namespace RezovErizo::Platform::Audio
