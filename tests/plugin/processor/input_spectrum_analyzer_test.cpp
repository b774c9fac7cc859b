// The live spectrum's analyser with its worker running: what the audio thread's pushes
// write into the ring (the newest samples, the page's channel limit, wrapping, nothing
// allocated or locked), the frames and configurations the worker publishes, a source
// switch while it runs, and a stop while the worker cannot finish its pass.

#include "plugin/processor/input_spectrum_analyzer.h"

#include "support/noise.h"
#include "support/realtime_guard.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace
{
using RezovErizo::InputSpectrumAnalyzer;
using RezovErizo::Testing::waitUntil;

constexpr int kRing = InputSpectrumAnalyzer::kRingSamples;
constexpr int kSmallFft = 16384; // at 48 kHz
constexpr int kBins = 225;       // at 48 kHz

juce::AudioBuffer<float> noiseBlock (int channels, int samples, std::uint32_t seed)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
    {
        const auto noise = RezovErizo::Testing::noise ((size_t) samples, seed + (std::uint32_t) c, 0.5f);
        buffer.copyFrom (c, 0, noise.data(), samples);
    }
    return buffer;
}

class SpectrumAnalyzer : public ::testing::Test
{
protected:
    void SetUp() override { analyser.setInputFormat (16, 48000.0f); }

    void start()
    {
        analyser.editorAttached.store (true);
        analyser.pageRequested.store (true);
        analyser.updateRunState();
    }

    /** The editor closes: both flags clear. */
    void stop()
    {
        analyser.editorAttached.store (false);
        analyser.pageRequested.store (false);
        analyser.updateRunState();
    }

    /** The page shows this many channels, as the editor's timer sets it. */
    void limitChannels (int limit)
    {
        if (analyser.channelLimit.exchange (limit) != limit)
            analyser.configCounter.fetch_add (1);
        analyser.notify();
    }

    /** Waits until the worker published the configuration of the current counter. */
    bool configured()
    {
        analyser.notify();
        return waitUntil ([this] { return analyser.publishedConfigEpoch.load() == analyser.configCounter.load(); });
    }

    /** Pushes a block, again now and then as a stream would, until a frame comes: a
        worker that just started counts only what arrives after it. */
    bool frameAfter (int source, const juce::AudioBuffer<float>& block)
    {
        const auto before = analyser.frameSequence.load();
        for (int pushes = 0; pushes < 20; ++pushes)
        {
            analyser.pushSamples (source, block, block.getNumSamples());
            const bool made = waitUntil ([&] {
                analyser.notify();
                return analyser.frameSequence.load() != before;
            }, 1000);
            if (made)
                return true;
        }
        return false;
    }

    InputSpectrumAnalyzer::Frame frame()
    {
        InputSpectrumAnalyzer::Frame copy;
        waitUntil ([this] { return analyser.tryLockFrame(); });
        copy = analyser.publishedFrame;
        analyser.unlockFrame();
        return copy;
    }

    InputSpectrumAnalyzer analyser;
};

TEST_F (SpectrumAnalyzer, PushesWriteTheNewestSamplesOfTheShownChannelsAroundTheRing)
{
    const auto ones = [] (int channels, int samples) {
        juce::AudioBuffer<float> block (channels, samples);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill (block.getWritePointer (c), 0.5f, samples);
        return block;
    };
    EXPECT_EQ (analyser.pushSamples (0, ones (16, 100), 100), 0) << "nothing before the first start";

    start();
    analyser.silenceHint.store (true); // the worker leaves the ring alone
    EXPECT_EQ (analyser.pushSamples (1, ones (16, 100), 100), 0) << "the output is not the selected source";
    EXPECT_EQ (analyser.pushSamples (0, ones (16, 100), 0), 0);
    ASSERT_EQ (analyser.pushSamples (0, ones (16, 1000), 1000), 1000);

    // A 40000-sample block of two channels while the page shows three: the last 32768
    // samples go to channels 0 and 1, zeros to channel 2, nothing to the others.
    analyser.channelLimit.store (3);
    const auto block = noiseBlock (2, 40000, 7);
    ASSERT_EQ (analyser.pushSamples (0, block, 40000), 32768);
    EXPECT_EQ (analyser.lastPushSize.load(), 32768);
    EXPECT_EQ (analyser.writePosition.load(), 33768u);
    for (int c = 0; c < 2; ++c)
        for (int i : { 0, 1, 20000, 32767 })
            ASSERT_EQ (analyser.ringChannel (c)[1000 + i], block.getSample (c, 40000 - 32768 + i)) << c << " " << i;
    EXPECT_EQ (analyser.ringChannel (2)[1000], 0.0f);
    EXPECT_EQ (analyser.ringChannel (2)[0], 0.5f) << "before this push";

    // The next push runs past the ring's end and wraps to its start.
    const auto next = noiseBlock (2, 32768, 11);
    ASSERT_EQ (analyser.pushSamples (0, next, 32768), 32768);
    const int wrapped = kRing - 33768;
    EXPECT_EQ (analyser.ringChannel (0)[kRing - 1], next.getSample (0, wrapped - 1));
    EXPECT_EQ (analyser.ringChannel (0)[0], next.getSample (0, wrapped));
    EXPECT_EQ (analyser.ringChannel (1)[999], next.getSample (1, 32767));
    EXPECT_EQ (analyser.ringChannel (2)[0], 0.0f);
    EXPECT_EQ (analyser.ringChannel (3)[0], 0.5f) << "beyond the page's channels";
    EXPECT_EQ (analyser.writePosition.load(), 66536u);
}

