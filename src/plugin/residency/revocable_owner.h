#pragma once

#include <memory>
#include <mutex>

namespace RezovErizo
{
/** A pointer to an owner that work outliving a call (threads, engine sinks) may use
    only while the owner exists: the work runs under the mutex with the owner, or with
    null once revoke has run. The owner holds it in a shared pointer that the work
    copies, and revokes it first thing in its destructor.

    Threads: any. revoke waits for the work running under the mutex. */
template <typename Owner>
class RevocableOwner
{
public:
    explicit RevocableOwner (Owner* ownerToUse) noexcept : owner (ownerToUse) {}

    /** Runs work (taking Owner*, null once revoked) under the mutex. */
    template <typename Work>
    decltype (auto) access (Work&& work)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return work (owner);
    }

    void revoke() noexcept
    {
        const std::lock_guard<std::mutex> lock (mutex);
        owner = nullptr;
    }

    bool isRevoked() const noexcept
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return owner == nullptr;
    }

    mutable std::mutex mutex;

private:
    Owner* owner;
};
} // namespace RezovErizo
