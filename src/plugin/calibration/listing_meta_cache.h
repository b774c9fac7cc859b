#pragma once

#include "plugin/calibration/configuration_discovery.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace RezovErizo
{
/** The listing reader's process-wide cache: one record per calibration file, by
    full path (compared as exact bytes), valid while the file keeps the
    modification time and size it had when the record was made. Entries are
    replaced when a file is read again and removed only by prune. One mutex guards
    it, held for each call only, never while a file is read. Any thread. */
class ListingMetaCache
{
public:
    /** Made on first use; lives until the program ends. */
    static ListingMetaCache& instance();

    /** The stored record when the entry's time and size equal these. */
    std::optional<ConfigurationDiscovery::ConfigInfo> find (const std::string& path,
                                                            std::int64_t modifiedMs,
                                                            std::int64_t size) const;

    void store (const std::string& path, std::int64_t modifiedMs, std::int64_t size, const ConfigurationDiscovery::ConfigInfo& info);

    /** Removes the entries of files directly inside folder whose paths are not in
        seenPaths; entries of files elsewhere stay. */
    void prune (const juce::File& folder, const std::set<juce::String>& seenPaths);

    bool contains (const std::string& path) const;

private:
    struct Entry
    {
        std::int64_t modifiedMs = 0;
        std::int64_t size = 0;
        ConfigurationDiscovery::ConfigInfo info;
    };

    mutable std::mutex mutex;
    std::map<std::string, Entry> entries;
};
} // namespace RezovErizo
