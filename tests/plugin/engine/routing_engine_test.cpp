// The routing engine's block run: routes and input stages, chunking of oversized blocks,
// silence gating, the bypass path with its cross-fade, gains, delays and polarity, the
// batched convolver's feeds and misses, and what a swap of states looks like per block.

#include "routing_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using State = RoutingEngineThreadSafe::ProcessingState;

// Drives the engine with ones, sines and single impulses and compares its output with values
// worked out from gains, delays and fade angles. A test builds a config, publishes it as the live
// state, then calls process itself or lets runEngine cut a signal into host blocks. The callback
// given to runEngine gets a block's first sample before that block is processed, so a request made
// there takes effect from that very sample. Delay lines, input gates and fades carry over from
// block to block, so later expectations depend on all blocks before them.
constexpr double kRate = 48000.0;

/** Counts its process calls and passes the signal through. */
class CountingStage final : public AudioProcessorBase
{
public:
    explicit CountingStage (int& counter) : calls (counter) {}
    void process (float*, int) noexcept override { ++calls; }
    void reset() override {}
    juce::String getDescription() const override { return "counting"; }
    juce::String getType() const override { return "counting"; }

private:
    // The counter belongs to the test, so process may run only while that variable is alive.
    int& calls;
};

/** Multiplies every input by a factor. */
class ScalingPostProcessor final : public IProcessedInputPostProcessor
{
public:
    explicit ScalingPostProcessor (float f) : factor (f) {}
    // Scales only the first numSamples of each channel, since a chunk may be shorter than the
    // buffer that holds it.
    void process (juce::AudioBuffer<float>& buffer, int numSamples) override
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.applyGain (c, 0, numSamples, factor);
    }

private:
    float factor;
};

// GoogleTest builds a new fixture for each test, so no state, fade position or miss counter leaks
// from one test into the next.
class RoutingEngineTest : public ::testing::Test
{
protected:
    RoutingEngineTest() { timer.install (engine); }

    // Needs a published state, as the pointer is not checked for null. Fetch it again after each
    // publish rather than keep the reference, because the state it names is then replaced.
    State& live() { return *engine.liveState.load(); }

    ManualReclaimTimer timer;
    RoutingEngineThreadSafe engine;
};

using RoutingEngineBlockRun = RoutingEngineTest;

TEST_F (RoutingEngineBlockRun, PassesTheBlockThroughUntouchedWithoutAReadyState)
{
    juce::AudioBuffer<float> buffer (2, 64);
    for (int i = 0; i < 64; ++i)
        buffer.setSample (1, i, float (i));
    engine.process (buffer, false, {});
    EXPECT_EQ (buffer.getSample (1, 63), 63.0f);
    // Even the early return without a state advances the epoch by one and leaves no call marked as
    // active.
    EXPECT_EQ (engine.processEpoch->load(), 1u);
    EXPECT_EQ (engine.activeProcessCalls->load(), 0);
}

TEST_F (RoutingEngineBlockRun, SilencesTheBlockWhenTheStateHasNoBlockSize)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (0.5f) });
    ASSERT_TRUE (buildAndPublish (engine, config, 0, kRate));
    juce::AudioBuffer<float> buffer (2, 32);
    // A single non-zero sample is enough: if the block were passed through, as it is without a
    // state, the magnitude would be 1 and not 0.
    buffer.setSample (0, 5, 1.0f);
    engine.process (buffer, false, {});
    EXPECT_EQ (buffer.getMagnitude (0, 32), 0.0f);
}

TEST_F (RoutingEngineBlockRun, SumsRoutesIntoTheirOutputsAfterTheInputStages)
{
    auto config = configAt48k();
    // This stage sits on the input, so both routes leaving input 0 carry the factor 0.5: output 0
    // gets 0.5 * 2.0 and output 1 gets the halved signal three samples late.
    config.inputs[0].inputProcessors = { gainStep (0.5f) };
    addRoute (config, 0, 0, { gainStep (2.0f) });
    addRoute (config, 0, 1, { delaySamplesStep (3.0f) });
    addRoute (config, 1, 1, { gainStep (0.25f) });
    ASSERT_TRUE (buildAndPublish (engine, config, 64, kRate));

    Signals in = silence (4, 256);
    in[0] = sine (256, 440.0, kRate);
    in[1] = sine (256, 1000.0, kRate);
    in[2] = sine (256, 50.0, kRate);
    in[3] = sine (256, 70.0, kRate);
    const auto out = runEngine (engine, in, 64);

    for (std::size_t i = 0; i < 256; ++i)
    {
        EXPECT_FLOAT_EQ (out[0][i], in[0][i] * 0.5f * 2.0f);
        // The delay starts empty, so the first three samples are zero. Later the line reaches
        // across blocks: sample 64, the first of the second block, takes sample 61 of the first.
        const float delayed = i >= 3 ? in[0][i - 3] * 0.5f : 0.0f;
        EXPECT_NEAR (out[1][i], delayed + in[1][i] * 0.25f, 1e-6f);
        EXPECT_EQ (out[2][i], in[2][i]) << "a host channel beyond the calibration's outputs keeps its input";
        EXPECT_EQ (out[3][i], in[3][i]);
    }
}

