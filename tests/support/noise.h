#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RezovErizo::Testing
{
/** Reproducible white noise, uniform in [-amplitude, amplitude): a 32-bit xorshift, so
    that a seed gives the same samples on every machine, with every standard library and
    in every process (a test and the peer it starts feed the same signal). Seed 0, which
    the xorshift cannot leave, stands for a fixed other seed. */
class NoiseGenerator
{
public:
    explicit NoiseGenerator (std::uint32_t seed, float amplitudeToUse = 1.0f) noexcept
        : state (seed == 0 ? 0x9e3779b9u : seed), amplitude (amplitudeToUse)
    {
    }

    float next() noexcept
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float> ((static_cast<double> (state >> 9) * 0x1.0p-22 - 1.0) * amplitude);
    }

private:
    std::uint32_t state;
    double amplitude;
};

/** count samples of NoiseGenerator (seed, amplitude). */
inline std::vector<float> noise (std::size_t count, std::uint32_t seed, float amplitude = 1.0f)
{
    NoiseGenerator generator (seed, amplitude);
    std::vector<float> samples (count);
    for (auto& sample : samples)
        sample = generator.next();
    return samples;
}
} // namespace RezovErizo::Testing
