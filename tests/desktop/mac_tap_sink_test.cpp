// The system-audio sink on a simulated machine, its IO cycles run by the test: a player's tone
// through the tap and the processing graph to the device, the captured sources' reads, chunking,
// stale setups, start failures, buffer sizes, and teardown behind a hung listener or after the
// process's system audio went.

#include "desktop/audio/mac_tap_sink.h"

#include "desktop/audio/graph.h"
#include "platform/audio/simulated/simulated_system_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{
namespace Audio = RezovErizo::Platform::Audio;
using velko::vasq::Graph;
using velko::vasq::ISink;
using velko::vasq::MacTapSink;
using velko::vasq::RoutingMatrix;

// Sets just the fields nearly every test needs. Tests that want a default output, a buffer range
// or a fault change the returned copy before it goes into a world.
Audio::SimulatedDeviceDescription device (const std::string& name, const std::string& uid, int in, int out)
{
    Audio::SimulatedDeviceDescription d;
    d.name = name;
    d.uid = uid;
    d.inputChannels = in;
    d.outputChannels = out;
    return d;
}

/** Amplitude of one frequency in a signal (a single-bin DFT over whole periods). */
double amplitudeAt (const std::vector<float>& signal, std::size_t from, std::size_t count, double frequency, double rate = 48000.0)
{
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < count; ++i)
    {
        // Correlating with both cosine and sine makes the result independent of the tone's phase,
        // so the delay through the graph does not matter. The 4800 frames the test passes hold 100
        // periods of 1000 Hz and 300 of 3000 Hz at 48 kHz, so neither tone leaks into the other's
        // reading. The caller must keep from + count within the signal.
        const auto phase = 2.0 * M_PI * frequency * double (i) / rate;
        re += signal[from + i] * std::cos (phase);
        im += signal[from + i] * std::sin (phase);
    }
    // A sine of peak A correlates to A * count / 2, so the factor 2 / count gives the peak back: a
    // 0.5 tone reads as 0.5.
    return 2.0 * std::sqrt (re * re + im * im) / double (count);
}

/** Does nothing to the engine's channels. */
struct PassThroughLoader : velko::vasq::ILoaderProcess
{
    // Leaving the buffer alone lets a test compare the amplitude at the device directly with the
    // player's.
    void process (juce::AudioBuffer<float>&) override {}
};

/** A graph callback that reads a source the way a graph would, in pieces. */
struct PieceReader : ISink::Callback
{
    explicit PieceReader (MacTapSink::CapturedSource& s) : source (s) {}
    void renderBlock (float* const*, int numFrames) override
    {
        blocks.push_back (numFrames);
        float* pointers[2] = { first.data(), second.data() };
        // Two reads within one callback show whether the source keeps its position between them.
        // Each block starts again at the front of the four buffers, so after several blocks they
        // hold the last one's samples, while the return values and block sizes pile up.
        returned.push_back (source.read (pointers, pieces[0]));
        float* later[2] = { third.data(), fourth.data() };
        returned.push_back (source.read (later, pieces[1]));
    }
    MacTapSink::CapturedSource& source;
    int pieces[2] { 300, 300 };
    // The -1 fill tells samples a read never touched from silence it wrote. A piece may not exceed
    // 8192 frames, the length of each buffer.
    std::vector<float> first = std::vector<float> (8192, -1.0f), second = first, third = first, fourth = first;
    std::vector<int> returned, blocks;
};

class MacTapSinkTest : public ::testing::Test
{
protected:
    void SetUp() override { install ({}); }
    void TearDown() override { Audio::SimulatedSystemAudio::uninstall(); }

    // Builds a fresh world of Speakers, Interface and the extra devices, and puts its simulated
    // service in place. A test may call it again to replace the world from SetUp, but a sink
    // opened earlier belongs to the earlier world.
    void install (std::vector<Audio::SimulatedDeviceDescription> extra, bool speakersAreDefault = true)
    {
        auto spk = device ("Speakers", "spk", 0, 2);
        spk.defaultOutput = speakersAreDefault;
        std::vector devices { spk, device ("Interface", "ifc", 2, 2) };
        devices.insert (devices.end(), extra.begin(), extra.end());
        world = std::make_shared<Audio::SimulatedWorld> (std::move (devices), Audio::RoomDescription {});
        system = Audio::SimulatedSystemAudio::install (world);
    }

