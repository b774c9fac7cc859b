/*
 * Finds how far one signal lags another by multiplying their spectra and searching the inverse
 * transform for its highest value. Means are removed and the buffers padded first, so that the
 * circular result equals the plain correlation at the lags that are read. The peak is then
 * refined, normalised by the signals' energies and, on request, compared with the spread at lags
 * outside the search.
 */
#include "wizard/dsp/correlation.h"

#include "wizard/dsp/fft.h"
#include "wizard/dsp/signal_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{

namespace
{
// The correlation at a signed lag, from the circular result of length N.
double correlationAt (const ComplexBuffer& r, long long lagSamples)
{
    // Negative lags sit at the end of the buffer: with n = 8, lag -3 gives -3 + 8 = 5. The second
    // modulo brings non-negative lags back into range.
    const auto n = static_cast<long long> (r.size());
    return r[static_cast<std::size_t> (((lagSamples % n) + n) % n)].real();
}

// 1.4826 times the median absolute deviation of the correlation at lags +-k for k in
// [maxLag * d, maxLag * (d + 1)]: the noise the peak is compared with.
double farLagSpread (const ComplexBuffer& r, long long maxLag, long long d)
{
    std::vector<double> values;
    values.reserve (static_cast<std::size_t> (2 * (maxLag + 1)));
    for (long long k = maxLag * d; k <= maxLag * (d + 1); ++k)
    {
        values.push_back (correlationAt (r, k));
        values.push_back (correlationAt (r, -k));
    }
    const double median = lowerMedianInPlace (values);
    for (auto& v : values)
        v = std::abs (v - median);
    // The factor 1.4826 scales a median absolute deviation to the standard deviation of Gaussian
    // noise.
    return 1.4826 * lowerMedianInPlace (values);
}
} // namespace

void correlateByFft (const double* x, const double* y, int count, int maxLag,
                     double& lag, double& coefficient, double* peakToNoise)
{
    const bool search = maxLag >= 1;
    const long long window = search ? maxLag : 0;
    const bool wantRatio = peakToNoise != nullptr && search;

    // No samples reads as silence: the all-zero answer.
    lag = -static_cast<double> (window);
    coefficient = 0.0;
    if (peakToNoise != nullptr)
        *peakToNoise = 0.0;
    if (count < 1)
        return;

    double mx = 0.0, my = 0.0;
    for (int i = 0; i < count; ++i)
    {
        mx += x[i];
        my += y[i];
    }
    mx /= count;
    my /= count;

    long long d = 10;
    // Short signals move the far region inwards: count = 1000 and window = 100 give d = 10 - 2 =
    // 8, so lags 800 to 900 are read. wantRatio implies window >= 1, so the division is valid.
    if (wantRatio && 12 * window + 2 > count)
        d = std::max<long long> (count / window, 4) - 2;

    // Padding by the largest lag read keeps wrapped products out of it: the same example needs
    // 1000 + 900 + 2 = 1902, so n = 2048.
    const long long needed = wantRatio ? count + window * (d + 1) + 2 : count + window + 1;
    const std::size_t n = nextPowerOfTwo (static_cast<std::size_t> (needed));

    ComplexBuffer fx (n), fy (n);
    double ex = 0.0, ey = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const double xi = x[i] - mx;
        const double yi = y[i] - my;
        fx[static_cast<std::size_t> (i)] = { xi, 0.0 };
        fy[static_cast<std::size_t> (i)] = { yi, 0.0 };
        ex += xi * xi;
        ey += yi * yi;
    }
    fftInPlace (fx, false);
    fftInPlace (fy, false);
    for (std::size_t k = 0; k < n; ++k)
    {
        const auto a = fx[k];
        const auto b = fy[k];
        // conj(a) * b
        fx[k] = { a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real() };
    }
    fftInPlace (fx, true);
    const ComplexBuffer& r = fx;

    long long best = 0;
    double peak = correlationAt (r, -window);
    for (long long j = 1; j <= 2 * window; ++j)
    {
        const double c = correlationAt (r, j - window);
        if (c > peak)
        {
            peak = c;
            best = j;
        }
    }

    lag = static_cast<double> (best - window);
    if (best > 0 && best < 2 * window)
    {
        // Neighbours 0.8 and 0.9 around a peak of 1.0 give t = -0.3 and a shift of 0.5 * -0.1 /
        // -0.3 = +0.17, towards the higher one. A peak on the edge of the search keeps its whole
        // lag.
        const double a = correlationAt (r, best - 1 - window);
        const double e = correlationAt (r, best + 1 - window);
        const double t = a - 2.0 * peak + e;
        if (t < 0.0)
            lag += 0.5 * (a - e) / t;
    }

    // Taking the roots separately keeps the product of two large energies from overflowing.
    const double denominator = std::sqrt (ex) * std::sqrt (ey);
    coefficient = denominator > 0.0 ? peak / denominator : 0.0;

    if (wantRatio)
    {
        const double sigma = farLagSpread (r, window, d);
        if (sigma > 0.0)
            *peakToNoise = peak / sigma;
        else
            *peakToNoise = peak > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
}

} // namespace RezovErizo::Wizard
