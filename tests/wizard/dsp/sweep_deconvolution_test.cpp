// Reference sweep, the inverse-sweep cache, deconvolution of takes and the comparison
// of two takes, against closed forms and a NumPy room recording.

#include "dsp_fixture_files.h"

#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/dsp/fractional_delay.h"
#include "wizard/dsp/sweep_deconvolution.h"
#include "wizard/dsp/take_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace
{
using namespace RezovErizo;
using Wizard::ComplexBuffer;
namespace Fixtures = Testing::DspFixtures;

constexpr int kRate = 48000;
constexpr int kTake = 358400;  // one period of the 48 kHz current-table profile
// 1 << 19 is 524288, the first power of two that holds the 358400 samples of a take. The rest is
// padding, and it leaves room at the end for what wraps round from before time zero.
constexpr int kFft = 1 << 19;  // its padded length
constexpr double kLowCut = 18.0;

// The lookup result is dereferenced without a check, which relies on the table having a row for
// this rate and length. The TakeProfile test below covers that row.
const Wizard::MultiTakeProfile& profile48k()
{
    return *Wizard::multiTakeProfileForTake (kRate, kTake);
}

std::vector<double> realParts (const ComplexBuffer& values)
{
    std::vector<double> out (values.size());
    std::transform (values.begin(), values.end(), out.begin(), [] (auto v) { return v.real(); });
    return out;
}

std::vector<double> fixtureSignal (const char* name)
{
    return realParts (Fixtures::readComplex (name));
}

// Input shorter than n is followed by zeros and input longer than n is cut, so spectra of a take
// and of a short room response get the same bin spacing and can be compared bin by bin.
ComplexBuffer spectrumOf (const std::vector<double>& x, std::size_t n)
{
    ComplexBuffer buffer (n);
    for (std::size_t i = 0; i < std::min (n, x.size()); ++i)
        buffer[i] = { x[i], 0.0 };
    Wizard::fftInPlace (buffer, false);
    return buffer;
}

std::vector<double> impulseResponseOf (const std::vector<double>& recording)
{
    const auto* spectra = Wizard::cachedInverseSweepSpectrum (kRate, kTake, kFft, kLowCut);
    // Fatal assertions need a function returning void, so this one records the failure and the
    // null case returns an empty response by hand.
    EXPECT_NE (spectra, nullptr);
    std::vector<double> h;
    if (spectra == nullptr)
        return h;
    ComplexBuffer work;
    Wizard::deconvolveWithSpectrum (spectrumOf (recording, kFft), *spectra, kFft, work, h);
    return h;
}

// One hertz spans 524288 / 48000, about 10.92 bins, so 100 Hz falls on bin 1092 and 20 kHz on bin
// 218453.
std::size_t bin (double hz)
{
    return static_cast<std::size_t> (std::lround (hz * kFft / kRate));
}

// Searches from up to but not including to. The strict comparison keeps the earliest of equal
// peaks, and an empty range returns from without reading h.
std::size_t indexOfLargestMagnitude (const std::vector<double>& h, std::size_t from, std::size_t to)
{
    std::size_t best = from;
    for (std::size_t i = from; i < to; ++i)
        if (std::abs (h[i]) > std::abs (h[best]))
            best = i;
    return best;
}

// Moves the signal later, fills the front with zeros and drops what passes the end, so the length
// stays that of a take. The delay must not exceed the length of x.
std::vector<double> delayed (const std::vector<double>& x, std::size_t samples)
{
    std::vector<double> out (x.size(), 0.0);
    std::copy (x.begin(), x.end() - static_cast<std::ptrdiff_t> (samples), out.begin() + static_cast<std::ptrdiff_t> (samples));
    return out;
}

TEST (TakeProfile, TakesFindTheirRowInEitherMultiTakeTable)
{
    struct Case
    {
        int rate, total;
        int startSilence; // -1: no row
    };
    // Rate and length must both match exactly: one sample more or one hertz less finds no row. The
    // two 48 kHz lengths that do have one differ in their start silence, which shows which table's
    // row came back.
    const Case cases[] = {
        { 48000, 358400, 48000 }, { 48000, 384000, 24000 }, { 44100, 373248, 22050 },
        { 192000, 1433600, 192000 }, { 48000, 358401, -1 }, { 48000, 716800, -1 }, // a single-sweep length
        { 47999, 358400, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " " << c.total);
        const auto* row = Wizard::multiTakeProfileForTake (c.rate, c.total);
        if (c.startSilence < 0)
        {
            EXPECT_EQ (row, nullptr);
            continue;
        }
        ASSERT_NE (row, nullptr);
        EXPECT_EQ (row->startSilence, c.startSilence);
    }
}

TEST (ReferenceSweep, IsThePlayedSweepAtTheStartSilence)
{
    const auto& profile = profile48k();
    const auto take = Wizard::makeReferenceSweep (profile);
    const auto sweep = Wizard::generateSweepFromProfile (profile);
    ASSERT_EQ (take.size(), static_cast<std::size_t> (kTake));
    for (int i = 0; i < kTake; ++i)
    {
        const bool inSweep = i >= profile.startSilence && i < profile.startSilence + profile.sweepSamples;
        const double expected = inSweep ? static_cast<double> (sweep[static_cast<std::size_t> (i - profile.startSilence)]) : 0.0;
        // Equality is exact because widening float to double loses nothing. The plain comparison
        // stops at the first wrong sample instead of reporting up to 358400 of them.
        if (take[static_cast<std::size_t> (i)] != expected)
            FAIL() << "sample " << i;
    }
}

TEST (InverseSweepCache, KeysBuildOnceAndFailedKeysStayFailed)
{
    const auto* first = Wizard::cachedInverseSweepSpectrum (kRate, kTake, kFft, kLowCut);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->inverse.size(), static_cast<std::size_t> (kFft));
    EXPECT_EQ (first->sweep.size(), static_cast<std::size_t> (kFft));
    // Equal pointers show that the entry was reused and not merely rebuilt with equal content. The
    // next line shows that the low cut is part of the key.
    EXPECT_EQ (Wizard::cachedInverseSweepSpectrum (kRate, kTake, kFft, kLowCut), first);
    EXPECT_NE (Wizard::cachedInverseSweepSpectrum (kRate, kTake, kFft, 20.0), first);

    struct Case
    {
        const char* name;
        int rate, total, fft;
        double lowCut;
    };
    // Each row changes one argument of the key that succeeds above. A transform of 1 << 18 has
    // 262144 points, fewer than the sample at which the sweep ends.
    const Case failing[] = {
        { "take length of no profile", kRate, kTake + 1, kFft, kLowCut },
        { "rate of no profile", 47999, kTake, kFft, kLowCut },
        { "no transform", kRate, kTake, 0, kLowCut },
        { "transform shorter than the sweep's end", kRate, kTake, 1 << 18, kLowCut },
        { "low cut above the band", kRate, kTake, kFft, 23000.0 },
        { "NaN low cut", kRate, kTake, kFft, std::nan ("") },
    };
    for (const auto& c : failing)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (Wizard::cachedInverseSweepSpectrum (c.rate, c.total, c.fft, c.lowCut), nullptr);
        // The second request meets whatever the first one left in the cache, so a failed build
        // must not leave behind an entry that later passes for a result.
        EXPECT_EQ (Wizard::cachedInverseSweepSpectrum (c.rate, c.total, c.fft, c.lowCut), nullptr);
    }
}

