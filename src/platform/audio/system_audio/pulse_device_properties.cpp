/*
 * Turns an object id and a selector into the bytes of a property value, read from the latest
 * snapshot of a PulseAudio server. The size query, the data query and the existence check all end
 * in valueOf, which tells the kind of object from the range its id lies in and passes taps and
 * aggregates on to their own parts. Sinks and sources get their ids from one map that the queries,
 * the reported default output and notifyChanges share under the server's state lock. When the
 * listing changes, notifyChanges compares the old and new snapshots under that lock, gathers what
 * differs, and tells the listeners once the lock is released.
 */
#include "platform/audio/system_audio/pulse_device_properties.h"

#include "platform/audio/channel_layout_tags.h"
#include "platform/audio/property_values.h"
#include "platform/audio/system_audio/pulse_aggregate_devices.h"
#include "platform/audio/system_audio/pulse_process_taps.h"
#include "platform/audio/system_audio/pulse_server.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace RezovErizo::Platform::Audio
{
using namespace PulseObjects;

namespace
{
/** Channel labels by the position's name: the server's enum numbers positions its own way. */
std::uint32_t labelForPosition (const std::string& name)
{
    namespace L = ChannelLabel;
    // Built once, on the first call. "mono" and "front-center" share a label, so the table can't
    // be turned round to get a name from a label.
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
    // A name outside the table gives 0 instead of an error, so the layout built from these labels
    // still has one entry for each channel position.
    const auto found = labels.find (name);
    return found != labels.end() ? found->second : 0u;
}

} // namespace

// Keeps references only, so all four objects must outlive this one.
PulseDeviceProperties::PulseDeviceProperties (PulseServer& s, const PulseProcessTaps& t, PulseAggregateDevices& a, PropertyListeners& l)
    : server (s), taps (t), aggregates (a), listeners (l)
{
}

// The key carries its kind, so a sink and a source of the same name get separate ids. No entry is
// ever erased: a device that goes and comes back under its name has its old id again.
AudioObjectId PulseDeviceProperties::idForDevice (const std::string& key)
{
    // operator[] adds an entry for a key not seen before, and that empty entry then takes the next
    // free number. The first device gets systemObject + 1, the second systemObject + 2.
    auto& id = deviceIds[key];
    if (id == noObject)
        id = nextDevice++;
    return id;
}

// Works on the snapshot it is given, not on the server's latest, so that notifyChanges can ask for
// the old and the new answer. It makes no ids: a default without one yet gives noObject.
AudioObjectId PulseDeviceProperties::reportedDefaultOutput (const PulseSnapshot& facts) const
{
    // While our null sink is the default, the device it taps stands in for it: the host's output
    // follows the user's device, not its own tap.
    // A tap that stands in for the user's own default while it is gone reports that default
    // again as soon as it is back, so that the host moves back to it.
    auto name = facts.defaultSink;
    if (const auto* sink = facts.sink (name); sink != nullptr && sink->isTapSink)
    {
        // Three cases when the default is a tap sink. One of our taps stands in for "A" and "A" is
        // listed again: "A". One of ours otherwise: the device it taps. A tap sink that `taps`
        // does not own: the previous default noted in the snapshot.
        const auto user = taps.ownsSink (sink->name) ? taps.standInFor (sink->name) : std::string();
        const auto* back = user.empty() ? nullptr : facts.sink (user);
        name = back != nullptr && ! back->isTapSink ? user
             : taps.ownsSink (sink->name)          ? taps.deviceBehind (sink->name)
                                                   : sink->previousDefault;
    }
    // A known id is not enough, since ids outlast their devices: the sink must also be in this
    // snapshot, or the answer is noObject.
    const auto found = deviceIds.find ("sink:" + name);
    return found != deviceIds.end() && facts.sink (name) != nullptr ? found->second : noObject;
}

namespace
{
// The facts a sink and a source have in common, copied so that one switch can answer for both.
// valueOf fills it by position, so the order of the fields must match the braces there.
struct DeviceView
{
    bool isSink = false;
    std::string name, description;
    double rate = 0.0;
    int channels = 0;
    std::vector<std::string> positions;
};
} // namespace

// Needs the state lock held by the caller, as it reads the snapshot and may add to `deviceIds`.
// The result is a copy that stays good after the lock is released. Empty bytes with an ok status
// are a real answer, such as the streams of a sink in the input scope; only `status` tells a
// failure.
std::vector<std::uint8_t> PulseDeviceProperties::valueOf (AudioObjectId object, const PropertyAddress& address,
                                                     std::uint32_t qualifierSize, const void* qualifier, PropertyStatus& status)
{
    status = Status::ok;
    const auto& now = server.snapshot();
    const auto selector = address.selector;

    if (object == systemObject)
    {
        switch (selector)
        {
            case Selector::processTapSupport: return bytesOf (std::uint32_t (server.isConnected() ? 1 : 0));
            case Selector::processObjects:
            {
                // A client's object id is firstClient plus the server's index for it; the client
                // branch below subtracts it again.
                std::vector<AudioObjectId> ids;
                for (const auto& c : now.clients)
                    ids.push_back (firstClient + c.index);
                return bytesOfArray (ids);
            }
            case Selector::translatePidToProcessObject:
            {
                std::int32_t pid = 0;
                // A missing qualifier or one of the wrong size is answered like an unknown pid:
                // noObject with an ok status.
                if (qualifier == nullptr || qualifierSize != sizeof pid)
                    return bytesOf (noObject);
                // Copied bytewise because the caller's pointer need not be aligned for an integer.
                std::memcpy (&pid, qualifier, sizeof pid);
                // Our own pid is answered with this very connection's client before the list is
                // searched, as the search takes the first client with a matching pid and a process
                // can have several.
                if (pid == (std::int32_t)::getpid() && server.isConnected())
                    return bytesOf (AudioObjectId (firstClient + server.clientIndex()));
                for (const auto& c : now.clients)
                    if (c.pid == pid)
                        return bytesOf (AudioObjectId (firstClient + c.index));
                return bytesOf (noObject);
            }
            default: break;
        }
        std::vector<ListedDevice> listed;
        const auto defaultOutput = reportedDefaultOutput (now);
        // Tap sinks are left out of the list; the default output that stands in for one was worked
        // out above.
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
            // Sorted by id, which undoes the partition above: the order of this list does not
            // shift when another device becomes the default.
            std::sort (ids.begin(), ids.end());
            return bytesOfArray (ids);
        }
        return systemObjectValue (listed, address, qualifierSize, qualifier, status);
    }

    // Ranges of ids tell the kinds apart, so each block must stay within its bounds. Here
    // firstClient + 42 is the client the server numbers 42; once it has left the snapshot its
    // object is bad.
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
            // One uncorked stream is enough to count as running. This is noted before the sink is
            // looked up, so a stream whose sink is not listed still counts.
            playing = playing || ! input.corked;
            auto* sink = now.sinkByIndex (input.sink);
            if (sink == nullptr)
                continue;
            const auto name = taps.deviceBehind (sink->name); // what it plays reaches the tapped device
            // Corked streams add their device too, and two streams on one sink add it twice.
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
        // Channels count from 1, and a device has one stream in its direction, so its stream
        // starts at 1. streamFacts can set another start for an aggregate's stream.
        std::uint32_t terminal = 0, starting = 1;
        bool found = false;
        if (object >= firstAggregateStream)
            found = aggregates.streamFacts (object, now, channels, rate, terminal, starting);
        else
        {
            // Undoes the numbering in Selector::streams. For a sink with id 7 the offset is 7 * 2
            // + 1 = 15: 15 / 2 gives device 7, and the remainder 1 means output.
            const auto device = (object - firstDeviceStream) / 2;
            const auto isOutput = ((object - firstDeviceStream) % 2) == 1;
            for (const auto& [key, id] : deviceIds)
                if (id == device)
                {
                    // Cuts at the first colon only, so a name with colons of its own stays whole:
                    // "sink:a:b" gives "a:b".
                    const auto name = key.substr (key.find (':') + 1);
                    // The direction in the stream id must fit the kind of device. The input stream
                    // of a sink matches neither test and ends as a bad object.
                    if (isOutput && key.rfind ("sink:", 0) == 0)
                        if (const auto* sink = now.sink (name))
                            found = true, channels = sink->channels, rate = sink->rate, terminal = PulseTerminal::speaker;
                    if (! isOutput && key.rfind ("source:", 0) == 0)
                        if (const auto* source = now.source (name))
                            found = true, channels = source->channels, rate = source->rate, terminal = PulseTerminal::microphone;
                }
        }
        if (! found)
        {
            status = Status::badObject;
            return {};
        }
        switch (selector)
        {
            case Selector::streamVirtualFormat: return bytesOf (pulseFloatFormat (channels, rate));
            case Selector::streamTerminalType: return bytesOf (terminal);
            case Selector::streamStartingChannel: return bytesOf (starting);
            case Selector::latency:
            {
                // Measured while the aggregate's IO runs; not yet, or not a stream of ours: none.
                const auto frames = object >= firstAggregateStream ? aggregates.streamLatency (object) : 0u;
                if (frames > 0)
                    return bytesOf (frames);
                // The two refusals differ: an aggregate's stream has a latency that may be known
                // later, while a device's stream does not have this property here.
                status = object >= firstAggregateStream ? Status::unavailable : Status::unknownProperty;
                return {};
            }
            default: status = Status::unknownProperty; return {};
        }
    }

    if (object >= firstTap && object < firstDeviceStream)
        return taps.valueOf (object, now, selector, status);

    if (object >= firstAggregate && object < firstTap)
        return aggregates.valueOf (object, now, address, status);

    // A device: a sink or a source by its kept id.
    DeviceView device;
    // Every range above has returned by now, so what is left is a device id or an unknown one. Ids
    // are unique, so at most one key matches, and an id without a key ends as a bad object.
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
            // The name comes from the key, as the snapshot no longer has the device. Other
            // selectors fall through to the bad object below.
            if (selector == Selector::deviceUid)
                return bytesOfText (name);
        }
    }
    if (! found)
    {
        status = Status::badObject;
        return {};
    }
    // A device has channels and streams in one direction only. Asked in another scope, the two
    // selectors that check this give an empty value with an ok status, so a caller that adds up
    // channels gets none.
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
            // Two ids are set aside for each device although it uses one; the odd one is the
            // output. The stream branch above decodes this, so both must change together.
            return inOwnScope ? bytesOfArray (std::vector<AudioObjectId> { firstDeviceStream + object * 2 + (device.isSink ? 1 : 0) })
                              : std::vector<std::uint8_t> {};
        case Selector::preferredChannelLayout:
        {
            if (! device.isSink)
            {
                status = Status::unknownProperty;
                return {};
            }
            // Three leading words, the last being the count, then one label for each channel. Two
            // positions, "front-left" and "front-right", make five words with a count of 2.
            std::vector<std::uint32_t> words { ChannelLayoutBytes::useChannelDescriptions, 0u, std::uint32_t (device.positions.size()) };
            for (const auto& position : device.positions)
                words.push_back (labelForPosition (position));
            return bytesOfArray (words);
        }
        // A constant, there so that hasProperty finds these two selectors on a device.
        case Selector::processorOverload:
        case Selector::deviceHasChanged: return bytesOf (std::uint32_t (0));
        default: status = Status::unknownProperty; return {};
    }
}

