#pragma once

#include "plugin/calibration/calibration_cache_key.h"
#include "plugin/calibration/npz_config_loader.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace RezovErizo
{
class ConfigurationManager;

/** Index from the exact bytes of a calibration file to the configuration parsed
    from them, so that loads of the same bytes share one configuration.

    It holds only weak references: a configuration lives as long as some engine,
    manager or load holds it, and dead entries are dropped lazily (by lookup for
    the entry it finds, by a sweep at the start of every store). Any thread may
    call any member; one mutex serialises them. */
class CalibrationConfigCache
{
public:
    /** The one index of the process, shared by every plug-in instance in it. Made on
        first use and never destroyed, so that configurations released during static
        destruction still find it. */
    static CalibrationConfigCache& instance();

    /** The live configuration stored for the key (with the key's slim flag), or null. */
    std::shared_ptr<NPZConfigLoader> lookup (const CalibrationCacheKey& key);

    /** Stores a newly parsed configuration and returns the one callers are to use
        from then on: a live configuration already stored for the key (the first
        stored wins while it lives), or the one passed in. */
    std::shared_ptr<NPZConfigLoader> store (const CalibrationCacheKey& key, std::shared_ptr<NPZConfigLoader>&& config);

    /** The key of the live entry that holds exactly this configuration (found by its
        address, not by its bytes), or nothing. */
    std::optional<CalibrationCacheKey> findKeyOf (const NPZConfigLoader& config) const;

    /** Under the manager's stateMutex: when the manager's current configuration is
        expected, moves its previous configuration to the retired list, makes expected
        the previous one and fresh the current one, and returns true; otherwise
        changes nothing and returns false. Sends no change message: the caller is
        swapping a configuration for an equivalent one (a slim one for its full form). */
    static bool retire (ConfigurationManager& manager,
                        std::shared_ptr<NPZConfigLoader> fresh,
                        const std::shared_ptr<NPZConfigLoader>& expected);

    /** Number of entries, dead ones included until they are swept. */
    std::size_t entryCount() const;

private:
    struct Entry
    {
        juce::String uuid;
        std::array<std::uint8_t, 16> contentHash {};
        std::int64_t byteCount = 0;
        bool slim = false;
        bool valid = false;
        std::weak_ptr<NPZConfigLoader> config;
        /** The configuration's address, to find its entry without its key. */
        std::uintptr_t identity = 0;
    };

    mutable std::mutex mutex;
    std::map<juce::String, Entry> entries;
};
} // namespace RezovErizo
