// The CPU batched convolver beside zita-convolver as a real-time host sees them: blocks are
// released at the audio rate (the caller sleeps until each block is due, with
// clock_nanosleep on the monotonic clock), the caller runs at a real-time priority where
// the system allows it, and the CPU time of every thread of the process is counted (from
// /proc/self/task/*/schedstat), so work moved to worker threads is paid for. The two run
// in alternating rounds in one process, so that both see the same machine; each round's
// ratio ours / zita is taken, and the table gives the median of the rounds' ratios.
//
// A second set of cases builds a full route matrix (every input to every output) and
// reports what it costs: threads, memory, wake-ups per block and missed deadlines.

#include "plugin/engine/cpu_batched_convolver.h"

#if REZOVERIZO_BENCH_ZITA
    #include <zita-convolver.h>
#endif

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace
{
constexpr double kSampleRate = 48000.0;
constexpr long kDiagonalIrLength = 65536;   // taps of every diagonal route
constexpr long kOffDiagonalIrLength = 8192; // taps of the other routes of a full matrix
constexpr long kRouteCounts[] = { 16, 64, 512 };
constexpr long kPacedChannels = 64; // most channels of the paced cases; more routes than this form a matrix
constexpr long kBlockSizes[] = { 128, 512 };
constexpr long kMatrixChannels = 64; // the full matrix: 64 x 64 = 4096 routes
int rounds = 6;                      // rounds per engine and case; --rounds=N
constexpr double kRoundSeconds = 2.0;
constexpr double kWarmUpSeconds = 0.5; // untimed blocks before each round
constexpr int kCallerPriority = 70;    // SCHED_FIFO priority of the caller, where allowed

//==============================================================================
// What the process does, from /proc.

struct TaskFigures
{
    double cpuSeconds = 0.0;   // time on a CPU, all threads
    long contextSwitches = 0;  // voluntary switches (a thread went to sleep), all threads
    int threads = 0;
};

TaskFigures readTaskFigures()
{
    TaskFigures figures;
    DIR* tasks = opendir ("/proc/self/task");
    if (tasks == nullptr)
        return figures;
    while (const dirent* entry = readdir (tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        ++figures.threads;
        const std::string folder = std::string ("/proc/self/task/") + entry->d_name;
        std::ifstream schedstat (folder + "/schedstat");
        unsigned long long runNs = 0;
        if (schedstat >> runNs)
            figures.cpuSeconds += double (runNs) * 1.0e-9;
        std::ifstream status (folder + "/status");
        std::string line;
        while (std::getline (status, line))
            if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                figures.contextSwitches += std::stol (line.substr (line.find (':') + 1));
    }
    closedir (tasks);
    return figures;
}

double residentMegabytes()
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return double (std::stol (line.substr (line.find (':') + 1))) / 1024.0;
    return 0.0;
}

std::string loadAverage()
{
    std::ifstream file ("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

bool callerIsRealtime = false;
bool mergeTaps = true; // ours as the engine runs it; --one-tap-per-route: each route its own stage and tap
std::vector<long> routeCounts { std::begin (kRouteCounts), std::end (kRouteCounts) }; // --routes N,M,...: other counts

/** Puts the calling thread at SCHED_FIFO kCallerPriority; false when the system refuses. */
bool raiseCallerPriority()
{
    sched_param parameters {};
    parameters.sched_priority = kCallerPriority;
    return pthread_setschedparam (pthread_self(), SCHED_FIFO, &parameters) == 0;
}

double nowSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_MONOTONIC, &now);
    return double (now.tv_sec) + double (now.tv_nsec) * 1.0e-9;
}

void sleepUntil (double seconds)
{
    timespec due {};
    due.tv_sec = static_cast<time_t> (seconds);
    due.tv_nsec = static_cast<long> ((seconds - double (due.tv_sec)) * 1.0e9);
    while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0)
    {
    }
}

//==============================================================================
// The route matrices.

std::vector<float> decayingNoise (std::size_t count, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    std::vector<float> samples (count);
    const double decay = double (count) / 4.0;
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = distribution (generator) * float (std::exp (-double (i) / decay)) * 0.05f;
    return samples;
}

struct Route
{
    int input;
    int output;
    std::vector<float> impulseResponse;
};

