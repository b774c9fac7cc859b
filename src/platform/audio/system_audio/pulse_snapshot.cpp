/*
 * Looks up entries of one snapshot by linear search and builds the float stream format; the
 * pointers returned point into the snapshot's own vectors, so they last only while those stay
 * unchanged.
 */
#include "platform/audio/system_audio/pulse_snapshot.h"

#include <algorithm>

namespace RezovErizo::Platform::Audio
{
const PulseSnapshot::Sink* PulseSnapshot::sink (const std::string& name) const
{
    for (const auto& s : sinks)
        if (s.name == name)
            return &s;
    return nullptr;
}

const PulseSnapshot::Sink* PulseSnapshot::sinkByIndex (std::uint32_t index) const
{
    // The index is the server's number, not a position in the vector, so it is compared, never
    // used as a subscript.
    for (const auto& s : sinks)
        if (s.index == index)
            return &s;
    return nullptr;
}

const PulseSnapshot::Source* PulseSnapshot::source (const std::string& name) const
{
    for (const auto& s : sources)
        if (s.name == name)
            return &s;
    return nullptr;
}

const PulseSnapshot::Client* PulseSnapshot::client (std::uint32_t index) const
{
    for (const auto& c : clients)
        if (c.index == index)
            return &c;
    return nullptr;
}

StreamDescription pulseFloatFormat (int channels, double rate)
{
    StreamDescription d;
    d.sampleRate = rate;
    d.formatId = SampleFormat::linearPcm;
    d.formatFlags = SampleFormat::isFloat | SampleFormat::isPacked;
    d.bitsPerChannel = 32;
    // Clamped before the cast: -1 would otherwise become 4294967295 channels.
    d.channelsPerFrame = std::uint32_t (std::max (channels, 0));
    // Four bytes per sample, interleaved: 2 channels give 8.
    d.bytesPerFrame = 4 * d.channelsPerFrame;
    d.bytesPerPacket = d.bytesPerFrame;
    d.framesPerPacket = 1;
    return d;
}
} // namespace RezovErizo::Platform::Audio
