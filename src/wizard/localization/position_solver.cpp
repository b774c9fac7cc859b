/*
 * Estimates a microphone position from speaker positions and arrival times by weighted
 * Gauss-Newton on timing residuals in seconds. One solve picks the slots with positive weight,
 * chooses a start point, and repeatedly builds small normal equations that solveLinearSystem turns
 * into a step. The final residual then decides whether the point is accepted. An accepted point
 * feeds the warm start and the smoothed output in PositionSolverState; a gated one leaves both
 * positions alone and only counts towards a restart. Because that state carries over, calls for
 * one microphone must run in time order and not overlap.
 */
#include "wizard/localization/position_solver.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace RezovErizo::Wizard
{
namespace
{
constexpr int maxIterations = 12;
constexpr double maxStepM = 1.0;
constexpr double convergedStepM = 1e-4;
constexpr double minRangeM = 1e-6;
// At 343 m/s and weight 1 a slot adds at most about 1/343^2 = 8.5e-6 to a diagonal entry. The load
// is small beside that, but keeps the matrix solvable when the geometry says nothing about a
// coordinate: that coordinate then gets a step of zero instead of failing the solve.
constexpr double diagonalLoad = 1e-6;
constexpr double absoluteStartYToleranceM = 0.05;

double distance (const Point3& a, const Point3& b)
{
    return std::hypot (a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

/** One slot's range term: the offset from the speaker, its length (never below 1e-6 m). */
struct Range
{
    Point3 d {};
    double r = minRangeM;
};

Range rangeFrom (const Point3& p, const Point3& speaker)
{
    Range range;
    for (int i = 0; i < 3; ++i)
        range.d[static_cast<std::size_t> (i)] = p[static_cast<std::size_t> (i)] - speaker[static_cast<std::size_t> (i)];
    // The floor keeps the Jacobian's division by r finite. At the speaker itself d is zero, so the
    // direction comes out as zero rather than NaN.
    range.r = std::max (std::hypot (range.d[0], range.d[1], range.d[2]), minRangeM);
    return range;
}
} // namespace

bool solveLinearSystem (int n, const double* matrix, const double* rhs, double* x)
{
    if (n < 1 || n > 3)
        return false;
    // Works on an augmented copy, so the caller's matrix and rhs stay intact; x is written only on
    // success. For the rows (0 2 | 6) and (4 0 | 8) the pivot search swaps the rows, giving x = 2
    // and 3.
    double a[3][4] {};
    for (int r = 0; r < n; ++r)
    {
        for (int c = 0; c < n; ++c)
            a[r][c] = matrix[r * n + c];
        a[r][n] = rhs[r];
    }
    for (int column = 0; column < n; ++column)
    {
        int pivotRow = column;
        for (int r = column + 1; r < n; ++r)
            if (std::abs (a[r][column]) > std::abs (a[pivotRow][column]))
                pivotRow = r;
        // Written as a negated comparison so that a NaN pivot fails as well.
        if (! (std::abs (a[pivotRow][column]) >= 1e-12))
            return false;
        if (pivotRow != column)
            std::swap (a[pivotRow], a[column]);
        // Clears the column above the pivot as well as below it. The matrix ends up diagonal and
        // each unknown needs one division, with no back substitution.
        for (int r = 0; r < n; ++r)
        {
            if (r == column)
                continue;
            const double factor = a[r][column] / a[column][column];
            for (int c = column; c <= n; ++c)
                a[r][c] -= factor * a[column][c];
        }
    }
    for (int r = 0; r < n; ++r)
        x[r] = a[r][n] / a[r][r];
    return true;
}

double maxPairwiseDistance (const std::vector<Point3>& points)
{
    double largest = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = i + 1; j < points.size(); ++j)
            largest = std::max (largest, distance (points[i], points[j]));
    return largest;
}

void solveMicPosition (PositionSolution& solution,
                       PositionSolverState& state,
                       const std::vector<Point3>& speakers,
                       const std::vector<double>& arrivalSec,
                       const std::vector<double>& weights,
                       const std::vector<double>& offsetsSec)
{
    // Cleared before the checks, so an early return reports an invalid, all-zero result and leaves
    // the state as it was.
    solution = {};
    const auto count = speakers.size();
    const bool absolute = state.solverAbsolute;
    if (count < 2 || arrivalSec.size() != count || weights.size() != count || (absolute && offsetsSec.size() != count))
        return;
    // In difference mode a list of the wrong length is not an error: all offsets then count as
    // zero.
    const bool withOffsets = offsetsSec.size() == count;
    const int dims = std::clamp (state.solverDims, 1, 3);

    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < count; ++i)
        if (weights[i] > 0.0)
            used.push_back (i);
    // Difference mode spends one slot as the reference, so three coordinates need four used slots
    // there but three in absolute mode.
    if (static_cast<int> (used.size()) < (absolute ? dims : dims + 1))
        return;

    // The reference's arrival error enters every difference, so the slot with the largest weight
    // is taken; on a tie the earliest one stays.
    std::size_t reference = used.front();
    for (const auto i : used)
        if (weights[i] > weights[reference])
            reference = i;

    // Start point: the warm start, else the centroid, pushed off the speakers' line in
    // absolute mode (where a start on it cannot tell front from back).
    Point3 p {};
    if (state.hasWarmStart && ! (absolute && std::abs (state.warmStart[1]) <= absoluteStartYToleranceM))
    {
        p = state.warmStart;
    }
    else
    {
        for (const auto i : used)
            for (std::size_t c = 0; c < 3; ++c)
                p[c] += speakers[i][c] / static_cast<double> (used.size());
        if (absolute)
        {
            double radius = 0.0;
            for (const auto i : used)
                radius = std::max (radius, distance (speakers[i], p));
            // Speakers at x = -2 and 2 with y = 0 have their centroid at the origin and a radius
            // of 2, so the start is y = -2. The iteration thus begins on the negative y side.
            p[1] -= std::max (radius, 1.0);
        }
    }

    const double c = state.speedOfSound;
    auto offset = [&] (std::size_t i) { return withOffsets ? offsetsSec[i] : 0.0; };

    // The residual and Jacobian row of slot i at p, with the reference range rr.
    auto term = [&] (std::size_t i, const Point3& at, const Range& rr, double& e, Point3& j)
    {
        const auto ri = rangeFrom (at, speakers[i]);
        if (absolute)
        {
            // The arrival less its slot's offset is the measured time of flight; e is the
            // predicted time minus that.
            e = ri.r / c - (arrivalSec[i] - offset (i));
            for (std::size_t k = 0; k < 3; ++k)
                j[k] = ri.d[k] / (ri.r * c);
        }
        else
        {
            // A delay common to all arrivals cancels here. With ranges 6.86 m and 3.43 m at 343
            // m/s the prediction is 0.010 s; arrivals 0.015 and 0.002 with offsets 0.004 and 0.001
            // give 0.013 - 0.003 = 0.010, so e is 0.
            e = (ri.r - rr.r) / c - ((arrivalSec[i] - arrivalSec[reference]) - (offset (i) - offset (reference)));
            for (std::size_t k = 0; k < 3; ++k)
                j[k] = (ri.d[k] / ri.r - rr.d[k] / rr.r) / c;
        }
    };

    // Visits the residual and Jacobian row of every slot that takes part (in difference
    // mode all but the reference) at the point.
    auto forEachTerm = [&] (const Point3& at, auto&& visit)
    {
        const auto rr = rangeFrom (at, speakers[reference]);
        for (const auto i : used)
        {
            if (! absolute && i == reference)
                continue;
            double e = 0.0;
            Point3 j {};
            term (i, at, rr, e, j);
            visit (i, e, j);
        }
    };

    for (int iteration = 0; iteration < maxIterations; ++iteration)
    {
        // Normal equations of the weighted problem: h sums w j j^T and g sums w j e. Rows of h are
        // dims entries apart, not 3, which is the layout solveLinearSystem reads.
        double h[9] {};
        double g[3] {};
        forEachTerm (p, [&] (std::size_t i, double e, const Point3& j)
        {
            for (int r = 0; r < dims; ++r)
            {
                g[r] += weights[i] * j[static_cast<std::size_t> (r)] * e;
                for (int col = 0; col < dims; ++col)
                    h[r * dims + col] += weights[i] * j[static_cast<std::size_t> (r)] * j[static_cast<std::size_t> (col)];
            }
        });
        for (int r = 0; r < dims; ++r)
            h[r * dims + r] += diagonalLoad;

        double delta[3] {};
        // A failed solve keeps the point reached so far, which still goes through the residual and
        // the gate below.
        if (! solveLinearSystem (dims, h, g, delta))
            break;
        const double length = std::sqrt (delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
        // Shortens the step without turning it: a 4 m step is scaled by 0.25. Entries of delta
        // beyond dims stay zero and do not affect the length.
        const double scale = length > maxStepM ? maxStepM / length : 1.0;
        for (int r = 0; r < dims; ++r)
            p[static_cast<std::size_t> (r)] -= scale * delta[r];
        // Tests the unscaled length, so a capped step can never count as convergence.
        if (length < convergedStepM)
            break;
    }

    // Evaluated again because the residuals inside the loop belong to the point before the last
    // step. In difference mode the reference adds neither error nor weight, though usedCount
    // includes it.
    double weighted = 0.0, weightSum = 0.0;
    forEachTerm (p, [&] (std::size_t i, double e, const Point3&)
    {
        weighted += weights[i] * e * e;
        weightSum += weights[i];
    });
    solution.residualSec = weightSum > 0.0 ? std::sqrt (weighted / weightSum) : 0.0;
    solution.usedCount = static_cast<int> (used.size());

    if (state.resGateSec > 0.0 && solution.residualSec > state.resGateSec)
    {
        // Fires on the 25th, 50th and later multiples of consecutive rejects. The next solve then
        // starts from the centroid; the smoothed position is kept.
        if (++state.rejectCount % PositionSolverState::restartAfterRejects == 0)
            state.hasWarmStart = false;
        solution.x = p[0];
        solution.y = p[1];
        solution.z = p[2];
        return;
    }

    state.rejectCount = 0;
    // The warm start takes the raw solution, so the smoothing lag does not feed back into the
    // solver.
    state.warmStart = p;
    state.hasWarmStart = true;
    if (! state.hasSmoothedPosition)
    {
        // The first accepted point is taken whole, as there is nothing to smooth it against.
        state.smoothedPosition = p;
        state.hasSmoothedPosition = true;
    }
    else
    {
        // With the default settings a solution 2 m away asks for a move of 0.35 x 2 = 0.7 m, which
        // is cut to 0.5 m in the same direction.
        Point3 move {};
        for (std::size_t k = 0; k < 3; ++k)
            move[k] = state.smoothingAlpha * (p[k] - state.smoothedPosition[k]);
        const double length = std::hypot (move[0], move[1], move[2]);
        if (length > state.maxSmoothingStepM)
            for (auto& m : move)
                m *= state.maxSmoothingStepM / length;
        for (std::size_t k = 0; k < 3; ++k)
            state.smoothedPosition[k] += move[k];
    }
    solution.x = state.smoothedPosition[0];
    solution.y = state.smoothedPosition[1];
    solution.z = state.smoothedPosition[2];
    solution.valid = true;
}
} // namespace RezovErizo::Wizard
