#pragma once

#include "common/threads/detached_thread.h"
#include "platform/system_memory.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace RezovErizo::detail
{
/** Destroys a container of large objects (cache entries, engines) on a thread of its own,
    so that the caller does not pay for the release, and gives the freed memory back to the
    system; on the calling thread when no thread can be started. Nothing happens for an
    empty container. Never call it on the audio thread: it allocates and starts a thread. */
template <typename Container>
void releaseOffThread (Container&& container)
{
    static_assert (! std::is_lvalue_reference_v<Container>, "the container is handed over: pass it with std::move");
    if (container.empty())
        return;
    auto holder = std::make_shared<std::decay_t<Container>> (std::forward<Container> (container));
    const auto release = [holder] {
        holder->clear();
        RezovErizo::Platform::returnFreedHeapToSystem();
    };
    if (! RezovErizo::launchDetachedThread (release))
        release();
}
} // namespace RezovErizo::detail
