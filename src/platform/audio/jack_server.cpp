/*
 * Reads a running JACK server's rate, period, physical ports and latencies, either once through a
 * short-lived client or repeatedly through JackServerWatch. The watch's callbacks store new values
 * and flags in atomics, and the next facts call, holding the mutex, turns them into recounts, a
 * disconnect or a new connection. The callbacks never take the mutex, so they cannot block on a
 * facts call that is itself talking to the server.
 */
#include "platform/audio/jack_server.h"

#include <jack/jack.h>

#include <algorithm>

namespace RezovErizo::Platform::Audio
{
namespace
{
int countPorts (jack_client_t* client, unsigned long flags)
{
    // A port must carry all the given flags to be listed. The result is null when none matches,
    // otherwise a null-terminated array that must be released with jack_free.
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
    // The server name is an extra argument that libjack reads only when JackServerName is set,
    // hence the two forms of the call.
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

namespace RezovErizo::Platform::Audio
{
namespace
{
// The header stores the client as void*, so it does not need jack/jack.h.
jack_client_t* asClient (void* client) { return static_cast<jack_client_t*> (client); }

/** The largest latency of the physical ports of one direction, and the client they belong to. */
int physicalLatency (jack_client_t* client, unsigned long flags, jack_latency_callback_mode_t mode,
                     std::string& owner)
{
    const char** ports = jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | flags);
    if (ports == nullptr)
        return 0;
    jack_nframes_t largest = 0;
    for (int i = 0; ports[i] != nullptr; ++i)
    {
        const std::string name (ports[i]);
        // "system:capture_1" gives "system". An owner already set is kept, so the first port found
        // decides.
        if (owner.empty())
            owner = name.substr (0, name.find (':'));
        // A port may disappear between the listing and this lookup; it is then skipped.
        if (auto* port = jack_port_by_name (client, ports[i]))
        {
            jack_latency_range_t range {};
            jack_port_get_latency_range (port, mode, &range);
            largest = std::max (largest, range.max);
        }
    }
    jack_free (ports);
    return int (largest);
}
} // namespace

JackServerWatch::JackServerWatch (std::string name) : serverName (std::move (name))
{
    const std::lock_guard lock (mutex);
    // Counts as a try, so a facts call right after a failed construction does not ask the server
    // again.
    tried = true;
    lastTry = std::chrono::steady_clock::now();
    connect();
}

JackServerWatch::~JackServerWatch()
{
    const std::lock_guard lock (mutex);
    disconnect();
}

std::optional<JackServerWatch::Facts> JackServerWatch::facts (bool mayConnect)
{
    const std::lock_guard lock (mutex);
    // After a shutdown the old client is closed first, and the same call may then go on to
    // reconnect.
    if (client != nullptr && shutDown.load())
        disconnect();
    if (client == nullptr)
    {
        const auto now = std::chrono::steady_clock::now();
        // After a failed try at 0 s, a call at 3 s returns nothing and one at 5 s tries again, if
        // mayConnect allows it.
        if (! mayConnect || (tried && now - lastTry < retryInterval))
            return std::nullopt;
        tried = true;
        lastTry = now;
        if (! connect())
            return std::nullopt;
    }
    const auto newPeriod = int (period.load());
    // The flag is cleared before the recount, so a port registered meanwhile sets it again and the
    // next call recounts. A new period also recounts, because port latencies can depend on it.
    if (portsChanged.exchange (false) || newPeriod != current.server.periodFrames)
    {
        current.server.periodFrames = newPeriod;
        recountPorts();
    }
    current.server.sampleRate = double (rate.load());
    return current;
}

bool JackServerWatch::connect()
{
    jack_status_t status {};
    auto* opened = serverName.empty()
                       ? jack_client_open ("rezoverizo-properties", JackNoStartServer, &status)
                       : jack_client_open ("rezoverizo-properties",
                                           jack_options_t (JackNoStartServer | JackServerName), &status,
                                           serverName.c_str());
    if (opened == nullptr)
        return false;
    // Cleared before the shutdown callback is registered: doing it later could erase the report of
    // a shutdown that has just happened.
    shutDown = false;
    rate = jack_get_sample_rate (opened);
    period = jack_get_buffer_size (opened);
    // The callbacks must be set before jack_activate; JACK does not accept them on an active
    // client.
    jack_set_sample_rate_callback (opened, &JackServerWatch::sampleRateChanged, this);
    jack_set_buffer_size_callback (opened, &JackServerWatch::bufferSizeChanged, this);
    jack_set_port_registration_callback (opened, &JackServerWatch::portRegistered, this);
    jack_on_shutdown (opened, &JackServerWatch::serverShutDown, this);
    // Callbacks only come to an active client; one without ports takes no part in the graph's work.
    if (jack_activate (opened) != 0)
    {
        jack_client_close (opened);
        return false;
    }
    // Set only after activation succeeded, so a failed connect leaves client null and facts can
    // retry. recountPorts reads it, so it must come first. The sample rate in current stays 0
    // until facts fills it in.
    client = opened;
    current = {};
    current.server.periodFrames = int (period.load());
    recountPorts();
    return true;
}

void JackServerWatch::disconnect()
{
    if (client == nullptr)
        return;
    // With the server gone there is nothing to deactivate from, but the client must still be
    // closed to release it.
    if (! shutDown.load())
        jack_deactivate (asClient (client));
    jack_client_close (asClient (client));
    client = nullptr;
    current = {};
}

void JackServerWatch::recountPorts()
{
    auto* c = asClient (client);
    current.server.capturePorts = countPorts (c, JackPortIsPhysical | JackPortIsOutput);
    current.server.playbackPorts = countPorts (c, JackPortIsPhysical | JackPortIsInput);
    // Emptied so that the owner is found afresh. The capture ports are asked first; the playback
    // ports name the client only when there are no capture ports.
    current.systemClient.clear();
    current.captureLatencyFrames = physicalLatency (c, JackPortIsOutput, JackCaptureLatency, current.systemClient);
    current.playbackLatencyFrames = physicalLatency (c, JackPortIsInput, JackPlaybackLatency, current.systemClient);
}

// Returning 0 tells JACK that the change was accepted.
int JackServerWatch::sampleRateChanged (std::uint32_t newRate, void* self)
{
    static_cast<JackServerWatch*> (self)->rate = newRate;
    return 0;
}

int JackServerWatch::bufferSizeChanged (std::uint32_t frames, void* self)
{
    static_cast<JackServerWatch*> (self)->period = frames;
    return 0;
}

// Only sets a flag; the ports are counted in the next facts call, under the mutex.
void JackServerWatch::portRegistered (std::uint32_t, int, void* self)
{
    static_cast<JackServerWatch*> (self)->portsChanged = true;
}

void JackServerWatch::serverShutDown (void* self)
{
    static_cast<JackServerWatch*> (self)->shutDown = true;
}
} // namespace RezovErizo::Platform::Audio
