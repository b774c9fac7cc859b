/*
 * Combines a set of takes into one signal while dropping time-frequency cells that stand out in a
 * single take. combineWithCellExcision shifts the takes onto the set's first member, the anchor,
 * then runs either the plain median or excisePerCell, and at the end moves the result onto take
 * 0's timeline. excisePerCell transforms the aligned takes, measures a noise floor in the anchor's
 * opening frames, has exciseStandoutCells clear the keep masks, and inverts the masked median
 * spectrum. The masks hold 1 for a kept cell and 0 for an excised one throughout.
 */
#include "wizard/dsp/cell_excision.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/dsp/cell_clusters.h"
#include "wizard/dsp/correlation.h"
#include "wizard/dsp/fractional_delay.h"
#include "wizard/dsp/signal_statistics.h"
#include "wizard/dsp/take_median.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{

namespace
{
constexpr int kSmallestExcisedCluster = 6;

// Only the half of the n x n grid with the lower take as row is read: with 4 takes, (3, 1) and (1,
// 3) both give entry 7. A caller asking in descending order must therefore flip the lag's sign
// itself. Null when the grid is absent or too small, or an index is out of range; a negative index
// turns into a huge unsigned one and is refused too.
const TakePairVerdict* verdictOf (const CellExcisionInputs& inputs, int i, int j)
{
    const auto n = inputs.takes->size();
    const auto row = static_cast<std::size_t> (std::min (i, j)), column = static_cast<std::size_t> (std::max (i, j));
    if (inputs.pairs == nullptr || inputs.pairs->size() < n * n || row >= n || column >= n)
        return nullptr;
    return &(*inputs.pairs)[row * n + column];
}

// Every take of the set shifted onto the anchor's timeline, `length` samples each.
std::vector<std::vector<double>> alignOnAnchor (const CellExcisionInputs& inputs, const std::vector<int>& set, int length)
{
    const auto& takes = *inputs.takes;
    const int anchor = set.front();
    std::vector<std::vector<double>> aligned;
    // The anchor goes in uncut and may be longer than the others, which get exactly `length`
    // samples.
    aligned.push_back (takes[static_cast<std::size_t> (anchor)]);
    for (std::size_t k = 1; k < set.size(); ++k)
    {
        const int t = set[k];
        double lag = 0.0;
        if (const auto* v = verdictOf (inputs, anchor, t); v != nullptr && v->lagValid)
        {
            // The stored lag is that of the higher take against the lower. With anchor 2 and take
            // 0, a stored 3.5 becomes -3.5.
            lag = anchor > t ? -v->lag : v->lag;
        }
        else
        {
            // Without a valid verdict the lag is measured here. The coefficient is not looked at,
            // so even a weakly correlated take is shifted and used.
            double coefficient = 0.0;
            correlateByFft (takes[static_cast<std::size_t> (anchor)].data(), takes[static_cast<std::size_t> (t)].data(), length,
                            inputs.correlationHalfWidth, lag, coefficient);
        }
        std::vector<double> shifted;
        fractionalDelayFft (shifted, takes[static_cast<std::size_t> (t)].data(), length, lag);
        aligned.push_back (std::move (shifted));
    }
    return aligned;
}

// Per-cell mode from the transform on, for two or more aligned takes; takes too short
// for three frames get their sample-wise mean instead.
void excisePerCell (std::vector<double>& out, const CellExcisionInputs& inputs, const std::vector<std::vector<double>>& aligned,
                    std::size_t anchorLength, PerCellExcisionStats& stats)
{
    const int rate = inputs.sampleRate;
    const int n = medianFrameLength (rate);
    const int hop = n > 3 ? n / 2 : 1;
    const int bins = n / 2 + 1;
    const auto window = periodicHann (n);
    const auto analysed = excisionBinRange (rate, n, inputs.bandLowHz, inputs.bandHighHz);
    const auto takeCount = aligned.size();

    std::vector<ComplexBuffer> spectra (takeCount);
    int frames = std::numeric_limits<int>::max();
    for (std::size_t t = 0; t < takeCount; ++t)
    {
        int takeFrames = 0;
        stftFrames (spectra[t], aligned[t].data(), static_cast<int> (aligned[t].size()), n, hop, window, takeFrames);
        // A longer anchor can give more frames than the other takes; the smallest count keeps
        // every later cell index inside all the spectra.
        frames = std::min (frames, takeFrames);
    }

    // stats keeps its reset values on this path, so a mean reports no excised cells and suggests
    // no escalation.
    if (frames < 3)
    {
        const auto length = aligned.front().size();
        out.assign (length, 0.0);
        for (const auto& take : aligned)
            for (std::size_t i = 0; i < std::min (length, take.size()); ++i)
                out[i] += take[i];
        for (auto& v : out)
            v /= static_cast<double> (takeCount);
        return;
    }

    const auto cells = static_cast<std::size_t> (frames) * static_cast<std::size_t> (bins);
    std::vector<std::vector<double>> magnitudes (takeCount, std::vector<double> (cells));
    for (std::size_t t = 0; t < takeCount; ++t)
        for (std::size_t c = 0; c < cells; ++c)
            magnitudes[t][c] = std::hypot (spectra[t][c].real(), spectra[t][c].imag());

    // The anchor's start silence sets the floor.
    const int silenceFrames = std::max (1, std::min ((inputs.startSilenceSamples - n) / hop + 1, frames - 1));
    // One floor per bin, the median over the silent frames, so a single noisy frame barely moves
    // it. With n 1024, hop 512 and 4096 silent samples, (4096 - 1024) / 512 + 1 gives 7 frames;
    // the clamp keeps at least one frame and leaves at least one outside.
    std::vector<double> noise (static_cast<std::size_t> (bins));
    std::vector<double> column (static_cast<std::size_t> (silenceFrames));
    for (int b = 0; b < bins; ++b)
    {
        for (int f = 0; f < silenceFrames; ++f)
            column[static_cast<std::size_t> (f)] = magnitudes.front()[static_cast<std::size_t> (f * bins + b)];
        // The small addend keeps the floor above zero when the start is digital silence.
        noise[static_cast<std::size_t> (b)] = medianInPlace (column.data(), column.size()) + 1e-12;
    }

    std::vector<std::vector<std::uint8_t>> masks (takeCount, std::vector<std::uint8_t> (cells, 1));
    stats.excisedLargestCluster = exciseStandoutCells (magnitudes, frames, bins, noise, analysed, masks);

    // At 48000 Hz with n 1024 the edges are bins 9 (8.53 rounded up) and 54 (53.33 rounded up), so
    // LF is bins 0 to 8, MF 9 to 53 and HF the rest.
    const int lowBand = std::clamp (static_cast<int> (std::ceil (400.0 * n / rate)), 0, bins);
    const int midBand = std::max (lowBand, std::clamp (static_cast<int> (std::ceil (2500.0 * n / rate)), 0, bins));
    stats.excisedPerTake.assign (takeCount, 0);
    // Counted before the refill below, which would hide the cells that no take kept.
    std::vector<int> kept (cells, 0);
    for (std::size_t c = 0; c < cells; ++c)
        for (std::size_t t = 0; t < takeCount; ++t)
            kept[c] += masks[t][c] != 0 ? 1 : 0;
    // The statistics skip the silent frames at the front of the grid, yet the masks there still
    // act on the median.
    for (std::size_t c = static_cast<std::size_t> (silenceFrames) * static_cast<std::size_t> (bins); c < cells; ++c)
    {
        const int b = static_cast<int> (c % static_cast<std::size_t> (bins));
        for (std::size_t t = 0; t < takeCount; ++t)
            if (masks[t][c] == 0)
                ++stats.excisedPerTake[t];
        // A hole also counts as an excised cell, since its count of 0 is below the number of
        // takes.
        if (kept[c] == 0)
            ++stats.holes;
        if (kept[c] == 1)
            ++stats.singleTakeCells;
        if (kept[c] < static_cast<int> (takeCount))
        {
            ++stats.excisedCells;
            ++(b < lowBand ? stats.excisedLf : b < midBand ? stats.excisedMf : stats.excisedHf);
        }
    }

    // Hashed before the refill, so the hash describes what was excised; afterwards a hole would
    // look the same as a cell all takes kept.
    stats.maskHash = keepMaskHash (masks);
    // A cell every take lost is refilled from all of them.
    for (std::size_t c = 0; c < cells; ++c)
        if (kept[c] == 0)
            for (auto& mask : masks)
                mask[c] = 1;

    // subPlay sets both this name and the flag given to medianSpectrumAcrossTakes below; the two
    // must change together or the report names the wrong estimator.
    stats.estimator = inputs.subPlay ? "va" : "vb";
    // These are bare pointers into spectra and masks, so neither may be resized before the median
    // is done.
    std::vector<const std::complex<double>*> views;
    std::vector<const std::uint8_t*> maskViews;
    for (std::size_t t = 0; t < takeCount; ++t)
    {
        views.push_back (spectra[t].data());
        maskViews.push_back (masks[t].data());
    }
    ComplexBuffer median (cells);
    medianSpectrumAcrossTakes (views, &maskViews, static_cast<int> (cells), ! inputs.subPlay, {}, median.data());
    overlapAddInverse (out, median, frames, n, hop, window, static_cast<int> (anchorLength));
}

// The per-take counts follow the order of the combine set, not the take numbers: the first belongs
// to the anchor.
juce::String excisionLine (const PerCellExcisionStats& stats, std::size_t setSize, bool escalate)
{
    juce::StringArray perTake;
    for (const auto count : stats.excisedPerTake)
        perTake.add (juce::String (count));
    return "MultiTake percell: excised " + juce::String (stats.excisedCells) + " cells (LF " + juce::String (stats.excisedLf)
           + " / MF " + juce::String (stats.excisedMf) + " / HF " + juce::String (stats.excisedHf) + "), largest cluster "
           + juce::String (stats.excisedLargestCluster) + ", per take [" + perTake.joinIntoString (" ") + "], holes "
           + juce::String (stats.holes) + ", combineSet=" + juce::String (static_cast<int> (setSize))
           + ", escalateSuggested=" + (escalate ? "1" : "0");
}
} // namespace

