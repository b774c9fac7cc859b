#include "wizard/shell/web_wizard_controller.h"

#include "wizard/shell/timing_references.h"

namespace RezovErizo::Wizard
{
// What the timing reference's page functions reach of the controller. Message thread.

struct WebWizardController::TimingReferencesHostImpl final : TimingReferencesHost
{
    explicit TimingReferencesHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    LoopbackController* loopback() const override { return owner.loopbackController.get(); }
    bool hasSessionCaptures() const override { return owner.hasSessionCaptures(); }
    bool isTwoDevicePair() const override { return owner.isTwoDevicePair(); }
    void pushSessionRateState (bool force) override { owner.pushSessionRateState (force); }
    void stopTimerIfIdle() override { owner.stopTimerIfIdle(); }

    WebWizardController& owner;
};

std::unique_ptr<TimingReferencesHost> WebWizardController::makeTimingReferencesHost()
{
    return std::make_unique<TimingReferencesHostImpl> (*this);
}

bool WebWizardController::hasSessionCaptures() const
{
    return capture.recordedPositionCount > 0 || capture.recordedGeoCaptureCount > 0;
}
} // namespace RezovErizo::Wizard
