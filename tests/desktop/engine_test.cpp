// The engine on a simulated machine with its system audio: the start's modes, reasons and
// silent stand-ins, device failures and the retry hint, the sink's sizes and the matrices' shape,
// another program's tone through the tap and a small correction to the device (and the fade to
// dry), the tap permission probe's grace and late answers, the give-up of capture, the Microphone
// gate, teardown with answers still on their way, the status object and the device watcher.

#include "engine_test_access.h"
#include "stereo_test_processor.h"

#include "desktop/audio/device_watcher.h"
#include "desktop/audio/engine.h"
#include "desktop/audio/mac_tap_sink.h"
#include "desktop/loader/loader_host.h"
#include "desktop/shell/host_log.h"
#include "platform/audio/microphone_permission_service.h"
#include "platform/audio/simulated/simulated_system_audio.h"

#include "support/message_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <unistd.h>

namespace
{
namespace Audio = RezovErizo::Platform::Audio;
namespace Mic = RezovErizo::Platform::Audio::MicrophoneStatus;
using namespace velko::vasq;
using RezovErizo::Testing::flushMessages;
using RezovErizo::Testing::runOnMessageThread;

// Leaves the default flag alone, because install sets it on the device passed in as the speakers.
Audio::SimulatedDeviceDescription device (const std::string& name, const std::string& uid, int in, int out)
{
    Audio::SimulatedDeviceDescription d;
    d.name = name;
    d.uid = uid;
    d.inputChannels = in;
    d.outputChannels = out;
    return d;
}

/** A correction of its own: every channel times gain, delayed by delay samples (reported). */
struct DelayGainProcessor : velko::vasq::testing::StereoTestProcessor
{
    // The delay is reported as the plug-in latency too, so that a host can allow for it.
    DelayGainProcessor (float g, int d)
        : StereoTestProcessor ("delay-gain"),
          gain (g),
          delay (d)
    {
        setLatencySamples (delay);
    }
    // Gives each output channel its own line of zeros and starts at slot 0. The line has at least
    // one slot, even when the delay is zero and it is not used.
    void prepareToPlay (double, int) override
    {
        lines.assign ((size_t) getTotalNumOutputChannels(), std::vector<float> ((size_t) std::max (1, delay), 0.0f));
        position = 0;
    }
    // Works in place with a ring per channel. The slot is read before it is overwritten, so with a
    // delay of 24 the value read was written 24 samples earlier. With no delay the input is just
    // scaled.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        int p = position;
        for (int c = 0; c < buffer.getNumChannels() && c < (int) lines.size(); ++c)
        {
            auto* samples = buffer.getWritePointer (c);
            auto& line = lines[(size_t) c];
            // Each channel begins at the same slot, and the position is stored once after the
            // loop. Carrying p on from one channel to the next would shift the second channel's
            // line.
            p = position;
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                // Saved first, because the next statement overwrites the sample that the line
                // still has to receive.
                const float in = samples[i];
                samples[i] = gain * (delay > 0 ? line[(size_t) p] : in);
                if (delay > 0)
                {
                    line[(size_t) p] = in;
                    p = (p + 1) % delay;
                }
            }
        }
        position = p;
    }
    double getTailLengthSeconds() const override { return tail; }

    const float gain;
    const int delay;
    // Set by a test that needs a tail, before the processor is handed to the loader.
    double tail = 0.0;
    std::vector<std::vector<float>> lines;
    int position = 0;
};

/** A clock that answers a script of readings, then keeps the last. Any thread. */
struct ScriptedClock
{
    explicit ScriptedClock (std::vector<double> v) : values (std::move (v)) {}
    double next()
    {
        // Each call takes its own index, so two threads never share a reading. Indices past the
        // end are held at the last value. The script must not be empty, since the size minus one
        // would wrap round.
        const auto i = std::min<size_t> ((size_t) index.fetch_add (1), values.size() - 1);
        return values[i];
    }
    std::vector<double> values;
    std::atomic<int> index { 0 };
};

