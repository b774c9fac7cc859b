/*
 * Lets the abort and roll-back code drive the measurement engine, the capture upkeep, the timing
 * references and the page without knowing the controller. The host keeps no state of its own
 * beyond a reference to the controller, and its calls pass straight on to the part that does the
 * work. The engine and the upload manager may be absent, so calls that reach them test for null
 * first.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/capture_processing/capture_upkeep.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/start_offset_measurement.h"
#include "wizard/clock/timing_references.h"

namespace RezovErizo::Wizard
{
// What the sweep abort and the nearfield row's roll-back reach of the controller. Message thread.

struct WebWizardController::Parts::GeoRowRollbackHostImpl final : GeoRowRollbackHost
{
    explicit GeoRowRollbackHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    juce::String speakerName (int channel) const override { return owner.wizardState.speakerTable.shownName (channel); }
    // Without an engine this does nothing, so the roll-back can call it without first asking
    // whether one exists.
    void stopMeasurement() override
    {
        if (owner.measurementManager != nullptr)
            owner.measurementManager->stopMeasurement();
    }
    // Kept apart from stopMeasurement, so the caller decides whether both happen and in which
    // order.
    void switchToMonitoringMode() override
    {
        if (owner.measurementManager != nullptr)
            owner.measurementManager->switchToMonitoringMode();
    }
    void endLiveLocatingWithRow() override { owner.endLiveLocatingWithRow(); }
    void disarmInputSilenceWatch() override { owner.disarmInputSilenceWatch(); }
    void resetTakeAnalysisState() override { owner.parts->captureUpkeep->resetTakeAnalysisState(); }
    void discardPendingTakes() override { owner.parts->captureUpkeep->discardPendingTakes(); }
    void trimGeoLanes() override { owner.parts->captureUpkeep->trimGeoLanes(); }
    void trimListeningLanes() override { owner.parts->captureUpkeep->trimListeningLanes(); }
    void pushSweepProcessing (const juce::String& reason) override { owner.pushSweepProcessing (reason); }
    int queuedSweepNotices() const override { return owner.dspJobs.queuedNoticeCount(); }
    // The disposition is fixed at accepted here; for geometry records the take-commit host has
    // archiveGeoRecords, where the caller chooses it.
    void archiveOtherRecordsAsAccepted() override { owner.diagnostics->archiveNonGeoRecords (DiagDisposition::accepted); }
    void pushSessionRateState() override { owner.parts->sessionRate->pushSessionRateState (false); }
    int streamStartCount() override { return currentStreamStartCount (owner.deviceManager); }
    void recordCanonicalLeftReference() override { owner.parts->timingReferences->recordCanonicalLeftReference(); }
    void invalidateLeftTimingReference (const juce::String& reason) override { owner.parts->timingReferences->invalidateLeftTimingReference (reason); }
    // False both when there is no upload manager and when it has no active measurement. The null
    // test has to stand first, since it is what keeps the second call from running on a null
    // pointer.
    bool uploadSessionActive() const override { return owner.uploadManager != nullptr && owner.uploadManager->hasActiveMeasurement(); }
    void stopTimerIfIdle() override { owner.stopTimerIfIdle(); }
    // The countdown travels with the result because a start-offset result can be held back until
    // the abort notices before it are out; see PendingStartOffsetResult.
    void completeStartOffsetCapture (int kind, const juce::String& message, const juce::String& detail, int countdown) override
    {
        owner.parts->startOffsetMeasurement->completeCapture (kind, message, detail, countdown);
    }

    WebWizardController& owner;
};

// The caller owns the returned host and must let go of it before the controller is destroyed.
std::unique_ptr<GeoRowRollbackHost> WebWizardController::Parts::makeGeoRowRollbackHost (WebWizardController& owner)
{
    return std::make_unique<GeoRowRollbackHostImpl> (owner);
}

} // namespace RezovErizo::Wizard
