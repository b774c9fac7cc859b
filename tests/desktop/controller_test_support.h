#pragma once

// A controller on a simulated machine: HOME and the XDG folders in a temporary folder, the
// simulated world's property service installed, the host log recording into its ring, the
// update check pointed at a closed loopback port, and a millisecond counter the test moves.

#include "desktop/controller/vasq_controller.h"
#include "desktop/shell/host_log.h"
#include "platform/audio/simulated/simulated_property_service.h"
#include "platform/audio/simulated/simulated_world.h"

#include "support/message_thread.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velko::vasq::testing
{
namespace Audio = RezovErizo::Platform::Audio;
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

/** A sink whose rebuild question a test answers. */
struct ScriptedSink : EngineSink
{
    bool rebuild = false;
    int asked = 0;
    bool needsRebuild() override
    {
        ++asked;
        return rebuild;
    }
    juce::String label() const override { return "Speakers"; }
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
        Audio::installAudioPropertyService (std::make_shared<Audio::SimulatedPropertyService> (world));
        HostLog::resetForTests();
        HostLog::setRingCapacity (2000);
        settingsFile = root.getChildFile ("config/RezovErizo/Vasq/settings.json");
        makeController();
    }

    void TearDown() override
    {
        runOnMessageThread ([this] { controller.reset(); });
        RezovErizo::Testing::flushMessages();
        Audio::installAudioPropertyService (nullptr);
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
        });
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

    static Engine::StartResult failure (Engine::RetryPolicy policy, const juce::String& error = "device busy")
    {
        Engine::StartResult r;
        r.ok = false;
        r.retryPolicy = policy;
        r.error = error;
        return r;
    }

    juce::File root;
    juce::File settingsFile;
    std::shared_ptr<Audio::SimulatedWorld> world;
    std::unique_ptr<VasqController> controller;
    juce::uint32 nowMs = 100000;
    bool leaseHeld = false;
    int stateChanges = 0;
};
} // namespace velko::vasq::testing