/** The paced cases' routes of kDiagonalIrLength taps on min (N, kPacedChannels) channels:
    route r from input r % channels to output (r % channels + r / channels) % channels, so up
    to one route per channel they are the diagonal, and beyond it every input feeds, and
    every output sums, N / channels routes. */
int pacedChannels (long routes)
{
    return int (std::min (routes, kPacedChannels));
}

std::vector<Route> pacedRoutes (long count)
{
    const int channels = pacedChannels (count);
    std::vector<Route> routes;
    for (long r = 0; r < count; ++r)
    {
        const int input = int (r % channels);
        const int output = int ((r % channels + r / channels) % channels);
        routes.push_back ({ input, output, decayingNoise (std::size_t (kDiagonalIrLength), unsigned (1 + input * channels + output)) });
    }
    return routes;
}

/** N diagonal routes of kDiagonalIrLength taps; with full set, every other input-output
    pair too, with kOffDiagonalIrLength taps. */
std::vector<Route> routeMatrix (int channels, bool full)
{
    std::vector<Route> routes;
    for (int input = 0; input < channels; ++input)
        for (int output = 0; output < channels; ++output)
            if (input == output || full)
                routes.push_back ({ input, output,
                                    decayingNoise (std::size_t (input == output ? kDiagonalIrLength : kOffDiagonalIrLength),
                                                   unsigned (1 + input * channels + output)) });
    return routes;
}

/** One engine under test: one block of every input in, one block of every output out. */
class PacedEngine
{
public:
    virtual ~PacedEngine() = default;
    virtual void processBlock (const std::vector<const float*>& inputs, std::vector<float*>& outputs, int block) = 0;
    /** Route blocks so far whose older sums were late from the workers (ours only). */
    virtual double lateAheadBlocks() const { return 0.0; }
    /** Waits at a job's deadline that found it not done, and the seconds they slept, over
        the tail pool's classes of jobs, the ahead jobs' included (ours only). */
    virtual double lateWaits() const { return 0.0; }
    virtual double lateWaitSeconds() const { return 0.0; }
};

/** The CPU batched convolver driven as the routing engine drives it: one push per feed,
    one batch, one tap read per tap added into its output (with merged taps, one tap per
    output; else one per route). */
class OursEngine final : public PacedEngine
{
public:
    OursEngine (const std::vector<Route>& routes, int block)
    {
        for (std::size_t r = 0; r < routes.size(); ++r)
        {
            RezovErizo::RouteDescriptor descriptor;
            descriptor.irInput = descriptor.input = routes[r].input;
            descriptor.irOutput = descriptor.output = routes[r].output;
            descriptor.irSpecIndex = 0;
            descriptor.irFirst = true;
            convolver.registerRoute (&routes[r].impulseResponse, 0, descriptor, kSampleRate);
        }
        convolver.setMergeTaps (mergeTaps);
        convolver.prepare (block, kSampleRate, nullptr);
        outputOfTap.assign (std::size_t (convolver.getTapCount()), 0);
        for (std::size_t r = 0; r < routes.size(); ++r)
        {
            outputOfTap[std::size_t (convolver.getSlotTap (int (r)))] = routes[r].output;
            const int feed = convolver.getSlotFeed (int (r));
            if (feed >= int (inputOfFeed.size()))
                inputOfFeed.resize (std::size_t (feed) + 1, -1);
            inputOfFeed[std::size_t (feed)] = routes[r].input;
        }
        tap.assign (std::size_t (block), 0.0f);
    }

    void processBlock (const std::vector<const float*>& inputs, std::vector<float*>& outputs, int block) override
    {
        for (std::size_t feed = 0; feed < inputOfFeed.size(); ++feed)
            convolver.pushFeed (int (feed), inputs[std::size_t (inputOfFeed[feed])], block);
        convolver.processBatch (block, false);
        for (auto* output : outputs)
            std::fill (output, output + block, 0.0f);
        for (std::size_t t = 0; t < outputOfTap.size(); ++t)
        {
            convolver.readTap (int (t), tap.data(), block);
            float* output = outputs[std::size_t (outputOfTap[t])];
            for (int i = 0; i < block; ++i)
                output[i] += tap[std::size_t (i)];
        }
    }

