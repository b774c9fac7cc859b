#pragma once

#include "plugin/calibration/npz_config_loader.h"
#include "plugin/residency/cache_accounting.h"
#include "plugin/residency/cache_size_estimates.h"
#include "plugin/residency/detail/release_off_thread.h"
#include "plugin/residency/parked_threads.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo::Residency
{
/** One instance's cache of parsed calibrations, keyed by calibration uuid and host sample
    rate, kept in least-recently-used order within the byte budget that the process's cache
    accounting gives it, so that a snapshot recall of a calibration seen before needs no
    file read and no parse. A background Preloader fills it with the calibrations of the
    snapshot slots. (Not to be confused with RezovErizo::CalibrationConfigCache, the
    process-wide index that lets instances share one parse of the same file bytes.)

    Value is the cached record (CachedCalibration): a `config` shared pointer to the parsed
    configuration and a `prepared` set of impulse responses.

    Threads: every member may be called from any thread except the audio thread, which
    never touches the cache. Each call takes the cache mutex itself and never holds it while
    it reaches the accounting's mutex, stops the preloader or destroys entries (destroying a
    configuration may free large buffers). Lock order: an OwnerLink mutex, then the cache
    mutex; the resident set's mutex may be held when a call takes the cache mutex. */
template <typename Value>
class CalibrationConfigCache
{
public:
    /** How long stopPreloader waits for the preloader before parking it. */
    static constexpr int kPreloaderStopTimeoutMs = 2000;
    static constexpr const char* kPreloaderThreadName = "Velko snapshot preload";
    /** Decimal places of the sample rate in a key ("u@48000.000000"). */
    static constexpr int kKeyRateDecimals = 6;
    /** The budget setting that asks for the automatic budget. */
    static constexpr std::int64_t kAutomaticBudget = -1;

    using ValuePtr = std::shared_ptr<const Value>;

    struct Entry
    {
        juce::String key;
        double sampleRate = 0.0;                   // the rate given to put
        ValuePtr value;
        std::int64_t bytes = 0;                    // the estimate given to put, > 0
        const NPZConfigLoader* sharedPayload = nullptr; // value's configuration when other instances may share it
        std::int64_t sharedPayloadBytes = 0;       // the part of bytes that is shareable
    };

    /** Shared between the cache and one preloader thread; the cache clears `cache` when it
        gives up waiting for the thread, so that the thread can no longer reach it. */
    struct OwnerLink
    {
        std::mutex mutex;                   // guards cache; taken before the cache mutex
        CalibrationConfigCache* cache = nullptr;
        std::shared_ptr<std::atomic<bool>> stopFlag = std::make_shared<std::atomic<bool>> (false);
    };

    struct PreloadItem
    {
        juce::String uuid;
        juce::String path;                        // the calibration file
        double sampleRate = 0.0;
        std::shared_ptr<std::atomic<bool>> stopFlag; // the OwnerLink's, set when handed to the loader
    };

    /** Loads one item: fills the value and its byte estimate, true on success. Setting the
        item's stop flag stops the whole preloader. Runs on the preloader thread. */
    using Loader = std::function<bool (const PreloadItem&, ValuePtr&, std::int64_t&)>;

    /** The thread that loads the snapshot calibrations into the cache, one after another.
        Destroyed only once its thread has ended. */
    class Preloader : public juce::Thread
    {
    public:
        Preloader (std::shared_ptr<OwnerLink> linkToUse, std::vector<PreloadItem> itemsToLoad, Loader loaderToUse)
            : juce::Thread (kPreloaderThreadName),
              link (std::move (linkToUse)),
              items (std::move (itemsToLoad)),
              loader (std::move (loaderToUse))
        {
        }

        ~Preloader() override
        {
            stopThread (-1);
        }

        double rate() const noexcept { return items.empty() ? 0.0 : items.front().sampleRate; }

        void run() override
        {
            for (const auto& item : items)
            {
                if (threadShouldExit() || link->stopFlag->load())
                    return;
                if (item.uuid.isEmpty() || ! (item.sampleRate > 0.0))
                    continue;

                bool frozen = false;
                bool enabled = false;
                {
                    const std::lock_guard<std::mutex> lock (link->mutex);
                    auto* cache = link->cache;
                    if (cache == nullptr)
                        return;
                    frozen = cache->isFrozen();
                    if (cache->contains (item.uuid, item.sampleRate))
                    {
                        if (frozen)
                            return;
                        continue;
                    }
                    enabled = cache->isEnabled();
                }
                if (frozen)
                    return;
                if (! enabled)
                    continue;

                PreloadItem handed = item;
                handed.stopFlag = link->stopFlag;
                ValuePtr value;
                std::int64_t bytes = 0;
                bool loaded = false;
                try
                {
                    loaded = loader != nullptr && loader (handed, value, bytes);
                }
                catch (...)
                {
                    loaded = false; // a failed item; the next one follows
                }

                if (loaded && value != nullptr && bytes > 0)
                {
                    const std::lock_guard<std::mutex> lock (link->mutex);
                    if (link->cache == nullptr)
                        return;
                    link->cache->put (item.uuid, value, bytes, item.sampleRate);
                }
            }
        }

    private:
        std::shared_ptr<OwnerLink> link;
        std::vector<PreloadItem> items;
        Loader loader;
    };

    //==============================================================================
    /** A disabled cache with the automatic budget, with its own row in the accounting. */
    explicit CalibrationConfigCache (CacheAccounting& accountingToUse = CacheAccounting::instance())
        : accounting (accountingToUse),
          ledgerId (accountingToUse.createRow())
    {
    }

    ~CalibrationConfigCache()
    {
        stopPreloader();
        std::vector<Entry> taken;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            takeAll (taken);
            shutDown = false;
            frozenBytes.store (0);
        }
        publishAccounting();
        taken.clear();
        accounting.removeEntry (ledgerId);
    }

    CalibrationConfigCache (const CalibrationConfigCache&) = delete;
    CalibrationConfigCache& operator= (const CalibrationConfigCache&) = delete;

    //==============================================================================
    /** The uuid, "@" and the rate with six decimals; empty for an empty uuid or a rate that
        is not a finite number above 0. */
    static juce::String makeKey (const juce::String& uuid, double sampleRate)
    {
        if (uuid.isEmpty() || ! (sampleRate > 0.0) || ! std::isfinite (sampleRate))
            return {};
        char rate[400];
        std::snprintf (rate, sizeof (rate), "%.*f", kKeyRateDecimals, sampleRate);
        return uuid + "@" + juce::String (rate);
    }

    static bool canCache (bool enabledFlag, const juce::String& uuid, double sampleRate)
    {
        return enabledFlag && makeKey (uuid, sampleRate).isNotEmpty();
    }

    /** Whether an entry exists for the key, enabled or not. */
    bool contains (const juce::String& uuid, double sampleRate) const
    {
        const auto key = makeKey (uuid, sampleRate);
        const std::lock_guard<std::mutex> lock (mutex);
        return key.isNotEmpty() && findKey (key) != entries.end();
    }

    /** The cached value, made the most recently used; null when disabled or absent. */
    ValuePtr acquire (const juce::String& uuid, double sampleRate)
    {
        const auto key = makeKey (uuid, sampleRate);
        const std::lock_guard<std::mutex> lock (mutex);
        if (! enabled || key.isEmpty())
            return {};
        const auto found = findKey (key);
        if (found == entries.end())
            return {};
        Entry touched = std::move (*found);
        entries.erase (found);
        entries.push_back (std::move (touched));
        return entries.back().value;
    }

    /** Caches value under the key, replacing an entry of the same key and evicting the least
        recently used entries beyond the budget. Refused silently (the cache unchanged) when
        disabled, for an empty key, bytes not above 0 or no value, when the growth would pass
        the frozen size or the process's growth ceiling, or when bytes exceed the budget. */
    void put (const juce::String& uuid, ValuePtr value, std::int64_t bytes, double sampleRate)
    {
        Entry entry;
        entry.key = makeKey (uuid, sampleRate);
        entry.sampleRate = sampleRate;
        entry.bytes = bytes;
        if (value != nullptr && value->config != nullptr)
        {
            const auto shareable = payloadBytes (value->config.get());
            if (shareable >= 1)
            {
                entry.sharedPayload = value->config.get();
                entry.sharedPayloadBytes = std::min (bytes, shareable);
            }
        }
        entry.value = std::move (value);

        std::vector<Entry> released;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (! enabled || entry.key.isEmpty() || bytes <= 0 || entry.value == nullptr)
                return;

            const auto existing = findKey (entry.key);
            const std::int64_t growth = bytes - (existing != entries.end() ? existing->bytes : 0);
            if (shutDown && totalBytes + growth > frozenBytes.load())
                return;
            const std::int64_t ceiling = accounting.growthCeiling();
            if (ceiling > 0 && growth + accounting.chargedCacheBytesOfProcess() > ceiling)
                return;
            const std::int64_t budget = accounting.budgetBytes (budgetSetting);
            if (budget < bytes)
                return;

            if (existing != entries.end())
            {
                totalBytes -= existing->bytes;
                released.push_back (std::move (*existing));
                entries.erase (existing);
            }
            entries.push_back (std::move (entry));
            totalBytes += bytes;
            trimToBudget (budget, released);
        }
        publishAccounting();
    }

    /** Removes the entry of the key, if any. */
    void erase (const juce::String& uuid, double sampleRate)
    {
        const auto key = makeKey (uuid, sampleRate);
        std::vector<Entry> removed;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            const auto found = key.isNotEmpty() ? findKey (key) : entries.end();
            if (found == entries.end())
                return;
            totalBytes -= found->bytes;
            removed.push_back (std::move (*found));
            entries.erase (found);
        }
        publishAccounting();
    }

    /** Removes every entry prepared for another rate than rate (a NaN rate on either side
        counts as another); returns how many went. Used when the host's rate changes. */
    int dropEntriesNotAtRate (double rate)
    {
        std::vector<Entry> removed;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            for (auto it = entries.begin(); it != entries.end();)
            {
                if (! (it->sampleRate == rate))
                {
                    totalBytes -= it->bytes;
                    removed.push_back (std::move (*it));
                    it = entries.erase (it);
                }
                else
                {
                    ++it;
                }
            }
        }
        publishAccounting();
        return static_cast<int> (removed.size());
    }

    /** Tells the accounting what the cache holds: its total and its shareable payloads. */
    void publishAccounting()
    {
        std::vector<CacheAccounting::Payload> payloads;
        std::int64_t total = 0;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            for (const auto& entry : entries)
                if (entry.sharedPayload != nullptr)
                    payloads.push_back ({ entry.sharedPayload, entry.sharedPayloadBytes });
            total = totalBytes;
        }
        accounting.publishCache (ledgerId, total, std::move (payloads));
    }

    /** Memory ran out: this cache no longer grows beyond what it holds, and the process's
        growth ceiling stops every cache, preload and resident fill. */
    void markShutdown()
    {
        std::int64_t total = 0;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            shutDown = true;
            frozenBytes.store (totalBytes);
            total = totalBytes;
        }
        accounting.raiseGrowthCeiling (total);
    }

    bool isFrozen() const
    {
        if (accounting.growthCeiling() > 0)
            return true;
        const std::lock_guard<std::mutex> lock (mutex);
        return shutDown;
    }

    //==============================================================================
    /** Asks the preloader to stop and waits for it (kPreloaderStopTimeoutMs unless set
        otherwise); a preloader that does not end in time is cut off from the cache and
        parked in ParkedThreads. */
    void stopPreloader()
    {
        std::unique_ptr<Preloader> thread;
        std::shared_ptr<OwnerLink> link;
        int timeoutMs = 0;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            thread = std::move (preloader);
            link = std::move (ownerLink);
            timeoutMs = preloaderStopTimeoutMs;
        }
        if (thread == nullptr)
            return;

        if (link != nullptr)
            link->stopFlag->store (true);
        thread->signalThreadShouldExit();
        thread->notify();
        if (thread->waitForThreadToExit (timeoutMs))
            return; // deleted here, its thread has ended

        if (link != nullptr)
        {
            const std::lock_guard<std::mutex> lock (link->mutex);
            link->cache = nullptr;
        }
        ParkedThreads::instance().park (std::move (thread));
    }

    /** Replaces the preloader by one that loads items through loader, at background
        priority; nothing starts while the cache is disabled. */
    void startPreloader (std::vector<PreloadItem> items, Loader loader)
    {
        stopPreloader();
        const std::lock_guard<std::mutex> lock (mutex);
        if (! enabled)
            return;
        auto link = std::make_shared<OwnerLink>();
        link->cache = this;
        ownerLink = link;
        preloader = std::make_unique<Preloader> (std::move (link), std::move (items), std::move (loader));
        preloader->startThread (juce::Thread::Priority::background);
    }

    bool isPreloaderRunning() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return preloader != nullptr && preloader->isThreadRunning();
    }

    /** The rate the current preloader loads for (that of its first item); 0 without one. */
    double preloaderRate() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return preloader != nullptr ? preloader->rate() : 0.0;
    }

    /** The wait of stopPreloader; tests shorten it. */
    void setPreloaderStopTimeout (int milliseconds)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        preloaderStopTimeoutMs = milliseconds;
    }

    //==============================================================================
    /** The periodic trim: evicts down to the current budget and releases the evicted
        entries on a thread of their own. */
    void trimToCurrentBudget()
    {
        std::vector<Entry> evicted;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (totalBytes != 0)
                trimToBudget (accounting.budgetBytes (budgetSetting), evicted);
        }
        publishAccounting();
        detail::releaseOffThread (std::move (evicted));
    }

    /** Removes every entry with a slim configuration unless its key is one of keepUuids at
        sampleRate (the calibrations whose engine is resident for the current shape). */
    void eraseSlimEntriesExcept (double sampleRate, const std::vector<juce::String>& keepUuids)
    {
        std::vector<juce::String> keep;
        for (const auto& uuid : keepUuids)
            if (auto key = makeKey (uuid, sampleRate); key.isNotEmpty())
                keep.push_back (std::move (key));

        std::vector<Entry> removed;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            for (auto it = entries.begin(); it != entries.end();)
            {
                const bool slim = it->value != nullptr && it->value->config != nullptr && it->value->config->slim;
                if (slim && std::find (keep.begin(), keep.end(), it->key) == keep.end())
                {
                    totalBytes -= it->bytes;
                    removed.push_back (std::move (*it));
                    it = entries.erase (it);
                }
                else
                {
                    ++it;
                }
            }
        }
        publishAccounting();
    }

    /** The resident over-budget test of this instance (the resident set's admission). */
    bool residentOverBudget (std::int64_t proposedResidentBytes) const
    {
        return accounting.residentOverBudget (ledgerId, proposedResidentBytes, [this] { return getBudgetSetting(); });
    }

    //==============================================================================
    /** Turning caching on lifts this cache's own freeze; turning it off empties the cache
        and stops the preloader. An unchanged value does nothing. */
    void setEnabled (bool shouldBeEnabled)
    {
        std::vector<Entry> taken;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (enabled == shouldBeEnabled)
                return;
            enabled = shouldBeEnabled;
            if (enabled)
            {
                shutDown = false;
                frozenBytes.store (0);
                return;
            }
            takeAll (taken);
        }
        publishAccounting();
        stopPreloader();
    }

    bool isEnabled() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return enabled;
    }

    /** The byte budget; negative for the automatic one. */
    void setBudgetSetting (std::int64_t setting)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        budgetSetting = setting;
    }

    std::int64_t getBudgetSetting() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return budgetSetting;
    }

    std::int64_t getTotalBytes() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return totalBytes;
    }

    /** The keys from the least to the most recently used. */
    std::vector<juce::String> keysInUseOrder() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        std::vector<juce::String> keys;
        for (const auto& entry : entries)
            keys.push_back (entry.key);
        return keys;
    }

    std::int32_t getLedgerId() const noexcept { return ledgerId; }
    CacheAccounting& getAccounting() const noexcept { return accounting; }

