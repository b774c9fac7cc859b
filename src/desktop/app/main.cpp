// Tessaly Desktop's entry point. JUCE's Linux web view restarts this program as its WebKit child
// ("--juce-gtkwebkitfork-child"), which JUCE's main handles before the application starts
// (SIGTERM first made the child's exit); every other launch that shows a window first makes sure
// there is a display (else it says so and ends), then forks the sound server's
// restore watch and installs the crash handler,
// then the simulated machine that REZOVERIZO_SIMULATED_AUDIO names, if any, and, unless the
// launch may run beside a running instance (the one-shot options, a self-test on settings of its
// own), hands its command line to the user's running instance or becomes it.

#include "common/crash/crash_handler.h"
#include "common/ui/display_check.h"
#include "common/web/web_view_child.h"
#include "desktop/settings/settings.h"
#include "desktop/shell/command_line.h"
#include "desktop/shell/vasq_application.h"
#include "platform/audio/device_type_factory.h"
#include "platform/audio/simulated/simulated_room_file.h"
#include "platform/audio/system_audio/pulse_restore_watch.h"
#include "platform/audio/system_audio/system_audio_back_end.h"
#include "platform/midi/midi_input_system.h"
#include "platform/single_instance.h"

#include <cstdlib>
#include <iostream>
#include <string>

JUCE_CREATE_APPLICATION_DEFINE (velko::vasq::VasqApplication)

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
        // The command line handed to a running instance: an argument holding a blank, tab or line
        // break is quoted, so that it arrives as one token.
        juce::StringArray arguments;
        for (int i = 1; i < argc; ++i)
            arguments.add (juce::String::fromUTF8 (argv[i]));
        juce::String commandLine;
        for (const auto& argument : arguments)
            commandLine << (commandLine.isEmpty() ? "" : " ")
                        << (argument.containsAnyOf (" \t\r\n") && ! argument.isQuotedString() ? argument.quoted ('"') : argument);
        const auto tokens = velko::vasq::commandline::tokenize (commandLine);

        // Every launch but the one-shot options shows a window (a self-test too): without a
        // display it says so and ends, before anything could fail on it.
        if (velko::vasq::commandline::needsDisplay (tokens))
        {
            if (const auto reason = velko::DisplayCheck::missingDisplayReason(); ! reason.empty())
            {
                std::cerr << velko::DisplayCheck::noDisplayLine ("Tessaly Desktop", reason) << std::endl;
                return 1;
            }
        }

        // Forked while this process has one thread: the watch that puts the sound server back
        // when the host ends without doing so (pulse_restore_watch.h).
        RezovErizo::Platform::Audio::PulseRestoreWatch::start();
        using Application = velko::vasq::VasqApplication;
        RezovErizo::CrashHandler::install (Application::appTag, Application::build);

        juce::String roomError;
        if (! RezovErizo::Platform::Audio::installSimulatedWorldFromEnvironment (roomError) && roomError.isNotEmpty())
        {
            const auto* setting = RezovErizo::Platform::Audio::simulatedAudioSetting;
            const char* named = std::getenv (setting);
            std::cerr << "Tessaly Desktop: cannot use the simulated machine that " << setting << " names ("
                      << (named != nullptr ? named : "") << "): " << roomError.toStdString() << std::endl;
            return 1;
        }
        // System audio from the simulated machine, else from the PulseAudio-protocol server; without
        // either the host still processes a hardware input.
        std::string systemAudioDetail;
        RezovErizo::Platform::Audio::installSystemAudioBackEnd (systemAudioDetail);

        // Likewise the simulated MIDI inputs that REZOVERIZO_SIMULATED_MIDI names.
        juce::String midiError;
        if (! RezovErizo::Platform::Midi::installSimulatedMidiFromEnvironment (midiError) && midiError.isNotEmpty())
        {
            std::cerr << "Tessaly Desktop: cannot use the simulated MIDI inputs: " << midiError.toStdString() << std::endl;
            return 1;
        }

        if (! velko::vasq::commandline::moreThanOneInstanceAllowed (tokens, velko::vasq::Settings::defaultFile()))
        {
            std::unique_ptr<RezovErizo::Platform::SingleInstance> instance;
            using Claim = RezovErizo::Platform::SingleInstance::Claim;
            int holderPid = 0;
            std::string whyUnavailable;
            const auto claimed = RezovErizo::Platform::SingleInstance::claim ("vasq", commandLine.toStdString(), instance,
                                                                              RezovErizo::Platform::SingleInstance::defaultAnswerTimeoutMs, &holderPid,
                                                                              &whyUnavailable);
            if (claimed == Claim::handedOver)
                return 0;
            if (claimed == Claim::unavailable)
                std::cerr << "Tessaly Desktop: runs without its single-instance check: " << whyUnavailable << std::endl;
            if (claimed == Claim::noAnswer)
            {
                std::cerr << RezovErizo::Platform::SingleInstance::noAnswerMessage ("Tessaly Desktop", commandLine.toStdString(),
                                                                                    RezovErizo::Platform::SingleInstance::defaultAnswerTimeoutMs, holderPid)
                          << std::endl;
                return 1;
            }
            Application::adoptSingleInstance (std::move (instance));
        }
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    const int status = juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
    // The server's default sink and streams go back, and the simulated devices' threads end,
    // here, not among the static destructors.
    RezovErizo::Platform::Audio::removeSystemAudioBackEnd();
    RezovErizo::Platform::Audio::installSimulatedWorld (nullptr);
    return status;
}
