// The shared constants: the Gaussian tail cut-off against Python's bisection with
// math.erfc and SciPy's erfcinv, bit for bit.

#include "dsp_fixture_files.h"

#include "wizard/dsp/dsp_constants.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace
{
using namespace RezovErizo;
namespace Fixtures = Testing::DspFixtures;

std::uint64_t bitsOf (double v)
{
    return std::bit_cast<std::uint64_t> (v);
}

TEST (DspConstants, GaussianTailCutoffIsTheBisectionValueBitForBit)
{
    const double z = Wizard::kGaussianTailZ;
    EXPECT_EQ (bitsOf (z), bitsOf (6.109410204869398));
    EXPECT_EQ (bitsOf (z), bitsOf (Fixtures::readBitsValue ("gaussian_tail.txt", "bisection")));
    EXPECT_EQ (bitsOf (z), bitsOf (Fixtures::readBitsValue ("gaussian_tail.txt", "scipy")));
    // Both names read the one guarded value.
    EXPECT_EQ (bitsOf (z), bitsOf (Wizard::gaussianTailCutoff()));
}

TEST (DspConstants, HalfWidthFactorIsSqrtOfTwoLnTwo)
{
    EXPECT_EQ (bitsOf (Wizard::kGaussianHalfWidthFactor), bitsOf (Fixtures::readBitsValue ("gaussian_tail.txt", "half_width")));
}

} // namespace
