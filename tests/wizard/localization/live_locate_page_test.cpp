// Live localization as the page runs it: the page controller on the wizard's device manager
// over a simulated room, started and stopped through its natives, its timer publishing the
// microphone's position.

#include "localization_room_fixture.h"

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/localization_room.h"
#include "support/wait_until.h"

#include "wizard/localization/live_localization.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Manager = Wizard::WizardAudioDeviceManager;

class LiveLocatePageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        room.speakers = standardLocalizationSpeakers();
        room.microphone = { 0.35, -0.25, 1.0 };
        open (singleDeviceRoom (room));
    }

    void open (std::shared_ptr<Platform::Audio::SimulatedWorld> made)
    {
        world = std::move (made);
        Platform::Audio::installSimulatedWorld (world);
        juce::String error;
        runOnMessageThread ([&] { manager = openRoomDevices (logger, "Room Interface", "Room Interface", Manager::SingleDevice, 512, error); });
        ASSERT_EQ (error, juce::String());
        HeadlessWizardController::Config config;
        config.deviceLayer = manager.get();
        harness = std::make_unique<HeadlessWizardController> (config);
    }

    void TearDown() override
    {
        harness.reset();
        runOnMessageThread ([this] { manager.reset(); });
        Platform::Audio::installSimulatedWorld (nullptr);
    }

    /** The room's four speakers on channels 0..3, no taus, in the plane. */
    juce::var request() const
    {
        juce::Array<juce::var> speakers;
        for (std::size_t k = 0; k < room.speakers.size(); ++k)
        {
            auto* s = new juce::DynamicObject();
            s->setProperty ("ch", static_cast<int> (k));
            s->setProperty ("x", room.speakers[k][0]);
            s->setProperty ("y", room.speakers[k][1]);
            s->setProperty ("z", room.speakers[k][2]);
            speakers.add (juce::var (s));
        }
        auto* r = new juce::DynamicObject();
        r->setProperty ("speakers", speakers);
        r->setProperty ("dim", 2);
        r->setProperty ("micChannel", room.inputChannel);
        r->setProperty ("band", juce::Array<juce::var> { 500, 8000 });
        return juce::var (r);
    }

    /** One block of the master callback, run here as the device would. */
    float outputMagnitudeOfOneBlock()
    {
        juce::AudioBuffer<float> in (2, 512), out (8, 512);
        in.clear();
        out.clear();
        manager->getMasterCallback().audioDeviceIOCallbackWithContext (in.getArrayOfReadPointers(), 2, out.getArrayOfWritePointers(), 8, 512, {});
        return out.getMagnitude (0, 512);
    }

    Wizard::LocalizationController* localizer()
    {
        Wizard::LocalizationController* found = nullptr;
        runOnMessageThread ([&] { found = ControllerProbe::localization (*harness->controller); });
        return found;
    }

    LocalizationRoom room;
    Wizard::WizardDebugLogger logger;
    std::shared_ptr<Platform::Audio::SimulatedWorld> world;
    std::unique_ptr<Manager> manager;
    std::unique_ptr<HeadlessWizardController> harness;
};

TEST_F (LiveLocatePageTest, TheNativeStartLocatesTheMicrophoneAndTheStopSilencesTheSpeakers)
{
    struct Case
    {
        const char* scheme;
        double within; // m
    };
    for (const Case c : { Case { "cyclic", 0.01 }, Case { "zc", 0.02 } })
    {
        SCOPED_TRACE (c.scheme);
        auto startRequest = request();
        startRequest.getDynamicObject()->setProperty ("scheme", c.scheme);
        const auto before = harness->events ("onMicPositionUpdate").size();
        harness->call ("startLocalization", { startRequest });
        auto* localization = localizer();
        ASSERT_NE (localization, nullptr);
        ASSERT_TRUE (localization->isRunning()) << harness->logLines().joinIntoString ("\n");

        // The room plays in 40 ms steps; the controller's timer publishes each new fix.
        world->advanceBy (0.5);
        const auto published = [&] { return harness->events ("onMicPositionUpdate").size() - before; };
        for (double played = 0.0; played < 30.0 && published() < 12; played += 0.04)
        {
            world->advanceBy (0.04);
            waitUntil ([&] { return published() >= 12; }, played < 1.0 ? 50 : 400);
        }
        const auto updates = harness->events ("onMicPositionUpdate");
        ASSERT_GE (updates.size() - before, 12u);
        const auto& last = updates.back();
        for (const char* key : { "x", "y", "z", "residualMs", "speakers" })
            EXPECT_TRUE (last.hasProperty (key)) << key;
        EXPECT_LT (distanceBetween ({ static_cast<double> (last["x"]), static_cast<double> (last["y"]), room.microphone[2] }, room.microphone),
                   c.within);
        EXPECT_EQ (static_cast<int> (last["speakers"]), 4);
        EXPECT_GT (outputMagnitudeOfOneBlock(), 0.0f) << "the probes play";

        harness->call ("stopLocalization");
        EXPECT_FALSE (localization->isRunning());
        EXPECT_EQ (outputMagnitudeOfOneBlock(), 0.0f);
        EXPECT_FALSE (ControllerProbe::liveLocateRun (*harness->controller).markerTrackingEnabled);
    }
}

