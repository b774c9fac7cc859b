// Runs the parser with an allocator that fails large requests, to see memory
// exhaustion reported as a result. This program replaces the global operator
// new and delete, so it is its own executable.
#include "npz_test_archive.h"

#include "plugin/calibration/calibration_archive_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace
{
// Requests of this many bytes or more fail on the thread that set it; 0 = none fail.
thread_local std::size_t failFrom = 0;

void* allocate (std::size_t size)
{
    if (failFrom != 0 && size >= failFrom)
        throw std::bad_alloc();
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

struct FailLargeAllocations
{
    explicit FailLargeAllocations (std::size_t bytes) { failFrom = bytes; }
    ~FailLargeAllocations() { failFrom = 0; }
};
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }

using namespace RezovErizo;
using namespace RezovErizo::Testing;

TEST (CalibrationOutOfMemory, ReportsExhaustionWhileReadingTheArchive)
{
    // A deflated member is inflated into memory of its own, which runs out; a stored one is
    // read where it lies in the calibration bytes, so it needs no such memory at all.
    constexpr std::size_t irBytes = 4 << 20;
    for (bool deflate : { false, true })
    {
        SCOPED_TRACE (deflate);
        const auto archive = zipArchive ({
            { .fileName = "fs.npy", .content = npyMember ("<f4", "()", floatBytes ({ 48000.0f })) },
            // A member the layout reads (a stage array), within what it may declare.
            { .fileName = "processor_types_encoded.npy", .content = npyMember ("<i4", "(1048576,)", Bytes (irBytes, 0)), .deflate = deflate },
        });

        NPZConfigLoader config;
        bool ok;
        {
            FailLargeAllocations guard (1 << 20);
            ok = loadNpzConfiguration (config, archive.data(), archive.size());
        }
        EXPECT_FALSE (ok);
        EXPECT_EQ (config.outOfMemory, deflate);
        EXPECT_EQ (config.errorMessage, deflate ? "Failed to load NPZ data: bad allocation" : "NPZ file missing routing structure");
    }
}

TEST (CalibrationOutOfMemory, ClearsTheFlagOnTheNextLoad)
{
    const auto archive = zipArchive ({ { .fileName = "fs.npy", .content = npyMember ("<f4", "()", floatBytes ({ 48000.0f })) } });
    NPZConfigLoader config;
    config.outOfMemory = true;
    EXPECT_FALSE (loadNpzConfiguration (config, archive.data(), archive.size()));
    EXPECT_FALSE (config.outOfMemory);
    EXPECT_EQ (config.errorMessage, "NPZ file missing routing structure");
}
