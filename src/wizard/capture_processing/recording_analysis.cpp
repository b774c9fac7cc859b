/*
 * Finds when a played sweep arrives in a recording and whether that arrival can be believed. The
 * capture is deconvolved with a regenerated reference sweep, and the envelope of the result yields
 * the peak, the onset and the signal-to-noise ratio. Raw mode stops there; analytic mode goes on
 * to compare the peak with the noise of the start silence under two rules. The large buffers
 * belong to the thread and are reused between steps, so the order of the steps matters: a buffer
 * may be refilled only after its last reader.
 */
#include "wizard/capture_processing/recording_analysis.h"

#include "wizard/capture_processing/synchronized_sweep.h"
#include "wizard/dsp/fourth_order_high_pass.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
using Cf = juce::dsp::Complex<float>;

constexpr double falseAlarm = 0.0010005003335835344;        // -ln (1 - 0.001)
// Sits just above falseAlarm so that the logarithm of their ratio stays positive.
constexpr double lambdaFloor = 0.0010005004336335677;       // falseAlarm (1 + 1e-7)
constexpr double rayleighMedian = 1.1774100225154747;       // sqrt (2 ln 2): median over sigma
constexpr double upCrossingsPerSample = 0.2706705664732254; // 2 e^-2 at level 2 sigma
constexpr double lateNoiseLimit = 2.786;
constexpr double onsetFraction = 0.2;
constexpr double climbStop = 0.7;
constexpr double parabolaGuard = 1e-20;
constexpr double silentNoiseSnrDb = 80.0;
constexpr double clipLevel = 0.99;
constexpr double twoPi = 6.283185307179586476925286766559;
constexpr int firstSegment = 256;
// Keeps 1 << order within a 32-bit int.
constexpr int maxTransformOrder = 30;

/** The transform buffers of one thread, reused across calls and resized to each. */
struct Scratch
{
    std::vector<Cf> capture, sweep, response, work, responseTime, spectrum;
    std::vector<double> envelope, matched, events, noiseSpectrum, referenceSpectrum, weights;
    std::vector<double> segmentRe, segmentIm;
};

// The reference stays good for the life of the thread, but the next analysis on that thread
// overwrites the contents.
Scratch& threadScratch()
{
    thread_local Scratch scratch;
    return scratch;
}

/** Element floor(n / 2) of the sorted values of [from, to). */
double medianOf (const std::vector<double>& values, int from, int to)
{
    if (to <= from)
        return 0.0;
    // Works on a copy because nth_element reorders its input, and callers still need the envelope
    // in time order. Of the values 1, 2, 3, 4 it returns 3.
    std::vector<double> part (values.begin() + from, values.begin() + to);
    auto middle = part.begin() + (std::ptrdiff_t) (part.size() / 2);
    std::nth_element (part.begin(), middle, part.end());
    return *middle;
}

// An empty range gives 0. The start is clamped but the end is not, so callers must keep it within
// the vector.
double maximumOf (const std::vector<double>& values, int from, int to)
{
    double best = 0.0;
    for (int i = std::max (0, from); i < to; ++i)
        best = std::max (best, values[(size_t) i]);
    return best;
}

/** The envelope of the inverse transform of spectrum (which it leaves alone). */
void inverseEnvelope (const juce::dsp::FFT& fft, const std::vector<Cf>& spectrum, std::vector<Cf>& work,
                      std::vector<double>& envelope)
{
    // Input and output are separate buffers; work must already have the transform's length, which
    // also sets the envelope's size.
    fft.perform (spectrum.data(), work.data(), true);
    envelope.resize (work.size());
    for (size_t i = 0; i < work.size(); ++i)
        envelope[i] = std::abs (std::complex<double> (work[i].real(), work[i].imag()));
}

