// The band power spectrogram against NumPy's |rfft|^2 of float32-windowed frames, the
// inputs it refuses, and the per-bin noise floor on small hand-made grids.

#include "dsp_fixture_files.h"

#include "wizard/dsp/single_take_spectrogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
using namespace RezovErizo;
namespace Fixtures = Testing::DspFixtures;

struct SpectrogramCase
{
    const char* name;
    // The bins run from f to e inclusive, so a frame has e - f + 1 cells. Frames start g samples
    // apart and span h samples, so quarter_scale needs (61 - 1) * 25 + 512 = 2012 samples and
    // gives 213 cells per frame.
    int h, g, f, e, frames;
    std::uint64_t seed;
};

// single_take_spectrogram_input in make_dsp_fixtures.py.
std::vector<double> spectrogramInput (std::uint64_t seed, int count)
{
    auto x = Fixtures::splitmixUniform (seed, static_cast<std::size_t> (count));
    // The integer division makes the level fall in steps: samples 0 to 127 keep their size, 128 to
    // 255 are scaled by 1/8, 256 to 383 by 1/64. Later frames are therefore far quieter than
    // earlier ones. The fixture was computed from these same values, so a change here has to be
    // made in the generator too.
    for (int i = 0; i < count; ++i)
        x[static_cast<std::size_t> (i)] *= std::exp2 (-3.0 * (i / 128));
    return x;
}

class BandPowerSpectrogramAgainstNumpy : public ::testing::TestWithParam<SpectrogramCase>
{
};