    // Polls about once a millisecond for at least 30 seconds before giving up. The condition is
    // evaluated once more for the result, so it must stay true once it has become true; a passing
    // state could be missed.
    template <typename Condition>
    static bool eventually (Condition condition)
    {
        for (int i = 0; i < 30000 && ! condition(); ++i) // a generous hang guard
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        return condition();
    }

    // Tests change devices through the world, as something outside the sink would, and run cycles
    // or inspect the output through the system. Both are replaced together, since the system is
    // installed on that world.
    std::shared_ptr<Audio::SimulatedWorld> world;
    std::shared_ptr<Audio::SimulatedSystemAudio> system;
};

TEST_F (MacTapSinkTest, AnotherProgramsToneGoesThroughTheGraphToTheDevice)
{
    const auto ownPid = (std::int32_t)::getpid();
    world->setClients ({ { 777, true, { "spk" } } });
    // The two players differ in frequency so that their paths can be measured apart in the same
    // output: 777 stands for another program, the second is this test process.
    system->setPlayers ({ { 777, "spk", 1000.0, 0.5f }, { ownPid, "spk", 3000.0, 0.25f } });

    MacTapSink sink ("spk", {}, true);
    ASSERT_TRUE (sink.open ({ 48000.0, 0, 0, 512, {} })) << sink.lastError();
    EXPECT_EQ (sink.label(), "System audio: Speakers");
    EXPECT_EQ (sink.format().channels, 2);
    EXPECT_EQ (sink.format().periodFrames, 512);
    ASSERT_TRUE (sink.systemAudioSource.enabled);
    EXPECT_EQ (sink.systemAudioSource.numChannels(), 2);
    EXPECT_FALSE (sink.hardwareInputSource.enabled);

    std::vector<RoutingMatrix::Row> inRows { { "sys:0", "System audio L", "sys" }, { "sys:1", "System audio R", "sys" } };
    std::vector<RoutingMatrix::Row> outRows { { "out:0", "L", "out" }, { "out:1", "R", "out" } };
    RoutingMatrix input { inRows, 2 }, output { outRows, 2 };
    input.applyPreset (false, false);
    for (int c = 0; c < 2; ++c)
        output.setCell (c, c, true);
    PassThroughLoader loader;
    Graph graph;
    graph.inputMatrix = &input;
    graph.outputMatrix = &output;
    graph.loader = &loader;
    // Preparation comes after open, which settles the format and the source's channels, and before
    // start, which lets cycles call the graph. The "sys" key ties the source to the input rows
    // carrying the same key.
    ASSERT_TRUE (graph.prepare (sink.format(), { 0, 1 }, { { &sink.systemAudioSource, "sys" } }));
    ASSERT_TRUE (sink.start (&graph));
    // The test drives the device itself, so exactly 40 * 512 = 20480 frames pass and no waiting is
    // needed.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE (system->runCycle (sink.tapObject().aggregateId, 512));
    EXPECT_TRUE (sink.tapHasSound());
    EXPECT_GT (graph.callbackCount.load(), 0u);

    const auto played = system->deviceOutput ("spk");
    ASSERT_EQ (played.size(), 2u);
    ASSERT_GE (played[0].size(), 40u * 512u);
    // The tapped tone arrives once (the muted original is gone, the graph's copy plays); the
    // host's own sound is never captured, so it plays once, as it was.
    for (const auto& channel : played)
    {
        // The window starts at frame 10240 and ends at 15040, well inside the 20480 played, which
        // leaves the start-up out of the measurement. An unmuted original adding in phase to the
        // graph's copy would read 1.0 instead of 0.5.
        EXPECT_NEAR (amplitudeAt (channel, 20 * 512, 4800, 1000.0), 0.5, 0.02);
        EXPECT_NEAR (amplitudeAt (channel, 20 * 512, 4800, 3000.0), 0.25, 0.02);
    }
    sink.stop();
    // The sink is still alive here, so the zero counts show that stop itself gives up the
    // aggregate and the tap, without waiting for the destructor.
    EXPECT_FALSE (system->runCycle (sink.tapObject().aggregateId, 512));
    EXPECT_EQ (system->liveAggregates(), 0);
    EXPECT_EQ (system->liveTaps(), 0);
}

