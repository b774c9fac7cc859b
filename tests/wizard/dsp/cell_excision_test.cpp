// Per-cell excision: the analysed bins, which clusters are excised, the keep-mask hash
// against Python's FNV-1a, and the combination with its alignment and re-anchoring.

#include "dsp_fixture_files.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/dsp/cell_excision.h"
#include "wizard/dsp/fractional_delay.h"
#include "wizard/dsp/take_median.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace
{
using namespace RezovErizo;
using Wizard::CellExcisionInputs;
using Wizard::CellExcisionOutcome;
using Wizard::TakeCombineMode;
using Wizard::TakePairVerdict;
namespace Fixtures = Testing::DspFixtures;

// The 512-sample frames at this rate give bins 48000 / 512 = 93.75 Hz apart, the spacing behind
// the bin numbers expected below.
constexpr int kRate = 48000;
// The last full frame starts at 76 * 256 = 19456 and ends at 19968, so the final 32 samples lie in
// no full frame.
constexpr int kLength = 20000;       // 77 frames of 512 every 256
constexpr int kStartSilence = 4800;  // 17 of them
// Samples from 256 up to this end, 19712, lie under two frames each; before and after it at most
// one full frame covers a sample. Exact comparisons of the output therefore stay inside this
// range.
constexpr std::size_t kOverlapEnd = 77 * 256;

// A low edge rounds up and a high edge rounds down, so a bin counts only if its centre lies within
// the band: 5000 / 93.75 = 53.3 gives 54, and 10000 / 93.75 = 106.7 gives 106. A high edge of 0
// means no limit and yields the last bin, frame / 2.
TEST (ExcisionBinRange, BandEdgesBecomeBins)
{
    struct Case
    {
        int rate, frame;
        double low, high;
        int lo, hi;
    };
    const Case cases[] = {
        { 48000, 512, 5000.0, 0.0, 54, 256 },
        { 48000, 512, 0.0, 0.0, 0, 256 },     // DC included
        { 48000, 512, 1.0, 0.0, 1, 256 },     // a low edge never admits DC
        { 48000, 512, 0.0, 10000.0, 0, 106 },
        { 48000, 512, 0.0, 30000.0, 0, 256 }, // above Nyquist: unchanged
        { 96000, 1024, 18.0, 20000.0, 1, 213 },
    };
    for (const auto& c : cases)
    {
        const auto range = Wizard::excisionBinRange (c.rate, c.frame, c.low, c.high);
        EXPECT_EQ (range.lo, c.lo) << c.low << "-" << c.high;
        EXPECT_EQ (range.hi, c.hi) << c.low << "-" << c.high;
    }
}

// A grid of `takes` takes, 10 frames of 20 bins, all at magnitude 1 over a 0.01 floor.
struct Grid
{
    // Cells are stored frame by frame, so a cell's index is frame * bins + bin. The masks passed
    // beside the magnitudes must have the same size and layout.
    static constexpr int frames = 10, bins = 20;
    std::vector<std::vector<double>> magnitudes;
    std::vector<double> noise = std::vector<double> (bins, 0.01);

    explicit Grid (int takes) : magnitudes (static_cast<std::size_t> (takes), std::vector<double> (frames * bins, 1.0)) {}

    // Raises take t over `cells` cells of bin `bin`, from frame 1 on, then on along bin + 1.
    void raise (int t, int bin, int cells, double value)
    {
        // Eight cells fill frames 1 to 8 of a bin, then the next bin starts again at frame 1,
        // beside the first raised cell. Twelve cells thus form one connected patch of 8 + 4, and
        // frames 0 and 9 stay at the base level.
        for (int k = 0; k < cells; ++k)
        {
            const int frame = 1 + k % 8, b = bin + k / 8;
            // The value replaces the old magnitude and is not a factor, so raising the same cells
            // again simply sets a new level.
            magnitudes[static_cast<std::size_t> (t)][static_cast<std::size_t> (frame * bins + b)] = value;
        }
    }
};

// Each case raises one patch in one take and checks both the returned size of the largest cluster
// and the number of zeros in each take's mask. The takes that were not raised must lose nothing.
TEST (ExciseStandoutCells, OnlyClustersOfSixCellsOrMoreThatStandOutAreExcised)
{
    struct Case
    {
        const char* name;
        int takes, raisedTake, bin, cells;
        double value;
        // Both ends are inclusive: with { 0, 10 }, a patch of twelve cells starting at bin 10
        // loses its eight cells there and keeps the four in bin 11.
        Wizard::ExcisionBins analysed;
        std::vector<int> excisedPerTake;
        int largest;
    };
    // In the 40 % case the rise of 0.4 is far above six times the 0.01 floor, 0.06, so it is the
    // ratio to the other take that keeps the cells, not the noise rule.
    const Case cases[] = {
        { "five cells are kept", 2, 1, 5, 5, 3.0, { 0, 10 }, { 0, 0 }, 0 },
        { "six cells are excised", 2, 1, 5, 6, 3.0, { 0, 10 }, { 0, 6 }, 6 },
        { "a bend keeps them connected", 2, 0, 5, 12, 3.0, { 0, 10 }, { 12, 0 }, 12 },
        { "outside the analysed bins", 2, 1, 12, 6, 3.0, { 0, 10 }, { 0, 0 }, 0 },
        { "partly outside the analysed bins", 2, 1, 10, 12, 3.0, { 0, 10 }, { 0, 8 }, 8 },
        { "a rise of 40 % is not enough", 2, 1, 5, 6, 1.4, { 0, 10 }, { 0, 0 }, 0 },
        { "against the median of the others", 3, 2, 5, 6, 3.0, { 0, 19 }, { 0, 0, 6 }, 6 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Grid grid (c.takes);
        grid.raise (c.raisedTake, c.bin, c.cells, c.value);
        // A mask byte of 1 keeps its cell and 0 excises it. The masks start fully kept because the
        // function clears bytes in what it is given.
        std::vector<std::vector<std::uint8_t>> masks (static_cast<std::size_t> (c.takes),
                                                      std::vector<std::uint8_t> (Grid::frames * Grid::bins, 1));
        const int largest = Wizard::exciseStandoutCells (grid.magnitudes, Grid::frames, Grid::bins, grid.noise, c.analysed, masks);
        EXPECT_EQ (largest, c.largest);
        for (std::size_t t = 0; t < masks.size(); ++t)
            EXPECT_EQ (std::count (masks[t].begin(), masks[t].end(), 0), c.excisedPerTake[t]) << "take " << t;
    }
}

// A cell must pass the noise rule as well as the ratio rule. Here the ratio is passed with ease in
// both calls, so the floor alone decides.
TEST (ExciseStandoutCells, TheNoiseFloorRuleHoldsForFaintTakes)
{
    Grid grid (2);
    for (auto& m : grid.magnitudes)
        std::fill (m.begin(), m.end(), 0.001);
    grid.raise (1, 5, 8, 0.05); // rises 49-fold, but by less than six times the 0.01 floor
    std::vector<std::vector<std::uint8_t>> masks (2, std::vector<std::uint8_t> (Grid::frames * Grid::bins, 1));
    EXPECT_EQ (Wizard::exciseStandoutCells (grid.magnitudes, Grid::frames, Grid::bins, grid.noise, { 0, 19 }, masks), 0);
    // The same eight cells now rise by 0.07 - 0.001 = 0.069, just over the limit of 0.06, and the
    // whole patch goes.
    grid.raise (1, 5, 8, 0.07);
    EXPECT_EQ (Wizard::exciseStandoutCells (grid.magnitudes, Grid::frames, Grid::bins, grid.noise, { 0, 19 }, masks), 8);
}

// The text file holds the number of takes and cells, then the mask values, then two labelled
// hashes in hexadecimal. The labels are read and dropped, so the order of the two hashes in the
// file matters here.
TEST (KeepMaskHash, IsPythonsFnv1a64OverTheMasks)
{
    std::ifstream in (Fixtures::path ("mask_hash.txt"));
    ASSERT_TRUE (in);
    std::size_t takes = 0, cells = 0;
    in >> takes >> cells;
    std::vector<std::vector<std::uint8_t>> masks (takes, std::vector<std::uint8_t> (cells));
    for (auto& mask : masks)
        for (auto& byte : mask)
        {
            // Read through an int, since extracting into a uint8_t would take a single character
            // and store the digit 0 as 48.
            int v = 0;
            in >> v;
            byte = static_cast<std::uint8_t> (v);
        }
    std::string key, random, allKept;
    in >> key >> random >> key >> allKept;
    EXPECT_EQ (Wizard::keepMaskHash (masks), std::stoull (random, nullptr, 16));

    auto changed = masks;
    // Flipping a single cell must change the hash. The index needs a fixture of at least three
    // takes with 500 cells each.
    changed[2][499] = changed[2][499] != 0 ? 0 : 1;
    EXPECT_NE (Wizard::keepMaskHash (changed), Wizard::keepMaskHash (masks));
    // Two fully kept masks of 77 frames by 257 bins, 512 / 2 + 1, the shape that two takes of
    // kLength samples produce.
    EXPECT_EQ (Wizard::keepMaskHash ({ std::vector<std::uint8_t> (77 * 257, 1), std::vector<std::uint8_t> (77 * 257, 1) }),
               std::stoull (allKept, nullptr, 16));
}

// Low noise through the start silence, then broadband noise, both smoothed to nothing
// at Nyquist (where a half-sample shift cannot keep a real signal real).
std::vector<double> takeSignal (unsigned seed)
{
    // The same seed gives the same samples, so calling this twice with one seed yields identical
    // takes and different seeds yield unrelated ones.
    auto x = Fixtures::splitmixUniform (seed, kLength);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] *= i < static_cast<std::size_t> (kStartSilence) ? 2e-4 : 0.6;
    for (int pass = 0; pass < 2; ++pass)
    {
        // The copy keeps the neighbours unsmoothed. Working in place would feed x[i - 1], already
        // smoothed, into the next sample, and the filter would lose its zero at Nyquist. The first
        // and last samples pass through unchanged.
        const auto raw = x;
        for (std::size_t i = 1; i + 1 < x.size(); ++i)
            x[i] = 0.25 * raw[i - 1] + 0.5 * raw[i] + 0.25 * raw[i + 1];
    }
    return x;
}

// Verdicts of n takes with the lags of the upper triangle as given (lagValid where finite).
std::vector<TakePairVerdict> pairMatrix (int n, const std::vector<std::tuple<int, int, double, double>>& lags)
{
    // Pairs that are not listed, the lower triangle and the diagonal among them, keep the
    // verdict's default values.
    std::vector<TakePairVerdict> pairs (static_cast<std::size_t> (n * n));
    for (const auto& [i, j, lag, prominence] : lags)
    {
        auto& v = pairs[static_cast<std::size_t> (i * n + j)];
        // A NaN lag marks the pair as having no usable lag. It is stored as 0 so that no NaN
        // enters the verdict, while the prominence is kept because the log message quotes it.
        v.lagValid = std::isfinite (lag);
        v.lag = v.lagValid ? lag : 0.0;
        v.prominence = prominence;
    }
    return pairs;
}

// Owns what a combination reads and writes, since the inputs hold pointers to the takes, the pairs
// and the logger. A test fills takes and pairs, calls run, then reads out, outcome and the last
// log line; run may be called again after changing them.
struct Combination
{
    std::vector<std::vector<double>> takes;
    std::vector<TakePairVerdict> pairs;
    Wizard::WizardDebugLogger logger;
    CellExcisionOutcome outcome;
    std::vector<double> out;

    void run (const std::vector<int>& set, TakeCombineMode mode, double bandLowHz = 0.0)
    {
        CellExcisionInputs inputs;
        inputs.takes = &takes;
        // The length is that of take 0, so takes must not be empty. Other takes may be shorter.
        inputs.length = static_cast<int> (takes.front().size());
        inputs.pairs = &pairs;
        inputs.correlationHalfWidth = 2400;
        inputs.sampleRate = kRate;
        inputs.startSilenceSamples = kStartSilence;
        inputs.bandLowHz = bandLowHz;
        inputs.logger = &logger;
        outcome.escalateSuggested = true; // the call must reset what it reports
        outcome.reanchorFailed = true;
        Wizard::combineWithCellExcision (out, inputs, set, mode, outcome);
    }

    juce::String lastLine() const
    {
        // The lines are copied out of the snapshot, so they outlive a temporary one. After several
        // runs the last line is that of the latest run.
        const auto lines = logger.snapshot().lines;
        return lines.empty() ? juce::String() : lines.back().message;
    }
};

// Largest absolute difference over the half-open range from .. to; both signals must reach to.
double worstDifference (const std::vector<double>& a, const std::vector<double>& b, std::size_t from, std::size_t to)
{
    double worst = 0.0;
    for (std::size_t i = from; i < to; ++i)
        worst = std::max (worst, std::abs (a[i] - b[i]));
    return worst;
}

// Takes that agree exactly have nothing standing out, so the analysis and resynthesis must return
// the take itself up to rounding, with the counts at zero and the masks fully kept.
TEST (CombineWithCellExcision, IdenticalTakesExciseNothing)
{
    Combination c;
    c.takes = { takeSignal (1), takeSignal (1) };
    c.pairs = pairMatrix (2, { { 0, 1, 0.0, 50.0 } });
    c.run ({ 0, 1 }, TakeCombineMode::perCell);

    const auto& s = c.outcome.stats;
    // One sum covers the counters: as counts cannot be negative, it is 0 only if each of them is.
    EXPECT_EQ (s.holes + s.excisedCells + s.excisedLf + s.excisedMf + s.excisedHf + s.excisedLargestCluster + s.singleTakeCells, 0);
    EXPECT_EQ (s.excisedPerTake, (std::vector<std::int32_t> { 0, 0 }));
    EXPECT_EQ (s.estimator, "vb");
    EXPECT_FALSE (c.outcome.escalateSuggested);
    EXPECT_FALSE (c.outcome.reanchorFailed);
    ASSERT_EQ (c.out.size(), static_cast<std::size_t> (kLength));
    EXPECT_LE (worstDifference (c.out, c.takes[0], 256, kOverlapEnd), 1e-12);
    EXPECT_EQ (c.lastLine(), "MultiTake percell: excised 0 cells (LF 0 / MF 0 / HF 0), largest cluster 0, per take [0 0], holes 0, combineSet=2, escalateSuggested=0");

    // The hash is looked up by its label, skipping the mask values before it. It matches only if
    // the run built masks of 77 frames by 257 bins for both takes.
    std::ifstream in (Fixtures::path ("mask_hash.txt"));
    std::string word, allKept;
    while (in >> word)
        if (word == "all_kept")
            in >> allKept;
    EXPECT_EQ (s.maskHash, std::stoull (allKept, nullptr, 16));
}

// The takes differ only by the burst, so each excised cell must come from take 1. The burst
// touches frames 45 to 52, and its 1 kHz falls between bins 10 and 11, which leaves ample room for
// a cluster of six cells.
TEST (CombineWithCellExcision, ABurstInOneOfTwoTakesIsExcisedFromItAlone)
{
    Combination c;
    const auto clean = takeSignal (2);
    auto disturbed = clean;
    for (std::size_t i = 12000; i < 13440; ++i) // 30 ms of 1 kHz, faded in and out
        disturbed[i] += 0.5 * (0.5 - 0.5 * std::cos (2.0 * M_PI * static_cast<double> (i - 12000) / 1440.0))
                        * std::sin (2.0 * M_PI * 1000.0 * static_cast<double> (i) / kRate);
    c.takes = { clean, disturbed };
    c.pairs = pairMatrix (2, { { 0, 1, 0.0, 50.0 } });
    c.run ({ 0, 1 }, TakeCombineMode::perCell);

    const auto& s = c.outcome.stats;
    ASSERT_EQ (s.excisedPerTake.size(), 2u);
    EXPECT_EQ (s.excisedPerTake[0], 0);
    EXPECT_GE (s.excisedPerTake[1], 6);
    EXPECT_EQ (s.excisedCells, s.excisedPerTake[1]);
    // With two takes, a cell excised from one is left to the other alone. A hole would need the
    // same cell excised from both, and take 0 loses none.
    EXPECT_EQ (s.singleTakeCells, s.excisedCells);
    EXPECT_EQ (s.holes, 0);
    EXPECT_EQ (s.excisedLf + s.excisedMf + s.excisedHf, s.excisedCells);
    EXPECT_GT (s.excisedMf, 0); // 1 kHz
    EXPECT_GE (s.excisedLargestCluster, 6);
    EXPECT_TRUE (c.outcome.escalateSuggested);
    // Only the end of the line is compared, as the exact cell counts depend on the noise.
    EXPECT_TRUE (c.lastLine().endsWith (", combineSet=2, escalateSuggested=1")) << c.lastLine();
    // Where the burst was, little more than the clean take is left: under a tenth of
    // the burst's 0.35 RMS, against half of it in a plain mean.
    double left = 0.0;
    for (std::size_t i = 12000; i < 13440; ++i)
        left += (c.out[i] - clean[i]) * (c.out[i] - clean[i]);
    // A plain mean would keep half of the burst, a faded sine with peak 0.25. Its RMS, 0.25 * sqrt
    // (3 / 16) or about 0.108, is three times the limit.
    EXPECT_LE (std::sqrt (left / 1440.0), 0.035);

    // Above 5 kHz nothing stands out.
    c.run ({ 0, 1 }, TakeCombineMode::perCell, 5000.0);
    // The analysed bins now start at 54, well above the tone near bin 1000 / 93.75 = 10.7, so the
    // burst goes unnoticed and the outcome of the first run must be gone.
    EXPECT_EQ (c.outcome.stats.excisedCells, 0);
    EXPECT_FALSE (c.outcome.escalateSuggested);
}

// Take 0 is not in the combined set; it only supplies the timeline. The set is aligned on its
// anchor, take 1, and the result is then moved by the lag between takes 0 and 1.
TEST (CombineWithCellExcision, TakesAreAlignedOnTheAnchorAndMovedOntoTakeZero)
{
    const auto first = takeSignal (3);
    std::vector<double> later, laterStill;
    // A shift of d reads the signal at n + d, so -2.5 makes this take 2.5 samples late and -5.5
    // makes the next one 5.5 late. The lag from take 1 to take 2 is therefore 5.5 - 2.5 = 3.0.
    Wizard::fractionalDelayFft (later, first.data(), kLength, -2.5);
    Wizard::fractionalDelayFft (laterStill, first.data(), kLength, -5.5);

    struct Case
    {
        const char* name;
        std::vector<int> set;
        TakeCombineMode mode;
        std::vector<std::tuple<int, int, double, double>> lags;
        bool reanchorFailed;
        // Points at first or later, which outlive the cases. When take 0 has no usable lag, the
        // result stays on the timeline of take 1, so later is what comes out.
        const std::vector<double>* expected; // in the interior
        double tolerance;
    };
    const double none = std::nan ("");
    const Case cases[] = {
        { "lags from the verdicts", { 1, 2 }, TakeCombineMode::perCell, { { 0, 1, 2.5, 40.0 }, { 1, 2, 3.0, 40.0 } }, false, &first, 5e-5 },
        // The correlation's parabolic peak is not exact.
        { "a missing lag is correlated afresh", { 1, 2 }, TakeCombineMode::perCell, { { 0, 1, 2.5, 40.0 }, { 1, 2, none, 3.0 } }, false, &first, 1e-2 },
        { "frequency median", { 1, 2 }, TakeCombineMode::frequencyMedian, { { 0, 1, 2.5, 40.0 }, { 1, 2, 3.0, 40.0 } }, false, &first, 5e-5 },
        { "no lag to take 0", { 1, 2 }, TakeCombineMode::perCell, { { 0, 1, none, 3.24 }, { 1, 2, 3.0, 40.0 } }, true, &later, 5e-5 },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        Combination c;
        c.takes = { first, later, laterStill };
        c.pairs = pairMatrix (3, test.lags);
        c.run (test.set, test.mode);
        EXPECT_EQ (c.outcome.reanchorFailed, test.reanchorFailed);
        ASSERT_EQ (c.out.size(), static_cast<std::size_t> (kLength));
        // A margin of 1000 samples at either end leaves out the edges, where the shifts run out of
        // signal and the frames do not overlap.
        EXPECT_LE (worstDifference (c.out, *test.expected, 1000, kOverlapEnd - 1000), test.tolerance);
        if (test.mode == TakeCombineMode::frequencyMedian)
            EXPECT_TRUE (c.outcome.medianCompleted);
        // The prominence of 3.24 is logged with one decimal. The text goes through
        // CharPointer_UTF8 because its dash is not ASCII.
        if (test.reanchorFailed)
            EXPECT_EQ (c.lastLine(), juce::String (juce::CharPointer_UTF8 (
                                         "MultiTake: combine anchored at take 1; take 0 unusable for re-anchor (prom 3.2) \xe2\x80\x94 output timeline may be offset")));
    }
}

// Covers the inputs for which there is little or nothing to analyse: a set of one, takes too short
// for the per-cell path, and takes of unequal length.
TEST (CombineWithCellExcision, SmallSetsAndShortTakes)
{
    Combination c;
    c.takes = { takeSignal (4), takeSignal (5) };
    c.pairs = pairMatrix (2, { { 0, 1, 0.0, 50.0 } });
    c.run ({ 0 }, TakeCombineMode::perCell);
    // A set of one is passed through bit for bit, with no shift or resynthesis, hence the exact
    // comparison.
    EXPECT_EQ (c.out, c.takes[0]);
    EXPECT_TRUE (c.outcome.stats.excisedPerTake.empty());
    EXPECT_FALSE (c.outcome.escalateSuggested);

    // Two frames only: the sample-wise mean.
    c.takes = { std::vector<double> (1000, 1.0), std::vector<double> (1000, 2.0) };
    c.run ({ 0, 1 }, TakeCombineMode::perCell);
    ASSERT_EQ (c.out.size(), 1000u);
    EXPECT_NEAR (c.out[500], 1.5, 1e-9);
    EXPECT_EQ (c.outcome.stats.estimator, "");

    // A take shorter than take 0 is used only as far as it goes.
    const auto full = takeSignal (4);
    // The pair verdict set at the start still holds, since the second take is a cut of the first
    // and its lag is 0. The output must keep the full 20000 samples, and the comparison stops 1000
    // samples before the shorter take ends.
    c.takes = { full, std::vector<double> (full.begin(), full.begin() + 15000) };
    for (const auto mode : { TakeCombineMode::frequencyMedian, TakeCombineMode::perCell })
    {
        c.run ({ 0, 1 }, mode);
        ASSERT_EQ (c.out.size(), full.size());
        EXPECT_LE (worstDifference (c.out, full, 1000, 14000), 1e-6);
    }
}

} // namespace
