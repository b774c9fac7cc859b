/*
 * Carries captured audio from a writer to a reader that may run on another clock, through a ring
 * buffer. CaptureFifo::write adds frames, and publishStats records how far the writer had come at
 * which time. OffClockCaptureReader::readAt sets the distance to keep behind the writer, then
 * either copies frames directly or resamples them. The resampling path estimates both rates, locks
 * in at that distance and holds it with a slow servo. The code expects one writer thread and one
 * reader thread, which coordinate through the atomic counters written and readPos.
 */
#include "desktop/audio/off_clock_capture_reader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

namespace velko::vasq
{
namespace
{
constexpr int halfTaps = resamplingTaps / 2; // 24: the filter centre sits at tap 23 of 0…47

/** I0 by its power series, term by term until the terms no longer count. */
double besselI0 (double y)
{
    const auto quarterSquare = y * y / 4.0;
    double sum = 1.0;
    double term = 1.0;
    for (int m = 1; m <= 63; ++m)
    {
        // Each term comes from the one before, so no factorial is ever formed. For y = 2 the
        // quarter square is 1 and the terms run 1, 1, 1/4, 1/36, adding up towards 2.28.
        term *= quarterSquare / (double (m) * double (m));
        sum += term;
        if (term < 1e-17 * sum)
            break;
    }
    return sum;
}

// Builds a windowed sinc filter with one row of taps for each fractional position. There is one
// row more than there are phases, so the reader can blend a row with the next one even in the last
// phase.
std::unique_ptr<float[]> buildTable()
{
    constexpr double beta = 11.0;
    constexpr double cutoff = 0.97;
    auto table = std::make_unique<float[]> (std::size_t (resamplingPhases + 1) * resamplingTaps);
    const auto i0Beta = besselI0 (beta);
    for (int p = 0; p <= resamplingPhases; ++p)
    {
        double raw[resamplingTaps] {};
        double sum = 0.0;
        for (int k = 0; k < resamplingTaps; ++k)
        {
            // The signed distance from tap k to the output point. In phase 0 it is 0 at tap 23 and
            // -24 at tap 47; in the extra last row the zero has moved on to tap 24.
            const auto x = double (halfTaps - 1 - k) + double (p) / resamplingPhases;
            const auto u = x / halfTaps;
            const auto window = std::abs (u) <= 1.0 ? besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - u * u))) / i0Beta : 0.0;
            const auto arg = cutoff * x;
            // The centre would be 0 divided by 0, so its limit of 1 is used.
            const auto sinc = std::abs (arg) < 1e-12 ? 1.0 : std::sin (M_PI * arg) / (M_PI * arg);
            raw[k] = window * cutoff * sinc;
            sum += raw[k];
        }
        for (int k = 0; k < resamplingTaps; ++k)
            table[std::size_t (p) * resamplingTaps + std::size_t (k)] = float (raw[k] / sum);
    }
    return table;
}
} // namespace

const float* resamplingTable()
{
    // Built once, on the first call, and shared by all readers.
    static const auto table = buildTable();
    return table.get();
}

// Replaces the ring and resets both positions, so neither side may be using the fifo meanwhile.
// The size is rounded up to a power of two, which lets positions wrap with a mask: 3000 frames
// become 4096 with mask 4095. With frames at 0 or below there is no ring, and write and readAt
// then return 0.
void CaptureFifo::allocate (int channels, double rate, int frames)
{
    fifoChannels = std::max (channels, 0);
    fifoRate = rate;
    ringFrames = 0;
    if (frames > 0)
    {
        ringFrames = 1;
        while (ringFrames < frames && ringFrames < (1 << 24))
            ringFrames <<= 1;
    }
    ringMask = std::max (ringFrames - 1, 0);
    ring.assign (std::size_t (ringFrames) * std::size_t (fifoChannels), 0.0f);
    written.store (0);
    readPos.store (0);
}

