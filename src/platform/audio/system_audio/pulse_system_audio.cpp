#include "platform/audio/system_audio/pulse_system_audio.h"

#include "platform/audio/channel_layout_tags.h"
#include "platform/audio/property_values.h"
#include "platform/audio/system_audio/pulse_server_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace RezovErizo::Platform::Audio
{
namespace
{
constexpr std::uint32_t speakerTerminal = Transport::fourCharacters ("spkr");
constexpr std::uint32_t microphoneTerminal = Transport::fourCharacters ("micr");

std::string textOf (const char* text) { return text != nullptr ? std::string (text) : std::string(); }

std::vector<std::string> positionsOf (const pa_channel_map& map)
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < map.channels; ++i)
        names.push_back (textOf (pa_channel_position_to_string (map.map[i])));
    return names;
}

/** Channel labels by the position's name: the server's enum numbers positions its own way. */
std::uint32_t labelForPosition (const std::string& name)
{
    namespace L = ChannelLabel;
    static const std::map<std::string, std::uint32_t> labels {
        { "mono", L::center },
        { "front-left", L::left },
        { "front-right", L::right },
        { "front-center", L::center },
        { "lfe", L::lfeScreen },
        { "rear-left", L::rearSurroundLeft },
        { "rear-right", L::rearSurroundRight },
        { "front-left-of-center", L::leftCenter },
        { "front-right-of-center", L::rightCenter },
        { "rear-center", L::centerSurround },
        { "side-left", L::leftSurroundDirect },
        { "side-right", L::rightSurroundDirect },
        { "top-center", L::topCenterSurround },
        { "top-front-left", L::verticalHeightLeft },
        { "top-front-center", L::verticalHeightCenter },
        { "top-front-right", L::verticalHeightRight },
        { "top-rear-left", L::topBackLeft },
        { "top-rear-center", L::topBackCenter },
        { "top-rear-right", L::topBackRight },
    };
    const auto found = labels.find (name);
    return found != labels.end() ? found->second : 0u;
}

StreamDescription floatFormat (int channels, double rate)
{
    StreamDescription d;
    d.sampleRate = rate;
    d.formatId = SampleFormat::linearPcm;
    d.formatFlags = SampleFormat::isFloat | SampleFormat::isPacked;
    d.bitsPerChannel = 32;
    d.channelsPerFrame = std::uint32_t (std::max (channels, 0));
    d.bytesPerFrame = 4 * d.channelsPerFrame;
    d.bytesPerPacket = d.bytesPerFrame;
    d.framesPerPacket = 1;
    return d;
}

bool isTapSinkName (const std::string& name)
{
    return name.rfind (PulseSystemAudio::tapSinkNamePrefix, 0) == 0;
}

// The callbacks of the five list requests of a refresh.
using Refresh = PulseSystemAudio::Refresh;

void refreshDone (Refresh* refresh);

void serverInfo (pa_context*, const pa_server_info* info, void* userdata)
{
    auto* refresh = static_cast<Refresh*> (userdata);
    if (info != nullptr)
    {
        refresh->snapshot.defaultSink = textOf (info->default_sink_name);
        refresh->snapshot.defaultSource = textOf (info->default_source_name);
        refresh->snapshot.pipeWire = textOf (info->server_name).find ("PipeWire") != std::string::npos;
    }
    refreshDone (refresh);
}

void sinkInfo (pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    auto* refresh = static_cast<Refresh*> (userdata);
    if (eol != 0)
        return refreshDone (refresh);
    if (info == nullptr)
        return;
    PulseSystemAudio::Snapshot::Sink sink;
    sink.index = info->index;
    sink.name = textOf (info->name);
    sink.description = textOf (info->description);
    sink.monitor = textOf (info->monitor_source_name);
    sink.module = info->owner_module;
    sink.rate = info->sample_spec.rate;
    sink.channels = info->sample_spec.channels;
    sink.positions = positionsOf (info->channel_map);
    sink.isTapSink = isTapSinkName (sink.name);
    sink.hardwareClock = (info->flags & PA_SINK_HARDWARE) != 0;
    if (sink.isTapSink && info->proplist != nullptr)
    {
        sink.previousDefault = textOf (pa_proplist_gets (info->proplist, PulseSystemAudio::previousDefaultProperty));
        if (const auto* owner = pa_proplist_gets (info->proplist, PulseSystemAudio::ownerClientProperty))
            sink.ownerClient = std::uint32_t (std::strtoul (owner, nullptr, 10));
    }
    refresh->snapshot.sinks.push_back (std::move (sink));
}

