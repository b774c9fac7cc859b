#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class MetadataAutosaver;
struct RecordedPosition;
struct GeoCapture;
struct GeoCaptureFile;

/** What speaker removal (SpeakerRemoval) reaches of the rest of the wizard: the page, the log,
    the service's address and sign-in, the measurement autosaver, the session's sidecars and
    the speaker pushes, and the local traces of a speaker that a removal prunes (the recorded
    positions, the nearfield captures, their arrivals and envelope previews, the capture
    channel lists). The page controller implements it. Every member is called on the message
    thread only. */
class SpeakerRemovalHost
{
public:
    virtual ~SpeakerRemovalHost() = default;

    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** Raises the event without an argument. */
    virtual void pushToPage (const juce::String& event) = 0;
    virtual void log (int level, const juce::String& message) = 0;

    /** The service's base address. */
    virtual juce::String serviceBaseAddress() const = 0;
    /** The current access token after a refresh when needed; empty when none is usable. */
    virtual juce::String signInToken() = 0;
    /** Null while the controller has none. */
    virtual MetadataAutosaver* metadataAutosaver() = 0;
    /** A resume or fork of a stored measurement is in force. */
    virtual bool resumeFlowActive() const = 0;
    /** A sweep, a listening or nearfield capture, or a DSP job is under way. */
    virtual bool measurementActive() const = 0;

    // The session's sidecars and pushes after a layout change.
    virtual void writeEnvelopesSidecar() = 0;
    virtual void writeGeoManifest() = 0;
    virtual void writeArrivalsSidecar() = 0;
    virtual void syncMetadataAutosaver() = 0;
    virtual void syncSpeakerConfigWithDevice() = 0;
    virtual void markKeptMeasurementChanged() = 0;
    virtual void pushSpeakerGroups() = 0;
    virtual void pushSessionRateState() = 0;
    virtual void stopPlayback() = 0;

    // The Left timing reference as the speakers and captures set it.
    /** The Left speaker the timing reference was set from; -1 for none. */
    virtual int leftTimingReferenceChannel() const = 0;
    /** The output the speaker table names Left; -1 for none. */
    virtual int leftOutputChannel() const = 0;
    /** The cross-session offset worked out again from the canonical Left reference. */
    virtual void applyCrossSessionOffset() = 0;

    // A speaker's local traces.
    virtual juce::Array<RecordedPosition>& recordedPositions() = 0;
    /** The newest listening position's display index, and the nearfield captures counted. */
    virtual int recordedPositionCount() const = 0;
    virtual int recordedGeoCaptureCount() const = 0;
    virtual juce::Array<int>& listeningChannels() = 0;
    virtual juce::Array<int>& positionChannels() = 0;
    virtual juce::HashMap<juce::String, juce::var>& envelopePreviews() = 0;
    virtual juce::Array<juce::var>& positionArrivals() = 0;
    virtual juce::Array<juce::var>& geoArrivals() = 0;
    virtual juce::Array<GeoCaptureFile>& geoCaptureFiles() = 0;
    virtual juce::Array<GeoCapture>& geoCaptures() = 0;
};
} // namespace RezovErizo::Wizard
