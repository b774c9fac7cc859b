// The Tilmet launcher against launchctl stand-ins: a scripted fake (tests/support/
// fake_launchctl.sh: chosen exit codes, output sizes, hangs) for every step and message,
// and the suite's own launchd stand-in, which really starts an agent from its file.

#include "platform/launchctl/agent_file.h"
#include "plugin/knob/tilmet_launcher.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace
{
using RezovErizo::TilmetLauncher;
using RezovErizo::Testing::waitUntil;

juce::StringArray linesOf (const juce::File& file)
{
    auto lines = juce::StringArray::fromLines (file.loadFileAsString());
    lines.removeEmptyStrings();
    return lines;
}

class Launcher : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (fake.createDirectory());
        ::setenv ("FAKE_LAUNCHCTL_DIR", fake.getFullPathName().toRawUTF8(), 1);
        ::unsetenv ("APP_SANDBOX_CONTAINER_ID");
    }

    void TearDown() override
    {
        ::unsetenv ("FAKE_LAUNCHCTL_DIR");
        for (const auto& line : linesOf (home.home().getChildFile ("started")))
            ::kill (line.getIntValue(), SIGKILL);
    }

    /** The fake's answers, one line each (see fake_launchctl.sh). */
    void plan (const juce::StringArray& lines) { fake.getChildFile ("plan").replaceWithText (lines.joinIntoString ("\n") + "\n", false, false, "\n"); }
    juce::StringArray calls() const { return linesOf (fake.getChildFile ("calls")); }

    /** The fake, no Flatpak, and a user who is not root whatever runs the tests. */
    TilmetLauncher::Config config() const
    {
        TilmetLauncher::Config c;
        c.launchctlPath = FAKE_LAUNCHCTL;
        c.flatpakInfoPath = home.home().getChildFile ("flatpak-info").getFullPathName();
        c.user = { 1000, ::getuid() };
        return c;
    }

    juce::File agentFile() const { return home.home().getChildFile (".config/autostart/com.rezoverizo.tilmet.desktop"); }
    void writeAgentFile (bool hidden = false) const
    {
        agentFile().getParentDirectory().createDirectory();
        agentFile().replaceWithText ("[Desktop Entry]\nType=Application\nName=Tilmet\nExec=" FAKE_AGENT " "
                                         + home.home().getChildFile ("started").getFullPathName() + "\n" + (hidden ? "Hidden=true\n" : ""),
                                     false, false, "\n");
    }

    /** {D} the domain, {T} the target, {P} the agent file. */
    juce::String expand (juce::String text) const
    {
        return text.replace ("{T}", domain + "/com.rezoverizo.tilmet").replace ("{D}", domain).replace ("{P}", agentFile().getFullPathName());
    }

    RezovErizo::Testing::TempHome home;
    juce::File fake = home.home().getChildFile ("fake-launchctl");
    const juce::String domain = "gui/" + juce::String (::getuid());
};

struct StepsCase
{
    const char* name;
    juce::StringArray plan;
    bool agentFile;
    std::uint8_t code;
    const char* message;
    juce::StringArray calls;
};

void PrintTo (const StepsCase& c, std::ostream* os) { *os << c.name; }

class LauncherSteps : public Launcher, public ::testing::WithParamInterface<StepsCase>
{
};

TEST_P (LauncherSteps, RunTheirStepsAndSayWhatHappened)
{
    const auto& c = GetParam();
    plan (c.plan);
    if (c.agentFile)
        writeAgentFile();

    const auto result = TilmetLauncher::launch (config());
    EXPECT_EQ (result.code, c.code);
    EXPECT_EQ (result.message, expand (c.message));
    juce::StringArray expected;
    for (const auto& call : c.calls)
        expected.add (expand (call));
    EXPECT_EQ (calls(), expected);
}

const juce::StringArray kickstartOnly { "kickstart {T}" };
const juce::StringArray loadAndStart { "kickstart {T}", "bootstrap {D} {P}", "kickstart {T}" };
const juce::StringArray loadStartAndList { "kickstart {T}", "bootstrap {D} {P}", "kickstart {T}", "print-disabled {D}" };

