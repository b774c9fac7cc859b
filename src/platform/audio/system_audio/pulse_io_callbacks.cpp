#include "platform/audio/system_audio/pulse_io_callbacks.h"

#include "platform/audio/system_audio/pipewire_io_streams.h"
#include "platform/audio/system_audio/pulse_io_streams.h"
#include "platform/audio/system_audio/pulse_process_taps.h"
#include "platform/audio/system_audio/pulse_server.h"
#include "platform/thread_priority.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>

namespace RezovErizo::Platform::Audio
{
namespace
{
constexpr int ringFrames = 1 << 16;
// The cycle an aggregate starts with, and the playback stream's target in pieces of it. What the
// host adds between the tap's monitor and the output's is about the tap's piece, the capture
// FIFO's target (a piece, two pieces of margin and 32 frames) and the playback's fill (a piece
// below the target up to the target). The playback's slack once the server asks for more is what
// keeps a busy machine from dropping out: the server's protocol thread, no real-time thread,
// passes every write on. 512-frame cycles with a target of three pieces (21.3 ms of slack) added
// 57-61 ms on PulseAudio and 47-56 ms on PipeWire (tools/run_desktop_host.sh, a machine at load
// 20-60); 256-frame cycles with the same slack, five pieces, keep it and halve the tap's piece
// and the FIFO's margin. Less slack (four pieces of 256 frames: 39-41 ms, three: 21-28 ms)
// dropped out there now and then, 128-frame cycles every time. A quiet machine holds less: on
// PulseAudio the streams settle, after a settling spell with no dropout and in silence, to a
// target of a piece for the sink and a piece for the stream and a cycle of FIFO margin
// (StreamSlack): 17-21 ms where the start adds 31-44 (tools/run_desktop_host.sh --settled).
// (PulseIoCallbacks::startingCycleFrames is that cycle.)
constexpr int playbackTargetPieces = 5;
// The readers' history of their own reads: about a minute of cycles, so that the measured ratio
// holds still to well under a part per million once the history is full.
constexpr int readerHistory = 8192;
constexpr double readerHistorySeconds = 60.0;

std::int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** The piece in which the streams ask the server to deliver and to request, and in which the
    playback is written: on PulseAudio at least a cycle and a whole number of microseconds long.
    Its timer-driven sinks (null sinks) count their time block by block in whole microseconds, and
    a block is what a client wrote in one piece: 512 frames at 48 kHz (10666.67 µs, counted as
    10666) run such a sink 62.5 ppm fast, off the clock of its neighbours; 516 frames are 10750 µs
    and 258 frames, the pieces of a 256-frame cycle, 5375 µs.
    PipeWire keeps its own time: the cycle itself. */
int serverPiece (int frames, double rate, bool pipeWire)
{
    const auto r = std::int64_t (std::llround (rate));
    if (pipeWire || r <= 0 || frames <= 0)
        return std::max (frames, 1);
    const auto step = r / std::gcd (r, std::int64_t (1'000'000)); // the frames of a whole microsecond count
    return int ((std::int64_t (frames) + step - 1) / step * step);
}

pa_channel_map mapOf (const std::vector<std::string>& positions, int channels)
{
    pa_channel_map map;
    std::string text;
    for (const auto& p : positions)
        text += (text.empty() ? "" : ",") + p;
    if ((int) positions.size() != channels || pa_channel_map_parse (&map, text.c_str()) == nullptr || map.channels != channels)
        pa_channel_map_init_extend (&map, (unsigned) channels, PA_CHANNEL_MAP_DEFAULT);
    return map;
}

void prepareCapture (PulseCapture& capture, int channels, double rate, int frames, bool direct)
{
    capture.channels = channels;
    if (channels < 1)
        return;
    capture.fifo.allocate (channels, rate, ringFrames);
    capture.fifo.writerPeriod = frames;
    // The reader takes a whole cycle at a time, and a delivery may come a cycle late on a busy
    // machine: two cycles over the writer's piece; the resampler, which locks in behind the
    // writer's fitted position, needs half a cycle more for packets that come late.
    capture.fifo.extraMargin = 2 * frames + (direct ? 0 : frames / 2);
    capture.fifo.directMode = direct;
    capture.reader = std::make_unique<velko::vasq::OffClockCaptureReader> (capture.fifo, readerHistory, readerHistorySeconds);
    capture.reader->kp = velko::vasq::OffClockCaptureReader::measuredWriterKp;
    capture.reader->ki = velko::vasq::OffClockCaptureReader::measuredWriterKi;
    capture.meter.reset();
    capture.planar.assign ((std::size_t) channels, std::vector<float> ((std::size_t) frames, 0.0f));
    capture.pointers.clear();
    for (auto& channel : capture.planar)
        capture.pointers.push_back (channel.data());
    capture.silence.assign ((std::size_t) (channels * frames), 0.0f);
}

// How often a running aggregate asks the server for its streams' timing, and the weights with
// which a new figure moves the latencies shown (about a second to settle either way).
constexpr std::int64_t timingPeriodNs = 250'000'000;
constexpr double timingWeight = 0.25;
constexpr double fillWeight = 0.005; // per cycle

/** Moves a smoothed figure toward a new value; its first value is taken as it is. */
void smoothInto (std::atomic<double>& figure, double value, double weight)
{
    const auto old = figure.load (std::memory_order_relaxed);
    figure.store (old == 0.0 ? value : old + weight * (value - old), std::memory_order_relaxed);
}

/** Server thread: the latency the server reports for a stream whose timing was just updated, in
    frames at the rate; negative when it has none. */
double reportedLatencyFrames (pa_stream* stream, double rate)
{
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency (stream, &usec, &negative) != 0)
        return -1.0;
    return negative != 0 ? 0.0 : double (usec) * 1e-6 * rate;
}

/** Where the captures' breaks are counted: the tally, less the frames a stopped server's break
    counted already (as it catches up, the captures skip what it made up for in a rush: the same
    stretch of time the user heard nothing in, not a break of its own). Server thread. */
struct CaptureBreaks
{
    DropoutTally& tally;
    std::int64_t& covered;

