#include "plugin/calibration/calibration_config_cache.h"

namespace RezovErizo
{
std::shared_ptr<NPZConfigLoader> CalibrationConfigCache::lookup (const CalibrationCacheKey& key)
{
    if (! key.valid)
        return nullptr;

    const std::lock_guard lock (mutex);
    const auto it = entries.find (key.toString());
    if (it == entries.end())
        return nullptr;

    if (auto live = it->second.config.lock())
        return live->slim == key.slim ? live : nullptr;

    entries.erase (it);
    return nullptr;
}

std::shared_ptr<NPZConfigLoader> CalibrationConfigCache::store (const CalibrationCacheKey& key,
                                                                 std::shared_ptr<NPZConfigLoader>&& config)
{
    if (config == nullptr || ! key.valid || key.slim != config->slim)
        return std::move (config);

    const std::lock_guard lock (mutex);
    std::erase_if (entries, [] (const auto& item) { return item.second.config.expired(); });

    auto& entry = entries[key.toString()];
    if (auto live = entry.config.lock())
        return live;

    entry.uuid = key.uuid;
    entry.contentHash = key.contentHash;
    entry.byteCount = key.byteCount;
    entry.slim = key.slim;
    entry.valid = key.valid;
    entry.config = config;
    entry.identity = reinterpret_cast<std::uintptr_t> (config.get());
    return std::move (config);
}

std::size_t CalibrationConfigCache::entryCount() const
{
    const std::lock_guard lock (mutex);
    return entries.size();
}
} // namespace RezovErizo
