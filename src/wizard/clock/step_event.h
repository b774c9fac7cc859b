#pragma once

#include <cstdint>

namespace RezovErizo::Wizard
{
/** A clock step found in one stream's stamps: its frame position jumped against the
    stream's line (frames lost or inserted). */
struct StepEvent
{
    static constexpr std::uint8_t outputSide = 1;
    static constexpr std::uint8_t inputSide = 2;

    std::uint8_t side = 0;       // inputSide or outputSide
    std::int64_t hostTimeNs = 0; // host time of the first stamp after the step
    double sizeEstimate = 0.0;   // signed step size in frames
    bool fromArrivalFit = false; // merged in from the fit of the arrival series
    bool provisional = false;    // near an end of the searched series, or its outer windows were incomplete
};
} // namespace RezovErizo::Wizard