// Both ends are inclusive and rounded inwards: at 48000 Hz and 1024 samples, 100 to 8000 Hz gives
// bins 3 to 170. Any positive low edge also drops bin 0, while an edge of 0 or less leaves its
// side open. A band too narrow to hold a bin yields lo above hi, for which exciseStandoutCells
// flags nothing.
ExcisionBins excisionBinRange (int sampleRate, int frameLength, double bandLowHz, double bandHighHz)
{
    ExcisionBins range { 0, frameLength / 2 };
    if (sampleRate <= 0)
        return range;
    if (bandLowHz > 0.0)
        range.lo = std::max (1, static_cast<int> (std::ceil (bandLowHz * frameLength / sampleRate)));
    if (bandHighHz > 0.0)
        range.hi = std::min (range.hi, static_cast<int> (std::floor (bandHighHz * frameLength / sampleRate)));
    return range;
}

// Tests each take against the median of the others and clears its mask where enough standing-out
// cells touch. Masks are only ever cleared here, so the caller must supply one grid of frames *
// bins per take, set to 1. The comparison uses the unmasked magnitudes, so the order of the takes
// does not affect the result. Returns the cell count of the largest excised cluster over all
// takes, 0 when there is none or fewer than two takes.
int exciseStandoutCells (const std::vector<std::vector<double>>& magnitudes, int frames, int bins,
                         const std::vector<double>& noiseFloor, ExcisionBins analysed,
                         std::vector<std::vector<std::uint8_t>>& masks)
{
    const auto takeCount = magnitudes.size();
    const auto cells = static_cast<std::size_t> (std::max (0, frames)) * static_cast<std::size_t> (std::max (0, bins));
    if (takeCount < 2 || noiseFloor.size() < static_cast<std::size_t> (std::max (0, bins)))
        return 0;

    int largest = 0;
    std::vector<double> others (takeCount - 1);
    std::vector<std::uint8_t> flags (cells);
    // The labelling insists on a value grid, but only cell counts are used here, so zeros do.
    const std::vector<double> values (cells, 0.0);
    std::vector<CellCluster> clusters;
    std::vector<std::int32_t> labels;
    for (std::size_t p = 0; p < takeCount; ++p)
    {
        for (std::size_t c = 0; c < cells; ++c)
        {
            const int b = static_cast<int> (c % static_cast<std::size_t> (bins));
            flags[c] = 0;
            if (b < analysed.lo || b > analysed.hi)
                continue;
            std::size_t k = 0;
            for (std::size_t t = 0; t < takeCount; ++t)
                if (t != p)
                    others[k++] = magnitudes[t][c];
            // The take under test is left out so that its own disturbance cannot raise the
            // reference. With two takes the reference is simply the other one.
            const double reference = medianInPlace (others.data(), others.size());
            const double rise = magnitudes[p][c] - reference;
            // Only a rise is flagged, never a dropout. For a reference of 1.0 and a floor of 0.05
            // the limit is max(0.4, 0.3) = 0.4, so 1.5 is flagged and 1.3 is not; a floor of 0.1
            // lifts the limit to 0.6 and 1.5 passes as well.
            flags[c] = rise > std::max (0.4 * reference, 6.0 * noiseFloor[static_cast<std::size_t> (b)]) ? 1 : 0;
        }

        labelCellClusters (clusters, flags, values, frames, bins, nullptr, nullptr, &labels);
        int largestOfTake = 0;
        for (std::size_t c = 0; c < cells; ++c)
        {
            const auto label = labels[c];
            // Smaller clusters stay in: 5 touching cells are kept, 6 are excised.
            if (label > 0 && clusters[static_cast<std::size_t> (label - 1)].count >= kSmallestExcisedCluster)
                masks[p][c] = 0;
        }
        for (const auto& cluster : clusters)
            if (cluster.count >= kSmallestExcisedCluster)
                largestOfTake = std::max (largestOfTake, cluster.count);
        largest = std::max (largest, largestOfTake);
    }
    return largest;
}

