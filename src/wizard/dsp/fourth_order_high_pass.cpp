/*
 * Runs two second-order high-pass sections over the same buffer, the second filtering what the
 * first wrote back.
 */
#include "wizard/dsp/fourth_order_high_pass.h"

#include "wizard/dsp/dsp_constants.h"

#include <cmath>
#include <initializer_list>

namespace RezovErizo::Wizard
{
void highPassFourthOrder (float* samples, std::size_t count, double cutoffHz, double sampleRate) noexcept
{
    if (samples == nullptr || count == 0 || ! (sampleRate > 0.0) || ! (cutoffHz > 0.0 && cutoffHz < sampleRate / 2.0))
        return;
    // The tangent prewarps the cutoff so that the digital response is 3 dB down exactly there; it
    // grows without bound towards half the rate, which the guard above excludes.
    const double g = std::tan (kPi * cutoffHz / sampleRate);
    // 2 cos (pi/8) and 2 cos (3 pi/8): the two pole pairs of the fourth-order Butterworth.
    for (const double damping : { 1.8477590650225735, 0.7653668647301797 })
    {
        // h solves each section's feedback within the current sample, so no extra delay enters the
        // loop.
        const double h = 1.0 / (1.0 + damping * g + g * g);
        double s1 = 0.0, s2 = 0.0;
        for (std::size_t i = 0; i < count; ++i)
        {
            const double x = samples[i];
            const double bp = h * s1 + g * h * (x - s2);
            const double lp = s2 + g * bp;
            s1 = 2.0 * bp - s1;
            s2 = 2.0 * lp - s2;
            samples[i] = (float) (x - damping * bp - lp);
        }
    }
}
} // namespace RezovErizo::Wizard
