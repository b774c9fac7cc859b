// The system-audio layer on a real PulseAudio daemon of the test's own (a private runtime folder
// and home, null sinks for outputs): another program's tone through the tap, the graph and the
// output; the host's own stream kept out of the tap; the server put back as it was after the
// host goes, and after a crash left the virtual sink behind; a vanished output failing the sink.

#include "sound_server_fixture.h"
#include "stereo_test_processor.h"

#include "desktop/audio/core_audio_helpers.h"
#include "desktop/audio/engine.h"
#include "desktop/audio/graph.h"
#include "desktop/audio/mac_tap_sink.h"
#include "desktop/audio/tap_aggregate.h"
#include "desktop/audio/tap_permission_probe.h"
#include "desktop/controller/vasq_controller.h"
#include "desktop/controller/wizard_hold_hooks.h"
#include "common/wizard_channel/wizard_channel_names.h"
#include "desktop/loader/loader_host.h"
#include "platform/audio/system_audio/pulse_system_audio.h"
#include "platform/audio/system_audio/system_audio.h"
#include "support/message_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
using velko::vasq::Graph;
using velko::vasq::MacTapSink;
using velko::vasq::RoutingMatrix;

/** Passes the graph's buffers through unchanged. */
struct PassThroughLoader : velko::vasq::ILoaderProcess
{
    void process (juce::AudioBuffer<float>&) override {}
};

class PulseSystemAudioTest : public SoundServerTest
{
protected:
    /** Another program playing the noise tool's white noise to the default sink. */
    static Child playNoise()
    {
        return Child::shell ("/usr/bin/python3 " + std::string (REZOVERIZO_HOST_NOISE_TOOL)
                             + " play | exec pacat --playback --raw --format=float32le --rate=48000 --channels=2 --latency-msec=250");
    }
    /** The output's monitor against the played noise, as the noise tool's line: once it has held
        one delay for two seconds, the next five seconds checked for dropouts and slips. */
    static std::string measureNoise()
    {
        return output ("parec -d out.monitor --raw --format=float32le --rate=48000 --channels=2 --latency-msec=250 | /usr/bin/python3 "
                       + std::string (REZOVERIZO_HOST_NOISE_TOOL) + " measure --frames 96000 --continuity-seconds 5 --guard-seconds 60");
    }
    /** The latency the server gives for the named sink, in ms; a large figure when it has none. */
    static double sinkLatencyMs (const std::string& sinkName)
    {
        std::istringstream sinks (output ("pactl list sinks"));
        bool inSink = false;
        for (std::string line; std::getline (sinks, line);)
        {
            if (line.find ("Name: ") != std::string::npos)
                inSink = trimmed (line.substr (line.find ("Name: ") + 6)) == sinkName;
            else if (inSink && line.find ("\tLatency: ") != std::string::npos)
                return std::atof (line.substr (line.find ("Latency: ") + 9).c_str()) / 1000.0;
        }
        return 1.0e9;
    }
    /** The fields of the noise measurement's line ("key=value key=value ..."). */
    static std::map<std::string, std::string> fieldsOf (const std::string& line)
    {
        std::map<std::string, std::string> fields;
        std::istringstream words (line);
        for (std::string word; words >> word;)
            if (const auto at = word.find ('='); at != std::string::npos)
                fields[word.substr (0, at)] = word.substr (at + 1);
        return fields;
    }
    /** The first whole one of three noise measurements, or the last. A machine busy enough to
        hold the server back breaks the sound now and then (here or in the player's and the
        recorder's streams, which the host cannot see); the host gives itself more slack after
        each dropout it meets. The broken ones, and the dropouts the tap counted during each, go
        to `attempts` for a failure's message. */
    static std::string wholeNoiseMeasurement (const MacTapSink& tap, std::string& attempts)
    {
        const auto broken = [] (const std::map<std::string, std::string>& f) {
            return f.count ("discontinuities") == 0 || f.at ("discontinuities") != "0"
                || std::atof (f.at ("left_fit_match").c_str()) < 0.999 || std::atof (f.at ("right_fit_match").c_str()) < 0.999;
        };
        std::string line;
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            const auto overloadsBefore = tap.xrunCount();
            line = measureNoise();
            if (! broken (fieldsOf (line)))
                break;
            attempts += "\n  broken, with " + std::to_string (tap.xrunCount() - overloadsBefore) + " dropouts counted: "
                      + (line.empty() ? "no run of the noise found" : line);
        }
        return line;
    }
    /** The whole server stopped for a fifth of a second, as a machine busy enough to starve it
        does; true once the tap has counted the dropout. */
    bool holdTheServerUp (const MacTapSink& tap)
    {
        const auto before = tap.xrunCount();
        // A daemon that ended has no group left to hold up (its pid is -1 by then).
        if (server->pid() <= 0 || ::kill (-server->pid(), SIGSTOP) != 0)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        if (::kill (-server->pid(), SIGCONT) != 0)
            return false;
        return eventually ([&] { return tap.xrunCount() > before; });
    }
    /** The latency the host adds between the tap and the output, in frames, as it reports it. */
    static double addedFrames (const MacTapSink& tap) { return tap.systemAudioSource.addedLatencyFrames() + tap.outputLatencyFrames(); }
    /** The same, at the level it holds: the figures are smoothed over about a second and settle
        for a few after a change, so the least of four seconds' looks. */
    static double leastAddedFrames (const MacTapSink& tap)
    {
        auto least = addedFrames (tap);
        for (int look = 0; look < 16; ++look)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
            least = std::min (least, addedFrames (tap));
        }
        return least;
    }
    /** The playback's part of it, the same way. */
    static double leastPlaybackFrames (const MacTapSink& tap)
    {
        auto least = tap.outputLatencyFrames();
        for (int look = 0; look < 16; ++look)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (250));
            least = std::min (least, tap.outputLatencyFrames());
        }
        return least;
    }
    /** The host's cycle in frames, once the server has told the timing of both of the tap's
        streams (ASSERT_NO_FATAL_FAILURE). */
    static void waitForLatencyFigures (const MacTapSink& tap, double& cycle)
    {
        cycle = double (tap.format().periodFrames);
        ASSERT_GT (cycle, 0.0);
        ASSERT_TRUE (eventually ([&] { return tap.outputLatencyFrames() > 0.0 && tap.systemAudioSource.addedLatencyFrames() > 0.0; }));
    }
    /** Another program's noise played again through the tap: one of three measurements whole. */
    template <typename Path>
    void expectTheNoiseWholeAgain (Path& path, const char* when)
    {
        path.player = playNoise();
        ASSERT_TRUE (playerConnected());
        std::string attempts;
        const auto line = wholeNoiseMeasurement (*path.tap, attempts);
        const auto fields = fieldsOf (line);
        ASSERT_TRUE (fields.count ("discontinuities") > 0) << line << attempts;
        EXPECT_EQ (fields.at ("discontinuities"), "0") << when << ": " << line << attempts;
    }
    /** Starts `path` and waits until the tap carries the noise (ASSERT_NO_FATAL_FAILURE). */
    template <typename Path>
    void startNoiseThroughTheTap (Path& path)
    {
        path.player = playNoise();
        ASSERT_TRUE (playerConnected());
        path.audio = install();
        ASSERT_NE (path.audio, nullptr);
        ASSERT_TRUE (path.corrected.start (false));
        path.tap = dynamic_cast<MacTapSink*> (path.corrected.engine->state().sink);
        ASSERT_NE (path.tap, nullptr);
        ASSERT_TRUE (eventually ([&] { return path.tap->tapHasSound(); }));
    }
};

/** One of the sink's sources ("sys": system audio, "hw": the hardware input) through the routing
    matrices and a pass-through engine to the output. */
struct TapPath
{
    explicit TapPath (MacTapSink& sink, bool hardware = false)
        : inRows (rowsOf (hardware ? sink.hardwareInputSource.numChannels() : 2, hardware ? "hw" : "sys")),
          input { inRows, 2 }
    {
        input.applyPreset (hardware, false);
        for (int c = 0; c < 2; ++c)
            output.setCell (c, c, true);
        graph.inputMatrix = &input;
        graph.outputMatrix = &output;
        graph.loader = &loader;
        auto& source = hardware ? sink.hardwareInputSource : sink.systemAudioSource;
        prepared = graph.prepare (sink.format(), { 0, 1 }, { { &source, hardware ? "hw" : "sys" } });
    }

