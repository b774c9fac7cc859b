/*
 * Fits a stream's frame position against host time with a line that a few wild stamps cannot bend,
 * and lays out the per-point series for the step search. fitClockLine starts from medians, refines
 * by least squares over the points near the line, and takes its spreads and standard errors from
 * the residuals. buildStepSeries then puts earlier stamps in front of that fit's points. Both need
 * the same reference time, because the intercept is the frame value at that time.
 */
#include "wizard/clock/clock_line_fit.h"

#include "wizard/clock/robust_statistics.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace RezovErizo::Wizard
{
namespace
{
// Errors spread evenly over a step of width q have a standard deviation of q / sqrt 12. A 1 ms
// stamp step at 48000 frames per second is 48 frames wide, which gives about 13.9 frames.
constexpr double sqrtOf12 = 3.4641016151377544;
constexpr double minimumStampQuantumSeconds = 1e-7;
constexpr std::size_t maximumPriorStamps = 14;

// Host-time granularity of the stamps in seconds: the greatest common divisor of the
// forward increments, or 0 when they are all equal (nothing to learn from them) or absent.
double stampQuantumSeconds (std::span<const ClockStamp> stamps)
{
    std::int64_t divisor = 0;
    std::int64_t firstIncrement = 0;
    bool allEqual = true;
    for (std::size_t i = 1; i < stamps.size(); ++i)
    {
        const auto increment = stamps[i].hostTimeNs - stamps[i - 1].hostTimeNs;
        if (increment <= 0)
            continue;
        if (divisor == 0)
            firstIncrement = increment;
        else if (increment != firstIncrement)
            allEqual = false;
        // gcd (0, x) is x, so the first increment seeds the divisor; increments of 10, 10 and 11
        // ms then give 1 ms.
        divisor = std::gcd (divisor, increment);
    }
    return (divisor == 0 || allEqual) ? 0.0 : static_cast<double> (divisor) * 1e-9;
}

// One least-squares pass over the inliers.
struct LeastSquares
{
    std::int32_t count = 0;
    double timeMean = 0.0;
    double frameMean = 0.0;
    double sxx = 0.0;
    double sxy = 0.0;
};

// With fewer than two inliers, sxx stays 0 and the means are still plain sums, so count and sxx
// must be checked before the means are used.
LeastSquares leastSquares (const SideLineFit& fit, const std::vector<char>& inlier)
{
    LeastSquares ls;
    for (std::size_t i = 0; i < inlier.size(); ++i)
        if (inlier[i])
        {
            ++ls.count;
            ls.timeMean += fit.times[i];
            ls.frameMean += fit.frames[i];
        }
    if (ls.count < 2)
        return ls;

    ls.timeMean /= ls.count;
    ls.frameMean /= ls.count;
    for (std::size_t i = 0; i < inlier.size(); ++i)
        if (inlier[i])
        {
            const double dt = fit.times[i] - ls.timeMean;
            ls.sxx += dt * dt;
            ls.sxy += dt * (fit.frames[i] - ls.frameMean);
        }
    return ls;
}

void computeResiduals (SideLineFit& fit, double slope, double intercept)
{
    for (std::size_t i = 0; i < fit.times.size(); ++i)
        fit.residuals[i] = fit.frames[i] - (slope * fit.times[i] + intercept);
}
} // namespace

void fitClockLine (SideLineFit& fit, std::span<const ClockStamp> stamps, std::int64_t referenceTimeNs,
                   double k, double positionQuantum)
{
    fit = SideLineFit {};
    const auto n = stamps.size();
    if (n < 3)
        return;

    fit.firstFrame = stamps[0].position;
    fit.times.resize (n);
    fit.frames.resize (n);
    fit.residuals.resize (n);
    fit.hostTimes.resize (n);
    for (std::size_t i = 0; i < n; ++i)
    {
        // Subtracting in whole nanoseconds first keeps the low digits that a large host time would
        // lose as a double.
        fit.times[i] = static_cast<double> (stamps[i].hostTimeNs - referenceTimeNs) * 1e-9;
        fit.frames[i] = static_cast<double> (stamps[i].position - fit.firstFrame);
        fit.hostTimes[i] = stamps[i].hostTimeNs;
    }

    // Start line: the median slope of stamp pairs half the series apart, which no single
    // wild stamp can pull.
    const auto half = n / 2;
    // Ten stamps give five pairs, 0 with 5 up to 4 with 9.
    std::vector<double> pairSlopes;
    pairSlopes.reserve (n - half);
    for (std::size_t j = 0; j + half < n; ++j)
    {
        const double dt = fit.times[j + half] - fit.times[j];
        if (dt > 0.0)
            pairSlopes.push_back ((fit.frames[j + half] - fit.frames[j]) / dt);
    }
    if (pairSlopes.empty())
        return;

    double b = medianOfRange (pairSlopes, 0, pairSlopes.size());
    std::vector<double> offsets (n);
    for (std::size_t i = 0; i < n; ++i)
        offsets[i] = fit.frames[i] - b * fit.times[i];
    double a = medianOfRange (offsets, 0, n);

    fit.pointCount = static_cast<std::int32_t> (n);
    std::vector<char> inlier (n, 1);
    LeastSquares last;
    for (int pass = 0; pass < 2; ++pass)
    {
        computeResiduals (fit, b, a);
        // Rejection is decided afresh each pass, so a point left out once may return.
        if (const double s = madSigma (fit.residuals); s > 0.0)
        {
            // Distances are taken from the residuals' median, not from zero, so an offset in the
            // current line does not reject good points. A spread of 0 skips this step and keeps
            // the mask of the pass before, at first all ones.
            const double m = medianOfRange (fit.residuals, 0, n);
            for (std::size_t i = 0; i < n; ++i)
                inlier[i] = std::abs (fit.residuals[i] - m) <= k * s ? 1 : 0;
        }

        last = leastSquares (fit, inlier);
        // Fewer than three inliers, or inliers all at one time, set no line; the earlier line and
        // pointCount stay.
        if (last.count >= 3 && last.sxx > 0.0)
        {
            b = last.sxy / last.sxx;
            a = last.frameMean - b * last.timeMean;
            fit.pointCount = last.count;
        }
    }
    computeResiduals (fit, b, a);

    // Stamps whose host times come in whole steps cannot place a point more finely than
    // that step; floor the spreads there so that they never claim better.
    const double floor = std::max (stampQuantumSeconds (stamps), minimumStampQuantumSeconds) * std::abs (b) / sqrtOf12;

    std::vector<double> inlierResiduals;
    for (std::size_t i = 0; i < n; ++i)
        if (inlier[i])
            inlierResiduals.push_back (fit.residuals[i]);
    // A difference holds the noise of two stamps, hence the division by sqrt 2 below. Slow drift
    // nearly cancels in it and a step shows in a single difference, so jitterSigma stays close to
    // the stamp-to-stamp noise.
    std::vector<double> differences (n - 1);
    for (std::size_t i = 1; i < n; ++i)
        differences[i - 1] = fit.residuals[i] - fit.residuals[i - 1];

    fit.sigma = std::max (floor, madSigma (inlierResiduals));
    fit.jitterSigma = std::max (floor, madSigma (differences) / std::sqrt (2.0));
    fit.residualSpread = madSigma (fit.residuals);
    // The slope's standard error falls as the inliers spread out in time; the intercept's grows as
    // their mean time moves away from the reference time.
    fit.sigmaSlope = last.sxx > 0.0 ? fit.sigma / std::sqrt (last.sxx) : 0.0;
    fit.sigmaIntercept = (fit.pointCount > 0 && last.sxx > 0.0)
                           ? fit.sigma * std::sqrt (1.0 / fit.pointCount + last.timeMean * last.timeMean / last.sxx)
                           : 0.0;
    fit.slope = b;
    fit.intercept = a;
    fit.positionQuantum = positionQuantum;
    fit.valid = true;
}

// The series and the fit must be distinct objects, since the series' vectors are cleared before
// the fit's are appended. The line and the spreads stay those of the window's own fit.
void buildStepSeries (SideLineFit& series, const SideLineFit& fit, std::span<const ClockStamp> priorStamps,
                      std::int64_t referenceTimeNs, std::int32_t& priorCount)
{
    priorCount = 0;
    series = fit;
    if (priorStamps.empty() || fit.hostTimes.empty())
        return;

    auto end = priorStamps.size();
    // Prior stamps that reach into the window are cut, so no point counts twice. With 20 prior
    // stamps, the last 3 of them inside the window, end is 17 and begin 3, and stamps 3 to 16 are
    // kept.
    while (end > 0 && priorStamps[end - 1].hostTimeNs >= fit.hostTimes.front())
        --end;
    const auto begin = end > maximumPriorStamps ? end - maximumPriorStamps : 0;
    const auto kept = priorStamps.subspan (begin, end - begin);
    if (kept.empty())
        return;

    priorCount = static_cast<std::int32_t> (kept.size());
    const auto total = kept.size() + fit.times.size();
    series.times.clear();
    series.frames.clear();
    series.residuals.clear();
    series.hostTimes.clear();
    series.times.reserve (total);
    series.frames.reserve (total);
    series.residuals.reserve (total);
    series.hostTimes.reserve (total);
    for (const auto& stamp : kept)
    {
        const double t = static_cast<double> (stamp.hostTimeNs - referenceTimeNs) * 1e-9;
        const double f = static_cast<double> (stamp.position - fit.firstFrame);
        series.times.push_back (t);
        series.frames.push_back (f);
        // Prior stamps had no part in setting the line, so a step between them and the window
        // shows up here.
        series.residuals.push_back (f - (fit.slope * t + fit.intercept));
        series.hostTimes.push_back (stamp.hostTimeNs);
    }
    series.times.insert (series.times.end(), fit.times.begin(), fit.times.end());
    series.frames.insert (series.frames.end(), fit.frames.begin(), fit.frames.end());
    series.residuals.insert (series.residuals.end(), fit.residuals.begin(), fit.residuals.end());
    series.hostTimes.insert (series.hostTimes.end(), fit.hostTimes.begin(), fit.hostTimes.end());
}
} // namespace RezovErizo::Wizard
