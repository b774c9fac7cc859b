/*
 * Drives a LocalizationController through the wizard's real device manager while the audio comes
 * from a simulated world. A test calls open() or openRoom(), builds its parameters with request()
 * or recordedRequest() and calls start(); after that, audio moves on when runUntil() or
 * runUntilSolutions() advances the world. Both take 40 ms steps and pause in real time after each,
 * to let the analysis thread catch up. Calls that make, start, stop or destroy the audio objects
 * go through the message thread, and results are read back from the controller, the log or the
 * recorded pass lines.
 */
#pragma once

// A live localization run on the wizard's real device manager, opened on a simulated room in
// manual time: the test advances the room's clock, the analysis thread runs on its own.

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/device_type_factory.h"
#include "support/localization_room.h"
#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/localization/device_manager_localization_layer.h"
#include "wizard/localization/localization_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
class LocalizationRoomTest : public ::testing::Test
{
protected:
    using Manager = Wizard::WizardAudioDeviceManager;
    using Controller = Wizard::LocalizationController;

    // Takes the audio objects down in reverse order of their making, on the message thread, and
    // removes the simulated world afterwards, when no device uses it. Without that last step the
    // world would stay installed for the next test.
    void TearDown() override
    {
        runOnMessageThread ([this] {
            controller.reset();
            layer.reset();
            manager.reset();
        });
        Platform::Audio::installSimulatedWorld (nullptr);
    }

    /** Opens the devices of the world with the device manager and builds the controller on them. */
    void open (std::shared_ptr<Platform::Audio::SimulatedWorld> simulated, const juce::String& input, const juce::String& output,
               Manager::DeviceTopology topology = Manager::SingleDevice, int blockSize = 512)
    {
        // Installed before the manager exists, because the manager gets its device type from
        // makePreferredDeviceType() through the option below.
        world = std::move (simulated);
        Platform::Audio::installSimulatedWorld (world);
        juce::String error;
        runOnMessageThread ([&] {
            Manager::Options options;
            options.makeDeviceType = [] { return Platform::Audio::makePreferredDeviceType(); };
            // Replaces the manager's settling pause by nothing, so opening costs no real waiting
            // time.
            options.settleWait = [] (std::chrono::milliseconds) {};
            manager = std::make_unique<Manager> (&logger, std::move (options));
            manager->initialise (0, 0);
            error = manager->reinitialiseWithDevice (input, output, topology, -1, -1, 48000.0, {}, true);
            // Adjusts the buffer size of a single device that opened with another one. A blockSize
            // of 0 or less keeps the size the device came with, as does a topology other than
            // SingleDevice.
            if (auto* device = manager->getJuceDeviceManager().getCurrentAudioDevice(); device != nullptr && blockSize > 0)
            {
                auto setup = manager->getJuceDeviceManager().getAudioDeviceSetup();
                if (setup.bufferSize != blockSize && topology == Manager::SingleDevice)
                {
                    setup.bufferSize = blockSize;
                    manager->getJuceDeviceManager().setAudioDeviceSetup (setup, true);
                }
            }
            layer = std::make_unique<Wizard::DeviceManagerLocalizationLayer> (*manager, &logger);
            controller = std::make_unique<Controller> (*layer, &logger);
        });
        flushMessages();
        // Checked out here because an ASSERT inside the lambda would leave just the lambda. A
        // failure ends this method, not the test that called it.
        ASSERT_EQ (error, juce::String());
    }

    /** Opens the one interface of a single-device room. */
    void openRoom (const LocalizationRoom& room)
    {
        open (singleDeviceRoom (room), "Room Interface", "Room Interface");
    }

    /** A recorded cyclic request in the plane. */
    static Controller::StartParams recordedRequest (const LocalizationRoom& room)
    {
        auto params = request (room, false, 2);
        params.recordDiagnostics = true;
        return params;
    }

