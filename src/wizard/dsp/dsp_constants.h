#pragma once

namespace RezovErizo::Wizard
{

inline constexpr double kPi = 3.141592653589793;

// sqrt(2 ln 2): half width at half maximum of a Gaussian, in standard deviations.
inline constexpr double kGaussianHalfWidthFactor = 1.1774100225154747;

// The z at which the two-sided Gaussian tail erfc(z / sqrt 2) equals 1e-9, found
// by a fixed 200-step bisection on [0, 40] so that every build gets the same bits
// (about 6.1094102). Computed on first use behind one thread-safe guard; the capture
// engine's start-up and capture processing read this same value.
double gaussianTailCutoff();

// kGaussianTailZ reads gaussianTailCutoff(): a constant-initialised handle rather
// than a copy, so a static initialiser elsewhere never sees it unset.
struct GaussianTailZ
{
    operator double() const { return gaussianTailCutoff(); }
};
inline constexpr GaussianTailZ kGaussianTailZ {};

} // namespace RezovErizo::Wizard
