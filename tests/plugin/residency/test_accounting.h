#pragma once

// A cache accounting over a registry of its own, on a machine of a chosen memory size, so
// that each test sees only the rows it makes.

#include "platform/system_memory.h"
#include "plugin/residency/cache_accounting.h"
#include "plugin/snapshots/share/share_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace RezovErizo::Testing
{
constexpr std::int64_t kGiB = std::int64_t { 1 } << 30;

class TestAccounting
{
public:
    explicit TestAccounting (std::int64_t physicalBytes = 64 * kGiB)
        : registry (share::createRegistry ("residency-test-registry"))
    {
        EXPECT_NE (registry, nullptr);
        accounting = std::make_unique<CacheAccounting> (registry);
        Platform::setPhysicalMemoryBytesOverride (physicalBytes);
    }

    ~TestAccounting()
    {
        Platform::setPhysicalMemoryBytesOverride (-1);
        accounting.reset();
        share::unmapRegistry (registry);
    }

    TestAccounting (const TestAccounting&) = delete;
    TestAccounting& operator= (const TestAccounting&) = delete;

    CacheAccounting& operator*() { return *accounting; }
    CacheAccounting* operator->() { return accounting.get(); }

    share::RegistryHeader* const registry;
    std::unique_ptr<CacheAccounting> accounting;
};
} // namespace RezovErizo::Testing
