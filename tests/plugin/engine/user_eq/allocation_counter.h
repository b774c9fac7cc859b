#pragma once

#include <cstdint>

namespace RezovErizo::Testing
{
/** Counts the heap allocations that the calling thread makes between start and stop,
    through a replacement of the global operator new of the test program. Other threads
    are not counted. */
class AllocationCounter
{
public:
    AllocationCounter() noexcept;
    ~AllocationCounter();

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

    /** Allocations of this thread since construction. */
    std::int64_t count() const noexcept;

private:
    std::int64_t startCount = 0;
};
} // namespace RezovErizo::Testing