TEST (InverseSweepCache, ThreadsAskingForANewKeyTogetherShareOneEntry)
{
    std::vector<const Wizard::ReferenceSweepSpectra*> seen (4, nullptr);
    std::vector<std::thread> threads;
    // No other test here asks for a low cut of 19.0, so the key is not built by them beforehand.
    // Each thread writes its own element of a vector that is already at its full size, so the
    // writes need no lock.
    for (auto& entry : seen)
        threads.emplace_back ([&entry] { entry = Wizard::cachedInverseSweepSpectrum (kRate, kTake, kFft, 19.0); });
    // The results may be read only after the joins, which make the threads' writes visible here.
    for (auto& t : threads)
        t.join();
    ASSERT_NE (seen.front(), nullptr);
    for (const auto* entry : seen)
        EXPECT_EQ (entry, seen.front());
}

TEST (DeconvolveWithSpectrum, ThePlayedSweepIsAUnitImpulseAtItsDelay)
{
    const auto played = Wizard::makeReferenceSweep (profile48k());
    for (const std::size_t delay : { std::size_t { 0 }, std::size_t { 100 } })
    {
        SCOPED_TRACE (delay);
        const auto h = impulseResponseOf (delayed (played, delay));
        ASSERT_EQ (h.size(), static_cast<std::size_t> (kFft));
        EXPECT_EQ (indexOfLargestMagnitude (h, 0, h.size()), delay);

        // The flatness check is needed for one delay only, since a delay changes the phase of a
        // spectrum and not its magnitude.
        if (delay != 0)
            continue;
        // The deconvolved spectrum is flat where the sweep has settled.
        const auto spectrum = spectrumOf (h, kFft);
        // A unit impulse has magnitude 1, or 0 dB, in each bin, so the largest distance from 0 dB
        // measures the ripple. The limit of 0.02 dB allows about 0.23 percent.
        double worstDb = 0.0;
        for (std::size_t k = bin (100.0); k <= bin (20000.0); ++k)
            worstDb = std::max (worstDb, std::abs (20.0 * std::log10 (std::abs (spectrum[k]))));
        EXPECT_LE (worstDb, 0.02);
    }
}

