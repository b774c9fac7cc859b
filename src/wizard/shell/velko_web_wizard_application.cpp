#include "wizard/shell/velko_web_wizard_application.h"

#include "common/crash/crash_consent.h"
#include "common/crash/crash_handler.h"
#include "common/network/client_identity.h"
#include "common/network/service_settings.h"
#include "common/ui/display_loss.h"
#include "platform/quit_signals.h"
#include "wizard/settings/wizard_config.h"
#include "wizard/handshake/desktop_host_hold.h"
#include "wizard/device_selection/power_events.h"
#include "wizard/shell/startup_crash_upload.h"
#include "wizard/shell/startup_hook.h"
#include "wizard/handshake/release_handshake_session.h"
#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
namespace
{
std::function<std::optional<DisplayArea>()>& displayAreaOverride()
{
    static std::function<std::optional<DisplayArea>()> override;
    return override;
}

std::unique_ptr<Platform::SingleInstance>& singleInstance()
{
    static std::unique_ptr<Platform::SingleInstance> instance;
    return instance;
}

std::optional<DisplayArea> primaryDisplayArea()
{
    if (displayAreaOverride())
        return displayAreaOverride()();
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        return DisplayArea { display->userArea.getWidth(), display->userArea.getHeight() };
    return std::nullopt;
}

} // namespace

VelkoWebWizardApplication::MainWindow::MainWindow (const juce::String& title)
    : juce::DocumentWindow (title,
                            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                            juce::DocumentWindow::allButtons, true)
{
}

void VelkoWebWizardApplication::MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

void VelkoWebWizardApplication::MainWindow::showWithContent (std::unique_ptr<juce::Component> content,
                                                              const MainWindowSize& size)
{
    setUsingNativeTitleBar (true);
    content->setSize (MainWindowSize::width, size.height);
    setContentOwned (content.release(), true);
    setResizable (true, true);
    centreWithSize (MainWindowSize::width, size.height);
    setResizeLimits (size.minimumWidth, size.minimumHeight, MainWindowSize::maximumSide, MainWindowSize::maximumSide);
    setVisible (true);
}

void VelkoWebWizardApplication::setDisplayAreaForTesting (std::function<std::optional<DisplayArea>()> displayArea)
{
    displayAreaOverride() = std::move (displayArea);
}

void VelkoWebWizardApplication::adoptSingleInstance (std::unique_ptr<Platform::SingleInstance> instance)
{
    singleInstance() = std::move (instance);
}

VelkoWebWizardApplication::~VelkoWebWizardApplication()
{
    if (auto* target = logger != nullptr ? logger.get() : parkedLogger)
        target->log (WizardDebugLogger::info, WizardDebugLogger::state,
                     "VelkoWebWizardApplication: destructor entered (remaining members tear down next)");
    // The members follow in reverse order of declaration.
}

void VelkoWebWizardApplication::log (int channel, const juce::String& text)
{
    if (logger != nullptr)
        logger->log (WizardDebugLogger::info, channel, text);
}

void VelkoWebWizardApplication::initialise (const juce::String&)
{
    // 1. First of all, so that a crash anywhere in the start-up leaves a report.
    CrashHandler::install (appTag, build);
    xEventDrain = std::make_unique<velko::X11EventDrain>();
    // A logout's SIGTERM and a terminal's Ctrl-C quit as the close button does, so that the
    // desktop host gets its devices back and the web view's child ends with the window. The
    // message manager exists by now: its own SIGINT handler is replaced, not replacing.
    Platform::QuitSignals::watch ([] (int signalNumber) {
        juce::MessageManager::callAsync ([signalNumber] {
            if (auto* app = dynamic_cast<VelkoWebWizardApplication*> (juce::JUCEApplicationBase::getInstance()))
                app->quitOnSignal (signalNumber);
        });
    });

    // 2. Settings.
    WizardConfig::instance().load ({});

    // 3. Look-and-feel.
    lookAndFeel = std::make_unique<WizardLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());

    // 4. Logger.
    logger = std::make_unique<WizardDebugLogger>();

    // 5. The handshake's lines go to the lifecycle channel.
    auto& handshake = ReleaseHandshakeSession::instance();
    auto* const sharedLogger = logger.get();
    handshake.logSink = [sharedLogger] (const juce::String& text) {
        sharedLogger->log (WizardDebugLogger::info, WizardDebugLogger::state, text);
    };

    // 6. A hold an earlier run still owes the desktop host.
    handshake.startRecovery();

    // 7. Lines of code that holds no logger.
    WizardDebugLogger::setLogSink ([sharedLogger] (const juce::String& text) {
        sharedLogger->log (WizardDebugLogger::info, WizardDebugLogger::state, text);
    });

    // 8. Sleep and wake.
    if (! PowerEvents::start())
        WizardDebugLogger::writeToLogSink (PowerEvents::unavailableLine);

    // 9. Devices: the framework only; the page picks the device.
    deviceManager = std::make_unique<WizardAudioDeviceManager> (logger.get());
    deviceManager->initialise (0, 0);
    log (WizardDebugLogger::audio, "Audio system initialized, creating auth service...");

    // 10. Sign-in.
    authService = std::make_unique<AuthenticationService>();
    authService->startTimer (AuthenticationService::authFilePollIntervalMs);
    log (WizardDebugLogger::audio, "Auth service created, creating upload/sweep managers...");

    // 11. The first start sends crash reports unless the user says otherwise later.
    if (! crashConsentFilePath().exists())
        writeCrashConsent (true, logger.get());

    // 12. Telemetry.
    setClientIdentity ({ "wizard", build, {} });
    // Reports go to the service with the signed-in user's token; the sender is destroyed
    // before the sign-in (members in reverse order), so its thread never outlives it.
    auto* auth = authService.get();
    auto madeTelemetry = std::make_unique<WizardTelemetry> (
        WizardTelemetry::processSources (
            [auth] { return auth->getSignInRecord().expiryTime * 1000; },
            [auth]() -> std::optional<WizardTelemetry::SignInToken> {
                const auto record = auth->getSignInRecord();
                return WizardTelemetry::SignInToken { record.accessToken, record.expiryTime * 1000 };
            },
            serverBaseUrl() + WizardTelemetry::reportPath),
        WizardTelemetry::machineFacts (build, makeClientIdentifier ("wizard", build)), logger.get());
    madeTelemetry->start (juce::Thread::Priority::background);
    telemetry = std::move (madeTelemetry);
    WizardTelemetry::current.store (telemetry.get(), std::memory_order_release);

    // 13. and 14. Crash reports wait for the first probe that finds the service.
    pendingCrashReports = crashReportsPending();
    setStartupHook (makeCrashUploadHook (authService.get(), pendingCrashReports, juce::String ("Wizard ") + build));

    // 15. Uploads.
    const auto baseUrl = serverBaseUrl();
    uploadManager = std::make_unique<UploadManager> (baseUrl, authService.get(), logger.get());
    log (WizardDebugLogger::ui, "UploadManager created with base URL: " + baseUrl);

    // 16. Sweeps.
    sweepResources = std::make_unique<SweepResourceManager> (logger.get());
    log (WizardDebugLogger::audio, "SweepResourceManager initialized");

    // 17. The window with the page controller.
    createMainWindow();

    // 18. The microphone.
    logMicrophonePermission();

    // Later launches hand over from now on; those that came meanwhile waited.
    if (auto& instance = singleInstance())
        instance->serve ([] (const std::string& commandLine) {
            juce::MessageManager::callAsync ([commandLine] {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->anotherInstanceStarted (juce::String::fromUTF8 (commandLine.c_str()));
            });
        });
}

