/*
 * Tests the microphone position solver, its linear-system and distance helpers, and the
 * preparation of the probe correlator's code filters. The solver tests feed solveMicPosition
 * arrival times that belong to known speaker and microphone positions and compare the result with
 * what the geometry or SciPy gives. PositionSolverState carries the warm start, the smoothed
 * position and the count of gated solutions from one call to the next, so tests that solve
 * repeatedly depend on call order. The correlator tests use unit impulses, whose spectra are known
 * in closed form.
 */
#include "localization_fixture_files.h"
#include "wizard/localization/position_solver.h"
#include "wizard/localization/probe_correlator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double speedOfSound = 343.0;
constexpr double emission = 0.0123; // a common unknown offset of every arrival

/** A room of the fixture script, with SciPy's least-squares answer. */
struct SolverCase
{
    std::string name;
    int dims = 0;
    std::vector<Point3> speakers;
    std::vector<double> arrivals;
    std::vector<double> weights;
    Point3 truth {};
    Point3 scipy {};
};

std::vector<SolverCase> readSolverCases()
{
    // A file that does not open leaves the loop unentered and yields an empty list, as does any
    // other word where "case" is due; the caller's check on the number of cases turns both into a
    // failure.
    std::ifstream in (Testing::LocalizationFixtures::path ("solver_cases.txt"));
    std::vector<SolverCase> cases;
    std::string word;
    while (in >> word)
    {
        if (word != "case")
            return {};
        SolverCase c;
        std::size_t count = 0;
        in >> c.name >> c.dims >> count;
        for (std::size_t i = 0; i < count; ++i)
        {
            Point3 p {};
            double t = 0.0, w = 0.0;
            in >> p[0] >> p[1] >> p[2] >> t >> w;
            // The three vectors grow together, so one index means the same speaker in each of
            // them.
            c.speakers.push_back (p);
            c.arrivals.push_back (t);
            c.weights.push_back (w);
        }
        in >> word >> c.truth[0] >> c.truth[1] >> c.truth[2];
        in >> word >> c.scipy[0] >> c.scipy[1] >> c.scipy[2];
        cases.push_back (c);
    }
    return cases;
}

