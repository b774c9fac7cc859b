#pragma once

#include <cstddef>

namespace RezovErizo::Wizard
{
/** High-passes samples in place with a fourth-order Butterworth filter (two trapezoidal
    state-variable sections, each from rest), so that the slope decision of a geometry
    capture looks only at the sweep's band. Does nothing unless 0 < cutoffHz < rate / 2. */
void highPassForSlopeDecision (float* samples, std::size_t count, double cutoffHz, double sampleRate) noexcept;
} // namespace RezovErizo::Wizard
