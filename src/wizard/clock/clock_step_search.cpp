/*
 * Finds sudden jumps in a stream's frame position that a straight clock line does not explain.
 * detectClockSteps picks candidates from median jumps in the line's residuals, then adds steps one
 * at a time, strongest first, testing the remaining candidates against the model found so far.
 * tryStepPosition settles a candidate's exact place, and fitStepModel solves the line and the step
 * heights together with outliers left out. Indices run over the whole series, whose first
 * priorCount points precede the window. Breakpoints stay sorted, and coefficient 2 + b belongs to
 * breakpoint b.
 */
#include "wizard/clock/clock_step_search.h"

#include "wizard/clock/robust_statistics.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// Noise factors for differences of medians. The median of m normal values has a standard error
// near sigma * sqrt (pi / (2 m)), so the difference of two medians of 5 gets sqrt (pi / 5). For
// groups of 7 the factor is split into sqrt (pi / 2) and sqrt (2 / 7).
constexpr double sqrtPiOver5 = 0.7926654595212022;
constexpr double sqrtPiOver2 = 1.2533141373155001;
constexpr double sqrtTwoSevenths = 0.5345224838248488;
constexpr int minimumSegmentPoints = 7;
constexpr int innerWindow = 7;
constexpr int outerWindow = 14;
constexpr int jumpHalfWindow = 5;
constexpr int minimumWindowPoints = 11;

using Mask = std::vector<char>;

// Every segment of the points from start on (split where an active breakpoint begins a
// new one) keeps enough valid points to carry its own level.
bool segmentsAreFilled (const Mask& mask, const std::vector<std::int32_t>& sortedActive, std::int32_t start)
{
    // The breakpoints must be ascending, as segment only moves forward. Breakpoints at 20 and 26
    // leave at most 6 points between them, so the answer is false.
    std::vector<int> counts (sortedActive.size() + 1, 0);
    std::size_t segment = 0;
    for (auto i = static_cast<std::size_t> (start); i < mask.size(); ++i)
    {
        while (segment < sortedActive.size() && static_cast<std::int32_t> (i) >= sortedActive[segment])
            ++segment;
        if (mask[i])
            ++counts[segment];
    }
    return std::all_of (counts.begin(), counts.end(), [] (int c) { return c >= minimumSegmentPoints; });
}

// Normal equations of the step model over the valid points from start on, solved by
// Gaussian elimination with partial pivoting.
bool solveStepModel (const SideLineFit& series, const std::vector<std::int32_t>& active, std::int32_t start,
                     const Mask& mask, std::vector<double>& solution)
{
    // The unknowns are the intercept, one slope shared by all segments and one height per
    // breakpoint. A breakpoint's column is 1 from its index on, so heights add up: a point after
    // two steps carries both.
    const auto size = active.size() + 2;
    std::vector<double> a (size * size, 0.0);
    std::vector<double> rhs (size, 0.0);
    std::vector<double> row (size);
    for (auto i = static_cast<std::size_t> (start); i < mask.size(); ++i)
    {
        if (! mask[i])
            continue;
        row[0] = 1.0;
        row[1] = series.times[i];
        for (std::size_t b = 0; b < active.size(); ++b)
            row[2 + b] = static_cast<std::int32_t> (i) >= active[b] ? 1.0 : 0.0;
        for (std::size_t r = 0; r < size; ++r)
        {
            rhs[r] += row[r] * series.frames[i];
            for (std::size_t c = 0; c < size; ++c)
                a[r * size + c] += row[r] * row[c];
        }
    }

    for (std::size_t col = 0; col < size; ++col)
    {
        std::size_t pivotRow = col;
        for (std::size_t r = col + 1; r < size; ++r)
            if (std::abs (a[r * size + col]) > std::abs (a[pivotRow * size + col]))
                pivotRow = r;
        const double pivot = a[pivotRow * size + col];
        // The points cannot determine the unknowns, for example when no valid point lies at or
        // after a breakpoint.
        if (pivot == 0.0 || std::isnan (pivot))
            return false;
        if (pivotRow != col)
        {
            for (std::size_t c = 0; c < size; ++c)
                std::swap (a[col * size + c], a[pivotRow * size + c]);
            std::swap (rhs[col], rhs[pivotRow]);
        }
        for (std::size_t r = col + 1; r < size; ++r)
        {
            const double factor = a[r * size + col] / pivot;
            for (std::size_t c = col; c < size; ++c)
                a[r * size + c] -= factor * a[col * size + c];
            rhs[r] -= factor * rhs[col];
        }
    }

    solution.assign (size, 0.0);
    for (auto r = size; r-- > 0;)
    {
        double sum = rhs[r];
        for (std::size_t c = r + 1; c < size; ++c)
            sum -= a[r * size + c] * solution[c];
        solution[r] = sum / a[r * size + r];
    }
    return true;
}

