// What one host block costs the audio thread in the GPU batched convolver and the hybrid
// convolver, beside the CPU batched convolver, for 16x16 and 64x64 route matrices. Blocks
// are paced at the real-time rate (the caller sleeps until each block is due), as an audio
// callback would call them, so that the grain pipeline has its real time budget; each
// block runs in real-time mode, so a grain that is late costs a missed block, not a wait.
//
// On a machine without a GPU the device is OpenCL on the CPU (PoCL): its grains compete
// with the audio thread for the same cores, and the times show what the audio-thread side
// costs, not what a GPU would take.

#include "platform/gpu_devices.h"
#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/gpu/hybrid_batched_convolver.h"
#include "plugin/gpu/metal_batched_convolver.h"
#include "plugin/gpu/registry_id.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{
constexpr long kRouteCounts[] = { 16, 64 };
constexpr long kBlockSizes[] = { 128, 512 };
constexpr long kIrLength = 65536;
constexpr double kSampleRate = 48000.0;
constexpr int kLatencyBlocks = 4;      // the latency allowance of the GPU convolvers
constexpr double kWarmUpSeconds = 1.0; // blocks run before timing starts (latency, first grains)
constexpr double kTimedSeconds = 3.0;  // blocks timed per case

enum class Engine
{
    cpu,
    gpu,
    hybrid,
};

const char* engineName (Engine engine)
{
    switch (engine)
    {
        case Engine::cpu: return "cpu-batched";
        case Engine::gpu: return "gpu";
        case Engine::hybrid: return "hybrid";
    }
    return "?";
}

double threadCpuSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return double (now.tv_sec) + double (now.tv_nsec) * 1.0e-9;
}

/** The OpenCL device the GPU convolvers open (CPU devices admitted), or an empty id. */
juce::String benchDeviceId()
{
    setenv (RezovErizo::Platform::kAllowCpuDevicesVariable, "1", 1);
    const auto listed = RezovErizo::Platform::enumerateGpuDevices();
    return listed.devices.empty() ? juce::String()
                                  : RezovErizo::Gpu::MetalBackend::registryIdToHex (listed.devices.front().getProperties().identifier);
}

std::unique_ptr<RezovErizo::IBatchedConvolver> makeConvolver (Engine engine, const juce::String& deviceId)
{
    switch (engine)
    {
        case Engine::cpu: return std::make_unique<RezovErizo::CpuBatchedConvolver>();
        case Engine::gpu: return RezovErizo::Gpu::MetalBackend::MetalBatchedConvolver::create (deviceId);
        case Engine::hybrid: return RezovErizo::Gpu::HybridBatchedConvolver::create (deviceId);
    }
    return nullptr;
}

struct Measured
{
    double wallUs = 0.0;
    double cpuUs = 0.0;
    double worstUs = 0.0;
    double missedPercent = 0.0;
};

using CaseKey = std::tuple<long, long>; // routes, block
std::map<CaseKey, std::map<Engine, Measured>> results;

/** N diagonal routes (input i to output i), each with its own impulse response of decaying
    noise, driven per block as the routing engine drives a batched convolver. */
