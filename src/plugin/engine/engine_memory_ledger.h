#pragma once

#include "plugin/residency/cache_accounting.h"

namespace RezovErizo
{
/** The engine's name for the process's memory ledger: the live engine's bytes of each
    instance are one column of the cache accounting, so both are one object. */
using EngineMemoryLedger = CacheAccounting;
} // namespace RezovErizo
