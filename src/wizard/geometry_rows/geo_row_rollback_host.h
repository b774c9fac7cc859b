#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the sweep abort and the nearfield row's roll-back (GeoRowRollback) reach of the rest of
    the wizard: the page and the log, the measurement engine, live locating, the input-silence
    watch, the take analysis and the DSP jobs' lanes and notices, the diagnostic records, the
    session rate's page state, the audio stream's count, the Left timing reference's record, the
    upload session, the poll and the start-offset capture's result. The page controller
    implements it. Every member is called on the message thread only. */
class GeoRowRollbackHost
{
public:
    virtual ~GeoRowRollbackHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    /** The name the screens show for an output channel's speaker (the user's, else its default). */
    virtual juce::String speakerName (int channel) const = 0;

    // The measurement engine; each does nothing without one.
    virtual void stopMeasurement() = 0;
    virtual void switchToMonitoringMode() = 0;

    /** Live locating stops with the row, the page told when it was running. */
    virtual void endLiveLocatingWithRow() = 0;
    virtual void disarmInputSilenceWatch() = 0;
    /** The take analysis is reset (deferred while a job may read it). */
    virtual void resetTakeAnalysisState() = 0;
    /** The takes waiting to be processed are dropped. */
    virtual void discardPendingTakes() = 0;
    /** Each trims its scratch lanes back once no job reads them. */
    virtual void trimGeoLanes() = 0;
    virtual void trimListeningLanes() = 0;
    /** The sweep-end notice, with its reason when there is one. */
    virtual void pushSweepProcessing (const juce::String& reason) = 0;
    /** The sweep-end notices queued and not yet sent. */
    virtual int queuedSweepNotices() const = 0;
    /** The pending diagnostic records of every capture but the nearfield row's are archived as accepted. */
    virtual void archiveOtherRecordsAsAccepted() = 0;

    /** The page's session rate state is sent again. */
    virtual void pushSessionRateState() = 0;
    /** How many times the audio stream has started; a new count is a new stream. */
    virtual int streamStartCount() = 0;
    /** The Left reference is kept as the canonical record, then invalidated for this reason. */
    virtual void recordCanonicalLeftReference() = 0;
    virtual void invalidateLeftTimingReference (const juce::String& reason) = 0;

    /** The upload manager has a measurement session running. */
    virtual bool uploadSessionActive() const = 0;
    /** The poll stops unless something still needs it. */
    virtual void stopTimerIfIdle() = 0;
    /** The start-offset capture's result, after countdown more sweep-end notices. */
    virtual void completeStartOffsetCapture (int kind, const juce::String& message, const juce::String& detail, int countdown) = 0;
};
} // namespace RezovErizo::Wizard
