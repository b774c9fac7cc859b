#include "plugin/calibration/calibration_config_cache.h"

#include "plugin/calibration/configuration_manager.h"

namespace RezovErizo
{
CalibrationConfigCache& CalibrationConfigCache::instance()
{
    static auto* const cache = new CalibrationConfigCache();
    return *cache;
}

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

std::optional<CalibrationCacheKey> CalibrationConfigCache::findKeyOf (const NPZConfigLoader& config) const
{
    const auto identity = reinterpret_cast<std::uintptr_t> (&config);

    const std::lock_guard lock (mutex);
    for (const auto& [text, entry] : entries)
    {
        if (entry.identity != identity || entry.config.lock().get() != &config)
            continue;

        CalibrationCacheKey key;
        key.uuid = entry.uuid;
        key.contentHash = entry.contentHash;
        key.byteCount = entry.byteCount;
        key.slim = entry.slim;
        key.valid = entry.valid;
        return key;
    }
    return std::nullopt;
}

bool CalibrationConfigCache::retire (ConfigurationManager& manager,
                                     std::shared_ptr<NPZConfigLoader> fresh,
                                     const std::shared_ptr<NPZConfigLoader>& expected)
{
    const std::lock_guard lock (manager.stateMutex);
    if (manager.currentConfiguration != expected)
        return false;

    if (manager.previousConfiguration != nullptr)
        manager.retiredConfigurations.push_back (std::move (manager.previousConfiguration));
    manager.previousConfiguration = expected;
    manager.currentConfiguration = std::move (fresh);
    return true;
}

std::size_t CalibrationConfigCache::entryCount() const
{
    const std::lock_guard lock (mutex);
    return entries.size();
}
} // namespace RezovErizo
