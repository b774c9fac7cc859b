/*
 * Collects the takes of one capture set, each one period long, and passes them on to be combined.
 * Beginning a set wipes it; captures then come in through the align path, which resamples along
 * the capture's own anchors, or through the plain path, which cuts at period boundaries after
 * correcting the ratio when the clock is checked. The ratio found for one capture stays in the set
 * and serves the next one. Combining only reads the takes, so it can run again after more have
 * arrived.
 */
#include "wizard/dsp/multi_take_capture_set.h"

#include "wizard/dsp/anchor_resampler.h"
#include "wizard/dsp/capture_integrity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace RezovErizo::Wizard
{

namespace
{
bool isExcluded (const std::vector<std::int32_t>& excluded, int period)
{
    return std::find (excluded.begin(), excluded.end(), period) != excluded.end();
}

// The buffer must hold at least periods * periodSamples samples. With a period of 4, take 1 is
// samples 4 to 7. Excluded indices count periods within this capture, not takes in the set.
void appendPeriods (MultiTakeProcessor& set, const float* samples, int periods, const std::vector<std::int32_t>* excluded)
{
    const auto n = static_cast<std::size_t> (set.periodSamples);
    for (int k = 0; k < periods; ++k)
        if (excluded == nullptr || ! isExcluded (*excluded, k))
            set.takes.emplace_back (samples + static_cast<std::size_t> (k) * n, samples + static_cast<std::size_t> (k + 1) * n);
}

// The single anchor ties output 0 to capture frame 0, so the ratio alone sets the rest of the
// timeline. The output is as long as the input, which keeps a whole number of periods whole.
std::vector<float> resampledFromStart (const float* samples, int count, double ratio)
{
    return resampleAlongAnchors (samples, count, { CaptureAnchor { 0, 0.0 } }, count, ratio);
}
} // namespace

void multiTakeBeginSet (MultiTakeProcessor& set, int sampleRate, int periodSamples, int startSilenceSamples,
                        bool clockCheck, bool subPlay, double bandLowHz, double bandHighHz)
{
    set = MultiTakeProcessor {};
    set.sampleRate = sampleRate;
    set.periodSamples = periodSamples;
    set.startSilenceSamples = startSilenceSamples;
    set.clockCheck = clockCheck;
    set.subPlay = subPlay;
    set.bandLowHz = bandLowHz;
    set.bandHighHz = bandHighHz;
}

bool multiTakeAlignTake (MultiTakeProcessor& set, const juce::AudioBuffer<float>& buffer,
                         const MultiTakeProcessor::CaptureAlign& align, MultiTakeProcessor::CaptureIntegrity integrity)
{
    if (set.periodSamples < 1 || align.takes < 1 || align.breakpoints.empty() || align.breakpoints.front().outputOffset != 0
        || buffer.getNumSamples() < 1 || buffer.getNumChannels() < 1)
        return false;
    // The product is formed in 64 bits because the resampler takes an int count: 480000 samples
    // times 5000 takes is 2.4e9, which would overflow an int.
    const auto outputCount = static_cast<std::int64_t> (set.periodSamples) * align.takes;
    if (outputCount > std::numeric_limits<int>::max())
        return false;
    const auto positionsFinite = std::all_of (align.breakpoints.begin(), align.breakpoints.end(),
                                              [] (const CaptureAnchor& a) { return std::isfinite (a.captureFrame); });
    if (! positionsFinite)
        return false;

    const float* samples = buffer.getReadPointer (0);
    const int count = buffer.getNumSamples();
    auto ratio = integrity.ratio;
    if (! integrity.ratioDecided)
        ratio = assessCaptureIntegrity (samples, count, align, set.periodSamples, set.haveRatio ? 1 : 0, set.ratio);
    if (! std::isfinite (ratio.decidedSlope))
        return false;

    auto anchors = align.breakpoints;
    juce::String cutSlopeSource;
    if (anchors.size() == 1 && align.slopeCorrection)
    {
        // A lone anchor was placed using the base slope, so a different decided slope moves it by
        // the difference over the reference offset: 0.00002 over 48000 samples is 0.96 frames.
        // Captures with several anchors keep their positions, and the cut slope source stays
        // empty.
        anchors.front().captureFrame += (ratio.decidedSlope - align.baseSlope) * align.referenceOffset;
        if (! std::isfinite (anchors.front().captureFrame))
            return false;
        cutSlopeSource = ratio.label == "acoustic" ? "acoustic" : "clock";
    }

    integrity.ratio = ratio;
    integrity.excludedTakes = align.excludedTakes;
    integrity.takes = align.takes;
    integrity.cutSlopeSource = cutSlopeSource;

    int excluded = 0;
    // Counting by period index rather than by list size ignores repeated and out-of-range entries:
    // the list 1, 1, 7 with three takes counts as one.
    for (int k = 0; k < align.takes; ++k)
        if (isExcluded (align.excludedTakes, k))
            ++excluded;
    set.lastExcludedCount = excluded;
    set.aligned = true;
    set.excludedTotal += excluded;

    // When every period is excluded, nothing is resampled and the set's ratio stays as it was, but
    // the integrity record is still kept and the capture still counts as accepted.
    if (excluded < align.takes)
    {
        const auto resampled = resampleAlongAnchors (samples, count, anchors, static_cast<int> (outputCount), ratio.decidedSlope);
        set.ratio = ratio.decidedSlope;
        set.haveRatio = ratio.label != "nominal";
        appendPeriods (set, resampled.data(), align.takes, &align.excludedTakes);
    }
    set.integrities.push_back (std::move (integrity));
    return true;
}

bool multiTakeAddTake (MultiTakeProcessor& set, const juce::AudioBuffer<float>& buffer)
{
    const int count = buffer.getNumSamples();
    if (set.periodSamples < 1 || count < 1 || count % set.periodSamples != 0 || buffer.getNumChannels() < 1)
        return false;
    const int periods = count / set.periodSamples;
    const float* samples = buffer.getReadPointer (0);

    if (! set.clockCheck)
    {
        appendPeriods (set, samples, periods, nullptr);
        return true;
    }

    if (periods >= 2)
    {
        const auto estimate = estimateAcousticRatio (samples, count, set.periodSamples);
        if (estimate.ok)
        {
            // Takes are only pending while no ratio is known, so the backlog is resampled once, on
            // the first estimate. On this path those takes are the oldest, hence the walk from the
            // front of the list.
            const bool wasKnown = set.haveRatio;
            set.ratio = estimate.ratio;
            set.haveRatio = true;
            if (! wasKnown && set.pendingTakeCount > 0)
            {
                const auto pending = std::min (static_cast<std::size_t> (set.pendingTakeCount), set.takes.size());
                for (std::size_t t = 0; t < pending; ++t)
                {
                    auto& take = set.takes[t];
                    const std::vector<float> asFloats (take.begin(), take.end());
                    const auto resampled = resampledFromStart (asFloats.data(), set.periodSamples, set.ratio);
                    take.assign (resampled.begin(), resampled.end());
                }
                set.pendingTakeCount = 0;
            }
        }
    }

    if (set.haveRatio)
    {
        const auto resampled = resampledFromStart (samples, count, set.ratio);
        appendPeriods (set, resampled.data(), periods, nullptr);
    }
    else
    {
        appendPeriods (set, samples, periods, nullptr);
        set.pendingTakeCount += periods;
    }
    return true;
}

MultiTakeCombineResult multiTakeCombine (MultiTakeProcessor& set, WizardDebugLogger* logger,
                                         ClusterBarHistory* clusterBarHistory, TakeLaneSet* lanes)
{
    MultiTakeCombineResult result;
    const int n = static_cast<int> (set.takes.size());
    if (n > 0)
    {
        // Repeating a combine without new takes must not feed the same pair to the lanes twice.
        const bool feedLanes = set.lanesFedTakeCount < n;
        combineMultiTakeSet (result, set.takes, set.sampleRate, set.startSilenceSamples, logger,
                             set.clockCheck || set.aligned ? nullptr : clusterBarHistory, set.bandLowHz, set.bandHighHz,
                             lanes, set.subPlay, feedLanes);
        // The count moves only at even sizes, matching the combine step's own condition. After
        // three takes it still says two, so the fourth triggers a feed.
        if (lanes != nullptr && feedLanes && n > 1 && n % 2 == 0)
            set.lanesFedTakeCount = n;
    }
    // This has to follow the combine call, which resets the whole result. A set without takes
    // still returns its records.
    result.integrities = set.integrities;
    return result;
}

} // namespace RezovErizo::Wizard
