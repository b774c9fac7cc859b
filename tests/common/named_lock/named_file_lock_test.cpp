/*
 * Checks NamedFileLock, which joins a lock file shared between processes with a named mutex inside
 * one process; its last argument asks for the file half alone. Contention comes from other objects
 * and threads here and from a helper program driven by text commands. Each test has its own
 * temporary home, and the locks folder lies inside it. The cases cover waiting, time-outs,
 * release, the death of a holder, lock files that must be refused, and the fallback when no lock
 * file can be opened.
 */
#include "common/named_lock/named_file_lock.h"
#include "support/helper_process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using RezovErizo::NamedFileLock;
using RezovErizo::ProcessNamedMutex;
using RezovErizo::Testing::HelperProcess;
using RezovErizo::Testing::TempHome;

namespace
{
constexpr const char* lockName = NamedFileLock::snapshotsLockName;

long long msSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
}

class NamedFileLockTest : public ::testing::Test
{
protected:
    // The helper prints "ready" once it can take commands, and waiting for that line keeps the
    // first request from racing its start.
    std::unique_ptr<HelperProcess> startHolder()
    {
        auto holder = std::make_unique<HelperProcess> (NAMED_LOCK_HOLDER);
        EXPECT_EQ (holder->readLine (10000), "ready");
        return holder;
    }

    // Builds the helper's command line. A wait of 50 with the file half only ends in "50 1" after
    // the name.
    static juce::String acquireCommand (const char* name, int timeoutMs, bool fileOnly)
    {
        return juce::String ("acquire ") + name + " " + juce::String (timeoutMs) + " " + (fileOnly ? "1" : "0");
    }

    TempHome home;
};
} // namespace

