// The test tone: the beep with its ramps, the pink noise with its fades and channel
// moves, and the noise's spectrum measured by SciPy.

#include "support/realtime_guard.h"

#include "wizard/audio/capture/test_tone_generator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace RezovErizo::Wizard;
using NoiseState = TestToneGenerator::NoiseState;

// Drives the test tone generator block by block and checks its samples, state and channel. A test
// first prepares a rate, then starts either noise with setOutputChannel or a beep with playBeep;
// rendering is what moves a beep or a fade forward. Beep and noise exclude each other, and the
// later call wins. stop fades noise out but cuts a beep, while releaseResources silences both at
// once. At 48 kHz a whole fade takes about 2400 samples, and the sample counts in the tests are
// chosen just below or above that.
float rms (const juce::AudioBuffer<float>& b, int channel) { return b.getRMSLevel (channel, 0, b.getNumSamples()); }

class TestToneGeneratorTest : public ::testing::Test
{
protected:
    /** One block of n samples into a fresh buffer of the given channels. */
    juce::AudioBuffer<float> render (int n, int channels = 2)
    {
        juce::AudioBuffer<float> block (channels, n);
        // A new AudioBuffer has undefined samples. Clearing it also sets the flag behind
        // hasBeenCleared, which stays set only while nobody asks for a write pointer.
        block.clear();
        tone.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
        return block;
    }

    /** Renders n samples in blocks of 100 and answers channel's samples. */
    std::vector<float> renderSamples (int n, int channel, int channels = 2)
    {
        std::vector<float> samples;
        // Small blocks make beeps and fades cross block borders. The last block is shortened so
        // that exactly n samples pass: 2350 means 23 blocks of 100 and one of 50.
        while ((int) samples.size() < n)
        {
            const auto block = render (std::min (100, n - (int) samples.size()), channels);
            samples.insert (samples.end(), block.getReadPointer (channel), block.getReadPointer (channel) + block.getNumSamples());
        }
        return samples;
    }

    TestToneGenerator tone;
};

