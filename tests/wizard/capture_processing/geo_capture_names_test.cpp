// The names of a nearfield row's captures, each play's sweep, the level retarget of its
// cross plays and the re-park record the page stores in the row's arrivals.

#include "wizard/capture_processing/geo_capture_names.h"
#include "wizard/capture_processing/geo_level_gate.h"

#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
namespace
{
TEST (GeoCaptureNames, EachPlaySweepsItsBandOverItsLength)
{
    const struct
    {
        bool sub;
        double rate;
        int samples;
        // The lengths follow the rate: 1.2 s for sub (57600 / 48000) and 0.35 s for hf (15435 /
        // 44100). The hf sweep ends at half the rate, 22050 or 24000 Hz, while the sub band stays
        // fixed.
        double f1, f2, fadeIn, fadeOut;
    } cases[] = {
        { true, 48000.0, 57600, 10.0, 2000.0, 0.1, 0.015 },
        { true, 44100.0, 52920, 10.0, 2000.0, 0.1, 0.015 },
        { false, 44100.0, 15435, 5000.0, 22050.0, 0.005, 0.005 },
        { false, 48000.0, 16800, 5000.0, 24000.0, 0.005, 0.005 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + (c.sub ? " sub" : " hf"));
        const auto plan = geoPlaySweepPlan (c.sub, c.rate);
        EXPECT_EQ (plan.kind, c.sub ? 1 : 0);
        EXPECT_EQ (plan.sweepSamples, c.samples);
        EXPECT_EQ (plan.fStart, c.f1);
        EXPECT_EQ (plan.fEnd, c.f2);
        EXPECT_EQ (plan.fadeInSeconds, c.fadeIn);
        EXPECT_EQ (plan.fadeOutSeconds, c.fadeOut);
        EXPECT_EQ (plan.preSilenceSeconds, 1.0);
        EXPECT_EQ (plan.postSilenceSeconds, 0.5);
    }
}

TEST (GeoCaptureNames, FilesAndServerNamesCarryRowAndChannel)
{
    EXPECT_EQ (geoCaptureName (2, 11), "geo/002011.wav");
    EXPECT_EQ (geoCaptureFileName (2, 11, false, 3), "002011.wav");
    // The number is used only with the flag set: the same 3 leaves no trace in the line above.
    EXPECT_EQ (geoCaptureFileName (2, 11, true, 3), "002011_new3.wav");
    // Three digits are a minimum width, so channel 1000 takes four and the name grows to seven
    // digits.
    EXPECT_EQ (geoCaptureFileName (1, 1000, false, 0), "0011000.wav"); // not range-checked
}

TEST (GeoCaptureNames, RetargetStaysBetweenFloorAndCeiling)
{
    // The new trim is the old one plus target minus peak, then clamped. The last case stays
    // inside: 3 + (-12 + 13) = 4. The third would be 3 + 8 = 11 and stops at the ceiling of 6.
    const struct
    {
        double peak, target;
        float trim, floorDb, ceiling, expected;
    } cases[] = {
        { -30.0, -18.0, 3.0f, 3.0f, 6.0f, 6.0f }, // would be +15: the ceiling
        { -16.0, -18.0, 3.0f, 3.0f, 6.0f, 3.0f }, // would be +1: the floor
        { -20.0, -12.0, 3.0f, 3.0f, 6.0f, 6.0f },
        { -13.0, -12.0, 3.0f, 3.0f, 6.0f, 4.0f },
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (geoRetargetTrimDb (c.peak, c.trim, c.target, c.floorDb, c.ceiling), c.expected) << c.peak << " " << c.ceiling;
    EXPECT_FLOAT_EQ (geoTrimFloorDb (6.0f), 3.0f);
    // A negative ceiling gives a floor of 0, not a negative one.
    EXPECT_FLOAT_EQ (geoTrimFloorDb (-2.0f), 0.0f);
    // The logarithm of zero is minus infinity, so silence is given a finite level instead.
    EXPECT_EQ (linearPeakDbfs (0.0), -120.0);
    EXPECT_NEAR (linearPeakDbfs (0.1), -20.0, 1e-12);
}

TEST (GeoCaptureNames, ReparkRecordKeepsOnlyFiniteNumbersAndCutsItsTexts)
{
    // The two latencies are passed as var so that a case can hand in a NaN or a string as well as
    // a number.
    const auto page = [] (const char* in, const char* out, juce::var from, juce::var to) {
        // The var returned at the end takes over this reference-counted object, so nothing deletes
        // it by hand.
        auto* o = new juce::DynamicObject();
        o->setProperty ("parkedChannel", 3);
        o->setProperty ("dL_repark", 0.0125);
        o->setProperty ("latency_frames_from", from);
        o->setProperty ("latency_frames_to", to);
        o->setProperty ("quality_in", in);
        o->setProperty ("quality_out", out);
        o->setProperty ("steps", (juce::int64) 2);
        o->setProperty ("from_epoch_key", juce::String::repeatedString ("k", 50));
        o->setProperty ("to_epoch_key", "e2");
        return juce::var (o);
    };

    const auto both = buildReparkShadowRecord (page ("hardware", "hardware", 120, 95.5));
    // To minus from: 95.5 - 120 = -24.5. It is worked out here because both qualities are
    // "hardware"; the mixed case below gets none.
    EXPECT_DOUBLE_EQ ((double) both["dL_clock"], -24.5);
    EXPECT_EQ (both["dL_clock_basis"].toString(), "physical_minus_arrival");
    EXPECT_DOUBLE_EQ ((double) both["dL_repark"], 0.0125);
    EXPECT_EQ ((int) both["steps"], 2);
    // The 50 characters of the key are cut to 41.
    EXPECT_EQ (both["from_epoch_key"].toString().length(), 41);
    // Both the set of keys and their order are checked. The page's parkedChannel is not carried
    // into the record.
    const juce::StringArray keys { "dL_repark", "dL_clock", "latency_frames_from", "latency_frames_to", "quality_in", "quality_out",
                                   "steps", "dL_clock_basis", "from_epoch_key", "to_epoch_key" };
    const auto& props = both.getDynamicObject()->getProperties();
    // Sizes must match before the loop, which reads both lists by the same index.
    ASSERT_EQ (props.size(), keys.size());
    for (int i = 0; i < keys.size(); ++i)
        EXPECT_EQ (props.getName (i).toString(), keys[i]);

    const auto mixed = buildReparkShadowRecord (page ("hardware", "arrival", 120, 95.5));
    EXPECT_TRUE (mixed["dL_clock"].isVoid());
    EXPECT_EQ (mixed["dL_clock_basis"].toString(), "none");

    // The 20-character quality is cut to 16. The text "12" is not converted to a number, so
    // neither latency is kept and no clock difference can be formed.
    const auto long_ = buildReparkShadowRecord (page ("hardwarehardware1234", "hardware", std::nan (""), "12"));
    EXPECT_EQ (long_["quality_in"].toString(), "hardwarehardware");
    EXPECT_TRUE (long_["latency_frames_from"].isVoid()); // not finite
    EXPECT_TRUE (long_["latency_frames_to"].isVoid());   // not a number
    EXPECT_TRUE (long_["dL_clock"].isVoid());
}
} // namespace
} // namespace RezovErizo::Wizard
