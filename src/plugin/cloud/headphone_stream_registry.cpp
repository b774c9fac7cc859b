#include "plugin/cloud/headphone_stream_registry.h"

#include <algorithm>

namespace RezovErizo
{
HeadphoneStreamRegistry& HeadphoneStreamRegistry::instance()
{
    static HeadphoneStreamRegistry registry;
    return registry;
}

void HeadphoneStreamRegistry::add (const void* owner, CancelToken* token)
{
    const std::lock_guard<std::mutex> lock (mutex);
    entries.emplace_back (owner, token);
}

void HeadphoneStreamRegistry::remove (CancelToken* token)
{
    const std::lock_guard<std::mutex> lock (mutex);
    entries.erase (std::remove_if (entries.begin(), entries.end(), [token] (const auto& e) { return e.second == token; }),
                   entries.end());
}

void HeadphoneStreamRegistry::cancelStreamsOf (const void* owner)
{
    // Cancelled under the mutex: a request removes its token before the token goes, so
    // none is cancelled after it went.
    const std::lock_guard<std::mutex> lock (mutex);
    for (const auto& [entryOwner, token] : entries)
        if (entryOwner == owner)
            token->cancel();
}
} // namespace RezovErizo
