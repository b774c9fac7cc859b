/*
 * Transforms a complex buffer in place, and picks the power-of-two lengths that the transform
 * needs. The samples are first put in bit-reversed order; stages of doubling length then merge
 * pairs of shorter transforms until one spans the buffer.
 */
#include "wizard/dsp/fft.h"

#include "wizard/dsp/dsp_constants.h"

#include <cassert>
#include <cmath>
#include <utility>

namespace RezovErizo::Wizard
{

std::size_t nextPowerOfTwo (std::size_t n)
{
    std::size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

std::size_t nearestPowerOfTwo (double x)
{
    if (! (x > 1.0))
        return 1;
    std::size_t p = 1;
    while (static_cast<double> (p) < x)
        p <<= 1;
    // For x = 2.9, p is 4 and half is 2: 0.9 is less than 1.1, so the result is 2.
    const double half = static_cast<double> (p >> 1);
    return (x - half < static_cast<double> (p) - x) ? (p >> 1) : p;
}

void fftInPlace (ComplexBuffer& buffer, bool inverse)
{
    const std::size_t n = buffer.size();
    assert ((n & (n - 1)) == 0 && "fftInPlace needs a power-of-two length");
    if (n < 2)
        return; // the inverse of length 1 would multiply by 1

    auto* a = buffer.data();

    // j counts in bit-reversed order by carrying from the top bit down: for n = 8, i = 1 gives 4
    // and i = 3 gives 6. Testing i < j swaps each pair once; a second swap would undo the first.
    for (std::size_t i = 1, j = 0; i < n; ++i)
    {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j &= ~bit;
        j |= bit;
        if (i < j)
            std::swap (a[i], a[j]);
    }

    // Complex products are written out by hand: std::complex's operator* takes the
    // slow NaN-recovering path, and the recurrence below must round the same way
    // on every build.
    for (std::size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = (inverse ? 2.0 : -2.0) * kPi / static_cast<double> (len);
        const double stepRe = std::cos (angle);
        const double stepIm = std::sin (angle);
        const std::size_t half = len >> 1;

        for (std::size_t i = 0; i < n; i += len)
        {
            double wRe = 1.0, wIm = 0.0;
            for (std::size_t j = 0; j < half; ++j)
            {
                const auto u = a[i + j];
                const auto x = a[i + j + half];
                const double vRe = x.real() * wRe - x.imag() * wIm;
                const double vIm = x.real() * wIm + x.imag() * wRe;
                a[i + j] = { u.real() + vRe, u.imag() + vIm };
                a[i + j + half] = { u.real() - vRe, u.imag() - vIm };

                // Held in a temporary because the next line still needs the old wRe.
                const double nextRe = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = nextRe;
            }
        }
    }

    if (inverse)
    {
        // With this factor a forward transform followed by an inverse one gives back the input,
        // apart from rounding.
        const double scale = 1.0 / static_cast<double> (n);
        for (std::size_t i = 0; i < n; ++i)
            a[i] = { a[i].real() * scale, a[i].imag() * scale };
    }
}

} // namespace RezovErizo::Wizard
