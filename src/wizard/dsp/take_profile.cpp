/*
 * Finds a profile by exact rate and length, returning a pointer into the tables themselves, so no
 * row is copied.
 */
#include "wizard/dsp/take_profile.h"

namespace RezovErizo::Wizard
{

const MultiTakeProfile* multiTakeProfileForTake (std::int32_t rate, std::int32_t totalSamples) noexcept
{
    for (const auto* table : { &currentMultiTakeTable, &earlierMultiTakeTable })
        for (const auto& row : *table)
            if (row.rate == rate && row.totalSamples == totalSamples)
                return &row;
    return nullptr;
}

} // namespace RezovErizo::Wizard