// Holds an engine together with what it is attached to: a loader, two matrices and the simulated
// system. The usual order is settings and faults first, then makeEngine, then start, and then a
// look at the state through on.
class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override { install (device ("Speakers", "spk", 0, 2)); }

    // Builds the whole simulated machine. SetUp calls it once, and a test may call it again before
    // makeEngine to get speakers with other properties.
    void install (Audio::SimulatedDeviceDescription speakers)
    {
        speakers.defaultOutput = true;
        world = std::make_shared<Audio::SimulatedWorld> (
            std::vector { speakers, device ("Interface", "ifc", 2, 2),
                          device ("Vasq aggregate", "com.rezoverizo.vasq.aggregate.1", 2, 2) },
            Audio::RoomDescription {});
        system = Audio::SimulatedSystemAudio::install (world);
        // Tests count log lines, so each begins with an empty log and with room enough that early
        // lines are not pushed out.
        HostLog::resetForTests();
        HostLog::setRingCapacity (2000);
        settings = Settings::fresh();
    }

    void TearDown() override
    {
        // The engine holds a plain pointer to the loader, so it has to be destroyed first.
        runOnMessageThread ([this] {
            engine.reset();
            loader.reset();
        });
        // Runs what is still queued on the message thread while the simulated services are
        // installed, so that it does not reach into the next test.
        flushMessages();
        Audio::installMicrophonePermissionService (nullptr);
        Audio::SimulatedSystemAudio::uninstall();
        HostLog::resetForTests();
    }

    /** The engine with a loader hosting processor (a unity one by default). */
    void makeEngine (std::unique_ptr<juce::AudioProcessor> processor = {}, mac::TapPermissionProbe::Clock clock = {})
    {
        runOnMessageThread ([&] {
            // An earlier engine goes before its loader is replaced. This lets a test call
            // makeEngine again for each of its cases.
            engine.reset();
            loader = std::make_unique<LoaderHost>();
            loader->host (processor != nullptr ? std::move (processor) : std::make_unique<DelayGainProcessor> (1.0f, 0), {});
            engine = std::make_unique<Engine> (std::move (clock));
            // The matrices are members of the fixture and outlive the engine, which keeps working
            // on them between starts.
            engine->attach (&inputMatrix, &outputMatrix, loader.get());
            engine->onTapPermission = [this] { ++tapCallbacks; };
            engine->onMicrophonePermission = [this] (bool granted) { microphoneAnswers.push_back (granted); };
        });
    }

    /** A start on the message thread whose matrices take the identity presets. */
    bool start()
    {
        // The callback gets the sink key in the middle of the start. It notes the key and the
        // matrix sizes before it applies the presets, so a test can prove that the shape was
        // already there.
        bool ok = false;
        runOnMessageThread ([&] {
            ok = engine->start (settings, [this] (const juce::String& key) {
                keys.add (key);
                shapeAtKey = { inputMatrix.numRows(), inputMatrix.numColumns(), outputMatrix.numRows() };
                inputMatrix.applyPreset (false, false);
                outputMatrix.applyPreset (false, false);
            });
        });
        return ok;
    }

    // Runs a function with the engine on the message thread and returns when it is done, so the
    // captured locals may be used straight afterwards.
    template <typename Fn>
    void on (Fn&& fn)
    {
        runOnMessageThread ([&] { fn (*engine); });
    }

    /** Five starts with no output to play on: each fails and asks for the short retry, with
        the page's reason starting with reasonPrefix when one is given. */
    void expectFiveStartsWithNoOutput (const juce::String& reasonPrefix = {})
    {
        // The hint 2 stands for the short retry and has to stay the same all five times. An
        // ordinary device failure behaves otherwise: it gives up at the fourth failure in a row.
        std::vector<int> hints;
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_FALSE (start());
            on ([&] (Engine& e) {
                hints.push_back ((int) e.state().retryPolicy);
                EXPECT_EQ (e.state().error, "Output device: There is no output device.");
                if (reasonPrefix.isNotEmpty())
                    EXPECT_TRUE (e.state().modeReason.startsWith (reasonPrefix)) << e.state().modeReason;
            });
        }
        EXPECT_EQ (hints, (std::vector<int> { 2, 2, 2, 2, 2 }));
    }

    // Counts lines that contain the text anywhere, so a short text also matches longer variants of
    // the same message.
    int linesContaining (const juce::String& text) const
    {
        int n = 0;
        for (const auto& line : HostLog::recentLines())
            if (line.contains (text))
                ++n;
        return n;
    }

    /** Waits on the message thread's side until the condition holds (a generous hang guard). */
    template <typename Condition>
    bool eventually (Condition condition)
    {
        // The condition runs on the message thread, but the sleep is on the test's thread, so
        // messages can be delivered between two looks. The limit is at least 30 seconds of
        // sleeping.
        for (int i = 0; i < 30000; ++i)
        {
            bool done = false;
            runOnMessageThread ([&] { done = condition (*engine); });
            if (done)
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return false;
    }

    // Stores a matrix of two system rows and two columns under the sink key, in the form the
    // settings keep. The var takes over the new object by reference count, so nothing deletes it
    // here.
    void storeMatrix (const juce::String& key, const juce::var& cells)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("rows", juce::Array<juce::var> { "sys:0", "sys:1" });
        o->setProperty ("cols", 2);
        o->setProperty ("cells", cells);
        Settings::setMatrixFor (settings, key, juce::var (o));
    }

    std::shared_ptr<Audio::SimulatedWorld> world;
    std::shared_ptr<Audio::SimulatedSystemAudio> system;
    Settings settings;
    // Both start empty, because the start has to give them their rows and columns.
    RoutingMatrix inputMatrix { {}, 0 }, outputMatrix { {}, 0 };
    std::unique_ptr<LoaderHost> loader;
    std::unique_ptr<Engine> engine;
    juce::StringArray keys;
    // Input rows, input columns and output rows, in that order, as they were when the key callback
    // ran.
    std::vector<int> shapeAtKey;
    int tapCallbacks = 0;
    std::vector<bool> microphoneAnswers;
};

