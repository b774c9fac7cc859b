#pragma once

#include "wizard/dsp/fft.h"

#include <vector>

namespace RezovErizo::Wizard
{

// Band-limited fractional shift by phase rotation: out[n] = input[n + shift] for
// n = 0 .. count - 1 (a positive shift moves the content earlier). The signal is
// zero-padded to a power of two of at least 2*trunc(|shift|) + count + 8, so what
// wraps round stays out of the result. Empty when count < 1. Reentrant.
// Multiplies every bin k of an N-point spectrum by e^(+i 2 pi kk shift / N), kk the
// signed frequency index (k up to N/2, k - N above; the Nyquist bin counts as +N/2):
// after the inverse transform the signal is advanced by `shift` samples, circularly.
void advanceSpectrum (ComplexBuffer& spectrum, double shift);

void fractionalDelayFft (std::vector<double>& out, const double* input, int count, double shift);

} // namespace RezovErizo::Wizard
