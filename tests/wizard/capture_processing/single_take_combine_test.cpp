// The single-take path's own pieces: the judge's PASS and FAIL log lines, the rules that
// decide whether a channel's three failed sweeps are combined (the alignment search width,
// the spread of the judge's locks, the least noisy take) and the combine itself on takes
// that arrive at fractional offsets, one of them with a click.

#include "../dsp/dsp_fixture_files.h"

#include "wizard/capture_processing/single_take_capture.h"
#include "wizard/capture_processing/single_take_combine.h"
#include "wizard/dsp/fractional_delay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace
{
using namespace RezovErizo;
namespace Fixtures = Testing::DspFixtures;

// Both lines are compared whole, so field order and spacing count. The sweep number is printed as
// passed, counting from 1, and an empty reason on a passing verdict is printed as why=pass.
TEST (SingleTakeLines, PassAndFailLinesCarryTheVerdict)
{
    Wizard::SweepNoiseResult judged;
    judged.supported = judged.computed = judged.locked = true;
    judged.why = "";
    Wizard::SweepNoiseResult unsupported;
    unsupported.why = "unsupported";
    EXPECT_EQ (Wizard::sweepNoisePassLine (0, 1, judged), "sweep-noise ch 0 sweep 1/3 PASS (supported=1 computed=1 locked=1 why=pass)");
    EXPECT_EQ (Wizard::sweepNoisePassLine (5, 2, unsupported),
               "sweep-noise ch 5 sweep 2/3 PASS (supported=0 computed=0 locked=0 why=unsupported)");

    Wizard::SweepNoiseResult failed = judged;
    failed.failed = true;
    failed.why = "head_x1";
    failed.lag = -12;
    failed.cmax = { 1, 2, 3, 4, 5, 6, 7, 148, 9 };
    // Each fraction is printed to four decimals, so 0.012345 becomes 0.0123.
    failed.ffrac = { 0.5, 0.012345, 0.0 };
    EXPECT_EQ (Wizard::sweepNoiseFailLine (3, 2, failed),
               "sweep-noise ch 3 sweep 2/3 FAIL why=head_x1 lag=-12 cmax=[1,2,3,4,5,6,7,148,9] ffrac=[0.5000,0.0123,0.0000]");
}

TEST (CapCombineRules, SearchWidthLockSpreadAndLeastNoisyTake)
{
    // The width is a twentieth of the rate, or 50 ms: 48000 / 20 = 2400. At 1000 Hz that would be
    // 50, so the last row shows the lower bound of 64.
    const struct
    {
        int rate, maxLag;
    } widths[] = { { 44100, 2205 }, { 48000, 2400 }, { 88200, 4410 }, { 96000, 4800 }, { 1000, 64 } };
    for (const auto& w : widths)
        EXPECT_EQ (Wizard::capCombineMaxLag (w.rate), w.maxLag) << w.rate;

    // The span is the largest lock minus the smallest, whatever their order: 1260 - 1180 = 60. One
    // lock or none gives 0. The last row's 4294967294 does not fit an int, so the subtraction has
    // to be done in 64 bits.
    const struct
    {
        std::vector<int> lags;
        std::int64_t span;
    } spans[] = { { { 1200, 1180, 1260 }, 60 }, { { 1200, 1200, 3700 }, 2500 }, { { 7 }, 0 }, { {}, 0 },
                  { { -2147483647, 2147483647 }, 4294967294LL } };
    for (const auto& s : spans)
        EXPECT_EQ (Wizard::lockSpan (s.lags), s.span);

    // The lowest score wins and a tie goes to the earlier take. The count limits the scores looked
    // at: with 2, the 1.1 in third place is ignored. A count beyond the end of the list is
    // accepted, and an empty list gives 0.
    const struct
    {
        std::vector<double> scores;
        int takes, best;
    } choices[] = { { { 1.5, 1.2, 1.2 }, 3, 1 }, { { 1.5, 1.2, 1.1 }, 2, 1 }, { { 0.9, 1.2 }, 3, 0 },
                    { { 2.0, 1.0 }, 1, 0 }, { {}, 3, 0 } };
    for (const auto& c : choices)
        EXPECT_EQ (Wizard::leastNoisyTake (c.scores, c.takes), c.best);

    // The shortest take sets the common length; a null take, or no take at all, makes it 0.
    auto take = [] (int samples) { return std::make_shared<const juce::AudioBuffer<float>> (1, samples); };
    EXPECT_EQ (Wizard::commonTakeLength ({}), 0);
    EXPECT_EQ (Wizard::commonTakeLength ({ take (100), take (80), take (120) }), 80);
    EXPECT_EQ (Wizard::commonTakeLength ({ take (100), nullptr }), 0);
}

class CapCombine : public ::testing::Test
{
protected:
    static constexpr int length = 24000;
    static constexpr int clickAt = 12000;

    void SetUp() override
    {
        // Band-limited noise: the correlation peak is wide enough to refine to a fraction.
        const auto white = Fixtures::splitmixUniform (7, length + 4);
        clean.resize (length);
        for (int i = 0; i < length; ++i)
            clean[(std::size_t) i] = 0.25 * (white[(std::size_t) i] + white[(std::size_t) i + 1] + white[(std::size_t) i + 2]
                                             + white[(std::size_t) i + 3]);
        takes = { buffer (clean, 0.0, false), buffer (clean, 3.25, false), buffer (clean, -1.5, true) };
    }

    /** The clean signal arriving `delay` samples later, with a click when asked. */
    static Wizard::SharedTake buffer (const std::vector<double>& signal, double delay, bool click)
    {
        std::vector<double> moved;
        // The sign is flipped because the function's shift runs the other way from `delay`, which
        // is positive for a later arrival.
        Wizard::fractionalDelayFft (moved, signal.data(), length, -delay);
        auto take = std::make_shared<juce::AudioBuffer<float>> (1, length);
        for (int i = 0; i < length; ++i)
            take->setSample (0, i, (float) moved[(std::size_t) i]);
        if (click)
            take->setSample (0, clickAt, 8.0f);
        return take;
    }

    std::vector<double> clean;
    std::vector<Wizard::SharedTake> takes;
};

TEST_F (CapCombine, AlignsEachTakeOnTheFirstAndRejectsAClickInOne)
{
    Wizard::LegacyCombineOut out;
    Wizard::combineCapTakes (takes, length, 48000, false, Wizard::capCombineMaxLag (48000), out, {});
    ASSERT_EQ (out.samples.size(), (std::size_t) length);
    ASSERT_EQ (out.lagToAnchor.size(), 3u);
    // The first take is the anchor, so its lag is exactly 0. The tolerance of 0.2 below is tighter
    // than the 0.25 between 3.25 and the nearest whole sample, so alignment to whole samples would
    // not pass.
    EXPECT_EQ (out.lagToAnchor[0], 0.0);
    EXPECT_NEAR (out.lagToAnchor[1], 3.25, 0.2);
    EXPECT_NEAR (out.lagToAnchor[2], -1.5, 0.2);

    // Away from the ends the combined take is the first one.
    double dot = 0.0, a2 = 0.0, b2 = 0.0;
    for (int i = 2000; i < length - 2000; ++i)
    {
        dot += out.samples[(std::size_t) i] * clean[(std::size_t) i];
        a2 += (double) out.samples[(std::size_t) i] * out.samples[(std::size_t) i];
        b2 += clean[(std::size_t) i] * clean[(std::size_t) i];
    }
    EXPECT_GT (dot / std::sqrt (a2 * b2), 0.98);
    double worst = 0.0;
    // A plain mean of the three takes would leave about 8 / 3 = 2.7 of the click, far over the
    // bound of 0.3. The window still holds the click after its take has been moved by 1.5 samples.
    for (int i = clickAt - 200; i < clickAt + 200; ++i)
        worst = std::max (worst, std::abs (out.samples[(std::size_t) i] - clean[(std::size_t) i]));
    EXPECT_LT (worst, 0.3) << "the click is in the combined take";
}

TEST_F (CapCombine, ACancelledCombineLeavesNoSamples)
{
    std::atomic<int> generation { 2 };
    // The token carries 1 while the counter already stands at 2, so it has fired before the
    // combine begins.
    const Wizard::DspCancelToken moved { &generation, 1 };
    Wizard::LegacyCombineOut out;
    Wizard::combineCapTakes (takes, length, 48000, true, 2400, out, moved);
    EXPECT_TRUE (out.samples.empty());
}
} // namespace