TEST_F (NamedFileLockTest, CreatesTheLocksFolderAndAnOwnerOnlyLockFileThatSurvivesRelease)
{
    ASSERT_FALSE (NamedFileLock::lockFolder().exists());

    {
        // The inner scope releases the lock before the file is examined, so the checks below see
        // what is left behind.
        NamedFileLock lock (lockName, 0, false);
        EXPECT_TRUE (lock.isHeld());
    }

    // The file has to outlive the lock. If release deleted it, a waiter could lock the removed
    // file while a newcomer locks a fresh one, and both would believe they hold it.
    const auto file = NamedFileLock::lockFileFor (lockName);
    EXPECT_EQ (file, home.home().getChildFile (".config/RezovErizo/locks/RezovErizo_snapshots_v1.lock"));
    ASSERT_TRUE (file.existsAsFile());
    struct stat info {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    NamedFileLock again (lockName, 0, true);
    EXPECT_TRUE (again.isHeld());
    EXPECT_TRUE (file.existsAsFile());
}

TEST_F (NamedFileLockTest, SecondThreadWaitsAndGetsTheLockAfterTheFirstReleases)
{
    std::atomic<bool> released { false };
    auto first = std::make_unique<NamedFileLock> (lockName, NamedFileLock::standardWaitMs, false);
    ASSERT_TRUE (first->isHeld());

    std::thread releaser ([&] {
        std::this_thread::sleep_for (std::chrono::milliseconds (150));
        // Set before the release, so whoever gets the lock afterwards must see true.
        released = true;
        first.reset();
    });

    NamedFileLock second (lockName, NamedFileLock::standardWaitMs, false);
    // Read before the join. After it the flag would be true in any case and would prove nothing
    // about the order.
    const bool releasedBefore = released.load();
    releaser.join();

    EXPECT_TRUE (second.isHeld());
    EXPECT_TRUE (releasedBefore);
}

TEST_F (NamedFileLockTest, TimeOutsLeaveTheLockNotHeld)
{
    // A wait of 0 or less makes a single attempt; a positive wait lasts at least that long.
    struct Case { int timeoutMs; bool fileOnly; };
    // Both forms get zero, negative and positive waits.
    const Case cases[] = { { 0, false }, { -5, false }, { 0, true }, { -1, true }, { 120, false }, { 120, true } };

    // The holder lives on the same thread as the attempts below, so they also show that the lock
    // cannot be taken twice by one thread.
    NamedFileLock holder (lockName, 0, false);
    ASSERT_TRUE (holder.isHeld());

    for (const auto& c : cases)
    {
        const auto start = std::chrono::steady_clock::now();
        NamedFileLock lock (lockName, c.timeoutMs, c.fileOnly);
        const auto elapsed = msSince (start);
        EXPECT_FALSE (lock.isHeld()) << c.timeoutMs;
        if (c.timeoutMs > 0)
            EXPECT_GE (elapsed, c.timeoutMs - 1);
        else
            EXPECT_LT (elapsed, 1000);
    }
}

TEST_F (NamedFileLockTest, ZeroTimeOutTakesAFreeLock)
{
    NamedFileLock lock (lockName, 0, false);
    EXPECT_TRUE (lock.isHeld());
    NamedFileLock other (NamedFileLock::enginePrefsLockName, -3, false);
    EXPECT_TRUE (other.isHeld()) << "holders of different names never interact";
}

TEST_F (NamedFileLockTest, ExcludesAnotherProcessAndIsFreeAgainAfterItReleases)
{
    auto holder = startHolder();

    // The child holds first both halves and then the file alone. Each must shut out both forms in
    // this process, since the file is what the two processes share.
    for (bool childFileOnly : { false, true })
    {
        ASSERT_EQ (holder->request (acquireCommand (lockName, 0, childFileOnly)), "held");

        NamedFileLock mine (lockName, 100, false);
        EXPECT_FALSE (mine.isHeld());
        NamedFileLock mineFileOnly (lockName, 0, true);
        EXPECT_FALSE (mineFileOnly.isHeld());

        ASSERT_EQ (holder->request ("release"), "released");
        // Ends with the loop body, so the lock is free again when the child asks in the next
        // round.
        NamedFileLock afterRelease (lockName, 0, false);
        EXPECT_TRUE (afterRelease.isHeld());
    }

    {
        NamedFileLock mine (lockName, 0, false);
        ASSERT_TRUE (mine.isHeld());
        EXPECT_EQ (holder->request (acquireCommand (lockName, 50, true)), "not-held");
    }
    EXPECT_EQ (holder->request (acquireCommand (lockName, 0, false)), "held");
}

TEST_F (NamedFileLockTest, HolderKilledWithSigkillReleasesTheLock)
{
    auto holder = startHolder();
    ASSERT_EQ (holder->request (acquireCommand (lockName, 0, false)), "held");
    {
        NamedFileLock blocked (lockName, 0, false);
        ASSERT_FALSE (blocked.isHeld());
    }

    holder->killHard();

    // No release code runs in a process ended by SIGKILL. The lock comes back because the kernel
    // closes the dead process's descriptors.
    NamedFileLock mine (lockName, NamedFileLock::standardWaitMs, false);
    EXPECT_TRUE (mine.isHeld());
}

TEST_F (NamedFileLockTest, FailedInProcessHalfLeavesNoLockFileDescriptorOpen)
{
    // Another thread of this process holds the in-process half only; the file
    // lock is then taken but must be given back when the second half fails.
    ProcessNamedMutex inProcess (lockName);
    ASSERT_TRUE (inProcess.enter (0));

    std::thread contender ([&] {
        NamedFileLock lock (lockName, 50, false);
        EXPECT_FALSE (lock.isHeld());

        // The failed lock object is still alive here. A child that gets the file half therefore
        // proves that the constructor itself gave it back, without waiting for the destructor.
        auto holder = startHolder();
        EXPECT_EQ (holder->request (acquireCommand (lockName, 0, true)), "held");
    });
    contender.join();
    inProcess.exit();

    NamedFileLock afterwards (lockName, 0, false);
    EXPECT_TRUE (afterwards.isHeld());
}

TEST_F (NamedFileLockTest, ForeignLockFilesAreNeverUsedAndNeverDisableLocking)
{
    NamedFileLock::lockFolder().createDirectory();
    const auto lockFile = NamedFileLock::lockFileFor (lockName);
    const auto target = home.home().getChildFile ("elsewhere.lock");
    ASSERT_TRUE (target.replaceWithText ("x"));
    // JUCE calls this on the target and passes the path of the link to create, so the link ends up
    // at the lock path.
    ASSERT_TRUE (target.createSymbolicLink (lockFile, true));

    for (bool fileOnly : { false, true })
    {
        NamedFileLock lock (lockName, 0, fileOnly);
        EXPECT_FALSE (lock.isHeld()) << "a symbolic link at the lock path is refused";
    }

    ASSERT_TRUE (lockFile.deleteFile());
    ASSERT_TRUE (lockFile.replaceWithText ("foreign"));
    // Changing the owner normally needs root. If the test itself runs as user 65534, the file
    // would not be foreign either, so both cases skip the rest; the link checks above have already
    // run.
    if (::chown (lockFile.getFullPathName().toRawUTF8(), 65534, 65534) != 0 || ::geteuid() == 65534)
        GTEST_SKIP() << "cannot give a file to another user here";

    for (bool fileOnly : { false, true })
    {
        NamedFileLock lock (lockName, 0, fileOnly);
        EXPECT_FALSE (lock.isHeld()) << "a lock file owned by another user is refused";
    }
}

TEST_F (NamedFileLockTest, UnopenableLockFileIsReportedOnceAndFallsBackAsDocumented)
{
    // The locks folder is a plain file: the lock file cannot be created at all.
    ASSERT_TRUE (NamedFileLock::lockFolder().getParentDirectory().createDirectory());
    ASSERT_TRUE (NamedFileLock::lockFolder().replaceWithText ("not a folder"));

    // A helper process is used so that its error output can be read as a whole and starts with
    // nothing reported yet.
    auto holder = startHolder();
    // A file that cannot be opened still yields "held", unlike the link and the foreign file
    // above, which are refused.
    EXPECT_EQ (holder->request (acquireCommand (lockName, 0, true)), "held");
    EXPECT_EQ (holder->request (acquireCommand (lockName, 0, false)), "held");
    EXPECT_EQ (holder->request (acquireCommand (NamedFileLock::authRefreshLockName, 0, true)), "held");
    ASSERT_EQ (holder->finish(), 0);

    const auto errors = holder->errorOutput();
    const auto expectedStart = "[RezovErizo] prefs lock file could not be opened (Not a directory) in "
                               + NamedFileLock::lockFolder().getFullPathName()
                               + " - proceeding WITHOUT cross-process exclusion.\n";
    // Three requests over two lock names produce this single line, so the report is made once for
    // the process and not once for each name.
    EXPECT_EQ (errors, expectedStart);
}
