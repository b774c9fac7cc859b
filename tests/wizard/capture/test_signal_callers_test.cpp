// The capture flow's callers of the test-signal sources, played in their order against a
// stand-in of the playback mixer: the identify tone, the sensitivity test's moving noise,
// the cue beep, the headroom level and the geometry test sweep.

#include "stand_in_mixer.h"
#include "support/realtime_guard.h"

#include "wizard/audio/capture/geo_test_sweep_source.h"
#include "wizard/audio/capture/test_tone_generator.h"
#include "wizard/capture_processing/synchronized_sweep.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace RezovErizo::Wizard;
using RezovErizo::Testing::StandInMixer;

constexpr int outputChannels = 4;
constexpr int blockSize = 480; // 100 blocks a second at 48 kHz

/** The capture flow's side: the page's calls as the controller turns them into calls on
    the generator, the geometry source and the mixer. */
class CaptureFlowStandIn
{
public:
    CaptureFlowStandIn (StandInMixer& m, TestToneGenerator& t, GeoTestSweepSource& g, double rate)
        : mixer (m), tone (t), geo (g), deviceRate (rate)
    {
    }

    void setHeadroom (double db) { headroomLevel = std::pow (10.0, db / 20.0); }

    void identifySpeaker (int channel)
    {
        restartTone();
        tone.setOutputChannel (channel);
    }

    void playCueBeep (int channel)
    {
        restartTone();
        tone.playBeep (channel);
    }

    /** Moves the sensitivity noise on; the page's timer calls it every 1000 ms. */
    void advanceSensitivityTest (int channel) { tone.setOutputChannel (channel); }

    void stopTone()
    {
        tone.stop();
        mixer.removeAudioSource (&tone);
    }

    int stopGeoTestSweep()
    {
        mixer.removeAudioSource (&geo);
        return geo.stop();
    }

    void geoTestSweep (const std::vector<GeoTestSweepSource::Play>& plays)
    {
        stopGeoTestSweep();
        const auto rate = (int) std::lround (deviceRate);
        const auto hf = generateSSSCustom (rate, 4800, 500.0, 20000.0, 0.005, 0.005, 0.0, 0.0);
        const auto sub = generateSSSCustom (rate, 9600, 20.0, 200.0, 0.01, 0.01, 0.0, 0.0);
        geo.setSweep (asBuffer (hf), asBuffer (sub), plays);
        tone.stop();
        mixer.addAudioSource (&geo);
    }

    static juce::AudioBuffer<float> asBuffer (const std::vector<float>& samples)
    {
        juce::AudioBuffer<float> buffer (1, (int) samples.size());
        buffer.copyFrom (0, 0, samples.data(), (int) samples.size());
        return buffer;
    }

private:
    /** stop, detach, prepare with the device's rate (96000 when it reports none), attach,
        then the headroom level. */
    void restartTone()
    {
        tone.stop();
        mixer.removeAudioSource (&tone);
        tone.prepareToPlay (512, deviceRate > 0.0 ? deviceRate : 96000.0);
        mixer.addAudioSource (&tone);
        tone.setLevel ((float) headroomLevel);
    }

    StandInMixer& mixer;
    TestToneGenerator& tone;
    GeoTestSweepSource& geo;
    double deviceRate;
    double headroomLevel = 1.0;
};

class TestSignalCallersTest : public ::testing::Test
{
protected:
    /** Renders blocks worth the given seconds and answers them joined, per channel. */
    juce::AudioBuffer<float> run (double seconds, int rate = 48000)
    {
        const int total = (int) std::lround (seconds * rate);
        juce::AudioBuffer<float> joined (outputChannels, total);
        juce::AudioBuffer<float> block (outputChannels, blockSize);
        for (int at = 0; at < total; at += blockSize)
        {
            const auto counts = RezovErizo::Testing::countRealtimeViolations ([&] { mixer.render (block); });
            EXPECT_EQ (counts.allocations, 0);
            EXPECT_LE (counts.locks, 2); // the mixer's and the generator's
            for (int ch = 0; ch < outputChannels; ++ch)
                joined.copyFrom (ch, at, block, ch, 0, std::min (blockSize, total - at));
        }
        return joined;
    }

    static float rmsOf (const juce::AudioBuffer<float>& b, int channel, int from, int count)
    {
        return b.getRMSLevel (channel, from, count);
    }

    StandInMixer mixer;
    TestToneGenerator tone;
    GeoTestSweepSource geo;
};