void VelkoWebWizardApplication::createMainWindow()
{
    log (WizardDebugLogger::audio, "Creating main window...");
    auto window = std::make_unique<MainWindow> (getApplicationName());
    window->showWithContent (std::make_unique<WebWizardController> (*deviceManager, *authService, wizardState,
                                                                    uploadManager.get(), sweepResources.get(),
                                                                    logger.get()),
                             mainWindowSizeFor (primaryDisplayArea()));
    mainWindow = std::move (window);
    log (WizardDebugLogger::audio, "Main window created and visible");
    // A display that goes away ends the program: its line says so.
    velko::DisplayLoss::watch ("Ondrel", {});
}

void VelkoWebWizardApplication::logMicrophonePermission()
{
    // The input is granted when it opens: there is never a prompt to wait for.
    log (WizardDebugLogger::device, "before deferred mic request [3]: Authorized");
    log (WizardDebugLogger::device, "Mac mic TCC: no system prompt (already Authorized)");
}

void VelkoWebWizardApplication::anotherInstanceStarted (const juce::String&)
{
    if (mainWindow == nullptr)
        return;
    auto* peer = mainWindow->getPeer();
    const bool minimised = peer != nullptr && peer->isMinimised();
    if (minimised)
        peer->setMinimised (false);
    mainWindow->toFront (true);
    log (WizardDebugLogger::state, juce::String ("Another launch: window ") + (minimised ? "restored and " : "") + "brought to the front");
}

void VelkoWebWizardApplication::systemRequestedQuit()
{
    log (WizardDebugLogger::state, juce::String::fromUTF8 ("Quit requested: systemRequestedQuit() \xe2\x80\x94 hiding window, then releasing audio device"));
    if (mainWindow != nullptr)
        mainWindow->setVisible (false);
    if (deviceManager != nullptr)
        deviceManager->releaseDevice();
    log (WizardDebugLogger::state, "Quit requested: calling JUCE quit()");
    quit();
}

void VelkoWebWizardApplication::quitOnSignal (int signalNumber)
{
    log (WizardDebugLogger::state, juce::String ("Quit requested: ") + Platform::QuitSignals::nameOf (signalNumber) + " received");
    systemRequestedQuit();
}

void VelkoWebWizardApplication::shutdown()
{
    // 1.
    WizardTelemetry::current.store (nullptr);
    singleInstance().reset();

    // 2. The window and with it the controller.
    log (WizardDebugLogger::state, "JUCE shutdown(): clearing main window and look-and-feel");
    mainWindow.reset();
    log (WizardDebugLogger::state, "JUCE shutdown(): main window released (WebWizardController destroyed)");

    // 3. to 6. The desktop host gets back what this run holds.
    auto& handshake = ReleaseHandshakeSession::instance();
    restoreHoldAtExit (handshake);
    handshake.logSink = {};
    log (WizardDebugLogger::state, "JUCE shutdown(): Tessaly Desktop restore step done, lease released");

    // 7.
    PowerEvents::stop();

    // 8.
    WizardDebugLogger::setLogSink ({});
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    lookAndFeel.reset();
    xEventDrain.reset();

    // 9. Lines after this point (the destructor's) go to the parked logger.
    log (WizardDebugLogger::state, "JUCE shutdown(): look-and-feel cleared; returning to JUCE");
    parkedLogger = logger.release();
}
} // namespace RezovErizo::Wizard
