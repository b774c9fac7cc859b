#pragma once

#include <array>
#include <vector>

namespace RezovErizo::Wizard
{

// x rounded to the nearest integer, an exact half going to the even neighbour. Computed
// from floor (x) so that the result never depends on the floating-point rounding mode.
double roundHalfToEven (double x);

// The lower quartile, median and upper quartile of the values by linear interpolation
// between order statistics (NumPy's default quantile method, bit for bit: the gap
// between the two neighbours is taken in the element type, the interpolation in double).
// The values are reordered by partial selection; never a full sort. NaN for an empty
// vector. Defined for float and double.
template <typename Value>
std::array<double, 3> interpolatedQuartiles (std::vector<Value>& values);

// q3 + 4 (q3 - q1) of quartiles (q1, median, q3): above it a value is an outlier.
inline double outlierFence (const std::array<double, 3>& quartiles)
{
    return quartiles[2] + 4.0 * (quartiles[2] - quartiles[0]);
}

// The median of the values, the mean of the two middle ones (in the element type) for an
// even count; reorders them by partial selection. NaN when empty. For float and double.
template <typename Value>
Value medianInPlace (std::vector<Value>& values);

// For each of `columns` columns of the row-major rows x columns matrix, the median of
// its entries that are not NaN (the mean of the two middle values for an even count),
// NaN when there are none or when rows < 1. `out` is resized to the column count.
void medianByColumn (int rows, int columns, const float* matrix, std::vector<float>& out);

} // namespace RezovErizo::Wizard
