#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
struct RecordedPosition;
class TestToneGenerator;

/** What capture deletion, playback and the cue beep (CaptureDeletion) reach of the rest of the
    wizard: the page and the log, the listening positions and the nearfield rows of the capture
    state, the playback of a recording, the offline capture's rows, the arrivals hydration, live
    locate, the Left reference, the session rate, the calibration job's kept measurement, and the
    test tone with the measurement's monitoring mode and the sensitivity test. The page controller
    implements it. Every member is called on the message thread only. */
class CaptureDeletionHost
{
public:
    virtual ~CaptureDeletionHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** Raises the page event without an argument. */
    virtual void pushToPage (const juce::String& event) = 0;

    // The listening positions: the records (by their page number) and the newest's number.
    virtual juce::Array<RecordedPosition>& recordedPositions() = 0;
    virtual int recordedPositionCount() const = 0;
    virtual void setRecordedPositionCount (int count) = 0;

    // The nearfield rows.
    /** The output channel of the row being measured; -1 when none is. */
    virtual int nearfieldRowInFlight() const = 0;
    /** Clear-all's start: no held re-measure snapshot, the row in flight rolled back, no last row's trims. */
    virtual void endNearfieldRowsForClearAll() = 0;
    virtual int recordedGeoCaptureCount() const = 0;
    virtual void setRecordedGeoCaptureCount (int count) = 0;
    /** The next capture writes the envelopes and arrivals sidecars again. */
    virtual void rewriteSidecarsWithNextCapture() = 0;
    /** The rows of the speaker table (the nearfield rows' server slots). */
    virtual int speakerRows() const = 0;

    /** Plays the position's recording of that output channel (logged when there is none). */
    virtual void playbackPosition (int positionIndex, int outputChannel) = 0;
    /** Stops the recording's playback, if any. */
    virtual void stopPlayback() = 0;

    virtual void clearOfflineCaptureRows() = 0;
    virtual void cancelArrivalsHydration() = 0;
    /** Live locate ends and forgets its run; whether it was running. */
    virtual bool resetLiveLocate() = 0;
    virtual void dropLeftReferenceAndCrossSessionOffset() = 0;
    /** The speaker removal's Left reference goes when its capture went. */
    virtual void dropStaleLeftReference (const juce::String& reason) = 0;
    virtual void clearSessionSampleRate (const char* reason) = 0;
    virtual void pushSessionRateState() = 0;
    /** A measurement kept for a resubmit no longer matches the captures. */
    virtual void markKeptMeasurementChanged() = 0;

    // The cue beep.
    /** The test tone's generator; null without one. */
    virtual TestToneGenerator* testTone() = 0;
    /** The measurement manager, when there is one, goes back to monitoring. */
    virtual void switchToMonitoringMode() = 0;
    /** Ends a running sensitivity test (its tone is already silent); nothing when none runs. */
    virtual void endSensitivityTest() = 0;
    /** The sweep's headroom as a linear gain. */
    virtual float headroomGain() const = 0;
};
} // namespace RezovErizo::Wizard