    static std::vector<RoutingMatrix::Row> rowsOf (int channels, const juce::String& group)
    {
        std::vector<RoutingMatrix::Row> rows;
        for (int c = 0; c < channels; ++c)
            rows.push_back ({ group + ":" + juce::String (c), "In " + juce::String (c + 1), group });
        return rows;
    }

    std::vector<RoutingMatrix::Row> inRows;
    std::vector<RoutingMatrix::Row> outRows { { "out:0", "L", "out" }, { "out:1", "R", "out" } };
    RoutingMatrix input, output { outRows, 2 };
    PassThroughLoader loader;
    Graph graph;
    bool prepared = false;
};

TEST_P (PulseSystemAudioTest, TheServersSinksAreTheDevices)
{
    const auto audio = install();
    ASSERT_NE (audio, nullptr);
    EXPECT_TRUE (velko::vasq::mac::processTapsSupported());
    const auto out = velko::vasq::mac::deviceIdForUid ("out");
    ASSERT_NE (out, 0u);
    EXPECT_EQ (velko::vasq::mac::deviceIdForUid ("OUT"), 0u);
    EXPECT_EQ (velko::vasq::mac::defaultOutputDevice(), out);
    EXPECT_EQ (velko::vasq::mac::stringProperty (out, Audio::Selector::name), "Test output");
    EXPECT_EQ (velko::vasq::mac::channelCount (out, Audio::Scope::output), 2);
    EXPECT_EQ (velko::vasq::mac::channelCount (out, Audio::Scope::input), 0);
    EXPECT_EQ (velko::vasq::mac::nominalRate (out), 48000.0);
    EXPECT_EQ (velko::vasq::mac::speakerCodes (out, 2), (std::vector<int> { 0, 1 }));
    // Positions map onto speaker codes by their names, rear and side kept apart.
    output ("pactl load-module module-null-sink sink_name=rear channels=6 "
            "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right");
    output ("pactl load-module module-null-sink sink_name=side channels=8 "
            "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right");
    ASSERT_TRUE (eventually ([] { return velko::vasq::mac::deviceIdForUid ("side") != 0; }));
    EXPECT_EQ (velko::vasq::mac::speakerCodes (velko::vasq::mac::deviceIdForUid ("rear"), 6), (std::vector<int> { 0, 1, 2, 3, 4, 5 }));
    EXPECT_EQ (velko::vasq::mac::speakerCodes (velko::vasq::mac::deviceIdForUid ("side"), 8),
               (std::vector<int> { 0, 1, 2, 3, 4, 5, 9, 10 }));
    // Monitors are the taps' business, not devices.
    for (const auto id : velko::vasq::mac::allDevices())
        EXPECT_FALSE (velko::vasq::mac::stringProperty (id, Audio::Selector::deviceUid).endsWith (".monitor"));

    // A device the server adds appears, and the listeners hear of it.
    std::atomic<int> told { 0 };
    const auto listener = +[] (Audio::AudioObjectId, std::uint32_t, const Audio::PropertyAddress*, void* count) {
        ++*static_cast<std::atomic<int>*> (count);
    };
    ASSERT_EQ (audio->addPropertyListener (Audio::systemObject, { Audio::Selector::devices }, listener, &told), Audio::Status::ok);
    output ("pactl load-module module-null-sink sink_name=late sink_properties=device.description=Late");
    EXPECT_TRUE (eventually ([&] { return velko::vasq::mac::deviceIdForUid ("late") != 0 && told.load() > 0; }));
    audio->removePropertyListener (Audio::systemObject, { Audio::Selector::devices }, listener, &told);
}

TEST_P (PulseSystemAudioTest, AnotherProgramsToneReachesTheOutputThroughTheTapAndTheServerIsPutBack)
{
    // The player starts first, on the default: the tap has to move it in.
    auto player = playTone();
    ASSERT_TRUE (playerConnected());
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    {
        MacTapSink sink ({}, {}, true);
        ASSERT_TRUE (sink.open ({ 48000.0, 0, 0, 512, {} })) << sink.lastError();
        EXPECT_EQ (sink.resolvedOutput(), "out");
        EXPECT_EQ (trimmed (output ("pactl get-default-sink")), Audio::PulseSystemAudio::tapSinkNamePrefix);
        EXPECT_EQ (audio->previousDefaultSink(), "out");
        // The default the tap replaced is kept in the virtual sink itself.
        EXPECT_NE (output ("pactl list sinks").find ("previousDefaultSink = \"out\""), std::string::npos);
        EXPECT_NE (output ("pactl list sinks").find ("Tessaly Desktop system audio"), std::string::npos);
        // The host follows the user's device, not its own tap.
        EXPECT_EQ (velko::vasq::mac::defaultOutputDevice(), velko::vasq::mac::deviceIdForUid ("out"));
        EXPECT_FALSE (sink.hasFailed());

        TapPath path (sink);
        ASSERT_TRUE (path.prepared);
        ASSERT_TRUE (sink.start (&path.graph)) << sink.lastError();
        ASSERT_TRUE (eventually ([&] { return sink.tapHasSound(); }));

        // What the output plays: the tone, through the tap and the graph (the player's own stream
        // no longer reaches the output).
        const auto [frequency, peak] = record ("out.monitor", 48000, 12000);
        EXPECT_NEAR (frequency, 1000.0, 5.0) << "peak level " << peak;
        EXPECT_GT (peak, 0.2);

        // Once the player stops, the output falls silent: the host's own stream is not in the tap.
        player.stop();
        ASSERT_TRUE (eventually ([&] { return ! velko::vasq::mac::anotherClientPlaying ((std::int32_t)::getpid(), 0); }));
        const auto [after, quiet] = record ("out.monitor", 48000, 24000);
        EXPECT_LT (quiet, 1e-4) << "peak at " << after << " Hz";
        EXPECT_FALSE (sink.hasFailed());
        sink.stop();
    }
    uninstall();
    audio.reset();
    EXPECT_EQ (trimmed (output ("pactl get-default-sink")), "out");
    EXPECT_EQ (output ("pactl list short modules").find (Audio::PulseSystemAudio::tapSinkNamePrefix), std::string::npos);
    EXPECT_EQ (output ("pactl list short sinks").find (Audio::PulseSystemAudio::tapSinkNamePrefix), std::string::npos);
}

TEST_P (PulseSystemAudioTest, TheSinkReportsTheLatencyOfTheTapAndTheOutputOnlyWhileItsStreamsRun)
{
    auto player = playTone();
    ASSERT_TRUE (playerConnected());
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    {
        MacTapSink sink ({}, {}, true);
        ASSERT_TRUE (sink.open ({ 48000.0, 0, 0, 512, {} })) << sink.lastError();
        // Nothing runs yet: nothing measured.
        EXPECT_LT (sink.outputLatencyFrames(), 0.0);
        EXPECT_EQ (sink.systemAudioSource.addedLatencyFrames(), 0.0);
        TapPath path (sink);
        ASSERT_TRUE (path.prepared);
        ASSERT_TRUE (sink.start (&path.graph)) << sink.lastError();
        // Once the server has told the streams' timing: on PulseAudio the tap's record stream and
        // FIFO hold at least a cycle (its FIFO's margin is two, of which a read may just have
        // taken one: the output's sink renders in the tap's pieces, so the server's figures are
        // taken at one phase of the tap's deliveries), the output at least one piece of its
        // playback; neither a second. On PipeWire the streams run in the graph's own cycle, with
        // no buffer between: the tap adds its node's delay (none for a null sink's monitor), the
        // output the graph's cycle (which the other clients may make shorter than the host's) in
        // which its sink takes what was played, and the two together less than three of the
        // host's cycles.
        const auto cycle = double (sink.format().periodFrames);
        ASSERT_GT (cycle, 0.0);
        const auto tapLeast = pipeWire ? 0.0 : cycle;
        const auto outputLeast = pipeWire ? 1.0 : cycle;
        EXPECT_TRUE (eventually ([&] {
            return sink.systemAudioSource.addedLatencyFrames() >= tapLeast && sink.outputLatencyFrames() >= outputLeast;
        })) << "tap " << sink.systemAudioSource.addedLatencyFrames() << ", output " << sink.outputLatencyFrames() << " frames";
        EXPECT_LT (sink.systemAudioSource.addedLatencyFrames(), 48000.0);
        EXPECT_LT (sink.outputLatencyFrames(), 48000.0);
        if (pipeWire)
            EXPECT_LT (sink.systemAudioSource.addedLatencyFrames() + sink.outputLatencyFrames(), 3 * cycle)
                << "tap " << sink.systemAudioSource.addedLatencyFrames() << ", output " << sink.outputLatencyFrames() << " frames";
        sink.stop();
        EXPECT_LT (sink.outputLatencyFrames(), 0.0);
    }
    uninstall();
}

