#include "wizard/shell/controller_parts.h"

#include "wizard/shell/loopback_engine_setup.h"

namespace RezovErizo::Wizard
{
// What the loopback engine's set-up reaches of the controller, and the controller's forwards to
// it for the capture flow and the timing reference's page functions. Message thread.

struct WebWizardController::Parts::LoopbackEngineHostImpl final : LoopbackEngineHost
{
    explicit LoopbackEngineHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    LoopbackController* loopback() const override { return owner.loopbackController.get(); }
    void startPoll() override { owner.startTimer (pollIntervalMs); }
    void stopTimerIfIdle() override { owner.stopTimerIfIdle(); }

    WebWizardController& owner;
};

std::unique_ptr<LoopbackEngineHost> WebWizardController::Parts::makeLoopbackEngineHost (WebWizardController& owner)
{
    return std::make_unique<LoopbackEngineHostImpl> (owner);
}

void WebWizardController::attachLoopbackController() { parts->loopbackEngine->attach(); }

void WebWizardController::syncLoopbackEngineRate() { parts->loopbackEngine->syncRate(); }
} // namespace RezovErizo::Wizard
