// The JUCE device sink on the simulated device type: its failure texts, how it picks the rate,
// period and channel count, its device callback and hardware-input reads, and a device that
// disappears while it plays.

#include "desktop/audio/device_sink.h"

#include "platform/audio/device_type_factory.h"
#include "platform/audio/simulated/simulated_world.h"
#include "support/message_thread.h"
#include "support/realtime_guard.h"

#include <gtest/gtest.h>

#include <numeric>

namespace
{
namespace Audio = RezovErizo::Platform::Audio;
using RezovErizo::Testing::runOnMessageThread;
using velko::vasq::ISink;
using velko::vasq::JuceDeviceSink;
using velko::vasq::SilentSource;

// Describes one simulated device. The name is what a sink is opened by, and the uid is what the
// world uses to unplug it.
Audio::SimulatedDeviceDescription device (std::string name, std::string uid, int in, int out, bool defaultOut = false)
{
    Audio::SimulatedDeviceDescription d;
    d.name = name;
    d.uid = uid;
    d.inputChannels = in;
    d.outputChannels = out;
    d.defaultOutput = defaultOut;
    return d;
}

/** Counts blocks and writes each block's index into every channel. */
struct CountingCallback : ISink::Callback
{
    // Fills each output that has a buffer with the constant 0.25. A null pointer marks a channel
    // without a buffer and is skipped.
    void renderBlock (float* const* outputs, int numFrames) override
    {
        ++blocks;
        for (int c = 0; c < channels; ++c)
            if (outputs[c] != nullptr)
                std::fill (outputs[c], outputs[c] + numFrames, 0.25f);
    }
    // Atomic, because the device callback counts while the test's own thread reads.
    std::atomic<int> blocks { 0 };
    int channels = 2;
};

// Installs a simulated world with one device per special case. A test opens sinks through
// openSink, and the fixture owns them until teardown.
class DeviceSinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto narrow = device ("Narrow", "nar", 0, 2);
        narrow.bufferSizeRange = { 256, 512 };
        auto only48 = device ("Only48", "o48", 0, 2);
        only48.rateRanges = { { 48000, 48000 } };
        auto stubborn = device ("Stubborn", "stb", 0, 2);
        // This text is expected to come back unchanged as the sink's lastError.
        stubborn.openFaults.refusal = "the device is busy";
        auto silent = device ("Silent", "sil", 0, 2);
        silent.openFaults.neverPlays = true;
        // Speakers is the one default output, and Interface is the one device with inputs. Wide
        // and Huge lie on either side of the sink's limit of 128 channels.
        world = std::make_shared<Audio::SimulatedWorld> (
            std::vector { device ("Speakers", "spk", 0, 2, true), device ("Interface", "ifc", 4, 6), narrow, only48,
                          device ("Wide", "wid", 0, 40), device ("Huge", "hug", 0, 200), stubborn, silent },
            Audio::RoomDescription {});
        Audio::installSimulatedWorld (world);
        // Asked for after the world is installed, so that the name belongs to the simulated device
        // type.
        type = Audio::preferredDeviceTypeName();
    }
    void TearDown() override
    {
        // The sinks go first and on the message thread, where they were opened, while the world
        // they play on is still installed.
        runOnMessageThread ([this] { sinks.clear(); });
        Audio::installSimulatedWorld (nullptr);
    }

    /** Opens a sink on the message thread; keeps it for the test. */
    JuceDeviceSink& openSink (const juce::String& output, const juce::String& input = {}, ISink::Format request = {},
                              bool useDefault = true, const juce::String& typeName = {}, bool* opened = nullptr)
    {
        runOnMessageThread ([&]
        {
            sinks.push_back (std::make_unique<JuceDeviceSink> (typeName.isEmpty() ? type : typeName, output, input, useDefault));
            const bool ok = sinks.back()->open (request);
            if (opened != nullptr)
                *opened = ok;
        });
        // The vector holds pointers, so this reference stays valid when later calls add more
        // sinks.
        return *sinks.back();
    }

    std::shared_ptr<Audio::SimulatedWorld> world;
    juce::String type;
    std::vector<std::unique_ptr<JuceDeviceSink>> sinks;
};

