#pragma once

#include "platform/audio/audio_property_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** The listener registrations of one property service and the notifier thread that calls them.

    Threads: add, remove and notify from any thread; listeners and the periodic task run on the notifier
    thread only. `mutex` guards every member below it; listeners are called without it held, so a listener
    may add, remove or notify. remove waits while the registration it removes is being called, unless the
    notifier thread itself removes it. A thread that may not lock or allocate (an audio thread, a
    sound server's callbacks) raises a Signal instead of notifying: the notifier thread looks at the
    signals in use every signalPeriod and notifies the change of each one raised since its last look. */
class PropertyListeners
{
public:
    /** A change raised without a lock or an allocation. raise from any thread, as often as it
        likes: the raises between two looks of the notifier thread are one change. The signal
        lives in its listeners and is taken from them with addSignal and given back with its
        handle's end (SignalHandle), from a thread that may lock, once no thread raises it any more. */
    class Signal
    {
    public:
        void raise() noexcept { raised.store (true, std::memory_order_release); }

    private:
        friend class PropertyListeners;
        AudioObjectId object = noObject; // the listeners' mutex
        PropertyAddress address;         // the listeners' mutex
        bool inUse = false;              // the listeners' mutex
        std::atomic<bool> raised { false };
    };

    struct SignalRelease
    {
        PropertyListeners* listeners = nullptr;
        void operator() (Signal* signal) const { listeners->removeSignal (signal); }
    };
    using SignalHandle = std::unique_ptr<Signal, SignalRelease>;

    /** How often the notifier thread looks at the signals in use. */
    static constexpr std::chrono::milliseconds signalPeriod { 10 };

    PropertyListeners();
    ~PropertyListeners();

    PropertyListeners (const PropertyListeners&) = delete;
    PropertyListeners& operator= (const PropertyListeners&) = delete;

    /** Refuses a null listener and a registration that already exists. */
    PropertyStatus add (AudioObjectId object, const PropertyAddress& address, PropertyListener listener,
                        void* clientValue);
    PropertyStatus remove (AudioObjectId object, const PropertyAddress& address, PropertyListener listener,
                           void* clientValue);

    /** Queues a change; the notifier thread calls every listener of that object and address. */
    void notify (AudioObjectId object, const PropertyAddress& address);

    /** A signal of that object and address, in use until its handle ends. */
    SignalHandle addSignal (AudioObjectId object, const PropertyAddress& address);

    /** A task the notifier thread runs every period while it has nothing to deliver (the machine's service
        polls with it). Set once, before the first notify. */
    void setPeriodicTask (std::function<void()> task, std::chrono::milliseconds period);

    /** Whether the caller runs on the notifier thread (tests check where listeners ran). */
    bool isNotifierThread() const;

    int registrationCount() const;

private:
    struct Registration
    {
        std::uint64_t id;
        AudioObjectId object;
        PropertyAddress address;
        PropertyListener listener;
        void* clientValue;
    };
    struct Change
    {
        AudioObjectId object;
        PropertyAddress address;
    };

    void run();
    void removeSignal (Signal* signal);
    void collectRaisedSignals();
    void deliver (const Change& change, std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex;
    std::condition_variable wake;              // new change, new task or stop
    std::condition_variable deliveryFinished;  // a listener call returned
    std::vector<Registration> registrations;
    std::deque<Change> pending;
    std::deque<Signal> signals; // never shrinks: a signal stays where it is while it is in use
    int signalsInUse = 0;
    std::function<void()> periodicTask;
    std::chrono::milliseconds taskPeriod { 0 };
    std::uint64_t nextId = 1;
    std::uint64_t runningId = 0;  // the registration being called, 0 for none
    bool stopping = false;
    std::thread notifier;  // started last, joined first
};
} // namespace RezovErizo::Platform::Audio
