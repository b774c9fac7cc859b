// The plug-in's whole audio block path beside the routing engine alone: what one host
// block of 128 samples costs in AudioBlockPath::processBlock (channel map, input and
// output meters, the spectrum hand-off, the parameter reads and the snapshot-trigger
// edges, mute/solo, the engine, the output gain's smoothing and fade), and what the
// engine's process costs by itself on the same calibration. The difference is the block
// path's own share.
//
// Channels 2 run the plain build (one stereo bus), 16 and 64 the fixed builds (8 and 32
// stereo buses), as the LV2 bundles present them to a host. Calibrations: none (the path
// is silent and only meters), gain (route k -> k one gain stage: the engine's routing
// with next to no arithmetic) and ir64k (route k -> k one impulse response of 65536 taps
// on the engine's default CPU stage, whose tail partitions run on worker threads).
//
// Times are the process's CPU time per block (every thread, so tail work on workers is
// counted) and the wall time; blocks are fed back to back, not paced.

#include "plugin/calibration/npz_config_loader.h"
#include "plugin/processor/audio_block_path.h"
#include "plugin/processor/audio_controls.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/input_spectrum_analyzer.h"

#include <benchmark/benchmark.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <random>
#include <vector>

namespace
{
using namespace RezovErizo;

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;
constexpr int kIrTaps = 65536;

enum class Calibration
{
    none,
    gain,
    ir64k
};

ChannelVariant variantFor (int channels)
{
    return channels == 2 ? ChannelVariant::plain : channelVariantFromNumber (channels);
}

/** The host side of the processor: its buses and parameters as the plug-in builds have
    them, and nothing else. */
class BenchHost final : public juce::AudioProcessor
{
public:
    explicit BenchHost (ChannelVariant variant) : juce::AudioProcessor (busesOf (variant))
    {
        auto volume = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "volume", 1 }, "Volume",
                                                                   juce::NormalisableRange<float> (0.0001f, 4.0f, 0.0f, 0.3f, false), 1.0f);
        params.volumeParam = volume.get();
        addParameter (volume.release());
        auto bypass = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "bypass", 1 }, "Bypass", false);
        params.bypassParam = bypass.get();
        addParameter (bypass.release());
        auto dim = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "dim", 1 }, "Dim", false);
        params.dimParam = dim.get();
        addParameter (dim.release());
        auto snapshot = std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "snapshot", 1 }, "Snapshot", 0,
                                                                   HostParameters::kSnapshotSlots, 0);
        params.snapshotParam = snapshot.get();
        addParameter (snapshot.release());
        for (int i = 0; i < HostParameters::kSnapshotSlots; ++i)
        {
            auto trigger = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "snap" + juce::String (i + 1), 1 },
                                                                       "Snapshot " + juce::String (i + 1), false);
            params.snapshotTriggerParams[(size_t) i] = trigger.get();
            addParameter (trigger.release());
        }
        params.host = this;
    }

    HostParameters params;

    const juce::String getName() const override { return "bench"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    static BusesProperties busesOf (ChannelVariant variant)
    {
        BusesProperties buses;
        if (! isFixedVariant (variant))
        {
            buses.addBus (true, "Input", juce::AudioChannelSet::stereo(), true);
            buses.addBus (false, "Output", juce::AudioChannelSet::stereo(), true);
            return buses;
        }
        for (const bool isInput : { true, false })
            for (int k = 0; k < canonicalChannelsOf (variant) / 2; ++k)
                buses.addBus (isInput, fixedBusName (isInput, k), juce::AudioChannelSet::stereo(), true);
        return buses;
    }
};

NPZConfigLoader configurationFor (int channels, Calibration calibration)
{
    NPZConfigLoader config;
    config.fs = static_cast<float> (kRate);
    config.pdcMs = 10.0f;
    std::mt19937 generator (5);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    for (int k = 0; k < channels; ++k)
    {
        ProcessorSpec stage;
        if (calibration == Calibration::gain)
        {
            stage.type = ProcessorSpec::gainType;
            stage.params = 0.5f + static_cast<float> (k) / 256.0f;
        }
        else
        {
            std::vector<float> taps ((size_t) kIrTaps);
            for (int i = 0; i < kIrTaps; ++i)
                taps[(size_t) i] = distribution (generator) * 0.1f * std::exp (-4.0f * float (i) / float (kIrTaps));
            stage.type = ProcessorSpec::irType;
            stage.params = std::move (taps);
        }
        auto& input = config.inputs[k];
        input.routes[k] = { stage };
        input.firstOutput = k;
    }
    return config;
}

/** One instance's audio path with its collaborators, prepared at 48 kHz / 128 and, unless
    the case has none, with a live engine state for the calibration. */
