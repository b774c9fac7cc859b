#pragma once

#include "wizard/clock/clock_stamp.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RezovErizo::Testing
{
/** A stream's stamps, one per block: positions framesPerStamp apart, host times at
    rateHz from startNs, with Gaussian host-time jitter (a fixed seed, so every run sees
    the same series). */
struct StampSeriesShape
{
    int count = 200;
    std::int64_t framesPerStamp = 256;
    double rateHz = 48000.0;
    std::int64_t startNs = 1'000'000'000'000;
    double jitterNs = 0.0;
    unsigned seed = 1;
    bool hardware = false;
};

std::vector<Wizard::ClockStamp> makeStamps (const StampSeriesShape& shape);

/** Frames lost or inserted: every stamp from index from on moves by frames. */
void addClockStep (std::vector<Wizard::ClockStamp>& stamps, std::size_t from, std::int64_t frames);
} // namespace RezovErizo::Testing
