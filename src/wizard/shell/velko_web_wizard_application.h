#pragma once

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/ui/wizard_look_and_feel.h"
#include "common/ui/x11_event_drain.h"
#include "platform/single_instance.h"
#include "wizard/shell/main_window_size.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/telemetry/wizard_telemetry.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>

namespace RezovErizo::Wizard
{
class WebWizardController;

/** Ondrel, the measurement wizard: the one application object. initialise builds the
    wizard's objects in a fixed order (crash handler, settings, look-and-feel, logger, the
    desktop host's owed hold, power events, devices, sign-in, consent, telemetry, the
    start-up hook, uploads, sweeps, the window with the page controller) and takes SIGTERM
    and SIGINT as a quit (the close button's, logged with the signal); shutdown
    deletes the window (and the controller) first, gives the desktop host back what this
    run holds within the handshake's bound, and parks the logger; the destructor frees
    the rest in reverse order of declaration, each with its own bounded wait.

    Threads: every member function runs on the message thread. The start-up hook's job
    runs on a detached thread of its own and holds no pointer to the application. */
class VelkoWebWizardApplication final : public juce::JUCEApplication
{
public:
    static constexpr const char* applicationName = "Velko Audio Wizard";
    static constexpr const char* appTag = "Wizard";
    static constexpr const char* build = "1.0.0341";

    /** The main window: the application's name as title, the look-and-feel's window
        colour, all three title-bar buttons; its close button asks the application to
        quit. Message thread. */
    class MainWindow final : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& title);

        int getDesktopWindowStyleFlags() const override { return juce::DocumentWindow::getDesktopWindowStyleFlags(); }
        void closeButtonPressed() override;

        /** Gives the window its content, size and limits for the display, centred. */
        void showWithContent (std::unique_ptr<juce::Component> content, const MainWindowSize& size);

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    VelkoWebWizardApplication() = default;
    ~VelkoWebWizardApplication() override;

    const juce::String getApplicationName() override { return applicationName; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    /** One instance per user; the check is the program's own, made before the
        application starts (Platform::SingleInstance in main), because JUCE's is a
        lock file in the shared /var/tmp with no hand-over on Linux. */
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;
    void memoryWarningReceived() override {}
    bool backButtonPressed() override { return false; }

    /** The primary display's user area as the window sizing sees it; replaced by tests
        (an empty function restores the real one). Message thread. */
    static void setDisplayAreaForTesting (std::function<std::optional<DisplayArea>()> displayArea);

    /** The program's claim on being the user's only instance, made before the
        application exists; initialise starts handing later launches to
        anotherInstanceStarted, shutdown ends it. Null: no check. */
    static void adoptSingleInstance (std::unique_ptr<Platform::SingleInstance> instance);

private:
    void log (int channel, const juce::String& text);
    /** A quit signal (SIGTERM, SIGINT) reached the message thread: the quit of the close button. */
    void quitOnSignal (int signalNumber);
    void createMainWindow();
    void logMicrophonePermission();

    std::unique_ptr<velko::X11EventDrain> xEventDrain; // from the start of initialise to the end of shutdown
    std::unique_ptr<WizardLookAndFeel> lookAndFeel;
    std::unique_ptr<WizardDebugLogger> logger;
    WizardDebugLogger* parkedLogger = nullptr; // set at the end of shutdown; never freed by the application
    std::unique_ptr<WizardAudioDeviceManager> deviceManager;
    std::unique_ptr<AuthenticationService> authService;
    std::unique_ptr<WizardTelemetry> telemetry;
    std::unique_ptr<UploadManager> uploadManager;
    std::unique_ptr<SweepResourceManager> sweepResources;
    WizardState wizardState;
    std::unique_ptr<MainWindow> mainWindow;
    bool pendingCrashReports = false;

    JUCE_DECLARE_NON_COPYABLE (VelkoWebWizardApplication)
};
} // namespace RezovErizo::Wizard
