#pragma once

#include "common/ui/wizard_look_and_feel.h"
#include "common/ui/x11_event_drain.h"
#include "desktop/controller/vasq_controller.h"
#include "desktop/shell/live_lock.h"
#include "desktop/shell/self_test.h"
#include "desktop/shell/tray_icon.h"
#include "desktop/telemetry/vasq_telemetry.h"
#include "desktop/window/main_window.h"
#include "desktop/wizard_hold/wizard_channel_posix.h"
#include "platform/single_instance.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace velko::vasq
{
/** Tessaly Desktop, the desktop host: the one application object. initialise builds the host in
    a fixed order (crash handler, client identity, the one-shot options, look-and-feel, settings
    file, self-test admission, host log, live lock, controller, self-test, window, the
    controller's start-up, wizard channel, telemetry, tray, window shown); shutdown takes it down
    in the reverse order (self-test, wizard channel, tray, window, telemetry, controller,
    look-and-feel).

    Only the holder of the per-user live lock serves the wizard channel (a self-test only on its
    tagged test socket). A second launch reaches the running instance through the program's own
    single-instance socket, claimed in main before JUCE starts; JUCE's own check stays off.

    Threads: every member function runs on the message thread; the wizard channel's log
    function runs on the channel's thread. */
class VasqApplication final : public juce::JUCEApplication
{
public:
    static constexpr const char* applicationName = "Tessaly Desktop";
    static constexpr const char* appTag = "Vasq";
    static constexpr const char* build = REZOVERIZO_VASQ_VERSION;

    VasqApplication();
    ~VasqApplication() override;

    const juce::String getApplicationName() override { return applicationName; }
    const juce::String getApplicationVersion() override { return build; }
    /** The decision of which launches run beside a running instance is made in main, before
        the application exists (commandline::moreThanOneInstanceAllowed). */
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    /** The claim on being the user's only instance made in main; null: no claim (a launch that
        runs beside the instance, or no runtime folder). */
    static void adoptSingleInstance (std::unique_ptr<RezovErizo::Platform::SingleInstance> instance);

    /** The token telemetry may use: the stored sign-in's, when it loaded, has an access token
        and expires more than 60 s after nowSeconds; else an empty one. */
    static telemetry::Token telemetryTokenFrom (bool loaded, const juce::String& accessToken, juce::int64 expirySeconds,
                                                const juce::String& email, juce::int64 nowSeconds);

    void createTray();
    void showMainWindow();
    TrayIcon* getTrayIcon() const noexcept { return trayIcon.get(); }

private:
    bool oneShotActions (const juce::StringArray& tokens);
    void finishEarly (int returnValue);
    void startWizardChannel();

    std::unique_ptr<velko::X11EventDrain> xEventDrain; // from the start of initialise to the end of shutdown
    std::unique_ptr<RezovErizo::Wizard::WizardLookAndFeel> lookAndFeel;
    std::unique_ptr<VasqController> controller;
    std::unique_ptr<telemetry::VasqTelemetry> telemetry;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<WizardChannelPosix> wizardChannel;
    juce::String wizardTestTag;
    bool holdsLiveLock = false;
    LiveLock liveLock;
    std::unique_ptr<TrayIcon> trayIcon;
    bool trayWanted = true;
    std::unique_ptr<SelfTest> selfTest;
    juce::StringArray earlyLines;

    JUCE_DECLARE_NON_COPYABLE (VasqApplication)
};
} // namespace velko::vasq