    double lateAheadBlocks() const override { return double (convolver.getLateAheadBlocks()); }
    double lateWaits() const override
    {
        double sum = 0.0;
        for (int lane = 0; lane < RezovErizo::TailWorkerPool::kLanes; ++lane)
            sum += double (convolver.getLateWaits (lane));
        return sum;
    }
    double lateWaitSeconds() const override
    {
        double sum = 0.0;
        for (int lane = 0; lane < RezovErizo::TailWorkerPool::kLanes; ++lane)
            sum += double (convolver.getLateWaitNanoseconds (lane)) * 1.0e-9;
        return sum;
    }

private:
    RezovErizo::CpuBatchedConvolver convolver;
    std::vector<int> inputOfFeed;
    std::vector<int> outputOfTap;
    std::vector<float> tap;
};

#if REZOVERIZO_BENCH_ZITA
/** zita-convolver with the smallest partition and the quantum equal to the block: no latency
    beyond the block, as the engine. process (true) waits for late partitions as the engine
    waits for a late tail. Its level threads run just below the caller's priority. */
class ZitaEngine final : public PacedEngine
{
public:
    ZitaEngine (const std::vector<Route>& routes, int channels, int block) : blockSize (block)
    {
        convolver.set_options (Convproc::OPT_FFTW_MEASURE);
        std::size_t longest = 0;
        for (const auto& route : routes)
            longest = std::max (longest, route.impulseResponse.size());
        const float density = float (routes.size()) / float (channels * channels);
        if (convolver.configure (unsigned (channels), unsigned (channels), unsigned (longest), unsigned (block), unsigned (block),
                                 Convproc::MAXPART, density)
            != 0)
            throw std::runtime_error ("zita-convolver refused the configuration");
        for (const auto& route : routes)
            convolver.impdata_create (unsigned (route.input), unsigned (route.output), 1, const_cast<float*> (route.impulseResponse.data()),
                                      0, int (route.impulseResponse.size()));
        const int started = callerIsRealtime ? convolver.start_process (kCallerPriority, SCHED_FIFO)
                                             : convolver.start_process (0, SCHED_OTHER);
        if (started != 0)
            throw std::runtime_error ("zita-convolver could not start its threads");
    }

    ~ZitaEngine() override
    {
        // zita-convolver must not be stopped before its longest partition has completed a
        // cycle, so it runs through one first.
        for (int i = 0; i < 2 * Convproc::MAXPART / blockSize + 2; ++i)
            convolver.process (true);
        convolver.stop_process();
        while (! convolver.check_stop())
            sched_yield();
        convolver.cleanup();
    }

    void processBlock (const std::vector<const float*>& inputs, std::vector<float*>& outputs, int block) override
    {
        for (std::size_t c = 0; c < inputs.size(); ++c)
            std::memcpy (convolver.inpdata (unsigned (c)), inputs[c], sizeof (float) * std::size_t (block));
        convolver.process (true);
        for (std::size_t c = 0; c < outputs.size(); ++c)
            std::memcpy (outputs[c], convolver.outdata (unsigned (c)), sizeof (float) * std::size_t (block));
    }

private:
    Convproc convolver;
    int blockSize;
};
#endif

//==============================================================================
// Paced rounds.

struct RoundFigures
{
    double wallMeanUs = 0.0;
    double wallP99Us = 0.0;
    double cpuPerAudioSecond = 0.0;  // CPU seconds of all threads per second of audio
    double wakeUpsPerBlock = 0.0;    // voluntary context switches of all threads per block
    double missedPercent = 0.0;      // blocks that finished after the next block was due
    double lateAheadPerBlock = 0.0;  // route blocks whose ahead sums were late, per block (ours)
    double lateWaitsPerThousand = 0.0; // waits for a job not done at its deadline, per 1000 blocks (ours)
    double lateWaitSleptUs = 0.0;    // the time those waits slept, per block (ours)
};

