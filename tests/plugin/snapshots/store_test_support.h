#pragma once

#include "plugin/snapshots/shared_snapshot_store.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace RezovErizo::Testing
{
/** A poster for stores under test: deliveries wait here until the test (or
    the helper process's main loop) runs them on its own thread. */
class DeliveryQueue
{
public:
    SharedSnapshotStore::Poster poster()
    {
        return [this] (std::function<void()> delivery) {
            const std::lock_guard<std::mutex> lock (mutex);
            queue.push_back (std::move (delivery));
        };
    }

    /** Runs every delivery posted so far (and those they post). */
    void runPending()
    {
        for (;;)
        {
            std::function<void()> next;
            {
                const std::lock_guard<std::mutex> lock (mutex);
                if (queue.empty())
                    return;
                next = std::move (queue.front());
                queue.pop_front();
            }
            next();
        }
    }

    /** Runs deliveries until the condition holds or the time is up. */
    bool runUntil (const std::function<bool()>& done, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        for (;;)
        {
            runPending();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }

    /** Runs deliveries for a while (to show that nothing more arrives). */
    void runFor (int ms)
    {
        runUntil ([] { return false; }, ms);
    }

private:
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
};

/** Counts and keeps what a store delivers. */
class RecordingListener : public SharedSnapshotStore::Listener
{
public:
    void slotsChanged (std::uint32_t slotMask) override
    {
        ++slotDeliveries;
        slotBits |= slotMask;
    }
    void settingsChanged() override { ++settingsDeliveries; }
    void linkedStateChanged (std::uint32_t fieldMask, const LinkedState& state) override
    {
        ++linkedDeliveries;
        linkedBits |= fieldMask;
        lastFieldMask = fieldMask;
        lastLinked = state;
    }

    void reset() { *this = RecordingListener {}; }

    int slotDeliveries = 0;
    std::uint32_t slotBits = 0;
    int settingsDeliveries = 0;
    int linkedDeliveries = 0;
    std::uint32_t linkedBits = 0;
    std::uint32_t lastFieldMask = 0;
    LinkedState lastLinked;
};

/** Short delays so that tests need not wait long; the relations between them stay as in use. */
inline SnapshotStoreTimings fastTimings()
{
    SnapshotStoreTimings t;
    t.editsDelayMs = 60;
    t.linkedDelayMs = 20;
    t.reloadDelayMs = 20;
    t.lockWaitMs = 150;
    return t;
}

inline SnapshotEdit saveEdit (int slot, const juce::String& name)
{
    SnapshotEdit edit;
    edit.kind = SnapshotEdit::save;
    edit.slot = slot;
    edit.record.empty = false;
    edit.record.name = name;
    edit.record.calPath = "/cal/" + name + ".tessaly-recipe";
    edit.record.calFileUuid = "uuid-" + name;
    edit.record.volumeDb = -6.5;
    return edit;
}

inline SnapshotEdit renameEdit (int slot, const juce::String& name)
{
    SnapshotEdit edit;
    edit.kind = SnapshotEdit::rename;
    edit.slot = slot;
    edit.text = name;
    return edit;
}

inline SnapshotEdit clearEdit (int slot)
{
    SnapshotEdit edit;
    edit.kind = SnapshotEdit::clear;
    edit.slot = slot;
    return edit;
}
} // namespace RezovErizo::Testing
