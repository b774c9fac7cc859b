#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
struct StartOffsetRow;

/** What the start-offset measurement (StartOffsetMeasurement) reaches of the rest of the wizard:
    the page and the log, the capture flow's guards and the capture state a nearfield row starts
    from, the Left channel the timing reference chooses, the geometry test sweep, live locating's
    engine and the measurement session. The page controller implements it. Every member is called
    on the message thread only. */
class StartOffsetHost
{
public:
    virtual ~StartOffsetHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** The event without an argument. */
    virtual void pushToPage (const juce::String& event) = 0;

    /** Ends a running geometry test sweep (logged with reason, the page told). */
    virtual void finishGeoTestSweep (const juce::String& reason) = 0;
    /** A nearfield row or a listening position is being recorded. */
    virtual bool measurementInProgress() const = 0;
    /** Multi-take captures; false for the single-take captures of an adopted older session. */
    virtual bool multiTakeSession() const = 0;
    /** The session is timed by the Left loudspeaker's nearfield arrival. */
    virtual bool leftNearfieldTimingRefInUse() const = 0;
    /** The stored reference's Left channel, else the channel whose name says Left; -1 when neither. */
    virtual int leftChannelCandidate() const = 0;
    /** An enabled loudspeaker of the speaker table. */
    virtual bool isEnabledSpeaker (int channel) const = 0;

    /** Live locating gives the microphone and the loopback engine up: the engine's ping is
        cancelled and the run is reset, not active. Whether it was locating or tracking markers. */
    virtual bool releaseLiveLocate() = 0;
    /** Stops the localization controller when it runs; whether it ran. */
    virtual bool stopLocalizationController() = 0;
    /** The measurement session exists (it needs the sweep resources). */
    virtual bool measurementSessionAvailable() const = 0;
    virtual void setMeasurementInputChannel (int channel) = 0;

    /** Copies the Left timing reference and the cross-session offset into the row snapshot. */
    virtual void snapshotTimingReferenceForRow() = 0;
    /** The capture flow records a nearfield row now; the no-microphone notice is no longer pending. */
    virtual void markGeoRowInProgress() = 0;
    virtual void latchSessionRateAtFirstCapture() = 0;
    /** The nearfield row sequence takes the row's plays, parked channel and trims. */
    virtual void loadGeoRowPlays (const StartOffsetRow& row) = 0;
};
} // namespace RezovErizo::Wizard