/** Channel buffers and a source of input blocks (cycling through a few seconds of noise). */
struct Signals
{
    Signals (int channels, int block) : blockSize (block)
    {
        const std::size_t length = std::size_t (block) * 64;
        for (int c = 0; c < channels; ++c)
        {
            inputs.push_back (decayingNoise (length, unsigned (1000 + c)));
            outputs.emplace_back (std::size_t (block), 0.0f);
        }
        inputPointers.resize (std::size_t (channels));
        for (auto& output : outputs)
            outputPointers.push_back (output.data());
    }

    const std::vector<const float*>& inputBlock (long index)
    {
        const auto offset = std::size_t (index % 64) * std::size_t (blockSize);
        for (std::size_t c = 0; c < inputs.size(); ++c)
            inputPointers[c] = inputs[c].data() + offset;
        return inputPointers;
    }

    int blockSize;
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
};

RoundFigures runRound (PacedEngine& engine, Signals& signals, int block)
{
    const double period = double (block) / kSampleRate;
    const long warmUp = long (kWarmUpSeconds / period);
    const long timed = long (kRoundSeconds / period);
    std::vector<double> wall;
    wall.reserve (std::size_t (timed));

    TaskFigures before;
    double lateBefore = 0.0, waitsBefore = 0.0, sleptBefore = 0.0;
    long missed = 0;
    double due = nowSeconds();
    for (long b = 0; b < warmUp + timed; ++b)
    {
        if (b == warmUp)
        {
            before = readTaskFigures();
            lateBefore = engine.lateAheadBlocks();
            waitsBefore = engine.lateWaits();
            sleptBefore = engine.lateWaitSeconds();
            due = nowSeconds();
        }
        sleepUntil (due);
        const double start = nowSeconds();
        engine.processBlock (signals.inputBlock (b), signals.outputPointers, block);
        const double end = nowSeconds();
        due += period;
        if (b >= warmUp)
        {
            wall.push_back ((end - start) * 1.0e6);
            missed += end > due ? 1 : 0;
        }
        if (end > due)
            due = end; // a late block is not followed by a burst of catching up
        benchmark::ClobberMemory();
    }
    const auto after = readTaskFigures();

    RoundFigures figures;
    double sum = 0.0;
    for (const double w : wall)
        sum += w;
    figures.wallMeanUs = sum / double (wall.size());
    std::sort (wall.begin(), wall.end());
    figures.wallP99Us = wall[std::min (wall.size() - 1, std::size_t (double (wall.size()) * 0.99))];
    const double audioSeconds = double (timed) * period;
    figures.cpuPerAudioSecond = (after.cpuSeconds - before.cpuSeconds) / audioSeconds;
    figures.wakeUpsPerBlock = double (after.contextSwitches - before.contextSwitches) / double (timed);
    figures.missedPercent = 100.0 * double (missed) / double (timed);
    figures.lateAheadPerBlock = (engine.lateAheadBlocks() - lateBefore) / double (timed);
    figures.lateWaitsPerThousand = 1000.0 * (engine.lateWaits() - waitsBefore) / double (timed);
    figures.lateWaitSleptUs = 1.0e6 * (engine.lateWaitSeconds() - sleptBefore) / double (timed);
    return figures;
}

