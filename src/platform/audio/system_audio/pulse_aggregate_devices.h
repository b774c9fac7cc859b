#pragma once

#include "platform/audio/property_listeners.h"
#include "platform/audio/system_audio/aggregate_devices.h"
#include "platform/audio/system_audio/pulse_snapshot.h"

#include <map>
#include <utility>
#include <vector>

namespace RezovErizo::Platform::Audio
{
class PulseServer;
class PulseProcessTaps;

/** One aggregate of the PulseAudio back end: its output sink, the separate input and the tap it
    reads, and the cycle its IO runs at. */
struct PulseAggregate
{
    AudioObjectId id = noObject;
    AggregateDescription description;
    std::string outputSink;
    std::string inputSource; // empty without a separate input
    AudioObjectId tap = noObject;
    double rate = 0.0;
    std::uint32_t bufferFrames = 512;
    bool streamFailed = false;
    std::string failure; // the server's words for the last attach or start that failed
};

/** What the aggregates need of the IO on them (PulseIoCallbacks). */
class PulseAggregateIo
{
public:
    virtual ~PulseAggregateIo() = default;
    /** Stops and forgets every IO proc on the device; not with the state lock held. */
    virtual void forgetProcsOn (AudioObjectId device) = 0;
    /** With the state lock held: whether an IO proc on the device runs. */
    virtual bool runsOn (AudioObjectId device) const = 0;
    /** With the state lock held: the frames a running aggregate's stream adds (0 the output's,
        1 the separate input's, 2 the tap's): what a frame of a record stream spends between its
        source and the IO cycle (the stream's latency and the FIFO), or what the output adds
        between the cycle and the sink's monitor (the playback stream's latency); 0 while the IO
        does not run. */
    virtual double latencyFrames (AudioObjectId device, int stream) const = 0;
};

/** The PulseAudio back end's aggregates: an output sink, with record streams on the tap and on
    a separate input source once its IO starts (PulseIoCallbacks). An aggregate is a device of
    the property layer; its rate and cycle can be set while its IO does not run.

    Threads: any thread. The server's state lock (PulseServer::stateLock) guards `aggregates` and
    `nextAggregate`; the calls marked "state lock held" are for the other parts of the layer,
    which read an aggregate while they hold it. Listeners are told on the notifier thread of
    `listeners`, never with the lock held. */
class PulseAggregateDevices final : public AggregateDevices
{
public:
    PulseAggregateDevices (PulseServer& server, const PulseProcessTaps& taps, PulseAggregateIo& io, PropertyListeners& listeners);

    PropertyStatus createAggregateDevice (const AggregateDescription& description, AudioObjectId& device) override;
    PropertyStatus destroyAggregateDevice (AudioObjectId device) override;
    /** Sets the rate or the cycle of an aggregate whose IO does not run, and tells its listeners. */
    PropertyStatus setPropertyData (AudioObjectId object, const PropertyAddress& address, std::uint32_t byteCount, const void* data);
    /** The server's words for the last attach or start on the device that failed. */
    std::string failureReason (AudioObjectId device) const;
    void noteFailure (AudioObjectId device, const std::string& failure);
    /** Server thread: one of its streams ended; the aggregate is dead. */
    void streamEnded (AudioObjectId device);
    std::vector<AudioObjectId> liveAggregates() const;

    // State lock held.
    const PulseAggregate* find (AudioObjectId device) const;
    bool alive (const PulseAggregate& aggregate) const;
    /** An aggregate object's property value. */
    std::vector<std::uint8_t> valueOf (AudioObjectId object, const PulseSnapshot& now, const PropertyAddress& address,
                                       PropertyStatus& status) const;
    /** An aggregate stream's channels, rate, terminal and first channel; false when there is no such stream. */
    bool streamFacts (AudioObjectId stream, const PulseSnapshot& now, int& channels, double& rate, std::uint32_t& terminal,
                      std::uint32_t& starting) const;
    /** An aggregate stream's latency in frames (PulseAggregateIo::latencyFrames). */
    std::uint32_t streamLatency (AudioObjectId stream) const;
    /** The aggregates whose parts came or went between two snapshots. */
    void addChanges (const PulseSnapshot& before, const PulseSnapshot& after,
                     std::vector<std::pair<AudioObjectId, PropertyAddress>>& changes) const;

private:
    PulseServer& server;
    const PulseProcessTaps& taps;
    PulseAggregateIo& io;
    PropertyListeners& listeners;
    std::map<AudioObjectId, PulseAggregate> aggregates;          // state lock
    AudioObjectId nextAggregate = PulseObjects::firstAggregate; // state lock
};
} // namespace RezovErizo::Platform::Audio
