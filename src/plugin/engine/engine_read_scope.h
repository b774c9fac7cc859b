#pragma once

#include <atomic>

namespace RezovErizo
{
/** Counts a read of the routing engine's live state (its process calls and any other
    reader), so that the retired-state reclamation cannot free the state meanwhile. Any thread;
    allocates and locks nothing. */
struct EngineReadScope
{
    explicit EngineReadScope (std::atomic<int>& readers) noexcept : count (readers) { count.fetch_add (1); }
    ~EngineReadScope() { count.fetch_sub (1); }

    EngineReadScope (const EngineReadScope&) = delete;
    EngineReadScope& operator= (const EngineReadScope&) = delete;

    std::atomic<int>& count;
};
} // namespace RezovErizo