// Covers the failures of open. The unknown name Ghost fails even though the default is allowed, so
// the default stands in for an empty name and not for a wrong one. The lower-case speakers shows
// that names are matched with their case.
TEST_F (DeviceSinkTest, EveryFailureSaysWhatWentWrong)
{
    struct Case
    {
        const char* output;
        const char* typeName;
        bool useDefault;
        const char* error;
    };
    for (const auto& c : { Case { "Speakers", "Nope", true, "Device type not available: Nope" },
                           Case { "", nullptr, false, "No output device chosen" },
                           Case { "Ghost", nullptr, true, "No such output device: Ghost" },
                           Case { "speakers", nullptr, true, "No such output device: speakers" },
                           Case { "Stubborn", nullptr, true, "the device is busy" } })
    {
        bool opened = true;
        // A null type name becomes an empty one here, which openSink replaces with the simulated
        // type.
        auto& sink = openSink (c.output, {}, {}, c.useDefault, c.typeName != nullptr ? c.typeName : "", &opened);
        EXPECT_FALSE (opened) << c.error;
        EXPECT_EQ (sink.lastError(), juce::String (c.error));
        // A refused open is told by the return value and lastError. The failed state is kept for a
        // device that was lost after it had opened.
        EXPECT_FALSE (sink.hasFailed());
        // A sink that never opened has to refuse the start, even before the missing callback
        // matters.
        runOnMessageThread ([&] { EXPECT_FALSE (sink.start (nullptr)); });
    }
}

// A missing input is not a failure of open: the problem goes into inputProblem, the input has zero
// channels, and the output keeps its six.
TEST_F (DeviceSinkTest, AMissingInputLeavesTheOutputOpen)
{
    bool opened = false;
    auto& sink = openSink ("Interface", "Ghost mic", {}, true, {}, &opened);
    EXPECT_TRUE (opened);
    EXPECT_EQ (sink.inputProblem, "No such input device: Ghost mic");
    EXPECT_EQ (sink.activeInputChannels, 0);
    EXPECT_EQ (sink.hardwareInput.numChannels(), 0);
    EXPECT_EQ (sink.format().channels, 6);

    auto& withInput = openSink ("Interface", "Interface");
    EXPECT_TRUE (withInput.inputProblem.isEmpty());
    EXPECT_EQ (withInput.activeInputChannels, 4);
    EXPECT_EQ (withInput.deviceInputChannels, 4);
    EXPECT_EQ (withInput.hardwareInput.label(), "Interface");
}

// A request of 300 is 44 away from 256 and 212 away from 512, so it opens 256. A request of 384 is
// 128 away from both, and the tie goes up to 512. Zero and negative requests take the default,
// 512, and a huge one ends at the largest size.
TEST_F (DeviceSinkTest, ThePeriodIsTheNearestOfferedSizeTiesGoingUp)
{
    struct Case
    {
        int requested, opened;
    };
    for (const auto& c : { Case { 300, 256 }, Case { 384, 512 }, Case { 0, 512 }, Case { 256, 256 }, Case { 100000, 512 },
                           Case { -5, 512 } })
    {
        ISink::Format request;
        request.periodFrames = c.requested;
        auto& sink = openSink ("Narrow", {}, request);
        EXPECT_EQ (sink.format().periodFrames, c.opened) << c.requested;
        EXPECT_EQ (sink.bufferSizes(), (std::vector<int> { 256, 512 }));
        EXPECT_EQ (sink.defaultBufferSize(), 512);
    }
    // With no sizes offered there is nothing to be near to, so the last argument, the default of
    // 480, is returned.
    EXPECT_EQ (JuceDeviceSink::choosePeriod (300, {}, 480), 480);
}