double median (std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

/** A distribution-free interval of the median of the values, of at least 95 % coverage: the
    k-th smallest and the k-th largest value, k the largest for which the chance that fewer
    than k of n values lie below the median is at most 2.5 %. (The whole range when there are
    too few values for 95 %.) */
std::pair<double, double> medianInterval (std::vector<double> values)
{
    if (values.empty())
        return { 0.0, 0.0 };
    std::sort (values.begin(), values.end());
    const auto n = values.size();
    std::size_t k = 0; // values below the interval
    double tail = std::pow (0.5, double (n)); // P (fewer than k + 1 below), starting at k = 0
    double term = tail;
    for (std::size_t j = 1; j < n; ++j)
    {
        term *= double (n - j + 1) / double (j);
        if (tail + term > 0.025)
            break;
        tail += term;
        k = j;
    }
    // tail = P (at most k below) <= 2.5 %: the (k + 1)-th smallest and largest values.
    if (tail > 0.025)
        return { values.front(), values.back() };
    return { values[k], values[n - 1 - k] };
}

double meanOf (const std::vector<RoundFigures>& list, double RoundFigures::*field)
{
    double sum = 0.0;
    for (const auto& round : list)
        sum += round.*field;
    return list.empty() ? 0.0 : sum / double (list.size());
}

struct Comparison
{
    std::vector<RoundFigures> ours;
    std::vector<RoundFigures> zita;
};

using CaseKey = std::tuple<long, long>; // routes, block
std::map<CaseKey, Comparison> comparisons;

struct MatrixFigures
{
    bool built = false;
    std::string failure;
    int threadsMade = 0;
    double memoryMegabytes = 0.0;
    double buildSeconds = 0.0;
    RoundFigures round;
};

std::map<long, MatrixFigures> matrices; // by block

void runComparison (benchmark::State& state, long routes, long block)
{
    const auto matrix = pacedRoutes (routes);
    Signals signals { pacedChannels (routes), int (block) };
    Comparison comparison;
    try
    {
        OursEngine ours (matrix, int (block));
#if REZOVERIZO_BENCH_ZITA
        ZitaEngine zita (matrix, pacedChannels (routes), int (block));
#endif
        for (auto _ : state)
        {
            for (int round = 0; round < rounds; ++round)
            {
                comparison.ours.push_back (runRound (ours, signals, int (block)));
#if REZOVERIZO_BENCH_ZITA
                comparison.zita.push_back (runRound (zita, signals, int (block)));
#endif
            }
            state.SetIterationTime (meanOf (comparison.ours, &RoundFigures::wallMeanUs) * 1.0e-6);
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError (error.what());
        return;
    }
    state.counters["ours_wall_us"] = meanOf (comparison.ours, &RoundFigures::wallMeanUs);
    state.counters["ours_cpu_s_per_s"] = meanOf (comparison.ours, &RoundFigures::cpuPerAudioSecond);
    if (! comparison.zita.empty())
    {
        state.counters["zita_wall_us"] = meanOf (comparison.zita, &RoundFigures::wallMeanUs);
        state.counters["zita_cpu_s_per_s"] = meanOf (comparison.zita, &RoundFigures::cpuPerAudioSecond);
    }
    comparisons[{ routes, block }] = std::move (comparison);
}

void runFullMatrix (benchmark::State& state, long block)
{
    MatrixFigures figures;
    const auto matrix = routeMatrix (int (kMatrixChannels), true);
    Signals signals { int (kMatrixChannels), int (block) };
    const auto before = readTaskFigures();
    const double memoryBefore = residentMegabytes();
    const double started = nowSeconds();
    std::unique_ptr<OursEngine> ours;
    try
    {
        ours = std::make_unique<OursEngine> (matrix, int (block));
        figures.built = true;
    }
    catch (const std::exception& error)
    {
        figures.failure = error.what();
    }
    figures.buildSeconds = nowSeconds() - started;
    figures.threadsMade = readTaskFigures().threads - before.threads;
    figures.memoryMegabytes = residentMegabytes() - memoryBefore;

    for (auto _ : state)
    {
        if (ours != nullptr)
        {
            figures.round = runRound (*ours, signals, int (block));
            state.SetIterationTime (figures.round.wallMeanUs * 1.0e-6);
        }
        else
        {
            state.SetIterationTime (0.0);
        }
    }
    state.counters["threads_made"] = figures.threadsMade;
    state.counters["memory_mb"] = figures.memoryMegabytes;
    state.counters["wall_us"] = figures.round.wallMeanUs;
    state.counters["missed_pct"] = figures.round.missedPercent;
    matrices[block] = figures;
}

std::string format (double value, int decimals)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.*f", decimals, value);
    return text;
}

void printTables()
{
    std::printf ("\nLoad average at the end: %s; caller %s\n", loadAverage().c_str(),
                 callerIsRealtime ? "at SCHED_FIFO" : "at normal priority (SCHED_FIFO refused)");
    std::printf ("\nPaced blocks, %d rounds of %.0f s per engine; wall per block in microseconds (mean of the rounds' means, "
                 "mean of the rounds' p99), CPU seconds of all threads per audio second; ratios ours / zita are the median of the "
                 "rounds' ratios:\n\n",
                 rounds, kRoundSeconds);
    std::printf ("| routes | block | ours wall | ours p99 | zita wall | zita p99 | ours CPU | zita CPU | wall / zita | p99 / zita | CPU / zita |\n");
    std::printf ("|-------:|------:|----------:|---------:|----------:|---------:|---------:|---------:|------------:|-----------:|-----------:|\n");
    for (const auto& entry : comparisons)
    {
        const auto& comparison = entry.second;
        const long routes = std::get<0> (entry.first);
        const long block = std::get<1> (entry.first);
        std::vector<double> wallRatios, p99Ratios, cpuRatios;
        for (std::size_t r = 0; r < comparison.zita.size() && r < comparison.ours.size(); ++r)
        {
            wallRatios.push_back (comparison.ours[r].wallMeanUs / comparison.zita[r].wallMeanUs);
            p99Ratios.push_back (comparison.ours[r].wallP99Us / comparison.zita[r].wallP99Us);
            cpuRatios.push_back (comparison.ours[r].cpuPerAudioSecond / comparison.zita[r].cpuPerAudioSecond);
        }
        const bool withZita = ! comparison.zita.empty();
        const auto z = [&] (double RoundFigures::*field, int decimals) {
            return withZita ? format (meanOf (comparison.zita, field), decimals) : std::string ("-");
        };
        const auto ratio = [&] (const std::vector<double>& ratios) { return withZita ? format (median (ratios), 2) : std::string ("-"); };
        std::printf ("| %ld | %ld | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", routes, block,
                     format (meanOf (comparison.ours, &RoundFigures::wallMeanUs), 1).c_str(),
                     format (meanOf (comparison.ours, &RoundFigures::wallP99Us), 1).c_str(), z (&RoundFigures::wallMeanUs, 1).c_str(),
                     z (&RoundFigures::wallP99Us, 1).c_str(), format (meanOf (comparison.ours, &RoundFigures::cpuPerAudioSecond), 3).c_str(),
                     z (&RoundFigures::cpuPerAudioSecond, 3).c_str(), ratio (wallRatios).c_str(), ratio (p99Ratios).c_str(),
                     ratio (cpuRatios).c_str());
    }

    // The CPU ratio round by round: its range and a 95 % interval of its median.
    std::printf ("\nCPU / zita round by round (the rounds in order; range; 95 %% interval of the median):\n\n");
    std::printf ("| routes | block | rounds | median | range | 95 %% interval |\n");
    std::printf ("|-------:|------:|:-------|-------:|:------|:--------------|\n");
    for (const auto& entry : comparisons)
    {
        const auto& comparison = entry.second;
        std::vector<double> ratios;
        std::string list;
        for (std::size_t r = 0; r < comparison.zita.size() && r < comparison.ours.size(); ++r)
        {
            ratios.push_back (comparison.ours[r].cpuPerAudioSecond / comparison.zita[r].cpuPerAudioSecond);
            list += (list.empty() ? "" : ", ") + format (ratios.back(), 2);
        }
        if (ratios.empty())
            continue;
        const auto [low, high] = medianInterval (ratios);
        std::printf ("| %ld | %ld | %s | %s | %s to %s | %s to %s |\n", std::get<0> (entry.first), std::get<1> (entry.first), list.c_str(),
                     format (median (ratios), 2).c_str(), format (*std::min_element (ratios.begin(), ratios.end()), 2).c_str(),
                     format (*std::max_element (ratios.begin(), ratios.end()), 2).c_str(), format (low, 2).c_str(),
                     format (high, 2).c_str());
    }

    // How often each engine's threads went to sleep: the caller's pacing sleep once per
    // block, plus the workers' (ours: the tail pool; zita: its level threads) waits.
    std::printf ("\nWake-ups per block (voluntary context switches of all threads, mean of the rounds):\n\n");
    // Beside them, how many routes per block summed their older partitions on the audio
    // thread because the worker's sums for them were late.
    // And how often the audio thread found a delayed level's job not done at its deadline
    // and slept for it.
    std::printf ("| routes | block | ours | zita | ours: routes per block with late ahead sums | ours: late jobs per 1000 blocks | ours: slept per block (us) | ours missed | zita missed |\n");
    std::printf ("|-------:|------:|-----:|-----:|---------------------------------------------:|--------------------------------:|---------------------------:|------------:|------------:|\n");
    for (const auto& entry : comparisons)
    {
        const auto& comparison = entry.second;
        std::printf ("| %ld | %ld | %s | %s | %s | %s | %s | %s %% | %s |\n", std::get<0> (entry.first), std::get<1> (entry.first),
                     format (meanOf (comparison.ours, &RoundFigures::wakeUpsPerBlock), 2).c_str(),
                     comparison.zita.empty() ? "-" : format (meanOf (comparison.zita, &RoundFigures::wakeUpsPerBlock), 2).c_str(),
                     format (meanOf (comparison.ours, &RoundFigures::lateAheadPerBlock), 3).c_str(),
                     format (meanOf (comparison.ours, &RoundFigures::lateWaitsPerThousand), 2).c_str(),
                     format (meanOf (comparison.ours, &RoundFigures::lateWaitSleptUs), 2).c_str(),
                     format (meanOf (comparison.ours, &RoundFigures::missedPercent), 2).c_str(),
                     comparison.zita.empty() ? "-" : (format (meanOf (comparison.zita, &RoundFigures::missedPercent), 2) + " %").c_str());
    }

    if (matrices.empty())
        return;
    std::printf ("\nFull %ldx%ld route matrix (%ld routes: %ld-tap diagonal, %ld-tap elsewhere), one paced round of %.0f s:\n\n",
                 kMatrixChannels, kMatrixChannels, kMatrixChannels * kMatrixChannels, kDiagonalIrLength, kOffDiagonalIrLength,
                 kRoundSeconds);
    std::printf ("| block | built | threads made | memory (MB) | build (s) | wall mean (us) | wall p99 (us) | CPU s per s | wake-ups per block | missed |\n");
    std::printf ("|------:|:------|-------------:|------------:|----------:|---------------:|--------------:|------------:|-------------------:|-------:|\n");
    for (const auto& [block, m] : matrices)
        std::printf ("| %ld | %s | %d | %s | %s | %s | %s | %s | %s | %s %% |\n", block, m.built ? "yes" : ("no: " + m.failure).c_str(),
                     m.threadsMade, format (m.memoryMegabytes, 0).c_str(), format (m.buildSeconds, 1).c_str(),
                     format (m.round.wallMeanUs, 0).c_str(), format (m.round.wallP99Us, 0).c_str(),
                     format (m.round.cpuPerAudioSecond, 2).c_str(), format (m.round.wakeUpsPerBlock, 1).c_str(),
                     format (m.round.missedPercent, 1).c_str());
}
} // namespace

