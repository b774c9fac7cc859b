#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace RezovErizo::Wizard
{
/** Where the input stream stands against the output stream now: for a pair from its clock fit, for a
    single device from its latest IO cycle's time stamps. */
struct StreamAnchor
{
    std::uint32_t generation = 0;
    std::int32_t timingKind = 0;          // pair 0; single device: the snapshot's kind
    double streamOffsetFrames = 0.0;      // input minus output frames (pair: the fit's latency, NaN without)
    double sampleRate = 0.0;
    std::int64_t frontPadDelta = 0;       // since the previous anchor of the generation
    std::int64_t overflowDelta = 0;       // xruns since the previous anchor of the generation
    std::string method;                   // "clock" or "aggregate_single_ioproc"
    std::int64_t wallTimeMs = 0;
    std::int32_t fitSteps = 0;
    bool qualityIn = false, qualityOut = false;
    std::int32_t fitPoints = 0;
    double sigmaOffsetFrames = 0.0;
    bool streamOffsetValid = false;
    double pairOffsetNowFrames = 0.0;     // pair: input minus output frame position now, from the fit
};

/** The frames from a single device's input to its output in one IO cycle, from its host-time snapshot
    (kind 2): empty for another kind, a host time that is not positive, a term that is not finite, a rate
    that is not positive, or an offset beyond a quarter second. */
std::optional<double> singleDeviceStreamOffset (std::int32_t kind, double inputHostTimeNs, double inputSampleTime,
                                                double outputHostTimeNs, double outputSampleTime, double rate);

/** The counters of the previous anchor of the same stream generation, so that each anchor reports what
    changed since the last one; a new generation starts from zero deltas. Message thread. */
class StreamAnchorMemory
{
public:
    /** A pair anchor: the input xruns since the previous pair anchor of the generation (0 for the first). */
    std::int64_t pairOverflowDelta (std::uint32_t generation, std::int64_t inputXruns);

    /** The start of a single-device attempt: another generation forgets the counters. True when fresh. */
    bool beginSingle (std::uint32_t generation);
    struct Deltas
    {
        std::int64_t frontPads = 0, overflows = 0;
    };
    /** A successful single-device anchor: the deltas (zeros when fresh); its counters are remembered. */
    Deltas commitSingle (std::uint32_t generation, bool fresh, std::int64_t frontPads, std::int64_t overflows);

private:
    bool singleValid = false;
    std::uint32_t anchorGeneration = 0;
    std::int64_t previousFrontPads = 0, previousOverflows = 0;
    bool pairValid = false;
    std::int64_t previousInputXruns = 0;
};
} // namespace RezovErizo::Wizard
