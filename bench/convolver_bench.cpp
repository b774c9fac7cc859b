// Cost of one host block through the engine's convolvers, next to zita-convolver configured
// for the same (zero added) latency. Every case runs one block per channel per iteration;
// the time is wall time, so tail work on worker threads that the caller has to wait for
// counts too. A second set of cases runs whole route matrices (one impulse response per
// diagonal route) through the CPU batched convolver and through zita-convolver.

#include "plugin/engine/cpu_batched_convolver.h"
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
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace
{
// These lengths, block sizes and channel counts are multiplied out in main: 3 x 4 x 2 = 24 shapes
// for each engine, so 72 cases with three engines, or at least 21.6 s of measuring at 0.3 s each.
// A value added here lengthens the run by that product.
constexpr long kIrLengths[] = { 4096, 65536, 262144 };
constexpr long kBlockSizes[] = { 64, 128, 512, 1024 };
constexpr long kChannelCounts[] = { 1, 16 };
constexpr double kMinSecondsPerCase = 0.3;

// The route matrices of the batched cases: N x N with N diagonal routes.
constexpr long kBatchedIrLength = 65536;
constexpr long kBatchedBlockSizes[] = { 64, 128, 512 };
constexpr long kBatchedRouteCounts[] = { 16, 32, 64 };
constexpr double kBatchedSampleRate = 48000.0;

// Also the key of the reporter's time maps, so that engines measured on one shape end up in one
// table row.
enum class Engine
{
    uniform,
    twoStage,
    zita,
    batched,
};

// The text becomes part of the benchmark names, so a filter given on the command line matches
// against it.
const char* engineName (Engine engine)
{
    switch (engine)
    {
        case Engine::uniform: return "uniform";
        case Engine::twoStage: return "two-stage";
        case Engine::zita: return "zita";
        case Engine::batched: return "cpu-batched";
    }
    return "?";
}

// White noise, scaled by exp(-i / decaySamples) when a decay is given and left flat when it is
// zero. The fixed seed makes it repeatable: engines compared on the same shape convolve identical
// data.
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
// A host block of 64 gives a head of 64 and a tail of 2048; a block of 1024 gives 256 and still
// 2048. The tail only grows for blocks above 1024 and stops at 8192.
std::size_t tailBlockFor (std::size_t block) { return std::max<std::size_t> (2048, 2 * std::min<std::size_t> (block, 4096)); }

/** Input and output blocks of every channel, and one impulse response per channel. */
struct Signals
{
    // Must be built with the same block size that is later passed to input(), because the length
    // of the input data is derived from it.
    Signals (std::size_t channels, std::size_t block, std::size_t irLength)
    {
        for (std::size_t c = 0; c < channels; ++c)
        {
            // Eight blocks per channel, the number that input() cycles through. The seeds start at
            // 100 for inputs and 200 for impulse responses, so with the 64 channels used at most
            // the two ranges do not meet.
            inputs.push_back (noise (block * 8, 100 + unsigned (c)));
            outputs.emplace_back (block, 0.0f);
            // The decay constant is a quarter of the length, so the noise has fallen to about
            // exp(-4), or 0.018, at the last tap. For 4096 taps the constant is 1024 samples.
            irs.push_back (noise (irLength, 200 + unsigned (c), double (irLength) / 4.0));
        }
    }

    /** The next input block of a channel (cycling through a few, so the data is not constant). */
    const float* input (std::size_t channel, std::size_t iteration, std::size_t block) const
    {
        // With blocks of 64, iteration 9 reads from offset 64, the same data as iteration 1. The 8
        // has to agree with the factor in the constructor, or the read runs past the end.
        return inputs[channel].data() + (iteration % 8) * block;
    }

    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    std::vector<std::vector<float>> irs;
};

// Partitions the whole impulse response at the host block size and does all the work in the
// calling thread. Everything before the state loop is setup and is not timed.
void runUniform (benchmark::State& state, std::size_t irLength, std::size_t block, std::size_t channels)
{
    Signals signals (channels, block, irLength);
    std::vector<std::unique_ptr<fftconvolver::FFTConvolver>> convolvers;
    for (std::size_t c = 0; c < channels; ++c)
    {
        convolvers.push_back (std::make_unique<fftconvolver::FFTConvolver>());
        if (! convolvers.back()->init (block, signals.irs[c].data(), irLength))
        {
            // The return has to follow: SkipWithError only marks the run as failed. The reporter
            // leaves such a run out, and its table cell shows a dash.
            state.SkipWithError ("init failed");
            return;
        }
    }
    std::size_t iteration = 0;
    for (auto _ : state)
    {
        for (std::size_t c = 0; c < channels; ++c)
            convolvers[c]->process (signals.input (c, iteration, block), signals.outputs[c].data(), block);
        // Makes the compiler treat the output blocks as read, so the convolution writing them
        // cannot be dropped.
        benchmark::ClobberMemory();
        ++iteration;
    }
}

// Same loop as the uniform case, but each convolver gets a worker, started before init and outside
// the timed part. The channels are processed one after another, so a wait in one delays those
// behind it.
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

/** N diagonal routes (input i to output i, each starting with its own impulse response)
    through the CPU batched convolver, as the routing engine drives it per block. */
void runBatched (benchmark::State& state, std::size_t irLength, std::size_t block, std::size_t routes)
{
    // Declared before the convolver and therefore destroyed after it, so the impulse responses
    // whose addresses are registered below outlive it.
    Signals signals (routes, block, irLength);
    RezovErizo::CpuBatchedConvolver convolver;
    for (std::size_t r = 0; r < routes; ++r)
    {
        // Input r goes to output r with the impulse response as the first and only stage. Routes
        // are registered in ascending order, and the loops below use r as the slot number.
        RezovErizo::RouteDescriptor route;
        route.irInput = route.input = int (r);
        route.irOutput = route.output = int (r);
        route.irSpecIndex = 0;
        route.irFirst = true;
        convolver.registerRoute (&signals.irs[r], 0, route, kBatchedSampleRate);
    }
    // prepare reports failure by throwing. Uncaught, the exception would end the process and lose
    // the remaining cases; here it costs only this one.
    try
    {
        convolver.prepare (int (block), kBatchedSampleRate, nullptr);
    }
    catch (const std::exception& error)
    {
        state.SkipWithError (error.what());
        return;
    }
    // Looked up once before timing, so that the measured loop holds only the per-block calls.
    std::vector<int> feedOfRoute (routes);
    for (std::size_t r = 0; r < routes; ++r)
        feedOfRoute[r] = convolver.getSlotFeed (int (r));

    std::size_t iteration = 0;
    for (auto _ : state)
    {
        // The order matters: every feed gets its block first, one processBatch call then convolves
        // all routes together, and only after that are the outputs read.
        for (std::size_t r = 0; r < routes; ++r)
            convolver.pushFeed (feedOfRoute[r], signals.input (r, iteration, block), int (block));
        convolver.processBatch (int (block), false);
        for (std::size_t r = 0; r < routes; ++r)
            convolver.readTap (int (r), signals.outputs[r].data(), int (block));
        benchmark::ClobberMemory();
        ++iteration;
    }
}

#if REZOVERIZO_BENCH_ZITA
// One Convproc holds all channels as a matrix with only its diagonal filled. The library requires
// this order: options, configure, impulse data, start, process, stop, cleanup.
void runZita (benchmark::State& state, std::size_t irLength, std::size_t block, std::size_t channels)
{
    Signals signals (channels, block, irLength);
    Convproc convolver;
    convolver.set_options (Convproc::OPT_FFTW_MEASURE);
    // Smallest partition = host block: the first level runs in the caller, with no latency
    // beyond the block itself, as the engine's convolvers do.
    const auto density = 1.0f / float (channels);
    // The density is the share of matrix cells in use: 16 channels fill 16 of 256 cells, which is
    // 1/16. Any nonzero result means that nothing was set up.
    if (convolver.configure (unsigned (channels), unsigned (channels), unsigned (irLength), unsigned (block), unsigned (block),
                             Convproc::MAXPART, density)
        != 0)
    {
        state.SkipWithError ("zita-convolver refused the configuration");
        return;
    }
    for (std::size_t c = 0; c < channels; ++c)
        convolver.impdata_create (unsigned (c), unsigned (c), 1, signals.irs[c].data(), 0, int (irLength));
    // Priority 0 with SCHED_OTHER runs the library's threads as ordinary ones, so no real-time
    // privileges are needed.
    if (convolver.start_process (0, SCHED_OTHER) != 0)
    {
        state.SkipWithError ("zita-convolver could not start its threads");
        return;
    }

    std::size_t iteration = 0;
    for (auto _ : state)
    {
        // The input pointer is fetched anew for each block because the library moves its write
        // position on with every process call.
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
    // stop_process only asks the threads to end; the loop below waits until they have, and cleanup
    // may free their data only then. All this comes after the state loop and is not timed.
    convolver.stop_process();
    while (! convolver.check_stop())
        sched_yield();
    convolver.cleanup();
}
#endif

using CaseKey = std::tuple<long, long, long>; // IR length, block, channels (batched table: IR length, routes, block)

// Yields for example convolve/two-stage/ir:4096/block:64/channels:1. The reporter finds its case
// by this exact text, so each shape and engine needs a name of its own.
std::string caseName (Engine engine, long irLength, long block, long channels)
{
    return std::string ("convolve/") + engineName (engine) + "/ir:" + std::to_string (irLength) + "/block:" + std::to_string (block)
           + "/channels:" + std::to_string (channels);
}

/** Console output as usual, then the tables with the engines side by side. */
class SideBySideReporter : public benchmark::ConsoleReporter
{
public:
    enum class Table
    {
        channels, // independent convolvers, one per channel
        batched,  // route matrices through one batched convolver
    };

    // Prints the runs as usual and files each time under table, shape and engine for Finalize.
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            // Aggregates such as means are skipped along with failed runs. With repetitions, the
            // last one overwrites those before it.
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            // function_name is the name as registered, without the suffixes the library appends
            // for minimum time and real time, so it matches the key stored by registerCase.
            const auto found = cases.find (run.run_name.function_name);
            if (found != cases.end())
                microseconds[found->second.table][found->second.key][found->second.engine] = run.GetAdjustedRealTime();
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\nMicroseconds per host block (wall time), all channels together:\n\n");
        std::printf ("| IR taps | block | channels | uniform | two-stage | zita-convolver | uniform / zita | two-stage / zita |\n");
        std::printf ("|--------:|------:|---------:|--------:|----------:|---------------:|---------------:|-----------------:|\n");
        // Rows come out in numeric order of the key. If a filter left no case for this table, the
        // lookup creates an empty map and only the header is printed.
        for (const auto& [key, times] : microseconds[Table::channels])
            std::printf ("| %ld | %ld | %ld | %s | %s | %s | %s | %s |\n", std::get<0> (key), std::get<1> (key), std::get<2> (key),
                         cell (times, Engine::uniform).c_str(), cell (times, Engine::twoStage).c_str(),
                         cell (times, Engine::zita).c_str(), ratio (times, Engine::uniform).c_str(),
                         ratio (times, Engine::twoStage).c_str());

        std::printf ("\nMicroseconds per host block (wall time), whole route matrix, %ld-tap impulse responses on the diagonal:\n\n",
                     kBatchedIrLength);
        std::printf ("| routes | block | CPU batched | zita-convolver | batched / zita |\n");
        std::printf ("|-------:|------:|------------:|---------------:|---------------:|\n");
        // The key here is (IR length, routes, block), so element 1 is printed twice to give 16x16
        // and element 2 is the block.
        for (const auto& [key, times] : microseconds[Table::batched])
            std::printf ("| %ldx%ld | %ld | %s | %s | %s |\n", std::get<1> (key), std::get<1> (key), std::get<2> (key),
                         cell (times, Engine::batched).c_str(), cell (times, Engine::zita).c_str(),
                         ratio (times, Engine::batched).c_str());
        std::fflush (stdout);
    }

    // Has to be called with the same name as RegisterBenchmark; a result under an unknown name is
    // missing from the tables without any message.
    void registerCase (const std::string& name, Table table, Engine engine, CaseKey key) { cases[name] = { table, engine, key }; }

private:
    struct Case
    {
        Table table;
        Engine engine;
        CaseKey key;
    };

    using Times = std::map<Engine, double>;

    static std::string format (double value, int decimals = 1)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%.*f", decimals, value);
        return text;
    }

    // A dash stands for an engine with no time for this shape: filtered out, failed or not built
    // in.
    static std::string cell (const Times& times, Engine engine)
    {
        const auto found = times.find (engine);
        return found == times.end() ? std::string ("-") : format (found->second);
    }

    // Above 1 means slower than zita-convolver: 12.5 us against 10.0 us gives 1.25. Without both
    // times, or with a zita time of zero, there is no ratio.
    static std::string ratio (const Times& times, Engine engine)
    {
        const auto ours = times.find (engine);
        const auto zita = times.find (Engine::zita);
        if (ours == times.end() || zita == times.end() || zita->second <= 0.0)
            return std::string ("-");
        return format (ours->second / zita->second, 2);
    }

    std::map<std::string, Case> cases;
    std::map<Table, std::map<CaseKey, Times>> microseconds;
};
} // namespace

