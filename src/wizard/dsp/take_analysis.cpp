/*
 * Decides whether two takes of the same sweep agree and records the measurements behind the
 * decision. analyzeTakePair turns away pairs with an all-zero start silence or no clear
 * correlation peak, aligns the rest, and compares their short-time magnitudes at three
 * resolutions; each pass builds grids, estimates a noise floor and adds flagged clusters to the
 * shared verdict. Two checks on the start silence follow. Alignment must come first, because it
 * supplies the signals and the decay record the passes read. State outlives a call only in the
 * caller's history and decay record.
 */
#include "wizard/dsp/take_analysis.h"

#include "wizard/dsp/correlation.h"
#include "wizard/dsp/dsp_constants.h"
#include "wizard/dsp/fft.h"
#include "wizard/dsp/fractional_delay.h"
#include "wizard/dsp/signal_statistics.h"
#include "wizard/dsp/sweep_deconvolution.h"
#include "wizard/dsp/take_median.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{

namespace
{
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Works on a copy because the selection reorders its input; the history's entries and other
// callers' vectors keep their order.
double median (std::vector<double> values)
{
    return medianInPlace (values.data(), values.size());
}

// Linear interpolation of the ascending values at a fractional position.
double interpolatedAt (const std::vector<double>& sorted, double position)
{
    if (sorted.empty())
        return kNaN;
    // The position counts elements and is not a 0 to 1 share: 1.5 on 10, 20, 40 gives 20 + 0.5 *
    // 20 = 30. Clamping keeps both indices inside the vector.
    position = std::clamp (position, 0.0, static_cast<double> (sorted.size() - 1));
    const auto low = static_cast<std::size_t> (std::floor (position));
    const auto high = std::min (low + 1, sorted.size() - 1);
    return sorted[low] + (position - static_cast<double> (low)) * (sorted[high] - sorted[low]);
}

// The scores up to 100 times their median (all of them when that keeps none or the
// median is not positive), ascending, and their interpolated 99th percentile.
struct KeptScores
{
    std::vector<double> kept;
    double p99 = 0.0;

    explicit KeptScores (const std::vector<CellCluster>& clusters)
    {
        std::vector<double> scores;
        for (const auto& c : clusters)
            scores.push_back (c.sum);
        // Keeps a few huge clusters from setting the percentile they are judged by. Scores 1, 2,
        // 3, 4, 1000 have median 3 and limit 300, so 1000 is dropped; the percentile sits at
        // position 0.99 * 3 = 2.97 and is 3.97.
        const double m = median (scores);
        for (const double s : scores)
            if (m > 0.0 && s <= 100.0 * m)
                kept.push_back (s);
        if (kept.empty())
            kept = scores;
        std::sort (kept.begin(), kept.end());
        p99 = kept.empty() ? 0.0 : interpolatedAt (kept, 0.99 * static_cast<double> (kept.size() - 1));
    }
};

// Must apply the same test as recordFlaggedClusters (score strictly above the bar, at least 6
// cells), or the counts in the split record stop matching the flagged list.
int countAbove (const std::vector<CellCluster>& clusters, double bar)
{
    return static_cast<int> (std::count_if (clusters.begin(), clusters.end(), [bar] (const CellCluster& c) { return c.sum > bar && c.count > 5; }));
}

// For the early exits, which return before deconvolveTakePair could fill the record. An analysed
// record is left untouched.
void resetDecayWhenPending (BandDecayAnalysis* decay, int rate, double lowHz, double highHz)
{
    if (decay != nullptr && ! decay->analysed)
        resetBandAnalysis (*decay, 4, rate, lowHz, highHz);
}

// The sweep's ridge in the time-frequency plane of one resolution: where the sweep
// plays each frequency and how long it then rings.
struct SweepRidge
{
    // Held by reference, so the ridge must not outlive the decay record.
    const BandDecayAnalysis& decay;
    int rate, window, hop;

    // The ringing time at f, interpolated linearly over the logarithm of frequency between
    // ascending fit centres and held constant outside them. With 0.2 s at 100 Hz and 0.4 s at 400
    // Hz, 200 Hz lies halfway and gives 0.3 s. NaN when there is no usable fit, which contains()
    // turns into "not on the ridge".
    double decayAt (double f) const
    {
        const auto& x = decay.fitLogCentres;
        const auto& y = decay.fitCrossingSeconds;
        if (x.empty() || x.size() != y.size())
            return kNaN;
        if (x.size() == 1)
            return y.front();
        const double lf = std::clamp (std::log (f), x.front(), x.back());
        // Stops at the last segment at the latest, so k - 1 and k are both valid indices. Two
        // equal centres give span 0, and the left value is used instead of dividing by it.
        std::size_t k = 1;
        while (k + 1 < x.size() && x[k] < lf)
            ++k;
        const double span = x[k] - x[k - 1];
        return span > 0.0 ? y[k - 1] + (lf - x[k - 1]) / span * (y[k] - y[k - 1]) : y[k - 1];
    }

