/*
 * Keeps prepared engines in a list ordered newest first and evicts from its far end. Methods that
 * drop engines move them into a local list under the mutex, then call handOffEngines and, where
 * the entries may have changed, notifyChanged after unlocking. This keeps engine destructors and
 * those callbacks out of the lock. take is different: it gives the engine straight to its caller.
 */
#include "plugin/residency/resident_engine_set.h"

#include "plugin/residency/detail/release_off_thread.h"

#include <algorithm>

namespace RezovErizo
{
ResidentEngineSet::ResidentEngineSet()
    : releaseEngines ([] (EngineList&& engines) { detail::releaseOffThread (std::move (engines)); })
{
}

// Engines still held are destroyed with the entries on the destroying thread, without the
// callbacks. Calling releaseAll first sends them through releaseEngines.
ResidentEngineSet::~ResidentEngineSet() = default;

std::int64_t ResidentEngineSet::hostBytesOf (const PreparedConvolverFacts& facts, bool unifiedMemory) noexcept
{
    // Device buffers of a device that works in host memory occupy the host's memory too.
    const auto host = static_cast<std::int64_t> (facts.hostBytes);
    const auto device = static_cast<std::int64_t> (facts.deviceBytes);
    // Each figure is clamped by itself, so a negative one cannot reduce the other. Host 100 and
    // device 40 give 140 with unified memory and 100 without; host 100 and device -5 give 100
    // either way.
    return std::max<std::int64_t> (0, host) + (unifiedMemory ? std::max<std::int64_t> (0, device) : 0);
}

// Summed afresh from the facts given at insertion, so there is no running total to keep in step
// with the entries.
std::int64_t ResidentEngineSet::totalBytesLocked() const noexcept
{
    std::int64_t total = 0;
    for (const auto& entry : entries)
        total += hostBytesOf (entry.facts, entry.unifiedMemory);
    return total;
}

bool ResidentEngineSet::evictVictimLocked (EngineList& released)
{
    if (entries.empty())
        return false;
    // The fallback when every entry is protected: the oldest one goes.
    auto victim = std::prev (entries.end());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    {
        if (std::find (protectedUuids.begin(), protectedUuids.end(), it->key.uuid) == protectedUuids.end())
        {
            // A reverse iterator's base is one element further on. In A, B, C with only C
            // protected, the search stops at B, whose base is C, and stepping back gives B.
            victim = std::prev (it.base());
            break;
        }
    }
    // Moved out before the erase, which would otherwise destroy the engine while the mutex is
    // held.
    released.push_back (std::move (victim->engine));
    entries.erase (victim);
    return true;
}

//==============================================================================
void ResidentEngineSet::insert (const ResidentEngineKey& key, EnginePtr engine, const PreparedConvolverFacts& facts)
{
    if (engine == nullptr)
        return;

    // Read under the lock but used after it, because the engine's own operations must run without
    // the mutex.
    bool admit = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        admit = enabled && capacity >= 1;
    }

    DeviceMemoryFacts device;
    if (admit)
    {
        engine->deviceResidency (device);
        engine->setParked (true);
        engine->setLive (false);
    }

    EngineList released;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Checked again, since setEnabled or setCapacity may have run while the mutex was free.
        if (! enabled || capacity < 1)
        {
            released.push_back (std::move (engine));
        }
        else
        {
            // A key that now has a resident engine no longer counts as refused.
            refusedKeys.erase (std::remove (refusedKeys.begin(), refusedKeys.end(), key), refusedKeys.end());
            for (auto it = entries.begin(); it != entries.end();)
            {
                if (it->key == key)
                {
                    released.push_back (std::move (it->engine));
                    it = entries.erase (it);
                }
                else
                {
                    ++it;
                }
            }

            // Equal keys are gone by now, so the new entry does not duplicate one; the front
            // position marks it as the newest.
            entries.insert (entries.begin(), Entry { key, facts, device.unifiedMemory, std::move (engine) });

            // The new entry can be the victim itself: with capacity 2 and two protected entries
            // already held, an unprotected newcomer is the one evicted.
            while (static_cast<std::int64_t> (entries.size()) > capacity)
                evictVictimLocked (released);

            // The total is recomputed after each eviction. The empty check ends the loop even if
            // the test keeps answering true, in which case the new engine goes as well.
            if (overBudget)
                while (! entries.empty() && overBudget (totalBytesLocked()))
                    evictVictimLocked (released);
        }
    }

    handOffEngines (std::move (released));
    notifyChanged();
}

void ResidentEngineSet::evictOne()
{
    EngineList released;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        evictVictimLocked (released);
    }
    handOffEngines (std::move (released));
    notifyChanged();
}

// The predicate runs with the mutex held, so it must not call the set: the mutex is not recursive
// and the call would deadlock.
void ResidentEngineSet::removeIf (const KeyPredicate& predicate)
{
    if (! predicate)
        return;
    EngineList released;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (auto it = entries.begin(); it != entries.end();)
        {
            if (predicate (it->key))
            {
                released.push_back (std::move (it->engine));
                it = entries.erase (it);
            }
            else
            {
                ++it;
            }
        }
        // Matching refusals go too, so isRefused no longer holds those keys back.
        refusedKeys.erase (std::remove_if (refusedKeys.begin(), refusedKeys.end(), [&] (const ResidentEngineKey& k) { return predicate (k); }),
                           refusedKeys.end());
    }
    handOffEngines (std::move (released));
    notifyChanged();
}