//==============================================================================
TEST_F (EngineTest, ModesAndRoutingGiveTheirReasonsAndSilentLabels)
{
    struct Case
    {
        const char* name;
        SystemAudioMode mode;
        bool storeSystemFreeMatrix;
        const char* reason;
        const char* engineMode;
        const char* systemLabel;
        bool probes;
    };
    // The first three modes belong to other platforms and give a reason with the mode off. The
    // last two both use the tap mode and differ in whether a stored matrix says that nothing is
    // routed from the system audio.
    const Case cases[] = {
        { "capture device", SystemAudioMode::captureDevice, false, "captureDevice is Windows-only", "off", "System audio (off)", false },
        { "APO insert", SystemAudioMode::windowsApoInsert, false, "windowsApoInsert is Windows-only", "off", "System audio (off)", false },
        { "PipeWire", SystemAudioMode::linuxPipeWire, false, "linuxPipeWire is Linux-only", "off", "System audio (off)", false },
        { "tap, nothing routed from it", SystemAudioMode::macProcessTap, true, "", "macProcessTap",
          "System audio (not captured until routed)", false },
        { "tap, nothing stored", SystemAudioMode::macProcessTap, false, "", "macProcessTap", "System audio", true },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        HostLog::resetForTests();
        HostLog::setRingCapacity (2000);
        settings = Settings::fresh();
        settings.systemAudio.mode = k.mode;
        // The key has an empty device part because the default output is used. The single stored
        // cell belongs to hw:0, so no system row is routed and the tap is not needed.
        if (k.storeSystemFreeMatrix)
            storeMatrix ("CoreAudio|", juce::Array<juce::var> { juce::var (juce::Array<juce::var> { "hw:0", 0 }) });
        makeEngine();
        ASSERT_TRUE (start());
        on ([&] (Engine& e) {
            EXPECT_TRUE (e.state().running); // the output runs in every mode
            EXPECT_EQ (e.state().modeReason, k.reason);
            EXPECT_EQ (e.state().mode, k.engineMode);
            ASSERT_EQ (e.state().sources.size(), 1u);
            EXPECT_EQ (e.state().sources[0]->label(), k.systemLabel);
            // The silent source keeps two channels too, so the matrix has the same system rows
            // whether or not anything is captured.
            EXPECT_EQ (e.state().sources[0]->numChannels(), 2);
            EXPECT_EQ (e.state().tapActive, k.probes);
            EXPECT_EQ (e.state().sinkKey, "CoreAudio|");
        });
        // A permission question should not be raised for audio that nobody listens to, so the log
        // must show a probe in the last case and in no other.
        EXPECT_EQ (linesContaining ("tap permission probe started"), k.probes ? 1 : 0);
    }
}

TEST_F (EngineTest, AHardwareInputHeldForTheMicrophoneGetsASilentStandInUnlessItIsOurAggregate)
{
    // The restricted status means that the permission cannot be given, so the input is held in
    // both rounds.
    Audio::installMicrophonePermissionService (std::make_shared<Audio::ScriptedMicrophonePermission> (Mic::restricted));
    for (const juce::String id : { "ifc", "com.rezoverizo.vasq.aggregate.1" })
    {
        SCOPED_TRACE (id);
        settings.hwInput = { id, true };
        makeEngine();
        ASSERT_TRUE (start());
        on ([&] (Engine& e) {
            EXPECT_TRUE (e.state().waitingForMicrophone);
            EXPECT_EQ (e.state().heldInputId, id);
            EXPECT_EQ (e.state().modeReason, ""); // restricted asks nobody and waits for nothing
            // An ordinary device keeps its place with a silent source, so its rows and their
            // routing stay visible. For the aggregate no second source is made.
            if (id == "ifc")
            {
                ASSERT_EQ (e.state().sources.size(), 2u);
                EXPECT_EQ (e.state().sourceKinds[1], "hw");
                EXPECT_EQ (e.state().sources[1]->numChannels(), 2);
                EXPECT_EQ (e.state().sources[1]->label(), "Hardware input (Microphone permission)");
                // The hardware rows follow the two system rows, so index 2 is the first hardware
                // channel and index 3 the second.
                EXPECT_EQ (inputMatrix.getRows()[2].id, "hw:0");
                EXPECT_EQ (inputMatrix.getRows()[3].label, "Input 2");
            }
            else
                EXPECT_EQ (e.state().sources.size(), 1u);
        });
    }
}

TEST_F (EngineTest, AnAuthorisedHardwareInputIsCapturedThroughTheSink)
{
    settings.hwInput = { "ifc", true };
    makeEngine();
    ASSERT_TRUE (start());
    on ([&] (Engine& e) {
        ASSERT_EQ (e.state().sources.size(), 2u);
        // Compares addresses: the engine must use the source that belongs to the sink, and not a
        // silent one or a second reader of the same device.
        EXPECT_EQ (e.state().sources[1], &dynamic_cast<MacTapSink*> (e.state().sink)->hardwareInputSource);
        EXPECT_FALSE (e.state().waitingForMicrophone);
    });
}

TEST_F (EngineTest, DeviceFailuresSetTheRetryHintAndAStartFailureStopsEverything)
{
    makeEngine();
    std::vector<int> hints;
    // The same status three times gives hint 1, and the fourth time gives 0, which means no more
    // tries. The fifth failure has another status, so counting begins again with hint 1.
    for (const int status : { -3, -3, -3, -3, -4 })
    {
        Audio::SimulatedSystemAudioFaults faults;
        faults.aggregateStatus = status;
        system->setFaults (faults);
        EXPECT_FALSE (start());
        on ([&] (Engine& e) { hints.push_back ((int) e.state().retryPolicy); });
    }
    EXPECT_EQ (hints, (std::vector<int> { 1, 1, 1, 0, 1 }));
    on ([&] (Engine& e) {
        EXPECT_EQ (e.state().error, "Output device: Could not create the aggregate device (-4).");
        EXPECT_FALSE (e.state().running);
        EXPECT_EQ (e.state().sink, nullptr);
    });

    Audio::SimulatedSystemAudioFaults faults;
    // This time the device opens and fails in the start, so the engine has already built its
    // sources and must take them down again.
    faults.startStatus = -5;
    system->setFaults (faults);
    EXPECT_FALSE (start());
    on ([&] (Engine& e) {
        EXPECT_EQ (e.state().error, "Output device did not start: Could not start Speakers (-5).");
        EXPECT_FALSE (e.state().running);
        EXPECT_TRUE (e.state().sources.empty());
        EXPECT_EQ ((int) e.state().retryPolicy, 1);
    });
    // Asks the simulated system itself, since a leftover aggregate or tap would not show in the
    // engine's own state.
    EXPECT_EQ (system->liveAggregates(), 0);
    EXPECT_EQ (system->liveTaps(), 0);
}

