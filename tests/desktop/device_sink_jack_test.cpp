// The device sink on a real host: JUCE's JACK type on a JACK server of the test's own (dummy
// driver), the graph playing a tone that jack_rec records from the sink's first output port.

#include "desktop/audio/device_sink.h"
#include "desktop/audio/graph.h"

#include "support/jack_system_device.h"
#include "support/jack_test_server.h"
#include "support/jack_tools.h"
#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using RezovErizo::Testing::runJackTool;
using RezovErizo::Testing::runOnMessageThread;
using velko::vasq::Graph;
using velko::vasq::ISink;
using velko::vasq::ISource;
using velko::vasq::JuceDeviceSink;
using velko::vasq::RoutingMatrix;

/** A 1 kHz sine of amplitude 0.5 on both channels, continuing across reads. */
struct ToneSource : ISource
{
    // Keeps the rate the graph hands over, so that read can turn a frame count into seconds and
    // the pitch stays at 1 kHz whatever rate the sink opened with.
    bool prepare (const ISink::Format& f) override { rate = f.sampleRate; return true; }
    void start() override {}
    void stop() override {}
    int read (float* const* channels, int numFrames) override
    {
        for (int s = 0; s < numFrames; ++s)
        {
            // The position moves once per frame and not per channel, and nothing resets it between
            // reads, so the phase runs on across block borders. At 48000 Hz one period is 48
            // frames.
            const auto v = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) position++ / rate);
            channels[0][s] = channels[1][s] = v;
        }
        return numFrames;
    }
    int numChannels() const override { return 2; }
    juce::String label() const override { return "tone"; }
    bool isOnSinkClock() const override { return true; }
    juce::String lastError() const override { return {}; }
    int underruns() const override { return 0; }
    int overruns() const override { return 0; }
    bool hasFailed() const override { return false; }
    double clockRatio() const override { return 1.0; }
    std::vector<std::uint8_t> speakerCodes() const override { return {}; }
    double rate = 48000.0;
    std::int64_t position = 0;
};

// Finds the sink's port by its ending, because the client name in front of it is not known here.
// Ports of the server itself are skipped. An empty string means that the tool failed or that no
// port matches yet, and the caller asks again.
juce::String sinkPort (const juce::String& suffix)
{
    const auto listed = runJackTool ({ "jack_lsp" });
    if (! listed)
        return {};
    for (const auto& port : juce::StringArray::fromLines (*listed))
        if (! port.startsWith ("system:") && port.endsWith (suffix))
            return port.trim();
    return {};
}

TEST (DeviceSinkOnJack, JackRecordsTheGraphsTone)
{
    RezovErizo::Testing::TempHome home;
    RezovErizo::Testing::JackTestServer server;
    ASSERT_TRUE (server.answered()) << server.failure();
    ::setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    ::setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);

    auto sink = std::make_unique<JuceDeviceSink> ("JACK", "system", "", true);
    ToneSource tone;
    // Both matrices are declared before the graph, which is given their plain addresses, so they
    // outlive it.
    RoutingMatrix in ({ { "sys:0", "L", "sys" }, { "sys:1", "R", "sys" } }, 2);
    RoutingMatrix out ({ { "out:0", "L", "sys" }, { "out:1", "R", "sys" } }, 2);
    in.applyPreset (false, false);
    out.applyPreset (false, false);
    Graph graph;
    graph.inputMatrix = &in;
    graph.outputMatrix = &out;

    bool opened = false;
    // One attempt may fail, so opening is repeated until it succeeds or the wait ends. The result
    // travels through the captured flag.
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        runOnMessageThread ([&] { opened = sink->open ({}); });
        return opened;
    }, 30000)) << sink->lastError().toStdString();
    EXPECT_EQ (sink->format().sampleRate, 48000.0);
    EXPECT_EQ (sink->format().periodFrames, 256);
    EXPECT_EQ (sink->label(), "JACK: system");
    // The graph must be prepared with the format that the open sink settled on, and before the
    // start hands it to the device.
    runOnMessageThread ([&] {
        ASSERT_TRUE (graph.prepare (sink->format(), { 0, 1 }, { { &tone, "sys" } }));
        ASSERT_TRUE (sink->start (&graph)) << sink->lastError();
    });

    juce::String port;
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return (port = sinkPort (":out_1")).isNotEmpty(); }, 30000));
    const auto wav = home.home().getChildFile ("tone.wav");
    ASSERT_TRUE (runJackTool ({ "jack_rec", "-f", wav.getFullPathName(), "-d", "1", port }).has_value());
    runOnMessageThread ([&] { sink->stop(); });
    // One second at 48000 Hz in periods of 256 is about 187 callbacks, so 100 leaves room for a
    // slow host.
    EXPECT_GT (graph.callbackCount.load(), 100u);
    EXPECT_FALSE (sink->hasFailed());

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (wav));
    ASSERT_NE (reader, nullptr) << wav.getFullPathName();
    // Longer recordings are cut to one second. At 48000 frames the level is measured from frame
    // 12000 to 36000, which is 500 whole periods.
    const int length = (int) std::min<juce::int64> (reader->lengthInSamples, 48000);
    ASSERT_GT (length, 24000);
    juce::AudioBuffer<float> recorded (1, length);
    reader->read (&recorded, 0, length, 0, true, false);
    // A steady 1 kHz tone of amplitude 0.5 has an RMS of 0.354 over whole periods.
    const float rms = recorded.getRMSLevel (0, length / 4, 24000 / 48 * 48);
    // The expected level is 0.3536, so about 0.334 to 0.374 passes.
    EXPECT_NEAR (rms, 0.5f / std::sqrt (2.0f), 0.02f);
    EXPECT_LE (recorded.getMagnitude (0, 0, length), 0.51f);

    // The sink is destroyed here, on the message thread, while the graph and the tone still exist.
    // Left to the end of the scope it would go after them, since it was declared first.
    runOnMessageThread ([&] { sink.reset(); });
    ::unsetenv ("JACK_DEFAULT_SERVER");
}
} // namespace
