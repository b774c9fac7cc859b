#pragma once

#include <cstdint>

namespace velko::share
{
/** One budget row of the share registry as the cache accounting reads it: the row's
    stamp and the three byte counts its owning instance mirrors into it. The row itself
    keeps the engine bytes in its first value, the charged cache bytes in its second value
    and the resident bytes in its bytes field, which is what every build sums. */
struct BudgetRowSnapshot
{
    std::int64_t stamp = 0;             // 0 = free
    std::int64_t engineBytes = 0;       // the live engine
    std::int64_t residentBytes = 0;     // the resident engines
    std::int64_t chargedCacheBytes = 0; // the calibration cache, shared payloads charged once per process
};
} // namespace velko::share
