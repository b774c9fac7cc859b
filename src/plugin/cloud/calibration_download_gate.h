#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

namespace RezovErizo
{
/** The gate every calibration download of the process passes (all plug-in instances
    in a host share it): at most four run at once, one calibration id is never
    downloaded twice at the same time, and the ids the service refused with 409
    (update required) or 429 (rate limited) are remembered until a download of the
    same id succeeds.

    Threads: any, but admit blocks and belongs on a worker. The slot mutex guards the
    in-flight set and the active count, and the condition variable is notified to all
    whenever an id leaves the set; the refusal lists have a mutex of their own. No
    two of the gate's mutexes are held at once. */
class CalibrationDownloadGate
{
public:
    static constexpr int maxActiveDownloads = 4;
    /** How often a waiter looks at its stop condition while nothing wakes it. */
    static constexpr int stopCheckMs = 100;

    static CalibrationDownloadGate& instance();

    /** What admit decided. */
    enum class Entry
    {
        slotHeld,  // the caller downloads now, and calls release afterwards
        localCopy, // a usable copy arrived through another caller (in copy)
        stopped,   // the caller's instance is going away
    };

    struct Admission
    {
        Entry entry = Entry::stopped;
        juce::File copy;
    };

    /** What admit asks of its caller, each under the slot mutex. */
    struct Waiting
    {
        std::function<juce::File()> usableCopy;   // the usable local copy, or an empty file
        std::function<bool()> stopping;
        std::function<void()> onWaitingForSlot;   // once, when the caller must wait for a slot
        std::function<void()> onCopyWhileWaitingForSlot;
    };

    /** Waits while another caller downloads the id (returning a copy it brought), then
        for a free slot. */
    Admission admit (const juce::String& calibrationId, const Waiting& waiting);

    /** Gives up the slot of a download admitted with slotHeld and wakes every waiter. */
    void release (const juce::String& calibrationId);

    /** A download of the id has been committed to and has not ended. */
    bool isInFlight (const juce::String& calibrationId) const;

    /** Waits while a download of the id is in flight, at most limitMs, and ends early once
        stopping says so; true when no download of the id is in flight any more. */
    bool waitWhileInFlight (const juce::String& calibrationId, int limitMs, const std::function<bool()>& stopping);

    //==============================================================================
    // The service's refusals, in the order they came

    void noteUpdateRequired (const juce::String& calibrationId);
    void noteRateLimited (const juce::String& calibrationId);
    /** A download of the id succeeded: it leaves both lists. */
    void clearRefusals (const juce::String& calibrationId);
    juce::StringArray getUpdateRequiredIds() const;
    bool isUpdateRequired (const juce::String& calibrationId) const;
    bool isRateLimited (const juce::String& calibrationId) const;

private:
    mutable std::mutex slotMutex;
    std::condition_variable slotChanged;
    std::set<juce::String> inFlight;
    int active = 0;

    mutable std::mutex refusalMutex;
    juce::StringArray updateRequiredIds;
    juce::StringArray rateLimitedIds;
};
} // namespace RezovErizo
