#pragma once

#include <mutex>
#include <utility>

namespace RezovErizo
{
/** A value with a mutex of its own, reached only through copies and short edits under
    that mutex, so that no caller can forget the lock or hold it across other work:
    nothing else is locked while it is held. Any thread. */
template <typename Value>
class Guarded
{
public:
    Guarded() = default;
    explicit Guarded (Value initial) : value (std::move (initial)) {}

    Guarded (const Guarded&) = delete;
    Guarded& operator= (const Guarded&) = delete;

    Value get() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return value;
    }

    void set (Value newValue)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        value = std::move (newValue);
    }

    /** Runs edit (Value&) under the mutex and returns what it returns. edit must not
        take another lock or call out. */
    template <typename Edit>
    auto update (Edit&& edit)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return std::forward<Edit> (edit) (value);
    }

private:
    mutable std::mutex mutex;
    Value value {};
};
} // namespace RezovErizo