TEST_F (DeviceSinkTest, RateAndChannelsComeFromTheDevice)
{
    ISink::Format request;
    request.sampleRate = 44100.0;
    // The device offers a single rate, so the request for 44100 gives way to 48000. Speakers
    // accepts the same request.
    EXPECT_EQ (openSink ("Only48", {}, request).format().sampleRate, 48000.0);
    EXPECT_EQ (openSink ("Speakers", {}, request).format().sampleRate, 44100.0);

    auto& wide = openSink ("Wide");
    EXPECT_EQ (wide.format().channels, 40);
    EXPECT_EQ (wide.deviceOutputChannels, 40);
    // At most 128 channels are opened, and the names are cut to match, while deviceOutputChannels
    // still tells the device's real count of 200.
    auto& huge = openSink ("Huge");
    EXPECT_EQ (huge.format().channels, 128);
    EXPECT_EQ (huge.deviceOutputChannels, 200);
    EXPECT_EQ (huge.outputChannelNames.size(), 128);

    auto& fallback = openSink ("");
    EXPECT_EQ (fallback.label(), type + ": Speakers");
}

TEST_F (DeviceSinkTest, ItPlaysOnTheDeviceUntilTheDeviceIsUnplugged)
{
    auto& sink = openSink ("Speakers");
    CountingCallback graph;
    runOnMessageThread ([&] { EXPECT_TRUE (sink.start (&graph)); });
    // Simulated time moves when the test advances it, so the blocks counted here come from these
    // 0.2 seconds.
    world->advanceBy (0.2);
    EXPECT_GT (graph.blocks.load(), 0);
    EXPECT_FALSE (sink.hasFailed());

    world->unplug ("spk");
    runOnMessageThread ([&] { EXPECT_TRUE (sink.hasFailed()); });
    runOnMessageThread ([&] { sink.stop(); });
    // Taken after the stop, so that any block rendered during the next 0.2 seconds would show as a
    // difference.
    const int before = graph.blocks.load();
    world->advanceBy (0.2);
    EXPECT_EQ (graph.blocks.load(), before);
}

// The device opens without complaint but never calls back, so the fault has to be found by start
// itself.
TEST_F (DeviceSinkTest, ADeviceThatNeverPlaysFailsTheStart)
{
    auto& sink = openSink ("Silent");
    CountingCallback graph;
    runOnMessageThread ([&] { EXPECT_FALSE (sink.start (&graph)); });
    EXPECT_EQ (sink.lastError(), "device did not start");
}

