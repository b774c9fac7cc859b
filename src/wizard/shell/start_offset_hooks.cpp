/*
 * Adapts the web wizard controller to the StartOffsetHost interface, so the measurement can work
 * without knowing how the controller is divided up. Most methods forward a single call, and the
 * queries read the controller's current state at each call, since the adapter caches nothing.
 * Stopping live localization and marking a row as in progress combine several steps.
 * makeStartOffsetHost gives the caller ownership of the adapter, but not of the controller behind
 * it.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geo_row_rollback.h"

#include "wizard/device_selection/device_recovery.h"
#include "wizard/localization/live_localization.h"
#include "wizard/clock/start_offset_measurement.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/clock/timing_references.h"
#include "wizard/capture_flow/capture_guards.h"
#include "wizard/device_selection/stream_watch.h"

namespace RezovErizo::Wizard
{
// What the start-offset measurement reaches of the controller. Message thread.

struct WebWizardController::Parts::StartOffsetHostImpl final : StartOffsetHost
{
    explicit StartOffsetHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushToPage (const juce::String& event) override { owner.pushToJS (event); }
    void finishGeoTestSweep (const juce::String& reason) override { owner.parts->streamWatch->finishTestSweep (reason, true, true); }
    // Either a nearfield row or a listening channel counts as a measurement. Channel 0 is a valid
    // listening channel; a negative index means none.
    bool measurementInProgress() const override
    {
        return owner.geoCapture.geoRowInProgress || owner.capture.listeningChannelIndex >= 0;
    }
    bool multiTakeSession() const override { return owner.capture.multiTakeSessionMode; }
    bool leftNearfieldTimingRefInUse() const override { return owner.parts->captureGuards->leftNearfieldTimingRefInUse(); }
    int leftChannelCandidate() const override { return owner.parts->timingReferences->leftChannelCandidate(); }
    bool isEnabledSpeaker (int channel) const override { return owner.parts->timingReferences->isEnabledSpeaker (channel); }
    bool releaseLiveLocate() override
    {
        auto& live = owner.parts->liveLocate->run();
        // Taken before the reset and the assignment below, which clears liveLocalizationActive;
        // read afterwards, the answer could no longer tell whether anything had been running.
        const bool wasRunning = live.liveLocalizationActive || live.markerTrackingEnabled;
        if (owner.loopbackController != nullptr)
            owner.loopbackController->cancelPing();
        owner.parts->liveLocate->reset();
        live.liveLocalizationActive = false;
        return wasRunning;
    }
    // True only when this call stopped a running controller. With no controller, or an idle one,
    // nothing is stopped and the answer is false.
    bool stopLocalizationController() override
    {
        auto* localization = owner.localizationController.get();
        if (localization == nullptr || ! localization->isRunning())
            return false;
        localization->stop();
        return true;
    }
    bool measurementSessionAvailable() const override { return owner.measurementManager != nullptr; }
    // Needs a measurement manager: the caller asks measurementSessionAvailable() first, because
    // the pointer is used here without a test.
    void setMeasurementInputChannel (int channel) override { owner.measurementManager->setInputChannel (channel); }
    void snapshotTimingReferenceForRow() override { owner.parts->geoRowRollback->snapshotTimingReferenceForRow(); }
    void markGeoRowInProgress() override
    {
        owner.geoRowCapture->markRowInProgress();
        owner.deviceRecovery->clearNoMicSignal();
    }
    void latchSessionRateAtFirstCapture() override { owner.parts->captureGuards->latchSessionRateAtFirstCapture(); }
    void loadGeoRowPlays (const StartOffsetRow& row) override
    {
        owner.geoRowCapture->loadStartOffsetPlays (row);
    }

    // Not owned. The controller has to outlive this host, as each method goes through the
    // reference.
    WebWizardController& owner;
};

std::unique_ptr<StartOffsetHost> WebWizardController::Parts::makeStartOffsetHost (WebWizardController& owner)
{
    return std::make_unique<StartOffsetHostImpl> (owner);
}

} // namespace RezovErizo::Wizard
