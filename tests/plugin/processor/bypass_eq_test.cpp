// The bypass EQ: the K-weighting matches the published filter, each bypass channel's
// factor is the K-weighted level change of exactly the EQ stages acting on that channel,
// and the processor publishes base gains times factors after builds and, debounced,
// after EQ edits.

#include "processor_test_support.h"

#include "plugin/processor/bypass_eq_factors.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Snapshot = UserInputEQ::Snapshot;

// Bands are designed, factors computed and the processor prepared at this one rate, since a band's
// coefficients only describe its response at the rate they were designed for.
constexpr double kRate = 48000.0;

// Amplitude decibels, hence the division by 20: -6 dB gives 0.5012 and -12 dB gives 0.2512, the
// values expected below.
float dbToGain (float db)
{
    return std::pow (10.0f, db / 20.0f);
}

TEST (KWeighting, MatchesTheStandardsCoefficientsAt48kHz)
{
    // ITU-R BS.1770's published coefficients at 48 kHz.
    const auto sections = BypassEq::kWeightingSections (48000.0);
    EXPECT_NEAR (sections[0].b0, 1.53512485958697, 1e-8);
    EXPECT_NEAR (sections[0].b1, -2.69169618940638, 1e-8);
    EXPECT_NEAR (sections[0].b2, 1.19839281085285, 1e-8);
    EXPECT_NEAR (sections[0].a1, -1.69065929318241, 1e-8);
    EXPECT_NEAR (sections[0].a2, 0.73248077421585, 1e-8);
    // Only the feedback coefficients of the second section are compared; its zero at DC is checked
    // through the power response below.
    EXPECT_NEAR (sections[1].a1, -1.99004745483398, 1e-8);
    EXPECT_NEAR (sections[1].a2, 0.99007225036621, 1e-8);
    EXPECT_NEAR (BypassEq::kWeightingPower (sections, 0.0), 0.0, 1e-12) << "the high-pass removes DC";
    // The response takes radians per sample, so 1 kHz at 48 kHz is about 0.131. It returns power,
    // hence 10 rather than 20 times the logarithm.
    const double at1kHz = BypassEq::kWeightingPower (sections, 2.0 * juce::MathConstants<double>::pi * 1000.0 / 48000.0);
    EXPECT_NEAR (10.0 * std::log10 (at1kHz), 0.69, 0.05) << "about +0.7 dB at 1 kHz";
}

TEST (BypassEqFactors, AFlatEqGivesUnityFactors)
{
    const Snapshot flat;
    for (const float factor : BypassEq::channelFactors (flat, kRate, 8))
        EXPECT_FLOAT_EQ (factor, 1.0f);
}

TEST (BypassEqFactors, TheAllStageGainScalesEveryChannel)
{
    Snapshot snapshot;
    snapshot.allGain = dbToGain (-6.0f);
    const auto factors = BypassEq::channelFactors (snapshot, kRate, 4);
    // The loop below would pass without checking anything if the vector were empty.
    ASSERT_EQ (factors.size(), 4u);
    for (const float factor : factors)
        EXPECT_NEAR (factor, 0.5012f, 1e-4f);

    // The -6 dB gain stays set, so unity shows that the bypass takes the whole stage out of the
    // factor.
    snapshot.allBypass = true;
    for (const float factor : BypassEq::channelFactors (snapshot, kRate, 4))
        EXPECT_FLOAT_EQ (factor, 1.0f);
}

TEST (BypassEqFactors, ATabChangesOnlyItsOwnChannelsAndNotWhileBypassed)
{
    Snapshot snapshot;
    snapshot.tabCount = 1;
    auto& tab = snapshot.tabs[0];
    tab.channels[2] = true;
    tab.gain = dbToGain (-12.0f);
    tab.bands[0] = UserInputEQ::designBand (true, "peak", {}, true, kRate, 1000.0f, 6.0f, 1.0f, 12.0f);

    auto factors = BypassEq::channelFactors (snapshot, kRate, 4);
    EXPECT_FLOAT_EQ (factors[0], 1.0f);
    EXPECT_FLOAT_EQ (factors[1], 1.0f);
    EXPECT_FLOAT_EQ (factors[3], 1.0f);
    // The exact value depends on how the weighting spreads over the boost, so only bounds are
    // checked: above the tab's gain alone (0.2512) and below unity.
    EXPECT_GT (factors[2], dbToGain (-12.0f)) << "the boost at 1 kHz raises the tab's level";
    EXPECT_LT (factors[2], 1.0f);

    // Bypassing drops the tab's gain and its band together; either one left in would move the
    // factor off 1.
    tab.bypass = true;
    factors = BypassEq::channelFactors (snapshot, kRate, 4);
    EXPECT_FLOAT_EQ (factors[2], 1.0f);
}

TEST (BypassEqFactors, LfeChannelsTakeTheLfeGainAndAMutedLfeKeepsUnity)
{
    Snapshot snapshot;
    snapshot.lfeChannels[3] = true;
    snapshot.lfeGain = dbToGain (-12.0f);
    auto factors = BypassEq::channelFactors (snapshot, kRate, 4);
    EXPECT_NEAR (factors[3], 0.2512f, 1e-4f);
    EXPECT_FLOAT_EQ (factors[0], 1.0f);

    // A muted LFE yields 1, not 0 and not the -12 dB still set in lfeGain, so the factor itself
    // never carries the mute.
    snapshot.lfeMute = true;
    factors = BypassEq::channelFactors (snapshot, kRate, 4);
    EXPECT_FLOAT_EQ (factors[3], 1.0f);
}

