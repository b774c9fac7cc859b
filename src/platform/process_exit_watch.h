#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

namespace RezovErizo::Platform
{
/** Watches one child process for its exit without reaping it: a pidfd (pidfd_open) that a
    thread named "childexit" polls, the stand-in for a process-exit dispatch source. When
    the process ends, the handler runs once on that thread; it should only wake someone.

    Threads: create and cancel on the owner's thread; the handler on the watch's thread.
    cancel (also the destructor) returns only once no handler runs any more. */
class ProcessExitWatch
{
public:
    /** A started watch, or null when the process cannot be watched (no pidfd). */
    static std::unique_ptr<ProcessExitWatch> start (pid_t pid, std::function<void()> handler);

    ~ProcessExitWatch();
    ProcessExitWatch (const ProcessExitWatch&) = delete;
    ProcessExitWatch& operator= (const ProcessExitWatch&) = delete;

    void cancel();

    struct Core;

private:
    explicit ProcessExitWatch (std::unique_ptr<Core>);
    std::unique_ptr<Core> core;
};
} // namespace RezovErizo::Platform