TEST_F (MacTapSinkTest, TheHostsOwnSoundAndAnUnpermittedTapAreSilent)
{
    for (const bool permitted : { true, false })
    {
        // Each pass has one reason for silence. With permission, the only player is this process,
        // which the tap leaves out; without it, the player is another program that would otherwise
        // be heard.
        system->setPlayers ({ { permitted ? (std::int32_t)::getpid() : 777, "spk", 1000.0, 0.5f } });
        system->setTapPermission (permitted);
        MacTapSink sink ("spk", {}, true);
        ASSERT_TRUE (sink.open ({})) << sink.lastError();
        PieceReader reader (sink.systemAudioSource);
        ASSERT_TRUE (sink.start (&reader));
        for (int i = 0; i < 4; ++i)
            system->runCycle (sink.tapObject().aggregateId, 512);
        EXPECT_FALSE (sink.tapHasSound()) << permitted;
    }
}

TEST_F (MacTapSinkTest, ReadsContinueWithinAChunkAndFillTheRestWithSilence)
{
    system->setPlayers ({ { 777, "spk", 1000.0, 0.5f } });
    MacTapSink sink ("spk", {}, true);
    ASSERT_TRUE (sink.open ({})) << sink.lastError();
    PieceReader reader (sink.systemAudioSource);
    ASSERT_TRUE (sink.start (&reader));
    ASSERT_TRUE (system->runCycle (sink.tapObject().aggregateId, 512));
    // The cycle brings 512 frames: the first read takes 300, and the second asks for 300 but gets
    // the remaining 212. The return value counts captured frames, not the silence added after
    // them.
    ASSERT_EQ (reader.returned, (std::vector<int> { 300, 212 }));
    // Index 211 is frame 511 of the cycle, 31 samples into a 48-sample period and so away from a
    // zero crossing. A zero here would mean the silence began too early.
    EXPECT_NE (reader.third[211], 0.0f);
    for (int i = 212; i < 300; ++i)
        ASSERT_EQ (reader.third[(std::size_t) i], 0.0f) << i;
    // The second read goes on where the first stopped.
    EXPECT_FLOAT_EQ (reader.third[0], float (0.5 * std::sin (2.0 * M_PI * 1000.0 * 300.0 / 48000.0)));
}

TEST_F (MacTapSinkTest, LargeDeviceCyclesReachTheGraphInChunksAtTheirOffsets)
{
    auto big = device ("Big", "big", 0, 2);
    // The device's largest buffer is 512, yet the cycle below runs 1024 frames, so the sink has to
    // split it.
    big.bufferSizeRange = { 64, 512 };
    install ({ big });
    system->setPlayers ({ { 777, "big", 1000.0, 0.5f } });
    MacTapSink sink ("big", {}, true);
    ASSERT_TRUE (sink.open ({})) << sink.lastError();
    PieceReader reader (sink.systemAudioSource);
    reader.pieces[0] = 512;
    // With an empty second piece, each block makes one full read into the first buffer. The second
    // block overwrites the first, which leaves frame 512 at index 0 when the cycle ends.
    reader.pieces[1] = 0;
    ASSERT_TRUE (sink.start (&reader));
    ASSERT_TRUE (system->runCycle (sink.tapObject().aggregateId, 1024));
    EXPECT_EQ (reader.blocks, (std::vector<int> { 512, 512 }));
    // The second chunk's samples come from frames 512 on.
    EXPECT_FLOAT_EQ (reader.first[0], float (0.5 * std::sin (2.0 * M_PI * 1000.0 * 512.0 / 48000.0)));
}

