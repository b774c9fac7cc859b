/*
 * Checks how timing figures get from the audio cycle to a reader. The publisher is driven directly
 * first: a set of four values goes in and the same set must come out, also while another thread
 * keeps writing. A simulated device then runs on the message thread inside a simulated world, and
 * its snapshot is copied out and judged once the device is closed. A device that offers no such
 * figures must give a snapshot that is not present.
 */
#include "platform/audio/device_timing_snapshot.h"
#include "platform/audio/simulated/simulated_audio_device.h"
#include "support/fake_audio_device.h"
#include "support/message_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace RezovErizo::Platform::Audio;

namespace
{
TEST (TimingStampPublisher, NothingPublishedIsNoSnapshotAndAPublishedCycleReadsBack)
{
    TimingStampPublisher publisher;
    TimingStampPublisher::Values values { 9, 9, 9, 9 };
    EXPECT_FALSE (publisher.read (values));

    publisher.publish ({ 1.0e9, 48000, 1.01e9, 48000 });
    ASSERT_TRUE (publisher.read (values));
    EXPECT_EQ (values, (TimingStampPublisher::Values { 1.0e9, 48000, 1.01e9, 48000 }));

    publisher.clear();
    EXPECT_FALSE (publisher.read (values));
}

TEST (TimingStampPublisher, EveryCopyAReaderKeepsComesFromOneCycle)
{
    // The writer publishes cycles k with values (k, 2k, 3k, 4k); a torn copy would mix two cycles.
    TimingStampPublisher publisher;
    // Published before the writer starts, so there is a set to read from the first pass on.
    publisher.publish ({ 1, 2, 3, 4 });
    std::atomic<bool> stop { false };
    std::thread writer ([&] {
        for (double k = 2; ! stop.load(); ++k)
        {
            publisher.publish ({ k, 2 * k, 3 * k, 4 * k });
            std::this_thread::yield();
        }
    });
    int kept = 0, torn = 0;
    for (int i = 0; i < 200000; ++i)
    {
        TimingStampPublisher::Values v {};
        if (! publisher.read (v))
            continue;
        ++kept;
        // Exact comparison works because whole numbers of this size are exact in a double. A mix
        // of cycles 5 and 6 such as (5, 10, 18, 24) is caught by 18 != 3 * 5.
        if (v[1] != 2 * v[0] || v[2] != 3 * v[0] || v[3] != 4 * v[0])
            ++torn;
    }
    stop.store (true);
    writer.join();
    EXPECT_EQ (torn, 0);
    // With no copy kept, a torn count of zero would prove nothing.
    EXPECT_GT (kept, 0);
}

SimulatedDeviceDescription duplex (bool hostTimes)
{
    SimulatedDeviceDescription d;
    d.name = "Box";
    d.uid = "sim:Box";
    d.inputLatency = 100;
    d.outputLatency = 200;
    d.openFaults.hostTimes = hostTimes;
    return d;
}

struct SilentCallback final : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                           const juce::AudioIODeviceCallbackContext&) override {}
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
};

TEST (SimulatedTimingSnapshot, ACycleWithHostTimesSpansTheBlockAndBothLatencies)
{
    struct Case
    {
        bool hostTimes;
        bool present;
    };
    for (const auto c : { Case { true, true }, Case { false, false } })
    {
        const auto world = std::make_shared<SimulatedWorld> (std::vector { duplex (c.hostTimes) }, RoomDescription {});
        world->setHostTimeOrigin (5'000'000'000);
        SilentCallback callback;
        // Lives outside the lambda because the device is gone when it is checked. A failed ASSERT
        // inside leaves just the lambda, so the checks below then see a default snapshot.
        DeviceTimingSnapshot snapshot;
        RezovErizo::Testing::runOnMessageThread ([&] {
            SimulatedAudioDevice device (world, "Simulated", "Box", "sim:Box", "Box", "sim:Box");
            EXPECT_FALSE (timingSnapshotOf (device).present) << "before the first cycle";
            ASSERT_EQ (device.open (juce::BigInteger (3), juce::BigInteger (3), 48000, 512), "");
            device.start (&callback);
            world->xrun ("sim:Box", 64);
            world->advanceBy (0.1);
            snapshot = timingSnapshotOf (device);
            device.stop();
            device.close();
        });
        EXPECT_EQ (snapshot.present, c.present) << c.hostTimes;
        if (! c.present)
            continue;
        EXPECT_TRUE (snapshot.valid);
        EXPECT_EQ (snapshot.kind, 2);
        EXPECT_EQ (snapshot.frontPads, 0);
        EXPECT_EQ (snapshot.overflowCount, 1);
        EXPECT_GT (snapshot.inputHostTimeNs, 5.0e9);
        EXPECT_EQ (snapshot.inputSampleTime, snapshot.outputSampleTime);
        // The block of 512 plus latencies of 100 and 200 make 812 frames, about 16.917 ms at 48000
        // Hz. The tolerance of 0.001 frame is about 21 ns.
        EXPECT_NEAR ((snapshot.outputHostTimeNs - snapshot.inputHostTimeNs) * 48000 / 1e9, 512 + 100 + 200, 1e-3);
    }
}

TEST (SimulatedTimingSnapshot, JucesOwnDevicesGiveNone)
{
    RezovErizo::Testing::runOnMessageThread ([] {
        RezovErizo::Testing::FakeAudioDevice plain (48000.0, 512, "Plain", "ALSA");
        EXPECT_FALSE (timingSnapshotOf (plain).present);
    });
}
} // namespace
