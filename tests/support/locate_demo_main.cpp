// locate_demo: live localization of a microphone in the standard simulated room (four
// loudspeakers at 1.0 m height, a microphone in their plane), through the wizard's device
// manager and localization controller, in manual simulated time. Prints the true and the
// found position and the error; exits 1 when no position was found, 2 (with the usage on
// standard error) for an argument it cannot read.
//
//   locate_demo [x y] [--zc]
//
// x y: the microphone's place in metres (0.42 0.61 unless given); --zc: Zadoff-Chu signals.

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/device_type_factory.h"
#include "support/localization_room.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/localization/device_manager_localization_layer.h"
#include "wizard/localization/localization_controller.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace RezovErizo;

int main (int argc, char** argv)
{
    Testing::LocalizationRoom room;
    room.speakers = Testing::standardLocalizationSpeakers();
    room.microphone = { 0.42, 0.61, 1.0 };
    bool zadoffChu = false;
    std::vector<double> numbers;
    bool readable = true;
    for (int i = 1; i < argc && readable; ++i)
    {
        if (std::strcmp (argv[i], "--zc") == 0 && ! zadoffChu)
        {
            zadoffChu = true;
            continue;
        }
        // A coordinate is a whole finite number, nothing after it.
        char* end = nullptr;
        const double value = std::strtod (argv[i], &end);
        readable = end != argv[i] && *end == '\0' && std::isfinite (value);
        numbers.push_back (value);
    }
    if (! readable || (numbers.size() != 0 && numbers.size() != 2))
    {
        std::fprintf (stderr, "usage: locate_demo [x y] [--zc]\n"
                              "  x y: the microphone's place in metres (default 0.42 0.61); --zc: Zadoff-Chu signals\n");
        return 2;
    }
    if (numbers.size() == 2)
        room.microphone = { numbers[0], numbers[1], 1.0 };

    // This thread is the program's message thread; the device blocks run on it too, whenever
    // it advances the room's clock.
    const juce::ScopedJuceInitialiser_GUI juce;
    auto world = Testing::singleDeviceRoom (room);
    Platform::Audio::installSimulatedWorld (world);

    Wizard::WizardAudioDeviceManager::Options options;
    options.makeDeviceType = [] { return Platform::Audio::makePreferredDeviceType(); };
    options.settleWait = [] (std::chrono::milliseconds) {};
    int status = 1;
    {
        Wizard::WizardAudioDeviceManager manager (nullptr, std::move (options));
        manager.initialise (0, 0);
        const auto error = manager.reinitialiseWithDevice ("Room Interface", "Room Interface", Wizard::WizardAudioDeviceManager::SingleDevice,
                                                           -1, -1, 48000.0, {}, true);
        if (error.isNotEmpty())
        {
            std::fprintf (stderr, "locate: the simulated interface did not open: %s\n", error.toRawUTF8());
            return 1;
        }
        Wizard::DeviceManagerLocalizationLayer layer (manager, nullptr);
        Wizard::LocalizationController controller (layer, nullptr);

        Wizard::LocalizationController::StartParams params;
        for (std::size_t k = 0; k < room.speakers.size(); ++k)
        {
            params.outputChannels.add (static_cast<int> (k));
            params.speakerPositions.push_back (room.speakers[k]);
        }
        params.dims = 2;
        params.amplitude = 0.0354f;
        params.tofBoundSec = 0.02;
        params.zadoffChu = zadoffChu;
        if (! controller.start (params))
        {
            std::fprintf (stderr, "locate: the localization did not start\n");
            return 1;
        }

        // Play the room in 40 ms steps, at about the pace of the analysis, until the
        // position has been accepted a dozen times (it is smoothed) or 20 s have played.
        Wizard::LocalizationController::Solution solution;
        int count = 0;
        for (int step = 0; step < 500 && count < 12; ++step)
        {
            world->advanceBy (0.04);
            juce::Thread::sleep (40);
            controller.readSolution (solution, count);
        }
        const bool found = controller.readSolution (solution, count);
        controller.stop();
        if (found)
        {
            const double error = Testing::distanceBetween ({ solution.x, solution.y, room.microphone[2] }, room.microphone);
            std::printf ("locate: true (%.3f, %.3f) m, found (%.3f, %.3f) m, error %.1f mm\n", room.microphone[0], room.microphone[1],
                         solution.x, solution.y, error * 1000.0);
            status = 0;
        }
        else
        {
            std::printf ("locate: true (%.3f, %.3f) m, no position found\n", room.microphone[0], room.microphone[1]);
        }
    }
    Platform::Audio::installSimulatedWorld (nullptr);
    return status;
}
