// The multi-take capture set: the acoustic ratio of a drifting capture clock, the ratio
// decision of two-stream captures, aligned and plain captures with their refusals, and
// the combine of a set with its lanes, history and integrity records.

#include "dsp_fixture_files.h"

#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/dsp/capture_integrity.h"
#include "wizard/dsp/multi_take_capture_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using namespace RezovErizo;
using Wizard::MultiTakeProcessor;
using Align = MultiTakeProcessor::CaptureAlign;
using Integrity = MultiTakeProcessor::CaptureIntegrity;
namespace Fixtures = Testing::DspFixtures;

// One period of a played sweep, defined at any time t (samples at 48 kHz): either the
// 48 kHz multi-take profile's (358400 samples), or a short one of n samples with an
// eighth of silence and an exponential sweep from 100 Hz to 16 kHz over half of it.
struct Period
{
    int n = 0;
    // Start and length are in samples, while f1 and f2 are in cycles per sample, so a frequency in
    // Hz is divided by 48000 before it is stored here.
    double start = 0.0, length = 0.0, f1 = 0.0, f2 = 0.0;

    // For n = 16000 the sweep covers samples 2000 up to 10000 and 6000 samples of silence follow.
    // That tail lets a capture lose its last few samples without losing any of the sweep.
    static Period shortOne (int n) { return { n, n / 8.0, n / 2.0, 100.0 / 48000.0, 16000.0 / 48000.0 }; }

    static Period profile48k()
    {
        const auto& p = *Wizard::multiTakeProfileForRate (nullptr, 48000);
        return { p.totalSamples, static_cast<double> (p.startSilence), static_cast<double> (p.sweepSamples), p.f1 / 48000.0, p.f2 / 48000.0 };
    }

    // Evaluating the formula at a fractional t gives the samples of a drifted sweep directly, so
    // no interpolation error enters the test signals. t counts from the start of the period.
    double at (double t) const
    {
        const double local = t - start;
        if (local < 0.0 || local >= length)
            return 0.0;
        // The instantaneous frequency is f1 exp (local / l), and this l makes it reach f2 at local
        // = length. For n = 48000 the length is 24000 and ln 160 is about 5.075, so l is about
        // 4729 samples.
        const double l = length / std::log (f2 / f1);
        return 0.35 * std::sin (2.0 * M_PI * f1 * l * (std::exp (local / l) - 1.0));
    }
};

// periods periods captured by a clock running (1 + ppm 1e-6) times the playback rate,
// after lead samples of silence: capture sample k holds nominal time (k - lead) / ratio.
// At least periods * n samples long.
std::vector<float> drifted (const Period& period, int periods, double ppm, double lead = 0.0, std::size_t extra = 0)
{
    const int n = period.n;
    const double ratio = 1.0 + ppm * 1e-6;
    // A slow clock needs fewer samples than nominal, hence the larger of the two lengths. Two
    // periods of 358400 at -800 ppm take 716227 samples, but the buffer still gets 716800, the
    // rest being silence.
    const auto count = std::max (static_cast<std::size_t> (periods) * static_cast<std::size_t> (n),
                                 static_cast<std::size_t> (std::llround ((periods * n) * ratio + lead)) + extra);
    std::vector<float> x (count);
    for (std::size_t k = 0; k < count; ++k)
    {
        const double t = (static_cast<double> (k) - lead) / ratio;
        // floor, unlike truncation, turns the negative times of the lead into period -1, which is
        // silent, instead of letting them fall into period 0.
        const double p = std::floor (t / n);
        x[k] = (p < 0 || p >= periods) ? 0.0f : static_cast<float> (period.at (t - p * n));
    }
    return x;
}

std::vector<float> drifted (int n, int periods, double ppm, double lead = 0.0, std::size_t extra = 0)
{
    return drifted (Period::shortOne (n), periods, ppm, lead, extra);
}

