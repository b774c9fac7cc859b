#pragma once

#include <functional>

namespace RezovErizo::Wizard
{
/** The process's start-up hook: work the application leaves until the maker's service
    is known to be reachable. The application sets it; the first backend probe that
    finds the service reachable takes it out (leaving the slot empty) and runs it, so it
    runs at most once per process.

    Threads: any; the slot is guarded by its own mutex, and the hook runs on the
    thread of whoever took it. */
void setStartupHook (std::function<void()> hook);

/** The hook, leaving the slot empty; an empty function when there is none. */
std::function<void()> takeStartupHook();
} // namespace RezovErizo::Wizard