// Stores as many frames as fit and drops the rest of the request, not what is already queued. With
// a ring of 4096 and 4000 frames unread, a write of 200 stores 96, returns 96 and counts one
// overrun.
int CaptureFifo::write (const float* interleaved, int frames)
{
    if (ringFrames == 0 || frames <= 0)
        return 0;
    const auto w = written.load (std::memory_order_relaxed);
    // The acquire pairs with the reader's release of readPos, so a slot is reused only after the
    // reader has finished with it. The min keeps the unsigned subtraction from wrapping.
    const auto free = std::uint64_t (ringFrames) - std::min<std::uint64_t> (w - readPos.load (std::memory_order_acquire), ringFrames);
    const auto n = int (std::min<std::uint64_t> (free, std::uint64_t (frames)));
    const auto c = std::size_t (fifoChannels);
    for (int j = 0; j < n; ++j)
        std::memcpy (&ring[std::size_t ((w + std::uint64_t (j)) & std::uint64_t (ringMask)) * c],
                     interleaved + std::size_t (j) * c, c * sizeof (float));
    // Published after the copy, with release, so a reader that sees the new count also sees the
    // samples.
    written.store (w + std::uint64_t (n), std::memory_order_release);
    if (n < frames)
        overruns.fetch_add (1);
    return n;
}

// The sequence number is even while the three values belong together. readResampling accepts its
// copy only if it finds the same even number before and after reading.
void CaptureFifo::publishStats (double frames, std::int64_t timeNs, double rate)
{
    statsSequence.fetch_add (1, std::memory_order_acq_rel); // odd: the stats are changing
    statsFrames.store (frames, std::memory_order_relaxed);
    statsTimeNs.store (timeNs, std::memory_order_relaxed);
    statsRate.store (rate, std::memory_order_relaxed);
    statsSequence.fetch_add (1, std::memory_order_release);
}

// Takes its channel count from the fifo, so the fifo must be allocated first. A capacity of 0 or
// less means no read history: the reader's rate is then not measured and the base ratio stays 1.
OffClockCaptureReader::OffClockCaptureReader (CaptureFifo& fifoIn, int capacity, double maxAge)
    : fifo (fifoIn),
      historyTimes (std::size_t (std::max (capacity, 0))),
      historyFrames (std::size_t (std::max (capacity, 0))),
      historyCapacity (std::max (capacity, 0)),
      historyMaxAge (maxAge),
      accumulators (std::size_t (std::max (fifoIn.fifoChannels, 0)))
{
    resamplingTable(); // built here, off the device thread
}

void OffClockCaptureReader::zero (float* const* channels, int from, int numFrames) const
{
    for (int ch = 0; ch < fifo.fifoChannels; ++ch)
        if (channels[ch] != nullptr && numFrames > from)
            std::fill (channels[ch] + from, channels[ch] + numFrames, 0.0f);
}

// Reads at the current steady_clock time. The writer's timeNs must come from the same clock, since
// readResampling subtracts one from the other.
int OffClockCaptureReader::read (float* const* channels, int numFrames)
{
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds> (
        std::chrono::steady_clock::now().time_since_epoch());
    return readAt (channels, numFrames, now.count());
}

int OffClockCaptureReader::readAt (float* const* channels, int numFrames, std::int64_t nowNs)
{
    if (numFrames <= 0)
        return 0;
    if (fifo.ringFrames == 0)
    {
        zero (channels, 0, numFrames);
        return 0;
    }
    double latency = 0.0;
    if (! fifo.directMode)
    {
        // The spread between the lowest and highest latency is extra room to hold: 10 ms at 48000
        // Hz is 480 frames. A negative low value switches this off.
        if (fifo.latencyLowNs >= 0 && fifo.latencyHighNs >= fifo.latencyLowNs)
            latency = double (fifo.latencyHighNs - fifo.latencyLowNs) * 1e-9 * fifo.fifoRate;
        // At least 2 ms, which is 96 frames at 48000 Hz.
        if (fifo.minimumLatency)
            latency = std::max (latency, fifo.fifoRate * 0.002);
    }
    const auto period = std::max (1, fifo.writerPeriod);
    // The filter also reads halfTaps frames ahead of its position, so resampling has to stay that
    // much further back.
    const auto margin = fifo.directMode ? period : period + halfTaps;
    // With a writer period of 512 and neither extra margin nor latency, this is 568 frames when
    // resampling and 544 in direct mode.
    targetFill = double (margin + fifo.extraMargin + 32) + latency;
    return fifo.directMode ? readDirect (channels, numFrames) : readResampling (channels, numFrames, nowNs);
}