TEST (DeconvolveWithSpectrum, RecoversTheRoomFromItsRecording)
{
    const auto ir = fixtureSignal ("room_ir.bin");
    const auto recording = fixtureSignal ("room_recording.bin");
    ASSERT_FALSE (ir.empty());
    ASSERT_EQ (recording.size(), static_cast<std::size_t> (kTake));

    const auto h = impulseResponseOf (recording);
    const auto measured = spectrumOf (h, kFft);
    const auto expected = spectrumOf (ir, kFft);
    double error = 0.0, reference = 0.0;
    // The comparison is kept to 100 Hz to 20 kHz, inside the sweep's band. The response cannot
    // match the room outside what the sweep excited and the low cut let through.
    for (std::size_t k = bin (100.0); k <= bin (20000.0); ++k)
    {
        error += std::norm (measured[k] - expected[k]);
        reference += std::norm (expected[k]);
    }
    // The ratio is one of energies over the whole range, so -70 dB means that the squared error is
    // at most one ten-millionth of the squared response. Phase errors count too, because complex
    // values are subtracted.
    EXPECT_LE (10.0 * std::log10 (error / reference), -70.0);
    EXPECT_EQ (indexOfLargestMagnitude (h, 0, 1000), 100u);
}

TEST (DeconvolveWithSpectrum, TheSecondHarmonicArrivesAheadByTheSweepsOctaveTime)
{
    auto recording = Wizard::makeReferenceSweep (profile48k());
    // Squaring a sine gives a constant and a sine of twice the frequency, so this mild distortion
    // adds a second harmonic to the sweep.
    for (auto& x : recording)
        x += 0.1 * x * x;
    const auto h = impulseResponseOf (recording);

    const auto& p = profile48k();
    // A logarithmic sweep doubles its frequency in a fixed time, T / ln(f2 / f1) * ln 2. The
    // harmonic sounds at 2f while the sweep is still at f, so it is placed earlier by that time,
    // here about 20407.4 samples. The transform is circular, so this negative time appears at
    // 524288 - 20407.4 = 503880.6.
    const double octaveSamples = (p.sweepSamples / static_cast<double> (kRate)) / std::log (p.f2 / p.f1) * std::log (2.0) * kRate;
    const double expected = kFft - octaveSamples;
    // This pins the profile's numbers: if its sweep length or frequencies change, the test fails
    // here and not in the search below.
    EXPECT_NEAR (expected, 503880.6, 0.1);
    // Clear of the main impulse's ringing just before it wraps round to 0.
    const auto found = indexOfLargestMagnitude (h, kFft / 2, kFft - 2000);
    EXPECT_NEAR (static_cast<double> (found), expected, 1.0);
}

struct PairOutcome
{
    std::vector<double> first, second, residual;
    Wizard::PairDeconvolutionResult result;
    Wizard::BandDecayAnalysis decay;
};

