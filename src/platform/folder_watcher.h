#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <thread>

namespace RezovErizo::Platform
{
/** Tells its owner when entries of one folder change: a file created,
    removed, moved in or out, or closed after writing. Stands in for a kernel
    queue vnode watch: inotify on the folder, and an eventfd that wakes the
    watcher thread to stop it.

    onChange receives the name of the entry concerned; an empty name means
    "something changed, re-check everything" (the event queue overflowed and
    events were lost). When the folder itself is deleted, moved or unmounted,
    or waiting for events fails, the watcher thread ends and calls onStopped
    once, unless stop() was asked for.

    Thread safety: start() and stop() from the owner's thread; both callbacks
    run on the watcher thread, never after stop() has returned. */
class FolderWatcher
{
public:
    using ChangeCallback = std::function<void (const juce::String& fileName)>;
    using StoppedCallback = std::function<void()>;

    FolderWatcher (const juce::File& folder, ChangeCallback onChange, StoppedCallback onStopped);
    ~FolderWatcher();

    FolderWatcher (const FolderWatcher&) = delete;
    FolderWatcher& operator= (const FolderWatcher&) = delete;

    /** Starts watching. False when the folder cannot be watched (missing, not a
        folder, out of watches); nothing is then left open and no callback is made. */
    bool start();

    /** Stops the watcher thread and closes its descriptors. Harmless when not started. */
    void stop();

    /** True while the watcher thread runs. */
    bool isWatching() const noexcept { return running.load(); }

private:
    void run();
    void closeDescriptors() noexcept;

    juce::File folder;
    ChangeCallback onChange;
    StoppedCallback onStopped;
    int inotifyFd = -1; // the watch on the folder
    int wakeFd = -1;    // eventfd written by stop()
    std::thread thread;
    std::atomic<bool> stopping { false };
    std::atomic<bool> running { false };
};
} // namespace RezovErizo::Platform
