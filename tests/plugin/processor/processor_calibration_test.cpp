// A calibration written by NumPy, loaded through the processor's own load, run through
// processBlock: the output is the calibration's gain and delay per route, through the
// fixed builds' bus remapping and the plain build's surround order; the fade-in after a
// load and after an engine swap, the bypass cross-fade, output mute and mute/solo,
// auto-bypass while rendering offline (and the correction offline without it), the
// reported latency and the tail.

#include "processor_test_support.h"

#include "plugin/engine/impulse_response_resampling.h"

#include "plugin/engine/processing_state.h"
#include "support/sample_calibration.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Set = juce::AudioChannelSet;
using Status = ProcessorCore::BlockStatus;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr float kTolerance = 2e-6f;
/** Blocks after which the 30 ms fade-in has settled (within float precision). */
constexpr int kSettleBlocks = 200;

/** Feeds a continuous signal through the processor block by block and keeps the inputs,
    so that delayed expectations can be read back. */
class Stream
{
public:
    Stream (RezovErizoProcessor& p, int numChannels) : processor (p), channels (numChannels), history ((size_t) numChannels) {}

    /** Runs one block of noise (or of the given constant) and returns the output. */
    juce::AudioBuffer<float> run (int samples = kBlock, std::optional<float> constant = {})
    {
        auto buffer = noiseBuffer (channels, samples, seed++);
        if (constant.has_value())
            for (int c = 0; c < channels; ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), *constant, samples);
        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < samples; ++j)
                history[(size_t) c].push_back (buffer.getSample (c, j));
        start = static_cast<int> (history[0].size()) - samples;
        runBlock (processor, buffer);
        return buffer;
    }

    /** Input of channel c, delay samples before sample j of the last block (0 before the stream). */
    float delayedInput (int c, int j, int delay) const
    {
        const int index = start + j - delay;
        return index >= 0 ? history[(size_t) c][(size_t) index] : 0.0f;
    }

private:
    RezovErizoProcessor& processor;
    int channels;
    unsigned seed = 11;
    int start = 0;
    std::vector<std::vector<float>> history;
};

class ProcessorWithCalibration : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (gainDelayCalibration().existsAsFile()) << gainDelayCalibration().getFullPathName(); }

    void prepareAndLoad (ChannelVariant variant, int block = kBlock)
    {
        processor = makeProcessor (variant);
        processor->prepareToPlay (kRate, block);
        ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
        const auto* state = processor->core().calibration.engine.liveState.load();
        ASSERT_NE (state, nullptr);
        ASSERT_TRUE (state->ready);
    }

    int hostChannels() const { return std::max (processor->getTotalNumInputChannels(), processor->getTotalNumOutputChannels()); }

    TempHome home;
    ProcessorPtr processor;
};

TEST_F (ProcessorWithCalibration, ThePlainBuildOutputsEachRoutesGainAndDelay)
{
    prepareAndLoad (ChannelVariant::plain);
    Stream stream (*processor, 2);
    for (int b = 0; b < kSettleBlocks; ++b)
        stream.run();
    for (int b = 0; b < 4; ++b)
    {
        const auto out = stream.run();
        for (int c = 0; c < 2; ++c)
            for (int j = 0; j < kBlock; ++j)
                ASSERT_NEAR (out.getSample (c, j), fixtureGain (c) * stream.delayedInput (c, j, fixtureDelay (c)), kTolerance) << c << " " << j;
    }
    EXPECT_EQ (processor->core().audioPath.getBlockStatus(), Status::Processing);
    EXPECT_GT (processor->core().audioPath.takeOutputPeak (1), 0.0f);
}

TEST_F (ProcessorWithCalibration, TheFirstBlockAfterTheLoadFadesInFromSilence)
{
    prepareAndLoad (ChannelVariant::plain);
    Stream stream (*processor, 2);
    const auto out = stream.run();
    const float fade = onePole (0.03, kRate);
    for (int j = 0; j < kBlock; ++j)
    {
        const float expected = fixtureGain (0) * stream.delayedInput (0, j, fixtureDelay (0)) * (1.0f - std::pow (fade, float (j + 1)));
        ASSERT_NEAR (out.getSample (0, j), expected, 1e-5f) << j;
    }
}