// Copies frames unchanged, for a writer and reader on one clock. While unlocked it returns silence
// until targetFill frames are waiting; a read that runs short unlocks it, so the fill is built up
// again before sound resumes.
int OffClockCaptureReader::readDirect (float* const* channels, int numFrames)
{
    const auto written = fifo.written.load (std::memory_order_acquire);
    auto readPos = fifo.readPos.load (std::memory_order_relaxed);
    auto available = written - readPos;
    const auto wasLocked = locked;
    if (! locked)
    {
        if (targetFill > double (available))
        {
            zero (channels, 0, numFrames);
            return 0;
        }
        locked = delivering = true;
    }
    // A backlog beyond this read and twice the target (the writer ran before the first read, or
    // the reader stalled) would stay for good on one clock: the read starts targetFill behind
    // the writer instead.
    const auto backlog = double (available) > 2.0 * targetFill + 48.0 + double (numFrames);
    // Skipping a backlog during the very first lock is part of starting up and is not counted as a
    // resync.
    if (backlog && wasLocked)
        resyncs.fetch_add (1);
    if (backlog)
    {
        // With a target of 544 and a read of 512 this happens above 1648 waiting frames. The
        // backlog is larger than the target, so the position can only move forward.
        readPos = written - std::uint64_t (targetFill);
        available = written - readPos;
    }
    const auto k = int (std::min<std::uint64_t> (available, std::uint64_t (numFrames)));
    const auto c = std::size_t (fifo.fifoChannels);
    for (int j = 0; j < k; ++j)
    {
        const auto* frame = &fifo.ring[std::size_t ((readPos + std::uint64_t (j)) & std::uint64_t (fifo.ringMask)) * c];
        for (std::size_t ch = 0; ch < c; ++ch)
            if (channels[ch] != nullptr)
                channels[ch][j] = frame[ch];
    }
    readPos += std::uint64_t (k);
    // Released after the copy, as the writer may overwrite the frames from then on.
    fifo.readPos.store (readPos, std::memory_order_release);
    reportedFill = double (written - readPos);
    if (k < numFrames)
    {
        underruns.fetch_add (1);
        locked = delivering = false;
        zero (channels, k, numFrames);
    }
    return k;
}

// framesConsumed is the frame axis of the reader-rate fit. Frames that the device took without a
// read must be added here, or the fit would see a slower reader.
void OffClockCaptureReader::countPausedReads (int frames)
{
    framesConsumed += std::uint64_t (std::max (frames, 0));
}

// Forgets the rate history and the lock, so the next read has to lock in afresh. framesConsumed
// and the servo's integral are kept.
void OffClockCaptureReader::resetDrift()
{
    historyHead = historyCount = 0;
    originTime = originFrames = 0.0;
    sumN = sumDt = sumDy = sumDtDt = sumDtDy = 0.0;
    smoothedValid = false;
    locked = false;
}

// Takes the oldest entry's share out of the running sums, so the fit needs no pass over the
// history. There must be an entry, and the origin must be the one the sums were built with.
void OffClockCaptureReader::dropOldest()
{
    const auto dt = historyTimes[std::size_t (historyHead)] - originTime;
    const auto dy = historyFrames[std::size_t (historyHead)] - originFrames;
    sumN -= 1.0;
    sumDt -= dt;
    sumDy -= dy;
    sumDtDt -= dt * dt;
    sumDtDy -= dt * dy;
    historyHead = (historyHead + 1) % historyCapacity;
    --historyCount;
}

