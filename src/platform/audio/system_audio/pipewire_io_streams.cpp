#include "platform/audio/system_audio/pipewire_io_streams.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <time.h>

#include <unistd.h>

namespace RezovErizo::Platform::Audio
{
namespace
{
/** The graph's channel position of a PulseAudio position name; AUX channels past the known ones. */
std::uint32_t positionOf (const std::string& name, int index)
{
    static const std::map<std::string, std::uint32_t> positions {
        { "mono", SPA_AUDIO_CHANNEL_MONO },
        { "front-left", SPA_AUDIO_CHANNEL_FL },
        { "left", SPA_AUDIO_CHANNEL_FL },
        { "front-right", SPA_AUDIO_CHANNEL_FR },
        { "right", SPA_AUDIO_CHANNEL_FR },
        { "front-center", SPA_AUDIO_CHANNEL_FC },
        { "center", SPA_AUDIO_CHANNEL_FC },
        { "lfe", SPA_AUDIO_CHANNEL_LFE },
        { "subwoofer", SPA_AUDIO_CHANNEL_LFE },
        { "rear-left", SPA_AUDIO_CHANNEL_RL },
        { "rear-right", SPA_AUDIO_CHANNEL_RR },
        { "rear-center", SPA_AUDIO_CHANNEL_RC },
        { "side-left", SPA_AUDIO_CHANNEL_SL },
        { "side-right", SPA_AUDIO_CHANNEL_SR },
        { "front-left-of-center", SPA_AUDIO_CHANNEL_FLC },
        { "front-right-of-center", SPA_AUDIO_CHANNEL_FRC },
        { "top-center", SPA_AUDIO_CHANNEL_TC },
        { "top-front-left", SPA_AUDIO_CHANNEL_TFL },
        { "top-front-right", SPA_AUDIO_CHANNEL_TFR },
        { "top-front-center", SPA_AUDIO_CHANNEL_TFC },
        { "top-rear-left", SPA_AUDIO_CHANNEL_TRL },
        { "top-rear-right", SPA_AUDIO_CHANNEL_TRR },
        { "top-rear-center", SPA_AUDIO_CHANNEL_TRC },
    };
    if (const auto found = positions.find (name); found != positions.end())
        return found->second;
    if (name.rfind ("aux", 0) == 0)
        return SPA_AUDIO_CHANNEL_AUX0 + std::uint32_t (std::strtoul (name.c_str() + 3, nullptr, 10));
    return SPA_AUDIO_CHANNEL_AUX0 + std::uint32_t (index);
}

/** The format both streams take: 32-bit float, interleaved, at the aggregate's rate and channel positions. */
const spa_pod* formatOf (spa_pod_builder& builder, double rate, int channels, const std::vector<std::string>& names)
{
    spa_audio_info_raw info {};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = std::uint32_t (rate);
    info.channels = std::uint32_t (std::min (channels, int (SPA_AUDIO_MAX_CHANNELS)));
    for (std::uint32_t c = 0; c < info.channels; ++c)
        info.position[c] = positionOf (c < names.size() ? names[c] : std::string(), int (c));
    return spa_format_audio_raw_build (&builder, SPA_PARAM_EnumFormat, &info);
}

// How often the loop reads the streams' timing and tells the dropouts, and the weight with which
// a new figure moves the latency shown.
constexpr long timingPeriodNs = 250'000'000;
constexpr double timingWeight = 0.25;

void smoothInto (std::atomic<double>& figure, double value)
{
    const auto old = figure.load (std::memory_order_relaxed);
    figure.store (old == 0.0 ? value : old + timingWeight * (value - old), std::memory_order_relaxed);
}

/** A stream's delay to or from its device, in frames at the rate; negative when it has none yet. */
double delayFrames (pw_stream* stream, double rate)
{
    pw_time time {};
    if (stream == nullptr || pw_stream_get_time_n (stream, &time, sizeof time) < 0 || time.rate.denom == 0)
        return -1.0;
    return std::max (0.0, double (time.delay) * double (time.rate.num) / double (time.rate.denom) * rate) + double (time.buffered);
}
} // namespace

struct PipeWireIoStreams::Listeners
{
    spa_hook core {}, registry {}, capture {}, playback {};
    pw_core_events coreEvents {};
    pw_registry_events registryEvents {};
    pw_stream_events captureEvents {}, playbackEvents {};
};

std::unique_ptr<PipeWireIoStreams> PipeWireIoStreams::start (Setup setup, Outcome& outcome, std::string& failure)
{
    static std::once_flag initialised;
    std::call_once (initialised, [] { pw_init (nullptr, nullptr); });
    std::unique_ptr<PipeWireIoStreams> streams (new PipeWireIoStreams());
    auto& s = *streams;
    s.setup = std::move (setup);
    const auto tapFrames = std::size_t (maxFrames) * std::size_t (std::max (1, s.setup.tapChannels));
    s.tapData.assign (tapFrames, 0.0f);
    s.silence.assign (tapFrames, 0.0f);
    s.inputBuffer.channels = std::uint32_t (s.setup.tapChannels);
    s.outputBuffer.channels = std::uint32_t (s.setup.outputChannels);
    s.inputList = { 1, &s.inputBuffer };
    s.outputList = { 1, &s.outputBuffer };
    outcome = Outcome::failed;
    if (! s.connect (failure, outcome))
    {
        s.stop();
        return nullptr;
    }
    outcome = Outcome::started;
    return streams;
}

bool PipeWireIoStreams::connect (std::string& failure, Outcome& outcome)
{
    listeners = std::make_unique<Listeners>();
    auto& l = *listeners;
    loop = pw_thread_loop_new ("Tessaly PipeWire", nullptr);
    if (loop == nullptr)
    {
        outcome = Outcome::notNative;
        return false;
    }
    context = pw_context_new (pw_thread_loop_get_loop (loop), pw_properties_new (PW_KEY_APP_NAME, "Tessaly Desktop", nullptr), 0);
    if (context == nullptr || pw_thread_loop_start (loop) < 0)
    {
        outcome = Outcome::notNative;
        return false;
    }
    pw_thread_loop_lock (loop);
    // The instance the environment names (PIPEWIRE_REMOTE, else the runtime folder's socket).
    core = pw_context_connect (context, nullptr, 0);
    if (core == nullptr)
    {
        pw_thread_loop_unlock (loop);
        outcome = Outcome::notNative;
        return false;
    }
    l.coreEvents.version = PW_VERSION_CORE_EVENTS;
    l.coreEvents.done = [] (void* data, std::uint32_t id, int seq) {
        auto& self = *static_cast<PipeWireIoStreams*> (data);
        if (id == PW_ID_CORE && seq == self.pendingSync)
        {
            self.synced = true;
            pw_thread_loop_signal (self.loop, false);
        }
    };
    l.coreEvents.error = [] (void* data, std::uint32_t id, int, int res, const char* message) {
        auto& self = *static_cast<PipeWireIoStreams*> (data);
        // Once running, only the connection's loss (-EPIPE: the daemon went) ends the streams;
        // the daemon also answers late requests about objects that went (a link, a port) with
        // errors that change nothing here.
        if (id != PW_ID_CORE || (self.running.load() && res != -EPIPE))
            return;
        self.coreError = message != nullptr ? message : spa_strerror (res);
        self.fail();
        pw_thread_loop_signal (self.loop, false);
    };
    pw_core_add_listener (core, &l.core, &l.coreEvents, this);
    registry = pw_core_get_registry (core, PW_VERSION_REGISTRY, 0);
    l.registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    l.registryEvents.global = [] (void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
        auto& self = *static_cast<PipeWireIoStreams*> (data);
        if (type == nullptr || std::strcmp (type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr)
            return;
        if (const auto* name = spa_dict_lookup (props, PW_KEY_NODE_NAME); name != nullptr)
        {
            if (self.setup.tapNode == name)
                self.tapNodeId = id;
            if (self.setup.outputSink == name)
                self.outputNodeId = id;
        }
    };
    l.registryEvents.global_remove = [] (void* data, std::uint32_t id) {
        auto& self = *static_cast<PipeWireIoStreams*> (data);
        // The tap's node or the output's went (its device or its null sink was removed).
        if (id == self.tapNodeId || id == self.outputNodeId)
        {
            self.coreError = "the node " + std::string (id == self.tapNodeId ? self.setup.tapNode : self.setup.outputSink) + " went";
            self.fail();
            pw_thread_loop_signal (self.loop, false);
        }
    };
    pw_registry_add_listener (registry, &l.registry, &l.registryEvents, this);
    pendingSync = pw_core_sync (core, PW_ID_CORE, 0);
    while (! synced && coreError.empty())
        if (pw_thread_loop_timed_wait (loop, 10) != 0)
            break;
    if (! synced || tapNodeId == 0xffffffffu || outputNodeId == 0xffffffffu)
    {
        // Another instance than the server's, or one that does not answer.
        pw_thread_loop_unlock (loop);
        outcome = Outcome::notNative;
        return false;
    }
    const auto ok = connectStreams (failure);
    if (ok)
    {
        timer = pw_loop_add_timer (
            pw_thread_loop_get_loop (loop), [] (void* data, std::uint64_t) { static_cast<PipeWireIoStreams*> (data)->updateTiming(); },
            this);
        timespec period { 0, timingPeriodNs };
        pw_loop_update_timer (pw_thread_loop_get_loop (loop), timer, &period, &period, false);
        running = true;
    }
    pw_thread_loop_unlock (loop);
    outcome = ok ? Outcome::started : Outcome::failed;
    return ok;
}

bool PipeWireIoStreams::connectStreams (std::string& failure)
{
    auto& l = *listeners;
    const auto latency = std::to_string (setup.frames) + "/" + std::to_string (int (setup.rate));
    // Both streams in one node group, so that one driver runs them in the same cycle.
    const auto group = "tessaly-desktop-" + std::to_string (::getpid()) + "-" + std::to_string (setup.device);
    auto* captureProps = pw_properties_new (PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_NAME,
                                            "Tessaly Desktop system audio", PW_KEY_NODE_NAME, "tessaly-desktop-system-audio",
                                            PW_KEY_NODE_DESCRIPTION, "Tessaly Desktop system audio", PW_KEY_TARGET_OBJECT,
                                            setup.tapNode.c_str(), PW_KEY_STREAM_CAPTURE_SINK, setup.tapIsMonitor ? "true" : "false",
                                            PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_GROUP, group.c_str(),
                                            PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    auto* playbackProps = pw_properties_new (PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_NAME,
                                             "Tessaly Desktop", PW_KEY_NODE_NAME, "tessaly-desktop", PW_KEY_NODE_DESCRIPTION,
                                             "Tessaly Desktop", PW_KEY_TARGET_OBJECT, setup.outputSink.c_str(), PW_KEY_NODE_LATENCY,
                                             latency.c_str(), PW_KEY_NODE_GROUP, group.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true",
                                             nullptr);
    capture = pw_stream_new (core, "Tessaly Desktop system audio", captureProps);
    playback = pw_stream_new (core, "Tessaly Desktop", playbackProps);
    if (capture == nullptr || playback == nullptr)
    {
        failure = "PipeWire refused the streams of the tap and the output";
        return false;
    }
    const auto stateChanged = [] (void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto& self = *static_cast<PipeWireIoStreams*> (data);
        if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && ! self.stopping))
        {
            if (self.coreError.empty())
                self.coreError = error != nullptr ? error : "a stream was disconnected";
            self.fail();
        }
        pw_thread_loop_signal (self.loop, false);
    };
    l.captureEvents.version = PW_VERSION_STREAM_EVENTS;
    l.captureEvents.state_changed = stateChanged;
    l.captureEvents.process = &captureProcess;
    l.playbackEvents.version = PW_VERSION_STREAM_EVENTS;
    l.playbackEvents.state_changed = stateChanged;
    l.playbackEvents.process = &playbackProcess;
    pw_stream_add_listener (capture, &l.capture, &l.captureEvents, this);
    pw_stream_add_listener (playback, &l.playback, &l.playbackEvents, this);

    std::uint8_t buffer[2048];
    spa_pod_builder builder {};
    spa_pod_builder_init (&builder, buffer, sizeof buffer);
    const spa_pod* captureFormat[] = { formatOf (builder, setup.rate, setup.tapChannels, setup.tapPositions) };
    const spa_pod* playbackFormat[] = { formatOf (builder, setup.rate, setup.outputChannels, setup.outputPositions) };
    const auto flags = pw_stream_flags (PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS
                                        | PW_STREAM_FLAG_DONT_RECONNECT);
    // The playback first: the capture's first cycles find it there to trigger.
    if (pw_stream_connect (playback, PW_DIRECTION_OUTPUT, PW_ID_ANY, pw_stream_flags (flags | PW_STREAM_FLAG_TRIGGER), playbackFormat, 1) < 0
        || pw_stream_connect (capture, PW_DIRECTION_INPUT, PW_ID_ANY, flags, captureFormat, 1) < 0)
    {
        failure = "PipeWire refused to connect the streams of the tap and the output";
        return false;
    }
    // Until both run (or wait for their graph to start), or one failed.
    for (;;)
    {
        if (! coreError.empty() || failed.load())
        {
            failure = "PipeWire ended the streams to " + setup.outputSink + " and on " + setup.tapNode + " (" + coreError + ")";
            return false;
        }
        const auto captureState = pw_stream_get_state (capture, nullptr);
        const auto playbackState = pw_stream_get_state (playback, nullptr);
        if (captureState >= PW_STREAM_STATE_PAUSED && playbackState >= PW_STREAM_STATE_PAUSED)
            return true;
        if (pw_thread_loop_timed_wait (loop, 30) != 0)
        {
            failure = "PipeWire did not connect the streams to " + setup.outputSink + " and on " + setup.tapNode;
            return false;
        }
    }
}

void PipeWireIoStreams::fail()
{
    // Loop thread, its lock held. Before the start returns, the start itself tells the failure.
    failed = true;
    if (endedTold || stopping || ! running.load())
        return;
    endedTold = true;
    if (setup.ended)
        setup.ended();
}

void PipeWireIoStreams::updateTiming()
{
    if (stopping)
        return;
    const auto frames = double (cycleFrames.load (std::memory_order_relaxed));
    if (const auto delay = delayFrames (capture, setup.rate); delay >= 0.0)
        smoothInto (tapLatency, delay);
    // The cycle the output's sink takes what was played in, beside the playback's own delay.
    if (const auto delay = delayFrames (playback, setup.rate); delay >= 0.0 && frames > 0.0)
        smoothInto (outputLatency, delay + frames);
    if (const auto dropouts = dropoutCount.load(); dropouts != dropoutsTold)
    {
        dropoutsTold = dropouts;
        if (setup.overloaded && ! failed.load())
            setup.overloaded();
    }
}

double PipeWireIoStreams::latencyFrames (int stream) const
{
    if (stream == 0)
        return outputLatency.load (std::memory_order_relaxed);
    if (stream == 2)
        return tapLatency.load (std::memory_order_relaxed);
    return 0.0;
}

void PipeWireIoStreams::captureProcess (void* data)
{
    // Data thread: the tap's buffer of this cycle is there; the playback runs now, in this cycle.
    auto& self = *static_cast<PipeWireIoStreams*> (data);
    if (self.stopped.load (std::memory_order_acquire))
        return;
    // A cycle that comes more than two cycles after its time left a gap at the output's device
    // (the graph was held up: a machine too busy, or the daemon stopped); a driver that catches
    // up runs the cycles it missed at once, so the graph's own clock does not show it.
    timespec clock {};
    ::clock_gettime (CLOCK_MONOTONIC, &clock);
    const auto now = std::int64_t (clock.tv_sec) * 1'000'000'000 + clock.tv_nsec;
    const auto lastFrames = self.cycleFrames.load (std::memory_order_relaxed);
    if (self.lastCycleNs != 0 && lastFrames > 0 && self.setup.rate > 0.0
        && double (now - self.lastCycleNs) > 3.0 * double (lastFrames) * 1e9 / self.setup.rate)
        self.dropoutCount.fetch_add (1, std::memory_order_relaxed);
    self.lastCycleNs = now;
    if (pw_stream_trigger_process (self.playback) < 0)
    {
        // The playback is not ready yet (or any more): what the tap gave is passed over.
        while (auto* b = pw_stream_dequeue_buffer (self.capture))
            pw_stream_queue_buffer (self.capture, b);
        if (self.cycleCount.load (std::memory_order_relaxed) > 0)
            self.dropoutCount.fetch_add (1, std::memory_order_relaxed);
    }
}

void PipeWireIoStreams::playbackProcess (void* data)
{
    // Data thread, triggered from the capture's process.
    auto& self = *static_cast<PipeWireIoStreams*> (data);
    // Stopping: the capture may be gone already (stop sets the flag before it destroys it).
    if (self.stopped.load (std::memory_order_acquire))
        return;
    pw_buffer* in = nullptr;
    while (auto* b = pw_stream_dequeue_buffer (self.capture))
    {
        if (in != nullptr)
            pw_stream_queue_buffer (self.capture, in);
        in = b;
    }
    auto* out = pw_stream_dequeue_buffer (self.playback);
    const auto played = self.cycleCount.load (std::memory_order_relaxed) > 0;
    if (out == nullptr || out->buffer->n_datas < 1 || out->buffer->datas[0].data == nullptr)
    {
        // Nothing to play into this cycle: the output hears a gap.
        if (in != nullptr)
            pw_stream_queue_buffer (self.capture, in);
        if (out != nullptr)
            pw_stream_queue_buffer (self.playback, out);
        if (played)
            self.dropoutCount.fetch_add (1, std::memory_order_relaxed);
        return;
    }
    auto& target = out->buffer->datas[0];
    const auto outStride = std::uint32_t (self.setup.outputChannels) * 4u;
    const auto inChannels = std::uint32_t (self.setup.tapChannels);
    const auto inStride = inChannels * 4u;
    std::uint32_t frames = 0;
    const float* source = nullptr;
    std::uint32_t available = 0;
    if (in != nullptr && in->buffer->n_datas > 0 && in->buffer->datas[0].data != nullptr && in->buffer->datas[0].chunk != nullptr)
    {
        const auto& d = in->buffer->datas[0];
        const auto offset = std::min (d.chunk->offset, d.maxsize);
        available = std::min (d.chunk->size, d.maxsize - offset) / std::max (1u, inStride);
        source = reinterpret_cast<const float*> (static_cast<const std::uint8_t*> (d.data) + offset);
    }
    frames = out->requested > 0 ? std::uint32_t (out->requested) : (available > 0 ? available : std::uint32_t (self.setup.frames));
    frames = std::min ({ frames, std::uint32_t (maxFrames), target.maxsize / std::max (1u, outStride) });
    // The tap's frames of the cycle; a cycle with fewer (or none) carries silence for the rest.
    if (! self.setup.readTap)
        self.inputBuffer.data = self.silence.data();
    else if (available >= frames && source != nullptr)
        self.inputBuffer.data = const_cast<float*> (source);
    else
    {
        const auto have = std::size_t (source != nullptr ? available : 0u) * inChannels;
        if (have > 0)
            std::memcpy (self.tapData.data(), source, have * sizeof (float));
        std::fill (self.tapData.begin() + std::ptrdiff_t (have), self.tapData.begin() + std::ptrdiff_t (std::size_t (frames) * inChannels),
                   0.0f);
        self.inputBuffer.data = self.tapData.data();
        if (played)
            self.dropoutCount.fetch_add (1, std::memory_order_relaxed);
    }
    self.inputBuffer.byteSize = frames * inStride;
    self.outputBuffer.data = static_cast<float*> (target.data);
    self.outputBuffer.byteSize = frames * outStride;
    if (! self.failed.load (std::memory_order_relaxed) && ! self.stopped.load (std::memory_order_acquire))
    {
        self.setup.proc (self.setup.device, &self.inputList, &self.outputList, self.setup.client);
        self.cycleCount.fetch_add (1, std::memory_order_relaxed);
    }
    else
        std::memset (target.data, 0, std::size_t (frames) * outStride);
    target.chunk->offset = 0;
    target.chunk->stride = std::int32_t (outStride);
    target.chunk->size = frames * outStride;
    self.cycleFrames.store (int (frames), std::memory_order_relaxed);
    if (in != nullptr)
        pw_stream_queue_buffer (self.capture, in);
    pw_stream_queue_buffer (self.playback, out);
}

void PipeWireIoStreams::stop()
{
    stopped.store (true, std::memory_order_release);
    if (loop == nullptr)
        return;
    pw_thread_loop_lock (loop);
    stopping = true;
    if (timer != nullptr)
        pw_loop_destroy_source (pw_thread_loop_get_loop (loop), timer);
    timer = nullptr;
    // Destroying a stream takes its node out of the data thread before it returns.
    for (auto** stream : { &capture, &playback })
        if (*stream != nullptr)
        {
            pw_stream_destroy (*stream);
            *stream = nullptr;
        }
    if (registry != nullptr)
        pw_proxy_destroy (reinterpret_cast<pw_proxy*> (registry));
    registry = nullptr;
    if (core != nullptr)
        pw_core_disconnect (core);
    core = nullptr;
    pw_thread_loop_unlock (loop);
    pw_thread_loop_stop (loop);
    // The context's data thread is joined here: no process callback runs from now on.
    if (context != nullptr)
        pw_context_destroy (context);
    context = nullptr;
    pw_thread_loop_destroy (loop);
    loop = nullptr;
}

PipeWireIoStreams::~PipeWireIoStreams() { stop(); }
} // namespace RezovErizo::Platform::Audio
