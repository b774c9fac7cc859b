#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** The frames a pair's stamp rings hold at `rate`, from the "ringBufferSize" setting: a positive setting
    grows with rates above 96 kHz (by rate / 96000, and by 2 above 192 kHz, rounded half to even); 0 stays
    0 and a negative setting counts as 0. */
std::int64_t pairRingFrames (int setting, double rate);

/** The blocks a stamp ring is asked to hold: enough blocks of `blockSize` (at least 1) for `frames`, and
    one more. */
std::int64_t pairStampRingRequest (std::int64_t frames, int blockSize);

/** The pair poller's period: one period of the longer block, in whole milliseconds rounded up, at least 1. */
int pairPollPeriodMs (int outputBlock, int inputBlock, double rate);

/** The block the output of a pair is expected to open with: the smallest positive listed size capped at
    512, or 512 when none is listed. */
int predictedPairOutputBlock (const juce::Array<int>& listedSizes);

/** The log word of a pair failure's cause code ("other" for codes outside 1 to 5). */
const char* pairOpenCauseLabel (std::int32_t cause);
} // namespace RezovErizo::Wizard