juce::AudioBuffer<float> bufferOf (const std::vector<float>& x)
{
    juce::AudioBuffer<float> buffer (1, static_cast<int> (x.size()));
    buffer.copyFrom (0, 0, x.data(), static_cast<int> (x.size()));
    return buffer;
}

// The nominal period's RMS error of a take, relative to the period, in dB. A take left
// unresampled at 250 ppm, or a sample off, is at about 0 dB; the ratio's estimate of a
// short period (within a ppm or two) leaves -25 dB or less.
double errorDb (const std::vector<double>& take, int n)
{
    // Stray energy in the silent parts counts as error, while the sweep alone sets the reference
    // power. The take must hold at least n samples and come from the short period, not from the
    // profile's.
    double error = 0.0, power = 0.0;
    for (int k = 0; k < n; ++k)
    {
        const double expected = Period::shortOne (n).at (k);
        error += (take[static_cast<std::size_t> (k)] - expected) * (take[static_cast<std::size_t> (k)] - expected);
        power += expected * expected;
    }
    return 10.0 * std::log10 (std::max (error, 1e-300) / power);
}

TEST (EstimateAcousticRatio, TheSecondPeriodsLagGivesTheClockRatio)
{
    const auto period = Period::profile48k();
    const int n = period.n;
    // The drift displaces the second period by n times the ppm: about 681 samples at 1900 ppm, 18
    // at 50 ppm and -287 at -800 ppm. The search has to cover all of these.
    for (const double ppm : { -800.0, 50.0, 150.0, 1900.0 })
    {
        const auto x = drifted (period, 2, ppm);
        const auto estimate = Wizard::estimateAcousticRatio (x.data(), static_cast<std::int64_t> (x.size()), n);
        EXPECT_TRUE (estimate.ok) << ppm;
        // A lag rounded to whole samples would not do: at 150 ppm it is 53.76 samples, and
        // rounding that to 54 is already 0.67 ppm off.
        EXPECT_NEAR ((estimate.ratio - 1.0) * 1e6, ppm, 0.5) << ppm;
        EXPECT_GT (estimate.coefficient, 0.9) << ppm; // at the integer lag next to the peak
    }

    // One period leaves nothing to correlate against. The estimate must then give a NaN ratio
    // rather than a plausible 1.0 that a caller could use by mistake.
    const auto one = drifted (period, 1, 0.0);
    const auto none = Wizard::estimateAcousticRatio (one.data(), static_cast<std::int64_t> (one.size()), n);
    EXPECT_FALSE (none.ok);
    EXPECT_TRUE (std::isnan (none.ratio));
}