// The layer's own promise, below the sink's: once stopDevice returns, the IO callback is not
// running and does not run again, while the server goes on (on PipeWire the callback runs on the
// graph's real-time thread, on PulseAudio on the main loop's).
TEST_P (PulseSystemAudioTest, AStoppedAggregatesCallbackDoesNotRunAgain)
{
    auto player = playTone();
    ASSERT_TRUE (playerConnected());
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    struct Counted
    {
        std::atomic<int> calls { 0 }, inside { 0 };
        static std::int32_t proc (Audio::AudioObjectId, const Audio::IoBufferList*, Audio::IoBufferList* output, void* client)
        {
            auto& self = *static_cast<Counted*> (client);
            self.inside.fetch_add (1);
            for (std::uint32_t b = 0; output != nullptr && b < output->count; ++b)
                if (output->buffers[b].data != nullptr)
                    std::fill_n (output->buffers[b].data, output->buffers[b].byteSize / 4, 0.0f);
            self.calls.fetch_add (1);
            self.inside.fetch_sub (1);
            return 0;
        }
    } counted;
    velko::vasq::mac::TapAggregate tap;
    juce::String error;
    ASSERT_TRUE (tap.build ({ "out", {}, true, 48000.0, 256, true }, error)) << error;
    const auto io = Audio::ioCallbacks();
    ASSERT_NE (io, nullptr);
    Audio::IoProcId id = 0;
    ASSERT_EQ (io->createIoProc (tap.aggregateId, &Counted::proc, &counted, id), Audio::Status::ok);
    const auto hostStreamsListed = [] {
        return output ("pactl list source-outputs").find ("media.name = \"Tessaly Desktop system audio\"") != std::string::npos;
    };
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE (run);
        ASSERT_EQ (io->startDevice (tap.aggregateId, id), Audio::Status::ok) << io->failureReason (tap.aggregateId);
        const auto before = counted.calls.load();
        ASSERT_TRUE (eventually ([&] { return counted.calls.load() > before + 20 && hostStreamsListed(); }));
        ASSERT_EQ (io->stopDevice (tap.aggregateId, id), Audio::Status::ok);
        EXPECT_EQ (counted.inside.load(), 0);
        const auto stoppedAt = counted.calls.load();
        // Until the server has let the streams go, and a tenth of a second of the player's tone
        // has gone on meanwhile in the tap (which still holds it).
        ASSERT_TRUE (eventually ([&] { return ! hostStreamsListed(); }));
        const auto [frequency, peak] = record (trimmed (output ("pactl get-default-sink")) + ".monitor", 4800, 0);
        EXPECT_NEAR (frequency, 1000.0, 5.0) << "peak level " << peak;
        EXPECT_EQ (counted.calls.load(), stoppedAt);
        EXPECT_EQ (counted.inside.load(), 0);
    }
    EXPECT_EQ (io->destroyIoProc (tap.aggregateId, id), Audio::Status::ok);
    tap.destroy();
    uninstall();
}

TEST_P (PulseSystemAudioTest, AStreamThatStartsWhileTappedJoinsTheTapAndGoesBackAfter)
{
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    MacTapSink sink ("out", {}, true);
    ASSERT_TRUE (sink.open ({ 48000.0, 0, 0, 512, {} })) << sink.lastError();
    TapPath path (sink);
    ASSERT_TRUE (path.prepared);
    ASSERT_TRUE (sink.start (&path.graph)) << sink.lastError();

    // A player that names the device itself is moved in as well.
    auto player = playTone ("--device=out");
    ASSERT_TRUE (playerConnected());
    ASSERT_TRUE (eventually ([&] { return sink.tapHasSound(); }));
    const auto [frequency, peak] = record ("out.monitor", 48000, 12000);
    EXPECT_NEAR (frequency, 1000.0, 5.0) << "peak level " << peak;

    sink.stop();
    // The player goes back to the device it played on.
    EXPECT_EQ (output ("pactl list short sinks").find (Audio::PulseSystemAudio::tapSinkNamePrefix), std::string::npos);
    const auto [back, level] = record ("out.monitor", 24000, 12000);
    EXPECT_NEAR (back, 1000.0, 5.0);
    EXPECT_GT (level, 0.2);
}

/** The name of the sink that the first playing stream on the server is on; empty when none. */
std::string sinkOfFirstStream()
{
    std::istringstream inputs (output ("pactl list short sink-inputs"));
    std::string input, sinkIndex;
    if (! (inputs >> input >> sinkIndex))
        return {};
    std::istringstream sinks (output ("pactl list short sinks"));
    for (std::string line; std::getline (sinks, line);)
    {
        std::istringstream fields (line);
        std::string index, name;
        if (fields >> index >> name && index == sinkIndex)
            return name;
    }
    return {};
}

TEST_P (PulseSystemAudioTest, AStreamThatCameWithTheDefaultGoesBackToTheDefaultAndTheNextTapTakesItAgain)
{
    // The player plays to the default ("out") while the host's output is another device: it
    // joins the tap by the default the tap replaced, not from the tapped device.
    auto player = playTone();
    ASSERT_TRUE (playerConnected());
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    const std::string tapSink = Audio::PulseSystemAudio::tapSinkNamePrefix;
    {
        MacTapSink other ("other", {}, true);
        ASSERT_TRUE (other.open ({ 48000.0, 0, 0, 512, {} })) << other.lastError();
        ASSERT_TRUE (eventually ([&] { return sinkOfFirstStream() == tapSink; })) << sinkOfFirstStream();
        other.stop();
    }
    // Back on the default, not left on the device that was tapped ...
    ASSERT_TRUE (eventually ([&] { return sinkOfFirstStream() == "out"; })) << sinkOfFirstStream();
    // ... so that a tap of the default device takes it in again.
    MacTapSink out ("out", {}, true);
    ASSERT_TRUE (out.open ({ 48000.0, 0, 0, 512, {} })) << out.lastError();
    EXPECT_TRUE (eventually ([&] { return sinkOfFirstStream() == tapSink; })) << sinkOfFirstStream();
    out.stop();
    EXPECT_TRUE (eventually ([&] { return sinkOfFirstStream() == "out"; })) << sinkOfFirstStream();
}

