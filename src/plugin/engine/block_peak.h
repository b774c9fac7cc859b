#pragma once

namespace RezovErizo
{
/** The largest magnitude among count samples (0 for none): what a meter holds of a
    block, and 0 exactly when every sample is zero (of either sign); NaN when any sample
    is NaN. One pass with several independent accumulators, so that it runs at the rate
    the samples load rather than at the latency of one running maximum. Any thread;
    allocates nothing. */
float blockPeak (const float* samples, int count) noexcept;

/** Multiplies count samples by gain in place and gives the block peak of the result, in
    one pass (a gain stage followed by its meter). */
float scaleAndPeak (float* samples, float gain, int count) noexcept;
} // namespace RezovErizo
