#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the end of a nearfield row (GeoRowFinish) reaches of the rest of the wizard: the page
    and the log, the row's roll-back, the capture file names and a re-measure's replaced files,
    live locating and its loopback ping, the take analysis, the poll, the measurement engine, the
    device's rate and clock epoch with the arrivals' clock fields, and the uploads (the session
    create, the listening positions' streaming queue, the held diagnostic captures). The page
    controller implements it. Every member is called on the message thread only. */
class GeoRowFinishHost
{
public:
    virtual ~GeoRowFinishHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** Logs a create result that arrived for an ended session (or was superseded), for what it was. */
    virtual void logDroppedCreate (const juce::String& error, const char* what) = 0;

    /** The row in flight goes back to what it was before. */
    virtual void rollBackRow() = 0;
    /** The sweep-end notice, with its reason when there is one. */
    virtual void pushSweepProcessing (const juce::String& reason) = 0;
    /** The row's capture file, a shadow name while a re-measure keeps the old row. */
    virtual juce::File captureFile (int row, int channel, bool shadow) = 0;
    /** The files a completed re-measure replaced are deleted. */
    virtual void deleteReplacedSnapshotFiles() = 0;

    /** Live locating stops with the row, the page told when it was running. */
    virtual void endLiveLocatingWithRow() = 0;
    /** Live locating armed a loopback ping for the row and the loopback controller exists. */
    virtual bool rowPingArmed() const = 0;
    /** The ping's detection, once its window is complete: false when there is none. */
    virtual bool consumeRowPing (double& offsetSamples, double& ncc) = 0;

    /** The take analysis is reset (deferred while a job may read it). */
    virtual void resetTakeAnalysisState() = 0;
    /** The poll stops unless something still needs it. */
    virtual void stopTimerIfIdle() = 0;
    /** The engine goes back to monitoring; nothing without one. */
    virtual void switchToMonitoringMode() = 0;

    /** The device's current sample rate in Hz; 0 without one. */
    virtual double deviceRateHz() const = 0;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool twoDevicePair() const = 0;
    /** The device layer's key of the current clock epoch. */
    virtual juce::String timingEpochKey() const = 0;
    /** The clock fields of an arrivals object over these captures' records. */
    virtual void appendCaptureClockFields (juce::DynamicObject& object, bool twoStream, const juce::var* records, int count) = 0;

    // The uploads.
    /** An upload manager exists. */
    virtual bool uploadsAvailable() const = 0;
    /** The upload manager has a measurement session running. */
    virtual bool uploadSessionActive() const = 0;
    /** Starts the upload session create for the row; its result comes back to the row's end. */
    virtual void startRowUploadCreate() = 0;
    /** Every recorded listening position goes to the streaming upload. */
    virtual void queuePositionsForStreamingUpload() = 0;
    virtual void flushHeldDiagCaptures (const juce::String& measurementId) = 0;
};
} // namespace RezovErizo::Wizard