    // Tells whether the sweep or its ringing can reach frequency f in the given frame. The frame
    // is counted from the start of the take, silence included, because the arrival time is too.
    bool contains (double f, int frame) const
    {
        if (! (f > 0.0))
            return false;
        const double ringing = decayAt (f);
        if (! std::isfinite (ringing))
            return false;
        const double l = decay.sweepRateConstant;
        // The sweep's frequency grows exponentially, so the arrival time is logarithmic in f: each
        // doubling of f adds sweepRateConstant * ln 2 seconds.
        const double arrival = decay.peakTimeSeconds + l * std::log (f / decay.sweepStartHz);
        // Tolerances for the grid's coarseness: at 48000 Hz with a 512 window, two bins are 187.5
        // Hz and half a frame is 5.3 ms. The late side also gets the ringing time, the early side
        // does not.
        const double binWidth = 2.0 * rate / window;
        const double halfFrame = window / (2.0 * rate);
        const double after = l * std::log ((f + binWidth) / f) + halfFrame + ringing;
        const double centre = (window / 2.0 + static_cast<double> (frame) * hop) / rate;
        if (centre - arrival > after)
            return false;
        // At or below two bins, f - binWidth is not positive and its logarithm is undefined. The
        // early side then has no limit, so such a cell counts as on the ridge however early it is.
        if (f > binWidth)
            return centre - arrival >= -(l * std::log (f / (f - binWidth)) + halfFrame);
        return true;
    }
};

// One analysis band: low and high are its edges in Hz, scale is a window length in seconds, and
// band also selects the lane in noiseFloor.
struct Resolution
{
    int band;
    double scale; // window = the power of two nearest to scale * rate
    double low, high;
};

// Row-major grids of frames x bins, column b being FFT bin firstBin + b. The first silenceFrames
// rows cover the start silence; analyzeTakePair sets that number after transformPass returns.
// magnitudeX stays empty unless it was asked for.
struct PassGrids
{
    int frames = 0, bins = 0, firstBin = 0, silenceFrames = 0;
    std::vector<double> d, larger, smaller, magnitudeX;
};

// The pass's magnitude grids, or frames 0 when the pass does not run.
PassGrids transformPass (const std::vector<double>& x, const std::vector<double>& y, int n, int rate, int window, int hop,
                         double low, double high, bool keepX)
{
    PassGrids g;
    // At least 3 frames are required, which leaves room for one silence and one signal frame. The
    // length is tested first, so the division sees no negative difference.
    if (n < window || (n - window) / hop < 2)
        return g;
    // Edges round inwards and bin 0 is excluded. 400 to 2500 Hz with a 512 window at 48000 Hz is
    // 4.27 to 26.67, so bins 5 to 26.
    const int b0 = std::max (1, static_cast<int> (std::ceil (low * window / rate)));
    const int b1 = std::min (window / 2, static_cast<int> (std::floor (high * window / rate)));
    if (b1 < b0)
        return g;
    g.frames = (n - window) / hop + 1;
    g.firstBin = b0;
    g.bins = b1 - b0 + 1;
    const auto cells = static_cast<std::size_t> (g.frames) * static_cast<std::size_t> (g.bins);
    g.d.resize (cells);
    g.larger.resize (cells);
    g.smaller.resize (cells);
    if (keepX)
        g.magnitudeX.resize (cells);

    const auto hann = periodicHann (window);
    ComplexBuffer fx (static_cast<std::size_t> (window)), fy (static_cast<std::size_t> (window));
    for (int f = 0; f < g.frames; ++f)
    {
        for (int j = 0; j < window; ++j)
        {
            const auto i = static_cast<std::size_t> (f * hop + j);
            fx[static_cast<std::size_t> (j)] = { x[i] * hann[static_cast<std::size_t> (j)], 0.0 };
            fy[static_cast<std::size_t> (j)] = { y[i] * hann[static_cast<std::size_t> (j)], 0.0 };
        }
        fftInPlace (fx, false);
        fftInPlace (fy, false);
        for (int b = 0; b < g.bins; ++b)
        {
            const auto c = static_cast<std::size_t> (f * g.bins + b);
            const double mx = std::abs (fx[static_cast<std::size_t> (b0 + b)]), my = std::abs (fy[static_cast<std::size_t> (b0 + b)]);
            // Magnitudes are subtracted, not complex values, so a pure phase difference between
            // the takes does not count.
            g.d[c] = std::abs (mx - my);
            g.larger[c] = std::max (mx, my);
            g.smaller[c] = std::min (mx, my);
            if (keepX)
                g.magnitudeX[c] = mx;
        }
    }
    return g;
}

std::vector<double> noiseFloor (const PassGrids& g, const Resolution& r, int rate, int startSilence, int window,
                                const TakeLaneSet* lanes, TakePairVerdict& verdict)
{
    std::vector<double> floor;
    // The floor starts as the quartile, per bin, of the takes' magnitude difference over the
    // silence rows.
    lowerQuartileByColumn (floor, g.d.data(), g.silenceFrames, g.bins, 0);
    if (lanes != nullptr)
    {
        verdict.lanesConsulted = true;
        const auto lane = static_cast<std::size_t> (r.band);
        const auto& vectors = lanes->lanes[lane];
        // Lanes replace this pair's floor only when rate, start silence, window and bin count all
        // match and there are at least 3 vectors to take a median of. Otherwise lanesConsulted is
        // set but lanesPooled is not, and the pair's own floor stands.
        if (lanes->keyA[lane] == rate && lanes->keyB[lane] == startSilence && lanes->keyC[lane] == window
            && lanes->lengths[lane] == g.bins && vectors.size() >= 3)
        {
            std::vector<double> column (vectors.size());
            for (int b = 0; b < g.bins; ++b)
            {
                for (std::size_t v = 0; v < vectors.size(); ++v)
                    column[v] = vectors[v][static_cast<std::size_t> (b)];
                floor[static_cast<std::size_t> (b)] = medianInPlace (column.data(), column.size());
            }
            verdict.lanesPooled = true;
        }
    }
    // Holds each floor to at least a thousandth of the difference's quartile over the signal
    // frames: a quartile of 2 gives at least 0.002. Without this a nearly silent bin would turn
    // tiny differences into huge ratios. It comes after the lanes, so pooled floors are bounded
    // too.
    std::vector<double> signalQuartile;
    lowerQuartileByColumn (signalQuartile, g.d.data(), g.frames - g.silenceFrames, g.bins, g.silenceFrames);
    for (int b = 0; b < g.bins; ++b)
        floor[static_cast<std::size_t> (b)] = std::max (floor[static_cast<std::size_t> (b)], 0.001 * signalQuartile[static_cast<std::size_t> (b)]);
    return floor;
}

// How far d exceeds the bar, relative to the bar: 3 against 2 gives 0.5, and anything up to the
// bar gives 0. With a zero bar, any positive d is infinitely above it.
double ratioExcess (double d, double bar)
{
    if (bar > 0.0)
        return std::max (0.0, d / bar - 1.0);
    return d > 0.0 ? kInfinity : 0.0;
}

// The largest silence cluster score of the pass.
double silenceClusterMax (const PassGrids& g, const std::vector<double>& floor)
{
    // Silence occupies the first rows of the grid, so cell c indexes g.d directly, without the
    // offset clusterPass adds. The maximum found here shows how large a cluster noise alone
    // produces and scales the bars there.
    const auto cells = static_cast<std::size_t> (g.silenceFrames) * static_cast<std::size_t> (g.bins);
    std::vector<std::uint8_t> flags (cells);
    std::vector<double> excess (cells);
    for (std::size_t c = 0; c < cells; ++c)
    {
        const double bar = 6.0 * floor[c % static_cast<std::size_t> (g.bins)];
        flags[c] = g.d[c] > bar ? 1 : 0;
        excess[c] = ratioExcess (g.d[c], bar);
    }
    std::vector<CellCluster> clusters;
    labelCellClusters (clusters, flags, excess, g.silenceFrames, g.bins);
    double largest = 0.0;
    for (const auto& c : clusters)
        largest = std::max (largest, c.sum);
    return largest;
}

// Estimates the level of the second harmonic over the silence, as the median over bins in dB.
// While the sweep plays f / 2 its second harmonic falls on f, so each bin is read at the time the
// sweep passes half its frequency, sweepRateConstant * ln 2 seconds before it reaches f. Needs
// magnitudeX.
double harmonicRidgeLevel (const PassGrids& g, const BandDecayAnalysis& decay, int rate, int window, int hop)
{
    std::vector<double> contributions;
    std::vector<double> silence (static_cast<std::size_t> (g.silenceFrames));
    for (int b = 0; b < g.bins; ++b)
    {
        for (int f = 0; f < g.silenceFrames; ++f)
            silence[static_cast<std::size_t> (f)] = g.magnitudeX[static_cast<std::size_t> (f * g.bins + b)];
        const double med = medianInPlace (silence.data(), silence.size());
        // A bin with zero silence level has no ratio to form and is left out.
        if (! (med > 0.0))
            continue;
        const double f = static_cast<double> (g.firstBin + b) * rate / window;
        const double l = decay.sweepRateConstant;
        const double half = (decay.peakTimeSeconds + l * std::log (f / decay.sweepStartHz) - l * std::log (2.0)) * rate;
        // The frame whose centre is nearest to that moment: sample 10000 with window 512 and hop
        // 256 gives floor (38.06 + 0.5) = 38.
        const double frame = std::floor ((half - window / 2.0) / hop + 0.5);
        // Compared as a double before the cast, in negated form, so a NaN or a frame outside the
        // signal rows is skipped and not converted to int.
        if (! (frame >= g.silenceFrames && frame <= g.frames - 1))
            continue;
        const int k2 = static_cast<int> (frame);
        double peak = 0.0;
        // The peak may fall a frame to either side; the limits keep the search out of the silence
        // rows and inside the grid.
        for (int k = std::max (g.silenceFrames, k2 - 1); k <= std::min (k2 + 1, g.frames - 1); ++k)
            peak = std::max (peak, g.magnitudeX[static_cast<std::size_t> (k * g.bins + b)]);
        contributions.push_back (20.0 * std::log10 (std::max (1e-300, peak) / med));
    }
    return contributions.empty() ? kNaN : median (contributions);
}

// One resolution's pass over the signal frames: flags, clusters, bars and flagged
// clusters. Returns 1 + the pass's largest excess, or 0 when nothing was flagged.
double clusterPass (TakePairVerdict& verdict, const PassGrids& g, const std::vector<double>& floor, const Resolution& r,
                    int rate, int window, int hop, const BandDecayAnalysis* ridgeDecay)
{
    const int signalFrames = g.frames - g.silenceFrames;
    const auto cells = static_cast<std::size_t> (signalFrames) * static_cast<std::size_t> (g.bins);
    const auto offset = static_cast<std::size_t> (g.silenceFrames) * static_cast<std::size_t> (g.bins);
    std::vector<std::uint8_t> flags (cells);
    std::vector<double> excess (cells), snr (cells);
    double maxExcess = 0.0;
    bool anyFlagged = false;
    for (std::size_t c = 0; c < cells; ++c)
    {
        const double fl = floor[c % static_cast<std::size_t> (g.bins)];
        const double d = g.d[offset + c], mn = g.smaller[offset + c], mx = g.larger[offset + c];
        // A difference has to exceed both 40 % of the smaller magnitude and six times the floor.
        // With mn = 10 and fl = 0.5 the bar is max (4, 3) = 4, so d = 5 has an excess of 0.25.
        const double bar = std::max (0.4 * mn, 6.0 * fl);
        excess[c] = ratioExcess (d, bar);
        maxExcess = std::max (maxExcess, excess[c]);
        flags[c] = d > bar && mx > 3.0 * fl ? 1 : 0;
        anyFlagged = anyFlagged || flags[c] != 0;
        snr[c] = mn / std::max (1e-30, fl);
    }
    // 0 is reserved for "nothing flagged"; otherwise the result is the largest d / bar, at least
    // 1, which the caller converts to dB.
    if (! anyFlagged)
        return 0.0;

    const double silenceMax = silenceClusterMax (g, floor);
    // A larger area yields larger chance clusters, so the silence maximum is scaled by the ratio
    // of the logarithms of the cell counts: 10000 signal cells against 100 silence cells double
    // it. The minimum of 2 keeps both logarithms positive, and lnSilence is a divisor.
    const double lnSignal = std::log (std::max (2.0, static_cast<double> (cells)));
    const double lnSilence = std::log (std::max (2.0, static_cast<double> (g.silenceFrames) * g.bins));

    std::vector<CellCluster> clusters;
    std::vector<CellClusterBox> boxes;
    std::vector<std::int32_t> labels;
    labelCellClusters (clusters, flags, excess, signalFrames, g.bins, &boxes, &snr, &labels);
    const double silenceBar = silenceMax * lnSignal / lnSilence;
    const KeptScores all (clusters);
    // Eight times the larger of the two noise estimates: a silence bar of 3 and a 99th percentile
    // of 5 give 40.
    const double pooledBar = 8.0 * std::max (silenceBar, all.p99);
    const ClusterContext context { r.band, window, g.firstBin, rate, g.silenceFrames, hop };

    // Without a valid decay record there is no ridge to divide by: clusters are recorded as off
    // the ridge, and neither the on/off-ridge counters nor ridgeSplits change.
    if (ridgeDecay == nullptr)
    {
        recordFlaggedClusters (verdict, clusters, boxes, false, pooledBar, context);
        return 1.0 + maxExcess;
    }

    const SweepRidge ridge { *ridgeDecay, rate, window, hop };
    std::vector<std::uint8_t> onRidge (cells);
    for (std::size_t c = 0; c < cells; ++c)
    {
        const int b = static_cast<int> (c % static_cast<std::size_t> (g.bins));
        // Cells here count from the first signal frame, while the ridge expects frames of the
        // whole take, hence the added silenceFrames.
        const int frame = g.silenceFrames + static_cast<int> (c / static_cast<std::size_t> (g.bins));
        onRidge[c] = ridge.contains (static_cast<double> (g.firstBin + b) * rate / window, frame) ? 1 : 0;
    }

    RidgeSplitRecord split;
    split.band = r.band;
    split.windowSamples = window;
    split.signalFrames = signalFrames;
    split.bins = g.bins;
    split.clusters = static_cast<std::int32_t> (clusters.size());
    split.keptScores = static_cast<std::int32_t> (all.kept.size());
    split.p99Score = all.p99;
    split.silenceBar = silenceBar;
    split.pooledBar = pooledBar;
    split.offRidgeBar = pooledBar;
    split.flaggedPooled = countAbove (clusters, pooledBar);

    // Labels the flagged cells again, separately on and off the ridge, so a cluster that crosses
    // the ridge's edge is cut and each piece has to pass its bar alone. These pieces go into the
    // verdict; the clusters of the full labelling only supply bars and comparison counts.
    for (const bool partOnRidge : { true, false })
    {
        std::vector<std::uint8_t> partFlags (cells);
        int partCells = 0;
        for (std::size_t c = 0; c < cells; ++c)
        {
            const bool inPart = (onRidge[c] != 0) == partOnRidge;
            // Counts the cells of the part whether flagged or not, because the scaling of the
            // silence maximum depends on the area examined.
            partCells += inPart ? 1 : 0;
            partFlags[c] = inPart ? flags[c] : 0;
        }
        std::vector<CellCluster> partClusters;
        std::vector<CellClusterBox> partBoxes;
        std::vector<std::int32_t> partLabels;
        labelCellClusters (partClusters, partFlags, excess, signalFrames, g.bins, &partBoxes, &snr, &partLabels);
        const double partScale = std::log (std::max (2.0, static_cast<double> (partCells))) / lnSilence;

        double partBar = 8.0 * partScale * silenceMax;
        bool usedPooled = false;
        int keptCount = 0;
        if (! partClusters.empty())
        {
            const KeptScores part (partClusters);
            keptCount = static_cast<int> (part.kept.size());
            // A part's own percentile is used only with more than 100 kept scores; with 100 or
            // fewer the pooled bar takes its place.
            if (keptCount > 100)
                partBar = 8.0 * std::max (partScale * silenceMax, part.p99);
            else
            {
                partBar = pooledBar;
                usedPooled = true;
            }
        }
        // On the ridge the part's bar can raise the pooled bar but not lower it. Off the ridge the
        // pooled bar applies whatever partBar came out as.
        const double applied = partOnRidge ? std::max (pooledBar, partBar) : pooledBar;
        const int recorded = recordFlaggedClusters (verdict, partClusters, partBoxes, partOnRidge, applied, context);

        if (partOnRidge)
        {
            verdict.onRidgeFlagged += recorded;
            split.ridgeCells = partCells;
            split.ridgeClusters = static_cast<std::int32_t> (partClusters.size());
            split.ridgeKeptScores = keptCount;
            split.ridgeBar = applied;
            split.ridgeSilenceBar = partScale * silenceMax;
            split.ridgeUsedPooledBar = usedPooled;
            split.flaggedRidge = recorded;
            continue;
        }
        verdict.offRidgeFlagged += recorded;
        split.offRidgeCells = partCells;
        split.offRidgeClusters = static_cast<std::int32_t> (partClusters.size());
        split.offRidgeKeptScores = keptCount;
        split.offRidgeSilenceBar = partScale * silenceMax;
        split.offRidgeUsedPooledBar = usedPooled;
        split.flaggedOffRidge = recorded;
        split.flaggedOffRidgeCount = countAbove (partClusters, pooledBar);
        // Off-ridge clusters inside a cluster that the pooled bar flagged.
        for (std::size_t k = 0; k < partClusters.size(); ++k)
        {
            if (! (partClusters[k].sum > pooledBar && partClusters[k].count > 5))
                continue;
            // The first cell carrying the label is enough, since the flags of a part are a subset
            // of the full flags and a piece therefore lies within one full cluster. Labels start
            // at 1, hence k + 1 here and the - 1 below.
            for (std::size_t c = 0; c < cells; ++c)
            {
                if (partLabels[c] != static_cast<std::int32_t> (k + 1))
                    continue;
                const auto& whole = clusters[static_cast<std::size_t> (labels[c] - 1)];
                if (whole.sum > pooledBar && whole.count > 5)
                    ++split.flaggedOffRidgeInFlaggedPooled;
                break;
            }
        }
    }
    verdict.ridgeSplits.push_back (split);
    return 1.0 + maxExcess;
}

// The start-silence floors of the two takes, band-limited, against take A's signal level.
double silenceShiftDb (const double* takeA, const double* takeB, int n, int rate, int startSilence, double lowEdge,
                       const std::vector<double>& firstBandLimited)
{
    // Compares the background level of the two takes in dB, without a sign, so it does not matter
    // which take is louder. At 48000 Hz the window is 512 samples and the hop 256.
    const int window = static_cast<int> (nearestPowerOfTwo (0.010666666666666666 * rate));
    const int hop = window >= 4 ? window / 2 : 1;
    std::vector<double> energies;
    windowedEnergies (energies, firstBandLimited.data(), n, window, hop);
    const int count = static_cast<int> (energies.size());
    // The first window that reaches past the silence: 24000 silent samples with window 512 and hop
    // 256 give 91 + 1 = 92. If no such window exists, the level is taken over all the energies.
    const int signalStart = std::clamp ((startSilence - window) / hop + 1, 1, std::max (1, count));
    std::vector<double> signal (energies.begin() + std::min (signalStart, count), energies.end());
    if (signalStart >= count)
        signal = energies;
    const double level = lowerMedianInPlace (signal);

    // Only the silent samples go through the band limit, with zero lag and no residual, so the
    // filter cannot spread sweep energy into them.
    const int m = std::min (startSilence, n);
    std::vector<double> silenceA, silenceB, ea, eb;
    deconvolveTakePair (takeA, takeB, m, rate, silenceA, silenceB, 0.0, lowEdge, 0.0, 0.0);
    windowedEnergies (ea, silenceA.data(), m, window, hop);
    windowedEnergies (eb, silenceB.data(), m, window, hop);
    const auto k = static_cast<std::size_t> (std::max (1, std::min ({ (startSilence - window) / hop + 1, static_cast<int> (ea.size()), static_cast<int> (eb.size()) })));
    const auto floorOf = [&] (const std::vector<double>& e) {
        std::vector<double> head (e.begin(), e.begin() + static_cast<std::ptrdiff_t> (std::min (k, e.size())));
        // Limits each floor to a millionth of the signal level, 60 dB below it, so that inaudible
        // differences do not count: at level 1, energies of 1e-8 and 1e-9 both become 1e-6 and the
        // shift is 0 dB. 1e-30 keeps the ratio defined when everything is zero.
        return std::max (std::max (1e-6 * level, lowerMedianInPlace (head)), 1e-30);
    };
    return std::abs (10.0 * std::log10 (floorOf (ea) / floorOf (eb)));
}

// Above-floor events in the difference of the two start silences, against the
// session's history; appends this pair's entry when it is the newest.
void silenceResidual (TakePairVerdict& verdict, const std::vector<double>& first, const std::vector<double>& second, int rate,
                      int startSilence, double lowEdge, double bandHighHz, ClusterBarHistory& history, bool isNewestPair)
{
    const int window = static_cast<int> (nearestPowerOfTwo (0.05 * rate));
    const int hop = std::max (1, window / 20);
    // The index of the last frame, so there are frames + 1 rows. The limit of 59 means 60 rows,
    // enough for two overlapping blocks. Returning here leaves the verdict's residual fields and
    // the history as they were.
    const int frames = (startSilence - window) / hop;
    if (startSilence < window || frames < 59 || first.size() < static_cast<std::size_t> (startSilence)
        || second.size() < static_cast<std::size_t> (startSilence))
        return;
    const double top = bandHighHz > 0.0 ? std::min (bandHighHz, 0.475 * rate) : 0.475 * rate;
    const int lo = std::max (1, static_cast<int> (std::ceil (lowEdge * window / rate)));
    const int hi = std::min (window / 2, static_cast<int> (std::floor (top * window / rate)));
    if (hi < lo)
        return;

    const int bins = hi - lo + 1, rows = frames + 1;
    std::vector<double> power (static_cast<std::size_t> (rows) * static_cast<std::size_t> (bins));
    const auto hann = periodicHann (window);
    ComplexBuffer z (static_cast<std::size_t> (window));
    for (int p = 0; p < rows; ++p)
    {
        for (int j = 0; j < window; ++j)
        {
            const auto i = static_cast<std::size_t> (p * hop + j);
            // The takes are already aligned, so what they share cancels and the spectrum shows
            // what only one of them contains.
            z[static_cast<std::size_t> (j)] = { (first[i] - second[i]) * hann[static_cast<std::size_t> (j)], 0.0 };
        }
        fftInPlace (z, false);
        for (int b = 0; b < bins; ++b)
            power[static_cast<std::size_t> (p * bins + b)] = std::norm (z[static_cast<std::size_t> (lo + b)]);
    }

    // Blocks of 40 rows starting every 20: frames = 59 gives 2 blocks, rows 0 to 39 and 20 to 59,
    // the last ending exactly at the final row.
    const int blocks = (frames - 39) / 20 + 1;
    long long counted = 0;
    int longest = 0;
    std::vector<double> column (static_cast<std::size_t> (rows)), block (40);
    for (int b = 0; b < bins; ++b)
    {
        for (int p = 0; p < rows; ++p)
            column[static_cast<std::size_t> (p)] = power[static_cast<std::size_t> (p * bins + b)];
        std::vector<double> blockMedians, blockSpreads;
        for (int k = 0; k < blocks; ++k)
        {
            std::copy_n (column.begin() + k * 20, 40, block.begin());
            std::sort (block.begin(), block.end());
            blockMedians.push_back (0.5 * (block[19] + block[20]));
            // The interquartile range of the 40 sorted values: 29.25 and 9.75 are three quarters
            // and one quarter of the last index, 39.
            blockSpreads.push_back (interpolatedAt (block, 29.25) - interpolatedAt (block, 9.75));
        }
        auto sorted = column;
        std::sort (sorted.begin(), sorted.end());
        const double q25 = interpolatedAt (sorted, 0.25 * frames);
        std::vector<double> quietMedians, quietSpreads;
        // Level and spread come from blocks whose median is at most four times the bin's lower
        // quartile, so a loud event does not raise the threshold meant to find it. If no block
        // qualifies, all are used.
        for (int k = 0; k < blocks; ++k)
            if (blockMedians[static_cast<std::size_t> (k)] <= 4.0 * q25)
            {
                quietMedians.push_back (blockMedians[static_cast<std::size_t> (k)]);
                quietSpreads.push_back (blockSpreads[static_cast<std::size_t> (k)]);
            }
        if (quietMedians.empty())
        {
            quietMedians = blockMedians;
            quietSpreads = blockSpreads;
        }
        const double level = median (quietMedians);
        const double spread = median (quietSpreads) / 0.835;
        int run = 0;
        for (int p = 0; p < rows; ++p)
        {
            // `run` counts consecutive rows above the threshold within one bin and restarts for
            // each bin; `longest` is the maximum over all bins.
            if (column[static_cast<std::size_t> (p)] > 5.0 * spread + level)
            {
                ++counted;
                longest = std::max (longest, ++run);
            }
            else
            {
                run = 0;
            }
        }
    }
    const double fraction = static_cast<double> (counted) / (static_cast<double> (bins) * rows);

    // Fixed limits apply until the history holds 4 entries; from then on they are 1.5 times its
    // medians, so a usual fraction of 0.01 allows 0.015.
    double fractionBar = 0.0128, runBar = 42.5;
    if (history.fractions.size() >= 4)
    {
        fractionBar = 1.5 * median (history.fractions);
        runBar = 1.5 * median (history.runs);
    }
    // Appended after the limits are computed, so a pair is not judged against itself. Both vectors
    // grow together, up to maxEntries.
    if (isNewestPair && history.fractions.size() < ClusterBarHistory::maxEntries)
    {
        history.fractions.push_back (fraction);
        history.runs.push_back (longest);
    }
    verdict.silenceResidualFraction = fraction;
    verdict.silenceResidualRun = longest;
    verdict.silenceResidualFailed = longest > runBar || fraction > fractionBar;
}
} // namespace

