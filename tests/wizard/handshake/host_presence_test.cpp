// The presence probe and the names both programs build, with lock holders in child processes
// (F_GETLK cannot see this process's own locks).

#include "support/helper_process.h"
#include "support/temp_home.h"

#include "common/wizard_channel/wizard_channel_names.h"
#include "platform/machine_identity.h"
#include "wizard/handshake/host_presence.h"

#include <gtest/gtest.h>

#include <clocale>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace RezovErizo;
using Wizard::HostPresence;

// Checks how lock and socket names are built from the login name, and how the probe turns the
// state of two possible lock files into running, notRunning or unknown. Each test first redirects
// the home, the login name and TMPDIR where it depends on them, then compares paths or runs the
// probe. This script is the other process that holds a lock: it creates the file if needed, locks
// it without waiting, prints "held" and keeps the lock until its input yields a line or ends. A
// test must read "held" before probing, or the probe could run ahead of the lock.
const juce::String pythonHolder (R"(
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("held", flush=True)
sys.stdin.readline()
)");

/** A login name of the test's choosing, and TMPDIR in the test's home, for the test's run. */
class NamedAccount
{
public:
    // Changes state of the whole process, so it must be undone before the next test. The tests
    // declare it after the TempHome, which means it is destroyed first, while the home that TMPDIR
    // points into still exists.
    explicit NamedAccount (const juce::String& login, const juce::File& tmp)
    {
        Platform::setAccountLookup ([login] { return std::optional<Platform::AccountEntry> ({ login, {} }); });
        if (const char* old = std::getenv ("TMPDIR"))
            savedTmp = old;
        tmp.createDirectory();
        ::setenv ("TMPDIR", tmp.getFullPathName().toRawUTF8(), 1);
    }
    ~NamedAccount()
    {
        Platform::setAccountLookup ({});
        if (savedTmp.has_value())
            ::setenv ("TMPDIR", savedTmp->c_str(), 1);
        else
            ::unsetenv ("TMPDIR");
    }

private:
    // Empty when TMPDIR was not set at all, so the destructor can unset it again rather than leave
    // it as an empty string. It holds a copy because setenv may invalidate what getenv returned.
    std::optional<std::string> savedTmp;
};

// The dot in the login name becomes an underscore, and a tag is added as "_t" plus its text, so
// "T1" ends in "_tT1".
TEST (WizardChannelNames, FollowTheLoginNameAndTheTestTag)
{
    Testing::TempHome home;
    NamedAccount account ("studio.mac", home.home().getChildFile ("tmp"));
    EXPECT_EQ (leaseLockName ({}), "RezovErizo.Wizard.lease.studio_mac");
    EXPECT_EQ (leaseLockName ("T1"), "RezovErizo.Wizard.lease.studio_mac_tT1");
    EXPECT_EQ (liveLockName(), "RezovErizo.TessalyDesktop.live.studio_mac");

    const auto runtime = home.home().getChildFile ("run/rezoverizo");
    EXPECT_EQ (wizardSocketPath ({}), runtime.getChildFile ("wizard.sock").getFullPathName());
    EXPECT_EQ (wizardSocketPath ("T1"), runtime.getChildFile ("velko_vasq_wizard_tT1.sock").getFullPathName());
    // A tag that could lead out of the folder yields an empty path rather than a cleaned-up one.
    EXPECT_TRUE (wizardSocketPath ("../x").isEmpty());
    EXPECT_EQ (liveLockFile().getFullPathName(), runtime.getChildFile ("RezovErizo.TessalyDesktop.live.studio_mac").getFullPathName());
    // The order is part of the check: the run folder comes first, the folder below TMPDIR second.
    juce::StringArray expected;
    expected.add (runtime.getChildFile (liveLockName()).getFullPathName());
    expected.add (home.home().getChildFile ("tmp/rezoverizo-" + juce::String (::geteuid()) + "/" + liveLockName()).getFullPathName());
    EXPECT_EQ (liveLockCandidatePaths(), expected);
}

