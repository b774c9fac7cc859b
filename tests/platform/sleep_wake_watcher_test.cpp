// Sleep and wake from a stand-in logind on a private bus (dbus-daemon), and no bus.

#include "platform/sleep_wake_watcher.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves the declaration of this variable to the program. It is passed on so that the
// spawned process gets the current environment.
extern char** environ;

namespace RezovErizo::Platform
{
namespace
{
using Testing::waitUntil;

/** A private bus of its own: dbus-daemon with the session bus's rules on a socket in a
    temporary folder; stopped with the object. */
class PrivateBus
{
public:
    // The daemon prints its address and then its pid, in that order, and the two reads depend on
    // it. Because it forks into the background, pclose returns while the bus keeps running. If it
    // can't be started, address stays empty and pid 0, and the test's check of the address stops
    // it there.
    PrivateBus()
    {
        const auto command = "dbus-daemon --session --nopidfile --fork --print-address=1 --print-pid=1 --address=unix:path="
                             + folder.getFile().getChildFile ("bus").getFullPathName();
        // The temporary name is used as a folder, which has to exist before the daemon creates its
        // socket in it.
        folder.getFile().createDirectory();
        if (auto* output = ::popen (command.toRawUTF8(), "r"))
        {
            char line[512] = {};
            if (std::fgets (line, sizeof (line), output) != nullptr)
                address = juce::String (line).trim();
            if (std::fgets (line, sizeof (line), output) != nullptr)
                pid = juce::String (line).trim().getIntValue();
            ::pclose (output);
        }
    }
    ~PrivateBus()
    {
        // A pid of 0 must not reach kill, which would then signal the test's whole process group.
        if (pid > 0)
            ::kill (pid, SIGTERM);
        folder.getFile().deleteRecursively();
    }

    juce::TemporaryFile folder;
    juce::String address;
    int pid = 0;
};

/** The stand-in logind (tests/support/fake_logind.cpp), fed commands on its input. */
class FakeLogind
{
public:
    // Starts the helper with its input and output on two pipes. If a pipe can't be made, both
    // streams stay null; if the spawn fails, pid is 0. In either case nextLine gives an empty
    // string, so the test stops at its wait for "ready".
    explicit FakeLogind (const juce::String& busAddress)
    {
        int input[2], output[2];
        if (::pipe (input) != 0 || ::pipe (output) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, input[0], 0);
        posix_spawn_file_actions_adddup2 (&actions, output[1], 1);
        // The child must not keep the test's ends. With its own copy of the input's write end it
        // would never see the end of its input, and the destructor would wait for ever.
        posix_spawn_file_actions_addclose (&actions, input[1]);
        posix_spawn_file_actions_addclose (&actions, output[0]);
        const std::string address = busAddress.toStdString();
        char* arguments[] = { const_cast<char*> (REZOVERIZO_FAKE_LOGIND), const_cast<char*> (address.c_str()), nullptr };
        if (posix_spawn (&pid, REZOVERIZO_FAKE_LOGIND, &actions, nullptr, arguments, environ) != 0)
            pid = 0;
        // The child's ends are closed here too, so that reading its output comes to an end once it
        // has exited.
        posix_spawn_file_actions_destroy (&actions);
        ::close (input[0]);
        ::close (output[1]);
        commands = ::fdopen (input[1], "w");
        replies = ::fdopen (output[0], "r");
    }
    ~FakeLogind()
    {
        // Closing the input has to come before waitpid, because it is what makes the helper leave.
        if (commands != nullptr)
            std::fclose (commands); // ends it
        if (replies != nullptr)
            std::fclose (replies);
        if (pid > 0)
            ::waitpid (pid, nullptr, 0);
    }

    /** The next line it printed; empty at its end. */
    std::string nextLine()
    {
        char line[256] = {};
        return replies != nullptr && std::fgets (line, sizeof (line), replies) != nullptr ? juce::String (line).trim().toStdString()
                                                                                           : std::string();
    }

    // Reads one reply for each command, which keeps the two sides in step and leaves no old line
    // for a later nextLine. Call it only when the streams were opened.
    void send (const char* command)
    {
        std::fprintf (commands, "%s\n", command);
        std::fflush (commands);
        nextLine(); // "sent ..."
    }

    pid_t pid = 0;
    FILE* commands = nullptr;
    FILE* replies = nullptr;
};

// Remembers the system bus address at construction and puts it back after each test, so a private
// address does not leak into the tests that follow.
class SleepWakeWatcherTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (saved.isNotEmpty())
            ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", saved.toRawUTF8(), 1);
        else
            ::unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");
    }

    std::vector<bool> seen() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return events;
    }

    // The lock lets the watcher call this from a thread of its own. The function holds a pointer
    // to the fixture, so the watcher has to end first, which it does as a local of the test body.
    std::function<void (bool)> recorder()
    {
        return [this] (bool goingToSleep) {
            const std::lock_guard<std::mutex> lock (mutex);
            events.push_back (goingToSleep);
        };
    }

    juce::String saved = juce::SystemStats::getEnvironmentVariable ("DBUS_SYSTEM_BUS_ADDRESS", {});
    mutable std::mutex mutex;
    std::vector<bool> events;
};

TEST_F (SleepWakeWatcherTest, SleepThenWakeFromLogind)
{
    PrivateBus bus;
    ASSERT_TRUE (bus.address.startsWith ("unix:")) << bus.address;
    ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", bus.address.toRawUTF8(), 1);
    FakeLogind logind (bus.address);
    ASSERT_EQ (logind.nextLine(), "ready");

    // Created after the address is set and the helper has said it is ready, so that the watch goes
    // to the private bus.
    SleepWakeWatcher watcher (recorder());
    ASSERT_TRUE (watcher.isWatching());

    // The watch's match rule reaches the bus on its own time: sleep until one arrives.
    ASSERT_TRUE (waitUntil ([&] {
        // Sent again about every 200 ms until one is noticed, so several sleeps may be recorded
        // before the single wake.
        logind.send ("sleep");
        return waitUntil ([&] { return ! seen().empty(); }, 200);
    }, 30000));
    logind.send ("wake");
    ASSERT_TRUE (waitUntil ([&] { return ! seen().back(); }, 30000));
    const auto all = seen();
    // Every event but the last must be a sleep: three sleeps and a wake give true, true, true,
    // false. A false earlier on would be a wake that was never sent.
    for (size_t i = 0; i + 1 < all.size(); ++i)
        EXPECT_TRUE (all[i]) << i;
}

TEST_F (SleepWakeWatcherTest, NoBusNoWatch)
{
    ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
    SleepWakeWatcher watcher (recorder());
    EXPECT_FALSE (watcher.isWatching());
}
} // namespace
} // namespace RezovErizo::Platform
