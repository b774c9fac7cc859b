#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace RezovErizo::Platform
{
/** The system's sleeps and wakes: logind's PrepareForSleep signal on the system bus
    (true before a sleep, false after the wake), watched on a GLib loop of the watcher's
    own thread. Construct and destroy on one thread; the callback runs on the watcher's
    thread, and not after the destructor returned. */
class SleepWakeWatcher
{
public:
    /** Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard one);
        isWatching() is false when there is none. */
    explicit SleepWakeWatcher (std::function<void (bool goingToSleep)> callback);
    ~SleepWakeWatcher();

    SleepWakeWatcher (const SleepWakeWatcher&) = delete;
    SleepWakeWatcher& operator= (const SleepWakeWatcher&) = delete;

    bool isWatching() const noexcept { return watching; }

private:
    struct Glib;
    std::function<void (bool)> callback;
    std::unique_ptr<Glib> glib;
    std::thread loopThread;
    bool watching = false;
};
} // namespace RezovErizo::Platform
