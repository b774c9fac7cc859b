/*
 * Connects the telemetry, loss report and user action objects to the controller through three host
 * adapters. Each adapter holds a plain reference to the controller and keeps no state of its own,
 * so an answer reflects the controller at the moment of the call. Calls go on to the controller
 * itself or to one of its parts, and the factories hand each adapter out behind its interface. The
 * controller must outlive the adapters.
 */
#include "wizard/clock/clock_gate_run.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/device_selection/lost_device_reopen.h"
#include "wizard/geometry_rows/geo_row_capture.h"

#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/device_state_telemetry.h"
#include "wizard/device_selection/device_user_actions.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/clock/session_timing.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/device_selection/rate_panel.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the device reports reach of the controller. Message thread.

struct WebWizardController::Parts::TelemetryHost final : DeviceStateTelemetryHost
{
    explicit TelemetryHost (WebWizardController& controller) : owner (controller) {}

    int currentPage() const override { return owner.getCurrentPage(); }
    juce::String measurementId() const override
    {
        // The upload manager may not exist yet; the measurement id is then an empty string.
        return owner.uploadManager != nullptr ? owner.uploadManager->getMeasurementId() : juce::String();
    }
    Activity activity() const override
    {
        const auto& capture = owner.capture;
        Activity a;
        // A negative channel index means that no channel is being listened to; index 0 is a valid
        // channel and counts as listening.
        a.listening = capture.listeningChannelIndex >= 0;
        a.geoRowInFlight = owner.geoCapture.geoRowInProgress;
        a.positions = capture.recordedPositionCount;
        a.geoRecordings = capture.recordedGeoCaptureCount;
        // Tested for null first, so a controller without localization reports false.
        a.liveLocateRunning = owner.localizationController != nullptr && owner.localizationController->isRunning();
        return a;
    }
    int sessionRateHz() const override { return owner.effectiveSessionRate(); }
    // The mode is empty when neither a resume nor a fork is active.
    juce::String resumeMode() const override { return owner.parts->resumeFlow->context().mode; }

    WebWizardController& owner;
};

std::unique_ptr<DeviceStateTelemetryHost> WebWizardController::Parts::makeTelemetryHost (WebWizardController& owner)
{
    return std::make_unique<TelemetryHost> (owner);
}

struct WebWizardController::Parts::LossReportsHost final : DeviceLossReportsHost
{
    explicit LossReportsHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    int currentPage() const override { return owner.getCurrentPage(); }
    bool isTwoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    void pushSessionRateState (bool force) override { owner.parts->sessionRate->pushSessionRateState (force); }
    void recoverFromDeviceLoss (int lossGeneration) override { owner.recoverFromDeviceLoss (lossGeneration); }
    // Asks whether a silent reopen would be allowed while the device is still open. The resolution
    // is therefore built with true, where the loss handler, which runs after the stream died,
    // builds it with false.
    bool silentRestartAllowedBeforeClose() override
    {
        const auto resolution = owner.parts->lostDeviceReopen->buildResolution (true);
        // The first argument, false, marks the request as silent and not made by the user; the
        // resolution only has to live until this call returns.
        return owner.parts->lostDeviceReopen->silentReopenAllowed (false, resolution.get());
    }
    StreamStart streamStart() const override
    {
        // Two measures of the same stream start, one from the continuous clock and one from the
        // awake clock, in milliseconds.
        return { owner.parts->streamWatch->streamStartContinuousMs(), owner.parts->streamWatch->streamStartAwakeMs() };
    }
    bool sleptDuringStream() const override { return owner.parts->streamWatch->sleptDuringStream(); }

    WebWizardController& owner;
};

std::unique_ptr<DeviceLossReportsHost> WebWizardController::Parts::makeLossReportsHost (WebWizardController& owner)
{
    return std::make_unique<LossReportsHost> (owner);
}

struct WebWizardController::Parts::UserActionsHost final : DeviceUserActionsHost
{
    explicit UserActionsHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    int currentPage() const override { return owner.getCurrentPage(); }
    bool isTwoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    int sessionRateHz() const override { return owner.effectiveSessionRate(); }
    void abortCaptureInFlight (const char* reason) override { owner.parts->geoRowRollback->abortCaptureInFlight (reason); }
    bool lostDeviceReopenPending() const override { return owner.parts->lostDeviceReopen->pending(); }
    // The caller shares ownership of the result and passes it back as a raw pointer to
    // reopenRefusalBeforeClose and attemptUserReopen, so it has to keep the shared pointer until
    // those calls are done. Building it once lets the refusal check and the attempt work from the
    // same facts.
    std::shared_ptr<const Resolution> reopenResolutionBeforeClose() override { return owner.parts->lostDeviceReopen->buildResolution (true); }
    juce::String reopenRefusalBeforeClose (const Resolution* resolution) const override
    {
        return owner.parts->lostDeviceReopen->refusalBeforeClose (resolution);
    }
    // True marks a reopen the user asked for; the loss handler calls the same attempt with false.
    void attemptUserReopen (const Resolution* resolution) override { owner.parts->lostDeviceReopen->attempt (true, resolution); }
    void takeDeviceRateSnapshot() override { owner.takeDeviceRateSnapshot(); }
    void pushSessionRateState (bool force) override { owner.parts->sessionRate->pushSessionRateState (force); }
    void restartClockCheck (const char* reason) override
    {
        owner.parts->clockGate->restartCheck (reason);
    }
    bool releaseDeviceForPanel() override { return owner.parts->ratePanel->releaseDevice(); }
    // Passes false and two zero rates, so this path asks for no particular rate when the device is
    // taken back.
    void reacquireDeviceAfterPanel() override { owner.parts->ratePanel->reacquire (false, 0.0, 0.0); }
    void showAlert (const juce::String& title, const juce::String& message) override { owner.showWizardAlert (title, message); }

    WebWizardController& owner;
};

std::unique_ptr<DeviceUserActionsHost> WebWizardController::Parts::makeUserActionsHost (WebWizardController& owner)
{
    return std::make_unique<UserActionsHost> (owner);
}

} // namespace RezovErizo::Wizard
