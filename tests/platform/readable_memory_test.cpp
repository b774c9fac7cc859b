#include "platform/memory_mapping.h"
#include "platform/readable_memory.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace RezovErizo::Platform;

namespace
{
TEST (ReadableMemory, TellsReadableFromUnreadableAddressesWithoutFaulting)
{
    int onTheStack = 0;
    EXPECT_TRUE (canReadByte (&onTheStack));
    EXPECT_TRUE (canReadByte (reinterpret_cast<const void*> (&canReadByte))) << "code";
    EXPECT_FALSE (canReadByte (nullptr));

    const auto page = memoryPageSize();
    void* noAccess = reserveAddressSpace (page);
    ASSERT_NE (noAccess, nullptr);
    EXPECT_FALSE (canReadByte (noAccess));
    unmapMemory (noAccess, page);
}

TEST (ReadableMemory, LeavesErrnoAsItWas)
{
    errno = EDOM;
    EXPECT_FALSE (canReadByte (nullptr));
    EXPECT_EQ (errno, EDOM);
}
} // namespace
