#pragma once

#include <vector>

namespace RezovErizo::Wizard
{

// The lower median of the values: the element of rank floor((k - 1) / 2) in ascending
// order, found by partial selection (the values are reordered). NaN when empty.
double lowerMedianInPlace (std::vector<double>& values);

// The median of values[0 .. count): the middle value, or the mean of the two middle
// values for an even count, found by partial selection (the values are reordered).
// NaN when count is 0.
double medianInPlace (double* values, std::size_t count);

// Energies of the windows [k*hop, k*hop + length) of x[0 .. count): floor((count -
// length) / hop) + 1 values from prefix sums of x^2. Empty when count < length, or
// when length or hop is below 1.
void windowedEnergies (std::vector<double>& out, const double* x, int count, int length, int hop);

// For each of the `columns` columns of the row-major matrix, the median of the lower
// half of rows r0 .. r0 + rows - 1: the element of rank floor((floor((rows + 1) / 2) - 1)
// / 2). Empty when rows < 1. The caller guarantees that those rows exist.
void lowerQuartileByColumn (std::vector<double>& out, const double* data, int rows, int columns, int r0);

} // namespace RezovErizo::Wizard
