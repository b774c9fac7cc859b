#pragma once

namespace RezovErizo::Wizard
{

// Cross-correlation of the mean-removed signals x and y (count samples each) by
// zero-padded FFT, searched over lags -maxLag .. +maxLag. A positive lag means y is
// x delayed by that many samples. The lag is refined by a parabola through the peak
// and its neighbours; the coefficient is the normalised correlation at the integer
// peak (0 when either signal has no energy). Ties go to the most negative lag.
//
// peakToNoise, when given, receives the peak over 1.4826 times the median absolute
// deviation of the correlation far outside the searched lags (+inf for a positive
// peak over a zero spread, 0 otherwise).
//
// maxLag below 1 searches nothing: lag 0, the coefficient at lag 0 and a ratio of 0.
// Allocates two padded buffers per call; reentrant.
void correlateByFft (const double* x, const double* y, int count, int maxLag,
                     double& lag, double& coefficient, double* peakToNoise = nullptr);

} // namespace RezovErizo::Wizard
