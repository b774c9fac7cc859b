#include "platform/audio/system_audio/pipewire_io_streams.h"

#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cmath>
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

std::int64_t monotonicNowNs() noexcept
{
    timespec clock {};
    ::clock_gettime (CLOCK_MONOTONIC, &clock);
    return std::int64_t (clock.tv_sec) * 1'000'000'000 + clock.tv_nsec;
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
    spa_hook core {}, registry {}, playback {};
    pw_core_events coreEvents {};
    pw_registry_events registryEvents {};
    pw_stream_events playbackEvents {};
};

/** One capture stream and what the data thread keeps of it. */
struct PipeWireIoStreams::Capture
{
    PipeWireIoStreams* owner = nullptr;
    Setup::Capture setup;
    std::size_t index = 0; // its buffer in the IO callback's input list
    pw_stream* stream = nullptr;
    spa_hook hook {};
    pw_stream_events events {};
    std::uint32_t nodeId = 0xffffffffu; // the loop's
    std::vector<float> data; // a short cycle's frames, padded with silence
    bool ran = false;        // the data thread's: it has run in this cycle
    std::atomic<double> latency { 0.0 };
    // The graph's position area, as PipeWire hands it to the stream (null without one), and the
    // data thread's: the position at which the stream's next cycle starts.
    std::atomic<const spa_io_position*> position { nullptr };
    std::uint64_t nextPosition = 0;
    bool positioned = false;
};

