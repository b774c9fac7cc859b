/*
 * Builds a page controller with its web view switched off, then keeps one set of its browser
 * options, from which callers look up native functions by name.
 */
#include "wizard/shell/windowless_page.h"

#include "wizard/shell/web_wizard_controller.h"

#include <utility>

namespace RezovErizo::Wizard
{
WindowlessPage::WindowlessPage (WizardAudioDeviceManager& devices, AuthenticationService& auth, WizardState& state,
                                UploadManager* uploads, SweepResourceManager* sweeps, WizardDebugLogger* logger,
                                ScriptTarget scriptTarget)
{
    // No window: the controller shows no web view and sends its events to scriptTarget.
    WebWizardController::setWebViewAvailableForTesting (false);
    controller = std::make_unique<WebWizardController> (devices, auth, state, uploads, sweeps, logger);
    controller->setScriptTargetForTesting (std::move (scriptTarget));
    options = std::make_unique<juce::WebBrowserComponent::Options> (controller->buildOptions());
}

// Defaulted here because unique_ptr needs the complete WebWizardController to delete it, and the
// header only forward-declares that class.
WindowlessPage::~WindowlessPage() = default;

const juce::WebBrowserComponent::NativeFunction& WindowlessPage::native (const char* name) const
{
    // An unregistered name makes at() throw std::out_of_range. The reference points into options,
    // so it must not outlive this page.
    return options->getNativeFunctions().at (juce::Identifier (name));
}
} // namespace RezovErizo::Wizard
