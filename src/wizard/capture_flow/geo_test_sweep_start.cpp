/*
 * Checks whether a geometry test sweep may run, then plans, renders, loads and starts it through
 * the host. The page's two calls end up in start or in the host's finishTestSweep, and the id
 * handed to the page comes from GeometryRows. All checks and the rendering come before the source
 * is loaded and the engine silenced, so a refusal leaves those alone. From there the order is
 * fixed: load, silence, take the id, play, watch.
 */
#include "wizard/capture_flow/geo_test_sweep_start.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_flow/geo_test_plan.h"
#include "wizard/geometry_rows/geometry_rows.h"

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
using Log = WizardDebugLogger;

constexpr int watchdogPeriodMs = 30;

/** The page's parked channel: a finite, non-negative number up to the int range, truncated;
    anything else is -1. */
int parkedArgument (const juce::var& value)
{
    // Booleans, strings and a missing argument are not numbers here and give -1, which start
    // refuses.
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return -1;
    const double v = (double) value;
    // The range is checked before the cast, since converting NaN or a double outside the int range
    // to int is undefined. 2.9 becomes 2, while -0.5 is refused rather than truncated to 0.
    if (! std::isfinite (v) || v < 0.0 || v > (double) std::numeric_limits<int>::max())
        return -1;
    return (int) v;
}
} // namespace

GeoTestSweepStart::GeoTestSweepStart (Host& hostToUse, GeometryRows& geometryToUse)
    : host (hostToUse), geometry (geometryToUse)
{
}

void GeoTestSweepStart::handleStart (const juce::Array<juce::var>& args, Completion completion)
{
    // juce::Array returns a default value for an index past its end, so a call with too few
    // arguments is still answered: without a parked channel it is refused, without a limit the
    // plan's default applies.
    completion (start (args[0], args[1]));
}

void GeoTestSweepStart::handleStop (const juce::Array<juce::var>&, Completion completion)
{
    host.finishTestSweep ("stopped by the page", true, true);
    completion (juce::var());
}

int GeoTestSweepStart::start (const juce::var& parkedArg, const juce::var& limitArg)
{
    // The running test ends before any check, so a start that is then refused still stops it.
    host.finishTestSweep ("replaced by a new test", true, true);

    const int parked = parkedArgument (parkedArg);
    // NaN stands for "no usable limit"; planGeoTestSweep turns it into its default limit.
    const double limit = limitArg.isInt() || limitArg.isInt64() || limitArg.isDouble()
                             ? (double) limitArg
                             : std::numeric_limits<double>::quiet_NaN();
    const auto refuse = [this, parked] (const juce::String& reason) {
        host.log (Log::warning, "WebWizard: geoTestSweep refused (parked=" + juce::String (parked) + "): " + reason);
        return 0;
    };

    const auto device = host.device();
    if (! device.measurementEngine)
        return refuse ("MeasurementManager not available");
    // Written as "not above zero" so that a NaN rate is refused too.
    if (! device.running || ! (device.rateHz > 0.0))
        return refuse ("no running audio device / sample rate");
    const auto activity = host.activity();
    if (activity.measuring)
        return refuse ("a measurement is in progress");
    if (activity.speakerRemovalSaving)
        return refuse ("a speaker removal is still being saved");
    if (activity.sensitivityTest)
        return refuse ("the sensitivity test is running");
    if (activity.liveLocate)
        return refuse ("live locate is running");
    const auto enabled = host.enabledSpeakers();
    // This also secures what the plan relies on: a parked channel that is not negative and is
    // enabled.
    if (parked < 0 || parked >= (int) enabled.size() || ! enabled[(size_t) parked])
        return refuse ("parked channel is out of range or not enabled");
    const int activeOutputs = device.activeOutputs;
    // The plan would merely skip such a channel and play the others, which would be a test without
    // its parked loudspeaker. Any other inactive channel is skipped with a warning.
    if (parked >= activeOutputs)
        return refuse ("the parked channel is not an active output of the device (" + juce::String (activeOutputs) + " active)");

    const auto levels = host.levels();
    GeoTestPlanInput input;
    input.parkedChannel = parked;
    input.limitDb = limit;
    input.headroomGain = levels.headroomGain;
    input.enabled = enabled;
    input.isSub = host.subSpeakers();
    input.activeOutputs = activeOutputs;
    input.lastRowParkedChannel = levels.lastRowParkedChannel;
    input.lastRowSuggestedTrimDb = levels.lastRowSuggestedTrimDb;
    input.startOffsetCaptureActive = levels.startOffsetCaptureActive;
    input.startOffsetLevelDb = levels.startOffsetLevelDb;
    const auto plan = planGeoTestSweep (input);
    if (plan.skipped.isNotEmpty())
        host.log (Log::warning, "WebWizard: geoTestSweep skips channel(s)" + plan.skipped + " - not an active output of the device ("
                                    + juce::String (activeOutputs) + " active)");
    if (plan.plays.empty())
        return refuse ("no speaker to play");

    const double rate = device.rateHz;
    const auto rateText = juce::String (juce::roundToInt (rate));
    // A sweep that no play needs is not rendered and its buffer stays at zero samples; with no
    // enabled subwoofer, for example, sub is loaded empty.
    juce::AudioBuffer<float> hf (1, 0), sub (1, 0);
    if (plan.needsHfSweep && ! host.renderSweep (false, rate, hf))
        return refuse ("the HF sweep could not be generated at " + rateText + " Hz");
    if (plan.needsSubSweep && ! host.renderSweep (true, rate, sub))
        return refuse ("the sub sweep could not be generated at " + rateText + " Hz");

    // Loaded while out of the mixer: the audio thread reads the source only once it is added.
    host.loadTestSweep (hf, sub, plan.plays);
    // The tone has to be gone before playTestSweep adds the source to the mixer, or both would
    // sound together.
    host.silenceForTestSweep();

    const int id = geometry.startTestSweep (parked);
    host.playTestSweep (rate); // the watchdog's no-progress limit counts from here

    host.log (Log::info, "WebWizard: geoTestSweep START id=" + juce::String (id) + " parked=" + juce::String (parked)
                             + " limit=+" + juce::String (plan.limitDb, 1) + "dB (upper +" + juce::String (plan.upperDb, 1)
                             + "dB) seeded=" + (plan.seeded ? "yes" : "no") + " plays=" + juce::String ((int) plan.plays.size())
                             + ":" + plan.descriptions);
    // This comes last because the watchdog takes its first look during the call, and by then the
    // id and the start of the play count must be set.
    host.watchTestSweep (watchdogPeriodMs);
    return id;
}
} // namespace RezovErizo::Wizard
