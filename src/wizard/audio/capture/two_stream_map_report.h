#pragma once

#include "wizard/dsp/capture_integrity.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace RezovErizo::Wizard
{
/** k of the pair clock's k-sigma bounds: sqrt (2 ln 1e9). */
inline constexpr double kPairClockBoundSigmas = 6.4378980788680416;

/** A clock step of the capture's fit, placed in the takes. */
struct TwoStreamStep
{
    std::int32_t side = 0;     // 1 output, 2 input
    std::int64_t hostTimeNs = 0;
    double size = 0.0;         // frames
    std::int32_t take = -1;    // -1: in no take (or in a take's pre-roll)
    bool provisional = false;

    bool operator== (const TwoStreamStep&) const = default;
};

/** How a two-stream capture was mapped from output to input frames, what the slope decision
    said and what the streams' counters did meanwhile. Built on the message thread when the
    capture completes; a plain value. */
struct TwoStreamMapReport
{
    bool valid = false;
    juce::String epochKey;
    juce::String mapKind;     // "clock" or "counters"
    juce::String slopeSource; // "long_baseline", "window", "piece" or empty
    double mapRatio = 1.0;
    double mapIntercept = 0.0;
    double residual = 0.0;
    std::int32_t pointCount = 0;
    std::int32_t inputStampQuality = 0;
    std::int32_t outputStampQuality = 0;
    std::int32_t stepCount = 0;
    std::int64_t xrunsIn = 0;
    bool xrunsOutPresent = false;
    std::int64_t xrunsOut = 0;
    std::int32_t periodIn = 0;
    std::int32_t periodOut = 0;
    std::int32_t takes = 0;
    std::int64_t truncatedFrames = 0;
    std::int64_t missingLeadFrames = 0;
    std::int64_t discontinuitiesIn = 0;
    std::int64_t framesDiscardedIn = 0;
    std::vector<TwoStreamStep> steps;
    std::vector<std::int32_t> droppedTakes;
    SlopeDecision decision;
    double interceptSigma = 0.0;
    double totalSigma = 0.0;
    double extrapolation = 0.0; // input frames
    double ratioSigma = 0.0;
    bool stepTestRan = false;
    juce::String mapSource;
    double longBaselineToWindow = 0.0; // frames
    double longBaselineExtrapolation = 0.0; // output frames
    double windowExtrapolation = 0.0;       // output frames
    double windowInterceptSigma = 0.0;
    double windowRatio = 1.0;
    bool decided = false;
};
} // namespace RezovErizo::Wizard
