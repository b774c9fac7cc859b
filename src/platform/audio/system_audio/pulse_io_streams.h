#pragma once

// The streams of a started IO proc of the PulseAudio back end (PulseIoCallbacks); not for its users.

#include "desktop/audio/capture_rate_meter.h"
#include "desktop/audio/off_clock_capture_reader.h"
#include "platform/audio/property_listeners.h"
#include "platform/audio/system_audio/dropout_tally.h"
#include "platform/audio/system_audio/io_callbacks.h"
#include "platform/audio/system_audio/stream_slack.h"

#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace RezovErizo::Platform::Audio
{
class PulseIoCallbacks;

/** One record stream of a started aggregate and the reader that takes it at the playback pace:
    a plain copy when the stream and the playback share a clock (direct), else the resampler,
    steered by the rate the writer's meter measures. A direct capture that has run dry or piled
    up `directSlipsBeforeCheck` times since both paces were last measured, and whose measured
    pace leaves the playback's by more than `directTolerancePpm`, was on another clock after
    all: it turns to the resampler for good. (A slip alone may be a busy machine; a difference of
    the fits alone may be the jitter of a timer-driven sink. A playback that underflowed, or whose
    slack went back, is measured again from there, and the slips count again once it is: the
    server asked for no frames for a while, and its sink renders in other chunks.) */
struct PulseCapture
{
    static constexpr double directTolerancePpm = 25.0;
    static constexpr double directCheckSeconds = 40.0; // the span both fits need before they are compared
    static constexpr int directSlipsBeforeCheck = 2;
    // A reader that ran dry waits longer from then on, the pieces of the writer it adds to the
    // FIFO's margin doubling each time (1, 2, 4, ...) up to this many in all: a busy machine that
    // held the server's delivery back once will do it again. After a quiet spell the last step
    // may go back (StreamSlack), in silence (PulseIoCallbacks' way back down).
    static constexpr int marginPiecesAfterUnderruns = 16;
    // Below this every sample of every channel counts as silence: frames of it may be dropped
    // unheard.
    static constexpr float silenceLevel = 1.0e-4f;
    // How long a step back waits for the frames it is to drop to come into the FIFO (a step
    // back of the playback holds the cycles back while the server drains the stream) before it
    // drops what is there.
    static constexpr std::int64_t shedWaitNs = 2'000'000'000;

    pa_stream* stream = nullptr;
    int channels = 0;
    velko::vasq::CaptureFifo fifo;
    std::unique_ptr<velko::vasq::OffClockCaptureReader> reader;
    velko::vasq::CaptureRateMeter meter;
    std::vector<std::vector<float>> planar;
    std::vector<float*> pointers;
    std::vector<float> silence; // a hole in the stream becomes this
    std::uint64_t framesWritten = 0;
    // What a frame spends here before its cycle reads it, smoothed over the updates: the record
    // stream's latency as the server reports it (written by its timing callback) and the FIFO's
    // fill as each cycle finds it (written by the cycle). Read by property calls.
    std::atomic<double> streamLatencyFrames { 0.0 };
    std::atomic<double> fifoFrames { 0.0 };
    int graphFrames = 0; // the server's graph cycle it does not report (set at start)
    int underrunsSeen = 0; // the reader's underruns the margin has answered
    int slipsBeforeMeasured = -1; // its reader's underruns and resyncs when both paces were last measured
    StreamSlack marginSlack { marginPiecesAfterUnderruns }; // the pieces added to the FIFO's margin
    // The frames of the margin that a step back gives up: they stay in the margin, so that the
    // reader does not take them for a backlog, until a read finds them in the FIFO and silent
    // and drops them (direct readers only). shedSinceNs: when the step back came (steady clock).
    int shedFrames = 0;
    std::int64_t shedSinceNs = 0;
    // Of those, the frames still to come into the FIFO (a playback's step back: what its drain
    // adds while the cycles wait), counted from the fill the FIFO had at the step (shedFromFill):
    // a backlog already there is no sign that they came.
    int shedAwaitFrames = 0;
    std::int64_t shedFromFill = 0;
    // A direct reader that ran dry locks in again at the first read that finds its target; when
    // the server makes up for a stop in a rush, that read finds more, and the frames over the
    // target stay for good on one clock: held latency (counted with the grown slack), dropped
    // with the next step back, in silence. relocking: it ran dry and has not locked in again.
    int backlogFrames = 0;
    bool relocking = false;
    // The other breaks in what the reader passes on, counted as dropouts once a cycle has seen
    // them: holes the server left in the stream (filled with silence), the reader's jumps back
    // to its target, and frames the full FIFO dropped.
    int holes = 0;
    int holesSeen = 0, resyncsSeen = 0, overrunsSeen = 0;
    // The frames those breaks lost since a cycle last saw them (a hole's length, what the full
    // FIFO dropped), and the silence the reader has given since it ran dry (-1: it delivers).
    std::int64_t lostFrames = 0;
    std::int64_t dryFrames = -1;
};

/** The streams of one started IO proc. The callbacks run on the main loop thread with its lock
    held; stop takes that lock, so none runs while the streams go. */
struct PulseStreams
{
    PulseIoCallbacks* owner = nullptr;
    AudioObjectId device = noObject;
    // Raised at each break in the sound; the listeners of the device's processorOverload hear of
    // it from their own thread. The proc's, which outlives these streams.
    PropertyListeners::Signal* overload = nullptr;
    IoProc proc = nullptr;
    void* client = nullptr;
    int frames = 0;
    int outputChannels = 0;
    pa_stream* playback = nullptr;
    PulseCapture input, tap; // channels 0: none
    velko::vasq::CaptureRateMeter playbackPace; // the frames the playback asked for, against the steady clock
    std::uint64_t framesPlayed = 0;
    bool readInput = true, readTap = true;
    std::vector<float> output;
    int piece = 0;             // frames per write to the server (serverPiece)
    std::vector<float> staged; // cycles made but not yet written, interleaved; piece + frames frames
    std::vector<float> grownSilence; // what fills the playback's growth after an underflow (zeros, the most one adds)
    int stagedFrames = 0;
    std::vector<float> inputData, tapData; // interleaved, one cycle
    std::vector<IoBuffer> inputBuffers, outputBuffers;
    IoBufferList inputList {}, outputList {};
    bool failed = false;
    double rate = 0.0;
    std::int64_t nextTimingNs = 0; // when the cycle next asks the server for the streams' timing
    // The timing requests still out (playback, input, tap), kept so that stopping the streams
    // cancels them: their answers name this record, which is gone once the streams stop.
    std::array<pa_operation*, 3> timingRequests {};
    // The playback stream's latency as the server reports it (its buffer and its sink's), and the
    // cycles staged ahead of it, smoothed; read by property calls.
    std::atomic<double> playbackLatencyFrames { 0.0 };
    int graphFrames = 0; // the server's graph cycle it does not report (set at start)
    // The playback's target grows after each underflow the server reports, the pieces it adds
    // doubling each time (1, 2, 4, ...) up to this many in all: the slack a busy machine showed
    // it needs. After a quiet spell the last step may go back, in silence (StreamSlack).
    static constexpr int targetPiecesAfterUnderflows = 16;
    StreamSlack playbackSlack { targetPiecesAfterUnderflows };
    std::uint32_t startTargetBytes = 0; // the playback's target as asked for at the start
    std::uint32_t startRequestBytes = 0;
    // On PulseAudio the streams start with a piece of slack over the least they hold on a quiet
    // machine, and settle there once a settling spell passed with no dropout: the playback's
    // target and request then (settledTargetBytes 0: the start is the least, as on
    // pipewire-pulse).
    std::uint32_t settledTargetBytes = 0;
    std::uint32_t settledRequestBytes = 0;
    // The breaks in the sound, each with its length (a playback underflow from when the stream
    // ran out, as far as the last write and the latency then tell, or from the server's last ask
    // when the server itself had stopped, to when the server plays it again; a capture's from
    // the silence its reader gave and the frames the stream lost), and how the tap is read;
    // written by the callbacks, read by reports. lastWriteNs: the steady time of the last write;
    // underflowNs: when the playback ran out, -1 while it plays.
    DropoutTally dropouts;
    std::atomic<IoReport::TapMode> tapMode { IoReport::TapMode::none };
    std::vector<std::string> outputPositions; // set before the start, then only read
    std::int64_t lastWriteNs = 0;
    std::int64_t underflowNs = -1;
    // A timer of the main loop that fires every watchPeriodNs while the streams run, so that a
    // server that stopped is told from a host held up: the last time it fired on time and the
    // last time it fired late (this thread was held). A server that asked nothing while it fired
    // on time, for longer than the playback held, had stopped playing at its last ask (the break
    // then opens there; serverGapEndNs: the ask that found it, -1 when no such break is open).
    static constexpr std::int64_t watchPeriodNs = 20'000'000;
    pa_time_event* watch = nullptr;
    std::int64_t watchDueNs = 0, watchOnTimeNs = 0, watchLateNs = 0;
    std::int64_t serverGapEndNs = -1;
    // The frames of a stopped server's break that the captures' breaks just after it may still
    // take (what they skip as it catches up), until coveredUntilNs.
    static constexpr std::int64_t coveredForNs = 1'000'000'000;
    std::int64_t coveredFrames = 0, coveredUntilNs = 0;
    bool playing = false; // the server has played the stream: an underflow before that breaks nothing heard
    // The start's own settling (the server moves the system's sound onto the tap, grants the
    // buffers asked for, the readers lock in) takes the streams' first seconds: what breaks
    // there is the start, not a dropout. Breaks count once this many seconds of cycles ran.
    static constexpr double startSeconds = 2.0;
    std::atomic<bool> counting { false };
    std::atomic<int> grownFrames { 0 }; // IoReport::grownFrames, as the last cycle or underflow left it
};
} // namespace RezovErizo::Platform::Audio