int main (int argc, char** argv)
{
    SideBySideReporter reporter;
    std::vector<Engine> engines { Engine::uniform, Engine::twoStage };
    std::vector<Engine> batchedEngines { Engine::batched };
#if REZOVERIZO_BENCH_ZITA
    engines.push_back (Engine::zita);
    batchedEngines.push_back (Engine::zita);
#endif

    // One entry point for both sets of cases. For the batched engine the last argument carries the
    // number of routes.
    const auto run = [] (benchmark::State& state, Engine engine, long irLength, long block, long channels) {
        const auto ir = std::size_t (irLength), b = std::size_t (block), ch = std::size_t (channels);
        switch (engine)
        {
            case Engine::uniform: runUniform (state, ir, b, ch); break;
            case Engine::twoStage: runTwoStage (state, ir, b, ch); break;
            case Engine::batched: runBatched (state, ir, b, ch); break;
            // The label stays when zita-convolver is not built in, so the switch still names every
            // engine; no zita case is registered then.
            case Engine::zita:
#if REZOVERIZO_BENCH_ZITA
                runZita (state, ir, b, ch);
#endif
                break;
        }
    };

    for (const long irLength : kIrLengths)
        for (const long block : kBlockSizes)
            for (const long channels : kChannelCounts)
                for (const Engine engine : engines)
                {
                    const auto name = caseName (engine, irLength, block, channels);
                    reporter.registerCase (name, SideBySideReporter::Table::channels, engine, { irLength, block, channels });
                    // Captures by value, because the benchmark runs after these loops have ended
                    // and their variables are gone.
                    benchmark::RegisterBenchmark (name.c_str(), [=] (benchmark::State& state) { run (state, engine, irLength, block, channels); })
                        ->Unit (benchmark::kMicrosecond)
                        ->UseRealTime()
                        ->MinTime (kMinSecondsPerCase);
                }

    for (const long routes : kBatchedRouteCounts)
        for (const long block : kBatchedBlockSizes)
            for (const Engine engine : batchedEngines)
            {
                // The batched/ prefix keeps these names apart from the first set: zita-convolver
                // with 65536 taps, block 64 and 16 channels occurs in both.
                const auto name = std::string ("batched/") + engineName (engine) + "/routes:" + std::to_string (routes) + "x"
                                  + std::to_string (routes) + "/ir:" + std::to_string (kBatchedIrLength) + "/block:" + std::to_string (block);
                // Keyed (IR length, routes, block), so that the table lists each matrix together.
                reporter.registerCase (name, SideBySideReporter::Table::batched, engine, { kBatchedIrLength, routes, block });
                // run takes the block before the routes, the reverse of the key above.
                benchmark::RegisterBenchmark (name.c_str(), [=] (benchmark::State& state) { run (state, engine, kBatchedIrLength, block, routes); })
                    ->Unit (benchmark::kMicrosecond)
                    ->UseRealTime()
                    ->MinTime (kMinSecondsPerCase);
            }

    // Removes the flags it knows from argv, so whatever is left is a mistake and ends the program
    // with 1 before anything is measured.
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
