/*
 * Chooses which calibrations to bring into the cache and supplies the function that parses each of
 * them. The gathering step first caches or queues the live calibration, then queues the slots'
 * files; both passes share one list of seen uuids, so a file is queued once and the live one must
 * go first. The loader then works item by item: it registers with its processor, parses, checks
 * the fit and hands back the value with its size. It reaches the processor only through the owner
 * function, which may pass null, so each step checks again.
 */
#include "plugin/residency/snapshot_preload.h"

#include "plugin/calibration/calibration_identity_match.h"
#include "plugin/calibration/calibration_lease.h"
#include "plugin/residency/cache_size_estimates.h"

#include <algorithm>
#include <vector>

namespace RezovErizo::Residency
{
namespace
{
    using PreloadItem = SnapshotCalibrationCache::PreloadItem;

    juce::String normalisedUuid (const juce::String& uuid)
    {
        return uuid.trim().toLowerCase();
    }

    /** The file a stored path names when it is an existing regular file; else none. */
    std::optional<juce::File> existingFile (const juce::String& path)
    {
        // juce::File expects an absolute path, so a relative or empty text is turned away before a
        // File is built from it.
        if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
            return std::nullopt;
        juce::File file (path);
        if (! file.existsAsFile())
            return std::nullopt;
        return file;
    }

    bool contains (const std::vector<juce::String>& list, const juce::String& value)
    {
        return std::find (list.begin(), list.end(), value) != list.end();
    }

    /** Caches the live calibration, or makes it an item when the cache would hold the wrong
        thing (a slim configuration, or one whose file now carries another uuid). False when
        configApplyLock was busy. */
    bool takeCurrentCalibration (SnapshotCalibrationCache& cache,
                                 ISnapshotPreloadHost& host,
                                 double rate,
                                 std::vector<juce::String>& seen,
                                 std::vector<PreloadItem>& items)
    {
        auto& manager = host.configurationManager();
        const auto state = manager.getStateSnapshot();
        const auto file = existingFile (state.configPath);
        // Having nothing to take still returns true. False is kept for the busy lock, because the
        // caller answers it by deferring the whole preload.
        if (! file.has_value())
            return true;

        juce::File resolved;
        const auto fileUuid = uuidOfFileIfItMatches (*file, state.uuid, &resolved);
        if (fileUuid.isEmpty())
            return true;
        // Both uuids are marked, so collectSlotItems skips a slot recorded under either one before
        // it opens the slot's file.
        seen.push_back (fileUuid);
        const auto identityUuid = normalisedUuid (state.uuid);
        if (identityUuid.isNotEmpty() && identityUuid != fileUuid)
            seen.push_back (identityUuid);

        return host.runWithConfigApplyLockIfFree ([&] {
            const auto config = manager.getCurrentConfiguration();
            // Leaving the lambda here does not make the function return false: the lock was had,
            // so the slots are still collected.
            if (config == nullptr)
                return;
            // Queuing makes the loader parse the file anew and store the result under the uuid the
            // file carries, rather than caching this object.
            if (config->slim || fileUuid != identityUuid)
            {
                items.push_back ({ fileUuid, resolved.getFullPathName(), rate, {} });
                return;
            }
            if (cache.contains (fileUuid, rate))
                return;
            const auto bytes = estimateCachedBytes (config.get(), nullptr);
            if (bytes > 0)
                cache.put (fileUuid, std::make_shared<const CachedCalibration> (CachedCalibration { config, nullptr }), bytes, rate);
        });
    }