TEST_F (SpectrumAnalyzer, PushesAllocateNothingAndLockNothing)
{
    start();
    const auto block = noiseBlock (16, 40000, 3);
    const auto counts = RezovErizo::Testing::countRealtimeViolations ([&] {
        for (const int samples : { 64, 512, 40000, 40000, 7 })
            analyser.pushSamples (0, block, samples);
        analyser.pushSamples (1, block, 512);
    });
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
}

TEST_F (SpectrumAnalyzer, FramesHoldTheShownChannelsTimesTheBins)
{
    start();
    const auto layout = RezovErizo::SpectrumBinLayout::forRate (48000.0);
    const struct
    {
        int limit;
        int channels;
    } cases[] = { { 3, 3 }, { 0, 16 }, { 16, 16 }, { 40, 16 }, { 1, 1 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.limit);
        limitChannels (c.limit);
        ASSERT_TRUE (configured());
        ASSERT_TRUE (waitUntil ([this] { return analyser.tryLockFrame(); }));
        const auto config = analyser.publishedConfig;
        analyser.unlockFrame();
        EXPECT_EQ (config.channels, c.channels);
        EXPECT_EQ (config.fftSize, kSmallFft);
        EXPECT_EQ (config.sampleRate, 48000.0);
        EXPECT_EQ (config.source, 0);
        EXPECT_EQ ((int) config.frequencies.size(), kBins);

        // Channel 0 a full-scale sine on FFT index 1000 (2929.7 Hz), channel 1 noise, the
        // others silent.
        juce::AudioBuffer<float> block (2, kSmallFft);
        for (int i = 0; i < kSmallFft; ++i)
            block.setSample (0, i, (float) std::sin (2.0 * M_PI * 1000.0 * i / kSmallFft));
        const auto noise = RezovErizo::Testing::noise (kSmallFft, 5, 0.5f);
        block.copyFrom (1, 0, noise.data(), kSmallFft);
        ASSERT_TRUE (frameAfter (0, block));

        const auto f = frame();
        EXPECT_EQ (f.counter, analyser.configCounter.load());
        EXPECT_EQ (f.channels, c.channels);
        EXPECT_EQ (f.bins, kBins);
        const auto& bins = layout.bins;
        const auto sineBin = std::find_if (bins.begin(), bins.end(), [] (const auto& bin) { return bin.end > 1000; }) - bins.begin();
        EXPECT_EQ (f.bytes[(size_t) sineBin], 180);
        if (c.channels > 1)
            EXPECT_GT (f.bytes[(size_t) kBins + 100], 60) << "noise in channel 1";
        for (int ch = 2; ch < c.channels; ++ch)
            EXPECT_EQ (f.bytes[(size_t) (ch * kBins + 100)], 0) << "silent channel " << ch;
    }
}