    void note (std::uint64_t frames) const
    {
        const auto taken = std::min<std::int64_t> (covered, std::int64_t (frames));
        covered -= taken;
        if (std::int64_t (frames) > taken)
            tally.note (frames - std::uint64_t (taken));
    }
};

/** Reads one cycle of a capture into its interleaved buffer; whether the cycle broke the sound
    (it ran dry and carries silence where sound was due, or the stream had a hole, a jump or
    dropped frames since the last cycle). Server thread. */
bool readCycle (PulseCapture& capture, float* interleaved, int frames, bool wanted, const CaptureBreaks* dropouts)
{
    const auto c = capture.channels;
    if (! wanted || capture.reader == nullptr)
    {
        // Nobody listens: what the stream did meanwhile is no dropout anyone heard.
        capture.holesSeen = capture.holes;
        if (capture.reader != nullptr)
            capture.resyncsSeen = capture.reader->resyncs.load (std::memory_order_relaxed);
        capture.overrunsSeen = capture.fifo.overruns.load (std::memory_order_relaxed);
        capture.lostFrames = 0;
        capture.dryFrames = -1;
        std::fill (interleaved, interleaved + (std::size_t) (frames * c), 0.0f);
        return false;
    }
    const auto readFrom = capture.fifo.readPos.load (std::memory_order_relaxed);
    const auto wasLocked = capture.reader->locked;
    const auto delivered = capture.reader->read (capture.pointers.data(), frames);
    if (capture.relocking && ! wasLocked && capture.reader->locked)
    {
        // Locked in again after running dry: what this read found over its target (the writer is
        // this thread, so the FIFO has not moved since), beyond the writer's piece that any lock
        // may find, is a backlog.
        capture.relocking = false;
        const auto found = std::int64_t (capture.fifo.written.load (std::memory_order_relaxed)
                                         - capture.fifo.readPos.load (std::memory_order_relaxed))
                         + delivered;
        const auto over = found - std::int64_t (capture.reader->targetFill);
        capture.backlogFrames = over > std::max (1, capture.fifo.writerPeriod) ? int (std::min<std::int64_t> (over, ringFrames)) : 0;
    }
    // Run dry: the server's delivery came later than the margin allows. The next lock waits
    // longer, so that the same hold-up on a busy machine does not break the sound again.
    const auto underruns = capture.reader->underruns.load (std::memory_order_relaxed);
    const auto ranDry = underruns != capture.underrunsSeen;
    if (ranDry)
    {
        capture.underrunsSeen = underruns;
        capture.fifo.extraMargin += capture.marginSlack.dropout (steadyNowNs()) * capture.fifo.writerPeriod;
        capture.relocking = capture.fifo.directMode;
        capture.backlogFrames = 0;
    }
    const auto resyncs = capture.reader->resyncs.load (std::memory_order_relaxed);
    const auto overruns = capture.fifo.overruns.load (std::memory_order_relaxed);
    // A direct reader's resync is a jump in the stream; the resampler's only starts its drift
    // measurement again and steers back without one.
    const auto jumped = capture.fifo.directMode && resyncs != capture.resyncsSeen;
    if (jumped)
        capture.backlogFrames = 0; // it jumped to its target
    const auto slipped = capture.holes != capture.holesSeen || overruns != capture.overrunsSeen || jumped;
    // The break's length: the frames a direct reader jumped over, the frames the stream lost,
    // and the silence the reader gives from the moment it ran dry until it delivers a whole
    // cycle again (noted then).
    if (jumped)
        capture.lostFrames += std::max<std::int64_t> (
            0, std::int64_t (capture.fifo.readPos.load (std::memory_order_relaxed) - readFrom) - std::int64_t (delivered));
    if (ranDry && capture.dryFrames < 0)
        capture.dryFrames = 0;
    if (capture.dryFrames >= 0)
    {
        capture.dryFrames += frames - delivered;
        if (delivered == frames && capture.reader->delivering)
        {
            if (dropouts != nullptr)
                dropouts->note (std::uint64_t (capture.dryFrames + capture.lostFrames));
            capture.dryFrames = -1;
            capture.lostFrames = 0;
        }
    }
    else if (slipped)
    {
        // A break whose length nothing tells is at least the cycle it broke.
        if (dropouts != nullptr)
            dropouts->note (std::uint64_t (capture.lostFrames > 0 ? capture.lostFrames : frames));
        capture.lostFrames = 0;
    }
    capture.holesSeen = capture.holes;
    capture.resyncsSeen = resyncs;
    capture.overrunsSeen = overruns;
    // What a frame waits in the FIFO before a cycle takes it, once the reader delivers: the fill
    // left after this read counts from the newest frame, and the frames of the piece that came
    // with it wait less, half a piece on the average.
    if (capture.reader->delivering)
        smoothInto (capture.fifoFrames,
                    std::max (0.0, double (capture.fifo.written.load() - capture.fifo.readPos.load()) - 0.5 * capture.fifo.writerPeriod),
                    fillWeight);
    for (int t = 0; t < frames; ++t)
        for (int ch = 0; ch < c; ++ch)
            interleaved[(std::size_t) (t * c + ch)] = capture.planar[(std::size_t) ch][(std::size_t) t];
    return ranDry || slipped;
}

/** At the server's ask, whether it had stopped since its last one: it asked for nothing for
    longer than the playback held while this thread ran on time all along (the watch fired on
    time, never late). Then the sound stopped at its last ask: a break opens there, which the
    playback's start after the underflow that follows closes, and meanwhile what the captures lose
    as the server catches up is part of it. An ask with no underflow after it within the time the
    playback holds (the server played on what it held) closes it at the ask. What the captures
    skip just after, as the server catches up, is counted in it too (CaptureBreaks). Server thread. */
void noteServerGap (PulseStreams& s, std::int64_t nowNs)
{
    const auto heldNs = std::int64_t (s.rate > 0.0 ? s.playbackLatencyFrames.load (std::memory_order_relaxed) * 1e9 / s.rate : 0.0);
    const auto framesOf = [&s] (std::int64_t ns) { return std::uint64_t (std::llround (double (std::max<std::int64_t> (0, ns)) * 1e-9 * s.rate)); };
    if (nowNs > s.coveredUntilNs)
        s.coveredFrames = 0;
    if (s.serverGapEndNs >= 0 && s.underflowNs >= 0 && nowNs - s.serverGapEndNs > std::max<std::int64_t> (heldNs, PulseStreams::watchPeriodNs))
    {
        const auto frames = framesOf (s.serverGapEndNs - s.underflowNs);
        s.dropouts.note (frames);
        s.coveredFrames = std::int64_t (frames);
        s.coveredUntilNs = nowNs + PulseStreams::coveredForNs;
        s.underflowNs = s.serverGapEndNs = -1;
        s.overload->raise();
    }
    if (s.underflowNs >= 0 || ! s.playing || ! s.counting || s.lastWriteNs <= 0)
        return;
    if (nowNs - s.lastWriteNs > heldNs && s.watchLateNs < s.lastWriteNs && s.watchOnTimeNs > s.lastWriteNs + heldNs)
    {
        s.underflowNs = s.lastWriteNs;
        s.serverGapEndNs = nowNs;
    }
}

/** The frames the playback's server asks for no longer follow its sink's clock across this
    point (an underflow, or a step back of the slack): its pace is measured again from here, and
    the direct captures' slips count from when it is measured again, as after the start. The
    slips of a busy moment say nothing of a clock. Server thread. */
void restartPlaybackPace (PulseStreams& s)
{
    s.playbackPace.reset();
    for (auto* capture : { &s.input, &s.tap })
        capture->slipsBeforeMeasured = -1;
}

/** The playback stream's target with the given pieces of slack: what the start asked for and two
    pieces per piece of slack over it, one for the sink and one for the stream (the server gives
    the sink half of what a target holds over two requests), so that the sink renders as far
    ahead as it did at the start plus whole pieces. Streams that may settle below the start count
    the start as one piece, and none as the settled target. */
std::uint32_t playbackTargetBytes (const PulseStreams& s, int pieces)
{
    const auto pieceBytes = std::uint32_t (s.piece * s.outputChannels * 4);
    if (s.settledTargetBytes == 0)
        return s.startTargetBytes + std::uint32_t (2 * std::max (0, pieces)) * pieceBytes;
    if (pieces <= 0)
        return s.settledTargetBytes;
    return s.startTargetBytes + std::uint32_t (2 * (pieces - 1)) * pieceBytes;
}

/** The frames between the playback's targets with `from` and with `to` pieces of slack. */
int playbackTargetFramesBetween (const PulseStreams& s, int from, int to)
{
    return int ((std::int64_t (playbackTargetBytes (s, to)) - std::int64_t (playbackTargetBytes (s, from)))
                / std::int64_t (std::max (1, s.outputChannels) * 4));
}

/** The frames the streams hold over their start: the playback's target and the captures'
    margins as dropouts grew them (none below the start: settling is no growth), and the
    backlogs the captures took in as they locked in again after a dropout. */
int grownFrames (const PulseStreams& s)
{
    auto frames = std::max (0, playbackTargetFramesBetween (s, s.playbackSlack.startPieces(), s.playbackSlack.pieces()));
    for (const auto* capture : { &s.input, &s.tap })
        if (capture->channels > 0)
            frames += std::max (0, capture->marginSlack.pieces() - capture->marginSlack.startPieces()) * capture->fifo.writerPeriod
                    + capture->backlogFrames;
    return frames;
}

/** Asks the server for the playback's buffer with the slack it holds now (playbackTargetBytes),
    and the request that goes with it. The request has no answer to wait for, so nothing of this
    record outlives the streams. Server thread. */
void askPlaybackBuffer (PulseStreams& s, pa_stream* stream)
{
    const auto* granted = pa_stream_get_buffer_attr (stream);
    if (granted == nullptr || s.outputChannels < 1 || s.startTargetBytes == 0)
        return;
    auto attr = *granted;
    const auto pieces = s.playbackSlack.pieces();
    attr.tlength = playbackTargetBytes (s, pieces);
    attr.minreq = s.settledTargetBytes != 0 && pieces <= 0 ? s.settledRequestBytes : s.startRequestBytes;
    attr.prebuf = std::uint32_t (-1);
    if (auto* request = pa_stream_set_buffer_attr (stream, &attr, nullptr, nullptr); request != nullptr)
        pa_operation_unref (request);
}

/** Whether a dropout came below the start of streams that settled: their slack's floor rose to
    the start (StreamSlack). */
bool droppedOutSettled (const PulseStreams& s)
{
    const auto raised = [] (const StreamSlack& slack) { return slack.startPieces() > 0 && slack.floorPieces() >= slack.startPieces(); };
    return raised (s.playbackSlack) || raised (s.input.marginSlack) || raised (s.tap.marginSlack);
}

/** Whether every frame a capture's FIFO holds is silence (PulseCapture::silenceLevel). Server
    thread, which is also the FIFO's writer's. */
bool fifoSilent (const PulseCapture& capture)
{
    const auto& fifo = capture.fifo;
    const auto written = fifo.written.load (std::memory_order_acquire);
    const auto c = std::size_t (fifo.fifoChannels);
    for (auto at = fifo.readPos.load (std::memory_order_relaxed); at < written; ++at)
    {
        const auto* frame = &fifo.ring[std::size_t (at & std::uint64_t (fifo.ringMask)) * c];
        for (std::size_t ch = 0; ch < c; ++ch)
            if (! (std::abs (frame[ch]) < PulseCapture::silenceLevel))
                return false;
    }
    return true;
}

/** Drops the frames a step back gave up, once they are in a capture's FIFO (the fill gained
    what the playback's drain was to add since the step, or the wait for them is over) and all it
    holds is silence: a direct reader takes its read position the new target behind the writer,
    the resampler locks in there again. Server thread, before the cycle's read. */
void shedInSilence (PulseCapture& capture, std::int64_t nowNs)
{
    auto& fifo = capture.fifo;
    if (capture.shedFrames <= 0 || capture.reader == nullptr || ! capture.reader->locked)
        return;
    const auto period = std::max (1, fifo.writerPeriod);
    // The target the reader's next read takes after the step (OffClockCaptureReader::readAt,
    // with no latency window of the writer's, which these captures never set).
    const auto target = std::int64_t ((fifo.directMode ? period : period + velko::vasq::resamplingTaps / 2)
                                      + fifo.extraMargin - capture.shedFrames + 32);
    const auto written = fifo.written.load (std::memory_order_acquire);
    const auto available = std::int64_t (written - fifo.readPos.load (std::memory_order_relaxed));
    // (The fill moves by a writer's piece as its deliveries come: the last 32 frames may be late.)
    const auto arrived = capture.shedAwaitFrames <= 0 || available - capture.shedFromFill >= capture.shedAwaitFrames - 32;
    if ((! arrived && nowNs - capture.shedSinceNs < PulseCapture::shedWaitNs) || ! fifoSilent (capture))
        return;
    // A direct reader takes its read position the new target behind the writer: a backlog it
    // held, from whatever dropout, goes too. (Before the drain came in, the frames still to come
    // would stay as a backlog; less than the target, and a burst of asks would run it dry.)
    fifo.extraMargin -= capture.shedFrames;
    capture.shedFrames = capture.shedAwaitFrames = 0;
    capture.backlogFrames = 0;
    if (available <= target)
        return;
    if (fifo.directMode)
        fifo.readPos.store (written - std::uint64_t (target), std::memory_order_release);
    else
        capture.reader->locked = false;
}

/** A step back begins a capture's shed, unless one is under way: the fill it gains counts from
    here. Server thread. */
void startShed (PulseCapture& capture)
{
    if (capture.shedFrames > 0)
        return;
    capture.shedAwaitFrames = 0;
    capture.shedFromFill = std::int64_t (capture.fifo.written.load (std::memory_order_acquire)
                                         - capture.fifo.readPos.load (std::memory_order_relaxed));
}

/** The way back down: once a quiet spell has passed since a dropout grew the playback's slack or
    a capture's margin, and while everything the captures hold is silence, the last step goes
    back and the frames it held are dropped unheard (a user's music goes on at the latency it
    has; the next pause in it brings the latency down). Server thread, before the cycles. */
void giveBackInSilence (PulseStreams& s, pa_stream* stream, std::int64_t nowNs)
{
    const auto read = [&s] (const PulseCapture& c) {
        return c.channels > 0 && c.reader != nullptr && (&c == &s.input ? s.readInput : s.readTap);
    };
    auto due = s.playbackSlack.due (nowNs);
    for (const auto* capture : { &s.input, &s.tap })
        due = due || (read (*capture) && (capture->marginSlack.due (nowNs) || capture->shedFrames > 0));
    if (! due)
        return;
    // Nothing goes back while sound plays: every capture that is read holds silence.
    for (const auto* capture : { &s.input, &s.tap })
        if (read (*capture) && (! capture->reader->locked || ! fifoSilent (*capture)))
            return;
    // The playback's step: the server asks for nothing while the stream drains to the smaller
    // target, so the cycles wait and the captures' FIFOs gain what it gave up. Their margins hold
    // it until it is there to be dropped. A resampling reader counts the wait as read: its pace,
    // fitted over a minute of reads, stays one line, and it locks in again at the new target
    // at once instead of steering the frames out over that minute.
    const auto heldBefore = s.playbackSlack.pieces();
    if (const auto back = s.playbackSlack.giveBack (nowNs); back > 0)
    {
        askPlaybackBuffer (s, stream);
        restartPlaybackPace (s); // the frames asked for pause, and the sink renders as it did at the start
        const auto gaveUp = playbackTargetFramesBetween (s, s.playbackSlack.pieces(), heldBefore);
        for (auto* capture : { &s.input, &s.tap })
            if (read (*capture))
            {
                startShed (*capture);
                capture->fifo.extraMargin += gaveUp;
                capture->reader->countPausedReads (gaveUp);
                capture->shedFrames += gaveUp;
                capture->shedAwaitFrames += gaveUp;
                capture->shedSinceNs = nowNs;
            }
    }
    for (auto* capture : { &s.input, &s.tap })
    {
        if (! read (*capture))
            continue;
        if (const auto back = capture->marginSlack.giveBack (nowNs); back > 0)
        {
            startShed (*capture);
            capture->shedFrames += back * capture->fifo.writerPeriod;
            capture->shedSinceNs = nowNs;
        }
        shedInSilence (*capture, nowNs);
    }
}
} // namespace

