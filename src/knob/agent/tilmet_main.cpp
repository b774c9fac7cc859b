// Tilmet's entry point: one instance per user (a second start ends at once with code 0 once
// the running one answered, with code 1 and a message when it did not; with no runtime folder
// for its socket, a start ends with code 1 and says why),
// and the application object (which takes SIGTERM and SIGINT as the request to quit).

#include "knob/agent/tilmet_app.h"
#include "platform/single_instance.h"

#include <csignal>
#include <iostream>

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
    int holderPid = 0;
    std::string whyUnavailable;
    const auto claimed = RezovErizo::Platform::SingleInstance::claim ("tilmet", commandLine, instance,
                                                                      RezovErizo::Platform::SingleInstance::defaultAnswerTimeoutMs, &holderPid,
                                                                      &whyUnavailable);
    if (claimed == Claim::handedOver)
        return 0;
    // Without its runtime folder the helper would run with no channel any plug-in can reach.
    if (claimed == Claim::unavailable)
    {
        std::cerr << "Tilmet: cannot serve: " << whyUnavailable << std::endl;
        return 1;
    }
    if (claimed == Claim::noAnswer)
    {
        std::cerr << RezovErizo::Platform::SingleInstance::noAnswerMessage ("Tilmet", commandLine,
                                                                            RezovErizo::Platform::SingleInstance::defaultAnswerTimeoutMs, holderPid)
                  << std::endl;
        return 1;
    }
    if (instance != nullptr)
        instance->serve ([] (const std::string&) {});

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
