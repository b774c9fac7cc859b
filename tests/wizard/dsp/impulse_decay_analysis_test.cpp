// Decay analysis of impulse responses: octave bands, Lundeby's noise crossing on
// decaying noise over a floor, the direct-sound peak, and the failure statuses.

#include "wizard/dsp/impulse_decay_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using namespace RezovErizo;
using Wizard::BandDecayAnalysis;

constexpr int kRate = 48000;

// Takes one period long at 48 kHz: the current multi-take table's row (start silence
// 48000, sweep 262144, end silence 48256), and a length no row has.
constexpr int kTakeSamples = 358400;
constexpr int kNoProfileSamples = 358401;

// White noise whose energy falls 60 dB per t60 seconds from unit level, over a
// steady noise floor `floorDb` below that level; the decay meets the floor at
// t60 * |floorDb| / 60 seconds.
std::vector<double> decayingNoise (int count, double t60, double floorDb, unsigned seed)
{
    std::mt19937_64 random (seed);
    std::normal_distribution<double> normal (0.0, 1.0);
    const double floorAmplitude = std::pow (10.0, floorDb / 20.0);
    std::vector<double> h (static_cast<std::size_t> (count));
    for (int i = 0; i < count; ++i)
    {
        // This is an amplitude: at i = t60 * kRate the exponent is -3, a factor of 0.001 or -60
        // dB.
        const double envelope = std::pow (10.0, -3.0 * i / (t60 * kRate));
        // Decay and floor use separate draws, so they are independent and their energies add.
        h[static_cast<std::size_t> (i)] = envelope * normal (random) + floorAmplitude * normal (random);
    }
    return h;
}

// Edges are found by halving from the high limit for as long as they stay at or above the low one.
// The default high limit at 48 kHz is 19680 Hz, and eight halvings reach 76.875; a ninth, 38.4,
// would fall under the 46.875 Hz floor.
TEST (OctaveBandEdges, BandsCountDownFromTheHighLimit)
{
    struct Case
    {
        int rate;
        double lowHz, highHz;
        std::vector<double> edges;
    };
    const Case cases[] = {
        { 48000, 0.0, 0.0, { 76.875, 153.75, 307.5, 615.0, 1230.0, 2460.0, 4920.0, 9840.0, 19680.0 } },
        // 96 kHz keeps the 46.875 Hz floor (g = 4096).
        { 96000, 0.0, 0.0, { 76.875, 153.75, 307.5, 615.0, 1230.0, 2460.0, 4920.0, 9840.0, 19680.0, 39360.0 } },
        { 48000, 1000.0, 8000.0, { 1000.0, 2000.0, 4000.0, 8000.0 } },
        { 48000, 10.0, 100.0, { 50.0, 100.0 } },    // the floor lifts a low limit below it: log2(100 / 46.875) < 2
        { 48000, 5000.0, 6000.0, { 3000.0, 6000.0 } }, // under an octave still makes one band
        { 48000, 5000.0, 4000.0, {} },
        { 48000, 0.0, 40.0, {} },                   // below the floor
        { 0, 0.0, 0.0, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " " << c.lowHz << "-" << c.highHz);
        // Both vectors start with a stray element, so the cases without bands also show that old
        // contents are cleared.
        std::vector<double> edges { 1.0 }, centres { 1.0 };
        Wizard::octaveBandEdges (c.rate, edges, centres, c.lowHz, c.highHz);
        ASSERT_EQ (edges.size(), c.edges.size());
        for (std::size_t i = 0; i < edges.size(); ++i)
            EXPECT_DOUBLE_EQ (edges[i], c.edges[i]);
        // One centre fewer than edges, and none at all without edges. A centre is the geometric
        // mean of its band's edges: 1000 and 2000 Hz give about 1414.
        ASSERT_EQ (centres.size(), c.edges.empty() ? 0 : c.edges.size() - 1);
        for (std::size_t i = 0; i < centres.size(); ++i)
            EXPECT_DOUBLE_EQ (centres[i], std::sqrt (c.edges[i] * c.edges[i + 1]));
    }
}