PropertyStatus PulseIoCallbacks::checkTapReadable (const std::string& source, double rate, int channels,
                                                   const std::vector<std::string>& positions, std::string& failure)
{
    // Whether this process may read the tap is settled when a record stream on it connects.
    if (server.inServerThread())
        return Status::unavailable;
    pa_sample_spec format { PA_SAMPLE_FLOAT32LE, std::uint32_t (rate), std::uint8_t (channels) };
    if (! pa_sample_spec_valid (&format))
    {
        failure = "the tap's format (" + std::to_string (channels) + " channels at " + std::to_string ((int) rate)
                + " Hz) is not one the server takes";
        return Status::unavailable;
    }
    const auto map = mapOf (positions, channels);
    server.lockLoop();
    auto* stream = pa_stream_new (server.serverContext(), "Tessaly Desktop tap check", &format, &map);
    auto status = Status::unavailable;
    if (stream != nullptr)
    {
        pa_stream_set_state_callback (
            stream, [] (pa_stream*, void* owner) { static_cast<PulseServer*> (owner)->signalLoop(); }, &server);
        if (pa_stream_connect_record (stream, source.c_str(), nullptr, PA_STREAM_DONT_MOVE) >= 0)
        {
            for (;;)
            {
                const auto state = pa_stream_get_state (stream);
                if (state == PA_STREAM_READY)
                {
                    status = Status::ok;
                    break;
                }
                if (! PA_STREAM_IS_GOOD (state))
                    break;
                server.waitLoop();
            }
            pa_stream_set_state_callback (stream, nullptr, nullptr);
            pa_stream_disconnect (stream);
        }
        pa_stream_unref (stream);
    }
    if (status != Status::ok)
        failure = "the server refused a record stream of " + std::to_string (channels) + " channels on " + source + " ("
                + pa_strerror (pa_context_errno (server.serverContext())) + ")";
    server.unlockLoop();
    return status;
}