TEST_F (ProcessorWithCalibration, AnEngineSwapRestartsTheFadeIn)
{
    prepareAndLoad (ChannelVariant::plain);
    Stream stream (*processor, 2);
    for (int b = 0; b < kSettleBlocks; ++b)
        stream.run();
    const auto* before = processor->core().calibration.engine.liveState.load();
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    ASSERT_NE (processor->core().calibration.engine.liveState.load(), before);

    const auto out = stream.run();
    const float fade = onePole (0.03, kRate);
    const int delay = fixtureDelay (1);
    for (int j = 0; j < kBlock; ++j)
    {
        // The new engine's delay line starts empty.
        const float input = j >= delay ? stream.delayedInput (1, j, delay) : 0.0f;
        const float expected = fixtureGain (1) * input * (1.0f - std::pow (fade, float (j + 1)));
        ASSERT_NEAR (out.getSample (1, j), expected, 1e-5f) << j;
    }
}

TEST_F (ProcessorWithCalibration, BypassCrossFadesOverARaisedCosinePowerRampAndBack)
{
    prepareAndLoad (ChannelVariant::plain);
    Stream stream (*processor, 2);
    for (int b = 0; b < kSettleBlocks; ++b)
        stream.run (kBlock, 1.0f);
    const int length = processor->core().calibration.engine.liveState.load()->bypassFadeSamples;
    ASSERT_GT (length, 8);
    ASSERT_LT (length, kBlock);
    const float corrected = fixtureGain (0); // a constant input through route 0
    const float dry = 1.0f;

    const auto checkFade = [&] (const juce::AudioBuffer<float>& out, bool towardsBypass) {
        for (int j = 0; j < kBlock; ++j)
        {
            const float remaining = static_cast<float> (length - j);
            float expected = towardsBypass ? dry : corrected;
            if (remaining > 0.0f)
            {
                const float theta = remaining / static_cast<float> (length) * 1.5707964f;
                const float oldShare = std::sin (theta), newShare = std::cos (theta);
                // Equal power: the new signal's power share rises as a raised cosine.
                ASSERT_NEAR (newShare * newShare, 0.5f * (1.0f - std::cos (juce::MathConstants<float>::pi * float (j) / float (length))), 1e-5f);
                expected = towardsBypass ? corrected * oldShare + dry * newShare : dry * oldShare + corrected * newShare;
            }
            ASSERT_NEAR (out.getSample (0, j), expected, 1e-5f) << j;
        }
    };

    setPlainValue (*processor->core().hostParams.bypassParam, 1.0f);
    checkFade (stream.run (kBlock, 1.0f), true);
    const auto steady = stream.run (kBlock, 1.0f);
    EXPECT_NEAR (steady.getSample (0, 100), dry, 1e-5f);
    EXPECT_EQ (processor->core().audioPath.getBlockStatus(), Status::Processing);

    setPlainValue (*processor->core().hostParams.bypassParam, 0.0f);
    checkFade (stream.run (kBlock, 1.0f), false);
}

