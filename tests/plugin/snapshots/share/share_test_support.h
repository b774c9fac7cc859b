#pragma once

#include "plugin/snapshots/share/share_registry.h"
#include "plugin/snapshots/share/shared_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace RezovErizo::ShareTesting
{
/** A registry of the test's own, mapped like a real one but published nowhere, and
    unmapped when the test ends. */
class ScopedRegistry
{
public:
    ScopedRegistry() : registry (share::createRegistry()) {}
    ~ScopedRegistry() { share::unmapRegistry (registry); }

    ScopedRegistry (const ScopedRegistry&) = delete;
    ScopedRegistry& operator= (const ScopedRegistry&) = delete;

    share::RegistryHeader* get() const noexcept { return registry; }
    share::RegistryHeader* operator->() const noexcept { return registry; }

private:
    share::RegistryHeader* registry;
};

/** True while every page of the range is mapped in this process. */
inline bool isMapped (const void* address, std::size_t length)
{
    const auto page = static_cast<std::size_t> (sysconf (_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t> (address) / page * page;
    unsigned char residency[64];
    const std::size_t pages = std::min<std::size_t> ((length + page - 1) / page, sizeof (residency));
    return mincore (reinterpret_cast<void*> (start), pages * page, residency) == 0;
}

/** Writes one byte the way a careless user would; for death tests, which expect the
    process to die of SIGSEGV (the sanitizer's own handler is set aside first). */
[[noreturn]] inline void writeInto (const void* address)
{
    std::signal (SIGSEGV, SIG_DFL);
    std::signal (SIGBUS, SIG_DFL);
    *static_cast<volatile unsigned char*> (const_cast<void*> (address)) = 0x5a;
    std::_Exit (0);
}

/** A key whose bytes are all n. */
inline share::BlockKey keyOf (unsigned char n)
{
    share::BlockKey key;
    key.fill (n);
    return key;
}

/** A fill that writes the byte value into every byte and counts its calls. */
inline share::BlockFill fillWith (unsigned char value, int* calls = nullptr)
{
    return [value, calls] (void* address, std::size_t length) {
        if (calls != nullptr)
            ++*calls;
        std::memset (address, value, length);
        return true;
    };
}

inline const share::BlockSlot& slotOf (share::RegistryHeader* registry, std::uint32_t index)
{
    return share::slotTable (registry)[index];
}
} // namespace RezovErizo::ShareTesting
