#pragma once

#include "wizard/geometry/geo_capture_file.h"
#include "wizard/geometry/geo_manifest.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** A copy of the Left timing reference's fields. */
struct LeftTimingReferenceCopy
{
    int channel = -1;
    double fiducial = 0.0, fiducialArrival = 0.0, fiducialSnrDb = 0.0;
    bool valid = false;
    int fiducialEpoch = -1;
    juce::String epochKey, mode;
    bool offsetValid = false;
    double offsetSamples = 0.0;
    juce::String offsetMethod;
    int offsetUses = 0;
};

/** What a geometry row held before it was captured again, so that an aborted re-measure
    puts it back as it was. */
struct GeoRowSnapshot
{
    bool valid = false; // holds a previous capture of the row
    int parkedChannel = -1;
    bool measured = false;
    double standoffMm = 0.0;
    juce::Array<GeoCapture> captures;
    juce::Array<GeoCaptureFile> files; // copies of the row's entries of the session's list
    juce::StringArray envelopeNames; // the row's previews ("geo/" + the row as three digits ...)
    juce::Array<juce::var> envelopeValues;
    juce::Array<juce::var> arrivals;
    bool hasTimingReference = false;
    LeftTimingReferenceCopy timingReference;
    int streamEpoch = -1;

    void clear() { *this = {}; }
};

/** What a sweep's abort and a geometry row's rollback keep of the row in flight besides the
    capture state: the files it wrote and the row's snapshot. The session's list of capture
    files is the session files' (geoCaptureFiles); the row's progress, the listening sweep,
    the start-offset capture, the jobs and the held notices are the capture state's and the
    job runner's. Message thread. */
struct SweepAbortState
{
    juce::StringArray geoRowNewFiles; // capture files the row in flight wrote
    GeoRowSnapshot geoRowSnapshot;
};
} // namespace RezovErizo::Wizard
