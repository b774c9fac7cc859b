#pragma once

#include "platform/audio/audio_property_service.h"
#include "platform/audio/system_audio/pulse_object_names.h"

#include <cstdint>
#include <string>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** The server's "no index" (PA_INVALID_INDEX). */
inline constexpr std::uint32_t pulseInvalidIndex = 0xffffffffu;

/** What the PulseAudio-protocol server last listed: its sinks, sources, playback streams and
    clients, and its defaults. A plain value: the server connection publishes a fresh one after
    every change (PulseServer), and the layer's parts read it under its state lock. */
struct PulseSnapshot
{
    struct Sink
    {
        std::uint32_t index = pulseInvalidIndex;
        std::string name, description, monitor, previousDefault;
        std::uint32_t module = pulseInvalidIndex;
        std::uint32_t ownerClient = pulseInvalidIndex; // a tap sink's: the client that made it
        double rate = 0.0;
        int channels = 0;
        std::vector<std::string> positions; // the channel map, by position name
        bool isTapSink = false;
        bool hardwareClock = false; // a device's own clock paces it, not the server's timer
    };
    struct Source
    {
        std::uint32_t index = pulseInvalidIndex;
        std::string name, description;
        double rate = 0.0;
        int channels = 0;
        std::vector<std::string> positions;
        bool isMonitor = false;
    };
    struct SinkInput
    {
        std::uint32_t index = pulseInvalidIndex;
        std::uint32_t client = pulseInvalidIndex;
        std::uint32_t sink = pulseInvalidIndex;
        bool corked = false;
    };
    struct Client
    {
        std::uint32_t index = pulseInvalidIndex;
        std::int32_t pid = 0;
    };

    std::string defaultSink, defaultSource;
    bool pipeWire = false; // pipewire-pulse, not PulseAudio itself
    std::vector<Sink> sinks;
    std::vector<Source> sources;
    std::vector<SinkInput> sinkInputs;
    std::vector<Client> clients;

    const Sink* sink (const std::string& name) const;
    const Sink* sinkByIndex (std::uint32_t index) const;
    const Source* source (const std::string& name) const;
    const Client* client (std::uint32_t index) const;
};

/** The terminal types of the streams: an output's and an input's (a tap's stream has none). */
namespace PulseTerminal
{
inline constexpr std::uint32_t speaker = Transport::fourCharacters ("spkr");
inline constexpr std::uint32_t microphone = Transport::fourCharacters ("micr");
} // namespace PulseTerminal

/** A stream of `channels` interleaved 32-bit floats at `rate`, as the format properties carry it. */
StreamDescription pulseFloatFormat (int channels, double rate);
} // namespace RezovErizo::Platform::Audio
