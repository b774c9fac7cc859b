/*
 * Implements the registry's spin lock on one shared word, with a scope guard that gives it back at
 * most once.
 */
#include "plugin/snapshots/share/registry_lock.h"

#include <atomic>
#include <thread>

namespace RezovErizo::share
{
namespace
{
    constexpr int kSpinsBeforeYielding = 64;
} // namespace

void acquireRegistryLock (RegistryHeader& registry) noexcept
{
    std::atomic_ref<std::uint32_t> word (registry.lockWord);
    // Acquire here and release when freeing make one holder's table changes visible to the next. A
    // thread that already holds the word would spin here forever.
    for (int failures = 0; word.exchange (1, std::memory_order_acquire) != 0; ++failures)
        if (failures >= kSpinsBeforeYielding)
            std::this_thread::yield();
}

void releaseRegistryLock (RegistryHeader& registry) noexcept
{
    std::atomic_ref<std::uint32_t> (registry.lockWord).store (0, std::memory_order_release);
}

ScopedRegistryLock::ScopedRegistryLock (RegistryHeader& registry) noexcept
    : held (&registry)
{
    acquireRegistryLock (registry);
}

ScopedRegistryLock::~ScopedRegistryLock()
{
    release();
}

void ScopedRegistryLock::release() noexcept
{
    if (held != nullptr)
        releaseRegistryLock (*held);
    // Keeps the destructor from storing 0 again, which could free a lock another thread has taken
    // since.
    held = nullptr;
}
} // namespace RezovErizo::share
