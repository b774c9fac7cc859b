#include "desktop/shell/vasq_application.h"

#include "common/crash/crash_handler.h"
#include "common/network/client_identity.h"
#include "common/signin/auth_file.h"
#include "common/ui/display_loss.h"
#include "common/wizard_channel/wizard_channel_names.h"
#include "desktop/controller/wizard_hold_hooks.h"
#include "desktop/shell/command_line.h"
#include "desktop/shell/cpu_list.h"
#include "desktop/shell/host_log.h"
#include "desktop/shell/login_agent.h"
#include "platform/quit_signals.h"

#include <iostream>
#include <thread>

namespace velko::vasq
{
namespace
{
std::unique_ptr<RezovErizo::Platform::SingleInstance>& singleInstance()
{
    static std::unique_ptr<RezovErizo::Platform::SingleInstance> instance;
    return instance;
}

/** A text meant for the terminal: the text, a line feed, a flush. */
void printLine (const juce::String& text)
{
    std::cout << text.toStdString() << std::endl;
}
} // namespace

VasqApplication::VasqApplication() : liveLock (RezovErizo::liveLockFile()) {}

VasqApplication::~VasqApplication()
{
    selfTest.reset();
    trayIcon.reset();
}

void VasqApplication::adoptSingleInstance (std::unique_ptr<RezovErizo::Platform::SingleInstance> instance)
{
    singleInstance() = std::move (instance);
}

telemetry::Token VasqApplication::telemetryTokenFrom (bool loaded, const juce::String& accessToken, juce::int64 expirySeconds,
                                                      const juce::String& email, juce::int64 nowSeconds)
{
    if (loaded && accessToken.isNotEmpty() && expirySeconds > nowSeconds + 60)
        return { accessToken, email };
    return {};
}

void VasqApplication::finishEarly (int returnValue)
{
    setApplicationReturnValue (returnValue);
    quit();
}

bool VasqApplication::oneShotActions (const juce::StringArray& tokens)
{
    using commandline::has;
    if (has (tokens, "--version"))
    {
        printLine (commandline::versionLine);
        finishEarly (0);
        return true;
    }
    if (has (tokens, "--uninstall-cleanup"))
    {
        juce::String error;
        const bool removed = removeLoginAgent (error);
        printLine (removed ? juce::String ("autostart: removed (or absent)") : "autostart: NOT removed: " + error);
        finishEarly (removed ? 0 : 1);
        return true;
    }
    if (has (tokens, "--restore-audio-default"))
    {
        printLine ("audio default: nothing to do on this platform");
        finishEarly (0);
        return true;
    }
    if (has (tokens, "--insert"))
    {
        finishEarly (2);
        return true;
    }
    return false;
}

void VasqApplication::initialise (const juce::String& commandLine)
{
    // 1. and 2. Crash reports and the service identity before anything can fail.
    RezovErizo::CrashHandler::install (appTag, build);
    // Every abort of this program leaves its report: its handlers stay in front of any a
    // library installs later (the tick and the GPU engine's builds take them back).
    RezovErizo::CrashHandler::keepHandlersFirst();
    RezovErizo::Wizard::setClientIdentity ({ "vasq", build, {} });
    xEventDrain = std::make_unique<velko::X11EventDrain>();

    // 3. One-shot actions. The launch's own arguments, where JUCE has them, so that one holding a
    // tab or a line feed stays one token.
    auto tokens = getCommandLineParameterArray();
    tokens.removeEmptyStrings (true);
    if (tokens.isEmpty())
        tokens = commandline::tokenize (commandLine);
    if (oneShotActions (tokens))
        return;

    // 4. Look-and-feel.
    lookAndFeel = std::make_unique<RezovErizo::Wizard::WizardLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());

