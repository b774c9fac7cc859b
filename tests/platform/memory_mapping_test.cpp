#include "platform/memory_mapping.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

using namespace RezovErizo::Platform;

namespace
{
bool isMapped (void* address, std::size_t length)
{
    unsigned char residency[16];
    return mincore (address, std::min<std::size_t> (length, 16 * memoryPageSize()), residency) == 0;
}

[[noreturn]] void touch (void* address, bool write)
{
    std::signal (SIGSEGV, SIG_DFL); // the sanitizer's handler would turn the fault into an exit
    std::signal (SIGBUS, SIG_DFL);
    auto* byte = static_cast<volatile unsigned char*> (address);
    if (write)
        *byte = 1;
    else
        (void) *byte;
    std::_Exit (0);
}

TEST (MemoryMapping, PageSizeIsAPowerOfTwoAndLengthsRoundUpToIt)
{
    const std::size_t page = memoryPageSize();
    ASSERT_GE (page, 4096u);
    EXPECT_EQ (page & (page - 1), 0u);
    const std::pair<std::size_t, std::size_t> cases[] = {
        { 0, 0 }, { 1, page }, { page - 1, page }, { page, page }, { page + 1, 2 * page }, { 10 * page, 10 * page },
    };
    for (const auto& [length, rounded] : cases)
        EXPECT_EQ (roundUpToPages (length), rounded) << length;
}

TEST (MemoryMapping, MappedMemoryIsZeroedAndWritableUntilMadeReadOnly)
{
    const std::size_t length = 3 * memoryPageSize();
    auto* memory = static_cast<unsigned char*> (mapReadWriteMemory (length));
    ASSERT_NE (memory, nullptr);
    for (std::size_t i = 0; i < length; ++i)
        ASSERT_EQ (memory[i], 0) << i;
    std::memset (memory, 7, length);
    ASSERT_TRUE (makeReadOnly (memory, length));
    EXPECT_EQ (memory[length - 1], 7);
    EXPECT_EXIT (touch (memory + length - 1, true), ::testing::KilledBySignal (SIGSEGV), "");
    unmapMemory (memory, length);
    EXPECT_FALSE (isMapped (memory, length));
}

TEST (MemoryMapping, ReservedSpaceFaultsUntilARangeIsCommitted)
{
    const std::size_t page = memoryPageSize();
    auto* reserved = static_cast<unsigned char*> (reserveAddressSpace (64 * page));
    ASSERT_NE (reserved, nullptr);
    EXPECT_EXIT (touch (reserved, false), ::testing::KilledBySignal (SIGSEGV), "");

    ASSERT_TRUE (makeReadWrite (reserved + 2 * page, page));
    reserved[2 * page + 5] = 9;
    EXPECT_EQ (reserved[2 * page + 5], 9);
    EXPECT_EXIT (touch (reserved + 3 * page, false), ::testing::KilledBySignal (SIGSEGV), "");
    unmapMemory (reserved, 64 * page);
    EXPECT_FALSE (isMapped (reserved, page));
}

TEST (MemoryMapping, NothingIsMappedForZeroLengthOrANullAddress)
{
    EXPECT_EQ (mapReadWriteMemory (0), nullptr);
    EXPECT_EQ (reserveAddressSpace (0), nullptr);
    EXPECT_FALSE (makeReadOnly (nullptr, 4096));
    EXPECT_FALSE (makeReadWrite (nullptr, 4096));
    unmapMemory (nullptr, 4096);
}
} // namespace
