// The routing engine end to end: how long a calibration file takes to become a published
// processing state (read, parse, build with parallel stage preparation, publish), and what
// one host block of 128 samples then costs in process, beside zita-convolver running the
// same impulse responses. The calibrations have N inputs routed one to one to N outputs,
// each route one impulse response of one second at 48 kHz.

#include "npz_test_archive.h"

#include "plugin/calibration/configuration_manager.h"
#include "plugin/engine/processing_state.h"
#include "plugin/engine/routing_engine_thread_safe.h"

#if REZOVERIZO_BENCH_ZITA
    #include <zita-convolver.h>
#endif

#include <benchmark/benchmark.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace RezovErizo;

// Written into the archive as fs and also handed to buildProcessingState, so the calibration and
// the engine run at the same rate.
constexpr double kRate = 48000.0;
constexpr int kIrTaps = 48000; // one second
constexpr int kBlock = 128;
constexpr long kChannelCounts[] = { 2, 16, 64 };

using Testing::Bytes;

// Copies the memory as it lies, in host byte order. The "<i4" and "<f4" descriptors used below
// declare little-endian data, so the two agree on a little-endian host. A size of zero gives an
// empty payload.
Bytes bytesOf (const void* data, std::size_t size)
{
    const auto* p = static_cast<const std::uint8_t*> (data);
    return Bytes (p, p + size);
}

Testing::ZipMember member (const std::string& key, std::string_view descr, const std::string& shape, const Bytes& payload)
{
    Testing::ZipMember m;
    m.fileName = key + ".npy";
    m.content = Testing::npyMember (descr, shape, payload);
    return m;
}

Testing::ZipMember int32Array (const std::string& key, const std::vector<std::int32_t>& values)
{
    return member (key, "<i4", "(" + std::to_string (values.size()) + (values.size() == 1 ? ",)" : ")"),
                   bytesOf (values.data(), values.size() * 4));
}

Testing::ZipMember float32Array (const std::string& key, const std::vector<float>& values)
{
    return member (key, "<f4", "(" + std::to_string (values.size()) + (values.size() == 1 ? ",)" : ")"),
                   bytesOf (values.data(), values.size() * 4));
}

// The shape "()" marks a zero-dimensional array, so the payload is exactly one 4-byte value.
Testing::ZipMember int32Scalar (const std::string& key, std::int32_t value)
{
    return member (key, "<i4", "()", bytesOf (&value, 4));
}

Testing::ZipMember float32Scalar (const std::string& key, float value)
{
    return member (key, "<f4", "()", bytesOf (&value, 4));
}

/** A decaying noise response that the resampler and the partitioning cannot shortcut. */
std::vector<float> impulseResponse (unsigned seed)
{
    // The generator is seeded per call, so a seed stands for one fixed response. The archive and
    // the zita run both use channel + 1 as the seed and therefore convolve with identical taps.
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    std::vector<float> taps (kIrTaps);
    // The envelope starts at 0.1 and falls by a factor of exp(-4) over the response: at tap 24000
    // the peak is about 0.1 * 0.135 = 0.0135, near the last tap about 0.0018.
    for (int i = 0; i < kIrTaps; ++i)
        taps[std::size_t (i)] = distribution (generator) * 0.1f * std::exp (-4.0f * float (i) / float (kIrTaps));
    return taps;
}

