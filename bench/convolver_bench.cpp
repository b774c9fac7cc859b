// Cost of one host block through the engine's convolvers, next to zita-convolver configured
// for the same (zero added) latency. Every case runs one block per channel per iteration;
// the time is wall time, so tail work on worker threads that the caller has to wait for
// counts too.

#include "plugin/engine/fft_convolver.h"
#include "plugin/engine/threaded_two_stage_fft_convolver.h"

#if REZOVERIZO_BENCH_ZITA
    #include <zita-convolver.h>
#endif

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace
{
constexpr long kIrLengths[] = { 4096, 65536, 262144 };
constexpr long kBlockSizes[] = { 64, 128, 512, 1024 };
constexpr long kChannelCounts[] = { 1, 16 };
constexpr double kMinSecondsPerCase = 0.3;

enum class Engine
{
    uniform,
    twoStage,
    zita,
};

const char* engineName (Engine engine)
{
    switch (engine)
    {
        case Engine::uniform: return "uniform";
        case Engine::twoStage: return "two-stage";
        case Engine::zita: return "zita";
    }
    return "?";
}

std::vector<float> noise (std::size_t count, unsigned seed, double decaySamples = 0.0)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    std::vector<float> samples (count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = distribution (generator) * (decaySamples > 0.0 ? float (std::exp (-double (i) / decaySamples)) : 1.0f);
    return samples;
}

/** Head and tail blocks as the impulse-response stage picks them for a host block. */
std::size_t headBlockFor (std::size_t block) { return std::min<std::size_t> (block, 256); }
std::size_t tailBlockFor (std::size_t block) { return std::max<std::size_t> (2048, 2 * std::min<std::size_t> (block, 4096)); }

/** Input and output blocks of every channel, and one impulse response per channel. */
struct Signals
{
    Signals (std::size_t channels, std::size_t block, std::size_t irLength)
    {
        for (std::size_t c = 0; c < channels; ++c)
        {
            inputs.push_back (noise (block * 8, 100 + unsigned (c)));
            outputs.emplace_back (block, 0.0f);
            irs.push_back (noise (irLength, 200 + unsigned (c), double (irLength) / 4.0));
        }
    }

    /** The next input block of a channel (cycling through a few, so the data is not constant). */
    const float* input (std::size_t channel, std::size_t iteration, std::size_t block) const
    {
        return inputs[channel].data() + (iteration % 8) * block;
    }

    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    std::vector<std::vector<float>> irs;
};

void runUniform (benchmark::State& state, std::size_t irLength, std::size_t block, std::size_t channels)
{
    Signals signals (channels, block, irLength);
    std::vector<std::unique_ptr<fftconvolver::FFTConvolver>> convolvers;
    for (std::size_t c = 0; c < channels; ++c)
    {
        convolvers.push_back (std::make_unique<fftconvolver::FFTConvolver>());
        if (! convolvers.back()->init (block, signals.irs[c].data(), irLength))
        {
            state.SkipWithError ("init failed");
            return;
        }
    }
    std::size_t iteration = 0;
    for (auto _ : state)
    {
        for (std::size_t c = 0; c < channels; ++c)
            convolvers[c]->process (signals.input (c, iteration, block), signals.outputs[c].data(), block);
        benchmark::ClobberMemory();
        ++iteration;
    }
}

void runTwoStage (benchmark::State& state, std::size_t irLength, std::size_t block, std::size_t channels)
{
    Signals signals (channels, block, irLength);
    std::vector<std::unique_ptr<RezovErizo::ThreadedTwoStageFFTConvolver>> convolvers;
    for (std::size_t c = 0; c < channels; ++c)
    {
        convolvers.push_back (std::make_unique<RezovErizo::ThreadedTwoStageFFTConvolver>());
        convolvers.back()->startWorker();
        if (! convolvers.back()->init (headBlockFor (block), tailBlockFor (block), signals.irs[c].data(), irLength))
        {
            state.SkipWithError ("init failed");
            return;
        }
    }
    std::size_t iteration = 0;
    for (auto _ : state)
    {
        for (std::size_t c = 0; c < channels; ++c)
            convolvers[c]->process (signals.input (c, iteration, block), signals.outputs[c].data(), block);
        benchmark::ClobberMemory();
        ++iteration;
    }
}

#if REZOVERIZO_BENCH_ZITA
void runZita (benchmark::State& state, std::size_t irLength, std::size_t block, std::size_t channels)
{
    Signals signals (channels, block, irLength);
    Convproc convolver;
    convolver.set_options (Convproc::OPT_FFTW_MEASURE);
    // Smallest partition = host block: the first level runs in the caller, with no latency
    // beyond the block itself, as the engine's convolvers do.
    const auto density = 1.0f / float (channels);
    if (convolver.configure (unsigned (channels), unsigned (channels), unsigned (irLength), unsigned (block), unsigned (block),
                             Convproc::MAXPART, density)
        != 0)
    {
        state.SkipWithError ("zita-convolver refused the configuration");
        return;
    }
    for (std::size_t c = 0; c < channels; ++c)
        convolver.impdata_create (unsigned (c), unsigned (c), 1, signals.irs[c].data(), 0, int (irLength));
    if (convolver.start_process (0, SCHED_OTHER) != 0)
    {
        state.SkipWithError ("zita-convolver could not start its threads");
        return;
    }

    std::size_t iteration = 0;
    for (auto _ : state)
    {
        for (std::size_t c = 0; c < channels; ++c)
            std::copy_n (signals.input (c, iteration, block), block, convolver.inpdata (unsigned (c)));
        // Waits for late levels like the engine's convolver waits for its tail.
        convolver.process (true);
        for (std::size_t c = 0; c < channels; ++c)
            std::copy_n (convolver.outdata (unsigned (c)), block, signals.outputs[c].data());
        benchmark::ClobberMemory();
        ++iteration;
    }
    // zita-convolver must not be stopped before its longest partition has completed a
    // cycle (it then never stops, or corrupts its heap), so it runs through one first.
    for (std::size_t i = 0; i < 2 * Convproc::MAXPART / block + 2; ++i)
        convolver.process (true);
    convolver.stop_process();
    while (! convolver.check_stop())
        sched_yield();
    convolver.cleanup();
}
#endif

using CaseKey = std::tuple<long, long, long>; // IR length, block, channels

std::string caseName (Engine engine, long irLength, long block, long channels)
{
    return std::string ("convolve/") + engineName (engine) + "/ir:" + std::to_string (irLength) + "/block:" + std::to_string (block)
           + "/channels:" + std::to_string (channels);
}

/** Console output as usual, then one table with the engines side by side. */
class SideBySideReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const auto found = cases.find (run.run_name.function_name);
            if (found != cases.end())
                microseconds[found->second.second][found->second.first] = run.GetAdjustedRealTime();
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\nMicroseconds per host block (wall time), all channels together:\n\n");
        std::printf ("| IR taps | block | channels | uniform | two-stage | zita-convolver | uniform / zita | two-stage / zita |\n");
        std::printf ("|--------:|------:|---------:|--------:|----------:|---------------:|---------------:|-----------------:|\n");
        for (const auto& entry : microseconds)
        {
            const auto& key = entry.first;
            const auto& times = entry.second;
            const auto cell = [&] (Engine engine) {
                const auto found = times.find (engine);
                return found == times.end() ? std::string ("-") : format (found->second);
            };
            const auto ratio = [&] (Engine engine) {
                const auto ours = times.find (engine);
                const auto zita = times.find (Engine::zita);
                if (ours == times.end() || zita == times.end() || zita->second <= 0.0)
                    return std::string ("-");
                return format (ours->second / zita->second, 2);
            };
            std::printf ("| %ld | %ld | %ld | %s | %s | %s | %s | %s |\n", std::get<0> (key), std::get<1> (key), std::get<2> (key),
                         cell (Engine::uniform).c_str(), cell (Engine::twoStage).c_str(), cell (Engine::zita).c_str(),
                         ratio (Engine::uniform).c_str(), ratio (Engine::twoStage).c_str());
        }
        std::fflush (stdout);
    }

    void registerCase (const std::string& name, Engine engine, CaseKey key) { cases[name] = { engine, key }; }

