/*
 * Waits for a process to end by polling two descriptors on one thread: the pidfd and an eventfd
 * that cancel uses to wake it. The heap-allocated Core holds everything the thread touches, so it
 * must outlive the thread, which cancel ensures by joining before it closes or frees anything.
 */
#include "platform/process_exit_watch.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
struct ProcessExitWatch::Core
{
    int pidFd = -1;
    int cancelFd = -1;
    std::function<void()> handler;
    std::thread thread;

    void run()
    {
        ::pthread_setname_np (::pthread_self(), "childexit");
        pollfd fds[2] = { { pidFd, POLLIN, 0 }, { cancelFd, POLLIN, 0 } };
        for (;;)
        {
            const int ready = ::poll (fds, 2, -1);
            if (ready < 0 && errno == EINTR)
                continue;
            // Cancellation is tested before the exit, so when both are ready at once the handler
            // does not run.
            if (ready < 0 || (fds[1].revents & POLLIN) != 0)
                return;
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                handler();
                return;
            }
        }
    }
};

std::unique_ptr<ProcessExitWatch> ProcessExitWatch::start (pid_t pid, std::function<void()> handler)
{
    auto core = std::make_unique<Core>();
    core->pidFd = static_cast<int> (::syscall (SYS_pidfd_open, pid, 0));
    if (core->pidFd < 0)
        return nullptr;
    ::fcntl (core->pidFd, F_SETFD, FD_CLOEXEC); // pidfd_open sets it already; kept explicit
    core->cancelFd = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->cancelFd < 0)
    {
        ::close (core->pidFd);
        return nullptr;
    }
    core->handler = std::move (handler);
    Core* raw = core.get();
    // Started last, because run reads the descriptors and the handler without a lock.
    core->thread = std::thread ([raw] { raw->run(); });
    return std::unique_ptr<ProcessExitWatch> (new ProcessExitWatch (std::move (core)));
}

ProcessExitWatch::ProcessExitWatch (std::unique_ptr<Core> c) : core (std::move (c)) {}

ProcessExitWatch::~ProcessExitWatch() { cancel(); }

// Repeated calls do nothing, as core is null after the first. It must not be called from the
// handler, since a thread cannot join itself.
void ProcessExitWatch::cancel()
{
    if (core == nullptr)
        return;
    const uint64_t one = 1;
    // The eventfd is never read, so it stays readable and a cancel that comes before the thread
    // reaches poll is still seen.
    [[maybe_unused]] const auto written = ::write (core->cancelFd, &one, sizeof (one));
    if (core->thread.joinable())
        core->thread.join();
    ::close (core->pidFd);
    ::close (core->cancelFd);
    core.reset();
}
} // namespace RezovErizo::Platform
