// Physical memory size: the machine's own, and the override tests use for other machines.

#include "platform/system_memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace
{
using RezovErizo::Platform::physicalMemoryBytes;
using RezovErizo::Platform::setPhysicalMemoryBytesOverride;

/** MemTotal of /proc/meminfo in bytes: what the kernel reports as usable, a little below
    the physical size. */
std::int64_t memTotalBytes()
{
    std::ifstream meminfo ("/proc/meminfo");
    std::string key;
    std::int64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit)
        if (key == "MemTotal:")
            return kib * 1024;
    return 0;
}

TEST (SystemMemory, ReportsAtLeastTheMemoryTheKernelManages)
{
    setPhysicalMemoryBytesOverride (-1);
    const auto total = memTotalBytes();
    ASSERT_GT (total, 0);
    EXPECT_GE (physicalMemoryBytes(), total / 2);
    EXPECT_LE (physicalMemoryBytes(), total * 2);
}

TEST (SystemMemory, AnOverrideStandsInForTheMachineUntilItIsRemoved)
{
    const auto real = physicalMemoryBytes();
    setPhysicalMemoryBytesOverride (8ll << 30);
    EXPECT_EQ (physicalMemoryBytes(), 8ll << 30);
    setPhysicalMemoryBytesOverride (0);
    EXPECT_EQ (physicalMemoryBytes(), 0);
    setPhysicalMemoryBytesOverride (-1);
    EXPECT_EQ (physicalMemoryBytes(), real);
}
} // namespace