/** Sub-sample refinement of index j on three envelope values (0 outside the transform). */
double parabolicArrival (const std::vector<double>& e, int j, double limit)
{
    const auto at = [&] (int i) { return i >= 0 && i < (int) e.size() ? e[(size_t) i] : 0.0; };
    const double a = at (j - 1), b = at (j), c = at (j + 1);
    const double d = a - 2.0 * b + c;
    // Takes the vertex of the parabola through the three values: 0.5, 1.0 and 0.7 give d = -0.8
    // and delta = 0.125. Three equal values give d = 0, and the guard then leaves the index
    // unrefined.
    double delta = std::abs (d) > parabolaGuard ? 0.5 * (a - c) / d : 0.0;
    delta = std::clamp (delta, -limit, limit);
    return j + delta;
}

/** OK, DEAD or UNRELIABLE of a peak ratio against a critical level. */
void judge (ArrivalRefusal& r, double ratio, double critical)
{
    // With a critical level of 5, a ratio of 5 is dead. A ratio of 19 puts the onset threshold at
    // about 4.98, still within reach of noise, so it is unreliable; a ratio of 20 puts it at about
    // 5.18 and passes.
    if (ratio <= critical)
    {
        r.refused = true;
        r.refusalClass = ArrivalRefusal::dead;
    }
    else if (critical >= onsetFraction * ratio + rayleighMedian) // the onset threshold in sigma units
    {
        r.refused = true;
        r.refusalClass = ArrivalRefusal::unreliable;
    }
    else
    {
        r.refused = false;
        r.refusalClass = ArrivalRefusal::ok;
    }
}

// Clears an earlier refusal too: a capture that cannot be tested is not a refused one.
void untestable (ArrivalRefusal& r)
{
    r.refused = false;
    r.refusalClass = ArrivalRefusal::untestable;
}

/** Power spectrum (bins 0..M/2) of the windowed segments of `signal` starting at `first`,
    M/2 apart, while the offset stays within `span` - M; the segment count. */
int segmentSpectrum (const std::vector<Cf>& signal, int first, int span, int M, const std::vector<double>& window,
                     double windowPower, std::vector<double>& out, Scratch& s)
{
    out.assign ((size_t) (M / 2 + 1), 0.0);
    int segments = 0;
    if (M < 2 || span < M)
        return 0;
    s.segmentRe.resize ((size_t) M);
    s.segmentIm.resize ((size_t) M);
    // Segments overlap by half: a span of 24000 with M = 1024 gives 45 of them. The buffers are
    // refilled for each one because the transform works in place.
    for (int offset = 0; offset <= span - M; offset += M / 2)
    {
        for (int i = 0; i < M; ++i)
        {
            s.segmentRe[(size_t) i] = signal[(size_t) (first + offset + i)].real() * window[(size_t) i];
            s.segmentIm[(size_t) i] = 0.0;
        }
        fftDoubleInPlace (s.segmentRe.data(), s.segmentIm.data(), M);
        for (int k = 0; k <= M / 2; ++k)
            out[(size_t) k] += s.segmentRe[(size_t) k] * s.segmentRe[(size_t) k] + s.segmentIm[(size_t) k] * s.segmentIm[(size_t) k];
        ++segments;
    }
    // Dividing by the window power and the segment count makes spectra averaged over different
    // numbers of segments comparable.
    if (segments > 0)
        for (auto& value : out)
            value /= windowPower * segments;
    return segments;
}

/** Linear interpolation of K spectrum values onto the transform's N/2 + 1 bins. */
double interpolatedBin (const std::vector<double>& values, int k, int N)
{
    const int K = (int) values.size();
    if (N <= 1 || K <= 1)
        return values.empty() ? 0.0 : values[0];
    // Both ends map onto each other: with 129 values and N = 65536, bin 256 falls on value 1 and
    // bin 32768 on value 128. The index stops at K - 2 so that the last bin still has a right-hand
    // neighbour to read.
    const double x = (double) k * (K - 1) / (N / 2);
    const int index = std::min ((int) std::floor (x), K - 2);
    const double frac = x - index;
    return values[(size_t) index] + frac * (values[(size_t) index + 1] - values[(size_t) index]);
}
} // namespace

