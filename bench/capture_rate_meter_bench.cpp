// The system-audio thread's clock measurement per delivery: the capture rate meter of a record
// stream fed a piece of 256 frames every 5.33 ms (a 256-frame cycle at 48 kHz), with a window of
// a minute as the PulseAudio layer keeps it, once its window is full. Each delivery adds a point
// every 10 ms at most; the meter's cost per call should not grow with the window.

#include "desktop/audio/capture_rate_meter.h"
#include "desktop/audio/off_clock_capture_reader.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace
{
void meterPerDelivery (benchmark::State& state)
{
    const auto windowSeconds = double (state.range (0));
    velko::vasq::CaptureRateMeter meter (windowSeconds, 0.01);
    velko::vasq::CaptureFifo fifo;
    fifo.allocate (2, 48000.0, 1024);
    constexpr double piece = 256.0, rate = 48000.0;
    double frames = 0.0;
    std::int64_t nowNs = 0;
    const auto deliver = [&] {
        frames += piece;
        nowNs = std::int64_t (frames / rate * 1e9) + (std::int64_t (frames) * 7919 % 200'000); // up to 0.2 ms late
        meter.add (frames, nowNs);
        meter.publish (fifo, frames, nowNs);
    };
    // Fill the window first: the settle time, then the window and a little more.
    while (double (nowNs) * 1e-9 < windowSeconds + 3.0)
        deliver();
    for (auto _ : state)
    {
        deliver();
        benchmark::DoNotOptimize (meter.rate());
    }
}
BENCHMARK (meterPerDelivery)->Arg (5)->Arg (60)->Unit (benchmark::kNanosecond);
} // namespace

BENCHMARK_MAIN();
