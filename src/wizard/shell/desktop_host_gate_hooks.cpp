/*
 * Lets the desktop host gate act on the controller through a narrow interface, with each call
 * forwarded to the controller or one of its parts. The implementation is defined only here, so
 * other code gets it from the factory as the interface type.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/handshake/desktop_host_gate.h"
#include "wizard/device_selection/lost_device_reopen.h"
#include "wizard/clock/clock_gate_run.h"

namespace RezovErizo::Wizard
{
// What the desktop host's hold request and the gate before every open reach of the controller.
// Message thread.

struct WebWizardController::Parts::DesktopHostGateHostImpl final : DesktopHostGateHost
{
    // Keeps a plain reference, so the controller must outlive this object.
    explicit DesktopHostGateHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    VasqHandshakeSession& handshakeSession() override { return owner.sessionParts.handshakeSession(); }
    // The part is looked up at call time, so the clock gate has to exist when this is called, not
    // when the host is built.
    void stopClockGateWindow (const char* reason) override { owner.parts->clockGate->stopWindow (reason); }
    void endLostDeviceReopenUnopened (const juce::String& reason) override { owner.parts->lostDeviceReopen->endUnopened (reason); }

    WebWizardController& owner;
};

std::unique_ptr<DesktopHostGateHost> WebWizardController::Parts::makeDesktopHostGateHost (WebWizardController& owner)
{
    return std::make_unique<DesktopHostGateHostImpl> (owner);
}
} // namespace RezovErizo::Wizard
