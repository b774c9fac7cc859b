#pragma once

#include <optional>
#include <string>

namespace RezovErizo::Platform::Audio
{
/** What a running JACK server reports: its rate and period, and its physical ("system") ports. */
struct JackServerFacts
{
    double sampleRate = 0.0;
    int periodFrames = 0;
    int capturePorts = 0;   // physical ports that deliver audio to clients
    int playbackPorts = 0;  // physical ports that take audio from clients
};

/** Asks the JACK server of that name (empty: the default server, or JACK_DEFAULT_SERVER) without starting
    one; nothing when no server answers. Any thread; each call opens and closes a client of its own. */
std::optional<JackServerFacts> queryJackServer (const std::string& serverName = {});
} // namespace RezovErizo::Platform::Audio