TEST_F (ProcessorWithCalibration, ChannelsTheCalibrationDoesNotCoverStayInTimeInCorrectionAndBypass)
{
    // The sample calibration (stereo, -3 dB, 24 samples, its 10 ms budget in its filters and
    // its bypass delays) on a 5.1 output: centre, LFE and surrounds keep their input, as late
    // as the budget, where a covered channel with no calibration delay sits.
    const auto bytes = sampleCalibrationBytes (-3);
    ASSERT_FALSE (bytes.empty());
    const auto file = home.home().getChildFile ("calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe");
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
    processor = makeProcessor (ChannelVariant::plain);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (Set::create5point1());
    layout.outputBuses.add (Set::create5point1());
    ASSERT_TRUE (processor->setBusesLayout (layout));
    processor->prepareToPlay (kRate, kBlock);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (file).wasOk());
    flushMessages(); // the latency, and the delay of the uncovered channels, are set on the message thread
    const int budget = processor->getLatencySamples();
    ASSERT_EQ (budget, 480);
    const float gain = std::pow (10.0f, -3.0f / 20.0f);

    Stream stream (*processor, 6);
    for (int b = 0; b < kSettleBlocks; ++b)
        stream.run();
    const auto check = [&] (const juce::AudioBuffer<float>& out, bool bypassed, bool coveredToo, const char* what) {
        for (int c = 0; c < 6; ++c)
        {
            if (c < 2 && ! coveredToo)
                continue;
            const float factor = c < 2 && ! bypassed ? gain : 1.0f;
            const int delay = c < 2 && ! bypassed ? budget + 24 : budget;
            for (int j = 0; j < kBlock; ++j)
                ASSERT_NEAR (out.getSample (c, j), factor * stream.delayedInput (c, j, delay), 1e-5f) << what << ", channel " << c << ", sample " << j;
        }
    };
    check (stream.run(), false, true, "correcting");

    setPlainValue (*processor->core().hostParams.bypassParam, 1.0f);
    check (stream.run(), true, false, "fading into bypass");
    for (int b = 0; b < 2; ++b)
        check (stream.run(), true, false, "bypass, the bypass delay lines filling");
    check (stream.run(), true, true, "bypassed");

    setPlainValue (*processor->core().hostParams.bypassParam, 0.0f);
    check (stream.run(), false, false, "fading out of bypass");
    for (int b = 0; b < kSettleBlocks; ++b)
        stream.run();
    check (stream.run(), false, true, "correcting again");
}

TEST_F (ProcessorWithCalibration, MuteLowersTheGainAlongA50msOnePole)
{
    prepareAndLoad (ChannelVariant::plain);
    Stream stream (*processor, 2);
    for (int b = 0; b < kSettleBlocks; ++b)
        stream.run (kBlock, 1.0f);
    processor->core().controls.muted.store (true);
    const auto out = stream.run (kBlock, 1.0f);
    const float slope = onePole (0.05, kRate);
    for (const int j : { 0, 1, 10, 100, 255 })
        EXPECT_NEAR (out.getSample (0, j), fixtureGain (0) * std::pow (slope, float (j + 1)), 1e-5f) << j;
    EXPECT_GT (out.getSample (0, 255), 0.0f) << "a slope, not a step";
}

TEST_F (ProcessorWithCalibration, AMutedOutputRampsToExactlyZeroAndASoloedInputSilencesTheOthers)
{
    prepareAndLoad (ChannelVariant::plain);
    Stream stream (*processor, 2);
    for (int b = 0; b < kSettleBlocks; ++b)
        stream.run();

    processor->core().controls.outputMuteFlags[0].store (true);
    const auto first = stream.run (kBlock, 1.0f);
    EXPECT_GT (first.getSample (0, 10), 0.1f) << "the mute ramps";
    juce::AudioBuffer<float> out;
    for (int b = 0; b < 20; ++b)
        out = stream.run (kBlock, 1.0f);
    for (int j = 0; j < kBlock; ++j)
    {
        ASSERT_EQ (out.getSample (0, j), 0.0f) << j;
        ASSERT_NEAR (out.getSample (1, j), fixtureGain (1), 1e-5f);
    }

    processor->core().controls.outputMuteFlags[0].store (false);
    processor->core().controls.inputSoloFlags[0].store (true);
    for (int b = 0; b < 40; ++b)
        out = stream.run (kBlock, 1.0f);
    EXPECT_NEAR (out.getSample (0, 100), fixtureGain (0), 1e-5f);
    EXPECT_EQ (out.getSample (1, 100), 0.0f) << "input 1 is not soloed";
}

