/*
 * Gives the device selection its view of the controller through one host adapter. Queries read the
 * controller, its session parts or its resume context at the time of the call, and commands are
 * passed on to the part that does the work. The adapter holds a reference to the controller and no
 * state, so the controller must outlive it.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/handshake/desktop_host_gate.h"

#include "wizard/handshake/vasq_handshake_session.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/device_selection/device_state_telemetry.h"

namespace RezovErizo::Wizard
{
// What the device selection reaches of the controller. Message thread.

struct WebWizardController::SelectionHost final : DeviceSelectionHost
{
    explicit SelectionHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    int currentPage() const override { return owner.getCurrentPage(); }
    int sessionRateHz() const override { return owner.effectiveSessionRate(); }
    bool desktopHostHoldPending() const override
    {
        // True only in the pending state; a hold that was granted or refused gives false.
        return owner.sessionParts.handshakeSession().holdState == VasqHandshakeSession::HoldState::pending;
    }
    void beginSelectionGate (std::function<void()> proceed, std::function<void (const juce::String&)> refused) override
    {
        // The gate is entered for the deviceSelection surface. Both callbacks are moved into it,
        // so the caller must not use them afterwards, and since they may run later they must not
        // rely on the caller's locals.
        owner.parts->desktopHostGate->begin (VasqGateSurface::deviceSelection, std::move (proceed), std::move (refused));
    }
    // An empty mode means a fresh measurement; any other text is a resume or a fork.
    bool resumeOrForkActive() const override { return owner.parts->resumeFlow->context().mode.isNotEmpty(); }
    void resetSpeakerGroups() override { owner.resetSpeakerGroups(); }
    void pushClockGateState (const juce::String& state) override { owner.parts->clockGate->pushState (state); }
    void setClockGateWantedRate (double rateHz) override { owner.parts->clockGate->setWantedRate (rateHz); }
    void runClockGateHolding (const juce::var& splitResult) override { owner.parts->clockGate->startHoldingSelection (splitResult); }
    // The context is fixed to DeviceSelection and the last rate to 0.0; the caller chooses only
    // the rate of the re-entry.
    void postPairReentry (double rateHz) override { owner.postPairReentry (ClockGateContext::DeviceSelection, rateHz, 0.0); }
    std::vector<double> commonSampleRates (bool& noCommonRate, bool& ratesKnown) override
    {
        return owner.commonSampleRates (noCommonRate, ratesKnown);
    }
    juce::String describePairOpenFailure (const juce::String& text, int onSampleRateCheck, double* switchRateOut,
                                          bool* fixInPanelOut) override
    {
        return owner.describePairOpenFailure (text, onSampleRateCheck, switchRateOut, fixInPanelOut);
    }
    void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                   const juce::var& extra, bool withSides) override
    {
        owner.parts->deviceTelemetry->send (event, phase, detail, extra, withSides);
    }

    WebWizardController& owner;
};

std::unique_ptr<DeviceSelectionHost> WebWizardController::makeSelectionHost()
{
    return std::make_unique<SelectionHost> (*this);
}

} // namespace RezovErizo::Wizard