TEST (EstimateAcousticRatio, AWeakCorrelationOrARatioBeyond2000PpmFails)
{
    // A short period: its 64-sample search reaches 4000 ppm (the correlation peak's
    // parabola is good to a few hundredths of a sample, about 2 ppm here).
    constexpr int n = 16000;
    // 2100 ppm of 16000 samples is a lag of 33.6 samples, well inside the search. The peak is
    // therefore found and its ratio reported, and the refusal comes from the limit on the ratio.
    const auto far = drifted (n, 2, 2100.0);
    const auto beyond = Wizard::estimateAcousticRatio (far.data(), static_cast<std::int64_t> (far.size()), n);
    EXPECT_FALSE (beyond.ok);
    EXPECT_NEAR ((beyond.ratio - 1.0) * 1e6, 2100.0, 3.0);

    // The second period with noise orthogonal to the first: the coefficient is exactly
    // 1 / sqrt (1 + noise power / period power).
    struct Case
    {
        double coefficient;
        bool ok;
    };
    for (const auto c : { Case { 0.49, false }, Case { 0.51, true } })
    {
        auto x = drifted (n, 2, 0.0);
        std::vector<double> s (x.begin(), x.begin() + n);
        auto w = Fixtures::splitmixUniform (11, n);
        const auto mean = [] (const std::vector<double>& v) { double m = 0; for (double e : v) m += e; return m / v.size(); };
        // The means go first, since a constant offset in both signals would add to their products
        // and pull the coefficient away from the wanted value.
        const double ms = mean (s), mw = mean (w);
        double sw = 0.0, ss = 0.0, ww = 0.0;
        for (int i = 0; i < n; ++i)
        {
            s[static_cast<std::size_t> (i)] -= ms;
            w[static_cast<std::size_t> (i)] -= mw;
            sw += s[static_cast<std::size_t> (i)] * w[static_cast<std::size_t> (i)];
            ss += s[static_cast<std::size_t> (i)] * s[static_cast<std::size_t> (i)];
        }
        for (int i = 0; i < n; ++i)
        {
            // Takes out the part of the noise that lies along the signal, so the sum of s times w
            // becomes zero. It needs the finished sums sw and ss, hence a loop of its own.
            w[static_cast<std::size_t> (i)] -= sw / ss * s[static_cast<std::size_t> (i)];
            ww += w[static_cast<std::size_t> (i)] * w[static_cast<std::size_t> (i)];
        }
        // Solves the formula above for the noise gain. A coefficient of 0.51 needs noise of 1 /
        // 0.2601 - 1, about 2.84 times the signal's power; 0.49 needs about 3.16 times.
        const double scale = std::sqrt (ss * (1.0 / (c.coefficient * c.coefficient) - 1.0) / ww);
        for (int i = 0; i < n; ++i)
            x[static_cast<std::size_t> (n + i)] = static_cast<float> (s[static_cast<std::size_t> (i)] + scale * w[static_cast<std::size_t> (i)]);
        const auto estimate = Wizard::estimateAcousticRatio (x.data(), 2 * n, n);
        EXPECT_NEAR (estimate.coefficient, c.coefficient, 2e-3);
        EXPECT_EQ (estimate.ok, c.ok) << c.coefficient;
    }
}

TEST (AssessCaptureIntegrity, TheMeasuredRatioAgainstTheClocksTolerance)
{
    const auto period = Period::profile48k();
    const int n = period.n;
    const auto x = drifted (period, 3, 100.0, 25.0);
    struct Case
    {
        double tolerance;
        const char* label;
        double used;
    };
    // The measured ratio and the clock's are 20 ppm apart. A tolerance of 30 ppm accepts the
    // measurement; one of 10 ppm rejects it, and the clock's ratio is used.
    for (const auto c : { Case { 30e-6, "acoustic", 1.000100 }, Case { 10e-6, "clock", 1.000120 } })
    {
        Align align;
        align.takes = 3;
        align.slopeKnown = true;
        align.slope = 1.000120;
        align.slopeBound = c.tolerance;
        align.breakpoints = { { 0, 25.0 } };
        const auto decision = Wizard::assessCaptureIntegrity (x.data(), static_cast<int> (x.size()), align, n, 0, 1.0);
        EXPECT_EQ (decision.label, c.label);
        EXPECT_NEAR (decision.decidedSlope, c.used, 0.5e-6);
        // The measurement is reported, and stays marked as good, even when the clock's ratio is
        // the one used.
        EXPECT_NEAR (decision.acousticSlope, 1.000100, 0.5e-6);
        EXPECT_TRUE (decision.acousticOk);
        EXPECT_EQ (decision.clockSlope, 1.000120);
    }
}

// A set accumulates takes, counts and records from call to call, so a case that expects an empty
// set needs a fixture of its own.
struct SetFixture
{
    static constexpr int n = 48000;
    MultiTakeProcessor set;

    explicit SetFixture (bool clockCheck = false)
    {
        // n / 8 is the start silence, 6000 samples, and has to agree with Period::shortOne.
        Wizard::multiTakeBeginSet (set, 48000, n, n / 8, clockCheck, false, 0.0, 0.0);
    }