/** An archive of channels one-to-one routes in the structured layout, as the service writes it. */
juce::File writeCalibration (long channels)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("rezoverizo_engine_bench");
    folder.createDirectory();
    const auto file = folder.getChildFile ("calibration_" + juce::String (channels) + "ch.npz");
    // An archive left by an earlier run is returned as it is, without looking inside. Its name
    // carries the channel count and nothing else, so after a change to kIrTaps, the seeds or the
    // member list the old files must be deleted before the change shows in the results.
    if (file.existsAsFile())
        return file;

    // Flat arrays filled in step, one entry per route. The params of all routes lie end to end in
    // one array, and paramCounts tells where one route's block ends and the next begins.
    std::vector<std::int32_t> routeChannels, stageCounts, types, formats, paramCounts;
    std::vector<float> params;
    for (long c = 0; c < channels; ++c)
    {
        routeChannels.push_back (std::int32_t (c));
        stageCounts.push_back (1);
        types.push_back (4); // impulse response
        formats.push_back (0);
        // One leading value plus the taps makes 48001 per route, so 64 channels give 3072064
        // floats. This count must equal what is appended to params below, or the blocks of later
        // routes shift.
        paramCounts.push_back (1 + kIrTaps);
        params.push_back (0.0f); // the first value of the block is not a sample
        const auto taps = impulseResponse (unsigned (c + 1));
        params.insert (params.end(), taps.begin(), taps.end());
    }
    // The input_* arrays are empty to match input_count 0: all processing sits on the routes.
    // routeChannels serves as both route_inputs and route_outputs, which is what makes route c run
    // from input c to output c.
    const std::vector<Testing::ZipMember> members {
        float32Scalar ("fs", float (kRate)),
        float32Scalar ("pdc_ms", 10.0f),
        int32Scalar ("input_count", 0),
        int32Array ("input_channels", {}),
        int32Array ("input_filter_counts", {}),
        int32Array ("input_processor_types_encoded", {}),
        int32Array ("input_processor_formats_encoded", {}),
        int32Array ("input_processor_param_counts", {}),
        float32Array ("input_processor_params", {}),
        int32Scalar ("route_count", std::int32_t (channels)),
        int32Array ("route_inputs", routeChannels),
        int32Array ("route_outputs", routeChannels),
        int32Array ("route_processor_counts", stageCounts),
        int32Array ("processor_types_encoded", types),
        int32Array ("processor_formats_encoded", formats),
        int32Array ("processor_param_counts", paramCounts),
        float32Array ("processor_params", params),
    };
    const auto archive = Testing::zipArchive (members);
    file.replaceWithData (archive.data(), archive.size());
    return file;
}

/** Retired states are freed at once: the benchmark's audio thread is this thread. */
void freeRetiredStatesAtOnce (RoutingEngineThreadSafe& engine)
{
    engine.reclaimTimer = [] (int, std::function<void()>) {};
}

// Used both as the timed work of benchBuild and as the untimed setup of benchProcess. On failure
// it marks the benchmark as skipped with the error text and returns null, so a caller has nothing
// left to do but return.
std::unique_ptr<RoutingEngineThreadSafe> loadAndPublish (const juce::File& file, benchmark::State& state)
{
    ConfigurationManager manager;
    manager.shareMemory = false; // parse the file every time, as a first load does
    auto engine = std::make_unique<RoutingEngineThreadSafe>();
    engine->batchedEngineRequested = true;
    freeRetiredStatesAtOnce (*engine);
    // The result is an error text; an empty one means the file was loaded.
    const auto loaded = manager.loadConfigurationFile (file, {});
    if (loaded.isNotEmpty())
    {
        state.SkipWithError (loaded.toRawUTF8());
        return nullptr;
    }
    const auto config = manager.getCurrentConfiguration();
    // Channels are numbered from 0, so the engine needs the highest index used by a route, plus
    // one: 64 one-to-one routes end at index 63 and ask for 64 channels. kMinChannels is the lower
    // bound for small calibrations.
    int highest = 0;
    for (const auto& [input, channel] : config->inputs)
        for (const auto& [output, chain] : channel.routes)
            highest = std::max ({ highest, input, output });
    // The order matters: the state is built first and published second, and the short circuit
    // skips publishing when the build fails.
    if (! engine->buildProcessingState (*config, kBlock, std::max (RoutingEngineThreadSafe::kMinChannels, highest + 1), nullptr, kRate)
        || ! engine->publishPendingState())
    {
        state.SkipWithError (engine->getLastBuildFailure().toRawUTF8());
        return nullptr;
    }
    return engine;
}

void benchBuild (benchmark::State& state, long channels)
{
    const auto file = writeCalibration (channels);
    // One build first, so that the process-wide one-time work (transform plans, the
    // resampler's measurements) is not counted.
    if (loadAndPublish (file, state) == nullptr)
        return;
    // Each pass creates a new manager and a new engine, so no pass can reuse the loaded
    // configuration or the state of the one before.
    for (auto _ : state)
    {
        auto engine = loadAndPublish (file, state);
        if (engine == nullptr)
            return;
        // Destroying the engine is kept out of the measured time, which ends with the published
        // state.
        state.PauseTiming();
        engine.reset(); // its stages' spectra go with it, so the next build computes them again
        state.ResumeTiming();
    }
}

/** Host input: a different noise block per channel, cycled. */
struct HostSignal
{
    explicit HostSignal (long channels) : buffer (int (channels), kBlock)
    {
        // The fixed seed gives the engine and zita-convolver the same input for the same channel
        // count.
        std::mt19937 generator (7);
        std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
        for (auto& block : blocks)
        {
            // Channels lie one after another inside a block, kBlock samples each: 16 channels take
            // 2048 floats.
            block.resize (std::size_t (channels) * kBlock);
            for (auto& v : block)
                v = distribution (generator);
        }
    }

