#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace RezovErizo::Testing
{
/** Polls the condition every few milliseconds; false when it still does not hold
    after timeoutMs. Header-only, so that the peer programs, which link no test
    library, use it too. */
inline bool waitUntil (const std::function<bool()>& done, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}
} // namespace RezovErizo::Testing
