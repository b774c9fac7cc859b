#pragma once

#include "wizard/clock/clock_stamp.h"
#include "wizard/clock/step_event.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace RezovErizo::Wizard
{
/** How the two streams of a pair relate: each stream's frame position fitted against the
    monotonic host clock with a robust line, the ratio and offset of the two lines with
    their standard errors, and the clock steps found in either stream's stamps. A point
    count of 0 means no fit. The fields marked "caller" are filled by the device manager,
    never by fitPairClockLines. A plain record, copied freely. */
struct PairClockFit
{
    double rateRatio = 1.0;           // inputRateHz / outputRateHz
    double offsetFrames = 0.0;        // inputFramesAtReference - outputFramesAtReference
    double sigmaRateRatio = 0.0;      // standard error of rateRatio
    double sigmaOffsetFrames = 0.0;   // standard error of offsetFrames
    double residualFrames = 0.0;      // the larger of the two sides' residual spreads
    std::uint32_t pointCount = 0;     // the smaller of the two sides' inlier counts
    bool inputAllHardware = false;    // the input series is not empty and all device-clock stamps
    bool outputAllHardware = false;   // the same for the output series
    std::uint32_t stepCount = 0;      // steps.size()
    std::vector<StepEvent> steps;     // both sides' steps, in increasing hostTimeNs
    std::int64_t referenceTimeNs = 0; // midpoint of the two series' common time span
    double inputFramesAtReference = 0.0;
    double outputFramesAtReference = 0.0;
    double inputRateHz = 0.0;
    double outputRateHz = 0.0;
    double sigmaInputRateHz = 0.0;
    double sigmaOutputRateHz = 0.0;
    std::int32_t inputPointCount = 0;
    std::int32_t outputPointCount = 0;
    double inputJitterFrames = 0.0;
    double outputJitterFrames = 0.0;
    double stepThresholdSigmas = 0.0;  // the largest step-search multiplier of either side (0: none ran)
    bool stepTestRan = false;          // the step search ran on both sides
    std::int64_t firstStampNs = 0;     // the earlier of the two series' first host times
    std::int64_t lastStampNs = 0;      // the later of the two series' last host times
    std::int64_t stampsLostInput = 0;  // caller
    std::int64_t stampsLostOutput = 0; // caller
    double inputFrameStep = 1.0;       // frame steps the step search used
    double outputFrameStep = 1.0;
    std::int64_t inputZeroFrameTimeNs = 0; // host time at which the input line reaches frame 0
    std::int64_t outputZeroFrameTimeNs = 0;
    std::optional<double> latencyFrames; // caller: the input frames that move the line onto the devices' clocks
};

/** Fits both streams of a pair over their window stamps and searches each for clock steps
    (the prior stamps, those just before the window, let a step at the window's start be
    seen; at most 14 are used). A position quantum that is not positive counts as none; a
    frame step that is not finite or not above 1 counts as 1. Refuses with pointCount 0
    (rateRatio 1.0, no steps) when a series has fewer than 3 stamps, the two series share
    no time span of positive length, or a side cannot be fitted or runs backwards. Pure:
    safe on any thread. */
void fitPairClockLines (PairClockFit& fit,
                        std::span<const ClockStamp> inputStamps,
                        std::span<const ClockStamp> outputStamps,
                        double inputPositionQuantum,
                        double outputPositionQuantum,
                        double inputFrameStep,
                        double outputFrameStep,
                        std::span<const ClockStamp> inputPriorStamps,
                        std::span<const ClockStamp> outputPriorStamps);

/** The host-time distance within which two step events of one side are the same step:
    five median stamp intervals, in ns (0 for fewer than 2 stamps). */
std::int64_t stampMergeTolerance (std::span<const ClockStamp> stamps);

/** Appends each new event unless an event that was in the list before this call has the
    same side and lies within that side's tolerance (new events are not compared with each
    other), then sorts the list by host time. */
void mergeStepEvents (std::vector<StepEvent>& steps,
                      std::span<const StepEvent> newEvents,
                      std::int64_t inputToleranceNs,
                      std::int64_t outputToleranceNs);

/** a's offset carried to b's reference time, minus b's offset (frames); empty unless both
    fits hold a line and the value is finite. */
std::optional<double> fitOffsetDifference (const PairClockFit& a, const PairClockFit& b);
} // namespace RezovErizo::Wizard