TEST_P (PulseSystemAudioTest, AStreamGivenBackToTheDefaultFollowsIntoTheNextTapWhereTheServerPinnedIt)
{
    // The output switched from the default device to another: the first tap gives the player
    // back to the default, and a server that took that move as a choice of that sink (PipeWire's
    // pulse server does when the session manager has not told it the default yet) pins it there.
    // The next tap, of the other device, still takes it in: it came from the default.
    auto player = playTone();
    ASSERT_TRUE (playerConnected());
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    const std::string tapSink = Audio::PulseSystemAudio::tapSinkNamePrefix;
    {
        MacTapSink out ("out", {}, true);
        ASSERT_TRUE (out.open ({ 48000.0, 0, 0, 512, {} })) << out.lastError();
        ASSERT_TRUE (eventually ([&] { return sinkOfFirstStream() == tapSink; })) << sinkOfFirstStream();
        out.stop();
    }
    ASSERT_TRUE (eventually ([&] { return sinkOfFirstStream() == "out"; })) << sinkOfFirstStream();
    // The pin: moved to "out" while the server's default is another sink.
    const auto input = trimmed (output ("pactl list short sink-inputs | head -n 1 | cut -f 1"));
    ASSERT_FALSE (input.empty());
    output ("pactl set-default-sink other");
    ASSERT_TRUE (eventually ([] { return trimmed (output ("pactl get-default-sink")) == "other"; }));
    output ("pactl move-sink-input " + input + " out");
    output ("pactl set-default-sink out");
    ASSERT_TRUE (eventually ([] { return trimmed (output ("pactl get-default-sink")) == "out"; }));
    ASSERT_EQ (sinkOfFirstStream(), "out");

    MacTapSink other ("other", {}, true);
    ASSERT_TRUE (other.open ({ 48000.0, 0, 0, 512, {} })) << other.lastError();
    EXPECT_TRUE (eventually ([&] { return sinkOfFirstStream() == tapSink; })) << sinkOfFirstStream();
    other.stop();
    // And back to the default it came from, not to the tapped device.
    EXPECT_TRUE (eventually ([&] { return sinkOfFirstStream() == "out"; })) << sinkOfFirstStream();
}

TEST_P (PulseSystemAudioTest, AStartAfterACrashPutsTheLeftOverVirtualSinkBack)
{
    // What a crash leaves: the virtual sink, the default on it, a player inside.
    output (std::string ("pactl load-module module-null-sink sink_name=") + Audio::PulseSystemAudio::tapSinkNamePrefix
            + " rate=48000 channels=2 \"sink_properties='device.description=\\\"Tessaly Desktop system audio\\\" "
              "previousDefaultSink=\\\"other\\\"'\"");
    output (std::string ("pactl set-default-sink ") + Audio::PulseSystemAudio::tapSinkNamePrefix);
    ASSERT_EQ (trimmed (output ("pactl get-default-sink")), Audio::PulseSystemAudio::tapSinkNamePrefix);
    auto player = playTone();
    ASSERT_TRUE (playerConnected());
    // A null sink renders two seconds ahead when it is made, and a stream moved off a sink has
    // that sink's latency of its history played again first (here the silence before the tone):
    // a crash leaves a sink that has played a while, settled to its streams' latency.
    ASSERT_TRUE (eventually ([] { return sinkLatencyMs (Audio::PulseSystemAudio::tapSinkNamePrefix) < 100.0; }));

    auto audio = install();
    ASSERT_NE (audio, nullptr);
    EXPECT_EQ (trimmed (output ("pactl get-default-sink")), "other");
    EXPECT_EQ (output ("pactl list short sinks").find (Audio::PulseSystemAudio::tapSinkNamePrefix), std::string::npos);
    const auto [frequency, peak] = record ("other.monitor", 24000, 12000);
    EXPECT_NEAR (frequency, 1000.0, 5.0) << "peak level " << peak;
}

TEST_P (PulseSystemAudioTest, AnotherInstancesLiveVirtualSinkIsLeftAlone)
{
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    MacTapSink sink ("out", {}, true);
    ASSERT_TRUE (sink.open ({ 48000.0, 0, 0, 512, {} })) << sink.lastError();
    const auto tapSink = std::string (Audio::PulseSystemAudio::tapSinkNamePrefix);
    ASSERT_EQ (trimmed (output ("pactl get-default-sink")), tapSink);

    // A one-shot run beside the live host connects too: the sink is in use, not left over.
    std::string error;
    auto beside = Audio::PulseSystemAudio::connect (error);
    ASSERT_NE (beside, nullptr) << error;
    EXPECT_EQ (trimmed (output ("pactl get-default-sink")), tapSink);
    beside.reset();
    EXPECT_NE (output ("pactl list short sinks").find (tapSink), std::string::npos);

    sink.stop();
    EXPECT_EQ (trimmed (output ("pactl get-default-sink")), "out");
    EXPECT_EQ (output ("pactl list short sinks").find (tapSink), std::string::npos);
}

TEST_P (PulseSystemAudioTest, AHardwareInputReachesTheOutputThroughItsRecordStream)
{
    // A microphone stand-in: a mono source at 44.1 kHz on the server's clock, hearing a 440 Hz tone.
    output ("pactl load-module module-null-sink sink_name=room rate=44100 channels=1 channel_map=mono");
    output ("pactl load-module module-remap-source master=room.monitor source_name=mic channels=1 channel_map=mono");
    auto player = Child::shell (toneCommand ("play 440") + " | exec pacat --playback --raw --format=float32le --rate=48000 --channels=2 "
                                  "--latency-msec=30 --device=room");
    ASSERT_TRUE (playerConnected());
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    ASSERT_TRUE (eventually ([] { return velko::vasq::mac::deviceIdForUid ("mic") != 0; }));
    MacTapSink sink ("out", "mic", false);
    ASSERT_TRUE (sink.open ({ 48000.0, 0, 0, 512, {} })) << sink.lastError();
    EXPECT_FALSE (sink.systemAudioSource.enabled);
    ASSERT_TRUE (sink.hardwareInputSource.enabled);
    EXPECT_EQ (sink.hardwareInputSource.numChannels(), velko::vasq::mac::channelCount (velko::vasq::mac::deviceIdForUid ("mic"), Audio::Scope::input));
    TapPath path (sink, true);
    ASSERT_TRUE (path.prepared);
    ASSERT_TRUE (sink.start (&path.graph)) << sink.lastError();
    ASSERT_TRUE (eventually ([&] { return record ("out.monitor", 4800, 0).second > 0.1; }));
    const auto [frequency, peak] = record ("out.monitor", 24000, 12000);
    EXPECT_NEAR (frequency, 440.0, 5.0) << "peak level " << peak;
    // Nothing was tapped or moved for it.
    EXPECT_EQ (trimmed (output ("pactl get-default-sink")), "out");
    EXPECT_FALSE (sink.hasFailed());

    // The microphone unplugged while it runs: the sink fails.
    const auto module = moduleWith ("source_name=mic");
    ASSERT_FALSE (module.empty());
    output ("pactl unload-module " + module);
    EXPECT_TRUE (eventually ([&] { return sink.hasFailed(); }));
    sink.stop();
}

TEST_P (PulseSystemAudioTest, UnloadingTheOutputFailsTheSink)
{
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    MacTapSink sink ("out", {}, true);
    ASSERT_TRUE (sink.open ({ 48000.0, 0, 0, 512, {} })) << sink.lastError();
    TapPath path (sink);
    ASSERT_TRUE (path.prepared);
    ASSERT_TRUE (sink.start (&path.graph)) << sink.lastError();
    EXPECT_FALSE (sink.hasFailed());

    // The module that made "out".
    const auto module = moduleWith ("sink_name=out");
    ASSERT_FALSE (module.empty());
    output ("pactl unload-module " + module);
    EXPECT_TRUE (eventually ([&] { return sink.hasFailed(); }));
    sink.stop();
}
TEST_P (PulseSystemAudioTest, ASinkThatFollowsTheDefaultFailsWhenTheUserPicksAnotherOutput)
{
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    MacTapSink follows ({}, {}, true), fixed ("out", {}, false);
    ASSERT_TRUE (follows.open ({ 48000.0, 0, 0, 512, {} })) << follows.lastError();
    ASSERT_TRUE (fixed.open ({ 48000.0, 0, 0, 512, {} })) << fixed.lastError();
    EXPECT_FALSE (follows.hasFailed());
    output ("pactl set-default-sink other");
    EXPECT_TRUE (eventually ([&] { return follows.hasFailed(); }));
    EXPECT_FALSE (fixed.hasFailed());
    follows.stop();
    fixed.stop();
    // The user's choice stays: the tap gives back only a default that is still its own.
    EXPECT_EQ (trimmed (output ("pactl get-default-sink")), "other");
}

