/*
 * Limits how many calibration downloads run at once and keeps two callers from fetching the same
 * id. admit reserves the id, then waits for a slot; a caller told slotHeld must later call
 * release, which gives back both and wakes the waiters. The other outcomes leave nothing to
 * release. Refused ids are kept in lists under a mutex of their own, apart from the slots.
 */
#include "plugin/cloud/calibration_download_gate.h"

#include <algorithm>
#include <chrono>

namespace RezovErizo
{
CalibrationDownloadGate& CalibrationDownloadGate::instance()
{
    static CalibrationDownloadGate gate;
    return gate;
}

CalibrationDownloadGate::Admission CalibrationDownloadGate::admit (const juce::String& calibrationId, const Waiting& waiting)
{
    const auto pause = std::chrono::milliseconds (stopCheckMs);
    std::unique_lock<std::mutex> lock (slotMutex);

    // The folder scan and the callers' callbacks run without the lock: every other
    // download and query of the process waits on it.
    const auto unlocked = [&lock] (auto&& work) {
        // Slots and ids can change while the lock is dropped, so whatever was checked before this
        // call must be checked again after it.
        lock.unlock();
        auto result = work();
        lock.lock();
        return result;
    };
    const auto findCopy = [&] { return unlocked ([&] { return waiting.usableCopy(); }); };

    // Another caller downloads the id: what it brings is this caller's answer too. When it
    // fails (or its instance went away), this caller tries for itself.
    for (;;)
    {
        while (inFlight.count (calibrationId) > 0)
        {
            // The timed wait lets a caller notice stopping even when nobody signals.
            slotChanged.wait_for (lock, pause);
            // stopping runs with slotMutex held, so it must not call back into the methods that
            // lock it.
            if (waiting.stopping())
                return { Entry::stopped, {} };
            if (auto copy = findCopy(); copy != juce::File())
                return { Entry::localCopy, copy };
        }
        if (auto copy = findCopy(); copy != juce::File())
            return { Entry::localCopy, copy };
        // The lock stays held from this check to the insert below, so only one caller can take the
        // id.
        if (inFlight.count (calibrationId) == 0)
            break; // nobody took the id while the folder was looked at
    }

    // Reserved before a slot is free: later callers for this id then wait in the loop above
    // instead of queuing for a second slot.
    inFlight.insert (calibrationId);

    bool toldWaiting = false;
    while (active >= maxActiveDownloads)
    {
        if (! toldWaiting && waiting.onWaitingForSlot)
        {
            unlocked ([&] { waiting.onWaitingForSlot(); return true; });
            toldWaiting = true;
            continue; // a slot may have come free meanwhile
        }
        slotChanged.wait_for (lock, pause);
        if (waiting.stopping())
        {
            // Gives the reservation back and wakes callers waiting on this id, so that one of them
            // can try for itself.
            inFlight.erase (calibrationId);
            slotChanged.notify_all();
            return { Entry::stopped, {} };
        }
        if (auto copy = findCopy(); copy != juce::File())
        {
            inFlight.erase (calibrationId);
            slotChanged.notify_all();
            lock.unlock();
            if (waiting.onCopyWhileWaitingForSlot)
                waiting.onCopyWhileWaitingForSlot();
            return { Entry::localCopy, copy };
        }
    }

    // Still under the lock that saw a free slot, so the count cannot pass maxActiveDownloads.
    ++active;
    return { Entry::slotHeld, {} };
}

void CalibrationDownloadGate::release (const juce::String& calibrationId)
{
    const std::lock_guard<std::mutex> lock (slotMutex);
    // Call once for each slotHeld: the count is not tied to the id, so an extra call would give
    // away another download's slot.
    if (active > 0)
        --active;
    inFlight.erase (calibrationId);
    slotChanged.notify_all();
}

bool CalibrationDownloadGate::isInFlight (const juce::String& calibrationId) const
{
    const std::lock_guard<std::mutex> lock (slotMutex);
    return inFlight.count (calibrationId) > 0;
}

bool CalibrationDownloadGate::waitWhileInFlight (const juce::String& calibrationId, int limitMs,
                                                 const std::function<bool()>& stopping)
{
    // With a limit of 0 an id in flight gives false at once, and an id not in flight gives true.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (limitMs);
    std::unique_lock<std::mutex> lock (slotMutex);
    while (inFlight.count (calibrationId) > 0)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || stopping())
            return false;
        // Sleeps for the shorter of the two: with 30 ms left and a longer stopCheckMs, it waits 30
        // ms and then meets the deadline.
        slotChanged.wait_for (lock, std::min<std::chrono::steady_clock::duration> (std::chrono::milliseconds (stopCheckMs),
                                                                                   deadline - now));
    }
    // True says only that the id is no longer in flight; the download may have failed or been
    // given up.
    return true;
}

void CalibrationDownloadGate::noteUpdateRequired (const juce::String& calibrationId)
{
    const std::lock_guard<std::mutex> lock (refusalMutex);
    if (calibrationId.isNotEmpty())
        updateRequiredIds.addIfNotAlreadyThere (calibrationId);
}

void CalibrationDownloadGate::noteRateLimited (const juce::String& calibrationId)
{
    const std::lock_guard<std::mutex> lock (refusalMutex);
    if (calibrationId.isNotEmpty())
        rateLimitedIds.addIfNotAlreadyThere (calibrationId);
}

void CalibrationDownloadGate::clearRefusals (const juce::String& calibrationId)
{
    // Both lists are cleared under one lock, so no reader sees the id gone from one and still in
    // the other within a single locked step.
    const std::lock_guard<std::mutex> lock (refusalMutex);
    updateRequiredIds.removeString (calibrationId);
    rateLimitedIds.removeString (calibrationId);
}

juce::StringArray CalibrationDownloadGate::getUpdateRequiredIds() const
{
    const std::lock_guard<std::mutex> lock (refusalMutex);
    // Returns a copy made under the lock, which later notes do not change.
    return updateRequiredIds;
}

bool CalibrationDownloadGate::isUpdateRequired (const juce::String& calibrationId) const
{
    const std::lock_guard<std::mutex> lock (refusalMutex);
    return updateRequiredIds.contains (calibrationId);
}

bool CalibrationDownloadGate::isRateLimited (const juce::String& calibrationId) const
{
    const std::lock_guard<std::mutex> lock (refusalMutex);
    return rateLimitedIds.contains (calibrationId);
}
} // namespace RezovErizo