    const float* channel (std::size_t iteration, long c) const
    {
        // For iteration 18 and channel 3 this is block 18 % 16 = 2, starting at sample 3 * 128 =
        // 384.
        return blocks[iteration % blocks.size()].data() + std::size_t (c) * kBlock;
    }

    // Sized here because the constructor body loops over the existing elements to fill them.
    std::vector<std::vector<float>> blocks = std::vector<std::vector<float>> (16);
    juce::AudioBuffer<float> buffer;
};

void benchProcess (benchmark::State& state, long channels)
{
    // Loading and building happen before the loop, so they do not count towards the block cost.
    auto engine = loadAndPublish (writeCalibration (channels), state);
    if (engine == nullptr)
        return;
    HostSignal signal (channels);
    std::size_t iteration = 0;
    for (auto _ : state)
    {
        // The buffer is refilled for each block because process is handed this same buffer every
        // time. The copy is part of the measured time.
        for (long c = 0; c < channels; ++c)
            std::memcpy (signal.buffer.getWritePointer (int (c)), signal.channel (iteration, c), sizeof (float) * kBlock);
        engine->process (signal.buffer, false, {});
        // Makes the compiler treat the written samples as used, so the stores are not optimised
        // away.
        benchmark::ClobberMemory();
        ++iteration;
    }
}

#if REZOVERIZO_BENCH_ZITA
void benchZita (benchmark::State& state, long channels)
{
    Convproc convolver;
    // Set ahead of configure, which creates the FFTW plans and reads this option to do so.
    convolver.set_options (Convproc::OPT_FFTW_MEASURE);
    // Smallest partition = host block: no latency beyond the block, like the engine.
    if (convolver.configure (unsigned (channels), unsigned (channels), unsigned (kIrTaps), unsigned (kBlock), unsigned (kBlock),
                             Convproc::MAXPART, 1.0f / float (channels))
        != 0)
    {
        state.SkipWithError ("zita-convolver refused the configuration");
        return;
    }
    std::vector<std::vector<float>> irs;
    for (long c = 0; c < channels; ++c)
    {
        // When irs grows, the inner vectors are moved but their samples stay where they are, so
        // pointers handed out earlier remain valid.
        irs.push_back (impulseResponse (unsigned (c + 1)));
        convolver.impdata_create (unsigned (c), unsigned (c), 1, irs.back().data(), 0, kIrTaps);
    }
    // Starts the worker threads for the longer partitions under the ordinary scheduling policy,
    // once all impulse responses are in place.
    if (convolver.start_process (0, SCHED_OTHER) != 0)
    {
        state.SkipWithError ("zita-convolver could not start its threads");
        return;
    }
    HostSignal signal (channels);
    std::size_t iteration = 0;
    for (auto _ : state)
    {
        // Input is copied in and output copied out inside the timed loop, so the zita figure
        // includes two copies per channel where the engine's includes one.
        for (long c = 0; c < channels; ++c)
            std::memcpy (convolver.inpdata (unsigned (c)), signal.channel (iteration, c), sizeof (float) * kBlock);
        convolver.process (true); // waits for late partitions, as the engine waits for its tail
        for (long c = 0; c < channels; ++c)
            std::memcpy (signal.buffer.getWritePointer (int (c)), convolver.outdata (unsigned (c)), sizeof (float) * kBlock);
        benchmark::ClobberMemory();
        ++iteration;
    }
    // zita-convolver must not be stopped before its longest partition has run once.
    for (int i = 0; i < 2 * Convproc::MAXPART / kBlock + 2; ++i)
        convolver.process (true);
    convolver.stop_process();
    // stop_process asks the threads to end, and check_stop turns true once they have. cleanup
    // frees the buffers they work on, so it has to come after this wait.
    while (! convolver.check_stop())
        sched_yield();
    convolver.cleanup();
}
#endif

enum class Case
{
    build,
    process,
    zita,
};