int recordFlaggedClusters (TakePairVerdict& verdict, const std::vector<CellCluster>& clusters,
                           const std::vector<CellClusterBox>& boxes, bool onRidge, double bar, const ClusterContext& context)
{
    int appended = 0;
    const double rate = context.sampleRate, window = context.windowSamples;
    // Clusters and boxes are parallel arrays; the loop ends with the shorter one.
    for (std::size_t k = 0; k < clusters.size() && k < boxes.size(); ++k)
    {
        const auto& c = clusters[k];
        if (! (c.sum > bar && c.count > 5))
            continue;
        const auto& box = boxes[k];
        FlaggedCluster flagged;
        flagged.band = context.band;
        flagged.windowSamples = context.windowSamples;
        // Columns are relative to the pass's first bin: firstBin 5 and column 3 with a 512 window
        // at 48000 Hz is bin 8, or 750 Hz.
        flagged.lowHz = (context.firstBin + box.firstColumn) * rate / window;
        flagged.highHz = (context.firstBin + box.lastColumn) * rate / window;
        // Times are frame centres counted from the start of the take, so a cluster one frame long
        // has equal start and end.
        flagged.startSeconds = (window / 2.0 + static_cast<double> (context.silenceFrames + box.firstRow) * context.hop) / rate;
        flagged.endSeconds = (window / 2.0 + static_cast<double> (context.silenceFrames + box.lastRow) * context.hop) / rate;
        flagged.cells = c.count;
        flagged.score = c.sum;
        flagged.bar = bar;
        flagged.signalToFloorDb = 20.0 * std::log10 (std::max (1e-30, box.weightSum / c.count));
        flagged.onRidge = onRidge;
        verdict.flaggedClusters.push_back (flagged);
        // Count and score accumulate over all resolutions, while the return value covers this call
        // alone.
        ++verdict.flaggedClusterCount;
        verdict.flaggedScore += c.sum;
        ++appended;
    }
    return appended;
}