TEST_F (RoutingEngineBlockRun, AnOutputAmongTheCalibrationsWithoutRoutesIsSilent)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (1.0f) });
    // The highest routed output sets the calibration's range, here 0 to 2. Output 1 falls inside
    // it without a route, and host channel 3 falls outside.
    addRoute (config, 0, 2, { gainStep (1.0f) });
    ASSERT_TRUE (buildAndPublish (engine, config, 64, kRate));

    Signals in = silence (4, 128);
    for (auto& channel : in)
        channel = sine (128, 440.0, kRate);
    const auto out = runEngine (engine, in, 64);
    for (std::size_t i = 0; i < 128; ++i)
    {
        EXPECT_EQ (out[1][i], 0.0f) << "output 2 lies below the calibration's last output and has no route";
        EXPECT_EQ (out[3][i], in[3][i]) << "output 4 lies beyond it";
    }
}

TEST_F (RoutingEngineBlockRun, RunsTheInputPostProcessorAfterTheInputStages)
{
    auto config = configAt48k();
    config.inputs[0].inputProcessors = { gainStep (0.5f) };
    // A route with no stages carries its input unchanged, so the output shows just what the input
    // stage and the post-processor did: 0.5 * 3 = 1.5.
    addRoute (config, 0, 0, {});
    ASSERT_TRUE (buildAndPublish (engine, config, 32, kRate));
    ScalingPostProcessor tripled (3.0f);
    engine.inputPostProcessor = &tripled;

    Signals in = silence (1, 64);
    in[0] = sine (64, 300.0, kRate);
    const auto out = runEngine (engine, in, 32);
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_FLOAT_EQ (out[0][i], in[0][i] * 1.5f);
    // The engine holds a plain pointer to a local object and, as a fixture member, outlives it, so
    // the pointer is cleared before the test body ends.
    engine.inputPostProcessor = nullptr;
}

struct ChunkingCase
{
    bool batched;
};

class RoutingEngineChunking : public RoutingEngineTest, public ::testing::WithParamInterface<ChunkingCase>
{
};

TEST_P (RoutingEngineChunking, AnOversizedHostBlockGivesTheOutputOfPreparedSizeBlocks)
{
    constexpr int prepared = 64;
    auto config = configAt48k();
    // 700 samples span almost eleven prepared blocks, so the convolution has to carry its tail
    // correctly over many chunk borders.
    std::vector<float> ir (700);
    for (std::size_t i = 0; i < ir.size(); ++i)
        ir[i] = std::exp (-float (i) / 90.0f) * (i % 3 == 0 ? 0.5f : -0.25f);
    config.inputs[0].inputProcessors = { step (ProcessorSpec::biquadType, std::vector<float> { 0.5f, 0.2f, 0.1f, -0.3f, 0.05f }) };
    addRoute (config, 0, 0, { irStep (ir), gainStep (0.8f) });
    addRoute (config, 0, 1, { delaySamplesStep (17.0f), irStep (ir) });
    addRoute (config, 1, 1, { gainStep (0.5f) });

    const auto run = [&] (int hostBlock) {
        // Each run gets its own engine, so no filter memory, convolution tail or gate from the
        // reference run reaches the chunked one.
        RoutingEngineThreadSafe fresh;
        ManualReclaimTimer freshTimer;
        freshTimer.install (fresh);
        fresh.batchedEngineRequested = GetParam().batched;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
        // returns the signals.
        EXPECT_TRUE (buildAndPublish (fresh, config, prepared, kRate));
        // The length is five host blocks of 193, or 965 samples. The single-sample chunk that ends
        // each host block shifts the later chunk starts, to 193 and 257 instead of 192 and 256, so
        // the two runs cut the signal at different places.
        Signals in = silence (2, std::size_t (3 * prepared + 1) * 5);
        in[0] = sine (in[0].size(), 997.0, kRate);
        in[1] = sine (in[1].size(), 211.0, kRate);
        return runEngine (fresh, in, hostBlock);
    };
    const auto reference = run (prepared);
    const auto chunked = run (3 * prepared + 1);
    ASSERT_EQ (reference.size(), chunked.size());
    for (std::size_t c = 0; c < reference.size(); ++c)
        for (std::size_t i = 0; i < reference[c].size(); ++i)
            ASSERT_NEAR (chunked[c][i], reference[c][i], 1e-5f) << "channel " << c << " sample " << i;
}

