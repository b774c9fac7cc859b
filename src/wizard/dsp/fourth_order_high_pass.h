#pragma once

#include <cstddef>

namespace RezovErizo::Wizard
{
/** High-passes samples in place with a fourth-order Butterworth filter (two trapezoidal
    state-variable sections, each from rest): the band edge of a geometry sweep, and of the
    slope decision of its capture. Does nothing unless 0 < cutoffHz < rate / 2. */
void highPassFourthOrder (float* samples, std::size_t count, double cutoffHz, double sampleRate) noexcept;
} // namespace RezovErizo::Wizard
