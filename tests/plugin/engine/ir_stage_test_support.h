#pragma once

#include "convolver_test_support.h"

#include "plugin/engine/juce_convolution_processor.h"

#include <sys/mman.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <vector>

namespace RezovErizo::Testing
{
/** A noise impulse response that decays, so that it has no silent end to trim. */
inline std::vector<float> decayingNoise (std::size_t count, unsigned seed)
{
    auto samples = noise (count, seed);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] *= static_cast<float> (std::exp (-3.0 * double (i) / double (count))) * 0.5f + 0.05f;
    return samples;
}

/** Runs samples through a stage in host blocks of blockSize (the last one shorter). */
inline std::vector<float> runStage (AudioProcessorBase& stage, std::vector<float> samples, int blockSize)
{
    for (std::size_t done = 0; done < samples.size();)
    {
        const auto count = std::min (samples.size() - done, static_cast<std::size_t> (blockSize));
        stage.process (samples.data() + done, static_cast<int> (count));
        done += count;
    }
    return samples;
}

/** A prepared stage over taps at the given rates. */
inline std::unique_ptr<JUCEConvolutionProcessor> preparedStage (const std::vector<float>& taps, double hostRate, int blockSize,
                                                                 bool share, double irRate = 0.0, int mode = 0)
{
    auto stage = std::make_unique<JUCEConvolutionProcessor> (taps, irRate, mode);
    stage->setShareSpectra (share);
    stage->prepare (hostRate, blockSize);
    return stage;
}

/** True while any page of [address, address + length) is mapped in this process. */
inline bool isMapped (const void* address, std::size_t length)
{
    std::vector<unsigned char> residency ((length + 4095) / 4096 + 1);
    return mincore (const_cast<void*> (address), length, residency.data()) == 0 || errno != ENOMEM;
}

inline double maxAbsDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    double worst = a.size() == b.size() ? 0.0 : 1.0e30;
    for (std::size_t i = 0; i < std::min (a.size(), b.size()); ++i)
        worst = std::max (worst, std::abs (double (a[i]) - double (b[i])));
    return worst;
}
} // namespace RezovErizo::Testing