TEST_F (RoutingEngineBlockRun, CutsAHostBlockOfThreePreparedBlocksAndOneSampleIntoFourChunks)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (0.5f) });
    ASSERT_TRUE (buildAndPublish (engine, config, 64, kRate));
    juce::AudioBuffer<float> buffer (2, 3 * 64 + 1);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (0, i, 1.0f);
    engine.process (buffer, false, {});
    // 193 samples give chunks of 64, 64, 64 and 1. The chunk length keeps the value of the last
    // chunk, and sample 192 is that chunk's only sample, so its 0.5 shows that the remainder is
    // processed too.
    EXPECT_EQ (live().processedChunks, 4);
    EXPECT_EQ (live().currentChunkLength.load(), 1u);
    EXPECT_FLOAT_EQ (buffer.getSample (0, 3 * 64), 0.5f);
}

INSTANTIATE_TEST_SUITE_P (RoutesInChainsAndInTheBatchedConvolver, RoutingEngineChunking,
                          ::testing::Values (ChunkingCase { false }, ChunkingCase { true }),
                          [] (const auto& info) { return info.param.batched ? std::string ("Batched") : std::string ("Chains"); });

TEST_F (RoutingEngineBlockRun, ASilentInputRingsOutItsTailThenCostsNothingUntilASampleRearmsIt)
{
    constexpr int block = 128;
    auto config = configAt48k();
    addRoute (config, 0, 0, { delaySamplesStep (1000.0f) });
    ASSERT_TRUE (buildAndPublish (engine, config, block, kRate));
    int calls = 0;
    // Added straight to the live chain after publishing, which works here because no process call
    // runs at the same time. The stage passes the signal through, so it only counts how often the
    // route runs.
    live().routeChains[0].processors.push_back (std::make_unique<CountingStage> (calls));
    const auto tail = live().inputGates[0].tailSamples;
    // 1000 / 128 is 7.8, rounded up to 8 blocks, plus one more: 9 * 128 = 1152 samples of tail.
    EXPECT_EQ (tail, block * (int (std::ceil (1000.0 / block)) + 1));

    Signals in = silence (1, block * 40);
    in[0][0] = 1.0f;
    in[0][std::size_t (block * 30 + 5)] = 0.5f;
    std::vector<int> callsAtBlock;
    const auto out = runEngine (engine, in, block, [&] (std::size_t) { callsAtBlock.push_back (calls); });

    EXPECT_EQ (out[0][1000], 1.0f) << "the delayed impulse is still within the tail";
    EXPECT_EQ (out[0][std::size_t (block * 30 + 5 + 1000)], 0.5f) << "one sample re-arms the input in its own block";
    // Blocks 0..9 (the impulse block and 1152 samples after it) run; then the input is gated.
    const int blocksRun = int ((tail + block - 1) / block) + 1;
    // The callback runs before its block, so entry n holds the calls made in blocks 0 to n - 1.
    // With a tail of 1152 samples blocksRun is 9 + 1 = 10: entry 10 must be 10, and entry 29 must
    // still be 10.
    EXPECT_EQ (callsAtBlock[std::size_t (blocksRun)], blocksRun);
    EXPECT_EQ (callsAtBlock[29], blocksRun) << "a gated input skips its routes";
    // Entry 31 is the first one taken after block 30, which holds the second impulse.
    EXPECT_GT (callsAtBlock[31], blocksRun);
}

TEST_F (RoutingEngineBlockRun, ReportsOutOfBoundsPathsOnlyDuringTheFirstChunks)
{
    auto config = configAt48k();
    // The buffer below has only channels 0 and 1, so input 5 does not exist for this route and its
    // path is skipped.
    addRoute (config, 5, 0, { gainStep (1.0f) });
    ASSERT_TRUE (buildAndPublish (engine, config, 16, kRate));
    juce::StringArray lines;
    const RoutingEngineThreadSafe::Logger log = [&lines] (const juce::String& line) { lines.add (line); };
    juce::AudioBuffer<float> twoChannels (2, 16);
    for (int i = 0; i < 10; ++i)
    {
        // The input stays silent throughout, so the reports do not depend on any signal. Each call
        // is one chunk, as the host block equals the prepared size of 16.
        twoChannels.clear();
        engine.process (twoChannels, false, log);
    }
    ASSERT_EQ (lines.size(), RoutingEngineThreadSafe::kLoggedChunks + 1);
    EXPECT_EQ (lines[0], "Skipping path 5->0 (out of bounds)");
}