// A decay time in seconds and a floor in dB below the initial level; together they fix where the
// crossing must lie.
struct CrossingCase
{
    double t60;
    double floorDb;
};

class NoiseCrossing : public ::testing::TestWithParam<CrossingCase>
{
};

TEST_P (NoiseCrossing, MeetsTheFloorWhereTheDecayLineDoes)
{
    const auto& c = GetParam();
    // With 0.25 s and -50 dB the decay meets the floor at 0.25 * 50 / 60 = 0.208 s. The latest
    // crossing among the cases is 0.8 s, so the 1.5 s response leaves a stretch of plain floor
    // after each.
    const double expected = c.t60 * std::abs (c.floorDb) / 60.0;
    auto h = decayingNoise (kRate * 3 / 2, c.t60, c.floorDb, 7);

    EXPECT_NEAR (Wizard::noiseCrossingSeconds (h, kRate, 0), expected, 0.07 * expected);

    // Without a peak index the largest sample is the start: a direct spike at 0.
    h[0] = 20.0;
    // An index outside the response, -1 or one past the end, means no peak is given. The spike of
    // 20 towers over noise of unit level, so the search for the largest sample must land on 0 and
    // give the same crossing.
    EXPECT_NEAR (Wizard::noiseCrossingSeconds (h, kRate, -1), expected, 0.07 * expected);
    EXPECT_NEAR (Wizard::noiseCrossingSeconds (h, kRate, static_cast<int> (h.size())), expected, 0.07 * expected);
}

INSTANTIATE_TEST_SUITE_P (DecayAndFloor, NoiseCrossing,
                          ::testing::Values (CrossingCase { 0.4, -60.0 }, CrossingCase { 0.25, -50.0 },
                                             CrossingCase { 0.8, -60.0 }, CrossingCase { 0.3, -40.0 }));

// Silence, a level that never falls, a response of seven samples and a rate of 0 must each give
// NaN rather than a made-up time.
TEST (NoiseCrossingWithoutADecay, NaNForWhatHasNoCrossing)
{
    const std::vector<double> zeros (kRate, 0.0);
    const std::vector<double> constant (kRate, 0.5);
    const std::vector<double> tiny (7, 1.0);
    const auto h = decayingNoise (kRate, 0.3, -60.0, 3);
    // One sample short of four blocks of 20 ms: 4 * 960 - 1 = 3839.
    const int fewBlocks = 4 * static_cast<int> (0.02 * kRate) - 1;

    EXPECT_TRUE (std::isnan (Wizard::noiseCrossingSeconds (zeros, kRate, 0)));
    EXPECT_TRUE (std::isnan (Wizard::noiseCrossingSeconds (constant, kRate, 0)));
    EXPECT_TRUE (std::isnan (Wizard::noiseCrossingSeconds (tiny, kRate, 0)));
    EXPECT_TRUE (std::isnan (Wizard::noiseCrossingSeconds (h, 0, 0)));

    // lundebyCrossingPoint works on energy, so the samples are squared first.
    std::vector<double> energy (h.size());
    for (std::size_t i = 0; i < h.size(); ++i)
        energy[i] = h[i] * h[i];
    EXPECT_TRUE (std::isnan (Wizard::lundebyCrossingPoint (energy.data(), fewBlocks, kRate)));
    EXPECT_TRUE (std::isnan (Wizard::lundebyCrossingPoint (nullptr, kRate, kRate)));
    // The same energy at full length does have a crossing, which shows that the short count caused
    // the NaN above.
    EXPECT_TRUE (std::isfinite (Wizard::lundebyCrossingPoint (energy.data(), kRate, kRate)));
}

