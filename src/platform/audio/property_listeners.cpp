/*
 * Holds listener registrations and calls them from one thread of its own. Changes reach that
 * thread through a queue: notify appends to it directly, while a raised signal becomes an entry
 * when the thread looks at the signals or when its handle ends. run takes one change at a time and
 * passes it to deliver, which releases the mutex around the listener call. Registrations, queue
 * and signal slots share that mutex; a signal's raised flag is atomic so that raise needs no lock.
 */
#include "platform/audio/property_listeners.h"

#include <algorithm>

namespace RezovErizo::Platform::Audio
{
PropertyListeners::PropertyListeners() : notifier ([this] { run(); }) {}

PropertyListeners::~PropertyListeners()
{
    {
        const std::lock_guard lock (mutex);
        // Set under the mutex, or the notifier could test stopping, miss the wake-up and then
        // sleep on. Changes still queued are dropped, as run tests stopping before it takes the
        // next one.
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
    // Ids grow and erasing keeps the order, so the vector stays sorted by id, which deliver relies
    // on. They start at 1, which leaves 0 free to mean none.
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
    // After the erase no new call can begin, so just a call already running is waited for. On the
    // notifier thread that call would be the one this remove was made from, and the wait would
    // never end.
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

PropertyListeners::SignalHandle PropertyListeners::addSignal (AudioObjectId object, const PropertyAddress& address)
{
    Signal* signal = nullptr;
    {
        const std::lock_guard lock (mutex);
        for (auto& s : signals)
            if (! s.inUse)
            {
                signal = &s;
                break;
            }
        // Growing a deque at its end leaves references to its elements valid, so handles given out
        // earlier still point at their signals.
        if (signal == nullptr)
            signal = &signals.emplace_back();
        signal->object = object;
        signal->address = address;
        signal->inUse = true;
        signal->raised.store (false, std::memory_order_relaxed);
        ++signalsInUse;
    }
    // The notifier thread starts to look.
    wake.notify_all();
    return SignalHandle (signal, SignalRelease { this });
}

void PropertyListeners::removeSignal (Signal* signal)
{
    if (signal == nullptr)
        return;
    const std::lock_guard lock (mutex);
    // A raise that came before the end is still told.
    if (signal->raised.exchange (false, std::memory_order_acquire))
        pending.push_back ({ signal->object, signal->address });
    // A change queued above needs no wake-up: while a signal is in use the notifier sleeps no
    // longer than until its next look, and finds the change then.
    signal->inUse = false;
    --signalsInUse;
}

// Called with the mutex held. The exchange reads and clears in one step, so a raise that comes
// just after it is kept for the next look.
void PropertyListeners::collectRaisedSignals()
{
    for (auto& s : signals)
        if (s.inUse && s.raised.exchange (false, std::memory_order_acquire))
            pending.push_back ({ s.object, s.address });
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
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock (mutex);
    auto nextTask = Clock::now() + taskPeriod;
    auto nextLook = Clock::now() + signalPeriod;
    // A pass that released the mutex starts over, so stopping and new changes are tested again.
    // Queued changes go before the task, so a steady flow of them holds it back.
    while (! stopping)
    {
        if (signalsInUse > 0 && Clock::now() >= nextLook)
        {
            collectRaisedSignals();
            nextLook = Clock::now() + signalPeriod;
        }
        if (! pending.empty())
        {
            // Copied out because deliver releases the mutex and the queue may change meanwhile.
            const auto change = pending.front();
            pending.pop_front();
            deliver (change, lock);
            continue;
        }
        if (periodicTask != nullptr && Clock::now() >= nextTask)
        {
            // A copy runs, since setPeriodicTask may replace the member while the mutex is free.
            auto task = periodicTask;
            lock.unlock();
            task();
            lock.lock();
            // Counted from the end of the task: with a period of 100 ms, a task that takes 30 ms
            // starts about every 130 ms.
            nextTask = Clock::now() + taskPeriod;
            continue;
        }
        if (periodicTask == nullptr && signalsInUse == 0)
        {
            wake.wait (lock);
            // A task set meanwhile runs a period after it came.
            nextTask = Clock::now() + taskPeriod;
            nextLook = Clock::now() + signalPeriod;
            continue;
        }
        // The earlier deadline wins: a task due in 50 ms and a look due in 10 ms give a sleep of
        // 10 ms.
        auto until = Clock::time_point::max();
        if (periodicTask != nullptr)
            until = nextTask;
        if (signalsInUse > 0)
            until = std::min (until, nextLook);
        wake.wait_until (lock, until);
    }
}

// Entered and left with the mutex held. If ids 2, 5 and 7 match and 5 is removed during the call
// of 2, then 7 is next. A matching listener added during a call has a higher id and hears this
// change too.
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
        // Set before the mutex is released, so that a remove on another thread sees the call and
        // waits for it.
        runningId = registration.id;
        lock.unlock();
        registration.listener (change.object, 1, &change.address, registration.clientValue);
        lock.lock();
        runningId = 0;
        deliveryFinished.notify_all();
    }
}
} // namespace RezovErizo::Platform::Audio
