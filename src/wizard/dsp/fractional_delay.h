#pragma once

#include <vector>

namespace RezovErizo::Wizard
{

// Band-limited fractional shift by phase rotation: out[n] = input[n + shift] for
// n = 0 .. count - 1 (a positive shift moves the content earlier). The signal is
// zero-padded to a power of two of at least 2*trunc(|shift|) + count + 8, so what
// wraps round stays out of the result. Empty when count < 1. Reentrant.
void fractionalDelayFft (std::vector<double>& out, const double* input, int count, double shift);

} // namespace RezovErizo::Wizard