// The listed points lie on y = 2x + 1. Including index 2, where y is 100, would pull the line
// away, so exact results prove it was skipped.
TEST (FitLine, LeastSquaresOverTheListedIndicesOnly)
{
    const double x[] = { 0.0, 1.0, 2.0, 3.0, 4.0 };
    const double y[] = { 1.0, 3.0, 100.0, 7.0, 9.0 }; // index 2 is left out
    double slope = 0.0, intercept = 0.0;
    ASSERT_TRUE (Wizard::fitLineThroughIndices (x, y, { 0, 1, 3, 4 }, slope, intercept));
    EXPECT_DOUBLE_EQ (slope, 2.0);
    EXPECT_DOUBLE_EQ (intercept, 1.0);

    // With a single x value the slope is undefined, so the fit must report failure; so must an
    // empty list or an x that is not finite.
    const double same[] = { 2.0, 2.0, 2.0 };
    EXPECT_FALSE (Wizard::fitLineThroughIndices (same, y, { 0, 1, 2 }, slope, intercept));
    EXPECT_FALSE (Wizard::fitLineThroughIndices (x, y, {}, slope, intercept));
    const double infinite[] = { 1.0, INFINITY, 3.0 };
    EXPECT_FALSE (Wizard::fitLineThroughIndices (infinite, y, { 0, 1, 2 }, slope, intercept));
}

// A room response: a first arrival, a dip, a louder reflection, then a decaying tail.
std::vector<double> responseWithLouderReflection (int count)
{
    // The noise is scaled to 0.01 so that the samples set below stand far above it. The reflection
    // is negative and twice as large as the first arrival, so picking the largest magnitude would
    // give 400 instead of 100.
    auto h = decayingNoise (count, 0.3, -70.0, 11);
    for (auto& v : h)
        v *= 0.01;
    h[100] = 0.5;
    h[101] = 0.3;
    h[400] = -1.0;
    return h;
}

TEST (AnalyseImpulseBands, TheFirstArrivalIsTheDirectSoundEvenBeforeALouderReflection)
{
    const auto h = responseWithLouderReflection (2 * kRate);
    BandDecayAnalysis record;
    Wizard::analyseImpulseBands (h, static_cast<int> (h.size()), kTakeSamples, kRate, record, 0.0, 0.0);

    EXPECT_TRUE (record.valid);
    EXPECT_TRUE (record.analysed);
    EXPECT_EQ (record.status, 0);
    EXPECT_EQ (record.peakIndex, 100);
    // Peak time counts from the start of the take, so the 48000 samples of start silence are
    // added: 48100 / 48000 = 1.002 s.
    EXPECT_DOUBLE_EQ (record.peakTimeSeconds, (100.0 + 48000.0) / kRate);
    // Sweep duration over the natural log of the frequency ratio, from the start frequency up to
    // Nyquist: 5.461 s / 8.904, about 0.613 s.
    EXPECT_DOUBLE_EQ (record.sweepRateConstant, (262144.0 / kRate) / std::log (24000.0 / 3.260694209779045));
    EXPECT_EQ (record.sweepStartHz, 3.260694209779045);
    // One second is analysed, although the response holds two.
    EXPECT_EQ (record.analysisLength, kRate);
    ASSERT_EQ (record.bandCentresHz.size(), 8u);
    ASSERT_EQ (record.bandCrossingSeconds.size(), 8u);

    // Every finite band is a fit point at the log of its centre.
    EXPECT_TRUE (std::isfinite (record.broadbandCrossingSeconds));
    EXPECT_GE (record.finiteBandCount, 1);
    // Coverage is 0 when all eight bands have a crossing and 1 when some are missing.
    EXPECT_EQ (record.coverage, record.finiteBandCount == 8 ? 0 : 1);
    ASSERT_EQ (record.fitLogCentres.size(), static_cast<std::size_t> (record.finiteBandCount));
    ASSERT_EQ (record.fitCrossingSeconds.size(), record.fitLogCentres.size());
    // The fit arrays leave out bands without a crossing, so they need an index of their own: if
    // band 0 had none, band 1 would be fit point 0.
    std::size_t fit = 0;
    for (std::size_t k = 0; k < 8; ++k)
    {
        if (! std::isfinite (record.bandCrossingSeconds[k]))
            continue;
        EXPECT_DOUBLE_EQ (record.fitLogCentres[fit], std::log (record.bandCentresHz[k]));
        EXPECT_EQ (record.fitCrossingSeconds[fit], record.bandCrossingSeconds[k]);
        ++fit;
    }
}