TEST_F (RoutingEngineBlockRun, TimesTheChunksOnlyWhenAsked)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (1.0f) });
    ASSERT_TRUE (buildAndPublish (engine, config, 32, kRate));
    juce::AudioBuffer<float> buffer (1, 32);
    engine.process (buffer, false, {});
    // The chunk above ran with timing off and must not be counted, so the three calls that follow
    // bring the counter to exactly 3.
    EXPECT_EQ (engine.timedChunks.load(), 0);
    engine.timingEnabled = true;
    for (int i = 0; i < 3; ++i)
        engine.process (buffer, false, {});
    EXPECT_EQ (engine.timedChunks.load(), 3);
    EXPECT_GE (engine.maxChunkMicros.load(), engine.lastChunkMicros.load());
    EXPECT_GT (engine.maxChunkMicros.load(), 0.0);
}

//==============================================================================
using RoutingEngineBypass = RoutingEngineTest;

/** Routes 0->0 with gain 0.5 (the processed signal) and bypass gains of 1. */
NPZConfigLoader halfGainConfig()
{
    // On an input of ones the corrected signal is 0.5 and the bypass is 1.0, so each output sample
    // shows directly how the two are mixed.
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (0.5f) });
    return config;
}

TEST_F (RoutingEngineBypass, FadesIntoBypassOverTwoMillisecondsWithTheSineCosineLaw)
{
    ASSERT_TRUE (buildAndPublish (engine, halfGainConfig(), 128, kRate));
    // Two milliseconds at 48000 Hz are 96 samples, so a fade begun at a block's start ends inside
    // that block of 128.
    EXPECT_EQ (live().bypassFadeSamples, 96);
    Signals in = silence (1, 512);
    std::fill (in[0].begin(), in[0].end(), 1.0f);
    const auto out = runEngine (engine, in, 128, [this] (std::size_t start) { engine.bypassRequested = start >= 128; });

    EXPECT_FLOAT_EQ (out[0][127], 0.5f);
    for (int j = 0; j < 96; ++j)
    {
        // The angle falls from pi/2 towards 0 as the fade's remaining samples run down. At j = 0
        // the sine is 1 and the output is still the pure 0.5; at j = 48 both weights are 0.7071
        // and the sum is about 1.061, above either end, because the two signals are in phase.
        const float theta = (float (96 - j) / 96.0f) * 1.5707964f;
        EXPECT_NEAR (out[0][std::size_t (128 + j)], 0.5f * std::sin (theta) + std::cos (theta), 1e-6f) << j;
    }
    EXPECT_FLOAT_EQ (out[0][128 + 96], 1.0f);
    EXPECT_FLOAT_EQ (out[0][511], 1.0f);
    EXPECT_EQ (engine.bypassFadeRemaining.load(), 0);
}

TEST_F (RoutingEngineBypass, SwitchingBackMidFadeTurnsTheFadeBackFromWhereItStands)
{
    ASSERT_TRUE (buildAndPublish (engine, halfGainConfig(), 128, kRate));
    Signals in = silence (1, 400);
    std::fill (in[0].begin(), in[0].end(), 1.0f);
    // Bypass on at 40, off again at 80 (40 samples into the fade, 56 left): the way back
    // is the 40 samples the fade had come, starting from the mix that was playing.
    const auto out = runEngine (engine, in, 40, [this] (std::size_t start) { engine.bypassRequested = start == 40; });
    // Sample 79 is 39 samples into the fade that began at 40, which leaves 96 - 39 = 57 of it.
    const float lastOfTheEngage = 0.5f * std::sin ((57.0f / 96.0f) * 1.5707964f) + std::cos ((57.0f / 96.0f) * 1.5707964f);
    EXPECT_NEAR (out[0][79], lastOfTheEngage, 1e-6f);
    for (int j = 0; j < 40; ++j)
    {
        // Sine and cosine have changed places, since the corrected signal now fades in. At j = 0
        // the angle is 40/96 of pi/2, with weights 0.793 for correction and 0.609 for bypass. The
        // engage fade would have had the same weights with 56 samples left, so the mix goes on
        // without a jump.
        const float theta = (float (40 - j) / 96.0f) * 1.5707964f;
        EXPECT_NEAR (out[0][std::size_t (80 + j)], 0.5f * std::cos (theta) + std::sin (theta), 1e-6f) << j;
    }
    EXPECT_FLOAT_EQ (out[0][80 + 40], 0.5f);
    EXPECT_EQ (engine.bypassFadeRemaining.load(), 0);
}

