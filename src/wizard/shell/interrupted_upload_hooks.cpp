#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The page's choices on an interrupted upload's offer: discard it, resume it, or retry a
// resume's failed uploads. Each answers undefined at once; the outcomes come as page
// events. Message thread.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
}

void WebWizardController::nativeDiscardInterruptedUpload (const juce::Array<juce::var>&, Completion completion)
{
    handleDiscardInterruptedUpload();
    completion (juce::var());
}

void WebWizardController::nativeResumeInterruptedUpload (const juce::Array<juce::var>&, Completion completion)
{
    handleResumeInterruptedUpload();
    completion (juce::var());
}

void WebWizardController::nativeRetryInterruptedUpload (const juce::Array<juce::var>&, Completion completion)
{
    handleRetryInterruptedUpload();
    completion (juce::var());
}
} // namespace RezovErizo::Wizard
