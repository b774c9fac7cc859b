#pragma once

#include <atomic>

namespace RezovErizo::detail
{
/** Counts a read of the routing engine's live state, as the engine's own process calls
    do, so that the retired-state reclamation cannot free the state meanwhile. Any thread;
    allocates and locks nothing. */
struct EngineReadScope
{
    explicit EngineReadScope (std::atomic<int>& readers) noexcept : count (readers) { count.fetch_add (1); }
    ~EngineReadScope() { count.fetch_sub (1); }

    EngineReadScope (const EngineReadScope&) = delete;
    EngineReadScope& operator= (const EngineReadScope&) = delete;

    std::atomic<int>& count;
};
} // namespace RezovErizo::detail
