// One load of a calibration file as the plug-in makes it, in a process of its own: the
// configuration manager reads and parses the file through the process-wide calibration cache
// (the plug-in's default), the routing engine builds and publishes its state for 48 kHz and
// host blocks of 128 samples, and one impulse goes through it until the output sounds.
// Prints one line of JSON: the wall time of each step, the peak resident memory of each
// step (the kernel's high-water mark, reset before the step) and the resident memory after
// it, the bytes the configuration's impulse responses and the engine's spectra hold, and the
// bytes the engine convolves with beyond its spectra (rings, sums, tail buffers).
// calibration_load_bench.sh runs it in rounds beside NumPy's np.load of the same file.
// The engine is built as the plug-in's CPU engine builds it: every route convolves in a
// chain of its own (a two-stage convolver per route, the tails on one shared pool); with
// "batched" it goes through the batched back end instead (the GPU cell's request, here on
// the CPU convolver with merged taps).
//
// usage: calibration_load_bench FILE [CHANNELS [batched]]

#include "plugin/calibration/configuration_manager.h"
#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/engine/juce_convolution_processor.h"
#include "plugin/engine/processing_state.h"
#include "plugin/engine/routing_engine_thread_safe.h"
#include "plugin/snapshots/share/shared_spectra_block.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace
{
using namespace RezovErizo;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

/** A field of /proc/self/status in bytes ("VmRSS", "VmHWM"). */
long long statusBytes (const char* field)
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    const std::string prefix = std::string (field) + ":";
    while (std::getline (status, line))
        if (line.rfind (prefix, 0) == 0)
            return std::atoll (line.c_str() + prefix.size()) * 1024;
    return -1;
}

/** Starts a new high-water mark of the resident memory at the current size. */
void resetPeak()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

struct Step
{
    double ms = 0.0;
    long long peak = 0, after = 0;
};

template <typename Work>
bool measure (Step& step, Work&& work)
{
    resetPeak();
    const auto start = Clock::now();
    const bool ok = work();
    step.ms = std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    step.peak = statusBytes ("VmHWM");
    step.after = statusBytes ("VmRSS");
    return ok;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: calibration_load_bench FILE [CHANNELS [batched]]\n");
        return 2;
    }
    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const int channels = argc > 2 ? std::atoi (argv[2]) : 64;
    const bool batched = argc > 3 && std::string (argv[3]) == "batched";
    const long long start = statusBytes ("VmRSS");

    ConfigurationManager manager;
    juce::String failure;
    Step load, build, sound;
    std::shared_ptr<const NPZConfigLoader> config;
    measure (load, [&] {
        failure = manager.loadConfigurationFile (file, {});
        config = manager.getCurrentConfiguration();
        return failure.isEmpty();
    });
    if (failure.isNotEmpty() || config == nullptr)
    {
        std::printf ("{\"failed\": \"%s\", \"load_ms\": %.1f, \"load_peak\": %lld}\n", failure.replace ("\"", "'").toRawUTF8(), load.ms,
                     load.peak);
        return 1;
    }
    long long tapBytes = 0;
    for (const auto& [input, channel] : config->inputs)
        for (const auto& [output, chain] : channel.routes)
            for (const auto& stage : chain)
                if (const auto* samples = std::get_if<std::vector<float>> (&stage.params))
                    tapBytes += static_cast<long long> (samples->size() * sizeof (float));

    RoutingEngineThreadSafe engine;
    engine.batchedEngineRequested = batched;
    engine.reclaimTimer = [] (int, std::function<void()>) {};
    measure (build, [&] {
        if (! engine.buildProcessingState (*config, kBlock, std::max (RoutingEngineThreadSafe::kMinChannels, channels), nullptr, kRate)
            || ! engine.publishPendingState())
        {
            failure = engine.getLastBuildFailure();
            return false;
        }
        return true;
    });
    if (failure.isNotEmpty())
    {
        std::printf ("{\"failed\": \"%s\"}\n", failure.replace ("\"", "'").toRawUTF8());
        return 1;
    }

    // The engine's spectra: its own, and the shared blocks it views, each counted once.
    long long spectraBytes = 0, workingBytes = 0;
    const auto* state = engine.liveState.load();
    std::set<const void*> chainBlocks;
    for (const auto& chain : state->routeChains)
        for (const auto& stage : chain.processors)
            if (const auto* convolution = dynamic_cast<const JUCEConvolutionProcessor*> (stage.get()))
            {
                workingBytes += static_cast<long long> (convolution->getWorkingBytes());
                if (convolution->getSharedBlock() == nullptr)
                    spectraBytes += static_cast<long long> (convolution->getSpectraBytes());
                else if (chainBlocks.insert (convolution->getSharedBlock()->mapping().address).second)
                    spectraBytes += static_cast<long long> (convolution->getSharedBlock()->mapping().size);
            }
    if (const auto* cpu = dynamic_cast<const CpuBatchedConvolver*> (state->batchedConvolver.get()))
    {
        workingBytes = static_cast<long long> (cpu->getWorkingBytes());
        std::set<const void*> blocks;
        for (int slot = 0; slot < cpu->getSlotCount(); ++slot)
            if (const auto* stage = cpu->getSlotStage (slot))
            {
                if (stage->getSharedBlock() == nullptr)
                    spectraBytes += static_cast<long long> (stage->getSpectraBytes());
                else if (blocks.insert (stage->getSharedBlock()->mapping().address).second)
                    spectraBytes += static_cast<long long> (stage->getSharedBlock()->mapping().size);
            }
    }

    // Sounds: an impulse on every input, blocks until every output has heard it.
    juce::AudioBuffer<float> buffer (std::max (RoutingEngineThreadSafe::kMinChannels, channels), kBlock);
    int blocks = 0;
    measure (sound, [&] {
        std::set<int> heard;
        for (; blocks < 64 && static_cast<int> (heard.size()) < channels; ++blocks)
        {
            buffer.clear();
            if (blocks == 0)
                for (int c = 0; c < channels; ++c)
                    buffer.setSample (c, 0, 1.0f);
            engine.process (buffer, false, {});
            for (int c = 0; c < channels; ++c)
                if (buffer.getMagnitude (c, 0, kBlock) > 0.0f)
                    heard.insert (c);
        }
        return static_cast<int> (heard.size()) == channels;
    });

    std::printf ("{\"file_bytes\": %lld, \"tap_bytes\": %lld, \"spectra_bytes\": %lld, \"working_bytes\": %lld, \"start_rss\": %lld, "
                 "\"load_ms\": %.1f, \"load_peak\": %lld, \"load_after\": %lld, "
                 "\"build_ms\": %.1f, \"build_peak\": %lld, \"build_after\": %lld, "
                 "\"sound_ms\": %.2f, \"sound_blocks\": %d, \"sounds\": %s}\n",
                 static_cast<long long> (file.getSize()), tapBytes, spectraBytes, workingBytes, start, load.ms, load.peak, load.after, build.ms,
                 build.peak, build.after, sound.ms, blocks, blocks < 64 ? "true" : "false");
    return blocks < 64 ? 0 : 1;
}