// The user's default goes and is back just as the next tap is made on the server's fallback, the
// output the host had resolved before it returned (a flapping output); whether it went while it
// was tapped (the put-back could not give it back) or just after it was given back (the server
// fell back on its own). That tap stands in for the user's default: the host is told that default
// again and moves back to it, the default the tap replaced stays the user's, and the put-back
// gives it back with the player on it.
TEST_P (PulseSystemAudioTest, ATapMadeOnTheFallbackAsTheUsersDefaultReturnsStandsInForIt)
{
    const std::string outLine = "pactl load-module module-null-sink sink_name=out rate=48000 format=float32le channels=2 "
                                "channel_map=front-left,front-right";
    for (const bool goneWhileTapped : { true, false })
    {
        SCOPED_TRACE (goneWhileTapped ? "gone while tapped" : "gone after the put-back");
        auto player = playTone();
        ASSERT_TRUE (playerConnected());
        auto audio = install();
        ASSERT_NE (audio, nullptr);
        Audio::TapDescription description;
        description.deviceUid = "out";
        description.mutedWhenTapped = true;
        description.forTheDefault = true; // each device is the one the default output named
        std::string uuid;
        Audio::AudioObjectId first = 0, second = 0;
        ASSERT_EQ (audio->createProcessTap (description, uuid, first), Audio::Status::ok);
        if (! goneWhileTapped)
            ASSERT_EQ (audio->destroyProcessTap (first), Audio::Status::ok);
        const auto module = moduleWith ("sink_name=out");
        ASSERT_FALSE (module.empty());
        output ("pactl unload-module " + module);
        ASSERT_TRUE (eventually ([] { return velko::vasq::mac::deviceIdForUid ("out") == 0; }));
        if (goneWhileTapped)
            ASSERT_EQ (audio->destroyProcessTap (first), Audio::Status::ok);
        ASSERT_TRUE (eventually ([] { return trimmed (output ("pactl get-default-sink")) == "other"; }));

        output (outLine);
        ASSERT_TRUE (eventually ([] { return velko::vasq::mac::deviceIdForUid ("out") != 0; }));
        description.deviceUid = "other";
        ASSERT_EQ (audio->createProcessTap (description, uuid, second), Audio::Status::ok);
        EXPECT_EQ (audio->previousDefaultSink(), "out");
        EXPECT_TRUE (eventually ([] { return velko::vasq::mac::defaultOutputDevice() == velko::vasq::mac::deviceIdForUid ("out"); }))
            << "the host is told the fallback, not the user's default that is back";
        ASSERT_EQ (audio->destroyProcessTap (second), Audio::Status::ok);
        EXPECT_EQ (trimmed (output ("pactl get-default-sink")), "out");
        // The player, moved into the tap from the fallback, goes home to the user's default.
        const auto outIndex = trimmed (output ("pactl list short sinks | awk '$2 == \"out\" { print $1 }'"));
        EXPECT_TRUE (eventually ([&] { return trimmed (output ("pactl list short sink-inputs | awk '{ print $2 }' | head -n 1")) == outIndex; }))
            << "the player's stream is not on \"out\"";
        player.stop();
        uninstall();
        audio.reset();
        server->stop();
        ASSERT_TRUE (startDaemon());
    }
}

TEST_P (PulseSystemAudioTest, ThePermissionProbeSettlesOnTheOutputsMonitorAndChangesNothing)
{
    using Probe = velko::vasq::mac::TapPermissionProbe;
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    auto player = playTone();
    ASSERT_TRUE (playerConnected());
    std::unique_ptr<Probe> probe;
    std::shared_ptr<Probe::Run> run;
    RezovErizo::Testing::runOnMessageThread ([&] {
        probe = std::make_unique<Probe>();
        ASSERT_TRUE (probe->start ({}, {}));
        run = probe->current();
    });
    ASSERT_NE (run, nullptr);
    ASSERT_TRUE (run->event.wait (60000));
    EXPECT_EQ (run->result.status, 1) << run->result.detail;
    EXPECT_EQ (run->result.stage, velko::vasq::mac::TapAggregate::none);
    // An unmuted tap: no virtual sink, the default and the player where they were.
    EXPECT_EQ (trimmed (output ("pactl get-default-sink")), "out");
    EXPECT_EQ (output ("pactl list short sinks").find (Audio::PulseSystemAudio::tapSinkNamePrefix), std::string::npos);
    const auto [frequency, peak] = record ("out.monitor", 24000, 12000);
    EXPECT_NEAR (frequency, 1000.0, 5.0) << "peak level " << peak;
    RezovErizo::Testing::runOnMessageThread ([&] { probe.reset(); });
    RezovErizo::Testing::flushMessages();
}
TEST_P (PulseSystemAudioTest, WhenTheServerGoesTheSinkFailsAndItsDevicesComeBackWithIt)
{
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    MacTapSink sink ("out", {}, true);
    ASSERT_TRUE (sink.open ({ 48000.0, 0, 0, 512, {} })) << sink.lastError();
    TapPath path (sink);
    ASSERT_TRUE (path.prepared);
    ASSERT_TRUE (sink.start (&path.graph)) << sink.lastError();

    server->stop();
    EXPECT_TRUE (eventually ([&] { return sink.hasFailed(); }));
    EXPECT_TRUE (eventually ([&] { return ! velko::vasq::mac::processTapsSupported(); }));
    EXPECT_EQ (velko::vasq::mac::deviceIdForUid ("out"), 0u);
    sink.stop();

    ASSERT_TRUE (startDaemon());
    EXPECT_TRUE (eventually ([&] { return velko::vasq::mac::processTapsSupported() && velko::vasq::mac::deviceIdForUid ("out") != 0; }));
    // And the tap path works on the new server.
    auto player = playTone();
    ASSERT_TRUE (playerConnected());
    MacTapSink again ("out", {}, true);
    ASSERT_TRUE (again.open ({ 48000.0, 0, 0, 512, {} })) << again.lastError();
    TapPath second (again);
    ASSERT_TRUE (second.prepared);
    ASSERT_TRUE (again.start (&second.graph)) << again.lastError();
    ASSERT_TRUE (eventually ([&] { return again.tapHasSound(); }));
    const auto [frequency, peak] = record ("out.monitor", 24000, 12000);
    EXPECT_NEAR (frequency, 1000.0, 5.0) << "peak level " << peak;
    again.stop();
}
/** A stereo correction of its own: every channel at half its level (-6 dB). */
struct HalfGainProcessor : velko::vasq::testing::StereoTestProcessor
{
    HalfGainProcessor() : StereoTestProcessor ("half") {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (0.5f); }
};

/** The engine with the half-gain correction on system audio through the tap, to the default
    output, one to one; started and stopped on the message thread. */
struct HalfGainEngine
{
    RoutingMatrix input { {}, 0 }, output { {}, 0 };
    std::unique_ptr<velko::vasq::LoaderHost> loader;
    std::unique_ptr<velko::vasq::Engine> engine;

    /** Starts it, then runs `started` on the message thread; false when the start failed. */
    bool start (bool enabled, const std::function<void()>& started = {})
    {
        bool ok = false;
        RezovErizo::Testing::runOnMessageThread ([&] {
            loader = std::make_unique<velko::vasq::LoaderHost>();
            loader->host (std::make_unique<HalfGainProcessor>(), {});
            engine = std::make_unique<velko::vasq::Engine>();
            engine->attach (&input, &output, loader.get());
            ok = engine->start (velko::vasq::Settings::fresh(), [&] (const juce::String&) {
                input.applyPreset (false, false);
                output.applyPreset (false, false);
            });
            if (started)
                started();
            engine->setEnabled (enabled);
        });
        return ok;
    }

    ~HalfGainEngine()
    {
        RezovErizo::Testing::runOnMessageThread ([&] {
            engine.reset(); // stops the sink first
            loader.reset();
        });
        RezovErizo::Testing::flushMessages();
    }
};

/** Another program's white noise through the tap and the engine with its correction off, to
    the output; in the order they go, the engine first. */
struct NoiseThroughTheTap
{
    Child player;
    std::shared_ptr<RezovErizo::Platform::Audio::PulseSystemAudio> audio;
    HalfGainEngine corrected;
    const MacTapSink* tap = nullptr;
};

