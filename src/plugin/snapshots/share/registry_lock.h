#pragma once

#include "plugin/snapshots/share/share_layout.h"

namespace RezovErizo::share
{
/** Holds a registry's lock word for its lifetime. The lock word serialises scans and
    claims in both tables across every module of the process; it is held only for those,
    never while a block is mapped or filled. Any thread; not for the audio thread (it spins
    and then yields). */
class ScopedRegistryLock
{
public:
    explicit ScopedRegistryLock (RegistryHeader& registry) noexcept;
    ~ScopedRegistryLock();

    /** Gives the lock word back before the end of the scope; once only. */
    void release() noexcept;

    ScopedRegistryLock (const ScopedRegistryLock&) = delete;
    ScopedRegistryLock& operator= (const ScopedRegistryLock&) = delete;

private:
    RegistryHeader* held; // null once released
};

/** Takes the lock word: exchanges 1 into it until the old value was 0, yielding the thread
    between attempts after the first 64 failures. */
void acquireRegistryLock (RegistryHeader& registry) noexcept;

/** Gives the lock word back. */
void releaseRegistryLock (RegistryHeader& registry) noexcept;
} // namespace RezovErizo::share