// White decaying noise decays alike in every octave, onto a floor as far down in each.
TEST (AnalyseImpulseBands, EveryOctaveOfWhiteDecayMeetsItsFloorWhereTheBroadbandDoes)
{
    // A decay of 60 dB in 0.3 s onto a floor at -60 dB crosses at 0.3 s.
    const double expected = 0.3 * 60.0 / 60.0;
    auto h = decayingNoise (2 * kRate, 0.3, -60.0, 5);
    // A random first sample could be close to zero; a fixed one gives a definite arrival at index
    // 0, which the peak check relies on.
    h[0] = 1.0;
    BandDecayAnalysis record;
    Wizard::analyseImpulseBands (h, static_cast<int> (h.size()), kTakeSamples, kRate, record, 0.0, 0.0);

    ASSERT_TRUE (record.valid);
    EXPECT_EQ (record.peakIndex, 0);
    EXPECT_EQ (record.coverage, 0);
    EXPECT_EQ (record.finiteBandCount, 8);
    EXPECT_NEAR (record.broadbandCrossingSeconds, expected, 0.07 * expected);
    // The low octaves hold few bins of a one-second response, so their levels scatter more.
    for (std::size_t k = 0; k < record.bandCrossingSeconds.size(); ++k)
        EXPECT_NEAR (record.bandCrossingSeconds[k], expected, (k < 4 ? 0.15 : 0.07) * expected) << "band " << k;
}

// Status 1 stands for a take length or response length that does not fit, 2 for no peak found, and
// 3 for limits that leave no band. Except with status 3, the band centres are still filled in,
// with a NaN crossing for each.
TEST (AnalyseImpulseBands, FailuresLeaveTheResetRecordWithTheirStatus)
{
    const auto h = responseWithLouderReflection (kRate);
    const std::vector<double> silent (kRate, 0.0);

    struct Case
    {
        const char* name;
        const std::vector<double>* response;
        int length;
        int takeSamples;
        double lowHz, highHz;
        int status;
        std::size_t bands;
    };
    const Case cases[] = {
        { "no matching profile", &h, kRate, kNoProfileSamples, 0.0, 0.0, 1, 8 },
        { "no length", &h, 0, kTakeSamples, 0.0, 0.0, 1, 8 },
        { "response shorter than asked", &h, kRate + 1, kTakeSamples, 0.0, 0.0, 1, 8 },
        { "no search window", &h, 2, kTakeSamples, 0.0, 0.0, 2, 8 },
        { "silent response", &silent, kRate, kTakeSamples, 0.0, 0.0, 2, 8 },
        { "no band between the limits", &h, kRate, kTakeSamples, 5000.0, 4000.0, 3, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        BandDecayAnalysis record;
        // Leftovers of an earlier analysis: the call must clear them even when it fails.
        record.valid = true;
        record.fitLogCentres = { 1.0 };
        Wizard::analyseImpulseBands (*c.response, c.length, c.takeSamples, kRate, record, c.lowHz, c.highHz);
        EXPECT_FALSE (record.valid);
        // Set on failure as well, so it only says that an analysis was attempted; valid tells
        // whether it succeeded.
        EXPECT_TRUE (record.analysed);
        EXPECT_EQ (record.status, c.status);
        EXPECT_EQ (record.coverage, 3);
        EXPECT_EQ (record.peakIndex, -1);
        EXPECT_EQ (record.analysisLength, 0);
        EXPECT_TRUE (std::isnan (record.broadbandCrossingSeconds));
        EXPECT_EQ (record.bandCentresHz.size(), c.bands);
        // Must hold one entry per band centre even on failure, so that both lists can be walked
        // with one index.
        ASSERT_EQ (record.bandCrossingSeconds.size(), c.bands);
        for (const double s : record.bandCrossingSeconds)
            EXPECT_TRUE (std::isnan (s));
        EXPECT_TRUE (record.fitLogCentres.empty());
        EXPECT_TRUE (record.fitCrossingSeconds.empty());
    }
}

} // namespace