TEST_F (MacTapSinkTest, InAPacedWorldTheDevicesOwnThreadRunsTheGraphUntilStop)
{
    auto spk = device ("Speakers", "spk", 0, 2);
    spk.defaultOutput = true;
    // This replaces the world from SetUp, whose cycles the test runs by hand, with one that runs
    // them in real time on a thread of its own.
    world = std::make_shared<Audio::SimulatedWorld> (std::vector { spk }, Audio::RoomDescription {}, Audio::SimulatedTime::paced);
    system = Audio::SimulatedSystemAudio::install (world);
    system->setPlayers ({ { 777, "spk", 1000.0, 0.5f } });
    struct Counter : ISink::Callback
    {
        void renderBlock (float* const*, int) override { calls.fetch_add (1); }
        // Atomic because the device's thread counts while the test thread polls. The counter is
        // declared before the sink, so it outlives the sink that calls it.
        std::atomic<int> calls { 0 };
    } counter;
    MacTapSink sink ("spk", {}, true);
    ASSERT_TRUE (sink.open ({ 0.0, 0, 0, 128, {} })) << sink.lastError();
    ASSERT_TRUE (sink.start (&counter));
    EXPECT_TRUE (eventually ([&] { return counter.calls.load() >= 20 && sink.tapHasSound(); }));
    sink.stop();
    // Taken right after stop and compared again after the other checks, so a late callback in
    // between would show as a higher count.
    const auto calls = counter.calls.load();
    EXPECT_FALSE (sink.isRunning());
    EXPECT_EQ (system->liveAggregates(), 0);
    EXPECT_EQ (counter.calls.load(), calls); // nothing runs after stop returned
}

TEST_F (MacTapSinkTest, ChannelsPastTheFormatsLimitPlaySilence)
{
    install ({ device ("Wide", "wide", 0, 200) });
    struct Ones : ISink::Callback
    {
        // The count comes from the sink's format, 128, not from the device's 200 channels, so the
        // callback writes only to channels the format promises.
        explicit Ones (int n) : channels (n) {}
        void renderBlock (float* const* outputs, int numFrames) override
        {
            for (int c = 0; c < channels; ++c)
                std::fill (outputs[c], outputs[c] + numFrames, 1.0f);
        }
        int channels;
    };
    MacTapSink sink ("wide", {}, false);
    ASSERT_TRUE (sink.open ({})) << sink.lastError();
    ASSERT_EQ (sink.format().channels, 128);
    Ones ones (sink.format().channels);
    ASSERT_TRUE (sink.start (&ones));
    ASSERT_TRUE (system->runCycle (sink.tapObject().aggregateId, 64));
    const auto played = system->deviceOutput ("wide");
    ASSERT_EQ (played.size(), 200u);
    // Index 127 is the last channel the callback fills and 128 the first beyond the limit; 199
    // checks the far end of the device.
    EXPECT_EQ (played[127][10], 1.0f);
    EXPECT_EQ (played[128][10], 0.0f);
    EXPECT_EQ (played[199][63], 0.0f);
}

TEST_F (MacTapSinkTest, AHardwareInputLandsInItsOwnSource)
{
    system->setInputSignal ("ifc", 0.125f);
    MacTapSink sink ("spk", "ifc", true);
    ASSERT_TRUE (sink.open ({})) << sink.lastError();
    ASSERT_TRUE (sink.hardwareInputSource.enabled);
    EXPECT_EQ (sink.hardwareInputSource.numChannels(), 2);
    EXPECT_EQ (sink.hardwareInputSource.label(), "Interface");
    PieceReader reader (sink.hardwareInputSource);
    reader.pieces[0] = 64;
    ASSERT_TRUE (sink.start (&reader));
    ASSERT_TRUE (system->runCycle (sink.tapObject().aggregateId, 128));
    EXPECT_EQ (reader.first[10], 0.125f);
    // The simulated input carries 0.125 on its first channel and twice that on its second, so
    // swapped or duplicated channels would be noticed. Both values are exact in a float, which
    // allows plain equality.
    EXPECT_EQ (reader.second[10], 0.25f);
}

TEST_F (MacTapSinkTest, MovingTheDefaultOutputFailsOnlyASinkThatFollowsIt)
{
    {
        // An empty output name means the sink follows the default device. The block ends this
        // sink's life before the default moves back for the second one.
        MacTapSink sink ({}, {}, true);
        ASSERT_TRUE (sink.open ({})) << sink.lastError();
        EXPECT_EQ (sink.resolvedOutput(), "spk");
        EXPECT_FALSE (sink.hasFailed());
        world->setDefaultOutput ("ifc");
        EXPECT_TRUE (eventually ([&] { return sink.hasFailed(); }));
    }
    world->setDefaultOutput ("spk");
    MacTapSink sink ("spk", {}, true);
    ASSERT_TRUE (sink.open ({})) << sink.lastError();
    world->setDefaultOutput ("ifc");
    // An overload notification after the move: once it is counted, the move was seen too.
    world->propertyListeners().notify (sink.tapObject().aggregateId, { Audio::Selector::processorOverload });
    ASSERT_TRUE (eventually ([&] { return sink.xrunCount() == 1; }));
    EXPECT_FALSE (sink.hasFailed());
    // A rate change of the output device is a stale setup.
    world->setNominalRateElsewhere ("spk", 44100.0);
    EXPECT_TRUE (eventually ([&] { return sink.hasFailed(); }));
}

