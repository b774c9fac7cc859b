// One pass of the live spectrum's worker: every channel's newest N samples windowed,
// transformed, collapsed into the bins and quantised, at 48 kHz (N = 16384) and 96 kHz
// (N = 32768), for 2 and 16 channels of noise.

#include "plugin/processor/spectrum_row_analysis.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace
{
void analysisPass (benchmark::State& state)
{
    const auto rate = static_cast<double> (state.range (0));
    const auto channels = static_cast<int> (state.range (1));
    RezovErizo::SpectrumRowAnalysis rows;
    if (! rows.configure (rate))
    {
        state.SkipWithError ("no layout");
        return;
    }

    std::mt19937 generator (7);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
    std::vector<std::vector<float>> samples ((size_t) channels, std::vector<float> ((size_t) rows.fftSize()));
    for (auto& channel : samples)
        for (auto& sample : channel)
            sample = uniform (generator);
    std::vector<std::uint8_t> frame ((size_t) (channels * rows.binCount()));

    for (auto _ : state)
    {
        for (int c = 0; c < channels; ++c)
            rows.analyseRow (samples[(size_t) c].data(), frame.data() + (size_t) (c * rows.binCount()));
        benchmark::DoNotOptimize (frame.data());
    }
    state.SetItemsProcessed (state.iterations() * channels);
}
} // namespace

BENCHMARK (analysisPass)->ArgNames ({ "rate", "channels" })->ArgsProduct ({ { 48000, 96000 }, { 2, 16 } })->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
