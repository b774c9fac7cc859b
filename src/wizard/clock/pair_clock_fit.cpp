/*
 * Fits a robust line of frame position against host time to each of a pair's two streams and
 * derives from the lines their rate ratio, offset and standard errors. Both lines are read at one
 * shared reference time, so their frame positions can be subtracted. The lines then go to the step
 * search, where both sides append to one list that is sorted at the end. A point count of 0 marks
 * a refused fit, and fitOffsetDifference tests it before using a record. The merge functions join
 * the steps of two fits made over the same window.
 */
#include "wizard/clock/pair_clock_fit.h"

#include "wizard/clock/clock_line_fit.h"
#include "wizard/clock/clock_step_search.h"
#include "wizard/clock/robust_statistics.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
bool allHardware (std::span<const ClockStamp> stamps)
{
    // all_of is true for an empty range, so emptiness has to be ruled out first.
    return ! stamps.empty() && std::all_of (stamps.begin(), stamps.end(), [] (const ClockStamp& s) { return s.hardware; });
}

double usableFrameStep (double step)
{
    return (std::isfinite (step) && step > 1.0) ? step : 1.0;
}

// Rejection threshold in robust spreads for m values: a value this far off happens by
// chance about once in 1e9 series.
double thresholdMultiplier (std::size_t count)
{
    // For 100 stamps the logarithm of 1e11 is 25.33, which gives a multiplier of about 7.12; for
    // 1000 stamps it is about 7.43. Longer series thus get a slightly wider limit, because they
    // hold more values that could stray by chance.
    const double m = count < 2 ? 1.0 : static_cast<double> (count);
    const double logRatio = std::log (m / 1e-9);
    return logRatio > 0.0 ? std::sqrt (2.0 * logRatio) : 0.0;
}

// Equal host times keep their order of appending.
void sortByHostTime (std::vector<StepEvent>& steps)
{
    std::stable_sort (steps.begin(), steps.end(),
                      [] (const StepEvent& a, const StepEvent& b) { return a.hostTimeNs < b.hostTimeNs; });
}

std::int64_t zeroFrameTimeNs (std::int64_t referenceTimeNs, double framesAtReference, double rateHz)
{
    // The rate must not be 0. With 48000 frames at 48000 Hz and a reference of 10 s, frame 0 lies
    // 1 s earlier, at 9 s.
    return referenceTimeNs - std::llround (framesAtReference / rateHz * 1e9);
}
} // namespace

void fitPairClockLines (PairClockFit& fit,
                        std::span<const ClockStamp> inputStamps,
                        std::span<const ClockStamp> outputStamps,
                        double inputPositionQuantum,
                        double outputPositionQuantum,
                        double inputFrameStep,
                        double outputFrameStep,
                        std::span<const ClockStamp> inputPriorStamps,
                        std::span<const ClockStamp> outputPriorStamps)
{
    fit = PairClockFit {};
    fit.inputAllHardware = allHardware (inputStamps);
    fit.outputAllHardware = allHardware (outputStamps);
    fit.inputFrameStep = usableFrameStep (inputFrameStep);
    fit.outputFrameStep = usableFrameStep (outputFrameStep);

    if (inputStamps.size() < 3 || outputStamps.size() < 3)
        return;

    // Reading the span from the first and last stamps relies on each series being in host-time
    // order. With input stamps from 0 to 10 s and output stamps from 2 to 12 s, the common span is
    // 2 to 10 s and the reference 6 s, while firstStampNs and lastStampNs become 0 and 12 s.
    const auto spanStart = std::max (inputStamps.front().hostTimeNs, outputStamps.front().hostTimeNs);
    const auto spanEnd = std::min (inputStamps.back().hostTimeNs, outputStamps.back().hostTimeNs);
    if (spanEnd - spanStart <= 0)
        return;
    fit.firstStampNs = std::min (inputStamps.front().hostTimeNs, outputStamps.front().hostTimeNs);
    fit.lastStampNs = std::max (inputStamps.back().hostTimeNs, outputStamps.back().hostTimeNs);
    fit.referenceTimeNs = spanStart + (spanEnd - spanStart) / 2;

    SideLineFit input, output;
    fitClockLine (input, inputStamps, fit.referenceTimeNs, thresholdMultiplier (inputStamps.size()),
                  std::max (inputPositionQuantum, 0.0));
    fitClockLine (output, outputStamps, fit.referenceTimeNs, thresholdMultiplier (outputStamps.size()),
                  std::max (outputPositionQuantum, 0.0));
    // Set after fitClockLine has filled the records and before buildStepSeries is handed them.
    input.frameStep = fit.inputFrameStep;
    output.frameStep = fit.outputFrameStep;
    // The negated comparisons also refuse a slope that is NaN. Up to here pointCount is still 0,
    // although the times above are already filled, so pointCount is the field that tells whether a
    // line exists.
    if (! input.valid || ! output.valid || ! (input.slope > 0.0) || ! (output.slope > 0.0))
        return;

    fit.inputPointCount = input.pointCount;
    fit.outputPointCount = output.pointCount;
    fit.pointCount = static_cast<std::uint32_t> (std::min (input.pointCount, output.pointCount));
    fit.inputRateHz = input.slope;
    fit.outputRateHz = output.slope;
    fit.sigmaInputRateHz = input.sigmaSlope;
    fit.sigmaOutputRateHz = output.sigmaSlope;
    fit.inputJitterFrames = input.jitterSigma;
    fit.outputJitterFrames = output.jitterSigma;
    fit.residualFrames = std::max (input.residualSpread, output.residualSpread);
    fit.rateRatio = fit.inputRateHz / fit.outputRateHz;
    // Each intercept counts from its side's firstFrame; adding that back gives the stream's
    // absolute frame position.
    fit.inputFramesAtReference = static_cast<double> (input.firstFrame) + input.intercept;
    fit.outputFramesAtReference = static_cast<double> (output.firstFrame) + output.intercept;
    fit.offsetFrames = fit.inputFramesAtReference - fit.outputFramesAtReference;
    fit.inputZeroFrameTimeNs = zeroFrameTimeNs (fit.referenceTimeNs, fit.inputFramesAtReference, fit.inputRateHz);
    fit.outputZeroFrameTimeNs = zeroFrameTimeNs (fit.referenceTimeNs, fit.outputFramesAtReference, fit.outputRateHz);
    // Relative errors of a quotient add as squares: 1e-6 on each side gives about 1.41e-6 on the
    // ratio. The offset's error below adds the same way, with the output part first scaled by the
    // ratio into input frames.
    const double relativeIn = input.sigmaSlope / input.slope;
    const double relativeOut = output.sigmaSlope / output.slope;
    fit.sigmaRateRatio = fit.rateRatio * std::sqrt (relativeIn * relativeIn + relativeOut * relativeOut);
    fit.sigmaOffsetFrames = std::sqrt (input.sigmaIntercept * input.sigmaIntercept
                                       + fit.rateRatio * output.sigmaIntercept * fit.rateRatio * output.sigmaIntercept);

    SideLineFit inputSeries, outputSeries;
    std::int32_t inputPrior = 0, outputPrior = 0;
    buildStepSeries (inputSeries, input, inputPriorStamps, fit.referenceTimeNs, inputPrior);
    buildStepSeries (outputSeries, output, outputPriorStamps, fit.referenceTimeNs, outputPrior);
    // Each search is run into its own variable before the two are combined; calling them inside
    // one && would skip the output side whenever the input search did not run.
    const bool inputSearched = detectClockSteps (inputSeries, inputPrior, StepEvent::inputSide, fit.steps, fit.stepThresholdSigmas);
    const bool outputSearched = detectClockSteps (outputSeries, outputPrior, StepEvent::outputSide, fit.steps, fit.stepThresholdSigmas);
    fit.stepTestRan = inputSearched && outputSearched;

    sortByHostTime (fit.steps);
    fit.stepCount = static_cast<std::uint32_t> (fit.steps.size());
}

