#pragma once

#include "wizard/audio/capture/measurement_manager.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** What a nearfield (geometry) row's captures are called and what each play sweeps.
    Pure functions; any thread. */

/** The sweep of one geometry play (also known as GeoSweepPlan): the subwoofer sweep 10 to
    2000 Hz over 1.2 s, else 5000 Hz to half the rate over 0.35 s; 1 s of silence before,
    0.5 s after. Lengths are rounded half away from zero. */
GeoSweepSpec geoPlaySweepPlan (bool isSub, double rateHz);

/** The server name of a capture, "geo/RRRCCC.wav" (row and channel, three digits at least);
    also its key in the envelope sidecar. */
juce::String geoCaptureName (int row, int channel);

/** The local file name "RRRCCC.wav", or "RRRCCC_new<generation>.wav" for a shadow capture
    written while the row's previous capture is kept. */
juce::String geoCaptureFileName (int row, int channel, bool shadow, int generation);

/** Where the Left loudspeaker's arrival lies on the stream, in samples, for the Left
    nearfield fiducial of its self-recording: the play's start silence (rounded half away
    from zero), the stream position the capture began at (none recorded: -1, counted as 0)
    and the arrival within the capture. */
double geoLeftFiducialSamples (double preSilenceSeconds, int rateHz, std::int64_t streamStart, double arrivalSamples);

/** The record a re-parked row keeps of how its two stream epochs relate, from the page's
    object: numbers only when finite (else void), texts cut to 16 (qualities) and 41
    (epoch keys) characters, "dL_clock" only when both qualities are "hardware". */
juce::var buildReparkShadowRecord (const juce::var& page);
} // namespace RezovErizo::Wizard
