#include "platform/priority_inheriting_mutex.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace RezovErizo::Platform
{
namespace
{
bool lockedByAnotherThread (PriorityInheritingMutex& mutex)
{
    bool gotIt = false;
    std::thread other ([&]
                       {
                           gotIt = mutex.try_lock();
                           if (gotIt)
                               mutex.unlock();
                       });
    other.join();
    return ! gotIt;
}

/** The calling thread's effective priority as the kernel schedules it now (field 18 of
    its stat line): 20 for a time-sharing thread at nice 0, below 0 for a real-time one. */
int effectivePriorityOfThisThread()
{
    std::ifstream in ("/proc/thread-self/stat");
    std::string line;
    std::getline (in, line);
    const auto close = line.rfind (')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields (line.substr (close + 2));
    std::string field;
    for (int index = 3; index <= 18 && fields >> field; ++index)
        if (index == 18)
            return std::stoi (field);
    return 0;
}

TEST (PriorityInheritingMutex, LocksRecursivelyAndExcludesOtherThreads)
{
    PriorityInheritingMutex mutex;
    {
        const std::lock_guard<PriorityInheritingMutex> outer (mutex);
        const std::lock_guard<PriorityInheritingMutex> inner (mutex);
        EXPECT_TRUE (mutex.try_lock()) << "the holder takes it a third time";
        mutex.unlock();
        EXPECT_TRUE (lockedByAnotherThread (mutex));
    }
    EXPECT_FALSE (lockedByAnotherThread (mutex)) << "released after as many unlocks as locks";
}

TEST (PriorityInheritingMutex, HolderInheritsTheRealTimePriorityOfItsWaiter)
{
    PriorityInheritingMutex mutex;
    ASSERT_TRUE (mutex.inheritsPriority()) << "the protocol attribute was refused";

    const int before = effectivePriorityOfThisThread();
    ASSERT_GE (before, 0) << "the test thread must start time-sharing";

    std::atomic<int> waiter { 0 }; // 1 real-time and about to lock, -1 real time refused
    mutex.lock();
    std::thread highPriority ([&]
                              {
                                  sched_param param {};
                                  param.sched_priority = 10;
                                  if (pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) != 0)
                                  {
                                      waiter = -1;
                                      return;
                                  }
                                  waiter = 1;
                                  const std::lock_guard<PriorityInheritingMutex> lock (mutex);
                              });
    Testing::waitUntil ([&] { return waiter != 0; });
    if (waiter < 0)
    {
        mutex.unlock();
        highPriority.join();
        GTEST_SKIP() << "this machine refuses real-time scheduling";
    }

    // Inheritance shows as this (time-sharing) thread running at the waiter's real-time
    // priority until it lets go.
    EXPECT_TRUE (Testing::waitUntil ([] { return effectivePriorityOfThisThread() < 0; }));
    mutex.unlock();
    highPriority.join();
    EXPECT_EQ (effectivePriorityOfThisThread(), before);
}
} // namespace
} // namespace RezovErizo::Platform
