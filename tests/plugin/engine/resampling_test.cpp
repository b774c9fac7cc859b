/*
 * Converts impulse responses between sample rates and judges the result by its spectrum. A
 * synthetic response is built at the source rate and converted, then both versions are evaluated
 * at the same frequencies in hertz, which gives magnitude and group delay without any shared bin
 * grid. The measured spread of the conversion filter links the parameterised tests: its pre part
 * is the shift that the group delay test expects in minimum phase mode. The single tests after
 * them pin the edges, such as empty or silent input, equal rates and rates that cannot be
 * converted. No state passes from one test to another.
 */
#include "plugin/engine/impulse_response_resampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <string>

using namespace RezovErizo;

namespace
{
// Evaluates the Fourier sum directly at one frequency, which need not fall on an FFT bin. The sum
// is not normalised, so two rates give equal magnitudes only if the conversion scales the samples
// by source rate over destination rate.
std::complex<double> spectrumAt (const std::vector<float>& h, double frequency, double rate)
{
    std::complex<double> sum = 0.0;
    // Phase step per sample in radians; 1000 Hz at 48000 Hz gives about -0.131.
    const double w = -2.0 * std::numbers::pi * frequency / rate;
    for (std::size_t n = 0; n < h.size(); ++n)
        sum += double (h[n]) * std::polar (1.0, w * double (n));
    return sum;
}

/** Group delay in seconds at one frequency, from the phase slope. */
double groupDelaySeconds (const std::vector<float>& h, double frequency, double rate)
{
    const double step = 1.0;
    const auto a = spectrumAt (h, frequency - step, rate);
    const auto b = spectrumAt (h, frequency + step, rate);
    // Dividing the spectra first yields the phase difference itself, with no jump from wrapping
    // each phase separately. Over the 2 Hz span a delay of 25 ms turns the phase by -0.314 rad,
    // and -0.314 / -(4 pi) gives 0.025 s back. Delays must stay below 0.25 s, where the difference
    // would wrap.
    return -std::arg (b / a) / (2.0 * std::numbers::pi * 2.0 * step);
}

/** A room-like response: silence, a direct sound and decaying reflections and resonances,
    with a last sample that still matters (so the conversion must keep the filter's
    ringing after it). */
std::vector<float> testImpulseResponse (double rate)
{
    // All positions are times multiplied by the rate, so every rate describes the same room. At
    // 96000 Hz the direct sound sits at sample 2400 and the response is 8160 samples long.
    const auto lead = static_cast<std::size_t> (0.025 * rate);
    const auto length = lead + static_cast<std::size_t> (0.06 * rate);
    std::vector<float> h (length, 0.0f);
    h[lead] = 1.0f;
    h[lead + static_cast<std::size_t> (0.0031 * rate)] += -0.4f;
    h[lead + static_cast<std::size_t> (0.0107 * rate)] += 0.25f;
    for (std::size_t n = lead; n < length; ++n)
    {
        const double t = double (n - lead) / rate;
        h[n] += float (0.3 * std::exp (-t / 0.008) * std::sin (2.0 * std::numbers::pi * 180.0 * t));
        h[n] += float (0.05 * std::exp (-t / 0.02) * std::sin (2.0 * std::numbers::pi * 2700.0 * t + 0.3));
    }
    // The resonances have decayed to about 0.0025 by now, so 0.1 makes the response stop abruptly.
    h.back() = 0.1f;
    return h;
}

struct ConversionCase
{
    const char* name;
    double sourceRate;
    double destinationRate;
    int mode;
};

class ImpulseResponseConversion : public ::testing::TestWithParam<ConversionCase>
{
};

TEST_P (ImpulseResponseConversion, KeepsTheMagnitudeResponseWithinATenthOfADecibel)
{
    const auto& c = GetParam();
    const auto original = testImpulseResponse (c.sourceRate);
    std::vector<float> converted;
    resampleImpulseResponse (original, c.mode, converted, c.sourceRate, c.destinationRate);
    // An empty response would turn into a single unit sample, so this makes sure that a real
    // conversion is being compared.
    ASSERT_GT (converted.size(), 1u);

    // Stops at 90 percent of the lower Nyquist frequency, where the filter's roll-off begins to
    // matter: 19845 Hz for 44100 to 48000, 21600 Hz for 96000 to 48000.
    const double limit = 0.9 * std::min (c.sourceRate, c.destinationRate) / 2.0;
    // Steps of 5 percent space the test points evenly on a logarithmic scale.
    for (double f = 20.0; f <= limit; f *= 1.05)
    {
        const double before = 20.0 * std::log10 (std::abs (spectrumAt (original, f, c.sourceRate)));
        const double after = 20.0 * std::log10 (std::abs (spectrumAt (converted, f, c.destinationRate)));
        ASSERT_NEAR (after, before, 0.1) << f << " Hz";
    }
}

TEST_P (ImpulseResponseConversion, ShiftsTheGroupDelayByThePreSpread)
{
    // Linear phase stays aligned (its pre-ringing is cut); minimum phase keeps its pre
    // spread, so the converted response comes exactly that late.
    const auto& c = GetParam();
    const auto original = testImpulseResponse (c.sourceRate);
    std::vector<float> converted;
    resampleImpulseResponse (original, c.mode, converted, c.sourceRate, c.destinationRate);

    const auto spread = measureResamplerSpread (c.mode, c.sourceRate, c.destinationRate);
    // The spread counts samples at the destination rate, so the measured shift is converted to
    // that unit below before the two are compared.
    const double expectedShift = c.mode == kLinearPhaseConversion ? 0.0 : double (spreadPre (spread));
    for (const double f : { 300.0, 1000.0, 3000.0 })
    {
        const double shift = (groupDelaySeconds (converted, f, c.destinationRate) - groupDelaySeconds (original, f, c.sourceRate))
                             * c.destinationRate;
        // Minimum phase delays vary with frequency, hence the wider tolerance of 1.5 samples
        // against 0.05 for linear phase.
        EXPECT_NEAR (shift, expectedShift, c.mode == kLinearPhaseConversion ? 0.05 : 1.5) << f << " Hz";
    }
}

TEST_P (ImpulseResponseConversion, ReportsASpreadThatHoldsTheFilterRinging)
{
    const auto& c = GetParam();
    const auto spread = measureResamplerSpread (c.mode, c.sourceRate, c.destinationRate);
    const auto pre = spreadPre (spread), post = spreadPost (spread);
    EXPECT_GT (post, 0u);
    if (c.mode == kLinearPhaseConversion)
        EXPECT_NEAR (double (pre), double (post), 2.0) << "a linear-phase filter rings alike on both sides";
    else
        EXPECT_LT (pre, post / 4) << "a minimum-phase filter rings mostly afterwards";
    // Measuring again with the same arguments must give the identical value, since callers align
    // responses by it.
    EXPECT_EQ (measureResamplerSpread (c.mode, c.sourceRate, c.destinationRate), spread);
}

INSTANTIATE_TEST_SUITE_P (ImpulseResponseResampling, ImpulseResponseConversion,
                          ::testing::Values (ConversionCase { "From44k1To48kLinear", 44100.0, 48000.0, kLinearPhaseConversion },
                                             ConversionCase { "From44k1To48kMinimum", 44100.0, 48000.0, kMinimumPhaseConversion },
                                             ConversionCase { "From96kTo48kLinear", 96000.0, 48000.0, kLinearPhaseConversion },
                                             ConversionCase { "From96kTo48kMinimum", 96000.0, 48000.0, kMinimumPhaseConversion }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (ImpulseResponseResampling, EmptyResponseBecomesAUnitImpulse)
{
    for (const auto& rates : { std::pair { 44100.0, 48000.0 }, std::pair { 48000.0, 48000.0 }, std::pair { 96000.0, 44100.0 } })
    {
        // The old contents have to be replaced, not appended to. This holds for equal rates too,
        // so the empty case must not fall into the plain copy.
        std::vector<float> output { 5.0f, 6.0f };
        resampleImpulseResponse ({}, kLinearPhaseConversion, output, rates.first, rates.second);
        EXPECT_EQ (output, std::vector<float> { 1.0f });
    }
}

TEST (ImpulseResponseResampling, EqualRatesCopyAndTrimTheSilentEnd)
{
    std::vector<float> input { 0.0f, 0.5f, -0.25f, 0.125f, 0.0f, 0.0f, 1e-12f };
    std::vector<float> output;
    // A difference of 1e-7 Hz still counts as equal. The trailing 1e-12 counts as silence and goes
    // with the zeros, so seven samples become four. The leading zero stays, because removing it
    // would move the response earlier.
    resampleImpulseResponse (input, kLinearPhaseConversion, output, 48000.0, 48000.0 + 1e-7);
    EXPECT_EQ (output, (std::vector<float> { 0.0f, 0.5f, -0.25f, 0.125f }));
}

TEST (ImpulseResponseResampling, AllZeroResponseBecomesOneZeroSample)
{
    std::vector<float> output;
    // Silence must stay silence: one zero sample, neither an empty vector nor the unit impulse
    // that stands for a missing response.
    resampleImpulseResponse (std::vector<float> (300, 0.0f), kLinearPhaseConversion, output, 44100.0, 48000.0);
    EXPECT_EQ (output, std::vector<float> { 0.0f });
}

TEST (ImpulseResponseResampling, UpsamplingDoublesTheLengthAndKeepsTheSum)
{
    std::vector<float> input (2000, 0.0f);
    for (std::size_t n = 500; n < 1500; ++n)
        input[n] = float (std::exp (-double (n - 500) / 200.0));
    std::vector<float> output;
    resampleImpulseResponse (input, kLinearPhaseConversion, output, 48000.0, 96000.0);

    // The decay reaches the trim threshold late, so the length is about twice the input's.
    EXPECT_GT (output.size(), 2 * 1400u);
    EXPECT_LT (output.size(), 2 * 2000u + 1000u);
    const double sumIn = std::accumulate (input.begin(), input.end(), 0.0);
    const double sumOut = std::accumulate (output.begin(), output.end(), 0.0);
    EXPECT_NEAR (sumOut, sumIn, 1e-3 * sumIn);
    // Linear phase keeps the timing, so input sample 700 lands at output 1400. There the input is
    // exp(-1), about 0.368, and the output about 0.184.
    EXPECT_NEAR (output[2 * 700], 0.5f * input[700], 1e-3) << "each sample carries half the weight";
}

TEST (ImpulseResponseResampling, InputLatencyIsAWholeNumberOfRatePeriods)
{
    for (const int mode : { kLinearPhaseConversion, kMinimumPhaseConversion })
    {
        const int latency = resamplerInputLatency (mode, 44100.0, 48000.0);
        // 44100 to 48000 reduces to 147 to 160, so 147 input samples last exactly as long as 160
        // output samples. A latency in multiples of 147 is therefore a whole number of output
        // samples; for 96000 to 48000 the period is 2.
        EXPECT_GE (latency, 147);
        EXPECT_EQ (latency % 147, 0);
        EXPECT_EQ (resamplerInputLatency (mode, 96000.0, 48000.0) % 2, 0);
    }
}

TEST (ImpulseResponseResampling, RatesThatCannotBeConvertedCopyTheResponse)
{
    const std::vector<float> input { 0.25f, 0.5f, 1.0f };
    // Zero, negative and NaN rates, and a ratio of 192000, all fall back to a plain copy with no
    // spread. The input ends in 1.0, so trimming a silent end could not change it.
    for (const auto& rates : { std::pair { 0.0, 48000.0 }, std::pair { 48000.0, -1.0 }, std::pair { std::nan (""), 48000.0 },
                               std::pair { 1.0, 192000.0 } })
    {
        std::vector<float> output;
        resampleImpulseResponse (input, kLinearPhaseConversion, output, rates.first, rates.second);
        EXPECT_EQ (output, input);
        EXPECT_EQ (measureResamplerSpread (kLinearPhaseConversion, rates.first, rates.second), 0u);
    }
}

TEST (ImpulseResponseResampling, SpreadPacksPreInTheLowWord)
{
    const auto spread = packSpread (7, 1234);
    // The 1234 is widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
    // undefined.
    EXPECT_EQ (spread, 7u + (std::uint64_t { 1234 } << 32));
    EXPECT_EQ (spreadPre (spread), 7u);
    EXPECT_EQ (spreadPost (spread), 1234u);
}
} // namespace