    /** Items for the slots' calibrations that are not seen yet; true when a slot's recorded
        uuid turned out to be superseded by its file's uuid. */
    bool collectSlotItems (ISnapshotPreloadHost& host, double rate, std::vector<juce::String>& seen, std::vector<PreloadItem>& items)
    {
        bool redirected = false;
        const auto slots = host.snapshotSlots();
        for (const auto& slot : slots.slots)
        {
            const auto recorded = normalisedUuid (slot.calFileUuid);
            // The recorded uuid is tested before the file is touched, which spares reading files
            // whose calibration is already dealt with.
            if (slot.empty || recorded.isEmpty() || contains (seen, recorded))
                continue;
            const auto file = existingFile (slot.calPath);
            if (! file.has_value())
                continue;

            juce::File resolved;
            const auto fileUuid = uuidOfFileIfItMatches (*file, slot.calFileUuid, &resolved);
            if (fileUuid.isEmpty())
                continue;
            // The redirect comes before the seen and unfit tests, so it is recorded even when
            // nothing is queued. With two slots recorded as "a1" whose files carry "b2", both
            // record a1 to b2, but only the first queues b2, since "a1" itself is not added to the
            // list.
            if (recorded != fileUuid)
            {
                host.recordSlotRedirect (slot.calFileUuid, fileUuid);
                redirected = true;
            }
            if (contains (seen, fileUuid) || host.isUnfitCalibration (fileUuid))
                continue;
            items.push_back ({ fileUuid, resolved.getFullPathName(), rate, {} });
            seen.push_back (fileUuid);
        }
        return redirected;
    }
} // namespace

void startSnapshotPreload (SnapshotCalibrationCache& cache, ISnapshotPreloadHost& host)
{
    const double rate = host.hostSampleRate();
    // Written as a negated comparison so that a NaN rate is refused along with zero and negative
    // ones. This return leaves the deferred flag as it was, so a pending retry stays pending.
    if (! host.keepInMemory() || ! (rate > 0.0) || cache.isFrozen() || cache.isPreloaderRunning())
        return;

    host.setPreloadDeferred (false);
    host.setPreloadRate (rate);
    std::vector<juce::String> seen;
    std::vector<PreloadItem> items;

    if (! takeCurrentCalibration (cache, host, rate, seen, items))
    {
        // An apply holds the lock; the health poll tries again.
        host.setPreloadDeferred (true);
        return;
    }

    // One refresh after the loop covers all the redirects found, and it comes before the preloader
    // starts.
    if (collectSlotItems (host, rate, seen, items))
        host.refreshSnapshotCalibrationIndex();

    if (! items.empty())
        cache.startPreloader (std::move (items), host.makePreloadLoader());
}

SnapshotCalibrationCache::Loader makeSnapshotPreloadLoader (IPreloadLoaderHost::Access owner, std::uint64_t loadGeneration)
{
    // std::atomic cannot be copied; holding it through a shared pointer keeps the lambda copyable
    // and lets its copies compare against the same generation.
    auto captured = std::make_shared<std::atomic<std::uint64_t>> (loadGeneration);

    return [owner = std::move (owner), captured] (const PreloadItem& item,
                                                  SnapshotCalibrationCache::ValuePtr& value,
                                                  std::int64_t& bytes) -> bool {
        const auto cancel = std::make_shared<std::atomic<bool>> (false);
        bool registered = false;
        bool share = false;
        std::function<void()> countDown;
        // The shutdown check, the worker count and the token are handled in one owner call. If the
        // processor is gone or closing, nothing has been registered and the early return below has
        // nothing to give back.
        owner ([&] (IPreloadLoaderHost* host) {
            if (host == nullptr || host->isShuttingDown())
                return;
            countDown = host->beginCountedWorker();
            host->addInFlightToken (cancel.get(), cancel);
            share = host->shareMemory();
            registered = true;
        });
        if (! registered)
            return false;

        // However the item ends, its token and its worker count are given back.
        struct EndOfItem
        {
            // The references point to the lambda's capture and to locals declared earlier, which
            // outlive this object. The lease is declared later, so it is destroyed before the
            // token and the count are given back.
            const IPreloadLoaderHost::Access& owner;
            std::atomic<bool>* token;
            const std::function<void()>& countDown;

            ~EndOfItem()
            {
                owner ([this] (IPreloadLoaderHost* host) {
                    if (host != nullptr)
                        host->removeInFlightToken (token);
                });
                // Runs outside the owner call and even when the host is null, so the count also
                // drops after the processor has gone.
                if (countDown)
                    countDown();
            }
        } endOfItem { owner, cancel.get(), countDown };

        const auto stopItem = [&item] {
            if (item.stopFlag != nullptr)
                item.stopFlag->store (true);
        };

        const auto shouldGiveUp = [&] {
            // Starts as true, so a null or closing host means giving up without further tests.
            bool giveUp = true;
            owner ([&] (IPreloadLoaderHost* host) {
                if (host == nullptr || host->isShuttingDown())
                    return;
                const auto current = host->loadGeneration();
                // The exchange also stores the new generation. With 7 captured and 8 current it
                // returns 7, which differs, so the item gives up; a further check would compare 8
                // with 8. The stop flag set below is what makes the decision last.
                const auto before = captured->exchange (current);
                giveUp = (item.stopFlag != nullptr && item.stopFlag->load()) || cancel->load() || current != before;
            });
            if (giveUp)
                stopItem();
            return giveUp;
        };

        if (shouldGiveUp())
            return false;
        auto lease = loadCalibrationCached (juce::File (item.path), share);
        // Checked again because the processor may have closed, cancelled or moved on during the
        // parse.
        if (shouldGiveUp())
            return false;

        if (lease.configuration == nullptr)
        {
            // Only running out of memory stops the remaining items; another failed parse ends just
            // this one.
            if (lease.failed != nullptr && lease.failed->outOfMemory)
            {
                owner ([] (IPreloadLoaderHost* host) {
                    if (host != nullptr)
                        host->markCacheShutdown();
                });
                stopItem();
            }
            return false;
        }

        // Stays false if the processor has gone. A calibration that does not fit goes on the unfit
        // list, which collectSlotItems consults, so later preloads do not queue it from a slot.
        bool fits = false;
        owner ([&] (IPreloadLoaderHost* host) {
            if (host == nullptr)
                return;
            if (host->channelShortfall (*lease.configuration).isNotEmpty())
                host->addUnfitCalibration (item.uuid);
            else
                fits = true;
        });
        if (! fits)
            return false;

        // The size must be taken before the next statement moves the configuration out of the
        // lease.
        bytes = estimateCachedBytes (lease.configuration.get(), nullptr);
        value = std::make_shared<const CachedCalibration> (CachedCalibration { std::move (lease.configuration), nullptr });
        owner ([] (IPreloadLoaderHost* host) {
            if (host != nullptr)
                host->requestResidentFill();
        });
        // An estimate of zero counts as failure, matching the live calibration, which is not
        // cached without a positive size.
        return bytes > 0;
    };
}
} // namespace RezovErizo::Residency
