#pragma once

#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{

// Direct-sound peak and noise-crossing times of one take's impulse response, broadband
// and per octave band. Owned by the caller; moves as a whole.
struct BandDecayAnalysis
{
    bool valid = false;
    bool analysed = false;         // some outcome (success or failure) has been recorded
    std::int32_t coverage = 3;     // 0 every band finite, 1 some, 2 broadband only, 3 nothing
    std::int32_t status = 0;       // 0 ok, 1 no profile or short response, 2 no peak, 3 no crossing, 4 refused earlier
    std::int32_t peakIndex = -1;
    double peakTimeSeconds = 0.0;  // from the start of the recording
    double sweepRateConstant = 0.0;
    double sweepStartHz = 0.0;
    std::vector<double> bandEdgesHz;
    std::vector<double> bandCentresHz;
    std::vector<double> bandCrossingSeconds;
    double broadbandCrossingSeconds = 0.0;
    std::int32_t finiteBandCount = 0;
    std::int32_t analysisLength = 0;
    std::vector<double> fitLogCentres;
    std::vector<double> fitCrossingSeconds;
};

// Octave bands counted down from the high limit (default 0.41 * rate) to no lower than
// max(lowHz, 2 * rate / g), g the power of two nearest to rate * 2048 / 48000. Limits
// <= 0 take the defaults. Both vectors are empty when no band fits.
void octaveBandEdges (int rate, std::vector<double>& edges, std::vector<double>& centres,
                      double lowHz = 0.0, double highHz = 0.0);

// Lundeby's iterative noise crossing on 20 ms blocks of energy[0 .. count): the
// position in samples where the decay line meets the noise level, or NaN.
double lundebyCrossingPoint (const double* energy, int count, int rate);

// Least-squares line through (x[i], y[i]) for the listed indices; false when the fit is
// degenerate or not finite.
bool fitLineThroughIndices (const double* x, const double* y, const std::vector<int>& indices,
                            double& slope, double& intercept);

// Seconds from the peak (found as the largest |h| when peakIndex is out of range) to
// where at most one second of the following response sinks into its noise, or NaN.
double noiseCrossingSeconds (const std::vector<double>& impulseResponse, int rate, int peakIndex);

// Puts the record in its reset state with the given status: nothing measured, the
// default bands with NaN times.
void resetBandAnalysis (BandDecayAnalysis& record, int status, int rate, double lowHz, double highHz);

// The direct sound in impulse response [0, window): from the first sample at 20 % of
// the window's largest |h|, the running maximum until the level falls below 70 % of it,
// so a louder later reflection does not move it. -1 when the window is empty or silent.
int findDirectSound (const std::vector<double>& impulseResponse, int window);

// Analyses the first `length` samples of the impulse response of a take of
// `totalSamples` samples; the take's multi-take profile is looked up by rate and that
// length (status 1 when there is none).
void analyseImpulseBands (const std::vector<double>& impulseResponse, int length, int totalSamples,
                          int rate, BandDecayAnalysis& record, double lowHz, double highHz);

} // namespace RezovErizo::Wizard
