// The level rules of nearfield rows: the peak of a recording, the first sweep's band and
// verdict, the start-offset floor, and the trim ceiling of a row's plays.

#include "wizard/capture_processing/geo_level_gate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
TEST (GeoLevelGate, PeakOfARecordingInDecibelsWithSilenceAtMinus120)
{
    juce::AudioBuffer<float> stereo (2, 16);
    stereo.clear();
    EXPECT_EQ (recordingPeakDbfs (stereo), -120.0); // marked clear
    stereo.setSample (1, 3, -0.5f);                 // the peak may sit on any channel, of either sign
    EXPECT_NEAR (recordingPeakDbfs (stereo), 20.0 * std::log10 (0.5), 1e-9);
    stereo.setSample (1, 3, 1e-9f);
    EXPECT_EQ (recordingPeakDbfs (stereo), -120.0);
    EXPECT_EQ (recordingPeakDbfs (juce::AudioBuffer<float>()), -120.0);
}

TEST (GeoLevelGate, EdgesPassAndTheDeltaIsToTheTarget)
{
    const struct
    {
        bool pair;
        double peak;
        bool pass, tooLow;
        double delta;
    } cases[] = {
        { true, -24.0, true, false, 6.0 },   { true, -12.0, true, false, -6.0 },
        { true, -24.1, false, true, 6.1 },   { true, -11.9, false, false, -6.1 },
        { false, -18.0, true, false, 6.0 },  { false, -6.0, true, false, -6.0 },
        { false, -18.1, false, true, 6.1 },  { false, -5.9, false, false, -6.1 },
        { false, -120.0, false, true, 108.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.peak) + (c.pair ? " pair" : " single"));
        const auto verdict = judgeGeoFirstSweep (c.peak, geoLevelGateBand (c.pair));
        EXPECT_EQ (verdict.pass, c.pass);
        EXPECT_EQ (verdict.tooLow, c.tooLow);
        EXPECT_NEAR (verdict.gainDeltaDb, c.delta, 1e-9);
    }
    // A level scripted exactly at an edge survives its trip through float samples.
    juce::AudioBuffer<float> edge (1, 1);
    edge.setSample (0, 0, (float) std::pow (10.0, -24.0 / 20.0));
    EXPECT_TRUE (judgeGeoFirstSweep (recordingPeakDbfs (edge), geoLevelGateBand (true)).pass);
}

TEST (GeoLevelGate, StartOffsetFloorIsSixtyDecibels)
{
    EXPECT_TRUE (startOffsetPeakPasses (-60.0));
    EXPECT_TRUE (startOffsetPeakPasses (-3.0));
    EXPECT_FALSE (startOffsetPeakPasses (-60.1));
    EXPECT_FALSE (startOffsetPeakPasses (-120.0));
}

TEST (GeoLevelGate, TrimCeilingIsTheRoomToFullScaleWithinTheLimit)
{
    const struct
    {
        float level, limit, ceiling;
    } cases[] = { { 0.1f, 6.0f, 6.0f }, { 0.5f, 6.0f, 6.0f }, { 1.0f, 6.0f, 3.0f },
                  { 0.0f, 6.0f, 6.0f }, { 0.1f, 2.0f, 2.0f }, { 0.1f, -5.0f, 0.0f },
                  { 0.5f, 24.0f, 6.0206f } };
    for (const auto& c : cases)
        EXPECT_NEAR (geoTrimCeilingDb (c.level, c.limit), c.ceiling, 1e-3) << c.level << " " << c.limit;
}
} // namespace
} // namespace RezovErizo::Wizard