TEST_F (RoutingEngineBypass, AFadeOnASineStepsNoFurtherThanTheSineAndTheRampAllow)
{
    ASSERT_TRUE (buildAndPublish (engine, halfGainConfig(), 128, kRate));
    Signals in = silence (1, 4096);
    in[0] = sine (4096, 1000.0, kRate, 0.8f);
    // Bypass is on for samples 1024 to 2047 and from 3072 on, so the signal holds three complete
    // fades, two into bypass and one out of it.
    const auto out = runEngine (engine, in, 128, [this] (std::size_t start) { engine.bypassRequested = (start / 1024) % 2 == 1; });

    double sineStep = 0.0, outputStep = 0.0;
    for (std::size_t i = 1; i < 4096; ++i)
    {
        sineStep = std::max (sineStep, double (std::abs (in[0][i] - in[0][i - 1])));
        outputStep = std::max (outputStep, double (std::abs (out[0][i] - out[0][i - 1])));
    }
    // d/dn of p sin(theta) + b cos(theta) is at most (pi/2 / fade) (|p| + |b|) per sample.
    const double rampStep = (M_PI / 2.0 / 96.0) * (0.5 + 1.0) * 0.8;
    EXPECT_LE (outputStep, sineStep + rampStep);
    // A lower bound as well, since a silent or frozen output would meet the upper one with ease.
    // The sine steps by about 0.105 at most, and the unfaded bypass alone reaches that.
    EXPECT_GT (outputStep, 0.5 * sineStep);
}

TEST_F (RoutingEngineBypass, AChangedBypassGainRampsLinearlyAcrossOneBlock)
{
    ASSERT_TRUE (buildAndPublish (engine, halfGainConfig(), 64, kRate));
    // Requested before the first block, so the fade into bypass occupies samples 0 to 95 and is
    // over before the gain changes at 128.
    engine.bypassRequested = true;
    Signals in = silence (1, 64 * 4);
    std::fill (in[0].begin(), in[0].end(), 1.0f);
    const auto out = runEngine (engine, in, 64, [this] (std::size_t start) {
        if (start == 128)
            engine.setEffectiveBypassGains (std::make_shared<const std::vector<float>> (std::vector<float> { 0.5f }));
    });
    EXPECT_FLOAT_EQ (out[0][127], 1.0f);
    // The ramp divides by the block length and starts at the old gain: 1.0 at j = 0, 0.75 at j =
    // 32 and 0.508 at j = 63. The target 0.5 is first reached at sample 192, in the next block.
    for (int j = 0; j < 64; ++j)
        EXPECT_NEAR (out[0][std::size_t (128 + j)], 1.0f - 0.5f * float (j) / 64.0f, 1e-6f);
    EXPECT_FLOAT_EQ (out[0][192], 0.5f);
    EXPECT_FLOAT_EQ (out[0][255], 0.5f);
}

TEST_F (RoutingEngineBypass, PlaysTheLfeInputOnTheSubwoofersAndSilencesItsOwnChannel)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (0.1f) });
    addRoute (config, 1, 1, { gainStep (0.1f) });
    addRoute (config, 3, 4, { gainStep (0.1f) });
    addRoute (config, 3, 5, { gainStep (0.1f) });
    config.inputIsLfe = { 0, 0, 0, 1 };
    config.outputIsSub = { 0, 0, 0, 0, 1, 1 };
    config.bypassGainFactors = { 1.0f, 1.0f, 1.0f, 0.5f };
    ASSERT_TRUE (buildAndPublish (engine, config, 64, kRate));
    // outputSource names the input that each output plays in bypass, and -1 stands for silence.
    // Input 3 is moved to outputs 4 and 5, so its own channel must not play it as well.
    EXPECT_EQ (live().outputSource[3], -1);
    EXPECT_EQ (live().outputSource[4], 3);
    EXPECT_EQ (live().outputSource[5], 3);

    engine.bypassRequested = true;
    Signals in = silence (6, 256);
    for (std::size_t c = 0; c < 6; ++c)
        in[c] = sine (256, 100.0 * double (c + 1), kRate);
    const auto out = runEngine (engine, in, 64);
    // The fade into bypass takes 96 samples from the start, so the comparison begins at the first
    // block after it, at 128.
    for (std::size_t i = 128; i < 256; ++i)
    {
        EXPECT_FLOAT_EQ (out[0][i], in[0][i]);
        EXPECT_EQ (out[3][i], 0.0f);
        EXPECT_FLOAT_EQ (out[4][i], 0.5f * in[3][i]) << "the source's bypass gain applies";
        EXPECT_FLOAT_EQ (out[5][i], 0.5f * in[3][i]);
        // Channel 2 has no route and would be silent while correcting, as it lies below output 5,
        // but in bypass it plays its own input.
        EXPECT_FLOAT_EQ (out[2][i], in[2][i]);
    }
}