TEST_F (DeviceSinkTest, HardwareInputWalksThroughTheDeviceBlock)
{
    auto& sink = openSink ("Interface", "Interface");
    ASSERT_EQ (sink.activeInputChannels, 4);

    /** Reads the hardware input in two halves of the block, as the graph's chunks do. */
    struct TwoReads : ISink::Callback
    {
        explicit TwoReads (velko::vasq::ISource& s) : source (s) {}
        void renderBlock (float* const* outputs, int numFrames) override
        {
            // Channel 0 gets the ramp, channel 1 is not wanted, and channels 2 and 3 share one
            // buffer because both are expected to be silent.
            float* channels[] = { a.data(), nullptr, b.data(), b.data() };
            firstCount = source.read (channels, numFrames / 2);
            firstA = a[0];
            lastA = a[(size_t) numFrames / 2 - 1];
            // The second read of the same block has to go on at frame 512, where the first one
            // ended, and not begin again at frame 0.
            secondCount = source.read (channels, numFrames / 2);
            secondA = a[0];
            for (int c = 0; c < 6; ++c)
                if (outputs[c] != nullptr)
                    std::fill (outputs[c], outputs[c] + numFrames, 1.0f);
        }
        velko::vasq::ISource& source;
        // The buffers are allocated up front, since renderBlock runs under the allocation count.
        // The 9.0 in b lets written silence be told from an untouched buffer.
        std::vector<float> a = std::vector<float> (512), b = std::vector<float> (512, 9.0f);
        // The value -1 means that no read has happened, because a real read returns zero or more.
        int firstCount = -1, secondCount = -1;
        float firstA = -1, lastA = -1, secondA = -1;
    } reader (sink.hardwareInput);
    // Started, but the world's time stands still: the test drives the device callback itself.
    runOnMessageThread ([&] { EXPECT_TRUE (sink.start (&reader)); });

    std::vector<float> ramp (1024);
    // Each sample holds its own index, so a value read back tells which frame it came from.
    std::iota (ramp.begin(), ramp.end(), 0.0f);
    const float* inputs[] = { ramp.data(), nullptr }; // channel 1 has no data, 2 and 3 are beyond the count
    // Eight outputs against the six opened, prefilled with 5.0 so that a channel nobody writes
    // would show.
    std::vector<std::vector<float>> outs (8, std::vector<float> (1024, 5.0f));
    std::vector<float*> outputs;
    for (auto& o : outs)
        outputs.push_back (o.data());
    const juce::AudioIODeviceCallbackContext context {};
    // The callback runs on the device's audio thread in real use, so it may neither allocate nor
    // take a lock.
    const auto counts = RezovErizo::Testing::countRealtimeViolations ([&]
    { sink.audioDeviceIOCallbackWithContext (inputs, 2, outputs.data(), 8, 1024, context); });
    EXPECT_EQ (counts.allocations + counts.locks, 0);
    EXPECT_EQ (reader.firstCount, 512);
    EXPECT_EQ (reader.firstA, 0.0f);
    EXPECT_EQ (reader.lastA, 511.0f);
    EXPECT_EQ (reader.secondCount, 512);
    EXPECT_EQ (reader.secondA, 512.0f);
    EXPECT_EQ (reader.b[3], 0.0f) << "channels without input are silent";
    EXPECT_EQ (outs[5][7], 1.0f);
    EXPECT_EQ (outs[6][7], 0.0f) << "channels beyond the opened six are zeroed";
    EXPECT_EQ (outs[7][1023], 0.0f);

    // Fewer device outputs than opened: nothing is rendered, everything silent.
    reader.firstCount = -1;
    sink.audioDeviceIOCallbackWithContext (inputs, 2, outputs.data(), 4, 1024, context);
    EXPECT_EQ (reader.firstCount, -1);
    EXPECT_EQ (outs[0][0], 0.0f);

    // No input channels in the callback: silence, 0 frames of real input.
    float* channels[] = { reader.a.data(), nullptr, nullptr, nullptr };
    reader.a.assign (512, 3.0f);
    // The returned count tells how many frames were real input, here none, yet the 16 frames asked
    // for are still cleared.
    EXPECT_EQ (sink.hardwareInput.read (channels, 16), 0);
    EXPECT_EQ (reader.a[15], 0.0f);
    runOnMessageThread ([&] { sink.stop(); });
}

// The source clears as many channels as it was made with. With one channel, the third buffer keeps
// its 1.0. With none, nothing is written, but the full 8 frames are still reported, so a caller
// does not see a shortfall.
TEST (SilentSourceTest, WritesSilenceOnItsChannelsOnly)
{
    std::vector<float> a (8, 1.0f), b (8, 1.0f);
    float* channels[] = { a.data(), nullptr, b.data() };
    SilentSource one (1, "System audio (unavailable)");
    EXPECT_EQ (one.read (channels, 8), 8);
    EXPECT_EQ (a[7], 0.0f);
    EXPECT_EQ (b[0], 1.0f);
    SilentSource none (0, "none");
    a.assign (8, 1.0f);
    EXPECT_EQ (none.read (channels, 8), 8);
    EXPECT_EQ (none.numChannels(), 0);
    EXPECT_EQ (a[0], 1.0f);
    EXPECT_TRUE (one.prepare ({}));
    EXPECT_EQ (one.clockRatio(), 1.0);
    EXPECT_EQ (one.label(), "System audio (unavailable)");
}
} // namespace
