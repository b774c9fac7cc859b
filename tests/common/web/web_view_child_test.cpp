// A web view's WebKit child ends with its program: a program that is killed never asks the
// child to quit, and the child must not outlive it. The test process takes the orphaned child
// as its own (a child subreaper), so that it can wait for it.

#include "common/web/web_view_child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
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
