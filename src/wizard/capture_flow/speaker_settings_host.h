#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class TestToneGenerator;
struct GeoSpeakerRow;

/** What the loudspeaker page (SpeakerSettings) reaches of the rest of the wizard: the log, the
    speaker table's and the groups' pushes, the session-rate state, the speaker removal's pending
    list and sidecars, the metadata autosave, the geometry manifest's rows, the open device and its
    playback mixer, the test tone, the measurement's monitoring mode and the geometry test sweep.
    The page controller implements it (speaker_page_hooks.cpp). Every member is called on the
    message thread only. */
class SpeakerSettingsHost
{
public:
    virtual ~SpeakerSettingsHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    /** The speaker table follows the open device and goes to the page ("onSpeakerConfig"). */
    virtual void syncSpeakerConfigWithDevice() = 0;
    /** The groups go to the page ("onSpeakerGroups"). */
    virtual void pushSpeakerGroups() = 0;
    virtual void pushSessionRateState() = 0;

    // The speaker removal's bookkeeping.
    /** The loudspeakers switched off whose removal from the measurement is still pending. */
    virtual juce::Array<int>& pendingRemovals() = 0;
    /** The geometry manifest is rewritten once no capture work or removal is outstanding. */
    virtual void markGeoManifestPending() = 0;
    virtual void flushPendingSidecars() = 0;

    // The metadata autosave.
    virtual void syncMetadataAutosaver() = 0;
    /** No metadata save goes out until the autosave is synchronised again. */
    virtual void holdMetadataSaves() = 0;

    /** The geometry manifest's loudspeaker rows. */
    virtual const juce::Array<GeoSpeakerRow>& geoSpeakerRows() const = 0;

    /** The open device's output count; 0 without one. */
    virtual int openOutputCount() const = 0;
    virtual bool deviceOpen() const = 0;
    /** The open device's rate; 0 when it reports none. */
    virtual double deviceRateHz() const = 0;
    /** The test tone, null without one. */
    virtual TestToneGenerator* testTone() = 0;
    virtual void addToMixer (TestToneGenerator& tone) = 0;
    virtual void removeFromMixer (TestToneGenerator& tone) = 0;
    /** The measurement's callback meters the input (nothing without a measurement). */
    virtual void switchToMonitoring() = 0;
    /** A running geometry test sweep ends, the page told (the identify tone takes the output). */
    virtual void endGeoTestSweep() = 0;
};
} // namespace RezovErizo::Wizard
