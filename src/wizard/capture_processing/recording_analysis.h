#pragma once

#include <cstdint>
#include <limits>

namespace RezovErizo::Wizard
{
/** Whether an arrival can be told from noise (the arrival refusal rule, version 3), with
    the statistics of its two tests. */
struct ArrivalRefusal
{
    enum Class : int
    {
        ok = 0,
        dead = 1,
        unreliable = 2,
        untestable = 3,
    };

    bool refused = false;
    int refusalClass = untestable;
    int ruleVersion = 3;

    // Rule 2: the matched response split against the noise window's own halves.
    bool hasRule2 = false;
    double lamRice = 0.0;
    double xCrit = 0.0;
    double peakOverSigma = 0.0;
    double peakOverSigmaEvent = 0.0;
    double eventOverDelta = 0.0;
    int cause = 0; // 1: refused for a larger event later in the capture
    double cSplit = 0.0;
    int nseg = 0;
    int mN = 0;
    int mR = 0;
    int nUp = 0; // up-crossings of 2 sigma in the noise window

    // Rule 1: the envelope's peak against the Rayleigh noise of the start silence.
    bool hasRule1 = false;
    double lamV1 = 0.0;
    double xCritV1 = 0.0;
    double peakOverSigmaV1 = 0.0;
};

/** What one mono capture of a swept sine says of its loudspeaker's arrival. */
struct RecordingAnalysis
{
    double arrivalSamples = 0.0; // after the sweep start, fractional
    double snrDb = 0.0;
    bool clipped = false;        // some sample at 0.99 or beyond
    bool valid = false;
    bool hasRefusal = false;     // the refusal was evaluated (analytic mode)
    ArrivalRefusal refusal;
    double mlpPeakLinear = std::numeric_limits<double>::quiet_NaN(); // 500 Hz - 8 kHz band peak; NaN: not computed
};

/** Deconvolves the capture by the sweep it recorded (regenerated with generateSSSCustom,
    optionally high-passed twice at highPassHz) and finds the arrival on the envelope of
    the response: analytic mode (raw false) with the onset rule, the refusal rules and
    the optional band peak; raw mode on the real response in a fixed 200 ms window.
    samples begin with startSilence samples before the sweep. Invalid input, an empty
    window or a silent response leave valid false.

    Pure apart from per-thread scratch (transform buffers and tables), which is reused
    across calls on one thread and never shared; any number of threads may call it. */
RecordingAnalysis analyzeRecording (const float* samples, int count, int sweepSamples, int startSilence, bool raw,
                                    double rate, double f1, double f2, double fadeInSeconds, double fadeOutSeconds,
                                    double highPassHz, bool bandPeak);

/** Forward complex DFT in place (kernel e^(-2 pi i k n / N), unscaled), n a power of two;
    its tables are cached per thread for the last n. */
void fftDoubleInPlace (double* re, double* im, int n);

/** The x solving lambda x e^(-x^2/2) = alpha for the refusal rules' false-alarm rate. */
double refusalCriticalLevel (double lambda);
} // namespace RezovErizo::Wizard
