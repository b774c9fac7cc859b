/*
 * Checks the filter design of the EQ by calling its static functions directly: no audio is
 * processed and no EQ object is built. The tests follow the path of one band, from the tables of
 * pole Qs and the snapping of slopes, through designBand, to the coefficients that end up in its
 * sections. Expected values are written as closed formulas or as short literal tables, so that the
 * code under test is compared with independent arithmetic. Inputs that are out of range, infinite
 * or not a number get their own cases, since the design has to turn them into finite coefficients
 * or an off band. The tests share no state and can run in any order.
 */
#include "plugin/engine/user_eq/user_input_eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace RezovErizo
{
namespace
{
using EQ = UserInputEQ;

constexpr double kPi = 3.14159265358979323846;
constexpr double kFs = 48000.0;

// A section stores the damping k rather than Q. This inverse gives the band's Q for pass filters
// and for a 0 dB peak; a peak with gain has k = 1 / (Q * A), so there the result would be Q * A.
double qOf (const EQ::Section& s) { return 1.0 / s.k; }

// A peak with the arguments that do not matter here filled in: no shape, the band's own Q in use
// and a slope of 12.
EQ::Band peak (float f, float gainDb, float q, double fs = kFs)
{
    return EQ::designBand (true, "peak", {}, true, fs, f, gainDb, q, 12.0f);
}

TEST (UserEqDesign, ShapeTablesHoldThePrototypePoleQs)
{
    // Pole Qs per order in ascending order, without the real pole of odd orders. That is why
    // orders 2 and 3 both list a single value.
    struct Row
    {
        int order;
        std::vector<double> butterworth, bessel;
    };
    const std::vector<Row> rows {
        { 2, { 0.707107 }, { 0.577350 } },
        { 3, { 1.000000 }, { 0.691047 } },
        { 4, { 0.541196, 1.306563 }, { 0.521935, 0.805538 } },
        { 5, { 0.618034, 1.618034 }, { 0.563536, 0.916477 } },
        { 6, { 0.517638, 0.707107, 1.931852 }, { 0.510318, 0.611195, 1.023314 } },
        { 16, { 0.502419, 0.522499, 0.566944, 0.646822, 0.788155, 1.060678, 1.722447, 5.101149 },
          { 0.501578, 0.514571, 0.542678, 0.591145, 0.671382, 0.810410, 1.089064, 1.929272 } },
    };
    // The tables start at order 1, so order n sits at index n - 1. The size checks are ASSERTs
    // because the loop below indexes by the expected length.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.order);
        const auto& bw = EQ::butterworthShapeTable[(size_t) row.order - 1];
        const auto& be = EQ::besselShapeTable[(size_t) row.order - 1];
        ASSERT_EQ (bw.sectionCount, (int) row.butterworth.size());
        ASSERT_EQ (be.sectionCount, (int) row.bessel.size());
        for (size_t i = 0; i < row.butterworth.size(); ++i)
        {
            EXPECT_NEAR (bw.q[i], row.butterworth[i], 1e-6);
            EXPECT_NEAR (be.q[i], row.bessel[i], 1e-6);
        }
    }

    // Rules that hold for every row: an odd order has one first-order part, and the rest are n / 2
    // second-order sections. Order 5 is a first-order part plus two sections; order 1 has no
    // section at all.
    for (int n = 1; n <= EQ::kMaxPassOrder; ++n)
    {
        SCOPED_TRACE (n);
        for (const auto* table : { &EQ::butterworthShapeTable, &EQ::besselShapeTable })
        {
            const auto& row = (*table)[(size_t) n - 1];
            EXPECT_EQ (row.firstOrder, n % 2 == 1);
            EXPECT_EQ (row.sectionCount, n / 2);
            // Entries past sectionCount must be exactly 0, so a row never carries Qs that its
            // order does not use.
            for (int i = row.sectionCount; i < EQ::kMaxSections; ++i)
                EXPECT_EQ (row.q[(size_t) i], 0.0f);
            // Qs rise strictly within a row, which puts the most resonant section last. The closed
            // form yields them in the opposite order, hence the reversed index further down: for
            // order 4, i = 1 gives 1 / (2 sin(22.5 degrees)) = 1.306563, found at index 1, and i =
            // 2 gives 0.541196, found at index 0.
            for (int i = 1; i < row.sectionCount; ++i)
                EXPECT_LT (row.q[(size_t) i - 1], row.q[(size_t) i]);
        }
        // Every Butterworth row, against the closed form (which runs from the largest Q down).
        for (int i = 1; i <= n / 2; ++i)
            EXPECT_NEAR (EQ::butterworthShapeTable[(size_t) n - 1].q[(size_t) (n / 2 - i)],
                         1.0 / (2.0 * std::sin ((2 * i - 1) * kPi / (2.0 * n))), 1e-6);
    }
}

// An off band must be empty as well: no sections and no first-order part. The rate cases include a
// NaN, for which any ordinary comparison is false, so a plain "too low" test would let it through.
TEST (UserEqDesign, BandStaysOffWhenSwitchedOffOrTheRateIsTooLow)
{
    struct Case
    {
        const char* name;
        bool on;
        double fs;
    };
    for (const auto& c : { Case { "off", false, kFs }, Case { "100 Hz rate", true, 100.0 }, Case { "zero rate", true, 0.0 },
                           Case { "negative rate", true, -48000.0 }, Case { "rate not a number", true, std::nan ("") } })
    {
        SCOPED_TRACE (c.name);
        for (const char* type : { "peak", "hpf", "ls" })
        {
            const auto band = EQ::designBand (c.on, type, "bessel", false, c.fs, 1000.0f, 6.0f, 1.0f, 24.0f);
            EXPECT_TRUE (band.off);
            EXPECT_EQ (band.sectionCount, 0);
            EXPECT_FALSE (band.hasFirstOrder);
        }
    }
    EXPECT_FALSE (peak (40.0f, 6.0f, 1.0f, 161.0).off); // 0.499 * 161 is just above 80
}

// Frequencies are held between 1 Hz and 0.499 times the rate, which is 23952 Hz at 48 kHz; an
// infinite one goes to the bottom, not the top. Q has two rules at its low end: 0.07 is raised to
// the minimum of 0.1, but 0.01 is replaced by 1. Above, it stops at 50.
TEST (UserEqDesign, FrequencyAndQAreBroughtIntoRange)
{
    struct Case
    {
        float f, q;
        double designedF, designedQ;
    };
    const Case cases[] {
        { 0.0f, 1.0f, 1.0, 1.0 },
        { -50.0f, 1.0f, 1.0, 1.0 },
        { std::numeric_limits<float>::infinity(), 1.0f, 1.0, 1.0 },
        { 30000.0f, 1.0f, 23952.0, 1.0 },
        { 1000.0f, 0.01f, 1000.0, 1.0 },
        { 1000.0f, 0.07f, 1000.0, 0.1 },
        { 1000.0f, 100.0f, 1000.0, 50.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "f " << c.f << " q " << c.q);
        // A 0 dB peak has A = 1, so k is 1/Q and g is tan(pi f / fs).
        const auto band = peak (c.f, 0.0f, c.q);
        ASSERT_FALSE (band.off);
        EXPECT_FLOAT_EQ (band.sections[0].g, (float) std::tan (kPi * c.designedF / kFs));
        // The tolerance scales with Q, because the round trip through a float k has a relative
        // error: 5e-4 is allowed at Q 50, but only 1e-6 at Q 0.1.
        EXPECT_NEAR (qOf (band.sections[0]), c.designedQ, 1e-5 * c.designedQ);
    }
}

TEST (UserEqDesign, OneSectionBandsFollowTheStateVariableFormulas)
{
    const double t = std::tan (kPi * 2000.0 / kFs);
    // The divisor is 40, not 20, so a is the square root of the linear gain: about 1.4125 here,
    // and a * a is about 1.995, the full 6 dB.
    const double a = std::pow (10.0, 6.0 / 40.0);
    const double q = 0.8;

    // a1, a2 and a3 follow from g and k alone, so they must be recomputed whenever either changes.
    // m1 and m2 get an absolute tolerance because they come from differences such as a * a - 1,
    // where rounding weighs more.
    const auto checkSection = [] (const EQ::Section& s, double g, double k, double m0, double m1, double m2)
    {
        EXPECT_FLOAT_EQ (s.g, (float) g);
        EXPECT_FLOAT_EQ (s.k, (float) k);
        EXPECT_FLOAT_EQ (s.a1, (float) (1.0 / (1.0 + g * (g + k))));
        EXPECT_FLOAT_EQ (s.a2, (float) (g / (1.0 + g * (g + k))));
        EXPECT_FLOAT_EQ (s.a3, (float) (g * g / (1.0 + g * (g + k))));
        EXPECT_FLOAT_EQ (s.m0, (float) m0);
        EXPECT_NEAR (s.m1, m1, 1e-6);
        EXPECT_NEAR (s.m2, m2, 1e-6);
    };

    {
        SCOPED_TRACE ("peak");
        const auto band = EQ::designBand (true, "peak", {}, true, kFs, 2000.0f, 6.0f, (float) q, 12.0f);
        EXPECT_EQ (band.sectionCount, 1);
        // Dividing by a makes the boost and the cut of equal size mirror images. At the centre the
        // band output is the input over k, so m1 / k + 1 = a * a, the wanted 6 dB.
        const double k = 1.0 / (q * a);
        checkSection (band.sections[0], t, k, 1.0, k * (a * a - 1.0), 0.0);
    }
    {
        SCOPED_TRACE ("high shelf");
        const auto band = EQ::designBand (true, "highshelf", {}, true, kFs, 2000.0f, 6.0f, (float) q, 12.0f);
        const double k = 1.0 / q;
        // The mix fixes both ends of the curve: at DC the gain is m0 + m2 = 1, and at the top it
        // is m0 = a * a. The low shelf below swaps the two ends and scales g the other way.
        checkSection (band.sections[0], t * std::sqrt (a), k, a * a, k * (1.0 - a) * a, 1.0 - a * a);
    }
    {
        SCOPED_TRACE ("low shelf");
        const auto band = EQ::designBand (true, "ls", {}, true, kFs, 2000.0f, 6.0f, (float) q, 12.0f);
        const double k = 1.0 / q;
        checkSection (band.sections[0], t / std::sqrt (a), k, 1.0, k * (a - 1.0), a * a - 1.0);
    }
}

// Without a floor, minus infinity dB would make A zero and k = 1 / (Q * A) infinite. At -240 dB A
// is 1e-6, so k is 1e6 for Q 1 and still finite.
TEST (UserEqDesign, GainsAtOrBelowTheFloorDesignAtMinus240Db)
{
    const auto floor = peak (1000.0f, -240.0f, 1.0f);
    for (float gainDb : { -300.0f, -240.0f, -1.0e6f, -std::numeric_limits<float>::infinity() })
    {
        SCOPED_TRACE (gainDb);
        const auto band = peak (1000.0f, gainDb, 1.0f);
        EXPECT_FLOAT_EQ (band.sections[0].k, floor.sections[0].k);
        EXPECT_FLOAT_EQ (band.sections[0].m1, floor.sections[0].m1);
    }
    EXPECT_EQ (peak (1000.0f, 0.0f, 2.0f).sections[0].m1, 0.0f);
}

// 10 to the power of 1e6 / 40 overflows even a double. The band must then have finite coefficients
// and a response of 0 dB, so that no infinity or NaN reaches the filter memory.
TEST (UserEqDesign, AGainTooLargeToRepresentLeavesTheBandFlat)
{
    const auto band = peak (1000.0f, 1.0e6f, 1.0f);
    for (float v : { band.sections[0].k, band.sections[0].m1, band.sections[0].a1 })
        EXPECT_TRUE (std::isfinite (v));
    EXPECT_NEAR (EQ::bandsResponseDb ({ band }, kFs, 1000.0f), 0.0f, 1e-4f);
}

// The comparison is exact, since an alias has to take the same path as its canonical name. "notch"
// and the empty type both give a peak. The slope of 48 makes the pass filters use several
// sections, and unused sections are compared too.
TEST (UserEqDesign, TypeAliasesSelectTheSameDesign)
{
    struct Alias
    {
        const char* alias;
        const char* canonical;
    };
    for (const auto& a : { Alias { "hp", "hpf" }, Alias { "highpass", "hpf" }, Alias { "lp", "lpf" }, Alias { "lowpass", "lpf" },
                           Alias { "highshelf", "hs" }, Alias { "lowshelf", "ls" }, Alias { "notch", "peak" }, Alias { "", "peak" } })
    {
        SCOPED_TRACE (a.alias);
        const auto x = EQ::designBand (true, a.alias, "lr", false, kFs, 500.0f, 4.0f, 2.0f, 48.0f);
        const auto y = EQ::designBand (true, a.canonical, "lr", false, kFs, 500.0f, 4.0f, 2.0f, 48.0f);
        EXPECT_EQ (x.sectionCount, y.sectionCount);
        EXPECT_EQ (x.hasFirstOrder, y.hasFirstOrder);
        for (int s = 0; s < EQ::kMaxSections; ++s)
        {
            EXPECT_EQ (x.sections[(size_t) s].g, y.sections[(size_t) s].g);
            EXPECT_EQ (x.sections[(size_t) s].m1, y.sections[(size_t) s].m1);
            EXPECT_EQ (x.sections[(size_t) s].m2, y.sections[(size_t) s].m2);
        }
    }
    EXPECT_EQ (EQ::normaliseBandType ("HP"), "HP"); // the reader lower-cases first
}

// One pass filter and the cascade expected from it. With firstOrder and split both set, the
// first-order part and the sections stand for one half of a Linkwitz-Riley filter that is run
// twice; sectionQs then lists that half only.
struct PassCase
{
    const char* name;
    const char* shape;
    bool useQ;
    float slope;
    bool firstOrder, split;
    std::vector<double> sectionQs;
};

// A slope of 6 dB per octave is one order. Linkwitz-Riley is a Butterworth of half the order used
// twice: 48 means order 8, so the two Qs of order 4 appear two times. Slope 36 halves to the odd
// order 3, which needs the split form. Without a shape but with useQ, each section takes the
// band's Q of 3, one per 12 dB, from one section up to eight.
TEST (UserEqDesign, PassFiltersBuildTheirCascades)
{
    const std::vector<PassCase> cases {
        { "LR 12: first order twice", "lr", false, 12.0f, true, true, {} },
        { "LR 18 snaps to 12", "linkwitz-riley", false, 18.0f, true, true, {} },
        { "LR 24", "linkwitz", false, 24.0f, false, false, { 0.707107, 0.707107 } },
        { "LR 36", "linkwitz_riley", false, 36.0f, true, true, { 1.0, 1.0 } },
        { "LR 48", "lr", false, 48.0f, false, false, { 0.541196, 1.306563, 0.541196, 1.306563 } },
        { "LR 96", "lr", false, 96.0f, false, false, { 0.509796, 0.601345, 0.899976, 2.562915, 0.509796, 0.601345, 0.899976, 2.562915 } },
        { "Butterworth 6", "butterworth", false, 6.0f, true, false, {} },
        { "Butterworth 18", "", false, 18.0f, true, false, { 1.0 } },
        { "Butterworth 100 snaps to 96", "anything", false, 100.0f, false, false,
          { 0.502419, 0.522499, 0.566944, 0.646822, 0.788155, 1.060678, 1.722447, 5.101149 } },
        { "Bessel 24", "bessel", false, 24.0f, false, false, { 0.521935, 0.805538 } },
        { "Bessel 30", "bessel", false, 30.0f, true, false, { 0.563536, 0.916477 } },
        { "no shape, slope 6", "", true, 6.0f, false, false, { 3.0 } },
        { "no shape, slope 18", "", true, 18.0f, false, false, { 3.0, 3.0 } },
        { "no shape, slope 96", "", true, 96.0f, false, false, { 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0 } },
        { "no shape, slope 200", "", true, 200.0f, false, false, { 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 3.0 } },
    };

    for (const auto& c : cases)
        for (const bool highPass : { true, false })
        {
            SCOPED_TRACE (testing::Message() << c.name << (highPass ? " high-pass" : " low-pass"));
            const auto band = EQ::designBand (true, highPass ? "hpf" : "lpf", c.shape, c.useQ, kFs, 700.0f, 9.0f, 3.0f, c.slope);
            ASSERT_FALSE (band.off);
            EXPECT_EQ (band.hasFirstOrder, c.firstOrder);
            EXPECT_EQ (band.splitCascade, c.split);
            ASSERT_EQ (band.sectionCount, (int) c.sectionQs.size());

            // The sections share one corner frequency and differ in Q alone, for Bessel too. The 9
            // dB gain passed in must leave no trace in a pass filter.
            const double g = std::tan (kPi * 700.0 / kFs);
            for (size_t s = 0; s < c.sectionQs.size(); ++s)
            {
                const auto& section = band.sections[s];
                EXPECT_FLOAT_EQ (section.g, (float) g);
                EXPECT_NEAR (qOf (section), c.sectionQs[s], 2e-6);
                // High-pass is the input minus k times the band output minus the low-pass output;
                // low-pass is the third output alone.
                EXPECT_FLOAT_EQ (section.m0, highPass ? 1.0f : 0.0f);
                EXPECT_FLOAT_EQ (section.m1, highPass ? -section.k : 0.0f);
                EXPECT_FLOAT_EQ (section.m2, highPass ? -1.0f : 1.0f);
            }
            for (int s = band.sectionCount; s < EQ::kMaxSections; ++s)
                EXPECT_EQ (band.sections[(size_t) s].m0, 1.0f) << "unused sections stay the identity";

            if (c.firstOrder)
            {
                // The first-order high- and low-pass of the JUCE DSP module.
                const float n = std::tan (3.1415927f * 700.0f / 48000.0f);
                // At 700 Hz n is about 0.0458, which gives the low-pass b0 = b1 = 0.0438 and a1 =
                // -0.9123. Its gain at DC is (b0 + b1) / (1 + a1) = 1.
                EXPECT_FLOAT_EQ (band.firstOrderB0, highPass ? 1.0f / (n + 1.0f) : n / (n + 1.0f));
                EXPECT_FLOAT_EQ (band.firstOrderB1, highPass ? -1.0f / (n + 1.0f) : n / (n + 1.0f));
                EXPECT_FLOAT_EQ (band.firstOrderA1, (n - 1.0f) / (n + 1.0f));
            }
        }
}

// The expected values fit rounding to the nearest 6, halves upwards, and for Linkwitz-Riley then
// going down to a multiple of 12, but not below 12. So 20.9 becomes 18 and then 12, although 24 is
// closer, while 21 becomes 24. Slopes that are not finite give a default: 24 for Linkwitz-Riley,
// 12 for Butterworth.
TEST (UserEqDesign, SlopesSnapToTheOrdersOfTheShape)
{
    struct Case
    {
        EQ::ShapeKind kind;
        float slope, snapped;
    };
    const float nan = std::nanf ("");
    const float inf = std::numeric_limits<float>::infinity();
    const auto lr = EQ::ShapeKind::linkwitzRiley;
    const auto bw = EQ::ShapeKind::butterworth;
    const auto be = EQ::ShapeKind::bessel;
    const Case cases[] {
        { lr, nan, 24.0f }, { lr, inf, 24.0f }, { lr, 3.0f, 12.0f }, { lr, 12.0f, 12.0f }, { lr, 18.0f, 12.0f },
        { lr, 20.9f, 12.0f }, { lr, 21.0f, 24.0f }, { lr, 30.0f, 24.0f }, { lr, 36.0f, 36.0f }, { lr, 200.0f, 96.0f },
        { bw, nan, 12.0f }, { bw, -inf, 12.0f }, { bw, 1.0f, 6.0f }, { bw, 20.0f, 18.0f }, { bw, 21.0f, 24.0f },
        { bw, 100.0f, 96.0f }, { be, 9.0f, 12.0f }, { be, 8.9f, 6.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "slope " << c.slope << " kind " << (int) c.kind);
        EXPECT_EQ (EQ::snapSlope (c.slope, c.kind), c.snapped);
        EXPECT_EQ (EQ::snapSlope (c.snapped, c.kind), c.snapped) << "a snapped slope stays";
    }
}

// Other types keep the slope as it was written. A missing slope reads as 12 even with the "lr"
// shape, unlike the 24 that snapSlope gives for NaN, and a number in quotes counts as missing.
// "HighPass" and "LR" show that case is ignored on this path.
TEST (UserEqDesign, BandSlopeIsSnappedOnlyForPassFilters)
{
    struct Case
    {
        const char* json;
        float slope;
    };
    const Case cases[] {
        { R"({"type":"peak","slope":100})", 100.0f },
        { R"({"type":"hs","slope":7})", 7.0f },
        { R"({"type":"hpf","slope":100})", 96.0f },
        { R"({"type":"HighPass","slope":20})", 18.0f },
        { R"({"type":"lp","shape":"LR","slope":18})", 12.0f },
        { R"({"type":"lpf"})", 12.0f },
        { R"({"type":"lpf","shape":"lr"})", 12.0f },
        { R"({"type":"lpf","slope":"48"})", 12.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        EXPECT_EQ (EQ::readBandSlope (juce::JSON::parse (c.json)), c.slope);
    }
}

TEST (UserEqDesign, FirstOrderCoefficientsAreTakenOnlyWhenComplete)
{
    using Coefficients = juce::dsp::IIR::Coefficients<float>;
    EQ::Band band;

    // The JUCE constructor divides by a0, the third argument: 2/4, 1/4 and 2/4.
    EXPECT_TRUE (EQ::takeFirstOrderCoefficients (Coefficients (2.0f, 1.0f, 4.0f, 2.0f), band));
    EXPECT_FLOAT_EQ (band.firstOrderB0, 0.5f);
    EXPECT_FLOAT_EQ (band.firstOrderB1, 0.25f);
    EXPECT_FLOAT_EQ (band.firstOrderA1, 0.5f);

    EQ::Band untouched;
    // Six arguments make a second-order filter, whose extra coefficients a first-order part cannot
    // hold. Both this and the infinite value must be refused before anything is written, which
    // leaves the band at its pass-through defaults of 1, 0, 0.
    EXPECT_FALSE (EQ::takeFirstOrderCoefficients (Coefficients (1.0f, 0.5f, 0.25f, 1.0f, 0.1f, 0.2f), untouched));
    EXPECT_FALSE (EQ::takeFirstOrderCoefficients (Coefficients (std::numeric_limits<float>::infinity(), 1.0f, 1.0f, 0.5f), untouched));
    EXPECT_EQ (untouched.firstOrderB0, 1.0f);
    EXPECT_EQ (untouched.firstOrderB1, 0.0f);
    EXPECT_EQ (untouched.firstOrderA1, 0.0f);
}
} // namespace
} // namespace RezovErizo
