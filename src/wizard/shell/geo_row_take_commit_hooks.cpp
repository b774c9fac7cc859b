/*
 * Serves the saving and committing of a nearfield play's takes: it starts the play on the engine,
 * snapshots the recording, hands processing to the job runner and passes the outcome to uploads,
 * diagnostics or the roll-back. The host stores nothing but its controller reference, so levels,
 * rates and epochs are read anew at each call and may differ between two calls. A caller that
 * needs one consistent value across a play has to keep its own copy.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/geometry_rows/geo_row_finish.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/geometry_rows/geo_row_take_commit.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/capture_processing/capture_upkeep.h"
#include "wizard/listening/listening_take_commit.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/start_offset_measurement.h"
#include "wizard/clock/timing_references.h"

namespace RezovErizo::Wizard
{
// What a nearfield play's saves and multi-take commit reach of the controller. Message thread.

struct WebWizardController::Parts::GeoRowTakeCommitHostImpl final : GeoRowTakeCommitHost
{
    explicit GeoRowTakeCommitHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    float headroomGain() const override { return owner.capture.headroomGain; }
    bool multiTakeSession() const override { return owner.capture.multiTakeSessionMode; }
    bool twoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    bool pairOpen() const override { return owner.deviceManager.isPairOpen(); }
    double deviceRateHz() const override { return owner.deviceManager.getCurrentSampleRate(); }
    // A borrowed pointer, null when there is no engine. The controller keeps ownership, so it must
    // not be deleted or held beyond the engine's life.
    MeasurementManager* engine() override { return owner.measurementManager.get(); }
    bool startPlayCapture (int channel, const GeoSweepSpec& plan, int takes, float gain) override
    {
        // A missing engine gives the same false as a start the engine refused; a caller that must
        // tell them apart has to ask engine().
        return owner.measurementManager != nullptr && owner.measurementManager->startGeoChannelMeasurement (channel, plan, takes, gain);
    }
    void startPoll (int periodMs) override { owner.startTimer (periodMs); }
    // Fills the three pointers given by the caller. They are shared and point to const data, so
    // whoever copies one keeps that snapshot alive and cannot alter it.
    void makeCaptureSnapshots (std::shared_ptr<const juce::AudioBuffer<float>>& recording,
                               std::shared_ptr<const MultiTakeProcessor::CaptureAlign>& align,
                               std::shared_ptr<const MultiTakeProcessor::CaptureIntegrity>& integrity) override
    {
        owner.parts->takeCommit->makeCaptureSnapshots (recording, align, integrity);
    }
    void runDspJob (DspJobRunner::Job job, std::function<void()> completion, bool announce) override
    {
        // Both callables are moved on, so captured buffers are not copied again on the way to the
        // runner.
        owner.runDspJob (std::move (job), std::move (completion), announce);
    }
    WizardDebugLogger* jobLogger() override { return owner.logger; }
    // The result is optional: test it before handing the record to archiveDiagCapture, which takes
    // a plain DiagRecord.
    std::optional<DiagRecord> makeDiagRecord (const juce::String& kind) override { return owner.diagnostics->makeRecord (kind); }
    void archiveDiagCapture (DiagRecord record, const juce::AudioBuffer<float>& recording) override
    {
        // The record was taken by value and is moved on, while the recording goes by reference and
        // has to stay valid for the length of the call.
        owner.diagnostics->archiveCapture (std::move (record), recording);
    }
    DiagRecord* pendingGeoRecord (int rowSerial) override { return owner.diagnostics->pendingGeoRecord (rowSerial); }
    void archiveGeoRecords (int disposition) override { owner.diagnostics->archiveGeoRecords (disposition); }
    // Asks the same function as the host of GeoRowFinish, so the commit and the row's end agree on
    // the file for a given row, channel and shadow flag.
    juce::File captureFile (int row, int channel, bool shadow) override { return owner.parts->geoRemeasureShadow->captureFile (row, channel, shadow); }
    int leftTimingReferenceChannel() const override { return owner.parts->timingReferences->leftTimingReferenceChannel(); }
    int findLeftOutputChannel() const override { return owner.parts->timingReferences->findLeftOutputChannel(); }
    bool readTimingReference (double& value, juce::String& mode) const override { return owner.sessionTiming->readTimingReference (value, mode); }
    void applyCrossSessionOffset() override { owner.parts->timingReferences->applyCrossSessionOffset(); }
    void pushSessionRateState() override { owner.parts->sessionRate->pushSessionRateState (false); }
    // The same counter that the re-measure shadow's host reads, so epochs taken on either side can
    // be compared.
    int streamEpoch() const override { return owner.parts->streamWatch->streamEpoch(); }
    // Works on the caller's own buffer. The snapshots from makeCaptureSnapshots are const and
    // cannot be passed here; a writable copy is needed.
    void advanceOntoCanonicalTimeline (juce::AudioBuffer<float>& buffer, const char* kind) override
    {
        owner.parts->timingReferences->advanceCaptureOntoCanonicalTimeline (buffer, kind);
    }
    // Uploads are queued by GeoRowFinish, not by the commit, so both stages of a row share one
    // queueing path.
    void queuePendingGeoCaptureUploads() override { owner.parts->geoRowFinish->queuePendingUploads(); }
    void rollBackRow() override { owner.parts->geoRowRollback->rollBackRow(); }
    void pushSweepProcessing (const juce::String& reason) override { owner.pushSweepProcessing (reason); }
    // The first argument is fixed at 2 for this host; the caller chooses only the channel.
    juce::String noSoundMessage (int channel) const override { return owner.parts->geoRowRollback->noSoundMessageFor (2, channel); }
    void endLiveLocatingWithRow() override { owner.endLiveLocatingWithRow(); }
    void resetTakeAnalysisState() override { owner.parts->captureUpkeep->resetTakeAnalysisState(); }
    void stopTimerIfIdle() override { owner.stopTimerIfIdle(); }
    void switchToMonitoringMode() override
    {
        if (owner.measurementManager != nullptr)
            owner.measurementManager->switchToMonitoringMode();
    }
    // Takes no countdown, unlike completeStartOffsetCapture in the roll-back's host, which can ask
    // for the result to be held back.
    void reportStartOffsetResult (int kind, const juce::String& message, const juce::String& detail) override
    {
        owner.parts->startOffsetMeasurement->reportResult (kind, message, detail);
    }

    // Borrowed, not owned: the controller must still exist whenever a member is called.
    WebWizardController& owner;
};

// Returns the interface because the implementing type is complete only in this file; ownership
// passes to the caller.
std::unique_ptr<GeoRowTakeCommitHost> WebWizardController::Parts::makeGeoRowTakeCommitHost (WebWizardController& owner)
{
    return std::make_unique<GeoRowTakeCommitHostImpl> (owner);
}

} // namespace RezovErizo::Wizard