void analyzeTakePair (TakePairVerdict& verdict, const double* takeA, const double* takeB, int n, int sampleRate,
                      int startSilenceSamples, double bandLowHz, double bandHighHz, ClusterBarHistory* history,
                      bool isNewestPair, const TakeLaneSet* lanes, BandDecayAnalysis* decay)
{
    verdict = {};
    const int rate = sampleRate, s0 = startSilenceSamples;
    n = std::max (0, n);
    const double lowEdge = bandLowHz > 0.0 ? bandLowHz : 18.0;
    const double highEdge = bandHighHz > 0.0 ? bandHighHz : 0.41 * rate;

    const int m = std::min (s0, n);
    // Exact zeros throughout either silence leave no background noise to measure the takes
    // against, so the comparison ends here.
    if (m > 0 && (std::all_of (takeA, takeA + m, [] (double v) { return v == 0.0; })
                  || std::all_of (takeB, takeB + m, [] (double v) { return v == 0.0; })))
    {
        verdict.reason = "silzero";
        verdict.silentStart = true;
        resetDecayWhenPending (decay, rate, bandLowHz, bandHighHz);
        return;
    }

    // The search covers 50 ms either way, 2400 samples at 48000 Hz, and at least 64 samples at low
    // rates.
    const int maxLag = std::max (64, static_cast<int> (std::lround (0.05 * rate)));
    double lag = 0.0, coefficient = 0.0, prominence = 0.0;
    correlateByFft (takeA, takeB, n, maxLag, lag, coefficient, &prominence);
    verdict.coefficient = coefficient;
    verdict.prominence = prominence;
    // The required prominence grows slowly with the number of lags tried: 2400 each way gives sqrt
    // (2 * ln (4801 / 1e-9)), about 7.6. The negated test below also rejects a NaN prominence.
    const double threshold = std::sqrt (2.0 * std::log ((2.0 * maxLag + 1.0) / 1e-9));
    if (! (prominence >= threshold))
    {
        verdict.reason = "ncc";
        // -1 means the clusters were not examined, as distinct from 0, examined and none flagged.
        verdict.flaggedClusterCount = -1;
        verdict.worstDb = verdict.silenceShiftDb = verdict.flaggedScore = kInfinity;
        resetDecayWhenPending (decay, rate, bandLowHz, bandHighHz);
        return;
    }
    verdict.lagValid = true;
    verdict.lag = lag;

    std::vector<double> first, second, residual;
    PairDeconvolutionResult pair;
    deconvolveTakePair (takeA, takeB, n, rate, first, second, lag, lowEdge, bandLowHz, bandHighHz, &residual, &pair, decay);
    verdict.onsetGap = pair.onsetGap;
    verdict.deconvolutionStatus = pair.status;
    // The record may stem from this call or from an earlier one; only a valid one enables the
    // ridge split and the harmonic level.
    const BandDecayAnalysis* ridgeDecay = decay != nullptr && decay->valid ? decay : nullptr;

    std::vector<double> x, y;
    // With a residual, y is built so that x - y equals it, which leaves the direct sound and its
    // shared decay out of the comparison. Otherwise the raw first take is compared with the second
    // one shifted by the lag.
    if (residual.size() == static_cast<std::size_t> (n))
    {
        x = first;
        y.resize (x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            y[i] = first[i] - residual[i];
    }
    else
    {
        x.assign (takeA, takeA + n);
        fractionalDelayFft (y, takeB, n, lag);
    }

    // Long windows resolve low frequencies, short ones follow fast events: at 48000 Hz they are
    // 2048, 512 and 128 samples. The bands meet at 400 and 2500 Hz; one that the caller's limits
    // leave empty gets no bins and is skipped.
    const Resolution resolutions[] = {
        { 0, 0.042666666666666666, lowEdge, std::min (highEdge, 400.0) },
        { 1, 0.010666666666666666, std::max (lowEdge, 400.0), std::min (highEdge, 2500.0) },
        { 2, 0.0026666666666666666, std::max (lowEdge, 2500.0), highEdge },
    };
    double worst = 0.0;
    for (const auto& r : resolutions)
    {
        const int window = static_cast<int> (nearestPowerOfTwo (r.scale * rate));
        const int hop = window >= 4 ? window / 2 : 1;
        const bool keepX = r.band == 2 && ridgeDecay != nullptr;
        auto grids = transformPass (x, y, n, rate, window, hop, r.low, r.high, keepX);
        if (grids.frames == 0)
            continue;
        // Leaves at least one silence row and one signal row, which the floor and the cluster pass
        // both depend on.
        grids.silenceFrames = std::clamp ((s0 - window) / hop + 1, 1, grids.frames - 1);
        const auto floor = noiseFloor (grids, r, rate, s0, window, lanes, verdict);
        if (keepX && grids.silenceFrames > 0)
            verdict.harmonicRidgeDb = harmonicRidgeLevel (grids, *ridgeDecay, rate, window, hop);
        worst = std::max (worst, clusterPass (verdict, grids, floor, r, rate, window, hop, ridgeDecay));
    }
    verdict.worstDb = worst > 0.0 ? 20.0 * std::log10 (std::max (1e-30, worst)) : -kInfinity;

    verdict.silenceShiftDb = silenceShiftDb (takeA, takeB, n, rate, s0, lowEdge, first);
    if (history != nullptr)
        silenceResidual (verdict, first, second, rate, s0, lowEdge, bandHighHz, *history, isNewestPair);

    // Written in negated form, so a shift that is NaN passes.
    const bool shiftPasses = ! (verdict.silenceShiftDb > 6.0);
    verdict.consistent = verdict.flaggedClusterCount == 0 && shiftPasses && ! verdict.silenceResidualFailed;
    // Reports the first failing check in the order clusters, silence shift, silence residual;
    // "silres" is reached only when the other two passed.
    if (! verdict.consistent)
        verdict.reason = verdict.flaggedClusterCount >= 1 ? "cluster" : ! shiftPasses ? "silence" : "silres";
}

} // namespace RezovErizo::Wizard
