#include "platform/real_fft.h"
#include "support/noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

using RezovErizo::Platform::RealFft;

namespace
{
std::vector<float> randomSignal (std::size_t n, unsigned seed)
{
    return RezovErizo::Testing::noise (n, seed);
}

TEST (RealFft, ForwardIsTheUnscaledDftInSplitForm)
{
    for (const std::size_t n : { 2, 8, 64, 256 })
    {
        RealFft fft;
        ASSERT_TRUE (fft.init (n));
        EXPECT_EQ (fft.size(), n);
        EXPECT_EQ (fft.complexSize(), n / 2 + 1);
        const auto x = randomSignal (n, 3);
        std::vector<float> re (n / 2 + 1), im (n / 2 + 1);
        fft.forward (x.data(), re.data(), im.data());
        for (std::size_t k = 0; k <= n / 2; ++k)
        {
            std::complex<double> expected = 0.0;
            for (std::size_t t = 0; t < n; ++t)
                expected += double (x[t]) * std::polar (1.0, -2.0 * std::numbers::pi * double (k * t) / double (n));
            EXPECT_NEAR (re[k], expected.real(), 1e-4) << "n " << n << " bin " << k;
            EXPECT_NEAR (im[k], expected.imag(), 1e-4) << "n " << n << " bin " << k;
        }
        EXPECT_EQ (im[0], 0.0f);
        EXPECT_EQ (im[n / 2], 0.0f);
    }
}

TEST (RealFft, InverseIsScaledSoTheRoundTripGivesTheSignalBack)
{
    RealFft fft;
    ASSERT_TRUE (fft.init (1024));
    const auto x = randomSignal (1024, 5);
    std::vector<float> re (513), im (513), y (1024);
    fft.forward (x.data(), re.data(), im.data());
    const auto keptRe = re, keptIm = im;
    fft.inverse (re.data(), im.data(), y.data());
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR (y[i], x[i], 1e-5f) << i;
    EXPECT_EQ (re, keptRe) << "inverse changed its input";
    EXPECT_EQ (im, keptIm) << "inverse changed its input";
}

TEST (RealFft, UnalignedArraysGiveTheSameResultAsAlignedOnes)
{
    RealFft fft;
    ASSERT_TRUE (fft.init (128));
    const auto x = randomSignal (128, 7);
    std::vector<float> re (65), im (65);
    fft.forward (x.data(), re.data(), im.data());

    std::vector<float> shifted (128 + 1), reShifted (65 + 3), imShifted (65 + 2);
    std::copy (x.begin(), x.end(), shifted.begin() + 1);
    fft.forward (shifted.data() + 1, reShifted.data() + 3, imShifted.data() + 2);
    for (std::size_t k = 0; k < 65; ++k)
    {
        EXPECT_EQ (reShifted[k + 3], re[k]);
        EXPECT_EQ (imShifted[k + 2], im[k]);
    }

    std::vector<float> y (128 + 1);
    fft.inverse (reShifted.data() + 3, imShifted.data() + 2, y.data() + 1);
    for (std::size_t i = 0; i < 128; ++i)
        ASSERT_NEAR (y[i + 1], x[i], 1e-5f);
}

TEST (RealFft, RefusesLengthsItCannotTransform)
{
    RealFft fft;
    EXPECT_FALSE (fft.init (1));
    EXPECT_FALSE (fft.init (7));
    EXPECT_FALSE (fft.init (RealFft::kMaxSize + 2));
    EXPECT_EQ (fft.size(), 0u);
    EXPECT_TRUE (fft.init (6)) << "any even length";
    EXPECT_TRUE (fft.init (0));
    EXPECT_EQ (fft.size(), 0u);
    EXPECT_EQ (fft.complexSize(), 0u);
    float sample = 1.0f, re = 5.0f, im = 5.0f;
    fft.forward (&sample, &re, &im);
    EXPECT_EQ (re, 5.0f) << "a released transform does nothing";
}

TEST (RealFft, PlansFromManyThreadsAtOnce)
{
    // Plans are made under one process-wide lock; eight builders at once must all get
    // working transforms.
    std::vector<std::thread> threads;
    std::vector<int> failures (8, 0);
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back ([t, &failures] {
            for (int round = 0; round < 20; ++round)
            {
                const std::size_t n = std::size_t { 2 } << ((t + round) % 10);
                RealFft fft;
                if (! fft.init (n))
                {
                    ++failures[static_cast<std::size_t> (t)];
                    continue;
                }
                const auto x = randomSignal (n, static_cast<unsigned> (t * 100 + round));
                std::vector<float> re (n / 2 + 1), im (n / 2 + 1), y (n);
                fft.forward (x.data(), re.data(), im.data());
                fft.inverse (re.data(), im.data(), y.data());
                for (std::size_t i = 0; i < n; ++i)
                    if (std::abs (y[i] - x[i]) > 1e-5f)
                    {
                        ++failures[static_cast<std::size_t> (t)];
                        break;
                    }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ (failures[static_cast<std::size_t> (t)], 0) << "thread " << t;
}
} // namespace