private:
    using Entries = std::deque<Entry>;

    typename Entries::iterator findKey (const juce::String& key)
    {
        return std::find_if (entries.begin(), entries.end(), [&key] (const Entry& e) { return e.key == key; });
    }

    typename Entries::const_iterator findKey (const juce::String& key) const
    {
        return std::find_if (entries.begin(), entries.end(), [&key] (const Entry& e) { return e.key == key; });
    }

    /** The caller holds the mutex. */
    void takeAll (std::vector<Entry>& into)
    {
        for (auto& entry : entries)
            into.push_back (std::move (entry));
        entries.clear();
        totalBytes = 0;
    }

    /** The caller holds the mutex. */
    void trimToBudget (std::int64_t budget, std::vector<Entry>& into)
    {
        while (budget < totalBytes && ! entries.empty())
        {
            totalBytes -= entries.front().bytes;
            into.push_back (std::move (entries.front()));
            entries.pop_front();
        }
    }

    CacheAccounting& accounting;
    const std::int32_t ledgerId;                  // this instance's row in the accounting; 0 = none

    mutable std::mutex mutex;                     // guards everything below except frozenBytes
    Entries entries;                              // front = least recently used; keys unique
    std::int64_t totalBytes = 0;                  // sum of the entries' bytes
    std::int64_t budgetSetting = kAutomaticBudget;
    bool enabled = false;
    bool shutDown = false;                        // set by markShutdown: no growth beyond frozenBytes
    std::atomic<std::int64_t> frozenBytes { 0 };
    std::unique_ptr<Preloader> preloader;         // the current preloader, or null
    std::shared_ptr<OwnerLink> ownerLink;         // the current preloader's link, or null
    int preloaderStopTimeoutMs = kPreloaderStopTimeoutMs;
};
} // namespace RezovErizo::Residency
