/*
 * Builds one pair clock fit from the stamp histories of both sides. fitSeriesPairClock cuts the
 * window out of each queue, takes the device-clock stamps of a side that has them and its arrival
 * stamps otherwise, and fits the chosen series. If a device clock took part, a second fit over the
 * arrivals supplies the offsets and further steps, while the rates stay those of the chosen
 * series. Each early exit sets a refusal word. retainedWindowStart gives a window start that
 * passes the history check.
 */
#include "wizard/clock/pair_clock_verdict.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
using Side = DeviceClockSeries::Side;

// Applied to the arrivals and to the chosen series of each side; stricter than the 3 stamps
// fitPairClockLines itself asks for.
constexpr std::size_t minimumWindowStamps = 11;
constexpr std::size_t priorStampCount = 14;
constexpr const char* arrivalLabel = "";

/** Why the chosen fit found no line, from the ends of the two chosen series. */
const char* chosenFitRefusal (const std::vector<ClockStamp>& input, const std::vector<ClockStamp>& output)
{
    // Needs two series that are not empty, which the caller's minimum count ensures. The ends
    // cannot explain every refusal, so the last word covers what is left, such as a line that
    // could not be fitted although positions grew overall.
    const auto lastCommon = std::min (input.back().hostTimeNs, output.back().hostTimeNs);
    const auto firstCommon = std::max (input.front().hostTimeNs, output.front().hostTimeNs);
    if (lastCommon <= firstCommon)
        return "chosen_series_no_time_overlap";
    if (input.back().position <= input.front().position)
        return "chosen_series_input_not_increasing";
    if (output.back().position <= output.front().position)
        return "chosen_series_output_not_increasing";
    return "chosen_series_no_line";
}

std::int64_t zeroFrameTime (std::int64_t referenceNs, double framesAtReference, double rateHz)
{
    return referenceNs - static_cast<std::int64_t> (std::llround (framesAtReference / rateHz * 1.0e9));
}
} // namespace

void collectStampsInWindow (std::int64_t startNs, std::int64_t endNs, const std::deque<ClockStamp>& stamps,
                            std::vector<ClockStamp>& into)
{
    // Both bounds are inclusive. The whole queue is scanned and matches are appended, so whatever
    // the vector already holds stays.
    for (const auto& stamp : stamps)
        if (stamp.hostTimeNs >= startNs && stamp.hostTimeNs <= endNs)
            into.push_back (stamp);
}

void collectStampsBeforeWindow (std::int64_t startNs, const std::deque<ClockStamp>& stamps, std::vector<ClockStamp>& into)
{
    // Stops at the first stamp not before the window, which relies on the queue being in host-time
    // order. A stamp exactly at startNs belongs to the window, so the two collections do not
    // overlap. Of 20 earlier stamps the last 14 are taken, of 5 all 5.
    const auto end = std::find_if (stamps.begin(), stamps.end(), [startNs] (const ClockStamp& s) { return s.hostTimeNs >= startNs; });
    const auto count = std::min<std::ptrdiff_t> (std::distance (stamps.begin(), end), std::ptrdiff_t (priorStampCount));
    into.insert (into.end(), end - count, end);
}

double stampPositionQuantum (const std::string&, bool, const std::vector<ClockStamp>&)
{
    // Only the packet clocks of other back ends ("iaudioclock", "alsa_htstamp") quantise; none is built here.
    return 0.0;
}

double stampPositionStep (const std::string& label, bool hasDeviceClock, const std::vector<ClockStamp>& stamps)
{
    if (! hasDeviceClock || label != DeviceClockSeries::hostTimeLabel || stamps.size() < 2)
        return 1.0;
    // 0 stands for "none found yet", which cannot clash with a real step because repeated and
    // backward positions are skipped. Positions 0, 512, 1536, 2048 differ by 512, 1024 and 512, so
    // the step is 512.
    double smallest = 0.0;
    for (std::size_t i = 1; i < stamps.size(); ++i)
        if (const auto step = double (stamps[i].position - stamps[i - 1].position); step > 0.0 && (smallest == 0.0 || step < smallest))
            smallest = step;
    return smallest > 0.0 ? smallest : 1.0;
}

bool isDeviceClockTrusted (const std::string& label, bool hasDeviceClock, bool isInput)
{
    // The host-time label qualifies on either side, the other two on one side each. Both sides
    // have to qualify before fitSeriesPairClock sets latencyFrames.
    return hasDeviceClock
           && (label == DeviceClockSeries::hostTimeLabel || (isInput && label == "wasapi_packet_qpc")
               || (! isInput && label == "iaudioclock"));
}

