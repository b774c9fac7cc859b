/*
 * Lets capture deletion, playback and the cue beep act on the controller without knowing its
 * parts. Many calls simply forward; the ones with logic of their own end a nearfield row for a
 * clear-all, reset live localization and end the sensitivity test. Capture counts are read from
 * owner.capture but set through listeningCapture, so a change to a count should keep to that
 * route. The playback manager, measurement manager and localization controller may be null and are
 * checked before use.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/listening/listening_capture.h"

#include "wizard/capture_flow/capture_deletion.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/localization/live_localization.h"
#include "wizard/capture_flow/sensitivity_test.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/resume/stored_arrivals_hydration.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/timing_references.h"

namespace RezovErizo::Wizard
{
// What capture deletion, playback and the cue beep reach of the controller. Message thread.

struct WebWizardController::Parts::CaptureDeletionHostImpl final : CaptureDeletionHost
{
    explicit CaptureDeletionHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushToPage (const juce::String& event) override { owner.pushToJS (event); }

    juce::Array<RecordedPosition>& recordedPositions() override { return owner.listeningCapture->recordedPositions(); }
    int recordedPositionCount() const override { return owner.capture.recordedPositionCount; }
    void setRecordedPositionCount (int count) override { owner.listeningCapture->setRecordedPositionCount (count); }

    int nearfieldRowInFlight() const override
    {
        // The parked channel is reported only while a row is in progress; otherwise the answer is
        // -1, which callers must test for before using it as a channel.
        return owner.geoCapture.geoRowInProgress ? owner.geoCapture.geoParkedChannel : -1;
    }
    void endNearfieldRowsForClearAll() override
    {
        // Held geo captures are discarded whether or not a row is running; the rollback below is
        // only for a row still in progress.
        owner.discardGeoCaptures();
        if (owner.geoCapture.geoRowInProgress)
        {
            // Read ahead of the rollback, which may end the start-offset capture and its running
            // flag. Asked afterwards, the empty sweep-processing push could be skipped.
            const bool offsetCapture = owner.sessionTiming->startOffset().running;
            owner.parts->geoRowRollback->rollBackRow();
            if (offsetCapture)
                owner.pushSweepProcessing ({});
        }
        // Also done when no row was running, so a suggestion from an earlier row does not outlive
        // the cleared captures.
        owner.geoRowCapture->forgetLastRowSuggestion();
    }
    int recordedGeoCaptureCount() const override { return owner.capture.recordedGeoCaptureCount; }
    void setRecordedGeoCaptureCount (int count) override { owner.listeningCapture->setRecordedGeoCaptureCount (count); }
    void rewriteSidecarsWithNextCapture() override { owner.listeningCapture->rewriteSidecarsWithNextCapture(); }
    int speakerRows() const override { return owner.wizardState.speakerTable.rows(); }

    void playbackPosition (int positionIndex, int outputChannel) override { owner.playbackPosition (positionIndex, outputChannel); }
    void stopPlayback() override
    {
        if (owner.playbackManager != nullptr)
            owner.playbackManager->stopPlayback();
    }

    void clearOfflineCaptureRows() override { owner.clearOfflineCaptureRows(); }
    void cancelArrivalsHydration() override { owner.parts->arrivals->cancel(); }
    bool resetLiveLocate() override
    {
        auto& run = owner.parts->liveLocate->run();
        // Decided before reset(), since the answer is about the state being ended. Either sign is
        // enough: with the active flag already false but the controller still running, the result
        // is true.
        const bool ran = run.liveLocalizationActive
                         || (owner.localizationController != nullptr && owner.localizationController->isRunning());
        owner.parts->liveLocate->reset();
        return ran;
    }
    void dropLeftReferenceAndCrossSessionOffset() override { owner.parts->timingReferences->dropLeftReferenceAndCrossSessionOffset(); }
    void dropStaleLeftReference (const juce::String& reason) override { owner.parts->speakerRemoval->dropStaleLeftReference (reason); }
    void clearSessionSampleRate (const char* reason) override { owner.clearSessionSampleRate (reason, false); }
    void pushSessionRateState() override { owner.parts->sessionRate->pushSessionRateState (false); }
    void markKeptMeasurementChanged() override { owner.parts->job->noteCapturesChanged(); }

    // A borrowed pointer: the controller keeps ownership, and the result is null when there is no
    // generator.
    TestToneGenerator* testTone() override { return owner.testToneGenerator.get(); }
    void switchToMonitoringMode() override
    {
        if (owner.measurementManager != nullptr)
            owner.measurementManager->switchToMonitoringMode();
    }
    void endSensitivityTest() override
    {
        // Without an active test this returns early, leaving the timer alone.
        if (! owner.parts->sensitivityTest->state().sensitivityTestActive)
            return;
        // Cleared before stopTimerIfIdle(), so an idle check that looks at this flag no longer
        // sees a test holding the timer.
        owner.parts->sensitivityTest->state().sensitivityTestActive = false;
        owner.stopTimerIfIdle();
    }
    float headroomGain() const override { return owner.capture.headroomGain; }

    // Not owned; the host must not be used once the controller is gone.
    WebWizardController& owner;
};

std::unique_ptr<CaptureDeletionHost> WebWizardController::Parts::makeCaptureDeletionHost (WebWizardController& owner)
{
    return std::make_unique<CaptureDeletionHostImpl> (owner);
}
} // namespace RezovErizo::Wizard