TEST_F (TestToneGeneratorTest, ABeepLastsFiftyMillisecondsWithLinearRamps)
{
    struct Case
    {
        double rate;
        int length;
        int ramp;
    };
    // The length is the rate times 0.05, so 160 gives 8 and 20 gives 1. The ramp is a quarter of
    // the length rounded down, kept between 1 and 64: 8 gives 2, and 5 gives 1.
    const Case cases[] = { { 48000.0, 2400, 64 }, { 96000.0, 4800, 64 }, { 160.0, 8, 2 }, { 100.0, 5, 1 }, { 20.0, 1, 1 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        tone.prepareToPlay (512, c.rate);
        tone.setLevel (0.5f);
        tone.playBeep (1);
        EXPECT_TRUE (tone.isBeepArmed());

        // The 300 samples past the end must be silent, and rendering them lets the beep disarm
        // itself before the next case reuses the tone.
        const auto samples = renderSamples (c.length + 300, 1);
        for (int e = 0; e < c.length + 300; ++e)
        {
            const int remaining = c.length - e;
            // With a ramp of 64 the gain starts at 1/64, reaches 1 at e = 63, and falls again once
            // 64 or fewer samples remain, so the last sample has 1/64 and not zero.
            const float g = e < c.ramp ? (float) (e + 1) / c.ramp : c.ramp < remaining ? 1.0f : (float) remaining / c.ramp;
            // The phase starts at zero with the beep, and the 0.5 is the level set above.
            const double expected = e < c.length ? std::sin (2.0 * M_PI * 2000.0 * e / c.rate) * g * 0.5 : 0.0;
            ASSERT_NEAR (samples[(size_t) e], expected, 1e-5) << e;
        }
        EXPECT_FALSE (tone.isBeepArmed());
        EXPECT_EQ (tone.getOutputChannel(), -1);
    }
}

TEST_F (TestToneGeneratorTest, ABeepWithoutARateOrAChannelEndsSilentlyAtItsFirstBlock)
{
    struct Case
    {
        const char* what;
        double rate;
        int channel;
    };
    const Case cases[] = { { "before prepareToPlay", 0.0, 0 }, { "channel beyond the block", 48000.0, 2 }, { "channel -1", 48000.0, -1 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TestToneGenerator fresh;
        // A rate of 0 in the table means that prepareToPlay is left out.
        if (c.rate > 0.0)
            fresh.prepareToPlay (512, c.rate);
        fresh.playBeep (c.channel);
        EXPECT_TRUE (fresh.isBeepArmed());
        EXPECT_EQ (fresh.getOutputChannel(), c.channel);

        // Left uncleared on purpose of the check below: the flag can then only come from the
        // generator clearing the block itself.
        juce::AudioBuffer<float> block (2, 512);
        fresh.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
        EXPECT_TRUE (block.hasBeenCleared());
        EXPECT_FALSE (fresh.isBeepArmed());
        EXPECT_EQ (fresh.getOutputChannel(), -1);
    }
}

TEST_F (TestToneGeneratorTest, NoiseFadesInPlaysAndFadesOutOnItsChannel)
{
    tone.prepareToPlay (512, 48000.0);
    tone.setOutputChannel (1);
    EXPECT_EQ (tone.getNoiseState(), NoiseState::FadingIn);

    const auto fadeIn = renderSamples (2400, 1);
    // 2400 samples is the very end of the fade, so either FadingIn or On is accepted here; the
    // next block settles it.
    EXPECT_NE (tone.getNoiseState(), NoiseState::Off);
    const auto steady = render (4800);
    EXPECT_EQ (tone.getNoiseState(), NoiseState::On);
    EXPECT_EQ (rms (steady, 0), 0.0f);
    EXPECT_GT (rms (steady, 1), 0.05f);

    // The first millisecond of the fade-in is far quieter than the steady noise.
    float firstPeak = 0.0f;
    // 48 samples are one millisecond of a fade of about 50.
    for (int i = 0; i < 48; ++i)
        firstPeak = std::max (firstPeak, std::abs (fadeIn[(size_t) i]));
    EXPECT_LT (firstPeak, 0.1f * steady.getMagnitude (1, 0, 4800));

    tone.stop();
    EXPECT_EQ (tone.getNoiseState(), NoiseState::FadingOut);
    // 2300 samples stay just short of the fade's end, and the 200 after them go past it.
    renderSamples (2300, 1);
    EXPECT_EQ (tone.getNoiseState(), NoiseState::FadingOut);
    renderSamples (200, 1);
    EXPECT_EQ (tone.getNoiseState(), NoiseState::Off);
    EXPECT_EQ (tone.getOutputChannel(), -1);
    EXPECT_TRUE (render (512).hasBeenCleared());
}

TEST_F (TestToneGeneratorTest, MovingTheNoiseDuringAFadeOut)
{
    struct Case
    {
        const char* what;
        int newChannel;
        NoiseState stateAfterMove;
        int samplesToFullLevel; // at most; 0: full level at once
    };
    const Case cases[] = {
        { "to another channel: full level there", 0, NoiseState::On, 0 },
        { "to the same channel: fades in again from the current gain", 1, NoiseState::FadingIn, 1300 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The cases share one tone, so the noise left running by the previous case has to be
        // dropped for this one to start from Off.
        tone.releaseResources();
        tone.prepareToPlay (512, 48000.0);
        tone.setOutputChannel (1);
        // 3000 samples exceed the fade-in, so the fade-out below starts from full gain and 1200
        // samples leave about half of it.
        renderSamples (3000, 1);
        ASSERT_EQ (tone.getNoiseState(), NoiseState::On);
        tone.stop();
        renderSamples (1200, 1); // half way down
        ASSERT_EQ (tone.getNoiseState(), NoiseState::FadingOut);

        tone.setOutputChannel (c.newChannel);
        EXPECT_EQ (tone.getNoiseState(), c.stateAfterMove);
        EXPECT_EQ (tone.getOutputChannel(), c.newChannel);
        if (c.samplesToFullLevel > 0)
        {
            // From half gain about 1200 samples remain, so 1100 are too few and 1300 enough. A
            // fade restarted from silence would need 2400 and fail the check for On.
            renderSamples (1100, c.newChannel);
            EXPECT_EQ (tone.getNoiseState(), NoiseState::FadingIn); // not yet: it started half way up
            renderSamples (c.samplesToFullLevel - 1100, c.newChannel);
        }
        EXPECT_EQ (tone.getNoiseState(), NoiseState::On);
        const auto block = render (2048);
        EXPECT_GT (rms (block, c.newChannel), 0.05f);
        // The block has two channels, so 1 - newChannel is the other one, which must not carry any
        // rest of the fade-out.
        EXPECT_EQ (rms (block, 1 - c.newChannel), 0.0f);
    }
}

TEST_F (TestToneGeneratorTest, ChannelMovesByState)
{
    tone.prepareToPlay (512, 48000.0);

    // Off: starts fading in from silence. FadingIn or On on the same channel: unchanged.
    tone.setOutputChannel (0);
    EXPECT_EQ (tone.getNoiseState(), NoiseState::FadingIn);
    tone.setOutputChannel (0);
    EXPECT_EQ (tone.getNoiseState(), NoiseState::FadingIn);
    // FadingIn to another channel keeps fading in there.
    renderSamples (1000, 0);
    tone.setOutputChannel (1);
    EXPECT_EQ (tone.getNoiseState(), NoiseState::FadingIn);
    EXPECT_EQ (tone.getOutputChannel(), 1);
    // 1000 samples before the move and 1500 after it exceed one fade together but not apart, so On
    // proves that the move kept the fade's progress.
    renderSamples (1500, 1);
    EXPECT_EQ (tone.getNoiseState(), NoiseState::On);
    // On to another channel: moves at full level.
    tone.setOutputChannel (0);
    EXPECT_EQ (tone.getNoiseState(), NoiseState::On);
    EXPECT_EQ (tone.getOutputChannel(), 0);

    // A finished fade-out starts again from silence: a whole fade-in.
    tone.stop();
    renderSamples (2500, 0);
    ASSERT_EQ (tone.getNoiseState(), NoiseState::Off);
    tone.setOutputChannel (1);
    // Still fading in after 2350 samples shows that the fade began at zero and kept no gain from
    // the earlier noise.
    renderSamples (2350, 1);
    EXPECT_EQ (tone.getNoiseState(), NoiseState::FadingIn);

    // A channel the block lacks: nothing is written and the fade waits.
    renderSamples (500, 0, 1);
    // 2350 and 500 samples would have finished the fade, had the blocks without channel 1 counted.
    EXPECT_EQ (tone.getNoiseState(), NoiseState::FadingIn);
}

TEST_F (TestToneGeneratorTest, NoiseBeforeAPositiveRateStaysSilent)
{
    for (const double rate : { -1.0, 0.0 })
    {
        TestToneGenerator fresh;
        fresh.prepareToPlay (512, rate);
        fresh.setOutputChannel (0);
        // 96000 samples would finish any 50 ms fade at an ordinary rate; without a positive rate
        // the state stays at FadingIn and the output at zero.
        for (int b = 0; b < 20; ++b)
        {
            juce::AudioBuffer<float> block (1, 4800);
            block.clear();
            fresh.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
            ASSERT_EQ (block.getMagnitude (0, 0, 4800), 0.0f) << rate;
        }
        EXPECT_EQ (fresh.getNoiseState(), NoiseState::FadingIn);
    }
}

TEST_F (TestToneGeneratorTest, BeepsNoiseAndStopsInterrupt)
{
    tone.prepareToPlay (512, 48000.0);

    // A beep silences the noise at once.
    tone.setOutputChannel (0);
    renderSamples (3000, 0);
    tone.playBeep (1);
    EXPECT_EQ (tone.getNoiseState(), NoiseState::Off);
    // 2400 samples are the whole beep at 48 kHz, so the next block must already be untouched.
    auto block = render (2400);
    EXPECT_EQ (rms (block, 0), 0.0f);
    // A full-scale sine has an RMS of about 0.71, which leaves room for the ramps above the bound
    // of 0.5.
    EXPECT_GT (rms (block, 1), 0.5f);
    EXPECT_TRUE (render (512).hasBeenCleared());

    // stop ends a beep at once.
    tone.playBeep (0);
    // Only 100 of the beep's 2400 samples have played, so the silence after stop is not its
    // natural end.
    render (100);
    tone.stop();
    EXPECT_FALSE (tone.isBeepArmed());
    EXPECT_EQ (tone.getOutputChannel(), -1);
    EXPECT_TRUE (render (512).hasBeenCleared());

    // setOutputChannel ends a beep and starts the noise there.
    tone.playBeep (0);
    tone.setOutputChannel (1);
    EXPECT_FALSE (tone.isBeepArmed());
    EXPECT_EQ (tone.getNoiseState(), NoiseState::FadingIn);
    block = render (4800);
    EXPECT_EQ (rms (block, 0), 0.0f);
    EXPECT_GT (rms (block, 1), 0.0f);

    // releaseResources silences everything and forgets the channel.
    tone.releaseResources();
    // Off at once, where stop would have left the noise in FadingOut.
    EXPECT_EQ (tone.getNoiseState(), NoiseState::Off);
    EXPECT_EQ (tone.getOutputChannel(), -1);
    EXPECT_TRUE (render (512).hasBeenCleared());
}

TEST_F (TestToneGeneratorTest, LevelIsClampedToTheUnitRange)
{
    struct Case
    {
        float set;
        float expected;
    };
    for (const auto c : { Case { 2.0f, 1.0f }, Case { -1.0f, 0.0f }, Case { 0.25f, 0.25f }, Case { 1.0f, 1.0f } })
    {
        tone.setLevel (c.set);
        EXPECT_EQ (tone.getLevel(), c.expected) << c.set;
    }

    tone.prepareToPlay (512, 48000.0);
    tone.setLevel (0.0f);
    tone.playBeep (0);
    // The beep still runs its course at level 0, but each of its samples is multiplied to exactly
    // zero.
    EXPECT_EQ (render (2400).getMagnitude (0, 0, 2400), 0.0f);
}

TEST_F (TestToneGeneratorTest, TheAudioBlockTakesOnlyTheGeneratorsLock)
{
    tone.prepareToPlay (512, 48000.0);
    // Allocated outside the counted call, so that only the generator's own work is measured.
    juce::AudioBuffer<float> block (2, 512);
    const auto renderCounted = [&] {
        return RezovErizo::Testing::countRealtimeViolations ([&] { tone.getNextAudioBlock (juce::AudioSourceChannelInfo (block)); });
    };

    tone.playBeep (0);
    const auto beep = renderCounted();
    // Ends the armed beep and starts noise, so the next count covers the noise path. The setters
    // run outside the counted call, and their own locking does not show up.
    tone.setOutputChannel (1);
    const auto noise = renderCounted();
    tone.releaseResources();
    const auto idle = renderCounted();
    for (const auto& counts : { beep, noise, idle })
    {
        EXPECT_EQ (counts.allocations, 0);
        EXPECT_EQ (counts.frees, 0);
        // Exactly one, also when idle: the state is read under the lock even if there is nothing
        // to play.
        EXPECT_EQ (counts.locks, 1);
    }
}

TEST_F (TestToneGeneratorTest, PinkNoiseFallsTenDecibelsPerDecade)
{
    constexpr double rate = 48000.0;
    tone.prepareToPlay (512, rate);
    tone.setOutputChannel (0);
    renderSamples (4800, 0); // past the fade-in

    std::vector<float> noise;
    // 2^20 samples are 256 blocks of 4096, about 22 seconds at 48 kHz, which steadies the measured
    // spectrum.
    while (noise.size() < (1u << 20))
    {
        const auto block = render (4096, 1);
        noise.insert (noise.end(), block.getReadPointer (0), block.getReadPointer (0) + 4096);
    }
    // Holds bare 32-bit floats without a header, so the script needs the rate as an argument. The
    // file is deleted when this object goes out of scope.
    const juce::TemporaryFile samples (".f32");
    ASSERT_TRUE (samples.getFile().replaceWithData (noise.data(), noise.size() * sizeof (float)));

    juce::ChildProcess python;
    ASSERT_TRUE (python.start (juce::StringArray { "/usr/bin/python3", REZOVERIZO_TEST_SUPPORT_DIR "/spectral_slope.py",
                                                   samples.getFile().getFullPathName(), juce::String (rate) }));
    // Read before waiting: a child that fills its output pipe would block, and the wait below has
    // no time limit.
    const auto output = python.readAllProcessOutput();
    ASSERT_TRUE (python.waitForProcessToFinish (-1));
    ASSERT_EQ (python.getExitCode(), 0u) << output;
    // Pink noise has power proportional to 1/f, which is 10 dB less per decade. Text that is no
    // number reads as 0 and fails here too.
    EXPECT_NEAR (output.trim().getDoubleValue(), -10.0, 1.0) << output;
}
} // namespace
