// The take-pair analysis on takes of a NumPy room recording: the verdicts and their
// reasons, the flagged cluster of a burst, and the session's silence history.

#include "dsp_fixture_files.h"

#include "wizard/dsp/take_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
using namespace RezovErizo;
using Wizard::ClusterBarHistory;
using Wizard::TakePairVerdict;
namespace Fixtures = Testing::DspFixtures;

constexpr int kRate = 48000;
constexpr int kTake = 358400;
constexpr int kStartSilence = 48000;

const std::vector<double>& roomRecording()
{
    // The recording is read once, on first use, and shared by the tests. An unreadable fixture
    // leaves it empty, which shows in the size check of ACopyIsConsistent.
    static const std::vector<double> recording = [] {
        const auto values = Fixtures::readComplex ("room_recording.bin");
        std::vector<double> x (values.size());
        std::transform (values.begin(), values.end(), x.begin(), [] (auto v) { return v.real(); });
        return x;
    }();
    return recording;
}

// The room recording with noise of its own, at -90 dBFS RMS unless asked otherwise.
std::vector<double> takeWithNoise (std::uint64_t seed, double rms = 3.16e-5)
{
    auto take = roomRecording();
    const auto noise = Fixtures::splitmixUniform (seed, take.size());
    // Uniform noise of width one has an RMS of 1 / sqrt(12), so the factor sqrt(12) brings it to
    // the requested level. Equal seeds give identical takes, and different seeds give the same
    // room with different noise.
    for (std::size_t i = 0; i < take.size(); ++i)
        take[i] += rms * std::sqrt (12.0) * noise[i];
    return take;
}

// The length of a is used for both takes, so b must not be shorter. A null history, lane set or
// decay record means that the analysis runs without it.
TakePairVerdict analyse (const std::vector<double>& a, const std::vector<double>& b, ClusterBarHistory* history = nullptr,
                         bool newest = true, Wizard::BandDecayAnalysis* decay = nullptr,
                         const Wizard::TakeLaneSet* lanes = nullptr)
{
    TakePairVerdict verdict;
    verdict.reason = "stale"; // the call must reset it
    Wizard::analyzeTakePair (verdict, a.data(), b.data(), static_cast<int> (a.size()), kRate, kStartSilence, 0.0, 0.0,
                             history, newest, lanes, decay);
    return verdict;
}

TEST (RecordFlaggedClusters, OnlyLargeClustersAboveTheBarAndWhereTheyLie)
{
    // Each entry is a cell count and a score, and the bar is 4.0. The second has score enough but
    // only 5 cells, the third has 40 cells but scores 3.9. The first and last pass, and their
    // scores add up to 5.0 + 4.5 = 9.5.
    const std::vector<Wizard::CellCluster> clusters { { 6, 5.0 }, { 5, 50.0 }, { 40, 3.9 }, { 7, 4.5 } };
    const std::vector<Wizard::CellClusterBox> boxes { { 2, 4, 3, 5, 60.0 }, { 0, 0, 0, 4, 1.0 }, { 0, 9, 0, 3, 1.0 }, { 1, 1, 0, 6, 0.0 } };
    const Wizard::ClusterContext context { 1, 512, 10, kRate, 17, 256 };
    TakePairVerdict v;
    EXPECT_EQ (Wizard::recordFlaggedClusters (v, clusters, boxes, true, 4.0, context), 2);
    EXPECT_EQ (v.flaggedClusterCount, 2);
    EXPECT_DOUBLE_EQ (v.flaggedScore, 9.5);
    ASSERT_EQ (v.flaggedClusters.size(), 2u);
    const auto& c = v.flaggedClusters.front();
    EXPECT_EQ (c.band, 1);
    EXPECT_EQ (c.windowSamples, 512);
    // Box positions are relative, and the context supplies the offsets. Bins are 48000 / 512 =
    // 93.75 Hz wide and start at 10, so box bins 3 to 5 become 13 to 15, or 1218.75 to 1406.25 Hz.
    // Frames 2 to 4 become 19 to 21 after adding 17.
    EXPECT_DOUBLE_EQ (c.lowHz, 13 * 93.75);
    EXPECT_DOUBLE_EQ (c.highHz, 15 * 93.75);
    EXPECT_DOUBLE_EQ (c.startSeconds, (256.0 + 19 * 256) / kRate); // frames counted after the silence
    EXPECT_DOUBLE_EQ (c.endSeconds, (256.0 + 21 * 256) / kRate);
    EXPECT_EQ (c.cells, 6);
    EXPECT_EQ (c.bar, 4.0);
    // The box's 60.0 spread over the cluster's 6 cells is 10, which is 20 dB. The last box holds
    // 0.0, where a logarithm would give minus infinity, so the ratio is held at 1e-30 and reads
    // -600 dB.
    EXPECT_NEAR (c.signalToFloorDb, 20.0, 1e-12);
    EXPECT_TRUE (c.onRidge);
    EXPECT_EQ (v.flaggedClusters.back().signalToFloorDb, 20.0 * std::log10 (1e-30));
}