TEST_F (EngineTest, NoOutputDeviceAsksForAShortRetryEveryTime)
{
    makeEngine();
    // An empty uid leaves the machine without a default output, although its devices are still
    // listed.
    world->setDefaultOutput ("");
    expectFiveStartsWithNoOutput();
    world->setDefaultOutput ("spk");
    EXPECT_TRUE (start());
}

TEST_F (EngineTest, AChosenOutputGoneWithNoDefaultLooksAgainEverySecondUntilADefaultPlays)
{
    // The server has not named the next default yet: no start may try the gone device, nor
    // give up on a backoff that only a change of the device list would wake.
    makeEngine();
    settings.sink.type = "CoreAudio";
    // No device in the world has this uid, so the engine has to look for the default, and there is
    // none yet.
    settings.sink.id = "gone";
    world->setDefaultOutput ("");
    expectFiveStartsWithNoOutput ("The chosen output (gone) is not available, and there is no other output to play on");
    world->setDefaultOutput ("spk");
    EXPECT_TRUE (start());
    // With a default back, the start succeeds but still says that it is not playing on the chosen
    // device.
    on ([&] (Engine& e) {
        EXPECT_TRUE (e.state().modeReason.startsWith ("The chosen output (gone) is not available: playing on the default output, Speakers, meanwhile"))
            << e.state().modeReason;
    });
}

TEST_F (EngineTest, ALoaderThatRefusesTheLayoutFailsWithoutARetry)
{
    // Built by hand instead of with makeEngine, which would give the loader a processor.
    runOnMessageThread ([&] {
        loader = std::make_unique<LoaderHost>(); // no processor
        engine = std::make_unique<Engine>();
        engine->attach (&inputMatrix, &outputMatrix, loader.get());
    });
    EXPECT_FALSE (start());
    on ([&] (Engine& e) {
        EXPECT_EQ (e.state().error, "Loader refused the layout Stereo");
        // Hint 0 means no retry: the same loader would refuse the same layout again.
        EXPECT_EQ ((int) e.state().retryPolicy, 0);
        EXPECT_FALSE (e.state().running);
    });
}

TEST_F (EngineTest, SizesLayoutAndTheSinkKeyComeOnceTheMatricesHaveTheirShape)
{
    auto speakers = device ("Speakers", "spk", 0, 2);
    // The device's present size of 4096 lies outside its own range of 64 to 512, and the default
    // reported below is 512, the nearest size in the range.
    speakers.bufferSizeRange = { 64, 512 };
    speakers.bufferFrames = 4096;
    install (speakers);
    settings.sink.type = "CoreAudio";
    settings.sink.id = "spk";
    makeEngine();
    ASSERT_TRUE (start());
    EXPECT_EQ (keys, juce::StringArray ("CoreAudio|spk"));
    // Two input rows, two input columns and two output rows already exist when the callback runs,
    // so a stored matrix can be applied there.
    EXPECT_EQ (shapeAtKey, (std::vector<int> { 2, 2, 2 }));
    on ([&] (Engine& e) {
        EXPECT_EQ (e.state().bufferSizes.front(), 64);
        EXPECT_EQ (e.state().bufferSizes.back(), 512);
        EXPECT_EQ (e.state().bufferSizeDefault, 512);
        EXPECT_EQ (e.state().layout.channelSet, juce::AudioChannelSet::stereo());
        EXPECT_EQ (outputMatrix.getRows()[0].id, "out:0");
        EXPECT_EQ (outputMatrix.getRows()[0].label, "L");
        // The output matrix leads from the loader's channels to the sink, so its columns carry the
        // sink's numbers and speaker names. The input matrix ends at the loader's channels, hence
        // its prefix of out:.
        EXPECT_EQ (outputMatrix.getColumnLabels(), juce::StringArray ("1 L", "2 R"));
        EXPECT_EQ (outputMatrix.getColumnIdPrefix(), "sink:");
        EXPECT_EQ (inputMatrix.getColumnIdPrefix(), "out:");
        EXPECT_EQ (inputMatrix.getRows()[1].label, "System 2");

        // Stop is idempotent: a second one changes nothing.
        e.stop();
        // The whole status is compared as text, so a change in any of its fields would be seen.
        const auto before = juce::JSON::toString (e.statusVar());
        e.stop();
        EXPECT_EQ (juce::JSON::toString (e.statusVar()), before);
        EXPECT_FALSE (e.state().running);
    });
}

//==============================================================================
/** Amplitude-free comparison: the largest difference between the output and a tone. */
double largestDifference (const std::vector<float>& played, size_t from, size_t count, float amplitude, double delay)
{
    double worst = 0.0;
    for (size_t n = from; n < from + count; ++n)
    {
        // Frame n is counted from the start of the recording, so the phase is absolute. One period
        // is 48 frames, and a delay of 24 is half a period, which turns the sign of the tone over.
        const double expected = amplitude * std::sin (2.0 * M_PI * 1000.0 * ((double) n - delay) / 48000.0);
        worst = std::max (worst, std::abs (played[n] - expected));
    }
    return worst;
}

