// Tilmet's entry point: one instance per user (a second start ends at once with code 0),
// SIGTERM and SIGINT as the system's request to quit, and the application object.

#include "knob/agent/tilmet_app.h"
#include "platform/quit_signals.h"
#include "platform/single_instance.h"

#include <csignal>

#include <unistd.h>

namespace
{
/** Turns a quit signal into systemRequestedQuit on the message thread. While a restart
    waits for launchctl, the signal is kickstart -k ending this process: the engine is
    already gone, so the process ends at once. */
void watchQuitSignals()
{
    RezovErizo::Platform::QuitSignals::watch ([] (int) {
        if (RezovErizo::TilmetApp::restarting.load())
            ::_exit (0);
        juce::MessageManager::callAsync ([] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    });
}
} // namespace

JUCE_CREATE_APPLICATION_DEFINE (RezovErizo::TilmetApp)

int main (int argc, char* argv[])
{
    std::signal (SIGPIPE, SIG_IGN);

    std::string commandLine;
    for (int i = 1; i < argc; ++i)
        commandLine += (i > 1 ? " " : "") + std::string (argv[i]);
    std::unique_ptr<RezovErizo::Platform::SingleInstance> instance;
    using Claim = RezovErizo::Platform::SingleInstance::Claim;
    if (RezovErizo::Platform::SingleInstance::claim ("tilmet", commandLine, instance) == Claim::handedOver)
        return 0;
    if (instance != nullptr)
        instance->serve ([] (const std::string&) {});

    watchQuitSignals();
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
