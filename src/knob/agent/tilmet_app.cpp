#include "knob/agent/tilmet_app.h"

#include "knob/agent/knob_engine.h"
#include "platform/install_layout.h"
#include "platform/quit_signals.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace RezovErizo
{
std::atomic<bool> TilmetApp::restarting { false };

TilmetApp::TilmetApp() = default;

TilmetApp::~TilmetApp()
{
    alive->store (false);
    engine.reset();
}

std::unique_ptr<KnobEngine> TilmetApp::makeEngine()
{
    KnobMediaKeysSeams keys;
    keys.log = [] (const std::string& line) { juce::Logger::writeToLog (juce::String::fromUTF8 (line.c_str())); };
    return std::make_unique<KnobEngine> (juce::File(), [this] { requestRestart(); }, makeKnobMediaKeys (std::move (keys)));
}

void TilmetApp::initialise (const juce::String&)
{
    // SIGTERM and SIGINT become systemRequestedQuit on the message thread. Installed here,
    // after the message manager put in its own SIGINT handler, so that Ctrl-C also quits in
    // order. While a restart waits for launchctl, a signal is kickstart -k ending this
    // process: the engine is already gone, so the process ends at once.
    Platform::QuitSignals::watch ([] (int) {
        if (restarting.load())
            ::_exit (0);
        juce::MessageManager::callAsync ([] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    });
    auto fresh = makeEngine();
    std::swap (engine, fresh); // an engine that was there before goes once the new one is in
    fresh.reset();

    // A helper that cannot serve at all says why and ends with a failure, so that a plug-in
    // (and launchd) can tell it from one that is up.
    if (engine != nullptr && ! engine->isServing())
    {
        const auto reason = engine->notServedReason().isNotEmpty() ? engine->notServedReason()
                                                                   : juce::String ("not served");
        std::fprintf (stderr, "Tilmet: %s\n", reason.toRawUTF8());
        std::fflush (stderr);
        setApplicationReturnValue (1);
        quit();
    }
}

void TilmetApp::shutdown() { engine.reset(); }

void TilmetApp::requestRestart()
{
    if (restartPosted.exchange (true))
        return;
    auto stillAlive = alive;
    juce::MessageManager::callAsync ([this, stillAlive] {
        if (stillAlive->load())
            performRestart();
    });
}

juce::String TilmetApp::launchctlPath()
{
    const char* value = std::getenv ("REZOVERIZO_LAUNCHCTL_PATH");
    if (value != nullptr && value[0] == '/')
        return value;
    // An installed Tilmet asks the launchd stand-in installed beside it.
    const auto installed = Platform::InstallLayout::installedProgram (Platform::InstallLayout::launchctlProgram);
    return installed.empty() ? juce::String ("/usr/libexec/rezoverizo/launchctl") : juce::String::fromUTF8 (installed.c_str());
}

juce::String TilmetApp::serviceTarget() { return "gui/" + juce::String (static_cast<int> (::getuid())) + "/com.rezoverizo.tilmet"; }

void TilmetApp::performRestart()
{
    // The local service, the engine thread and the link child end before launchd is asked.
    engine.reset();

    const auto target = serviceTarget();
    const auto program = launchctlPath().toStdString();
    const auto targetText = target.toStdString();
    char* argv[] = { const_cast<char*> (program.c_str()), const_cast<char*> ("kickstart"), const_cast<char*> ("-k"),
                     const_cast<char*> (targetText.c_str()), nullptr };

    // launchctl keeps the standard streams but no other descriptor: the agent's lock,
    // inherited, would keep launchd's stand-in waiting for this process forever.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawn_file_actions_addclosefrom_np (&actions, 3);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init (&attributes);
    sigset_t defaults;
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault (&attributes, &defaults);
    ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF);

    restarting.store (true);
    pid_t child = 0;
    const int spawnError = ::posix_spawn (&child, program.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy (&actions);
    ::posix_spawnattr_destroy (&attributes);

    int status = 0;
    bool timedOut = false;
    if (spawnError == 0)
    {
        bool ended = false;
        for (int sleeps = 0; ! ended;)
        {
            const pid_t got = ::waitpid (child, &status, WNOHANG);
            if (got == child || (got < 0 && errno != EINTR))
                break;
            if (sleeps == 200)
            {
                ::kill (child, SIGKILL);
                while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
                {
                }
                timedOut = true;
                ended = true;
                break;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
            ++sleeps;
        }
    }
    restarting.store (false);

    // Still running: the restart failed, and the helper carries on with a new engine.
    restartPosted.store (false);
    engine = makeEngine();

    juce::String reason;
    if (spawnError != 0)
        reason = "posix_spawn of " + juce::String (program) + " failed, errno " + juce::String (spawnError);
    else if (timedOut)
        reason = "launchctl kickstart -k did not return within 10 s and was killed";
    else
        reason = "launchctl kickstart -k " + target + " returned (status " + juce::String (status)
                 + ") and this process is still running";
    if (engine != nullptr)
    {
        engine->restartFailed.store (true);
        engine->logEvent ("helper", ("restart FAILED (" + reason + ")").toStdString());
    }
}
} // namespace RezovErizo
