#include "wizard/shell/startup_hook.h"

#include <mutex>
#include <utility>

namespace RezovErizo::Wizard
{
namespace
{
std::mutex& slotMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& slot()
{
    static std::function<void()> hook;
    return hook;
}
} // namespace

void setStartupHook (std::function<void()> hook)
{
    std::function<void()> previous;
    {
        const std::lock_guard<std::mutex> lock (slotMutex());
        previous = std::exchange (slot(), std::move (hook));
    }
    // The previous hook is destroyed outside the lock: its captures may do anything.
}

std::function<void()> takeStartupHook()
{
    const std::lock_guard<std::mutex> lock (slotMutex());
    return std::exchange (slot(), {});
}
} // namespace RezovErizo::Wizard
