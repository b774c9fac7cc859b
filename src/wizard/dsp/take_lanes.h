#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{

// Per-band statistic vectors kept across captures, in three lanes. Each lane holds
// copies of vectors of one length gathered under one key (A, B, C) chosen by the
// caller; a vector under another key or of another length starts the lane afresh.
// Owned by the controller; appended to on the DSP worker and cleared only while no
// DSP job runs, so it carries no lock.
struct TakeLaneSet
{
    static constexpr int laneCount = 3;

    std::array<std::vector<std::vector<double>>, laneCount> lanes;
    std::array<std::int32_t, laneCount> keyA {};
    std::array<std::int32_t, laneCount> keyB {};
    std::array<std::int32_t, laneCount> keyC {};
    std::array<std::int32_t, laneCount> lengths {};
};

// Empties every lane and sets every key and length to 0.
void clearTakeLanes (TakeLaneSet& set);

// Appends a copy of the vector to the lane (0 to 2; others are ignored, as is an empty
// vector), emptying the lane first when its keys or vector length differ.
void appendTakeToLane (TakeLaneSet& set, int lane, std::int32_t keyA, std::int32_t keyB, std::int32_t keyC,
                       const std::vector<double>& values);

} // namespace RezovErizo::Wizard
