/*
 * Gives the clock gate's run its access to the controller through one adapter. Calls go straight
 * through with no state or decisions kept here: logging, page events and rate queries go to the
 * controller, while panel, telemetry and session-rate pushes go to the collaborators in its parts.
 * Those parts are looked up at call time, so they must exist before the run makes such a call.
 */
#include "wizard/clock/clock_gate_run.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/device_state_telemetry.h"
#include "wizard/device_selection/rate_panel.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the clock gate's run reaches of the controller.

struct WebWizardController::Parts::ClockGateHost final : ClockGateRunHost
{
    explicit ClockGateHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, int channel, const juce::String& message) override { owner.log (level, channel, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    int currentPage() const override { return owner.getCurrentPage(); }
    // The same effective rate that the capture guards' host reports, so the gate and the guards
    // judge one session rate.
    int sessionRateHz() const override { return owner.effectiveSessionRate(); }
    // The two flags are outputs filled by the controller's function, to be read together with the
    // returned list.
    std::vector<double> commonSampleRates (bool& noCommonRate, bool& ratesKnown) override
    {
        return owner.commonSampleRates (noCommonRate, ratesKnown);
    }
    // Both output pointers are passed on unchanged and never dereferenced here.
    juce::String describePairOpenFailure (const juce::String& text, int onSampleRateCheck, double* switchRateOut,
                                          bool* fixInPanelOut) override
    {
        return owner.describePairOpenFailure (text, onSampleRateCheck, switchRateOut, fixInPanelOut);
    }
    void pushRatePanelDeviceState (const juce::String& state, const juce::String& error) override
    {
        owner.parts->ratePanel->pushDeviceState (state, error);
    }
    void pushRatePanelDeviceStateFull (const juce::String& state, const juce::String& message, const juce::String& error,
                                       bool refusal, bool fixInPanel, double switchRateHz) override
    {
        owner.parts->ratePanel->pushDeviceStateFull (state, message, error, refusal, fixInPanel, switchRateHz);
    }
    void pushSessionRateState (bool force) override { owner.parts->sessionRate->pushSessionRateState (force); }
    void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                   const juce::var& extra, bool withSides) override
    {
        owner.parts->deviceTelemetry->send (event, phase, detail, extra, withSides);
    }
    void postPairReentry (ClockGateContext context, double rateHz, double secondRateHz) override
    {
        owner.postPairReentry (context, rateHz, secondRateHz);
    }
    void storeDeviceInfoInState (bool deviceOpen) override { owner.deviceSelection->storeDeviceInfoInState (deviceOpen); }

    // Not owned: the controller must outlive this host, which holds as long as the host stays
    // among the controller's parts.
    WebWizardController& owner;
};

std::unique_ptr<ClockGateRunHost> WebWizardController::Parts::makeClockGateHost (WebWizardController& owner)
{
    return std::make_unique<ClockGateHost> (owner);
}

} // namespace RezovErizo::Wizard
