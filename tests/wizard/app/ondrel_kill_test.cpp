// Ondrel killed with SIGKILL at random moments of its start, from before its window to after
// its web view's WebKit child runs: within 2 s of each kill no process it started runs (the
// test is their reaper, so that a child the kill orphaned is seen however early it was forked).
// Runs on a display with a window manager (tools/with_xvfb.sh, with_window_manager.sh).

#include "support/orphans.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ios>
#include <iostream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
using namespace RezovErizo::Testing;
using Clock = std::chrono::steady_clock;

constexpr int killCount = 100;
constexpr int leftLimitMs = 2000;

int millisecondsSince (Clock::time_point then)
{
    return (int) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - then).count();
}

pid_t startOndrel (const std::string& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const char* argv[] = { ONDREL, nullptr };
    pid_t pid = -1;
    if (posix_spawn (&pid, ONDREL, &actions, nullptr, const_cast<char**> (argv), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy (&actions);
    return pid;
}

/** Ondrel's WebKit child runs: a child of it started as "--juce-gtkwebkitfork-child". */
bool webKitChildRuns (pid_t ondrel)
{
    const auto children = [&] {
        std::ifstream file ("/proc/" + std::to_string (ondrel) + "/task/" + std::to_string (ondrel) + "/children");
        std::vector<pid_t> pids;
        for (pid_t pid; file >> pid;)
            pids.push_back (pid);
        return pids;
    }();
    for (const auto child : children)
    {
        // A child that ends between the list and the read fails the read (ESRCH), which the
        // stream library throws from its buffer: that child is not running any more.
        try
        {
            std::ifstream cmdline ("/proc/" + std::to_string (child) + "/cmdline");
            const std::string text ((std::istreambuf_iterator<char> (cmdline)), std::istreambuf_iterator<char>());
            if (text.find ("--juce-gtkwebkitfork-child") != std::string::npos)
                return true;
        }
        catch (const std::ios_base::failure&)
        {
        }
    }
    return false;
}

TEST (OndrelKill, NoProcessOfAKilledOndrelOutlivesIt)
{
    ASSERT_TRUE (Orphans::adopt());
    char pattern[] = "/tmp/ondrel_kill_XXXXXX";
    ASSERT_NE (::mkdtemp (pattern), nullptr);
    const std::string folder = pattern, home = folder + "/home", runtime = folder + "/run", log = folder + "/ondrel.log";
    ::mkdir (home.c_str(), 0700);
    ::mkdir (runtime.c_str(), 0700);
    ::setenv ("HOME", home.c_str(), 1);
    ::setenv ("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv ("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv ("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv ("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv ("XDG_DOCUMENTS_DIR");
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
    ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder + "/no-bus").c_str(), 1);
    ::setenv ("REZOVERIZO_SERVICE_URL", "http://127.0.0.1:9", 1);
    ::setenv ("REZOVERIZO_WIZARD_LOG_TO_STDERR", "1", 1);

    // How long the start takes here, up to the web view's child.
    auto began = Clock::now();
    pid_t ondrel = startOndrel (log);
    ASSERT_GT (ondrel, 0);
    ASSERT_TRUE (waitUntil ([&] { return webKitChildRuns (ondrel); }, 120000)) << "no WebKit child";
    const int startMs = millisecondsSince (began);
    ::kill (ondrel, SIGKILL);
    ::waitpid (ondrel, nullptr, 0);
    std::string left;
    ASSERT_TRUE (waitUntil ([&] { return Orphans::noneRunning ({}, &(left = {})); }, leftLimitMs)) << "left running: " << left;

    const auto seed = std::random_device()();
    std::cout << "[ kills    ] Ondrel: the WebKit child runs " << startMs << " ms after the start; seed " << seed << std::endl;
    std::mt19937 random (seed);
    int held = 0, withChild = 0;
    for (int run = 0; run < killCount; ++run)
    {
        ondrel = startOndrel (log);
        const auto spawned = Clock::now();
        const auto at = std::chrono::milliseconds (std::uniform_int_distribution<int> (0, startMs + startMs / 2) (random));
        // While it starts: the kill falls before, during and after the child's own start.
        while (Clock::now() - spawned < at)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        const bool childRan = webKitChildRuns (ondrel);
        withChild += childRan ? 1 : 0;
        const auto killed = Clock::now();
        ::kill (ondrel, SIGKILL);
        ::waitpid (ondrel, nullptr, 0);
        const bool none = waitUntil ([&] { return Orphans::noneRunning ({}, &(left = {})); }, leftLimitMs);
        std::cout << "[ kills    ] kill " << run + 1 << " (" << millisecondsSince (spawned) - millisecondsSince (killed)
                  << " ms after the start" << (childRan ? ", WebKit child running" : "") << "): "
                  << (none ? "nothing left after " + std::to_string (millisecondsSince (killed)) + " ms" : "left running: " + left)
                  << std::endl;
        if (none)
            ++held;
        else
        {
            ADD_FAILURE() << "kill " << run + 1 << ": left running 2 s after the kill: " << left;
            Orphans::endAll ({});
        }
    }
    std::cout << "[ kills    ] Ondrel: " << held << " of " << killCount << " kills held (" << withChild
              << " with the WebKit child running)" << std::endl;
    EXPECT_EQ (held, killCount);
    std::system (("rm -rf " + folder).c_str());
}
} // namespace
