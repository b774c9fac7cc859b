// The master audio callback run by simulated devices in manual time: one device in role
// Both, and a two-device pair (output in role Output, input in role Input).

#include "callback_fakes.h"
#include "position_recorder.h"

#include "platform/audio/simulated/simulated_device_type.h"
#include "support/message_thread.h"
#include "support/standard_rooms.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using Platform::Audio::SimulatedDeviceType;
using Wizard::BlockStamp;
using Wizard::WizardAudioCallback;
using Role = WizardAudioCallback::RouterRole;
using Testing::PositionRecorder;

constexpr double rate = 48000.0;
constexpr int blockSize = 256;

// The stream positions of count consecutive blocks with none lost or repeated: firstPositions (4)
// is 0, 256, 512, 768.
std::vector<std::int64_t> firstPositions (std::size_t count)
{
    std::vector<std::int64_t> expected;
    for (std::size_t i = 0; i < count; ++i)
        expected.push_back (static_cast<std::int64_t> (i) * blockSize);
    return expected;
}

TEST (MasterCallbackOnSimulatedDevices, OneDeviceGivesTheProcessorPositionsBlockByBlock)
{
    auto world = Testing::interfaceWithLoudspeaker();
    WizardAudioCallback master (nullptr);
    PositionRecorder processor;
    master.setMeasurementProcessor (&processor);
    master.setMode (WizardAudioCallback::Measurement);
    std::unique_ptr<juce::AudioIODevice> device;
    Testing::runOnMessageThread ([&] {
        SimulatedDeviceType type (world);
        type.scanForDevices();
        // The same name for output and input makes one device that serves both directions, so a
        // single callback gets the captured and the rendered samples.
        device.reset (type.createDevice ("Studio Interface", "Studio Interface"));
        ASSERT_NE (device, nullptr);
        // JUCE's open() returns an error text, so an empty string means success. The mask 0b11
        // selects channels 0 and 1.
        ASSERT_EQ (device->open (juce::BigInteger (0b11), juce::BigInteger (0b11), rate, blockSize), juce::String());
        device->start (&master);
    });
    // Blocks come only as the world's time moves: 4 * 256 / 48000 s, about 21.3 ms, is exactly
    // four blocks.
    world->advanceBy (4 * blockSize / rate);
    EXPECT_EQ (processor.positions (true), firstPositions (4));
    EXPECT_EQ (master.callbackCount(), 4u);
    EXPECT_EQ (master.startCount(), 1);
    EXPECT_EQ (master.streamEpoch(), 1u);

    // A restart of the stream starts the positions again from 0.
    Testing::runOnMessageThread ([&] {
        // The device stays open; only the stream stops and starts. That alone must raise both the
        // start count and the epoch to 2.
        device->stop();
        device->start (&master);
    });
    // One and a half periods let just one new block through. A second one would leave 256 as the
    // last position instead of 0.
    world->advanceBy (1.5 * blockSize / rate);
    EXPECT_EQ (processor.positions (true).back(), 0);
    EXPECT_EQ (master.startCount(), 2);
    EXPECT_EQ (master.streamEpoch(), 2u);
    // The device is destroyed on the message thread, where it was made, and while the callback it
    // was started with still exists.
    Testing::runOnMessageThread ([&] { device.reset(); });
}

TEST (MasterCallbackOnSimulatedDevices, APairStampsBothStreamsOnTheirOwnPositions)
{
    auto world = Testing::usbMicrophoneAndInterface();
    WizardAudioCallback master (nullptr), pairInput (nullptr);
    PositionRecorder processor;
    // Only the master knows the processor, so the captured positions read below must have reached
    // it from pairInput through the master.
    master.setMeasurementProcessor (&processor);
    master.setMode (WizardAudioCallback::Measurement);
    master.setRouterRole (Role::Output, nullptr);
    pairInput.setRouterRole (Role::Input, &master);
    for (auto* side : { &master, &pairInput })
    {
        // Both rings are reset and enabled before either device starts, so the stamps begin with
        // block 0 and can be counted against the recorded positions.
        side->resetStampRing (64);
        side->setStampRingEnabled (true);
    }

    std::unique_ptr<juce::AudioIODevice> output, input;
    Testing::runOnMessageThread ([&] {
        SimulatedDeviceType type (world);
        type.scanForDevices();
        output.reset (type.createDevice ("Studio Interface", ""));
        input.reset (type.createDevice ("", "UMIK-1"));
        ASSERT_NE (output, nullptr);
        ASSERT_NE (input, nullptr);
        ASSERT_EQ (output->open ({}, juce::BigInteger (0b11), rate, blockSize), juce::String());
        ASSERT_EQ (input->open (juce::BigInteger (1), {}, rate, blockSize), juce::String());
        output->start (&master);
        input->start (&pairInput);
    });
    world->advanceBy (8 * blockSize / rate);

    // The input side passes its start on to the master and counts none itself.
    EXPECT_EQ (master.startCount(), 2); // its own start and the input's
    EXPECT_EQ (pairInput.startCount(), 0);
    const auto rendered = processor.positions (true);
    const auto captured = processor.positions (false);
    // The exact number of blocks is left open, seven being enough; the comparisons below then use
    // each stream's own count.
    ASSERT_GE (rendered.size(), 7u);
    ASSERT_GE (captured.size(), 7u);
    EXPECT_EQ (rendered, firstPositions (rendered.size()));
    EXPECT_EQ (captured, firstPositions (captured.size()));

    for (auto* side : { &master, &pairInput })
    {
        std::vector<BlockStamp> stamps;
        side->drainStamps (stamps);
        ASSERT_EQ (stamps.size(), side == &master ? rendered.size() : captured.size());
        for (std::size_t i = 0; i < stamps.size(); ++i)
        {
            EXPECT_EQ (stamps[i].streamPosition, static_cast<std::int64_t> (i) * blockSize);
            // Still 1 on the master, though it counted two starts: the input's start does not open
            // a new epoch on the output stream.
            EXPECT_EQ (stamps[i].streamEpoch, 1u);
            EXPECT_GT (stamps[i].hostTimeNs, 0);
            if (i > 0)
                EXPECT_GT (stamps[i].hostTimeNs, stamps[i - 1].hostTimeNs);
        }
        EXPECT_EQ (side->stampRingOverflows(), 0u);
    }
    Testing::runOnMessageThread ([&] {
        input.reset();
        output.reset();
    });
}
} // namespace
