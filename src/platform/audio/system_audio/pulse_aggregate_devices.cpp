/*
 * Keeps the records of the aggregate devices, each joining one output sink with an optional
 * separate source and an optional tap, and answers property reads and writes on them. Creation
 * checks the parts against the server's snapshot and stores their names or ids; later answers
 * about streams and liveness look the parts up again, so one that goes away shows as missing. The
 * records are guarded by the server's state lock: methods that change them take it, while the
 * lookups that return or read a record directly leave it to the caller. Listeners are notified
 * after the lock is released.
 */
#include "platform/audio/system_audio/pulse_aggregate_devices.h"

#include "platform/audio/property_values.h"
#include "platform/audio/system_audio/pulse_io_callbacks.h"
#include "platform/audio/system_audio/pulse_process_taps.h"
#include "platform/audio/system_audio/pulse_server.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace RezovErizo::Platform::Audio
{
using PulseObjects::firstAggregate;
using PulseObjects::firstAggregateStream;

PulseAggregateDevices::PulseAggregateDevices (PulseServer& s, const PulseProcessTaps& t, PulseAggregateIo& i, PropertyListeners& l)
    : server (s), taps (t), io (i), listeners (l)
{
}

// The parts are checked before an id is taken, so a refused description stores nothing, uses up no
// id and leaves device at noObject. The output's rate becomes the aggregate's; the input's and the
// tap's rates are not compared with it.
PropertyStatus PulseAggregateDevices::createAggregateDevice (const AggregateDescription& description, AudioObjectId& device)
{
    device = noObject;
    if (! server.isConnected())
        return Status::unavailable;
    const std::lock_guard lock (server.stateLock());
    const auto& snapshot = server.snapshot();
    const auto* output = snapshot.sink (description.mainSubDevice);
    if (output == nullptr || output->isTapSink)
        return Status::badObject;
    PulseAggregate aggregate;
    aggregate.description = description;
    aggregate.outputSink = output->name;
    aggregate.rate = output->rate;
    aggregate.bufferFrames = PulseIoCallbacks::startingCycleFrames;
    for (const auto& sub : description.subDevices)
    {
        // The main sub-device may be listed here too. It has already been found as a sink, and
        // without this skip it would be looked up as a source and the description refused.
        if (sub.uid == description.mainSubDevice)
            continue;
        const auto* input = snapshot.source (sub.uid);
        if (input == nullptr || input->isMonitor)
            return Status::badObject;
        aggregate.inputSource = input->name;
    }
    for (const auto& entry : description.taps)
    {
        const auto found = taps.findByUuid (entry.uid);
        if (found == noObject)
            return Status::badObject;
        aggregate.tap = found;
    }
    aggregate.id = nextAggregate++;
    device = aggregate.id;
    aggregates[aggregate.id] = std::move (aggregate);
    return Status::ok;
}

// Works in three steps, with the lock released while the procs are forgotten. The record stays in
// the map until that call returns, so a noteFailure or streamEnded arriving meanwhile still finds
// it.
PropertyStatus PulseAggregateDevices::destroyAggregateDevice (AudioObjectId device)
{
    {
        const std::lock_guard lock (server.stateLock());
        if (aggregates.count (device) == 0)
            return Status::badObject;
    }
    io.forgetProcsOn (device);
    {
        const std::lock_guard lock (server.stateLock());
        aggregates.erase (device);
    }
    // The record is already erased here, so a listener that reads the property back through
    // valueOf gets badObject, not a value of 0.
    listeners.notify (device, { Selector::deviceIsAlive });
    return Status::ok;
}

std::string PulseAggregateDevices::failureReason (AudioObjectId device) const
{
    const std::lock_guard lock (server.stateLock());
    const auto found = aggregates.find (device);
    return found != aggregates.end() ? found->second.failure : std::string();
}

void PulseAggregateDevices::noteFailure (AudioObjectId device, const std::string& failure)
{
    const std::lock_guard lock (server.stateLock());
    // Looks the record up instead of indexing the map, which would create an empty aggregate for a
    // device that has just been destroyed.
    if (const auto found = aggregates.find (device); found != aggregates.end())
        found->second.failure = failure;
}

// The flag makes alive answer false even while the server still lists the sink, the source and the
// tap. The notice is sent for an unknown device as well.
void PulseAggregateDevices::streamEnded (AudioObjectId device)
{
    {
        const std::lock_guard lock (server.stateLock());
        if (const auto a = aggregates.find (device); a != aggregates.end())
            a->second.streamFailed = true;
    }
    listeners.notify (device, { Selector::deviceIsAlive });
}

std::vector<AudioObjectId> PulseAggregateDevices::liveAggregates() const
{
    const std::lock_guard lock (server.stateLock());
    std::vector<AudioObjectId> ids;
    for (const auto& [id, aggregate] : aggregates)
        ids.push_back (id);
    return ids;
}

// Takes no lock and returns a pointer into the map, so the caller must hold the state lock for as
// long as it uses the result: destroyAggregateDevice erases the record under that lock.
const PulseAggregate* PulseAggregateDevices::find (AudioObjectId device) const
{
    const auto found = aggregates.find (device);
    return found != aggregates.end() ? &found->second : nullptr;
}

// Needs the connection, unfailed streams and each part the aggregate was created with. An input or
// tap it never had is not missed. The caller holds the state lock.
bool PulseAggregateDevices::alive (const PulseAggregate& aggregate) const
{
    const auto& snapshot = server.snapshot();
    if (! server.isConnected() || aggregate.streamFailed || snapshot.sink (aggregate.outputSink) == nullptr)
        return false;
    if (! aggregate.inputSource.empty() && snapshot.source (aggregate.inputSource) == nullptr)
        return false;
    if (aggregate.tap != noObject)
    {
        const auto* tap = taps.find (aggregate.tap);
        if (tap == nullptr || snapshot.source (tap->source) == nullptr)
            return false;
    }
    return true;
}

// Nothing can be written while IO runs on the device, and that test comes before the selector's,
// so even an unsupported property then gives unavailable. A known selector with the wrong byte
// count falls through to unknownProperty.
PropertyStatus PulseAggregateDevices::setPropertyData (AudioObjectId object, const PropertyAddress& address, std::uint32_t byteCount,
                                                       const void* data)
{
    {
        const std::lock_guard lock (server.stateLock());
        const auto a = aggregates.find (object);
        if (a == aggregates.end() || data == nullptr)
            return Status::unknownProperty;
        if (io.runsOn (object))
            return Status::unavailable; // the streams run at their rate until stopped
        if (address.selector == Selector::nominalSampleRate && byteCount == sizeof (double))
        {
            double rate = 0.0;
            std::memcpy (&rate, data, sizeof rate);
            // Written as a negated range so that NaN, which fails both comparisons, is refused
            // too. The limits match those valueOf reports as available.
            if (! (rate >= 8000.0 && rate <= 384000.0))
                return Status::unavailable;
            a->second.rate = rate;
        }
        else if (address.selector == Selector::bufferFrameSize && byteCount == sizeof (std::uint32_t))
        {
            std::uint32_t frames = 0;
            std::memcpy (&frames, data, sizeof frames);
            // Both limits are allowed and so is any count between them, not only powers of two:
            // 100 passes, 63 does not.
            if (frames < 64 || frames > 8192)
                return Status::unavailable;
            a->second.bufferFrames = frames;
        }
        else
            return Status::unknownProperty;
    }
    // Sent after every accepted write, even one that repeats the current value.
    listeners.notify (object, { address.selector });
    return Status::ok;
}

// Writes status only on failure, so the caller must set it to ok beforehand. The parts are looked
// up in the snapshot passed in, whereas alive reads the server's own.
std::vector<std::uint8_t> PulseAggregateDevices::valueOf (AudioObjectId object, const PulseSnapshot& now, const PropertyAddress& address,
                                                          PropertyStatus& status) const
{
    const auto selector = address.selector;
    const auto a = aggregates.find (object);
    if (a == aggregates.end())
    {
        status = Status::badObject;
        return {};
    }
    const auto& aggregate = a->second;
    const auto isAlive = alive (aggregate);
    const auto* output = now.sink (aggregate.outputSink);
    const auto* input = now.source (aggregate.inputSource);
    const auto* tap = taps.find (aggregate.tap);
    const auto* tapSource = tap != nullptr ? now.source (tap->source) : nullptr;
    const auto streamsOf = [&] (Scope scope) {
        std::vector<AudioObjectId> ids;
        // Each aggregate owns a block of four stream ids, and a stream's place in it does not
        // depend on which others exist. For the aggregate at offset 2 the output is at offset 8,
        // the input at 9 and the tap at 10, even with no separate input. streamFacts and
        // streamLatency undo this sum, so the three must change together.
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
        case Selector::deviceIsAlive: return bytesOf (std::uint32_t (isAlive ? 1 : 0));
        case Selector::hogMode: return bytesOf (std::int32_t (-1));
        case Selector::nominalSampleRate: return bytesOf (aggregate.rate);
        case Selector::availableNominalSampleRates: return bytesOfRanges ({ { 8000.0, 384000.0 } });
        case Selector::bufferFrameSizeRange: return bytesOfRanges ({ { 64.0, 8192.0 } });
        case Selector::bufferFrameSize: return bytesOf (aggregate.bufferFrames);
        case Selector::streams: return bytesOfArray (streamsOf (address.scope));
        case Selector::streamConfiguration:
        {
            // One count per stream, in the order streamsOf lists them: a stereo input with a mono
            // tap gives 2, 1 in the input scope.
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
                // Each uid ends in a zero byte, with no further terminator after the last: "a" and
                // "bc" give five bytes. No sub-devices give an empty value.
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

// Splits the stream id back into aggregate and index: offset 9 gives aggregate offset 2, index 1.
// Returns false for an unknown aggregate, a part not in the snapshot, or index 3. The rate may be
// written even then, and starting is written for the tap alone, so the caller must give it a value
// first.
bool PulseAggregateDevices::streamFacts (AudioObjectId object, const PulseSnapshot& now, int& channels, double& rate,
                                         std::uint32_t& terminal, std::uint32_t& starting) const
{
    const auto aggregateId = firstAggregate + (object - firstAggregateStream) / 4;
    const auto index = int ((object - firstAggregateStream) % 4);
    const auto a = aggregates.find (aggregateId);
    if (a == aggregates.end())
        return false;
    const auto& aggregate = a->second;
    rate = aggregate.rate;
    const auto* input = now.source (aggregate.inputSource);
    const auto* tap = taps.find (aggregate.tap);
    const auto* tapSource = tap != nullptr ? now.source (tap->source) : nullptr;
    const auto* output = now.sink (aggregate.outputSink);
    // Index 0: the output stream; 1: the separate input's; 2: the tap's.
    if (index == 0 && output != nullptr)
        return channels = output->channels, terminal = PulseTerminal::speaker, true;
    if (index == 1 && input != nullptr)
        return channels = input->channels, terminal = PulseTerminal::microphone, true;
    // The tap's channels are numbered from 1 after the separate input's: behind a stereo input
    // they start at 3, without an input at 1.
    if (index == 2 && tapSource != nullptr)
        return channels = tapSource->channels, terminal = 0, starting = std::uint32_t (1 + (input != nullptr ? input->channels : 0)), true;
    return false;
}

std::uint32_t PulseAggregateDevices::streamLatency (AudioObjectId stream) const
{
    const auto aggregateId = firstAggregate + (stream - firstAggregateStream) / 4;
    const auto index = int ((stream - firstAggregateStream) % 4);
    // Clamped before the conversion, since a negative figure would become a huge unsigned one.
    // Rounds to the nearest frame, halves upward: 12.5 gives 13.
    return std::uint32_t (std::lround (std::max (0.0, io.latencyFrames (aggregateId, index))));
}

// Appends to changes and notifies nobody itself. It compares the parts alone; failed streams are
// told by streamEnded.
void PulseAggregateDevices::addChanges (const PulseSnapshot& before, const PulseSnapshot& after,
                                        std::vector<std::pair<AudioObjectId, PropertyAddress>>& changes) const
{
    for (const auto& entry : aggregates)
    {
        const auto id = entry.first;
        const auto& aggregate = entry.second;
        // Whether it is alive now is read from the new snapshot; tell of every change of a part.
        const auto partGone = [&] (const PulseSnapshot& s) {
            const auto* tap = taps.find (aggregate.tap);
            return s.sink (aggregate.outputSink) == nullptr || (! aggregate.inputSource.empty() && s.source (aggregate.inputSource) == nullptr)
                || (tap != nullptr && s.source (tap->source) == nullptr);
        };
        // Only a crossing between complete and incomplete is told. If the source was already gone
        // and the sink now goes too, both sides are true and nothing is added.
        if (partGone (before) != partGone (after))
            changes.push_back ({ id, { Selector::deviceIsAlive } });
    }
}
} // namespace RezovErizo::Platform::Audio
