// A web view's WebKit child ends with its program: a program that is killed never asks the
// child to quit, and the child must not outlive it, also when the program ends right after the
// fork, before the child's own start-up calls; and it ends when its command channel loses its
// last writer. The test process takes the orphaned child as its own (a child subreaper), so
// that it can wait for it.

#include "common/web/web_view_child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
bool readAll (int fd, void* into, std::size_t size)
{
    auto* bytes = static_cast<char*> (into);
    while (size > 0)
    {
        const auto got = read (fd, bytes, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t> (got);
    }
    return true;
}

/** Waits for the child's end; false (the child killed) when it outlives the bound, which only
    keeps a child that outlives its parent from holding the test for good. */
bool ends (pid_t child, int& status)
{
    pid_t ended = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while ((ended = waitpid (child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    if (ended == child)
        return true;
    kill (child, SIGKILL);
    waitpid (child, &status, 0);
    return false;
}

// The parent forks the child, waits until the child has made its start-up calls, tells the
// test the child's pid and ends as a killed program would: without a word to the child.
[[noreturn]] void runParent (int pidOut)
{
    int ready[2];
    if (pipe (ready) != 0)
        _exit (3);
    const pid_t child = fork();
    if (child < 0)
        _exit (3);
    if (child == 0)
    {
        dup2 (ready[1], STDOUT_FILENO);
        close (ready[0]);
        close (ready[1]);
        execl (WEB_VIEW_CHILD_STUB, WEB_VIEW_CHILD_STUB, static_cast<char*> (nullptr));
        _exit (4);
    }
    close (ready[1]);
    char byte = 0;
    if (! readAll (ready[0], &byte, 1) || byte != 'r')
        _exit (5);
    if (write (pidOut, &child, sizeof (child)) != static_cast<ssize_t> (sizeof (child)))
        _exit (6);
    _exit (0);
}
} // namespace

TEST (WebViewChild, EndsWithExitStatusZeroWhenItsProgramEndsWithoutAskingIt)
{
    ASSERT_EQ (prctl (PR_SET_CHILD_SUBREAPER, 1), 0);
    int pids[2];
    ASSERT_EQ (pipe (pids), 0);

    const pid_t parent = fork();
    ASSERT_GE (parent, 0);
    if (parent == 0)
    {
        close (pids[0]);
        runParent (pids[1]);
    }
    close (pids[1]);

    pid_t child = 0;
    const bool told = readAll (pids[0], &child, sizeof (child));
    close (pids[0]);
    int parentStatus = 0;
    ASSERT_EQ (waitpid (parent, &parentStatus, 0), parent);
    ASSERT_TRUE (told && WIFEXITED (parentStatus) && WEXITSTATUS (parentStatus) == 0)
        << "the stand-in program did not start its child (status " << parentStatus << ")";

    // The kernel signals the child as its parent ends; the bound only keeps a child that
    // outlives its parent from holding the test for good.
    int status = 0;
    pid_t ended = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while ((ended = waitpid (child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    if (ended == 0)
    {
        kill (child, SIGKILL);
        waitpid (child, &status, 0);
        FAIL() << "the child outlived its program by 60 s";
    }
    ASSERT_EQ (ended, child);
    EXPECT_TRUE (WIFEXITED (status)) << "the child ended by a signal, not an exit (status " << status << ")";
    EXPECT_EQ (WEXITSTATUS (status), 0);
}

// The program forks its web view's child and ends at once, as a program killed right then
// would: the child has not made its own calls yet, and its parent is the reaper by the time it
// does. Many times, so that the end falls at every step of the child's start.
TEST (WebViewChild, EndsWhenItsProgramEndsRightAfterTheFork)
{
    ASSERT_EQ (prctl (PR_SET_CHILD_SUBREAPER, 1), 0);
    int outlived = 0;
    constexpr int programs = 40;
    for (int i = 0; i < programs; ++i)
    {
        int pids[2];
        ASSERT_EQ (pipe (pids), 0);
        const pid_t program = fork();
        ASSERT_GE (program, 0);
        if (program == 0)
        {
            close (pids[0]);
            velko::WebViewChild::ForkScope scope;
            const pid_t child = fork();
            if (child == 0)
            {
                execl (WEB_VIEW_CHILD_STUB, WEB_VIEW_CHILD_STUB, static_cast<char*> (nullptr));
                _exit (4);
            }
            if (write (pids[1], &child, sizeof (child)) != static_cast<ssize_t> (sizeof (child)))
                _exit (6);
            _exit (0);
        }
        close (pids[1]);
        pid_t child = 0;
        const bool told = readAll (pids[0], &child, sizeof (child));
        close (pids[0]);
        int status = 0;
        ASSERT_EQ (waitpid (program, &status, 0), program);
        ASSERT_TRUE (told && child > 0) << "the stand-in program did not start its child";
        // Ended by the signal (before its handler was in) or by its own exit: either way gone.
        if (! ends (child, status))
            ++outlived;
    }
    EXPECT_EQ (outlived, 0) << outlived << " of " << programs << " children outlived their program by 60 s";
}

// The command channel's writer closes while the program lives (here the test is the program):
// the child does not read the end of its channel for good.
TEST (WebViewChild, EndsWhenItsCommandChannelHasNoWriterLeft)
{
    int channel[2], ready[2];
    ASSERT_EQ (pipe (channel), 0);
    ASSERT_EQ (pipe (ready), 0);
    const pid_t child = fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        dup2 (ready[1], STDOUT_FILENO);
        close (ready[0]);
        close (ready[1]);
        close (channel[1]);
        const auto descriptor = std::to_string (channel[0]);
        execl (WEB_VIEW_CHILD_STUB, WEB_VIEW_CHILD_STUB, "--juce-gtkwebkitfork-child", descriptor.c_str(), "1",
               static_cast<char*> (nullptr));
        _exit (4);
    }
    close (channel[0]);
    close (ready[1]);
    char byte = 0;
    ASSERT_TRUE (readAll (ready[0], &byte, 1) && byte == 'r') << "the child did not start";
    close (ready[0]);
    close (channel[1]);
    int status = 0;
    ASSERT_TRUE (ends (child, status)) << "the child outlived its closed channel by 60 s";
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status;
}

