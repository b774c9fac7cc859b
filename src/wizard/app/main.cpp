// Ondrel's entry point. JUCE's Linux web view restarts this program as its WebKit child
// ("--juce-gtkwebkitfork-child"), which JUCE's main handles before the application
// starts; every other launch first makes sure it is the user's only instance.

#include "platform/single_instance.h"
#include "wizard/shell/velko_web_wizard_application.h"

#include <string>

JUCE_CREATE_APPLICATION_DEFINE (RezovErizo::Wizard::VelkoWebWizardApplication)

int main (int argc, char* argv[])
{
    const bool webKitChild = argc >= 2 && std::string (argv[1]) == "--juce-gtkwebkitfork-child";
    if (! webKitChild)
    {
        std::string commandLine;
        for (int i = 1; i < argc; ++i)
            commandLine += (i > 1 ? " " : "") + std::string (argv[i]);

        std::unique_ptr<RezovErizo::Platform::SingleInstance> instance;
        using Claim = RezovErizo::Platform::SingleInstance::Claim;
        if (RezovErizo::Platform::SingleInstance::claim ("ondrel", commandLine, instance) == Claim::handedOver)
            return 0;
        RezovErizo::Wizard::VelkoWebWizardApplication::adoptSingleInstance (std::move (instance));
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
