/*
 * Turns several takes of one channel into a single recording by shifting each onto the first and
 * taking a median across them. The small helpers supply the search width, the usable length, the
 * spread of the lags and the pick of the quietest take. combineCapTakes then copies channel 0 of
 * each take, aligns the copies and combines them, so the shared buffers are never written.
 */
#include "wizard/capture_processing/single_take_combine.h"

#include "wizard/dsp/correlation.h"
#include "wizard/dsp/fractional_delay.h"
#include "wizard/dsp/take_median.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace RezovErizo::Wizard
{
int capCombineMaxLag (int rate) noexcept
{
    // At 48000 Hz this gives 2400 samples; the floor of 64 takes over below about 1280 Hz.
    return std::max (64, static_cast<int> (std::lround (0.05 * rate)));
}

int commonTakeLength (const std::vector<SharedTake>& takes) noexcept
{
    if (takes.empty())
        return 0;
    int n = std::numeric_limits<int>::max();
    // One null or channelless take pulls the result to 0, and combineCapTakes returns early on
    // that length.
    for (const auto& take : takes)
        n = std::min (n, take != nullptr && take->getNumChannels() > 0 ? take->getNumSamples() : 0);
    return n;
}

std::int64_t lockSpan (const std::vector<int>& lags) noexcept
{
    std::int64_t span = 0;
    for (std::size_t i = 1; i < lags.size(); ++i)
    {
        // Widened before subtracting, as the difference of two int lags can overflow an int.
        const std::int64_t d = static_cast<std::int64_t> (lags[i]) - lags[0];
        span = std::max (span, d < 0 ? -d : d);
    }
    return span;
}

int leastNoisyTake (const std::vector<double>& scores, int takeCount) noexcept
{
    if (takeCount < 2)
        return 0;
    const int count = std::min (takeCount, static_cast<int> (scores.size()));
    int best = 0;
    for (int i = 1; i < count; ++i)
        if (scores[(std::size_t) i] < scores[(std::size_t) best])
            best = i;
    return best;
}

void combineCapTakes (const std::vector<SharedTake>& takes, int length, int rate, bool subwoofer, int maxLag,
                      LegacyCombineOut& out, const DspCancelToken& token)
{
    out.samples.clear();
    if (token.cancelled() || takes.empty() || length <= 0)
        return;

    std::vector<std::vector<double>> aligned;
    aligned.reserve (takes.size());
    for (const auto& take : takes)
    {
        // Unchecked here: each take must be non-null and hold at least `length` samples in channel
        // 0, which a length from commonTakeLength guarantees.
        const float* data = take->getReadPointer (0);
        aligned.emplace_back (data, data + length);
    }
    out.lagToAnchor.assign (takes.size(), 0.0);

    for (std::size_t i = 1; i < aligned.size(); ++i)
    {
        if (token.cancelled())
            return;
        double lag = 0.0, coefficient = 0.0;
        correlateByFft (aligned[0].data(), aligned[i].data(), length, maxLag, lag, coefficient);
        out.lagToAnchor[i] = lag;
        // A separate output buffer, because the shift still reads aligned[i]; the move then
        // replaces the unshifted copy.
        std::vector<double> shifted;
        fractionalDelayFft (shifted, aligned[i].data(), length, lag);
        aligned[i] = std::move (shifted);
    }

    std::vector<double> combined;
    combineTakesByMedian (combined, aligned, rate, subwoofer, token);
    if (token.cancelled())
        return;
    out.samples.assign (combined.begin(), combined.end());
}

juce::String joinFixed (const std::vector<double>& values, int decimals)
{
    juce::StringArray parts;
    for (const double v : values)
        parts.add (juce::String (v, decimals));
    return parts.joinIntoString (",");
}
} // namespace RezovErizo::Wizard
