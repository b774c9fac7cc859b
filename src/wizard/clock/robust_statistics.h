#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace RezovErizo::Wizard
{
/** Median of values[from, to): the middle value, or the mean of the two middle values for
    an even count; 0 for an empty range. Found by partial selection on a copy, so the input
    keeps its order. When deviations is given, |value - median| of each value of the range
    is appended to it, in order. */
double medianOfRange (std::span<const double> values, std::size_t from, std::size_t to,
                      std::vector<double>* deviations = nullptr);

/** 1.4826 times the median absolute deviation from the median: a spread that one wild
    value cannot move; 0 for an empty range. */
double madSigma (std::span<const double> values);
} // namespace RezovErizo::Wizard
