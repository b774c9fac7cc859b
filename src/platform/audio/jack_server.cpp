#include "platform/audio/jack_server.h"

#include <jack/jack.h>

namespace RezovErizo::Platform::Audio
{
namespace
{
int countPorts (jack_client_t* client, unsigned long flags)
{
    const char** ports = jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
    if (ports == nullptr)
        return 0;
    int count = 0;
    while (ports[count] != nullptr)
        ++count;
    jack_free (ports);
    return count;
}
} // namespace

std::optional<JackServerFacts> queryJackServer (const std::string& serverName)
{
    jack_status_t status {};
    auto* client = serverName.empty()
                       ? jack_client_open ("rezoverizo-probe", JackNoStartServer, &status)
                       : jack_client_open ("rezoverizo-probe", jack_options_t (JackNoStartServer | JackServerName),
                                           &status, serverName.c_str());
    if (client == nullptr)
        return std::nullopt;
    JackServerFacts facts;
    facts.sampleRate = double (jack_get_sample_rate (client));
    facts.periodFrames = int (jack_get_buffer_size (client));
    // From a client's side the capture ports are outputs and the playback ports inputs.
    facts.capturePorts = countPorts (client, JackPortIsPhysical | JackPortIsOutput);
    facts.playbackPorts = countPorts (client, JackPortIsPhysical | JackPortIsInput);
    jack_client_close (client);
    return facts;
}
} // namespace RezovErizo::Platform::Audio
