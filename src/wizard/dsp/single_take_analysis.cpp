/*
 * Finds the spectrogram cells of one recorded sweep whose energy is explained neither by the sweep
 * and its harmonics nor by the room's decay, and reports their share and their largest connected
 * groups. One run object passes through fixed stages: recording spectrogram, track mask, first
 * noise floor, sweep prediction that widens the mask, decay prediction, second noise floor,
 * thresholds, flags, labelling. The stages hand data on through member arrays, so their order
 * cannot be changed. Long stages poll the cancel token, and a false return ends the run. Only the
 * reference spectrogram outlives a run, in a process-wide cache.
 */
#include "wizard/dsp/single_take_analysis.h"

#include "wizard/dsp/single_take_cache.h"
#include "wizard/dsp/single_take_components.h"
#include "wizard/dsp/single_take_spectrogram.h"
#include "wizard/dsp/single_take_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace RezovErizo::Wizard
{
namespace
{
constexpr float infF = std::numeric_limits<float>::infinity();
constexpr double inf = std::numeric_limits<double>::infinity();
// Marks a missing cell in the tail block, where an infinity or a zero could be taken for a level.
constexpr float nanF = std::numeric_limits<float>::quiet_NaN();

// A reference spectrogram depends on the profile's sweep and on the grid. The frame count
// is part of the key so that a recording of another length can never read a grid of the
// wrong size.
struct ReferenceKey
{
    MultiTakeProfile profile;
    std::int32_t window, hop, firstBin, lastBin, frames;

    bool operator== (const ReferenceKey& other) const
    {
        return sameSweepProfile (profile, other.profile) && window == other.window && hop == other.hop && firstBin == other.firstBin && lastBin == other.lastBin
            && frames == other.frames;
    }
};

KeyedOnceCache<ReferenceKey, std::vector<float>>& referenceSpectrogramCache()
{
    static KeyedOnceCache<ReferenceKey, std::vector<float>> cache;
    return cache;
}

// Rounds half to even and clamps into lo .. hi; NaN goes to lo.
std::int32_t roundedInto (double x, std::int32_t lo, std::int32_t hi)
{
    const double r = roundHalfToEven (x);
    // The limits are tested on the double, before the cast, because converting an out-of-range
    // double to int32 is undefined. The negated comparison also catches NaN.
    if (! (r >= lo))
        return lo;
    if (r > hi)
        return hi;
    return static_cast<std::int32_t> (r);
}

// Frame indices stay far inside int32 for any grid that fits a recording; this bound
// only keeps a degenerate value from overflowing the conversion.
constexpr std::int32_t frameBound = 1 << 30;
std::int32_t roundedFrame (double x) { return roundedInto (x, -frameBound, frameBound); }

// Takes 64 bits so that sums of frame indices and offsets can be formed without overflow and are
// cut to the grid only here. Needs lo <= hi.
std::int32_t clampInt (std::int64_t v, std::int32_t lo, std::int32_t hi)
{
    return static_cast<std::int32_t> (std::clamp<std::int64_t> (v, lo, hi));
}

bool holdsFrames (std::size_t size, const SingleTakeAnalysisParams& p)
{
    // The last frame starts at (frameCount - 1) * hop and needs a whole window: 10 frames, hop 256
    // and window 1024 need 9 * 256 + 1024 = 3328 samples. The factors must already be known to be
    // positive, or the unsigned casts would wrap.
    return static_cast<std::uint64_t> (p.frameCount - 1) * static_cast<std::uint64_t> (p.hop) + static_cast<std::uint64_t> (p.window) <= size;
}

// The preconditions of every later stage. f2 > f1 > 0 makes the logarithm of their ratio positive,
// firstBin >= 1 keeps a bin frequency of 0 out of the logarithms, and the limit on the lag keeps
// the recorded sweep's start at or after sample 0. The comparisons are written so that a NaN
// frequency fails them. holdsFrames comes last because it relies on the grid being valid.
bool fitsTogether (const std::vector<double>& recording, const std::vector<double>& reference, const MultiTakeProfile& profile,
                   std::int32_t lag, const SingleTakeAnalysisParams& p)
{
    const bool profileValid = profile.rate > 0 && profile.f1 > 0.0 && profile.f2 > profile.f1 && std::isfinite (profile.f2)
                           && profile.sweepSamples > 0 && profile.startSilence >= 0;
    const bool gridValid = p.window >= 2 && (p.window & (p.window - 1)) == 0 && p.hop >= 1 && p.firstBin >= 1
                        && p.lastBin <= p.window / 2 && p.binCount == p.lastBin - p.firstBin + 1 && p.windowHops >= 0;
    const bool offsetsValid = std::all_of (p.harmonicOffsets.begin(), p.harmonicOffsets.end(),
                                           [] (std::int32_t d) { return d >= -frameBound && d <= frameBound; });
    return profileValid && gridValid && offsetsValid && lag >= -profile.startSilence && lag <= profile.startSilence
        && holdsFrames (recording.size(), p) && holdsFrames (reference.size(), p);
}

// Fence q3 + 4 (q3 - q1) of the values (reordered); +inf with fewer than 4.
template <typename Value>
double upperFence (std::vector<Value>& v)
{
    // Too few values for quartiles: with an infinite fence nothing counts as an outlier. Otherwise
    // quartiles of 1 and 2, for example, give a fence of 6.
    if (v.size() < 4)
        return inf;
    return outlierFence (interpolatedQuartiles (v));
}

// Running median of width 2 w + 1 over `in` (window indices clamped into the row), kept in
// a sorted window that changes by one removal and one insertion per step.
void runningMedian (const float* in, int length, int w, float* out)
{
    // Clamping repeats the first and last value beyond the ends, so the window keeps its 2 w + 1
    // entries and the median stays at index w. The input may hold infinities but no NaN, which
    // would break the sorted order.
    auto at = [in, length] (int i) { return in[std::clamp (i, 0, length - 1)]; };
    std::vector<float> window;
    window.reserve (static_cast<std::size_t> (2 * w + 1));
    for (int i = -w; i <= w; ++i)
        window.push_back (at (i));
    std::sort (window.begin(), window.end());
    out[0] = window[static_cast<std::size_t> (w)];
    for (int l = 1; l < length; ++l)
    {
        // With w = 2, the step from l = 4 to l = 5 drops index 2 and takes in index 7.
        const float leaving = at (l - 1 - w);
        const float entering = at (l + w);
        if (leaving != entering)
        {
            // The leaving value is certain to be found: the same clamped index put it into the
            // window earlier. Equal values need no change, which makes flat stretches cheap.
            window.erase (std::lower_bound (window.begin(), window.end(), leaving));
            window.insert (std::upper_bound (window.begin(), window.end(), entering), entering);
        }
        out[l] = window[static_cast<std::size_t> (w)];
    }
}

// One analysis run: owns every working array; the large ones are released as soon as their
// stage is over. Used by one thread, once.
class SingleTakeRun
{
public:
    SingleTakeRun (const std::vector<double>& recording, const std::vector<double>& reference, const MultiTakeProfile& profile,
                   std::int32_t lag, const SingleTakeAnalysisParams& params, const DspCancelToken& token)
        : recording (recording), reference (reference), profile (profile), lag (lag), p (params), token (token), frames (params.frameCount), bins (params.binCount)
    {
    }

    // Leaves one of three outcomes: done after a full analysis, cancelled when the token fired, or
    // neither when the input does not fit together. A cancelled result may already hold a
    // flaggedFraction, so done has to be checked before the numbers are used.
    void run (SingleTakeNoiseStats& result)
    {
        result = {};
        if (frames <= 0 || bins <= 0 || ! fitsTogether (recording, reference, profile, lag, p))
            return;
        result.cancelled = ! analyse (result);
        result.done = ! result.cancelled;
    }

private:
    // Grids are stored frame by frame, with the bins of one frame adjacent. The factors are
    // widened first so that the product is not formed in int.
    std::size_t cell (int t, int k) const { return static_cast<std::size_t> (t) * static_cast<std::size_t> (bins) + static_cast<std::size_t> (k); }
    std::size_t cellCount() const { return static_cast<std::size_t> (frames) * static_cast<std::size_t> (bins); }
    int lastFrame() const { return frames - 1; }

    // False when the token fired.
    bool analyse (SingleTakeNoiseStats& result)
    {
        bandPowerSpectrogram (recording, p.window, p.hop, p.firstBin, p.lastBin, frames, S, token);
        if (token.cancelled())
            return false;

        // The first noise floor is given the geometric track mask only. The wider mask from
        // predictSweep needs this floor as its threshold, so it cannot come earlier.
        placeTracks();
        binNoiseFloor (frames, bins, token, M, S, median1, fence1);
        if (token.cancelled())
            return false;
        // A bin without a finite median gets +inf, so the comparison in predictSweep fails there
        // and the bin is not masked from end to end.
        med1.resize (static_cast<std::size_t> (bins));
        for (int k = 0; k < bins; ++k)
        {
            const auto m = static_cast<float> (median1[static_cast<std::size_t> (k)]);
            med1[static_cast<std::size_t> (k)] = std::isfinite (m) ? m : infF;
        }

        if (! predictSweep())
            return false;
        makeBands();
        if (! predictDecay())
            return false;

        // The floor is taken again now that the mask covers the sweep's spread and E2 holds the
        // predicted decay. The first floor is kept as the fallback for bins where this one yields
        // no finite median.
        std::vector<double> median2, fence2;
        binNoiseFloor (frames, bins, token, M, S, median2, fence2, &E2, &med1);
        if (token.cancelled())
            return false;
        chooseLevels (median2, fence2);
        if (! fenceBands())
            return false;
        if (! flagCells (result))
            return false;

        // The arrival frames go along with the flags, as the reference from which a component can
        // be placed before or after the sweep.
        const auto components = labelNoiseComponents (flags, a, frames, bins, token);
        if (token.cancelled())
            return false;
        // A component ends before the recorded sweep begins when its latest frame lies before
        // the first frame that can hold the sweep's start.
        const auto largest = largestNoiseComponents (components, static_cast<double> (lag + profile.startSilence - p.window) / p.hop);
        result.below = largest.below;
        result.above = largest.above;
        result.head = largest.head;
        return true;
    }

    // Arrival frames, track extents and the track mask of the fundamental and harmonics.
    void placeTracks()
    {
        const auto nb = static_cast<std::size_t> (bins);
        binWidth = static_cast<double> (profile.rate) / p.window;
        // Samples in which the sweep's frequency grows by a factor e; divided by the hop it
        // converts a logarithmic frequency ratio into frames.
        sweepConstant = profile.sweepSamples / std::log (profile.f2 / profile.f1);
        const double hopsConstant = sweepConstant / p.hop;
        frequency.resize (nb);
        a.resize (nb);
        up.resize (nb);
        down.resize (nb);
        for (int k = 0; k < bins; ++k)
        {
            const auto i = static_cast<std::size_t> (k);
            const double fk = (p.firstBin + k) * binWidth;
            frequency[i] = fk;
            // The sweep passes fk at ln (fk / f1) * sweepConstant samples after its start; half a
            // window is taken off because a frame is centred that far behind its first sample. For
            // a bin exactly at f1, with start silence 4800, lag 0, window 1024 and hop 256, this
            // is (4800 - 512) / 256 = 16.75, so frame 17.
            a[i] = roundedFrame ((std::log (fk / profile.f1) * sweepConstant + profile.startSilence + lag - p.window / 2.0) / p.hop);
            // The track reaches as far as the sweep needs to move two bins up or down, plus
            // windowHops on either side. Holding the lower frequency at f1 or above keeps the
            // logarithm's argument positive in the lowest bins, where fk - 2 binWidth is zero or
            // negative.
            up[i] = roundedFrame (hopsConstant * std::log ((fk + 2.0 * binWidth) / fk)) + p.windowHops;
            down[i] = roundedFrame (hopsConstant * std::log (std::max (profile.f1, fk - 2.0 * binWidth) / fk)) - p.windowHops;
        }

        M.assign (cellCount(), 0);
        for (const auto d : p.harmonicOffsets)
            for (int k = 0; k < bins; ++k)
            {
                const auto i = static_cast<std::size_t> (k);
                const std::int64_t centre = static_cast<std::int64_t> (a[i]) - d;
                // The uneven clamp limits make a track outside the grid an empty loop: past the
                // end, from becomes frames, and before the start, to becomes -1.
                const int from = clampInt (centre + down[i], 0, frames);
                const int to = clampInt (centre + up[i], -1, lastFrame());
                for (int t = from; t <= to; ++t)
                    M[cell (t, k)] = 1;
            }
    }

    // The reference spectrogram scaled by the recording's gains: extends the mask over every
    // cell where the sweep's own spread rises above the bin's noise median.
    bool predictSweep()
    {
        // The key describes the sweep and the grid but not the samples of reference, so callers
        // have to pass the sweep that belongs to the profile; otherwise a grid built from other
        // samples would be served to later runs.
        const auto R = referenceSpectrogramCache().findOrCompute (
            ReferenceKey { profile, p.window, p.hop, p.firstBin, p.lastBin, frames },
            [this] {
                // The build gets a token of its own instead of this run's, because the grid is
                // shared: cancelling one run must not leave a partly filled grid for the others.
                std::vector<float> grid;
                bandPowerSpectrogram (reference, p.window, p.hop, p.firstBin, p.lastBin, frames, grid, DspCancelToken {});
                return grid;
            });
        const auto& ref = *R;

        lagHops = lagInHops (lag, p.hop);
        const auto nb = static_cast<std::size_t> (bins);
        // The arrival frames include the recording's lag and the reference has none, so lagHops is
        // taken off before looking for the peak.
        std::vector<float> refPeak (nb);
        for (int k = 0; k < bins; ++k)
            refPeak[static_cast<std::size_t> (k)] = largestAround (ref, k, static_cast<std::int64_t> (a[static_cast<std::size_t> (k)]) - lagHops);

        std::vector<std::int32_t> sweepBin (static_cast<std::size_t> (frames));
        for (int t = 0; t < frames; ++t)
        {
            if (token.cancelled())
                return false;
            // The arrival formula turned round: the frequency the undelayed sweep has at the
            // centre of frame t. Frames before or after the sweep clamp to the first or last bin.
            const double f = profile.f1 * std::exp ((static_cast<double> (t) * p.hop + p.window / 2.0 - profile.startSilence) / sweepConstant);
            sweepBin[static_cast<std::size_t> (t)] = roundedInto (roundHalfToEven (f / binWidth) - p.firstBin, 0, bins - 1);
        }

        // Predicted sweep energy per cell. The harmonics are merged by maximum, not by sum, so the
        // strongest one decides.
        std::vector<float> E (cellCount(), 0.0f);
        std::vector<float> ratio (nb);
        for (const auto d : p.harmonicOffsets)
        {
            // Gain per bin for this harmonic: the recorded peak near its arrival over the
            // reference peak. The tiny floor avoids a division by zero where the reference has no
            // energy.
            for (int k = 0; k < bins; ++k)
            {
                const auto i = static_cast<std::size_t> (k);
                ratio[i] = largestAround (S, k, static_cast<std::int64_t> (a[i]) - d) / std::max (1e-30f, refPeak[i]);
            }
            for (int t = 0; t < frames; ++t)
            {
                if (token.cancelled())
                    return false;
                // The reference frame that corresponds to t. With lagHops = 4 and d = 10,
                // recording frame 100 reads reference frame 106; frames that fall outside the
                // reference add nothing.
                const std::int64_t u = static_cast<std::int64_t> (t) - lagHops + d;
                if (u < 0 || u >= frames)
                    continue;
                // One gain serves the whole row, taken at the bin the sweep occupies in that
                // frame, because the spread into other bins comes from the same moment of the
                // sweep.
                const float c = ratio[static_cast<std::size_t> (sweepBin[static_cast<std::size_t> (u)])];
                const float* refRow = ref.data() + cell (static_cast<int> (u), 0);
                float* row = E.data() + cell (t, 0);
                for (int k = 0; k < bins; ++k)
                    row[k] = std::max (row[k], refRow[k] * c);
            }
        }

        for (int t = 0; t < frames; ++t)
        {
            if (token.cancelled())
                return false;
            for (int k = 0; k < bins; ++k)
                if (E[cell (t, k)] > med1[static_cast<std::size_t> (k)])
                    M[cell (t, k)] = 1;
        }
        return true;
    }

    // max (0, the largest cell of bin k over frames centre - W .. centre + W, clamped).
    float largestAround (const std::vector<float>& grid, int k, std::int64_t centre) const
    {
        // A centre outside the grid reads the nearest edge frame: centre -10 with windowHops 2
        // looks at frame 0 alone. NaN cells are passed over, since std::max keeps its first
        // argument when the comparison fails.
        const int from = clampInt (centre - p.windowHops, 0, lastFrame());
        const int to = clampInt (centre + p.windowHops, 0, lastFrame());
        float largest = 0.0f;
        for (int t = from; t <= to; ++t)
            largest = std::max (largest, grid[cell (t, k)]);
        return largest;
    }

    // Octave bands from 18 Hz up to the last bin: bandBins[b] is the band's first and last bin.
    void makeBands()
    {
        // With a top of 100 Hz the edges are 18, 36, 72 and 101: the extra 1 Hz brings the last
        // bin into the half-open last band. A top of 18 Hz or less leaves one edge and so no band.
        const double top = p.lastBin * binWidth;
        std::vector<double> edges;
        if (top > 18.0)
            for (double edge = 18.0; edge < top; edge *= 2.0)
                edges.push_back (edge);
        edges.push_back (top + 1.0);

        bandBins.clear();
        for (std::size_t b = 0; b + 1 < edges.size(); ++b)
        {
            // These start values make an empty range, so loops from first to last do nothing for a
            // band without bins, and predictDecay recognises it by the negative first bin.
            int first = -1, last = -2;
            for (int k = 0; k < bins; ++k)
            {
                const double fk = frequency[static_cast<std::size_t> (k)];
                if (fk >= edges[b] && fk < edges[b + 1])
                {
                    if (first < 0)
                        first = k;
                    last = k;
                }
            }
            bandBins.emplace_back (first, last);
        }
        // Only cleared here. predictDecay assigns a band to its bins once it has found a usable
        // tail, so -1 also stands for a band without a decay prediction.
        bandOf.assign (static_cast<std::size_t> (bins), -1);
    }

    // The energy the room's decay leaves behind the sweep and its harmonics, band by band,
    // and the decay time D.
    bool predictDecay()
    {
        E2.assign (cellCount(), 0.0f);
        decaySeconds = 0.0;
        std::vector<float> raw, fin, tailMed, ratios, envelope;
        std::vector<std::uint8_t> valid;
        for (std::size_t j = 0; j < p.harmonicOffsets.size(); ++j)
        {
            const std::int64_t d = p.harmonicOffsets[j];
            for (std::size_t b = 0; b < bandBins.size(); ++b)
            {
                if (token.cancelled())
                    return false;
                const auto [k0, k1] = bandBins[b];
                if (k0 < 0)
                    continue;
                bool anyFinite = false;
                // m is the shortest upper track extent in the band and a0 the earliest arrival.
                // The tail runs from a0 + m + 1 to the last frame: 500 frames, m = 6 and a0 = 100
                // leave 393 steps.
                std::int64_t m = std::numeric_limits<std::int64_t>::max(), a0 = m;
                for (int k = k0; k <= k1; ++k)
                {
                    const auto i = static_cast<std::size_t> (k);
                    anyFinite = anyFinite || std::isfinite (median1[i]);
                    m = std::min<std::int64_t> (m, up[i]);
                    a0 = std::min<std::int64_t> (a0, a[i] - d);
                }
                const std::int64_t tailLength = static_cast<std::int64_t> (frames) - 1 - m - a0;
                if (! anyFinite || tailLength < 3)
                    continue;
                const int lt = static_cast<int> (tailLength);
                const int nb = k1 - k0 + 1;
                if (j == 0)
                    for (int k = k0; k <= k1; ++k)
                        bandOf[static_cast<std::size_t> (k)] = static_cast<int> (b);

                // The tail block: row k - k0, step l at frame a[k] - Dj + m + 1 + l.
                const auto blockCells = static_cast<std::size_t> (nb) * static_cast<std::size_t> (lt);
                // Each row is shifted to its own arrival, so one column holds the same time after
                // the sweep in every bin and can be summarised by a median. A missing cell is NaN
                // in raw, but +inf in fin, because runningMedian has to sort it.
                raw.assign (blockCells, nanF);
                fin.assign (blockCells, infF);
                valid.assign (blockCells, 0);
                for (int r = 0; r < nb; ++r)
                {
                    const std::int64_t start = a[static_cast<std::size_t> (k0 + r)] - d + m + 1;
                    for (int l = 0; l < lt; ++l)
                    {
                        const std::int64_t t = start + l;
                        if (t < 0 || t >= frames || M[cell (static_cast<int> (t), k0 + r)] != 0)
                            continue;
                        const auto i = static_cast<std::size_t> (r) * static_cast<std::size_t> (lt) + static_cast<std::size_t> (l);
                        const float s = S[cell (static_cast<int> (t), k0 + r)];
                        valid[i] = 1;
                        raw[i] = s;
                        fin[i] = std::isfinite (s) ? s : infF;
                    }
                }

                // The column median is the decay shared by the band's bins. Cells far above it are
                // removed and the median is taken again, so that a burst of noise in the tail does
                // not pass for decay.
                medianByColumn (nb, lt, raw.data(), tailMed);
                ratios.clear();
                for (std::size_t i = 0; i < blockCells; ++i)
                {
                    const float q = raw[i] / tailMed[i % static_cast<std::size_t> (lt)];
                    if (std::isfinite (q))
                        ratios.push_back (q);
                }
                if (ratios.size() >= 4)
                {
                    const double fence = upperFence (ratios);
                    // The ratios are formed again instead of reused because upperFence has
                    // reordered them. The remainder gives the column: with lt = 5, i = 12 is row
                    // 2, step 2.
                    for (std::size_t i = 0; i < blockCells; ++i)
                    {
                        const float q = raw[i] / tailMed[i % static_cast<std::size_t> (lt)];
                        if (std::isfinite (q) && q > fence)
                            raw[i] = nanF;
                    }
                    medianByColumn (nb, lt, raw.data(), tailMed);
                }
                for (auto& v : tailMed)
                    if (! std::isfinite (v))
                        v = 0.0f;

                envelope.resize (static_cast<std::size_t> (lt));
                for (int r = 0; r < nb; ++r)
                {
                    const auto rowStart = static_cast<std::size_t> (r) * static_cast<std::size_t> (lt);
                    runningMedian (fin.data() + rowStart, lt, p.windowHops, envelope.data());
                    // A decay does not rise again, so each step is held to the smallest value so
                    // far: 8, 5, 7, 3 becomes 8, 5, 5, 3.
                    for (int l = 1; l < lt; ++l)
                        envelope[static_cast<std::size_t> (l)] = std::min (envelope[static_cast<std::size_t> (l)], envelope[static_cast<std::size_t> (l) - 1]);
                    for (auto& v : envelope)
                        if (! std::isfinite (v))
                            v = 0.0f;

                    const std::int64_t start = a[static_cast<std::size_t> (k0 + r)] - d + m + 1;
                    for (int l = 0; l < lt; ++l)
                    {
                        if (valid[rowStart + static_cast<std::size_t> (l)] == 0)
                            continue;
                        // The larger of the bin's own envelope and the band median counts, and
                        // across harmonics the largest. Only valid cells are written: that check
                        // proved start + l to be inside the grid, and masked cells stay 0.
                        float& e2 = E2[cell (static_cast<int> (start + l), k0 + r)];
                        e2 = std::max (e2, std::max (envelope[static_cast<std::size_t> (l)], tailMed[static_cast<std::size_t> (l)]));
                    }
                }

                if (j == 0)
                    estimateDecayTime (k0, k1, m, tailMed);
            }
        }
        return true;
    }

    // The band's decay time: where its tail level meets the noise median, plus the time the
    // level's fitted slope needs to fall 30 dB.
    void estimateDecayTime (int k0, int k1, std::int64_t m, const std::vector<float>& tailMed)
    {
        std::vector<double> finite;
        for (int k = k0; k <= k1; ++k)
            if (std::isfinite (median1[static_cast<std::size_t> (k)]))
                finite.push_back (median1[static_cast<std::size_t> (k)]);
        // Not empty, because the caller skips bands without a finite median.
        const double nm = medianInPlace (finite);

        const int lt = static_cast<int> (tailMed.size());
        // First step at which the tail has sunk to the noise; the last step when it does not get
        // there.
        int crossing = lt - 1;
        for (int l = 0; l < lt; ++l)
            if (static_cast<double> (tailMed[static_cast<std::size_t> (l)]) <= nm)
            {
                crossing = l;
                break;
            }
        // With m = 6, a crossing at 40, hop 480 and rate 48000, this is 47 * 0.01 + 0.1 = 0.57 s
        // after the arrival.
        const double t0 = static_cast<double> (m + 1 + crossing) * p.hop / profile.rate + 0.1;
        if (crossing < 3 || ! (nm > 0.0))
        {
            decaySeconds = std::max (decaySeconds, t0);
            return;
        }

        // Least-squares line through the tail level in dB over the steps above the noise. The
        // small addend keeps log10 away from zero, which tailMed holds where no finite median
        // existed.
        std::vector<double> y (static_cast<std::size_t> (crossing));
        double meanL = 0.0, meanY = 0.0;
        for (int l = 0; l < crossing; ++l)
        {
            const float sum = tailMed[static_cast<std::size_t> (l)] + 1e-30f;
            y[static_cast<std::size_t> (l)] = static_cast<double> (10.0f * std::log10 (sum));
            meanL += l;
            meanY += y[static_cast<std::size_t> (l)];
        }
        meanL /= crossing;
        meanY /= crossing;
        double num = 0.0, den = 0.0;
        for (int l = 0; l < crossing; ++l)
        {
            num += (l - meanL) * (y[static_cast<std::size_t> (l)] - meanY);
            den += (l - meanL) * (l - meanL);
        }
        const double slope = den != 0.0 ? num / den : 0.0;
        // The slope is in dB per hop: -0.6 at 100 hops per second is -60 dB per second, which adds
        // 0.5 s. The longest band wins. A tail that does not fall sets 3.0, which flagCells uses
        // as its upper limit, so the order of the bands does not matter.
        if (slope < 0.0)
            decaySeconds = std::max (decaySeconds, t0 - 30.0 / (slope * profile.rate / p.hop));
        else
            decaySeconds = 3.0;
    }

    void chooseLevels (const std::vector<double>& median2, const std::vector<double>& fence2)
    {
        level.resize (static_cast<std::size_t> (bins));
        fence.resize (static_cast<std::size_t> (bins));
        for (std::size_t k = 0; k < static_cast<std::size_t> (bins); ++k)
        {
            // The second floor is preferred, with level and fence taken from the same pass. If
            // neither pass has a finite median, the level is +inf and flagCells compares the cell
            // with the first pass's fence.
            if (std::isfinite (median2[k]))
            {
                level[k] = static_cast<float> (median2[k]);
                fence[k] = static_cast<float> (fence2[k]);
            }
            else
            {
                level[k] = std::isfinite (median1[k]) ? static_cast<float> (median1[k]) : infF;
                fence[k] = static_cast<float> (fence1[k]);
            }
        }
    }

    // Per band, the fence of recording-to-decay ratios where the decay rises above the level.
    bool fenceBands()
    {
        bandFence.assign (static_cast<std::size_t> (bins), infF);
        std::vector<float> ratios;
        for (std::size_t b = 0; b < bandBins.size(); ++b)
        {
            if (token.cancelled())
                return false;
            // Read back from bandOf, not from bandBins, so a band without a usable tail gives an
            // empty range and keeps the infinite fence.
            int first = -1, last = -2;
            for (int k = 0; k < bins; ++k)
                if (bandOf[static_cast<std::size_t> (k)] == static_cast<int> (b))
                {
                    if (first < 0)
                        first = k;
                    last = k;
                }
            ratios.clear();
            for (int t = 0; t < frames; ++t)
                for (int k = first; k <= last; ++k)
                {
                    const auto c = cell (t, k);
                    if (E2[c] > level[static_cast<std::size_t> (k)])
                        ratios.push_back (S[c] / E2[c]);
                }
            if (ratios.size() < 4)
                continue;
            const auto value = static_cast<float> (upperFence (ratios));
            for (int k = first; k <= last; ++k)
                bandFence[static_cast<std::size_t> (k)] = value;
        }
        return true;
    }

    bool flagCells (SingleTakeNoiseStats& result)
    {
        // No estimate, or one of 3 s or more, counts as 3 s. At rate 48000 and hop 480, a decay of
        // 0.5 s becomes 50 hops.
        const double dc = decaySeconds > 0.0 && decaySeconds < 3.0 ? decaySeconds : 3.0;
        const auto decayHops = static_cast<std::int64_t> (profile.rate * dc / p.hop);
        flags.assign (cellCount(), 0);
        std::int64_t examined = 0, flagged = 0;
        for (int t = 0; t < frames; ++t)
        {
            if (token.cancelled())
                return false;
            for (int k = 0; k < bins; ++k)
            {
                const auto c = cell (t, k);
                const auto i = static_cast<std::size_t> (k);
                // Cells on a track are left out, and so are those later than the decay time after
                // their bin's arrival. Cells before the arrival give a negative difference and are
                // examined.
                if (M[c] != 0 || static_cast<std::int64_t> (t) - a[i] > decayHops)
                    continue;
                ++examined;
                // Where the decay prediction exceeds the noise level, the recording is judged by
                // its ratio to it: with E2 = 4, level 1 and a band fence of 6, S has to exceed 24.
                // Elsewhere the bin's own noise fence applies.
                const bool hit = E2[c] > level[i] ? S[c] / E2[c] > bandFence[i] : S[c] > fence[i];
                if (hit)
                {
                    flags[c] = 1;
                    ++flagged;
                }
            }
        }
        // With no cell examined the divisor is 1 and the fraction is 0.
        result.flaggedFraction = static_cast<double> (flagged) / static_cast<double> (examined < 2 ? 1 : examined);

        // Nothing after the flags needs the spectrograms; free them before the labelling.
        std::vector<float>().swap (S);
        // Swapping with an empty temporary gives the memory back, which clear() would not do. From
        // here on the grids are gone, so no later stage may read them.
        std::vector<float>().swap (E2);
        std::vector<std::uint8_t>().swap (M);
        return true;
    }

    // The two sample arrays are held by reference and must outlive the run; the profile,
    // parameters and token are copies.
    const std::vector<double>& recording;
    const std::vector<double>& reference;
    const MultiTakeProfile profile;
    const std::int32_t lag;
    const SingleTakeAnalysisParams p;
    const DspCancelToken token;
    const int frames, bins;

    double binWidth = 0.0;
    double sweepConstant = 0.0; // Ls, samples per neper of frequency
    std::int32_t lagHops = 0;
    double decaySeconds = 0.0;

    std::vector<double> frequency;
    // Per bin: a is the fundamental's arrival frame, and up and down are the track's extents
    // relative to it, with down usually negative.
    std::vector<std::int32_t> a, up, down, bandOf;
    std::vector<std::pair<int, int>> bandBins;
    std::vector<double> median1, fence1;
    std::vector<float> med1, level, fence, bandFence;
    std::vector<float> S, E2;
    std::vector<std::uint8_t> M, flags;
};

} // namespace

void processLegacySingleTake (SingleTakeNoiseStats& result, const std::vector<double>& recording,
                              const std::vector<double>& referenceSweep, const MultiTakeProfile& profile,
                              std::int32_t lag, const SingleTakeAnalysisParams& params, const DspCancelToken& token)
{
    // The temporary lives until run returns, so its references to the arguments stay valid, and
    // its remaining arrays are freed with it.
    SingleTakeRun (recording, referenceSweep, profile, lag, params, token).run (result);
}

std::size_t singleTakeReferenceSpectrogramCount()
{
    // Counts the entries of the process-wide cache, so grids requested by other callers are
    // included.
    return referenceSpectrogramCache().size();
}

} // namespace RezovErizo::Wizard
