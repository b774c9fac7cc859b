// The custom synchronized sweep against NumPy recomputations, and the parameters it
// refuses.

#include "support/sweep_fixtures.h"

#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/capture_processing/synchronized_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
using namespace RezovErizo::Wizard;

TEST (SynchronizedSweep, EveryReferenceCaseEqualsNumPy)
{
    const auto manifest = RezovErizo::Testing::sweepFixtureManifest();
    const auto* cases = manifest["customSweeps"].getArray();
    ASSERT_NE (cases, nullptr) << "the SweepReferences fixture did not run";
    ASSERT_FALSE (cases->isEmpty());

    for (const auto& c : *cases)
    {
        SCOPED_TRACE (c["name"].toString());
        const auto expected = RezovErizo::Testing::readSweepFixture (c["file"].toString());
        const auto sweep = generateSSSCustom ((int) c["rate"], (int) c["sweepSamples"], c["f1"], c["f2"], c["fadeInSeconds"],
                                              c["fadeOutSeconds"], c["preSilenceSeconds"], c["postSilenceSeconds"]);
        ASSERT_FALSE (expected.empty());
        ASSERT_EQ (sweep.size(), expected.size());
        float largest = 0.0f;
        for (size_t i = 0; i < sweep.size(); ++i)
            largest = std::max (largest, std::abs (sweep[i] - expected[i]));
        EXPECT_LE (largest, 1e-6f);
    }
}

TEST (SynchronizedSweep, AStartAlreadySynchronizedIsKeptAsTheProfileSweepsShowIt)
{
    // The stored profile rows are synchronized: the refinement leaves their f1 alone, so
    // both generators give the same samples up to the profile sweep's fade-out.
    std::vector<const RezovErizo::Wizard::MultiTakeProfile*> rows { &singleSweepProfileTable[0] };
    for (const auto& row : currentMultiTakeTable)
        rows.push_back (&row);
    for (const auto* row : rows)
    {
        SCOPED_TRACE (row->rate);
        const auto custom = generateSSSCustom (row->rate, row->sweepSamples, row->f1, row->f2, 0.0, 0.0, 0.0, 0.0);
        const auto profile = generateSweepFromProfile (*row);
        ASSERT_EQ (custom.size(), profile.size());
        EXPECT_NEAR (custom.front(), 0.0f, 1e-12f);
        const size_t unfaded = profile.size() - (size_t) (row->sweepSamples / 1000);
        float largest = 0.0f;
        for (size_t i = 0; i < unfaded; ++i)
            largest = std::max (largest, std::abs (custom[i] - profile[i]));
        EXPECT_LE (largest, 1e-6f);
    }
}

TEST (SynchronizedSweep, SilencesAndFadesShapeTheResult)
{
    // A second of pre-silence at 48 kHz: 48000 zeros, then a sweep that starts on a
    // whole turn of phase.
    const auto withPre = generateSSSCustom (48000, 4800, 200.0, 20000.0, 0.0, 0.0, 1.0, 0.0);
    ASSERT_EQ (withPre.size(), 48000u + 4800u);
    EXPECT_TRUE (std::all_of (withPre.begin(), withPre.begin() + 48000, [] (float s) { return s == 0.0f; }));
    EXPECT_NEAR (withPre[48000], 0.0f, 1e-12f);
    EXPECT_GT (std::abs (withPre[48001]), 0.0f);

    // Negative silences read as none; a fade-out ends on zero, a fade-in starts on it.
    const auto faded = generateSSSCustom (48000, 4800, 200.0, 20000.0, 0.01, 0.01, -1.0, -2.0);
    ASSERT_EQ (faded.size(), 4800u);
    EXPECT_EQ (faded.front(), 0.0f);
    EXPECT_EQ (faded.back(), 0.0f);

    // A fade longer than the sweep is not applied; neither is one of a single sample.
    const auto plain = generateSSSCustom (48000, 4800, 200.0, 20000.0, 0.0, 0.0, 0.0, 0.0);
    EXPECT_EQ (generateSSSCustom (48000, 4800, 200.0, 20000.0, 0.2, 0.2, 0.0, 0.0), plain);
    EXPECT_EQ (generateSSSCustom (48000, 4800, 200.0, 20000.0, 1.5 / 48000, 1.9 / 48000, 0.0, 0.0), plain);
    EXPECT_NE (plain.back(), 0.0f);
}

TEST (SynchronizedSweep, InvalidParametersGiveAnEmptySweep)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* what;
        int rate;
        int samples;
        double f1;
        double f2;
    };
    const Case cases[] = {
        { "f1 equal to f2", 48000, 4800, 1000.0, 1000.0 },
        { "f1 above f2", 48000, 4800, 2000.0, 1000.0 },
        { "f1 zero", 48000, 4800, 0.0, 1000.0 },
        { "f1 negative", 48000, 4800, -20.0, 1000.0 },
        { "f2 negative", 48000, 4800, -2000.0, -1000.0 },
        { "f1 not a number", 48000, 4800, nan, 1000.0 },
        { "f2 not a number", 48000, 4800, 20.0, nan },
        { "rate zero", 0, 4800, 20.0, 1000.0 },
        { "rate negative", -48000, 4800, 20.0, 1000.0 },
        { "no samples", 48000, 0, 20.0, 1000.0 },
        { "negative samples", 48000, -5, 20.0, 1000.0 },
    };
    for (const auto& c : cases)
        EXPECT_TRUE (generateSSSCustom (c.rate, c.samples, c.f1, c.f2, 0.01, 0.01, 0.5, 0.5).empty()) << c.what;

    EXPECT_EQ (generateSSSCustom (1, 1, 0.1, 0.5, 0.0, 0.0, 0.0, 0.0).size(), 1u);
}
} // namespace