TEST_F (RoutingEngineBypass, DelaysAndInvertsOutputsWithDelayLinesHoldingTheRecentPast)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (0.1f) });
    addRoute (config, 1, 1, { gainStep (0.1f) });
    config.bypassDelaysMs = { 0.0f, 1.0f };
    config.bypassPolarity = { 1.0f, -1.0f };
    ASSERT_TRUE (buildAndPublish (engine, config, 64, kRate));
    EXPECT_EQ (live().bypassDelaySamples[1], 48);

    // Run corrected for a while, then bypass: the delay line was fed all along, so the
    // bypass sound is the input 48 samples late from the fade's first sample on.
    Signals in = silence (2, 512);
    in[0] = sine (512, 300.0, kRate);
    in[1] = sine (512, 700.0, kRate);
    const auto out = runEngine (engine, in, 64, [this] (std::size_t start) { engine.bypassRequested = start >= 256; });
    for (std::size_t i = 256; i < 512; ++i)
    {
        // Holding j at 96 makes the angle 0 after the fade, so one formula covers both the fade
        // and the steady bypass that follows.
        const auto j = float (std::min<std::size_t> (i - 256, 96));
        const float theta = ((96.0f - j) / 96.0f) * 1.5707964f;
        EXPECT_NEAR (out[0][i], 0.1f * in[0][i] * std::sin (theta) + in[0][i] * std::cos (theta), 1e-6f) << i;
        // The minus sign is the inverted polarity, which applies to the bypass part only. The
        // first index read is 256 - 48 = 208, so it never goes below zero, and it lies in a block
        // that ran while correcting.
        EXPECT_NEAR (out[1][i], 0.1f * in[1][i] * std::sin (theta) - in[1][i - 48] * std::cos (theta), 1e-6f) << i;
    }
}

//==============================================================================
// The host channels beyond the calibration's outputs: as late as the latency budget (here
// 48 samples, which the covered routes carry in their filters and the bypass in its delay
// lines), whatever the bypass does.

struct UncoveredCase
{
    const char* name;
    int hostBlock;
    std::function<bool (std::size_t)> bypassAt; // by a block's first sample
    std::size_t coveredSteadyFrom;              // the covered channels sit at the budget from here on
};

class RoutingEngineUncoveredChannels : public RoutingEngineTest, public ::testing::WithParamInterface<UncoveredCase>
{
};

TEST_P (RoutingEngineUncoveredChannels, SitWhereACoveredChannelWithNoCalibrationDelaySits)
{
    constexpr int budget = 48;
    auto config = configAt48k();
    // The covered channels are late by 48 samples in both modes: through this stage while
    // correcting, and through 1 ms at 48000 Hz in bypass.
    addRoute (config, 0, 0, { delaySamplesStep (float (budget)) });
    addRoute (config, 1, 1, { delaySamplesStep (float (budget)) });
    config.bypassDelaysMs = { 1.0f, 1.0f };
    ASSERT_TRUE (buildAndPublish (engine, config, 64, kRate));
    engine.setUncoveredChannelDelay (budget, 16);

    constexpr std::size_t length = 1024;
    Signals in = silence (6, length);
    const double frequencies[] = { 300.0, 410.0, 523.0, 677.0, 811.0, 997.0 };
    for (std::size_t c = 0; c < in.size(); ++c)
        in[c] = sine (length, frequencies[c], kRate);
    const auto& param = GetParam();
    const auto out = runEngine (engine, in, param.hostBlock, [this, &param] (std::size_t start) { engine.bypassRequested = param.bypassAt (start); });

    const auto delayed = [&in] (std::size_t c, std::size_t i) { return i >= std::size_t (budget) ? in[c][i - std::size_t (budget)] : 0.0f; };
    for (std::size_t i = 0; i < length; ++i)
    {
        // Compared exactly and from sample 0, because these channels are only delayed: a fade
        // weight or gain applied to them would show up here.
        for (std::size_t c = 2; c < in.size(); ++c)
            ASSERT_EQ (out[c][i], delayed (c, i)) << "channel " << c + 1 << ", sample " << i;
        // During a fade both paths carry the same delayed signal, yet the sine and cosine weights
        // add up to as much as 1.414. The covered channels therefore match the plain delayed input
        // only outside the fades.
        if (i >= param.coveredSteadyFrom)
            for (std::size_t c = 0; c < 2; ++c)
                ASSERT_NEAR (out[c][i], delayed (c, i), 1e-6f) << "channel " << c + 1 << ", sample " << i;
    }
}