TEST_F (EngineTest, AnotherProgramsToneIsCorrectedAndDelayedThenFadesToDryIn240Frames)
{
    // Program 777 has to be known as a client that plays on the speakers before its tone can be
    // captured by the tap.
    world->setClients ({ { 777, true, { "spk" } } });
    system->setPlayers ({ { 777, "spk", 1000.0, 0.5f } });
    // The tone of 0.5 comes out at 0.25. Its delay of half a period puts it opposite in phase to
    // the dry tone, so the two are easy to tell apart.
    makeEngine (std::make_unique<DelayGainProcessor> (0.5f, 24));
    ASSERT_TRUE (start());
    Audio::AudioObjectId aggregate = 0;
    on ([&] (Engine& e) {
        ASSERT_TRUE (e.state().tapActive);
        e.setEnabled (true);
        // Kept so that the test can run the device's cycles itself, one block of 512 frames at a
        // time.
        aggregate = dynamic_cast<MacTapSink*> (e.state().sink)->tapObject().aggregateId;
    });
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE (system->runCycle (aggregate, 512));
    // The 40 cycles give 20480 frames. The comparison begins at frame 10240, well after the
    // correction was switched on, so its fade-in and the empty delay line are left out.
    auto played = system->deviceOutput ("spk");
    ASSERT_GE (played[0].size(), 40u * 512u);
    for (const auto& channel : played)
        EXPECT_LT (largestDifference (channel, 20 * 512, 4800, 0.25f, 24.0), 1e-4); // -6 dB, 24 samples late

    on ([&] (Engine& e) { e.setEnabled (false); });
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE (system->runCycle (aggregate, 512));
    played = system->deviceOutput ("spk");
    // The first frame played after the correction was switched off. The two extra cycles give 1024
    // frames, and the last one compared is 938.
    const size_t from = 40 * 512;
    for (const auto& channel : played)
    {
        EXPECT_LT (largestDifference (channel, from + 239, 700, 0.5f, 0.0), 1e-4); // dry from frame 240 on
        // Frames 100 to 139 lie inside the fade and must match neither the dry tone nor the
        // corrected one. This is what rules out a sudden switch.
        EXPECT_GT (largestDifference (channel, from + 100, 40, 0.5f, 0.0), 1e-3);  // still mixing before it
        EXPECT_GT (largestDifference (channel, from + 100, 40, 0.25f, 24.0), 1e-3);
    }
}

TEST_F (EngineTest, SetEnabledStoresTheLoadersLatencyAndTheStatusShowsTheReportedOne)
{
    auto processor = std::make_unique<DelayGainProcessor> (1.0f, 0);
    // At 48 kHz this tail is 480 frames.
    processor->tail = 0.01;
    makeEngine (std::move (processor));
    on ([&] (Engine& e) {
        loader->reportedLatency = 256;
        e.setEnabled (true);
        // Before the loader is prepared there is no rate or block size to work with, so the
        // graph's value stays at zero in spite of the reported 256.
        EXPECT_EQ (e.getGraph().loaderLatency.load(), 0); // not prepared yet
        ASSERT_TRUE (loader->prepare (48000.0, 512, juce::AudioChannelSet::stereo()));
        // Set again after prepare, so that the figure under test is 256 whatever prepare left
        // there.
        loader->reportedLatency = 256;
        e.setEnabled (true);
        // The number equals 256 reported, plus 480 frames of tail, plus the 512 frames of the
        // prepared block. The status below shows the plain 256 instead.
        EXPECT_EQ (e.getGraph().loaderLatency.load(), 1248);
        const auto status = e.statusVar();
        EXPECT_EQ ((int) status["loaderLatencySamples"], 256);
        EXPECT_DOUBLE_EQ ((double) status["loaderLatencyMs"], 1000.0 * 256 / 48000.0); // stopped: 48 kHz
        // A correction that is switched off adds no delay that a user could notice, so the status
        // shows zero although the loader still reports 256.
        e.setEnabled (false);
        EXPECT_EQ ((int) e.statusVar()["loaderLatencySamples"], 0);
    });
}

//==============================================================================
TEST_F (EngineTest, AProbeAnswerInsideTheGraceSettlesTheStartWithoutACallback)
{
    // The four readings are taken around the probe's steps: 10.5 to 11.5 is the 1.0 ms of the
    // creation, and 10.0 to 12.0 the total of 2.0 ms.
    auto clock = std::make_shared<ScriptedClock> (std::vector<double> { 10.0, 10.5, 11.5, 12.0 });
    makeEngine ({}, [clock] { return clock->next(); });
    ASSERT_TRUE (start());
    flushMessages();
    on ([&] (Engine& e) {
        EXPECT_EQ (e.state().tapPermission, Engine::TapPermission::settled);
        EXPECT_TRUE (e.state().tapActive);
        EXPECT_EQ (e.state().modeReason, "");
    });
    EXPECT_EQ (linesContaining ("[engine] tap permission probe started (the start waits up to 1500 ms)"), 1);
    EXPECT_EQ (linesContaining ("[engine] tap permission probe: settled -- CreateIOProcID 1.0 ms, probe total 2.0 ms (inside the start grace)"), 1);
    // The start used the answer itself, so a callback would only cause a needless restart.
    EXPECT_EQ (tapCallbacks, 0);

    ASSERT_TRUE (start()); // settled: no probe again
    EXPECT_EQ (linesContaining ("tap permission probe started"), 1);
}

