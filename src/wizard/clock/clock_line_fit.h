#pragma once

#include "wizard/clock/clock_stamp.h"

#include <cstdint>
#include <span>
#include <vector>

namespace RezovErizo::Wizard
{
/** One stream's frame position fitted against the host clock. Time is in seconds from the
    fit's reference time, frame values are relative to the first stamp's position. A plain
    record; the per-point series are kept for the step search. */
struct SideLineFit
{
    bool valid = false;
    std::int32_t pointCount = 0; // inliers of the last pass that set the line (the stamp count when none did)
    double slope = 0.0;          // frames per second
    double intercept = 0.0;      // frame value at the reference time
    double sigma = 0.0;          // inlier residual spread, floored by the quantisation floor
    double jitterSigma = 0.0;    // spread of the residuals' first differences / sqrt 2, same floor
    double residualSpread = 0.0; // spread of all residuals, no floor
    double sigmaSlope = 0.0;
    double sigmaIntercept = 0.0;
    std::int64_t firstFrame = 0;   // position of the first fitted stamp
    double positionQuantum = 0.0;  // granularity of the positions in frames (0: none)
    double frameStep = 1.0;        // the stamps' frame step as the step search takes it
    std::vector<double> times;     // seconds from the reference time
    std::vector<double> frames;    // position - firstFrame
    std::vector<double> residuals; // frames - line
    std::vector<std::int64_t> hostTimes;
};

/** Robust line through the stamps: a median-of-pair-slopes start, then exactly two
    least-squares passes that each leave out points more than k robust spreads off the
    line. valid stays false for fewer than 3 stamps or when no stamp pair half the series
    apart moves forward in host time. */
void fitClockLine (SideLineFit& fit, std::span<const ClockStamp> stamps, std::int64_t referenceTimeNs,
                   double thresholdMultiplier, double positionQuantum);

/** A copy of a side fit whose per-point series is preceded by up to 14 of the prior stamps
    (those before the fit's first stamp), with residuals against the fit's line, so that a
    step at the window's start has points on both sides. priorCount gets their number. */
void buildStepSeries (SideLineFit& series, const SideLineFit& fit, std::span<const ClockStamp> priorStamps,
                      std::int64_t referenceTimeNs, std::int32_t& priorCount);
} // namespace RezovErizo::Wizard