// Solves lambda * x * exp(-x * x / 2) = falseAlarm for x by fixed-point iteration, where x is a
// level in sigma units and the left side is the expected number of noise crossings above it. A
// lambda of 1000 settles near 5.57. More chances for noise to cross therefore raise the level a
// peak has to beat.
double refusalCriticalLevel (double lambda)
{
    const double l = std::max (lambda, lambdaFloor);
    double x = std::sqrt (std::max (1.0, 2.0 * std::log (l / falseAlarm)));
    for (int i = 0; i < 64; ++i)
    {
        // The lower bound keeps the square root real when l * x drops below falseAlarm.
        const double next = std::sqrt (std::max (1e-12, 2.0 * std::log (l * x / falseAlarm)));
        const bool settled = std::abs (next - x) < 1e-12;
        x = next;
        if (settled)
            break;
    }
    return x;
}

// Forward radix-2 transform without scaling. n must be a power of two, since both the bit reversal
// and the doubling loop rely on it; below 2 the data is left as it is. The tables are kept per
// thread for the last n, so alternating between sizes rebuilds them at each switch.
void fftDoubleInPlace (double* re, double* im, int n)
{
    struct Tables
    {
        int n = 0;
        std::vector<double> cosines, sines;
        std::vector<int> reversed;
    };
    thread_local Tables tables;
    if (n < 2)
        return;
    if (tables.n != n)
    {
        tables.n = n;
        tables.cosines.resize ((size_t) n / 2);
        tables.sines.resize ((size_t) n / 2);
        for (int k = 0; k < n / 2; ++k)
        {
            tables.cosines[(size_t) k] = std::cos (-twoPi * k / n);
            tables.sines[(size_t) k] = std::sin (-twoPi * k / n);
        }
        tables.reversed.resize ((size_t) n);
        int bits = 0;
        while ((1 << bits) < n)
            ++bits;
        for (int i = 0; i < n; ++i)
        {
            int r = 0;
            for (int b = 0; b < bits; ++b)
                r |= ((i >> b) & 1) << (bits - 1 - b);
            tables.reversed[(size_t) i] = r;
        }
    }
    for (int i = 0; i < n; ++i)
    {
        const int r = tables.reversed[(size_t) i];
        // Swaps each pair once; without the test the second visit would undo the first. For n = 8,
        // index 1 trades places with 4.
        if (r > i)
        {
            std::swap (re[i], re[r]);
            std::swap (im[i], im[r]);
        }
    }
    for (int size = 2; size <= n; size *= 2)
    {
        const int half = size / 2, step = n / size;
        for (int start = 0; start < n; start += size)
            for (int k = 0; k < half; ++k)
            {
                const double wr = tables.cosines[(size_t) (k * step)], wi = tables.sines[(size_t) (k * step)];
                const int a = start + k, b = a + half;
                const double tr = re[b] * wr - im[b] * wi;
                const double ti = re[b] * wi + im[b] * wr;
                // The b half is written first because it needs the old values of the a half.
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
    }
}

// A valid result needs a positive rate, f2 above f1, samples and a sweep length; valid is set only
// where raw or analytic mode runs to its end. Clipping is noted before the later exits, so it can
// be reported with a result that is not valid. Arrivals are counted from the end of the start
// silence and can be fractional.
RecordingAnalysis analyzeRecording (const float* samples, int count, int sweepSamples, int startSilence, bool raw,
                                    double rate, double f1, double f2, double fadeInSeconds, double fadeOutSeconds,
                                    double highPassHz, bool bandPeak)
{
    RecordingAnalysis result;
    if (! (rate > 0.0) || ! (f2 > f1) || samples == nullptr || count < 1 || sweepSamples < 1)
        return result;

    // A. The input's clipping and the reference sweep.
    for (int i = 0; i < count; ++i)
        if (std::abs ((double) samples[i]) >= clipLevel)
        {
            result.clipped = true;
            break;
        }
    auto reference = generateSSSCustom ((std::int32_t) std::lround (rate), sweepSamples, f1, f2, fadeInSeconds, fadeOutSeconds, 0.0, 0.0);
    if (reference.empty())
        return result;
    const int L = (int) reference.size();
    // The band edge of the played sweep, sharpened: the fourth-order Butterworth twice.
    for (int pass = 0; pass < 2; ++pass)
        highPassFourthOrder (reference.data(), reference.size(), highPassHz, rate);

    // B. Regularised deconvolution, as the analytic signal unless raw.
    int order = 1;
    // The transform must hold capture and sweep together, or the circular result would wrap late
    // parts onto early ones. A count of 120000 with L = 57600 needs 177600, so the order is 18 and
    // N is 262144. The sum is taken in 64 bits so that it cannot overflow.
    while (order <= maxTransformOrder && (std::int64_t (1) << order) < (std::int64_t) count + L)
        ++order;
    if (order > maxTransformOrder)
        return result;
    const int N = 1 << order;
    const juce::dsp::FFT fft (order);
    auto& s = threadScratch();
    s.capture.assign ((size_t) N, Cf {});
    s.sweep.assign ((size_t) N, Cf {});
    s.response.resize ((size_t) N);
    s.work.resize ((size_t) N);
    for (int i = 0; i < count; ++i)
        s.capture[(size_t) i] = Cf (samples[i], 0.0f);
    for (int i = 0; i < L; ++i)
        s.sweep[(size_t) i] = Cf (reference[(size_t) i], 0.0f);
    fft.perform (s.capture.data(), s.work.data(), false);
    // The transform writes to work, and the swap moves the spectrum back without a copy. From here
    // on capture and sweep hold spectra, which X and S refer to until the end, so neither buffer
    // may be reused.
    std::swap (s.capture, s.work);
    fft.perform (s.sweep.data(), s.work.data(), false);
    std::swap (s.sweep, s.work);
    const auto& X = s.capture;
    const auto& S = s.sweep;

    double sweepPower = 0.0;
    for (const auto& bin : S)
        sweepPower += (double) std::norm (bin);
    // One percent of the sweep's mean bin power. It bounds the division in bins the sweep barely
    // drives, where noise would otherwise be blown up.
    const double eps = std::max (1e-12, 0.01 * sweepPower / N);
    // Doubling the positive frequencies and dropping the negative ones gives the analytic signal,
    // whose magnitude is the envelope. Bin 0 and bin N / 2 have no mirror image and keep weight 1.
    const auto binWeight = [&] (int k) { return raw ? 1.0 : (k == 0 || k == N / 2) ? 1.0 : k < N / 2 ? 2.0 : 0.0; };
    const auto deconvolved = [&] (int k, double weight) {
        const std::complex<double> x (X[(size_t) k].real(), X[(size_t) k].imag()), sw (S[(size_t) k].real(), S[(size_t) k].imag());
        const auto value = weight * x * std::conj (sw) / (std::norm (sw) + eps);
        return Cf ((float) value.real(), (float) value.imag());
    };
    for (int k = 0; k < N; ++k)
        s.response[(size_t) k] = deconvolved (k, binWeight (k));
    // Kept apart from work because the second rule reads this response again after work has been
    // overwritten.
    auto& responseTime = s.responseTime;
    responseTime.resize ((size_t) N);
    fft.perform (s.response.data(), responseTime.data(), true);
    auto& e = s.envelope;
    e.resize ((size_t) N);
    for (int i = 0; i < N; ++i)
        e[(size_t) i] = std::abs (std::complex<double> (responseTime[(size_t) i].real(), responseTime[(size_t) i].imag()));

    const auto noiseFacts = [&] (int noiseEnd, double& rms, double& median) {
        double sum = 0.0;
        for (int i = 0; i < noiseEnd; ++i)
            sum += e[(size_t) i] * e[(size_t) i];
        rms = noiseEnd > 0 ? std::sqrt (sum / noiseEnd) : 0.0;
        median = noiseEnd > 0 ? medianOf (e, 0, noiseEnd) : 0.0;
    };
    const auto firstPeak = [&] (int from, int to, int& index) {
        double best = 0.0;
        index = from;
        // The strict comparison keeps the earliest of equal peaks; an empty range gives 0 at index
        // from.
        for (int i = from; i < to; ++i)
            if (e[(size_t) i] > best)
            {
                best = e[(size_t) i];
                index = i;
            }
        return best;
    };
    const auto firstAtOrAbove = [&] (int from, int to, double threshold, int fallback) {
        for (int i = from; i < to; ++i)
            if (e[(size_t) i] >= threshold)
                return i;
        return fallback;
    };
    // Noise that is practically zero reports a fixed 80 dB instead of dividing by it.
    const auto snrOf = [] (double peak, double rms) { return rms <= 1e-20 ? silentNoiseSnrDb : 20.0 * std::log10 (peak / rms); };

    // G. Raw mode: the real response in a fixed window after the start silence.
    if (raw)
    {
        const int v = std::max (0, startSilence);
        // The window spans 0.2 s, for example samples 48000 to 57600 at 48000 Hz after 1 s of
        // silence. If fewer than three samples fit, the whole capture is searched instead; the
        // noise then stays 0 and the ratio reads 80 dB.
        const int windowEnd = (int) std::min<std::int64_t> ((std::int64_t) startSilence + std::llround (0.2 * rate), N);
        double rms = 0.0, median = 0.0;
        int from = 0, to = std::min (count, N);
        if (v + 2 < windowEnd)
        {
            noiseFacts (v, rms, median);
            from = v;
            to = windowEnd;
        }
        int p = 0;
        const double peak = firstPeak (from, to, p);
        if (! (peak > 0.0))
            return result;
        // The threshold is a fifth of the peak plus the noise median. Strong noise can lift it
        // above the peak itself, in which case the peak's index is used.
        const int j = firstAtOrAbove (from, to, onsetFraction * peak + median, p);
        result.arrivalSamples = parabolicArrival (e, j, 1.0) - startSilence;
        result.snrDb = snrOf (peak, rms);
        result.valid = true;
        return result;
    }

    // C. Analytic mode: noise, peak and onset.
    const int n0 = std::max (0, startSilence);
    // The last start at which a whole sweep still fits in the recording: a count of 120000 less L
    // = 57600 gives 62400. After 48000 samples of silence that leaves 14400 to search.
    const int end = std::min (count - L, N);
    if (end <= n0 + 2)
        return result;
    double rms = 0.0, median = 0.0;
    noiseFacts (n0, rms, median);
    int p = n0;
    const double peak = firstPeak (n0, end, p);
    if (! (peak > 0.0))
        return result;
    int j = firstAtOrAbove (n0, end, onsetFraction * peak + median, p);
    double best = e[(size_t) j];
    // Climbs from the onset to the top of the first rise. Dips down to 70 percent of the best
    // value are crossed, and a deeper one ends the climb, so a larger peak arriving after it does
    // not move the arrival.
    for (int k = j + 1; k < end; ++k)
    {
        if (e[(size_t) k] > best)
        {
            j = k;
            best = e[(size_t) k];
        }
        else if (e[(size_t) k] < climbStop * best)
        {
            break;
        }
    }
    // Keeps both neighbours of j inside the envelope for the refinement.
    j = std::clamp (j, 1, N - 2);
    const double arrival = parabolicArrival (e, j, 0.5);

    // D. Rule 1: the peak against the Rayleigh noise of the start silence.
    ArrivalRefusal refusal;
    const bool noisePresent = n0 > 1 && median > 0.0;
    const double sigma = noisePresent ? median / rayleighMedian : 0.0;
    if (noisePresent)
        for (int i = 1; i < n0; ++i)
            refusal.nUp += (e[(size_t) i - 1] <= 2.0 * sigma && 2.0 * sigma < e[(size_t) i]) ? 1 : 0;
    bool lateNoiseQuiet = true;
    // Compares the last sixteenth of the silence with all of it; for 48000 samples that part
    // starts at 45000. Noise that grows towards the sweep makes the median a poor yardstick, and
    // both rules are then skipped.
    if (n0 >= 16 && L < n0)
    {
        const int i0 = (int) std::nearbyint (n0 * 15.0 / 16.0);
        if (i0 < n0)
            lateNoiseQuiet = median > 0.0 && medianOf (e, i0, n0) <= lateNoiseLimit * median;
    }
    // Scales the upward crossings of 2 sigma from the silence to the search window and converts
    // them to the lambda of refusalCriticalLevel. 300 crossings in 48000 samples and a window of
    // 24000 give about 554.
    const double lambdaV1 = n0 > 0 ? (end - n0) * (refusal.nUp / upCrossingsPerSample) / n0 : 0.0;
    if (lateNoiseQuiet && n0 < end && noisePresent && refusal.nUp >= 30 && lambdaV1 > falseAlarm)
    {
        refusal.hasRule1 = true;
        refusal.lamV1 = lambdaV1;
        refusal.xCritV1 = refusalCriticalLevel (lambdaV1);
        refusal.peakOverSigmaV1 = peak / sigma;
        // This verdict is provisional: the second rule runs under conditions that hold whenever
        // this one ran, and it replaces the class. The figures of this rule stay in the record.
        judge (refusal, refusal.peakOverSigmaV1, refusal.xCritV1);
    }
    else
    {
        untestable (refusal);
    }

    // E. Rule 2: the band-matched response against the noise window's halves.
    if (noisePresent && n0 < end && lateNoiseQuiet)
    {
        int M = firstSegment;
        // M grows only while half the silence still holds at least 32 half-overlapping segments of
        // the doubled length, the number required below. Half a silence of 48000 samples gives M =
        // 1024. At the starting length of 256 the silence must have at least 8448 samples to reach
        // 32.
        while (2.0 * (n0 / 2) / 33.0 >= 2.0 * M)
            M *= 2;
        refusal.nseg = M;
        std::vector<double> window ((size_t) M);
        double windowPower = 0.0;
        for (int i = 0; i < M; ++i)
        {
            window[(size_t) i] = 0.5 - 0.5 * std::cos (twoPi * i / M);
            windowPower += window[(size_t) i] * window[(size_t) i];
        }
        // The first half of the silence shapes the weights and the second half later sets the
        // noise level, so the filter is not measured on the noise it was fitted to.
        refusal.mN = segmentSpectrum (responseTime, 0, n0 / 2, M, window, windowPower, s.noiseSpectrum, s);
        refusal.mR = segmentSpectrum (responseTime, n0, end - n0, M, window, windowPower, s.referenceSpectrum, s);

        if (refusal.mN == 0 || refusal.mR == 0)
        {
            untestable (refusal);
        }
        else
        {
            const int half = N / 2;
            s.weights.assign ((size_t) half + 1, 0.0);
            bool anyWeight = false;
            double T0 = 0.0, T1 = 0.0, T2 = 0.0;
            for (int k = 0; k <= half; ++k)
            {
                const double pn = interpolatedBin (s.noiseSpectrum, k, N), pr = interpolatedBin (s.referenceSpectrum, k, N);
                const double sk = (double) std::norm (S[(size_t) k]);
                // Bins count by how far the response rises above the noise: pn = 1 with pr = 5
                // gives a factor of 2, while pn = 4 with pr = 5 gives 0.25. Bins without any
                // excess get 0.
                const double w = sk / (sk + eps) * (pn > 0.0 && pr > pn ? std::sqrt (pr - pn) / pn : 0.0);
                s.weights[(size_t) k] = w;
                anyWeight = anyWeight || w > 0.0;
                // Matches the doubling already present in the response spectrum, so power
                // describes the noise after the same filtering.
                const double hk = (k == 0 || k == half) ? 1.0 : 2.0;
                const double power = pn * (hk * w) * (hk * w);
                const double omega = twoPi * k / N;
                T0 += power;
                T1 += power * omega;
                T2 += power * omega * omega;
            }
            // No bin rises above the noise, so there is nothing to match and the capture is dead
            // without a ratio.
            if (! anyWeight)
            {
                refusal.refused = true;
                refusal.refusalClass = ArrivalRefusal::dead;
            }
            else
            {
                const double spread = T0 > 0.0 ? T2 - T1 * T1 / T0 : 0.0;
                // Rice's crossing rate for the filtered noise, from the spread of its spectrum
                // about the mean frequency, times the window length. A spread of 0.1 radians per
                // sample over 14400 samples gives about 574.
                const double lamRice = T0 > 0.0 && spread > 0.0 ? (end - n0) * std::sqrt (spread) / std::sqrt (twoPi * T0) : 0.0;

                // The matched response and its envelope.
                auto& matchedSpectrum = s.spectrum;
                matchedSpectrum.resize ((size_t) N);
                for (int k = 0; k < N; ++k)
                    matchedSpectrum[(size_t) k] = k <= half ? s.response[(size_t) k] * (float) s.weights[(size_t) k] : Cf {};
                inverseEnvelope (fft, matchedSpectrum, s.work, s.matched);
                const double c = medianOf (s.matched, n0 / 2, n0);
                const double d = maximumOf (s.matched, n0, end);

                // Drops the first rule's verdict before the test, so it cannot survive when the
                // conditions below fail.
                untestable (refusal);
                if (c > 0.0 && d > 0.0 && refusal.mN >= 32 && refusal.mR >= 32 && lamRice > falseAlarm)
                {
                    refusal.hasRule2 = true;
                    refusal.lamRice = lamRice;
                    // Lowers the ratio to allow for spectra estimated from few segments: 45 on
                    // each side give about 1.132, whose square root cuts the ratio by some 6
                    // percent.
                    refusal.cSplit = 1.0 + std::sqrt (twoPi) * (1.0 / refusal.mR) / (2.0 * std::sqrt (1.0 / refusal.mN + 1.0 / refusal.mR));
                    refusal.xCrit = refusalCriticalLevel (lamRice);
                    refusal.peakOverSigma = (d / (c / rayleighMedian)) / std::sqrt (refusal.cSplit);
                    judge (refusal, refusal.peakOverSigma, refusal.xCrit);

                    // A larger event anywhere after the start silence, seen through the sweep's phase.
                    for (int k = 0; k <= half; ++k)
                    {
                        const double magnitude = std::abs (std::complex<double> (S[(size_t) k].real(), S[(size_t) k].imag()));
                        if (magnitude > 0.0)
                            matchedSpectrum[(size_t) k] *= Cf ((float) (S[(size_t) k].real() / magnitude),
                                                               (float) (S[(size_t) k].imag() / magnitude));
                    }
                    inverseEnvelope (fft, matchedSpectrum, s.work, s.events);
                    // Searches on to the end of the recording, beyond the last possible sweep
                    // start, since a disturbance can fall anywhere.
                    const double ev = maximumOf (s.events, n0, std::max (end, std::min (count, N)));
                    refusal.peakOverSigmaEvent = (ev / d) * refusal.peakOverSigma;
                    // Downgrades a passing verdict only; a dead or unreliable one keeps its class.
                    // An event 1.5 times as high as the matched peak turns a ratio of 20 into 30
                    // and records 1.5.
                    if (refusal.refusalClass == ArrivalRefusal::ok && refusal.peakOverSigma < refusal.peakOverSigmaEvent)
                    {
                        refusal.refused = true;
                        refusal.refusalClass = ArrivalRefusal::unreliable;
                        refusal.cause = 1;
                        refusal.eventOverDelta = refusal.peakOverSigmaEvent / refusal.peakOverSigma;
                    }
                }
            }
        }
    }

    // F. Results.
    result.refusal = refusal;
    result.hasRefusal = true;
    result.snrDb = snrOf (peak, rms);
    result.arrivalSamples = arrival - startSilence;
    result.valid = true;
    if (bandPeak)
    {
        const double binHz = rate / N;
        // Limits the response to 500 to 8000 Hz, or to half the rate if that is lower. At 48000 Hz
        // with N = 262144 these are bins 2731 to 43690.
        const int kLo = std::max (0, (int) std::ceil (500.0 / binHz));
        const int kHi = std::min (N / 2, (int) std::floor (8000.0 / binHz));
        // Reuses the spectrum and events buffers of the second rule, so this step has to follow
        // it.
        auto& band = s.spectrum;
        band.resize ((size_t) N);
        for (int k = 0; k < N; ++k)
            band[(size_t) k] = (k >= kLo && k <= kHi) ? deconvolved (k, binWeight (k)) : Cf {};
        inverseEnvelope (fft, band, s.work, s.events);
        result.mlpPeakLinear = maximumOf (s.events, n0, end);
    }
    return result;
}
} // namespace RezovErizo::Wizard
