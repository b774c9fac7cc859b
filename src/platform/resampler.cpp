/*
 * Streams one channel of doubles through a soxr converter. The constructor and the probe in
 * inputLengthBeforeFirstOutput both build theirs with createSoxr, so the probe measures the same
 * filter without disturbing the live signal. History stays in the handle from one process call to
 * the next until clear, while the output block is overwritten by each call that converts.
 */
#include "platform/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace RezovErizo::Platform
{
namespace
{
    // Silence is handed over one sample per call when probing; this bounds the calls.
    constexpr int kMaxProbeInput = 1 << 22;
    constexpr std::size_t kOutputChunk = 4096;

    soxr_t createSoxr (double sourceRate, double destinationRate, Resampler::Phase phase)
    {
        // NaN compares false with everything, so the sign tests alone would let it through.
        if (! std::isfinite (sourceRate) || ! std::isfinite (destinationRate) || sourceRate <= 0.0 || destinationRate <= 0.0)
            return nullptr;

        auto quality = soxr_quality_spec (SOXR_VHQ | (phase == Resampler::Phase::minimum ? SOXR_MINIMUM_PHASE : SOXR_LINEAR_PHASE),
                                          SOXR_DOUBLE_PRECISION);
        // soxr wants bits, and one bit is worth 20 * log10 (2), about 6.02 dB: 180.15 dB gives
        // about 29.9 bits.
        quality.precision = Resampler::kStopBandAttenuationDb / (20.0 * std::log10 (2.0));
        // As a fraction of the Nyquist frequency: 2 percent gives a pass band up to 0.98.
        quality.passband_end = 1.0 - Resampler::kTransitionBandPercent / 100.0;
        quality.stopband_begin = 1.0;
        quality.phase_response = phase == Resampler::Phase::minimum ? 0.0 : 50.0;

        const auto io = soxr_io_spec (SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        const auto runtime = soxr_runtime_spec (1);
        soxr_error_t error = nullptr;
        auto* resampler = soxr_create (sourceRate, destinationRate, 1, &error, &io, &quality, &runtime);
        if (error != nullptr)
        {
            soxr_delete (resampler);
            return nullptr;
        }
        return resampler;
    }
} // namespace

Resampler::Resampler (double source, double destination, int maxInputLength, Phase phaseResponse)
    : sourceRate (source),
      destinationRate (destination),
      phase (phaseResponse),
      maxInput (std::max (1, maxInputLength)),
      handle (createSoxr (source, destination, phaseResponse))
{
    // Only a starting size, since process grows the block when needed: 512 samples from 48000 to
    // 96000 Hz give 4096 + 1024 = 5120. The division is sound because a handle exists only for
    // positive rates.
    if (handle != nullptr)
        outputBlock.resize (kOutputChunk + static_cast<std::size_t> (std::ceil (maxInput * (destination / source))));
}

Resampler::~Resampler()
{
    soxr_delete (static_cast<soxr_t> (handle));
}

int Resampler::inputLengthBeforeFirstOutput() const
{
    if (handle == nullptr)
        return 1;

    // A fresh converter of the same settings, fed silence until it delivers anything.
    auto* probe = createSoxr (sourceRate, destinationRate, phase);
    if (probe == nullptr)
        return 1;

    const double zero = 0.0;
    double sink[64];
    int fed = 0;
    for (int call = 0; call < kMaxProbeInput; ++call)
    {
        std::size_t used = 0, produced = 0;
        if (soxr_process (probe, &zero, 1, &used, sink, std::size (sink), &produced) != nullptr)
            break;
        fed += static_cast<int> (used);
        if (produced > 0)
            break;
    }
    soxr_delete (probe);
    return std::max (1, fed);
}

int Resampler::process (const double* input, int count, double*& output)
{
    // Set before the early return too, so the caller never keeps a pointer from an earlier call;
    // without a handle the block is empty.
    output = outputBlock.data();
    if (handle == nullptr || input == nullptr || count <= 0)
        return 0;

    auto* resampler = static_cast<soxr_t> (handle);
    std::size_t taken = 0, produced = 0;
    const auto total = static_cast<std::size_t> (count);
    for (;;)
    {
        // Keeps at least kOutputChunk free for each soxr call. With 5120 slots and 2000 filled,
        // 3120 are left, so the block grows to 14336; resize keeps the samples already made.
        if (outputBlock.size() - produced < kOutputChunk)
            outputBlock.resize (outputBlock.size() * 2 + kOutputChunk);

        const auto space = outputBlock.size() - produced;
        std::size_t used = 0, made = 0;
        if (soxr_process (resampler, input + taken, total - taken, &used, outputBlock.data() + produced, space, &made) != nullptr)
            break;
        taken += used;
        produced += made;
        // Done once all input is in and the converter had room to spare for its output.
        if (taken >= total && made < space)
            break;
    }
    // Taken again because a resize in the loop may have moved the block.
    output = outputBlock.data();
    return static_cast<int> (produced);
}

void Resampler::clear()
{
    if (handle != nullptr)
        soxr_clear (static_cast<soxr_t> (handle));
}
} // namespace RezovErizo::Platform
