#pragma once

// The native PipeWire streams of a started aggregate of the PulseAudio back end (PulseIoCallbacks);
// not for its users.

#include "platform/audio/system_audio/dropout_tally.h"
#include "platform/audio/system_audio/io_callbacks.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_stream;
struct pw_buffer;
struct spa_source;

namespace RezovErizo::Platform::Audio
{
/** A started aggregate on pipewire-pulse run as native PipeWire streams, in one graph cycle: a
    capture stream on the separate input (a source, or a sink's monitor) and one on the tap (a sink's monitor, or a
    source), either or both, and a playback stream to the aggregate's output sink, all in one
    node group, the playback triggered from the captures' process as PipeWire's own filter-chain
    does: once per cycle, by whichever capture runs last in it. The group puts a separate input
    on another clock in the graph's driver group, where PipeWire follows its device with its own
    adaptive resampler. Each cycle runs the IO callback once, with the captures' frames of the
    cycle as input (the separate input's, then the tap's) and the playback's buffer of the cycle
    to fill: what the host adds is the graph's own cycle, with no buffer of a protocol server
    between.

    Threads: start and stop (and the destructor) on a caller thread, never the PipeWire threads.
    The streams' process callbacks run on the context's real-time data thread (one for all the
    streams of the context): they only touch buffers made at start, the counts of the cycle's
    captures and the break under way, which only that thread reads and writes, and atomics, and
    never lock, allocate or wait. Every other callback (stream states, the registry, the core's
    errors, the timer that reads the streams' timing and tells the dropouts) runs on this
    record's thread loop with its lock held; they call `ended`
    and `overloaded`, which must not wait for a thread that waits for that lock. stop takes the
    loop's lock to destroy the streams (PipeWire takes each node out of the data thread before
    the destroy returns) and then destroys the context, which joins the data thread: once it
    returns, the IO callback does not run and will not run. The latency figures are atomics,
    read from any thread. */
class PipeWireIoStreams
{
public:
    struct Setup
    {
        AudioObjectId device = noObject;
        IoProc proc = nullptr;
        void* client = nullptr;
        double rate = 0.0;
        int frames = 256; // the cycle asked of the graph (node.latency)
        std::string outputSink;
        std::vector<std::string> outputPositions;
        int outputChannels = 0;
        /** A node a capture stream reads: a sink (its monitor) or a source; none when channels is 0. */
        struct Capture
        {
            std::string node;
            bool isMonitor = false;
            std::vector<std::string> positions;
            int channels = 0;
            bool read = true; // false: the IO callback is given silence for it
        };
        Capture input; // the separate input
        Capture tap;
        /** Loop thread: a stream failed, its target node went, or the daemon went; once. */
        std::function<void()> ended;
        /** Loop thread: cycles broke the sound since the last call (a cycle with no capture
            buffer, or a capture that missed it, none to play into, one that came more than
            two cycles late, or cycles of the graph the streams missed). */
        std::function<void()> overloaded;
    };

    enum class Outcome
    {
        started,
        failed,    // the streams did not start; `failure` says why
        notNative, // no native connection to the PipeWire behind the server: use its protocol
    };

    /** Connects to the PipeWire instance the environment names and starts the streams, waiting
        until both are connected. notNative when no instance answers or it has not the nodes the
        server listed (another instance than pipewire-pulse's). */
    static std::unique_ptr<PipeWireIoStreams> start (Setup setup, Outcome& outcome, std::string& failure);

    ~PipeWireIoStreams();
    PipeWireIoStreams (const PipeWireIoStreams&) = delete;
    PipeWireIoStreams& operator= (const PipeWireIoStreams&) = delete;

    /** Ends the streams and the connection; when it returns, the IO callback does not run. */
    void stop();

    /** What the streams add, in frames at the aggregate's rate: 0 the output's (the playback
        stream's delay to its sink, what is queued and the cycle the sink takes it in), 1 the
        separate input's and 2 the tap's (each capture's delay from its node); 0 for others. */
    double latencyFrames (int stream) const;

    /** The cycles that broke the sound since the start. */
    std::uint64_t dropouts() const { return dropoutCount.load(); }

    /** Any thread: the streams' report (the tap is copied in the graph's cycle) with the breaks
        so far. */
    void report (IoReport& report) const;

    /** How many times the IO callback ran. */
    std::uint64_t cycles() const { return cycleCount.load(); }

private:
    PipeWireIoStreams() = default;
    struct Listeners;

    bool connect (std::string& failure, Outcome& outcome);
    bool connectStreams (std::string& failure);
    void fail();
    void updateTiming();

    struct Capture;
    static void captureProcess (void* capture);
    static void playbackProcess (void* self);
    /** Data thread: the capture's buffer of the cycle, the latest queued, or null. */
    static pw_buffer* latestBuffer (pw_stream* stream);
    /** Data thread: runs the playback in this cycle (the captures' frames are there). */
    void triggerCycle (std::int64_t now, double cycleNs);
    /** Data thread: a piece of a break in the sound, this many frames up to nowNs. */
    void broke (std::int64_t nowNs, std::uint64_t frames) noexcept;
    /** Data thread (or stop, once it has ended): notes the break under way, if any, when the
        sound has run on past it (or at once with force). */
    void closeBreak (std::int64_t nowNs, bool force = false) noexcept;

    Setup setup;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    std::unique_ptr<Capture> input, tap; // null: not in the aggregate
    pw_stream* playback = nullptr;
    spa_source* timer = nullptr;
    std::unique_ptr<Listeners> listeners;

    // Loop's lock.
    std::uint32_t outputNodeId = 0xffffffffu;
    bool synced = false, stopping = false, endedTold = false;
    int pendingSync = -1;
    std::string coreError;
    std::uint64_t dropoutsTold = 0;

    // The data thread's buffers, made at start; the cycle's frames are at most maxFrames.
    static constexpr int maxFrames = 8192;
    std::vector<float> silence;
    std::vector<IoBuffer> inputBuffers; // the separate input's, then the tap's
    IoBuffer outputBuffer {};
    IoBufferList inputList {}, outputList {};
    // The data thread's: when the last cycle triggered the playback (CLOCK_MONOTONIC), and how
    // many of the captures have run in this cycle, and whether a capture's cycle did not start
    // where its last one ended (and by how many frames of the graph).
    std::int64_t lastCycleNs = 0;
    int capturesRun = 0, captureCount = 0;
    bool cycleSlipped = false;
    std::uint64_t slippedFrames = 0;
    // The data thread's: the break under way. Its pieces (a held-up graph's late cycle, then the
    // cycles its driver ran at once as it caught up, which the streams missed) come within
    // sameBreakNs of each other; once the sound has run on for that long, the break is noted
    // once: as long as the time its pieces span (each ends where it was seen), at most their sum.
    static constexpr std::int64_t sameBreakNs = 50'000'000;
    bool breakOpen = false;
    std::int64_t breakStartNs = 0, breakEndNs = 0;
    std::uint64_t breakPiecesFrames = 0;

    std::atomic<bool> failed { false }, running { false }, stopped { false };
    std::atomic<std::uint64_t> dropoutCount { 0 }, cycleCount { 0 };
    std::atomic<int> cycleFrames { 0 };
    std::atomic<double> outputLatency { 0.0 };
    DropoutTally tally; // the breaks with their lengths, noted by the data thread
};
} // namespace RezovErizo::Platform::Audio