TEST_F (EngineTest, AfterAnAnswerLaterProbesDoNotWaitAndTheirResultReplacesTheWaitingReason)
{
    // The first attach takes a minute by this clock: the dialog is open, unanswered.
    auto clock = std::make_shared<ScriptedClock> (std::vector<double> { 0.0, 0.0, 60000.0, 60000.0, 0.0, 0.0, 1.0, 2.0 });
    // Two probes take four readings each. The first seems to last 60000 ms, which is far past the
    // grace, and the second yields the 1.0 and 2.0 ms in the log line below.
    makeEngine ({}, [clock] { return clock->next(); });
    ASSERT_TRUE (start());
    on ([&] (Engine& e) {
        EXPECT_EQ (e.state().tapPermission, Engine::TapPermission::unanswered);
        EXPECT_EQ (e.state().modeReason, "System Audio Recording permission still pending");
        EXPECT_EQ (e.state().sources[0]->label(), "System audio (waiting for permission)");
        // Returns true when there was an unanswered state to clear. Without this step the next
        // start would not ask again.
        EXPECT_TRUE (e.resetTapPermissionIfUnanswered());
    });
    EXPECT_EQ (linesContaining ("[engine] tap permission: unanswered -> unknown (the next start asks again)"), 1);

    ASSERT_TRUE (start());
    const auto lines = HostLog::recentLines();
    // The match is on the end of the line, because a probe that the start waits for adds the
    // waiting time after these words.
    EXPECT_TRUE (std::any_of (lines.begin(), lines.end(), [] (const juce::String& l) {
        return l.endsWith ("[engine] tap permission probe started");
    }));
    // The answer comes after the start has returned, so it has to be waited for.
    ASSERT_TRUE (eventually ([] (Engine& e) { return e.state().tapPermission == Engine::TapPermission::settled; }));
    on ([&] (Engine& e) {
        EXPECT_EQ (e.state().modeReason, ""); // the waiting piece went with the answer
        EXPECT_FALSE (e.state().tapActive);    // this start runs without the tap; the controller restarts
    });
    EXPECT_EQ (linesContaining ("[engine] tap permission probe: settled -- CreateIOProcID 1.0 ms, probe total 2.0 ms (after the start)"), 1);
    // One callback for the late answer, and none for the first probe, whose result the start
    // itself had used.
    EXPECT_EQ (tapCallbacks, 1);
}

TEST_F (EngineTest, PermissionWaitingNeedsARunningEngineAndOnlyTheTwoWaitingPieces)
{
    makeEngine();
    const auto waitingTap = juce::String (Engine::waitingForTapText);
    const auto waitingMic = juce::String (Engine::waitingForMicrophoneText);
    // The flag needs a running engine and a reason made up of waiting texts alone. A foreign
    // piece, as in the third row, an engine that is stopped, or an empty reason each turn it off.
    const std::tuple<juce::String, bool, bool> rows[] = {
        { waitingTap + "; " + waitingMic, true, true },
        { waitingMic, true, true },
        { waitingTap + "; " + waitingMic + "; captureDevice is Windows-only", true, false },
        { waitingTap + "; " + waitingMic, false, false },
        { "", true, false },
    };
    on ([&] (Engine& e) {
        for (const auto& [reasons, running, expected] : rows)
        {
            // The fields are written directly, because no real start would give all these
            // combinations.
            EngineTestAccess::fields (e).modeReason = reasons;
            EngineTestAccess::fields (e).running = running;
            EXPECT_EQ ((bool) e.statusVar()["permissionWaiting"], expected) << reasons << " " << running;
        }
        // The engine never started, so the field goes back to the truth before the teardown.
        EngineTestAccess::fields (e).running = false;
    });
}

TEST_F (EngineTest, ThreeTapFailuresGiveCaptureUpUntilItIsCleared)
{
    makeEngine();
    ASSERT_TRUE (start()); // the probe settles
    Audio::SimulatedSystemAudioFaults faults;
    // With the permission already settled, the failures that follow come from making the tap and
    // not from the probe.
    faults.tapStatus = -9;
    system->setFaults (faults);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE (start());
        // The first two failures leave capture on, and the third, at index 2, gives it up.
        on ([&] (Engine& e) { EXPECT_EQ (e.state().tapGaveUp, i == 2) << i; });
    }
    // The fault is still set, and the start succeeds just because it no longer tries to make a
    // tap.
    ASSERT_TRUE (start()); // without the tap now
    on ([&] (Engine& e) {
        EXPECT_FALSE (e.state().tapActive);
        EXPECT_TRUE (e.state().modeReason.startsWith ("System audio capture was given up after repeated failures: ")) << e.state().modeReason;
        EXPECT_EQ (e.state().sources[0]->label(), "System audio (not captured until routed)");
        e.clearTapGaveUp(); // a device-list change
    });
    // Clears the fault as well. Forgetting the failures would not help while the tap still could
    // not be made.
    system->setFaults ({});
    ASSERT_TRUE (start());
    on ([&] (Engine& e) { EXPECT_TRUE (e.state().tapActive); });
}

