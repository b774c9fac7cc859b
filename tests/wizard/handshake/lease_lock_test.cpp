// The lease: its file and name, its lock as another process sees it, and the give-up when another
// process holds it.

#include "support/helper_process.h"
#include "support/temp_home.h"

#include "wizard/handshake/lease_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
using namespace RezovErizo;
using Wizard::LeaseLock;

/** A Python process that either holds a POSIX lock on the file until its input closes ("hold") or
    reports whether it could take one ("probe"). */
const juce::String pythonLockScript (R"(
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("locked", flush=True)
except OSError:
    print("blocked", flush=True)
if sys.argv[2] == "hold":
    sys.stdin.readline()
)");

// The check runs in a process of its own because POSIX record locks never conflict within the
// process that owns them: a second attempt made here would succeed even while the lease is held.
// The script exits after printing, which drops a lock it did get, so probing leaves nothing
// locked.
juce::String runProbe (const juce::File& file)
{
    Testing::HelperProcess probe ("/usr/bin/python3", { "-c", pythonLockScript, file.getFullPathName(), "probe" });
    const auto answer = probe.readLine (30000);
    probe.finish();
    return answer;
}

TEST (LeaseLock, NamesFollowTheLoginAndTheTestTag)
{
    struct Case
    {
        const char* login;
        const char* safe;
    };
    // Dots are replaced one for one, not dropped, so a login of dots alone still yields a name; an
    // empty login has nothing to replace and takes a fixed word.
    for (const auto& c : { Case { "studio.mac", "studio_mac" }, Case { "...", "___" }, Case { "", "unknown" } })
        EXPECT_EQ (Wizard::safeUserName (juce::String::fromUTF8 (c.login)), juce::String::fromUTF8 (c.safe)) << c.login;

    const auto plain = Wizard::leaseLockName ({});
    EXPECT_TRUE (plain.startsWith ("RezovErizo.Wizard.lease."));
    EXPECT_EQ (Wizard::leaseLockName ("T1"), plain + "_tT1");

    LeaseLock lease;
    const juce::File folder ("/shared");
    EXPECT_EQ (lease.leaseFile (folder).getFileName(), "wizard.lease");
    lease.testTag = "T1";
    EXPECT_EQ (lease.leaseFile (folder).getFileName(), "wizard_tT1.lease");
}

TEST (LeaseLock, TheLockIsARecordLockOtherProcessesSee)
{
    Testing::TempHome home;
    const auto folder = home.home().getChildFile ("Application Support/RezovErizo");
    LeaseLock lease;
    ASSERT_TRUE (lease.takeLease (folder).wasOk());
    ASSERT_TRUE (lease.isHeld());

    const auto file = folder.getChildFile ("wizard.lease");
    // The mode is read with stat, without opening the file. POSIX drops all record locks a process
    // has on a file as soon as that process closes any descriptor for it, so an open and close
    // here would end the lease under test.
    struct stat info {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    EXPECT_EQ (runProbe (file), "blocked");

    const int fd = lease.fd;
    EXPECT_TRUE (lease.takeLease (folder).wasOk()); // held already: nothing is opened again
    EXPECT_EQ (lease.fd, fd);

    lease.release();
    EXPECT_FALSE (lease.isHeld());
    EXPECT_EQ (runProbe (file), "locked");
}

TEST (LeaseLock, AnotherHolderMakesItGiveUpAfterAboutASecond)
{
    Testing::TempHome home;
    const auto folder = home.home().getChildFile ("shared");
    folder.createDirectory();
    // The name has to be the one the tag T1 gives, or the holder and the lease would lock two
    // different files and never meet.
    const auto file = folder.getChildFile ("wizard_tT1.lease");
    Testing::HelperProcess holder ("/usr/bin/python3", { "-c", pythonLockScript, file.getFullPathName(), "hold" });
    // Waiting for this answer makes sure the lock is taken before the lease tries; starting the
    // process alone would leave a race.
    ASSERT_EQ (holder.readLine (30000), "locked");

    LeaseLock lease;
    lease.testTag = "T1";
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto taken = lease.takeLease (folder);
    const auto waitedMs = juce::Time::getMillisecondCounterHiRes() - start;
    EXPECT_FALSE (taken.wasOk());
    EXPECT_EQ (taken.getErrorMessage(), "another process holds the lease");
    EXPECT_GE (waitedMs, (double) LeaseLock::takeTimeoutMs); // it kept trying until its deadline
    EXPECT_FALSE (lease.isHeld());

    // Closing the holder's input ends its readline and then the process, and the kernel frees its
    // lock. The same lease object must be able to try again after its failure.
    holder.finish();
    EXPECT_TRUE (lease.takeLease (folder).wasOk());
}

TEST (LeaseLock, FailuresNameTheirCause)
{
    Testing::TempHome home;
    LeaseLock lease;
    // A folder that cannot be made: the open fails and says where.
    const auto blocker = home.home().getChildFile ("plain-file");
    // A regular file stands where a parent folder would be needed, so the path below it cannot be
    // created, whatever the permissions.
    blocker.replaceWithText ("x");
    const auto taken = lease.takeLease (blocker.getChildFile ("inside"));
    ASSERT_FALSE (taken.wasOk());
    EXPECT_TRUE (taken.getErrorMessage().startsWith ("open " + blocker.getChildFile ("inside/wizard.lease").getFullPathName() + " failed (errno "));

    // A tag that would leave the folder never reaches a path.
    for (const char* tag : { "../x", "a/b", "t 1", "\xc3\xa9", "ci-run_7", "abc_1", "A234567890123456x" })
    {
        // The last tag has 17 characters, one more than the 16 accepted below, and "abc_1" shows
        // that an underscore alone is enough for a refusal.
        LeaseLock tagged;
        tagged.testTag = juce::String::fromUTF8 (tag);
        const auto refused = tagged.takeLease (home.home());
        EXPECT_FALSE (refused.wasOk()) << tag;
        EXPECT_FALSE (tagged.isHeld());
    }
    EXPECT_FALSE (home.home().getParentDirectory().getChildFile ("x.lease").exists());
    EXPECT_TRUE (Wizard::isUsableTestTag (""));
    EXPECT_TRUE (Wizard::isUsableTestTag ("A234567890123456"));
}
} // namespace