private:
    static std::string format (double value, int decimals = 1)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%.*f", decimals, value);
        return text;
    }

    std::map<std::string, std::pair<Engine, CaseKey>> cases;
    std::map<CaseKey, std::map<Engine, double>> microseconds;
};
} // namespace

int main (int argc, char** argv)
{
    SideBySideReporter reporter;
    std::vector<Engine> engines { Engine::uniform, Engine::twoStage };
#if REZOVERIZO_BENCH_ZITA
    engines.push_back (Engine::zita);
#endif

    for (const long irLength : kIrLengths)
        for (const long block : kBlockSizes)
            for (const long channels : kChannelCounts)
                for (const Engine engine : engines)
                {
                    const auto name = caseName (engine, irLength, block, channels);
                    reporter.registerCase (name, engine, { irLength, block, channels });
                    auto* registered = benchmark::RegisterBenchmark (name.c_str(), [=] (benchmark::State& state) {
                        const auto ir = std::size_t (irLength), b = std::size_t (block), ch = std::size_t (channels);
                        switch (engine)
                        {
                            case Engine::uniform: runUniform (state, ir, b, ch); break;
                            case Engine::twoStage: runTwoStage (state, ir, b, ch); break;
                            case Engine::zita:
#if REZOVERIZO_BENCH_ZITA
                                runZita (state, ir, b, ch);
#endif
                                break;
                        }
                    });
                    registered->Unit (benchmark::kMicrosecond)->UseRealTime()->MinTime (kMinSecondsPerCase);
                }

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