std::unique_ptr<PipeWireIoStreams> PipeWireIoStreams::start (Setup setup, Outcome& outcome, std::string& failure)
{
    static std::once_flag initialised;
    std::call_once (initialised, [] { pw_init (nullptr, nullptr); });
    std::unique_ptr<PipeWireIoStreams> streams (new PipeWireIoStreams());
    auto& s = *streams;
    s.setup = std::move (setup);
    int widest = 1;
    for (auto [capture, from] : { std::pair { &s.input, &s.setup.input }, std::pair { &s.tap, &s.setup.tap } })
    {
        if (from->channels < 1)
            continue;
        *capture = std::make_unique<Capture>();
        auto& c = **capture;
        c.owner = &s;
        c.setup = *from;
        c.index = s.inputBuffers.size();
        c.data.assign (std::size_t (maxFrames) * std::size_t (c.setup.channels), 0.0f);
        s.inputBuffers.push_back ({ std::uint32_t (c.setup.channels), 0, nullptr });
        widest = std::max (widest, c.setup.channels);
        ++s.captureCount;
    }
    s.silence.assign (std::size_t (maxFrames) * std::size_t (widest), 0.0f);
    s.outputBuffer.channels = std::uint32_t (s.setup.outputChannels);
    s.inputList = { std::uint32_t (s.inputBuffers.size()), s.inputBuffers.data() };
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
    // The real-time client set-up: its module raises the context's data thread, which runs the
    // streams' process calls, to real-time (directly, or through RealtimeKit) so that a busy
    // machine does not make it miss a cycle of the graph, which the output would hear as silence.
    context = pw_context_new (pw_thread_loop_get_loop (loop),
                              pw_properties_new (PW_KEY_APP_NAME, "Tessaly Desktop", PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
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
            for (auto* c : { self.input.get(), self.tap.get() })
                if (c != nullptr && c->setup.node == name)
                    c->nodeId = id;
            if (self.setup.outputSink == name)
                self.outputNodeId = id;
        }
    };
    l.registryEvents.global_remove = [] (void* data, std::uint32_t id) {
        auto& self = *static_cast<PipeWireIoStreams*> (data);
        // A captured node or the output's went (its device or its null sink was removed).
        auto went = id == self.outputNodeId ? self.setup.outputSink : std::string();
        for (auto* c : { self.input.get(), self.tap.get() })
            if (c != nullptr && id == c->nodeId)
                went = c->setup.node;
        if (! went.empty())
        {
            self.coreError = "the node " + went + " went";
            self.fail();
            pw_thread_loop_signal (self.loop, false);
        }
    };
    pw_registry_add_listener (registry, &l.registry, &l.registryEvents, this);
    pendingSync = pw_core_sync (core, PW_ID_CORE, 0);
    while (! synced && coreError.empty())
        if (pw_thread_loop_timed_wait (loop, 10) != 0)
            break;
    const auto listed = [] (const std::unique_ptr<Capture>& c) { return c == nullptr || c->nodeId != 0xffffffffu; };
    if (! synced || captureCount < 1 || ! listed (input) || ! listed (tap) || outputNodeId == 0xffffffffu)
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
    // All the streams in one node group, so that one driver runs them in the same cycle.
    const auto group = "tessaly-desktop-" + std::to_string (::getpid()) + "-" + std::to_string (setup.device);
    std::string nodes;
    for (auto* c : { input.get(), tap.get() })
        if (c != nullptr)
            nodes += (nodes.empty() ? "" : " and on ") + c->setup.node;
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
    auto* playbackProps = pw_properties_new (PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_NAME,
                                             "Tessaly Desktop", PW_KEY_NODE_NAME, "tessaly-desktop", PW_KEY_NODE_DESCRIPTION,
                                             "Tessaly Desktop", PW_KEY_TARGET_OBJECT, setup.outputSink.c_str(), PW_KEY_NODE_LATENCY,
                                             latency.c_str(), PW_KEY_NODE_GROUP, group.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true",
                                             nullptr);
    playback = pw_stream_new (core, "Tessaly Desktop", playbackProps);
    for (auto* c : { input.get(), tap.get() })
    {
        if (c == nullptr)
            continue;
        const auto* name = c == tap.get() ? "Tessaly Desktop system audio" : "Tessaly Desktop input";
        const auto* nodeName = c == tap.get() ? "tessaly-desktop-system-audio" : "tessaly-desktop-input";
        auto* props = pw_properties_new (PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_NAME, name,
                                         PW_KEY_NODE_NAME, nodeName, PW_KEY_NODE_DESCRIPTION, name, PW_KEY_TARGET_OBJECT,
                                         c->setup.node.c_str(), PW_KEY_STREAM_CAPTURE_SINK, c->setup.isMonitor ? "true" : "false",
                                         PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_NODE_GROUP, group.c_str(),
                                         PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        c->stream = pw_stream_new (core, name, props);
        if (c->stream == nullptr)
        {
            failure = "PipeWire refused the streams of " + nodes + " and the output";
            return false;
        }
        c->events.version = PW_VERSION_STREAM_EVENTS;
        c->events.state_changed = [] (void* data, pw_stream_state, pw_stream_state state, const char* error) {
            auto& capture = *static_cast<Capture*> (data);
            auto& self = *capture.owner;
            if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && ! self.stopping))
            {
                if (self.coreError.empty())
                    self.coreError = error != nullptr ? error : "the stream on " + capture.setup.node + " was disconnected";
                self.fail();
            }
            pw_thread_loop_signal (self.loop, false);
        };
        c->events.io_changed = [] (void* data, std::uint32_t id, void* area, std::uint32_t size) {
            if (id != SPA_IO_Position)
                return;
            auto& capture = *static_cast<Capture*> (data);
            capture.position.store (area != nullptr && size >= sizeof (spa_io_position) ? static_cast<const spa_io_position*> (area)
                                                                                        : nullptr,
                                    std::memory_order_release);
        };
        c->events.process = &captureProcess;
        pw_stream_add_listener (c->stream, &c->hook, &c->events, c);
    }
    if (playback == nullptr)
    {
        failure = "PipeWire refused the streams of " + nodes + " and the output";
        return false;
    }
    l.playbackEvents.version = PW_VERSION_STREAM_EVENTS;
    l.playbackEvents.state_changed = stateChanged;
    l.playbackEvents.process = &playbackProcess;
    pw_stream_add_listener (playback, &l.playback, &l.playbackEvents, this);

    std::uint8_t buffer[4096];
    spa_pod_builder builder {};
    spa_pod_builder_init (&builder, buffer, sizeof buffer);
    const spa_pod* playbackFormat[] = { formatOf (builder, setup.rate, setup.outputChannels, setup.outputPositions) };
    const auto flags = pw_stream_flags (PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS
                                        | PW_STREAM_FLAG_DONT_RECONNECT);
    // The playback first: the captures' first cycles find it there to trigger.
    if (pw_stream_connect (playback, PW_DIRECTION_OUTPUT, PW_ID_ANY, pw_stream_flags (flags | PW_STREAM_FLAG_TRIGGER), playbackFormat, 1) < 0)
    {
        failure = "PipeWire refused to connect the streams of " + nodes + " and the output";
        return false;
    }
    for (auto* c : { input.get(), tap.get() })
    {
        if (c == nullptr)
            continue;
        const spa_pod* captureFormat[] = { formatOf (builder, setup.rate, c->setup.channels, c->setup.positions) };
        if (pw_stream_connect (c->stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, captureFormat, 1) < 0)
        {
            failure = "PipeWire refused to connect the streams of " + nodes + " and the output";
            return false;
        }
    }
    // Until all run (or wait for their graph to start), or one failed.
    for (;;)
    {
        if (! coreError.empty() || failed.load())
        {
            failure = "PipeWire ended the streams to " + setup.outputSink + " and on " + nodes + " (" + coreError + ")";
            return false;
        }
        auto ready = pw_stream_get_state (playback, nullptr) >= PW_STREAM_STATE_PAUSED;
        for (auto* c : { input.get(), tap.get() })
            if (c != nullptr && pw_stream_get_state (c->stream, nullptr) < PW_STREAM_STATE_PAUSED)
                ready = false;
        if (ready)
            return true;
        if (pw_thread_loop_timed_wait (loop, 30) != 0)
        {
            failure = "PipeWire did not connect the streams to " + setup.outputSink + " and on " + nodes;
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
    for (auto* c : { input.get(), tap.get() })
        if (c != nullptr)
            if (const auto delay = delayFrames (c->stream, setup.rate); delay >= 0.0)
                smoothInto (c->latency, delay);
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
    const auto* c = stream == 1 ? input.get() : stream == 2 ? tap.get() : nullptr;
    return c != nullptr ? c->latency.load (std::memory_order_relaxed) : 0.0;
}

pw_buffer* PipeWireIoStreams::latestBuffer (pw_stream* stream)
{
    pw_buffer* latest = nullptr;
    while (auto* b = pw_stream_dequeue_buffer (stream))
    {
        if (latest != nullptr)
            pw_stream_queue_buffer (stream, latest);
        latest = b;
    }
    return latest;
}

void PipeWireIoStreams::captureProcess (void* data)
{
    // Data thread: this capture's buffer of the cycle is there. The playback runs once the last
    // capture of the cycle has run, in this cycle.
    auto& capture = *static_cast<Capture*> (data);
    auto& self = *capture.owner;
    if (self.stopped.load (std::memory_order_acquire))
        return;
    const auto now = monotonicNowNs();
    const auto lastFrames = self.cycleFrames.load (std::memory_order_relaxed);
    const auto cycleNs = lastFrames > 0 && self.setup.rate > 0.0 ? double (lastFrames) * 1e9 / self.setup.rate : 0.0;
    // The graph moves its position on by each cycle's frames. Where this cycle does not start
    // where the stream's last one ended, the streams missed a cycle (their thread was woken too
    // late for it, and the output heard nothing of the host there): a break in the sound with no
    // gap in the graph's own clock.
    if (const auto* position = capture.position.load (std::memory_order_acquire))
    {
        const auto at = position->clock.position;
        if (capture.positioned && at != capture.nextPosition)
        {
            self.cycleSlipped = true;
            self.slippedFrames = std::max (self.slippedFrames, at > capture.nextPosition ? at - capture.nextPosition : 0);
        }
        capture.nextPosition = at + position->clock.duration;
        capture.positioned = true;
    }
    if (capture.ran)
    {
        // It runs again before the other capture ran: that one missed the last cycle (it was
        // not linked yet, or is being moved), which plays now with what there is, unless this
        // cycle was played already.
        for (auto* c : { self.input.get(), self.tap.get() })
            if (c != nullptr)
                c->ran = false;
        self.capturesRun = 0;
        if (double (now - self.lastCycleNs) > 0.5 * cycleNs)
        {
            capture.ran = true;
            self.capturesRun = 1;
            self.triggerCycle (now, cycleNs);
            return;
        }
    }
    capture.ran = true;
    if (++self.capturesRun < self.captureCount)
        return;
    for (auto* c : { self.input.get(), self.tap.get() })
        if (c != nullptr)
            c->ran = false;
    self.capturesRun = 0;
    self.triggerCycle (now, cycleNs);
}

void PipeWireIoStreams::triggerCycle (std::int64_t now, double cycleNs)
{
    // A cycle that comes more than two cycles after its time left a gap at the output's device
    // (the graph was held up: a machine too busy, or the daemon stopped); a driver that catches
    // up runs the cycles it missed at once, so the graph's own clock does not show it. A cycle
    // that slipped (above) broke the sound as well. Each is a piece of a break: the pieces that
    // follow each other closely (a late cycle, then the catch-up the streams missed) are one
    // dropout, noted once the sound has run on (closeBreak).
    const auto late = lastCycleNs != 0 && cycleNs > 0.0 && double (now - lastCycleNs) > 3.0 * cycleNs;
    auto broken = cycleSlipped || late;
    // Its length: the frames the graph moved on past the streams, or the time the cycle came
    // after its own; at least the cycle.
    const auto cycle = std::uint64_t (std::max (0, cycleFrames.load (std::memory_order_relaxed)));
    auto length = std::max (cycleSlipped ? slippedFrames : 0, cycle);
    if (late)
        length = std::max (length, std::uint64_t (std::llround ((double (now - lastCycleNs) - cycleNs) * 1e-9 * setup.rate)));
    cycleSlipped = false;
    slippedFrames = 0;
    lastCycleNs = now;
    if (pw_stream_trigger_process (playback) < 0)
    {
        // The playback is not ready yet (or any more): what the captures gave is passed over.
        for (auto* c : { input.get(), tap.get() })
            if (c != nullptr)
                while (auto* b = pw_stream_dequeue_buffer (c->stream))
                    pw_stream_queue_buffer (c->stream, b);
        broken = broken || cycleCount.load (std::memory_order_relaxed) > 0;
    }
    if (broken)
        broke (now, length);
    else
        closeBreak (now);
}

void PipeWireIoStreams::broke (std::int64_t nowNs, std::uint64_t frames) noexcept
{
    dropoutCount.fetch_add (1, std::memory_order_relaxed);
    const auto startNs = nowNs - std::int64_t (setup.rate > 0.0 ? double (frames) * 1e9 / setup.rate : 0.0);
    // A piece that begins where the break under way ended, or soon after, is more of it.
    if (breakOpen && startNs - breakEndNs > sameBreakNs)
        closeBreak (nowNs, true);
    if (! breakOpen)
    {
        breakOpen = true;
        breakStartNs = startNs;
        breakEndNs = nowNs;
        breakPiecesFrames = 0;
    }
    breakStartNs = std::min (breakStartNs, startNs);
    breakEndNs = std::max (breakEndNs, nowNs);
    breakPiecesFrames += frames;
}

void PipeWireIoStreams::closeBreak (std::int64_t nowNs, bool force) noexcept
{
    if (! breakOpen || (! force && nowNs - breakEndNs <= sameBreakNs))
        return;
    breakOpen = false;
    const auto spanFrames = std::uint64_t (std::llround (double (breakEndNs - breakStartNs) * 1e-9 * setup.rate));
    tally.note (std::min (breakPiecesFrames, spanFrames));
}

void PipeWireIoStreams::report (IoReport& report) const
{
    report.tapMode = tap != nullptr ? IoReport::TapMode::copied : IoReport::TapMode::none;
    report.outputChannels = setup.outputChannels;
    report.outputPositions = setup.outputPositions;
    report.dropouts = tally.count();
    report.droppedFrames = tally.frames();
    report.longestFrames = tally.longestFrames();
    report.rate = setup.rate;
    report.counting = cycleCount.load (std::memory_order_relaxed) > 0;
}

void PipeWireIoStreams::playbackProcess (void* data)
{
    // Data thread, triggered from the captures' process.
    auto& self = *static_cast<PipeWireIoStreams*> (data);
    // Stopping: the captures may be gone already (stop sets the flag before it destroys them).
    if (self.stopped.load (std::memory_order_acquire))
        return;
    pw_buffer* in[2] = { self.input != nullptr ? latestBuffer (self.input->stream) : nullptr,
                         self.tap != nullptr ? latestBuffer (self.tap->stream) : nullptr };
    const auto giveBack = [&] {
        std::size_t i = 0;
        for (auto* c : { self.input.get(), self.tap.get() })
        {
            if (c != nullptr && in[i] != nullptr)
                pw_stream_queue_buffer (c->stream, in[i]);
            ++i;
        }
    };
    auto* out = pw_stream_dequeue_buffer (self.playback);
    const auto played = self.cycleCount.load (std::memory_order_relaxed) > 0;
    if (out == nullptr || out->buffer->n_datas < 1 || out->buffer->datas[0].data == nullptr)
    {
        // Nothing to play into this cycle: the output hears a gap.
        giveBack();
        if (out != nullptr)
            pw_stream_queue_buffer (self.playback, out);
        if (played)
            self.broke (monotonicNowNs(), std::uint64_t (std::max (1, self.cycleFrames.load (std::memory_order_relaxed))));
        return;
    }
    auto& target = out->buffer->datas[0];
    const auto outStride = std::uint32_t (self.setup.outputChannels) * 4u;
    // Each capture's frames of the cycle.
    const float* sources[2] = { nullptr, nullptr };
    std::uint32_t available[2] = { 0, 0 }, captured = 0;
    std::size_t i = 0;
    for (auto* c : { self.input.get(), self.tap.get() })
    {
        auto* b = in[i];
        if (c != nullptr && b != nullptr && b->buffer->n_datas > 0 && b->buffer->datas[0].data != nullptr
            && b->buffer->datas[0].chunk != nullptr)
        {
            const auto& d = b->buffer->datas[0];
            const auto offset = std::min (d.chunk->offset, d.maxsize);
            available[i] = std::min (d.chunk->size, d.maxsize - offset) / std::max (1u, std::uint32_t (c->setup.channels) * 4u);
            sources[i] = reinterpret_cast<const float*> (static_cast<const std::uint8_t*> (d.data) + offset);
            captured = std::max (captured, available[i]);
        }
        ++i;
    }
    // The cycle's frames: what the playback is asked for, else what the captures carry.
    std::uint32_t frames = out->requested > 0 ? std::uint32_t (out->requested) : (captured > 0 ? captured : std::uint32_t (self.setup.frames));
    frames = std::min ({ frames, std::uint32_t (maxFrames), target.maxsize / std::max (1u, outStride) });
    // A capture with fewer frames (or none) carries silence for the rest.
    bool shortCycle = false;
    std::uint32_t shortBy = 0;
    i = 0;
    for (auto* c : { self.input.get(), self.tap.get() })
    {
        const auto* source = sources[i];
        const auto have = available[i++];
        if (c == nullptr)
            continue;
        const auto channels = std::uint32_t (c->setup.channels);
        const auto stride = channels * 4u;
        auto& buffer = self.inputBuffers[c->index];
        if (! c->setup.read)
            buffer.data = self.silence.data();
        else if (have >= frames && source != nullptr)
            buffer.data = const_cast<float*> (source);
        else
        {
            const auto samples = std::size_t (source != nullptr ? have : 0u) * channels;
            if (samples > 0)
                std::memcpy (c->data.data(), source, samples * sizeof (float));
            std::fill (c->data.begin() + std::ptrdiff_t (samples), c->data.begin() + std::ptrdiff_t (std::size_t (frames) * channels),
                       0.0f);
            buffer.data = c->data.data();
            shortCycle = true;
            shortBy = std::max (shortBy, frames - (source != nullptr ? std::min (have, frames) : 0u));
        }
        buffer.byteSize = frames * stride;
    }
    if (shortCycle && played)
        self.broke (monotonicNowNs(), shortBy);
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
    giveBack();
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
    for (auto* c : { input.get(), tap.get() })
        if (c != nullptr && c->stream != nullptr)
        {
            pw_stream_destroy (c->stream);
            c->stream = nullptr;
        }
    if (playback != nullptr)
        pw_stream_destroy (playback);
    playback = nullptr;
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
    // A break still under way when the streams ended is noted too.
    closeBreak (0, true);
    pw_thread_loop_destroy (loop);
    loop = nullptr;
}

PipeWireIoStreams::~PipeWireIoStreams() { stop(); }
} // namespace RezovErizo::Platform::Audio
