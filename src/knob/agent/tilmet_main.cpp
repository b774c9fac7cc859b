// Tilmet's entry point: one instance per user (a second start ends at once with code 0),
// and the application object (which takes SIGTERM and SIGINT as the request to quit).

#include "knob/agent/tilmet_app.h"
#include "platform/single_instance.h"

#include <csignal>

#include <unistd.h>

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

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