TEST_F (EngineTest, TheMicrophoneIsAskedOnceADenialDropsItsWaitAndLaterStartsStillWait)
{
    auto permission = std::make_shared<Audio::ScriptedMicrophonePermission> (Mic::notDetermined);
    // The scripted answer to the one request is a denial. It reaches the engine after the start
    // has returned.
    permission->script (Mic::denied, 0);
    Audio::installMicrophonePermissionService (permission);
    settings.hwInput = { "ifc", true };
    makeEngine();
    ASSERT_TRUE (start());
    ASSERT_TRUE (eventually ([this] (Engine&) { return microphoneAnswers.size() == 1; }));
    EXPECT_EQ (microphoneAnswers, std::vector<bool> { false });
    on ([&] (Engine& e) {
        // The waiting text goes, since there is no answer left to wait for, but the input itself
        // is still held back.
        EXPECT_EQ (e.state().modeReason, "");
        EXPECT_TRUE (e.state().waitingForMicrophone);
    });
    EXPECT_EQ (linesContaining ("[engine] microphone permission: asking (the hardware input stays out until it is answered)"), 1);
    EXPECT_EQ (linesContaining ("[engine] microphone permission denied"), 1);

    // Puts the status back to undecided without a new answer. The next start shows the waiting
    // text again, but the count below proves that the question was not put a second time.
    permission->setStatus (Mic::notDetermined);
    ASSERT_TRUE (start());
    on ([&] (Engine& e) { EXPECT_EQ (e.state().modeReason, Engine::waitingForMicrophoneText); });
    EXPECT_EQ (permission->requestCount(), 1);
}

TEST_F (EngineTest, AnswersThatArriveAfterTheEngineIsGoneDoNothing)
{
    auto permission = std::make_shared<Audio::ScriptedMicrophonePermission> (Mic::notDetermined);
    // The last argument holds the answer back until the test releases it with answerHeldRequests.
    permission->script (Mic::authorized, 0, true);
    Audio::installMicrophonePermissionService (permission);
    settings.hwInput = { "ifc", true };
    // The probe's tap appears late: the start goes on after its grace with the probe in flight.
    Audio::SimulatedSystemAudioFaults faults;
    // Longer than the 1500 ms that a start waits, so the start returns while the probe is still at
    // work.
    faults.layoutDelayMs = 1800;
    system->setFaults (faults);
    makeEngine();
    ASSERT_TRUE (start());
    on ([&] (Engine& e) {
        EXPECT_EQ (e.state().tapPermission, Engine::TapPermission::asking);
        EXPECT_EQ (e.state().modeReason, Engine::waitingForTapText);
        EXPECT_TRUE (e.state().waitingForTapPermission); // the input waits for the tap's answer first
    });
    // Destroys the engine with its probe unanswered. Whatever arrives from now on must not touch
    // it.
    runOnMessageThread ([&] { engine.reset(); });
    permission->answerHeldRequests();
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    flushMessages();
    // A late answer that was still handled would leave one of these two lines in the log or reach
    // one of the callbacks.
    EXPECT_EQ (linesContaining ("(after the start)"), 0);
    EXPECT_EQ (linesContaining ("microphone permission granted"), 0);
    EXPECT_EQ (tapCallbacks, 0);
    EXPECT_TRUE (microphoneAnswers.empty());
}

//==============================================================================
TEST_F (EngineTest, TheStatusKeepsItsKeyOrderAndDividesByFortyEightKiloHertzWithoutARate)
{
    makeEngine();
    on ([&] (Engine& e) {
        const auto status = e.statusVar();
        // The properties are listed in the order in which they were added, so the joined names
        // check the order as well as the set. A new key has to be put into this list at its own
        // place.
        juce::StringArray names;
        for (const auto& p : status.getDynamicObject()->getProperties())
            names.add (p.name.toString());
        EXPECT_EQ (names.joinIntoString (","),
                   "running,enabled,mode,modeReason,detail,waiting,permissionWaiting,permissionHint,error,sampleRate,"
                   "periodFrames,bufferSizes,bufferSizeDefault,channels,layout,layoutNamed,sinkKey,sinkLabel,modeLine,"
                   "asioStalled,sources,underruns,overruns,callbacks,loaderLatencySamples,loaderLatencyMs,latencyMs");
        EXPECT_EQ (status["sinkLabel"].toString(), "");
        EXPECT_EQ (status["modeLine"].toString(), "off");
        // The hint is void while there is no text for it, and becomes an object with a kind as
        // soon as there is one.
        EXPECT_TRUE (status["permissionHint"].isVoid());
        EngineTestAccess::fields (e).permissionHintText = "hint";
        EXPECT_EQ (e.statusVar()["permissionHint"]["kind"].toString(), "macSystemAudio");
    });
    ASSERT_TRUE (start());
    on ([&] (Engine& e) {
        const auto status = e.statusVar();
        // The mode line joins the mode, the name of the source and the name of the sink, and it
        // can be told in full once the engine runs.
        EXPECT_EQ (status["modeLine"].toString(), "macProcessTap to System audio: Speakers");
        EXPECT_EQ (status["sources"][0]["id"].toString(), "sys");
        EXPECT_EQ ((double) status["sampleRate"], 48000.0);
    });
}