TEST_F (TestSignalCallersTest, TheIdentifyToneSoundsOnlyOnItsLoudspeakerUntilStopped)
{
    CaptureFlowStandIn flow (mixer, tone, geo, 48000.0);
    flow.setHeadroom (-6.0);
    flow.identifySpeaker (2);
    EXPECT_TRUE (mixer.holds (&tone));
    EXPECT_FLOAT_EQ (tone.getLevel(), (float) std::pow (10.0, -6.0 / 20.0));

    const auto sound = run (0.5);
    for (const int ch : { 0, 1, 3 })
        EXPECT_EQ (sound.getMagnitude (ch, 0, sound.getNumSamples()), 0.0f) << ch;
    EXPECT_LT (rmsOf (sound, 2, 0, 480), 0.3f * rmsOf (sound, 2, 4800, 19200)); // fading in

    flow.stopTone();
    EXPECT_FALSE (mixer.holds (&tone));
    EXPECT_EQ (tone.getOutputChannel(), -1);
    const auto after = run (0.1);
    for (int ch = 0; ch < outputChannels; ++ch)
        EXPECT_EQ (after.getMagnitude (ch, 0, after.getNumSamples()), 0.0f) << ch;
}

TEST_F (TestSignalCallersTest, TheSensitivityNoiseMovesAtFullLevelEverySecond)
{
    CaptureFlowStandIn flow (mixer, tone, geo, 48000.0);
    flow.identifySpeaker (0);
    auto second = run (1.0);
    const float steady = rmsOf (second, 0, 24000, 24000);
    EXPECT_GT (steady, 0.0f);

    for (const int next : { 2, 3, 0 })
    {
        SCOPED_TRACE (next);
        flow.advanceSensitivityTest (next);
        second = run (1.0);
        // The very first block already plays at full level, only on the new channel.
        EXPECT_GT (rmsOf (second, next, 0, blockSize), 0.5f * steady);
        for (int ch = 0; ch < outputChannels; ++ch)
            if (ch != next)
                EXPECT_EQ (second.getMagnitude (ch, 0, second.getNumSamples()), 0.0f) << ch;
    }
    flow.stopTone();
}

TEST_F (TestSignalCallersTest, TheCueBeepIsFiftyMillisecondsAtTheDevicesRate)
{
    struct Case
    {
        const char* what;
        double deviceRate;
        int renderRate;
        int beepSamples;
    };
    const Case cases[] = { { "48 kHz device", 48000.0, 48000, 2400 }, { "device reports no rate", 0.0, 96000, 4800 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        CaptureFlowStandIn flow (mixer, tone, geo, c.deviceRate);
        flow.setHeadroom (3.0); // above full scale: the generator clamps to 1
        flow.identifySpeaker (0); // a running identify tone is replaced by the beep
        run (0.1, c.renderRate);
        flow.playCueBeep (1);
        EXPECT_EQ (tone.getLevel(), 1.0f);

        const auto sound = run (0.2, c.renderRate);
        EXPECT_EQ (sound.getMagnitude (0, 0, sound.getNumSamples()), 0.0f);
        int last = -1;
        for (int i = 0; i < sound.getNumSamples(); ++i)
            if (sound.getSample (1, i) != 0.0f)
                last = i;
        EXPECT_EQ (last, c.beepSamples - 1);
        EXPECT_NEAR (sound.getMagnitude (1, 0, c.beepSamples), 1.0f, 1e-3f);
        flow.stopTone();
    }
}

TEST_F (TestSignalCallersTest, TheGeometryTestSweepPlaysItsListWhileTheToneFadesOut)
{
    CaptureFlowStandIn flow (mixer, tone, geo, 48000.0);
    flow.identifySpeaker (3);
    run (0.1);

    flow.geoTestSweep ({ { 0, 1.0f, false }, { -1, 1.0f, false }, { 1, 0.5f, true } });
    EXPECT_EQ (tone.getNoiseState(), TestToneGenerator::NoiseState::FadingOut);
    const auto sound = run (0.5);
    const auto hf = generateSSSCustom (48000, 4800, 500.0, 20000.0, 0.005, 0.005, 0.0, 0.0);
    const auto sub = generateSSSCustom (48000, 9600, 20.0, 200.0, 0.01, 0.01, 0.0, 0.0);
    for (int i = 0; i < 4800; ++i)
        ASSERT_EQ (sound.getSample (0, i), hf[(size_t) i]) << i;
    for (int i = 0; i < 9600; ++i)
        ASSERT_EQ (sound.getSample (1, 4800 + i), sub[(size_t) i] * 0.5f) << i;
    EXPECT_EQ (sound.getMagnitude (0, 4800, sound.getNumSamples() - 4800), 0.0f);
    EXPECT_GT (rmsOf (sound, 3, 0, 480), 0.0f);    // the tone fades out beside the sweep
    EXPECT_EQ (sound.getMagnitude (3, 2500, 2400), 0.0f); // and is gone after 50 ms
    EXPECT_TRUE (geo.isFinished());
    EXPECT_EQ (geo.getPlaysCompleted(), 3);

    EXPECT_EQ (flow.stopGeoTestSweep(), 3);
    EXPECT_FALSE (mixer.holds (&geo));
    EXPECT_EQ (geo.getPlaysCompleted(), 0);
}
} // namespace