TEST_P (PulseSystemAudioTest, TheEngineCorrectsAnotherProgramsToneAndSwitchedOffPlaysItDry)
{
    auto player = playTone();
    ASSERT_TRUE (playerConnected());
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    HalfGainEngine corrected;
    auto& engine = corrected.engine;
    ASSERT_TRUE (corrected.start (true, [&] {
        EXPECT_TRUE (engine->state().tapActive) << engine->state().modeReason.toStdString();
        EXPECT_EQ (engine->state().tapPermission, velko::vasq::Engine::TapPermission::settled); // the record stream connected
        // The default the tap replaced, for the controller to keep in the settings.
        EXPECT_EQ (engine->state().previousDefaultSink, "out");
    }));
    const auto* tap = dynamic_cast<MacTapSink*> (engine->state().sink);
    ASSERT_NE (tap, nullptr);
    ASSERT_TRUE (eventually ([&] { return tap->tapHasSound(); }));
    const auto [onFrequency, onPeak] = record ("out.monitor", 48000, 12000);
    EXPECT_NEAR (onFrequency, 1000.0, 5.0);

    RezovErizo::Testing::runOnMessageThread ([&] { engine->setEnabled (false); });
    const auto [offFrequency, offPeak] = record ("out.monitor", 48000, 12000);
    EXPECT_NEAR (offFrequency, 1000.0, 5.0);
    EXPECT_GT (offPeak, 0.2);
    EXPECT_NEAR (onPeak / offPeak, 0.5, 0.05) << "on " << onPeak << ", off " << offPeak;
}

TEST_P (PulseSystemAudioTest, SwitchedOffTheEnginePassesAnotherProgramsNoiseOnUnchanged)
{
    // White noise from another program through the tap and the engine with its correction off:
    // each channel of the output against the played noise at its best fractional delay, once it
    // has held one delay for two seconds, and the next five seconds without a dropout or a slip,
    // in one of three measurements. Then the whole server held up: the host counts the dropout,
    // does not fail, and the noise comes through whole again.
    NoiseThroughTheTap path;
    ASSERT_NO_FATAL_FAILURE (startNoiseThroughTheTap (path));
    const auto* tap = path.tap;
    std::string attempts;
    const auto line = wholeNoiseMeasurement (*tap, attempts);
    const auto fields = fieldsOf (line);
    ASSERT_TRUE (fields.count ("discontinuities") > 0) << line << attempts;
    for (const auto* channel : { "left", "right" })
    {
        SCOPED_TRACE (channel);
        EXPECT_NEAR (std::atof (fields.at (std::string (channel) + "_fit_gain_db").c_str()), 0.0, 0.05) << line << attempts;
        EXPECT_GE (std::atof (fields.at (std::string (channel) + "_fit_match").c_str()), 0.999) << line << attempts;
    }
    EXPECT_EQ (fields.at ("discontinuities"), "0") << line << attempts;

    EXPECT_TRUE (holdTheServerUp (*tap)) << "the dropout was not counted";
    EXPECT_FALSE (tap->hasFailed());
    attempts.clear();
    const auto after = wholeNoiseMeasurement (*tap, attempts);
    const auto afterFields = fieldsOf (after);
    ASSERT_TRUE (afterFields.count ("discontinuities") > 0) << after << attempts;
    EXPECT_EQ (afterFields.at ("discontinuities"), "0") << "after the server was held up: " << after << attempts;
}

/** The same, on PulseAudio only: the host's streams there follow the server's requests and
    deliveries, and the host tells the tap's clock from the output's by itself. */
class PulseAudioSystemAudioTest : public PulseSystemAudioTest
{
protected:
    /** Another program's tone through the tap to a filter sink, a remap sink ("filtered") on the
        output: the tap's sink with its tap, and the path through it. */
    struct ToneBesideARemapSink
    {
        Child player;
        std::shared_ptr<RezovErizo::Platform::Audio::PulseSystemAudio> audio;
        std::unique_ptr<MacTapSink> sink;
        std::unique_ptr<TapPath> path;
    };
    /** Starts `tone` and waits until the tap carries the tone (ASSERT_NO_FATAL_FAILURE). */
    void startToneBesideARemapSink (ToneBesideARemapSink& tone)
    {
        output ("pactl load-module module-remap-sink sink_name=filtered master=out");
        tone.player = playTone();
        ASSERT_TRUE (playerConnected());
        tone.audio = install();
        ASSERT_NE (tone.audio, nullptr);
        ASSERT_TRUE (eventually ([] { return velko::vasq::mac::deviceIdForUid ("filtered") != 0; }));
        tone.sink = std::make_unique<MacTapSink> ("filtered", juce::String(), true);
        ASSERT_TRUE (tone.sink->open ({ 48000.0, 0, 0, 512, {} })) << tone.sink->lastError();
        tone.path = std::make_unique<TapPath> (*tone.sink);
        ASSERT_TRUE (tone.path->prepared);
        ASSERT_TRUE (tone.sink->start (&tone.path->graph)) << tone.sink->lastError();
        ASSERT_TRUE (eventually ([&] { return tone.sink->tapHasSound(); }));
    }
};

TEST_P (PulseAudioSystemAudioTest, AServerHeldUpAsTheStreamsStartLeavesTheTapACopy)
{
    // The tap's null sink beside an output on the server's timer is copied frame for frame. One
    // that slips twice once its pace and the playback's are measured, and whose pace then
    // differs from the playback's, is on another clock and turns to the resampler for good
    // some 40 seconds in. (Two null sinks differ by some tens of ppm: each cuts the time it
    // renders to whole microseconds, chunk by chunk.) The whole server held up twice as the
    // streams start, as a machine busy starting the host does: the output underflows, the tap's
    // reader runs dry or piles up, and the margin settles. Those are no clock: well past the
    // time of that check the noise still comes through sample for sample.
    NoiseThroughTheTap path;
    ASSERT_NO_FATAL_FAILURE (startNoiseThroughTheTap (path));
    const auto* tap = path.tap;
    for (int hold = 0; hold < 2; ++hold)
        ASSERT_TRUE (holdTheServerUp (*tap)) << "the dropout was not counted";
    // The check's measurements span its 40 seconds a couple of seconds after the streams start
    // (or after the last underflow), and it runs with each cycle from then on.
    std::this_thread::sleep_for (std::chrono::seconds (45));
    std::string attempts;
    const auto line = wholeNoiseMeasurement (*tap, attempts);
    const auto fields = fieldsOf (line);
    ASSERT_TRUE (fields.count ("discontinuities") > 0) << line << attempts;
    EXPECT_EQ (fields.at ("discontinuities"), "0") << "45 s after the holds: " << line << attempts;
    EXPECT_FALSE (tap->hasFailed());
}

TEST_P (PulseAudioSystemAudioTest, BesideAFilterSinkTheTapGoesThroughTheResampler)
{
    // A filter sink as the output (a remap sink here; an equaliser's or a combined sink alike)
    // plays on its master's clock, a sound card's on a user's machine, though the server does not
    // mark it a device's: the tap's null sink is resampled beside it, not copied frame for frame.
    // (Here the master is a null sink too, whose clock keeps within some tens of ppm of the
    // tap's, so the two readers cannot be told apart from outside in a test's time.) Another
    // program's tone reaches the filter's master through it, and goes on doing so.
    ToneBesideARemapSink tone;
    ASSERT_NO_FATAL_FAILURE (startToneBesideARemapSink (tone));
    auto& sink = *tone.sink;
    for (int look = 0; look < 2; ++look)
    {
        const auto [frequency, peak] = record ("out.monitor", 48000, 12000);
        EXPECT_NEAR (frequency, 1000.0, 5.0) << "look " << look << ", peak level " << peak;
        EXPECT_GT (peak, 0.2) << "look " << look;
    }
    EXPECT_FALSE (sink.hasFailed());
    sink.stop();
}

