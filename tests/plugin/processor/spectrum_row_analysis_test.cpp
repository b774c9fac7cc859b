// The live spectrum's bins and the analysis of one channel's row, without the worker: the
// bin layout at the host rates, and the level bytes of tones at several levels, of
// silence and of values a broken host may send.

#include "plugin/processor/spectrum_row_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace
{
using RezovErizo::SpectrumBinLayout;
using RezovErizo::SpectrumRowAnalysis;

struct LayoutCase
{
    double rate;
    int fftSize;
    double binWidth;
    int bins;
    double firstOctaveCentre; // the first bin after the linear ones
    int lastEnd;
    double lastCentre;
};

TEST (SpectrumBinLayout, HostRatesGiveTheirFftSizeAndBins)
{
    const LayoutCase cases[] = {
        { 44100.0, 16384, 2.691650390625, 225, 94.198, 8193, 21923.80 },
        { 48000.0, 16384, 2.9296875, 225, 102.529, 8193, 23862.64 },
        { 88200.0, 32768, 2.691650390625, 249, 94.198, 16385, 43848.29 },
        { 96000.0, 32768, 2.9296875, 249, 102.529, 16385, 47726.02 },
        { 192000.0, 32768, 5.859375, 249, 205.057, 16385, 95452.05 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        const auto layout = SpectrumBinLayout::forRate (c.rate);
        EXPECT_EQ (layout.fftSize, c.fftSize);
        EXPECT_EQ (layout.binWidth, c.binWidth);
        ASSERT_EQ ((int) layout.bins.size(), c.bins);

        for (int k = 0; k < SpectrumBinLayout::kLinearBins; ++k)
        {
            EXPECT_EQ (layout.bins[(size_t) k].first, k);
            EXPECT_EQ (layout.bins[(size_t) k].end, k + 1);
            EXPECT_FLOAT_EQ (layout.bins[(size_t) k].centre, (float) (k * c.binWidth));
        }
        EXPECT_NEAR (layout.bins[SpectrumBinLayout::kLinearBins].centre, c.firstOctaveCentre, 0.001);
        EXPECT_EQ (layout.bins.back().end, c.lastEnd) << "the last bin ends past the Nyquist index";
        EXPECT_NEAR (layout.bins.back().centre, c.lastCentre, 0.01);

        // Every FFT index belongs to exactly one bin, and the centres rise.
        for (size_t b = 1; b < layout.bins.size(); ++b)
        {
            EXPECT_EQ (layout.bins[b].first, layout.bins[b - 1].end) << b;
            EXPECT_GT (layout.bins[b].end, layout.bins[b].first) << b;
            EXPECT_GT (layout.bins[b].centre, layout.bins[b - 1].centre) << b;
        }
    }
}

TEST (SpectrumBinLayout, NoRateGivesNoBins)
{
    for (const double rate : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN() })
    {
        const auto layout = SpectrumBinLayout::forRate (rate);
        EXPECT_EQ (layout.fftSize, 0) << rate;
        EXPECT_TRUE (layout.bins.empty()) << rate;
    }
}

/** The bin that holds an FFT index. */
int binOf (const SpectrumBinLayout& layout, int index)
{
    for (size_t b = 0; b < layout.bins.size(); ++b)
        if (index >= layout.bins[b].first && index < layout.bins[b].end)
            return (int) b;
    return -1;
}

/** A cosine on an FFT index; on index 0 a constant. */
std::vector<float> toneOnIndex (int n, int index, float amplitude)
{
    std::vector<float> samples ((size_t) n);
    for (int i = 0; i < n; ++i)
        samples[(size_t) i] = amplitude * (float) std::cos (2.0 * M_PI * index * i / n);
    return samples;
}

struct ToneCase
{
    double rate;
    int index;       // FFT index of the tone
    float amplitude; // 1 = full scale
    bool transformed;
    int byte;        // of the tone's bin
};

TEST (SpectrumRowAnalysis, AToneOnAnFftIndexGivesItsLevelInItsBin)
{
    const ToneCase cases[] = {
        { 48000.0, 1000, 1.0f, true, 180 },       // 0 dB
        { 48000.0, 20, 1.0f, true, 180 },         // a linear bin
        { 96000.0, 1000, 1.0f, true, 180 },
        { 48000.0, 1000, 0.1f, true, 140 },       // -20 dB
        { 48000.0, 1000, 0.001f, true, 60 },      // -60 dB
        { 48000.0, 1000, 4.0f, true, 180 },       // above full scale: the top byte
        { 48000.0, 1000, 1.5e-5f, false, 0 },     // below about -96 dBFS: silence
        { 48000.0, 1000, 0.0f, false, 0 },        // digital silence
        { 48000.0, 0, 0.5f, true, 168 },          // a constant of half scale: -6 dB
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, index " << c.index << ", amplitude " << c.amplitude);
        SpectrumRowAnalysis rows;
        ASSERT_TRUE (rows.configure (c.rate));
        const auto samples = toneOnIndex (rows.fftSize(), c.index, c.amplitude);
        std::vector<std::uint8_t> row ((size_t) rows.binCount(), 0xff);

        EXPECT_EQ (rows.analyseRow (samples.data(), row.data()), c.transformed);
        const int bin = binOf (rows.binLayout(), c.index);
        EXPECT_EQ (row[(size_t) bin], c.byte);
        if (! c.transformed)
        {
            EXPECT_EQ (std::count (row.begin(), row.end(), 0), (long) row.size()) << "a silent row is all zeros";
            continue;
        }
        // A tone on an index leaks through the Hann window into its two neighbours only.
        EXPECT_LE (row[(size_t) binOf (rows.binLayout(), c.index / 2 + 200)], std::max (0, c.byte - 60));
    }
}

TEST (SpectrumRowAnalysis, LevelBytesStayInTheirScale)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct
    {
        double power;
        int byte;
    } cases[] = {
        { 1.0, 180 }, { 100.0, 180 }, { infinity, 180 }, { 0.01, 140 }, { 1.0e-9, 0 },
        { 1.0e-12, 0 }, { 0.0, 0 }, { -1.0, 0 }, { nan, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (SpectrumRowAnalysis::levelByte (c.power), c.byte) << c.power;
}

TEST (SpectrumRowAnalysis, ReconfiguringForAnotherRateFollowsItsLayout)
{
    SpectrumRowAnalysis rows;
    EXPECT_FALSE (rows.configure (0.0));
    EXPECT_EQ (rows.fftSize(), 0);
    std::vector<float> none (16, 1.0f);
    std::uint8_t unused = 0;
    EXPECT_FALSE (rows.analyseRow (none.data(), &unused)) << "nothing to analyse with yet";

    for (const double rate : { 96000.0, 48000.0 })
    {
        ASSERT_TRUE (rows.configure (rate));
        const auto samples = toneOnIndex (rows.fftSize(), 3000, 1.0f);
        std::vector<std::uint8_t> row ((size_t) rows.binCount());
        ASSERT_TRUE (rows.analyseRow (samples.data(), row.data()));
        EXPECT_EQ (row[(size_t) binOf (rows.binLayout(), 3000)], 180) << rate;
    }
}
} // namespace
