// The input spectrum: its layout per rate, and its bands against NumPy's recomputation
// (tests/support/make_monitor_fixtures.py) and against signals whose levels are known.

#include "support/wait_until.h"
#include "wizard/audio/monitor/spectrum_analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
using RezovErizo::Testing::waitUntil;
using RezovErizo::Wizard::SpectrumAnalyzer;

// Reads a file of raw 32-bit floats in the machine's own byte order. A missing file gives an empty
// vector, so callers compare the size before they look at values; otherwise a loop over nothing
// would pass.
std::vector<float> readFixture (const juce::String& name)
{
    juce::MemoryBlock bytes;
    if (! juce::File (REZOVERIZO_MONITOR_FIXTURE_DIR).getChildFile (name).loadFileAsData (bytes))
        return {};
    // Integer division drops an incomplete last value: 10 bytes give 2 floats.
    std::vector<float> values (bytes.getSize() / sizeof (float));
    std::memcpy (values.data(), bytes.getData(), values.size() * sizeof (float));
    return values;
}

/** Pushes the signal in device-sized blocks and waits for the pass that saw all of it. */
std::vector<float> bandsOf (SpectrumAnalyzer& analyzer, double rate, const std::vector<float>& signal)
{
    // The restart lays out the transform for this rate and has to come before the samples, which
    // are collected for that layout. It also starts the thread, hence the stop below.
    analyzer.restart (rate);
    analyzer.stopThread (1000); // the test runs the pass itself, on the whole signal
    // The last block may be shorter: 40000 samples make 78 blocks of 512 and one of 64.
    for (std::size_t at = 0; at < signal.size(); at += 512)
        analyzer.pushSamples (signal.data() + at, static_cast<int> (std::min<std::size_t> (512, signal.size() - at)));
    std::vector<float> bands;
    // These do not end the test, as a function with a result cannot use ASSERT. If a pass fails,
    // the bands come back empty and the callers' size check stops them.
    EXPECT_TRUE (analyzer.analyseLatest());
    EXPECT_TRUE (analyzer.takePublished (bands));
    return bands;
}

std::vector<float> sine (double rate, double hz, float amplitude, int samples)
{
    std::vector<float> values (static_cast<std::size_t> (samples));
    // The phase is computed in double and only the result is narrowed, so the tone stays on its
    // frequency over tens of thousands of samples.
    for (int i = 0; i < samples; ++i)
        values[static_cast<std::size_t> (i)] = amplitude * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / rate));
    return values;
}

// Checks transform size and band edges for each rate. One analyzer goes through all of them, so a
// restart must also replace the previous layout while its thread is running. A rate of 0 falls
// back to 48 kHz.
TEST (SpectrumAnalyzerTest, LayoutFollowsTheRate)
{
    struct Case
    {
        const char* name;
        double rate;
        int size;
        double analysisRate;
    };
    const Case cases[] = {
        { "44.1 kHz", 44100.0, 16384, 44100.0 },
        { "48 kHz", 48000.0, 16384, 48000.0 },
        { "96 kHz", 96000.0, 32768, 96000.0 },
        { "192 kHz", 192000.0, 32768, 192000.0 },
        { "no rate", 0.0, 16384, 48000.0 },
    };
    SpectrumAnalyzer analyzer;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        analyzer.restart (c.rate);
        EXPECT_TRUE (analyzer.isThreadRunning());
        EXPECT_EQ (analyzer.transformSize(), c.size);
        EXPECT_EQ (analyzer.analysisRate(), c.analysisRate);
        EXPECT_EQ (analyzer.topHz(), static_cast<float> (c.analysisRate / 2));

        // The width of one bin in Hz: 48000 / 16384 = 2.9296875. Multiplying a bin number by it
        // gives its frequency, so bin 8192 is 24000 Hz.
        const auto binWidth = c.analysisRate / c.size;
        const auto& starts = analyzer.bandStarts();
        const auto& ends = analyzer.bandEnds();
        EXPECT_NEAR (ends.back() * binWidth, c.analysisRate / 2, 1e-6); // the top band ends at half the rate
        for (int band = 0; band < SpectrumAnalyzer::bandCount; ++band)
        {
            // Bin 0 is the constant offset of the signal and belongs to no band.
            EXPECT_GE (starts[static_cast<std::size_t> (band)], 1);
            // Every band must span at least one bin, even at the low end where bands could be
            // narrower than a bin.
            EXPECT_GT (ends[static_cast<std::size_t> (band)], starts[static_cast<std::size_t> (band)]);
            // A real transform of c.size points yields c.size / 2 + 1 bins, 8193 for 16384, so a
            // larger end would read past them.
            EXPECT_LE (ends[static_cast<std::size_t> (band)], c.size / 2 + 1);
        }
    }
    analyzer.restart (96000.0);
    // Doubling both the rate and the size keeps the bin width of 48 kHz, and so the same
    // resolution.
    EXPECT_NEAR (analyzer.analysisRate() / analyzer.transformSize(), 2.9296875, 1e-12);
}