PropertyStatus PulseIoCallbacks::createIoProc (AudioObjectId device, IoProc proc, void* client, IoProcId& id)
{
    id = 0;
    if (proc == nullptr)
        return Status::unavailable;
    std::string tapSource;
    std::vector<std::string> tapPositions;
    double rate = 0.0;
    int channels = 0;
    {
        const std::lock_guard lock (server.stateLock());
        const auto* a = aggregates.find (device);
        if (a == nullptr)
            return Status::badObject;
        rate = a->rate;
        if (const auto* t = taps.find (a->tap); t != nullptr)
        {
            tapSource = t->source;
            if (const auto* source = server.snapshot().source (tapSource))
            {
                channels = source->channels;
                tapPositions = source->positions;
            }
        }
    }
    if (! tapSource.empty())
    {
        std::string failure;
        const auto status = checkTapReadable (tapSource, rate, channels, tapPositions, failure);
        aggregates.noteFailure (device, failure);
        if (status != Status::ok)
            return status;
    }
    const std::lock_guard lock (server.stateLock());
    if (aggregates.find (device) == nullptr)
        return Status::badObject;
    id = nextProc++;
    auto& entry = procs[id];
    entry.overload = listeners.addSignal (device, { Selector::processorOverload });
    entry.device = device;
    entry.proc = proc;
    entry.client = client;
    return Status::ok;
}

PropertyStatus PulseIoCallbacks::destroyIoProc (AudioObjectId device, IoProcId id)
{
    stopDevice (device, id);
    const std::lock_guard lock (server.stateLock());
    return procs.erase (id) > 0 ? Status::ok : Status::badObject;
}

PropertyStatus PulseIoCallbacks::setStreamUsage (AudioObjectId, IoProcId id, Scope scope, const std::vector<std::uint32_t>& on)
{
    const std::lock_guard lock (server.stateLock());
    const auto found = procs.find (id);
    if (found == procs.end() || found->second.started())
        return Status::unavailable;
    found->second.usage[(int) scope] = on;
    return Status::ok;
}

PropertyStatus PulseIoCallbacks::streamUsage (AudioObjectId, IoProcId id, Scope scope, std::vector<std::uint32_t>& on)
{
    const std::lock_guard lock (server.stateLock());
    const auto found = procs.find (id);
    if (found == procs.end())
        return Status::badObject;
    on = found->second.usage[(int) scope];
    return Status::ok;
}

PulseIoCallbacks::Proc* PulseIoCallbacks::procToStart (AudioObjectId device, IoProcId id, PropertyStatus& answer)
{
    const auto p = procs.find (id);
    if (p == procs.end() || (device != noObject && p->second.device != device))
    {
        answer = Status::badObject;
        return nullptr;
    }
    if (p->second.started())
    {
        answer = Status::ok;
        return nullptr;
    }
    return &p->second;
}

