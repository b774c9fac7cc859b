/*
 * Builds synthetic stamp series from a seeded generator and shifts positions from an index on to
 * imitate a step.
 */
#include "clock_test_series.h"

#include <cmath>
#include <random>

namespace RezovErizo::Testing
{
std::vector<Wizard::ClockStamp> makeStamps (const StampSeriesShape& shape)
{
    std::mt19937_64 random (shape.seed);
    std::normal_distribution<double> jitter (0.0, 1.0);
    std::vector<Wizard::ClockStamp> stamps (static_cast<std::size_t> (shape.count));
    for (std::size_t i = 0; i < stamps.size(); ++i)
    {
        const auto position = static_cast<std::int64_t> (i) * shape.framesPerStamp;
        // With the defaults stamp 1 has position 256, hence 256 / 48000 s, or 5333333 ns after
        // startNs once rounded; jitter moves the time, never the position.
        const double offsetNs = static_cast<double> (position) / shape.rateHz * 1e9 + shape.jitterNs * jitter (random);
        stamps[i] = { position, shape.startNs + std::llround (offsetNs), shape.hardware };
    }
    return stamps;
}

void addClockStep (std::vector<Wizard::ClockStamp>& stamps, std::size_t from, std::int64_t frames)
{
    for (auto i = from; i < stamps.size(); ++i)
        stamps[i].position += frames;
}
} // namespace RezovErizo::Testing
