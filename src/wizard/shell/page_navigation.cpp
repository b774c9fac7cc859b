#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
constexpr int signInPage = 1;
} // namespace

void WebWizardController::nativePageChanged (const juce::Array<juce::var>& args, Completion completion)
{
    handlePageChanged (args.isEmpty() ? 0 : static_cast<int> (args[0]));
    completion (juce::var());
}

void WebWizardController::handlePageChanged (int page)
{
    // The leave and enter work of the measuring pages comes with their subsystems.
    currentPage = page;
    if (page == signInPage)
        pushAuthState();
}

void WebWizardController::nativeOpenUrl (const juce::Array<juce::var>& args, Completion completion)
{
    openExternalLink (args.isEmpty() ? juce::String() : args[0].toString());
    completion (juce::var());
}

void WebWizardController::nativeReopenAuthBrowser (const juce::Array<juce::var>&, Completion completion)
{
    if (authVerificationUrl.isNotEmpty())
        openExternalLink (authVerificationUrl);
    completion (juce::var());
}

void WebWizardController::nativeGetAppVersion (const juce::Array<juce::var>&, Completion completion)
{
    completion (juce::String (applicationVersion));
}
} // namespace RezovErizo::Wizard