TEST_F (MacTapSinkTest, OpenAndStartFailuresSayWhy)
{
    // Neither Speakers nor Interface is marked as the default here, so a sink that follows the
    // default finds nothing to open.
    install ({}, false);
    MacTapSink noDefault ({}, {}, true);
    EXPECT_FALSE (noDefault.open ({}));
    EXPECT_EQ (noDefault.lastError(), "There is no output device.");
    EXPECT_EQ (noDefault.stage(), velko::vasq::mac::TapAggregate::deviceUnavailable);

    MacTapSink sink ("spk", {}, true);
    // A null callback will do, as both starts are refused before any cycle could run.
    EXPECT_FALSE (sink.start (nullptr));
    EXPECT_EQ (sink.lastError(), "The system-audio sink was not prepared.");
    ASSERT_TRUE (sink.open ({})) << sink.lastError();
    world->setHogOwner ("spk", 4242);
    EXPECT_FALSE (sink.start (nullptr));
    EXPECT_EQ (sink.lastError(), "Speakers is in exclusive use by another app. Quit that app or release the device, then try again.");
    EXPECT_EQ (sink.stage(), velko::vasq::mac::TapAggregate::startFailed);

    Audio::SimulatedSystemAudioFaults faults;
    faults.attachStatus = -50;
    system->setFaults (faults);
    // Speakers is released again so that the injected attach failure is the only thing left to go
    // wrong; its status, -50, must appear in the message.
    world->setHogOwner ("spk", -1);
    EXPECT_FALSE (sink.open ({}));
    EXPECT_EQ (sink.lastError(), "Could not attach to the aggregate device (-50).");
    EXPECT_EQ (sink.stage(), velko::vasq::mac::TapAggregate::ioProcFailed);
    EXPECT_EQ (system->liveAggregates(), 0);

    auto refusing = device ("Refusing", "refusing", 0, 2);
    refusing.faults[Audio::Selector::nominalSampleRate].listenerAddFails = true;
    install ({ refusing });
    MacTapSink watched ("refusing", {}, true);
    EXPECT_FALSE (watched.open ({}));
    EXPECT_EQ (watched.lastError(), "Could not watch the audio devices for changes (5).");
    EXPECT_EQ (watched.stage(), velko::vasq::mac::TapAggregate::listenerFailed);
    // No registration may remain after the failed open, so listeners added before the refused one
    // have to be removed again.
    EXPECT_EQ (world->propertyListeners().registrationCount(), 0);
}

TEST_F (MacTapSinkTest, BufferSizesFollowTheRangeAndTheLadder)
{
    // The device's lowest size is offered even when it is not a ladder step, as 14 is in the first
    // row. The third row's device allows 16384, but the list ends at 8192.
    const std::tuple<double, double, std::vector<int>> rows[] = {
        { 14, 4096, { 14, 16, 32, 64, 128, 256, 480, 512, 960, 1024, 2048, 4096 } },
        { 512, 512, { 512 } },
        { 32, 16384, { 32, 64, 128, 256, 480, 512, 960, 1024, 2048, 4096, 8192 } },
    };
    for (const auto& [low, high, sizes] : rows)
    {
        auto d = device ("Ranged", "ranged", 0, 2);
        d.bufferSizeRange = { low, high };
        install ({ d });
        MacTapSink sink ("ranged", {}, false);
        EXPECT_TRUE (sink.bufferSizes().empty());
        ASSERT_TRUE (sink.open ({})) << sink.lastError();
        EXPECT_EQ (sink.bufferSizes(), sizes) << low << ".." << high;
        EXPECT_FALSE (sink.systemAudioSource.enabled); // no tap: silence of the first stream's width
        EXPECT_EQ (sink.systemAudioSource.numChannels(), 2);
    }
}