// The length passed on is that of a, so b must have at least as many samples. The lag is in
// samples. Without a residual a null pointer is passed, and the prefilled element then stays in
// the outcome.
PairOutcome comparePair (const std::vector<double>& a, const std::vector<double>& b, double lag, bool withResidual = true)
{
    PairOutcome o;
    o.residual = { 1.0 }; // the call must empty it
    Wizard::deconvolveTakePair (a.data(), b.data(), static_cast<int> (a.size()), kRate, o.first, o.second, lag, kLowCut,
                                0.0, 0.0, withResidual ? &o.residual : nullptr, &o.result, &o.decay);
    return o;
}

TEST (DeconvolveTakePair, IdenticalTakesLeaveAResidualOfExactZeros)
{
    const auto recording = fixtureSignal ("room_recording.bin");
    ASSERT_EQ (recording.size(), static_cast<std::size_t> (kTake));
    const auto o = comparePair (recording, recording, 0.0);

    EXPECT_EQ (o.result.status, 0);
    EXPECT_EQ (o.result.onsetFirst, 100);
    EXPECT_EQ (o.result.onsetSecond, 100);
    EXPECT_EQ (o.result.onsetGap, 0);
    EXPECT_TRUE (std::isfinite (o.result.decayWindowSeconds));
    EXPECT_GT (o.result.decayWindowSeconds, 0.0);
    // The residual has the length of the take, not that of the padded transform.
    ASSERT_EQ (o.residual.size(), static_cast<std::size_t> (kTake));
    // Both takes pass through the same arithmetic, so the responses agree to the last bit and
    // their difference is exactly zero. A tolerance here would hide the two being treated
    // differently.
    EXPECT_TRUE (std::all_of (o.residual.begin(), o.residual.end(), [] (double v) { return v == 0.0; }));
    EXPECT_EQ (o.first, o.second);

    // The first response went to the decay analysis.
    EXPECT_TRUE (o.decay.analysed);
    EXPECT_EQ (o.decay.status, 0);
    EXPECT_EQ (o.decay.peakIndex, 100);
}

