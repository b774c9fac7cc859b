/*
 * Turns band settings into filter coefficients and reads the magnitude response back from those
 * same coefficients. designBand cleans up its inputs, sends high- and low-pass types through
 * designPassFilter, and builds a single section for the others. The response code sums log10 power
 * per band in the cascade layout that runBand uses for audio, so a change to that layout has to be
 * made in both places. computeHeadroomGain samples this response on a frequency grid and at the
 * sections' own turning points, then returns a gain that brings the highest peak down to 0 dB.
 */
#include "plugin/engine/user_eq/user_input_eq.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

// Filter design of the user input EQ's bands and the evaluation of their response.

namespace RezovErizo
{
// Q of each complex pole pair (|p| / (2 |Re p|)), ascending, for orders 1..16. Butterworth:
// 1 / (2 sin((2i - 1) pi / (2n))); Bessel: from the roots of the Bessel polynomial of
// order n (the ratio does not depend on how the polynomial is normalised).
const UserInputEQ::ShapeTable UserInputEQ::butterworthShapeTable { {
    { true, 0, { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 1
    { false, 1, { 0.707106781f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 2
    { true, 1, { 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 3
    { false, 2, { 0.5411961f, 1.30656296f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 4
    { true, 2, { 0.618033989f, 1.61803399f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 5
    { false, 3, { 0.51763809f, 0.707106781f, 1.93185165f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 6
    { true, 3, { 0.554958132f, 0.801937736f, 2.2469796f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 7
    { false, 4, { 0.509795579f, 0.601344887f, 0.899976223f, 2.56291545f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 8
    { true, 4, { 0.532088886f, 0.652703645f, 1.0f, 2.87938524f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 9
    { false, 5, { 0.506232563f, 0.561163119f, 0.707106781f, 1.10134463f, 3.19622661f, 0.0f, 0.0f, 0.0f } }, // order 10
    { true, 5, { 0.521108558f, 0.594351144f, 0.763521118f, 1.20361562f, 3.51333709f, 0.0f, 0.0f, 0.0f } }, // order 11
    { false, 6, { 0.50431448f, 0.5411961f, 0.630236207f, 0.821339816f, 1.30656296f, 3.83064879f, 0.0f, 0.0f } }, // order 12
    { true, 6, { 0.514963915f, 0.564680781f, 0.66799308f, 0.880181358f, 1.41002005f, 4.14811491f, 0.0f, 0.0f } }, // order 13
    { false, 7, { 0.503163788f, 0.529726486f, 0.590511055f, 0.707106781f, 0.93979296f, 1.51387132f, 4.46570214f, 0.0f } }, // order 14
    { true, 7, { 0.511170297f, 0.547318139f, 0.618033989f, 0.747238275f, 1.0f, 1.61803399f, 4.78338612f, 0.0f } }, // order 15
    { false, 8, { 0.502419286f, 0.522498615f, 0.566944035f, 0.646821783f, 0.788154623f, 1.06067769f, 1.7224471f, 5.10114862f } }, // order 16
} };

// The row index is the order minus 1, and twice the section count plus the first-order flag gives
// the order: order 5 is one first-order stage and two pole pairs. Only the first sectionCount
// entries of a row are read; the zeros after them are padding.
const UserInputEQ::ShapeTable UserInputEQ::besselShapeTable { {
    { true, 0, { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 1
    { false, 1, { 0.577350269f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 2
    { true, 1, { 0.691046626f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 3
    { false, 2, { 0.521934582f, 0.805538282f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 4
    { true, 2, { 0.563535621f, 0.916477374f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 5
    { false, 3, { 0.510317825f, 0.611194547f, 1.02331395f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 6
    { true, 3, { 0.532355698f, 0.660821389f, 1.12625754f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 7
    { false, 4, { 0.505991069f, 0.559609165f, 0.710852074f, 1.22566943f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 8
    { true, 4, { 0.519708624f, 0.5894061f, 0.760611004f, 1.32191158f, 0.0f, 0.0f, 0.0f, 0.0f } }, // order 9
    { false, 5, { 0.503912727f, 0.537552151f, 0.620470156f, 0.809790965f, 1.41530887f, 0.0f, 0.0f, 0.0f } }, // order 10
    { true, 5, { 0.51329115f, 0.557757625f, 0.65212979f, 0.858254347f, 1.5061432f, 0.0f, 0.0f, 0.0f } }, // order 11
    { false, 6, { 0.502755558f, 0.525936202f, 0.579367239f, 0.684008068f, 0.905947107f, 1.59465694f, 0.0f, 0.0f } }, // order 12
    { true, 6, { 0.50957826f, 0.54063836f, 0.601821816f, 0.715884117f, 0.952858076f, 1.68105843f, 0.0f, 0.0f } }, // order 13
    { false, 7, { 0.502045429f, 0.519027293f, 0.556680773f, 0.624777082f, 0.747625068f, 0.998998443f, 1.76552743f, 0.0f } }, // order 14
    { true, 7, { 0.507234086f, 0.530242037f, 0.573614183f, 0.648012471f, 0.779150096f, 1.04439091f, 1.84821989f, 0.0f } }, // order 15
    { false, 8, { 0.5015784f, 0.514570954f, 0.542678366f, 0.591144659f, 0.67138238f, 0.810410303f, 1.08906377f, 1.92927184f } }, // order 16
} };

namespace
{
    using Band = UserInputEQ::Band;
    using Section = UserInputEQ::Section;

    constexpr double kPi = 3.14159265358979323846;
    /** Below this usable bandwidth (0.499 fs) no band is designed. */
    constexpr float kMinDesignBandwidth = 80.0f;
    // Keeps the design frequency below fs/2, where tan(pi f / fs) would run off to infinity. At
    // this ratio the tangent is about 318.
    constexpr double kMaxFrequencyRatio = 0.499;
    // Used for the bandwidth test in designBand: 0.499 fs >= 80 needs a sample rate of about 160.3
    // Hz or more.
    constexpr float kMaxFrequencyRatioFloat = 0.499f;
    constexpr float kMinFrequency = 1.0f;
    constexpr float kDefaultFrequency = 1.0f;
    constexpr float kMinUsableQ = 0.05f;
    constexpr float kFallbackQ = 1.0f;
    constexpr double kMinQ = 0.1;
    constexpr double kMaxQ = 50.0;
    constexpr double kPassFallbackQ = 0.70710677;
    constexpr double kMinShelfA = 1e-30;
    constexpr double kMinSlope = 6.0;
    constexpr double kMaxSlope = 96.0;
    constexpr double kDbPerOrder = 6.0;
    constexpr double kDbPerSection = 12.0;
    constexpr float kDefaultLinkwitzSlope = 24.0f;
    constexpr float kDefaultButterworthSlope = 12.0f;
    constexpr float kMinFirstOrderDenominator = 1e-30f;
    // Compared with a squared magnitude, so it stands for a denominator of magnitude 1e-30.
    constexpr double kMinSectionDenominator = 1e-60;
    constexpr float kMinPowerFloat = 1e-30f;
    // Floor for |H|^2 before the logarithm, so a perfect null gives -300 dB for that term and not
    // minus infinity.
    constexpr double kMinPower = 1e-30;

    /** Nearest integer, halves away from zero, in double precision. */
    double roundHalfAway (double x) noexcept
    {
        // The added constant is the largest double below 0.5. With 0.5 itself, an input of
        // 0.49999999999999994 would sum to 1 and round up wrongly; with this constant it gives 0,
        // while 2.5 still sums to 3.
        return std::trunc (x + std::copysign (0.49999999999999994, x));
    }

    /** roundHalfAway with an integer result; out-of-range values are limited first, so
        that the conversion is always defined. */
    int roundToInt (double x) noexcept
    {
        constexpr double kLimit = 1.0e9;
        // std::clamp passes NaN through, and converting NaN to int is undefined, so it has to be
        // caught first.
        if (std::isnan (x))
            return 0;
        return static_cast<int> (roundHalfAway (std::clamp (x, -kLimit, kLimit)));
    }

    // Precomputes the solved feedback loop of the state-variable section. g is the warped
    // frequency, k the damping (1/Q), and m0, m1, m2 mix input, band-pass and low-pass into the
    // output. runSection reads a1 to a3, whereas the response code reads g and k, so all of them
    // must come from one call. With g = 1 and k = 2, a1, a2 and a3 are all 0.25.
    Section makeSection (double g, double k, double m0, double m1, double m2) noexcept
    {
        const double a1 = 1.0 / (1.0 + g * (g + k));
        const double a2 = g * a1;
        const double a3 = g * a2;
        return { static_cast<float> (g), static_cast<float> (k), static_cast<float> (a1), static_cast<float> (a2),
                 static_cast<float> (a3), static_cast<float> (m0), static_cast<float> (m1), static_cast<float> (m2) };
    }

    Section makePassSection (bool isHighPass, double fs, float f, double q) noexcept
    {
        // The tangent cancels the frequency warping of the trapezoidal integrators, so the corner
        // lands exactly on f. It requires 0 < f < fs/2, which designBand ensures before it gets
        // here.
        const double g = std::tan (kPi * static_cast<double> (f) / fs);
        if (q <= 0.0)
            q = kPassFallbackQ;
        const double k = 1.0 / std::clamp (q, kMinQ, kMaxQ);
        // The high-pass is the input minus k times the band-pass minus the low-pass; the low-pass
        // is taken directly. In both cases the gain at the corner equals Q, so Q 0.7071 gives -3
        // dB there.
        return isHighPass ? makeSection (g, k, 1.0, -k, -1.0) : makeSection (g, k, 0.0, 0.0, 1.0);
    }

    /** The JUCE DSP module's first-order high- or low-pass, normalised, into the band. */
    bool designFirstOrder (bool isHighPass, double fs, float f, Band& band)
    {
        const auto coefficients = isHighPass ? juce::dsp::IIR::Coefficients<float>::makeFirstOrderHighPass (fs, f)
                                             : juce::dsp::IIR::Coefficients<float>::makeFirstOrderLowPass (fs, f);
        return coefficients != nullptr && UserInputEQ::takeFirstOrderCoefficients (*coefficients, band);
    }

    // Separates an unusable Q from one that is merely out of range: 0.03 becomes 1, 0.07 becomes
    // 0.1 and 60 becomes 50.
    float clampQ (float q) noexcept
    {
        if (! (q >= kMinUsableQ)) // also a q that is not a number
            q = kFallbackQ;
        return std::clamp (q, static_cast<float> (kMinQ), static_cast<float> (kMaxQ));
    }

    // Trigonometry of one frequency, computed once per evaluation and shared by the terms of all
    // bands.
    struct ResponseAngle
    {
        float cosF, sinF;                  // single precision, first-order terms
        std::complex<double> z1, z2;       // z^-1 and z^-2 on the unit circle, section terms
    };

    ResponseAngle makeAngle (float omega) noexcept
    {
        const auto w = static_cast<double> (omega);
        const std::complex<double> z1 (std::cos (w), -std::sin (w));
        return { std::cos (omega), std::sin (omega), z1, z1 * z1 };
    }

    // log10 of |b0 + b1 z^-1|^2 / |1 + a1 z^-1|^2. With b0 = b1 = 0.5 and a1 = 0 at a quarter of
    // the sample rate, the power is 0.5 and the result -0.301. A vanishing denominator counts as
    // power 1, which adds nothing to the sum.
    double firstOrderTerm (const Band& band, const ResponseAngle& angle) noexcept
    {
        const float b0 = band.firstOrderB0, b1 = band.firstOrderB1, a1 = band.firstOrderA1;
        const float nr = b0 + b1 * angle.cosF, ni = -b1 * angle.sinF;
        const float dr = 1.0f + a1 * angle.cosF, di = -a1 * angle.sinF;
        const float denominator = dr * dr + di * di;
        const float power = denominator < kMinFirstOrderDenominator ? 1.0f : (nr * nr + ni * ni) / denominator;
        return static_cast<double> (std::log10 (std::max (power, kMinPowerFloat)));
    }

    // Gets log10 |H|^2 from the section's transfer function, not by running it. Substituting the
    // bilinear transform gives a common denominator, over which the band-pass is g (1 - z^-2) and
    // the low-pass g^2 (1 + z^-1)^2; m0, m1 and m2 then mix them just as runSection does.
    double sectionTerm (const Section& s, const ResponseAngle& angle) noexcept
    {
        const double g = s.g, k = s.k;
        const std::complex<double> one (1.0, 0.0);
        const auto denominator = (1.0 + g * k + g * g) + 2.0 * (g * g - 1.0) * angle.z1 + (1.0 - g * k + g * g) * angle.z2;
        if (std::norm (denominator) < kMinSectionDenominator)
            return 0.0;
        const auto numerator = static_cast<double> (s.m1) * g * (one - angle.z2)
                             + static_cast<double> (s.m2) * g * g * (one + angle.z1) * (one + angle.z1);
        const auto h = static_cast<double> (s.m0) + numerator / denominator;
        // std::norm is already the squared magnitude, so callers reach decibels with a factor of
        // 10, not 20.
        return std::log10 (std::max (std::norm (h), kMinPower));
    }

    /** Sum of log10 |H|^2 over every section of the bands that are on. */
    double bandsLog10Power (const UserInputEQ::BandSet& bands, float omega) noexcept
    {
        const auto angle = makeAngle (omega);
        double sum = 0.0;
        for (const auto& band : bands)
        {
            if (band.off)
                continue;
            const int count = std::clamp (band.sectionCount, 0, UserInputEQ::kMaxSections);
            // Splits the sections where runBand does. A sixth-order Linkwitz-Riley band has two
            // sections, so it runs first-order, section 0, first-order, section 1.
            const int firstHalf = band.splitCascade ? count / 2 : count;
            if (band.hasFirstOrder)
                sum += firstOrderTerm (band, angle);
            for (int s = 0; s < firstHalf; ++s)
                sum += sectionTerm (band.sections[(size_t) s], angle);
            if (band.splitCascade)
            {
                // The same first-order coefficients run a second time in a split cascade, so their
                // term is counted twice.
                sum += firstOrderTerm (band, angle);
                for (int s = firstHalf; s < count; ++s)
                    sum += sectionTerm (band.sections[(size_t) s], angle);
            }
        }
        return sum;
    }

    /** Adds the frequencies (Hz) at which one second-order section carries its own extremes:
        its corner fs/pi atan(g), which is a bell's and a pass section's design frequency, and
        the points where its magnitude turns, such as a resonant pass section's peak beside
        the corner or a shelf's overshoot. On the unit circle the section is
        H(jw) = m0 + (m1 jw + m2) / (1 - w^2 + k jw), w = tan(pi f / fs) / g, so
        |H|^2 = N(x) / D(x) with x = w^2, N = (m0 + m2 - m0 x)^2 + (m0 k + m1)^2 x and
        D = (1 - x)^2 + k^2 x; N' D - N D' is a quadratic in x whose positive roots are the
        turning points. */
    void addSectionExtremeFrequencies (const Section& section, double fs, std::vector<float>& frequencies)
    {
        const double g = section.g;
        // Written as a negated comparison so that a NaN is rejected along with zero and negative
        // values.
        if (! (g > 0.0) || ! std::isfinite (g))
            return;
        // Takes x = w^2 and converts it back to Hz. Roots that are zero, negative or not finite
        // match no usable frequency and are dropped; atan stays below pi/2, so the result cannot
        // pass fs/2.
        const auto add = [&] (double x)
        {
            if (x > 0.0 && std::isfinite (x))
                frequencies.push_back (static_cast<float> (fs / kPi * std::atan (g * std::sqrt (x))));
        };
        add (1.0);

        const double k = section.k, m0 = section.m0;
        // p is the section's gain at 0 Hz and q the factor of jw in the numerator once everything
        // is over the common denominator.
        const double p = m0 + static_cast<double> (section.m2), q = m0 * k + static_cast<double> (section.m1);
        const double n2 = m0 * m0, n1 = q * q - 2.0 * p * m0, n0 = p * p;
        const double d1 = k * k - 2.0; // D = x^2 + d1 x + 1
        // The cubic terms of N' D and N D' cancel, which leaves this quadratic. A low-pass with Q
        // 2 has k = 0.5, d1 = -1.75, c2 = 0, c1 = -2 and c0 = 1.75, so it turns at x = 0.875, a
        // little below its corner. With Q 0.5 the root is x = -1, so there is no peak to add.
        const double c2 = n2 * d1 - n1, c1 = 2.0 * (n2 - n0), c0 = n1 - n0 * d1;
        const double scale = std::max ({ std::abs (c2), std::abs (c1), std::abs (c0) });
        // A flat section, such as a bell at 0 dB, has all three coefficients zero and no turning
        // point.
        if (! (scale > 0.0) || ! std::isfinite (scale))
            return;
        // A low-pass has no squared term, so the equation is linear. The threshold is relative to
        // the largest coefficient, which keeps rounding residue from being used as a divisor.
        if (std::abs (c2) <= 1.0e-12 * scale)
        {
            if (std::abs (c1) > 1.0e-12 * scale)
                add (-c0 / c1);
            return;
        }
        const double discriminant = c1 * c1 - 4.0 * c2 * c0;
        if (discriminant < 0.0)
            return;
        // Adds the root of the discriminant with the sign of c1, so two nearly equal numbers are
        // never subtracted. The other root follows from the product of the roots, c0 / c2.
        // copysign also works for c1 = 0, where a bell's roots are +1 and -1.
        const double half = -0.5 * (c1 + std::copysign (std::sqrt (discriminant), c1));
        add (half / c2);
        if (half != 0.0)
            add (c0 / half);
    }

    /** The extreme frequencies of every section of the bands that are not off. */
    void addBandExtremeFrequencies (const UserInputEQ::BandSet& bands, double fs, std::vector<float>& frequencies)
    {
        for (const auto& band : bands)
        {
            if (band.off)
                continue;
            const int count = std::clamp (band.sectionCount, 0, UserInputEQ::kMaxSections);
            for (int s = 0; s < count; ++s)
                addSectionExtremeFrequencies (band.sections[(size_t) s], fs, frequencies);
        }
    }
} // namespace

// Maps aliases to the short names designBand tests for. The match is exact, including case; other
// text passes through unchanged and, unless it is already one of those short names, ends up as a
// bell.
juce::String UserInputEQ::normaliseBandType (const juce::String& type)
{
    if (type == "hp" || type == "highpass")
        return "hpf";
    if (type == "lp" || type == "lowpass")
        return "lpf";
    if (type == "highshelf")
        return "hs";
    if (type == "lowshelf")
        return "ls";
    return type;
}

// Text that matches no known name selects Butterworth, so a lookup cannot fail.
UserInputEQ::ShapeKind UserInputEQ::shapeKindFor (const juce::String& shape)
{
    if (shape == "lr" || shape == "linkwitz" || shape == "linkwitz-riley" || shape == "linkwitz_riley")
        return ShapeKind::linkwitzRiley;
    if (shape == "bessel")
        return ShapeKind::bessel;
    return ShapeKind::butterworth;
}

// Rounds a slope to a multiple of 6 dB per octave from 6 to 96. Linkwitz-Riley also needs an even
// order, because it is a filter applied twice: 40 dB becomes 42 for the other shapes, but 36 for
// Linkwitz-Riley.
float UserInputEQ::snapSlope (float slope, ShapeKind shapeKind)
{
    if (shapeKind == ShapeKind::linkwitzRiley)
    {
        // Replaced before the clamp, because a NaN would pass through it.
        if (! std::isfinite (slope))
            slope = kDefaultLinkwitzSlope;
        int order = roundToInt (kDbPerOrder * roundHalfAway (std::clamp ((double) slope, kMinSlope, kMaxSlope) / kDbPerOrder) / kDbPerOrder);
        order = std::min (order, kMaxPassOrder);
        if (order < 2)
            order = 2;
        // Odd orders go down to the next even one; the minimum of 2 was applied just before, so
        // this cannot reach 0.
        if (order % 2 != 0)
            order -= 1;
        return static_cast<float> (std::clamp (kDbPerOrder * order, kMinSlope, kMaxSlope));
    }

    if (! std::isfinite (slope))
        slope = kDefaultButterworthSlope;
    return static_cast<float> (std::clamp (kDbPerOrder * roundHalfAway (std::clamp ((double) slope, kMinSlope, kMaxSlope) / kDbPerOrder),
                                           kMinSlope, kMaxSlope));
}

// Expects b0, b1, a1 in that order with a1 already divided by a0, since runFirstOrder and
// firstOrderTerm assume a leading denominator of 1. The band is written only after all checks, so
// a false result leaves it untouched.
bool UserInputEQ::takeFirstOrderCoefficients (const juce::dsp::IIR::Coefficients<float>& coefficients, Band& band)
{
    const int count = static_cast<int> (coefficients.coefficients.size());
    if (count != 3 && count != 4)
        return false;

    const float* raw = coefficients.getRawCoefficients();
    // A NaN or infinity here would enter the feedback state in runFirstOrder and stay there until
    // the filter memory is cleared.
    if (! std::isfinite (raw[0]) || ! std::isfinite (raw[1]) || ! std::isfinite (raw[2]))
        return false;

    band.firstOrderB0 = raw[0];
    band.firstOrderB1 = raw[1];
    band.firstOrderA1 = raw[2];
    return true;
}

// Puts every stage of the row at the same frequency f and varies only Q. Butterworth order 5 gives
// one first-order stage and sections with Q 0.618 and 1.618. On false the band is only partly
// filled, and the caller must switch it off.
bool UserInputEQ::designFromShapeTable (const ShapeTable& table, int order, bool isHighPass, double fs, float f, Band& band)
{
    const auto& row = table[(size_t) (std::clamp (order, 1, kMaxPassOrder) - 1)];

    band.hasFirstOrder = row.firstOrder;
    band.splitCascade = false;
    if (row.firstOrder && ! designFirstOrder (isHighPass, fs, f, band))
        return false;

    band.sectionCount = std::clamp (row.sectionCount, 0, kMaxSections);
    for (int s = 0; s < band.sectionCount; ++s)
        band.sections[(size_t) s] = makePassSection (isHighPass, fs, f, row.q[(size_t) s]);
    return true;
}

UserInputEQ::Band UserInputEQ::designPassFilter (bool isHighPass, ShapeKind shapeKind, bool useQ, double fs, float f, float slope, float q)
{
    Band band;
    band.hasFirstOrder = false;
    band.splitCascade = false;
    // These three values make a first-order stage that passes its input unchanged.
    band.firstOrderB0 = 1.0f;
    band.firstOrderB1 = 0.0f;
    band.firstOrderA1 = 0.0f;
    band.off = false;

    // Designed up front even when no first-order stage will run. The Linkwitz-Riley branch depends
    // on it: it only sets the flags and uses the coefficients stored here.
    if (! designFirstOrder (isHighPass, fs, f, band))
    {
        band.off = true;
        return band;
    }

    // With an explicit Q the shape is ignored and the slope only sets how many identical sections
    // are chained, one per 12 dB: 36 gives 3, 18 rounds up to 2, and 6 still gives 1. Their corner
    // gains multiply, so Q 2 in three sections peaks at about +18 dB there.
    if (useQ)
    {
        const double sectionsWanted = std::isfinite (slope) ? slope / kDbPerSection : 1.0;
        band.sectionCount = std::clamp (roundToInt (sectionsWanted), 1, kMaxSections);
        const auto section = makePassSection (isHighPass, fs, f, clampQ (q));
        for (int s = 0; s < band.sectionCount; ++s)
            band.sections[(size_t) s] = section;
        return band;
    }

    slope = snapSlope (slope, shapeKind);
    const int order = std::clamp (roundToInt (slope / kDbPerOrder), 1, kMaxPassOrder);

    if (shapeKind == ShapeKind::linkwitzRiley)
    {
        // The square of the Butterworth filter of half the order.
        const int halfOrder = std::max (1, order / 2);
        // At 24 dB the order is 4 and the half order 2, giving two sections with Q 0.7071 and -6
        // dB at the corner. At 12 dB the half order is 1, so there are no sections, just the
        // first-order stage run twice.
        const auto& row = butterworthShapeTable[(size_t) (halfOrder - 1)];
        const int pairs = halfOrder / 2;

        // An odd half order contains a first-order stage, and squaring the filter needs it twice.
        // splitCascade requests that second pass, which runBand gives a state of its own.
        const bool odd = halfOrder % 2 != 0;
        band.hasFirstOrder = odd;
        band.splitCascade = odd;
        band.sectionCount = 2 * pairs;
        for (int s = 0; s < pairs; ++s)
        {
            const auto section = makePassSection (isHighPass, fs, f, row.q[(size_t) s]);
            band.sections[(size_t) s] = section;
            // The second copy starts at index pairs, which is half of sectionCount, the point
            // where runBand and bandsLog10Power split the cascade.
            band.sections[(size_t) (s + pairs)] = section;
        }
        return band;
    }

    const auto& table = shapeKind == ShapeKind::bessel ? besselShapeTable : butterworthShapeTable;
    if (! designFromShapeTable (table, order, isHighPass, fs, f, band))
        band.off = true;
    return band;
}

UserInputEQ::Band UserInputEQ::designBand (bool on, const juce::String& type, const juce::String& shape, bool useQ,
                                           double fs, float f, float gainDb, float q, float slope)
{
    Band band;

    // "! (x >= y)" also catches a rate that is not a number.
    if (! (kMaxFrequencyRatioFloat * static_cast<float> (fs) >= kMinDesignBandwidth) || ! (fs > 0.0) || ! on)
        return band;

    const auto normalisedType = normaliseBandType (type);

    // Must come before the range checks, because comparisons with NaN are false and would let it
    // through. The two limits cannot conflict: the bandwidth test above puts the upper one at
    // about 80 Hz or more.
    if (! std::isfinite (f))
        f = kDefaultFrequency;
    if (f < kMinFrequency)
        f = kMinFrequency;
    if (f > kMaxFrequencyRatio * fs)
        f = static_cast<float> (kMaxFrequencyRatio * fs);

    q = clampQ (q);
    const auto shapeKind = shapeKindFor (shape);

    // Pass filters leave here, so gainDb has no effect on them.
    if (normalisedType == "hpf" || normalisedType == "lpf")
        return designPassFilter (normalisedType == "hpf", shapeKind, useQ, fs, f, slope, q);

    float levelDb = kSilenceDb;
    // A gain that is NaN, or at or below the silence level, fails this test and keeps kSilenceDb.
    // The conversion to linear and back overflows a float at about 771 dB, which the finite check
    // below turns into 0 dB.
    if (gainDb > kSilenceDb)
    {
        const float power = std::pow (10.0f, 0.05f * gainDb);
        levelDb = power > 0.0f ? std::max (20.0f * std::log10 (power), kSilenceDb) : kSilenceDb;
    }
    // A boost too large to represent would fill the section with infinities and NaNs.
    if (! std::isfinite (levelDb))
        levelDb = 0.0f;

    // a is the square root of the linear gain, so a * a is the full gain: +12 dB gives a = 1.995
    // and a * a = 3.98.
    const double a = std::pow (10.0, static_cast<double> (levelDb) / 40.0);
    const double t = std::tan (kPi * static_cast<double> (f) / fs);
    const double qd = q;

    if (normalisedType == "hs")
    {
        const double k = 1.0 / qd;
        // Gain is m0 + m2 = 1 at 0 Hz and m0 = a * a at the top. Moving g up by sqrt(a) places
        // half the decibel gain at f, so a +12 dB shelf reads +6 dB there.
        band.sections[0] = makeSection (t * std::sqrt (std::max (a, kMinShelfA)), k, a * a, k * (1.0 - a) * a, 1.0 - a * a);
    }
    else if (normalisedType == "ls")
    {
        const double k = 1.0 / qd;
        // Mirror of the high shelf: a * a at 0 Hz and 1 at the top, with g moved down by sqrt(a)
        // so that f again sits at half the decibel gain.
        band.sections[0] = makeSection (t / std::sqrt (std::max (a, kMinShelfA)), k, 1.0, k * (a - 1.0), a * a - 1.0);
    }
    else
    {
        // Dividing by a makes a cut the exact inverse of a boost of the same size and Q. At f the
        // gain is 1 + m1 / k = a * a.
        const double k = 1.0 / (std::max (qd, kMinQ) * a);
        band.sections[0] = makeSection (t, k, 1.0, k * (a * a - 1.0), 0.0);
    }

    band.sectionCount = 1;
    band.hasFirstOrder = false;
    band.splitCascade = false;
    band.off = false;
    return band;
}

float UserInputEQ::bandsResponseDb (const BandSet& bands, double fs, float f) noexcept
{
    if (fs <= 0.0)
        return 0.0f;
    const auto omega = static_cast<float> (2.0 * kPi * static_cast<double> (f) / fs);
    return static_cast<float> (10.0 * bandsLog10Power (bands, omega));
}

// Takes the angle in radians per sample and returns linear |H|^2, the product over all stages: a
// log sum of -0.301 gives 0.5.
double UserInputEQ::bandsPowerResponse (const BandSet& bands, float omega) noexcept
{
    return std::pow (10.0, bandsLog10Power (bands, omega));
}

// Finds the loudest point of any channel's combined response and returns the gain that offsets it,
// never more than 1. A peak of +6 dB gives about 0.501; a response that stays below 0 dB gives 1.
float UserInputEQ::computeHeadroomGain (const Snapshot& snapshot, double fs, int channels)
{
    const int channelTotal = std::clamp (channels, 1, kMaxChannels);
    const float topFrequency = std::clamp (static_cast<float> (0.5 * fs - 1.0), 1.0f, kHeadroomTopFrequency);
    const float logTop = std::log (topFrequency);
    const int tabCount = std::clamp (snapshot.tabCount, 0, kMaxTabs);

    // The logarithmic grid, then the frequencies at which each band that is not off has its
    // own extremes: a narrow band falls between grid points.
    std::vector<float> frequencies;
    // Each section adds at most three frequencies, its corner and two turning points, for the
    // common stage and every tab.
    frequencies.reserve ((size_t) kHeadroomGridPoints + (size_t) (1 + kMaxTabs) * kBandsPerStage * kMaxSections * 3);
    for (int i = 0; i < kHeadroomGridPoints; ++i)
        frequencies.push_back (std::exp (static_cast<float> (i) * logTop / static_cast<float> (kHeadroomGridPoints - 1)));
    addBandExtremeFrequencies (snapshot.allBands, fs, frequencies);
    for (int t = 0; t < tabCount; ++t)
        addBandExtremeFrequencies (snapshot.tabs[(size_t) t].bands, fs, frequencies);
    // The sections of a cascade share their corner, and identical sections their turns.
    std::sort (frequencies.begin() + kHeadroomGridPoints, frequencies.end());
    // std::unique removes only adjacent equals, hence the sort. Both skip the grid, which occupies
    // exactly the first kHeadroomGridPoints entries.
    frequencies.erase (std::unique (frequencies.begin() + kHeadroomGridPoints, frequencies.end()), frequencies.end());
    const auto pointCount = frequencies.size();

    // Responses do not depend on the channel, so each stage is evaluated once per frequency and
    // the channel loop only adds up decibels.
    std::vector<float> allResponse (pointCount);
    std::vector<std::vector<float>> tabResponse ((size_t) tabCount, std::vector<float> (pointCount));
    for (size_t i = 0; i < pointCount; ++i)
    {
        const float f = frequencies[i];
        allResponse[i] = bandsResponseDb (snapshot.allBands, fs, f);
        for (int t = 0; t < tabCount; ++t)
            tabResponse[(size_t) t][i] = bandsResponseDb (snapshot.tabs[(size_t) t].bands, fs, f);
    }

    const auto gainDb = [] (float gain)
    { return gain > 0.0f ? std::max (20.0f * std::log10 (gain), kSilenceDb) : kSilenceDb; };

    std::vector<float> tabGainDb ((size_t) tabCount);
    for (int t = 0; t < tabCount; ++t)
        tabGainDb[(size_t) t] = gainDb (snapshot.tabs[(size_t) t].gain);
    const float lfeDb = gainDb (snapshot.lfeGain);

    float worst = kSilenceDb;
    for (int c = 0; c < channelTotal; ++c)
    {
        float channelPeak = kSilenceDb;
        for (size_t i = 0; i < pointCount; ++i)
        {
            float level = allResponse[i];
            for (int t = 0; t < tabCount; ++t)
                if (snapshot.tabs[(size_t) t].channels[(size_t) c])
                    level += tabResponse[(size_t) t][i] + tabGainDb[(size_t) t];
            channelPeak = std::max (channelPeak, level);
        }
        // The LFE gain is the same at every frequency, so it can be added to the finished peak.
        if (snapshot.lfeChannels[(size_t) c])
            channelPeak += lfeDb;
        worst = std::max (worst, channelPeak);
    }

    if (worst <= 0.0f)
        worst = 0.0f;
    const float gain = worst < -kSilenceDb ? std::pow (10.0f, -worst / 20.0f) : 0.0f;
    return std::isfinite (gain) ? gain : 1.0f;
}
} // namespace RezovErizo