std::int64_t stampMergeTolerance (std::span<const ClockStamp> stamps)
{
    // The median keeps a single long gap from widening the tolerance. Stamps 10 ms apart give
    // 50,000,000 ns.
    if (stamps.size() < 2)
        return 0;
    std::vector<double> increments (stamps.size() - 1);
    for (std::size_t i = 1; i < stamps.size(); ++i)
        increments[i - 1] = static_cast<double> (stamps[i].hostTimeNs - stamps[i - 1].hostTimeNs);
    return std::llround (medianOfRange (increments, 0, increments.size()) * 5.0);
}

void mergeStepEvents (std::vector<StepEvent>& steps, std::span<const StepEvent> newEvents,
                      std::int64_t inputToleranceNs, std::int64_t outputToleranceNs)
{
    // The count is fixed before the loop, so events appended here are not compared with later
    // ones. newEvents must not view steps itself, since push_back may move its storage.
    const auto existing = steps.size();
    for (const auto& event : newEvents)
    {
        const auto tolerance = event.side == StepEvent::inputSide ? inputToleranceNs : outputToleranceNs;
        const auto known = std::any_of (steps.begin(), steps.begin() + static_cast<std::ptrdiff_t> (existing),
                                        [&] (const StepEvent& s) {
                                            // The limit is inclusive. With a tolerance of 50 ms
                                            // and a known step at 1.000 s, an event of the same
                                            // side at 1.040 s is dropped and one at 1.060 s is
                                            // added.
                                            return s.side == event.side && std::abs (s.hostTimeNs - event.hostTimeNs) <= tolerance;
                                        });
        if (! known)
            steps.push_back (event);
    }
    sortByHostTime (steps);
}

std::optional<double> fitOffsetDifference (const PairClockFit& a, const PairClockFit& b)
{
    if (a.pointCount == 0 || b.pointCount == 0)
        return std::nullopt;
    // The times are subtracted as integers, so no nanoseconds are lost to rounding before the
    // conversion to seconds. If a's offset is 100 frames, its rates are 48000 and 47999 Hz and b
    // lies 2 s later, the carried offset is 102; against 101.5 in b the result is 0.5.
    const double dt = static_cast<double> (b.referenceTimeNs - a.referenceTimeNs) * 1e-9;
    const double value = (a.inputFramesAtReference + dt * a.inputRateHz)
                       - (a.outputFramesAtReference + dt * a.outputRateHz) - b.offsetFrames;
    if (! std::isfinite (value))
        return std::nullopt;
    return value;
}
} // namespace RezovErizo::Wizard
