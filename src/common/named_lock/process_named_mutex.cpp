#include "common/named_lock/process_named_mutex.h"

#include <chrono>
#include <map>

namespace RezovErizo
{
namespace
{
// Entries are never removed: a process uses a handful of lock names, and a
// mutex that stays alive can never be replaced under a thread that holds it.
std::shared_ptr<std::timed_mutex> mutexForName (const juce::String& name)
{
    static std::mutex registryMutex;
    static std::map<juce::String, std::shared_ptr<std::timed_mutex>> registry;

    const std::lock_guard<std::mutex> guard (registryMutex);
    auto& slot = registry[name];
    if (slot == nullptr)
        slot = std::make_shared<std::timed_mutex>();
    return slot;
}
} // namespace

ProcessNamedMutex::ProcessNamedMutex (const juce::String& name)
    : mutex (mutexForName (name))
{
}

ProcessNamedMutex::~ProcessNamedMutex()
{
    exit();
}

bool ProcessNamedMutex::enter (int timeoutMs)
{
    if (entered)
        return true;

    entered = timeoutMs <= 0 ? mutex->try_lock()
                             : mutex->try_lock_for (std::chrono::milliseconds (timeoutMs));
    return entered;
}

void ProcessNamedMutex::exit()
{
    if (! entered)
        return;

    entered = false;
    mutex->unlock();
}
} // namespace RezovErizo
