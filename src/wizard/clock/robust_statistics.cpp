/*
 * Computes medians by partial selection on scratch copies, and from them a spread: madSigma has
 * medianOfRange collect the deviations, then takes their median in place.
 */
#include "wizard/clock/robust_statistics.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// Median of a scratch copy, which it reorders.
double medianInPlace (std::vector<double>& v)
{
    if (v.empty())
        return 0.0;

    // For {4, 1, 3, 2} half is 2, the upper middle value 3 and the lower 2, so the result is 2.5.
    const auto half = v.size() / 2;
    std::nth_element (v.begin(), v.begin() + static_cast<std::ptrdiff_t> (half), v.end());
    const double upper = v[half];
    if (v.size() % 2 != 0)
        return upper;

    // After nth_element the lower middle value is the largest element before half.
    const double lower = *std::max_element (v.begin(), v.begin() + static_cast<std::ptrdiff_t> (half));
    return (lower + upper) / 2.0;
}
} // namespace

double medianOfRange (std::span<const double> values, std::size_t from, std::size_t to, std::vector<double>* deviations)
{
    // An end past the data is clamped, and a reversed range counts as empty.
    to = std::min (to, values.size());
    if (from >= to)
        return 0.0;

    const auto range = values.subspan (from, to - from);
    std::vector<double> scratch (range.begin(), range.end());
    const double median = medianInPlace (scratch);

    if (deviations != nullptr)
        for (const double v : range)
            deviations->push_back (std::abs (v - median));

    return median;
}

double madSigma (std::span<const double> values)
{
    if (values.empty())
        return 0.0;

    std::vector<double> deviations;
    deviations.reserve (values.size());
    medianOfRange (values, 0, values.size(), &deviations);
    // The factor makes the result match the standard deviation for normally distributed values.
    // For 1, 2, 3, 4, 100 the deviations are 2, 1, 0, 1, 97, their median 1 and the result 1.4826.
    return 1.4826 * medianInPlace (deviations);
}
} // namespace RezovErizo::Wizard