    /** A request for the room's speakers on channels 0..K-1, microphone on input 0. */
    static Controller::StartParams request (const LocalizationRoom& room, bool zadoffChu, int dims)
    {
        Controller::StartParams params;
        // Speaker k plays on output channel k, so channels and positions stay in step by index, as
        // the controller's parameters pair them.
        for (std::size_t k = 0; k < room.speakers.size(); ++k)
        {
            params.outputChannels.add (static_cast<int> (k));
            params.speakerPositions.push_back (room.speakers[k]);
        }
        params.micChannel = room.inputChannel;
        params.dims = dims;
        params.bandLowHz = 500.0;
        params.bandHighHz = 8000.0;
        params.amplitude = 0.0354f;
        params.tofBoundSec = 0.02;
        params.zadoffChu = zadoffChu;
        params.periodOrder = 14;
        return params;
    }

    bool start (const Controller::StartParams& params)
    {
        // The lambda writes to this local variable, so the message thread has to be done with it
        // before the return.
        bool started = false;
        runOnMessageThread ([&] { started = controller->start (params); });
        return started;
    }

    void stop()
    {
        runOnMessageThread ([&] { controller->stop(); });
    }

    int solutionCount() const
    {
        Controller::Solution solution;
        // Stays 0 if the controller has no position to report yet; the position itself is not
        // used.
        int count = 0;
        controller->readSolution (solution, count);
        return count;
    }

    /** Advances the room until the analysis has accepted `wanted` more positions. */
    bool runUntilSolutions (int wanted, double maxAudioSeconds = 30.0)
    {
        // Counts from the positions already there: with 5 accepted and 3 wanted, it runs until 8.
        const int target = solutionCount() + wanted;
        for (double played = 0.0; played < maxAudioSeconds; played += 0.04)
        {
            world->advanceBy (0.04);
            // A wait that times out is no failure; the room moves on by another 40 ms. Steps
            // within the first second of audio get a shorter wait than later ones.
            if (waitUntil ([&] { return solutionCount() >= target; }, played < 1.0 ? 50 : 400))
                return true;
        }
        // One last look, for a position accepted after the final wait had ended.
        return solutionCount() >= target;
    }

    /** Advances the room in 40 ms steps until the condition holds. */
    bool runUntil (const std::function<bool()>& done, double maxAudioSeconds = 20.0)
    {
        // The limit counts simulated audio, not real time: the default 20 s are about 500 steps,
        // and a step can take up to its full wait on top.
        for (double played = 0.0; played < maxAudioSeconds; played += 0.04)
        {
            world->advanceBy (0.04);
            if (waitUntil (done, 100))
                return true;
        }
        return done();
    }

    std::vector<juce::String> logLines() const
    {
        // Copies the messages out of a snapshot, so callers can search them while other threads go
        // on logging.
        std::vector<juce::String> lines;
        for (const auto& entry : logger.snapshot().lines)
            lines.push_back (entry.message);
        return lines;
    }

    bool logged (const juce::String& prefix) const
    {
        const auto lines = logLines();
        return std::any_of (lines.begin(), lines.end(), [&] (const juce::String& line) { return line.startsWith (prefix); });
    }

    int countLogged (const juce::String& prefix) const
    {
        const auto lines = logLines();
        return static_cast<int> (std::count_if (lines.begin(), lines.end(), [&] (const juce::String& line) { return line.startsWith (prefix); }));
    }

    /** The lines of the newest run's "passes.jsonl". */
    std::vector<juce::var> passLines (const juce::File& folder) const
    {
        std::vector<juce::var> lines;
        juce::StringArray text;
        // Blank lines are left out, so the entries are the recorded passes in file order, followed
        // by the end line once the run has been closed.
        folder.getChildFile ("passes.jsonl").readLines (text);
        for (const auto& line : text)
            if (line.isNotEmpty())
                lines.push_back (juce::JSON::parse (line));
        return lines;
    }

    // The first member, so it is made before the logger and the audio objects and goes away after
    // them.
    TempHome home;
    Wizard::WizardDebugLogger logger;
    std::shared_ptr<Platform::Audio::SimulatedWorld> world;
    // If TearDown() were not reached, reverse destruction would still release the controller
    // before the layer and the layer before the manager.
    std::unique_ptr<Manager> manager;
    std::unique_ptr<Wizard::DeviceManagerLocalizationLayer> layer;
    std::unique_ptr<Controller> controller;
};
} // namespace RezovErizo::Testing
