#pragma once

#include "wizard/geometry/geo_manifest.h"

#include <juce_core/juce_core.h>

namespace juce
{
class AudioIODevice;
}

namespace RezovErizo::Wizard
{
class MeasurementManager;

/** What the session files (SessionFiles) reach of the rest of the wizard: the page, the
    log, the facts of the open device and the session that the geometry manifest carries,
    and what session_metadata.json is brought up to date from (the upload metadata's view of
    the session, the page's microphone input, the measurement manager and its sweep). The
    page controller implements it. Every member is called on the message thread only. */
class SessionFilesHost
{
public:
    virtual ~SessionFilesHost() = default;

    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    virtual void log (int level, const juce::String& message) = 0;

    /** The manifest's root facts: the session mode, the device rate, the playback and
        microphone devices (the open device's name for one not named) and the clock lock. */
    virtual GeoManifestInputs geoManifestInputs() = 0;

    // session_metadata.json.
    /** Null while the controller has none. */
    virtual MeasurementManager* measurementManager() = 0;
    /** The upload metadata as the service would get it now. */
    virtual juce::var uploadMetadata() = 0;
    virtual juce::String applicationVersion() const = 0;
    /** Null while no device is open. */
    virtual juce::AudioIODevice* openAudioDevice() = 0;
    virtual double deviceSampleRate() const = 0;
    /** The microphone input the page chose; negative for none. */
    virtual int pageMicInputChannel() const = 0;
    virtual bool useThxCrossovers() const = 0;
    /** Hands the manager the session's mode, its frozen multi-take profile and the sweep of
        the rate, as each capture does; nothing without a manager. */
    virtual void describeSessionSweep (int samplingRateHz) = 0;
};
} // namespace RezovErizo::Wizard
