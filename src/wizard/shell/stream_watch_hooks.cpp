/*
 * Passes the stream watch's questions and commands on to the controller and its parts. The adapter
 * keeps a reference to the controller and no state of its own, so an answer reflects the
 * controller at the moment of the call. Most calls go straight through, while the capture query
 * and the loopback settling add a decision of their own.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/device_selection/lost_device_reopen.h"
#include "wizard/geometry_rows/geo_row_capture.h"

#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/device_selection/device_state_telemetry.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/clock/loopback_engine_setup.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the stream watch reaches of the controller, and the start count of the master stream.
// Message thread.

struct WebWizardController::Parts::StreamWatchHostImpl final : StreamWatchHost
{
    explicit StreamWatchHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    int currentPage() const override { return owner.getCurrentPage(); }
    int sessionRateHz() const override { return owner.effectiveSessionRate(); }
    Capture captureInFlight() const override
    {
        // A listening position is being recorded from index 0 upward, so a negative index means
        // none. The geometry row has its own flag, and the order of the two values must follow the
        // members of Capture.
        return { owner.capture.recordingPositionIndex >= 0, owner.geoCapture.geoRowInProgress };
    }
    bool liveLocateRunning() const override
    {
        // The null test comes first, so a localization that was never created counts as not
        // running.
        return owner.localizationController != nullptr && owner.localizationController->isRunning();
    }
    void abortCaptureInFlight (const char* reason) override { owner.parts->geoRowRollback->abortCaptureInFlight (reason); }
    void stopLocalizationForDeviceReopen() override { owner.stopLocalizationForDeviceReopen(); }
    void settleLoopbackForNewStream() override
    {
        if (owner.loopbackController == nullptr)
            return;
        // An armed recovery still needs the start and stop markers, so it must run before they are
        // cleared below.
        if (owner.timing.loopbackRecoveryArmed)
            owner.parts->loopbackEngine->runStopRecovery (true);
        owner.loopbackController->clearStartStopMarkers();
    }
    void forgetReopenRefusals() override { owner.parts->lostDeviceReopen->forgetLoggedRefusals(); }
    void refreshClockGateVerdict() override { owner.parts->clockGate->refreshVerdict(); }
    bool releasedForRatePanel() const override { return owner.device.releasedForRatePanel; }
    void takeDeviceRateSnapshot() override { owner.takeDeviceRateSnapshot(); }
    void pushSessionRateState (bool force) override { owner.parts->sessionRate->pushSessionRateState (force); }
    void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                   const juce::var& extra, bool withSides) override
    {
        owner.parts->deviceTelemetry->send (event, phase, detail, extra, withSides);
    }
    juce::var powerEventsDiag() const override { return owner.parts->lossReports->powerEventsDiag(); }
    juce::var timerGapDiag() const override { return owner.parts->lossReports->timerGapDiag(); }
    void stopTimerIfIdle() override { owner.stopTimerIfIdle(); }

    WebWizardController& owner;
};

// The caller owns the host, but the host merely borrows the controller and must not be called
// after the controller is gone.
std::unique_ptr<StreamWatchHost> WebWizardController::Parts::makeStreamWatchHost (WebWizardController& owner)
{
    return std::make_unique<StreamWatchHostImpl> (owner);
}

// Works from the devices passed in and no controller state, so it gives the count that the watch
// itself computes.
int WebWizardController::currentStreamStartCount (WizardAudioDeviceManager& devices)
{
    return StreamWatch::startCount (devices);
}

} // namespace RezovErizo::Wizard
