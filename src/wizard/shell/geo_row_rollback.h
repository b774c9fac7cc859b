#pragma once

#include "wizard/geometry/geo_manifest.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** One capture file a geometry row wrote, as the session's upload list holds it. */
struct GeoCaptureFileEntry
{
    juce::String path;
    int row = -1;        // the parked channel of the row that wrote it
    bool queued = false; // handed to the upload manager: the file stays
    bool gone = false;
};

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
    juce::Array<GeoCaptureFileEntry> files;
    juce::StringArray envelopeNames; // the row's previews ("geo/" + the row as three digits ...)
    juce::Array<juce::var> envelopeValues;
    juce::Array<juce::var> arrivals;
    bool hasTimingReference = false;
    LeftTimingReferenceCopy timingReference;
    int streamEpoch = -1;

    void clear() { *this = {}; }
};

/** A start-offset result held back until the abort notices before it are out. */
struct PendingStartOffsetResult
{
    bool present = false;
    int countdown = 0;
    int code = 11; // "failed"
    juce::String text, detail;
};

/** The sweep in flight as an abort and a geometry row's rollback see it. Message thread. */
struct SweepAbortState
{
    bool geoRowActive = false; // a geometry row (or a start-offset capture) is being captured
    bool sweepInFlight = false;
    int listeningCaptureChannel = -1;
    juce::Array<int> channelsToCapture;
    int geoRowParkedChannel = -1;
    juce::StringArray geoRowNewFiles; // capture files the row in flight wrote
    juce::Array<juce::File> captureTempFiles;
    juce::Array<GeoCaptureFileEntry> captureFiles;
    int dspJobsInFlight = 0;
    juce::StringArray pendingAbortReasons; // notices held while jobs run ("" for none)
    bool startOffsetCaptureActive = false;
    int startOffsetResultCode = 11;
    juce::String startOffsetDetail;
    PendingStartOffsetResult pendingStartOffsetResult;
    GeoRowSnapshot geoRowSnapshot;
};
} // namespace RezovErizo::Wizard