TEST (SpectrumAnalyzerTest, WindowIsNumpysHanning)
{
    for (const auto& [rate, size] : { std::pair { 48000.0, 16384 }, std::pair { 96000.0, 32768 } })
    {
        SCOPED_TRACE (size);
        SpectrumAnalyzer analyzer;
        analyzer.restart (rate);
        const auto expected = readFixture ("hanning_" + juce::String (size) + ".f32");
        const auto& window = analyzer.windowValues();
        // Also catches a missing fixture, which reads as an empty vector.
        ASSERT_EQ (expected.size(), window.size());
        double sum = 0.0;
        for (std::size_t i = 0; i < window.size(); ++i)
        {
            ASSERT_NEAR (window[i], expected[i], 1e-7) << "point " << i;
            sum += expected[i];
        }
        // Dividing by half the window's sum makes a full-scale sine read 1.0, that is 0 dB. For
        // 16384 points the sum is 8191.5, so the factor is about 0.000244.
        EXPECT_NEAR (analyzer.windowNormalisation(), 2.0 / sum, 1e-9);
    }
}

// Runs the whole path, from window and transform to bands, on stored signals and compares each
// band with the stored result. The tolerance is 0.01 dB.
TEST (SpectrumAnalyzerTest, BandsMatchNumpysRfft)
{
    for (const int rate : { 44100, 48000, 96000 })
    {
        SCOPED_TRACE (rate);
        const auto signal = readFixture ("signal_" + juce::String (rate) + ".f32");
        const auto expected = readFixture ("bands_" + juce::String (rate) + ".f32");
        ASSERT_FALSE (signal.empty());
        ASSERT_EQ (expected.size(), static_cast<std::size_t> (SpectrumAnalyzer::bandCount));
        SpectrumAnalyzer analyzer;
        const auto bands = bandsOf (analyzer, rate, signal);
        ASSERT_EQ (bands.size(), expected.size());
        for (std::size_t band = 0; band < bands.size(); ++band)
            EXPECT_NEAR (bands[band], expected[band], 0.01) << "band " << band;
    }
}

// The tones sit exactly on a bin (bin 1000 at 48 kHz is 2929.6875 Hz), so their level is not
// shared out between two neighbours and can be stated beforehand. An amplitude of 4 is 20 log10(4)
// = 12.04 dB and has to be cut to the upper limit of 6.
TEST (SpectrumAnalyzerTest, KnownSignalsReadTheirLevels)
{
    struct Case
    {
        const char* name;
        double rate;
        double hz;      // 0: silence
        float amplitude;
        float expectedDb; // of the loudest band
    };
    const Case cases[] = {
        { "full-scale sine on bin 1000 at 48 kHz", 48000.0, 1000.0 * 48000.0 / 16384, 1.0f, 0.0f },
        { "full-scale sine on bin 3000 at 96 kHz", 96000.0, 3000.0 * 96000.0 / 32768, 1.0f, 0.0f },
        { "a sine 12 dB over full scale is held at +6", 48000.0, 1000.0 * 48000.0 / 16384, 4.0f, 6.0f },
        { "silence", 48000.0, 0.0, 0.0f, -90.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SpectrumAnalyzer analyzer;
        // 40000 samples fill a frame at either transform size, 16384 or 32768.
        const auto bands = bandsOf (analyzer, c.rate, sine (c.rate, c.hz, c.amplitude, 40000));
        ASSERT_EQ (bands.size(), static_cast<std::size_t> (SpectrumAnalyzer::bandCount));
        // Below the floor of -90, so the first band replaces it.
        float loudest = -1000.0f;
        for (const auto level : bands)
        {
            EXPECT_LE (level, 6.0f);
            EXPECT_GE (level, -90.0f);
            loudest = std::max (loudest, level);
        }
        EXPECT_NEAR (loudest, c.expectedDb, 0.1);
        // For silence the loudest band is not enough: each band must sit exactly on the floor,
        // with no minus infinity from the logarithm of 0.
        if (c.amplitude == 0.0f)
            for (const auto level : bands)
                EXPECT_EQ (level, -90.0f);
    }
}

// A pass needs a whole frame: 16383 samples are one short of the 16384 used at 48 kHz, so nothing
// is analysed or published. A null block is ignored and does not count towards the frame.
TEST (SpectrumAnalyzerTest, NoPassBeforeAFullFrame)
{
    SpectrumAnalyzer analyzer;
    std::vector<float> bands;
    EXPECT_FALSE (analyzer.analyseLatest()); // never restarted
    analyzer.restart (48000.0);
    analyzer.stopThread (1000);
    analyzer.pushSamples (nullptr, 100);
    EXPECT_EQ (analyzer.samplesPushed(), 0);
    const std::vector<float> samples (16383, 0.5f);
    analyzer.pushSamples (samples.data(), static_cast<int> (samples.size()));
    EXPECT_FALSE (analyzer.analyseLatest());
    EXPECT_FALSE (analyzer.takePublished (bands));
}

// Here the analyzer's own thread does the pass. Each poll pushes one block of 512, so the frame is
// full after 32 polls. The tone does not fit a whole number of cycles into 512 samples (it makes
// 31.25), so its phase jumps between blocks; the test checks the number of bands and not their
// levels.
TEST (SpectrumAnalyzerTest, TheThreadPublishesWhileSamplesArrive)
{
    SpectrumAnalyzer analyzer;
    analyzer.restart (48000.0);
    const auto signal = sine (48000.0, 1000.0 * 48000.0 / 16384, 1.0f, 512);
    std::vector<float> bands;
    const auto published = waitUntil ([&] {
        analyzer.pushSamples (signal.data(), static_cast<int> (signal.size()));
        return analyzer.samplesPushed() >= 16384 && analyzer.takePublished (bands);
    });
    ASSERT_TRUE (published);
    EXPECT_EQ (bands.size(), static_cast<std::size_t> (SpectrumAnalyzer::bandCount));
    analyzer.stopThread (1000);
}
} // namespace