// Any non-zero byte hashes as 1, so only kept or excised matters. Take order and cell order both
// enter the result, and the multiplication wraps by design of unsigned arithmetic.
std::uint64_t keepMaskHash (const std::vector<std::vector<std::uint8_t>>& masks)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const auto& mask : masks)
        for (const auto byte : mask)
        {
            hash ^= byte != 0 ? 1u : 0u;
            hash *= 1099511628211ull;
        }
    return hash;
}

void combineWithCellExcision (std::vector<double>& out, const CellExcisionInputs& inputs, const std::vector<int>& set,
                              TakeCombineMode mode, CellExcisionOutcome& outcome)
{
    out.clear();
    outcome.reanchorFailed = false;
    // Only the per-cell mode resets these; after a median run outcome still carries the figures of
    // an earlier per-cell one.
    if (mode == TakeCombineMode::perCell)
    {
        outcome.stats = {};
        outcome.escalateSuggested = false;
    }
    if (inputs.takes == nullptr || set.empty())
        return;
    const auto& takes = *inputs.takes;
    // One take number out of range abandons the whole combine, leaving out empty.
    for (const int t : set)
        if (t < 0 || static_cast<std::size_t> (t) >= takes.size())
            return;

    // Takes shorter than take 0 would be read past their end: work on what all have.
    int length = inputs.length;
    for (const int t : set)
        length = std::min (length, static_cast<int> (takes[static_cast<std::size_t> (t)].size()));
    length = std::max (0, length);

    const int anchor = set.front();
    const auto aligned = alignOnAnchor (inputs, set, length);
    if (mode == TakeCombineMode::frequencyMedian)
    {
        combineTakesByMedian (out, aligned, inputs.sampleRate, inputs.subPlay, {}, &outcome.medianCompleted);
    }
    else
    {
        // A lone take passes through untouched at its full length, with all statistics at zero.
        if (aligned.size() == 1)
            out = aligned.front();
        else
            excisePerCell (out, inputs, aligned, takes[static_cast<std::size_t> (anchor)].size(), outcome.stats);

        // With two takes an excised cell rests on the one take left, since both cannot rise above
        // each other in the same cell.
        outcome.escalateSuggested = set.size() == 2 && outcome.stats.excisedCells > 0;
        if (inputs.logger != nullptr)
            inputs.logger->log (2, 0, excisionLine (outcome.stats, set.size(), outcome.escalateSuggested));
    }

    // A result anchored at take 0 already lies on the wanted timeline.
    if (anchor == 0)
        return;
    const auto* toFirst = verdictOf (inputs, 0, anchor);
    if (toFirst != nullptr && toFirst->lagValid)
    {
        // The shift reads inputs.length samples, while out may be shorter when a take was; the
        // zeros prevent a read past its end.
        out.resize (std::max (out.size(), static_cast<std::size_t> (inputs.length)), 0.0);
        std::vector<double> shifted;
        fractionalDelayFft (shifted, out.data(), inputs.length, toFirst->lag);
        out = std::move (shifted);
        return;
    }
    // The result is still delivered, but on the anchor's timeline, so the caller has to check this
    // flag before relying on its timing.
    outcome.reanchorFailed = true;
    if (inputs.logger != nullptr)
        inputs.logger->log (2, 0, "MultiTake: combine anchored at take " + juce::String (anchor)
                                      + "; take 0 unusable for re-anchor (prom "
                                      + juce::String (toFirst != nullptr ? toFirst->prominence : 0.0, 1)
                                      + juce::String (juce::CharPointer_UTF8 (") \xe2\x80\x94 output timeline may be offset")));
}

} // namespace RezovErizo::Wizard
