#include "wizard/shell/clock_gate_run.h"
#include "wizard/shell/controller_parts.h"

namespace RezovErizo::Wizard
{
// What the clock gate's run reaches of the controller, and the controller's forwards to it for
// the areas that start, stop and show the gate.

struct WebWizardController::Parts::ClockGateHost final : ClockGateRunHost
{
    explicit ClockGateHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, int channel, const juce::String& message) override { owner.log (level, channel, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    int currentPage() const override { return owner.getCurrentPage(); }
    int sessionRateHz() const override { return owner.effectiveSessionRate(); }
    std::vector<double> commonSampleRates (bool& noCommonRate, bool& ratesKnown) override
    {
        return owner.commonSampleRates (noCommonRate, ratesKnown);
    }
    juce::String describePairOpenFailure (const juce::String& text, int onSampleRateCheck, double* switchRateOut,
                                          bool* fixInPanelOut) override
    {
        return owner.describePairOpenFailure (text, onSampleRateCheck, switchRateOut, fixInPanelOut);
    }
    void pushRatePanelDeviceState (const juce::String& state, const juce::String& error) override
    {
        owner.pushRatePanelDeviceState (state, error);
    }
    void pushRatePanelDeviceStateFull (const juce::String& state, const juce::String& message, const juce::String& error,
                                       bool refusal, bool fixInPanel, double switchRateHz) override
    {
        owner.pushRatePanelDeviceStateFull (state, message, error, refusal, fixInPanel, switchRateHz);
    }
    void pushSessionRateState (bool force) override { owner.pushSessionRateState (force); }
    void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                   const juce::var& extra, bool withSides) override
    {
        owner.sendDeviceStateTelemetry (event, phase, detail, extra, withSides);
    }
    void postPairReentry (ClockGateContext context, double rateHz, double secondRateHz) override
    {
        owner.postPairReentry (context, rateHz, secondRateHz);
    }
    void storeDeviceInfoInState (bool deviceOpen) override { owner.storeDeviceInfoInState (deviceOpen); }

    WebWizardController& owner;
};

std::unique_ptr<ClockGateRunHost> WebWizardController::Parts::makeClockGateHost (WebWizardController& owner)
{
    return std::make_unique<ClockGateHost> (owner);
}

void WebWizardController::runClockGate (ClockGateContext context) { parts->clockGate->start (context); }
void WebWizardController::stopClockGateWindow (const char* reason) { parts->clockGate->stopWindow (reason); }
void WebWizardController::refreshClockGateVerdict() { parts->clockGate->refreshVerdict(); }
void WebWizardController::pushClockGateState (const juce::String& state) { parts->clockGate->pushState (state); }
juce::String WebWizardController::clockGateUserMessage (int mode) const { return parts->clockGate->userMessage (mode); }
} // namespace RezovErizo::Wizard
