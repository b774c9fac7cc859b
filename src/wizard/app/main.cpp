// Ondrel's entry point. JUCE's Linux web view restarts this program as its WebKit child
// ("--juce-gtkwebkitfork-child"), which JUCE's main handles before the application starts
// (SIGTERM first made the child's exit); every other launch first installs the crash handler,
// then the simulated room that REZOVERIZO_SIMULATED_AUDIO names, if any, makes sure there is a
// display (else it says so and ends), and makes sure it is the user's only instance.

#include "common/crash/crash_handler.h"
#include "common/ui/display_check.h"
#include "common/web/web_view_child.h"
#include "platform/audio/device_type_factory.h"
#include "platform/audio/simulated/simulated_room_file.h"
#include "platform/single_instance.h"
#include "wizard/shell/velko_web_wizard_application.h"

#include <cstdlib>
#include <iostream>
#include <string>

JUCE_CREATE_APPLICATION_DEFINE (RezovErizo::Wizard::VelkoWebWizardApplication)

int main (int argc, char* argv[])
{
    // JUCE's WebKit child of the window's web view: SIGTERM ends it as an exit, which JUCE's wait
    // for it needs, and it ends with the program however the program ends (web_view_child.h).
    const bool webKitChild = velko::WebViewChild::isLaunch (argc, const_cast<const char**> (argv));
    if (webKitChild)
    {
        velko::WebViewChild::exitOnTerminate();
        velko::WebViewChild::exitWithParent();
        velko::WebViewChild::exitWhenChannelCloses (argc, const_cast<const char**> (argv));
    }
    else
    {
        // The room is outside input: a crash while it is read leaves a report like any other.
        using Application = RezovErizo::Wizard::VelkoWebWizardApplication;
        RezovErizo::CrashHandler::install (Application::appTag, Application::build);

        // A room that cannot be read stops the start: measuring the machine's own devices instead
        // would pass for a run on the room.
        juce::String roomError;
        if (! RezovErizo::Platform::Audio::installSimulatedWorldFromEnvironment (roomError) && roomError.isNotEmpty())
        {
            const auto* setting = RezovErizo::Platform::Audio::simulatedAudioSetting;
            const char* named = std::getenv (setting);
            std::cerr << "Ondrel: cannot use the simulated room that " << setting << " names (" << (named != nullptr ? named : "")
                      << "): " << roomError.toStdString() << std::endl;
            return 1;
        }

        // Every launch shows the window: without a display it says so and ends before anything
        // could fail on it (a missing display is no crash of ours, so no report either).
        if (const auto reason = velko::DisplayCheck::missingDisplayReason(); ! reason.empty())
        {
            std::cerr << velko::DisplayCheck::noDisplayLine ("Ondrel", reason) << std::endl;
            RezovErizo::Platform::Audio::installSimulatedWorld (nullptr);
            return 1;
        }

        std::string commandLine;
        for (int i = 1; i < argc; ++i)
            commandLine += (i > 1 ? " " : "") + std::string (argv[i]);

        std::unique_ptr<RezovErizo::Platform::SingleInstance> instance;
        using Claim = RezovErizo::Platform::SingleInstance::Claim;
        int holderPid = 0;
        std::string whyUnavailable;
        const auto claimed = RezovErizo::Platform::SingleInstance::claim ("ondrel", commandLine, instance,
                                                                          RezovErizo::Platform::SingleInstance::defaultAnswerTimeoutMs, &holderPid,
                                                                          &whyUnavailable);
        if (claimed == Claim::handedOver)
            return 0;
        if (claimed == Claim::unavailable)
            std::cerr << "Ondrel: runs without its single-instance check: " << whyUnavailable << std::endl;
        if (claimed == Claim::noAnswer)
        {
            std::cerr << RezovErizo::Platform::SingleInstance::noAnswerMessage ("Ondrel", commandLine,
                                                                                RezovErizo::Platform::SingleInstance::defaultAnswerTimeoutMs, holderPid)
                      << std::endl;
            return 1;
        }
        RezovErizo::Wizard::VelkoWebWizardApplication::adoptSingleInstance (std::move (instance));
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    const int status = juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
    // The room's device threads end here, not among the static destructors.
    RezovErizo::Platform::Audio::installSimulatedWorld (nullptr);
    return status;
}
