/*
 * Checks the probe signal from band arithmetic through code generation to block-by-block
 * rendering. Expected values are hand-worked bins, fixture files of NumPy codes, and a second
 * model of fades, shifts and gains inside the tests. A typical render test passes a configuration
 * through setUp, so that configure runs before prepareToPlay, then calls startProbes and pulls
 * audio through render. The source carries phase, fade and master gain from one render call to the
 * next, so the order and sample counts of these calls decide what later lines can expect.
 */
#include "localization_fixture_files.h"
#include "support/realtime_guard.h"
#include "wizard/localization/localization_signal_source.h"
#include "wizard/localization/probe_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace RezovErizo::Wizard
{
namespace
{
namespace Fixtures = Testing::LocalizationFixtures;

constexpr double defaultRate = 48000.0;
// The period is 2^14 samples, so at 48 kHz neighbouring bins lie 48000 / 16384 = 2.93 Hz apart.
constexpr int defaultPeriod = 16384;

// Amplitude, slot offsets and period order stay at their defaults, on which tests depend: a period
// of 16384 samples and, in the resume test, an amplitude of 0.35.
ProbeConfiguration probes (bool zadoffChu, std::vector<int> channels, double lowHz = 500.0, double highHz = 8000.0)
{
    ProbeConfiguration configuration;
    configuration.zadoffChu = zadoffChu;
    configuration.slotChannels = std::move (channels);
    configuration.bandLowHz = lowHz;
    configuration.bandHighHz = highHz;
    return configuration;
}

void setUp (LocalizationSignalSource& source, const ProbeConfiguration& configuration, double rate = defaultRate)
{
    ASSERT_TRUE (source.configure (configuration));
    source.prepareToPlay (512, rate);
}

/** Renders samples in blocks of blockSize into a buffer of the given channels; each block
    buffer starts out filled with garbage, so only what the source writes remains. */
juce::AudioBuffer<float> render (LocalizationSignalSource& source, int channels, int samples, int blockSize = 480)
{
    juce::AudioBuffer<float> out (channels, samples);
    juce::AudioBuffer<float> block (channels, blockSize);
    for (int start = 0; start < samples; start += blockSize)
    {
        // The last block may be short: 4096 samples in blocks of 480 give eight full blocks and
        // one of 256.
        const int n = std::min (blockSize, samples - start);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill (block.getWritePointer (c), 7.0f, blockSize);
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, n));
        for (int c = 0; c < channels; ++c)
            out.copyFrom (c, start, block, c, 0, n);
    }
    return out;
}

bool allZero (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int t = 0; t < buffer.getNumSamples(); ++t)
            if (buffer.getSample (c, t) != 0.0f)
                return false;
    return true;
}

/** |X[b]|^2 of the unscaled forward transform of a code. */
std::vector<double> powerSpectrum (const std::vector<float>& code)
{
    ComplexBuffer x (code.begin(), code.end());
    fftInPlace (x, false);
    std::vector<double> power (x.size());
    std::transform (x.begin(), x.end(), power.begin(), [] (const auto& bin) { return std::norm (bin); });
    return power;
}

