/*
 * Finds the Gaussian tail cutoff by bisection and keeps it in a function-local static, so the
 * search runs once.
 */
#include "wizard/dsp/dsp_constants.h"

#include <cmath>

namespace RezovErizo::Wizard
{

namespace
{
double bisectGaussianTail()
{
    double low = 0.0, high = 40.0;
    for (int step = 0; step < 200; ++step)
    {
        const double mid = (low + high) / 2.0;
        // erfc falls as z grows, so a tail still above 1e-9 puts the root above mid.
        if (std::erfc (mid / 1.4142135623730951) > 1e-9)
            low = mid;
        else
            high = mid;
    }
    return (low + high) / 2.0;
}
} // namespace

double gaussianTailCutoff()
{
    static const double value = bisectGaussianTail();
    return value;
}

} // namespace RezovErizo::Wizard