// The steady points add the 96-sample fade to the last switch and, for cases that end in bypass,
// the 48 samples of delay: into bypass at 256 gives 256 + 96 + 48 = 400. The last case leaves
// bypass after a single block of 32, a third of the way through its fade.
INSTANTIATE_TEST_SUITE_P (
    Modes, RoutingEngineUncoveredChannels,
    ::testing::Values (UncoveredCase { "Correction", 64, [] (std::size_t) { return false; }, 0 },
                       UncoveredCase { "CorrectionInOversizedBlocks", 200, [] (std::size_t) { return false; }, 0 },
                       UncoveredCase { "Bypass", 64, [] (std::size_t) { return true; }, 96 + 48 },
                       UncoveredCase { "IntoBypass", 64, [] (std::size_t start) { return start >= 256; }, 256 + 96 + 48 },
                       UncoveredCase { "OutOfBypass", 64, [] (std::size_t start) { return start < 256; }, 256 + 96 },
                       UncoveredCase { "BackAndForthMidFade", 32, [] (std::size_t start) { return start == 256 || start >= 512; },
                                       512 + 96 + 48 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (RoutingEngineBlockRun, UncoveredChannelsStartFromSilenceAfterBlocksTheEngineDidNotRun)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (1.0f) });
    // Set before any state is published, unlike in the test above, and it still has to hold for
    // the states that follow.
    engine.setUncoveredChannelDelay (16, 16);
    ASSERT_TRUE (buildAndPublish (engine, config, 64, kRate));
    Signals in = silence (2, 128);
    std::fill (in[1].begin(), in[1].end(), 1.0f);
    runEngine (engine, in, 64);

    // No live state for a block: the block passes as it is, and what the delay held is gone.
    engine.retireState (engine.liveState.exchange (nullptr));
    // The exchange above left no live state, so these ones pass undelayed and must not end up in
    // the delay either.
    runEngine (engine, in, 64);
    ASSERT_TRUE (buildAndPublish (engine, config, 64, kRate));
    const auto out = runEngine (engine, in, 64);
    // Had the delay kept its 16 samples from the first run, these would be 1. Sample 16 is then
    // the first input sample of this run, arriving 16 samples late.
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ (out[1][i], 0.0f) << i;
    EXPECT_EQ (out[1][16], 1.0f);
}

//==============================================================================
using RoutingEngineConvolverFeeds = RoutingEngineTest;

TEST_F (RoutingEngineConvolverFeeds, AFailedBatchPlaysWhatTheConvolverGivesForItAndCountsOneMiss)
{
    auto config = configAt48k();
    // A response of a single 1 returns its input unchanged, so any gap in the output comes from
    // the failed batch alone.
    addRoute (config, 0, 0, { irStep ({ 1.0f }) });
    addRoute (config, 1, 1, { irStep ({ 1.0f }), gainStep (0.5f), delaySamplesStep (1.0f) });
    engine.batchedEngineRequested = true;
    RoutingEngineThreadSafe::IrBuildCache cache;
    auto fake = std::make_unique<FakeConvolver> (FakeConvolver::Shape::withSlots (2));
    // Taken before the move, because ownership passes to the cache and fake is null afterwards.
    // The test steers the convolver through this pointer.
    auto* convolver = fake.get();
    cache.offeredConvolver = std::move (fake);
    cache.offeredFacts = cpuFacts (kRate, 32, 16);
    ASSERT_TRUE (buildAndPublish (engine, config, 32, kRate, &cache));
    // Without this check the build could have declined the offered convolver, and the test would
    // then examine another one. The verdict is printed as the reason.
    ASSERT_TRUE (cache.offeredConvolverUsed) << cache.injectionVerdict;

    Signals in = silence (2, 128);
    std::fill (in[0].begin(), in[0].end(), 1.0f);
    std::fill (in[1].begin(), in[1].end(), 1.0f);
    // True for the block at samples 32 to 63 only; the two blocks after it succeed again.
    const auto out = runEngine (engine, in, 32, [convolver] (std::size_t start) { convolver->failBatches = start == 32; });

    EXPECT_FLOAT_EQ (out[0][31], 1.0f);
    EXPECT_FLOAT_EQ (out[1][31], 0.5f);
    EXPECT_EQ (out[0][40], 0.0f);
    // The stages behind the convolver still run in a failed block. The one-sample delay holds
    // sample 31 at gain 0.5 and releases it at 32, after which the silence gets through.
    EXPECT_FLOAT_EQ (out[1][32], 0.5f) << "the post-chain's delay still releases its last sample";
    EXPECT_EQ (out[1][40], 0.0f);
    EXPECT_FLOAT_EQ (out[0][64], 1.0f);
    // One failed batch is one miss, although two routes lost their block. The flag is still 1
    // after the two good blocks at the end.
    EXPECT_EQ (engine.renderMissCount.load(), 1);
    EXPECT_EQ (engine.renderMissFlag.load(), 1);
}

