/*
 * Works out which loudspeakers a geometry test sweep plays, in which order and at what gain,
 * without touching the device. Everything comes from the input struct, and the result also says
 * which of the two sweeps must be rendered. GeoTestSweepStart checks the parked channel beforehand
 * and then renders and loads what the plan asks for.
 */
#include "wizard/capture_flow/geo_test_plan.h"

#include "wizard/capture_processing/geo_capture_names.h"
#include "wizard/capture_processing/geo_level_gate.h"

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr float defaultLimitDb = 6.0f;
constexpr float maxLimitDb = 24.0f;
constexpr float startBoostMaxDb = 3.0f;
constexpr double floorDbfs = -120.0;
constexpr double testSilenceSeconds = 0.3;

bool flagAt (const std::vector<bool>& flags, int row)
{
    // A channel beyond the end of the table counts as not set, so it gets the HF sweep.
    return row >= 0 && row < (int) flags.size() && flags[(size_t) row];
}

double gainDbfs (double gain)
{
    return gain > 0.0 ? std::max (20.0 * std::log10 (gain), floorDbfs) : floorDbfs;
}
} // namespace

GeoTestPlan planGeoTestSweep (const GeoTestPlanInput& in)
{
    GeoTestPlan plan;
    // A limit of 40 becomes 24 and -3 becomes 0; NaN or infinity gives 6.
    plan.limitDb = std::isfinite (in.limitDb) ? juce::jlimit (0.0f, maxLimitDb, (float) in.limitDb) : defaultLimitDb;
    const float lower = std::min (plan.limitDb, startBoostMaxDb);
    plan.upperDb = geoTrimCeilingDb (in.headroomGain, plan.limitDb);
    plan.seeded = in.parkedChannel == in.lastRowParkedChannel;

    const int p = in.parkedChannel;
    // The parked channel is added without a look at its enabled flag or sign; the caller must have
    // checked both.
    std::vector<int> order { p };
    for (int c = 0; c < (int) in.enabled.size(); ++c)
        if (c != p && in.enabled[(size_t) c])
            order.push_back (c);

    for (const int c : order)
    {
        if (c >= in.activeOutputs)
        {
            plan.skipped << " " << c;
            continue;
        }
        const bool parked = c == p;
        const bool sub = flagAt (in.isSub, c);
        float boost = parked ? 0.0f : lower;
        if (! parked && plan.seeded && c < (int) in.lastRowSuggestedTrimDb.size())
        {
            const float t = in.lastRowSuggestedTrimDb[(size_t) c];
            // With a limit of 6 dB the lower bound is 3 dB: a trim of 1 dB is raised to 3, and one
            // above upperDb is cut to it. NaN leaves the 3 dB.
            if (std::isfinite (t))
                boost = t < lower ? lower : std::min (t, plan.upperDb);
        }
        const float extra = parked && in.startOffsetCaptureActive ? in.startOffsetLevelDb : 0.0f;
        // A headroom gain of 0.1 with 3 dB of boost gives about 0.141, or -17 dBFS. The cap at 1
        // keeps the play within full scale, so the logged total can exceed what is really added.
        const float gain = std::min (std::pow (10.0f, (boost + extra) / 20.0f) * in.headroomGain, 1.0f);
        plan.plays.push_back ({ (std::int32_t) c, gain, sub });
        (sub ? plan.needsSubSweep : plan.needsHfSweep) = true;
        plan.descriptions << " " << c << (sub ? "(sub" : "(hf")
                          << (parked ? juce::String (",parked") : ",total=+" + juce::String (boost, 1) + "dB")
                          << ",gain=" << juce::String (gainDbfs (gain), 1) << "dBFS)";
    }
    return plan;
}

GeoSweepSpec geoTestSweepSpec (bool subSweep, double rateHz)
{
    auto sweep = geoPlaySweepPlan (subSweep, rateHz);
    sweep.preSilenceSeconds = testSilenceSeconds;
    sweep.postSilenceSeconds = testSilenceSeconds;
    return sweep;
}
} // namespace RezovErizo::Wizard