TEST_F (ProcessorWithCalibration, RenderingOfflineWithAutoBypassPassesTheInputLateByTheReportedLatency)
{
    // A host that compensates the reported latency takes it off the dry render too, which
    // puts the dry sound in place; each render starts from silence.
    prepareAndLoad (ChannelVariant::plain);
    flushMessages();
    const int latency = processor->getLatencySamples();
    ASSERT_EQ (latency, 480);
    setPlainValue (*processor->core().hostParams.volumeParam, 0.25f);
    processor->core().controls.muted.store (true);
    processor->core().controls.outputMuteFlags[1].store (true);
    for (int render = 0; render < 2; ++render)
    {
        SCOPED_TRACE (render == 0 ? "the first render" : "a render after real-time blocks");
        processor->setNonRealtime (true);
        Stream stream (*processor, 2);
        for (int b = 0; b < 4; ++b)
        {
            // The same latency reported again mid-render leaves the render as it runs.
            if (b == 2)
            {
                runOnMessageThread ([this] { processor->core().applyChain.updateReportedLatencyFromConfig(); });
                flushMessages();
            }
            const auto out = stream.run();
            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < kBlock; ++j)
                    ASSERT_EQ (out.getSample (c, j), stream.delayedInput (c, j, latency)) << "block " << b << " channel " << c << " sample " << j;
        }
        EXPECT_EQ (processor->core().audioPath.getBlockStatus(), Status::Processing);
        processor->setNonRealtime (false);
        Stream realTime (*processor, 2);
        realTime.run();
        realTime.run();
    }
}

/** The outputs of a fresh plain-build processor with the long impulse responses loaded, fed
    the same noise block by block, rendering offline or not, with auto-bypass on or off. */
std::vector<juce::AudioBuffer<float>> renderLongImpulseResponses (bool offline, bool autoBypass, int blocks, int* latency = nullptr)
{
    auto processor = makeProcessor (ChannelVariant::plain);
    processor->setNonRealtime (offline);
    processor->prepareToPlay (kRate, kBlock);
    processor->core().controls.autoBypassRendering.store (autoBypass);
    if (! processor->core().loadFlow.runCalibrationLoad (longImpulseResponseCalibration()).wasOk())
        return {};
    // The latency report reaches the host (and the dry render's delay) on the message thread.
    flushMessages();
    if (latency != nullptr)
        *latency = processor->getLatencySamples();
    std::vector<juce::AudioBuffer<float>> outputs;
    for (int b = 0; b < blocks; ++b)
    {
        auto buffer = noiseBuffer (2, kBlock, 100u + (unsigned) b);
        runBlock (*processor, buffer);
        outputs.push_back (buffer);
    }
    return outputs;
}

TEST_F (ProcessorWithCalibration, OfflineRenderingCarriesTheCorrectionBitForBitUnlessAutoBypassIsOn)
{
    // 160 blocks of 256 samples: the 12000-tap responses' tail (2048-sample blocks) is
    // posted to the worker and waited for many times over.
    constexpr int blocks = 160;
    const auto realTime = renderLongImpulseResponses (false, true, blocks);
    ASSERT_EQ ((int) realTime.size(), blocks);
    ASSERT_GT (realTime.back().getMagnitude (0, kBlock), 0.0f);

    struct Case
    {
        const char* what;
        bool offline, autoBypass, dry;
    };
    const Case cases[] = {
        { "real time with auto-bypass off", false, false, false },
        { "offline with auto-bypass off", true, false, false },
        { "offline with auto-bypass on", true, true, true },
    };
    std::vector<juce::AudioBuffer<float>> inputs;
    for (int b = 0; b < blocks; ++b)
        inputs.push_back (noiseBuffer (2, kBlock, 100u + (unsigned) b));
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        int latency = 0;
        const auto rendered = renderLongImpulseResponses (c.offline, c.autoBypass, blocks, &latency);
        ASSERT_EQ ((int) rendered.size(), blocks);
        ASSERT_GT (latency, 0);
        for (int b = 0; b < blocks; ++b)
            for (int ch = 0; ch < 2; ++ch)
                for (int j = 0; j < kBlock; ++j)
                {
                    // The dry render is the input, as late as the reported latency.
                    const int source = b * kBlock + j - latency;
                    const float expected = ! c.dry ? realTime[(size_t) b].getSample (ch, j)
                                                   : source < 0 ? 0.0f : inputs[(size_t) (source / kBlock)].getSample (ch, source % kBlock);
                    ASSERT_EQ (rendered[(size_t) b].getSample (ch, j), expected) << "block " << b << " channel " << ch << " sample " << j;
                }
    }
}

