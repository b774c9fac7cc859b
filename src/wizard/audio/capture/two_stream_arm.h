#pragma once

#include "wizard/clock/pair_clock_fit.h"

#include <cstdint>
#include <optional>

namespace RezovErizo::Wizard
{
/** What the two streams report when a pair capture is armed. */
struct TwoStreamArmFacts
{
    double sampleRate = 0.0;
    std::int64_t renderLength = 0;
    int inputBufferSize = 0;  // raw: 0 when the device does not say
    int outputBufferSize = 0;
    std::int64_t outputFrames = 0; // the output stream's position now
    std::int64_t inputFrames = 0;  // the input stream's position now
    std::optional<PairClockFit> fit;
};

/** Where a pair capture starts and how much it records: input frame = mapRatio * output
    frame + mapOffset. */
struct TwoStreamArmPlan
{
    double mapRatio = 1.0;
    double mapOffset = 0.0;
    bool mapFromFit = false; // else from the frame counters
    double latencyFrames = 0.0; // the fit's latency the map was moved by (0 when it has none)
    std::int64_t margin = 0;
    std::int64_t driftAllowance = 0;
    std::int64_t lead = 0;
    std::int64_t armedRenderFrame = 0;
    std::int64_t armedCaptureFrame = 0;
    std::int64_t capacity = 0;
    double windowSeconds = 10.0;  // the clock-precision term of the history
    double historySeconds = 10.0; // clock stamps to keep
};

/** The largest latency of a fit (the devices' block times from the callbacks' line) a capture
    is moved by: beyond it the callbacks run so late that the streams are not to be trusted, and
    the callbacks' line stays. */
constexpr double kArmLatencyBoundSeconds = 10.0;

/** A fit the capture may map with: it has points and no settled step. */
bool isUsablePairClockFit (const std::optional<PairClockFit>& fit);

/** The arm's arithmetic: a 50 ms lead-in, the fit's line moved by its latency onto the devices'
    clocks (else the counters' offset), margins for the fit's uncertainty and both blocks, 2000 ppm
    of drift, the frames between the callbacks' line and the devices' (the capture spans both),
    and the clock history the fit needs to be precise enough for the acoustic tolerance. Pure. */
TwoStreamArmPlan planTwoStreamArm (const TwoStreamArmFacts& facts);

/** The plan's render and capture frames placed again from an output stream that has run on to
    outputFrames since it was made (its lead-in counted from there, the capture on the same map),
    so that the time the capture takes to begin (its buffer, its transfer thread) does not eat the
    lead-in and start the render late in a recording that began on time; never earlier than
    planned. The capacity stays. Pure. */
TwoStreamArmPlan moveTwoStreamArm (TwoStreamArmPlan plan, std::int64_t outputFrames, double sampleRate);
} // namespace RezovErizo::Wizard
