/*
 * Clears the lane set as a whole and grows one lane at a time, restarting a lane when its recorded
 * key or length stops matching.
 */
#include "wizard/dsp/take_lanes.h"

namespace RezovErizo::Wizard
{

void clearTakeLanes (TakeLaneSet& set)
{
    set = TakeLaneSet {};
}

void appendTakeToLane (TakeLaneSet& set, int lane, std::int32_t keyA, std::int32_t keyB, std::int32_t keyC,
                       const std::vector<double>& values)
{
    if (values.empty() || lane < 0 || lane >= TakeLaneSet::laneCount)
        return;
    const auto i = static_cast<std::size_t> (lane);
    const auto length = static_cast<std::int32_t> (values.size());
    // Empty vectors were turned away above, so the length 0 of a cleared set never matches and the
    // first append records its keys.
    if (set.keyA[i] != keyA || set.keyB[i] != keyB || set.keyC[i] != keyC || set.lengths[i] != length)
    {
        set.lanes[i].clear();
        set.keyA[i] = keyA;
        set.keyB[i] = keyB;
        set.keyC[i] = keyC;
        set.lengths[i] = length;
    }
    set.lanes[i].push_back (values);
}

} // namespace RezovErizo::Wizard
