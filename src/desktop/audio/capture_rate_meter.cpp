#include "desktop/audio/capture_rate_meter.h"

#include "desktop/audio/off_clock_capture_reader.h"

#include <algorithm>
#include <cmath>

namespace velko::vasq
{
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
    head = count = 0;
    lastTimeNs = startedNs = -1;
    fittedRate = 0.0;
}

void CaptureRateMeter::add (double frames, std::int64_t timeNs)
{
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
            head = (head + 1) % capacity;
            --count;
        }
        times[(std::size_t) ((head + count) % capacity)] = s - originTime;
        counts[(std::size_t) ((head + count) % capacity)] = frames - originFrames;
        ++count;
        fit();
    }
}

void CaptureRateMeter::publish (CaptureFifo& fifo, double frames, std::int64_t timeNs) const
{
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

void CaptureRateMeter::fit()
{
    fittedRate = 0.0;
    if (count < 3 || times[(std::size_t) ((head + count - 1) % capacity)] - times[(std::size_t) head] < minimumSpan)
        return;
    double meanT = 0.0, meanY = 0.0;
    for (int i = 0; i < count; ++i)
    {
        meanT += times[(std::size_t) ((head + i) % capacity)];
        meanY += counts[(std::size_t) ((head + i) % capacity)];
    }
    meanT /= count;
    meanY /= count;
    double tt = 0.0, ty = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const auto dt = times[(std::size_t) ((head + i) % capacity)] - meanT;
        tt += dt * dt;
        ty += dt * (counts[(std::size_t) ((head + i) % capacity)] - meanY);
    }
    if (tt <= 0.0 || ! (ty / tt > 0.0) || ! std::isfinite (ty / tt))
        return;
    fittedRate = ty / tt;
    fittedMeanTime = meanT;
    fittedMeanFrames = meanY;
}
} // namespace velko::vasq
