#include "platform/audio/property_listeners.h"

#include <algorithm>

namespace RezovErizo::Platform::Audio
{
PropertyListeners::PropertyListeners() : notifier ([this] { run(); }) {}

PropertyListeners::~PropertyListeners()
{
    {
        const std::lock_guard lock (mutex);
        stopping = true;
    }
    wake.notify_all();
    notifier.join();
}

PropertyStatus PropertyListeners::add (AudioObjectId object, const PropertyAddress& address,
                                       PropertyListener listener, void* clientValue)
{
    if (listener == nullptr)
        return Status::listenerRefused;
    const std::lock_guard lock (mutex);
    const auto same = [&] (const Registration& r)
    { return r.object == object && r.address == address && r.listener == listener && r.clientValue == clientValue; };
    if (std::any_of (registrations.begin(), registrations.end(), same))
        return Status::listenerRefused;
    registrations.push_back ({ nextId++, object, address, listener, clientValue });
    return Status::ok;
}

PropertyStatus PropertyListeners::remove (AudioObjectId object, const PropertyAddress& address,
                                          PropertyListener listener, void* clientValue)
{
    std::unique_lock lock (mutex);
    const auto found = std::find_if (registrations.begin(), registrations.end(), [&] (const Registration& r) {
        return r.object == object && r.address == address && r.listener == listener && r.clientValue == clientValue;
    });
    if (found == registrations.end())
        return Status::listenerRefused;
    const auto id = found->id;
    registrations.erase (found);
    if (std::this_thread::get_id() != notifier.get_id())
        deliveryFinished.wait (lock, [&] { return runningId != id; });
    return Status::ok;
}

void PropertyListeners::notify (AudioObjectId object, const PropertyAddress& address)
{
    {
        const std::lock_guard lock (mutex);
        pending.push_back ({ object, address });
    }
    wake.notify_all();
}

void PropertyListeners::setPeriodicTask (std::function<void()> task, std::chrono::milliseconds period)
{
    {
        const std::lock_guard lock (mutex);
        periodicTask = std::move (task);
        taskPeriod = period;
    }
    wake.notify_all();
}

bool PropertyListeners::isNotifierThread() const { return std::this_thread::get_id() == notifier.get_id(); }

int PropertyListeners::registrationCount() const
{
    const std::lock_guard lock (mutex);
    return int (registrations.size());
}

void PropertyListeners::run()
{
    std::unique_lock lock (mutex);
    while (! stopping)
    {
        if (! pending.empty())
        {
            const auto change = pending.front();
            pending.pop_front();
            deliver (change, lock);
            continue;
        }
        if (periodicTask == nullptr)
        {
            wake.wait (lock);
            continue;
        }
        if (wake.wait_for (lock, taskPeriod) == std::cv_status::timeout && pending.empty() && ! stopping)
        {
            auto task = periodicTask;
            lock.unlock();
            task();
            lock.lock();
        }
    }
}

void PropertyListeners::deliver (const Change& change, std::unique_lock<std::mutex>& lock)
{
    // The set of registrations may change during a call; walk by id so none is called twice or after removal.
    std::uint64_t after = 0;
    for (;;)
    {
        const auto next = std::find_if (registrations.begin(), registrations.end(), [&] (const Registration& r) {
            return r.id > after && r.object == change.object && r.address == change.address;
        });
        if (next == registrations.end())
            return;
        const auto registration = *next;
        after = registration.id;
        runningId = registration.id;
        lock.unlock();
        registration.listener (change.object, 1, &change.address, registration.clientValue);
        lock.lock();
        runningId = 0;
        deliveryFinished.notify_all();
    }
}
} // namespace RezovErizo::Platform::Audio
