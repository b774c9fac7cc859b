/*
 * Merges several takes into one that a few outlying takes barely move. Each take is cut into
 * overlapping windowed frames and transformed, the takes' values at each frame and bin are reduced
 * to one by a geometric median in the complex plane, and the result returns to samples by windowed
 * overlap-add. Both directions must share frame length, hop and window, because the gain
 * correction is computed from them. Takes too short for three frames get a median per sample
 * instead.
 */
#include "wizard/dsp/take_median.h"

#include "wizard/dsp/dsp_constants.h"
#include "wizard/dsp/signal_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{

namespace
{
// Up to this many values are gathered in stack arrays, so the per-bin loop needs no heap buffer
// for them.
constexpr int kSmallSet = 6;

// Weiszfeld's iteration from the mean; n >= 3.
std::complex<double> weiszfeld (const std::complex<double>* p, int n)
{
    // Seeks the point with the smallest summed distance to all n points by averaging them with
    // weights of 1 / distance; after 500 rounds the last estimate is returned, converged or not.
    std::complex<double> y {};
    for (int i = 0; i < n; ++i)
        y += p[i];
    y /= static_cast<double> (n);

    std::complex<double> next = y;
    for (int iteration = 0; iteration < 500; ++iteration)
    {
        double weights = 0.0, hxx = 0.0, hyy = 0.0, hxy = 0.0;
        std::complex<double> weightedSum {}, units {};
        int coincident = 0;
        double nearestWeight = -1.0, nearestDistance = 0.0;
        std::complex<double> nearest {}, nearestUnit {};
        for (int i = 0; i < n; ++i)
        {
            const auto offset = p[i] - y;
            const double d = std::hypot (offset.real(), offset.imag());
            // A point exactly under the estimate would get an infinite weight, so it is only
            // counted here and takes effect through r below.
            if (d == 0.0)
            {
                ++coincident;
                continue;
            }
            const double w = 1.0 / d;
            const auto u = offset * w;
            weights += w;
            weightedSum += p[i] * w;
            units += u;
            hxx += u.real() * u.real() * w;
            hyy += u.imag() * u.imag() * w;
            hxy += u.real() * u.imag() * w;
            if (w > nearestWeight)
            {
                nearestWeight = w;
                nearestDistance = d;
                nearest = p[i];
                nearestUnit = u;
            }
        }

        const auto target = weights > 0.0 ? weightedSum / weights : y;
        double r = 0.0;
        bool candidate = false;
        if (coincident == 0)
        {
            // The nearest point is itself the median when the pull of the others
            // cannot move the estimate off it.
            const double mu = (weights - nearestWeight) * 2.0 * nearestDistance;
            // Moving the estimate onto the nearest point changes the others' summed unit vectors
            // by at most mu, so a sum no longer than 1 - mu here stays within 1 there, the
            // condition for that point to be the median.
            candidate = nearestWeight > 0.0 && mu <= 1.0 && (1.0 - mu) * (1.0 - mu) >= std::norm (units - nearestUnit);
        }
        else
        {
            const double pull = std::hypot (units.real(), units.imag());
            // Coincident points hold the estimate back: one of them against two others seen at
            // right angles gives a pull of 1.414 and r = 0.707, so it moves 29% of the way to
            // target. From r = 1 up it stays put.
            r = pull > 0.0 ? coincident / pull : std::numeric_limits<double>::infinity();
        }

        next = std::min (r, 1.0) * y + std::max (1.0 - r, 0.0) * target;
        if (next == y || std::isnan (next.real()) || std::isnan (next.imag()))
            return next;

        // Since hxx + hyy equals weights, (weights + s) / 2 and (weights - s) / 2 are the
        // eigenvalues of the h matrix. With all points in line with the estimate, s reaches
        // weights; the step test, written without a division, then just fails to pass.
        const double s = std::sqrt ((hyy - hxx) * (hyy - hxx) + 4.0 * hxy * hxy);
        const double tolerance2 = 3.046174166936495e-8 * std::norm (next);
        // The step, scaled by the conditioning ratio (W + s) / (W - s), is below 1.7453e-4 relative.
        if ((weights - s) * (weights - s) * tolerance2 > (weights + s) * (weights + s) * std::norm (next - y))
            return next;
        // Close to a data point one weight dominates and the conditioning ratio grows, so the step
        // test is slow to pass; this second exit ends the loop there.
        if (candidate && std::norm (next - nearest) < tolerance2)
            return next;
        y = next;
    }
    return next;
}
} // namespace

int medianFrameLength (int rate)
{
    // A rate of 48000 gives 512 samples.
    return static_cast<int> (nearestPowerOfTwo (rate * 0.010666666666666666));
}