TEST_P (BandPowerSpectrogramAgainstNumpy, EveryCellWithinAMillionthOfItsFramesLargest)
{
    const auto& c = GetParam();
    const int bins = c.e - c.f + 1;
    const auto expected = Fixtures::readDoubles (std::string ("single_take_spectrogram_") + c.name + ".bin");
    // The loops below index expected by frame and bin, so a short or empty fixture has to stop the
    // test here.
    ASSERT_EQ (expected.size(), static_cast<std::size_t> (c.frames * bins)) << "fixture missing or unreadable";

    // This is the shortest signal that holds the requested frames, so reading one sample past the
    // last frame would run off its end. For even_frames it is 39 * 16 + 64 = 688 samples.
    const auto x = spectrogramInput (c.seed, (c.frames - 1) * c.g + c.h);
    std::vector<float> grid;
    ASSERT_TRUE (Wizard::bandPowerSpectrogram (x, c.h, c.g, c.f, c.e, c.frames, grid, {}));
    ASSERT_EQ (grid.size(), expected.size());
    for (int t = 0; t < c.frames; ++t)
    {
        const auto row = expected.begin() + t * bins;
        // The largest cell is taken per frame because the input's power drops by a factor of 64
        // every 128 samples. A tolerance set by the loudest frame would let any value pass in the
        // quiet ones.
        const double largest = *std::max_element (row, row + bins);
        for (int k = 0; k < bins; ++k)
        {
            const auto i = static_cast<std::size_t> (t * bins + k);
            ASSERT_NEAR (grid[i], expected[i], 1e-6 * largest) << "frame " << t << " bin " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Grids, BandPowerSpectrogramAgainstNumpy,
                          ::testing::Values (SpectrogramCase { "even_frames", 64, 16, 1, 32, 40, 501 },
                                             SpectrogramCase { "odd_frames", 128, 7, 3, 50, 33, 502 },
                                             SpectrogramCase { "one_frame", 32, 5, 0, 16, 1, 503 },
                                             SpectrogramCase { "quarter_scale", 512, 25, 1, 213, 61, 504 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (BandPowerSpectrogramInputs, RefusedGridsAndAFiredTokenLeaveZeros)
{
    // The first case needs (60 - 1) * 16 + 64 = 1008 samples and so misses by 8. The ten-frame
    // cases with a hop of 16 and a window of 64 need 208, so those are not refused for their
    // length.
    const std::vector<double> x (1000, 0.25);
    std::atomic<int> generation { 1 };
    // The token pairs the address of the counter with the value 0. The counter already holds 1,
    // and this mismatch is what makes the token count as fired. The counter must outlive the
    // token.
    const Wizard::DspCancelToken fired { &generation, 0 };
    struct Case
    {
        const char* name;
        int h, g, f, e, frames;
        Wizard::DspCancelToken token;
        bool accepted;
    };
    const Case cases[] = {
        { "signal too short for the frames", 64, 16, 1, 32, 60, {}, false },
        { "window not a power of two", 48, 16, 1, 20, 10, {}, false },
        { "last bin above half the window", 64, 16, 1, 33, 10, {}, false },
        { "no hop", 64, 0, 1, 32, 10, {}, false },
        { "fired token", 64, 16, 1, 32, 10, fired, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Three sevens are neither the size nor the content expected, so the call has to resize
        // the grid and also overwrite what was in it.
        std::vector<float> grid (3, 7.0f);
        // A fired token still returns true: the return value tells whether the arguments were
        // acceptable, not whether the grid was computed. A caller has to look at its token to tell
        // a cancelled grid from a silent signal.
        EXPECT_EQ (Wizard::bandPowerSpectrogram (x, c.h, c.g, c.f, c.e, c.frames, grid, c.token), c.accepted);
        EXPECT_EQ (grid.size(), static_cast<std::size_t> (c.frames * (c.e - c.f + 1)));
        EXPECT_TRUE (std::all_of (grid.begin(), grid.end(), [] (float v) { return v == 0.0f; }));
    }
}

TEST (BinNoiseFloor, TwoPassesOverUnmaskedAndUnlimitedCells)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    // 8 frames x 3 bins; bin 0 ramps 1 .. 7 with one outlier, bin 1 has only 3 unmasked
    // cells, bin 2 is constant.
    const int frames = 8, bins = 3;
    std::vector<float> grid;
    std::vector<std::uint8_t> mask;
    for (int t = 0; t < frames; ++t)
    {
        grid.insert (grid.end(), { t < 7 ? t + 1.0f : 100.0f, 5.0f, 2.0f });
        // A nonzero mask entry takes the cell out. Bin 1 keeps frames 0 to 2, and three cells are
        // too few for a floor, hence the infinities expected below.
        mask.insert (mask.end(), { 0, static_cast<std::uint8_t> (t < 3 ? 0 : 1), 0 });
    }
    std::vector<float> limits (grid.size(), 0.0f);
    for (int t = 0; t < 4; ++t)
        limits[static_cast<std::size_t> (t * bins)] = 2.0f; // excludes bin 0's frames 0 .. 3
    // A cell is dropped where its entry in limits exceeds its bin's value here: 2.0 is above 1.0,
    // while the 0.0 of the other cells is not.
    const std::vector<float> limitPerBin { 1.0f, 1.0f, 1.0f };

    struct Case
    {
        const char* name;
        bool limited;
        std::vector<double> median, fence;
    };
    // The second fence follows from the second quartiles: 5.5 + 4 * (5.5 - 2.5) = 17.5. Bin 2 has
    // no spread, so its fence is 2 + 4 * 0 = 2, equal to its own cells, and its median must still
    // come out as 2.
    const Case cases[] = {
        // Bin 0: first fence 6.25 + 4 * 3.5 = 20.25 drops the outlier; over 1 .. 7 the
        // quartiles are 2.5, 4, 5.5.
        { "mask only", false, { 4.0, inf, 2.0 }, { 17.5, inf, 2.0 } },
        // Bin 0 keeps 5, 6, 7, 100: quartiles 5.75, 6.5, 30.25, fence 128.25 keeps all.
        { "limit grid", true, { 6.5, inf, 2.0 }, { 128.25, inf, 2.0 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<double> median, fence;
        Wizard::binNoiseFloor (frames, bins, {}, mask, grid, median, fence, c.limited ? &limits : nullptr,
                               c.limited ? &limitPerBin : nullptr);
        // Exact comparison works because the quartiles and fences here are sums of small binary
        // fractions, and because infinity equals itself, which NaN would not.
        EXPECT_EQ (median, c.median);
        EXPECT_EQ (fence, c.fence);
    }
}

TEST (BinNoiseFloor, AFiredTokenLeavesTheOutputsAsTheyWere)
{
    std::atomic<int> generation { 1 };
    const std::vector<float> grid (20, 1.0f);
    const std::vector<std::uint8_t> mask (20, 0);
    // The two fills differ from each other and from anything a grid of ones could give, so a write
    // to either output shows. Unlike the spectrogram, which zeroes its grid when cancelled, this
    // function must not touch its outputs.
    std::vector<double> median (2, -1.0), fence (2, -2.0);
    Wizard::binNoiseFloor (10, 2, { &generation, 0 }, mask, grid, median, fence);
    EXPECT_EQ (median, (std::vector<double> { -1.0, -1.0 }));
    EXPECT_EQ (fence, (std::vector<double> { -2.0, -2.0 }));
}

} // namespace