TEST (WizardChannelNames, SafeUserNameIsTheSameUnderEveryLocale)
{
    struct Case
    {
        const char* login;
        const char* safe;
    };
    // Each dot is replaced on its own, and an empty login becomes "unknown". The euro sign's
    // literal is split before the "b" because a hex escape would otherwise take that letter in as
    // another digit.
    const Case cases[] = {
        { "studio.mac", "studio_mac" }, { "...", "___" }, { "", "unknown" },
        { "jos\xc3\xa9.\xc3\xb1", "jos\xc3\xa9_\xc3\xb1" }, // letters beyond ASCII stay
        { "a\xe2\x82\xac" "b", "a_b" },                      // a currency sign does not
        { "\xd9\xa3x", "\xd9\xa3x" },                       // an Arabic-Indic digit is a digit
    };
    // Copied into a string, since the buffer setlocale returns may be overwritten by the next
    // call.
    const std::string previous = std::setlocale (LC_ALL, nullptr);
    for (const char* locale : { "C", "C.UTF-8" })
    {
        std::setlocale (LC_ALL, locale);
        for (const auto& c : cases)
            EXPECT_EQ (safeUserName (juce::String::fromUTF8 (c.login)), juce::String::fromUTF8 (c.safe)) << c.login << " under " << locale;
    }
    std::setlocale (LC_ALL, previous.c_str());
}

TEST (HostPresenceProbe, ReadsTheLiveLockInBothPlaces)
{
    Testing::TempHome home;
    NamedAccount account ("studio.mac", home.home().getChildFile ("tmp"));
    const auto paths = liveLockCandidatePaths();
    ASSERT_EQ (paths.size(), 2);
    const juce::File first (paths[0]), second (paths[1]);

    EXPECT_EQ (Wizard::isDesktopHostRunning(), HostPresence::notRunning); // no folder in either place
    EXPECT_FALSE (first.getParentDirectory().exists());                   // and the probe made none

    ASSERT_TRUE (first.getParentDirectory().createDirectory());
    ASSERT_TRUE (second.getParentDirectory().createDirectory());
    ASSERT_TRUE (first.replaceWithText ("")); // a file nobody holds
    // The file alone means nothing; a lock on it is what counts.
    EXPECT_EQ (Wizard::isDesktopHostRunning(), HostPresence::notRunning);

    {
        Testing::HelperProcess holder ("/usr/bin/python3", { "-c", pythonHolder, first.getFullPathName() });
        ASSERT_EQ (holder.readLine (30000), "held");
        EXPECT_EQ (Wizard::isDesktopHostRunning(), HostPresence::running);
        holder.finish();
    }
    // The file is still there, but its holder has ended and the lock went with it.
    EXPECT_EQ (Wizard::isDesktopHostRunning(), HostPresence::notRunning);

    // The first place cannot be examined: a folder, a symbolic link, a FIFO stand where the file
    // should be. Nobody in the second is unknown; a holder in the second is running.
    const std::function<void()> blockers[] = {
        [&] { first.createDirectory(); },
        [&] { ASSERT_EQ (::symlink (second.getFullPathName().toRawUTF8(), first.getFullPathName().toRawUTF8()), 0); },
        [&] { ASSERT_EQ (::mkfifo (first.getFullPathName().toRawUTF8(), 0600), 0); },
    };
    // From the second round on, the second file exists, left behind by the previous holder without
    // a lock, and must count the same as a missing one.
    for (const auto& block : blockers)
    {
        // The path has to be free before each blocker, because symlink and mkfifo fail on a name
        // that exists.
        first.deleteRecursively();
        ::unlink (first.getFullPathName().toRawUTF8());
        block();
        EXPECT_EQ (Wizard::isDesktopHostRunning(), HostPresence::unknown);
        Testing::HelperProcess holder ("/usr/bin/python3", { "-c", pythonHolder, second.getFullPathName() });
        ASSERT_EQ (holder.readLine (30000), "held");
        // A lock found in the second place settles the question, even though the first could not
        // be examined.
        EXPECT_EQ (Wizard::isDesktopHostRunning(), HostPresence::running);
        holder.finish();
    }
}

TEST (HostPresenceProbe, AFileOfAnotherUserIsNotProofOfAbsence)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    Testing::TempHome home;
    NamedAccount account ("studio.mac", home.home().getChildFile ("tmp"));
    const juce::File first (liveLockCandidatePaths()[0]);
    ASSERT_TRUE (first.getParentDirectory().createDirectory());
    ASSERT_TRUE (first.replaceWithText (""));
    ASSERT_EQ (::chown (first.getFullPathName().toRawUTF8(), 65534, 65534), 0);
    // An unlocked file of our own gives notRunning, so the changed owner alone makes this unknown.
    EXPECT_EQ (Wizard::isDesktopHostRunning(), HostPresence::unknown);
}
} // namespace
