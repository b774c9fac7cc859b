/*
 * Runs an executable as a child process fed through a pipe on its standard input, either directly
 * or below a forked middle process that can be killed to orphan it. The constructor keeps the
 * pipe's write end in input and records the pids. waitForExit polls for the end and keeps the
 * status, because a process can be reaped only once. The destructor closes the input, kills what
 * still runs, removes the middle process and then reaps the child.
 */
#include "support/fake_tilmet.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace RezovErizo::Testing
{
namespace
{
bool writeAll (int fd, const uint8_t* bytes, size_t size)
{
    // A signal can cut a write short: with 10 bytes and n = 4, the next round sends the 6 bytes
    // from bytes + 4. With SIGPIPE ignored, a pipe without readers ends the loop with false.
    while (size > 0)
    {
        const ssize_t n = ::write (fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t> (n);
    }
    return true;
}
} // namespace

LinkChild::LinkChild (const std::string& executable, bool underMiddleProcess)
{
    int pipeFds[2];
    if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
        return;
    input = pipeFds[1];
    char* const argv[] = { const_cast<char*> (executable.c_str()), nullptr };

    if (! underMiddleProcess)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // The copy on standard input has no close-on-exec flag, so it survives the exec while both
        // original pipe ends close. The child therefore holds no write end that would keep end of
        // file from it.
        posix_spawn_file_actions_adddup2 (&actions, pipeFds[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn (&pid, executable.c_str(), &actions, nullptr, argv, environ) == 0)
            childPid = pid;
        posix_spawn_file_actions_destroy (&actions);
        ::close (pipeFds[0]);
        return;
    }

    // The child's orphaning must bring it back to this process, not to init.
    ::prctl (PR_SET_CHILD_SUBREAPER, 1);
    int pidPipe[2];
    if (::pipe2 (pidPipe, O_CLOEXEC) != 0)
        return;
    const int nullFd = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);
    // Between fork and exec only async-signal-safe calls: this process has threads.
    const pid_t middle = ::fork();
    if (middle == 0)
    {
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::dup2 (pipeFds[0], STDIN_FILENO);
            ::dup2 (nullFd, STDOUT_FILENO);
            ::dup2 (nullFd, STDERR_FILENO);
            ::execve (executable.c_str(), argv, environ);
            ::_exit (127);
        }
        // A failed inner fork sends -1 the same way, which waitForExit treats as no child.
        if (::write (pidPipe[1], &child, sizeof (child)) < 0)
            ::_exit (126);
        // The middle process has to stay alive, since its end is what orphans the child.
        for (;;)
            ::pause();
    }
    ::close (pipeFds[0]);
    ::close (pidPipe[1]);
    ::close (nullFd);
    if (middle < 0)
    {
        ::close (pidPipe[0]);
        return;
    }
    middlePid = middle;
    // This process closed its own write end above, so a middle process that ends without writing
    // yields end of file here instead of a read that blocks forever.
    pid_t child = -1;
    if (::read (pidPipe[0], &child, sizeof (child)) == static_cast<ssize_t> (sizeof (child)))
        childPid = child;
    ::close (pidPipe[0]);
}

LinkChild::~LinkChild()
{
    closeInput();
    const bool running = isRunning();
    if (running)
        ::kill (childPid, SIGKILL);
    killParent(); // a child under a middle process is ours to reap only once that is gone
    if (running)
        waitForExit (10000);
}

bool LinkChild::writeInput (const uint8_t* bytes, size_t size)
{
    return input >= 0 && writeAll (input, bytes, size);
}

void LinkChild::closeInput()
{
    if (input >= 0)
        ::close (input);
    // The -1 lets the destructor call this again after an explicit close, and makes later
    // writeInput calls return false.
    input = -1;
}

int LinkChild::waitForExit (int timeoutMs)
{
    if (childPid <= 0)
        return -1;
    const int64_t deadline = steadyNowMs() + timeoutMs;
    for (;;)
    {
        int status = 0;
        // WNOHANG gives 0 while the child runs. The deadline is tested after this check, so a
        // timeout of 0 still looks once.
        const pid_t done = reaped ? childPid : ::waitpid (childPid, &status, WNOHANG);
        if (done == childPid)
        {
            if (! reaped)
            {
                reaped = true;
                exitedAt = steadyNowMs();
                lastStatus = status;
            }
            // Death by a signal gives -1, the same value as a timeout.
            return WIFEXITED (lastStatus) ? WEXITSTATUS (lastStatus) : -1;
        }
        // ECHILD is no failure here: under a living middle process the child is not yet ours to
        // wait for, so polling goes on until the deadline.
        if (done < 0 && errno != EINTR && errno != ECHILD)
            return -1;
        if (steadyNowMs() >= deadline)
            return -1;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

void LinkChild::killParent()
{
    if (middlePid <= 0)
        return;
    ::kill (middlePid, SIGKILL);
    // Once the middle process is reaped, the kernel has already handed its child to this
    // subreaper, and waitForExit can collect it.
    int status = 0;
    while (::waitpid (middlePid, &status, 0) < 0 && errno == EINTR)
    {
    }
    middlePid = -1;
}
} // namespace RezovErizo::Testing
