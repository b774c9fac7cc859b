/*
 * Connects the calibrations of a resumed measurement to the sign-in, the speaker map and the
 * wizard state through a forwarding adapter. It stores nothing but a controller reference, so what
 * is set through it lands directly in the controller's live state.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/resume/resume_calibrations.h"

namespace RezovErizo::Wizard
{
// What the calibrations of a resumed measurement reach of the controller. Message thread.

struct WebWizardController::Parts::ResumeCalibrationsHostImpl final : ResumeCalibrationsHost
{
    explicit ResumeCalibrationsHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    bool isSignedIn() const override { return owner.authService.isSignedIn(); }
    juce::String signInToken() override { return owner.signInTokenOrEmpty(); }
    juce::String serviceBaseAddress() const override { return owner.serviceBaseAddress(); }
    const std::vector<SpeakerOutput>& speakerTable() const override { return owner.speakerMapHost.speakerTable(); }
    // The vector is taken by value and moved on; nothing here reads it afterwards.
    void setSpeakerGroups (std::vector<SpeakerGroup> groups) override { owner.speakerMapHost.setSpeakerGroups (std::move (groups)); }
    // Writes the wizard state only; this call itself sends the page nothing.
    void setUseThxCrossovers (bool use) override { owner.wizardState.useThxCrossovers = use; }
    void pushSpeakerGroups() override { owner.pushSpeakerGroups(); }

    // A plain reference, so a host kept beyond the controller's lifetime would dangle.
    WebWizardController& owner;
};

std::unique_ptr<ResumeCalibrationsHost> WebWizardController::Parts::makeResumeCalibrationsHost (WebWizardController& owner)
{
    return std::make_unique<ResumeCalibrationsHostImpl> (owner);
}
} // namespace RezovErizo::Wizard