// Does the whole lookup without a qualifier, so the answer is whether the property can be read
// now. The latency of an aggregate's stream is missing until its IO has measured one.
bool PulseDeviceProperties::hasProperty (AudioObjectId object, const PropertyAddress& address)
{
    std::uint32_t size = 0;
    return getPropertyDataSize (object, address, 0, nullptr, size) == Status::ok;
}

PropertyStatus PulseDeviceProperties::getPropertyDataSize (AudioObjectId object, const PropertyAddress& address,
                                                      std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& byteCount)
{
    const std::lock_guard lock (server.stateLock());
    PropertyStatus status = Status::ok;
    // Builds the whole value just to measure it. The lock is released on return, so the value may
    // have another size by the time getPropertyData builds it anew.
    const auto bytes = valueOf (object, address, qualifierSize, qualifier, status);
    byteCount = status == Status::ok ? std::uint32_t (bytes.size()) : 0;
    return status;
}

// `byteCount` is the room in `data` on entry and the bytes given on return. A value that doesn't
// fit is cut without an error: 12 bytes into room for 8 gives the first 8 and ok.
PropertyStatus PulseDeviceProperties::getPropertyData (AudioObjectId object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                                  const void* qualifier, std::uint32_t& byteCount, void* data)
{
    PropertyStatus status = Status::ok;
    const auto isDefaultOutput = object == systemObject
                              && (address.selector == Selector::defaultOutputDevice || address.selector == Selector::defaultSystemOutputDevice);
    bool inDoubt = false;
    // Takes the lock for one answer and lets go of it, so that the server can be asked afresh
    // below without the lock held.
    const auto answer = [&] {
        const std::lock_guard lock (server.stateLock());
        if (isDefaultOutput)
        {
            // The default is in doubt when the server names none it lists, or another than our
            // live muted tap's sink, which the tap made the default: ask the server on a
            // connection of its own (PulseServer::adoptDefaultSinkAfresh). Else, told a stale
            // answer for good, the host would find no output to play on, every start failing,
            // or stay on a fallback with the user's output back.
            const auto& now = server.snapshot();
            const auto* named = now.sink (now.defaultSink);
            // With no sinks listed at all there is nothing to doubt. A default that is listed is
            // doubted only if it is an ordinary sink while a muted tap lives.
            inDoubt = named == nullptr ? ! now.sinks.empty() : ! named->isTapSink && taps.hasMutedTap();
        }
        return valueOf (object, address, qualifierSize, qualifier, status);
    };
    auto bytes = answer();
    // Asks afresh at most once: the second answer is taken as it comes, even if it is in doubt
    // again.
    if (inDoubt && status == Status::ok && server.adoptDefaultSinkAfresh())
        bytes = answer();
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

PropertyStatus PulseDeviceProperties::setPropertyData (AudioObjectId object, const PropertyAddress& address, std::uint32_t byteCount,
                                                       const void* data)
{
    // Takes no lock here and checks nothing: the aggregates alone decide which objects and
    // selectors can be set.
    return aggregates.setPropertyData (object, address, byteCount, data);
}

PropertyStatus PulseDeviceProperties::addPropertyListener (AudioObjectId object, const PropertyAddress& address, PropertyListener listener,
                                                      void* clientValue)
{
    return listeners.add (object, address, listener, clientValue);
}

PropertyStatus PulseDeviceProperties::removePropertyListener (AudioObjectId object, const PropertyAddress& address,
                                                         PropertyListener listener, void* clientValue)
{
    return listeners.remove (object, address, listener, clientValue);
}

void PulseDeviceProperties::notifyChanges (const PulseSnapshot& before, const PulseSnapshot& after)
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
        // Held while all changes are gathered, so that the ids, the taps and the aggregates are
        // seen in one state.
        const std::lock_guard lock (server.stateLock());
        // Looks a key up in either snapshot; a device that isn't there gives Facts with `present`
        // false.
        const auto facts = [&] (const PulseSnapshot& s, const std::string& key) {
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
        // Goes through all ids ever given, so a device only in `before` shows as gone. One only in
        // `after` shows as new because its id was made just above.
        for (const auto& [key, id] : deviceIds)
        {
            const auto was = facts (before, key), is = facts (after, key);
            const auto scope = key.rfind ("sink:", 0) == 0 ? Scope::output : Scope::input;
            if (was.present != is.present)
            {
                listChanged = true;
                changes.push_back ({ id, { Selector::deviceIsAlive } });
            }
            // Compared only when the device is in both snapshots. A change from 44100 to 48000 is
            // told here; a device that appears at 48000 is told as alive, not as a change of rate.
            if (was.present && is.present && was.rate != is.rate)
                changes.push_back ({ id, { Selector::nominalSampleRate } });
            if (was.present && is.present && was.channels != is.channels)
                changes.push_back ({ id, { Selector::streamConfiguration, scope } });
        }
        // Told once, however many devices came or went.
        if (listChanged)
            changes.push_back ({ systemObject, { Selector::devices } });

        // The reported default output (what stands in for our tap sink) may move with the list.
        if (reportedDefaultOutput (before) != reportedDefaultOutput (after))
        {
            changes.push_back ({ systemObject, { Selector::defaultOutputDevice } });
            changes.push_back ({ systemObject, { Selector::defaultSystemOutputDevice } });
        }
        // No tap stands in for an input here, so comparing the names is enough.
        if (before.defaultSource != after.defaultSource)
            changes.push_back ({ systemObject, { Selector::defaultInputDevice } });

        // The lengths are compared first, and the loop runs only if they are equal, which keeps
        // the index within both lists. A stream that is corked or moved to another sink counts as
        // well, as it alters what a client answers about running and its output devices.
        bool clientsChanged = before.clients.size() != after.clients.size() || before.sinkInputs.size() != after.sinkInputs.size();
        for (std::size_t i = 0; ! clientsChanged && i < after.sinkInputs.size(); ++i)
            clientsChanged = before.sinkInputs[i].index != after.sinkInputs[i].index || before.sinkInputs[i].corked != after.sinkInputs[i].corked
                          || before.sinkInputs[i].sink != after.sinkInputs[i].sink;
        if (clientsChanged)
            changes.push_back ({ systemObject, { Selector::processObjects } });

        taps.addChanges (before, after, changes);
        aggregates.addChanges (before, after, changes);
    }
    // Outside the locked block, and working on copied ids and addresses, so the state lock is free
    // while the listeners are told.
    for (const auto& [object, address] : changes)
        listeners.notify (object, address);
}
} // namespace RezovErizo::Platform::Audio
