#pragma once

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/app/main_window.h"
#include "wizard/shell/wizard_neighbours.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace RezovErizo::Wizard
{
/** Ondrel, the measurement wizard: the application object. It builds the objects the
    page controller needs in order, then the main window with the controller, and at
    exit deletes the window (and with it the controller) before the rest, in reverse
    order. Message thread only. */
class WizardApplication final : public juce::JUCEApplication
{
public:
    static constexpr const char* appTag = "Wizard";

    const juce::String getApplicationName() override { return appTag; }
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override { return false; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override { quit(); }
    void anotherInstanceStarted (const juce::String&) override {}

private:
    WizardState wizardState;
    std::unique_ptr<WizardDebugLogger> logger;
    std::unique_ptr<WizardAudioDeviceManager> deviceManager;
    std::unique_ptr<AuthenticationService> authService;
    std::unique_ptr<MainWindow> mainWindow;
};
} // namespace RezovErizo::Wizard
