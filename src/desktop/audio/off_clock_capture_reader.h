#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace velko::vasq
{
/** The lock-free FIFO between a capture thread on its own clock (the writer) and the graph on the
    sink's device thread (the reader), with the parameters the writer sets.

    Threads: one writer, one reader. The parameters are set before either side runs. The writer
    advances `written` only after the frames are in the ring, never writes at or after `readPos`
    (it counts `overruns` and drops frames instead) and publishes its timing under
    `statsSequence` (odd while it writes the three stats). */
struct CaptureFifo
{
    /** Allocates the ring (ringFrames is rounded up to a power of two; 0 leaves no ring). */
    void allocate (int channels, double rate, int ringFrames);

    /** Writer thread: appends up to frames interleaved frames; what does not fit is dropped and
        counts one overrun. Returns the frames written. */
    int write (const float* interleaved, int frames);
    /** Writer thread: the writer's frame count at timeNs on the steady clock and its measured rate
        (0 or less: not measured yet). */
    void publishStats (double frames, std::int64_t timeNs, double rate);

    std::int32_t fifoChannels = 0;
    double fifoRate = 0.0;
    std::int32_t extraMargin = 0;
    bool directMode = false;
    std::int32_t ringFrames = 0;
    std::int32_t ringMask = 0;
    std::vector<float> ring; // ringFrames × fifoChannels, interleaved
    std::atomic<std::uint64_t> written { 0 };
    std::atomic<std::uint64_t> readPos { 0 };
    std::int32_t writerPeriod = 0;
    std::int64_t latencyLowNs = -1;
    std::int64_t latencyHighNs = -1;
    bool minimumLatency = false;
    std::atomic<std::int32_t> statsSequence { 0 };
    std::atomic<double> statsFrames { 0.0 };
    std::atomic<std::int64_t> statsTimeNs { 0 };
    std::atomic<double> statsRate { 0.0 };
    std::atomic<std::int32_t> overruns { 0 };
};

/** The interpolation filter: 257 phases of 48 taps of a Kaiser-windowed sinc (beta 11, cut-off
    0.97 of Nyquist), each phase normalised to unity gain. Built once per process on first use. */
const float* resamplingTable();
inline constexpr int resamplingTaps = 48;
inline constexpr int resamplingPhases = 256;

/** Reads a CaptureFifo at the sink's pace: a plain copy after priming in direct mode (which, as
    the resampler does, starts again targetFill behind the writer when it finds more than twice
    the target plus 48 frames, counting a resync when it was locked), else a drift-measuring,
    servo-steered resampler whose step stays within ±1000 ppm.

    Threads: read runs on the sink's device thread only and never allocates, locks or waits; the
    counters and reported figures are atomics or plain values read after the device stopped.
    The FIFO is allocated before the reader is made; the tuning values are set before the first
    read. */
class OffClockCaptureReader
{
public:
    explicit OffClockCaptureReader (CaptureFifo& fifo, int historyCapacity = 1024, double historyMaxAge = 10.0);

    /** Fills numFrames samples of each non-null buffer of the FIFO's channels (silence for what
        is missing); the frames that carried input. */
    int read (float* const* channels, int numFrames);
    /** The same at a given steady-clock time, in nanoseconds. */
    int readAt (float* const* channels, int numFrames, std::int64_t nowNs);
    /** The reads wait while frames of the reader's clock pass unread (its sink drains to a smaller
        buffer): the read history counts them as read, so that the reader's pace it fits stays
        one line across the wait. Called on the reading thread, before the wait. */
    void countPausedReads (int frames);

    double kp = 2.0e-6; // per frame of fill error
    double ki = 2.0e-7; // per frame-second of fill error
    /** The gains for a writer whose stats come from a CaptureRateMeter: its fitted position
        hardly jitters and its rate is right to a part per million, so the servo only has to
        trim the fill, slowly, and the ratio holds still to well under a part per million. */
    static constexpr double measuredWriterKp = 3.0e-7;
    static constexpr double measuredWriterKi = 3.0e-10;

    std::atomic<std::int32_t> underruns { 0 };
    std::atomic<std::int32_t> resyncs { 0 };
    std::atomic<std::int32_t> skips { 0 };
    double reportedRatio = 1.0;
    double measuredRatio = 1.0;
    double reportedFill = 0.0;
    double targetFill = 0.0;
    double ratio = 1.0;
    bool locked = false;
    bool delivering = false;

private:
    struct Stats
    {
        double frames = 0.0;
        std::int64_t timeNs = 0;
        double rate = 0.0;
    };

    int readDirect (float* const* channels, int numFrames);
    int readResampling (float* const* channels, int numFrames, std::int64_t nowNs);
    void resetDrift();
    void appendHistory (double s, double y);
    void dropOldest();
    void zero (float* const* channels, int from, int numFrames) const;

    CaptureFifo& fifo;
    std::vector<double> historyTimes, historyFrames;
    std::int32_t historyCapacity;
    std::int32_t historyHead = 0, historyCount = 0;
    double historyMaxAge;
    double originTime = 0.0, originFrames = 0.0;
    double sumN = 0.0, sumDt = 0.0, sumDy = 0.0, sumDtDt = 0.0, sumDtDy = 0.0;
    std::uint64_t framesConsumed = 0;
    std::int32_t lastSeenOverruns = 0;
    std::uint64_t position = 0;
    double fraction = 0.0;
    double smoothedMeasuredRatio = 1.0;
    bool smoothedValid = false;
    std::int64_t lastReadNs = -1;
    double integral = 0.0;
    double smoothedError = 0.0;
    Stats cached;
    float coefficients[resamplingTaps] {};
    std::vector<float> accumulators;
};
} // namespace velko::vasq
