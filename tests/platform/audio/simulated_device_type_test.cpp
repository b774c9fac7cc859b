/*
 * Exercises a JUCE device type whose devices belong to a simulated world instead of real hardware.
 * A test builds a world, creates the type and its device on the message thread, opens and starts
 * the device there, and then moves simulated time forward itself. Audio blocks come only from that
 * advance and are complete when it returns, so block counts, positions and host times are compared
 * exactly, without waiting. Faults are set in the world for a device's identifier before that
 * device is created or opened. Devices are also destroyed on the message thread.
 */
#include "platform/audio/simulated/simulated_device_type.h"
#include "support/message_thread.h"
#include "support/standard_rooms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

using namespace RezovErizo::Platform::Audio;
using namespace RezovErizo::Testing;

namespace
{
// Records what the device passes to its callback. The fields are atomic because the device's calls
// and the test's checks can come from different threads. The channel counts start at -1, so a
// callback that never ran differs from one that ran with no channels.
struct CountingCallback final : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const* inputPointers, int inputs, float* const* outputs,
                                           int outputCount, int frames,
                                           const juce::AudioIODeviceCallbackContext& context) override
    {
        inputChannels = inputs;
        outputChannels = outputCount;
        hostTimeNs = context.hostTimeNs != nullptr ? *context.hostTimeNs : 0;
        // Keeps a missing host time apart from a real one of 0, since both leave 0 in hostTimeNs.
        hadHostTime = context.hostTimeNs != nullptr;
        lastFrames = frames;
        // Null pointers are added up over inputs, outputs and all blocks and never reset, so tests
        // can ask only whether there were any, not how many per block.
        for (int c = 0; c < inputs; ++c)
            nullChannels += inputPointers[c] == nullptr ? 1 : 0;
        for (int c = 0; c < outputCount; ++c)
        {
            // A null output has to be skipped, as filling it would write through the null pointer.
            if (outputs[c] == nullptr)
                nullChannels += 1;
            else
                juce::FloatVectorOperations::fill (outputs[c], 0.25f, frames);
        }
        blocks += 1;
    }
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override
    {
        // Read from the device at the moment of starting, so the opened rate must already be in
        // force when the callback is told of the start.
        startedRate = device->getCurrentSampleRate();
        ++starts;
    }
    void audioDeviceStopped() override { ++stops; }

    std::atomic<int> blocks { 0 }, starts { 0 }, stops { 0 }, inputChannels { -1 }, outputChannels { -1 };
    std::atomic<int> lastFrames { 0 }, nullChannels { 0 };
    std::atomic<bool> hadHostTime { false };
    std::atomic<std::uint64_t> hostTimeNs { 0 };
    std::atomic<double> startedRate { 0.0 };
};

struct ListChanges final : juce::AudioIODeviceType::Listener
{
    void audioDeviceListChanged() override
    {
        // Stored before the count goes up, so a test that waits for the count reads the thread of
        // that same change.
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
        // Identifiers are looked up per side: a name that exists only as an input gives an empty
        // string when asked for as an output.
        EXPECT_EQ (type.getDeviceIdentifier ("UMIK-1", false), juce::String());
        EXPECT_EQ (type.getDeviceIdentifier ("Studio Interface", false), juce::String (interfaceUid));
        EXPECT_EQ (type.getDefaultDeviceIndex (true), 0);
        // Unknown names give a null device, not an exception; createDevice throws only where a
        // fault asks for it, as a later test shows.
        EXPECT_EQ (type.createDevice ("Nothing", "Nothing"), nullptr);
    });
}

