/*
 * Runs the preferred device type against a real JACK server that belongs to the fixture. The
 * server is started first, the environment then points clients at it, and the type is scanned
 * until the system client appears. One test reads names, identifiers, rate and period without
 * opening anything; the other opens the device and watches a callback count blocks. Calls on the
 * type and device go through the message thread, while waiting happens on the test thread.
 */
#include "platform/audio/device_type_factory.h"
#include "support/jack_test_server.h"
#include "support/message_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

using namespace RezovErizo::Platform::Audio;
using namespace RezovErizo::Testing;

namespace
{
/** Points JACK's clients (JUCE's among them) at the test's own server for the fixture's lifetime. */
class JackDeviceType : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, so no test runs against a server that never
        // answered.
        ASSERT_TRUE (server.answered()) << server.failure();
        ::setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    }
    // Runs before the fixture's members are destroyed, so the variable is gone before the server
    // is.
    void TearDown() override { ::unsetenv ("JACK_DEFAULT_SERVER"); }

    /** The factory's type once its scan lists the server's "system" client on both sides (a client can be
        refused for a moment while another test's server comes or goes; see JackTestServer). */
    std::unique_ptr<IdentifiedDeviceType> scannedType()
    {
        std::unique_ptr<IdentifiedDeviceType> type;
        runOnMessageThread ([&] { type = makePreferredDeviceType(); });
        if (type == nullptr)
            return type;
        // Waits on the test thread and enters the message thread just for each scan, leaving it
        // free in between. The outcome is not checked: after a timeout the type is returned as
        // last scanned, so a non-null result does not prove that "system" is listed.
        waitUntil ([&] {
            bool listed = false;
            runOnMessageThread ([&] {
                type->scanForDevices();
                listed = type->getDeviceNames (true).contains ("system") && type->getDeviceNames (false).contains ("system");
            });
            return listed;
        });
        return type;
    }

    JackTestServer server;
};

struct BlockCounter final : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int inputs, float* const* outputs, int outputCount,
                                           int frames, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int c = 0; c < outputCount; ++c)
            juce::FloatVectorOperations::clear (outputs[c], frames);
        inputChannels = inputs;
        outputChannels = outputCount;
        // Counts blocks that differ from the server's period of 256 frames, which the test expects
        // never to happen.
        if (frames != 256)
            otherSizes += 1;
        // Raised last, so a test that sees a block counted also sees the channel counts stored
        // with it.
        blocks += 1;
    }
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override
    {
        startedRate = device->getCurrentSampleRate();
        startedSize = device->getCurrentBufferSizeSamples();
    }
    void audioDeviceStopped() override { stops += 1; }

    // The channel counts start at -1 to tell "never called" from a block with zero channels.
    std::atomic<int> blocks { 0 }, otherSizes { 0 }, stops { 0 }, inputChannels { -1 }, outputChannels { -1 };
    std::atomic<double> startedRate { 0.0 };
    std::atomic<int> startedSize { 0 };
};
} // namespace

TEST_F (JackDeviceType, ListsTheSystemClientWithOneStableIdentifierAndTheServersRateAndPeriod)
{
    EXPECT_EQ (preferredDeviceTypeName(), juce::String ("JACK"));
    auto type = scannedType();
    ASSERT_NE (type, nullptr);
    runOnMessageThread ([&] {
        EXPECT_EQ (type->getTypeName(), juce::String ("JACK"));
        ASSERT_TRUE (type->getDeviceNames (true).contains ("system"));
        const auto identifier = type->getDeviceIdentifier ("system", true);
        EXPECT_TRUE (identifier.isNotEmpty());
        EXPECT_EQ (type->getDeviceIdentifier ("system", false), identifier);
        EXPECT_EQ (type->getDeviceIdentifier ("no such client", true), juce::String());

        // A second scan names the same endpoint the same way.
        type->scanForDevices();
        // Equal identifiers across scans let a stored choice find its device again.
        EXPECT_EQ (type->getDeviceIdentifier ("system", true), identifier);

        std::unique_ptr<juce::AudioIODevice> device (type->createDevice ("system", "system"));
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (device->getInputChannelNames().size(), 2);
        EXPECT_EQ (device->getOutputChannelNames().size(), 2);
        EXPECT_EQ (device->getAvailableSampleRates(), juce::Array<double> { 48000.0 });
        EXPECT_EQ (device->getAvailableBufferSizes(), juce::Array<int> { 256 });
        // Not open yet: no side has an identifier.
        EXPECT_EQ (type->openDeviceIdentifier (*device, true), juce::String());
        EXPECT_EQ (type->getIndexOfDevice (device.get(), true), type->getDeviceNames (true).indexOf ("system"));
    });
}

TEST_F (JackDeviceType, OpensAtTheServersRateAndPeriodAndDeliversBlocks)
{
    auto type = scannedType();
    ASSERT_NE (type, nullptr);
    // Declared before the device, so it outlives the device that calls it even when the test ends
    // early.
    BlockCounter callback;
    std::unique_ptr<juce::AudioIODevice> device;
    runOnMessageThread ([&] {
        device.reset (type->createDevice ("system", "system"));
        ASSERT_NE (device, nullptr);
        // 0b11 switches on channels 0 and 1, which is why two inputs and two outputs are expected
        // in the callback.
        EXPECT_EQ (device->open (juce::BigInteger (0b11), juce::BigInteger (0b11), 48000, 256), juce::String());
        EXPECT_TRUE (device->isOpen());
        EXPECT_EQ (type->openDeviceIdentifier (*device, false), type->getDeviceIdentifier ("system", false));
        device->start (&callback);
    });
    // The ASSERT in the lambda leaves just the lambda, so the pointer is checked again before the
    // test goes on.
    ASSERT_NE (device, nullptr);
    EXPECT_TRUE (waitUntil ([&] { return callback.blocks >= 4; }));
    EXPECT_EQ (callback.startedRate.load(), 48000.0);
    EXPECT_EQ (callback.startedSize.load(), 256);
    EXPECT_EQ (callback.otherSizes.load(), 0);
    EXPECT_EQ (callback.inputChannels.load(), 2);
    EXPECT_EQ (callback.outputChannels.load(), 2);
    runOnMessageThread ([&] {
        EXPECT_TRUE (device->isPlaying());
        device->stop();
        device->close();
        EXPECT_FALSE (device->isOpen());
        // The device is released before the type that created it, both on the message thread.
        device.reset();
        type.reset();
    });
    // Stopping and then closing must report a single stop, not one for each call.
    EXPECT_EQ (callback.stops.load(), 1);
}
