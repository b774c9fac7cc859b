#pragma once

// A controller on a simulated machine: HOME and the XDG folders in a temporary folder, the
// simulated world's property service installed, the host log recording into its ring, the
// update check pointed at a closed loopback port, and a millisecond counter the test moves.

#include "stereo_test_processor.h"

#include "desktop/audio/mac_tap_sink.h"
#include "desktop/controller/vasq_controller.h"
#include "desktop/shell/host_log.h"
#include "platform/audio/microphone_permission_service.h"
#include "platform/audio/simulated/simulated_property_service.h"
#include "platform/audio/simulated/simulated_system_audio.h"
#include "platform/audio/simulated/simulated_world.h"

#include "support/message_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace velko::vasq::testing
{
namespace Audio = RezovErizo::Platform::Audio;
namespace Mic = RezovErizo::Platform::Audio::MicrophoneStatus;
using RezovErizo::Testing::runOnMessageThread;

inline Audio::SimulatedDeviceDescription device (const std::string& name, const std::string& uid, int in, int out,
                                                 bool defaultIn = false, bool defaultOut = false)
{
    Audio::SimulatedDeviceDescription d;
    d.name = name;
    d.uid = uid;
    d.inputChannels = in;
    d.outputChannels = out;
    d.defaultInput = defaultIn;
    d.defaultOutput = defaultOut;
    return d;
}

/** A stereo processor that leaves its channels as they are: a loader for starts that need no
    correction processor. */
struct UnityProcessor : StereoTestProcessor
{
    UnityProcessor() : StereoTestProcessor ("unity") {}
};

class ControllerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::createTempFile ("vasq-controller");
        root.createDirectory();
        for (const auto& [name, sub] : { std::pair { "HOME", "home" }, { "XDG_CONFIG_HOME", "config" },
                                         { "XDG_DATA_HOME", "data" }, { "XDG_CACHE_HOME", "cache" } })
            ::setenv (name, root.getChildFile (sub).getFullPathName().toRawUTF8(), 1);
        ::setenv ("REZOVERIZO_VASQ_VERSION_URL", "http://127.0.0.1:9/vasq-version.json", 1);
#ifdef LAUNCHCTL_STANDIN
        // Start at login registers with the suite's launchctl; its loaded agents live in the runtime folder.
        root.getChildFile ("run").createDirectory();
        ::setenv ("XDG_RUNTIME_DIR", root.getChildFile ("run").getFullPathName().toRawUTF8(), 1);
        ::setenv ("REZOVERIZO_LAUNCHCTL_PATH", LAUNCHCTL_STANDIN, 1);
#endif
        world = std::make_shared<Audio::SimulatedWorld> (
            std::vector { device ("Speakers", "spk", 0, 2, false, true), device ("Mic", "mic", 1, 0, true, false),
                          device ("Interface", "ifc", 4, 6), device ("Vasq aggregate", "com.rezoverizo.vasq.aggregate.1", 2, 2) },
            Audio::RoomDescription {});
        system = Audio::SimulatedSystemAudio::install (world);
        HostLog::resetForTests();
        HostLog::setRingCapacity (2000);
        settingsFile = root.getChildFile ("config/RezovErizo/Vasq/settings.json");
        makeController();
    }

    void TearDown() override
    {
        runOnMessageThread ([this] { controller.reset(); });
        RezovErizo::Testing::flushMessages();
        Audio::installMicrophonePermissionService (nullptr);
        Audio::SimulatedSystemAudio::uninstall();
        system.reset();
        world.reset();
        HostLog::resetForTests();
        root.deleteRecursively();
    }

    void makeController()
    {
        runOnMessageThread ([this] {
            controller.reset();
            controller = std::make_unique<VasqController> (settingsFile);
            controller->clockMs = [this] { return nowMs; };
            controller->leaseProbe = [this] { return leaseHeld ? LeaseProbe::held : LeaseProbe::free; };
            controller->onStateChanged = [this] { ++stateChanges; };
            if (unityLoader)
                controller->loader.host (std::make_unique<UnityProcessor>(), {});
        });
    }

    /** The next starts fail to open the output with a text of their own for each status. */
    void failStarts (int status)
    {
        Audio::SimulatedSystemAudioFaults faults;
        faults.aggregateStatus = status;
        system->setFaults (faults);
    }
    void letStartsSucceed() { system->setFaults ({}); }

    /** The Microphone answers with this status (MicrophoneStatus) from now on. */
    void microphone (std::int32_t status)
    {
        Audio::installMicrophonePermissionService (std::make_shared<Audio::ScriptedMicrophonePermission> (status));
    }

    /** Waits (a generous hang guard) until the condition holds on the message thread. */
    template <typename Condition>
    bool eventually (Condition condition)
    {
        for (int i = 0; i < 30000; ++i)
        {
            bool done = false;
            runOnMessageThread ([&] { done = condition (*controller); });
            if (done)
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return false;
    }

    /** Runs fn on the message thread with the controller. */
    template <typename Fn>
    void on (Fn&& fn)
    {
        runOnMessageThread ([&] { fn (*controller); });
    }

    int linesContaining (const juce::String& text) const
    {
        int n = 0;
        for (const auto& line : HostLog::recentLines())
            if (line.contains (text))
                ++n;
        return n;
    }

    juce::File root;
    juce::File settingsFile;
    std::shared_ptr<Audio::SimulatedWorld> world;
    std::shared_ptr<Audio::SimulatedSystemAudio> system;
    std::unique_ptr<VasqController> controller;
    juce::uint32 nowMs = 100000;
    bool leaseHeld = false;
    /** Starts need a loader: suites that start the engine without start-up (which creates the
        correction processor) host a unity processor. */
    bool unityLoader = false;
    int stateChanges = 0;
};
/** The controller with a unity loader, for starts without start-up. */
class StartingControllerFixture : public ControllerFixture
{
protected:
    void SetUp() override
    {
        unityLoader = true;
        ControllerFixture::SetUp();
    }
};
} // namespace velko::vasq::testing