void runMatrix (benchmark::State& state, Engine engine, const juce::String& deviceId, long routes, long block)
{
    auto convolver = makeConvolver (engine, deviceId);
    if (convolver == nullptr)
    {
        state.SkipWithError ("no OpenCL device opens");
        return;
    }

    std::mt19937 generator (7);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    std::vector<std::vector<float>> irs (static_cast<std::size_t> (routes), std::vector<float> (static_cast<std::size_t> (kIrLength)));
    for (auto& ir : irs)
        for (std::size_t i = 0; i < ir.size(); ++i)
            ir[i] = distribution (generator) * float (std::exp (-double (i) / 8000.0)) * 0.05f;

    for (long r = 0; r < routes; ++r)
    {
        RezovErizo::RouteDescriptor route;
        route.irInput = route.input = int (r);
        route.irOutput = route.output = int (r);
        route.irSpecIndex = 0;
        route.irFirst = true;
        convolver->registerRoute (&irs[std::size_t (r)], 0, route, kSampleRate);
    }

    RezovErizo::ConvolverOptions options;
    options.engineKind = engine == Engine::hybrid ? RezovErizo::EngineKind::hybrid : RezovErizo::EngineKind::gpu;
    options.hybridMode = RezovErizo::HybridMode::twoStageHead;
    options.latencySamples = int (block) * kLatencyBlocks;
    options.deviceId = deviceId;
    try
    {
        if (! convolver->prepare (int (block), kSampleRate, &options))
        {
            state.SkipWithError ((std::string ("prepare declined: ") + convolver->getStatusText()).c_str());
            return;
        }
    }
    catch (const std::exception& error)
    {
        state.SkipWithError (error.what());
        return;
    }

    const std::size_t cycle = 64; // blocks of input, reused round-robin
    std::vector<std::vector<float>> inputs (static_cast<std::size_t> (routes), std::vector<float> (static_cast<std::size_t> (block) * cycle));
    for (auto& input : inputs)
        for (auto& sample : input)
            sample = distribution (generator) * 0.5f;
    std::vector<float> output (static_cast<std::size_t> (block));
    const int feeds = convolver->getFeedCount();
    const int taps = convolver->getTapCount();
    std::vector<int> inputOfFeed (std::size_t (feeds), 0);
    for (long r = 0; r < routes; ++r)
        inputOfFeed[std::size_t (convolver->getSlotFeed (int (r)))] = int (r);

    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
        std::chrono::duration<double> (double (block) / kSampleRate));
    auto due = std::chrono::steady_clock::now();
    std::size_t blockIndex = 0;
    long missed = 0;

    const auto oneBlock = [&] {
        const auto offset = (blockIndex++ % cycle) * std::size_t (block);
        for (int f = 0; f < feeds; ++f)
            convolver->pushFeed (f, inputs[std::size_t (inputOfFeed[std::size_t (f)])].data() + offset, int (block));
        const bool ok = convolver->processBatch (int (block), false);
        if (ok)
            for (int t = 0; t < taps; ++t)
                convolver->readTap (t, output.data(), int (block));
        convolver->takeMissCount();
        benchmark::ClobberMemory();
        return ok;
    };

    const long warmUpBlocks = long (kWarmUpSeconds * kSampleRate / double (block));
    for (long b = 0; b < warmUpBlocks; ++b)
    {
        std::this_thread::sleep_until (due);
        due += period;
        oneBlock();
    }

    double cpuSeconds = 0.0, worstSeconds = 0.0, wallSeconds = 0.0;
    long timed = 0;
    due = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        std::this_thread::sleep_until (due);
        due += period;
        const auto cpuStart = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (! oneBlock())
            ++missed;
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        cpuSeconds += threadCpuSeconds() - cpuStart;
        state.SetIterationTime (seconds);
        wallSeconds += seconds;
        worstSeconds = std::max (worstSeconds, seconds);
        ++timed;
    }

    if (timed == 0)
        return;
    const Measured measured { wallSeconds / double (timed) * 1.0e6, cpuSeconds / double (timed) * 1.0e6, worstSeconds * 1.0e6,
                              100.0 * double (missed) / double (timed) };
    state.counters["thread_cpu_us"] = measured.cpuUs;
    state.counters["worst_us"] = measured.worstUs;
    state.counters["missed_pct"] = measured.missedPercent;
    results[{ routes, block }][engine] = measured;
}

std::string format (double value, int decimals = 1)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.*f", decimals, value);
    return text;
}

/** Console output as usual, then one table with the three convolvers side by side. */
class SideBySideReporter : public benchmark::ConsoleReporter
{
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\nMicroseconds per host block on the audio thread (wall / thread CPU), %ld-tap impulse responses on the "
                     "diagonal, GPU latency allowance %d blocks, blocks paced at %.0f Hz; missed: blocks whose grain was late:\n\n",
                     kIrLength, kLatencyBlocks, kSampleRate);
        std::printf ("| routes | block | CPU batched | GPU | GPU missed | hybrid | hybrid missed |\n");
        std::printf ("|-------:|------:|------------:|----:|-----------:|-------:|--------------:|\n");
        for (const auto& entry : results)
        {
            const auto& key = entry.first;
            const auto& engines = entry.second;
            const auto cell = [&] (Engine engine) {
                const auto found = engines.find (engine);
                return found == engines.end() ? std::string ("-") : format (found->second.wallUs) + " / " + format (found->second.cpuUs);
            };
            const auto missed = [&] (Engine engine) {
                const auto found = engines.find (engine);
                return found == engines.end() ? std::string ("-") : format (found->second.missedPercent) + " %";
            };
            std::printf ("| %ldx%ld | %ld | %s | %s | %s | %s | %s |\n", std::get<0> (key), std::get<0> (key), std::get<1> (key),
                         cell (Engine::cpu).c_str(), cell (Engine::gpu).c_str(), missed (Engine::gpu).c_str(),
                         cell (Engine::hybrid).c_str(), missed (Engine::hybrid).c_str());
        }
        std::fflush (stdout);
    }
};
} // namespace

int main (int argc, char** argv)
{
    const auto deviceId = benchDeviceId();
    if (deviceId.isEmpty())
        std::fprintf (stderr, "gpu_convolver_bench: no OpenCL device; only the CPU batched convolver runs\n");

    for (const long routes : kRouteCounts)
        for (const long block : kBlockSizes)
            for (const Engine engine : { Engine::cpu, Engine::gpu, Engine::hybrid })
            {
                const auto name = std::string ("matrix/") + engineName (engine) + "/routes:" + std::to_string (routes) + "x"
                                  + std::to_string (routes) + "/block:" + std::to_string (block);
                const long iterations = long (kTimedSeconds * kSampleRate / double (block));
                benchmark::RegisterBenchmark (name.c_str(), [=] (benchmark::State& state) { runMatrix (state, engine, deviceId, routes, block); })
                    ->Iterations (iterations)
                    ->UseManualTime()
                    ->Unit (benchmark::kMicrosecond);
            }

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    SideBySideReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
