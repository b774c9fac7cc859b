#pragma once

#include "wizard/capture_flow/geo_test_sweep_start_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class GeometryRows;

/** The geometry test sweep's start and the page's stop: one play per enabled loudspeaker,
    parked loudspeaker first, each at the gain the next geometry row would give it, played back
    to back by the stream watch's test sweep source; nothing is recorded. A start first ends the
    test sweep that runs; it is refused (logged, answered 0) while the device, the engine or the
    speakers cannot give it, or while anything else measures or plays. The stream watch's
    watchdog reports the progress and ends it; its id and parked channel are the geometry rows'.

    Threads: every member belongs to the message thread; no lock. The host and the geometry rows
    outlive this object. */
class GeoTestSweepStart
{
public:
    using Host = GeoTestSweepStartHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    GeoTestSweepStart (Host& host, GeometryRows& geometry);

    /** The page's "geoTestSweep" (parked channel, limit in dB): answers the test's id, or 0. */
    void handleStart (const juce::Array<juce::var>& args, Completion completion);
    /** The page's "geoTestSweepStop": ends the running test sweep, answers nothing. */
    void handleStop (const juce::Array<juce::var>& args, Completion completion);

    /** The test's id, or 0 after a refusal (logged). */
    int start (const juce::var& parkedArg, const juce::var& limitArg);

private:
    Host& host;
    GeometryRows& geometry;

    JUCE_DECLARE_NON_COPYABLE (GeoTestSweepStart)
};
} // namespace RezovErizo::Wizard