TEST (SimulatedDeviceType, OpensAStreamThatRunsTheCallbackAsTheWorldAdvances)
{
    auto world = interfaceWithLoudspeaker();
    CountingCallback callback;
    // Declared outside the lambda because the device is used after the type that created it has
    // gone out of scope.
    std::unique_ptr<juce::AudioIODevice> device;
    runOnMessageThread ([&] {
        SimulatedDeviceType type (world);
        type.scanForDevices();
        device.reset (type.createDevice ("Studio Interface", "Studio Interface"));
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (device->getAvailableSampleRates(), (juce::Array<double> { 44100.0, 48000.0, 96000.0 }));
        // The masks choose channels: 0b11 opens two inputs and 0b1 a single output, which are the
        // counts the callback must receive below.
        EXPECT_EQ (device->open (juce::BigInteger (0b11), juce::BigInteger (0b1), 48000, 256), juce::String());
        EXPECT_EQ (type.openDeviceIdentifier (*device, true), juce::String (interfaceUid));
        device->start (&callback);
        EXPECT_TRUE (device->isPlaying());
    });
    EXPECT_EQ (callback.startedRate.load(), 48000.0);
    // Three blocks of 256 frames at 48000 Hz are 768 frames, or 16 ms of simulated time.
    world->advanceBy (256 * 3 / 48000.0);
    EXPECT_EQ (callback.blocks, 3);
    EXPECT_EQ (callback.inputChannels, 2);
    EXPECT_EQ (callback.outputChannels, 1);
    // The last block carries the time of its end: 768 / 48000 s is 16,000,000 ns, whereas its
    // start at frame 512 would be about 10,666,667 ns.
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
    // The device was closed and then destroyed, yet the callback hears of one stop only.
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
        // Each case spoils one value and keeps the other acceptable, so the error shows which of
        // the two was refused.
        for (const auto& c : { Case { 22050, 256, "Couldn't change sample rate" },
                               Case { 48000, 16384, "Couldn't change buffer size" } })
        {
            std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Studio Interface", ""));
            ASSERT_NE (device, nullptr);
            // An empty input mask goes with the empty input name: only the output side is opened.
            EXPECT_EQ (device->open ({}, juce::BigInteger (0b11), c.rate, c.block), juce::String (c.error));
            EXPECT_EQ (device->getLastError(), juce::String (c.error));
            EXPECT_FALSE (device->isOpen());
            // A refused open must leave nothing running in the world, not merely return its
            // message.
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
    // Each range is a single point, 44100 here and 48000 for the speakers, so the two have no rate
    // in common. The 48000 asked for below suits the speakers alone.
    microphone.rateRanges = { { 44100, 44100 } };
    speakers.name = "Speakers";
    speakers.uid = "sim:speakers";
    speakers.inputChannels = 0;
    speakers.rateRanges = { { 48000, 48000 } };
    runOnMessageThread ([&] {
        SimulatedDeviceType type (std::make_shared<SimulatedWorld> (std::vector { microphone, speakers }, RoomDescription {}));
        type.scanForDevices();
        // The output name comes first and the input name second, as in JUCE's own device types.
        std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Speakers", "Mic"));
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (device->open (juce::BigInteger (1), juce::BigInteger (1), 48000, 256),
                   juce::String ("The input and output devices don't share a common sample rate!"));
    });
}

TEST (SimulatedDeviceType, AnUnplugTellsTheTypesListenersOnTheMessageThread)
{
    auto world = usbMicrophoneAndInterface();
    // Held outside the lambdas because it must live through the unplug, while being created and
    // destroyed on the message thread.
    std::unique_ptr<SimulatedDeviceType> type;
    ListChanges listener;
    runOnMessageThread ([&] {
        type = std::make_unique<SimulatedDeviceType> (world);
        type->scanForDevices();
        type->addListener (&listener);
    });
    world->unplug (microphoneUid);
    // The unplug happens on the test thread and the listener is told on the message thread, so the
    // change has to be waited for.
    ASSERT_TRUE (waitUntil ([&] { return listener.changes == 1; }));
    EXPECT_TRUE (listener.onMessageThread);
    runOnMessageThread ([&] {
        // The test does not scan again: by the time listeners are told, the list already lacks the
        // microphone.
        EXPECT_TRUE (type->getDeviceNames (true).isEmpty());
        type->removeListener (&listener);
        type.reset();
    });
}

TEST (SimulatedDeviceType, OpenFaultsShapeTheOpenTheStartAndTheCallback)
{
    // One fault and all that should follow from it. isOpen is expected after open and isPlaying
    // after start; rate and blockSize are 0 in rows that end before either is read. The last two
    // members have defaults, so only the rows about null channels and host times name them.
    struct Case
    {
        const char* what;
        std::function<void (SimulatedOpenFaults&)> set;
        const char* openResult;  // nullptr: open throws
        bool isOpen, isPlaying;
        const char* lastError;
        double rate;
        int blockSize;
        bool nullChannels = false, hostTimes = true;
    };
    const Case cases[] = {
        { "no fault", [] (SimulatedOpenFaults&) {}, "", true, true, "", 48000, 256 },
        { "a refusal in JUCE's words", [] (SimulatedOpenFaults& f) { f.refusal = "Couldn't change buffer size"; },
          "Couldn't change buffer size", false, false, "Couldn't change buffer size", 0, 0 },
        { "a refusal in any words", [] (SimulatedOpenFaults& f) { f.refusal = "Device busy (-50)"; }, "Device busy (-50)",
          false, false, "Device busy (-50)", 0, 0 },
        { "open throws", [] (SimulatedOpenFaults& f) { f.openThrows = true; }, nullptr, false, false, "", 0, 0 },
        { "another block size", [] (SimulatedOpenFaults& f) { f.openedBlockSize = 512; }, "", true, true, "", 48000, 512 },
        { "blocks over 8192", [] (SimulatedOpenFaults& f) { f.openedBlockSize = 16384; }, "", true, true, "", 48000, 16384 },
        { "another rate", [] (SimulatedOpenFaults& f) { f.openedRate = 44100; }, "", true, true, "", 44100, 256 },
        { "not open after a successful open", [] (SimulatedOpenFaults& f) { f.staysClosed = true; }, "", false, false, "", 0, 0 },
        { "not playing after start", [] (SimulatedOpenFaults& f) { f.neverPlays = true; }, "", true, false, "", 48000, 256 },
        { "a last error after a successful open", [] (SimulatedOpenFaults& f) { f.lastError = "Buffer size adjusted"; }, "",
          true, true, "Buffer size adjusted", 48000, 256 },
        { "null channels", [] (SimulatedOpenFaults& f) { f.nullChannels = true; }, "", true, true, "", 48000, 256, true },
        { "no host times", [] (SimulatedOpenFaults& f) { f.hostTimes = false; }, "", true, true, "", 48000, 256, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto world = interfaceWithLoudspeaker();
        SimulatedOpenFaults faults;
        c.set (faults);
        // Set before the device is created, so that the fault is in place for every later step,
        // from open to the callback.
        world->setOpenFaults (interfaceUid, faults);
        CountingCallback callback;
        std::unique_ptr<juce::AudioIODevice> device;
        runOnMessageThread ([&] {
            SimulatedDeviceType type (world);
            type.scanForDevices();
            device.reset (type.createDevice ("Studio Interface", "Studio Interface"));
            ASSERT_NE (device, nullptr);
            if (c.openResult == nullptr)
            {
                EXPECT_THROW (device->open (juce::BigInteger (0b11), juce::BigInteger (0b11), 48000, 256), std::runtime_error);
                // An open that throws must not leave the stream running either.
                EXPECT_FALSE (world->isRunning (interfaceUid));
                return;
            }
            EXPECT_EQ (device->open (juce::BigInteger (0b11), juce::BigInteger (0b11), 48000, 256), juce::String (c.openResult));
            EXPECT_EQ (device->isOpen(), c.isOpen);
            EXPECT_EQ (device->getLastError(), juce::String (c.lastError));
            // The world's own view has to agree with the device's, including the row where open
            // reports success and the device stays closed.
            EXPECT_EQ (world->isRunning (interfaceUid), c.isOpen);
            // Leaves only the lambda; the same condition is tested again outside it to skip the
            // streaming checks.
            if (! c.isOpen)
                return;
            EXPECT_EQ (device->getCurrentSampleRate(), c.rate);
            EXPECT_EQ (device->getCurrentBufferSizeSamples(), c.blockSize);
            device->start (&callback);
            EXPECT_EQ (device->isPlaying(), c.isPlaying);
        });
        if (c.openResult == nullptr || ! c.isOpen)
        {
            runOnMessageThread ([&] { device.reset(); });
            continue;
        }
        world->advanceBy (0.5);
        if (c.isPlaying)
        {
            // Only whole blocks count. Half a second at 48000 Hz is 24000 frames, so 256 gives 93
            // blocks, 512 gives 46 and 16384 gives 1; at 44100 Hz it is 22050 frames and 86 blocks
            // of 256.
            EXPECT_EQ (callback.blocks.load(), int (0.5 * c.rate) / c.blockSize);
            EXPECT_EQ (callback.startedRate.load(), c.rate);
            EXPECT_EQ (callback.lastFrames.load(), c.blockSize);
            EXPECT_EQ (callback.nullChannels.load() > 0, c.nullChannels);
            EXPECT_EQ (callback.hadHostTime.load(), c.hostTimes);
        }
        else
            EXPECT_EQ (callback.blocks.load(), 0);
        runOnMessageThread ([&] { device.reset(); });
    }
}

TEST (SimulatedDeviceType, CreateDeviceThrowsForADeviceThatSaysSo)
{
    auto world = usbMicrophoneAndInterface();
    SimulatedOpenFaults faults;
    faults.createThrows = true;
    // The fault belongs to the microphone alone, so what createDevice does depends on whether that
    // device is part of the request.
    world->setOpenFaults (microphoneUid, faults);
    runOnMessageThread ([&] {
        SimulatedDeviceType type (world);
        type.scanForDevices();
        // Either side of a pair is enough; the other device alone still opens.
        EXPECT_THROW (type.createDevice ("Studio Interface", "UMIK-1"), std::runtime_error);
        EXPECT_THROW (type.createDevice ("", "UMIK-1"), std::runtime_error);
        std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Studio Interface", ""));
        EXPECT_NE (device, nullptr);
    });
}

TEST (SimulatedDeviceType, AStalledStreamStillPlaysAndARestartedOneStartsTheCallbackAgain)
{
    auto world = interfaceWithLoudspeaker();
    CountingCallback callback;
    std::unique_ptr<juce::AudioIODevice> device;
    runOnMessageThread ([&] {
        SimulatedDeviceType type (world);
        type.scanForDevices();
        device.reset (type.createDevice ("Studio Interface", "Studio Interface"));
        ASSERT_NE (device, nullptr);
        ASSERT_EQ (device->open (juce::BigInteger (0b11), juce::BigInteger (0b11), 48000, 256), juce::String());
        device->start (&callback);
    });
    // An ASSERT inside the lambda ends only the lambda, so the pointer is checked again before the
    // body goes on.
    ASSERT_NE (device, nullptr);
    world->advanceBy (256 * 2 / 48000.0);
    ASSERT_EQ (callback.blocks, 2);

    world->stall (interfaceUid);
    // A second would hold 187 whole blocks of 256 frames. None arrive, yet the device still
    // reports that it is playing, so only the missing callbacks reveal a stall.
    world->advanceBy (1.0);
    EXPECT_EQ (callback.blocks, 2);
    runOnMessageThread ([&] { EXPECT_TRUE (device->isPlaying()); });

    // The restart also ends the stall; the stream counts from frame 0 again and the callback is started anew.
    world->restartStream (interfaceUid);
    EXPECT_EQ (world->streamPosition (interfaceUid), 0);
    // Lets pending messages run before the counts are read, so that a stop and start delivered
    // through the message thread are included.
    flushMessages();
    EXPECT_EQ (callback.starts, 2);
    EXPECT_EQ (callback.stops, 1);
    // Three and a half blocks are 896 frames, but only three blocks are delivered: the total goes
    // from 2 to 5 and the position stands at 3 * 256 = 768.
    world->advanceBy (256 * 3.5 / 48000.0);
    EXPECT_EQ (callback.blocks, 5);
    EXPECT_EQ (world->streamPosition (interfaceUid), 768);
    runOnMessageThread ([&] { device.reset(); });
    // One stop came from the restart and one from destroying the device.
    EXPECT_EQ (callback.stops, 2);
}

TEST (SimulatedDeviceType, ANamedTypeReachesThatTypesBranch)
{
    // The name given to the type must also be reported by its devices, so code that branches on
    // either name sees the same one.
    for (const auto* name : { "ASIO", "Windows Audio (Exclusive Mode)" })
        runOnMessageThread ([name] {
            SimulatedDeviceType type (interfaceWithLoudspeaker(), name);
            type.scanForDevices();
            EXPECT_EQ (type.getTypeName(), juce::String (name));
            std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Studio Interface", "Studio Interface"));
            ASSERT_NE (device, nullptr);
            EXPECT_EQ (device->getTypeName(), juce::String (name));
        });
}
