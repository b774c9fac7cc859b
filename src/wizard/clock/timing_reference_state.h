#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The loopback result of one listening position: the clock drift between the start and
    the stop marker and the start time against the session's loopback latency. A plain
    value; the upload metadata writes it under "ok", "drift_ratio", "drift_ppm", "t0",
    "start_marker", "stop_marker", "start_emit", "stop_emit", "start_ncc", "stop_ncc". */
struct LoopbackPositionResult
{
    bool ok = false;
    double driftRatio = 1.0;
    double driftPpm = 0.0;
    double t0 = 0.0;
    double startMarker = 0.0, stopMarker = 0.0; // fine marker positions found (input stream)
    double startEmit = 0.0, stopEmit = 0.0;     // where the markers were emitted (output stream)
    double startNcc = 0.0, stopNcc = 0.0;       // correlation peaks of the fine detections
};

/** The capture's "clock_map" is a list holding an entry whose "epoch_key" reads epochKey. */
bool captureClockMapHasEpoch (const juce::var& capture, const juce::String& epochKey);

/** A channel name that plainly says front Left ('Left', 'L', 'FL', 'Front Left', 'Left
    Speaker'); surrounds, heights and anything with an unknown word ('Left 1') are not. */
bool isLeftSpeakerName (const juce::String& name);
} // namespace RezovErizo::Wizard
