#pragma once

#include "wizard/dsp/dsp_cancel_token.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo::Wizard
{
/** What the combine of a channel's failed single takes hands back: the combined recording
    (empty when the job was cancelled or produced nothing) and each take's fractional lag
    against the first take (entry 0 is 0). Written by the combine job only, read by its
    completion on the message thread after the job has finished. */
struct LegacyCombineOut
{
    std::vector<float> samples;
    std::vector<double> lagToAnchor;
};

using SharedTake = std::shared_ptr<const juce::AudioBuffer<float>>;

/** The widest lag the takes' alignment searches: 5 % of the rate, at least 64 samples. */
int capCombineMaxLag (int rate) noexcept;

/** The smallest sample count among the takes; a missing take counts as 0, no take gives 0. */
int commonTakeLength (const std::vector<SharedTake>& takes) noexcept;

/** How far the judge's locks spread: the largest |lag_i - lag_0|; 0 for fewer than two. */
std::int64_t lockSpan (const std::vector<int>& lags) noexcept;

/** The take with the lowest noise score among the first min(takeCount, scores) entries; the
    earliest of equal scores wins; 0 for fewer than two takes. */
int leastNoisyTake (const std::vector<double>& scores, int takeCount) noexcept;

/** Aligns every take onto the first with sub-sample precision (FFT correlation within
    plus or minus maxLag, then an FFT fractional shift) and combines channel 0 of the first
    `length` samples of each by the per-cell frequency-domain median. `subwoofer` selects
    the complex median alone. Leaves the samples empty when cancelled. Any thread; reads
    only the shared takes. */
void combineCapTakes (const std::vector<SharedTake>& takes, int length, int rate, bool subwoofer, int maxLag,
                      LegacyCombineOut& out, const DspCancelToken& token);

/** Numbers joined by "," with the given decimals, as the combine's log lines list them. */
juce::String joinFixed (const std::vector<double>& values, int decimals);
} // namespace RezovErizo::Wizard
