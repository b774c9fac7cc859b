#pragma once

#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{

// What the decay analysis needs of the sweep profile a take was captured with
// (the caller looks the profile up by rate and take length).
struct DecaySweepTiming
{
    double f1 = 0.0;              // sweep start frequency, Hz
    double f2 = 0.0;              // sweep end frequency, Hz
    std::int32_t sweepSamples = 0;
    std::int32_t startSilence = 0;
    std::int32_t endSilence = 0;
};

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

// Analyses the first `length` samples of the impulse response of a take captured with
// `profile` (null: no matching profile) into the record.
void analyseImpulseBands (const std::vector<double>& impulseResponse, int length,
                          const DecaySweepTiming* profile, int rate, BandDecayAnalysis& record,
                          double lowHz, double highHz);

} // namespace RezovErizo::Wizard
