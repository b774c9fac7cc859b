/*
 * Shifts a real signal by a fractional number of samples: it is padded, transformed, rotated in
 * phase bin by bin and transformed back, and the first count real parts are the result.
 */
#include "wizard/dsp/fractional_delay.h"

#include "wizard/dsp/dsp_constants.h"
#include "wizard/dsp/fft.h"

#include <cmath>

namespace RezovErizo::Wizard
{

void advanceSpectrum (ComplexBuffer& spectrum, double shift)
{
    const std::size_t n = spectrum.size();
    const double perBin = 2.0 * kPi * shift / static_cast<double> (n);
    for (std::size_t k = 0; k < n; ++k)
    {
        // Upper bins stand for negative frequencies: with n = 8, k = 5 becomes -3 and turns
        // opposite to k = 3. That keeps the pair conjugate and the output real.
        const double signedIndex = k <= n / 2 ? static_cast<double> (k) : static_cast<double> (k) - static_cast<double> (n);
        const double phase = perBin * signedIndex;
        const double c = std::cos (phase), s = std::sin (phase);
        const auto v = spectrum[k];
        spectrum[k] = { v.real() * c - v.imag() * s, v.real() * s + v.imag() * c };
    }
}

void fractionalDelayFft (std::vector<double>& out, const double* input, int count, double shift)
{
    // input must not point into out, which is emptied before input is read.
    out.clear();
    if (count < 1)
        return;

    const auto whole = static_cast<std::size_t> (std::trunc (std::abs (shift)));
    const std::size_t n = nextPowerOfTwo (2 * whole + static_cast<std::size_t> (count) + 8);

    ComplexBuffer buffer (n);
    for (int i = 0; i < count; ++i)
        buffer[static_cast<std::size_t> (i)] = { input[i], 0.0 };
    fftInPlace (buffer, false);

    advanceSpectrum (buffer, shift);
    fftInPlace (buffer, true);

    // Dropping the imaginary parts also discards what a fractional rotation of the Nyquist bin
    // leaves there.
    out.resize (static_cast<std::size_t> (count));
    for (int i = 0; i < count; ++i)
        out[static_cast<std::size_t> (i)] = buffer[static_cast<std::size_t> (i)].real();
}

} // namespace RezovErizo::Wizard