std::vector<double> periodicHann (int n)
{
    std::vector<double> w (static_cast<std::size_t> (std::max (0, n)));
    // Dividing by n, not n - 1, makes copies shifted by half an even n sum to 1: n = 4 gives 0,
    // 0.5, 1, 0.5.
    for (int i = 0; i < n; ++i)
        w[static_cast<std::size_t> (i)] = 0.5 - 0.5 * std::cos (2.0 * kPi * i / n);
    return w;
}

void stftFrames (ComplexBuffer& spectra, const double* x, int count, int frameLength, int hop,
                 const std::vector<double>& window, int& frameCount)
{
    spectra.clear();
    frameCount = 0;
    if (frameLength < 1 || hop < 1 || count < frameLength || window.size() < static_cast<std::size_t> (frameLength))
        return;

    const auto n = static_cast<std::size_t> (frameLength);
    const std::size_t bins = n / 2 + 1;
    // Only whole frames count: 1024 samples with length 512 and hop 256 give 3 frames, 1023 give
    // 2, and the leftover tail is dropped.
    frameCount = (count - frameLength) / hop + 1;
    spectra.assign (static_cast<std::size_t> (frameCount) * bins, {});
    ComplexBuffer frame (n);
    for (int f = 0; f < frameCount; ++f)
    {
        const double* start = x + static_cast<std::ptrdiff_t> (f) * hop;
        for (std::size_t j = 0; j < n; ++j)
            frame[j] = { start[j] * window[j], 0.0 };
        fftInPlace (frame, false);
        std::copy_n (frame.begin(), bins, spectra.begin() + static_cast<std::ptrdiff_t> (static_cast<std::size_t> (f) * bins));
    }
}

void overlapAddInverse (std::vector<double>& out, const ComplexBuffer& spectra, int frameCount, int frameLength,
                        int hop, const std::vector<double>& window, int length)
{
    out.assign (static_cast<std::size_t> (std::max (0, length)), 0.0);
    const auto n = static_cast<std::size_t> (std::max (0, frameLength));
    const std::size_t bins = n / 2 + 1;
    if (n < 1 || hop < 1 || window.size() < n)
        return;
    frameCount = std::min (frameCount, static_cast<int> (spectra.size() / bins));

    std::vector<double> norm (out.size(), 0.0);
    std::vector<double> squared (n);
    for (std::size_t j = 0; j < n; ++j)
        squared[j] = window[j] * window[j];

    ComplexBuffer frame (n);
    for (int f = 0; f < frameCount; ++f)
    {
        const auto* stored = spectra.data() + static_cast<std::size_t> (f) * bins;
        std::copy_n (stored, bins, frame.begin());
        // Only bins 0 to n / 2 are stored, as a real signal's upper bins are conjugates of the
        // lower ones. For n = 8 this fills bins 7, 6 and 5.
        for (std::size_t j = 1; j < n - n / 2; ++j)
            frame[n - j] = std::conj (stored[j]);
        fftInPlace (frame, true);
        const std::size_t begin = static_cast<std::size_t> (f) * static_cast<std::size_t> (hop);
        const std::size_t end = std::min (begin + n, out.size());
        for (std::size_t k = begin; k < end; ++k)
        {
            // The window is applied a second time here, so the overlapped gain is the sum of
            // squared windows that norm collects.
            out[k] += frame[k - begin].real() * window[k - begin];
            norm[k] += squared[k - begin];
        }
    }

    // The smallest steady-state overlap sum over the hop's phases.
    double floor = std::numeric_limits<double>::infinity();
    // For a Hann window of 4 and hop 2 the phase sums are 1 and 0.5, so the floor is 0.5.
    for (std::size_t phase = 0; phase < static_cast<std::size_t> (hop); ++phase)
    {
        double sum = 0.0;
        for (std::size_t j = phase; j < n; j += static_cast<std::size_t> (hop))
            sum += squared[j];
        floor = std::min (floor, sum);
    }
    // At the ends fewer frames overlap and norm drops below the floor; dividing by the floor lets
    // the signal fade there instead of amplifying error. Samples with almost no window weight are
    // not divided at all.
    for (std::size_t k = 0; k < out.size(); ++k)
        if (norm[k] > 1e-12)
            out[k] /= std::max (floor, norm[k]);
}