void ResidentEngineSet::releaseAll()
{
    EngineList released;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        released = takeAllEngines();
    }
    handOffEngines (std::move (released));
    notifyChanged();
}

// On a miss, factsOut is left untouched, yet a refusal of the key is forgotten all the same.
ResidentEngineSet::EnginePtr ResidentEngineSet::take (const ResidentEngineKey& key, PreparedConvolverFacts* factsOut)
{
    EnginePtr engine;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        forgetRefusedKey (key);
        const auto it = std::find_if (entries.begin(), entries.end(), [&] (const Entry& entry) { return entry.key == key; });
        if (it != entries.end())
        {
            if (factsOut != nullptr)
                *factsOut = it->facts;
            engine = std::move (it->engine);
            entries.erase (it);
        }
    }
    return engine;
}

ResidentEngineSet::EngineList ResidentEngineSet::takeAllEngines()
{
    EngineList taken;
    taken.reserve (entries.size());
    for (auto& entry : entries)
        taken.push_back (std::move (entry.engine));
    // The entries hold only null engines here, so clearing them destroys no engine under the
    // caller's lock.
    entries.clear();
    refusedKeys.clear();
    return taken;
}

void ResidentEngineSet::handOffEngines (EngineList&& engines)
{
    if (engines.empty())
        return;
    // A copy, so that setReleaseEngines can swap the callback during the call and the callback can
    // use the set without deadlock.
    ReleaseEngines release;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        release = releaseEngines;
    }
    if (release)
        release (std::move (engines));
    else
        engines.clear();
}

// Callback and total are read under one lock, but the call comes later. When two threads change
// the set at once, their totals may arrive in either order.
void ResidentEngineSet::notifyChanged()
{
    OnChanged callback;
    std::int64_t total = 0;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        callback = onChanged;
        total = totalBytesLocked();
    }
    if (callback)
        callback (total);
}

//==============================================================================
bool ResidentEngineSet::contains (const ResidentEngineKey& key) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return std::any_of (entries.begin(), entries.end(), [&] (const Entry& entry) { return entry.key == key; });
}

bool ResidentEngineSet::isRefused (const ResidentEngineKey& key) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return std::find (refusedKeys.begin(), refusedKeys.end(), key) != refusedKeys.end();
}

void ResidentEngineSet::forgetRefusedKey (const ResidentEngineKey& key)
{
    refusedKeys.erase (std::remove (refusedKeys.begin(), refusedKeys.end(), key), refusedKeys.end());
}

// An engine already resident under this key stays. Since the entries do not change, neither does
// the byte total, and onChanged is not called.
void ResidentEngineSet::refuseKey (const ResidentEngineKey& key, EnginePtr engine)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (std::find (refusedKeys.begin(), refusedKeys.end(), key) == refusedKeys.end())
            refusedKeys.push_back (key);
    }
    if (engine != nullptr)
    {
        EngineList released;
        released.push_back (std::move (engine));
        handOffEngines (std::move (released));
    }
}

void ResidentEngineSet::setEnabled (bool shouldBeEnabled)
{
    EngineList released;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Returning here also skips the notification, so repeating a setting costs nothing.
        if (enabled == shouldBeEnabled)
            return;
        enabled = shouldBeEnabled;
        // The flag and the entries change under one lock, so no insert can store an engine between
        // the two steps.
        if (! enabled)
            released = takeAllEngines();
    }
    handOffEngines (std::move (released));
    notifyChanged();
}

bool ResidentEngineSet::isEnabled() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return enabled;
}

void ResidentEngineSet::setCapacity (std::int32_t newCapacity)
{
    const std::lock_guard<std::mutex> lock (mutex);
    capacity = newCapacity;
}

std::int32_t ResidentEngineSet::getCapacity() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return capacity;
}

// Replaces the whole list. It only steers later choices of a victim; no entry is evicted here.
void ResidentEngineSet::setProtectedUuids (std::vector<juce::String> uuids)
{
    const std::lock_guard<std::mutex> lock (mutex);
    protectedUuids = std::move (uuids);
}

std::vector<juce::String> ResidentEngineSet::getProtectedUuids() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return protectedUuids;
}

// An empty callback is allowed: handOffEngines then destroys the engines on the calling thread.
void ResidentEngineSet::setReleaseEngines (ReleaseEngines callback)
{
    const std::lock_guard<std::mutex> lock (mutex);
    releaseEngines = std::move (callback);
}

void ResidentEngineSet::setOnChanged (OnChanged callback)
{
    const std::lock_guard<std::mutex> lock (mutex);
    onChanged = std::move (callback);
}

// Entries already held are not tested now; the next insert that stores an engine applies the test
// to all of them.
void ResidentEngineSet::setOverBudget (OverBudget callback)
{
    const std::lock_guard<std::mutex> lock (mutex);
    overBudget = std::move (callback);
}

// Returns copies, because a reference into entries would be unprotected once the lock is released.
std::vector<ResidentEngineKey> ResidentEngineSet::keys() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    std::vector<ResidentEngineKey> result;
    result.reserve (entries.size());
    for (const auto& entry : entries)
        result.push_back (entry.key);
    return result;
}

std::vector<ResidentEngineKey> ResidentEngineSet::refusedKeyList() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return refusedKeys;
}

std::int64_t ResidentEngineSet::totalBytes() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return totalBytesLocked();
}

// A snapshot: another thread may change the set as soon as the lock is released, so code that must
// act on an engine should call take and check for null.
std::size_t ResidentEngineSet::size() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return entries.size();
}
} // namespace RezovErizo
