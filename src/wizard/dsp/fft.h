#pragma once

#include <complex>
#include <vector>

namespace RezovErizo::Wizard
{

// A caller-owned buffer of complex samples; real signals go in the real parts
// with zero imaginary parts and zero padding.
using ComplexBuffer = std::vector<std::complex<double>>;

// In-place iterative radix-2 FFT (decimation in time), double precision.
// Forward: X[k] = sum x[n] e^(-2 pi i k n / N), unscaled. Inverse: e^(+2 pi i k n / N),
// scaled by 1/N. The twiddle factor is advanced by repeated multiplication per
// block, so every caller sees the same rounding.
//
// Precondition: the length is 0 or a power of two (checked by a debug assertion
// only); any other length gives a wrong transform. Lengths 0 and 1 are left as
// they are. Allocates nothing; reentrant, callable from any thread.
void fftInPlace (ComplexBuffer& buffer, bool inverse);

// The smallest power of two not below n (1 for n <= 1).
std::size_t nextPowerOfTwo (std::size_t n);

// The power of two nearest to x: the smallest one not below x, halved when the half
// is strictly closer (a tie keeps the larger). 1 for x <= 1.
std::size_t nearestPowerOfTwo (double x);

} // namespace RezovErizo::Wizard