TEST_F (ProcessorWithCalibration, AFixedBuildMapsActiveBusesOntoCanonicalChannelsInChunks)
{
    // Input bus 1 (canonical 2-3) is disabled; a 64-sample work buffer cuts the 256-sample
    // host blocks into chunks.
    processor = makeProcessor (ChannelVariant::io16);
    juce::AudioProcessor::BusesLayout layout;
    for (int b = 0; b < 8; ++b)
    {
        layout.inputBuses.add (b == 1 ? Set::disabled() : Set::stereo());
        layout.outputBuses.add (Set::stereo());
    }
    ASSERT_TRUE (processor->setBusesLayout (layout));
    processor->prepareToPlay (kRate, 64);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    ASSERT_EQ (hostChannels(), 16);

    Stream stream (*processor, 16);
    for (int b = 0; b < kSettleBlocks; ++b)
        stream.run();
    const auto out = stream.run (kBlock);
    for (int k = 0; k < 16; ++k)
    {
        // Host input positions: canonical 0-1 at 0-1, canonical 4.. at 2..; outputs in place.
        const int inputPosition = k < 2 ? k : (k < 4 ? -1 : k - 2);
        for (int j = 0; j < kBlock; ++j)
        {
            const float input = inputPosition >= 0 ? stream.delayedInput (inputPosition, j, fixtureDelay (k)) : 0.0f;
            ASSERT_NEAR (out.getSample (k, j), fixtureGain (k) * input, kTolerance) << k << " " << j;
        }
    }
}

TEST_F (ProcessorWithCalibration, AFixedBuildFollowsABusChangeBetweenBlocks)
{
    // The channel map is kept between blocks: a host that disables input bus 1 (canonical
    // 2-3) after preparation, without preparing again, gets the new mapping from the next
    // block on.
    prepareAndLoad (ChannelVariant::io16);
    Stream stream (*processor, 16);
    for (int b = 0; b < kSettleBlocks; ++b)
        stream.run();
    juce::AudioProcessor::BusesLayout layout;
    for (int b = 0; b < 8; ++b)
    {
        layout.inputBuses.add (b == 1 ? Set::disabled() : Set::stereo());
        layout.outputBuses.add (Set::stereo());
    }
    ASSERT_TRUE (processor->setBusesLayout (layout));
    ASSERT_EQ (hostChannels(), 16);

    for (int b = 0; b < 4; ++b) // the routes' delay lines move past the change
        stream.run();
    const auto out = stream.run();
    for (int k = 0; k < 16; ++k)
    {
        const int inputPosition = k < 2 ? k : (k < 4 ? -1 : k - 2);
        for (int j = 0; j < kBlock; ++j)
        {
            const float input = inputPosition >= 0 ? stream.delayedInput (inputPosition, j, fixtureDelay (k)) : 0.0f;
            ASSERT_NEAR (out.getSample (k, j), fixtureGain (k) * input, kTolerance) << k << " " << j;
        }
    }
}

TEST_F (ProcessorWithCalibration, AFixedBuildWithAllBusesProcessesInPlace)
{
    prepareAndLoad (ChannelVariant::io16);
    Stream stream (*processor, 16);
    for (int b = 0; b < kSettleBlocks; ++b)
        stream.run();
    const auto out = stream.run();
    for (int k = 0; k < 16; ++k)
        for (int j = 0; j < kBlock; ++j)
            ASSERT_NEAR (out.getSample (k, j), fixtureGain (k) * stream.delayedInput (k, j, fixtureDelay (k)), kTolerance) << k;
    EXPECT_EQ (processor->core().audioPath.getMeteredOutputChannels(), 16);
}