void sourceInfo (pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* refresh = static_cast<Refresh*> (userdata);
    if (eol != 0)
        return refreshDone (refresh);
    if (info == nullptr)
        return;
    PulseSystemAudio::Snapshot::Source source;
    source.index = info->index;
    source.name = textOf (info->name);
    source.description = textOf (info->description);
    source.rate = info->sample_spec.rate;
    source.channels = info->sample_spec.channels;
    source.positions = positionsOf (info->channel_map);
    source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    refresh->snapshot.sources.push_back (std::move (source));
}

void sinkInputInfo (pa_context*, const pa_sink_input_info* info, int eol, void* userdata)
{
    auto* refresh = static_cast<Refresh*> (userdata);
    if (eol != 0)
        return refreshDone (refresh);
    if (info != nullptr)
        refresh->snapshot.sinkInputs.push_back ({ info->index, info->client, info->sink, info->corked != 0 });
}

void clientInfo (pa_context*, const pa_client_info* info, int eol, void* userdata)
{
    auto* refresh = static_cast<Refresh*> (userdata);
    if (eol != 0)
        return refreshDone (refresh);
    if (info == nullptr)
        return;
    std::int32_t pid = 0;
    if (info->proplist != nullptr)
        if (const auto* text = pa_proplist_gets (info->proplist, PA_PROP_APPLICATION_PROCESS_ID))
            pid = std::int32_t (std::strtol (text, nullptr, 10));
    refresh->snapshot.clients.push_back ({ info->index, pid });
}
} // namespace

// ---- Snapshot lookups ----

const PulseSystemAudio::Snapshot::Sink* PulseSystemAudio::Snapshot::sink (const std::string& name) const
{
    for (const auto& s : sinks)
        if (s.name == name)
            return &s;
    return nullptr;
}

const PulseSystemAudio::Snapshot::Sink* PulseSystemAudio::Snapshot::sinkByIndex (std::uint32_t index) const
{
    for (const auto& s : sinks)
        if (s.index == index)
            return &s;
    return nullptr;
}

const PulseSystemAudio::Snapshot::Source* PulseSystemAudio::Snapshot::source (const std::string& name) const
{
    for (const auto& s : sources)
        if (s.name == name)
            return &s;
    return nullptr;
}

const PulseSystemAudio::Snapshot::Client* PulseSystemAudio::Snapshot::client (std::uint32_t index) const
{
    for (const auto& c : clients)
        if (c.index == index)
            return &c;
    return nullptr;
}

// ---- Connection ----

PulseSystemAudio::PulseSystemAudio() : snapshot (std::make_unique<Snapshot>()) {}

std::shared_ptr<PulseSystemAudio> PulseSystemAudio::connect (std::string& error)
{
    std::shared_ptr<PulseSystemAudio> audio (new PulseSystemAudio());
    if (! audio->open (error))
        return nullptr;
    audio->restoreLeftOvers();
    return audio;
}

