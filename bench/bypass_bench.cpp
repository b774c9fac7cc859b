// What the Bypass costs on the audio thread: one host block of 128 samples through the
// routing engine in correction and in steady bypass, for calibrations of N one-to-one
// routes that hold the 10 ms budget (a delay, then an impulse response) and bypass delays
// of the budget. Beside them, how long a release would have to wait if the correction
// stopped in bypass and were warmed up again before its fade: the longest input tail of
// the state (latency plus the impulse response, in whole blocks), in milliseconds.

#include "routing_test_support.h"

#include "plugin/engine/processing_state.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;
constexpr int kBudget = 480; // 10 ms

std::vector<float> impulseResponse (int taps, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    std::vector<float> ir (static_cast<std::size_t> (taps));
    for (int i = 0; i < taps; ++i)
        ir[std::size_t (i)] = distribution (generator) * 0.1f * std::exp (-4.0f * float (i) / float (taps));
    return ir;
}

NPZConfigLoader calibration (int channels, int taps)
{
    auto config = configAt48k();
    for (int c = 0; c < channels; ++c)
        addRoute (config, c, c, { delaySamplesStep (float (kBudget)), irStep (impulseResponse (taps, unsigned (c + 1))) });
    config.bypassDelaysMs.assign (std::size_t (channels), 10.0f);
    return config;
}

struct Figures
{
    double correction = 0.0; // us per block, from the reporter
    double bypass = 0.0;
    double warmupMs = 0.0;
};

std::map<std::string, Figures> table;

void benchBlock (benchmark::State& state, int channels, int taps, bool bypass)
{
    RoutingEngineThreadSafe engine;
    engine.reclaimTimer = [] (int, std::function<void()>) {};
    const auto config = calibration (channels, taps);
    if (! engine.buildProcessingState (config, kBlock, channelsFor (config), nullptr, kRate) || ! engine.publishPendingState())
    {
        state.SkipWithError (engine.getLastBuildFailure().toRawUTF8());
        return;
    }
    std::int64_t tail = 0;
    for (const auto& gate : engine.liveState.load()->inputGates)
        tail = std::max (tail, gate.tailSamples);

    juce::AudioBuffer<float> buffer (channels, kBlock);
    std::vector<std::vector<float>> blocks (16, std::vector<float> (std::size_t (channels) * kBlock));
    std::mt19937 generator (7);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
    for (auto& block : blocks)
        for (auto& v : block)
            v = distribution (generator);

    engine.bypassRequested = bypass;
    std::size_t iteration = 0;
    const auto run = [&] {
        const auto& block = blocks[iteration++ % blocks.size()];
        for (int c = 0; c < channels; ++c)
            std::memcpy (buffer.getWritePointer (c), block.data() + std::size_t (c) * kBlock, sizeof (float) * kBlock);
        engine.process (buffer, false, {});
        benchmark::ClobberMemory();
    };
    for (int i = 0; i < 64; ++i) // past the fade into bypass, and the convolvers' first blocks
        run();
    for (auto _ : state)
        run();

    table[std::to_string (channels) + " x " + std::to_string (taps)].warmupMs = double (tail) * 1000.0 / kRate;
}

class TableReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const auto found = names.find (run.run_name.function_name);
            if (found != names.end())
                (found->second.second ? table[found->second.first].bypass : table[found->second.first].correction) = run.GetAdjustedRealTime();
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double period = 1.0e6 * kBlock / kRate;
        std::printf ("\nHost blocks of %d samples at 48 kHz (a period of %.0f us):\n\n", kBlock, period);
        std::printf ("| routes x taps | correction per block (us) | steady bypass per block (us) | bypass / period | a warm-up before the release (ms) |\n");
        std::printf ("|:--|--:|--:|--:|--:|\n");
        for (const auto& [name, row] : table)
            std::printf ("| %s | %.1f | %.1f | %.1f %% | %.0f |\n", name.c_str(), row.correction, row.bypass, 100.0 * row.bypass / period,
                         row.warmupMs);
        std::fflush (stdout);
    }

    std::map<std::string, std::pair<std::string, bool>> names;
};
} // namespace

int main (int argc, char** argv)
{
    TableReporter reporter;
    for (const int channels : { 2, 16, 64 })
        for (const int taps : { 4096, 48000 })
            for (const bool bypass : { false, true })
            {
                const auto key = std::to_string (channels) + " x " + std::to_string (taps);
                const auto name = std::string ("bypass/") + (bypass ? "bypass" : "correction") + "/routes:" + std::to_string (channels)
                                  + "/taps:" + std::to_string (taps);
                reporter.names[name] = { key, bypass };
                benchmark::RegisterBenchmark (name.c_str(), [=] (benchmark::State& state) { benchBlock (state, channels, taps, bypass); })
                    ->Unit (benchmark::kMicrosecond)
                    ->UseRealTime()
                    ->MinTime (0.5);
            }
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