std::optional<PairClockFit> fitSeriesPairClock (const DeviceClockSeries& series, std::int64_t startNs, std::int64_t endNs,
                                                std::int64_t lostInput, std::int64_t lostOutput, const char*& refusal)
{
    refusal = "";
    const auto& input = series.side (Side::input);
    const auto& output = series.side (Side::output);
    // A newestDroppedNs of 0 means nothing was dropped. Otherwise a dropped stamp at or after the
    // window's start means the window can no longer be filled completely.
    if ((input.newestDroppedNs != 0 && input.newestDroppedNs >= startNs)
        || (output.newestDroppedNs != 0 && output.newestDroppedNs >= startNs))
    {
        refusal = "window_older_than_history";
        return std::nullopt;
    }
    if (endNs <= startNs)
    {
        refusal = "empty_window";
        return std::nullopt;
    }

    std::vector<ClockStamp> arrivalsIn, arrivalsOut, priorIn, priorOut;
    collectStampsInWindow (startNs, endNs, input.arrivals, arrivalsIn);
    collectStampsInWindow (startNs, endNs, output.arrivals, arrivalsOut);
    collectStampsBeforeWindow (startNs, input.arrivals, priorIn);
    collectStampsBeforeWindow (startNs, output.arrivals, priorOut);
    // The arrivals are checked even when device clocks will be used, because the second fit below
    // needs them.
    if (arrivalsIn.size() < minimumWindowStamps)
    {
        refusal = "too_few_arrival_stamps_input";
        return std::nullopt;
    }
    if (arrivalsOut.size() < minimumWindowStamps)
    {
        refusal = "too_few_arrival_stamps_output";
        return std::nullopt;
    }

    // Each side's best series: its device clock once it has one, else its arrivals.
    std::vector<ClockStamp> deviceIn, deviceOut, devicePriorIn, devicePriorOut;
    if (input.hasDeviceClock)
    {
        collectStampsInWindow (startNs, endNs, input.deviceClock, deviceIn);
        collectStampsBeforeWindow (startNs, input.deviceClock, devicePriorIn);
    }
    if (output.hasDeviceClock)
    {
        collectStampsInWindow (startNs, endNs, output.deviceClock, deviceOut);
        collectStampsBeforeWindow (startNs, output.deviceClock, devicePriorOut);
    }
    // A side with a device clock does not fall back to its arrivals when it has too few device
    // stamps in the window; it is refused below.
    const auto& chosenIn = input.hasDeviceClock ? deviceIn : arrivalsIn;
    const auto& chosenOut = output.hasDeviceClock ? deviceOut : arrivalsOut;
    const auto& chosenPriorIn = input.hasDeviceClock ? devicePriorIn : priorIn;
    const auto& chosenPriorOut = output.hasDeviceClock ? devicePriorOut : priorOut;
    if (chosenIn.size() < minimumWindowStamps)
    {
        refusal = "too_few_chosen_stamps_input";
        return std::nullopt;
    }
    if (chosenOut.size() < minimumWindowStamps)
    {
        refusal = "too_few_chosen_stamps_output";
        return std::nullopt;
    }

    // The conditional yields a temporary string, which the reference keeps alive to the end of the
    // function.
    const auto& labelIn = input.hasDeviceClock ? input.clockLabel : std::string (arrivalLabel);
    const auto& labelOut = output.hasDeviceClock ? output.clockLabel : std::string (arrivalLabel);
    PairClockFit fit;
    fitPairClockLines (fit, chosenIn, chosenOut, stampPositionQuantum (labelIn, input.hasDeviceClock, chosenIn),
                       stampPositionQuantum (labelOut, output.hasDeviceClock, chosenOut),
                       stampPositionStep (labelIn, input.hasDeviceClock, chosenIn),
                       stampPositionStep (labelOut, output.hasDeviceClock, chosenOut), chosenPriorIn, chosenPriorOut);
    if (fit.pointCount == 0)
    {
        refusal = chosenFitRefusal (chosenIn, chosenOut);
        return std::nullopt;
    }

    // Without any device clock the chosen series are the arrivals themselves, and a second fit
    // would tell nothing new.
    if (input.hasDeviceClock || output.hasDeviceClock)
    {
        PairClockFit arrivalFit;
        fitPairClockLines (arrivalFit, arrivalsIn, arrivalsOut, 0.0, 0.0, 1.0, 1.0, priorIn, priorOut);
        if (arrivalFit.pointCount == 0)
        {
            refusal = "arrival_series_no_line";
            return std::nullopt;
        }
        // This has to come before the frames at reference are overwritten below, since it compares
        // the two fits.
        if (isDeviceClockTrusted (input.clockLabel, input.hasDeviceClock, true)
            && isDeviceClockTrusted (output.clockLabel, output.hasDeviceClock, false))
        {
            // How far the devices' line lies from the callbacks' at the output frame the fit is
            // referred to below: the line through that frame moved by it is the devices' line
            // itself. (The two series' offsets taken at one host time differ from it by the frames
            // between the callbacks and the device times, times the rate ratio less one: tens of
            // frames on clocks 1000 ppm apart whose callbacks run half a second late.)
            const double onDevices = fit.inputFramesAtReference
                                   + (arrivalFit.outputFramesAtReference - fit.outputFramesAtReference) * fit.rateRatio;
            // If the devices' line has input 1000 and output 500, the arrivals' line input 1150
            // and output 700, and the ratio is 1, onDevices is 1000 + 200 = 1200 and the latency
            // 50 input frames.
            if (const double latency = onDevices - arrivalFit.inputFramesAtReference; std::isfinite (latency))
                fit.latencyFrames = latency;
        }

        // The offsets are the arrival fit's: they relate the streams as the callbacks see them.
        fit.referenceTimeNs = arrivalFit.referenceTimeNs;
        // These frame positions hold just for the arrival fit's reference time, so they and the
        // reference are replaced together.
        fit.inputFramesAtReference = arrivalFit.inputFramesAtReference;
        fit.outputFramesAtReference = arrivalFit.outputFramesAtReference;
        fit.offsetFrames = arrivalFit.offsetFrames;
        fit.sigmaOffsetFrames = arrivalFit.sigmaOffsetFrames;

        // The sparser series decides: medians of 10 ms and 100 ms give 50 and 500 ms, so 500 ms is
        // used.
        const auto tolerance = [] (const std::vector<ClockStamp>& arrivals, const std::vector<ClockStamp>& chosen) {
            return std::max (stampMergeTolerance (arrivals), stampMergeTolerance (chosen));
        };
        // A host-time series finds its own steps; the arrival steps stand in for a side without one.
        const auto carried = [] (const SideClockSeries& side, bool isInput) {
            // An output side labelled "iaudioclock" still receives arrival steps, although it
            // qualifies for the latency.
            return ! (side.hasDeviceClock
                      && (side.clockLabel == DeviceClockSeries::hostTimeLabel || (isInput && side.clockLabel == "wasapi_packet_qpc")));
        };
        std::vector<StepEvent> arrivalSteps;
        for (auto step : arrivalFit.steps)
            if (carried (step.side == StepEvent::inputSide ? input : output, step.side == StepEvent::inputSide))
            {
                // step is a copy, so the mark does not reach arrivalFit.
                step.fromArrivalFit = true;
                arrivalSteps.push_back (step);
            }
        // A step both fits found within the tolerance stays once, as the chosen fit's event
        // without the arrival mark. The count has to be renewed after the merge.
        mergeStepEvents (fit.steps, arrivalSteps, tolerance (arrivalsIn, chosenIn), tolerance (arrivalsOut, chosenOut));
        fit.stepCount = static_cast<std::uint32_t> (fit.steps.size());
        fit.stepTestRan = fit.stepTestRan && arrivalFit.stepTestRan;
        fit.stepThresholdSigmas = std::max (fit.stepThresholdSigmas, arrivalFit.stepThresholdSigmas);
    }

    // The reference may have moved to the arrival fit's, so the times of frame 0 are worked out
    // again from the final values. The test keeps the divisors positive.
    if (fit.inputRateHz > 0.0 && fit.outputRateHz > 0.0)
    {
        fit.inputZeroFrameTimeNs = zeroFrameTime (fit.referenceTimeNs, fit.inputFramesAtReference, fit.inputRateHz);
        fit.outputZeroFrameTimeNs = zeroFrameTime (fit.referenceTimeNs, fit.outputFramesAtReference, fit.outputRateHz);
    }
    // The counts are running totals: 12 now against a baseline of 5 reports 7.
    fit.stampsLostInput = lostInput - input.lostBaseline;
    fit.stampsLostOutput = lostOutput - output.lostBaseline;
    return fit;
}

std::int64_t retainedWindowStart (const DeviceClockSeries& series, std::int64_t nowNs, std::int64_t spanNs)
{
    // A drop on either side moves the start for both. With now at 100 s, a span of 30 s and the
    // newest drop at 80 s, the start is 1 ns after 80 s instead of 70 s.
    const auto newestDropped = std::max (series.side (Side::input).newestDroppedNs, series.side (Side::output).newestDroppedNs);
    return std::max (nowNs - spanNs, newestDropped + 1);
}
} // namespace RezovErizo::Wizard