int main (int argc, char** argv)
{
    callerIsRealtime = raiseCallerPriority();
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--one-tap-per-route")
        {
            mergeTaps = false;
        }
        else if (argument.rfind ("--rounds=", 0) == 0)
        {
            rounds = std::max (1, std::stoi (argument.substr (9)));
        }
        else if (argument.rfind ("--routes=", 0) == 0)
        {
            routeCounts.clear();
            std::stringstream list (argument.substr (9));
            for (std::string item; std::getline (list, item, ',');)
                routeCounts.push_back (std::stol (item));
        }
        else
        {
            continue;
        }
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    std::printf ("Load average at the start: %s\n", loadAverage().c_str());
    std::printf ("Ours: %s\n", mergeTaps ? "merged taps (one per output), transforms shared per feed and tap" : "one stage and tap per route");
    for (const long routes : routeCounts)
        for (const long block : kBlockSizes)
        {
            const auto name = "paced/routes:" + std::to_string (routes) + "/block:" + std::to_string (block);
            benchmark::RegisterBenchmark (name.c_str(), [routes, block] (benchmark::State& state) { runComparison (state, routes, block); })
                ->Iterations (1)
                ->UseManualTime()
                ->Unit (benchmark::kMicrosecond);
        }
    for (const long block : kBlockSizes)
    {
        const auto name = "matrix/routes:" + std::to_string (kMatrixChannels * kMatrixChannels) + "/block:" + std::to_string (block);
        benchmark::RegisterBenchmark (name.c_str(), [block] (benchmark::State& state) { runFullMatrix (state, block); })
            ->Iterations (1)
            ->UseManualTime()
            ->Unit (benchmark::kMicrosecond);
    }
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printTables();
    return 0;
}
