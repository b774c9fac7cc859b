/*
 * Supplies the values a geometry play and its captures need: the sweep plan, the server and local
 * names, the left arrival's place on the stream and a checked copy of the page's re-park data. The
 * functions work from their arguments alone, so they can be called in any order. The record
 * builder filters the page's numbers through two helpers, so a value of the wrong type becomes
 * void instead of reaching the record.
 */
#include "wizard/capture_processing/geo_capture_names.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
GeoSweepSpec geoPlaySweepPlan (bool isSub, double rateHz)
{
    GeoSweepSpec plan;
    plan.kind = isSub ? 1 : 0;
    plan.fStart = isSub ? 10.0 : 5000.0;
    plan.fEnd = isSub ? 2000.0 : 0.5 * rateHz;
    // At 48000 Hz this gives 57600 samples for the sub sweep and 16800 for the other.
    plan.sweepSamples = (std::int32_t) std::lround ((isSub ? 1.2 : 0.35) * rateHz);
    plan.fadeInSeconds = isSub ? 0.1 : 0.005;
    plan.fadeOutSeconds = isSub ? 0.015 : 0.005;
    plan.preSilenceSeconds = 1.0;
    plan.postSilenceSeconds = 0.5;
    return plan;
}

juce::String geoCaptureName (int row, int channel)
{
    return juce::String::formatted ("geo/%03d%03d.wav", row, channel);
}

juce::String geoCaptureFileName (int row, int channel, bool shadow, int generation)
{
    // Row 2, channel 5 gives "002005.wav", or "002005_new3.wav" as a shadow of generation 3.
    auto name = juce::String::formatted ("%03d%03d", row, channel);
    if (shadow)
        name << "_new" << generation;
    return name + ".wav";
}

double geoLeftFiducialSamples (double preSilenceSeconds, int rateHz, std::int64_t streamStart, double arrivalSamples)
{
    // With 1 s of silence at 48000 Hz, streamStart -1 and an arrival of 120.5, the result is
    // 48120.5; the arrival keeps its fraction.
    return (double) std::lround (preSilenceSeconds * rateHz) + (double) std::max<std::int64_t> (streamStart, 0) + arrivalSamples;
}

namespace
{
bool isFiniteNumber (const juce::var& v)
{
    // The type test comes first because a var would also convert booleans and text to a double.
    return (v.isDouble() || v.isInt() || v.isInt64()) && std::isfinite ((double) v);
}

juce::var finiteOrVoid (const juce::var& v)
{
    return isFiniteNumber (v) ? v : juce::var();
}
} // namespace

juce::var buildReparkShadowRecord (const juce::var& page)
{
    const auto from = page.getProperty ("latency_frames_from", {});
    const auto to = page.getProperty ("latency_frames_to", {});
    const auto qualityIn = page.getProperty ("quality_in", {}).toString().substring (0, 16);
    const auto qualityOut = page.getProperty ("quality_out", {}).toString().substring (0, 16);
    // The cut to 16 characters cannot turn a longer text into "hardware", which has 8.
    const bool clock = isFiniteNumber (from) && isFiniteNumber (to) && qualityIn == "hardware" && qualityOut == "hardware";

    auto* record = new juce::DynamicObject();
    record->setProperty ("dL_repark", finiteOrVoid (page.getProperty ("dL_repark", {})));
    // Latencies of 480 and then 512 frames give 32; without a usable clock the property is still
    // present, but void.
    record->setProperty ("dL_clock", clock ? juce::var ((double) to - (double) from) : juce::var());
    record->setProperty ("latency_frames_from", finiteOrVoid (from));
    record->setProperty ("latency_frames_to", finiteOrVoid (to));
    record->setProperty ("quality_in", qualityIn);
    record->setProperty ("quality_out", qualityOut);
    record->setProperty ("steps", finiteOrVoid (page.getProperty ("steps", {})));
    record->setProperty ("dL_clock_basis", clock ? "physical_minus_arrival" : "none");
    record->setProperty ("from_epoch_key", page.getProperty ("from_epoch_key", {}).toString().substring (0, 41));
    record->setProperty ("to_epoch_key", page.getProperty ("to_epoch_key", {}).toString().substring (0, 41));
    // The var takes over the reference-counted object; no path returns between its creation and
    // this line.
    return juce::var (record);
}
} // namespace RezovErizo::Wizard