TEST_F (ProcessorWithCalibration, ThePlainBuildMetersTheOutputsItsCalibrationDrives)
{
    // The engine's buffers are at least 16 channels wide whatever the calibration; the
    // meters show the host's channels and the calibration's outputs beyond them.
    struct Case
    {
        const char* name;
        juce::File calibration;
        int metered;
    };
    const Case cases[] = {
        { "two routes, 0 and 1", fixtureFolder().getChildFile ("engine").getChildFile ("calibration_0a1b2c3d.npz"), 2 },
        { "one route, 0 to 0", irAtOtherRateCalibration(), 2 },
        { "sixteen routes", gainDelayCalibration(), kFixtureChannels },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        processor = makeProcessor (ChannelVariant::plain);
        processor->prepareToPlay (kRate, kBlock);
        ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (c.calibration).wasOk());
        ASSERT_EQ (processor->getTotalNumOutputChannels(), 2);
        Stream stream (*processor, 2);
        stream.run();
        ASSERT_EQ (processor->core().audioPath.getBlockStatus(), Status::Processing);
        EXPECT_EQ (processor->core().audioPath.getMeteredInputChannels(), 2);
        EXPECT_EQ (processor->core().audioPath.getMeteredOutputChannels(), c.metered);
    }
}

TEST_F (ProcessorWithCalibration, AFixedBuildRefusesABufferThatDoesNotMatchItsBuses)
{
    prepareAndLoad (ChannelVariant::io32);
    auto buffer = noiseBuffer (16, kBlock, 3);
    runBlock (*processor, buffer);
    EXPECT_EQ (processor->core().audioPath.getBlockStatus(), Status::Failed);
    EXPECT_EQ (buffer.getMagnitude (0, kBlock), 0.0f);
}

TEST_F (ProcessorWithCalibration, ThePlainBuildRunsA714LayoutInCanonicalOrder)
{
    processor = makeProcessor (ChannelVariant::plain);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (Set::create7point1point4());
    layout.outputBuses.add (Set::create7point1point4());
    ASSERT_TRUE (processor->setBusesLayout (layout));
    processor->prepareToPlay (kRate, kBlock);
    const std::vector<int> order { 0, 1, 2, 3, 4, 5, 10, 11, 6, 7, 8, 9 };
    ASSERT_EQ (processor->core().audioPath.getHostChannelOrder(), order);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());

    Stream stream (*processor, 12);
    for (int b = 0; b < kSettleBlocks; ++b)
        stream.run();
    const auto out = stream.run();
    for (int i = 0; i < 12; ++i)
    {
        const int position = order[(size_t) i]; // canonical channel i lives at this host position
        for (int j = 0; j < kBlock; ++j)
            ASSERT_NEAR (out.getSample (position, j), fixtureGain (i) * stream.delayedInput (position, j, fixtureDelay (i)), kTolerance)
                << i << " at " << position;
    }
}

TEST_F (ProcessorWithCalibration, ReportsTheCalibrationsLatencyAtTheHostRate)
{
    prepareAndLoad (ChannelVariant::plain);
    flushMessages();
    EXPECT_EQ (processor->getLatencySamples(), 480) << "10 ms at 48 kHz";
    processor->prepareToPlay (44100.0, kBlock);
    flushMessages();
    EXPECT_EQ (processor->getLatencySamples(), 441);
    EXPECT_EQ (processor->core().calibration.engine.liveState.load()->hostSampleRate, 44100.0);
    EXPECT_GT (processor->getTailLengthSeconds(), 0.0);
}

