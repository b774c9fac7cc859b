#pragma once

#include "wizard/bundles/offline_capture_rows.h"
#include "wizard/geometry/geo_capture_file.h"
#include "wizard/geometry/geo_manifest.h"
#include "wizard/resume/speaker_groups.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** This run's session files for the service and what they are built from. SessionFiles
    owns it; the capture, deletion, resume and bundle code read and fill it on the message
    thread. */
struct SessionFilesState
{
    juce::String sessionId;           // this run's session folder under "Sessions"; made at start-up or by the first folder asked for
    bool offlineCaptureArmed = false; // never cleared while the controller lives; also known as offlineCaptureMode
    OfflineCaptureRows offlineCaptureRows;
    juce::Array<GeoSpeakerRow> geoSpeakerRows;
    juce::Array<GeoCapture> geoCaptures;
    juce::Array<GeoCaptureFile> geoCaptureFiles; // every nearfield capture file of the session, as the geo save adds them
    std::vector<SpeakerOutput> speakerTable;     // the wizard's speakers by output, as the speaker table last set them

    // Envelope previews and their hydration from the service.
    juce::HashMap<juce::String, juce::var> envelopePreviews;
    bool envelopesReady = true;
    juce::String envelopeLatchedMeasurementId;
    bool envelopeReaskInFlight = false;
    juce::uint32 envelopeReaskIssuedAtMs = 0;
    int envelopeHydrateGeneration = 0;
    int envelopeReaskCount = 0;
    bool envelopeReaskNoticeLogged = false;
    bool envelopeReaskSuspended = false;
    juce::String flowMeasurementId; // the measurement the resume, fork or adoption flow opened

    juce::Array<juce::var> geoArrivals;
    juce::Array<juce::var> positionArrivals;
    bool arrivalsReady = true;
};
} // namespace RezovErizo::Wizard
