#pragma once

#include "plugin/engine/batched_convolver_records.h"
#include "plugin/residency/resident_engine_key.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo
{
/** The resident engines of one processor instance: prepared batched convolvers kept
    parked, one per key, so that a snapshot recall of their calibration needs no rebuild.
    Newest first; at most `capacity` entries, evicting the oldest engine of a calibration
    that no snapshot slot refers to, and, with an over-budget test installed, as many as
    the memory budget needs.

    Engines leave the set only through the releaseEngines callback (by default destroyed
    on a thread of their own), never under the mutex and never on the audio thread, which
    does not use the set at all. onChanged is told the new byte total after every change.

    Threads: every member from any thread except the audio thread; each takes the mutex
    itself unless it says the caller holds it. releaseEngines and onChanged are copied
    under the mutex and called after it is released, so they may call the set again;
    overBudget is called with the mutex held and must not. An engine's own operations
    (deviceResidency, setParked, setLive) are called without the mutex. Lock order: a
    caller's configApplyLock, then this mutex, then what overBudget takes (the calibration
    cache's mutex). */
class ResidentEngineSet
{
public:
    static constexpr std::int32_t kDefaultCapacity = 17;

    /** One resident engine. */
    class Engine
    {
    public:
        virtual ~Engine() = default;
        /** Parks (true) or resumes (false) the engine's background processing. */
        virtual void setParked (bool parked) = 0;
        /** Whether the engine is in use (true) or waiting in the set (false). */
        virtual void setLive (bool live) = 0;
        /** True when the device reported a memory budget (then facts holds it). */
        virtual bool deviceResidency (DeviceMemoryFacts& facts) = 0;
        virtual PreparedConvolverFacts facts() const = 0;
    };

    using EnginePtr = std::unique_ptr<Engine>;
    using EngineList = std::vector<EnginePtr>;
    using ReleaseEngines = std::function<void (EngineList&&)>;
    using OnChanged = std::function<void (std::int64_t totalBytes)>;
    using OverBudget = std::function<bool (std::int64_t proposedTotalBytes)>;
    using KeyPredicate = std::function<bool (const ResidentEngineKey&)>;

    struct Entry
    {
        ResidentEngineKey key;
        PreparedConvolverFacts facts;  // as given to insert
        bool unifiedMemory = false;    // the device's memory is the host's (read at insertion)
        EnginePtr engine;
    };

    /** A disabled set of kDefaultCapacity whose released engines are destroyed off the
        calling thread. */
    ResidentEngineSet();
    ~ResidentEngineSet();

    ResidentEngineSet (const ResidentEngineSet&) = delete;
    ResidentEngineSet& operator= (const ResidentEngineSet&) = delete;

    /** Host memory an entry occupies: its host bytes, plus its device bytes when the
        device works in host memory. 0 for figures that are not positive. */
    static std::int64_t hostBytesOf (const PreparedConvolverFacts& facts, bool unifiedMemory) noexcept;

    //==============================================================================
    /** Parks the engine and stores it under key, newest first, replacing an engine of an
        equal key and evicting what capacity and budget do not allow; a disabled set (or
        one of capacity 0) releases it at once. Null does nothing. */
    void insert (const ResidentEngineKey& key, EnginePtr engine, const PreparedConvolverFacts& facts);

    /** Removes one engine, chosen as insert chooses its victims. */
    void evictOne();

    /** Removes every entry and refused key for which the predicate holds; an empty
        predicate does nothing. */
    void removeIf (const KeyPredicate& predicate);

    /** Removes every engine and forgets the refused keys. */
    void releaseAll();

    /** Takes the engine of key out for use (forgetting a refusal of the key); null when
        none is resident. The engine stays parked and not live: the caller wakes it. */
    EnginePtr take (const ResidentEngineKey& key, PreparedConvolverFacts* factsOut = nullptr);

    /** The caller holds the mutex: every engine out, entries and refused keys cleared,
        nothing handed off or notified. */
    EngineList takeAllEngines();

    /** Hands the engines to releaseEngines outside the mutex (destroys them here when no
        callback is installed). Nothing for an empty list. */
    void handOffEngines (EngineList&& engines);

    /** Tells onChanged the byte total (computed under the mutex, called outside it). */
    void notifyChanged();

    //==============================================================================
    bool contains (const ResidentEngineKey& key) const;
    bool isRefused (const ResidentEngineKey& key) const;
    /** The caller holds the mutex. */
    void forgetRefusedKey (const ResidentEngineKey& key);
    /** Remembers that key's engine was refused (the fill thread does not try it again)
        and releases the engine, when one is given. */
    void refuseKey (const ResidentEngineKey& key, EnginePtr engine);

    /** Turning off releases every engine; an unchanged value does nothing. */
    void setEnabled (bool shouldBeEnabled);
    bool isEnabled() const;
    /** A smaller capacity takes effect at the next insertion. */
    void setCapacity (std::int32_t newCapacity);
    std::int32_t getCapacity() const;
    /** The calibrations the snapshot slots refer to: evicted last. */
    void setProtectedUuids (std::vector<juce::String> uuids);
    std::vector<juce::String> getProtectedUuids() const;

    void setReleaseEngines (ReleaseEngines callback);
    void setOnChanged (OnChanged callback);
    void setOverBudget (OverBudget callback);

    /** The keys, newest first; the byte total; the number of entries. */
    std::vector<ResidentEngineKey> keys() const;
    std::vector<ResidentEngineKey> refusedKeyList() const;
    std::int64_t totalBytes() const;
    std::size_t size() const;

    std::mutex& getMutex() noexcept { return mutex; }

private:
    /** The caller holds the mutex. */
    std::int64_t totalBytesLocked() const noexcept;
    /** The caller holds the mutex: the oldest entry of a calibration not protected, else
        the oldest of all; moves its engine into released. False when there is none. */
    bool evictVictimLocked (EngineList& released);

    mutable std::mutex mutex;
    std::vector<Entry> entries;                   // newest first
    std::vector<ResidentEngineKey> refusedKeys;   // refused or failed: the fill thread skips them
    std::vector<juce::String> protectedUuids;     // referenced by snapshot slots
    bool enabled = false;
    std::int32_t capacity = kDefaultCapacity;
    ReleaseEngines releaseEngines;
    OnChanged onChanged;
    OverBudget overBudget;
};
} // namespace RezovErizo