    // A logout's SIGTERM or a terminal's Ctrl-C quits in order, so that the engine's teardown
    // gives the system audio back (the default sink, the moved streams) before the process ends.
    // Installed here, after the message manager put in its own SIGINT handler.
    RezovErizo::Platform::QuitSignals::watch ([] (int signalNumber) {
        juce::MessageManager::callAsync ([signalNumber] {
            HostLog::log ("app", juce::String ("quit requested: ") + RezovErizo::Platform::QuitSignals::nameOf (signalNumber)
                                   + " received");
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    });

    // 5. and 6.
    const bool background = commandline::has (tokens, "--background");
    const bool noTray = commandline::has (tokens, "--no-tray");
    const auto settingsFile = commandline::settingsFileFromArgs (tokens, Settings::defaultFile());
    const int selfTestSeconds = commandline::selfTestSeconds (tokens);
    const bool selfTestMode = selfTestSeconds >= 1;

    // 7. A self-test runs beside a live host only where it cannot disturb it.
    if (selfTestMode)
    {
        holdsLiveLock = liveLock.enter (0);
        if (! holdsLiveLock)
        {
            const bool defaultSettings = settingsFile.getFullPathName() == Settings::defaultFile().getFullPathName();
            const juce::String reason = defaultSettings
                                          ? "a live Tessaly Desktop is running and this self-test would use its settings file"
                                          : "a live Tessaly Desktop is running; beside it a self-test runs only in captureDevice or off mode "
                                            "(Windows) / off mode (Linux) -- never APO, PipeWire or any macOS mode, which would take the "
                                            "shuttle, the default sink or a device rate";
            SelfTest::writeReport (commandline::selfTestReportFile (tokens, settingsFile), SelfTest::refusalReport (reason));
            printLine ("selftest refused: " + reason);
            finishEarly (3);
            return;
        }
    }

    // 8. to 10. The CPU options' lines wait for the host log.
    earlyLines = commandline::cpuOptionLines (commandline::utf8Tokens (tokens),
                                              cpuListCount (std::thread::hardware_concurrency()));
    HostLog::openFileIfRequested (settingsFile);
    for (const auto& line : earlyLines)
        HostLog::log ("app", line);
    earlyLines.clear();

    // 11. Live lock and test tag.
    if (! selfTestMode)
    {
        holdsLiveLock = liveLock.enter (2000);
        if (! holdsLiveLock)
            HostLog::log ("app", "the per-user live lock is held (a self-test?) -- running without it");
    }
    else if (commandline::has (tokens, "--wizard-test-tag"))
    {
        const auto tag = commandline::tokenAfter (tokens, "--wizard-test-tag");
        if (RezovErizo::isTestTag (tag))
            wizardTestTag = tag;
        else
            printLine (commandline::testTagRefusal + tag);
    }

    // 12. The controller.
    controller = std::make_unique<VasqController> (settingsFile);
    controller->selfTestMode = selfTestMode;
    controller->wizardTestTag = wizardTestTag;

    // 13. The self-test recorder.
    if (selfTestMode)
        selfTest = std::make_unique<SelfTest> ([c = controller.get()] { return c->getState(); }, selfTestSeconds,
                                               commandline::selfTestReportFile (tokens, settingsFile),
                                               [this] { systemRequestedQuit(); });

    // 14. The window, with the self-test's observers.
    mainWindow = std::make_unique<MainWindow> (*controller, [this] (const juce::var& value) {
        if (selfTest != nullptr)
            selfTest->pageReadyReported (value);
    });
    // A display that goes away ends the host (the restore watch puts the server back): its
    // line says so, on standard error and in the host log.
    velko::DisplayLoss::watch ("Tessaly Desktop", [] (const juce::String& line) { HostLog::log ("app", line); });
    if (selfTest != nullptr)
        mainWindow->getContent().meterHook = [this] (const juce::var& meters) {
            if (selfTest != nullptr)
                selfTest->meterReported (meters);
        };

    // 15. and 16.
    controller->startup();
    startWizardChannel();

    // 17. Telemetry only in a normal run.
    if (commandline::telemetryWanted (tokens))
    {
        auto deps = telemetry::VasqTelemetry::liveDeps (settingsFile, build);
        deps.currentToken = [] {
            RezovErizo::Wizard::StoredAuthData record;
            const bool loaded = RezovErizo::Wizard::loadAuthFile (record);
            return telemetryTokenFrom (loaded, record.accessToken, record.expiryTime, record.userEmail,
                                       juce::Time::currentTimeMillis() / 1000);
        };
        telemetry = std::make_unique<telemetry::VasqTelemetry> (std::move (deps));
        controller->setTelemetry (telemetry.get());
        telemetry->start();
    }

    // 18. The tray; without one, closing the window quits.
    trayWanted = ! noTray;
    mainWindow->quitOnClose = noTray;
    createTray();

    // 19. No session-end watch exists here.
    HostLog::log ("app", "session-end watch not installed (Windows only)");

    // 20. The reopen handler: with no Dock here, a later launch (handed over below) asks to reopen.
    if (reopenAction())
        HostLog::log ("ui", "reopen handler not installed (the app delegate already has one)");
    else
        reopenAction() = [this] { showMainWindow(); };

    // Later launches hand their command lines over from now on.
    if (auto& instance = singleInstance())
        instance->serve ([] (const std::string& line) {
            juce::MessageManager::callAsync ([line] {
                auto* app = dynamic_cast<VasqApplication*> (juce::JUCEApplicationBase::getInstance());
                if (app == nullptr)
                    return;
                const auto commandLine = juce::String::fromUTF8 (line.c_str());
                if (! commandline::has (commandline::tokenize (commandLine), "--background"))
                    handleReopen (app->mainWindow != nullptr && app->mainWindow->isVisible());
                app->anotherInstanceStarted (commandLine);
            });
        });

    // 21.
    if (! background)
        mainWindow->present();
}

void VasqApplication::startWizardChannel()
{
    if (! controller->selfTestMode && ! holdsLiveLock)
    {
        HostLog::log ("wizard", "channel not served: this process does not own the live lock");
        return;
    }
    if (controller->selfTestMode && wizardTestTag.isEmpty())
    {
        HostLog::log ("wizard", "channel not served: a self-test serves it only with --wizard-test-tag");
        return;
    }
    const auto path = RezovErizo::wizardSocketPath (wizardTestTag);
    auto channel = std::make_unique<WizardChannelPosix> ("Vasq wizard socket",
                                                         [] (const juce::String& line) { HostLog::log ("wizard", line); });
    juce::String error = "no runtime folder for the socket";
    // Each request is looked at anew: the controller may be quitting, or gone, by then.
    const bool started = path.isNotEmpty()
                      && channel->start (
                          path, [this] (const juce::String& line, wizardchannel::ReplyFn reply) {
                              answerWizardRequest (controller.get(), line, reply);
                          },
                          error);
    if (! started)
    {
        HostLog::log ("wizard", "channel NOT served at " + path + ": " + error);
        printLine ("wizard channel not served: " + error);
        return;
    }
    HostLog::log ("wizard", "channel served at " + path);
    wizardChannel = std::move (channel);
}

void VasqApplication::createTray()
{
    if (! trayWanted || trayIcon != nullptr)
        return;
    TrayIcon::Callbacks callbacks;
    callbacks.onShow = [this] { showMainWindow(); };
    callbacks.currentEnabled = [this] { return controller == nullptr || controller->settings.enabled; };
    callbacks.onSetEnabled = [this] (bool on) {
        if (controller != nullptr)
        {
            auto edits = juce::var (new juce::DynamicObject());
            edits.getDynamicObject()->setProperty ("enabled", on);
            controller->setSettings (edits);
        }
    };
    callbacks.onQuit = [this] { systemRequestedQuit(); };
    trayIcon = std::make_unique<TrayIcon> (std::move (callbacks));
}

void VasqApplication::showMainWindow()
{
    if (mainWindow == nullptr)
        return;
    mainWindow->getContent().getTabs().setCurrentTab (0, false);
    mainWindow->present();
}

void VasqApplication::anotherInstanceStarted (const juce::String& commandLine)
{
    const auto tokens = commandline::tokenize (commandLine);
    if (const auto line = commandline::secondLaunchCpuLine (tokens); line.isNotEmpty())
        HostLog::log ("app", line);
    createTray();
    if (commandline::has (tokens, "--background"))
        return;
    if (mainWindow != nullptr)
        mainWindow->present();
}

void VasqApplication::systemRequestedQuit()
{
    quit();
}

void VasqApplication::shutdown()
{
    singleInstance().reset();
    selfTest.reset();
    if (wizardChannel != nullptr)
        wizardChannel->stop();
    wizardChannel.reset();
    reopenAction() = nullptr;
    trayIcon.reset();
    mainWindow.reset();
    if (controller != nullptr)
        controller->setTelemetry (nullptr);
    telemetry.reset();
    if (controller != nullptr)
        controller->shutdownController();
    controller.reset();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    lookAndFeel.reset();
    xEventDrain.reset();
}
} // namespace velko::vasq
