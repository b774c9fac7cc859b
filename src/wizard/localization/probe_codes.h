#pragma once

#include "wizard/dsp/fft.h"

#include <vector>

namespace RezovErizo::Wizard
{
/** The probe band actually used: the low edge clamped to [0, fs/2]; the high edge
    (0.45 fs when the requested one is not positive) raised to the low edge when below
    it, else capped at 0.45 fs. Both 0 when the rate is not positive. */
struct ProbeBandHz
{
    double lowHz = 0.0;
    double highHz = 0.0;
};
ProbeBandHz effectiveProbeBand (double bandLowHz, double bandHighHz, double sampleRate);

/** The FFT bins a probe of periodSamples occupies in a band: lowBin at least 1 (no DC),
    highBin at most L/2 - 1 (no Nyquist bin). Empty (highBin < lowBin) when no bin
    frequency lies in the band or the rate is not positive. */
struct ProbeBins
{
    int lowBin = 1;
    int highBin = 0;

    int count() const { return highBin >= lowBin ? highBin - lowBin + 1 : 0; }
};
ProbeBins probeBins (const ProbeBandHz& band, double sampleRate, int periodSamples);

/** The largest prime not above n; 0 when there is none (n < 2). */
int largestPrimeAtMost (int n);

/** Fills code with one period (spectrum.size() samples, a power of two) of a real,
    band-limited probe: a unit-magnitude spectrum on bins lowBin..highBin with the
    quadratic phase -pi root i^2 / length (i counted from lowBin), mirrored for a real
    signal, inverse transformed and scaled to a peak of 1. Returns the peak before that
    scaling (0 when the bins are empty, length < 1 or the code is silent). The phases are
    computed in double. spectrum is scratch of the period's length; nothing is
    allocated when code already has that length. */
float synthesizeBandCode (int lowBin, int highBin, int length, int root, ComplexBuffer& spectrum, std::vector<float>& code);

/** The mean of |X[b]|^2 over bins lowBin..highBin, X the unscaled forward transform of
    code; NaN when code is not spectrum.size() samples long or the bins do not fit in it. */
double meanBinPower (const std::vector<float>& code, int lowBin, int highBin, ComplexBuffer& spectrum);
} // namespace RezovErizo::Wizard