PropertyStatus PulseIoCallbacks::startDevice (AudioObjectId device, IoProcId id)
{
    if (! server.isConnected() || server.inServerThread())
        return Status::unavailable;
    {
        const std::lock_guard lock (server.stateLock());
        if (auto answer = PropertyStatus (Status::ok); procToStart (device, id, answer) == nullptr)
            return answer;
    }
    {
        auto status = PropertyStatus (Status::ok);
        if (auto native = startNative (id, status); native != nullptr)
        {
            const std::lock_guard lock (server.stateLock());
            const auto p = procs.find (id);
            if (p == procs.end() || p->second.started())
                return p == procs.end() ? Status::badObject : Status::ok; // the streams stop as they go
            p->second.native = std::move (native);
            return Status::ok;
        }
        if (status != Status::ok)
            return status;
    }
    auto streams = std::make_unique<PulseStreams>();
    std::string outputSink, inputSource, tapSource;
    std::vector<std::string> positions, inputPositions, tapPositions;
    double rate = 0.0;
    bool onPipeWire = false;
    {
        const std::lock_guard lock (server.stateLock());
        auto answer = PropertyStatus (Status::ok);
        auto* const proc = procToStart (device, id, answer);
        if (proc == nullptr)
            return answer;
        const auto* a = aggregates.find (proc->device);
        if (a == nullptr || ! aggregates.alive (*a))
            return Status::badObject;
        const auto& aggregate = *a;
        const auto* output = server.snapshot().sink (aggregate.outputSink);
        const auto* input = server.snapshot().source (aggregate.inputSource);
        const auto* tap = taps.find (aggregate.tap);
        const auto* tapInput = tap != nullptr ? server.snapshot().source (tap->source) : nullptr;
        streams->owner = this;
        streams->device = aggregate.id;
        streams->overload = proc->overload.get();
        streams->proc = proc->proc;
        streams->client = proc->client;
        streams->frames = (int) aggregate.bufferFrames;
        streams->outputChannels = output->channels;
        rate = aggregate.rate;
        onPipeWire = server.snapshot().pipeWire;
        outputSink = output->name;
        positions = output->positions;
        streams->outputPositions = output->positions;
        // The tap shares the output's clock when it is the output's own monitor, or a null sink
        // (the server's timer) beside an output the same timer paces; a separate input has a
        // clock of its own.
        const auto tapDirect = tapInput != nullptr
                            && (tap->virtualSink.empty() ? tapInput->name == output->monitor
                                                         : output->pacedByTheServersTimer (onPipeWire));
        prepareCapture (streams->input, input != nullptr ? input->channels : 0, rate, streams->frames, false);
        prepareCapture (streams->tap, tapInput != nullptr ? tapInput->channels : 0, rate, streams->frames, tapDirect);
        streams->tapMode = tapInput == nullptr ? IoReport::TapMode::none
                         : tapDirect           ? IoReport::TapMode::copied
                                               : IoReport::TapMode::resampled;
        if (input != nullptr)
        {
            inputSource = input->name;
            inputPositions = input->positions;
        }
        if (tapInput != nullptr)
        {
            tapSource = tapInput->name;
            tapPositions = tapInput->positions;
        }
        // The input streams in the aggregate's order: the separate input's, then the tap's.
        const auto& usage = proc->usage[(int) Scope::input];
        std::size_t at = 0;
        if (input != nullptr)
            streams->readInput = usage.size() <= at || usage[at++] != 0;
        if (tapInput != nullptr)
            streams->readTap = usage.size() <= at || usage[at] != 0;
    }
    auto& s = *streams;
    const auto frames = s.frames;
    s.output.assign ((std::size_t) (frames * s.outputChannels), 0.0f);
    s.piece = serverPiece (frames, rate, onPipeWire);
    s.rate = rate;
    s.staged.assign ((std::size_t) ((s.piece + frames) * s.outputChannels), 0.0f);
    s.grownSilence.assign ((std::size_t) (s.playbackSlack.mostPieces() * s.piece * s.outputChannels), 0.0f);
    s.stagedFrames = 0;
    s.inputData.assign ((std::size_t) (frames * s.input.channels), 0.0f);
    s.tapData.assign ((std::size_t) (frames * s.tap.channels), 0.0f);
    if (s.input.channels > 0)
        s.inputBuffers.push_back ({ std::uint32_t (s.input.channels), std::uint32_t (s.inputData.size() * 4), s.inputData.data() });
    if (s.tap.channels > 0)
        s.inputBuffers.push_back ({ std::uint32_t (s.tap.channels), std::uint32_t (s.tapData.size() * 4), s.tapData.data() });
    s.outputBuffers.push_back ({ std::uint32_t (s.outputChannels), std::uint32_t (s.output.size() * 4), s.output.data() });
    s.inputList = { std::uint32_t (s.inputBuffers.size()), s.inputBuffers.data() };
    s.outputList = { std::uint32_t (s.outputBuffers.size()), s.outputBuffers.data() };

    server.lockLoop();
    bool ready = true;
    const auto connectRecord = [&] (PulseCapture& capture, const std::string& source, const std::vector<std::string>& sourcePositions,
                                    const char* name) {
        if (capture.channels < 1)
            return;
        pa_sample_spec format { PA_SAMPLE_FLOAT32LE, std::uint32_t (rate), std::uint8_t (capture.channels) };
        // Every stream names its channels: the server has no default map above six.
        const auto captureMap = mapOf (sourcePositions, capture.channels);
        capture.stream = pa_stream_new (server.serverContext(), name, &format, &captureMap);
        if (capture.stream == nullptr)
        {
            ready = false;
            return;
        }
        pa_stream_set_state_callback (capture.stream, &streamState, &s);
        pa_stream_set_read_callback (capture.stream, &recordReadable, &capture);
        pa_buffer_attr attr {};
        attr.maxlength = std::uint32_t (-1);
        attr.fragsize = std::uint32_t (s.piece * capture.channels * 4);
        if (pa_stream_connect_record (capture.stream, source.c_str(), &attr,
                                      pa_stream_flags_t (PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE))
            < 0)
            ready = false;
    };
    connectRecord (s.input, inputSource, inputPositions, "Tessaly Desktop input");
    connectRecord (s.tap, tapSource, tapPositions, "Tessaly Desktop system audio");

    pa_sample_spec format { PA_SAMPLE_FLOAT32LE, std::uint32_t (rate), std::uint8_t (s.outputChannels) };
    const auto map = mapOf (positions, s.outputChannels);
    s.playback = ready ? pa_stream_new (server.serverContext(), "Tessaly Desktop", &format, &map) : nullptr;
    if (s.playback != nullptr)
    {
        pa_stream_set_state_callback (s.playback, &streamState, &s);
        pa_stream_set_write_callback (s.playback, &playbackWritable, &s);
        pa_stream_set_underflow_callback (s.playback, &playbackUnderflow, &s);
        pa_stream_set_started_callback (s.playback, &playbackStarted, &s);
        const auto pieceBytes = std::uint32_t (s.piece * s.outputChannels * 4);
        pa_buffer_attr attr {};
        attr.maxlength = std::uint32_t (-1);
        attr.tlength = std::uint32_t (playbackTargetPieces) * pieceBytes;
        attr.prebuf = std::uint32_t (-1);
        attr.minreq = pieceBytes;
        if (! onPipeWire)
        {
            // The server gives the sink half of what the target holds over two requests, and a
            // null sink keeps its time by the chunks it renders, each counted in whole
            // microseconds: a sink given a piece and a half (five pieces and a piece of request)
            // rendered 387-frame chunks, counted 8062 µs for 8062.5, and ran fast of the tap,
            // whose FIFO then ran dry a minute or two after the start. So the sink is given
            // exactly one piece: at the start with requests of a piece and a quarter (whole
            // microseconds), which leaves the stream the three and a half pieces it held before;
            // settled with the least requests of whole microseconds, a piece and 12 frames.
            const auto frameBytes = std::uint32_t (s.outputChannels * 4);
            const auto startRequest = std::uint32_t (serverPiece (s.piece + s.piece / 4, rate, false)) * frameBytes;
            const auto leastRequest = std::uint32_t (serverPiece (1, rate, false)) * frameBytes;
            attr.minreq = startRequest;
            attr.tlength = 2 * pieceBytes + 2 * startRequest;
            s.settledTargetBytes = 2 * pieceBytes + 2 * leastRequest;
            s.settledRequestBytes = leastRequest;
        }
        s.startTargetBytes = attr.tlength;
        s.startRequestBytes = attr.minreq;
        if (pa_stream_connect_playback (s.playback, outputSink.c_str(), &attr,
                                        pa_stream_flags_t (PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE), nullptr, nullptr)
            < 0)
            ready = false;
    }
    else
        ready = false;
    // Wait until every stream runs, or one failed.
    while (ready)
    {
        int running = 0, wanted = 0;
        for (auto* stream : { s.playback, s.input.stream, s.tap.stream })
        {
            if (stream == nullptr)
                continue;
            ++wanted;
            const auto state = pa_stream_get_state (stream);
            if (state == PA_STREAM_READY)
                ++running;
            else if (! PA_STREAM_IS_GOOD (state))
                ready = false;
        }
        if (! ready || running == wanted)
            break;
        server.waitLoop();
    }
    if (! ready)
    {
        // The server's words, and the stream they are about.
        std::string failure = std::string ("the server refused a stream (") + pa_strerror (pa_context_errno (server.serverContext())) + ")";
        for (const auto& [stream, what] : { std::pair { s.playback, "the playback stream to " + outputSink },
                                            { s.tap.stream, "the record stream on " + tapSource },
                                            { s.input.stream, "the record stream on " + inputSource } })
            if (stream != nullptr && ! PA_STREAM_IS_GOOD (pa_stream_get_state (stream)))
                failure = "the server refused " + what + " (" + pa_strerror (pa_context_errno (server.serverContext())) + ")";
        stopStreams (s);
        server.unlockLoop();
        aggregates.noteFailure (device != noObject ? device : s.device, failure);
        return Status::unavailable;
    }
    // The server may deliver and ask in larger pieces than were asked for: the readers' margins
    // follow what it granted (the main loop's lock is held, no callback runs yet).
    // (A request asked for larger than the piece, as on PulseAudio, is still answered a piece at
    // a time: only a larger grant counts.)
    auto playbackPiece = frames;
    if (const auto* granted = pa_stream_get_buffer_attr (s.playback);
        granted != nullptr && s.outputChannels > 0 && granted->minreq > s.startRequestBytes)
        playbackPiece = std::max (playbackPiece, int (granted->minreq / std::uint32_t (s.outputChannels * 4)));
    else if (s.startRequestBytes == std::uint32_t (s.piece * s.outputChannels * 4))
        playbackPiece = std::max (playbackPiece, s.piece);
    for (auto* capture : { &s.input, &s.tap })
    {
        if (capture->stream == nullptr)
            continue;
        auto piece = frames;
        if (const auto* granted = pa_stream_get_buffer_attr (capture->stream))
            piece = std::max (piece, int (granted->fragsize / std::uint32_t (capture->channels * 4)));
        capture->fifo.writerPeriod = piece;
        capture->fifo.extraMargin = 2 * playbackPiece + (capture->fifo.directMode ? 0 : piece / 2);
        capture->graphFrames = onPipeWire ? piece : 0;
    }
    // pipewire-pulse reports the latency of its own buffers only (its sinks' and sources' as 0),
    // not the graph's cycle that each stream crosses between them and the devices: a quantum,
    // which it never makes smaller than the piece it granted.
    s.graphFrames = onPipeWire ? playbackPiece : 0;
    // The slack counts from now. Streams that may settle start a piece over it: the playback's
    // start, and a cycle of a direct capture's margin; unless streams met a dropout settled.
    const auto startedNs = steadyNowNs();
    const auto floor = settledDroppedOut ? 1 : 0;
    s.playbackSlack.start (startedNs, s.settledTargetBytes != 0 ? 1 : 0, floor);
    for (auto* capture : { &s.input, &s.tap })
        capture->marginSlack.start (startedNs, s.settledTargetBytes != 0 && capture->fifo.directMode ? 1 : 0, floor);
    s.watchDueNs = startedNs + PulseStreams::watchPeriodNs;
    s.watch = pa_context_rttime_new (server.serverContext(), pa_rtclock_now() + pa_usec_t (PulseStreams::watchPeriodNs / 1000), &watchFired, &s);
    {
        const std::lock_guard lock (server.stateLock());
        procs[id].streams = std::move (streams);
    }
    server.unlockLoop();
    return Status::ok;
}

