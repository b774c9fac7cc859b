// The profile sweeps against NumPy recomputations, their fade-out edges, and the take
// built around them.

#include "support/sweep_fixtures.h"

#include "wizard/audio/capture/profile_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
using namespace RezovErizo::Wizard;

// Only the common length is compared, and two empty vectors give 0, so callers have to check the
// sizes themselves first.
float largestDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    float largest = 0.0f;
    for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
        largest = std::max (largest, std::abs (a[i] - b[i]));
    return largest;
}

/** The sweep formula without its fade, for the samples a fade leaves alone. */
float unfadedSample (const MultiTakeProfile& p, int n)
{
    const double fs = p.rate;
    // With t = n / fs, the phase 2 pi f1 l exp (t / l) has the momentary frequency f1 exp (t / l).
    // This l makes it start at f1 and reach f2 after sweepSamples.
    const double l = ((double) p.sweepSamples / fs) / std::log (p.f2 / p.f1);
    // Results are compared for exact equality below, so even a rearrangement that is equal on
    // paper, such as leaving out the fmod, could round differently and fail the tests.
    return (float) (0.3535533905932738 * std::sin (std::fmod (2.0 * M_PI * p.f1 * l * std::exp (n / fs / l), 2.0 * M_PI)));
}

TEST (ProfileSweep, EveryRowOfTheSingleSweepAndCurrentTablesEqualsNumPy)
{
    const auto manifest = RezovErizo::Testing::sweepFixtureManifest();
    const auto* sweeps = manifest["profileSweeps"].getArray();
    ASSERT_NE (sweeps, nullptr) << "the SweepReferences fixture did not run";
    ASSERT_EQ (sweeps->size(), 12);

    for (const auto& entry : *sweeps)
    {
        const auto tableName = entry["table"].toString();
        // Any table name other than "single" selects the multi-take table.
        const auto& table = tableName == "single" ? singleSweepProfileTable : currentMultiTakeTable;
        const auto& profile = table[(size_t) (int) entry["index"]];
        SCOPED_TRACE (tableName + " " + juce::String (profile.rate));

        const auto expected = RezovErizo::Testing::readSweepFixture (entry["file"].toString());
        const auto sweep = generateSweepFromProfile (profile);
        ASSERT_EQ (sweep.size(), (size_t) profile.sweepSamples);
        ASSERT_EQ (expected.size(), sweep.size());
        EXPECT_LE (largestDifference (sweep, expected), 1e-6f);
        // The difference check would let through a tiny remainder; the faded sweep has to end on
        // exactly zero.
        EXPECT_EQ (sweep.back(), 0.0f);
    }
}

TEST (ProfileSweep, TheFadeOutCoversTheLastTenthOfAPercentFromTwoSamplesOn)
{
    struct Case
    {
        int samples;
        bool faded;
    };
    // The fade is samples / 1000 in whole numbers: 0 for 999, 1 for 1999, 2 for 2000 and 4 for
    // 4096. A fade of a single sample is not applied, which is why 1999 counts as unfaded.
    const Case cases[] = { { 999, false }, { 1999, false }, { 2000, true }, { 4096, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.samples);
        const MultiTakeProfile profile { 48000, 20.0, 24000.0, c.samples, 0, 0, c.samples };
        const auto sweep = generateSweepFromProfile (profile);
        ASSERT_EQ (sweep.size(), (size_t) c.samples);
        const int fade = c.samples / 1000;
        if (c.faded)
        {
            EXPECT_EQ (sweep.back(), 0.0f);
            // The first sample of the fade still has full gain. For 4096 samples the fade covers
            // 4092 to 4095: 4092 equals the plain formula and 4095 is zero.
            EXPECT_EQ (sweep[(size_t) (c.samples - fade)], unfadedSample (profile, c.samples - fade));
            EXPECT_EQ (sweep[(size_t) (c.samples - fade - 1)], unfadedSample (profile, c.samples - fade - 1));
        }
        else
        {
            EXPECT_EQ (sweep.back(), unfadedSample (profile, c.samples - 1));
            // Shows that the plain formula does not happen to end on zero here, which would make
            // the faded and unfaded cases look alike.
            EXPECT_NE (sweep.back(), 0.0f);
        }
    }

    // With no sweep samples the result is empty, although the profile still asks for silences and
    // a total of 200.
    EXPECT_TRUE (generateSweepFromProfile ({ 48000, 20.0, 24000.0, 0, 100, 100, 200 }).empty());
}

TEST (ProfileSweep, ATakeHoldsTheSweepBetweenItsSilences)
{
    for (const auto* profile : { &currentMultiTakeTable[0], &earlierMultiTakeTable[1] })
    {
        SCOPED_TRACE (profile->startSilence);
        const auto take = generateTakeFromProfile (*profile);
        const auto sweep = generateSweepFromProfile (*profile);
        // Has to stop the test on a mismatch, since the iterators below are offset by the
        // profile's counts and would run past a shorter take.
        ASSERT_EQ (take.samples.size(), (size_t) profile->totalSamples);
        EXPECT_EQ (take.profile.startSilence, profile->startSilence);
        EXPECT_EQ (take.profile.f1, profile->f1);
        EXPECT_EQ (take.profile.totalSamples, profile->totalSamples);

        const auto begin = take.samples.begin();
        const auto sweepStart = begin + profile->startSilence;
        const auto sweepEnd = sweepStart + profile->sweepSamples;
        EXPECT_TRUE (std::all_of (begin, sweepStart, [] (float s) { return s == 0.0f; }));
        EXPECT_TRUE (std::equal (sweepStart, sweepEnd, sweep.begin()));
        EXPECT_TRUE (std::all_of (sweepEnd, take.samples.end(), [] (float s) { return s == 0.0f; }));
    }
}
} // namespace
