/*
 * Keeps listing records in a map keyed by path and hands one out only while the file's time and
 * size still match. A lookup leaves an outdated record in place; the next store for that path or a
 * prune replaces or drops it.
 */
#include "plugin/calibration/listing_meta_cache.h"

namespace RezovErizo
{
ListingMetaCache& ListingMetaCache::instance()
{
    // Allocated and not deleted, so no destructor runs at exit and a thread still listing then
    // finds the mutex and map intact.
    static auto* const cache = new ListingMetaCache();
    return *cache;
}

std::optional<ConfigurationDiscovery::ConfigInfo> ListingMetaCache::find (const std::string& path,
                                                                          std::int64_t modifiedMs,
                                                                          std::int64_t size) const
{
    const std::lock_guard lock (mutex);
    const auto it = entries.find (path);
    if (it == entries.end() || it->second.modifiedMs != modifiedMs || it->second.size != size)
        return std::nullopt;
    // The copy is made while the lock is held, so a later store or prune cannot change what the
    // caller got.
    return it->second.info;
}

void ListingMetaCache::store (const std::string& path,
                              std::int64_t modifiedMs,
                              std::int64_t size,
                              const ConfigurationDiscovery::ConfigInfo& info)
{
    const std::lock_guard lock (mutex);
    entries.insert_or_assign (path, Entry { modifiedMs, size, info });
}

void ListingMetaCache::prune (const juce::File& folder, const std::set<juce::String>& seenPaths)
{
    const auto folderPath = folder.getFullPathName();

    const std::lock_guard lock (mutex);
    std::erase_if (entries, [&] (const auto& item)
    {
        // Keys hold UTF-8 bytes, decoded here so that both tests compare juce paths.
        const juce::File file (juce::String::fromUTF8 (item.first.data(), static_cast<int> (item.first.size())));
        return file.getParentDirectory().getFullPathName() == folderPath && seenPaths.count (file.getFullPathName()) == 0;
    });
}

bool ListingMetaCache::contains (const std::string& path) const
{
    const std::lock_guard lock (mutex);
    return entries.count (path) > 0;
}
} // namespace RezovErizo