void stepModelResiduals (const SideLineFit& series, const std::vector<std::int32_t>& active,
                         const std::vector<double>& solution, std::vector<double>& residuals)
{
    // Masked points and points before the fit's start get residuals too, which lets
    // tryStepPosition judge prior stamps that the solution did not use.
    residuals.resize (series.frames.size());
    for (std::size_t i = 0; i < residuals.size(); ++i)
    {
        double model = solution[0] + solution[1] * series.times[i];
        for (std::size_t b = 0; b < active.size(); ++b)
            if (static_cast<std::int32_t> (i) >= active[b])
                model += solution[2 + b];
        residuals[i] = series.frames[i] - model;
    }
}
} // namespace

bool fitStepModel (const SideLineFit& series, double k, const std::vector<std::int32_t>& breakpoints,
                   StepModel& model, std::int32_t start, const std::vector<char>* initialMask)
{
    const auto n = static_cast<std::int32_t> (series.frames.size());
    std::vector<std::int32_t> active;
    // A breakpoint at or before start would have a column of ones on every row used, the same as
    // the intercept's, and make the system singular. It is left out here and keeps a coefficient
    // of 0.
    for (const auto b : breakpoints)
        if (b > start)
            active.push_back (b);
    auto sortedActive = active;
    std::sort (sortedActive.begin(), sortedActive.end());

    const Mask base = initialMask != nullptr ? *initialMask : Mask (static_cast<std::size_t> (n), 1);
    const double j = series.jitterSigma;

    // Local screening: a point far off the median of its neighbours is a glitch, not a
    // step, and would bend the model.
    Mask mask = base;
    for (auto i = start; i < n; ++i)
    {
        // The median covers up to 11 points, i - 5 to i + 5. The first point after a step sees 6
        // points of its own level and 5 of the old one, so a step passes where a lone glitch does
        // not.
        const double local = medianOfRange (series.residuals, static_cast<std::size_t> (std::max (start, i - 5)),
                                            static_cast<std::size_t> (std::min (n, i + 6)));
        if (std::abs (series.residuals[static_cast<std::size_t> (i)] - local) > k * j)
            mask[static_cast<std::size_t> (i)] = 0;
    }
    if (! segmentsAreFilled (mask, sortedActive, start))
        mask = base;

    std::vector<double> solution;
    if (! solveStepModel (series, active, start, mask, solution))
        return false;
    stepModelResiduals (series, active, solution, model.residuals);

    // One more solve without the points far off the first solution.
    const auto fromStart = std::span<const double> (model.residuals).subspan (static_cast<std::size_t> (start));
    const double limit = k * std::max (j, madSigma (fromStart));
    // The mask is rebuilt from start on, so a point left out above or by initialMask returns if
    // the first solution fits it. If a segment would then be too thin, the first solution stands.
    for (auto i = start; i < n; ++i)
        mask[static_cast<std::size_t> (i)] = std::abs (model.residuals[static_cast<std::size_t> (i)]) <= limit ? 1 : 0;
    if (segmentsAreFilled (mask, sortedActive, start))
    {
        if (! solveStepModel (series, active, start, mask, solution))
            return false;
        stepModelResiduals (series, active, solution, model.residuals);
    }

    model.coefficients.assign (2 + breakpoints.size(), 0.0);
    model.coefficients[0] = solution[0];
    model.coefficients[1] = solution[1];
    std::size_t next = 0;
    for (std::size_t b = 0; b < breakpoints.size(); ++b)
        if (breakpoints[b] > start)
            model.coefficients[2 + b] = solution[2 + next++];
    return true;
}

// Keeps the position with the smallest sum of absolute residuals; on a tie the one tried first
// stays, and a position whose model cannot be solved is passed over. The model kept is the one
// fitted from priorCount on, even where the refit with prior stamps gave the score.
void tryStepPosition (StepSearchState& state, std::int32_t position)
{
    auto breakpoints = state.breakpoints;
    breakpoints.insert (breakpoints.begin() + static_cast<std::ptrdiff_t> (state.insertAt), position);

    const auto& series = state.series;
    const auto p = static_cast<std::size_t> (state.priorCount);
    StepModel fit;
    if (! fitStepModel (series, state.k, breakpoints, fit, state.priorCount))
        return;

    double score = 0.0;
    if (state.nearStart)
    {
        // The prior stamps that agree with the window's model score too, so that a step
        // placed among them is judged on both of its sides.
        const double windowSpread = madSigma (std::span<const double> (fit.residuals).subspan (p));
        const double limit = state.k * std::max (series.jitterSigma, windowSpread);
        Mask mask (fit.residuals.size(), 1);
        for (std::size_t i = 0; i < p; ++i)
            mask[i] = std::abs (fit.residuals[i]) <= limit ? 1 : 0;
        StepModel refit;
        if (! fitStepModel (series, state.k, breakpoints, refit, 0, &mask))
            return;
        for (std::size_t i = 0; i < mask.size(); ++i)
            if (mask[i])
                score += std::abs (refit.residuals[i]);
    }
    else
    {
        for (std::size_t i = p; i < fit.residuals.size(); ++i)
            score += std::abs (fit.residuals[i]);
    }

    if (! state.best || score < state.best->score)
        state.best = StepSearchState::Trial { position, score, std::move (fit) };
}