bool PulseSystemAudio::newContext()
{
    // Before the main loop runs, or on its thread, or with its lock held.
    auto* proplist = pa_proplist_new();
    pa_proplist_sets (proplist, PA_PROP_APPLICATION_NAME, "Tessaly Desktop");
    pa_proplist_sets (proplist, PA_PROP_APPLICATION_ID, "com.rezoverizo.vasq");
    context = pa_context_new_with_proplist (pa_threaded_mainloop_get_api (mainloop), "Tessaly Desktop", proplist);
    pa_proplist_free (proplist);
    if (context == nullptr)
        return false;
    pa_context_set_state_callback (context, &contextState, this);
    pa_context_set_subscribe_callback (
        context, [] (pa_context* c, pa_subscription_event_type_t t, std::uint32_t i, void* self) { subscription (c, int (t), i, self); }, this);
    return pa_context_connect (context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void PulseSystemAudio::becameReady()
{
    // The main loop's thread or lock.
    ownClient = pa_context_get_index (context);
    connected = true;
    const auto mask = pa_subscription_mask_t (PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT
                                              | PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER);
    if (auto* op = pa_context_subscribe (context, mask, nullptr, nullptr))
        pa_operation_unref (op);
    requestRefresh();
}

void PulseSystemAudio::scheduleReconnect()
{
    // The main loop's thread: a server that went (restarted, or a new session's) is asked again
    // every quarter of a second (a restarted server is tapped again within seconds).
    if (reconnectTimer != nullptr || closing)
        return;
    timeval due {};
    pa_gettimeofday (&due);
    pa_timeval_add (&due, 250000);
    auto* api = pa_threaded_mainloop_get_api (mainloop);
    reconnectTimer = api->time_new (
        api, &due, [] (pa_mainloop_api* a, pa_time_event* event, const timeval*, void* userdata) {
            auto& self = *static_cast<PulseSystemAudio*> (userdata);
            a->time_free (event);
            self.reconnectTimer = nullptr;
            if (self.closing)
                return;
            // The old context's requests were cancelled with it: their refresh never completes.
            delete self.refreshInFlight;
            self.refreshInFlight = nullptr;
            self.refreshAgain = false;
            pa_context_set_state_callback (self.context, nullptr, nullptr);
            pa_context_set_subscribe_callback (self.context, nullptr, nullptr);
            pa_context_unref (self.context);
            if (! self.newContext())
                self.scheduleReconnect();
        },
        this);
}

bool PulseSystemAudio::open (std::string& error)
{
    mainloop = pa_threaded_mainloop_new();
    if (mainloop == nullptr)
    {
        error = "Could not make the PulseAudio main loop.";
        return false;
    }
    pa_threaded_mainloop_set_name (mainloop, "Pulse system audio");
    pa_threaded_mainloop_lock (mainloop);
    bool ready = false;
    if (newContext() && pa_threaded_mainloop_start (mainloop) >= 0)
    {
        for (;;)
        {
            const auto state = pa_context_get_state (context);
            if (state == PA_CONTEXT_READY)
            {
                ready = true;
                break;
            }
            if (! PA_CONTEXT_IS_GOOD (state))
                break;
            pa_threaded_mainloop_wait (mainloop);
        }
    }
    if (! ready)
    {
        error = context == nullptr ? std::string ("Could not make the PulseAudio context.")
                                   : std::string ("No PulseAudio-protocol server answers (") + pa_strerror (pa_context_errno (context)) + ").";
        closing = true;
        pa_threaded_mainloop_unlock (mainloop);
        return false;
    }
    becameReady();
    opened = true;
    pa_threaded_mainloop_unlock (mainloop);
    if (! syncRefresh())
    {
        error = "The PulseAudio-protocol server did not list its devices.";
        return false;
    }
    return true;
}

PulseSystemAudio::~PulseSystemAudio()
{
    // Nothing of ours stays on the server: streams stop, taps put the default and streams back.
    std::vector<IoProcId> started;
    std::vector<AudioObjectId> liveAggregates, liveTaps;
    {
        const std::lock_guard lock (mutex);
        for (const auto& [id, proc] : procs)
            if (proc.streams != nullptr)
                started.push_back (id);
        for (const auto& [id, aggregate] : aggregates)
            liveAggregates.push_back (id);
        for (const auto& [id, tap] : taps)
            liveTaps.push_back (id);
    }
    for (const auto id : started)
        stopDevice (noObject, id);
    for (const auto id : liveAggregates)
        destroyAggregateDevice (id);
    for (const auto id : liveTaps)
        destroyProcessTap (id);
    if (mainloop != nullptr)
    {
        pa_threaded_mainloop_lock (mainloop);
        closing = true;
        if (reconnectTimer != nullptr)
        {
            auto* api = pa_threaded_mainloop_get_api (mainloop);
            api->time_free (reconnectTimer);
            reconnectTimer = nullptr;
        }
        pa_threaded_mainloop_unlock (mainloop);
        pa_threaded_mainloop_stop (mainloop);
    }
    if (context != nullptr)
    {
        pa_context_disconnect (context);
        pa_context_unref (context);
    }
    delete refreshInFlight; // its answers never came
    if (mainloop != nullptr)
        pa_threaded_mainloop_free (mainloop);
}

void PulseSystemAudio::contextState (pa_context* c, void* userdata)
{
    auto& self = *static_cast<PulseSystemAudio*> (userdata);
    const auto state = pa_context_get_state (c);
    if (state == PA_CONTEXT_READY && self.opened && ! self.connected.load())
    {
        // Back after the server went: the devices come with the next refresh.
        self.becameReady();
        self.listeners.notify (systemObject, { Selector::processTapSupport });
    }
    if (! PA_CONTEXT_IS_GOOD (state))
    {
        if (self.connected.exchange (false))
        {
            // The server went: every device, aggregate and tap is gone with it.
            Snapshot before;
            {
                const std::lock_guard lock (self.mutex);
                before = *self.snapshot;
                *self.snapshot = Snapshot();
                self.published = std::max (self.published, self.refreshesRequested);
            }
            self.notifyChanges (before, Snapshot());
            self.listeners.notify (systemObject, { Selector::processTapSupport });
        }
        if (self.opened)
            self.scheduleReconnect();
    }
    pa_threaded_mainloop_signal (self.mainloop, 0);
}

void PulseSystemAudio::subscription (pa_context*, int, std::uint32_t, void* userdata)
{
    static_cast<PulseSystemAudio*> (userdata)->requestRefresh();
}

namespace
{
void refreshDone (Refresh* refresh)
{
    if (--refresh->outstanding > 0)
        return;
    auto* owner = refresh->owner;
    owner->publishRefresh (std::move (refresh->snapshot), refresh->sequence);
    delete refresh;
}
} // namespace

std::uint64_t PulseSystemAudio::requestRefresh()
{
    // Main loop thread or its lock held. One refresh at a time; events during it ask for one more.
    if (refreshInFlight != nullptr)
    {
        refreshAgain = true;
        return refreshesRequested + 1;
    }
    auto* refresh = new Refresh();
    refreshInFlight = refresh;
    refresh->owner = this;
    refresh->sequence = ++refreshesRequested;
    refresh->outstanding = 5;
    pa_operation* ops[] = {
        pa_context_get_server_info (context, &serverInfo, refresh),
        pa_context_get_sink_info_list (context, &sinkInfo, refresh),
        pa_context_get_source_info_list (context, &sourceInfo, refresh),
        pa_context_get_sink_input_info_list (context, &sinkInputInfo, refresh),
        pa_context_get_client_info_list (context, &clientInfo, refresh),
    };
    int failed = 0;
    for (auto* op : ops)
        if (op != nullptr)
            pa_operation_unref (op);
        else
            ++failed;
    if (failed > 0)
    {
        // Those requests will never answer: count them done now.
        refresh->outstanding -= failed - 1;
        refreshDone (refresh);
    }
    return refresh->sequence;
}

void PulseSystemAudio::publishRefresh (Snapshot fresh, std::uint64_t sequence)
{
    refreshInFlight = nullptr;
    if (connected.load())
    {
        Snapshot before;
        {
            const std::lock_guard lock (mutex);
            before = std::move (*snapshot);
            *snapshot = fresh;
            published = std::max (published, sequence);
        }
        notifyChanges (before, fresh);
        keepTapsFed (fresh);
    }
    if (refreshAgain)
    {
        refreshAgain = false;
        requestRefresh();
    }
    pa_threaded_mainloop_signal (mainloop, 0);
}

bool PulseSystemAudio::syncRefresh()
{
    if (mainloop == nullptr || pa_threaded_mainloop_in_thread (mainloop))
        return false;
    pa_threaded_mainloop_lock (mainloop);
    const auto wanted = connected.load() ? requestRefresh() : 0;
    for (;;)
    {
        {
            const std::lock_guard lock (mutex);
            if (published >= wanted)
                break;
        }
        if (! connected.load())
            break;
        pa_threaded_mainloop_wait (mainloop);
    }
    pa_threaded_mainloop_unlock (mainloop);
    return connected.load();
}

std::string PulseSystemAudio::previousDefaultSink() const
{
    const std::lock_guard lock (mutex);
    for (const auto& [id, tap] : taps)
        if (! tap.virtualSink.empty())
            return tap.previousDefault;
    return {};
}

std::uint32_t PulseSystemAudio::clientIndex() const { return ownClient; }

// ---- Properties ----

AudioObjectId PulseSystemAudio::idForDevice (const std::string& key)
{
    auto& id = deviceIds[key];
    if (id == noObject)
        id = nextDevice++;
    return id;
}

AudioObjectId PulseSystemAudio::reportedDefaultOutput (const Snapshot& facts) const
{
    // While our null sink is the default, the device it taps stands in for it: the host's output
    // follows the user's device, not its own tap.
    auto name = facts.defaultSink;
    if (const auto* sink = facts.sink (name); sink != nullptr && sink->isTapSink)
    {
        name = sink->previousDefault;
        for (const auto& [id, tap] : taps)
            if (tap.virtualSink == sink->name)
                name = tap.description.deviceUid;
    }
    const auto found = deviceIds.find ("sink:" + name);
    return found != deviceIds.end() && facts.sink (name) != nullptr ? found->second : noObject;
}

bool PulseSystemAudio::aggregateAlive (const Aggregate& aggregate) const
{
    if (! connected.load() || aggregate.streamFailed || snapshot->sink (aggregate.outputSink) == nullptr)
        return false;
    if (! aggregate.inputSource.empty() && snapshot->source (aggregate.inputSource) == nullptr)
        return false;
    if (aggregate.tap != noObject)
    {
        const auto tap = taps.find (aggregate.tap);
        if (tap == taps.end() || snapshot->source (tap->second.source) == nullptr)
            return false;
    }
    return true;
}

namespace
{
struct DeviceView
{
    bool isSink = false;
    std::string name, description;
    double rate = 0.0;
    int channels = 0;
    std::vector<std::string> positions;
};
} // namespace

std::vector<std::uint8_t> PulseSystemAudio::valueOf (AudioObjectId object, const PropertyAddress& address,
                                                     std::uint32_t qualifierSize, const void* qualifier, PropertyStatus& status)
{
    status = Status::ok;
    const auto& now = *snapshot;
    const auto selector = address.selector;

    if (object == systemObject)
    {
        switch (selector)
        {
            case Selector::processTapSupport: return bytesOf (std::uint32_t (connected.load() ? 1 : 0));
            case Selector::processObjects:
            {
                std::vector<AudioObjectId> ids;
                for (const auto& c : now.clients)
                    ids.push_back (firstClient + c.index);
                return bytesOfArray (ids);
            }
            case Selector::translatePidToProcessObject:
            {
                std::int32_t pid = 0;
                if (qualifier == nullptr || qualifierSize != sizeof pid)
                    return bytesOf (noObject);
                std::memcpy (&pid, qualifier, sizeof pid);
                if (pid == (std::int32_t)::getpid() && connected.load())
                    return bytesOf (AudioObjectId (firstClient + ownClient.load()));
                for (const auto& c : now.clients)
                    if (c.pid == pid)
                        return bytesOf (AudioObjectId (firstClient + c.index));
                return bytesOf (noObject);
            }
            default: break;
        }
        std::vector<ListedDevice> listed;
        const auto defaultOutput = reportedDefaultOutput (now);
        for (const auto& sink : now.sinks)
            if (! sink.isTapSink)
            {
                const auto id = idForDevice ("sink:" + sink.name);
                listed.push_back ({ id, sink.name, false, id == defaultOutput });
            }
        for (const auto& source : now.sources)
            if (! source.isMonitor)
                listed.push_back ({ idForDevice ("source:" + source.name), source.name, source.name == now.defaultSource, false });
        // The defaults come first in their own search; put them there.
        std::stable_partition (listed.begin(), listed.end(), [] (const ListedDevice& d) { return d.defaultOutput || d.defaultInput; });
        if (selector == Selector::devices)
        {
            std::vector<AudioObjectId> ids;
            for (const auto& d : listed)
                ids.push_back (d.id);
            std::sort (ids.begin(), ids.end());
            return bytesOfArray (ids);
        }
        return systemObjectValue (listed, address, qualifierSize, qualifier, status);
    }

    if (object >= firstClient && object < firstAggregateStream)
    {
        const auto* client = now.client (object - firstClient);
        if (client == nullptr)
        {
            status = Status::badObject;
            return {};
        }
        std::vector<AudioObjectId> outputs;
        bool playing = false;
        for (const auto& input : now.sinkInputs)
        {
            if (input.client != client->index)
                continue;
            playing = playing || ! input.corked;
            auto* sink = now.sinkByIndex (input.sink);
            if (sink == nullptr)
                continue;
            auto name = sink->name;
            for (const auto& [id, tap] : taps)
                if (tap.virtualSink == name)
                    name = tap.description.deviceUid; // what it plays reaches the tapped device
            if (const auto found = deviceIds.find ("sink:" + name); found != deviceIds.end())
                outputs.push_back (found->second);
        }
        switch (selector)
        {
            case Selector::processId: return bytesOf (client->pid);
            case Selector::processIsRunningOutput: return bytesOf (std::uint32_t (playing ? 1 : 0));
            case Selector::processOutputDevices: return bytesOfArray (outputs);
            default: status = Status::unknownProperty; return {};
        }
    }

    if (object >= firstAggregateStream || (object >= firstDeviceStream && object < firstClient))
    {
        // Streams: a device's (two per device: input, output) or an aggregate's (four ids each).
        int channels = 0;
        double rate = 0.0;
        std::uint32_t terminal = 0, starting = 1;
        bool found = false;
        if (object >= firstAggregateStream)
        {
            const auto aggregateId = firstAggregate + (object - firstAggregateStream) / 4;
            const auto index = int ((object - firstAggregateStream) % 4);
            if (const auto a = aggregates.find (aggregateId); a != aggregates.end())
            {
                const auto& aggregate = a->second;
                rate = aggregate.rate;
                const auto* input = now.source (aggregate.inputSource);
                const auto tap = taps.find (aggregate.tap);
                const auto* tapSource = tap != taps.end() ? now.source (tap->second.source) : nullptr;
                const auto* output = now.sink (aggregate.outputSink);
                // Index 0: the output stream; 1: the separate input's; 2: the tap's.
                if (index == 0 && output != nullptr)
                    found = true, channels = output->channels, terminal = speakerTerminal;
                else if (index == 1 && input != nullptr)
                    found = true, channels = input->channels, terminal = microphoneTerminal;
                else if (index == 2 && tapSource != nullptr)
                    found = true, channels = tapSource->channels, terminal = 0,
                    starting = std::uint32_t (1 + (input != nullptr ? input->channels : 0));
            }
        }
        else
        {
            const auto device = (object - firstDeviceStream) / 2;
            const auto isOutput = ((object - firstDeviceStream) % 2) == 1;
            for (const auto& [key, id] : deviceIds)
                if (id == device)
                {
                    const auto name = key.substr (key.find (':') + 1);
                    if (isOutput && key.rfind ("sink:", 0) == 0)
                        if (const auto* sink = now.sink (name))
                            found = true, channels = sink->channels, rate = sink->rate, terminal = speakerTerminal;
                    if (! isOutput && key.rfind ("source:", 0) == 0)
                        if (const auto* source = now.source (name))
                            found = true, channels = source->channels, rate = source->rate, terminal = microphoneTerminal;
                }
        }
        if (! found)
        {
            status = Status::badObject;
            return {};
        }
        switch (selector)
        {
            case Selector::streamVirtualFormat: return bytesOf (floatFormat (channels, rate));
            case Selector::streamTerminalType: return bytesOf (terminal);
            case Selector::streamStartingChannel: return bytesOf (starting);
            default: status = Status::unknownProperty; return {};
        }
    }

    if (object >= firstTap && object < firstDeviceStream)
    {
        const auto tap = taps.find (object);
        const auto* source = tap != taps.end() ? now.source (tap->second.source) : nullptr;
        if (source == nullptr)
        {
            status = tap != taps.end() ? Status::unavailable : Status::badObject;
            return {};
        }
        if (selector == Selector::tapFormat)
            return bytesOf (floatFormat (source->channels, source->rate));
        status = Status::unknownProperty;
        return {};
    }

    if (object >= firstAggregate && object < firstTap)
    {
        const auto a = aggregates.find (object);
        if (a == aggregates.end())
        {
            status = Status::badObject;
            return {};
        }
        const auto& aggregate = a->second;
        const auto alive = aggregateAlive (aggregate);
        const auto* output = now.sink (aggregate.outputSink);
        const auto* input = now.source (aggregate.inputSource);
        const auto tap = taps.find (aggregate.tap);
        const auto* tapSource = tap != taps.end() ? now.source (tap->second.source) : nullptr;
        const auto streamsOf = [&] (Scope scope) {
            std::vector<AudioObjectId> ids;
            const auto base = firstAggregateStream + (aggregate.id - firstAggregate) * 4;
            if (scope == Scope::output && output != nullptr)
                ids.push_back (base);
            if (scope == Scope::input && input != nullptr)
                ids.push_back (base + 1);
            if (scope == Scope::input && tapSource != nullptr)
                ids.push_back (base + 2);
            return ids;
        };
        switch (selector)
        {
            case Selector::name: return bytesOfText (aggregate.description.name);
            case Selector::deviceUid: return bytesOfText (aggregate.description.uid);
            case Selector::objectClass: return bytesOf (ObjectClass::aggregateDevice);
            case Selector::transportType: return bytesOf (Transport::aggregate);
            case Selector::deviceIsAlive: return bytesOf (std::uint32_t (alive ? 1 : 0));
            case Selector::hogMode: return bytesOf (std::int32_t (-1));
            case Selector::nominalSampleRate: return bytesOf (aggregate.rate);
            case Selector::availableNominalSampleRates: return bytesOfRanges ({ { 8000.0, 384000.0 } });
            case Selector::bufferFrameSizeRange: return bytesOfRanges ({ { 64.0, 8192.0 } });
            case Selector::bufferFrameSize: return bytesOf (aggregate.bufferFrames);
            case Selector::streams: return bytesOfArray (streamsOf (address.scope));
            case Selector::streamConfiguration:
            {
                std::vector<std::uint32_t> counts;
                if (address.scope == Scope::output && output != nullptr)
                    counts.push_back (std::uint32_t (output->channels));
                if (address.scope == Scope::input && input != nullptr)
                    counts.push_back (std::uint32_t (input->channels));
                if (address.scope == Scope::input && tapSource != nullptr)
                    counts.push_back (std::uint32_t (tapSource->channels));
                return bytesOfArray (counts);
            }
            case Selector::fullSubDeviceList:
            {
                std::vector<std::uint8_t> bytes;
                for (const auto& sub : aggregate.description.subDevices)
                {
                    bytes.insert (bytes.end(), sub.uid.begin(), sub.uid.end());
                    bytes.push_back (0);
                }
                return bytes;
            }
            case Selector::processorOverload:
            case Selector::deviceHasChanged: return bytesOf (std::uint32_t (0));
            default: status = Status::unknownProperty; return {};
        }
    }

    // A device: a sink or a source by its kept id.
    DeviceView device;
    bool found = false;
    for (const auto& [key, id] : deviceIds)
    {
        if (id != object)
            continue;
        const auto name = key.substr (key.find (':') + 1);
        if (key.rfind ("sink:", 0) == 0)
        {
            if (const auto* sink = now.sink (name))
                device = { true, sink->name, sink->description, sink->rate, sink->channels, sink->positions }, found = true;
        }
        else if (const auto* source = now.source (name))
            device = { false, source->name, source->description, source->rate, source->channels, source->positions }, found = true;
        if (! found)
        {
            // A device that went keeps its id and answers that it is not alive.
            if (selector == Selector::deviceIsAlive)
                return bytesOf (std::uint32_t (0));
            if (selector == Selector::deviceUid)
                return bytesOfText (name);
        }
    }
    if (! found)
    {
        status = Status::badObject;
        return {};
    }
    const auto ownScope = device.isSink ? Scope::output : Scope::input;
    const auto inOwnScope = address.scope == ownScope;
    switch (selector)
    {
        case Selector::name: return bytesOfText (device.description.empty() ? device.name : device.description);
        case Selector::deviceUid: return bytesOfText (device.name);
        case Selector::modelUid: return bytesOfText (device.name);
        case Selector::objectClass: return bytesOf (ObjectClass::device);
        case Selector::transportType: return bytesOf (Transport::virtualDevice);
        case Selector::deviceIsAlive: return bytesOf (std::uint32_t (1));
        case Selector::hogMode: return bytesOf (std::int32_t (-1));
        case Selector::nominalSampleRate: return bytesOf (device.rate);
        // The server converts any stream rate to the device's.
        case Selector::availableNominalSampleRates: return bytesOfRanges ({ { 8000.0, 384000.0 } });
        case Selector::streamConfiguration:
            return inOwnScope ? bytesOfArray (std::vector<std::uint32_t> { std::uint32_t (device.channels) })
                              : std::vector<std::uint8_t> {};
        case Selector::streams:
            return inOwnScope ? bytesOfArray (std::vector<AudioObjectId> { firstDeviceStream + object * 2 + (device.isSink ? 1 : 0) })
                              : std::vector<std::uint8_t> {};
        case Selector::preferredChannelLayout:
        {
            if (! device.isSink)
            {
                status = Status::unknownProperty;
                return {};
            }
            std::vector<std::uint32_t> words { ChannelLayoutBytes::useChannelDescriptions, 0u, std::uint32_t (device.positions.size()) };
            for (const auto& position : device.positions)
                words.push_back (labelForPosition (position));
            return bytesOfArray (words);
        }
        case Selector::processorOverload:
        case Selector::deviceHasChanged: return bytesOf (std::uint32_t (0));
        default: status = Status::unknownProperty; return {};
    }
}

bool PulseSystemAudio::hasProperty (AudioObjectId object, const PropertyAddress& address)
{
    std::uint32_t size = 0;
    return getPropertyDataSize (object, address, 0, nullptr, size) == Status::ok;
}

PropertyStatus PulseSystemAudio::getPropertyDataSize (AudioObjectId object, const PropertyAddress& address,
                                                      std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& byteCount)
{
    const std::lock_guard lock (mutex);
    PropertyStatus status = Status::ok;
    const auto bytes = valueOf (object, address, qualifierSize, qualifier, status);
    byteCount = status == Status::ok ? std::uint32_t (bytes.size()) : 0;
    return status;
}

PropertyStatus PulseSystemAudio::getPropertyData (AudioObjectId object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                                  const void* qualifier, std::uint32_t& byteCount, void* data)
{
    const std::lock_guard lock (mutex);
    PropertyStatus status = Status::ok;
    const auto bytes = valueOf (object, address, qualifierSize, qualifier, status);
    if (status != Status::ok)
    {
        byteCount = 0;
        return status;
    }
    byteCount = std::min<std::uint32_t> (byteCount, std::uint32_t (bytes.size()));
    if (byteCount > 0 && data != nullptr)
        std::memcpy (data, bytes.data(), byteCount);
    return Status::ok;
}

PropertyStatus PulseSystemAudio::setPropertyData (AudioObjectId object, const PropertyAddress& address, std::uint32_t byteCount,
                                                  const void* data)
{
    {
        const std::lock_guard lock (mutex);
        const auto a = aggregates.find (object);
        if (a == aggregates.end() || data == nullptr)
            return Status::unknownProperty;
        for (const auto& [id, proc] : procs)
            if (proc.device == object && proc.streams != nullptr)
                return Status::unavailable; // the streams run at their rate until stopped
        if (address.selector == Selector::nominalSampleRate && byteCount == sizeof (double))
        {
            double rate = 0.0;
            std::memcpy (&rate, data, sizeof rate);
            if (! (rate >= 8000.0 && rate <= 384000.0))
                return Status::unavailable;
            a->second.rate = rate;
        }
        else if (address.selector == Selector::bufferFrameSize && byteCount == sizeof (std::uint32_t))
        {
            std::uint32_t frames = 0;
            std::memcpy (&frames, data, sizeof frames);
            if (frames < 64 || frames > 8192)
                return Status::unavailable;
            a->second.bufferFrames = frames;
        }
        else
            return Status::unknownProperty;
    }
    listeners.notify (object, { address.selector });
    return Status::ok;
}

PropertyStatus PulseSystemAudio::addPropertyListener (AudioObjectId object, const PropertyAddress& address, PropertyListener listener,
                                                      void* clientValue)
{
    return listeners.add (object, address, listener, clientValue);
}

PropertyStatus PulseSystemAudio::removePropertyListener (AudioObjectId object, const PropertyAddress& address,
                                                         PropertyListener listener, void* clientValue)
{
    return listeners.remove (object, address, listener, clientValue);
}

void PulseSystemAudio::notifyChanges (const Snapshot& before, const Snapshot& after)
{
    // Called without `mutex`; takes it for the ids.
    struct Facts
    {
        bool present = false;
        double rate = 0.0;
        int channels = 0;
    };
    std::vector<std::pair<AudioObjectId, PropertyAddress>> changes;
    {
        const std::lock_guard lock (mutex);
        const auto facts = [&] (const Snapshot& s, const std::string& key) {
            const auto name = key.substr (key.find (':') + 1);
            Facts f;
            if (key.rfind ("sink:", 0) == 0)
            {
                if (const auto* sink = s.sink (name))
                    f = { true, sink->rate, sink->channels };
            }
            else if (const auto* source = s.source (name))
                f = { true, source->rate, source->channels };
            return f;
        };
        // Make ids for devices that appeared, so that they are listed from now on.
        for (const auto& sink : after.sinks)
            if (! sink.isTapSink)
                idForDevice ("sink:" + sink.name);
        for (const auto& source : after.sources)
            if (! source.isMonitor)
                idForDevice ("source:" + source.name);
        bool listChanged = false;
        for (const auto& [key, id] : deviceIds)
        {
            const auto was = facts (before, key), is = facts (after, key);
            const auto scope = key.rfind ("sink:", 0) == 0 ? Scope::output : Scope::input;
            if (was.present != is.present)
            {
                listChanged = true;
                changes.push_back ({ id, { Selector::deviceIsAlive } });
            }
            if (was.present && is.present && was.rate != is.rate)
                changes.push_back ({ id, { Selector::nominalSampleRate } });
            if (was.present && is.present && was.channels != is.channels)
                changes.push_back ({ id, { Selector::streamConfiguration, scope } });
        }
        if (listChanged)
            changes.push_back ({ systemObject, { Selector::devices } });

        // The reported default output (what stands in for our tap sink) may move with the list.
        if (reportedDefaultOutput (before) != reportedDefaultOutput (after))
        {
            changes.push_back ({ systemObject, { Selector::defaultOutputDevice } });
            changes.push_back ({ systemObject, { Selector::defaultSystemOutputDevice } });
        }
        if (before.defaultSource != after.defaultSource)
            changes.push_back ({ systemObject, { Selector::defaultInputDevice } });

        bool clientsChanged = before.clients.size() != after.clients.size() || before.sinkInputs.size() != after.sinkInputs.size();
        for (std::size_t i = 0; ! clientsChanged && i < after.sinkInputs.size(); ++i)
            clientsChanged = before.sinkInputs[i].index != after.sinkInputs[i].index || before.sinkInputs[i].corked != after.sinkInputs[i].corked
                          || before.sinkInputs[i].sink != after.sinkInputs[i].sink;
        if (clientsChanged)
            changes.push_back ({ systemObject, { Selector::processObjects } });

        for (const auto& [id, tap] : taps)
        {
            const auto* was = before.source (tap.source);
            const auto* is = after.source (tap.source);
            if ((was == nullptr) != (is == nullptr) || (was != nullptr && is != nullptr && (was->rate != is->rate || was->channels != is->channels)))
                changes.push_back ({ id, { Selector::tapFormat } });
        }
        for (const auto& entry : aggregates)
        {
            const auto id = entry.first;
            const auto& aggregate = entry.second;
            // Whether it is alive now is read from the new snapshot; tell of every change of a part.
            const auto partGone = [&] (const Snapshot& s) {
                const auto tap = taps.find (aggregate.tap);
                return s.sink (aggregate.outputSink) == nullptr || (! aggregate.inputSource.empty() && s.source (aggregate.inputSource) == nullptr)
                    || (tap != taps.end() && s.source (tap->second.source) == nullptr);
            };
            if (partGone (before) != partGone (after))
                changes.push_back ({ id, { Selector::deviceIsAlive } });
        }
    }
    for (const auto& [object, address] : changes)
        listeners.notify (object, address);
}
} // namespace RezovErizo::Platform::Audio
