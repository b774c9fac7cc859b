#include "wizard/shell/controller_parts.h"
#include "wizard/shell/lost_device_reopen.h"

#include "wizard/shell/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the session rate's state and information reach of the controller, and the controller's
// forwards to them for the areas that push the state, read the device rates or ask about the pair.
// Message thread.

namespace
{
constexpr int ratePollPeriodMs = 33;
}

struct WebWizardController::Parts::SessionRateHost final : SessionRateInfoHost
{
    explicit SessionRateHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    int currentPage() const override { return owner.getCurrentPage(); }
    int sessionRateHz() const override { return owner.effectiveSessionRate(); }
    bool reopenNeedsUser() const override { return owner.parts->lostDeviceReopen->needsUser(); }
    bool readTimingReference (double& value, juce::String& mode) const override
    {
        return owner.readTimingReference (value, mode);
    }
    bool canMeasureStartOffset() const override { return owner.canMeasureStartOffset (nullptr); }
    juce::var leftTimingReferenceState() const override
    {
        juce::var state;
        owner.buildLeftTimingRefState (state);
        return state;
    }
    void pushClockGateState (const juce::String& state) override { owner.pushClockGateState (state); }
    void pushRatePanelDeviceState (const juce::String& state, const juce::String& error) override
    {
        owner.pushRatePanelDeviceState (state, error);
    }
    std::vector<double> commonSampleRates (bool& noCommonRate, bool& ratesKnown) override
    {
        return owner.commonSampleRates (noCommonRate, ratesKnown);
    }
    void keepRatePollRunning() override
    {
        if (! owner.isTimerRunning())
            owner.startTimer (ratePollPeriodMs);
    }

    WebWizardController& owner;
};

std::unique_ptr<SessionRateInfoHost> WebWizardController::Parts::makeSessionRateHost (WebWizardController& owner)
{
    return std::make_unique<SessionRateHost> (owner);
}

void WebWizardController::pushSessionRateState (bool force) { parts->sessionRate->pushSessionRateState (force); }
void WebWizardController::pushSampleRateInfo (bool force) { parts->sessionRate->pushSampleRateInfo (force); }
void WebWizardController::refreshDeviceRateSnapshot() { parts->sessionRate->refreshDeviceRateSnapshot(); }
void WebWizardController::readPairStreamRates (double& inputHz, double& outputHz) const
{
    parts->sessionRate->readPairStreamRates (inputHz, outputHz);
}
bool WebWizardController::isDeviceOffSessionRate() const { return parts->sessionRate->deviceOffSessionRate(); }
bool WebWizardController::deviceUsableIndication() const { return parts->sessionRate->deviceUsableIndication(); }
bool WebWizardController::clockGatePassMissing() const { return parts->sessionRate->clockGatePassMissing(); }
bool WebWizardController::isTwoDevicePair() const { return parts->sessionRate->isTwoDevicePair(); }
} // namespace RezovErizo::Wizard
