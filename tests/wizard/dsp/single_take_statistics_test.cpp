// Rounding, interpolated quartiles and column medians of the single-take analysis against
// numpy.rint, numpy.quantile and numpy.nanmedian.

#include "dsp_fixture_files.h"

#include "wizard/dsp/single_take_statistics.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <sstream>

namespace
{
using namespace RezovErizo;
namespace Fixtures = Testing::DspFixtures;

// The fixtures store doubles as the hex digits of their 64-bit pattern, so no decimal conversion
// can alter them: 3ff0000000000000 reads back as exactly 1.0. Text that does not start with hex
// digits makes std::stoull throw.
double fromBits (const std::string& hex)
{
    return std::bit_cast<double> (static_cast<std::uint64_t> (std::stoull (hex, nullptr, 16)));
}

TEST (RoundHalfToEven, MatchesNumpyRintBitForBit)
{
    std::ifstream in (Fixtures::path ("single_take_rint.txt"));
    std::string value, rounded;
    int lines = 0;
    while (in >> value >> rounded)
    {
        ++lines;
        const double x = fromBits (value);
        SCOPED_TRACE (testing::Message() << x);
        // Comparing bit patterns tells -0.0 from 0.0, which == treats as equal. The sign matters
        // because rint keeps it: -0.3 rounds to -0.0.
        EXPECT_EQ (std::bit_cast<std::uint64_t> (Wizard::roundHalfToEven (x)), std::bit_cast<std::uint64_t> (fromBits (rounded)));
    }
    // A file that cannot be opened ends the loop at once without a failed expectation, so the
    // count is what exposes it.
    EXPECT_GT (lines, 200) << "fixture missing or unreadable";
}

// The same inputs as single_take_quartile_input in make_dsp_fixtures.py.
std::vector<double> quartileInput (int n, bool coarse)
{
    // The seed depends on n, so each length has its own values, while the coarse and fine inputs
    // of one length start from the same ones.
    auto v = Fixtures::splitmixUniform (static_cast<std::uint64_t> (7000 + n), static_cast<std::size_t> (n));
    for (auto& x : v)
    {
        x *= 1000.0;
        // Coarse inputs are rounded down to multiples of an eighth, for example 3.3 to 26 / 8 =
        // 3.25, which makes equal values likelier.
        if (coarse)
            x = std::floor (x * 8.0) / 8.0;
    }
    return v;
}

// The input is narrowed to Value before the quartiles are taken, so the float run sees float32
// data, as NumPy did, while the results are doubles in both cases. Working on a copy keeps the
// caller's input as it was.
template <typename Value>
std::array<double, 3> quartilesOf (const std::vector<double>& input)
{
    std::vector<Value> values (input.begin(), input.end());
    return Wizard::interpolatedQuartiles (values);
}

TEST (InterpolatedQuartiles, MatchNumpyQuantileBitForBitInBothPrecisions)
{
    std::ifstream in (Fixtures::path ("single_take_quartiles.txt"));
    std::string line;
    int cases = 0;
    while (std::getline (in, line))
    {
        std::istringstream fields (line);
        std::string type, q1, q2, q3;
        int n = 0, coarse = 0;
        fields >> type >> n >> coarse >> q1 >> q2 >> q3;
        SCOPED_TRACE (line);
        const auto input = quartileInput (n, coarse != 0);
        // Any type name other than float32 is run as double, so a misspelt name in the fixture
        // would show up as a mismatch of bits and not as an unknown type.
        const auto q = type == "float32" ? quartilesOf<float> (input) : quartilesOf<double> (input);
        EXPECT_EQ (std::bit_cast<std::uint64_t> (q[0]), std::bit_cast<std::uint64_t> (fromBits (q1)));
        EXPECT_EQ (std::bit_cast<std::uint64_t> (q[1]), std::bit_cast<std::uint64_t> (fromBits (q2)));
        EXPECT_EQ (std::bit_cast<std::uint64_t> (q[2]), std::bit_cast<std::uint64_t> (fromBits (q3)));
        ++cases;
    }
    // The exact count catches a file cut short as well as a missing one. It has to change whenever
    // lines are added to or removed from the fixture.
    EXPECT_EQ (cases, 52) << "fixture missing or unreadable";
}

TEST (InterpolatedQuartiles, EmptyGivesNaN)
{
    std::vector<double> none;
    // NaN is unequal to itself, so the three values are tested with std::isnan instead of being
    // compared.
    for (const double q : Wizard::interpolatedQuartiles (none))
        EXPECT_TRUE (std::isnan (q));
}

struct MedianCase
{
    const char* name;
    int rows, columns;
};

class MedianByColumnAgainstNumpy : public ::testing::TestWithParam<MedianCase>
{
};

TEST_P (MedianByColumnAgainstNumpy, SkipsNaNAndAveragesTheMiddlePair)
{
    const auto& c = GetParam();
    const auto matrix = Fixtures::readFloats (std::string ("single_take_median_") + c.name + "_matrix.bin");
    const auto expected = Fixtures::readFloats (std::string ("single_take_median_") + c.name + ".bin");
    // The matrix goes to medianByColumn as a bare pointer, which carries no length. This check is
    // what guarantees that rows * columns values stand behind it.
    ASSERT_EQ (matrix.size(), static_cast<std::size_t> (c.rows * c.columns)) << "fixture missing or unreadable";
    ASSERT_EQ (expected.size(), static_cast<std::size_t> (c.columns));

    // The leftover element makes sure that the call sets the size itself and does not append to
    // what it is given.
    std::vector<float> medians { 1.0f };
    Wizard::medianByColumn (c.rows, c.columns, matrix.data(), medians);
    ASSERT_EQ (medians.size(), expected.size());
    for (std::size_t i = 0; i < medians.size(); ++i)
    {
        SCOPED_TRACE (i);
        // A column with nothing but NaN has no median, and numpy.nanmedian gives NaN for it. It
        // needs its own branch because EXPECT_FLOAT_EQ, which allows four units in the last place,
        // fails when both sides are NaN.
        if (std::isnan (expected[i]))
            EXPECT_TRUE (std::isnan (medians[i]));
        else
            EXPECT_FLOAT_EQ (medians[i], expected[i]);
    }
}

INSTANTIATE_TEST_SUITE_P (Matrices, MedianByColumnAgainstNumpy,
                          ::testing::Values (MedianCase { "one_row", 1, 6 }, MedianCase { "two_rows", 2, 9 },
                                             MedianCase { "odd_rows", 7, 11 }, MedianCase { "even_rows", 10, 8 },
                                             MedianCase { "mostly_nan", 5, 12 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (MedianByColumn, NoRowsGivesNaNForEveryColumn)
{
    std::vector<float> medians;
    // With zero rows there is nothing to read, so a null matrix is allowed, and the three columns
    // must still get an entry each.
    Wizard::medianByColumn (0, 3, nullptr, medians);
    ASSERT_EQ (medians.size(), 3u);
    for (const float m : medians)
        EXPECT_TRUE (std::isnan (m));
}

} // namespace
