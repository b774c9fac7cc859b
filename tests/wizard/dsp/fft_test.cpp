// The radix-2 transform against numpy.fft at every power of two up to 2^21, both ways.

#include "dsp_fixture_files.h"

#include "wizard/dsp/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
using namespace RezovErizo;
namespace Fixtures = Testing::DspFixtures;

// The power is also the seed, and successive values become real and imaginary parts. The
// references were computed from this same input, so the seed and the order must not change.
Wizard::ComplexBuffer splitmixInput (int power)
{
    const std::size_t n = std::size_t { 1 } << power;
    const auto stream = Fixtures::splitmixUniform (static_cast<std::uint64_t> (power), 2 * n);
    Wizard::ComplexBuffer x (n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = { stream[2 * i], stream[2 * i + 1] };
    return x;
}

// The largest deviation from the reference, relative to the reference's largest magnitude.
double relativeError (const Wizard::ComplexBuffer& actual, const Wizard::ComplexBuffer& reference)
{
    // Loops over the reference, so actual must be at least as long. If the reference is all zero,
    // the absolute deviation is returned instead of dividing by 0.
    double largest = 0.0, deviation = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i)
    {
        largest = std::max (largest, std::abs (reference[i]));
        deviation = std::max (deviation, std::abs (actual[i] - reference[i]));
    }
    return largest > 0.0 ? deviation / largest : deviation;
}

class FftAgainstNumpy : public ::testing::TestWithParam<int>
{
};

TEST_P (FftAgainstNumpy, ForwardAndInverseMatchWithinOneBillionthOfTheLargestBin)
{
    const int power = GetParam();
    for (const bool inverse : { false, true })
    {
        SCOPED_TRACE (inverse ? "inverse" : "forward");
        const auto reference = Fixtures::readComplex ((inverse ? "fft_inverse_" : "fft_forward_") + std::to_string (power) + ".bin");
        auto x = splitmixInput (power);
        // An unreadable fixture arrives empty, and relativeError would then return 0 and pass;
        // this check stops that.
        ASSERT_EQ (reference.size(), x.size());

        Wizard::fftInPlace (x, inverse);
        EXPECT_LE (relativeError (x, reference), 1e-9);
    }
}

// The end of the range is exclusive: powers 0 to 21, starting with a single point.
INSTANTIATE_TEST_SUITE_P (PowersOfTwo, FftAgainstNumpy, ::testing::Range (0, 22));

TEST (PowerOfTwoLengths, NextAndNearest)
{
    struct Case
    {
        double x;
        std::size_t next, nearest;
    };
    // For 2900 the neighbours are 2048, 852 away, and 4096, 1196 away, so nearest goes down while
    // next goes up.
    const Case cases[] = {
        { 0.0, 1, 1 }, { 1.0, 1, 1 }, { 3.0, 4, 4 }, { 5.0, 8, 4 }, { 6.0, 8, 8 }, // 6 is a tie: the larger
        { 2048.0, 2048, 2048 }, { 44100.0 * 2048.0 / 48000.0, 2048, 2048 }, { 96000.0 * 2048.0 / 48000.0, 4096, 4096 },
        { 128.0 * 48000.0 / 48000.0, 128, 128 }, { 2900.0, 4096, 2048 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.x);
        // nextPowerOfTwo takes a whole number, so a fraction is rounded up first: 1881.6 becomes
        // 1882.
        EXPECT_EQ (Wizard::nextPowerOfTwo (static_cast<std::size_t> (std::ceil (c.x))), c.next);
        EXPECT_EQ (Wizard::nearestPowerOfTwo (c.x), c.nearest);
    }
}

} // namespace
