#pragma once

#include "wizard/audio/capture/geo_test_sweep_source.h"
#include "wizard/audio/capture/measurement_manager.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** One play of the geometry test sweep (channel, linear gain at most 1, sub sweep or HF sweep);
    the source's own record. Also known as GeoTestPlay. */
using GeoTestPlay = GeoTestSweepSource::Play;

/** What the geometry test sweep's plan is made from: the page's parked channel and limit, the
    playback level, the speaker table, the device's active outputs and what the last geometry row
    suggested. */
struct GeoTestPlanInput
{
    int parkedChannel = -1;
    double limitDb = 0.0; // not finite: the default limit
    float headroomGain = 0.1f;
    std::vector<bool> enabled;
    std::vector<bool> isSub;
    int activeOutputs = 0; // one above the highest active output of the device
    int lastRowParkedChannel = -1;
    std::vector<float> lastRowSuggestedTrimDb; // NaN: not measured
    bool startOffsetCaptureActive = false;
    float startOffsetLevelDb = 0.0f;
};

/** The plays in playing order (parked channel first, then every other enabled channel that is an
    active output, ascending), with the levels they were planned at and the log texts. */
struct GeoTestPlan
{
    std::vector<GeoTestPlay> plays;
    bool needsHfSweep = false;
    bool needsSubSweep = false;
    float limitDb = 0.0f; // 0..24
    float upperDb = 0.0f; // the highest boost a seeded trim may give
    bool seeded = false;  // the last row's trims apply: it was parked on the same channel
    juce::String descriptions; // " <c>(hf|sub,parked|total=+<dB>dB,gain=<dBFS>dBFS)" per play
    juce::String skipped;      // " <c>" per enabled channel that is no active output
};

/** The plan of the rules above. Pure; any thread. */
GeoTestPlan planGeoTestSweep (const GeoTestPlanInput& input);

/** The geometry capture's sweep with the test's shorter silences (0.3 s each): the HF sweep
    5000 Hz to half the rate over 0.35 s, or the sub sweep 10 to 2000 Hz over 1.2 s. */
GeoSweepSpec geoTestSweepSpec (bool subSweep, double rateHz);
} // namespace RezovErizo::Wizard
