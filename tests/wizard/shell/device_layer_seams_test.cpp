// The members the page controller asks of the device layer, on the real device manager over a
// simulated device: the open device's facts, the measurement session, and the loopback engine the
// master callback taps (a cable from an output channel to an input channel of the same device).

#include "../audio/devices/device_manager_harness.h"
#include "wizard/audio/devices/master_audio_callback.h"
#include "wizard/clock/loopback_controller.h"
#include "wizard/clock/monotonic_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace RezovErizo::Testing
{
namespace
{
namespace Audio = Platform::Audio;

// Length of the cable in frames; at 48 kHz 1234 frames are about 25.7 ms.
constexpr int cableDelayFrames = 1234;

// The tests build the simulated world first and start the application on it second. They then talk
// to the manager inside call() and move time forward by hand with advanceBy(), so no audio passes
// unless a test asks for it.
class DeviceLayerSeamsTest : public DeviceManagerTest
{
protected:
    /** One 2 x 2 device whose output channel 1 is wired to its input channel 1, and a second device. */
    void installCabledDevice()
    {
        // Both ends name the same device, which makes this a loop within one clock. Channels count
        // from 0, so 1 is the second of the two.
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
    // Kept as a member because the tests need it again, for the engine's channels and for the
    // expected round trip.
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
        // The pointers are compared, not the contents: with no device open the level events must
        // be those of the input monitor.
        EXPECT_EQ (devices.inputLevelEvents(), &devices.getInputMonitor().levelEvents());
    });
}

TEST_F (DeviceLayerSeamsTest, TheOpenDeviceIsDescribedByItsOwnSetUp)
{
    installCabledDevice();
    auto& devices = startApplication();
    // An empty string means that the device was opened; otherwise the text is the error, which the
    // failed assertion then prints.
    ASSERT_EQ (select ("Desk Interface", "Desk Interface", 48000.0), "");
    const auto [rate, block] = openFormat();
    ASSERT_EQ (rate, 48000.0);
    // The block size is captured by a copy with a name of its own, because before C++20 a lambda
    // cannot capture a structured binding directly.
    call ([&, block = block] {
        const auto facts = devices.openDeviceFacts();
        ASSERT_TRUE (facts.has_value());
        EXPECT_EQ (facts->typeName, devices.currentDeviceTypeName());
        EXPECT_EQ (facts->inputDeviceName, "Desk Interface");
        EXPECT_EQ (facts->outputDeviceName, "Desk Interface");
        EXPECT_FALSE (facts->aggregate);
        EXPECT_EQ (facts->bufferSize, block);
        // One bit per channel: two active channels set bits 0 and 1, which makes 3.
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

// The second start must change nothing: the log shows one start and one end for two starts and one
// end call.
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
    EXPECT_EQ (countLogged ("Measurement session (timing epoch) started at streamPos="), 1);
    EXPECT_EQ (countLogged ("Measurement session (timing epoch) ended"), 1);
    EXPECT_EQ (countLogged ("audio device not open at measurement-phase entry"), 0);
}

// A session without a device is still started, with a warning, and counts from position 0, so its
// end is logged and handled as usual.
TEST_F (DeviceLayerSeamsTest, AMeasurementSessionWithoutAnOpenDeviceWarnsAndStartsAtZero)
{
    installCabledDevice();
    auto& devices = startApplication();
    call ([&] {
        ASSERT_FALSE (devices.hasCurrentDevice());
        devices.startMeasurementSession();
        EXPECT_TRUE (devices.isMeasurementSessionActive());
        EXPECT_EQ (devices.measurementSessionStartPosition(), 0);
        devices.endMeasurementSession();
    });
    EXPECT_EQ (countLogged ("startMeasurementSession: audio device not open at measurement-phase entry (stream-clock "
                            "epoch may be unreliable)"),
               1);
    EXPECT_EQ (countLogged ("Measurement session (timing epoch) started at streamPos=0"), 1);
}

TEST_F (DeviceLayerSeamsTest, TheMasterCallbackFeedsTheLoopbackEngineItIsGiven)
{
    installCabledDevice();
    auto& devices = startApplication();
    ASSERT_EQ (select ("Desk Interface", "Desk Interface", 48000.0), "");

    // The engine is given its rate, its channels and its enabled state before the manager gets the
    // pointer, so the audio callback does not meet a half-prepared engine.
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
    // The order of the cases matters: the second takes away the engine that the first has used.
    const Case cases[] { { "engaged", true, true }, { "taken off again", false, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (! c.engaged)
            call ([&] { devices.setLoopbackController (nullptr); });
        // A tenth of a second, 4800 frames at 48 kHz, lets the callback run in its new arrangement
        // before the ping is armed.
        world->advanceBy (0.1);
        // Arming works in the second case too, since the engine is still enabled. The missing
        // detection afterwards is therefore due to the callback no longer feeding it.
        ASSERT_GE (engine.armPing (devices.getMasterCallback().streamPosition()), 0);
        world->advanceBy (engine.pingWindowSeconds() + 0.2);
        EXPECT_EQ (engine.isPingWindowComplete(), c.detected);
        double latency = 0.0, score = 0.0;
        EXPECT_EQ (engine.consumeDetection (latency, score), c.detected);
        if (c.detected)
        {
            // The expected value comes from the world's own round trip for this cable and not from
            // the cable delay alone; the two have to agree to a hundredth of a frame.
            EXPECT_NEAR (latency, world->roundTrip (cable).totalFrames, 0.01);
            EXPECT_GE (score, 0.99);
        }
        // In the second case the window does not complete, so the armed ping has to be withdrawn.
        engine.cancelPing();
    }
}

/** Output to input positions of a pair through its clock fit: the time an output frame plays at,
    as an input frame. */
struct FitMap final : Wizard::LoopbackController::OutToIn
{
    explicit FitMap (const Wizard::PairClockFit& pairFit) : fit (pairFit) {}
    bool isPaired() const override { return true; }
    bool mapOutputToInput (std::int64_t outputPosition, double& inputPosition) const override
    {
        // With a rate ratio of 1.0001, an output frame 10000 after the reference maps to 10001
        // input frames after the input's reference. The result stays fractional, as rounding would
        // hide small drifts.
        inputPosition = (double (outputPosition) - fit.outputFramesAtReference) * fit.rateRatio + fit.inputFramesAtReference;
        return true;
    }
    // Held by value, so the map does not depend on the lifetime of the fit it was made from.
    Wizard::PairClockFit fit;
};

/** A half-sample delay as taps: a Hann-windowed sinc centred between taps 31 and 32. */
std::vector<float> halfSampleDelayTaps()
{
    constexpr int count = 64;
    std::vector<float> taps (count);
    for (int k = 0; k < count; ++k)
    {
        // The centre lies between two whole numbers, so x is not 0 at any tap and the division
        // below needs no special case. Taps 31 and 32 have x = -0.5 and 0.5 and share the largest
        // value, about 0.64.
        const double x = k - 31.5;
        const double window = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * (k + 0.5) / count);
        taps[std::size_t (k)] = float (std::sin (juce::MathConstants<double>::pi * x) / (juce::MathConstants<double>::pi * x) * window);
    }
    return taps;
}

// Input and output are two devices with clocks of their own, the input running 100 ppm fast. The
// clock fit places the markers, and the distance between their arrivals has to show the same
// drift.
TEST_F (DeviceLayerSeamsTest, AcrossAPairMarkersTenSecondsApartShowTheInputsDrift)
{
    auto in = simulatedDevice ("Loop In", 2, 0, "sim:loop-in");
    in.driftPpm = 100;
    const auto out = simulatedDevice ("Loop Out", 0, 2, "sim:loop-out");
    Audio::RoomPath path;
    path.outputUid = out.uid;
    path.outputChannel = 1;
    path.inputUid = in.uid;
    path.inputChannel = 1;
    path.impulseResponse = halfSampleDelayTaps();
    // The taps themselves delay by 31.5 frames, so the whole path comes to 1203 + 31.5 = 1234.5
    // frames. The half frame makes sure that detection works between samples.
    path.delayFrames = 1234 - 31;
    world = std::make_shared<Audio::SimulatedWorld> (std::vector { in, out }, Audio::RoomDescription { { path }, {} });
    // Sets the world's zero so far back that its present time equals the monotonic clock's present
    // time; the factor 1e9 turns seconds into nanoseconds.
    world->setHostTimeOrigin (std::uint64_t (Wizard::monotonicNowNs() - std::llround (world->nowSeconds() * 1e9)));
    Audio::installSimulatedWorld (world);
    auto& devices = startApplication();
    ASSERT_EQ (select ("Loop In", "Loop Out", 48000.0, Manager::TwoStreamPair), "");

    // Two seconds of both clocks, fitted (the world runs ahead of the host clock: the whole history).
    world->advanceBy (2.0);
    std::optional<Wizard::PairClockFit> fit;
    call ([&] { fit = devices.clockVerdict (devices.currentEpoch(), 0, std::numeric_limits<std::int64_t>::max() / 2); });
    ASSERT_TRUE (fit.has_value()) << devices.lastClockVerdictReason();
    // 100 ppm more input frames than output frames is a ratio of 1 + 100 / 1000000 = 1.0001.
    EXPECT_NEAR (fit->rateRatio, 1.0001, 1e-7);
    FitMap map (*fit);

    ASSERT_TRUE (engine.prepareForRate (48000.0));
    engine.setChannels (path.outputChannel, path.inputChannel);
    engine.setOutToIn (&map);
    engine.setEnabled (true);
    call ([&] { devices.setLoopbackController (&engine); });

    engine.scheduleMarker (devices.getMasterCallback().streamPosition());
    world->advanceBy (10.0);
    engine.scheduleStopMarker (devices.getMasterCallback().streamPosition());
    // One more second lets the stop marker travel the path and its capture window fill before both
    // windows are checked.
    world->advanceBy (1.0);
    ASSERT_TRUE (engine.startCaptureWindow().isComplete (engine.captureWindowLength()));
    ASSERT_TRUE (engine.stopCaptureWindow().isComplete (engine.captureWindowLength()));

    // The stop recovery's two passes per window: coarse at every sample, then fine around it.
    const int wide = int (std::ceil (0.25 * 48000)), fine = int (std::ceil (0.01 * 48000));
    double arrivals[2] {};
    const Wizard::LoopbackController::CaptureWindow* windows[] { &engine.startCaptureWindow(), &engine.stopCaptureWindow() };
    const double expected[] { engine.startExpectedInput(), engine.stopExpectedInput() };
    for (int w = 0; w < 2; ++w)
    {
        double coarse = 0.0, score = 0.0;
        // The expected arrival is an absolute input position, so the window's start is subtracted
        // to get a place within the window. The second pass does the same with the coarse result,
        // which is absolute too.
        ASSERT_TRUE (engine.detectMarker (*windows[w], engine.captureWindowLength(), wide, 1,
                                          expected[w] - double (windows[w]->start.load()), coarse, score));
        ASSERT_TRUE (engine.detectMarker (*windows[w], engine.captureWindowLength(), fine, 16,
                                          coarse - double (windows[w]->start.load()), arrivals[w], score));
        EXPECT_GE (score, 0.99);
    }
    const double ratio = (arrivals[1] - arrivals[0]) / double (engine.stopMarkerOutput() - engine.startMarkerOutput());
    // Over 10 seconds, about 480000 output frames, 100 ppm are 48 input frames. The tolerance of
    // 0.1 ppm is then about 0.05 frame, which whole-sample arrivals could not meet.
    EXPECT_NEAR ((ratio - 1.0) * 1e6, 100.0, 0.1);
    // Taken off while map still exists, since the engine points to that local and the callback
    // could otherwise go on using it.
    call ([&] { devices.setLoopbackController (nullptr); });
}
} // namespace
} // namespace RezovErizo::Testing