TEST_F (SpectrumAnalyzer, ASourceSwitchStartsANewEpochWhoseFramesNeedTheNewSource)
{
    start();
    ASSERT_TRUE (configured());
    ASSERT_TRUE (frameAfter (0, noiseBlock (2, kSmallFft, 1)));
    const auto inputEpoch = frame().counter;

    ASSERT_TRUE (analyser.setSourceIsOutput (true));
    EXPECT_EQ (analyser.pushSamples (0, noiseBlock (2, 512, 2), 512), 0) << "input blocks stop at once";
    ASSERT_TRUE (configured());
    const auto outputEpoch = analyser.publishedConfigEpoch.load();
    EXPECT_NE (outputEpoch, inputEpoch);
    ASSERT_TRUE (waitUntil ([this] { return analyser.tryLockFrame(); }));
    EXPECT_EQ (analyser.publishedConfig.source, 1);
    analyser.unlockFrame();

    // One sample short of N of the output: no frame, however often the worker wakes.
    const auto before = analyser.frameSequence.load();
    analyser.pushSamples (1, noiseBlock (2, kSmallFft - 1, 3), kSmallFft - 1);
    for (int i = 0; i < 5; ++i)
    {
        analyser.notify();
        juce::Thread::sleep (20);
    }
    EXPECT_EQ (analyser.frameSequence.load(), before);

    ASSERT_TRUE (frameAfter (1, noiseBlock (2, 1, 4)));
    EXPECT_EQ (frame().counter, outputEpoch);
}

TEST_F (SpectrumAnalyzer, DigitalSilenceGivesFramesOfZeros)
{
    start();
    ASSERT_TRUE (configured());
    juce::AudioBuffer<float> silence (16, kSmallFft);
    silence.clear();
    ASSERT_TRUE (frameAfter (0, silence));
    const auto f = frame();
    ASSERT_EQ (f.channels * f.bins, 16 * kBins);
    EXPECT_EQ (std::count (f.bytes.begin(), f.bytes.begin() + f.channels * f.bins, 0), 16 * kBins);
}

TEST_F (SpectrumAnalyzer, NoFramesWithoutASampleRate)
{
    analyser.setInputFormat (2, 0.0f);
    start();
    const auto before = analyser.frameSequence.load();
    analyser.pushSamples (0, noiseBlock (2, kSmallFft, 9), kSmallFft);
    for (int i = 0; i < 5; ++i)
    {
        analyser.notify();
        juce::Thread::sleep (20);
    }
    EXPECT_EQ (analyser.publishedConfigEpoch.load(), 0u);
    EXPECT_EQ (analyser.frameSequence.load(), before);

    analyser.setInputFormat (2, 44100.0f);
    ASSERT_TRUE (configured());
    ASSERT_TRUE (frameAfter (0, noiseBlock (2, kSmallFft, 10)));
}

TEST_F (SpectrumAnalyzer, AStopReturnsWhileThePassCannotFinishAndTheTimerRestartsTheWorker)
{
    // While the test holds the frame lock, a worker that reached its publication cannot
    // end its pass. Each try gives the worker a little longer to get there.
    bool caughtMidPass = false;
    for (int attempt = 1; attempt <= 20 && ! caughtMidPass; ++attempt)
    {
        start();
        // A new configuration (either limit shows all 16 channels) comes from the
        // worker's loop, so the samples pushed next count for its next frame.
        limitChannels (attempt % 2 == 1 ? 16 : 0);
        ASSERT_TRUE (configured());
        ASSERT_TRUE (waitUntil ([this] { return analyser.tryLockFrame(); }));
        analyser.pushSamples (0, noiseBlock (2, kSmallFft, (std::uint32_t) attempt), kSmallFft);
        analyser.notify();
        juce::Thread::sleep (20 * attempt);

        const auto began = std::chrono::steady_clock::now();
        stop();
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_FALSE (analyser.isEnabled());
        // The stop waits 250 ms at most; the margin is the loaded machine's.
        EXPECT_LT (took, std::chrono::seconds (5));
        caughtMidPass = analyser.isThreadRunning();

        if (caughtMidPass)
        {
            // The page asks again while the old pass still runs: no second worker yet.
            start();
            EXPECT_TRUE (analyser.isEnabled());
            EXPECT_TRUE (analyser.isThreadRunning());
        }
        analyser.unlockFrame();
        ASSERT_TRUE (waitUntil ([this] { return ! analyser.isThreadRunning(); })) << "the asked worker ends after its pass";
    }
    ASSERT_TRUE (caughtMidPass);

    // The editor's timer starts the missing worker, and frames come again.
    analyser.startWorkerIfMissing();
    EXPECT_TRUE (analyser.isThreadRunning());
    ASSERT_TRUE (frameAfter (0, noiseBlock (2, kSmallFft, 99)));
}
} // namespace
