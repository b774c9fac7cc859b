/*
 * Compares the decibel curves that UserInputEQ computes from designed bands with formulas worked
 * out independently here. Each test fills a BandSet through designBand, without creating an EQ
 * instance, and then asks bandsResponseDb or bandsPowerResponse for the curve. Single sections are
 * held against biquads evaluated in double precision, steep Butterworth and Linkwitz-Riley
 * cascades against their closed-form magnitudes. The remaining tests pin the zero results for off
 * bands and unusable rates, and the way several bands combine.
 */
#include "plugin/engine/user_eq/user_input_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace RezovErizo
{
namespace
{
using EQ = UserInputEQ;

constexpr double kPi = 3.14159265358979323846;

/** Biquad coefficients b0, b1, b2, a0, a1, a2 of the Audio EQ Cookbook (R. Bristow-Johnson). */
struct Biquad
{
    double b0, b1, b2, a0, a1, a2;

    // Evaluates the transfer function on the unit circle, with z1 standing for z^-1 at frequency
    // f. Numerator and denominator are divided directly, so the coefficients need no scaling by a0
    // first.
    double responseDb (double f, double fs) const
    {
        const std::complex<double> z1 = std::polar (1.0, -2.0 * kPi * f / fs);
        const auto h = (b0 + b1 * z1 + b2 * z1 * z1) / (a0 + a1 * z1 + a2 * z1 * z1);
        return 20.0 * std::log10 (std::abs (h));
    }
};

// A type that matches none of the names falls through to the high-pass. The pass filters ignore
// gainDb, which is why their cases below give 0.
Biquad cookbook (const std::string& type, double f0, double gainDb, double q, double fs)
{
    // Dividing by 40 instead of 20 gives the square root of the linear gain. A 6 dB peak has a =
    // 1.4125, and at f0 its response is a * a = 1.995, which is 6 dB again.
    const double a = std::pow (10.0, gainDb / 40.0);
    const double w0 = 2.0 * kPi * f0 / fs;
    const double cw = std::cos (w0);
    const double alpha = std::sin (w0) / (2.0 * q);
    const double sa = 2.0 * std::sqrt (a) * alpha;

    if (type == "peak")
        return { 1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cw, 1.0 - alpha / a };
    if (type == "ls")
        return { a * ((a + 1.0) - (a - 1.0) * cw + sa), 2.0 * a * ((a - 1.0) - (a + 1.0) * cw), a * ((a + 1.0) - (a - 1.0) * cw - sa),
                 (a + 1.0) + (a - 1.0) * cw + sa, -2.0 * ((a - 1.0) + (a + 1.0) * cw), (a + 1.0) + (a - 1.0) * cw - sa };
    if (type == "hs")
        return { a * ((a + 1.0) + (a - 1.0) * cw + sa), -2.0 * a * ((a - 1.0) + (a + 1.0) * cw), a * ((a + 1.0) + (a - 1.0) * cw - sa),
                 (a + 1.0) - (a - 1.0) * cw + sa, 2.0 * ((a - 1.0) - (a + 1.0) * cw), (a + 1.0) - (a - 1.0) * cw - sa };
    if (type == "lpf")
        return { (1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha };
    // "hpf"
    return { (1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha };
}

// Both ends are included, with a constant ratio between neighbours: 10 to 1000 in 3 steps gives
// 10, 100, 1000. The count must be at least 2, since 1 would divide zero by zero.
std::vector<double> logFrequencies (double from, double to, int count)
{
    std::vector<double> result;
    for (int i = 0; i < count; ++i)
        result.push_back (from * std::pow (to / from, i / (count - 1.0)));
    return result;
}

TEST (UserEqResponse, MatchesTheCookbookForPeaksShelvesAndSinglePassSections)
{
    struct Case
    {
        const char* type;
        double f, gainDb, q, fs;
    };
    // Includes a peak close to Nyquist (19000 Hz at 44.1 kHz), where the bilinear transform
    // squeezes the curve, and Q values from 0.5 to 10.
    const Case cases[] {
        { "peak", 1000.0, 6.0, 1.0, 48000.0 },   { "peak", 100.0, -12.0, 4.0, 48000.0 }, { "peak", 10000.0, 15.0, 0.5, 44100.0 },
        { "peak", 19000.0, -8.0, 2.0, 44100.0 }, { "peak", 40.0, 3.0, 10.0, 96000.0 },   { "hs", 5000.0, 6.0, 0.707, 48000.0 },
        { "hs", 2000.0, -9.0, 1.2, 96000.0 },    { "hs", 150.0, 12.0, 0.5, 44100.0 },    { "ls", 120.0, 8.0, 0.707, 48000.0 },
        { "ls", 300.0, -6.0, 2.0, 48000.0 },     { "ls", 8000.0, 4.0, 1.0, 192000.0 },   { "lpf", 2000.0, 0.0, 0.707, 48000.0 },
        { "lpf", 300.0, 0.0, 5.0, 44100.0 },     { "hpf", 80.0, 0.0, 0.5, 48000.0 },     { "hpf", 6000.0, 0.0, 2.0, 96000.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.type << " " << c.f << " Hz " << c.gainDb << " dB Q " << c.q << " at " << c.fs);
        // Pass filters without a "shape" and with a slope of 12 dB per octave are one section with the band's Q.
        EQ::BandSet bands {};
        // One slot in the middle is filled and the others stay default-constructed, that is off,
        // so the curve is this band's alone.
        bands[3] = EQ::designBand (true, c.type, {}, true, c.fs, (float) c.f, (float) c.gainDb, (float) c.q, 12.0f);
        ASSERT_FALSE (bands[3].off);
        ASSERT_EQ (bands[3].sectionCount, 1);

        const auto reference = cookbook (c.type, c.f, c.gainDb, c.q, c.fs);
        double worst = 0.0;
        // Stopping at 0.49 fs keeps every point below Nyquist, for example 23520 Hz at 48 kHz.
        for (double f : logFrequencies (10.0, 0.49 * c.fs, 300))
        {
            const double expected = reference.responseDb (f, c.fs);
            if (expected < -80.0)
                continue; // deep in a pass filter's stop band single-precision coefficients set the floor
            worst = std::max (worst, std::abs (EQ::bandsResponseDb (bands, c.fs, (float) f) - expected));
        }
        // The largest error is checked once per case, so a bad design reports one failure rather
        // than up to 300.
        EXPECT_LT (worst, 0.01);
    }
}

TEST (UserEqResponse, ButterworthAndLinkwitzRileyMatchTheirPrototypes)
{
    // Butterworth of order n through the bilinear transform: |H|^2 = 1 / (1 + x^(2n)), with
    // x = tan(w/2) / tan(wc/2) for a low-pass and its inverse for a high-pass;
    // Linkwitz-Riley of order 2m is the Butterworth of order m squared.
    const double fs = 48000.0, fc = 1200.0;
    // Butterworth runs through each order from 1 to 16. Linkwitz-Riley takes the even orders,
    // because it is a squared filter and has no odd ones.
    for (const bool linkwitz : { false, true })
        for (const bool highPass : { false, true })
            for (int order = linkwitz ? 2 : 1; order <= 16; order += linkwitz ? 2 : 1)
            {
                SCOPED_TRACE (testing::Message() << (linkwitz ? "Linkwitz-Riley " : "Butterworth ") << (highPass ? "high-pass " : "low-pass ")
                                                 << order);
                EQ::BandSet bands {};
                // The slope argument encodes the order at 6 dB per octave each, so order 3 asks
                // for 18 and order 16 for 96.
                bands[0] = EQ::designBand (true, highPass ? "hpf" : "lpf", linkwitz ? "lr" : "butterworth", false, fs, (float) fc, 0.0f, 1.0f,
                                           6.0f * order);
                ASSERT_FALSE (bands[0].off);

                // Linkwitz-Riley of order 8 is judged as Butterworth of order 4 with its decibels
                // doubled below. At fc, where x is 1, that makes -6.02 dB instead of -3.01 dB.
                const int prototypeOrder = linkwitz ? order / 2 : order;
                for (double f : logFrequencies (20.0, 0.45 * fs, 200))
                {
                    double x = std::tan (kPi * f / fs) / std::tan (kPi * fc / fs);
                    if (highPass)
                        x = 1.0 / x;
                    double expected = -10.0 * std::log10 (1.0 + std::pow (x, 2.0 * prototypeOrder));
                    if (linkwitz)
                        expected *= 2.0;
                    // Points deep in the stop band are left out, since an absolute tolerance of
                    // 0.01 dB there would measure coefficient rounding rather than the design.
                    if (expected < -60.0)
                        continue;
                    EXPECT_NEAR (EQ::bandsResponseDb (bands, fs, (float) f), expected, 0.01) << f << " Hz";
                }
            }
}

TEST (UserEqResponse, SecondOrderButterworthIsThreeDbDownAtItsFrequency)
{
    EQ::BandSet bands {};
    bands[7] = EQ::designBand (true, "lpf", "butterworth", false, 48000.0, 500.0f, 0.0f, 1.0f, 12.0f);
    // At the cutoff x is 1, so the prototype gives -10 * log10 (2) = -3.0103 dB.
    EXPECT_NEAR (EQ::bandsResponseDb (bands, 48000.0, 500.0f), -3.0103f, 1e-3f);
}

TEST (UserEqResponse, OffBandsAndBadRatesGiveZeroDb)
{
    EQ::BandSet bands {};
    for (float f : { 1.0f, 1000.0f, 23000.0f })
        EXPECT_EQ (EQ::bandsResponseDb (bands, 48000.0, f), 0.0f);
    // The power response is linear, so a set without active bands yields exactly 1, the
    // counterpart of 0 dB.
    EXPECT_EQ (EQ::bandsPowerResponse (bands, 0.3f), 1.0);

    // The band has 12 dB at the very frequency queried, so a zero result can come only from the
    // rate check or, further down, from the off flag.
    bands[0] = EQ::designBand (true, "peak", {}, true, 48000.0, 1000.0f, 12.0f, 1.0f, 12.0f);
    EXPECT_EQ (EQ::bandsResponseDb (bands, 0.0, 1000.0f), 0.0f);
    EXPECT_EQ (EQ::bandsResponseDb (bands, -1.0, 1000.0f), 0.0f);

    // The sections keep their coefficients; the flag alone has to take the band out.
    bands[0].off = true;
    EXPECT_EQ (EQ::bandsResponseDb (bands, 48000.0, 1000.0f), 0.0f);
}

TEST (UserEqResponse, BandsAddUpAndPowerResponseIsTheLinearForm)
{
    const double fs = 44100.0;
    EQ::BandSet bands {};
    bands[0] = EQ::designBand (true, "peak", {}, true, fs, 1000.0f, 6.0f, 1.0f, 12.0f);
    // A slope of 36 dB per octave makes this a cascade of several sections, so the sum covers more
    // than single-section bands.
    bands[2] = EQ::designBand (true, "hpf", "lr", false, fs, 80.0f, 0.0f, 1.0f, 36.0f);
    bands[5] = EQ::designBand (true, "ls", {}, true, fs, 200.0f, -4.0f, 0.7f, 12.0f);

    for (double f : logFrequencies (30.0, 20000.0, 40))
    {
        float sum = 0.0f;
        for (int b : { 0, 2, 5 })
        {
            // Each band is moved to slot 0 of an empty set, which also shows that the slot a band
            // sits in does not affect its response.
            EQ::BandSet single {};
            single[0] = bands[(size_t) b];
            sum += EQ::bandsResponseDb (single, fs, (float) f);
        }
        const float db = EQ::bandsResponseDb (bands, fs, (float) f);
        EXPECT_NEAR (db, sum, 1e-4f);

        // bandsPowerResponse takes radians per sample instead of Hz and returns squared magnitude,
        // hence 10 * log10 rather than 20 when comparing with decibels.
        const float omega = (float) (2.0 * kPi * f / fs);
        EXPECT_NEAR (10.0 * std::log10 (EQ::bandsPowerResponse (bands, omega)), db, 1e-3);
    }
}
} // namespace
} // namespace RezovErizo