/** Standard error into a file while it lives. */
struct StderrCapture
{
    StderrCapture()
    {
        std::fflush (stderr);
        // Redirecting the descriptor rather than the stream catches whatever this process writes
        // to standard error. The flush before it sends text already buffered to the old
        // destination.
        saved = ::dup (2);
        const auto fd = ::open (path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ::dup2 (fd, 2);
        ::close (fd);
    }
    ~StderrCapture()
    {
        restore();
        ::unlink (path.c_str());
    }
    void restore()
    {
        if (saved < 0)
            return;
        // Flushed while descriptor 2 still points at the file, so buffered text lands in the
        // capture.
        std::fflush (stderr);
        ::dup2 (saved, 2);
        ::close (saved);
        // Marks the work as done, so the destructor may call this again after a test has restored
        // early.
        saved = -1;
    }
    std::string text() const
    {
        // Opens the file anew and reads from its start on each call, so a test can poll it while
        // the capture is still running.
        std::ifstream in (path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The process id keeps test processes running side by side apart. Two captures alive in one
    // process would share the file.
    std::string path = "/tmp/mac-tap-sink-stderr-" + std::to_string (::getpid());
    int saved = -1;
};

TEST_F (MacTapSinkTest, TeardownStopsItsCallbackAndListenersWhereItStartedThemAfterTheProcesssServiceWent)
{
    auto spk = device ("Speakers", "spk", 0, 2);
    spk.defaultOutput = true;
    world = std::make_shared<Audio::SimulatedWorld> (std::vector { spk }, Audio::RoomDescription {}, Audio::SimulatedTime::paced);
    system = Audio::SimulatedSystemAudio::install (world);
    struct Counter : ISink::Callback
    {
        void renderBlock (float* const*, int) override { calls.fetch_add (1); }
        std::atomic<int> calls { 0 };
    } counter;
    // The baseline lets the test prove that the sink removed its own listeners, whatever else was
    // registered.
    const auto before = world->propertyListeners().registrationCount();
    {
        MacTapSink sink ("spk", {}, true);
        ASSERT_TRUE (sink.open ({ 0.0, 0, 0, 128, {} })) << sink.lastError();
        ASSERT_TRUE (sink.start (&counter));
        EXPECT_GT (world->propertyListeners().registrationCount(), before);
        ASSERT_TRUE (eventually ([&] { return counter.calls.load() >= 5; }));
        // The process's system audio is uninstalled (the host shutting down, or its back end
        // replaced) while the sink still runs on it.
        Audio::SimulatedSystemAudio::uninstall();
    }
    // The sink is gone by now, but the fixture still holds the world and the system, so the old
    // service can be examined and prodded.
    const auto calls = counter.calls.load();
    EXPECT_EQ (world->propertyListeners().registrationCount(), before);
    // A change on the old service reaches no freed sink, and its device calls no freed callback.
    world->setNominalRateElsewhere ("spk", 44100.0);
    world->propertyListeners().notify (Audio::systemObject, { Audio::Selector::devices });
    EXPECT_EQ (counter.calls.load(), calls);
}

TEST_F (MacTapSinkTest, TeardownBehindAHungListenerSaysSoOnceAfterTwoSeconds)
{
    MacTapSink sink ("spk", {}, true);
    ASSERT_TRUE (sink.open ({})) << sink.lastError();
    Audio::SimulatedSystemAudioFaults faults;
    faults.hangingRead = Audio::Selector::nominalSampleRate;
    system->setFaults (faults);
    world->setNominalRateElsewhere ("spk", 44100.0); // the listener reads the rate, which hangs
    // The listener must be inside the blocked read before stop is called; otherwise stop might
    // find nothing to wait for and print no message.
    ASSERT_TRUE (eventually ([&] { return system->readsBlocked() == 1; }));

    const std::string expected = "MacTapSink: still waiting for a property listener to return\n";
    StderrCapture capture;
    // stop blocks until the listener returns, so it runs on its own thread and leaves this one
    // free to watch the output and release the hang.
    std::thread stopper ([&] { sink.stop(); });
    const auto seen = eventually ([&] { return capture.text() == expected; });
    // Released whether or not the message was seen, because the join would otherwise never return.
    // That is why the result is kept and checked only afterwards.
    system->releaseHang();
    stopper.join();
    capture.restore();
    EXPECT_TRUE (seen);
    EXPECT_EQ (capture.text(), expected); // once
    EXPECT_TRUE (sink.hasFailed());
}
} // namespace