TEST (BypassEqFactors, TheLoudnessWeightingCoversEveryFrequencyUpToHalfTheRate)
{
    // A steep cut above 16 kHz: a weighting grid that stopped short of half the rate would
    // miss it, one that ran past it would count it twice. The reference integrates on a
    // grid four times finer, with the trapezoid rule.
    Snapshot snapshot;
    snapshot.allBands[0] = UserInputEQ::designBand (true, "hs", {}, true, kRate, 16000.0f, -24.0f, 0.7f, 1.0f);
    const auto sections = BypassEq::kWeightingSections (kRate);
    // A grid of N points has N - 1 intervals; splitting each into four keeps both end points, 0
    // and pi, on the fine grid.
    constexpr int kFine = 4 * (BypassEq::kGridPoints - 1);
    double weighted = 0.0, total = 0.0;
    for (int k = 0; k <= kFine; ++k)
    {
        const double omega = juce::MathConstants<double>::pi * k / kFine;
        // The trapezoid rule counts the two end points by half.
        const double end = (k == 0 || k == kFine) ? 0.5 : 1.0;
        const double w = BypassEq::kWeightingPower (sections, omega) * end;
        total += w;
        weighted += w * UserInputEQ::bandsPowerResponse (snapshot.allBands, static_cast<float> (omega));
    }
    // The quotient is a mean power ratio while factors multiply amplitudes, hence the root: a
    // power ratio of 0.25 would be a factor of 0.5.
    const double expected = std::sqrt (weighted / total);
    ASSERT_LT (expected, 0.97) << "the cut must matter for the test to mean anything";
    const auto factors = BypassEq::channelFactors (snapshot, kRate, 1);
    EXPECT_NEAR (factors[0], expected, 2.0e-4);
}

TEST (BypassEqFactors, ChannelsBeyondTheEqsFlagsKeepUnity)
{
    Snapshot snapshot;
    snapshot.allGain = 0.5f;
    // Index 127 is the last channel that takes the all-stage gain. The two beyond it still get an
    // entry, at unity, so the result keeps the requested length.
    const auto factors = BypassEq::channelFactors (snapshot, kRate, 130);
    EXPECT_NEAR (factors[127], 0.5f, 1e-5f);
    EXPECT_FLOAT_EQ (factors[128], 1.0f);
    EXPECT_FLOAT_EQ (factors[129], 1.0f);
}

class ProcessorBypassEq : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Preparing before loading gives the load a rate and block size to build for, so each test
        // starts with published gains.
        processor = makeProcessor (ChannelVariant::plain);
        processor->prepareToPlay (kRate, 256);
        ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    }

    // Returns a copy, and an empty vector when nothing is published, so callers can test the size
    // instead of a null pointer.
    std::vector<float> effectiveGains() const
    {
        const auto gains = processor->core().calibration.engine.getEffectiveBypassGains();
        return gains != nullptr ? *gains : std::vector<float>();
    }

    static juce::String eqWithMasterDb (double db)
    {
        return "{\"all\": {\"bands\": [], \"masterDb\": " + juce::String (db) + ", \"safeHeadroom\": false}, \"tabs\": []}";
    }

    // Declared before the processor so that it is created first and destroyed last: the temporary
    // home outlives the processor.
    TempHome home;
    ProcessorPtr processor;
};

TEST_F (ProcessorBypassEq, ABuildPublishesTheBaseGainsTimesTheFactors)
{
    auto gains = effectiveGains();
    ASSERT_EQ (gains.size(), 16u);
    for (const float gain : gains)
        EXPECT_FLOAT_EQ (gain, 1.0f) << "the default EQ is flat";

    processor->core().calibration.userEq.setStateJsonIfChanged (eqWithMasterDb (-6.0), false);
    // Called directly so that the result can be read at once, without waiting for the debounce.
    processor->core().applyChain.rebuildBypassEq();
    gains = effectiveGains();
    for (const float gain : gains)
        EXPECT_NEAR (gain, 0.5012f, 1e-4f);
    // The factors must not be folded into the base: a second rebuild at -6 dB would then give
    // 0.2512 instead of 0.5012.
    const auto base = std::atomic_load (&processor->core().calibration.engine.baseBypassGains);
    ASSERT_NE (base, nullptr);
    EXPECT_FLOAT_EQ ((*base)[0], 1.0f) << "the base gains are left alone";
}

TEST_F (ProcessorBypassEq, AnEqEditRebuildsTheBypassGainsAfterTheDebounce)
{
    // No explicit rebuild follows, so only the one triggered by the edit can bring the gains to
    // 0.2512.
    processor->core().calibration.userEq.setStateJsonIfChanged (eqWithMasterDb (-12.0), false);
    EXPECT_TRUE (waitUntil ([this] {
        const auto gains = effectiveGains();
        return ! gains.empty() && std::abs (gains[0] - 0.2512f) < 1e-4f;
    }, 5000));
}

TEST_F (ProcessorBypassEq, NothingChangesWithoutACalibration)
{
    processor->core().unloadCalibration();
    const auto before = processor->core().calibration.engine.getEffectiveBypassGains();
    processor->core().calibration.userEq.setStateJsonIfChanged (eqWithMasterDb (-6.0), false);
    processor->core().applyChain.rebuildBypassEq();
    // Compares the pointers, not the gains: publishing a new vector with equal values would fail
    // too.
    EXPECT_EQ (processor->core().calibration.engine.getEffectiveBypassGains(), before);
}
} // namespace