TEST_P (PulseAudioSystemAudioTest, BesideAFilterSinkTheStreamsSettleInSilenceAtOnce)
{
    // The resampled tap beside a filter sink: after the settling spell with no dropout, once the
    // system audio is silent, the playback settles to its smaller buffer while the reads wait for
    // it to drain, and the tap's reader drops what its FIFO gained meanwhile. The whole latency
    // falls with the playback's, in a second or two (its figures are smoothed over about a
    // second), not over the minute in which the reader would steer those frames out. Then the
    // tone comes through again.
    ToneBesideARemapSink tone;
    ASSERT_NO_FATAL_FAILURE (startToneBesideARemapSink (tone));
    auto& sink = *tone.sink;
    auto& player = tone.player;
    double cycle = 0.0;
    ASSERT_NO_FATAL_FAILURE (waitForLatencyFigures (sink, cycle));
    player.stop();
    const auto dropoutsBefore = sink.xrunCount();
    const auto playbackStart = leastPlaybackFrames (sink);
    const auto silent = leastAddedFrames (sink);
    // The playback settles first: its figure falls by some cycles at once.
    const auto settled = eventually ([&] { return sink.outputLatencyFrames() < playbackStart - cycle; }, 400);
    if (! settled && sink.xrunCount() > dropoutsBefore)
        GTEST_SKIP() << "the machine dropped out " << (sink.xrunCount() - dropoutsBefore)
                     << " times in the silence, and the streams kept their slack";
    ASSERT_TRUE (settled) << "the playback still holds " << sink.outputLatencyFrames() << " frames, " << playbackStart << " at the start";
    // What the playback gave up goes through the tap's FIFO and is dropped there: the whole figure
    // falls by some three cycles (two of them the playback's), where a reader that kept those
    // frames fell by one in some fifteen seconds of steering, and by two not within the minute.
    const auto fallStarted = std::chrono::steady_clock::now();
    EXPECT_TRUE (eventually ([&] { return addedFrames (sink) < silent - 2.0 * cycle; }, 60))
        << "still " << addedFrames (sink) << " frames a minute after the playback settled, " << silent << " before";
    const auto fell = std::chrono::duration<double> (std::chrono::steady_clock::now() - fallStarted).count();
    EXPECT_LT (fell, 15.0) << "the latency took " << fell << " s to fall from " << silent << " frames";
    EXPECT_FALSE (sink.hasFailed());
    player = playTone();
    ASSERT_TRUE (playerConnected());
    const auto [frequency, peak] = record ("out.monitor", 48000, 12000);
    EXPECT_NEAR (frequency, 1000.0, 5.0) << "peak level " << peak;
    EXPECT_GT (peak, 0.2);
    sink.stop();
}

TEST_P (PulseAudioSystemAudioTest, ABufferGrownByADropoutGoesBackInSilence)
{
    // The whole server held up: the output underflows and the host gives its streams more slack,
    // so the latency it adds grows. Once a quiet spell has passed and the system audio is silent,
    // the slack goes back and the frames it held are dropped unheard: the latency falls again.
    // Noise played again then comes through sample for sample.
    NoiseThroughTheTap path;
    ASSERT_NO_FATAL_FAILURE (startNoiseThroughTheTap (path));
    const auto* tap = path.tap;
    double cycle = 0.0;
    ASSERT_NO_FATAL_FAILURE (waitForLatencyFigures (*tap, cycle));
    const auto before = leastAddedFrames (*tap);
    // A machine that dropped out already grew the slack on its own, and may give a step of it
    // back while the hold's growth is measured: the two cannot be told apart from the figures.
    const auto dropoutsBeforeTheHold = tap->xrunCount();
    ASSERT_TRUE (holdTheServerUp (*tap)) << "the dropout was not counted";
    std::this_thread::sleep_for (std::chrono::seconds (2));
    const auto grown = leastAddedFrames (*tap);
    if (grown <= before + 1.5 * cycle && dropoutsBeforeTheHold > 0)
        GTEST_SKIP() << "the machine dropped out " << dropoutsBeforeTheHold << " times before the hold; " << grown
                     << " frames after it, " << before << " before";
    ASSERT_GT (grown, before + 1.5 * cycle) << "no growth after the hold";
    path.player.stop();
    EXPECT_TRUE (eventually ([&] { return addedFrames (*tap) < before + 0.5 * cycle; }, 150))
        << "still " << addedFrames (*tap) << " frames after the silence, " << grown << " grown, " << before << " before";
    EXPECT_FALSE (tap->hasFailed());
    expectTheNoiseWholeAgain (path, "after the way back down");
}

TEST_P (PulseAudioSystemAudioTest, TheStreamsSettleSmallerInSilenceAndADropoutThereGivesThemTheirStartBack)
{
    // The host starts its streams with a piece of slack a quiet machine does not need. After two
    // minutes with no dropout, once the system audio is silent, they settle to the smaller
    // buffers, unheard: the latency the host adds falls by about three and a half cycles (the
    // playback's target less the sink's piece and two requests of a piece and a quarter, and a
    // cycle of the tap FIFO's margin). Noise played then comes through sample for sample. A
    // dropout there shows this machine does not hold them: the streams take their start back.
    NoiseThroughTheTap path;
    ASSERT_NO_FATAL_FAILURE (startNoiseThroughTheTap (path));
    const auto* tap = path.tap;
    double cycle = 0.0;
    ASSERT_NO_FATAL_FAILURE (waitForLatencyFigures (*tap, cycle));
    // The figures climb for a second or two after the start: the start's level is where two looks
    // in a row agree.
    auto start = leastAddedFrames (*tap);
    for (int look = 0; look < 8; ++look)
    {
        const auto next = leastAddedFrames (*tap);
        const auto steady = std::abs (next - start) < 0.5 * cycle;
        start = next;
        if (steady)
            break;
    }
    path.player.stop();
    const auto dropoutsBefore = tap->xrunCount();
    // The settling spell counts from the streams' start, or from a dropout a busy machine made.
    // The figure falls by about three and a half cycles from where it is then (the tap's FIFO
    // fills slowly while the streams run, the tap's clock gaining), and so well below the start.
    auto highest = start;
    const auto fell = eventually (
        [&] {
            const auto now = addedFrames (*tap);
            highest = std::max (highest, now);
            return now < highest - 2.5 * cycle && now < start - 1.5 * cycle;
        },
        400);
    // A machine that keeps dropping out in the silence keeps the slack it shows it needs: it is
    // not the quiet machine this road is about.
    if (! fell && tap->xrunCount() > dropoutsBefore)
        GTEST_SKIP() << "the machine dropped out " << (tap->xrunCount() - dropoutsBefore)
                     << " times in the silence, and the streams kept their slack";
    ASSERT_TRUE (fell) << "still " << addedFrames (*tap) << " frames after the silence, " << start << " at the start, "
                       << highest << " at most, with no dropout counted in the silence";
    const auto settled = leastAddedFrames (*tap);
    EXPECT_FALSE (tap->hasFailed());
    ASSERT_NO_FATAL_FAILURE (expectTheNoiseWholeAgain (path, "settled"));

    ASSERT_TRUE (holdTheServerUp (*tap)) << "the dropout was not counted";
    std::this_thread::sleep_for (std::chrono::seconds (2));
    EXPECT_GT (leastAddedFrames (*tap), start - 1.5 * cycle)
        << "after the dropout; " << settled << " frames settled, " << start << " at the start";
}