// Adds one point, time s against frames y, to the sums of a straight-line fit. The values are
// taken relative to an origin, because squares of large clock times would lose precision. Entries
// beyond the capacity or the maximum age leave first.
void OffClockCaptureReader::appendHistory (double s, double y)
{
    if (historyCount == 0)
    {
        originTime = s;
        originFrames = y;
    }
    else
    {
        while (historyCount > 0
               && (historyCount >= historyCapacity || s - historyTimes[std::size_t (historyHead)] > historyMaxAge))
            dropOldest();
        if (historyCount == 0)
        {
            // Every entry aged out: the sums are empty again, start from this entry.
            originTime = s;
            originFrames = y;
            sumN = sumDt = sumDy = sumDtDt = sumDtDy = 0.0;
        }
    }
    const auto at = std::size_t ((historyHead + historyCount) % historyCapacity);
    historyTimes[at] = s;
    historyFrames[at] = y;
    ++historyCount;
    const auto dt = s - originTime;
    const auto dy = y - originFrames;
    sumN += 1.0;
    sumDt += dt;
    sumDy += dy;
    sumDtDt += dt * dt;
    sumDtDy += dt * dy;
    if (dt > 30.0)
    {
        // Keep the sums small: move the origin to the oldest entry, exactly.
        const auto shiftT = historyTimes[std::size_t (historyHead)] - originTime;
        const auto shiftY = historyFrames[std::size_t (historyHead)] - originFrames;
        const auto n = sumN;
        const auto oldDt = sumDt, oldDy = sumDy;
        // Expanding the square moves the sums without reading the history again. Times 10 and 40
        // have the sums 50 and 1700; a shift of 10 gives 1700 - 1000 + 200 = 900, which is 0
        // squared plus 30 squared.
        sumDtDt = sumDtDt - 2.0 * shiftT * oldDt + n * shiftT * shiftT;
        sumDtDy = sumDtDy - shiftT * oldDy - shiftY * oldDt + n * shiftT * shiftY;
        sumDt = oldDt - n * shiftT;
        sumDy = oldDy - n * shiftY;
        originTime += shiftT;
        originFrames += shiftY;
    }
}

