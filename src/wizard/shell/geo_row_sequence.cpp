/*
 * Joins the end of a nearfield row to the rest of the wizard. Two controller members pass on a
 * failed start-offset capture and shut down live locating; the host below them gives GeoRowFinish
 * its way to the files, the loopback ping, the clock fields and the uploads. The upload create is
 * asynchronous in form: the host starts it with a callback, and the result comes back to
 * GeoRowFinish through handleCreateResult. Roll-back and live locating use the same code as the
 * other row hosts, so a row ends the same way from either side.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geo_row_finish.h"

#include "wizard/localization/live_localization.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/upload/session_upload.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/capture_processing/capture_upkeep.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the controller keeps of a nearfield row: the start-offset capture's outcome, the play's
// start, the end of live locating with the row, and what the row's end (GeoRowFinish) reaches
// of the controller. Message thread.

void WebWizardController::failStartOffsetCapture (int code, const juce::String& text)
{
    // The start-offset state is held by sessionTiming, so the failure is handled there and not in
    // the controller.
    sessionTiming->failStartOffsetCapture (code, text);
}

// May be called whether or not locating is running: the state is reset either way, but the page
// hears of it only when something was stopped.
void WebWizardController::endLiveLocatingWithRow()
{
    // Read before the stop and the reset below, which act on the very state it looks at. Either
    // sign is enough: a running controller, or a run still marked active after its controller has
    // stopped or gone.
    const bool locating = (localizationController != nullptr && localizationController->isRunning())
                          || parts->liveLocate->run().liveLocalizationActive;
    if (localizationController != nullptr && localizationController->isRunning())
        localizationController->stop();
    parts->liveLocate->reset();
    // Without this test a row that never located would still send the page a stop notice.
    if (locating)
        pushToJS ("onLocalizationStopped");
}

struct WebWizardController::Parts::GeoRowFinishHostImpl final : GeoRowFinishHost
{
    explicit GeoRowFinishHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    // The Wizard:: prefix is needed: inside the class the plain name finds this member, which
    // hides the free function of the same name and takes other arguments.
    void logDroppedCreate (const juce::String& error, const char* what) override { Wizard::logDroppedCreate (owner.logger, error, what); }
    void rollBackRow() override { owner.parts->geoRowRollback->rollBackRow(); }
    void pushSweepProcessing (const juce::String& reason) override { owner.pushSweepProcessing (reason); }
    juce::File captureFile (int row, int channel, bool shadow) override { return owner.parts->geoRemeasureShadow->captureFile (row, channel, shadow); }
    void deleteReplacedSnapshotFiles() override { owner.parts->geoRemeasureShadow->deleteReplacedSnapshotFiles(); }
    void endLiveLocatingWithRow() override { owner.endLiveLocatingWithRow(); }
    // Also checks that the loopback controller exists, because consumeRowPing uses it without a
    // test of its own.
    bool rowPingArmed() const override { return owner.parts->liveLocate->run().pingArmed && owner.loopbackController != nullptr; }
    // Call only after rowPingArmed has returned true, since the loopback controller is
    // dereferenced at once.
    bool consumeRowPing (double& offsetSamples, double& ncc) override
    {
        auto& loopback = *owner.loopbackController;
        // The order matters: the detection is consumed only when the ping is still armed and its
        // window is complete. A false from either earlier test leaves the detection in place for a
        // later call, and both outputs untouched.
        return loopback.isPingArmed() && loopback.isPingWindowComplete() && loopback.consumeDetection (offsetSamples, ncc);
    }
    void resetTakeAnalysisState() override { owner.parts->captureUpkeep->resetTakeAnalysisState(); }
    void stopTimerIfIdle() override { owner.stopTimerIfIdle(); }
    void switchToMonitoringMode() override
    {
        if (owner.measurementManager != nullptr)
            owner.measurementManager->switchToMonitoringMode();
    }
    double deviceRateHz() const override { return owner.deviceManager.getCurrentSampleRate(); }
    bool twoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    juce::String timingEpochKey() const override { return owner.deviceManager.timingEpochKey(); }
    void appendCaptureClockFields (juce::DynamicObject& object, bool twoStream, const juce::var* records, int count) override
    {
        owner.appendCaptureClockFields (object, twoStream, records, count);
    }
    bool uploadsAvailable() const override { return owner.uploadManager != nullptr; }
    bool uploadSessionActive() const override { return owner.uploadManager != nullptr && owner.uploadManager->hasActiveMeasurement(); }
    void startRowUploadCreate() override
    {
        // The lambda captures nothing and receives the controller as an argument, so it holds no
        // pointer to this host or to the row. The generation is handed on with the result, which
        // lets handleCreateResult tell which create it belongs to.
        owner.launchUploadCreate ([] (WebWizardController& controller, int generation, const juce::String& error, const juce::String& id) {
            controller.parts->geoRowFinish->handleCreateResult (generation, error, id);
        }, "WebWizard: geo - could not start the upload session create");
    }
    void queuePositionsForStreamingUpload() override
    {
        // Goes through the listening positions in their stored order; with none recorded, nothing
        // is queued.
        for (auto& position : owner.listeningCapture->recordedPositions())
            owner.parts->sessionUpload->queuePositionForStreamingUpload (position);
    }
    // Needs an upload manager: there is no null test here, so the caller has to know from
    // uploadsAvailable or uploadSessionActive that one exists.
    void flushHeldDiagCaptures (const juce::String& measurementId) override { owner.uploadManager->flushHeldDiagCaptures (measurementId); }

    // Borrowed, not owned; the members above reach every part through it.
    WebWizardController& owner;
};

std::unique_ptr<GeoRowFinishHost> WebWizardController::Parts::makeGeoRowFinishHost (WebWizardController& owner)
{
    return std::make_unique<GeoRowFinishHostImpl> (owner);
}
} // namespace RezovErizo::Wizard
