// Physical memory size: the machine's own, and the override tests use for other machines;
// and the heap's trim, called from several reclaiming threads at once.

#include "platform/system_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
using RezovErizo::Platform::physicalMemoryBytes;
using RezovErizo::Platform::returnFreedHeapToSystem;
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

// Retired engines are freed on background threads, each of which then gives the heap back:
// two of them can make the process's first such call at the same moment. In a build whose
// sanitizer brings its own allocator glibc aborted or crashed the process at the threads' end
// in some runs out of a hundred; each run here is a fresh process (a child), so that each
// makes the first call again.
TEST (SystemMemory, FirstTrimsOnTwoThreadsAtOnceLeaveTheProcessWhole)
{
    constexpr int runs = 200;
    int ended = 0;
    for (int run = 0; run < runs; ++run)
    {
        const pid_t child = ::fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            std::atomic<bool> go { false };
            std::thread first ([&] { while (! go.load()) {} returnFreedHeapToSystem(); });
            std::thread second ([&] { while (! go.load()) {} returnFreedHeapToSystem(); });
            go = true;
            first.join();
            second.join();
            ::_exit (0);
        }
        int status = 0;
        ASSERT_EQ (::waitpid (child, &status, 0), child);
        if (WIFEXITED (status) && WEXITSTATUS (status) == 0)
            ++ended;
    }
    EXPECT_EQ (ended, runs) << runs - ended << " of " << runs << " processes ended by a signal or an error";
}
} // namespace