// The user's default goes while tapped, the put-back cannot give it back and the server falls
// back to the other output; the user then picks that output, where the server already plays
// (PulseAudio names the same default: only its server event tells). The pick is the user's: the
// next tap, on that output, records it and stands in for nothing, also when the lost output is
// back by then, and its put-back leaves it the default with the player on it.
TEST_P (PulseAudioSystemAudioTest, APickOfTheOutputTheServerFellBackToIsTheUsersDefault)
{
    const std::string outLine = "pactl load-module module-null-sink sink_name=out rate=48000 format=float32le channels=2 "
                                "channel_map=front-left,front-right";
    for (const bool backBeforeTheTap : { true, false })
    {
        SCOPED_TRACE (backBeforeTheTap ? "the lost output back before the next tap" : "the lost output still gone");
        auto player = playTone();
        ASSERT_TRUE (playerConnected());
        auto audio = install();
        ASSERT_NE (audio, nullptr);
        Audio::TapDescription description;
        description.deviceUid = "out";
        description.mutedWhenTapped = true;
        description.forTheDefault = true;
        std::string uuid;
        Audio::AudioObjectId first = 0, second = 0;
        ASSERT_EQ (audio->createProcessTap (description, uuid, first), Audio::Status::ok);
        const auto module = moduleWith ("sink_name=out");
        ASSERT_FALSE (module.empty());
        output ("pactl unload-module " + module);
        ASSERT_TRUE (eventually ([] { return velko::vasq::mac::deviceIdForUid ("out") == 0; }));
        ASSERT_EQ (audio->destroyProcessTap (first), Audio::Status::ok);
        ASSERT_TRUE (eventually ([] { return trimmed (output ("pactl get-default-sink")) == "other"; }));

        output ("pactl set-default-sink other");
        if (backBeforeTheTap)
        {
            output (outLine);
            ASSERT_TRUE (eventually ([] { return velko::vasq::mac::deviceIdForUid ("out") != 0; }));
        }
        description.deviceUid = "other";
        ASSERT_EQ (audio->createProcessTap (description, uuid, second), Audio::Status::ok);
        EXPECT_EQ (audio->previousDefaultSink(), "other") << "the user's pick taken for the server's fallback";
        EXPECT_EQ (velko::vasq::mac::defaultOutputDevice(), velko::vasq::mac::deviceIdForUid ("other"))
            << "the host is told another default than the user's pick";
        ASSERT_EQ (audio->destroyProcessTap (second), Audio::Status::ok);
        EXPECT_EQ (trimmed (output ("pactl get-default-sink")), "other");
        const auto otherIndex = trimmed (output ("pactl list short sinks | awk '$2 == \"other\" { print $1 }'"));
        EXPECT_TRUE (eventually ([&] { return trimmed (output ("pactl list short sink-inputs | awk '{ print $2 }' | head -n 1")) == otherIndex; }))
            << "the player's stream is not on \"other\"";
        player.stop();
        uninstall();
        audio.reset();
        server->stop();
        ASSERT_TRUE (startDaemon());
    }
}

/** The threads of this process that run at SCHED_FIFO (PipeWire's also reset it on fork). */
std::vector<pid_t> realTimeThreads()
{
    std::vector<pid_t> found;
    for (const auto& entry : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        if (const auto tid = pid_t (entry.getFileName().getIntValue()); tid > 0 && (::sched_getscheduler (tid) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO)
            found.push_back (tid);
    return found;
}

/** The same, on PipeWire only: its streams run in the graph's own cycle. */
class PipeWireSystemAudioTest : public PulseSystemAudioTest
{
};

TEST_P (PipeWireSystemAudioTest, ACycleTheStreamsThreadIsWokenTooLateForCountsAsADropout)
{
    // A machine that gives the host's audio thread no real-time priority and keeps it off its
    // core now and then for a cycle or so, less than the gap that shows the whole graph held up:
    // the graph goes on without the host's streams and the output plays those cycles as silence.
    // The host counts them as dropouts.
    NoiseThroughTheTap path;
    ASSERT_NO_FATAL_FAILURE (startNoiseThroughTheTap (path));
    const auto* tap = path.tap;
    // The streams' data thread, the one real-time thread, put on one core at ordinary priority.
    const auto threads = realTimeThreads();
    ASSERT_EQ (threads.size(), 1u) << "the streams' data thread runs real-time";
    cpu_set_t allowed;
    ASSERT_EQ (::sched_getaffinity (0, sizeof allowed, &allowed), 0);
    int core = 0;
    while (! CPU_ISSET (core, &allowed))
        ++core;
    cpu_set_t one;
    CPU_ZERO (&one);
    CPU_SET (core, &one);
    ASSERT_EQ (::sched_setaffinity (threads[0], sizeof one, &one), 0);
    sched_param ordinary {};
    ASSERT_EQ (::sched_setscheduler (threads[0], SCHED_OTHER, &ordinary), 0);
    const auto before = tap->xrunCount();
    // Twenty times, a real-time program on that core busy for 9 ms (less than two 256-frame cycles).
    std::thread busy ([&] {
        ASSERT_EQ (::sched_setaffinity (0, sizeof one, &one), 0);
        sched_param top {};
        top.sched_priority = sched_get_priority_max (SCHED_FIFO);
        ASSERT_EQ (::sched_setscheduler (0, SCHED_FIFO, &top), 0);
        for (int burst = 0; burst < 20; ++burst)
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (9);
            while (std::chrono::steady_clock::now() < end)
            {
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
    });
    busy.join();
    EXPECT_TRUE (eventually ([&] { return tap->xrunCount() > before; }, 5)) << "the missed cycles were not counted";
    EXPECT_FALSE (tap->hasFailed());
}

// The wizard's release through the controller's hold on the real server: the reply comes once the
// stop has put the replaced default back, and its changes name that default.
TEST_P (PulseSystemAudioTest, AReleaseForTheWizardGivesTheDefaultBackBeforeItAnswers)
{
    ::setenv ("REZOVERIZO_VASQ_VERSION_URL", "http://127.0.0.1:9/vasq-version.json", 1);
    auto audio = install();
    ASSERT_NE (audio, nullptr);
    const auto settingsFile = juce::File (folder).getChildFile ("home/.config/RezovErizo/Vasq/settings.json");
    std::unique_ptr<velko::vasq::VasqController> controller;
    bool leaseHeld = false; // read on the message thread only
    RezovErizo::Testing::runOnMessageThread ([&] {
        controller = std::make_unique<velko::vasq::VasqController> (settingsFile);
        controller->leaseProbe = [&] { return leaseHeld ? velko::vasq::LeaseProbe::held : velko::vasq::LeaseProbe::free; };
        controller->loader.host (std::make_unique<HalfGainProcessor>(), {});
        controller->startup();
    });
    const auto tapRunning = [&] {
        bool running = false;
        RezovErizo::Testing::runOnMessageThread ([&] { running = controller->engine.state().running && controller->engine.state().tapActive; });
        return running;
    };
    ASSERT_TRUE (eventually (tapRunning));
    EXPECT_NE (trimmed (output ("pactl get-default-sink")), "out"); // the tap's virtual sink is the default

    juce::String reply;
    RezovErizo::Testing::runOnMessageThread ([&] {
        leaseHeld = true; // the wizard starts measuring
        controller->timerCallback(); // the lease is seen
        velko::vasq::answerWizardRequest (
            controller.get(),
            R"({"v":1,"id":"r1","op":"release","wizard_pid":4242,"wizard_start_epoch_ms":1700000000000,"lease":")"
                + RezovErizo::leaseLockName ({}) + "\"}",
            [&] (const juce::String& line) {
                reply = line;
                // The default is back before the wizard hears the answer.
                EXPECT_EQ (trimmed (output ("pactl get-default-sink")), "out");
            });
    });
    const auto released = juce::JSON::parse (reply);
    ASSERT_TRUE ((bool) released["ok"]) << reply;
    EXPECT_TRUE ((bool) released["changed"]["mac_tap_destroyed"]) << reply;
    EXPECT_EQ (released["changed"]["linux_default_restored"].toString(), "out") << reply;
    EXPECT_FALSE (tapRunning());

    RezovErizo::Testing::runOnMessageThread ([&] {
        controller->shutdownController();
        controller.reset();
    });
    RezovErizo::Testing::flushMessages();
}

INSTANTIATE_TEST_SUITE_P (Servers, PulseSystemAudioTest, ::testing::Values ("pulseaudio", "pipewire"),
                          [] (const ::testing::TestParamInfo<std::string>& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P (Servers, PipeWireSystemAudioTest, ::testing::Values ("pipewire"),
                          [] (const ::testing::TestParamInfo<std::string>& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P (Servers, PulseAudioSystemAudioTest, ::testing::Values ("pulseaudio"),
                          [] (const ::testing::TestParamInfo<std::string>& info) { return info.param; });
} // namespace
