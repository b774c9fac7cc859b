/*
 * Forwards the loopback engine set-up's logging, engine lookup and poll control to the controller,
 * holding only a reference that the controller must outlive. The engine pointer is read afresh on
 * each call and may be null.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/clock/loopback_engine_setup.h"

namespace RezovErizo::Wizard
{
// What the loopback engine's set-up reaches of the controller. Message thread.

struct WebWizardController::Parts::LoopbackEngineHostImpl final : LoopbackEngineHost
{
    explicit LoopbackEngineHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    LoopbackController* loopback() const override { return owner.loopbackController.get(); }
    // The poll timer is the controller's and shared, which is why the set-up can ask for a stop
    // only if idle.
    void startPoll() override { owner.startTimer (pollIntervalMs); }
    void stopTimerIfIdle() override { owner.stopTimerIfIdle(); }

    WebWizardController& owner;
};

std::unique_ptr<LoopbackEngineHost> WebWizardController::Parts::makeLoopbackEngineHost (WebWizardController& owner)
{
    return std::make_unique<LoopbackEngineHostImpl> (owner);
}

} // namespace RezovErizo::Wizard
