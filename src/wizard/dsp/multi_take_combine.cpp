/*
 * Compares every pair of takes, looks for a group that agrees with itself and merges it into one
 * signal cell by cell. Without such a group it falls back to a frequency-domain median of the
 * quieter takes, or to the quietest take alone. The pair verdicts sit in an n by n table of which
 * only the half with i < j is filled, and the later steps index it that way. The energy of each
 * take's start silence decides which takes are quiet enough to join in. Lanes are fed before the
 * pairs are judged, because the pair analysis is handed the same lanes. Logging only reports and
 * does not steer the result.
 */
#include "wizard/dsp/multi_take_combine.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/dsp/cell_excision.h"
#include "wizard/dsp/correlation.h"
#include "wizard/dsp/fft.h"
#include "wizard/dsp/fractional_delay.h"
#include "wizard/dsp/signal_statistics.h"
#include "wizard/dsp/take_median.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace RezovErizo::Wizard
{

namespace
{
// A real value with a fixed number of decimals; "inf", "-inf" and "nan" otherwise.
std::string fixed (double value, int decimals)
{
    // Non-finite values are handled first because C libraries differ in how printf spells them,
    // which would make logs vary between platforms.
    if (std::isnan (value))
        return "nan";
    if (std::isinf (value))
        return value > 0.0 ? "inf" : "-inf";
    char text[64];
    std::snprintf (text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string joined (const std::vector<int>& values)
{
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i > 0 ? ", " : "") + std::to_string (values[i]);
    return text;
}

// The caller picks the text for an unknown band: cluster lines print a question mark, ridge lines
// count it as LF.
const char* bandName (int band, const char* other)
{
    switch (band)
    {
        case 0: return "LF";
        case 1: return "MID";
        case 2: return "HF";
        default: return other;
    }
}

const char* decayStatusName (int status)
{
    // The position in the table is the status number, so the order must follow the codes 0 to 4
    // and the bound must grow with the table.
    static const char* const names[] = { "none", "unsupported", "onset", "lundeby", "noanchorpair" };
    return status >= 0 && status < 5 ? names[status] : "none";
}

void logLine (WizardDebugLogger* logger, const std::string& text)
{
    if (logger != nullptr)
        logger->log (2, 0, juce::String::fromUTF8 (text.c_str()));
}

// The check on m matters: all_of is true for an empty range, so without it a take with no start
// silence would count as silent. The caller must keep m within the take's length.
bool silentOver (const std::vector<double>& take, int m)
{
    return m >= 1 && std::all_of (take.begin(), take.begin() + m, [] (double v) { return v == 0.0; });
}

// The level that Gaussian noise would exceed at any of the 2 * halfWidth + 1 lags with a chance of
// at most about 1e-9. For a half width of 2400 this is sqrt(2 * ln(4801 / 1e-9)), about 7.64.
double laneFeedThreshold (int halfWidth)
{
    return std::sqrt (2.0 * std::log ((2.0 * halfWidth + 1.0) / 1e-9));
}

std::vector<float> toFloats (const std::vector<double>& values)
{
    return { values.begin(), values.end() };
}

// The lower quartile, per bin, of the start-silence magnitude differences of a and b.
std::vector<double> laneFeedVector (const double* a, const double* b, int length, int sampleRate, int startSilence,
                                    const LaneBand& band)
{
    const int N = band.frameLength, hop = band.hop;
    const int frames = laneFeedFrameCount (length, startSilence, band);
    if (frames == 0)
        return {};
    // Bin 0 is left out, so DC never enters. At 48 kHz with N = 2048 and a band of 18 to 400 Hz,
    // the bins run from 1 to 17. A band that holds no bin gives an empty vector, which makes the
    // caller skip that lane.
    const int kLo = std::max (1, static_cast<int> (std::ceil (band.lowHz * N / sampleRate)));
    const int kHi = std::min (N / 2, static_cast<int> (std::floor (band.highHz * N / sampleRate)));
    if (kHi < kLo)
        return {};
    const int bins = kHi - kLo + 1;
    const auto window = periodicHann (N);
    std::vector<double> differences (static_cast<std::size_t> (frames * bins));
    ComplexBuffer fa (static_cast<std::size_t> (N)), fb (static_cast<std::size_t> (N));
    for (int f = 0; f < frames; ++f)
    {
        for (int k = 0; k < N; ++k)
        {
            const auto i = static_cast<std::size_t> (f * hop + k);
            fa[static_cast<std::size_t> (k)] = { a[i] * window[static_cast<std::size_t> (k)], 0.0 };
            fb[static_cast<std::size_t> (k)] = { b[i] * window[static_cast<std::size_t> (k)], 0.0 };
        }
        fftInPlace (fa, false);
        fftInPlace (fb, false);
        for (int k = kLo; k <= kHi; ++k)
        {
            const auto& x = fa[static_cast<std::size_t> (k)];
            const auto& y = fb[static_cast<std::size_t> (k)];
            // Magnitudes are subtracted, not complex values, so a phase difference left after
            // alignment does not count as a difference. Each frame fills one row, which lets the
            // quartile be taken down the columns.
            differences[static_cast<std::size_t> (f * bins + k - kLo)] =
                std::abs (std::hypot (x.real(), x.imag()) - std::hypot (y.real(), y.imag()));
        }
    }
    std::vector<double> quartiles;
    lowerQuartileByColumn (quartiles, differences.data(), frames, bins, 0);
    return quartiles;
}

// Compares the two newest takes, so the list must hold at least two. As the caller feeds at even
// counts only, successive feeds use separate pairs: takes 0 and 1, then 2 and 3. Any early return
// leaves both the lanes and the result's feeds untouched.
void feedLanes (MultiTakeCombineResult& result, const std::vector<std::vector<double>>& takes, int length, int sampleRate,
                int startSilence, int m0, int halfWidth, double bandLowHz, double bandHighHz, TakeLaneSet& lanes)
{
    const auto n = takes.size();
    const auto& a = takes[n - 2];
    const auto& b = takes[n - 1];
    if (silentOver (a, m0) || silentOver (b, m0))
        return;
    double lag = 0.0, coefficient = 0.0, peakToNoise = 0.0;
    correlateByFft (a.data(), b.data(), length, halfWidth, lag, coefficient, &peakToNoise);
    // Written as a negated comparison so that a NaN peak-to-noise value is refused as well.
    if (! (peakToNoise >= laneFeedThreshold (halfWidth)))
        return;
    std::vector<double> shifted;
    // The newer take is shifted by the measured lag, so that frame f covers the same stretch of
    // time in both takes.
    fractionalDelayFft (shifted, b.data(), length, lag);

    const auto bands = laneBandsFor (sampleRate, bandLowHz, bandHighHz);
    std::vector<double>* feeds[] = { &result.laneFeedLf, &result.laneFeedMid, &result.laneFeedHf };
    for (int lane = 0; lane < 3; ++lane)
    {
        auto v = laneFeedVector (a.data(), shifted.data(), length, sampleRate, startSilence, bands[static_cast<std::size_t> (lane)]);
        if (v.empty())
            continue;
        // The append must come before the move on the next line, which takes the values out of v.
        appendTakeToLane (lanes, lane, sampleRate, startSilence, bands[static_cast<std::size_t> (lane)].frameLength, v);
        *feeds[lane] = std::move (v);
    }
}

std::string pairPrefix (int i, int j)
{
    return "MultiTake pair (" + std::to_string (i) + "," + std::to_string (j) + ")";
}

// Writes one verdict line, then further lines only where they apply: a skipped projection, one
// line for each flagged cluster, and the ridge split. The history flag only adds the silence
// residual figures to the first line.
void logPair (WizardDebugLogger* logger, int i, int j, const TakePairVerdict& v, bool withHistory)
{
    const auto prefix = pairPrefix (i, j);
    std::string p1 = prefix + ": " + (v.consistent ? std::string ("consistent") : "INCONSISTENT/" + v.reason)
                     + " ncc=" + fixed (v.coefficient, 4) + " prom=" + fixed (v.prominence, 1) + " lag=" + fixed (v.lag, 2)
                     + " flagged=" + std::to_string (v.flaggedClusterCount) + " worst=" + fixed (v.worstDb, 1) + "dB"
                     + " silShift=" + fixed (v.silenceShiftDb, 1) + "dB";
    if (withHistory)
        p1 += " silRes=" + fixed (v.silenceResidualFraction, 4) + "/run" + std::to_string (v.silenceResidualRun);
    logLine (logger, p1);

    if (v.onsetGap >= 5)
        logLine (logger, prefix + ": N1 PROJECTION SKIPPED - anchor gap " + std::to_string (v.onsetGap) + " samples (> " + "4"
                             + ") between the two takes'" + " compressed-response peaks. Alignment suspect, or a sweep-coherent"
                             + " contaminant in one take took its anchor; the verdict above was taken"
                             + " on the ORIGINAL pair, with the contaminant's evidence intact.");
    if (v.deconvolutionStatus == 4)
        logLine (logger, prefix + ": N1 PROJECTION SKIPPED - the compressed-lag"
                             + " anchor window carries no arrival, so neither take has a first-arrival"
                             + " pick; the verdict above was taken on the ORIGINAL pair.");

    const auto clusters = v.flaggedClusters.size();
    for (std::size_t k = 0; k < clusters; ++k)
    {
        const auto& c = v.flaggedClusters[k];
        logLine (logger, pairPrefix (i, j) + " cluster " + std::to_string (k + 1) + "/" + std::to_string (clusters)
                             + ": band=" + bandName (c.band, "?") + " W=" + std::to_string (c.windowSamples) + " f=["
                             + fixed (c.lowHz, 1) + "," + fixed (c.highHz, 1) + "]Hz" + " t=[" + fixed (c.startSeconds, 3)
                             + "," + fixed (c.endSeconds, 3) + "]s" + " cells=" + std::to_string (c.cells)
                             + " score=" + fixed (c.score, 2) + " bar=" + fixed (c.bar, 2) + " (x"
                             + fixed (c.bar > 0.0 ? c.score / c.bar : 0.0, 2) + ")" + " sig/floor="
                             + fixed (c.signalToFloorDb, 1) + "dB" + (c.onRidge ? " ON-RIDGE" : " off-ridge"));
    }

    if (! v.ridgeSplits.empty())
    {
        std::string p5 = prefix + ": N3 split fires ridge/off=" + std::to_string (v.onRidgeFlagged) + "/"
                         + std::to_string (v.offRidgeFlagged) + " h2ridge="
                         + (std::isfinite (v.harmonicRidgeDb) ? fixed (v.harmonicRidgeDb, 2) + "dB" : std::string ("n/a"))
                         + " bars(pooled/ridge)";
        for (const auto& r : v.ridgeSplits)
            p5 += std::string (" ") + bandName (r.band, "LF") + "=" + fixed (r.pooledBar, 2) + "/" + fixed (r.ridgeBar, 2)
                  + (r.ridgeUsedPooledBar ? "(minpop)" : "") + " on=" + std::to_string (r.ridgeCells)
                  + " comps=" + std::to_string (r.ridgeClusters) + "/" + std::to_string (r.offRidgeClusters);
        logLine (logger, p5);
    }
}

void logRidgeSupport (WizardDebugLogger* logger, const BandDecayAnalysis& d)
{
    logLine (logger, std::string ("MultiTake: N3 ridge support ") + (d.valid ? "BUILT" : "REFUSED")
                         + " tier=" + std::to_string (d.coverage) + " reason=" + decayStatusName (d.status)
                         + " anchor=" + std::to_string (d.peakIndex) + " t0=" + fixed (d.peakTimeSeconds, 6) + "s"
                         + " octaves=" + std::to_string (d.finiteBandCount) + "/" + std::to_string (d.bandCentresHz.size())
                         + " tauBb="
                         + (std::isfinite (d.broadbandCrossingSeconds) ? fixed (d.broadbandCrossingSeconds, 4) + "s"
                                                                       : std::string ("nan")));
}

// The lower median of the energies of the floor windows that lie in the start silence.
double startSilenceFloor (const std::vector<double>& take, int length, int startSilence, int window)
{
    std::vector<double> energies;
    windowedEnergies (energies, take.data(), length, window, window / 2);
    if (energies.empty())
        return 0.0;
    // Counts the half-overlapping windows that end inside the start silence. With 24000 samples of
    // silence and a window of 2048 that is 21952 / 1024 + 1 = 22. The lower clamp keeps the first
    // window even when the silence is shorter than one window, so the median has at least one
    // value.
    const int count = std::clamp ((startSilence - window) / (window / 2) + 1, 1, static_cast<int> (energies.size()));
    energies.resize (static_cast<std::size_t> (count));
    return lowerMedianInPlace (energies);
}

double meanFloorDb (const std::vector<int>& members, const std::vector<double>& floors)
{
    // Energies are averaged before the change to decibels, so the louder take dominates: 1e-6 and
    // 1e-8 give about -63 dB, where averaging the decibel values would give -70. The member list
    // must not be empty. The 1e-30 limit keeps a zero floor at -300 dB instead of minus infinity.
    double sum = 0.0;
    for (const int k : members)
        sum += floors[static_cast<std::size_t> (k)];
    return 10.0 * std::log10 (std::max (sum / static_cast<double> (members.size()), 1e-30));
}

// Calls visit with every subset of two or more mutually consistent takes, in ascending
// mask order.
template <typename Visit>
void forEachClique (int n, const std::vector<TakePairVerdict>& pairs, const std::vector<double>& floors, Visit&& visit)
{
    // Bit k of a mask stands for take k. For three takes, mask 5 is takes 0 and 2, and mask 7 is
    // all three. The work doubles with each take and the shift is undefined from 32 takes on, so
    // callers must bound n first. One clique object is reused throughout, so a visitor has to copy
    // what it wants to keep.
    const std::uint32_t masks = std::uint32_t { 1 } << n;
    TakeClique clique;
    for (std::uint32_t s = 1; s < masks; ++s)
    {
        clique.members.clear();
        for (int k = 0; k < n; ++k)
            if ((s >> k) & 1u)
                clique.members.push_back (k);
        if (clique.members.size() < 2)
            continue;
        bool consistent = true;
        for (std::size_t a = 0; a < clique.members.size() && consistent; ++a)
            for (std::size_t b = a + 1; b < clique.members.size() && consistent; ++b)
                consistent = pairs[static_cast<std::size_t> (clique.members[a] * n + clique.members[b])].consistent;
        if (! consistent)
            continue;
        clique.meanFloorDb = meanFloorDb (clique.members, floors);
        visit (clique);
    }
}

} // namespace

// Searches twice. The first pass finds the largest consistent group; the second lets a group more
// than 6 dB quieter replace it, even a smaller one. Three takes at -50 dB lose to two at -57 dB,
// but hold against two at -56 dB, as the limit is strict. On false, the chosen clique is left
// unwritten.
bool chooseTakeClique (int n, const std::vector<TakePairVerdict>& pairs, const std::vector<double>& floors, TakeClique& chosen)
{
    if (n < 2 || n > cliqueSearchTakeLimit || pairs.size() < static_cast<std::size_t> (n * n) || floors.size() < static_cast<std::size_t> (n))
        return false;
    bool haveBest = false;
    TakeClique best;
    forEachClique (n, pairs, floors, [&] (const TakeClique& c) {
        // Equal sizes are settled by the lower take indices, which needs a real comparison because
        // mask order differs: takes 1 and 2 (mask 6) are visited before takes 0 and 3 (mask 9),
        // yet the latter win.
        if (! haveBest || c.size() > best.size() || (c.size() == best.size() && c.members < best.members))
            best = c;
        haveBest = true;
    });
    if (! haveBest)
        return false;

    bool haveQuieter = false;
    TakeClique quieter;
    forEachClique (n, pairs, floors, [&] (const TakeClique& c) {
        if (! (c.meanFloorDb < best.meanFloorDb - 6.0))
            return;
        // Among the quieter groups size still comes first, then the lower floor, then the lower
        // take indices, so the choice is the same on every run.
        if (! haveQuieter || c.size() > quieter.size()
            || (c.size() == quieter.size()
                && (c.meanFloorDb < quieter.meanFloorDb
                    || (c.meanFloorDb == quieter.meanFloorDb && c.members < quieter.members))))
            quieter = c;
        haveQuieter = true;
    });
    chosen = haveQuieter ? quieter : best;
    return true;
}

namespace
{
// Called on the per-cell path only; on the other paths these counts keep their reset values.
void copyExcisionStats (MultiTakeCombineResult& result, const PerCellExcisionStats& stats)
{
    result.holes = stats.holes;
    result.excisedCells = stats.excisedCells;
    result.excisedPerTake = stats.excisedPerTake;
    result.excisedLf = stats.excisedLf;
    result.excisedMf = stats.excisedMf;
    result.excisedHf = stats.excisedHf;
    result.excisedLargestCluster = stats.excisedLargestCluster;
    result.singleTakeCells = stats.singleTakeCells;
    result.maskHash = stats.maskHash;
    result.estimator = stats.estimator;
}
} // namespace

// Returns how many frames lie in the start silence, or 0 when the take is too short. The test for
// two hops ensures the upper clamp limit is not below the lower one, which std::clamp requires. A
// silence shorter than a frame still yields one frame, and the upper limit keeps the last frame
// inside the take.
int laneFeedFrameCount (int length, int startSilenceSamples, const LaneBand& band)
{
    const int N = band.frameLength, hop = std::max (1, band.hop);
    if (N < 1 || length < N || (length - N) / hop < 2)
        return 0;
    return std::clamp ((startSilenceSamples - N) / hop + 1, 1, (length - N) / hop);
}

// At 48 kHz with default limits the lanes are 18 to 400 Hz with frames of 2048, 400 to 2500 Hz
// with 512, and 2500 to 19680 Hz with 128. A narrow played band can leave a lane with its low
// limit above its high one: 20 to 200 Hz turns the middle lane into 400 to 200, which the feed
// treats as empty.
std::array<LaneBand, 3> laneBandsFor (int sampleRate, double bandLowHz, double bandHighHz)
{
    const double lo = bandLowHz > 0.0 ? bandLowHz : 18.0;
    const double hi = bandHighHz > 0.0 ? bandHighHz : 0.41 * sampleRate;
    const auto frame = [sampleRate] (double ratio) { return static_cast<int> (nearestPowerOfTwo (sampleRate * ratio / 48000.0)); };
    std::array<LaneBand, 3> bands { { { frame (2048.0), 1, lo, std::min (hi, 400.0) },
                                      { frame (512.0), 1, std::max (lo, 400.0), std::min (hi, 2500.0) },
                                      { frame (128.0), 1, std::max (lo, 2500.0), hi } } };
    // The hop of 1 given above is only a starting value; it becomes half a frame here, once the
    // frame length is known.
    for (auto& b : bands)
        b.hop = std::max (1, b.frameLength / 2);
    return bands;
}

// The length is taken from the first take, so all takes must be equally long. The result is reset
// first and stays empty for an empty list. The mode text records which path produced the samples,
// and only the per-cell path can certify them.
void combineMultiTakeSet (MultiTakeCombineResult& result, const std::vector<std::vector<double>>& takes, int sampleRate,
                          int startSilenceSamples, WizardDebugLogger* logger, ClusterBarHistory* clusterBarHistory,
                          double bandLowHz, double bandHighHz, TakeLaneSet* lanes, bool subPlay, bool feedLanesNow)
{
    result = MultiTakeCombineResult {};
    if (takes.empty())
        return;
    const int n = static_cast<int> (takes.size());
    const int length = static_cast<int> (takes.front().size());
    const int m0 = std::min (startSilenceSamples, length);
    const auto& first = takes.front();

    // Kept per take because silence only invalidates the result if such a take ends up in the
    // combine set, which is not known until the end.
    std::vector<char> silent (static_cast<std::size_t> (n), 0);
    for (int k = 0; k < n; ++k)
        if (silentOver (takes[static_cast<std::size_t> (k)], m0))
        {
            silent[static_cast<std::size_t> (k)] = 1;
            result.silenceZeroTakes.push_back (k);
        }
    if (! result.silenceZeroTakes.empty())
        logLine (logger, "MultiTake: DIGITAL SILENCE - take(s) [" + joined (result.silenceZeroTakes) + "] of " + std::to_string (n)
                             + " have an all-zero start-silence region (" + std::to_string (startSilenceSamples)
                             + " samples, strict exact zeros); this capture's"
                             + " verdict is untrustworthy - check the device/driver routing");

    if (n == 1)
    {
        result.samples = toFloats (first);
        result.combineSet = { 0 };
        result.mode = "single";
    }
    else
    {
        // Takes may be up to 50 ms apart: 2400 samples at 48 kHz. The minimum of 64 keeps a usable
        // search range at very low rates.
        const int halfWidth = std::max (64, static_cast<int> (std::lround (sampleRate * 0.05)));
        if (lanes != nullptr && feedLanesNow && n % 2 == 0 && length >= 1 && sampleRate >= 1 && startSilenceSamples >= 1)
            feedLanes (result, takes, length, sampleRate, startSilenceSamples, m0, halfWidth, bandLowHz, bandHighHz, *lanes);

        std::vector<TakePairVerdict> pairs (static_cast<std::size_t> (n * n));
        BandDecayAnalysis decay;
        // One decay record is shared by all pairs. Starting from NaN keeps an unmeasured crossing
        // from reading as zero seconds.
        decay.broadbandCrossingSeconds = std::numeric_limits<double>::quiet_NaN();
        for (int i = 0; i + 1 < n; ++i)
            for (int j = i + 1; j < n; ++j)
            {
                auto& v = pairs[static_cast<std::size_t> (i * n + j)];
                // The flag j == n - 1 is true for pairs that contain the newest take: with four
                // takes, (0,3), (1,3) and (2,3).
                analyzeTakePair (v, takes[static_cast<std::size_t> (i)].data(), takes[static_cast<std::size_t> (j)].data(),
                                 length, sampleRate, startSilenceSamples, bandLowHz, bandHighHz, clusterBarHistory,
                                 j == n - 1, lanes, &decay);
                if (v.lanesConsulted)
                {
                    ++result.pairsLanesConsulted;
                    if (v.lanesPooled)
                        ++result.pairsLanesPooled;
                }
                switch (v.deconvolutionStatus)
                {
                    case 1: ++result.projSkipUnsupported; break;
                    case 2: ++result.projSkipGap; break;
                    case 3: ++result.projSkipLundeby; break;
                    case 4: ++result.projSkipAnchorWindow; break;
                    default: break;
                }
                if (logger != nullptr)
                    logPair (logger, i, j, v, clusterBarHistory != nullptr);
            }
        if (logger != nullptr && decay.analysed)
            logRidgeSupport (logger, decay);

        // 40 ms rounded up to a power of two: 1920 samples at 48 kHz become 2048.
        const int floorWindow = static_cast<int> (nextPowerOfTwo (static_cast<std::size_t> (std::ceil (sampleRate * 0.04))));
        std::vector<double> floors (static_cast<std::size_t> (n));
        std::vector<double> floorDb (static_cast<std::size_t> (n));
        for (std::size_t k = 0; k < floors.size(); ++k)
        {
            floors[k] = startSilenceFloor (takes[k], length, startSilenceSamples, floorWindow);
            floorDb[k] = 10.0 * std::log10 (std::max (floors[k], 1e-30));
        }

        CellExcisionInputs inputs;
        inputs.takes = &takes;
        inputs.length = length;
        inputs.pairs = &pairs;
        inputs.correlationHalfWidth = halfWidth;
        inputs.sampleRate = sampleRate;
        inputs.startSilenceSamples = startSilenceSamples;
        inputs.bandLowHz = bandLowHz;
        inputs.bandHighHz = bandHighHz;
        inputs.subPlay = subPlay;
        inputs.logger = logger;

        if (n > cliqueSearchTakeLimit)
            logLine (logger, "MultiTake: " + std::to_string (n) + " takes exceed the clique search's "
                                 + std::to_string (cliqueSearchTakeLimit) + " - no clique is searched (not certified)");
        TakeClique chosen;
        // Above the search limit this also returns false, so such a set takes the fallback paths
        // below.
        const bool haveClique = chooseTakeClique (n, pairs, floors, chosen);

        std::vector<double> combined;
        CellExcisionOutcome outcome;
        if (haveClique)
        {
            // The combine set may be wider than the clique: a take that disagreed still joins if
            // its floor is at most 6 dB above the clique's mean. With a mean of -60 dB, a take at
            // -55 dB joins and one at -53 dB stays out unless it is a member.
            for (int k = 0; k < n; ++k)
                if (std::find (chosen.members.begin(), chosen.members.end(), k) != chosen.members.end()
                    || floorDb[static_cast<std::size_t> (k)] <= chosen.meanFloorDb + 6.0)
                    result.combineSet.push_back (k);
            combineWithCellExcision (combined, inputs, result.combineSet, TakeCombineMode::perCell, outcome);
            result.samples = toFloats (combined);
            result.mode = "percell";
            result.certified = true;
            result.reanchorFailed = outcome.reanchorFailed;
            result.escalateSuggested = outcome.escalateSuggested;
            copyExcisionStats (result, outcome.stats);
        }
        else
        {
            // The quietest take meets its own limit, so a single eligible take means that all
            // others are more than 6 dB louder.
            const double minDb = *std::min_element (floorDb.begin(), floorDb.end());
            std::vector<int> eligible;
            for (int k = 0; k < n; ++k)
                if (floorDb[static_cast<std::size_t> (k)] <= minDb + 6.0)
                    eligible.push_back (k);
            if (eligible.size() >= 2)
            {
                combineWithCellExcision (combined, inputs, eligible, TakeCombineMode::frequencyMedian, outcome);
                result.samples = toFloats (combined);
                logLine (logger, "MultiTake: no consistent pair among " + std::to_string (n)
                                     + " takes \xe2\x80\x94 frequency-domain median of " + std::to_string (eligible.size())
                                     + " silence-eligible takes (not certified, escalating)");
                result.combineSet = eligible;
                result.mode = "freqmedian";
                if (outcome.medianCompleted)
                    result.estimator = subPlay ? "va" : "vb";
                result.reanchorFailed = outcome.reanchorFailed;
            }
            else
            {
                const int r = static_cast<int> (std::min_element (floorDb.begin(), floorDb.end()) - floorDb.begin());
                if (r == 0)
                {
                    result.samples = toFloats (first);
                    result.mode = "fallback_take0";
                }
                else
                {
                    // Since r is at least 1 here, this entry of row 0 lies in the filled half of
                    // the table.
                    const auto& toFirst = pairs[static_cast<std::size_t> (r)]; // verdict (0, r)
                    double lag = toFirst.lag;
                    // Without a usable lag from the verdict, a plain correlation supplies one, and
                    // the flag tells the caller that the alignment rests on this weaker ground.
                    if (! toFirst.lagValid)
                    {
                        double coefficient = 0.0;
                        correlateByFft (first.data(), takes[static_cast<std::size_t> (r)].data(), length, halfWidth, lag,
                                        coefficient);
                        result.reanchorFailed = true;
                    }
                    // The quietest take is moved onto take 0's timeline, so the output keeps the
                    // timing of the first take whichever take is used.
                    fractionalDelayFft (combined, takes[static_cast<std::size_t> (r)].data(), length, lag);
                    result.samples = toFloats (combined);
                    result.mode = "fallback_ambient";
                }
                result.combineSet = { r };
                logLine (logger, "MultiTake: only take " + std::to_string (r) + " passes silence-eligibility among "
                                     + std::to_string (n) + " takes \xe2\x80\x94 using it (" + result.mode
                                     + "), escalating for a clean pair");
            }
        }
    }

    // Runs after every path, because the per-cell path has already set the certified flag and a
    // silent member must withdraw it. A silent take that was left out of the combine set does no
    // harm here.
    for (const int k : result.combineSet)
        if (silent[static_cast<std::size_t> (k)] != 0)
            result.silenceInvalid = true;
    if (result.silenceInvalid)
        result.certified = false;
}

} // namespace RezovErizo::Wizard
