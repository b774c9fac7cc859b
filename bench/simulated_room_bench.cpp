// The simulated room on two clocks: what one block of a microphone on another device's clock
// costs, for a direct sound between two samples (a band-limited arrival of 96 taps and a
// reflection, as tools/window_room.py writes), heard by an interpolation per tap beside
// the block interpolated once per frame and then convolved; and a second of such a room.
// Ondrel's window road plays its room at 4 to 8 times real time: a room slower than that falls
// behind the other device.
#include "platform/audio/simulated/simulated_room.h"
#include "platform/audio/simulated/simulated_world.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace RezovErizo::Platform::Audio;

namespace
{
constexpr int blockSize = 512;
constexpr double ratio = 1.00037; // output frames per input frame: the clocks 370 ppm apart

std::vector<float> arrivalBetweenSamples()
{
    std::vector<float> ir (600, 0.0f);
    for (int n = 0; n < 96; ++n)
    {
        const double x = double (n) - 47.0 - 0.333;
        const double r = x / 48.5;
        ir[std::size_t (300 + n)] = float (std::sin (M_PI * x) / (M_PI * x) * std::sqrt (std::max (0.0, 1.0 - r * r)));
    }
    ir[520] += 0.15f;
    return ir;
}

OutputHistory playedHistory()
{
    OutputHistory history;
    history.reset (1);
    std::vector<float> played (48000);
    for (std::size_t i = 0; i < played.size(); ++i)
        played[i] = float (std::sin (double (i) * 0.37) * 0.5);
    const float* channels[] = { played.data() };
    history.append (0, channels, 1, int (played.size()));
    return history;
}

double heardAt (std::int64_t frame) { return double (frame) * ratio - 11.25; }

void BM_BlockByAnInterpolationPerTap (benchmark::State& state)
{
    const auto history = playedHistory();
    const auto ir = arrivalBetweenSamples();
    std::vector<double> out (blockSize);
    for (auto _ : state)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            double sum = 0.0;
            for (std::size_t k = 0; k < ir.size(); ++k)
                if (ir[k] != 0.0f)
                    sum += double (ir[k]) * double (history.at (0, heardAt (20000 + i - std::int64_t (k))));
            out[std::size_t (i)] = sum;
        }
        benchmark::DoNotOptimize (out.data());
    }
    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_BlockByAnInterpolationPerTap);

void BM_BlockInterpolatedThenConvolved (benchmark::State& state)
{
    const auto history = playedHistory();
    const auto ir = arrivalBetweenSamples();
    std::vector<double> out;
    for (auto _ : state)
    {
        history.convolveResampled (0, 20000, blockSize, ir, heardAt, out);
        benchmark::DoNotOptimize (out.data());
    }
    state.SetItemsProcessed (state.iterations() * blockSize);
}
BENCHMARK (BM_BlockInterpolatedThenConvolved);

/** A second of a loudspeaker device and a microphone device 370 ppm apart (items: frames heard). */
void BM_SecondOfATwoClockRoom (benchmark::State& state)
{
    SimulatedDeviceDescription microphone;
    microphone.name = "Microphone";
    microphone.uid = "bench:microphone";
    microphone.inputChannels = 1;
    microphone.outputChannels = 0;
    microphone.driftPpm = 370.0;
    SimulatedDeviceDescription speakers;
    speakers.name = "Speakers";
    speakers.uid = "bench:speakers";
    speakers.inputChannels = 0;
    speakers.outputChannels = 1;
    RoomPath path;
    path.outputUid = speakers.uid;
    path.inputUid = microphone.uid;
    path.impulseResponse = arrivalBetweenSamples();
    auto world = std::make_shared<SimulatedWorld> (std::vector { microphone, speakers }, RoomDescription { { path }, {} },
                                                   SimulatedTime::manual);
    const auto silent = [] (const float* const*, int, float* const* out, int outCount, int frames, const SimulatedBlockContext& c) {
        for (int ch = 0; ch < outCount; ++ch)
            for (int i = 0; i < frames; ++i)
                out[ch][i] = float (std::sin (double (c.streamPosition + i) * 0.37) * 0.5);
    };
    world->start (speakers.uid, 48000.0, blockSize, silent);
    world->start (microphone.uid, 48000.0, blockSize, silent);
    for (auto _ : state)
        world->advanceBy (1.0);
    state.SetItemsProcessed (state.iterations() * 48000);
}
BENCHMARK (BM_SecondOfATwoClockRoom)->Unit (benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
