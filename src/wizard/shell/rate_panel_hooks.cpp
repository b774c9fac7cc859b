/*
 * Gives the rate panel an abstract host through which it reaches the controller, so the panel code
 * needs no knowledge of the controller's parts. Each call is forwarded at once, and the host
 * stores nothing but the controller reference. Answers to the longer operations do not come back
 * as return values: the reacquire gate reports through the two callbacks it is given.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/handshake/desktop_host_gate.h"
#include "wizard/device_selection/lost_device_reopen.h"

#include "wizard/device_selection/rate_panel.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the rate panel reaches of the controller. Message thread.

struct WebWizardController::Parts::RatePanelHostImpl final : RatePanelHost
{
    explicit RatePanelHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    int currentPage() const override { return owner.getCurrentPage(); }
    int sessionRateHz() const override { return owner.effectiveSessionRate(); }
    void refreshDeviceRateSnapshot() override { owner.parts->sessionRate->refreshDeviceRateSnapshot(); }
    bool deviceOffSessionRate() const override { return owner.parts->sessionRate->deviceOffSessionRate(); }
    // Both callbacks are moved into the gate, which may call them after this method has returned,
    // so whatever they capture must stay valid or be checked when they run.
    void beginReacquireGate (std::function<void()> proceed, std::function<void (const juce::String&)> refused) override
    {
        owner.parts->desktopHostGate->begin (VasqGateSurface::ratePanelReacquire, std::move (proceed), std::move (refused));
    }
    // The false passed here is the same as in reopenRefusalText, so the rules and the text that
    // explains their refusal are worked out for the same kind of request.
    DeviceReopenRules::Resolution resolveReopenRules() override { return owner.parts->lostDeviceReopen->resolveRules (false); }
    void followRelistedNames (const DeviceReopenRules::Resolution& resolution, const char* title) override
    {
        owner.parts->lostDeviceReopen->followRelistedNames (resolution, title);
    }
    juce::String reopenRefusalText (const DeviceReopenRules::Resolution& resolution) const override
    {
        return owner.parts->lostDeviceReopen->refusalText (resolution, false);
    }
    // The latch value has to be read by the caller before the device is opened, since this call
    // comes after the open and can no longer tell what it was.
    bool acceptReboundOpen (const DeviceReopenRules::Resolution& resolution, const char* title, bool lossLatchBefore) override
    {
        return owner.parts->lostDeviceReopen->acceptReboundOpen (resolution, title, lossLatchBefore);
    }
    // The two out pointers are passed through as they are; their targets only need to live until
    // the call returns.
    juce::String describePairOpenFailure (const juce::String& text, int onSampleRateCheck, double* switchRateOut,
                                          bool* fixInPanelOut) override
    {
        return owner.describePairOpenFailure (text, onSampleRateCheck, switchRateOut, fixInPanelOut);
    }
    // Fixes the context to SampleRateCheck, as runClockCheck does, so the panel cannot start
    // either under another context.
    void postPairReentry (double rateHz) override { owner.postPairReentry (ClockGateContext::SampleRateCheck, rateHz, 0.0); }
    void runClockCheck() override { owner.parts->clockGate->start (ClockGateContext::SampleRateCheck); }
    void reopenLostDevice() override { owner.parts->lostDeviceReopen->attempt (true, nullptr); }
    void relatchChannelCounts() override { owner.deviceSelection->relatchChannelCountsFromDevice(); }
    void pushSampleRateInfo (bool force) override { owner.parts->sessionRate->pushSampleRateInfo (force); }
    void pushSessionRateState (bool force) override { owner.parts->sessionRate->pushSessionRateState (force); }
    void showAlert (const juce::String& title, const juce::String& message) override { owner.showWizardAlert (title, message); }

    // Not owned: the controller has to live longer than this host.
    WebWizardController& owner;
};

// The concrete type stays private to this source file, and the caller owns the returned host.
std::unique_ptr<RatePanelHost> WebWizardController::Parts::makeRatePanelHost (WebWizardController& owner)
{
    return std::make_unique<RatePanelHostImpl> (owner);
}

} // namespace RezovErizo::Wizard