// The sum is the larger of the two captures, the loader's latency and the output, all in frames,
// divided by the frames per millisecond.
TEST (EngineLatencyTest, TheLatencyAddsTheAudioSystemsCaptureAndMeasuredOutputOrThePeriod)
{
    struct Case
    {
        const char* what;
        double sys, hw;
        int loader, period;
        double output, rate, expectedMs;
    };
    // An output of -1 means not measured, and the period takes its place. An output of 0 is a real
    // measurement and adds nothing. Second row: 480 and 960 make 1440 frames, which at 48 per
    // millisecond is 30 ms. Last row: 256 and 512 make 768 frames, or 16 ms at the assumed 48 kHz.
    const Case cases[] = {
        { "nothing measured: the period stands for the output", 0.0, 0.0, 0, 512, -1.0, 48000.0, 512.0 / 48.0 },
        { "the tap's stream and FIFO and the measured output", 480.0, 0.0, 0, 256, 960.0, 48000.0, 30.0 },
        { "a measured output of nothing leaves the period out too", 480.0, 0.0, 0, 256, 0.0, 48000.0, 10.0 },
        { "the larger of the system audio and the hardware input", 480.0, 720.0, 256, 256, 960.0, 48000.0, (720.0 + 256 + 960) / 48.0 },
        { "the correction's latency on top", 480.0, 0.0, 1248, 256, 960.0, 96000.0, (480.0 + 1248 + 960) / 96.0 },
        { "no rate: 48 kHz", 0.0, 0.0, 256, 512, -1.0, 0.0, 768.0 / 48.0 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (Engine::latencyMs (c.sys, c.hw, c.loader, c.period, c.output, c.rate), c.expectedMs, 1e-9) << c.what;
}

TEST (OutputKeepAliveTest, StatusNamesTheReasonOnlyWhileOpenAndTheProblemOnlyWhileWanted)
{
    struct Case
    {
        bool active, wanted;
        int reason, state;
        const char* expectedReason;
        const char* problem;
    };
    // A reason is named while the stream is active, except for number 5, which has no name. A
    // problem is told when the stream is wanted but not active: state 2 is a failed opening, and
    // state 3 a device that went away.
    const Case cases[] = {
        { true, true, 1, 0, "hardwareInput", "" },
        { true, true, 4, 2, "liveFormat", "" },
        { true, true, 5, 3, "", "" },
        { false, true, 2, 2, "", "the keep-alive stream could not open Speakers (retrying)" },
        { false, true, 2, 3, "", "Speakers was removed or reset (re-opening)" },
        { false, false, 2, 3, "", "" },
    };
    for (const auto& k : cases)
    {
        // A new object for each case, filled in by hand, so that status is tested without opening
        // a stream.
        OutputKeepAlive keepAlive;
        keepAlive.active = k.active;
        keepAlive.wanted = k.wanted;
        keepAlive.activeReason = k.reason;
        keepAlive.streamState = k.state;
        keepAlive.deviceName = "Speakers";
        const auto s = keepAlive.status();
        EXPECT_EQ (s.reason, k.expectedReason);
        EXPECT_EQ (s.problem, k.problem);
    }
}

// Joining leaves out an empty side, so no stray separator appears. Splitting keeps an empty piece
// between two others but drops one at the end.
TEST (ReasonListTest, JoinAndSplitKeepInnerEmptyPieces)
{
    EXPECT_EQ (joinReasons ("a", ""), "a");
    EXPECT_EQ (joinReasons ("", "b"), "b");
    EXPECT_EQ (joinReasons ("a", "b"), "a; b");
    EXPECT_EQ (splitReasons ("a; ; b"), juce::StringArray ("a", "", "b"));
    EXPECT_EQ (splitReasons ("a; "), juce::StringArray ("a"));
    EXPECT_TRUE (splitReasons ("").isEmpty());
}

TEST_F (EngineTest, TenDeviceNoticesGiveOneChange)
{
    std::atomic<int> changes { 0 };
    std::unique_ptr<DeviceWatcher> watcher;
    // Made on the message thread, where its updates are delivered too.
    runOnMessageThread ([&] { watcher = std::make_unique<DeviceWatcher> ([&] { ++changes; }); });
    EXPECT_EQ (watcher->listenerCount(), 3);
    // A listener of the test's own, added after the watcher's, tells when all ten were delivered.
    static std::atomic<int> seen;
    // The counter is static because the listener is a plain function pointer and cannot capture.
    // It is set to zero here in case the test runs more than once in one process.
    seen = 0;
    const auto counter = [] (Audio::AudioObjectId, std::uint32_t, const Audio::PropertyAddress*, void*) { ++seen; };
    const Audio::PropertyAddress devices { Audio::Selector::devices, Audio::Scope::global, Audio::mainElement };
    auto service = Audio::audioPropertyService();
    ASSERT_EQ (service->addPropertyListener (Audio::systemObject, devices, counter, nullptr), Audio::Status::ok);
    // The message thread is held until every notice has landed: the update then runs once.
    juce::WaitableEvent release;
    // Blocks the message thread until all ten notices are in, so no update can run between two of
    // them. The event is held by reference and has to live until this call has ended, which the
    // flushes below make sure of.
    juce::MessageManager::callAsync ([&] { release.wait (30000); });
    for (int i = 0; i < 10; ++i)
        world->propertyListeners().notify (Audio::systemObject, devices);
    EXPECT_TRUE (RezovErizo::Testing::waitUntil ([&] { return seen.load() == 10; }));
    release.signal();
    flushMessages();
    // The second flush runs anything that was posted while the first was being worked off.
    flushMessages();
    // The listener is removed with the same address, function and context it was added with, which
    // is how it is recognised.
    service->removePropertyListener (Audio::systemObject, devices, counter, nullptr);
    EXPECT_EQ (changes.load(), 1);
    runOnMessageThread ([&] { watcher.reset(); });
}
} // namespace
