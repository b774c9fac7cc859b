#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace RezovErizo::Wizard
{

// A process-wide table of values that depend only on their key, computed on first use and
// kept, unchanged, until the process ends (entries are appended, never replaced). Any
// thread may call: the mutex guards the entry list and is held while a missing value is
// computed, so that two jobs asking for one key compute it once. The values are shared
// immutable, so readers need no lock once they hold one.
template <typename Key, typename Value>
class KeyedOnceCache
{
public:
    std::shared_ptr<const Value> findOrCompute (const Key& key, const std::function<Value()>& compute)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (const auto& entry : entries)
            if (entry.first == key)
                return entry.second;
        auto value = std::make_shared<const Value> (compute());
        entries.emplace_back (key, value);
        return value;
    }

    std::size_t size() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return entries.size();
    }

private:
    mutable std::mutex mutex;
    std::vector<std::pair<Key, std::shared_ptr<const Value>>> entries;
};

} // namespace RezovErizo::Wizard
