// Playback of stored recordings: the routing callback on its own (the channel, the gain, a
// block longer than its buffer), and the playback manager over the device manager on the
// simulated interface room in paced time (loading and level statistics, start and stop,
// a file played to its end).

#include "measurement_harness.h"

#include "support/standard_rooms.h"
#include "support/temp_home.h"
#include "wizard/audio/devices/device_manager_harness.h"

#include "wizard/audio/capture/channel_routing_callback.h"
#include "wizard/audio/capture/playback_manager.h"

#include <gtest/gtest.h>

#include <numeric>

namespace RezovErizo::Wizard
{
namespace
{
using namespace Testing;

/** Counts up from 1 on every channel it is asked for. */
class RampSource final : public juce::AudioSource
{
public:
    void prepareToPlay (int, double) override { ++prepared; }
    void releaseResources() override { ++released; }
    // The counter runs on across calls and is raised before it is written, so the first sample is
    // 1. A block fetched in several pieces must therefore read 1, 2, 3 and so on, and a lost or
    // repeated piece shows as a jump.
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int i = 0; i < info.numSamples; ++i)
        {
            ++next;
            for (int c = 0; c < info.buffer->getNumChannels(); ++c)
                info.buffer->setSample (c, info.startSample + i, next);
        }
    }

    float next = 0.0f;
    int prepared = 0, released = 0;
};