void PulseIoCallbacks::stopStreams (PulseStreams& s)
{
    // The main loop's lock is held: no callback of these streams runs now or later, and no
    // answer to a timing request still out (it would name this record after it is gone).
    for (auto*& request : s.timingRequests)
    {
        if (request == nullptr)
            continue;
        if (pa_operation_get_state (request) == PA_OPERATION_RUNNING)
            pa_operation_cancel (request);
        pa_operation_unref (request);
        request = nullptr;
    }
    if (s.watch != nullptr)
    {
        server.loopApi()->time_free (s.watch);
        s.watch = nullptr;
    }
    for (auto** stream : { &s.playback, &s.input.stream, &s.tap.stream })
    {
        if (*stream == nullptr)
            continue;
        pa_stream_set_state_callback (*stream, nullptr, nullptr);
        pa_stream_set_write_callback (*stream, nullptr, nullptr);
        pa_stream_set_read_callback (*stream, nullptr, nullptr);
        pa_stream_set_underflow_callback (*stream, nullptr, nullptr);
        pa_stream_set_started_callback (*stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD (pa_stream_get_state (*stream)))
            pa_stream_disconnect (*stream);
        pa_stream_unref (*stream);
        *stream = nullptr;
    }
}

PropertyStatus PulseIoCallbacks::stopDevice (AudioObjectId, IoProcId id)
{
    if (server.inServerThread())
        return Status::unavailable;
    std::unique_ptr<PulseStreams> streams;
    std::unique_ptr<PipeWireIoStreams> native;
    server.lockLoop();
    {
        const std::lock_guard lock (server.stateLock());
        const auto found = procs.find (id);
        if (found == procs.end())
        {
            server.unlockLoop();
            return Status::badObject;
        }
        streams = std::move (found->second.streams);
        native = std::move (found->second.native);
    }
    if (streams != nullptr)
        stopStreams (*streams);
    server.unlockLoop();
    // With neither lock held: the native streams' loop thread may be waiting for the state lock.
    if (native != nullptr)
        native->stop();
    return Status::ok;
}

