#pragma once

#include "knob/link/knob_mdns_watcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace RezovErizo
{
/** What wakes the Wi-Fi carrier's discovery thread: the watcher's pending events (at most
    maxPendingEvents, one per knob name), the address-loss flag, the pass request, Tilmet's
    cadence ids, and the carrier's `stopping` flag.

    Threads: the watcher's thread adds events and nudges, main's loop and the sessions ask
    for passes and wake the thread, the discovery thread takes what is pending and waits.
    Its own lock guards everything here and is the last of the carrier's three (dials,
    sessions, discovery): every member takes it alone or under the other two, never the
    other way, and calls nothing that takes another lock. `stopping` is atomic, read
    lock-free by the other parts and written only under this lock, so the wait never
    misses it; wake() notifies with the lock released. */
class KnobWifiDiscovery
{
public:
    static constexpr size_t maxPendingEvents = 22;
    using Clock = std::chrono::steady_clock;

    /** A start: not stopping, a pass asked at once, nothing pending, no cadence seen. */
    void reset();
    /** The carrier is stopping: every wait and every part's next decision sees it. */
    void setStopping();
    bool stopping() const noexcept { return stoppingNow.load(); }

    /** Asks for a pass; the caller wakes the thread (wake) once its own locks are let go. */
    void requestPass();
    bool passRequested() const;
    /** Wakes the discovery thread (any thread, no lock held). */
    void wake() { signal.notify_all(); }

    /** A watcher event: replaces the pending one of the same knob name or is queued;
        false when stopping, not a knob's name or the queue is full (the caller wakes on true). */
    bool addEvent (const KnobMdnsWatcher::Event& event);
    /** A nudge: a pass now; false when stopping. */
    bool nudge();
    /** A link's local address went away. */
    void noteAddressLoss();
    /** Tilmet's cadence frame: a new non-zero id asks for a pass and is sighted with it;
        true when the thread is to be woken. */
    bool noteCadence (uint16_t id);

    /** The pending events, taken; false when stopping. */
    bool takeEvents (std::vector<KnobMdnsWatcher::Event>& out);
    bool takeAddressLoss();

    enum class Next
    {
        stop,
        look, // woken, or the wait ended: take what is pending again
        pass  // a pass is due now
    };
    /** The discovery thread's wait until something is pending, a pass is asked or due
        (while the pairing window is open a pass is due at the deadline). */
    Next wait (const std::atomic<bool>& pairingWindowOpen, Clock::time_point deadline);
    /** The pass begins: the request is taken with its cadence id (0 when none); false when
        stopping. */
    bool beginPass (uint16_t& cadenceId);

private:
    mutable std::mutex lock;
    std::condition_variable signal;
    std::atomic<bool> stoppingNow { false };
    bool passAsked = false;
    uint16_t lastCadenceRequestId = 0;
    uint16_t cadenceRequestId = 0;
    std::vector<KnobMdnsWatcher::Event> pendingEvents;
    bool eventsPending = false;
    bool addressLossPending = false;
};
} // namespace RezovErizo