TEST (ChannelRoutingCallback, PlaysTheSourceIntoItsChannelOnly)
{
    struct Case
    {
        const char* name;
        int channel;
        float gain;
        int block; // the block the device delivers; its announced block is 64
        std::vector<float> expected0, expected1;
    };
    // The expected output: sample i is scale x (i + 1), so a gain of 0.5 gives 0.5, 1.0, 1.5 up to
    // 32 over 64 samples.
    const auto ramp = [] (int n, float scale) {
        std::vector<float> v ((size_t) n);
        for (int i = 0; i < n; ++i)
            v[(size_t) i] = scale * (float) (i + 1);
        return v;
    };
    const std::vector<float> silent64 (64, 0.0f), silent200 (200, 0.0f);
    const Case cases[] = {
        { "channel 1 of 2", 1, 1.0f, 64, silent64, ramp (64, 1.0f) },
        { "gain 0.5 halves every sample", 0, 0.5f, 64, ramp (64, 0.5f), silent64 },
        { "channel 3 of 2: silence", 3, 1.0f, 64, silent64, silent64 },
        { "negative channel: silence", -1, 1.0f, 64, silent64, silent64 },
        { "a block longer than the buffer is played in pieces", 0, 1.0f, 200, ramp (200, 1.0f), silent200 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RampSource source;
        ChannelRoutingCallback routing (source, c.channel);
        // The announced block is 64, so the case of 200 samples exceeds what the callback could
        // prepare for.
        FakeAudioDevice device (48000.0, 64);
        routing.audioDeviceAboutToStart (&device);
        EXPECT_EQ (source.prepared, 1);
        // The gain is set between the start and the first block, and the expected values hold from
        // sample 0, so it must apply at once and not fade in.
        routing.setGain (c.gain);

        // Both outputs start at 9, so a channel that is to be silent has to be cleared by the
        // callback.
        std::vector<float> out0 ((size_t) c.block, 9.0f), out1 ((size_t) c.block, 9.0f);
        float* outs[2] = { out0.data(), out1.data() };
        // Counts around this single callback, the oversized block included: playing it in pieces
        // must not allocate a larger buffer.
        const auto counts = countRealtimeViolations ([&] { routing.audioDeviceIOCallbackWithContext (nullptr, 0, outs, 2, c.block, {}); });
        EXPECT_EQ (counts.allocations, 0);
        EXPECT_EQ (counts.locks, 0);
        EXPECT_EQ (out0, c.expected0);
        EXPECT_EQ (out1, c.expected1);
        routing.audioDeviceStopped();
        EXPECT_EQ (source.released, 1);
    }
}

//==============================================================================
class RecordingPlaybackListener final : public PlaybackManager::Listener
{
public:
    void playbackStarted() override { ++started; }
    void playbackProgress (double fraction) override { progress.push_back (fraction); }
    void playbackFinished() override { ++finished; }

    int started = 0, finished = 0;
    std::vector<double> progress;
};

class PlaybackManagerTest : public DeviceManagerTest
{
protected:
    // The simulated world is installed before the application starts, so that the device manager
    // finds its interface there. Time is paced because a file has to play to its end.
    void SetUp() override
    {
        world = interfaceWithLoudspeaker (Platform::Audio::SimulatedTime::paced);
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
        ASSERT_EQ (select ("Studio Interface", "Studio Interface", 48000.0), "");
        // The playback manager is created on the message thread, once a device has been selected.
        call ([this] {
            playback = std::make_unique<PlaybackManager> (&logger);
            playback->setDeviceManager (manager.get());
            playback->addListener (&listener);
        });
    }

    // Playback goes first: it was given a plain pointer to the device manager, which the base
    // class takes down last. The folder is deleted once nothing can be playing from it.
    void TearDown() override
    {
        runOnMessageThread ([this] { playback.reset(); });
        folder.deleteRecursively();
        DeviceManagerTest::TearDown();
    }

    /** A mono 32-bit float WAV file of the samples, in the test's folder. */
    juce::File writeWav (const juce::String& name, const std::vector<float>& samples)
    {
        auto file = folder.getChildFile (name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::OutputStream> stream (new juce::FileOutputStream (file));
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (stream.get(), 48000.0, 1, 32, {}, 0));
        EXPECT_NE (writer, nullptr);
        stream.release(); // the writer owns it now
        const float* channels[1] = { samples.data() };
        // The WAV header gets its final length when the writer is destroyed at the end of this
        // method, so the file is complete once the caller has it. Float samples keep values such
        // as 0.5 exact.
        writer->writeFromFloatArrays (channels, 1, (int) samples.size());
        return file;
    }

    // Loads on the message thread. The result is written by reference, so call() has to return
    // after the lambda has run.
    bool load (const juce::File& file, int channel = 0)
    {
        bool loaded = false;
        call ([&] { loaded = playback->loadRecording (file, channel); });
        return loaded;
    }

    // Created with the fixture, before SetUp, so the folder exists for the first file a test
    // writes.
    juce::File folder = [] {
        auto f = uniqueTempChild ("playback");
        f.createDirectory();
        return f;
    }();
    RecordingPlaybackListener listener;
    std::unique_ptr<PlaybackManager> playback;
};

TEST_F (PlaybackManagerTest, LoadingMeasuresTheFirstChannel)
{
    struct Case
    {
        const char* name;
        // A function and not a file, because each file is written when its turn comes and the
        // fixture's folder is needed for it.
        std::function<juce::File()> file;
        bool loads, loadedAfter;
        float rms, peak;
        const char* line;
    };
    // In this order: a missing file keeps what was loaded, an unreadable one unloads it.
    const Case cases[] = {
        { "all samples 0.5", [this] { return writeWav ("half.wav", std::vector<float> (20000, 0.5f)); },
          true, true, 0.5f, 0.5f, "Recording stats: RMS=0.5000 peak=0.5000" },
        { "an empty recording", [this] { return writeWav ("empty.wav", {}); }, true, true, 0.0f, 0.0f,
          "Recording stats: RMS=0.0000 peak=0.0000" },
        { "a folder", [this] { return folder; }, false, true, 0.0f, 0.0f, "Recording file does not exist: " },
        { "not audio", [this] {
              // This file exists, so it passes the check that stops the folder and fails later,
              // when a reader is made for its contents.
              auto f = folder.getChildFile ("notes.wav");
              f.replaceWithText ("no audio here");
              return f;
          },
          false, false, 0.0f, 0.0f, "Failed to create audio reader for file: " },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Remembers where the log stands, so that lines from earlier cases are not counted for
        // this one.
        const auto from = loggedLines().size();
        const auto file = c.file();
        EXPECT_EQ (load (file), c.loads);
        EXPECT_EQ (onMessageThread ([this] { return playback->isFileLoaded(); }), c.loadedAfter);
        EXPECT_FLOAT_EQ (playback->getRecordingRms(), c.rms);
        EXPECT_FLOAT_EQ (playback->getRecordingPeak(), c.peak);
        EXPECT_EQ (countLogged (c.line, from), 1) << c.line;
    }
}

TEST_F (PlaybackManagerTest, StartNeedsALoadAndStopAlwaysIdles)
{
    // Monitoring is neither the idle nor the playback mode, so a refused start that touched the
    // mode would show.
    call ([this] { manager->getMasterCallback().setMode (WizardAudioCallback::Monitoring); });
    call ([this] { playback->startPlayback(); });
    EXPECT_TRUE (logged ("Cannot start playback - no file loaded"));
    EXPECT_EQ (manager->getMasterCallback().getMode(), WizardAudioCallback::Monitoring) << "mode kept";
    EXPECT_EQ (listener.started, 0);

    // A stop with nothing playing still puts the master callback into Idle, even out of
    // Monitoring, but does not log that it stops a playback.
    call ([this] { playback->stopPlayback(); });
    EXPECT_EQ (manager->getMasterCallback().getMode(), WizardAudioCallback::Idle);
    EXPECT_TRUE (logged ("Switched master callback to Idle mode"));
    EXPECT_FALSE (logged ("Stopping playback"));
}

TEST_F (PlaybackManagerTest, AFilePlayedToItsEndFinishesOnce)
{
    // 24000 samples at 48000 Hz play for half a second.
    ASSERT_TRUE (load (writeWav ("short.wav", std::vector<float> (24000, 0.25f))));
    call ([this] { playback->startPlayback(); });
    EXPECT_EQ (manager->getMasterCallback().getMode(), WizardAudioCallback::Playback);
    EXPECT_EQ (listener.started, 1);
    // The counter is read on the message thread, and the wait ends with the first finish.
    ASSERT_TRUE (waitUntil ([this] { return onMessageThread ([this] { return listener.finished; }) > 0; }, 60000));
    // Delivers what is still queued, so that a second finish would be counted before the check for
    // exactly one.
    flushMessages();
    EXPECT_EQ (listener.finished, 1);
    EXPECT_EQ (countLogged ("Playback finished"), 1);
    ASSERT_FALSE (listener.progress.empty());
    EXPECT_GT (listener.progress.back(), 0.5);
    // Reaching the end does not change the mode. The caller has to stop the playback to bring the
    // master callback back to Idle.
    EXPECT_EQ (manager->getMasterCallback().getMode(), WizardAudioCallback::Playback) << "until the caller stops it";
    call ([this] { playback->stopPlayback(); });
    EXPECT_EQ (manager->getMasterCallback().getMode(), WizardAudioCallback::Idle);
}
} // namespace
} // namespace RezovErizo::Wizard
