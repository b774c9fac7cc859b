/*
 * Turns a signal into a band-limited power grid and measures a noise level and an outlier limit
 * for the bins of such a grid. The first function windows overlapping frames and transforms them
 * in pairs; the second gathers a bin's usable cells over time, trims them by their own fence and
 * measures what is left. Both address cell (frame, bin) as frame * bins + bin, poll the cancel
 * token between units of work and keep no state between calls.
 */
#include "wizard/dsp/single_take_spectrogram.h"

#include "wizard/dsp/dsp_constants.h"
#include "wizard/dsp/fft.h"
#include "wizard/dsp/single_take_statistics.h"

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{

bool bandPowerSpectrogram (const std::vector<double>& signal, int h, int g, int f, int e, int frames,
                           std::vector<float>& out, const DspCancelToken& token)
{
    const int bins = e - f + 1;
    // Sized and zeroed before the arguments are judged, so a rejected or cancelled call leaves
    // zeros instead of the caller's old values.
    out.assign (frames > 0 && bins > 0 ? static_cast<std::size_t> (frames) * static_cast<std::size_t> (bins) : 0, 0.0f);
    if (frames <= 0 || bins <= 0)
        return true;
    // h & (h - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8.
    const bool powerOfTwo = h >= 2 && (h & (h - 1)) == 0;
    // The samples up to the end of the last frame: h = 8, g = 2 and 4 frames need 3 * 2 + 8 = 14.
    // 64 bits keep the product from overflowing.
    const auto needed = static_cast<std::uint64_t> (frames - 1) * static_cast<std::uint64_t> (std::max (g, 0))
                      + static_cast<std::uint64_t> (std::max (h, 0));
    if (! powerOfTwo || g < 1 || f < 0 || e > h / 2 || needed > signal.size())
        return false;

    std::vector<float> window (static_cast<std::size_t> (h));
    for (int n = 0; n < h; ++n)
        window[static_cast<std::size_t> (n)] = static_cast<float> (0.5 - 0.5 * std::cos (2.0 * kPi * n / h));

    ComplexBuffer buffer (static_cast<std::size_t> (h));
    for (int even = 0; even < frames; even += 2)
    {
        if (token.cancelled())
            return true;

        // An odd frame count leaves the last frame without a partner. x1 must not be read then, as
        // that frame may lie beyond the signal's end.
        const bool pair = even + 1 < frames;
        const double* x0 = signal.data() + static_cast<std::size_t> (even) * static_cast<std::size_t> (g);
        const double* x1 = x0 + g;
        for (int n = 0; n < h; ++n)
        {
            const float w = window[static_cast<std::size_t> (n)];
            const float re = static_cast<float> (x0[n]) * w;
            const float im = pair ? static_cast<float> (x1[n]) * w : 0.0f;
            buffer[static_cast<std::size_t> (n)] = { re, im };
        }
        fftInPlace (buffer, false);

        float* rowEven = out.data() + static_cast<std::size_t> (even) * static_cast<std::size_t> (bins);
        float* rowOdd = rowEven + bins;
        for (int m = f; m <= e; ++m)
        {
            const auto z = buffer[static_cast<std::size_t> (m)];
            // The modulo maps bin 0 onto itself; with h = 8, bin 3 pairs with bin 5.
            const auto y = std::conj (buffer[static_cast<std::size_t> ((h - m) % h)]);
            // A = (Z + conj Y) / 2 is the even frame's bin, C = (Z - conj Y) / 2i the odd one's.
            rowEven[m - f] = static_cast<float> (std::norm ((z + y) * 0.5));
            if (pair)
            {
                // Dividing a + bi by 2i gives b/2 - (a/2)i, hence the swapped parts.
                const auto w = z - y;
                rowOdd[m - f] = static_cast<float> (std::norm (std::complex<double> (0.5 * w.imag(), -0.5 * w.real())));
            }
        }
    }
    return true;
}

namespace
{
// Median and fence q3 + 4 (q3 - q1) of the values; false when there are fewer than 4.
bool medianAndFence (std::vector<double>& values, double& median, double& fence)
{
    if (values.size() < 4)
        return false;
    const auto q = interpolatedQuartiles (values);
    median = q[1];
    fence = outlierFence (q);
    return true;
}
} // namespace

void binNoiseFloor (int frames, int bins, const DspCancelToken& token, const std::vector<std::uint8_t>& mask,
                    const std::vector<float>& spectrogram, std::vector<double>& median, std::vector<double>& fence,
                    const std::vector<float>* limitGrid, const std::vector<float>* limitPerBin)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    // resize fills only the elements it adds, so after a cancel the entries that existed before
    // survive.
    median.resize (static_cast<std::size_t> (std::max (bins, 0)), inf);
    fence.resize (static_cast<std::size_t> (std::max (bins, 0)), inf);
    const bool limited = limitGrid != nullptr && limitPerBin != nullptr;

    std::vector<double> values;
    values.reserve (static_cast<std::size_t> (std::max (frames, 0)));
    for (int k = 0; k < bins; ++k)
    {
        if (token.cancelled())
            return;
        const auto bin = static_cast<std::size_t> (k);
        median[bin] = inf;
        fence[bin] = inf;

        values.clear();
        for (int t = 0; t < frames; ++t)
        {
            const std::size_t cell = static_cast<std::size_t> (t) * static_cast<std::size_t> (bins) + bin;
            if (mask[cell] != 0 || (limited && (*limitGrid)[cell] > (*limitPerBin)[bin]))
                continue;
            values.push_back (static_cast<double> (spectrogram[cell]));
        }

        double m = inf, upper = inf;
        if (! medianAndFence (values, m, upper))
            continue;
        // For 1, 2, 3, 4, 100 the quartiles 2 and 4 put the fence at 12, so 100 goes; the second
        // pass then gives median 2.5 and fence 9.25.
        std::erase_if (values, [upper] (double v) { return ! (v <= upper); });
        // The return value can be ignored: on false, m and upper keep the first pass's values.
        medianAndFence (values, m, upper);
        median[bin] = m;
        fence[bin] = upper;
    }
}

} // namespace RezovErizo::Wizard
