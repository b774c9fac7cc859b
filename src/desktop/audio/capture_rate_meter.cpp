/*
 * Estimates a stream's frame rate by fitting a least-squares line through (time, frame count)
 * points in a sliding ring. add filters and stores points, keeps running sums up to date and
 * refits; publish passes the fitted line, or the raw count while there is no fit, to the FIFO.
 */
#include "desktop/audio/capture_rate_meter.h"

#include "desktop/audio/off_clock_capture_reader.h"

#include <algorithm>
#include <cmath>

namespace velko::vasq
{
// A span of 8 s at 0.5 s spacing needs 16 intervals, so 17 points. The minimum of 3 is what fit
// requires.
CaptureRateMeter::CaptureRateMeter (double spanSeconds, double spacingSeconds, double minimumSpanSeconds, double settleSeconds)
    : capacity (std::max (3, int (std::ceil (spanSeconds / std::max (spacingSeconds, 1e-3))) + 1)),
      spacing (std::max (spacingSeconds, 1e-3)),
      minimumSpan (minimumSpanSeconds),
      settle (std::max (settleSeconds, 0.0))
{
    times.assign ((std::size_t) capacity, 0.0);
    counts.assign ((std::size_t) capacity, 0.0);
}

void CaptureRateMeter::reset()
{
    // The sums keep their old values here; the next stored point makes count 1, which has add
    // rebuild them.
    head = count = 0;
    lastTimeNs = startedNs = -1;
    fittedRate = 0.0;
}

void CaptureRateMeter::add (double frames, std::int64_t timeNs)
{
    // A gap above one second or a clock running backwards breaks the line, so measuring restarts,
    // settling time included.
    if (lastTimeNs >= 0 && (timeNs - lastTimeNs > 1'000'000'000 || timeNs < lastTimeNs))
        reset();
    lastTimeNs = timeNs;
    if (startedNs < 0)
        startedNs = timeNs;
    if (double (timeNs - startedNs) * 1e-9 < settle)
        return;
    const auto s = double (timeNs) * 1e-9;
    if (count == 0)
    {
        originTime = s;
        originFrames = frames;
    }
    const auto newest = count > 0 ? times[(std::size_t) ((head + count - 1) % capacity)] : -1.0;
    if (count == 0 || s - originTime - newest >= spacing)
    {
        if (count == capacity)
        {
            // The oldest point must leave the sums before its slot is overwritten below.
            addToSums (times[(std::size_t) head], counts[(std::size_t) head], -1.0);
            head = (head + 1) % capacity;
            --count;
        }
        times[(std::size_t) ((head + count) % capacity)] = s - originTime;
        counts[(std::size_t) ((head + count) % capacity)] = frames - originFrames;
        ++count;
        // Repeated adding and subtracting gathers rounding error, so the sums are rebuilt after
        // every capacity points.
        if (count == 1 || ++sinceResum >= capacity)
            resum();
        else
            addToSums (s - originTime, frames - originFrames, 1.0);
        fit();
    }
}

void CaptureRateMeter::publish (CaptureFifo& fifo, double frames, std::int64_t timeNs) const
{
    // Evaluating the line at timeNs smooths the jitter of single counts.
    if (fittedRate > 0.0)
        fifo.publishStats (originFrames + fittedMeanFrames + (double (timeNs) * 1e-9 - originTime - fittedMeanTime) * fittedRate,
                           timeNs, fittedRate);
    else
        fifo.publishStats (frames, timeNs, 0.0);
}

double CaptureRateMeter::span() const
{
    return count < 2 ? 0.0 : times[(std::size_t) ((head + count - 1) % capacity)] - times[(std::size_t) head];
}

void CaptureRateMeter::addToSums (double t, double y, double sign)
{
    const auto dt = t - referenceTime, dy = y - referenceFrames;
    sumT += sign * dt;
    sumY += sign * dy;
    sumTT += sign * dt * dt;
    sumTY += sign * dt * dy;
}

void CaptureRateMeter::resum()
{
    // The oldest point is the new reference: every point lies within the span after it.
    sinceResum = 0;
    referenceTime = times[(std::size_t) head];
    referenceFrames = counts[(std::size_t) head];
    sumT = sumY = sumTT = sumTY = 0.0;
    for (int i = 0; i < count; ++i)
        addToSums (times[(std::size_t) ((head + i) % capacity)], counts[(std::size_t) ((head + i) % capacity)], 1.0);
}

// The slope is covariance over variance. Points (0, 0), (1, 48000), (2, 96000) give tt = 5 - 9/3 =
// 2 and ty = 240000 - 144000 = 96000, hence 48000.
void CaptureRateMeter::fit()
{
    fittedRate = 0.0;
    if (count < 3 || times[(std::size_t) ((head + count - 1) % capacity)] - times[(std::size_t) head] < minimumSpan)
        return;
    const auto n = double (count);
    const auto tt = sumTT - sumT * sumT / n;
    const auto ty = sumTY - sumT * sumY / n;
    // The negated comparison also rejects NaN.
    if (tt <= 0.0 || ! (ty / tt > 0.0) || ! std::isfinite (ty / tt))
        return;
    fittedRate = ty / tt;
    fittedMeanTime = referenceTime + sumT / n;
    fittedMeanFrames = referenceFrames + sumY / n;
}
} // namespace velko::vasq