void PulseIoCallbacks::playbackWritable (pa_stream* stream, std::size_t, void* userdata)
{
    auto& s = *static_cast<PulseStreams*> (userdata);
    // The main loop's thread runs the IO cycles: above every time-sharing thread where the
    // system allows it, so that a busy machine does not hold a cycle back for a time slice.
    // Once per thread; a refusal leaves it as it was.
    static thread_local bool raised = false;
    if (! raised)
    {
        raised = true;
        RezovErizo::Platform::raiseCurrentThreadAboveTimeSharing();
    }
    const auto cycleBytes = std::size_t (s.frames * s.outputChannels * 4);
    if (cycleBytes > 0 && ! s.failed)
        noteServerGap (s, steadyNowNs());
    if (cycleBytes > 0 && ! s.failed)
    {
        // The playback's pace, against which a direct capture's writer is checked.
        const auto now = steadyNowNs();
        s.playbackPace.add (double (s.framesPlayed), now);
        for (auto* capture : { &s.input, &s.tap })
        {
            if (capture->reader == nullptr || ! capture->fifo.directMode)
                continue;
            const auto slips = capture->reader->underruns.load() + capture->reader->resyncs.load();
            // The slips of the streams' start, before either pace is measured, are the margin
            // settling, not a clock.
            if (capture->slipsBeforeMeasured < 0)
            {
                if (capture->meter.rate() > 0.0 && s.playbackPace.rate() > 0.0)
                    capture->slipsBeforeMeasured = slips;
                continue;
            }
            if (slips - capture->slipsBeforeMeasured >= PulseCapture::directSlipsBeforeCheck
                && capture->meter.span() >= PulseCapture::directCheckSeconds
                && s.playbackPace.span() >= PulseCapture::directCheckSeconds && capture->meter.rate() > 0.0
                && s.playbackPace.rate() > 0.0
                && std::abs (capture->meter.rate() / s.playbackPace.rate() - 1.0) > PulseCapture::directTolerancePpm * 1e-6)
            {
                // Two clocks after all: from here on the resampler follows the writer.
                capture->fifo.directMode = false;
                if (capture == &s.tap)
                    s.tapMode = IoReport::TapMode::resampled;
                capture->fifo.extraMargin += capture->fifo.writerPeriod / 2;
                capture->reader->locked = capture->reader->delivering = false;
            }
        }
        // After a quiet spell the slack a dropout added goes back, in silence.
        giveBackInSilence (s, stream, now);
        s.grownFrames.store (grownFrames (s), std::memory_order_relaxed);
    }
    // The cycles go out in pieces of whole microseconds (serverPiece): a timer-driven sink runs
    // at its nominal rate only when every block it takes is one.
    const auto frameValues = std::size_t (s.outputChannels);
    const auto pieceBytes = std::size_t (s.piece) * frameValues * 4;
    while (! s.failed && cycleBytes > 0 && pa_stream_writable_size (stream) >= pieceBytes)
    {
        while (s.stagedFrames < s.piece)
        {
            s.framesPlayed += std::uint64_t (s.frames);
            if (! s.counting && double (s.framesPlayed) >= PulseStreams::startSeconds * s.rate)
                s.counting = true;
            // While the playback is out (an underflow not yet played again) the sound is broken
            // already: what the captures lose meanwhile is that one break, counted when it ends.
            const CaptureBreaks breaks { s.dropouts, s.coveredFrames };
            auto* const counted = s.counting && s.underflowNs < 0 ? &breaks : nullptr;
            auto broke = false;
            if (s.input.channels > 0)
                broke = readCycle (s.input, s.inputData.data(), s.frames, s.readInput, counted);
            if (s.tap.channels > 0)
                broke = readCycle (s.tap, s.tapData.data(), s.frames, s.readTap, counted) || broke;
            // A cycle with a break in its input is a dropout the listener hears, as an underflow
            // of the playback is: both count as the device's overloads.
            if (broke)
            {
                if (droppedOutSettled (s))
                    s.owner->settledDroppedOut = true;
                s.overload->raise();
            }
            s.proc (s.device, &s.inputList, &s.outputList, s.client);
            std::copy (s.output.begin(), s.output.end(), s.staged.begin() + std::ptrdiff_t (std::size_t (s.stagedFrames) * frameValues));
            s.stagedFrames += s.frames;
        }
        if (pa_stream_write (stream, s.staged.data(), pieceBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            break;
        s.lastWriteNs = steadyNowNs();
        s.stagedFrames -= s.piece;
        std::copy (s.staged.begin() + std::ptrdiff_t (std::size_t (s.piece) * frameValues),
                   s.staged.begin() + std::ptrdiff_t (std::size_t (s.piece + s.stagedFrames) * frameValues), s.staged.begin());
    }
    // The streams' timing now and then, for the latency the aggregate reports; the answers come
    // on this thread. A request still out is not asked again, and stopStreams cancels it.
    if (const auto now = steadyNowNs(); ! s.failed && now >= s.nextTimingNs)
    {
        s.nextTimingNs = now + timingPeriodNs;
        const auto ask = [] (pa_operation*& request, pa_stream* of, pa_stream_success_cb_t answer, void* record) {
            if (request != nullptr)
            {
                if (pa_operation_get_state (request) == PA_OPERATION_RUNNING)
                    return;
                pa_operation_unref (request);
            }
            request = pa_stream_update_timing_info (of, answer, record);
        };
        ask (s.timingRequests[0], stream, &playbackTiming, &s);
        if (s.input.stream != nullptr)
            ask (s.timingRequests[1], s.input.stream, &recordTiming, &s.input);
        if (s.tap.stream != nullptr)
            ask (s.timingRequests[2], s.tap.stream, &recordTiming, &s.tap);
    }
}

void PulseIoCallbacks::playbackTiming (pa_stream* stream, int success, void* userdata)
{
    auto& s = *static_cast<PulseStreams*> (userdata);
    if (const auto frames = success != 0 ? reportedLatencyFrames (stream, s.rate) : -1.0; frames >= 0.0)
        smoothInto (s.playbackLatencyFrames, frames + s.stagedFrames, timingWeight);
}

void PulseIoCallbacks::recordTiming (pa_stream* stream, int success, void* userdata)
{
    auto& capture = *static_cast<PulseCapture*> (userdata);
    if (const auto frames = success != 0 ? reportedLatencyFrames (stream, capture.fifo.fifoRate) : -1.0; frames >= 0.0)
        smoothInto (capture.streamLatencyFrames, frames, timingWeight);
}

void PulseIoCallbacks::recordReadable (pa_stream* stream, std::size_t, void* userdata)
{
    auto& capture = *static_cast<PulseCapture*> (userdata);
    const auto frameBytes = std::size_t (capture.channels * 4);
    // What is there now, and no more: a source that runs ahead must not hold this thread.
    for (auto readable = pa_stream_readable_size (stream); readable > 0 && readable != std::size_t (-1);)
    {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek (stream, &data, &bytes) < 0 || bytes == 0)
            break;
        readable -= std::min (readable, bytes);
        auto frames = int (bytes / frameBytes);
        if (data != nullptr)
            capture.lostFrames += frames - capture.fifo.write (static_cast<const float*> (data), frames);
        else
        {
            // A hole: the source had nothing for this stretch, a dropout the next cycle counts.
            ++capture.holes;
            capture.lostFrames += frames;
            for (int chunk = 0; frames > 0; frames -= chunk)
            {
                chunk = std::min (frames, int (capture.silence.size() / std::max<std::size_t> (1, std::size_t (capture.channels))));
                if (chunk <= 0)
                    break;
                capture.fifo.write (capture.silence.data(), chunk);
            }
        }
        pa_stream_drop (stream);
    }
    const auto now = steadyNowNs();
    const auto written = double (capture.fifo.written.load());
    capture.meter.add (written, now);
    capture.meter.publish (capture.fifo, written, now);
}

void PulseIoCallbacks::streamState (pa_stream* stream, void* userdata)
{
    auto& s = *static_cast<PulseStreams*> (userdata);
    auto& self = *s.owner;
    const auto state = pa_stream_get_state (stream);
    if (! PA_STREAM_IS_GOOD (state) && ! s.failed)
    {
        // The server ended one of the streams (its device went): the aggregate is dead.
        s.failed = true;
        self.aggregates.streamEnded (s.device);
    }
    self.server.signalLoop();
}

void PulseIoCallbacks::playbackUnderflow (pa_stream* stream, void* userdata)
{
    auto& s = *static_cast<PulseStreams*> (userdata);
    // The server ran out of what was written: the cycles came later than the target's slack
    // allows. Its sink played silence for frames it never asked of this stream, and it asks for
    // the grown target at once: the frames asked for no longer follow the sink's clock across
    // this point, and the pace measured against them starts again.
    restartPlaybackPace (s);
    // The break begins where the stream ran out: as far as the last write and the latency then
    // tell, no later than now; it ends when the server plays the stream again (playbackStarted).
    const auto nowNs = steadyNowNs();
    if (s.underflowNs < 0 && s.playing && s.counting)
    {
        const auto heldNs = std::int64_t (s.rate > 0.0 ? s.playbackLatencyFrames.load (std::memory_order_relaxed) * 1e9 / s.rate : 0.0);
        s.underflowNs = s.lastWriteNs > 0 ? std::clamp (s.lastWriteNs + heldNs, s.lastWriteNs, nowNs) : nowNs;
    }
    // The slack grows, unless this is the same hold-up reported again while the stream refills
    // (StreamSlack).
    const auto heldBefore = s.playbackSlack.pieces();
    if (const auto added = s.playbackSlack.dropout (nowNs); added > 0)
    {
        askPlaybackBuffer (s, stream);
        // The sound has broken already: the growth is filled with silence now, so that the
        // server's ask for the grown target does not drain the captures' FIFOs and break it again
        // a moment later (which would grow their margins too).
        const auto grownFrames = playbackTargetFramesBetween (s, heldBefore, s.playbackSlack.pieces());
        const auto bytes = std::min (s.grownSilence.size(), std::size_t (std::max (0, grownFrames) * s.outputChannels)) * sizeof (float);
        if (bytes > 0)
            pa_stream_write (stream, s.grownSilence.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }
    if (droppedOutSettled (s))
        s.owner->settledDroppedOut = true;
    s.grownFrames.store (grownFrames (s), std::memory_order_relaxed);
    s.overload->raise();
}

void PulseIoCallbacks::watchFired (pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* userdata)
{
    auto& s = *static_cast<PulseStreams*> (userdata);
    const auto now = steadyNowNs();
    (now - s.watchDueNs > PulseStreams::watchPeriodNs ? s.watchLateNs : s.watchOnTimeNs) = now;
    s.watchDueNs = now + PulseStreams::watchPeriodNs;
    pa_context_rttime_restart (s.owner->server.serverContext(), event, pa_rtclock_now() + pa_usec_t (PulseStreams::watchPeriodNs / 1000));
}

void PulseIoCallbacks::playbackStarted (pa_stream*, void* userdata)
{
    // The server plays the stream again: a break that an underflow began ends here.
    auto& s = *static_cast<PulseStreams*> (userdata);
    s.playing = true;
    if (s.underflowNs < 0)
        return;
    const auto nowNs = steadyNowNs();
    const auto lengthNs = std::max<std::int64_t> (0, nowNs - s.underflowNs);
    if (s.serverGapEndNs >= 0)
    {
        // A stopped server's break: what the captures skip as it catches up is part of it.
        s.coveredFrames = std::llround (double (lengthNs) * 1e-9 * s.rate);
        s.coveredUntilNs = nowNs + PulseStreams::coveredForNs;
    }
    s.underflowNs = s.serverGapEndNs = -1;
    s.dropouts.note (std::uint64_t (std::llround (double (lengthNs) * 1e-9 * s.rate)));
}

PulseIoCallbacks::PulseIoCallbacks (PulseServer& s, PulseAggregateDevices& a, const PulseProcessTaps& t, PropertyListeners& l)
    : server (s), aggregates (a), taps (t), listeners (l)
{
}

PulseIoCallbacks::~PulseIoCallbacks()
{
    // The native streams tell the aggregates and the listeners from their own thread: they stop
    // before those go.
    std::vector<std::unique_ptr<PipeWireIoStreams>> native;
    {
        const std::lock_guard lock (server.stateLock());
        for (auto& [id, proc] : procs)
            if (proc.native != nullptr)
                native.push_back (std::move (proc.native));
    }
    for (auto& n : native)
        n->stop();
}

std::unique_ptr<PipeWireIoStreams> PulseIoCallbacks::startNative (IoProcId id, PropertyStatus& status)
{
    status = Status::ok;
    PipeWireIoStreams::Setup setup;
    PropertyListeners::Signal* overload = nullptr; // the proc's, which outlives its native streams
    {
        const std::lock_guard lock (server.stateLock());
        const auto& now = server.snapshot();
        const auto p = procs.find (id);
        if (! now.pipeWire || p == procs.end())
            return nullptr;
        const auto* a = aggregates.find (p->second.device);
        if (a == nullptr || ! aggregates.alive (*a))
            return nullptr;
        const auto* output = now.sink (a->outputSink);
        const auto* input = a->inputSource.empty() ? nullptr : now.source (a->inputSource);
        const auto* tap = taps.find (a->tap);
        const auto* tapInput = tap != nullptr ? now.source (tap->source) : nullptr;
        if (output == nullptr || output->channels < 1 || (input == nullptr && tapInput == nullptr)
            || (! a->inputSource.empty() && input == nullptr) || (input != nullptr && input->channels < 1)
            || (tapInput != nullptr && tapInput->channels < 1))
            return nullptr;
        setup.device = a->id;
        overload = p->second.overload.get();
        setup.proc = p->second.proc;
        setup.client = p->second.client;
        setup.rate = a->rate;
        setup.frames = (int) a->bufferFrames;
        setup.outputSink = output->name;
        setup.outputPositions = output->positions;
        setup.outputChannels = output->channels;
        // A sink's monitor is read as the sink's own node (stream.capture.sink).
        const auto captureOf = [&now] (const PulseSnapshot::Source& source) {
            PipeWireIoStreams::Setup::Capture capture;
            capture.node = source.name;
            if (source.isMonitor)
                for (const auto& sink : now.sinks)
                    if (sink.monitor == source.name)
                    {
                        capture.node = sink.name;
                        capture.isMonitor = true;
                    }
            capture.positions = source.positions;
            capture.channels = source.channels;
            return capture;
        };
        // The input streams in the aggregate's order: the separate input's, then the tap's.
        const auto& usage = p->second.usage[(int) Scope::input];
        std::size_t at = 0;
        if (input != nullptr)
        {
            setup.input = captureOf (*input);
            setup.input.read = usage.size() <= at || usage[at++] != 0;
        }
        if (tapInput != nullptr)
        {
            setup.tap = captureOf (*tapInput);
            setup.tap.read = usage.size() <= at || usage[at] != 0;
        }
    }
    const auto device = setup.device;
    // The native streams learn that a node went before pipewire-pulse's listing does: the
    // aggregate is told dead once the listing is as new, so that its recovery sees the server
    // as it is (the output gone from its devices, not still listed).
    setup.ended = [this, device] {
        server.syncRefresh();
        aggregates.streamEnded (device);
    };
    setup.overloaded = [overload] { overload->raise(); };
    auto outcome = PipeWireIoStreams::Outcome::notNative;
    std::string failure;
    auto native = PipeWireIoStreams::start (std::move (setup), outcome, failure);
    if (outcome == PipeWireIoStreams::Outcome::failed)
    {
        aggregates.noteFailure (device, failure);
        status = Status::unavailable;
    }
    return native;
}

std::string PulseIoCallbacks::failureReason (AudioObjectId device) const { return aggregates.failureReason (device); }

void PulseIoCallbacks::forgetProcsOn (AudioObjectId device)
{
    std::vector<IoProcId> onIt;
    {
        const std::lock_guard lock (server.stateLock());
        for (const auto& [id, proc] : procs)
            if (proc.device == device)
                onIt.push_back (id);
    }
    for (const auto id : onIt)
        stopDevice (device, id);
    const std::lock_guard lock (server.stateLock());
    for (const auto id : onIt)
        procs.erase (id);
}

bool PulseIoCallbacks::runsOn (AudioObjectId device) const
{
    for (const auto& [id, proc] : procs)
        if (proc.device == device && proc.started())
            return true;
    return false;
}

double PulseIoCallbacks::latencyFrames (AudioObjectId device, int stream) const
{
    for (const auto& [id, proc] : procs)
    {
        if (proc.device != device || ! proc.started())
            continue;
        if (proc.native != nullptr)
            return proc.native->latencyFrames (stream);
        const auto& s = *proc.streams;
        const auto* capture = stream == 1 ? &s.input : stream == 2 ? &s.tap : nullptr;
        if (capture == nullptr)
            return s.playbackLatencyFrames.load (std::memory_order_relaxed) + s.graphFrames;
        return capture->streamLatencyFrames.load (std::memory_order_relaxed) + capture->fifoFrames.load (std::memory_order_relaxed)
             + capture->graphFrames;
    }
    return 0.0;
}

bool PulseIoCallbacks::ioReport (AudioObjectId device, IoProcId id, IoReport& report) const
{
    const std::lock_guard lock (server.stateLock());
    const auto p = procs.find (id);
    if (p == procs.end() || p->second.device != device || ! p->second.started())
        return false;
    if (p->second.native != nullptr)
    {
        p->second.native->report (report);
        return true;
    }
    const auto& s = *p->second.streams;
    report.tapMode = s.tapMode.load();
    report.outputChannels = s.outputChannels;
    report.outputPositions = s.outputPositions;
    report.dropouts = s.dropouts.count();
    report.droppedFrames = s.dropouts.frames();
    report.longestFrames = s.dropouts.longestFrames();
    report.rate = s.rate;
    report.counting = s.counting.load();
    report.grownFrames = s.grownFrames.load (std::memory_order_relaxed);
    return true;
}

std::vector<IoProcId> PulseIoCallbacks::startedProcs() const
{
    const std::lock_guard lock (server.stateLock());
    std::vector<IoProcId> started;
    for (const auto& [id, proc] : procs)
        if (proc.started())
            started.push_back (id);
    return started;
}
} // namespace RezovErizo::Platform::Audio