TEST (DeconvolveTakePair, OutcomesOfTakesThatCannotBeCompared)
{
    const auto recording = fixtureSignal ("room_recording.bin");
    const auto later = fixtureSignal ("room_recording_later.bin");
    ASSERT_EQ (later.size(), static_cast<std::size_t> (kTake));
    std::vector<double> longer (recording);
    // One extra sample gives 358401, a length for which no profile has a row.
    longer.push_back (0.0);

    struct Case
    {
        const char* name;
        const std::vector<double>* a;
        const std::vector<double>* b;
        int status, onsetFirst, onsetSecond, onsetGap, decayStatus;
    };
    const std::vector<double> silent (kTake, 0.0);
    // The result and the decay analysis have separate status codes. Onsets 5 samples apart end the
    // comparison with status 2 but are still reported, and the first response still gets its decay
    // analysis. In the other two cases no onset was found and the fields stay at -1.
    const Case cases[] = {
        { "direct sounds 5 apart", &recording, &later, 2, 100, 105, 5, 0 },
        { "take length of no profile", &longer, &longer, 1, -1, -1, -1, 1 },
        { "silent takes", &silent, &silent, 4, -1, -1, -1, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto o = comparePair (*c.a, *c.b, 0.0);
        EXPECT_EQ (o.result.status, c.status);
        EXPECT_EQ (o.result.onsetFirst, c.onsetFirst);
        EXPECT_EQ (o.result.onsetSecond, c.onsetSecond);
        EXPECT_EQ (o.result.onsetGap, c.onsetGap);
        EXPECT_TRUE (std::isnan (o.result.decayWindowSeconds));
        EXPECT_TRUE (o.residual.empty());
        EXPECT_TRUE (o.decay.analysed);
        EXPECT_EQ (o.decay.status, c.decayStatus);
        // The responses keep the length of the input even when the comparison fails, so callers
        // can size by the take whatever the status.
        EXPECT_EQ (o.first.size(), c.a->size());
    }
}

TEST (DeconvolveTakePair, AlignsTheSecondTakeByTheLag)
{
    const auto recording = fixtureSignal ("room_recording.bin");
    std::vector<double> later;
    // The shift of -7.3 is undone by the lag of 7.3 passed below. A sign slip in the alignment
    // would leave the takes 14.6 samples apart.
    Wizard::fractionalDelayFft (later, recording.data(), kTake, -7.3);

    const auto o = comparePair (recording, later, 7.3, false);
    ASSERT_EQ (o.second.size(), static_cast<std::size_t> (kTake));
    // Away from the ends, where the shifted copy lost what moved past them.
    double worst = 0.0;
    // The first and last 1000 samples are left out. The condition adds to i instead of subtracting
    // from the size, which would wrap round for a response shorter than 1000.
    for (std::size_t i = 1000; i + 1000 < o.first.size(); ++i)
        worst = std::max (worst, std::abs (o.first[i] - o.second[i]));
    EXPECT_LE (worst, 1e-6);

    // Without a residual only the decay analysis runs; a record analysed before is left alone.
    EXPECT_EQ (o.result.status, 0);
    EXPECT_EQ (o.result.onsetFirst, -1);
    EXPECT_TRUE (o.decay.analysed);
    EXPECT_EQ (o.decay.peakIndex, 100);

    std::vector<double> first, second;
    Wizard::BandDecayAnalysis earlier;
    // The analysed flag is what stops the call from filling the record again. The preset status of
    // 4 and the untouched peak index of -1 would both change if the analysis ran.
    earlier.analysed = true;
    earlier.status = 4;
    Wizard::deconvolveTakePair (recording.data(), later.data(), kTake, kRate, first, second, 7.3, kLowCut, 0.0, 0.0,
                                nullptr, nullptr, &earlier);
    EXPECT_EQ (earlier.status, 4);
    EXPECT_EQ (earlier.peakIndex, -1);
}

TEST (SweepDeconvolution, ARecordedTakeGivesItsPathsTapsAtTheirGainsOverTheBandsPeak)
{
    struct Tap
    {
        int delay;
        double gain;
    };
    // The first tap of each path is its loudest, which the peak search below relies on. The paths
    // cover two taps 173 samples apart, a single late tap, and a weak one without delay.
    const std::vector<std::vector<Tap>> paths = { { { 480, 0.5 }, { 653, 0.15 } }, { { 1201, 0.25 } }, { { 0, 0.05 } } };
    const auto played = Wizard::makeReferenceSweep (profile48k());
    for (const auto& taps : paths)
    {
        SCOPED_TRACE (taps.front().delay);
        std::vector<float> recording ((std::size_t) kTake, 0.0f);
        for (const auto& tap : taps)
            for (int i = 0; i + tap.delay < kTake; ++i)
                recording[(std::size_t) (i + tap.delay)] += (float) (tap.gain * played[(std::size_t) i]);

        Wizard::TakeResponse response;
        ASSERT_TRUE (Wizard::deconvolveRecordedTake (recording.data(), kTake, kRate, kLowCut, response));
        ASSERT_EQ (response.impulseResponse.size(), (std::size_t) kFft);
        EXPECT_GT (response.bandPeak, 0.5);
        EXPECT_LE (response.bandPeak, 1.0);
        // The search ends at the length of the take, which leaves out the end of the transform,
        // where anything from before time zero wraps round.
        EXPECT_EQ (indexOfLargestMagnitude (response.impulseResponse, 0, (std::size_t) kTake), (std::size_t) taps.front().delay);
        for (const auto& tap : taps)
            EXPECT_NEAR (20.0 * std::log10 (std::abs (response.impulseResponse[(std::size_t) tap.delay]) / response.bandPeak),
                         20.0 * std::log10 (tap.gain), 0.1)
                << "tap at " << tap.delay;
    }

    // A length no profile's take has, and no samples: nothing to deconvolve by.
    std::vector<float> odd (1000, 0.1f);
    Wizard::TakeResponse response;
    // The preset peak and the response left from the loop's kind of use must not survive a
    // refusal: the call has to reset the record, not just return false.
    response.bandPeak = 1.0;
    EXPECT_FALSE (Wizard::deconvolveRecordedTake (odd.data(), (int) odd.size(), kRate, kLowCut, response));
    EXPECT_TRUE (response.impulseResponse.empty());
    EXPECT_EQ (response.bandPeak, 0.0);
    // The length is valid this time, so the null pointer alone has to cause the refusal.
    EXPECT_FALSE (Wizard::deconvolveRecordedTake (nullptr, kTake, kRate, kLowCut, response));
}

} // namespace
