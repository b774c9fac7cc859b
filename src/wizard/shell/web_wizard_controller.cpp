#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"

namespace RezovErizo::Wizard
{
namespace
{
bool webViewAvailable = true;
} // namespace

void WebWizardController::setWebViewAvailableForTesting (bool available)
{
    webViewAvailable = available;
}

WebWizardController::WebWizardController (WizardAudioDeviceManager& deviceManagerToUse,
                                          AuthenticationService& authServiceToUse,
                                          WizardState& wizardStateToUse,
                                          UploadManager* uploadManagerToUse,
                                          SweepResourceManager* sweepResourcesToUse,
                                          WizardDebugLogger* loggerToUse)
    : deviceManager (deviceManagerToUse),
      authService (authServiceToUse),
      wizardState (wizardStateToUse),
      uploadManager (uploadManagerToUse),
      sweepResources (sweepResourcesToUse),
      logger (loggerToUse),
      authenticator (loggerToUse)
{
    authenticator.addListener (this);
    sessionId = juce::Uuid().toDashedString();
    log (WizardDebugLogger::info, "WebWizardController: Constructor started, logger is valid");
    createPageView();
}

WebWizardController::~WebWizardController()
{
    if (browser != nullptr)
        authService.removeChangeListener (this);
    authenticator.removeListener (this);
}

void WebWizardController::createPageView()
{
    auto options = buildOptions();
    if (! webViewAvailable || ! juce::WebBrowserComponent::areOptionsSupported (options))
    {
        log (WizardDebugLogger::error, "WebWizardController: WebView options NOT supported!");
        errorLabel = std::make_unique<juce::Label> ("error", "WebView is not available.\nUpdate macOS or install system updates, then try again.");
        errorLabel->setJustificationType (juce::Justification::centred);
        errorLabel->setFont (juce::FontOptions (17.0f));
        addAndMakeVisible (*errorLabel);
        return;
    }

    const auto& root = juce::WebBrowserComponent::getResourceProviderRoot();
    log (WizardDebugLogger::info, "WebWizardController: Resource provider root = " + root);
    browser = std::make_unique<velko::GuardedWebBrowser> (options, [logger = logger] (const juce::String& line) {
        if (logger != nullptr)
            logger->log (WizardDebugLogger::warning, WizardDebugLogger::ui, "WebWizardController: " + line);
    });
    addAndMakeVisible (*browser);
    browser->goToURL (root);
    log (WizardDebugLogger::info, "WebWizardController: Browser created and navigating to " + root);
    authService.addChangeListener (this);
}

void WebWizardController::resized()
{
    if (browser != nullptr)
        browser->setBounds (getLocalBounds());
    if (errorLabel != nullptr)
        errorLabel->setBounds (getLocalBounds());
}

void WebWizardController::log (int level, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, WizardDebugLogger::ui, text);
}

void WebWizardController::setScriptTargetForTesting (std::function<void (const juce::String&)> target)
{
    scriptTarget = std::move (target);
}
} // namespace RezovErizo::Wizard
