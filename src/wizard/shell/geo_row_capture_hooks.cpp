/*
 * Gives the nearfield row's capture a narrow interface to the controller: calls on the host are
 * forwarded to the controller, its parts or the measurement engine, and a few add a guard or a
 * fixed order of steps. The capture object works through the host made by makeGeoRowCaptureHost.
 * In the other direction, handleMeasurementError passes engine errors to that capture object while
 * a row is in progress, and otherwise stops the listening position.
 */
#include "wizard/shell/controller_parts.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/dsp/fourth_order_high_pass.h"
#include "wizard/capture_flow/capture_guards.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geo_row_finish.h"
#include "wizard/geometry_rows/geo_row_take_commit.h"
#include "wizard/capture_processing/capture_upkeep.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the nearfield row's capture reaches of the controller, with the play recording's band
// high-pass, and the capture engine's error as the controller dispatches it. Message thread.

struct WebWizardController::GeoRowCaptureHostImpl final : GeoRowCaptureHost
{
    explicit GeoRowCaptureHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushToPage (const juce::String& event) override { owner.pushToJS (event); }
    float headroomGain() const override { return owner.capture.headroomGain; }
    bool multiTakeSession() const override { return owner.capture.multiTakeSessionMode; }
    bool twoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    // Check this before the calls that configure or start the engine or filter its recording: they
    // use the measurement manager without testing it.
    bool engineAvailable() const override { return owner.measurementManager != nullptr; }
    // Hands out a pointer to the engine's own buffer, not a copy, so later filtering of the
    // recording shows through it. Null when there is no engine.
    const juce::AudioBuffer<float>* engineRecording() const override
    {
        return owner.measurementManager != nullptr ? &owner.measurementManager->getProcessor().getRecording() : nullptr;
    }
    double deviceRateHz() const override { return owner.deviceManager.getCurrentSampleRate(); }
    void setDecisionHighPass (double cornerHz) override { owner.measurementManager->getProcessor().setDecisionHighPassCutoff (cornerHz); }
    void allowLongBaseline() override { owner.measurementManager->getProcessor().setLongBaselineAllowed (true); }
    // passNeeded is filled in only on a refusal; otherwise it keeps its default, so read refused
    // first.
    ClockGateRefusal refuseIfClockGateMissing() override
    {
        ClockGateRefusal refusal;
        refusal.refused = owner.parts->captureGuards->refuseIfClockGateMissing ("geo capture start");
        if (refusal.refused)
            refusal.passNeeded = owner.parts->sessionRate->clockGatePassMissing();
        return refusal;
    }
    void routeLoopbackThroughPair() override
    {
        // The map gets its device manager before the loopback controller receives the map. It is a
        // member of the controller, so the pointer passes no ownership.
        owner.loopbackPairMap.deviceManager = &owner.deviceManager;
        if (owner.loopbackController != nullptr)
            owner.loopbackController->setOutToIn (&owner.loopbackPairMap);
    }
    bool startPlayCapture (int channel, const GeoSweepSpec& plan, int takes, float gain) override
    {
        return owner.measurementManager->startGeoChannelMeasurement (channel, plan, takes, gain);
    }
    void beginTakeSet() override { owner.parts->geoRowTakeCommit->beginTakeSet(); }
    // Filters the engine's buffers in place, so a second call on the same recording would filter
    // it twice.
    void applyRecordingBandHighPass (double cornerHz) override
    {
        auto& engine = owner.measurementManager->getProcessor();
        const double fs = engine.getSampleRate();
        // The corner must lie strictly between 0 and half the engine's sample rate: at 48000 Hz,
        // 100 passes and 24000 leaves the recording untouched. Written as a negated test, it also
        // rejects NaN.
        if (! (fs > 0.0 && cornerHz > 0.0 && cornerHz < fs / 2.0))
            return;
        // Channels are filtered one by one over their full length; an empty buffer passes through
        // without work.
        const auto filter = [cornerHz, fs] (juce::AudioBuffer<float>& buffer) {
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                highPassFourthOrder (buffer.getWritePointer (ch), (std::size_t) buffer.getNumSamples(), cornerHz, fs);
        };
        filter (engine.editRecording());
        const auto& raw = engine.getRawCapture();
        // A cut recording has a separate raw capture, which gets the same filter so that the two
        // stay comparable. It is opened for editing only when it holds samples.
        if (engine.wasCut() && raw.getNumChannels() > 0 && raw.getNumSamples() > 0)
            filter (engine.editRawCapture());
        if (owner.logger != nullptr)
            owner.log (WizardDebugLogger::info, "Recording band HPF applied at " + juce::String (cornerHz) + " Hz");
    }
    void commitMultiTakeCapture (int channel) override { owner.parts->geoRowTakeCommit->processCapture (channel); }
    // The save is asynchronous, so work that depends on it belongs in done, not after this call.
    void saveRecording (int channel, std::function<void()> done) override
    {
        owner.parts->geoRowTakeCommit->saveRecordingAsync (channel, std::move (done));
    }
    void resetTakeAnalysisState() override { owner.parts->captureUpkeep->resetTakeAnalysisState(); }
    void finishRow() override { owner.parts->geoRowFinish->finishRow(); }
    void rollBackRow() override { owner.parts->geoRowRollback->rollBackRow(); }
    void pushSweepProcessing (const juce::String& reason) override { owner.pushSweepProcessing (reason); }
    void archiveGeoRecords (int disposition) override { owner.diagnostics->archiveGeoRecords (disposition); }
    void armInputSilenceWatch() override
    {
        // Repeated calls leave a watch that is already armed as it is, instead of arming it again.
        if (! owner.recovery.silenceWatchArmed)
            owner.armInputSilenceWatch();
    }
    void disarmInputSilenceWatch() override { owner.disarmInputSilenceWatch(); }
    void startPoll (int periodMs) override { owner.startTimer (periodMs); }

    // Held by reference, so the controller must outlive the host.
    WebWizardController& owner;
};

// The caller owns the returned host.
std::unique_ptr<GeoRowCaptureHost> WebWizardController::makeGeoRowCaptureHost()
{
    return std::make_unique<GeoRowCaptureHostImpl> (*this);
}

// Logs the error first, then lets exactly one side deal with it: the row's capture or the
// listening position.
void WebWizardController::handleMeasurementError (const juce::String& message)
{
    log (WizardDebugLogger::error, juce::String::fromUTF8 ("WebWizard: measurement error \xe2\x80\x94 ") + message);
    // While a row runs, its handler alone decides about clipping too; the early return keeps the
    // page from getting a second clipping notice from below.
    if (geoCapture.geoRowInProgress)
    {
        geoRowCapture->handleEngineError (message);
        return;
    }
    // Also when no position runs: whatever the engine was doing is stopped.
    listeningCapture->stopPosition();
    if (message.contains ("clipping"))
        pushToJS ("onClippingDetected");
}
} // namespace RezovErizo::Wizard