struct PathFixture
{
    PathFixture (int channels, Calibration calibration) : host (variantFor (channels))
    {
        calibration_core.engine.reclaimTimer = [] (int, std::function<void()>) {}; // retired states go at once
        if (calibration != Calibration::none)
        {
            const auto config = configurationFor (channels, calibration);
            if (! calibration_core.engine.buildProcessingState (config, kBlock, std::max (RoutingEngineThreadSafe::kMinChannels, channels),
                                                                nullptr, kRate)
                || ! calibration_core.engine.publishPendingState())
            {
                failure = calibration_core.engine.getLastBuildFailure().toStdString();
                return;
            }
            calibration_core.configManager.isConfigurationLoaded.store (true);
        }
        host.setRateAndBufferSizeDetails (kRate, kBlock);
        path = std::make_unique<AudioBlockPath> (variantFor (channels), calibration_core, controls, host.params, spectrum);
        path->prepare (kRate, kBlock, calibration != Calibration::none);
        spectrum.setInputFormat (channels, static_cast<float> (kRate));
    }

    BenchHost host;
    CalibrationCore calibration_core;
    AudioControls controls;
    InputSpectrumAnalyzer spectrum;
    std::unique_ptr<AudioBlockPath> path;
    std::string failure;
};

/** A sine of its own frequency on every channel, refilled before each block as a host
    hands over fresh input. */
struct HostInput
{
    explicit HostInput (int channels) : source (channels, kBlock), buffer (channels, kBlock)
    {
        for (int c = 0; c < channels; ++c)
            for (int j = 0; j < kBlock; ++j)
                source.setSample (c, j, 0.25f * std::sin (0.01f * float ((c + 1) * j)));
    }
    void refill()
    {
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.copyFrom (c, 0, source, c, 0, kBlock);
    }
    juce::AudioBuffer<float> source;
    juce::AudioBuffer<float> buffer;
};

/** rebuildMap: the channel map is rebuilt before every block, as if the host had changed
    the buses each time (what every block paid when the map was not kept). */
void benchBlockPath (benchmark::State& state, int channels, Calibration calibration, bool rebuildMap = false)
{
    PathFixture fixture (channels, calibration);
    if (! fixture.failure.empty())
    {
        state.SkipWithError (fixture.failure.c_str());
        return;
    }
    HostInput input (channels);
    for (int b = 0; b < 64; ++b) // first blocks: the fade-in and the tail workers' start
    {
        input.refill();
        fixture.path->processBlock (input.buffer);
    }
    for (auto _ : state)
    {
        input.refill();
        if (rebuildMap)
            fixture.path->channelLayoutChanged();
        fixture.path->processBlock (input.buffer);
        benchmark::DoNotOptimize (input.buffer.getReadPointer (0));
    }
    if (fixture.path->getBlockStatus() == AudioBlockPath::BlockStatus::Failed)
        state.SkipWithError ("the block path failed");
}

void benchEngineAlone (benchmark::State& state, int channels, Calibration calibration)
{
    PathFixture fixture (channels, calibration);
    if (! fixture.failure.empty())
    {
        state.SkipWithError (fixture.failure.c_str());
        return;
    }
    HostInput input (channels);
    const RoutingEngineThreadSafe::Logger noLog;
    for (int b = 0; b < 64; ++b)
    {
        input.refill();
        fixture.calibration_core.engine.process (input.buffer, false, noLog);
    }
    for (auto _ : state)
    {
        input.refill();
        fixture.calibration_core.engine.process (input.buffer, false, noLog);
        benchmark::DoNotOptimize (input.buffer.getReadPointer (0));
    }
}

/** The refill alone: the copy every case above pays before its block. */
void benchRefill (benchmark::State& state, int channels)
{
    HostInput input (channels);
    for (auto _ : state)
    {
        input.refill();
        benchmark::DoNotOptimize (input.buffer.getReadPointer (0));
    }
}

const char* nameOf (Calibration calibration)
{
    switch (calibration)
    {
        case Calibration::none: return "none";
        case Calibration::gain: return "gain";
        case Calibration::ir64k: return "ir64k";
    }
    return "";
}

int registerCases()
{
    for (const int channels : { 2, 16, 64 })
    {
        for (const auto calibration : { Calibration::none, Calibration::gain, Calibration::ir64k })
        {
            const std::string shape = "channels:" + std::to_string (channels) + "/calibration:" + nameOf (calibration);
            benchmark::RegisterBenchmark (("block_path/" + shape).c_str(),
                                          [channels, calibration] (benchmark::State& s) { benchBlockPath (s, channels, calibration); })
                ->MeasureProcessCPUTime()
                ->Unit (benchmark::kMicrosecond);
            if (calibration == Calibration::none && channels > 2)
                benchmark::RegisterBenchmark (("block_path_map_every_block/" + shape).c_str(),
                                              [channels, calibration] (benchmark::State& s) { benchBlockPath (s, channels, calibration, true); })
                    ->MeasureProcessCPUTime()
                    ->Unit (benchmark::kMicrosecond);
            if (calibration != Calibration::none)
                benchmark::RegisterBenchmark (("engine_alone/" + shape).c_str(),
                                              [channels, calibration] (benchmark::State& s) { benchEngineAlone (s, channels, calibration); })
                    ->MeasureProcessCPUTime()
                    ->Unit (benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark (("host_refill/channels:" + std::to_string (channels)).c_str(),
                                      [channels] (benchmark::State& s) { benchRefill (s, channels); })
            ->MeasureProcessCPUTime()
            ->Unit (benchmark::kMicrosecond);
    }
    return 0;
}

const int registered = registerCases();
} // namespace

BENCHMARK_MAIN();