TEST_F (RoutingEngineConvolverFeeds, FeedsSilenceToEveryFeedWhenTheConvolverWantsThem)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { irStep ({ 1.0f }) });
    addRoute (config, 1, 1, { irStep ({ 1.0f }) });
    engine.batchedEngineRequested = true;
    RoutingEngineThreadSafe::IrBuildCache cache;
    auto shape = FakeConvolver::Shape::withSlots (2);
    shape.everyFeed = true;
    auto fake = std::make_unique<FakeConvolver> (shape);
    auto* convolver = fake.get();
    cache.offeredConvolver = std::move (fake);
    cache.offeredFacts = cpuFacts (kRate, 32, 16);
    ASSERT_TRUE (buildAndPublish (engine, config, 32, kRate, &cache));

    // Input 1 is gated after its tail (one block here): its feed still gets a block, of silence.
    Signals in = silence (2, 32 * 20);
    std::fill (in[0].begin(), in[0].end(), 0.25f);
    // One block of ones and then 19 of silence, so the gate on input 1 closes early and stays
    // closed, while input 0 plays all the time.
    std::fill (in[1].begin(), in[1].begin() + 32, 1.0f);
    const auto out = runEngine (engine, in, 32);
    EXPECT_FLOAT_EQ (out[1][0], 1.0f);
    EXPECT_EQ (out[1][32 * 19], 0.0f);
    EXPECT_FLOAT_EQ (out[0][32 * 19], 0.25f);
    EXPECT_EQ (convolver->pushCount[0], 20);
    EXPECT_EQ (convolver->pushCount[1], 20);
    // The gate goes on counting once it is closed: all 19 silent blocks are included, 608 samples
    // in total.
    EXPECT_EQ (live().inputGates[1].silentSamples, 32 * 19);
}

//==============================================================================
using RoutingEngineSwap = RoutingEngineTest;

TEST_F (RoutingEngineSwap, ASwapTakesEffectAtABlockBoundaryAndIsFlaggedForExactlyOneBlock)
{
    auto quiet = configAt48k();
    addRoute (quiet, 0, 0, { gainStep (0.5f) });
    auto loud = configAt48k();
    addRoute (loud, 0, 0, { gainStep (2.0f) });
    ASSERT_TRUE (buildAndPublish (engine, quiet, 64, kRate));

    Signals in = silence (1, 64 * 6);
    in[0] = sine (in[0].size(), 440.0, kRate, 0.25f);
    std::vector<bool> switched;
    juce::AudioBuffer<float> buffer (1, 64);
    Signals out = silence (1, in[0].size());
    for (std::size_t block = 0; block < 6; ++block)
    {
        if (block == 3)
        {
            ASSERT_TRUE (buildAndPublish (engine, loud, 64, kRate));
        }
        buffer.copyFrom (0, 0, in[0].data() + block * 64, 64);
        engine.process (buffer, false, {});
        // Read right after process, because the flag describes only the block just run and the
        // next call sets it anew.
        switched.push_back (engine.stateSwitched);
        std::copy_n (buffer.getReadPointer (0), 64, out[0].data() + block * 64);
    }
    // Block 3 is the first to run with the new state. Block 0 is not flagged, so taking up the
    // very first state does not count as a switch. The gain changes with the flag, at sample 3 *
    // 64 = 192.
    EXPECT_EQ (switched, (std::vector<bool> { false, false, false, true, false, false }));
    for (std::size_t i = 0; i < out[0].size(); ++i)
        EXPECT_FLOAT_EQ (out[0][i], in[0][i] * (i < 192 ? 0.5f : 2.0f));
}

TEST_F (RoutingEngineSwap, ABypassFadeContinuesAcrossASwap)
{
    ASSERT_TRUE (buildAndPublish (engine, halfGainConfig(), 32, kRate));
    Signals in = silence (1, 256);
    std::fill (in[0].begin(), in[0].end(), 1.0f);
    const auto out = runEngine (engine, in, 32, [this] (std::size_t start) {
        engine.bypassRequested = start >= 32;
        // The fade began at 32, so the swap comes 32 samples into it, with 64 left.
        if (start == 64)
        {
            ASSERT_TRUE (buildAndPublish (engine, halfGainConfig(), 32, kRate));
        }
    });
    for (int j = 0; j < 96; ++j)
    {
        // One unbroken angle over all 96 samples: at j = 32, the new state's first sample, it is
        // 64/96 of pi/2. If the fade position started over with the new state, the angle would
        // jump back to pi/2 there.
        const float theta = (float (96 - j) / 96.0f) * 1.5707964f;
        EXPECT_NEAR (out[0][std::size_t (32 + j)], 0.5f * std::sin (theta) + std::cos (theta), 1e-6f) << j;
    }
}
} // namespace