// Edges round inwards, the low one up and the high one down. At 48 kHz, 500 Hz is bin 170.67 and
// becomes 171, while 8000 Hz is bin 2730.67 and becomes 2730. A high edge of 0 stands for 0.45 of
// the rate: 21600 Hz, bin 7372.8, hence 7372.
TEST (ProbeBand, BinsFollowTheBandTheRateAndThePeriod)
{
    struct Case
    {
        const char* name;
        double rate, lowHz, highHz;
        int lowBin, highBin; // highBin < lowBin: no bins
    };
    // A rate of 16384 makes one bin 1 Hz wide, so edges read directly as bins. There a high edge
    // of 8000 is cut to 7372.8 and ends below the low edge of 7400, which leaves no bins, whereas
    // a high edge of 7000 yields the low bin alone.
    const Case cases[] {
        { "default band at 48 kHz", 48000.0, 500.0, 8000.0, 171, 2730 },
        { "no upper edge: 0.45 fs", 48000.0, 500.0, 0.0, 171, 7372 },
        { "low edge above 0.45 fs, high above it: capped below the low edge", 16384.0, 7400.0, 8000.0, 7400, 7372 },
        { "low edge above 0.45 fs, high below it: one bin", 16384.0, 7400.0, 7000.0, 7400, 7400 },
        { "band between two bin frequencies", 48000.0, 500.1, 500.2, 171, 170 },
        { "low edge 0 keeps off DC", 16384.0, 0.0, 100.0, 1, 100 },
        { "no rate", 0.0, 500.0, 8000.0, 1, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto bins = probeBins (effectiveProbeBand (c.lowHz, c.highHz, c.rate), c.rate, defaultPeriod);
        // For an empty band the edge bins are not compared, but the count must be 0 and not
        // negative, as in 7372 - 7400 + 1 = -27.
        if (c.highBin >= c.lowBin)
        {
            EXPECT_EQ (bins.lowBin, c.lowBin);
            EXPECT_EQ (bins.highBin, c.highBin);
        }
        EXPECT_EQ (bins.count(), std::max (0, c.highBin - c.lowBin + 1));
    }

    LocalizationSignalSource source;
    setUp (source, probes (false, { 0 }, 500.0, 0.0));
    EXPECT_EQ (source.getEffectiveBand().lowHz, 500.0);
    EXPECT_DOUBLE_EQ (source.getEffectiveBand().highHz, 0.45 * defaultRate);
}

TEST (ProbeBand, ZadoffChuLengthIsTheLargestPrimeOfTheBins)
{
    // 2560 is the bin count of the default band, 171 to 2730. The squares 9, 25 and 49 would pass
    // as primes if a divisor search stopped just before the square root. Below 2 there is no
    // prime, so the result is 0.
    const std::pair<int, int> cases[] { { 2560, 2557 }, { 2557, 2557 }, { 2, 2 }, { 3, 3 }, { 4, 3 }, { 9, 7 }, { 25, 23 }, { 49, 47 }, { 1, 0 }, { 0, 0 } };
    for (const auto& [bins, prime] : cases)
        EXPECT_EQ (largestPrimeAtMost (bins), prime) << bins;
}

/** The codes against NumPy: each within 1e-5 of real(ifft) at peak 1, flat on its bins,
    nothing outside them, and its band power the mean |X|^2 over them. */
void expectMatchesReference (const std::vector<float>& code, const double* reference, int lowBin, int highBin, double bandPower, double referencePower)
{
    ASSERT_EQ (code.size(), static_cast<std::size_t> (defaultPeriod));
    double worst = 0.0;
    float peak = 0.0f;
    for (int n = 0; n < defaultPeriod; ++n)
    {
        worst = std::max (worst, std::abs (code[static_cast<std::size_t> (n)] - reference[n]));
        peak = std::max (peak, std::abs (code[static_cast<std::size_t> (n)]));
    }
    EXPECT_LT (worst, 1e-5);
    EXPECT_EQ (peak, 1.0f);

    const auto power = powerSpectrum (code);
    const double mean = std::accumulate (power.begin() + lowBin, power.begin() + highBin + 1, 0.0) / (highBin - lowBin + 1);
    // The mean alone would hide a dip balanced by a bump, so the weakest and the strongest bin
    // must each lie within 0.1 % of it.
    const auto [lo, hi] = std::minmax_element (power.begin() + lowBin, power.begin() + highBin + 1);
    EXPECT_GT (*lo, mean * (1.0 - 1e-3));
    EXPECT_LT (*hi, mean * (1.0 + 1e-3));
    double outside = 0.0;
    // The spectrum of a real signal is mirrored about half the period, so the lower half is
    // enough. The limit of 1e-8 in power is 80 dB below the mean band bin.
    for (int b = 0; b <= defaultPeriod / 2; ++b)
        if (b < lowBin || b > highBin)
            outside = std::max (outside, power[static_cast<std::size_t> (b)]);
    EXPECT_LT (outside, mean * 1e-8);
    EXPECT_NEAR (bandPower, mean, mean * 1e-9);
    EXPECT_NEAR (bandPower, referencePower, referencePower * 1e-5);
}

TEST (ProbeCodes, ZadoffChuCodesOfRoots1To64MatchNumPy)
{
    const auto reference = Fixtures::readDoubles ("zc_codes.bin");
    ASSERT_EQ (reference.size(), std::size_t { 64 } * defaultPeriod);

    std::vector<int> channels (64);
    std::iota (channels.begin(), channels.end(), 0);
    LocalizationSignalSource source;
    setUp (source, probes (true, channels));
    ASSERT_EQ (source.getSlotCodes().size(), 64u);
    ASSERT_EQ (source.getCodeBandPower().size(), 64u);
    // Slot k is compared with root k + 1. The band's 2560 bins allow a prime length of 2557, so
    // each code occupies bins 171 to 2727 and the last three bins of the band must stay empty.
    for (int k = 0; k < 64; ++k)
    {
        SCOPED_TRACE (k + 1);
        EXPECT_GT (source.getCodePeak()[static_cast<std::size_t> (k)], 0.0f);
        expectMatchesReference (source.getSlotCodes()[static_cast<std::size_t> (k)], reference.data() + k * defaultPeriod, 171, 2727,
                                source.getCodeBandPower()[static_cast<std::size_t> (k)],
                                Fixtures::readBitsValue ("code_band_power.txt", "zc_" + std::to_string (k + 1)));
    }
}

TEST (ProbeCodes, CyclicCodeUsesEveryBandBinWithRoot1)
{
    const auto reference = Fixtures::readDoubles ("cyclic_code.bin");
    ASSERT_EQ (reference.size(), static_cast<std::size_t> (defaultPeriod));

    LocalizationSignalSource source;
    setUp (source, probes (false, { 0, 1, 2 }));
    // In cyclic mode the three slots share one code, so there are no slot codes and a single band
    // power. This code is not cut to a prime length and fills the band up to bin 2730.
    EXPECT_TRUE (source.getSlotCodes().empty());
    ASSERT_EQ (source.getCodeBandPower().size(), 1u);
    expectMatchesReference (source.getSharedCode(), reference.data(), 171, 2730, source.getCodeBandPower()[0],
                            Fixtures::readBitsValue ("code_band_power.txt", "cyclic"));
}

TEST (ProbeCodes, NarrowBandsGiveShortCodesOrNone)
{
    // At a rate equal to the period every bin is 1 Hz wide; 0.45 fs is 7372.8 Hz.
    constexpr double rate = defaultPeriod;
    struct Case
    {
        const char* name;
        bool zadoffChu;
        double lowHz, highHz;
        // Expected entries of getCodeBandPower: one per slot for Zadoff-Chu, so 2 here, and one
        // for the shared cyclic code.
        std::size_t codes;
    };
    // One bin allows no prime length, so Zadoff-Chu has no code there while the cyclic code still
    // gets its single bin. The band 500.2 to 500.8 rounds inwards to bins 501 to 500 and is empty.
    const Case cases[] {
        { "zc over two bins: length 2", true, 500.0, 501.0, 2 },
        { "zc over one bin: none", true, 500.0, 500.0, 0 },
        { "cyclic over one bin: a tone", false, 500.0, 500.0, 1 },
        { "zc with the low edge above 0.45 fs: none", true, 7400.0, 7000.0, 0 },
        { "cyclic with a band between two bins: none", false, 500.2, 500.8, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LocalizationSignalSource source;
        setUp (source, probes (c.zadoffChu, { 0, 1 }, c.lowHz, c.highHz), rate);
        EXPECT_EQ (source.getCodeBandPower().size(), c.codes);
        source.startProbes();
        const auto out = render (source, 2, 4096);
        EXPECT_EQ (allZero (out), c.codes == 0);
        EXPECT_EQ (source.getPhase(), c.codes == 0 ? 0 : 4096) << "a source without codes keeps its phase";
        for (const double power : source.getCodeBandPower())
            EXPECT_TRUE (std::isfinite (power) && power > 0.0);
    }
}

TEST (ProbeCodes, NoRateOrTooManySlotsOrAnOddPeriodGiveNoCodes)
{
    LocalizationSignalSource source;
    ASSERT_TRUE (source.configure (probes (true, { 0, 1 })));
    EXPECT_TRUE (source.getSlotCodes().empty()) << "no rate yet";
    EXPECT_EQ (source.getSharedCode().size(), static_cast<std::size_t> (defaultPeriod));

    // Each refused configuration goes one past a limit. The slot count read at the end must still
    // be the 2 of the accepted one, as badOrder has one slot and tooMany has maxSlots + 1.
    std::vector<int> tooMany (LocalizationSignalSource::maxSlots + 1, 0);
    EXPECT_FALSE (source.configure (probes (true, tooMany)));
    auto badOrder = probes (true, { 0 });
    badOrder.periodOrder = LocalizationSignalSource::maxPeriodOrder + 1;
    EXPECT_FALSE (source.configure (badOrder));
    EXPECT_EQ (source.getSlotCount(), 2) << "a refused configuration changes nothing";
}

// The shift of slot k is k * stride - offset, wrapped into the period, with a stride of 16384 / 3
// = 5461. For slot 1 an offset of 100 gives 5361, and an offset of 6000 gives -539, which wraps to
// 15845. A negative offset adds, as in 10922 + 50 = 10972.
struct CyclicShiftCase
{
    const char* name;
    std::vector<int> offsets;
    std::vector<int> shifts;
};

TEST (ProbeRender, CyclicSlotsPlayTheSharedCodeAtTheirShifts)
{
    const CyclicShiftCase cases[] {
        { "no offsets", {}, { 0, 5461, 10922 } },
        { "offsets subtracted and wrapped", { 10, 100, -50 }, { defaultPeriod - 10, 5361, 10972 } },
        { "missing offsets count as 0", { 0, 6000 }, { 0, defaultPeriod - 539, 10922 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LocalizationSignalSource source;
        auto configuration = probes (false, { 0, 1, 2 });
        configuration.slotOffsets = c.offsets;
        configuration.amplitude = 0.5f;
        setUp (source, configuration);
        EXPECT_EQ (source.getSlotStride(), 5461);
        source.setSlotGain (1, 0.5f);
        source.setSlotGain (2, 0.25f);
        source.startProbes();
        render (source, 3, 4800); // past the 50 ms fade-in
        ASSERT_EQ (source.getPlayState(), LocalizationSignalSource::playing);

        const auto phase = source.getPhase();
        const auto out = render (source, 3, 960);
        const float gains[] { 1.0f, 0.5f, 0.25f };
        const auto& code = source.getSharedCode();
        for (int k = 0; k < 3; ++k)
            for (int t = 0; t < 960; ++t)
            {
                // In C++ the remainder keeps the sign of the dividend, so one period is added
                // before the second remainder. With phase 4800, t = 0 and a shift of 10922, -6122
                // becomes index 10262.
                const auto index = ((phase + t - c.shifts[static_cast<std::size_t> (k)]) % defaultPeriod + defaultPeriod) % defaultPeriod;
                ASSERT_FLOAT_EQ (out.getSample (k, t), gains[k] * 0.5f * code[static_cast<std::size_t> (index)]) << k << " " << t;
            }
    }
}

TEST (ProbeRender, FadesAndTheMasterRampShapeEverySlot)
{
    LocalizationSignalSource source;
    // The single slot plays on channel 1, so channel 0 belongs to no slot and must be cleared by
    // the source to lose the garbage from render.
    auto configuration = probes (true, { 1 });
    configuration.amplitude = 0.5f;
    setUp (source, configuration);
    source.setSlotGain (0, 0.8f);
    source.startProbes();

    // Fade in: a linear 50 ms ramp, then playing.
    const auto& code = source.getSlotCodes()[0];
    const float step = static_cast<float> (1.0 / (0.05 * defaultRate));
    const auto fadeIn = render (source, 2, 4800);
    float fade = 0.0f;
    int playingFrom = -1;
    for (int t = 0; t < 4800; ++t)
    {
        // The fade rises before it is used, so the first sample is scaled by 1 / 2400 and not by
        // 0. Summed float steps may reach 1 slightly early or late, hence the tolerance on
        // playingFrom.
        fade = std::min (1.0f, fade + step);
        if (fade == 1.0f && playingFrom < 0)
            playingFrom = t;
        ASSERT_NEAR (fadeIn.getSample (1, t), 0.8f * 0.5f * fade * code[static_cast<std::size_t> (t)], 1e-6f) << t;
        ASSERT_EQ (fadeIn.getSample (0, t), 0.0f);
    }
    EXPECT_NEAR (playingFrom, 2400, 2);
    EXPECT_EQ (source.getPlayState(), LocalizationSignalSource::playing);

    // Master from 1 to 0.0316: one fade step per sample, about 48 ms; the target is read per block.
    source.setMasterGainTarget (0.0316f);
    int reached = -1;
    for (int block = 0; block < 10 && reached < 0; ++block)
    {
        render (source, 2, 480);
        // The ramp has to land on the target exactly. From 1 to 0.0316 it needs 0.9684 * 2400 =
        // 2324.2 steps, so after four blocks (1920 samples) it is still on its way at 0.2, and the
        // fifth completes it.
        if (source.getMasterGainApplied() == 0.0316f)
            reached = (block + 1) * 480;
        else
            EXPECT_NEAR (source.getMasterGainApplied(), 1.0f - (block + 1) * 480 * step, 1e-4f);
    }
    EXPECT_EQ (reached, 2400) << "the ramp ends within the fifth block (2325 samples, 48.4 ms)";
    const auto phase = source.getPhase();
    const auto quiet = render (source, 2, 480);
    for (int t = 0; t < 480; ++t)
        ASSERT_FLOAT_EQ (quiet.getSample (1, t), 0.8f * 0.5f * 0.0316f * code[static_cast<std::size_t> ((phase + t) % defaultPeriod)]);

    // Fade out: 50 ms to silence, then nothing and no phase movement.
    source.fadeOutProbes();
    EXPECT_EQ (source.getPlayState(), LocalizationSignalSource::fadingOut);
    render (source, 2, 2880);
    EXPECT_EQ (source.getPlayState(), LocalizationSignalSource::silent);
    const auto stopped = source.getPhase();
    EXPECT_TRUE (allZero (render (source, 2, 960)));
    EXPECT_EQ (source.getPhase(), stopped);
}

TEST (ProbeRender, StartResumesAFadeOutAndRestartsFromSilence)
{
    LocalizationSignalSource source;
    setUp (source, probes (true, { 0 }));
    EXPECT_TRUE (allZero (render (source, 1, 960)));
    EXPECT_EQ (source.getPhase(), 0) << "silence keeps the phase";

    source.startProbes();
    render (source, 1, 4800);
    source.fadeOutProbes();
    render (source, 1, 960); // fade at 1 - 960 steps
    const auto phase = source.getPhase();
    source.startProbes();
    EXPECT_EQ (source.getPhase(), phase) << "a resumed fade-in keeps the phase";
    const auto resumed = render (source, 1, 1);
    // 960 samples of fade-out bring the level to 0.6, and the first resumed sample is already one
    // step up, at 0.6004, instead of the 1 / 2400 that follows a start from silence.
    const float expectedFade = 1.0f - 960.0f / 2400.0f + 1.0f / 2400.0f;
    EXPECT_NEAR (resumed.getSample (0, 0), 0.35f * expectedFade * source.getSlotCodes()[0][static_cast<std::size_t> (phase)], 1e-4f);

    source.fadeOutProbes();
    render (source, 1, 4800);
    ASSERT_EQ (source.getPlayState(), LocalizationSignalSource::silent);
    source.startProbes();
    EXPECT_EQ (source.getPhase(), 0) << "a start from silence plays from the period's beginning";
}

TEST (ProbeRender, SkipsOnlyTheSlotWhoseChannelTheBufferLacks)
{
    for (const bool zadoffChu : { true, false })
    {
        SCOPED_TRACE (zadoffChu ? "zc" : "cyclic");
        LocalizationSignalSource source;
        // A two-channel buffer has no channel 5 or -1. The slot for channel 1 comes after them, so
        // its sound shows that a missing channel skips one slot and does not end the loop over the
        // slots.
        setUp (source, probes (zadoffChu, { 0, 5, -1, 1 }));
        source.startProbes();
        const auto out = render (source, 2, 4800);
        EXPECT_GT (out.getMagnitude (0, 0, 4800), 0.0f);
        EXPECT_GT (out.getMagnitude (1, 0, 4800), 0.0f);
    }
}

TEST (ProbeRender, PlayAnchorIsThePeriodOriginInTheOutputStream)
{
    LocalizationSignalSource source;
    setUp (source, probes (true, { 0 }));
    source.stampPlayAnchor (5000);
    EXPECT_FALSE (source.isPlayAnchorValid()) << "silent probes have no anchor";

    source.startProbes();
    render (source, 1, 1000);
    // The anchor is the stream position less the phase, wrapped into 0 to 16383. With phase 1000,
    // position 5000 gives 4000, position 500 gives -500 and so 15884, and a position three periods
    // past 1000 gives 0.
    const std::pair<std::int64_t, std::int64_t> cases[] { { 5000, 4000 }, { 500, defaultPeriod - 500 }, { 1000 + 3 * defaultPeriod, 0 } };
    for (const auto& [position, anchor] : cases)
    {
        source.stampPlayAnchor (position);
        EXPECT_TRUE (source.isPlayAnchorValid());
        EXPECT_EQ (source.getPlayAnchor(), anchor) << position;
    }
}

TEST (ProbeRender, AllocatesNothingOnTheAudioThread)
{
    for (const bool zadoffChu : { true, false })
    {
        std::vector<int> channels (64);
        std::iota (channels.begin(), channels.end(), 0);
        LocalizationSignalSource source;
        setUp (source, probes (zadoffChu, channels));
        source.startProbes();
        // Block, channel list and codes are made before counting starts, so the counts cover
        // getNextAudioBlock and stampPlayAnchor alone. The 20 blocks make 10240 samples, which
        // takes in the 2400 of the fade-in and playing at full level.
        juce::AudioBuffer<float> block (64, 512);
        const auto counts = Testing::countRealtimeViolations ([&]
                                                              {
                                                                  for (int i = 0; i < 20; ++i)
                                                                  {
                                                                      source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 512));
                                                                      source.stampPlayAnchor (i * 512);
                                                                  }
                                                              });
        EXPECT_EQ (counts.allocations, 0) << (zadoffChu ? "zc" : "cyclic");
        EXPECT_EQ (counts.frees, 0);
        // Sound on the last channel shows that the counted loop really rendered; a silent source
        // could pass the two checks above without doing the work.
        EXPECT_GT (block.getMagnitude (63, 0, 512), 0.0f);
    }
}
} // namespace
} // namespace RezovErizo::Wizard
