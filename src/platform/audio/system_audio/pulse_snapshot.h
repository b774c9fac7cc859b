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
        bool hardwareClock = false; // the server marks it a device's (PA_SINK_HARDWARE)
        std::string driver;         // the module that drives it, as the server names it

        /** What PulseAudio names the driver of its null sinks. */
        static constexpr const char* nullSinkDriver = "module-null-sink.c";

        /** Whether the server's own timer paces this sink, as it paces the tap's null sink, so
            that the tap may be copied beside it frame for frame: on PulseAudio a null sink only
            (a filter, combined, JACK or network sink runs on its master's, its device's or its
            peer's clock, and the server does not mark it a device's); on pipewire-pulse any sink
            not marked a device's, its graph running them all on one clock. */
        bool pacedByTheServersTimer (bool onPipeWire) const
        {
            return ! hardwareClock && (onPipeWire || driver == nullSinkDriver);
        }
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
    /** The server told of a change of its own since the last snapshot: one of its defaults, also
        one it only remembers (PulseAudio tells of a default chosen while it already plays there:
        the default it names stays the same). */
    bool serverEvent = false;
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