/** The room's interface as an aggregate device chosen for both sides of a split selection: one
    stream, two clocks inside, so the device-clock sync points of a run track it. */
class LiveLocateAggregateTest : public LiveLocatePageTest
{
protected:
    void SetUp() override
    {
        room.speakers = standardLocalizationSpeakers();
        room.microphone = { 0.35, -0.25, 1.0 };
        Platform::Audio::SimulatedDeviceDescription device;
        device.name = "Room Interface";
        device.uid = room.outputUid;
        device.modelUid = "Room Interface:sim";
        device.objectClass = Platform::Audio::ObjectClass::aggregateDevice;
        device.inputChannels = 2;
        device.outputChannels = 8;
        device.nominalRate = room.sampleRate;
        device.defaultInput = device.defaultOutput = true;
        // Paced: the room plays on as a device would, so the device layer's liveness watch never
        // finds the stream stalled however slowly this machine runs the test.
        open (std::make_shared<Platform::Audio::SimulatedWorld> (std::vector { device }, room.description(),
                                                                Platform::Audio::SimulatedTime::paced));
        runOnMessageThread ([this] {
            manager->splitSharesOneDevice = true;
            auto& chosen = harness->state.deviceSelection;
            chosen.split = true;
            chosen.splitSameHardware = true;
            chosen.aggregate = true;
            chosen.inputDeviceName = chosen.outputDeviceName = "Room Interface";
        });
    }
};

TEST_F (LiveLocateAggregateTest, TheDeviceClockSyncPointsArmOnTheDeviceLayersStreamAnchor)
{
    // The stream has to have run for its cycle stamps to exist.
    const bool answered = waitUntil ([&] {
        bool found = false;
        runOnMessageThread ([&] { found = manager->currentStreamAnchor().has_value(); });
        return found;
    }, 60000);
    harness->call ("startLocalization", { request() });
    auto* localization = localizer();
    const bool running = localization != nullptr && localization->isRunning();
    const auto armed = [&] {
        for (const auto& line : harness->logLines())
            if (line.startsWith ("startLocalization: device-clock sync points ARMED - T_s "))
                return true;
        return false;
    };
    const bool armedAtStart = armed();
    const bool enabledAtStart = ControllerProbe::liveLocateRun (*harness->controller).clockSyncEnabled;
    // The timer's sync points read the same anchor and keep the controller's clock-sync shift.
    const bool shiftKept = running && waitUntil ([&] { return localization->clockSyncAnchorArmed.load(); }, 60000);
    const bool stillEnabled = ControllerProbe::liveLocateRun (*harness->controller).clockSyncEnabled;
    if (running)
        harness->call ("stopLocalization");

    ASSERT_TRUE (answered);
    ASSERT_TRUE (running) << harness->logLines().joinIntoString ("\n");
    const auto lines = harness->logLines().joinIntoString ("\n");
    EXPECT_TRUE (armedAtStart) << lines;
    EXPECT_FALSE (lines.contains ("no device-clock sync point for this run"));
    EXPECT_TRUE (enabledAtStart);
    EXPECT_TRUE (shiftKept) << lines;
    EXPECT_TRUE (stillEnabled) << "the stream did not re-open";
}
} // namespace