double distance (const Point3& a, const Point3& b)
{
    return std::hypot (a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

Point3 position (const PositionSolution& s)
{
    return { s.x, s.y, s.z };
}

std::vector<double> exactArrivals (const std::vector<Point3>& speakers, const Point3& mic)
{
    // A speaker 3.43 m from the microphone gives 3.43 / 343 + 0.0123 = 0.0223 s.
    std::vector<double> arrivals;
    for (const auto& s : speakers)
        arrivals.push_back (distance (s, mic) / speedOfSound + emission);
    return arrivals;
}

// All four speakers share the height 1.2, so points mirrored above and below that plane have equal
// distances to them. Tests on this layout therefore solve x and y only and leave z at its start.
const std::vector<Point3> coplanar { { -2.0, 3.0, 1.2 }, { 2.0, 3.0, 1.2 }, { -2.5, -1.0, 1.2 }, { 2.5, -1.5, 1.2 } };
const std::vector<double> coplanarWeights { 20.0, 18.0, 25.0, 22.0 };

PositionSolverState planarState()
{
    PositionSolverState state;
    state.solverDims = 2;
    return state;
}

TEST (PositionSolver, ExactDelayDifferencesGiveThePositionAsSciPyDoes)
{
    const auto cases = readSolverCases();
    // Stops the test before the loop, which would otherwise pass without checking anything if the
    // fixture gave no cases.
    ASSERT_EQ (cases.size(), 2u);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        for (const bool absolute : { false, true })
        {
            SCOPED_TRACE (absolute ? "absolute times of flight" : "differences");
            // A new state for each mode, so that neither starts from the other's solution nor is
            // smoothed towards it.
            PositionSolverState state;
            state.solverDims = c.dims;
            state.solverAbsolute = absolute;
            // Absolute mode needs the emission offset of each speaker to turn arrivals into times
            // of flight. In differences the common offset cancels, so an empty vector is enough
            // there.
            const std::vector<double> offsets (c.speakers.size(), emission);
            PositionSolution solution;
            solveMicPosition (solution, state, c.speakers, c.arrivals, c.weights, absolute ? offsets : std::vector<double> {});
            ASSERT_TRUE (solution.valid);
            EXPECT_LT (distance (position (solution), c.scipy), 1e-3);
            EXPECT_LT (distance (position (solution), c.truth), 1e-3);
            // At 343 m/s this bound is about 3.4 micrometres of sound path.
            EXPECT_LT (solution.residualSec, 1e-8);
            EXPECT_EQ (solution.usedCount, static_cast<int> (c.speakers.size()));
            EXPECT_TRUE (state.hasWarmStart && state.hasSmoothedPosition);
        }
    }
}

TEST (PositionSolver, RefusesInputsItCannotSolve)
{
    const auto arrivals = exactArrivals (coplanar, { 0.4, 0.8, 1.2 });
    const std::vector<double> offsets (4, emission);
    struct Case
    {
        const char* name;
        std::vector<Point3> speakers;
        std::vector<double> arrivals, weights, offsets;
        int dims;
        bool absolute;
    };
    // A weight of 0 takes a slot out. Differences lose one equation to the common offset: two
    // slots give one difference, too few for two dimensions. Absolute times give one equation per
    // slot, so a single slot is too few as well.
    const Case cases[] {
        { "one speaker", { coplanar[0] }, { arrivals[0] }, { 1.0 }, {}, 1, false },
        { "an arrival missing", coplanar, { arrivals[0], arrivals[1], arrivals[2] }, coplanarWeights, {}, 2, false },
        { "a weight missing", coplanar, arrivals, { 1.0, 1.0, 1.0 }, {}, 2, false },
        { "absolute without offsets", coplanar, arrivals, coplanarWeights, {}, 2, true },
        { "differences with only as many slots as dimensions", coplanar, arrivals, { 1.0, 0.0, 1.0, 0.0 }, {}, 2, false },
        { "absolute with fewer slots than dimensions", coplanar, arrivals, { 0.0, 0.0, 1.0, 0.0 }, offsets, 2, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PositionSolverState state;
        state.solverDims = c.dims;
        state.solverAbsolute = c.absolute;
        PositionSolution solution;
        // Stale values from an earlier solve; a refusal has to clear them, or a caller could read
        // an old position as a new one.
        solution.x = 9.0;
        solution.valid = true;
        solveMicPosition (solution, state, c.speakers, c.arrivals, c.weights, c.offsets);
        EXPECT_FALSE (solution.valid);
        EXPECT_EQ (solution.x, 0.0);
        EXPECT_EQ (solution.y, 0.0);
        EXPECT_EQ (solution.z, 0.0);
        EXPECT_EQ (solution.residualSec, 0.0);
        EXPECT_EQ (solution.usedCount, 0);
        EXPECT_FALSE (state.hasWarmStart);
        // A refused input is not a gated solution, so it brings the restart from the centroid no
        // nearer.
        EXPECT_EQ (state.rejectCount, 0);
    }
}

TEST (PositionSolver, NoIterationMovesMoreThanOneMetre)
{
    // From a warm start 30 m short of the microphone along the speakers' line, twelve
    // iterations of at most 1 m each end 12 m on; uncapped they would reach it.
    const std::vector<Point3> speakers { { 0.0, 0.0, 0.0 }, { 1.0, 0.0, 0.0 } };
    const Point3 mic { -40.0, -1.0, 0.0 };
    PositionSolverState state;
    state.solverDims = 1;
    state.solverAbsolute = true;
    state.warmStart = { -10.0, -1.0, 0.0 };
    state.hasWarmStart = true;
    PositionSolution solution;
    solveMicPosition (solution, state, speakers, exactArrivals (speakers, mic), { 20.0, 20.0 }, { emission, emission });
    // Valid although the answer is still 18 m from the microphone: the state's default gate does
    // not turn it down.
    ASSERT_TRUE (solution.valid);
    EXPECT_NEAR (solution.x, -22.0, 1e-9);
    EXPECT_EQ (solution.y, -1.0) << "coordinates beyond the solved ones keep their start";
    EXPECT_EQ (solution.z, 0.0);
}

TEST (PositionSolver, SmoothedOutputMovesByAlphaOfAJumpAndAtMostHalfAMetre)
{
    struct Case
    {
        const char* name;
        double jumpM;
        double expectedMoveM;
    };
    // The smoothing factor is 0.35 and the cap applies after it: 2 x 0.35 = 0.7 is cut to 0.5,
    // while 0.5 x 0.35 = 0.175 stays below the cap.
    const Case cases[] {
        { "a 2 m jump moves 0.5 m (0.7 m capped)", 2.0, 0.5 },
        { "a 0.5 m jump moves 0.175 m", 0.5, 0.175 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto state = planarState();
        const Point3 first { 0.4, 0.8, 1.2 };
        const Point3 second { 0.4 + c.jumpM, 0.8, 1.2 };
        PositionSolution solution;
        solveMicPosition (solution, state, coplanar, exactArrivals (coplanar, first), coplanarWeights, {});
        ASSERT_TRUE (solution.valid);
        EXPECT_LT (distance (position (solution), first), 1e-6) << "the first solution is taken as it is";

        solveMicPosition (solution, state, coplanar, exactArrivals (coplanar, second), coplanarWeights, {});
        ASSERT_TRUE (solution.valid);
        // After the 2 m jump the warm start is at x = 2.4 while the output reads 0.9, so the next
        // solve begins at the solved point and not at the lagging output.
        EXPECT_LT (distance (state.warmStart, second), 1e-6) << "the warm start is the unsmoothed solution";
        EXPECT_NEAR (solution.x, 0.4 + c.expectedMoveM, 1e-6);
        EXPECT_NEAR (solution.y, 0.8, 1e-6);
    }
}

TEST (PositionSolver, TwentyFifthGatedSolutionRestartsFromTheCentroid)
{
    const Point3 mic { 0.4, 0.8, 1.2 };
    auto arrivals = exactArrivals (coplanar, mic);
    // One millisecond is 0.343 m of path. Four speakers give three differences for two unknowns,
    // so no position can absorb the error.
    arrivals[1] += 0.001; // one inconsistent slot: every residual exceeds the gate
    auto state = planarState();
    state.resGateSec = 1e-9;
    state.warmStart = { 30.0, 30.0, 1.2 }; // too far to come back from in twelve iterations
    state.hasWarmStart = true;

    PositionSolution solution;
    for (int n = 1; n <= 25; ++n)
    {
        solveMicPosition (solution, state, coplanar, arrivals, coplanarWeights, {});
        ASSERT_FALSE (solution.valid) << n;
        EXPECT_GT (solution.residualSec, state.resGateSec);
        // The start is about 41.6 m away and one call covers at most 12 m, so at least 29 m
        // remain. That this holds on every pass also shows that gated solutions do not move the
        // warm start; otherwise the calls could creep towards the microphone.
        EXPECT_GT (distance (position (solution), mic), 10.0) << "started from the warm start, unsmoothed";
        EXPECT_EQ (state.rejectCount, n);
        // Present after calls 1 to 24 and dropped by the 25th, whose own solve still began from
        // it.
        EXPECT_EQ (state.hasWarmStart, n < 25) << n;
    }
    EXPECT_FALSE (state.hasSmoothedPosition);

    solveMicPosition (solution, state, coplanar, arrivals, coplanarWeights, {});
    EXPECT_FALSE (solution.valid);
    // The plain mean of the speakers is (0, 0.875, 1.2), about 0.41 m from the microphone, so a
    // solve begun there ends close by despite the skewed arrival.
    EXPECT_LT (distance (position (solution), mic), 0.5) << "the 26th starts from the centroid";
    // Dropping the warm start does not reset the count.
    EXPECT_EQ (state.rejectCount, 26);
}

TEST (PositionSolver, LinearSystemsByGaussJordanWithPartialPivoting)
{
    struct Case
    {
        const char* name;
        int n;
        std::vector<double> matrix, rhs, x;
        bool solvable;
    };
    // Matrices are given row by row: the first row of the 3 x 3 case reads 2 x 2 + 3 + 1 = 8. In
    // the singular case the second row is twice the first, so elimination leaves a zero pivot.
    const Case cases[] {
        { "1 x 1", 1, { 2.0 }, { 4.0 }, { 2.0 }, true },
        { "a zero first pivot needs a row swap", 2, { 0.0, 1.0, 1.0, 0.0 }, { 3.0, 4.0 }, { 4.0, 3.0 }, true },
        { "3 x 3", 3, { 2.0, 1.0, -1.0, -3.0, -1.0, 2.0, -2.0, 1.0, 2.0 }, { 8.0, -11.0, -3.0 }, { 2.0, 3.0, -1.0 }, true },
        { "singular", 2, { 1.0, 2.0, 2.0, 4.0 }, { 1.0, 2.0 }, {}, false },
        { "a pivot below 1e-12", 1, { 1e-13 }, { 1.0 }, {}, false },
        { "no dimensions", 0, {}, {}, {}, false },
        { "four dimensions", 4, std::vector<double> (16, 1.0), std::vector<double> (4, 1.0), {}, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        double x[4] {};
        ASSERT_EQ (solveLinearSystem (c.n, c.matrix.data(), c.rhs.data(), x), c.solvable);
        // Unsolvable cases list no expected values, so the loop checks nothing for them.
        for (std::size_t i = 0; i < c.x.size(); ++i)
            EXPECT_NEAR (x[i], c.x[i], 1e-12);
    }
}

TEST (PositionSolver, MaxPairwiseDistance)
{
    EXPECT_EQ (maxPairwiseDistance ({}), 0.0);
    EXPECT_EQ (maxPairwiseDistance ({ { 1.0, 2.0, 3.0 } }), 0.0);
    // The farthest pair is the second and third point: 1 + 9 + 16 = 26. The first point is only 1
    // and 5 away from them.
    EXPECT_DOUBLE_EQ (maxPairwiseDistance ({ { 0.0, 0.0, 0.0 }, { 1.0, 0.0, 0.0 }, { 0.0, 3.0, 4.0 } }), std::sqrt (26.0));
}

std::vector<float> impulseAt (int n, int size)
{
    std::vector<float> code (static_cast<std::size_t> (size), 0.0f);
    // The index is not checked, so n has to lie from 0 to size - 1.
    code[static_cast<std::size_t> (n)] = 1.0f;
    return code;
}

TEST (ProbeCorrelator, SingleCodeFiltersAreTheConjugateSpectrum)
{
    constexpr int size = 16384;
    ProbeCorrelator correlator;
    // Order 14 asks for 2^14 = 16384 samples, and three slots of 5461 take up 16383 of them.
    correlator.prepareSingleCode (impulseAt (1, size), 14, 5461, 3);
    ASSERT_TRUE (correlator.isReady());
    EXPECT_FALSE (correlator.isMultiCode());
    EXPECT_EQ (correlator.getSize(), size);
    EXPECT_EQ (correlator.getSlotStride(), 5461);
    EXPECT_EQ (correlator.getSlotCount(), 3);
    EXPECT_EQ (correlator.extraOffset, 0);
    // Bins 0 and 8192 are real (1 and -1) and would match without the conjugation as well; bins 1,
    // 1000 and 16383 are the ones that reveal its sign.
    for (const int k : { 0, 1, 1000, 8192, 16383 })
    {
        // FFT of a unit impulse at n = 1 is e^(-2 pi i k / N); the filter is its conjugate.
        const auto expected = std::polar (1.0, 2.0 * M_PI * k / size);
        EXPECT_NEAR (std::abs (correlator.codeSpectrum()[static_cast<std::size_t> (k)] - expected), 0.0, 1e-9) << k;
    }
    EXPECT_EQ (correlator.windowSpectrum.size(), static_cast<std::size_t> (size));
    EXPECT_EQ (correlator.envelope.size(), static_cast<std::size_t> (size));
    EXPECT_TRUE (correlator.slotProduct.empty());

    // Set to a value other than 0 so that a reset by the refused call below would show; a
    // successful preparation leaves 0, as checked above.
    correlator.extraOffset = 7;
    correlator.prepareSingleCode (impulseAt (1, size), 15, 5461, 3);
    EXPECT_FALSE (correlator.isReady()) << "a code shorter than 2^order";
    EXPECT_EQ (correlator.getSize(), size) << "the previous filters stay";
    EXPECT_EQ (correlator.extraOffset, 7);
}

TEST (ProbeCorrelator, MultiCodeNeedsOneCodePerSlot)
{
    constexpr int size = 256;
    const std::vector<std::vector<float>> codes { impulseAt (0, size), impulseAt (3, size) };
    struct Case
    {
        const char* name;
        std::vector<std::vector<float>> codes;
        int order, slots;
        bool ready;
    };
    // Order 8 means 256 samples per code, and the number of codes has to equal the number of
    // slots. Zero codes for zero slots do agree, but still do not make the correlator ready.
    const Case cases[] {
        { "one code per slot", codes, 8, 2, true },
        { "one code fewer than the slots", codes, 8, 3, false },
        { "a code of the wrong length", { impulseAt (0, size), impulseAt (0, 128) }, 8, 2, false },
        { "no slots", {}, 8, 0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ProbeCorrelator correlator;
        correlator.prepareMultiCode (c.codes, c.order, c.slots);
        EXPECT_EQ (correlator.isReady(), c.ready);
        if (! c.ready)
            continue;
        EXPECT_TRUE (correlator.isMultiCode());
        // With a code of its own for each slot there is no stride between slots, unlike the
        // single-code setup.
        EXPECT_EQ (correlator.getSlotStride(), 0);
        EXPECT_EQ (correlator.slotProduct.size(), static_cast<std::size_t> (size));
        // An impulse at sample 3 turns three times as fast as one at sample 1: bin 1 has the angle
        // 2 pi x 3 / 256, about 0.074 rad.
        for (const int k : { 1, 100 })
            EXPECT_NEAR (std::abs (correlator.codeSpectrum (1)[static_cast<std::size_t> (k)] - std::polar (1.0, 2.0 * M_PI * 3 * k / size)), 0.0, 1e-9);
        // An impulse at sample 0 has the spectrum 1 in every bin, so this check together with the
        // one above would notice swapped codes.
        EXPECT_NEAR (std::abs (correlator.codeSpectrum (0)[5] - std::complex<double> (1.0, 0.0)), 0.0, 1e-12);
    }
}
} // namespace
} // namespace RezovErizo::Wizard
