/*
 * Gives the lost-device reopen and its rules a host that forwards to the controller, its session
 * rate, its rate panel and its device selection. Reads such as the page and the session rate are
 * taken live on each call, so a value fetched before a wait may differ from one fetched after it.
 * Nothing is cached, and the host must not outlive the controller it refers to.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/device_selection/lost_device_reopen.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/rate_panel.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the lost-device reopen and its reopen rules reach of the controller. Message thread.

struct WebWizardController::Parts::LostDeviceReopenHostImpl final : LostDeviceReopenHost
{
    explicit LostDeviceReopenHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    int currentPage() const override { return owner.getCurrentPage(); }
    // The rate passes through as an int, in whole hertz.
    int sessionRateHz() const override { return owner.effectiveSessionRate(); }
    bool isTwoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    // The force flag is the caller's choice here, as it is for the sample rate info below.
    void pushSessionRateState (bool force) override { owner.parts->sessionRate->pushSessionRateState (force); }
    void pushSampleRateInfo (bool force) override { owner.parts->sessionRate->pushSampleRateInfo (force); }
    void pushRatePanelDeviceState (const juce::String& state, const juce::String& error) override
    {
        owner.parts->ratePanel->pushDeviceState (state, error);
    }
    // The longer form adds a message, the refusal and fix-in-panel flags and a switch rate. The
    // argument order must match the panel's, since swapped strings or flags would still compile.
    void pushRatePanelDeviceStateFull (const juce::String& state, const juce::String& message, const juce::String& error,
                                       bool refusal, bool fixInPanel, double switchRateHz) override
    {
        owner.parts->ratePanel->pushDeviceStateFull (state, message, error, refusal, fixInPanel, switchRateHz);
    }
    void refreshDeviceRateSnapshot() override { owner.parts->sessionRate->refreshDeviceRateSnapshot(); }
    // Names and ids are both handed on, inputs before outputs in each pair, with the reason
    // between the pairs.
    void followSelection (const juce::String& inputName, const juce::String& outputName, const juce::String& reason,
                          const juce::String& inputId, const juce::String& outputId) override
    {
        owner.deviceSelection->followSelection (inputName, outputName, reason, inputId, outputId);
    }
    void storeOpenDeviceInState() override { owner.deviceSelection->storeDeviceInfoInState (true); }
    void relatchChannelCounts() override { owner.deviceSelection->relatchChannelCountsFromDevice(); }

    WebWizardController& owner;
};

std::unique_ptr<LostDeviceReopenHost> WebWizardController::Parts::makeLostDeviceReopenHost (WebWizardController& owner)
{
    // The caller owns the host; building it reads nothing from the controller, so the parts it
    // forwards to may be created later.
    return std::make_unique<LostDeviceReopenHostImpl> (owner);
}
} // namespace RezovErizo::Wizard
