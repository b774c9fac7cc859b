#pragma once

#include <cstdint>
#include <vector>

namespace velko::vasq
{
struct CaptureFifo;

/** The writer side's clock of a CaptureFifo: the frames the writer has delivered against the
    steady clock, fitted by least squares over the last `spanSeconds` (a point every
    `spacingSeconds` at most), published into the FIFO's stats. Until the points span
    `minimumSpanSeconds` it publishes the raw count with no rate (the reader then takes the
    nominal rate); from then on it publishes the fitted line's position now and its slope, so that
    the jitter of the packets' arrival reaches neither the reader's ratio nor its fill error.

    A gap of more than a second between deliveries (the writer stalled or the machine slept)
    starts the fit again. The first `settleSeconds` after a (re)start are left out of the fit: a
    stream that starts delivers what piled up before it in a burst, which would bend the line. Without a FIFO it measures any side's pace (the reader's, to tell two
    clocks apart).

    The fit keeps running sums of its points (relative to a reference point, so that they stay
    small), updated as a point comes and goes: a new point costs the same whatever the span, and
    the sums are summed again from the points once per ring's worth of points, so that rounding
    does not pile up.

    Threads: the writer's only; the ring is allocated in the constructor. */
class CaptureRateMeter
{
public:
    explicit CaptureRateMeter (double spanSeconds = 60.0, double spacingSeconds = 0.01, double minimumSpanSeconds = 2.0,
                               double settleSeconds = 2.0);

    /** The side measured has moved `frames` in all by `timeNs`: updates the fit. */
    void add (double frames, std::int64_t timeNs);
    /** Then publishes the writer's stats into the FIFO: the fitted position at timeNs and the
        rate, or the raw count and no rate while there is no fit. */
    void publish (CaptureFifo& fifo, double frames, std::int64_t timeNs) const;
    void reset();
    /** How long the points of the fit span, in seconds. */
    double span() const;

    /** The fitted rate in frames per second; 0 while the fit does not span enough. */
    double rate() const { return fittedRate; }

private:
    void fit();
    void resum();
    void addToSums (double t, double y, double sign);

    std::vector<double> times, counts; // relative to the origin
    int capacity = 0, head = 0, count = 0;
    double spacing = 0.01, minimumSpan = 2.0, settle = 2.0;
    std::int64_t startedNs = -1;
    double originTime = 0.0, originFrames = 0.0;
    std::int64_t lastTimeNs = -1;
    double fittedRate = 0.0, fittedMeanTime = 0.0, fittedMeanFrames = 0.0;
    // The points' sums, relative to (referenceTime, referenceFrames); summed again from the
    // points when `sinceResum` reaches the capacity.
    double referenceTime = 0.0, referenceFrames = 0.0;
    double sumT = 0.0, sumY = 0.0, sumTT = 0.0, sumTY = 0.0;
    int sinceResum = 0;
};
} // namespace velko::vasq
