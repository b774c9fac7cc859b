#include "platform/audio/simulated/simulated_device_type.h"
#include "support/message_thread.h"
#include "support/standard_rooms.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace RezovErizo::Platform::Audio;
using namespace RezovErizo::Testing;

namespace
{
struct CountingCallback final : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int inputs, float* const* outputs, int outputCount,
                                           int frames, const juce::AudioIODeviceCallbackContext& context) override
    {
        inputChannels = inputs;
        outputChannels = outputCount;
        hostTimeNs = context.hostTimeNs != nullptr ? *context.hostTimeNs : 0;
        for (int c = 0; c < outputCount; ++c)
            juce::FloatVectorOperations::fill (outputs[c], 0.25f, frames);
        blocks += 1;
    }
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override { startedRate = device->getCurrentSampleRate(); }
    void audioDeviceStopped() override { ++stops; }

    std::atomic<int> blocks { 0 }, stops { 0 }, inputChannels { -1 }, outputChannels { -1 };
    std::atomic<std::uint64_t> hostTimeNs { 0 };
    std::atomic<double> startedRate { 0.0 };
};

struct ListChanges final : juce::AudioIODeviceType::Listener
{
    void audioDeviceListChanged() override
    {
        onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        ++changes;
    }
    std::atomic<int> changes { 0 };
    std::atomic<bool> onMessageThread { false };
};
} // namespace

TEST (SimulatedDeviceType, ListsDevicesPerSideWithTheirIdentifiers)
{
    runOnMessageThread ([] {
        SimulatedDeviceType type (usbMicrophoneAndInterface());
        type.scanForDevices();
        EXPECT_EQ (type.getTypeName(), juce::String ("Simulated"));
        EXPECT_EQ (type.getDeviceNames (true), juce::StringArray ("UMIK-1"));
        EXPECT_EQ (type.getDeviceNames (false), juce::StringArray ("Studio Interface"));
        EXPECT_EQ (type.getDeviceIdentifier ("UMIK-1", true), juce::String (microphoneUid));
        EXPECT_EQ (type.getDeviceIdentifier ("UMIK-1", false), juce::String());
        EXPECT_EQ (type.getDeviceIdentifier ("Studio Interface", false), juce::String (interfaceUid));
        EXPECT_EQ (type.getDefaultDeviceIndex (true), 0);
        EXPECT_EQ (type.createDevice ("Nothing", "Nothing"), nullptr);
    });
}

TEST (SimulatedDeviceType, OpensAStreamThatRunsTheCallbackAsTheWorldAdvances)
{
    auto world = interfaceWithLoudspeaker();
    CountingCallback callback;
    std::unique_ptr<juce::AudioIODevice> device;
    runOnMessageThread ([&] {
        SimulatedDeviceType type (world);
        type.scanForDevices();
        device.reset (type.createDevice ("Studio Interface", "Studio Interface"));
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (device->getAvailableSampleRates(), (juce::Array<double> { 44100.0, 48000.0, 96000.0 }));
        EXPECT_EQ (device->open (juce::BigInteger (0b11), juce::BigInteger (0b1), 48000, 256), juce::String());
        EXPECT_EQ (type.openDeviceIdentifier (*device, true), juce::String (interfaceUid));
        device->start (&callback);
        EXPECT_TRUE (device->isPlaying());
    });
    EXPECT_EQ (callback.startedRate.load(), 48000.0);
    world->advanceBy (256 * 3 / 48000.0);
    EXPECT_EQ (callback.blocks, 3);
    EXPECT_EQ (callback.inputChannels, 2);
    EXPECT_EQ (callback.outputChannels, 1);
    EXPECT_EQ (callback.hostTimeNs.load(), std::uint64_t (std::llround (768 / 48000.0 * 1e9)));
    world->xrun (interfaceUid, 256);
    EXPECT_EQ (device->getXRunCount(), 1);
    EXPECT_EQ (device->getInputLatencyInSamples(), 24);
    EXPECT_EQ (device->getOutputLatencyInSamples(), 32);
    runOnMessageThread ([&] {
        device->close();
        EXPECT_FALSE (device->isPlaying());
        device.reset();
    });
    EXPECT_EQ (callback.stops, 1);
}

TEST (SimulatedDeviceType, OpenRefusalsAreReturnedAndKeptAsTheLastError)
{
    runOnMessageThread ([] {
        auto world = usbMicrophoneAndInterface();
        SimulatedDeviceType type (world);
        type.scanForDevices();
        struct Case
        {
            double rate;
            int block;
            const char* error;
        };
        for (const auto& c : { Case { 22050, 256, "Couldn't change sample rate" },
                               Case { 48000, 16384, "Couldn't change buffer size" } })
        {
            std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Studio Interface", ""));
            ASSERT_NE (device, nullptr);
            EXPECT_EQ (device->open ({}, juce::BigInteger (0b11), c.rate, c.block), juce::String (c.error));
            EXPECT_EQ (device->getLastError(), juce::String (c.error));
            EXPECT_FALSE (device->isOpen());
            EXPECT_FALSE (world->isRunning (interfaceUid));
        }
    });
}

TEST (SimulatedDeviceType, TwoDevicesWithoutACommonRateCannotOpenTogether)
{
    SimulatedDeviceDescription microphone, speakers;
    microphone.name = "Mic";
    microphone.uid = "sim:mic";
    microphone.outputChannels = 0;
    microphone.rateRanges = { { 44100, 44100 } };
    speakers.name = "Speakers";
    speakers.uid = "sim:speakers";
    speakers.inputChannels = 0;
    speakers.rateRanges = { { 48000, 48000 } };
    runOnMessageThread ([&] {
        SimulatedDeviceType type (std::make_shared<SimulatedWorld> (std::vector { microphone, speakers }, RoomDescription {}));
        type.scanForDevices();
        std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Speakers", "Mic"));
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (device->open (juce::BigInteger (1), juce::BigInteger (1), 48000, 256),
                   juce::String ("The input and output devices don't share a common sample rate!"));
    });
}

TEST (SimulatedDeviceType, AnUnplugTellsTheTypesListenersOnTheMessageThread)
{
    auto world = usbMicrophoneAndInterface();
    std::unique_ptr<SimulatedDeviceType> type;
    ListChanges listener;
    runOnMessageThread ([&] {
        type = std::make_unique<SimulatedDeviceType> (world);
        type->scanForDevices();
        type->addListener (&listener);
    });
    world->unplug (microphoneUid);
    ASSERT_TRUE (waitUntil ([&] { return listener.changes == 1; }));
    EXPECT_TRUE (listener.onMessageThread);
    runOnMessageThread ([&] {
        EXPECT_TRUE (type->getDeviceNames (true).isEmpty());
        type->removeListener (&listener);
        type.reset();
    });
}
