#pragma once

#include "platform/audio/property_listeners.h"
#include "platform/audio/system_audio/io_callbacks.h"
#include "platform/audio/system_audio/pulse_aggregate_devices.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct pa_stream;
struct pa_mainloop_api;
struct pa_time_event;
struct timeval;

namespace RezovErizo::Platform::Audio
{
class PulseServer;
class PulseProcessTaps;
struct PulseCapture;
struct PulseStreams;
class PipeWireIoStreams;

/** The PulseAudio back end's IO callbacks on its aggregates: a started IO proc is a playback
    stream on the aggregate's output sink whose write requests run the IO callback, fed by record
    streams on the tap and on a separate input, each read at the playback stream's pace through a
    FIFO reader: a plain copy for the tap when its sink runs on the output's clock (the server's
    timer paces both), else the drift-correcting resampler steered by the writer's measured rate.
    Attaching to an aggregate with a tap connects a record stream on the tap once, which settles
    whether this process may read it; no device is ever held exclusively. On pipewire-pulse, an
    aggregate with a tap and no separate input runs instead as native PipeWire streams in the
    graph's own cycle (PipeWireIoStreams) when this process reaches the same PipeWire natively;
    everything else stays on the server's protocol.

    Threads: every call from any thread but the server thread. The server's state lock
    (PulseServer::stateLock) guards `procs` and `nextProc`; a started proc's streams
    (PulseStreams) belong to the server thread, whose stream callbacks run with the main loop's
    lock held: start hands them over under that lock, stop takes it, so no callback runs while
    the streams go. A proc's native streams (PipeWireIoStreams) are started and stopped with
    neither lock held; their loop thread, when they end, waits for a fresh listing of the server
    (PulseServer::syncRefresh, which takes the main loop's lock) and takes the state lock to mark
    the aggregate dead, so nothing that holds either lock may wait for that thread. The callbacks only feed the FIFOs, run the IO callback, note the streams'
    latencies and count the breaks in the sound with their lengths (atomics that property reads
    and ioReport take under the state lock) and raise the proc's overload signal, which the
    listeners' own thread tells on (PropertyListeners::Signal); they never lock, allocate or wait
    for another thread there. */
class PulseIoCallbacks final : public IoCallbacks, public PulseAggregateIo
{
public:
    PulseIoCallbacks (PulseServer& server, PulseAggregateDevices& aggregates, const PulseProcessTaps& taps, PropertyListeners& listeners);
    ~PulseIoCallbacks() override;

    /** The cycle an aggregate starts with (see the playback's target in the source). */
    static constexpr std::uint32_t startingCycleFrames = 256;

    PropertyStatus createIoProc (AudioObjectId device, IoProc proc, void* client, IoProcId& id) override;
    PropertyStatus destroyIoProc (AudioObjectId device, IoProcId id) override;
    PropertyStatus startDevice (AudioObjectId device, IoProcId id) override;
    PropertyStatus stopDevice (AudioObjectId device, IoProcId id) override;
    PropertyStatus setStreamUsage (AudioObjectId device, IoProcId id, Scope scope, const std::vector<std::uint32_t>& on) override;
    PropertyStatus streamUsage (AudioObjectId device, IoProcId id, Scope scope, std::vector<std::uint32_t>& on) override;
    std::string failureReason (AudioObjectId device) const override;
    bool ioReport (AudioObjectId device, IoProcId id, IoReport& report) const override;

    // PulseAggregateIo
    void forgetProcsOn (AudioObjectId device) override;
    bool runsOn (AudioObjectId device) const override;
    double latencyFrames (AudioObjectId device, int stream) const override;

    /** The ids of the started procs. */
    std::vector<IoProcId> startedProcs() const;

private:
    struct Proc
    {
        // The device's processorOverload, raised by the streams' callbacks (first: it goes last).
        PropertyListeners::SignalHandle overload;
        AudioObjectId device = noObject;
        IoProc proc = nullptr;
        void* client = nullptr;
        std::vector<std::uint32_t> usage[3];
        std::unique_ptr<PulseStreams> streams;     // while started on the server's protocol
        std::unique_ptr<PipeWireIoStreams> native; // while started as native PipeWire streams
        bool started() const { return streams != nullptr || native != nullptr; }
    };

    /** With the state lock held: the proc startDevice is to start, or null with its answer
        (badObject: no such proc on that device; ok: it runs already). */
    Proc* procToStart (AudioObjectId device, IoProcId id, PropertyStatus& answer);

    /** The native streams of a started proc on pipewire-pulse; null when the aggregate runs on
        the server's protocol (then `status` is ok) or they failed to start (then it is not). */
    std::unique_ptr<PipeWireIoStreams> startNative (IoProcId id, PropertyStatus& status);

    PropertyStatus checkTapReadable (const std::string& source, double rate, int channels, const std::vector<std::string>& positions,
                                     std::string& failure);
    static void playbackWritable (pa_stream* stream, std::size_t bytes, void* proc);
    static void recordReadable (pa_stream* stream, std::size_t bytes, void* capture);
    static void streamState (pa_stream* stream, void* proc);
    static void playbackUnderflow (pa_stream* stream, void* proc);
    static void playbackStarted (pa_stream* stream, void* proc);
    static void playbackTiming (pa_stream* stream, int success, void* proc);
    static void recordTiming (pa_stream* stream, int success, void* capture);
    static void watchFired (pa_mainloop_api* api, pa_time_event* event, const struct timeval* due, void* proc);
    void stopStreams (PulseStreams& streams);

    PulseServer& server;
    PulseAggregateDevices& aggregates;
    const PulseProcessTaps& taps;
    PropertyListeners& listeners;
    std::map<IoProcId, Proc> procs; // state lock
    IoProcId nextProc = 1;          // state lock
    // Whether streams that settled below their start met a dropout there: this machine does
    // not hold the smaller buffers, and no streams started later settle (StreamSlack's floor).
    // The main loop's lock: its callbacks set it, the starts read it.
    bool settledDroppedOut = false;
};
} // namespace RezovErizo::Platform::Audio
