// The members the page controller asks of the device layer, on the real device manager over a
// simulated device: the open device's facts, the measurement session, and the loopback engine the
// master callback taps (a cable from an output channel to an input channel of the same device).

#include "../audio/devices/device_manager_harness.h"
#include "wizard/audio/devices/master_audio_callback.h"
#include "wizard/clock/loopback_controller.h"

#include <gtest/gtest.h>

#include <cmath>

namespace RezovErizo::Testing
{
namespace
{
namespace Audio = Platform::Audio;

constexpr int cableDelayFrames = 1234;

class DeviceLayerSeamsTest : public DeviceManagerTest
{
protected:
    /** One 2 x 2 device whose output channel 1 is wired to its input channel 1, and a second device. */
    void installCabledDevice()
    {
        cable.outputUid = interfaceUid;
        cable.outputChannel = 1;
        cable.inputUid = interfaceUid;
        cable.inputChannel = 1;
        cable.delayFrames = cableDelayFrames;
        world = std::make_shared<Audio::SimulatedWorld> (
            std::vector { simulatedDevice ("Desk Interface", 2, 2, interfaceUid), simulatedDevice ("USB Mic", 1, 0) },
            Audio::RoomDescription { { cable }, {} });
        Audio::installSimulatedWorld (world);
    }

    const std::string interfaceUid = "sim:desk";
    Audio::RoomPath cable;
    Wizard::LoopbackController engine; // outlives the manager, whose callback may still hold it
};

TEST_F (DeviceLayerSeamsTest, WithNothingOpenThereAreNoFactsAndNoDevice)
{
    installCabledDevice();
    auto& devices = startApplication();
    call ([&] {
        EXPECT_FALSE (devices.openDeviceFacts().has_value());
        EXPECT_FALSE (devices.hasCurrentDevice());
        EXPECT_FALSE (devices.isSplitMode());
        EXPECT_FALSE (devices.isPairOpen());
        EXPECT_FALSE (devices.isDeviceLost());
        EXPECT_FALSE (devices.readTimingAnchor().valid);
        EXPECT_EQ (devices.inputLevelEvents(), nullptr);
    });
}

TEST_F (DeviceLayerSeamsTest, TheOpenDeviceIsDescribedByItsOwnSetUp)
{
    installCabledDevice();
    auto& devices = startApplication();
    ASSERT_EQ (select ("Desk Interface", "Desk Interface", 48000.0), "");
    const auto [rate, block] = openFormat();
    ASSERT_EQ (rate, 48000.0);
    call ([&, block = block] {
        const auto facts = devices.openDeviceFacts();
        ASSERT_TRUE (facts.has_value());
        EXPECT_EQ (facts->typeName, devices.currentDeviceTypeName());
        EXPECT_EQ (facts->inputDeviceName, "Desk Interface");
        EXPECT_EQ (facts->outputDeviceName, "Desk Interface");
        EXPECT_FALSE (facts->aggregate);
        EXPECT_EQ (facts->bufferSize, block);
        EXPECT_EQ (facts->activeInputChannels, 0b11u);
        EXPECT_EQ (facts->activeOutputChannels, 0b11u);
        EXPECT_TRUE (devices.hasCurrentDevice());
        EXPECT_FALSE (devices.isSplitMode());
        EXPECT_FALSE (devices.isPairOpen());
    });

    call ([&] { devices.releaseDevice(); });
    call ([&] {
        EXPECT_FALSE (devices.openDeviceFacts().has_value());
        EXPECT_FALSE (devices.hasCurrentDevice());
    });
}

TEST_F (DeviceLayerSeamsTest, TheMeasurementSessionStartsOnceAndHoldsTheDeviceOpen)
{
    installCabledDevice();
    auto& devices = startApplication();
    ASSERT_EQ (select ("Desk Interface", "Desk Interface", 48000.0), "");
    call ([&] {
        devices.startMeasurementSession();
        devices.startMeasurementSession();
        EXPECT_TRUE (devices.isMeasurementSessionActive());
        devices.releaseDevice(); // refused while the session runs
        EXPECT_TRUE (devices.hasCurrentDevice());
        devices.endMeasurementSession();
        EXPECT_FALSE (devices.isMeasurementSessionActive());
    });
    EXPECT_EQ (countLogged ("Measurement session (timing epoch) started"), 1);
    EXPECT_EQ (countLogged ("Measurement session (timing epoch) ended"), 1);
}

TEST_F (DeviceLayerSeamsTest, TheMasterCallbackFeedsTheLoopbackEngineItIsGiven)
{
    installCabledDevice();
    auto& devices = startApplication();
    ASSERT_EQ (select ("Desk Interface", "Desk Interface", 48000.0), "");

    ASSERT_TRUE (engine.prepareForRate (48000.0));
    engine.setChannels (cable.outputChannel, cable.inputChannel);
    engine.setEnabled (true);
    call ([&] { devices.setLoopbackController (&engine); });

    struct Case
    {
        const char* name;
        bool engaged;
        bool detected;
    };
    const Case cases[] { { "engaged", true, true }, { "taken off again", false, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (! c.engaged)
            call ([&] { devices.setLoopbackController (nullptr); });
        world->advanceBy (0.1);
        ASSERT_GE (engine.armPing (devices.getMasterCallback().streamPosition()), 0);
        world->advanceBy (engine.pingWindowSeconds() + 0.2);
        EXPECT_EQ (engine.isPingWindowComplete(), c.detected);
        double latency = 0.0, score = 0.0;
        EXPECT_EQ (engine.consumeDetection (latency, score), c.detected);
        if (c.detected)
        {
            EXPECT_NEAR (latency, world->roundTrip (cable).totalFrames, 0.01);
            EXPECT_GE (score, 0.99);
        }
        engine.cancelPing();
    }
}
} // namespace
} // namespace RezovErizo::Testing