TEST (AnalyzeTakePair, TakeLanesLendTheirFloorsOnlyUnderTheirKey)
{
    const auto a = takeWithNoise (9);
    // The mid resolution at 48 kHz: 512-sample windows, bins 5 to 26.
    struct Case
    {
        const char* name;
        std::int32_t window;
        int vectors;
        bool pooled;
    };
    const Case cases[] = {
        { "matching key, three vectors", 512, 3, true },
        { "two vectors are too few", 512, 2, false },
        { "another window", 256, 3, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Wizard::TakeLaneSet lanes;
        for (int k = 0; k < c.vectors; ++k)
            Wizard::appendTakeToLane (lanes, 1, kRate, kStartSilence, c.window, std::vector<double> (22, 1e-9));
        const auto v = analyse (a, a, nullptr, true, nullptr, &lanes);
        // Consulting the lanes and pooling their floors are reported separately: a lane set that
        // is passed counts as consulted even when its vectors are too few or belong to another
        // window.
        EXPECT_TRUE (v.lanesConsulted);
        EXPECT_EQ (v.lanesPooled, c.pooled);
        EXPECT_TRUE (v.consistent);
    }
}

TEST (AnalyzeTakePair, ACopyIsConsistent)
{
    const auto a = takeWithNoise (1);
    ASSERT_EQ (a.size(), static_cast<std::size_t> (kTake));
    ClusterBarHistory history;
    Wizard::BandDecayAnalysis decay;
    const auto v = analyse (a, a, &history, true, &decay);
    EXPECT_TRUE (v.consistent);
    EXPECT_EQ (v.reason, "");
    EXPECT_TRUE (v.lagValid);
    EXPECT_NEAR (v.lag, 0.0, 1e-9);
    EXPECT_EQ (v.flaggedClusterCount, 0);
    EXPECT_EQ (v.silenceShiftDb, 0.0);
    // The copy is shifted by the correlation's rounding-sized lag, so its start-silence
    // difference is rounding noise: never more events than the bars allow.
    EXPECT_LE (v.silenceResidualFraction, 0.0128);
    EXPECT_FALSE (v.silenceResidualFailed);
    EXPECT_EQ (v.onsetGap, 0);
    EXPECT_EQ (v.deconvolutionStatus, 0);
    EXPECT_TRUE (decay.valid);
    // The newest pair adds its own silence figures to the history, even if the history was empty
    // before.
    EXPECT_EQ (history.fractions.size(), 1u);
}

TEST (AnalyzeTakePair, ReasonsOfInconsistentPairs)
{
    const auto a = takeWithNoise (2);
    const auto b = takeWithNoise (3);
    auto zeroed = b;
    // One take with exact zeros in its start silence is enough for the silzero verdict, since the
    // other take keeps its noise.
    std::fill (zeroed.begin(), zeroed.begin() + kStartSilence, 0.0);
    // The shift is measured only while the silence stays above a millionth of the
    // sweep's window energy: -60 dBFS noise here.
    const auto loudA = takeWithNoise (2, 1e-3);
    auto halved = loudA;
    // Halving the same noise gives a shift of 20 * log10(2) = 6.02 dB, just over the 6 dB that is
    // still accepted. The sweep itself is unchanged, so no cluster is flagged.
    std::transform (halved.begin(), halved.begin() + kStartSilence, halved.begin(), [] (double v) { return 0.5 * v; });
    const auto unrelated = Fixtures::splitmixUniform (4, kTake);

    {
        SCOPED_TRACE ("silent start");
        Wizard::BandDecayAnalysis decay;
        const auto v = analyse (a, zeroed, nullptr, true, &decay);
        EXPECT_EQ (v.reason, "silzero");
        EXPECT_TRUE (v.silentStart);
        EXPECT_FALSE (v.lagValid);
        EXPECT_EQ (v.prominence, 0.0); // no correlation was computed
        // The pair is turned down before any correlation, yet the decay record is still marked as
        // analysed, with a status that says why it holds no result. Callers can therefore tell
        // this from a record never passed in.
        EXPECT_TRUE (decay.analysed);
        EXPECT_EQ (decay.status, 4);
    }
    {
        SCOPED_TRACE ("start silence at half the level");
        const auto v = analyse (loudA, halved);
        EXPECT_EQ (v.reason, "silence");
        EXPECT_NEAR (v.silenceShiftDb, 6.02, 0.01);
        EXPECT_EQ (v.flaggedClusterCount, 0);
    }
    {
        SCOPED_TRACE ("unrelated noise");
        const auto v = analyse (a, unrelated);
        EXPECT_EQ (v.reason, "ncc");
        EXPECT_FALSE (v.lagValid);
        // When the takes do not correlate, the later measures are not taken. The count of -1 and
        // the infinities keep such a pair from looking like one with no clusters and no shift.
        EXPECT_EQ (v.flaggedClusterCount, -1);
        EXPECT_EQ (v.worstDb, INFINITY);
        EXPECT_EQ (v.silenceShiftDb, INFINITY);
        EXPECT_EQ (v.flaggedScore, INFINITY);
    }
    {
        SCOPED_TRACE ("two takes with their own noise");
        const auto v = analyse (a, b);
        EXPECT_TRUE (v.consistent) << v.reason;
        EXPECT_LT (v.silenceShiftDb, 0.5);
    }
}

TEST (AnalyzeTakePair, ABurstInTheSweepIsAFlaggedCluster)
{
    const auto a = takeWithNoise (5);
    auto b = takeWithNoise (6);
    // The burst begins 148000 samples into the take, about 3.08 s, well after the start silence,
    // so the silence checks cannot be what turns the pair down.
    const int start = kStartSilence + 100000;
    const double startSeconds = start / static_cast<double> (kRate), endSeconds = startSeconds + 0.03;
    for (int i = 0; i < 1440; ++i) // 30 ms of 3 kHz at -40 dBFS
        b[static_cast<std::size_t> (start + i)] += 0.01 * std::sin (2.0 * M_PI * 3000.0 * i / kRate);

    Wizard::BandDecayAnalysis decay;
    const auto v = analyse (a, b, nullptr, true, &decay);
    EXPECT_FALSE (v.consistent);
    EXPECT_EQ (v.reason, "cluster");
    EXPECT_GE (v.flaggedClusterCount, 1);
    EXPECT_EQ (v.flaggedClusterCount, static_cast<int> (v.flaggedClusters.size()));
    // Two time spans overlap when each begins before the other ends. One flagged cluster that does
    // so and whose band contains 3 kHz is enough, since the burst may be flagged in more than one
    // place.
    const bool overlapping = std::any_of (v.flaggedClusters.begin(), v.flaggedClusters.end(), [&] (const auto& c) {
        return c.startSeconds <= endSeconds && c.endSeconds >= startSeconds && c.lowHz <= 3000.0 && c.highHz >= 3000.0;
    });
    EXPECT_TRUE (overlapping);
    EXPECT_FALSE (v.ridgeSplits.empty()); // the ridge analysis ran on the decay analysis
}

TEST (AnalyzeTakePair, TheSilenceHistoryBarsAndItsLength)
{
    const auto a = takeWithNoise (7);
    const auto b = takeWithNoise (8);
    // This first run measures the pair's own figures, and the cases below are scaled from them, so
    // the test does not depend on the exact noise values.
    ClusterBarHistory probe;
    const auto measured = analyse (a, b, &probe);
    ASSERT_EQ (probe.fractions.size(), 1u);
    const double fraction = measured.silenceResidualFraction, run = measured.silenceResidualRun;
    // With a fraction or run of zero, scaling by 0.5 or 2 would give the same history, and the
    // cases could not tell a low bar from a high one.
    ASSERT_GT (fraction, 0.0);
    ASSERT_GT (run, 0.0);

    struct Case
    {
        const char* name;
        std::size_t entries;
        double entryScale; // of this pair's fraction and run
        bool newest;
        bool failed;
        std::size_t entriesAfter;
    };
    // From four entries on, the bars come from the history: figures at half this pair's make it
    // fail, figures at twice let it pass. With three entries the fixed bars of 0.0128 and 42.5
    // decide. A pair that is not the newest is judged but not added, and the history stops growing
    // at 64.
    const Case cases[] = {
        { "under four entries: the fixed bars", 3, 0.1, true, fraction > 0.0128 || run > 42.5, 4 },
        { "four entries below this pair", 4, 0.5, true, true, 5 },
        { "four entries above this pair", 4, 2.0, true, false, 5 },
        { "not the newest pair", 4, 2.0, false, false, 4 },
        { "63 entries take one more", 63, 2.0, true, false, 64 },
        { "never a 65th entry", 64, 2.0, true, false, 64 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ClusterBarHistory history;
        history.fractions.assign (c.entries, fraction * c.entryScale);
        history.runs.assign (c.entries, run * c.entryScale);
        const auto v = analyse (a, b, &history, c.newest);
        EXPECT_EQ (v.silenceResidualFailed, c.failed);
        // The reason names a single cause, and clusters or a level shift are named ahead of the
        // silence residual. It is checked only where neither of those applies.
        if (c.failed && v.flaggedClusterCount == 0 && v.silenceShiftDb <= 6.0)
            EXPECT_EQ (v.reason, "silres");
        // Fractions and runs grow together, one entry of each per pair, so both must have the same
        // length after the call.
        EXPECT_EQ (history.fractions.size(), c.entriesAfter);
        EXPECT_EQ (history.runs.size(), c.entriesAfter);
    }
}

} // namespace
