#pragma once

#include <algorithm>

namespace RezovErizo::Gpu
{
/** The level of an accelerated convolver's routes across missed blocks. A block whose
    grains did not come back in time fades the routes out (a linear ramp over the block
    down to silence, applied to whatever part of the output the convolver has), they stay
    silent while blocks keep missing, and the first complete block fades them back in. So
    a late grain costs a dip, not a click.

    Threads: the audio thread only (the owner's processBatch and readTap). */
class MissFade
{
public:
    /** Once per block, before its output is read: whether the block is complete. */
    void startBlock (bool complete) noexcept
    {
        from = level;
        level = complete ? 1.0f : 0.0f;
    }

    /** Applies the block's ramp to count samples of one output. */
    void apply (float* samples, int count) const noexcept
    {
        if (from == 1.0f && level == 1.0f)
            return;
        if (from == 0.0f && level == 0.0f)
        {
            std::fill (samples, samples + count, 0.0f);
            return;
        }
        const float step = (level - from) / static_cast<float> (std::max (1, count));
        for (int i = 0; i < count; ++i)
            samples[i] *= from + step * static_cast<float> (i + 1);
    }

    /** Full level, as after a reset. */
    void reset() noexcept { from = level = 1.0f; }

private:
    float from = 1.0f;  // level at the start of the current block
    float level = 1.0f; // level at its end
};
} // namespace RezovErizo::Gpu
