/*
 * Computes medians, quartiles and window energies over plain arrays. The order statistics use
 * partial selection, which takes linear time on average but needs input without NaN, since NaN has
 * no place in the ordering. The two in-place medians leave their input reordered, while the column
 * version selects in a copy and leaves the matrix as it was.
 */
#include "wizard/dsp/signal_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{

double lowerMedianInPlace (std::vector<double>& values)
{
    if (values.empty())
        return std::numeric_limits<double>::quiet_NaN();
    // For an even count this is the lower middle: 4 values give rank 1, 5 values give rank 2.
    const auto rank = static_cast<std::ptrdiff_t> ((values.size() - 1) / 2);
    std::nth_element (values.begin(), values.begin() + rank, values.end());
    return values[static_cast<std::size_t> (rank)];
}

double medianInPlace (double* values, std::size_t count)
{
    if (count == 0)
        return std::numeric_limits<double>::quiet_NaN();
    const auto middle = values + count / 2;
    std::nth_element (values, middle, values + count);
    if (count % 2 == 1)
        return *middle;
    // The lower middle value is the largest of the part below the upper one.
    return 0.5 * (*std::max_element (values, middle) + *middle);
}

void windowedEnergies (std::vector<double>& out, const double* x, int count, int length, int hop)
{
    out.clear();
    if (length < 1 || hop < 1 || count < length)
        return;

    std::vector<double> prefix (static_cast<std::size_t> (count) + 1, 0.0);
    for (int i = 0; i < count; ++i)
        prefix[static_cast<std::size_t> (i) + 1] = prefix[static_cast<std::size_t> (i)] + x[i] * x[i];

    out.reserve (static_cast<std::size_t> ((count - length) / hop + 1));
    // The 64-bit start cannot overflow on the last step. Count 10, length 4 and hop 3 give starts
    // 0, 3 and 6.
    for (long long start = 0; start + length <= count; start += hop)
        out.push_back (prefix[static_cast<std::size_t> (start + length)] - prefix[static_cast<std::size_t> (start)]);
}

void lowerQuartileByColumn (std::vector<double>& out, const double* data, int rows, int columns, int r0)
{
    out.clear();
    if (rows < 1 || columns < 1)
        return;

    // With 8 rows the lower half has 4 and the rank is 1, the second smallest; 7 rows give the
    // same.
    const auto rank = static_cast<std::ptrdiff_t> (((rows + 1) / 2 - 1) / 2);
    std::vector<double> column (static_cast<std::size_t> (rows));
    out.reserve (static_cast<std::size_t> (columns));
    for (int c = 0; c < columns; ++c)
    {
        for (int i = 0; i < rows; ++i)
            column[static_cast<std::size_t> (i)] = data[(static_cast<std::size_t> (r0) + static_cast<std::size_t> (i)) * static_cast<std::size_t> (columns) + static_cast<std::size_t> (c)];
        std::nth_element (column.begin(), column.begin() + rank, column.end());
        out.push_back (column[static_cast<std::size_t> (rank)]);
    }
}

} // namespace RezovErizo::Wizard
