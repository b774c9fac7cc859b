// Take lanes, the short-time transform pair, the complex geometric median and the
// median combination of takes, against closed forms and SciPy minima.

#include "dsp_fixture_files.h"

#include "wizard/dsp/take_lanes.h"
#include "wizard/dsp/take_median.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <fstream>
#include <sstream>
#include <vector>

namespace
{
using namespace RezovErizo;
using Complex = std::complex<double>;
namespace Fixtures = Testing::DspFixtures;

// Rate passed to the take combination tests. At 48 kHz the median frame is 512 samples and the hop
// 256, the numbers on which the frame counts further down rest.
constexpr int kRate = 48000;

TEST (TakeLanes, ALaneHoldsVectorsOfOneKeyAndLength)
{
    // One set goes through the whole test, so each step starts from the state the previous one
    // left behind.
    Wizard::TakeLaneSet set;
    const std::vector<double> a { 1.0, 2.0 }, b { 3.0, 4.0 }, longer { 1.0, 2.0, 3.0 };

    // One append and the size lane 0 must have after it. Lane 0 is the one measured even for a
    // step that names another lane, so a stray write into it would show.
    struct Step
    {
        int lane, keyA, keyB, keyC;
        const std::vector<double>* values;
        std::size_t laneSize; // after the step
    };
    const std::vector<double> empty;
    // The size grows only while all three keys and the vector length match what the lane holds; a
    // mismatch drops the old vectors and leaves just the new one. The step with keyB 24000
    // therefore goes from 1 back to 1, and its repetition reaches 2.
    const Step steps[] = {
        { 0, 48000, 48000, 2048, &a, 1 },
        { 0, 48000, 48000, 2048, &b, 2 },
        { 0, 48000, 48000, 2048, &empty, 2 },  // ignored
        { 3, 48000, 48000, 2048, &a, 2 },      // no such lane
        { 0, 48000, 48000, 2048, &longer, 1 }, // another length starts afresh
        { 0, 48000, 24000, 2048, &longer, 1 }, // another key too
        { 0, 48000, 24000, 2048, &longer, 2 },
    };
    for (const auto& s : steps)
    {
        Wizard::appendTakeToLane (set, s.lane, s.keyA, s.keyB, s.keyC, *s.values);
        EXPECT_EQ (set.lanes[0].size(), s.laneSize);
    }
    EXPECT_EQ (set.keyB[0], 24000);
    EXPECT_EQ (set.lengths[0], 3);
    EXPECT_EQ (set.lanes[0].back(), longer);
    EXPECT_TRUE (set.lanes[1].empty());

    // Lane 2 gets non-zero keys and a vector first, so that clearing is tested on more than lane
    // 0, the only lane filled so far.
    Wizard::appendTakeToLane (set, 2, 1, 2, 3, a);
    Wizard::clearTakeLanes (set);
    for (int lane = 0; lane < Wizard::TakeLaneSet::laneCount; ++lane)
    {
        EXPECT_TRUE (set.lanes[static_cast<std::size_t> (lane)].empty());
        // The bitwise OR of the four numbers is 0 only if each of them is 0, so one comparison
        // covers the three keys and the length.
        EXPECT_EQ (set.keyA[static_cast<std::size_t> (lane)] | set.keyB[static_cast<std::size_t> (lane)]
                       | set.keyC[static_cast<std::size_t> (lane)] | set.lengths[static_cast<std::size_t> (lane)],
                   0);
    }
}

TEST (MedianFrameLength, IsAbout10msAtEveryRate)
{
    // The lengths are powers of two, so the duration varies around the nominal one: 512 samples
    // last 11.6 ms at 44.1 kHz and 10.7 ms at 48 kHz. Doubling the rate doubles the length and
    // keeps the duration.
    const std::pair<int, int> cases[] = { { 44100, 512 }, { 48000, 512 }, { 88200, 1024 }, { 96000, 1024 }, { 176400, 2048 }, { 192000, 2048 } };
    for (const auto& [rate, length] : cases)
        EXPECT_EQ (Wizard::medianFrameLength (rate), length) << rate;
}

// The quantity a geometric median minimises: the sum of plain, not squared, distances from y to
// the points. It lets a result be judged by how good it is, without knowing where the minimum
// lies.
double distanceSum (const std::vector<Complex>& points, Complex y)
{
    double sum = 0.0;
    for (const auto& p : points)
        sum += std::abs (p - y);
    return sum;
}

TEST (ComplexGeometricMedian, ClosedForms)
{
    // By symmetry the Fermat point of 0, 1 and i lies on the diagonal t + ti. Minimising sqrt(2) t
    // + 2 sqrt((1 - t)^2 + t^2) gives t = (3 - sqrt(3)) / 6, about 0.2113.
    const double fermat = (3.0 - std::sqrt (3.0)) / 6.0;
    // The tolerance is multiplied by the magnitude of the expected value, so a tolerance of 0, or
    // an expected value of 0, demands an exact result.
    struct Case
    {
        const char* name;
        std::vector<Complex> points;
        bool magnitude;
        Complex expected;
        double relativeTolerance;
    };
    // With the magnitude flag set, the phase comes from the median and the length from the
    // magnitudes: for 1 and 3i the mean 0.5 + 1.5i gives the angle, and (1 + 3) / 2 = 2 the
    // length. The coincident case puts the minimum on the data points themselves, since three of
    // the four points sit at 1 and outweigh the one at 5.
    const Case cases[] = {
        { "none", {}, false, 0.0, 0.0 },
        { "one", { { 2.0, -1.0 } }, false, { 2.0, -1.0 }, 0.0 },
        { "two: the mean", { { 1.0, 0.0 }, { 0.0, 1.0 } }, false, { 0.5, 0.5 }, 0.0 },
        { "two at the mean magnitude", { { 1.0, 0.0 }, { 0.0, 3.0 } }, true, std::polar (2.0, std::arg (Complex (0.5, 1.5))), 1e-15 },
        { "Fermat point of 0, 1, i", { 0.0, 1.0, { 0.0, 1.0 } }, false, { fermat, fermat }, 5e-4 },
        { "coincident points", { 1.0, 1.0, 1.0, 5.0 }, false, 1.0, 1e-12 },
        { "opposite pair about a point", { { -1.0, 0.0 }, 0.0, { 1.0, 0.0 } }, true, 0.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto y = Wizard::complexGeometricMedian (c.points.data(), static_cast<int> (c.points.size()), c.magnitude);
        EXPECT_LE (std::abs (y - c.expected), c.relativeTolerance * std::abs (c.expected));
    }
}

TEST (ComplexGeometricMedian, ReachesSciPysMinimumOnRandomSets)
{
    std::ifstream in (Fixtures::path ("geometric_median_sets.txt"));
    ASSERT_TRUE (in);
    std::string line;
    int sets = 0;
    while (std::getline (in, line))
    {
        // Each line holds the number of points, then that many pairs of real and imaginary part,
        // then the smallest distance sum found for the set. The count must be read first because
        // it sizes the vector.
        std::istringstream fields (line);
        int count = 0;
        fields >> count;
        std::vector<Complex> points (static_cast<std::size_t> (count));
        for (auto& p : points)
        {
            double re = 0.0, im = 0.0;
            fields >> re >> im;
            p = { re, im };
        }
        double best = 0.0;
        fields >> best;
        SCOPED_TRACE (line);
        const auto y = Wizard::complexGeometricMedian (points.data(), count, false);
        // Sums are compared instead of positions because the sum is flat around its minimum, where
        // a small shift of the point hardly changes it. The check is one-sided: a sum below the
        // reference passes too, and one up to 0.1 % above it is accepted.
        EXPECT_LE (distanceSum (points, y), best * (1.0 + 1e-3));
        ++sets;
    }
    // Without this count an empty or truncated fixture file would pass, as the loop would simply
    // check fewer sets.
    EXPECT_EQ (sets, 40);
}

// A repeatable test signal: two sines of 0.01 and 0.37 radians per sample, about 76 Hz and 2.8 kHz
// at 48 kHz, plus a little noise that depends on the seed alone. The noise puts some energy into
// the bins between the sines.
std::vector<double> multiSine (int count, unsigned seed)
{
    const auto noise = Fixtures::splitmixUniform (seed, static_cast<std::size_t> (count));
    std::vector<double> x (static_cast<std::size_t> (count));
    for (int i = 0; i < count; ++i)
        x[static_cast<std::size_t> (i)] = 0.3 * std::sin (0.01 * i) + 0.2 * std::sin (0.37 * i + 1.0) + 0.1 * noise[static_cast<std::size_t> (i)];
    return x;
}

TEST (CombineTakesByMedian, IdenticalTakesGiveTheTakeBetweenTheEnds)
{
    const int count = 20000;
    const auto take = multiSine (count, 1);
    // With three equal takes the median in each bin is the take's own value, so any difference in
    // the output comes from the transform and its inverse.
    const std::vector<std::vector<double>> takes (3, take);
    for (const bool complexOnly : { true, false })
    {
        SCOPED_TRACE (complexOnly);
        std::vector<double> out;
        bool completed = false;
        Wizard::combineTakesByMedian (out, takes, kRate, complexOnly, {}, &completed);
        EXPECT_TRUE (completed);
        ASSERT_EQ (out.size(), take.size());

        // Frames of 512 every 256: 77 of them cover 19968 samples; two windows overlap
        // from the first half frame to the last frame's second half.
        const std::size_t frames = (count - 512) / 256 + 1;
        // Here the overlap ends at 77 * 256 = 19712 and the coverage at 19968, so the last 32 of
        // the 20000 samples lie in no frame and must come out as exact zeros.
        const std::size_t overlapEnd = frames * 256, coveredEnd = overlapEnd + 256;
        double worst = 0.0;
        for (std::size_t i = 256; i < overlapEnd; ++i)
            worst = std::max (worst, std::abs (out[i] - take[i]));
        EXPECT_LE (worst, 1e-12);
        for (std::size_t i = coveredEnd; i < out.size(); ++i)
            ASSERT_EQ (out[i], 0.0) << i;
        // Where one window covers a sample it is attenuated, never amplified.
        for (std::size_t i = 1; i < coveredEnd; ++i)
            if (i < 256 || i >= overlapEnd)
                ASSERT_LE (std::abs (out[i]), std::abs (take[i]) + 1e-12) << i;
    }
}

TEST (CombineTakesByMedian, AClickInOneOfFiveTakesLeavesNoTrace)
{
    const int count = 20000;
    const auto clean = multiSine (count, 2);
    std::vector<std::vector<double>> takes;
    for (unsigned t = 0; t < 5; ++t)
    {
        auto take = clean;
        // Each take gets its own seed, so the five differ slightly, as repeated recordings do, and
        // the median has real values to choose between.
        const auto noise = Fixtures::splitmixUniform (100 + t, take.size());
        for (std::size_t i = 0; i < take.size(); ++i)
            take[i] += 1e-3 * noise[i];
        takes.push_back (take);
    }
    // Eight samples of alternating +5 and -5 form a broadband click. A plain mean of the five
    // takes would keep a fifth of it, an error near 1.0, a hundred times the bound below.
    for (int i = 0; i < 8; ++i)
        takes[3][static_cast<std::size_t> (10000 + i)] += (i % 2 == 0 ? 5.0 : -5.0);

    std::vector<double> out;
    bool completed = false;
    Wizard::combineTakesByMedian (out, takes, kRate, false, {}, &completed);
    ASSERT_TRUE (completed);
    double worst = 0.0;
    // The range is wider than the 512-sample frames that touch samples 10000 to 10007, so smearing
    // by the transform would be caught as well.
    for (std::size_t i = 9000; i < 11000; ++i)
        worst = std::max (worst, std::abs (out[i] - clean[i]));
    EXPECT_LE (worst, 0.01);
}

TEST (CombineTakesByMedian, ShortTakesAreCombinedSampleBySample)
{
    // 512 + 2 * 256 - 1 samples make only two frames at 48 kHz.
    const std::vector<double> a (1023, 1.0), b (1023, 4.0), c (1023, 2.0), shorter (600, 9.0);
    // The first and last output samples are enough here because every take is constant: the result
    // can change only where the shorter take ends, at sample 600.
    struct Case
    {
        const char* name;
        std::vector<std::vector<double>> takes;
        double first, last;
    };
    // In the second case sample 0 sees 1, 2, 4 and 9, whose middle two average to 3. Sample 1022
    // sees just 1, 2 and 4, whose middle is 2.
    const Case cases[] = {
        { "odd count: the middle", { a, b, c }, 2.0, 2.0 },
        { "even count: the mean of the middle two", { a, b, c, shorter }, 3.0, 2.0 },
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        std::vector<double> out;
        // Starts as true so that the call has to write false itself. The output is still filled on
        // this path, which means that false alone doesn't tell a caller that there is no result.
        bool completed = true;
        Wizard::combineTakesByMedian (out, test.takes, kRate, false, {}, &completed);
        EXPECT_FALSE (completed);
        ASSERT_EQ (out.size(), 1023u);
        EXPECT_EQ (out.front(), test.first);
        EXPECT_EQ (out.back(), test.last); // past the shorter take, only the others count
    }
}

TEST (CombineTakesByMedian, CancelledAndSingleTakes)
{
    const auto take = multiSine (5000, 3);
    std::atomic<int> generation { 2 };
    // The token remembers generation 1 while the counter already stands at 2, and this mismatch is
    // what marks the work as cancelled.
    const Wizard::DspCancelToken fired { &generation, 1 };

    // A non-empty start value shows that a cancelled call clears the output rather than leaving
    // the old samples in place.
    std::vector<double> out { 1.0 };
    bool completed = true;
    Wizard::combineTakesByMedian (out, { take, take, take }, kRate, false, fired, &completed);
    EXPECT_TRUE (out.empty());
    EXPECT_FALSE (completed);

    // A single take needs no median and is handed through even with the fired token, yet it isn't
    // reported as completed.
    Wizard::combineTakesByMedian (out, { take }, kRate, false, fired, &completed);
    EXPECT_EQ (out, take);
    EXPECT_FALSE (completed);

    std::vector<Complex> bins (4);
    const std::vector<Complex> values { 1.0, 2.0, 3.0, 4.0 };
    const std::vector<const Complex*> views { values.data(), values.data() };
    EXPECT_FALSE (Wizard::medianSpectrumAcrossTakes (views, nullptr, 4, false, fired, bins.data()));
}

TEST (MedianSpectrumAcrossTakes, MasksChooseWhichTakesCount)
{
    const std::vector<Complex> t0 { 1.0, 1.0, 1.0, 1.0 }, t1 { 3.0, 3.0, 3.0, { 0.0, 3.0 } }, t2 { 8.0, 8.0, 8.0, 8.0 };
    const std::vector<std::uint8_t> m1 { 1, 0, 0, 1 }, m2 { 0, 1, 0, 0 };
    const std::vector<const Complex*> views { t0.data(), t1.data(), t2.data() };
    // A null entry lets its take count in every bin. The others admit their take only where the
    // mask is non-zero, so bin 3 combines 1 and 3i into 0.5 + 1.5i.
    const std::vector<const std::uint8_t*> masks { nullptr, m1.data(), m2.data() };
    std::vector<Complex> out (4);
    ASSERT_TRUE (Wizard::medianSpectrumAcrossTakes (views, &masks, 4, false, {}, out.data()));
    EXPECT_EQ (out[0], Complex (2.0, 0.0)); // takes 0 and 1: the mean
    EXPECT_EQ (out[1], Complex (4.5, 0.0)); // takes 0 and 2
    EXPECT_EQ (out[2], Complex (1.0, 0.0)); // take 0 alone
    EXPECT_EQ (out[3], Complex (0.5, 1.5));

    // The same mask for all takes leaves bin 0 with no candidate. The output buffer still holds 2
    // there from the previous call, so the zero has to be written.
    const std::vector<const std::uint8_t*> none { m2.data(), m2.data(), m2.data() };
    ASSERT_TRUE (Wizard::medianSpectrumAcrossTakes (views, &none, 4, false, {}, out.data()));
    EXPECT_EQ (out[0], Complex (0.0, 0.0)); // no take may be used
}

TEST (ShortTimeSpectra, OverlapAddInvertsTheFramesAndNeverAmplifiesTheEnds)
{
    // These numbers give (3000 - 512) / 256 + 1 = 10 frames, which cover 9 * 256 + 512 = 2816
    // samples and leave 184 at the end that no frame reaches.
    const int count = 3000, n = 512, hop = 256;
    const auto x = multiSine (count, 4);
    const auto window = Wizard::periodicHann (n);
    Wizard::ComplexBuffer spectra;
    int frames = 0;
    Wizard::stftFrames (spectra, x.data(), count, n, hop, window, frames);
    EXPECT_EQ (frames, (count - n) / hop + 1);
    // A real frame of n samples has n / 2 + 1 distinct bins, 257 here, and the frames lie one
    // after another in a single buffer.
    ASSERT_EQ (spectra.size(), static_cast<std::size_t> (frames) * (n / 2 + 1));

    std::vector<double> y;
    Wizard::overlapAddInverse (y, spectra, frames, n, hop, window, count);
    ASSERT_EQ (y.size(), x.size());
    const int covered = (frames - 1) * hop + n;
    for (int i = 0; i < count; ++i)
    {
        if (i >= hop && i < covered - hop)
            ASSERT_NEAR (y[static_cast<std::size_t> (i)], x[static_cast<std::size_t> (i)], 1e-12) << i;
        else if (i >= covered)
            ASSERT_EQ (y[static_cast<std::size_t> (i)], 0.0) << i;
        else
            ASSERT_LE (std::abs (y[static_cast<std::size_t> (i)]), std::abs (x[static_cast<std::size_t> (i)]) + 1e-12) << i;
    }

    // One sample less than a frame gives no frame. The count starts at -1 and the buffer still
    // holds the earlier spectra, so both must be reset by the call.
    int none = -1;
    Wizard::stftFrames (spectra, x.data(), n - 1, n, hop, window, none);
    EXPECT_EQ (none, 0);
    EXPECT_TRUE (spectra.empty());
}

} // namespace
