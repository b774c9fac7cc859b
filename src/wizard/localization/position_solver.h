#pragma once

#include <array>
#include <vector>

namespace RezovErizo::Wizard
{
using Point3 = std::array<double, 3>;

/** The microphone solver's configuration and what it carries from pass to pass: the
    warm start, the smoothed output and the run of gated solutions. Set by a run's start,
    then used by the analysis thread only. */
struct PositionSolverState
{
    static constexpr int restartAfterRejects = 25; // gated solutions in a row before the warm start is dropped

    double speedOfSound = 343.0;  // m/s
    int solverDims = 3;           // coordinates solved, 1 to 3; the others keep their start value
    bool solverAbsolute = false;  // true: absolute times of flight; false: differences against a reference slot
    double smoothingAlpha = 0.35; // weight of a new accepted solution in the smoothed output
    double maxSmoothingStepM = 0.5; // largest move of the smoothed output per accepted solution
    double resGateSec = 0.0;      // largest accepted weighted RMS residual; 0: no gate

    int rejectCount = 0;          // consecutive gated solutions
    Point3 warmStart {};          // last accepted solution
    bool hasWarmStart = false;
    Point3 smoothedPosition {};   // smoothed output
    bool hasSmoothedPosition = false;
};

/** One solve's result; all zero when the solver did not run. A gated solution carries
    the unsmoothed position with valid false. */
struct PositionSolution
{
    double x = 0.0, y = 0.0, z = 0.0; // metres
    double residualSec = 0.0;         // weighted RMS residual
    int usedCount = 0;                // slots with positive weight
    bool valid = false;
};

/** Weighted least-squares multilateration of the microphone from the slots' arrival
    times (seconds) and the loudspeakers' positions: Gauss-Newton from the warm start
    (else the used speakers' centroid), at most 12 iterations of at most 1 m each, then
    the residual gate and the smoothing of the state. offsetsSec is per slot; it must be
    given in absolute mode and is used in difference mode when it has one entry per
    speaker. Pure apart from the state. */
void solveMicPosition (PositionSolution& solution,
                       PositionSolverState& state,
                       const std::vector<Point3>& speakerPositions,
                       const std::vector<double>& arrivalSec,
                       const std::vector<double>& weights,
                       const std::vector<double>& offsetsSec);

/** Solves the n x n system (n from 1 to 3; matrix row-major) by Gauss-Jordan elimination
    with partial pivoting; false when a pivot is below 1e-12 in magnitude. */
bool solveLinearSystem (int n, const double* matrix, const double* rhs, double* x);

/** The largest distance between two of the points; 0 for fewer than two. */
double maxPairwiseDistance (const std::vector<Point3>& points);
} // namespace RezovErizo::Wizard
