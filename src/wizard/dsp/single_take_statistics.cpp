/*
 * Provides tie-to-even rounding and the medians and quartiles that other analysis code builds on.
 * The order statistics work by partial selection inside the caller's vector, so its element order
 * is lost; the column median copies each column into one reused buffer and leaves the matrix
 * alone. The templates are defined here and instantiated for float and double, so a further
 * element type needs its own instantiation line.
 */
#include "wizard/dsp/single_take_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace RezovErizo::Wizard
{

double roundHalfToEven (double x)
{
    const double r = std::floor (x);
    const double d = x - r; // exact: x and floor (x) share their leading bits
    double rounded = r;
    // 2.5 stays at 2 because 2 is even, 3.5 goes to 4, and -2.5 has floor -3, which is odd, so it
    // goes to -2.
    if (d > 0.5 || (d == 0.5 && std::fmod (r, 2.0) != 0.0))
        rounded = r + 1.0;
    return std::copysign (rounded, x); // -0.5 rounds to -0, as rint does
}

template <typename Value>
std::array<double, 3> interpolatedQuartiles (std::vector<Value>& values)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = values.size();
    if (n == 0)
        return { nan, nan, nan };

    constexpr double probabilities[3] = { 0.25, 0.5, 0.75 };
    std::size_t lo[3], hi[3];
    double position[3];
    for (int q = 0; q < 3; ++q)
    {
        // Four values give positions 0.75, 1.5 and 2.25, between ranks 0-1, 1-2 and 2-3.
        position[q] = probabilities[q] * static_cast<double> (n - 1);
        lo[q] = static_cast<std::size_t> (std::floor (position[q]));
        hi[q] = std::min (lo[q] + 1, n - 1);
    }

    // lo[0] <= hi[0] <= lo[1] ... ascending, so each selection only has to order the part
    // above the rank selected before it.
    const std::size_t ranks[6] = { lo[0], hi[0], lo[1], hi[1], lo[2], hi[2] };
    std::size_t from = 0;
    for (const auto rank : ranks)
    {
        // A rank below `from` is already in its final place: four values give the ranks 0, 1, 1,
        // 2, 2, 3 and two give 0, 1, 0, 1, 0, 1.
        if (rank < from)
            continue;
        std::nth_element (values.begin() + static_cast<std::ptrdiff_t> (from),
                          values.begin() + static_cast<std::ptrdiff_t> (rank), values.end());
        from = rank + 1;
    }

    std::array<double, 3> result {};
    for (int q = 0; q < 3; ++q)
    {
        const Value low = values[lo[q]];
        const Value high = values[hi[q]];
        const double d = position[q] - static_cast<double> (lo[q]);
        if (position[q] >= static_cast<double> (n - 1))
            result[static_cast<std::size_t> (q)] = static_cast<double> (low);
        else
        {
            // Interpolates from the nearer neighbour: for 1, 2, 3, 4 the lower quartile is 2 -
            // 0.25 * 1 = 1.75.
            const Value gap = high - low;
            result[static_cast<std::size_t> (q)] = d < 0.5 ? static_cast<double> (low) + d * static_cast<double> (gap)
                                                           : static_cast<double> (high) - (1.0 - d) * static_cast<double> (gap);
        }
    }
    return result;
}

template std::array<double, 3> interpolatedQuartiles<float> (std::vector<float>&);
template std::array<double, 3> interpolatedQuartiles<double> (std::vector<double>&);

template <typename Value>
Value medianInPlace (std::vector<Value>& values)
{
    if (values.empty())
        return std::numeric_limits<Value>::quiet_NaN();
    const auto middle = values.begin() + static_cast<std::ptrdiff_t> (values.size() / 2);
    std::nth_element (values.begin(), middle, values.end());
    if (values.size() % 2 != 0)
        return *middle;
    // After the selection everything before `middle` is no larger than it, so the other middle
    // value is the maximum of that part: 4, 1, 3, 2 gives (2 + 3) / 2.
    return (*std::max_element (values.begin(), middle) + *middle) / Value (2);
}

template float medianInPlace<float> (std::vector<float>&);
template double medianInPlace<double> (std::vector<double>&);

void medianByColumn (int rows, int columns, const float* matrix, std::vector<float>& out)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    out.assign (static_cast<std::size_t> (std::max (0, columns)), nan);
    if (rows < 1)
        return;

    std::vector<float> column;
    column.reserve (static_cast<std::size_t> (rows));
    for (int c = 0; c < columns; ++c)
    {
        column.clear();
        for (int r = 0; r < rows; ++r)
        {
            const float v = matrix[static_cast<std::size_t> (r) * static_cast<std::size_t> (columns) + static_cast<std::size_t> (c)];
            // NaN has no place in the ordering nth_element relies on. A column of nothing but NaN
            // reaches medianInPlace empty and yields NaN.
            if (! std::isnan (v))
                column.push_back (v);
        }
        out[static_cast<std::size_t> (c)] = medianInPlace (column);
    }
}

} // namespace RezovErizo::Wizard
