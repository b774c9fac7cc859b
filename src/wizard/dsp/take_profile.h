#pragma once

#include "wizard/audio/capture/sweep_profile_tables.h"

#include <cstdint>

namespace RezovErizo::Wizard
{

// The multi-take profile a take was captured with, found by its rate and its length
// (one whole period): the current table first, then the earlier one. Null when no row
// of either table has both.
const MultiTakeProfile* multiTakeProfileForTake (std::int32_t rate, std::int32_t totalSamples) noexcept;

} // namespace RezovErizo::Wizard