/** Console output as usual, then one table: build time and block cost per channel count. */
class TableReporter : public benchmark::ConsoleReporter
{
public:
    // Collects times while the usual console lines are printed. Skipped or failed runs are left
    // out, and so are aggregates such as mean or median, which would otherwise overwrite a
    // measured time.
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            // function_name is the name given at registration, without the parts the library
            // appends for iterations, minimum time or real time, so it matches the key in cases.
            // With repetitions the last one stays in the table.
            const auto found = cases.find (run.run_name.function_name);
            if (found != cases.end())
                times[found->second.second][found->second.first] = run.GetAdjustedRealTime();
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\nCalibrations of N one-to-one routes, each a %d-tap impulse response (1 s at 48 kHz), host blocks of %d samples:\n\n",
                     kIrTaps, kBlock);
        std::printf ("| channels | file -> published state (ms) | process per block (us) | zita-convolver per block (us) | process / zita |\n");
        std::printf ("|---------:|-----------------------------:|----------------------:|------------------------------:|---------------:|\n");
        // The map is ordered by channel count, so rows come out ascending whatever order the runs
        // had. A channel count without a single reported time gets no row.
        for (const auto& entry : times)
        {
            const long channels = entry.first;
            const auto& row = entry.second;
            // A case that was filtered out, skipped or not compiled in shows as "-". The times
            // arrive already in each benchmark's own unit, milliseconds for build and microseconds
            // for the other two, which is why the scales below are 1.
            const auto cell = [&row] (Case c, double scale) {
                const auto found = row.find (c);
                return found == row.end() ? std::string ("-") : format (found->second * scale, 1);
            };
            // Both times are in microseconds, so they divide directly: 50 against 40 prints 1.25,
            // and a value below 1 means the engine was faster.
            std::string ratio = "-";
            if (row.count (Case::process) != 0 && row.count (Case::zita) != 0 && row.at (Case::zita) > 0.0)
                ratio = format (row.at (Case::process) / row.at (Case::zita), 2);
            std::printf ("| %ld | %s | %s | %s | %s |\n", channels, cell (Case::build, 1.0).c_str(), cell (Case::process, 1.0).c_str(),
                         cell (Case::zita, 1.0).c_str(), ratio.c_str());
        }
        std::fflush (stdout);
    }

    // The name must be exactly the one passed to RegisterBenchmark; otherwise ReportRuns finds no
    // entry and the time is missing from the table.
    void registerCase (const std::string& name, Case c, long channels) { cases[name] = { c, channels }; }

private:
    static std::string format (double value, int decimals)
    {
        char text[32];
        std::snprintf (text, sizeof (text), "%.*f", decimals, value);
        return text;
    }

    // Registered benchmark name to its column and row, filled in main before the benchmarks run.
    std::map<std::string, std::pair<Case, long>> cases;
    // Channel count to the times of its cases, in the unit of each case.
    std::map<long, std::map<Case, double>> times;
};
} // namespace

int main (int argc, char** argv)
{
    TableReporter reporter;
    for (const long channels : kChannelCounts)
    {
        const auto suffix = "/channels:" + std::to_string (channels);

        const auto build = "engine/build" + suffix;
        reporter.registerCase (build, Case::build, channels);
        // The lambda runs long after this loop has ended, so it captures channels by value. The
        // iteration count is fixed: 3 for 64 channels, 10 for 2 and 16.
        benchmark::RegisterBenchmark (build.c_str(), [channels] (benchmark::State& state) { benchBuild (state, channels); })
            ->Unit (benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations (channels >= 64 ? 3 : 10);

        const auto process = "engine/process" + suffix + "/block:" + std::to_string (kBlock);
        reporter.registerCase (process, Case::process, channels);
        // With a minimum time the library may call benchProcess several times while it searches
        // for an iteration count, and each call loads and builds the engine again outside the
        // timing.
        benchmark::RegisterBenchmark (process.c_str(), [channels] (benchmark::State& state) { benchProcess (state, channels); })
            ->Unit (benchmark::kMicrosecond)
            ->UseRealTime()
            ->MinTime (1.0);

#if REZOVERIZO_BENCH_ZITA
        const auto zita = "zita" + suffix + "/block:" + std::to_string (kBlock);
        reporter.registerCase (zita, Case::zita, channels);
        benchmark::RegisterBenchmark (zita.c_str(), [channels] (benchmark::State& state) { benchZita (state, channels); })
            ->Unit (benchmark::kMicrosecond)
            ->UseRealTime()
            ->MinTime (1.0);
#endif
    }

    // Removes the library's own flags from argv; anything left over is reported as unrecognised
    // and ends the program with 1.
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    // Passing the reporter here replaces the default console output. The table is printed from its
    // Finalize, after the last benchmark.
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