// Returns false when the window itself has fewer than 11 points; true does not mean that a step
// was found. Steps are appended in time order to what the list already holds.
bool detectClockSteps (const SideLineFit& series, std::int32_t priorCount, std::uint8_t side,
                       std::vector<StepEvent>& steps, double& runningMaximumK)
{
    const auto n = static_cast<std::int32_t> (series.residuals.size());
    const auto p = priorCount;
    if (n - p < minimumWindowPoints)
        return false;

    // n - 9 is the number of positions tested below, 5 to n - 5. The multiplier puts the normal
    // tail bound exp (-k * k / 2) at 1e-9 shared among them: n = 100 gives a logarithm of 25.2 and
    // k = 7.1.
    const double logRatio = std::log ((n - 9) / 1e-9);
    const double k = logRatio > 0.0 ? std::sqrt (2.0 * logRatio) : 0.0;
    runningMaximumK = std::max (runningMaximumK, k);

    const double q = series.positionQuantum;
    const double j = series.jitterSigma;
    const auto& r = series.residuals;
    const double candidateThreshold = std::max (q, k * j * sqrtPiOver5);

    // Median jumps: the level after x against the level before it.
    std::vector<double> jumps (static_cast<std::size_t> (n), 0.0);
    for (auto x = jumpHalfWindow; x <= n - jumpHalfWindow; ++x)
    {
        const auto ux = static_cast<std::size_t> (x);
        jumps[ux] = medianOfRange (r, ux, ux + jumpHalfWindow) - medianOfRange (r, ux - jumpHalfWindow, ux);
    }

    // One candidate per run of large jumps, at its largest.
    std::vector<std::int32_t> candidates;
    for (auto x = jumpHalfWindow; x <= n - jumpHalfWindow;)
    {
        if (std::abs (jumps[static_cast<std::size_t> (x)]) <= candidateThreshold)
        {
            ++x;
            continue;
        }
        // A noise-free step at 50 shows its full height from 48 to 52, and the strict comparison
        // keeps the first of equals, 48. The true place can thus lie 2 points off the peak, which
        // the trial range below covers.
        auto peak = x;
        for (; x <= n - jumpHalfWindow && std::abs (jumps[static_cast<std::size_t> (x)]) > candidateThreshold; ++x)
            if (std::abs (jumps[static_cast<std::size_t> (x)]) > std::abs (jumps[static_cast<std::size_t> (peak)]))
                peak = x;
        candidates.push_back (peak);
    }

    StepModel current;
    if (! fitStepModel (series, k, {}, current, 0))
        return true;

    std::vector<std::int32_t> breakpoints;
    std::vector<char> provisionalFlags;
    // Each round removes one candidate or ends the loop. Candidates that fail the tests stay
    // listed, since a step added now changes the residuals they are judged on next.
    while (! candidates.empty())
    {
        const auto& e = current.residuals;
        // Slow wander shows in residuals 14 points apart; its spread raises the thresholds below,
        // so that drift is less easily taken for a step.
        double wander = 0.0;
        if (n >= outerWindow + 1)
        {
            std::vector<double> drifts;
            for (auto y = static_cast<std::size_t> (outerWindow); y < e.size(); ++y)
                drifts.push_back (e[y] - e[y - outerWindow]);
            wander = madSigma (drifts) / std::sqrt (2.0);
        }

        std::optional<std::size_t> bestIndex;
        double bestScore = 0.0;
        bool bestNearEdge = false;
        double bestOuterThreshold = 0.0;
        for (std::size_t c = 0; c < candidates.size(); ++c)
        {
            const auto w = static_cast<std::size_t> (candidates[c]);
            const auto leftBegin = static_cast<std::size_t> (std::max (0, candidates[c] - innerWindow));
            const auto rightEnd = static_cast<std::size_t> (std::min (n, candidates[c] + innerWindow));
            std::vector<double> deviations;
            const double mL = medianOfRange (e, leftBegin, w, &deviations);
            const double mR = medianOfRange (e, w, rightEnd, &deviations);
            const double local = 1.4826 * medianOfRange (deviations, 0, deviations.size());
            const double sigma = std::max ({ j, wander, local }) * sqrtPiOver2;
            // Candidates lie at least 5 points from either end, so neither count is 0. With 7
            // points on each side and a largest noise of 2 frames, sigma is 2.51 and se 1.34; at k
            // = 7.1 the step must exceed 9.5 frames, or q if that is larger.
            const double se = sigma * std::sqrt (1.0 / static_cast<double> (w - leftBegin) + 1.0 / static_cast<double> (rightEnd - w));
            const double size = std::abs (mR - mL);
            if (size <= std::max (q, k * se))
                continue;

            // The next 7 points on each side must differ as well, which turns away a short bump
            // that falls back. Where either side has too few points, the candidate skips this test
            // and is marked as near an edge.
            const double outerThreshold = std::max (q, k * sigma * sqrtTwoSevenths);
            const auto outerLeftBegin = static_cast<std::size_t> (std::max (0, candidates[c] - outerWindow));
            const auto outerRightEnd = static_cast<std::size_t> (std::min (n, candidates[c] + outerWindow));
            const bool nearEdge = (leftBegin - outerLeftBegin) < static_cast<std::size_t> (innerWindow)
                               || (outerRightEnd - rightEnd) < static_cast<std::size_t> (innerWindow);
            if (! nearEdge
                && ! (std::abs (medianOfRange (e, rightEnd, outerRightEnd) - medianOfRange (e, outerLeftBegin, leftBegin)) > outerThreshold))
                continue;

            if (const double score = size / se; ! bestIndex || score > bestScore)
            {
                bestIndex = c;
                bestScore = score;
                bestNearEdge = nearEdge;
                bestOuterThreshold = outerThreshold;
            }
        }
        if (! bestIndex)
            break;

        const auto w = candidates[*bestIndex];
        candidates.erase (candidates.begin() + static_cast<std::ptrdiff_t> (*bestIndex));

        const auto insertAt = static_cast<std::size_t> (std::lower_bound (breakpoints.begin(), breakpoints.end(), w) - breakpoints.begin());
        const auto afterPrevious = insertAt > 0 ? breakpoints[insertAt - 1] + 1 : 1;
        const auto next = insertAt < breakpoints.size() ? breakpoints[insertAt] : n;
        // The trial range stays strictly between the neighbouring breakpoints: with breakpoints at
        // 40 and 60 and w = 41, it is 41 to 43.
        const auto lo = std::max ({ afterPrevious, w - 2, 1 });
        const auto hi = std::min ({ next - 1, w + 2, n - 1 });

        StepSearchState state { series, k, p, p > 0 && lo - outerWindow < p, breakpoints, insertAt, std::nullopt };
        tryStepPosition (state, w);
        for (auto x = lo; x <= hi; ++x)
            if (x != w)
                tryStepPosition (state, x);
        if (! state.best)
            break;

        const auto position = state.best->position;
        const double stepSize = std::abs (state.best->model.coefficients[2 + insertAt]);
        // A step among the prior stamps must clear the outer test on its own; any other
        // step must move at least half a stamp's frame step to be a real one.
        if (state.nearStart && position > p && stepSize <= bestOuterThreshold)
            continue;
        // A position at or before priorCount has height 0 in the kept model, so it is dropped here
        // as long as frameStep is positive.
        if (stepSize < 0.5 * series.frameStep)
            continue;

        breakpoints.insert (breakpoints.begin() + static_cast<std::ptrdiff_t> (insertAt), position);
        provisionalFlags.insert (provisionalFlags.begin() + static_cast<std::ptrdiff_t> (insertAt), bestNearEdge ? 1 : 0);
        current = std::move (state.best->model);
    }

    for (std::size_t b = 0; b < breakpoints.size(); ++b)
    {
        const auto at = breakpoints[b];
        if (at <= p)
            continue;
        // The height is signed, positive when the position jumps ahead; the median jump stands in
        // when the model gives no usable height.
        double size = current.coefficients[2 + b];
        if (size == 0.0 || ! std::isfinite (size))
            size = jumps[static_cast<std::size_t> (at)];
        StepEvent event;
        event.side = side;
        event.hostTimeNs = series.hostTimes[static_cast<std::size_t> (at)];
        event.sizeEstimate = size;
        event.fromArrivalFit = false;
        // The flag comes from the candidate's place, the two comparisons from the final one. In a
        // long series a candidate at 13 that settles at 14 passes both comparisons but stays
        // provisional.
        event.provisional = at < outerWindow || at > n - outerWindow || provisionalFlags[b] != 0;
        steps.push_back (event);
    }
    return true;
}
} // namespace RezovErizo::Wizard