INSTANTIATE_TEST_SUITE_P (
    Launches, LauncherSteps,
    ::testing::Values (
        StepsCase { "AlreadyLoaded", { "kickstart 0" }, false, 1, "kickstart {T} exit 0", kickstartOnly },
        StepsCase { "LoadedFirst", { "kickstart 113", "kickstart 0", "bootstrap 0" }, true, 1, "bootstrap {D} {P} (bootstrap exit 0) then kickstart exit 0", loadAndStart },
        StepsCase { "LoadedMeanwhile", { "kickstart 113", "kickstart 0", "bootstrap 5" }, true, 1, "bootstrap {D} {P} (bootstrap exit 5) then kickstart exit 0", loadAndStart },
        StepsCase { "NotInstalled", { "kickstart 113" }, false, 3, "kickstart exit 113 and no LaunchAgent at {P}", kickstartOnly },
        StepsCase { "TurnedOff", { "kickstart 113", "bootstrap 5", "print-disabled 0 \"com.rezoverizo.tilmet\" => disabled" }, true, 2, "bootstrap exit 5, kickstart after bootstrap exit 113 - the Tilmet is turned off in Login Items", loadStartAndList },
        StepsCase { "TurnedOffInTheOlderListing", { "kickstart 113", "bootstrap 5", "print-disabled 0 \"com.rezoverizo.tilmet\" => true" }, true, 2, "bootstrap exit 5, kickstart after bootstrap exit 113 - the Tilmet is turned off in Login Items", loadStartAndList },
        StepsCase { "NotListedAsTurnedOff", { "kickstart 113", "bootstrap 5", "print-disabled 0 \"com.other\" => disabled" }, true, 2, "bootstrap exit 5, kickstart after bootstrap exit 113, print-disabled exit 0 (\"com.other\" => disabled)"
                                                                                                                                       " - the label is not listed as disabled",
                    loadStartAndList },
        StepsCase { "BootstrapFails", { "kickstart 113", "bootstrap 37 Operation already in progress" }, true, 2, "bootstrap exit 37 (Operation already in progress)", { "kickstart {T}", "bootstrap {D} {P}" } },
        StepsCase { "StillUnknownAfterALoad", { "kickstart 113", "bootstrap 0" }, true, 2, "kickstart after bootstrap exit 113", loadAndStart },
        StepsCase { "KickstartFailsAfterALoad", { "kickstart 113", "kickstart 1", "bootstrap 0" }, true, 2, "kickstart after bootstrap exit 1", loadAndStart },
        StepsCase { "KickstartFails", { "kickstart 3   boom  " }, true, 2, "kickstart exit 3 (boom)", kickstartOnly }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (Launcher, RefusesAHostThatMayNotStartTheHelperAndRunsNothing)
{
    plan ({ "kickstart 0" });
    const auto flatpakInfo = home.home().getChildFile ("flatpak-info");

    auto asRoot = config();
    asRoot.user.effective = 0;
    const auto root = TilmetLauncher::launch (asRoot);
    EXPECT_EQ (root.code, TilmetLauncher::kElevated);
    EXPECT_EQ (root.message, "the host cannot start the helper (probe)");

    ASSERT_TRUE (flatpakInfo.replaceWithText ("[Application]\n"));
    const auto flatpak = TilmetLauncher::launch (config());
    EXPECT_EQ (flatpak.code, TilmetLauncher::kFlatpak);
    EXPECT_EQ (flatpak.message, "the host cannot start the helper (probe)");

    ::setenv ("APP_SANDBOX_CONTAINER_ID", "com.example.host", 1);
    const auto sandboxed = TilmetLauncher::launch (config());
    ::unsetenv ("APP_SANDBOX_CONTAINER_ID");
    EXPECT_EQ (sandboxed.code, TilmetLauncher::kNotAllowed);
    EXPECT_EQ (sandboxed.message, "the host cannot start the helper (probe)");

    EXPECT_TRUE (calls().isEmpty());
}

TEST_F (Launcher, ALaunchctlThatCannotBeStartedIsNamedWithItsErrorNumber)
{
    const auto notExecutable = home.home().getChildFile ("launchctl");
    ASSERT_TRUE (notExecutable.replaceWithText ("#!/bin/sh\nexit 0\n"));
    struct Case
    {
        juce::String path;
        int error;
    };
    for (const auto& c : { Case { home.home().getChildFile ("missing").getFullPathName(), ENOENT }, Case { notExecutable.getFullPathName(), EACCES } })
    {
        auto cfg = config();
        cfg.launchctlPath = c.path;
        const auto result = TilmetLauncher::launch (cfg);
        EXPECT_EQ (result.code, TilmetLauncher::kFailed);
        EXPECT_EQ (result.message, "kickstart: launchctl could not be started (errno " + juce::String (c.error) + ")");
    }
}

TEST_F (Launcher, ALaunchctlThatNeverEndsIsKilledAfterItsTime)
{
    plan ({ "kickstart hang" });
    const auto cfg = config();
    EXPECT_EQ (cfg.timeoutMs, 5000);
    const auto result = TilmetLauncher::launch (cfg);
    EXPECT_EQ (result.code, TilmetLauncher::kFailed);
    EXPECT_EQ (result.message, "kickstart: launchctl did not finish");

    const auto pid = linesOf (fake.getChildFile ("pids"))[0].getIntValue();
    ASSERT_GT (pid, 0);
    EXPECT_NE (::kill (pid, 0), 0) << "the hanging launchctl still exists";
}

TEST_F (Launcher, AHostThatReapsItsChildrenStillGetsTheKickstart)
{
    plan ({ "kickstart 0" });
    struct sigaction ignore
    {
    }, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ (::sigaction (SIGCHLD, &ignore, &previous), 0);
    const auto result = TilmetLauncher::launch (config());
    ::sigaction (SIGCHLD, &previous, nullptr);

    EXPECT_EQ (result.code, TilmetLauncher::kStarted);
    EXPECT_EQ (result.message, expand ("kickstart {T} ran, exit unknown (the host reaped launchctl)"));
}

TEST_F (Launcher, KeepsOnlyTheOutputChunksReadBeforeFourKilobytes)
{
    plan ({ "kickstart 2 bytes 10000" });
    const auto run = TilmetLauncher::runLaunchctl (config(), { "kickstart", "x" });
    EXPECT_EQ (run.exitStatus, 2);
    EXPECT_FALSE (run.timedOut || run.reaped || run.stopped);
    EXPECT_GE (run.output.length(), TilmetLauncher::kOutputKeepBytes);
    EXPECT_LT (run.output.length(), TilmetLauncher::kOutputKeepBytes + TilmetLauncher::kReadChunkBytes);
    EXPECT_TRUE (run.output.containsOnly ("x"));
}

TEST_F (Launcher, OutputThatIsNotTextIsShownAsReplacementCharacters)
{
    const char* line = "kickstart 4 caf\xc3\xa9 \xff!\n";
    ASSERT_TRUE (fake.getChildFile ("plan").replaceWithData (line, std::strlen (line)));
    const auto result = TilmetLauncher::launch (config());
    EXPECT_EQ (result.message, juce::String::fromUTF8 ("kickstart exit 4 (caf\xc3\xa9 \xef\xbf\xbd!)"));
}

/** Collects the result callback of an AsyncLaunch and the thread it ran on. */
struct Outcome
{
    void deliver (const TilmetLauncher::Result& r)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        result = r;
        thread = juce::Thread::getCurrentThread() != nullptr ? juce::Thread::getCurrentThread()->getThreadName() : juce::String();
        ++deliveries;
        arrived.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock (mutex);
        return arrived.wait_for (lock, std::chrono::seconds (60), [this] { return deliveries > 0; });
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<TilmetLauncher::Result> result;
    juce::String thread;
    int deliveries = 0;
};

TEST_F (Launcher, AnAsyncLaunchDeliversOnItsThreadAndServesTheNextAttempt)
{
    plan ({ "kickstart 0" });
    TilmetLauncher::AsyncLaunch launcher;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        Outcome outcome;
        ASSERT_TRUE (waitUntil ([&] { return ! launcher.isThreadRunning(); }));
        ASSERT_TRUE (launcher.startLaunch (config(), [&outcome] (const auto& r) { outcome.deliver (r); }));
        ASSERT_TRUE (outcome.wait());
        EXPECT_EQ (outcome.result->code, TilmetLauncher::kStarted);
        EXPECT_EQ (outcome.thread, "VelkoTilmetLaunch");
    }
    EXPECT_EQ (calls().size(), 2);
}

TEST_F (Launcher, AnAsyncLaunchAskedToCloseKillsItsLaunchctlAtOnce)
{
    plan ({ "kickstart hang" });
    auto cfg = config();
    cfg.timeoutMs = 600000; // only the close can end this run
    Outcome outcome;
    {
        TilmetLauncher::AsyncLaunch launcher;
        ASSERT_TRUE (launcher.startLaunch (cfg, [&outcome] (const auto& r) { outcome.deliver (r); }));
        // The fake writes its process id after the call: wait for the id, or a close in
        // between leaves none to check.
        ASSERT_TRUE (waitUntil ([this] { return linesOf (fake.getChildFile ("pids")).size() == 1; }));
        EXPECT_FALSE (launcher.startLaunch (cfg, [] (const auto&) {})) << "a second attempt while one runs";
    }
    ASSERT_EQ (outcome.deliveries, 1);
    EXPECT_EQ (outcome.result->code, TilmetLauncher::kFailed);
    EXPECT_EQ (outcome.result->message, "kickstart: launchctl stopped (the launcher is closing)");
    const auto pid = linesOf (fake.getChildFile ("pids"))[0].getIntValue();
    ASSERT_GT (pid, 0);
    EXPECT_NE (::kill (pid, 0), 0) << "the launchctl still exists";
}

TEST_F (Launcher, StartsTheAgentThroughTheLaunchdStandIn)
{
    auto cfg = config();
    cfg.launchctlPath = LAUNCHCTL_STANDIN;
    const auto started = home.home().getChildFile ("started");

    EXPECT_EQ (TilmetLauncher::launch (cfg).code, TilmetLauncher::kNotInstalled);

    writeAgentFile();
    const auto first = TilmetLauncher::launch (cfg);
    EXPECT_EQ (first.code, TilmetLauncher::kStarted);
    EXPECT_EQ (first.message, expand ("bootstrap {D} {P} (bootstrap exit 0) then kickstart exit 0"));
    ASSERT_TRUE (waitUntil ([&] { return linesOf (started).size() == 1; }));

    const auto second = TilmetLauncher::launch (cfg);
    EXPECT_EQ (second.code, TilmetLauncher::kStarted);
    EXPECT_EQ (second.message, expand ("kickstart {T} exit 0"));
    EXPECT_EQ (linesOf (started).size(), 1) << "one agent runs";
}

TEST_F (Launcher, AnInstalledPluginWritesTheAgentFileOfItsTilmetAtTheFirstStart)
{
    // The installed Tilmet stands in a folder with a space and a "%" in its name; this one
    // notes its start in the home folder's "started" file and waits.
    const auto started = home.home().getChildFile ("started");
    const auto folder = home.home().getChildFile ("opt/room 100% suite/libexec/rezoverizo");
    ASSERT_TRUE (folder.createDirectory());
    const auto tilmet = folder.getChildFile ("Tilmet");
    ASSERT_TRUE (tilmet.replaceWithText ("#!/bin/sh\necho $$ >> '" + started.getFullPathName() + "'\nexec sleep 300\n", false, false, "\n"));
    ASSERT_TRUE (tilmet.setExecutePermission (true));

    auto cfg = config();
    cfg.launchctlPath = LAUNCHCTL_STANDIN;
    cfg.installedTilmetPath = tilmet.getFullPathName();
    const auto first = TilmetLauncher::launch (cfg);
    EXPECT_EQ (first.code, TilmetLauncher::kStarted) << first.message;
    EXPECT_EQ (first.message, expand ("wrote {P} for " + tilmet.getFullPathName() + ", bootstrap {D} {P} (bootstrap exit 0) then kickstart exit 0"));
    ASSERT_TRUE (waitUntil ([&] { return linesOf (started).size() == 1; }));
    RezovErizo::Platform::AgentFile agent;
    int error = 0;
    ASSERT_TRUE (RezovErizo::Platform::AgentFile::read (agentFile().getFullPathName().toStdString(), agent, error)) << error;
    EXPECT_EQ (agent.command, std::vector<std::string> { tilmet.getFullPathName().toStdString() });

    // An agent file of the user's own is never replaced; without an installed Tilmet a
    // build folder's plug-in writes none.
    for (const auto& installed : { tilmet.getFullPathName(), juce::String() })
    {
        SCOPED_TRACE (installed);
        ASSERT_TRUE (agentFile().deleteFile());
        if (installed.isNotEmpty())
            writeAgentFile();
        EXPECT_FALSE (TilmetLauncher::writeAgentFile (agentFile().getFullPathName(), installed));
        EXPECT_EQ (agentFile().existsAsFile(), installed.isNotEmpty());
        if (installed.isNotEmpty())
            EXPECT_TRUE (agentFile().loadFileAsString().contains (FAKE_AGENT));
    }
}

TEST_F (Launcher, AnAgentTurnedOffIsReportedAsTurnedOffByTheStandIn)
{
    auto cfg = config();
    cfg.launchctlPath = LAUNCHCTL_STANDIN;
    writeAgentFile (true);

    const auto result = TilmetLauncher::launch (cfg);
    EXPECT_EQ (result.code, TilmetLauncher::kFailed);
    EXPECT_TRUE (result.message.startsWith ("bootstrap exit 5 (")) << result.message;
    EXPECT_TRUE (result.message.endsWith (" - the Tilmet is turned off in Login Items")) << result.message;
    EXPECT_FALSE (home.home().getChildFile ("started").exists());
}

TEST (LaunchctlPath, IsTheInstalledStandInUnlessAnAbsolutePathIsConfigured)
{
    struct Case
    {
        const char* variable; // null: unset
        const char* expected;
    };
    for (const auto& c : { Case { nullptr, TilmetLauncher::kInstalledLaunchctlPath }, Case { "relative/launchctl", TilmetLauncher::kInstalledLaunchctlPath },
                           Case { "/opt/knob/launchctl", "/opt/knob/launchctl" } })
    {
        if (c.variable == nullptr)
            ::unsetenv (TilmetLauncher::kLaunchctlPathVariable);
        else
            ::setenv (TilmetLauncher::kLaunchctlPathVariable, c.variable, 1);
        EXPECT_EQ (TilmetLauncher::Config().launchctlPath, c.expected);
    }
    ::unsetenv (TilmetLauncher::kLaunchctlPathVariable);
}
} // namespace