std::complex<double> complexGeometricMedian (const std::complex<double>* values, int count, bool magnitude)
{
    if (count <= 0)
        return {};
    // For two values every point on the segment between them has the same summed distance, so the
    // midpoint is taken.
    std::complex<double> y;
    if (count == 1)
        y = values[0];
    else if (count == 2)
        y = 0.5 * (values[0] + values[1]);
    else
        y = weiszfeld (values, count);

    if (! magnitude)
        return y;
    // Differing phases shorten the complex median, so its direction is kept and its length
    // replaced by the median magnitude: 1, i and -1 have their median near 0.577i, which becomes
    // i.
    std::array<double, kSmallSet> small {};
    std::vector<double> large;
    double* magnitudes = small.data();
    if (count > kSmallSet)
    {
        large.resize (static_cast<std::size_t> (count));
        magnitudes = large.data();
    }
    for (int i = 0; i < count; ++i)
        magnitudes[i] = std::abs (values[i]);
    const double target = medianInPlace (magnitudes, static_cast<std::size_t> (count));
    const double size = std::abs (y);
    // A zero median has no direction to scale, and dividing by its size would give NaN.
    return size == 0.0 ? std::complex<double> {} : target * y / size;
}

bool medianSpectrumAcrossTakes (const std::vector<const std::complex<double>*>& takes,
                                const std::vector<const std::uint8_t*>* masks, int binCount, bool magnitude,
                                const DspCancelToken& token, std::complex<double>* out)
{
    std::array<std::complex<double>, kSmallSet> small {};
    std::vector<std::complex<double>> large (takes.size() > kSmallSet ? takes.size() : 0);
    std::complex<double>* gathered = takes.size() > kSmallSet ? large.data() : small.data();

    for (int b = 0; b < binCount; ++b)
    {
        // On cancellation out is left partly written, so the caller must discard it.
        if (token.cancelled())
            return false;
        int count = 0;
        for (std::size_t t = 0; t < takes.size(); ++t)
        {
            // A missing mask list or a null entry lets the take count in every bin; a bin masked
            // out in all takes becomes 0.
            const std::uint8_t* mask = masks != nullptr && t < masks->size() ? (*masks)[t] : nullptr;
            if (mask == nullptr || mask[b] != 0)
                gathered[count++] = takes[t][b];
        }
        out[b] = count == 1 ? gathered[0] : complexGeometricMedian (gathered, count, magnitude);
    }
    return true;
}

void combineTakesByMedian (std::vector<double>& out, const std::vector<std::vector<double>>& takes, int rate,
                           bool complexMedianOnly, const DspCancelToken& token, bool* completed)
{
    out.clear();
    // This turns true only after the spectral path finishes; a single take or the sample-by-sample
    // path fills out but leaves it false. Cancellation leaves out empty.
    if (completed != nullptr)
        *completed = false;
    if (takes.empty())
        return;
    if (takes.size() == 1)
    {
        out = takes.front();
        return;
    }

    const int frameLength = medianFrameLength (rate);
    const int hop = frameLength >= 4 ? frameLength / 2 : 1;
    const auto window = periodicHann (frameLength);

    std::vector<ComplexBuffer> spectra (takes.size());
    int frames = std::numeric_limits<int>::max();
    for (std::size_t t = 0; t < takes.size(); ++t)
    {
        if (token.cancelled())
            return;
        int takeFrames = 0;
        stftFrames (spectra[t], takes[t].data(), static_cast<int> (takes[t].size()), frameLength, hop, window, takeFrames);
        // The shortest take sets the frame count. All takes have the same bins per frame, so one
        // flat index means the same frame and bin in each.
        frames = std::min (frames, takeFrames);
    }

    const auto length = takes.front().size();
    if (frames > 2)
    {
        const std::size_t bins = static_cast<std::size_t> (frames) * static_cast<std::size_t> (frameLength / 2 + 1);
        ComplexBuffer median (bins);
        std::vector<const std::complex<double>*> views;
        for (const auto& s : spectra)
            views.push_back (s.data());
        if (! medianSpectrumAcrossTakes (views, nullptr, static_cast<int> (bins), ! complexMedianOnly, token, median.data()))
            return;
        // The output has the first take's length; samples past the last shared frame stay 0.
        overlapAddInverse (out, median, frames, frameLength, hop, window, static_cast<int> (length));
        if (completed != nullptr)
            *completed = true;
        return;
    }

    // Too short for the spectral median: sample by sample, over the takes long enough.
    out.resize (length);
    std::vector<double> column;
    column.reserve (takes.size());
    for (std::size_t i = 0; i < length; ++i)
    {
        column.clear();
        for (const auto& take : takes)
            if (i < take.size())
                column.push_back (take[i]);
        // The first take reaches every i below length, so the column always holds at least one
        // value.
        out[i] = medianInPlace (column.data(), column.size());
    }
}

} // namespace RezovErizo::Wizard