    static Align align (int takes, double lead)
    {
        Align a;
        a.takes = takes;
        a.breakpoints = { { 0, lead } };
        return a;
    }
};

// The cases start from a good two-period capture and spoil one input each, so a refusal can be
// traced to that input.
TEST (MultiTakeAlignTake, MalformedCapturesAreRefusedWithTheSetUnchanged)
{
    const auto x = drifted (SetFixture::n, 2, 0.0);
    struct Case
    {
        const char* name;
        int periodSamples;
        Align align;
        int samples;
        bool decidedNaN;
    };
    auto noAnchor = SetFixture::align (2, 0.0);
    noAnchor.breakpoints.clear();
    auto laterFirst = SetFixture::align (2, 0.0);
    laterFirst.breakpoints.front().outputOffset = 5;
    auto nanAnchor = SetFixture::align (2, 0.0);
    // The first anchor stays valid here, so the check has to look at the later ones too.
    nanAnchor.breakpoints.push_back ({ 100, std::nan ("") });
    const Case cases[] = {
        { "no period", 0, SetFixture::align (2, 0.0), 2 * SetFixture::n, false },
        { "no take", SetFixture::n, SetFixture::align (0, 0.0), 2 * SetFixture::n, false },
        { "no anchors", SetFixture::n, noAnchor, 2 * SetFixture::n, false },
        { "first anchor not at 0", SetFixture::n, laterFirst, 2 * SetFixture::n, false },
        { "an anchor not at a finite position", SetFixture::n, nanAnchor, 2 * SetFixture::n, false },
        { "a decided ratio that is not finite", SetFixture::n, SetFixture::align (2, 0.0), 2 * SetFixture::n, true },
        { "no samples", SetFixture::n, SetFixture::align (2, 0.0), 0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SetFixture f;
        f.set.periodSamples = c.periodSamples;
        juce::AudioBuffer<float> buffer (1, c.samples);
        if (c.samples > 0)
            buffer.copyFrom (0, 0, x.data(), c.samples);
        Integrity integrity;
        if (c.decidedNaN)
        {
            // Marks the ratio as already decided by the caller, which lets a NaN reach the
            // alignment without an estimate being made.
            integrity.ratioDecided = true;
            integrity.ratio.decidedSlope = std::nan ("");
            integrity.ratio.label = "clock";
        }
        const auto before = f.set;
        EXPECT_FALSE (Wizard::multiTakeAlignTake (f.set, buffer, c.align, integrity));
        EXPECT_EQ (f.set.takes, before.takes);
        EXPECT_TRUE (f.set.integrities.empty());
        EXPECT_FALSE (f.set.aligned);
        EXPECT_EQ (f.set.excludedTotal, 0);
    }
    SetFixture f;
    EXPECT_FALSE (Wizard::multiTakeAlignTake (f.set, juce::AudioBuffer<float> (0, 100), SetFixture::align (2, 0.0), {}));
}

TEST (MultiTakeAlignTake, TakesComeOntoTheNominalTimelineAndExcludedPeriodsStayOut)
{
    constexpr int n = SetFixture::n;
    const auto x = drifted (n, 3, 400.0, 37.0, 100);
    SetFixture f;
    auto align = SetFixture::align (3, 37.0);
    // Leaving out the last period keeps periods 0 and 1, the two that the ratio is measured from.
    align.excludedTakes = { 2 };
    Integrity integrity;
    integrity.epochKey = "in:1|out:1";
    ASSERT_TRUE (Wizard::multiTakeAlignTake (f.set, bufferOf (x), align, integrity));
    ASSERT_EQ (f.set.takes.size(), 2u);
    // At 400 ppm an unresampled take slips by 19.2 samples over one period, so reaching -20 dB
    // needs both the right start and the right ratio.
    for (const auto& take : f.set.takes)
        EXPECT_LT (errorDb (take, n), -20.0);
    EXPECT_TRUE (f.set.aligned);
    EXPECT_EQ (f.set.lastExcludedCount, 1);
    EXPECT_EQ (f.set.excludedTotal, 1);
    EXPECT_TRUE (f.set.haveRatio);
    EXPECT_NEAR ((f.set.ratio - 1.0) * 1e6, 400.0, 1.5);
    ASSERT_EQ (f.set.integrities.size(), 1u);
    const auto& kept = f.set.integrities.front();
    EXPECT_EQ (kept.epochKey, "in:1|out:1");
    EXPECT_EQ (kept.takes, 3);
    EXPECT_EQ (kept.excludedTakes, std::vector<std::int32_t> { 2 });
    // This label marks a measured ratio that had no clock ratio to be compared with; with one, the
    // label is "acoustic".
    EXPECT_EQ (kept.ratio.label, "acoustic_noclock");
    EXPECT_EQ (kept.cutSlopeSource, "");

    // Every period excluded: no take, but the record and the count stay.
    auto allOut = SetFixture::align (3, 37.0);
    allOut.excludedTakes = { 0, 1, 2 };
    const double ratioBefore = f.set.ratio;
    ASSERT_TRUE (Wizard::multiTakeAlignTake (f.set, bufferOf (x), allOut, {}));
    EXPECT_EQ (f.set.takes.size(), 2u);
    EXPECT_EQ (f.set.integrities.size(), 2u);
    // lastExcludedCount describes the latest capture, while excludedTotal adds up over the set: 1
    // + 3.
    EXPECT_EQ (f.set.lastExcludedCount, 3);
    EXPECT_EQ (f.set.excludedTotal, 4);
    EXPECT_EQ (f.set.ratio, ratioBefore);
}

// The ratio is measured between periods 0 and 1, so excluding either one removes the estimate even
// though two periods remain to be used as takes.
TEST (MultiTakeAlignTake, WithoutAnAcousticEstimateTheClockTheLastOrTheNominalRatio)
{
    constexpr int n = SetFixture::n;
    const auto x = drifted (n, 3, 300.0);
    struct Case
    {
        const char* name;
        int excluded;
        bool clock, haveLast;
        const char* label;
        double ratio;
        bool haveRatioAfter;
    };
    const Case cases[] = {
        { "period 0 excluded, clock", 0, true, false, "clock", 1.0003, true },
        { "period 1 excluded, last", 1, false, true, "last", 1.00025, true },
        { "period 1 excluded, nothing known", 1, false, false, "nominal", 1.0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SetFixture f;
        f.set.haveRatio = c.haveLast;
        f.set.ratio = c.haveLast ? 1.00025 : 1.0;
        auto align = SetFixture::align (3, 0.0);
        align.excludedTakes = { c.excluded };
        align.slopeKnown = c.clock;
        // The slope is filled in for all the cases, but slopeKnown decides whether it counts: the
        // two cases without a clock must ignore 1.0003.
        align.slope = 1.0003;
        ASSERT_TRUE (Wizard::multiTakeAlignTake (f.set, bufferOf (x), align, {}));
        const auto& ratio = f.set.integrities.front().ratio;
        EXPECT_EQ (ratio.label, c.label);
        EXPECT_EQ (ratio.decidedSlope, c.ratio);
        EXPECT_TRUE (std::isnan (ratio.acousticSlope));
        EXPECT_EQ (f.set.ratio, c.ratio);
        // A nominal 1.0 is used but not remembered, so a later capture cannot take it for a "last"
        // ratio.
        EXPECT_EQ (f.set.haveRatio, c.haveRatioAfter);
        EXPECT_EQ (f.set.takes.size(), 2u);
    }
}

TEST (MultiTakeAlignTake, AFitLineStartMovesWithTheDecidedRatio)
{
    constexpr int n = SetFixture::n;
    // The capture starts 40 samples in; the engine placed the start on a fit line of
    // slope 1 from a reference 20000 output samples earlier, which 300 ppm moves by 6.
    const auto x = drifted (n, 3, 300.0, 46.0);
    struct Case
    {
        const char* name;
        bool clock, decided;
        const char* cutSlopeSource;
    };
    // In the first case the ratio is measured and agrees with the clock within 30 ppm. In the
    // second it arrives already decided and is taken over with its label. Both must move the
    // start.
    const Case cases[] = {
        { "acoustic", true, false, "acoustic" },
        { "decided by the engine on the clock", true, true, "clock" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SetFixture f;
        auto align = SetFixture::align (3, 40.0);
        align.slopeKnown = c.clock;
        align.slope = 1.0003;
        align.slopeBound = 30e-6;
        align.slopeCorrection = true;
        align.baseSlope = 1.0;
        // The start becomes 40 + 20000 * (1.0003 - 1.0) = 46, where the signal was placed. Left at
        // 40, the cuts would be 6 samples early and the error check below would fail.
        align.referenceOffset = 20000.0;
        Integrity integrity;
        if (c.decided)
        {
            integrity.ratioDecided = true;
            integrity.ratio.decidedSlope = 1.0003;
            integrity.ratio.label = "clock";
        }
        ASSERT_TRUE (Wizard::multiTakeAlignTake (f.set, bufferOf (x), align, integrity));
        EXPECT_EQ (f.set.integrities.front().cutSlopeSource, c.cutSlopeSource);
        ASSERT_EQ (f.set.takes.size(), 3u);
        for (const auto& take : f.set.takes)
            EXPECT_LT (errorDb (take, n), -20.0);
    }
}

TEST (MultiTakeAddTake, PlainCapturesAndPendingTakesInClockCheckMode)
{
    constexpr int n = SetFixture::n;
    {
        SCOPED_TRACE ("not a whole number of periods");
        SetFixture f;
        EXPECT_FALSE (Wizard::multiTakeAddTake (f.set, juce::AudioBuffer<float> (1, n + 1)));
        EXPECT_FALSE (Wizard::multiTakeAddTake (f.set, juce::AudioBuffer<float> (1, 0)));
        EXPECT_FALSE (Wizard::multiTakeAddTake (f.set, juce::AudioBuffer<float> (0, n)));
        EXPECT_TRUE (f.set.takes.empty());
    }
    {
        SCOPED_TRACE ("same clock: the periods as they are");
        SetFixture f;
        const auto x = drifted (n, 2, 0.0);
        ASSERT_EQ (x.size(), 2u * n);
        ASSERT_TRUE (Wizard::multiTakeAddTake (f.set, bufferOf (x)));
        ASSERT_EQ (f.set.takes.size(), 2u);
        // Exact equality holds because widening a float to double loses nothing and no resampling
        // is applied with a shared clock.
        for (int k = 0; k < n; ++k)
            ASSERT_EQ (f.set.takes[1][static_cast<std::size_t> (k)], x[static_cast<std::size_t> (n + k)]);
        EXPECT_FALSE (f.set.haveRatio);
    }
    {
        SCOPED_TRACE ("clock check: 1, 1, then 3 periods");
        SetFixture f (true);
        constexpr double ppm = 250.0;
        // One drifted period has 48012 samples and three have 144036, which a plain capture would
        // be refused for. The cut removes silence only, since the sweep ends at five eighths of
        // the period.
        const auto cut = [] (std::vector<float> x, int periods) { x.resize (static_cast<std::size_t> (periods * n)); return x; };
        const auto one = cut (drifted (n, 1, ppm), 1);
        // A single period cannot give a ratio, so these takes are stored unresampled and counted
        // as pending until a longer capture supplies one.
        ASSERT_TRUE (Wizard::multiTakeAddTake (f.set, bufferOf (one)));
        ASSERT_TRUE (Wizard::multiTakeAddTake (f.set, bufferOf (one)));
        EXPECT_EQ (f.set.pendingTakeCount, 2);
        EXPECT_FALSE (f.set.haveRatio);
        EXPECT_EQ (f.set.takes[0], std::vector<double> (one.begin(), one.end()));

        // The ratio measured here is also applied to the two takes already in the set, which makes
        // five takes with none pending.
        ASSERT_TRUE (Wizard::multiTakeAddTake (f.set, bufferOf (cut (drifted (n, 3, ppm), 3))));
        EXPECT_EQ (f.set.pendingTakeCount, 0);
        EXPECT_TRUE (f.set.haveRatio);
        EXPECT_NEAR ((f.set.ratio - 1.0) * 1e6, ppm, 0.5);
        ASSERT_EQ (f.set.takes.size(), 5u);
        // Nominal up to the last samples, which the drifted capture cut off.
        for (const auto& take : f.set.takes)
            EXPECT_LT (errorDb (take, n), -20.0);
    }
}

// Two takes of the NumPy room recording with noise of their own.
std::vector<std::vector<double>> roomTakes (int count)
{
    const auto values = Fixtures::readDoubles ("multi_take_clean_room_recording.bin");
    std::vector<std::vector<double>> takes;
    for (int t = 0; t < count; ++t)
    {
        auto take = values;
        // Each take has its own seed, so the noise differs between takes but repeats from run to
        // run. Uniform noise of unit width has a deviation of 1 / sqrt (12), so the factor below
        // makes 3.16e-5 the level, about -90 dBFS.
        const auto noise = Fixtures::splitmixUniform (100 + static_cast<std::uint64_t> (t), take.size());
        for (std::size_t i = 0; i < take.size(); ++i)
            take[i] += 3.16e-5 * std::sqrt (12.0) * noise[i];
        takes.push_back (std::move (take));
    }
    return takes;
}

TEST (MultiTakeCombine, FeedsTheLanesOncePerPairAndPassesTheHistoryOnlyForPlainSets)
{
    const auto takes = roomTakes (2);
    ASSERT_EQ (takes.front().size(), 358400u);
    struct Case
    {
        const char* name;
        bool clockCheck, aligned;
        std::size_t historyAfter;
    };
    // Either flag alone is enough to keep the pair out of the history, whereas the lanes are fed
    // in all three cases.
    const Case cases[] = {
        { "plain", false, false, 1 },
        { "clock check", true, false, 0 },
        { "aligned", false, true, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MultiTakeProcessor set;
        Wizard::multiTakeBeginSet (set, 48000, 358400, 48000, c.clockCheck, false, 0.0, 0.0);
        set.takes = takes;
        set.aligned = c.aligned;
        Integrity integrity;
        integrity.method = "twostream";
        set.integrities = { integrity };
        Wizard::ClusterBarHistory history;
        Wizard::TakeLaneSet lanes;
        // Combining also changes the set: it notes in lanesFedTakeCount that two takes have been
        // fed, and the second call below depends on that.
        auto result = Wizard::multiTakeCombine (set, nullptr, &history, &lanes);
        EXPECT_EQ (result.mode, "percell");
        EXPECT_EQ (history.fractions.size(), c.historyAfter);
        EXPECT_EQ (set.lanesFedTakeCount, 2);
        EXPECT_FALSE (result.laneFeedMid.empty());
        ASSERT_EQ (result.integrities.size(), 1u);
        EXPECT_EQ (result.integrities.front().method, "twostream");

        // Once fed, the same pair is not fed again.
        result = Wizard::multiTakeCombine (set, nullptr, &history, &lanes);
        EXPECT_TRUE (result.laneFeedMid.empty());
        // Still the one entry from the first call; another would count the same pair twice.
        EXPECT_EQ (lanes.lanes[1].size(), 1u);
    }
}
} // namespace