int OffClockCaptureReader::readResampling (float* const* channels, int numFrames, std::int64_t nowNs)
{
    // Bookkeeping: the writer's stats, resets, the read history and both rates.
    Stats stats = cached;
    // Tries four times to get a consistent copy and otherwise goes on with the last good one, so
    // the audio thread does not wait for the writer.
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        const auto before = fifo.statsSequence.load (std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;
        const Stats copy { fifo.statsFrames.load (std::memory_order_relaxed), fifo.statsTimeNs.load (std::memory_order_relaxed),
                           fifo.statsRate.load (std::memory_order_relaxed) };
        // Keeps the three loads above from being ordered after the second look at the sequence
        // number.
        std::atomic_thread_fence (std::memory_order_acquire);
        if (fifo.statsSequence.load (std::memory_order_relaxed) == before)
        {
            stats = copy;
            break;
        }
    }
    cached = stats;

    if (lastReadNs >= 0 && nowNs - lastReadNs > 1'000'000'000)
        resetDrift(); // a pause: the old history no longer describes the reader's pace
    lastReadNs = nowNs;

    const auto period = std::max (1, fifo.writerPeriod);
    const auto overrunCount = fifo.overruns.load();
    const auto writtenNow = fifo.written.load (std::memory_order_acquire);
    const auto readPosNow = fifo.readPos.load (std::memory_order_relaxed);
    // The servo can't make up such a distance soon: at 0.1 percent it gains just 48 frames a
    // second at 48000 Hz. Locking in again jumps there at once.
    if (overrunCount != lastSeenOverruns || (locked && double (writtenNow - readPosNow) > 2.0 * targetFill + 48.0))
    {
        lastSeenOverruns = overrunCount;
        resetDrift();
        resyncs.fetch_add (1);
    }

    auto s = double (nowNs) * 1e-9;
    const auto y = double (framesConsumed);
    if (historyCapacity > 0)
        appendHistory (s, y);

    bool readerRateUsable = false;
    double readerRate = 0.0;
    if (historyCount >= 3)
    {
        const auto newest = historyTimes[std::size_t ((historyHead + historyCount - 1) % historyCapacity)];
        // Over a shorter span the jitter of the read times would dominate the slope.
        if (newest - historyTimes[std::size_t (historyHead)] >= 2.0)
        {
            const auto d = sumDtDt * sumN - sumDt * sumDt;
            // The divisor is zero when all times are equal, and the line then has no slope.
            if (d > 0.0)
            {
                // The slope of the fitted line, in frames per second of the reader's device.
                readerRate = (sumDtDy * sumN - sumDt * sumDy) / d;
                if (std::isfinite (readerRate) && readerRate > 0.0)
                {
                    readerRateUsable = true;
                    // Finds the time at which the fitted line reaches y and uses it in place of
                    // the measured one, which takes the jitter of the callback's wake-up out of
                    // the servo's input.
                    const auto smoothedNow = (y - (sumDy / sumN + originFrames)) / readerRate + (sumDt / sumN + originTime);
                    if (std::isfinite (smoothedNow))
                        s = smoothedNow;
                }
            }
        }
    }
    // Counts the whole request even if silence is returned below, because the device consumes that
    // time either way.
    framesConsumed += std::uint64_t (numFrames);

    const auto writerMeasured = stats.rate > 0.0;
    const auto writerRate = writerMeasured ? stats.rate : fifo.fifoRate;
    double r = 1.0;
    bool ratioValid = false;
    if (writerMeasured && writerRate > 0.0 && readerRateUsable)
    {
        // Input frames per output frame: 48000 against 47990.4 gives about 1.0002. The clamp
        // bounds the effect of a bad estimate.
        r = std::clamp (writerRate / readerRate, 0.999, 1.001);
        if (smoothedValid)
            r = smoothedMeasuredRatio + (r - smoothedMeasuredRatio) * std::min (double (numFrames) / fifo.fifoRate, 1.0);
        smoothedMeasuredRatio = r;
        smoothedValid = true;
        ratioValid = true;
    }
    measuredRatio = r;

    // Estimates where the writer is now: 10 ms after the stats, at 48000 Hz, it is 480 frames
    // further on. Limiting the time to one second either way keeps stale stats from running far
    // off.
    auto writerPosition = stats.frames + std::clamp (s - double (stats.timeNs) * 1e-9, -1.0, 1.0) * writerRate;
    if (fifo.latencyLowNs > 0)
        writerPosition -= double (fifo.latencyLowNs) * 1e-9 * fifo.fifoRate;

    // Lock-in: start targetFill frames behind the writer's extrapolated position.
    auto previousError = smoothedError;
    if (! locked)
    {
        // Waits until the target distance and the filter's look-ahead are both filled, and until a
        // full filter length has been written at all.
        if (double (writtenNow - readPosNow) < targetFill + halfTaps || writtenNow < std::uint64_t (resamplingTaps))
        {
            zero (channels, 0, numFrames);
            return 0;
        }
        auto start = std::int64_t (std::max (0.0, std::floor (writerPosition - targetFill)));
        if (start > std::int64_t (writtenNow) + period - 25)
            skips.fetch_add (1);
        // From 25 frames behind the writer, tap 47 lands on the last written frame, so the first
        // pass of the loop below has its data.
        start = std::min (start, std::int64_t (writtenNow) - 25);
        // Applied last so that it wins: the filter's first tap may not reach back before readPos,
        // where the writer may already have overwritten the frames.
        start = std::max (start, std::int64_t (readPosNow) + halfTaps - 1);
        position = std::uint64_t (start);
        fraction = 0.0;
        // Not the position itself but 23 frames earlier, the oldest frame the filter still needs.
        fifo.readPos.store (position - std::uint64_t (halfTaps - 1), std::memory_order_release);
        locked = delivering = true;
        // Starting from the actual distance keeps the smoothing below from dragging in the error
        // of an earlier lock.
        previousError = writerPosition - double (start);
    }

    // The servo: steer the distance to the writer towards the target fill.
    const auto dt = double (numFrames) / fifo.fifoRate;
    const auto error = (writerPosition - (double (position) + fraction) - previousError) * std::min (dt, 1.0) + previousError;
    smoothedError = error;
    const auto distance = error - targetFill;
    // The integral learns only near the target and with a measured ratio; during a large
    // correction it would wind up and overshoot afterwards.
    if (ratioValid && std::abs (distance) < 4.0)
        integral = std::clamp (ki * distance * dt + integral, -0.001, 0.001);
    // A positive distance means the reader is too far behind, so the ratio rises and input is used
    // up faster.
    const auto correction = kp * distance + integral;
    const auto factor = correction > 0.001 ? 1.001 : correction < -0.001 ? 0.999
                                                                         : 1.0 + correction;
    // Limited once more because the product can go past the range: 1.0008 times 1.001 would be
    // 1.0018 and becomes 1.001.
    ratio = std::clamp (r * factor, 0.999, 1.001);

    // Resampling.
    const auto* table = resamplingTable();
    const auto c = fifo.fifoChannels;
    const auto mask = std::uint64_t (fifo.ringMask);
    for (int i = 0; i < numFrames; ++i)
    {
        // The last tap reads frame position + 24, which must already be written. If it isn't, the
        // read ends here with silence, and the next one has to lock in again.
        if (position + halfTaps >= writtenNow)
        {
            fifo.readPos.store (position - std::uint64_t (halfTaps - 1), std::memory_order_release);
            reportedRatio = ratio;
            reportedFill = smoothedError;
            underruns.fetch_add (1);
            locked = delivering = false;
            zero (channels, i, numFrames);
            return i;
        }
        const auto q = fraction * resamplingPhases;
        // The min keeps a + 1 within the table should rounding bring q up to the number of phases.
        // If there were 100 phases, a fraction of 0.255 would blend rows 25 and 26 half and half.
        const auto a = std::min (int (std::floor (q)), resamplingPhases - 1);
        const auto m = float (q - a);
        const auto* row = table + std::size_t (a) * resamplingTaps;
        const auto* next = row + resamplingTaps;
        for (int k = 0; k < resamplingTaps; ++k)
            coefficients[k] = row[k] + (next[k] - row[k]) * m;
        std::fill (accumulators.begin(), accumulators.end(), 0.0f);
        const auto first = position - std::uint64_t (halfTaps - 1);
        for (int k = 0; k < resamplingTaps; ++k)
        {
            const auto* frame = &fifo.ring[std::size_t ((first + std::uint64_t (k)) & mask) * std::size_t (c)];
            for (int ch = 0; ch < c; ++ch)
                accumulators[std::size_t (ch)] += coefficients[k] * frame[ch];
        }
        for (int ch = 0; ch < c; ++ch)
            if (channels[ch] != nullptr)
                channels[ch][i] = accumulators[std::size_t (ch)];
        // Whole frames move the position and the rest carries over: 0.9999 plus 1.0002 advances
        // two frames and leaves 0.0001.
        const auto t = fraction + ratio;
        const auto whole = std::floor (t);
        position += std::uint64_t (whole);
        fraction = t - whole;
    }
    // Done once after the loop, so the writer can't reuse a frame that this read still filters.
    fifo.readPos.store (position - std::uint64_t (halfTaps - 1), std::memory_order_release);
    reportedRatio = ratio;
    reportedFill = smoothedError;
    return numFrames;
}
} // namespace velko::vasq