TEST_F (ProcessorWithCalibration, TheSampleCalibrationIsLateByItsReportedLatencyAndItsOwnDelayAtEveryRate)
{
    // The sample calibration the tools write (-6 dB and 24 samples) holds its 10 ms latency
    // budget in its filters, in milliseconds: at every host rate the sound is as late as
    // the reported latency, plus the correction's own 24 samples, which a host that
    // compensates the latency is left with.
    const auto bytes = sampleCalibrationBytes (-6);
    ASSERT_FALSE (bytes.empty()) << "the sample calibration could not be written";
    const auto file = home.home().getChildFile ("calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe");
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
    const float gain = std::pow (10.0f, -6.0f / 20.0f);
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        processor = makeProcessor (ChannelVariant::plain);
        processor->prepareToPlay (rate, kBlock);
        ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (file).wasOk());
        flushMessages();
        const int latency = processor->getLatencySamples();
        EXPECT_EQ (latency, (int) std::nearbyint (rate * 0.01));
        Stream stream (*processor, 2);
        for (int b = 0; b < 2 * kSettleBlocks; ++b)
            stream.run();
        for (int b = 0; b < 4; ++b)
        {
            const auto out = stream.run();
            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < kBlock; ++j)
                    ASSERT_NEAR (out.getSample (c, j), gain * stream.delayedInput (c, j, latency + 24), kTolerance) << c << " " << j;
        }
    }
}

TEST_F (ProcessorWithCalibration, TheReportedLatencyCountsTheImpulseResponsesRateConversion)
{
    processor = makeProcessor (ChannelVariant::plain);
    processor->prepareToPlay (48000.0, kBlock);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (irAtOtherRateCalibration()).wasOk());
    flushMessages();

    // The calibration (one impulse response on its only path, at 44.1 kHz, a latency
    // budget of 0.01 ms) asks for the low-latency conversion whenever the standard one
    // spreads the response ahead of its peak by more than the budget: the reported
    // latency is then the budget in samples plus the low-latency conversion's spread
    // ahead of the peak, plus the convolver's own latency.
    const double calibrationRate = 44100.0, hostRate = 48000.0, budgetMs = 0.01;
    const int standardPre = (int) spreadPre (measureResamplerSpread (kLinearPhaseConversion, calibrationRate, hostRate));
    const int lowLatencyPre = (int) spreadPre (measureResamplerSpread (kMinimumPhaseConversion, calibrationRate, hostRate));
    ASSERT_LT (budgetMs * 0.001, standardPre / hostRate) << "the fixture must ask for the low-latency conversion";
    ASSERT_GT (lowLatencyPre, 0);
    const int budgetSamples = (int) std::nearbyint (hostRate * budgetMs * 0.001); // 0.48 rounds to 0
    const auto* state = processor->core().calibration.engine.liveState.load();
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (processor->getLatencySamples(), budgetSamples + 1 * lowLatencyPre + state->convolverLatencySamples);

    processor->prepareToPlay (44100.0, kBlock); // at the calibration's own rate nothing is converted
    flushMessages();
    EXPECT_EQ (processor->getLatencySamples(), (int) std::nearbyint (44100.0 * budgetMs * 0.001)
                                                   + processor->core().calibration.engine.liveState.load()->convolverLatencySamples);
}

TEST_F (ProcessorWithCalibration, AConstantLatencyIsKeptUntilTheHostRateChanges)
{
    processor = makeProcessor (ChannelVariant::plain);
    auto settings = processor->core().position.sharedSettings.get();
    settings.constantLatency = true;
    processor->core().linked.applyLinkedSettings (settings);
    processor->prepareToPlay (44100.0, kBlock);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    flushMessages();
    EXPECT_EQ (processor->getLatencySamples(), 441);

    processor->prepareToPlay (44100.0, 512);
    flushMessages();
    EXPECT_EQ (processor->getLatencySamples(), 441);
    processor->prepareToPlay (48000.0, 512);
    flushMessages();
    EXPECT_EQ (processor->getLatencySamples(), 480);
}

TEST_F (ProcessorWithCalibration, UnloadingSilencesTheOutputAndDropsTheLatency)
{
    prepareAndLoad (ChannelVariant::plain);
    Stream stream (*processor, 2);
    stream.run();
    processor->core().unloadCalibration();
    EXPECT_EQ (processor->core().calibration.engine.liveState.load(), nullptr);
    const auto out = stream.run();
    EXPECT_EQ (out.getMagnitude (0, kBlock), 0.0f);
    EXPECT_EQ (processor->core().audioPath.getBlockStatus(), Status::Silenced);
    flushMessages();
    EXPECT_EQ (processor->getLatencySamples(), 0);
    EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
}
} // namespace
