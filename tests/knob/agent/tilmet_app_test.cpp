#include "knob/agent/tilmet_app.h"

#include "knob/agent/knob_engine.h"
#include "platform/single_instance.h"
#include "support/message_thread.h"
#include "support/silent_socket_peers.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
const std::string target = "gui/" + std::to_string (::getuid()) + "/com.rezoverizo.tilmet";

/** A TilmetApp on the test's message thread, restarting through the scripted launchctl. */
struct AppWithFakeLaunchctl
{
    // The order matters: calls is made from home, and app comes last so that it would also be
    // destroyed first.
    TempHome home;
    juce::File calls = home.home().getChildFile ("launchctl/calls");
    std::unique_ptr<TilmetApp> app;

    // The plan file and both environment variables are in place before the app is made, so they
    // are there whenever it reads them. The plan "kickstart 0" makes launchctl return with status
    // 0, and "kickstart hang" makes it not return.
    explicit AppWithFakeLaunchctl (const std::string& plan)
    {
        const auto folder = home.home().getChildFile ("launchctl");
        folder.createDirectory();
        folder.getChildFile ("plan").replaceWithData (plan.data(), plan.size());
        ::setenv ("FAKE_LAUNCHCTL_DIR", folder.getFullPathName().toRawUTF8(), 1);
        ::setenv ("REZOVERIZO_LAUNCHCTL_PATH", FAKE_LAUNCHCTL, 1);
        runOnMessageThread ([this] {
            app = std::make_unique<TilmetApp>();
            app->initialise ({});
        });
    }

    // The app is shut down and destroyed on the message thread, as it was made. The environment is
    // cleared after that, so that a running app does not lose the scripted launchctl.
    ~AppWithFakeLaunchctl()
    {
        runOnMessageThread ([this] {
            app->shutdown();
            app.reset();
        });
        ::unsetenv ("REZOVERIZO_LAUNCHCTL_PATH");
        ::unsetenv ("FAKE_LAUNCHCTL_DIR");
    }

    // Copies the engine's event lines that start with "helper ", without the 20 characters of time
    // before them. The list is empty while there is no engine, so a caller that waits has to ask
    // again.
    std::vector<std::string> helperLines()
    {
        std::vector<std::string> lines;
        runOnMessageThread ([&] {
            if (auto* engine = app->currentEngine())
                for (const auto& line : engine->eventLines())
                    if (line.substr (20, 7) == "helper ")
                        lines.push_back (line.substr (20));
        });
        return lines;
    }

    // The opening bracket is part of the match, so the line must also have begun to give a reason.
    bool restartFailedLogged()
    {
        for (const auto& line : helperLines())
            if (line.rfind ("helper restart FAILED (", 0) == 0)
                return true;
        return false;
    }
};

std::string run (const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[1024];
        while (const auto got = std::fread (buffer, 1, sizeof (buffer), pipe))
            out.append (buffer, got);
        ::pclose (pipe);
    }
    return out;
}

// Reads the number behind "pid = " in what launchctl prints for the service. 0 means that no pid
// was printed, which the tests take as "not running".
int agentPid()
{
    const auto printed = run (std::string (LAUNCHCTL_STANDIN) + " print " + target);
    const auto at = printed.find ("pid = ");
    return at == std::string::npos ? 0 : std::atoi (printed.c_str() + at + 6);
}
} // namespace

TEST (TilmetApp, NamesAndTarget)
{
    TilmetApp app;
    EXPECT_EQ (app.getApplicationName(), "Tilmet");
    EXPECT_EQ (app.getApplicationVersion(), "1.0.0");
    EXPECT_EQ (TilmetApp::serviceTarget().toStdString(), target);
}

TEST (TilmetApp, TwoRequestsRunLaunchctlOnceAndASurvivingProcessCarriesOnWithAFreshEngine)
{
    AppWithFakeLaunchctl f ("kickstart 0\n");
    KnobEngine* first = nullptr;
    runOnMessageThread ([&] { first = f.app->currentEngine(); });
    ASSERT_NE (first, nullptr);

    // Both requests come from a thread other than the message thread, one right after the other,
    // so the second arrives while the first restart is still under way.
    std::thread engineSide ([&] {
        f.app->requestRestart();
        f.app->requestRestart();
    });
    engineSide.join();
    ASSERT_TRUE (waitUntil ([&] { return f.restartFailedLogged(); }, 30000));

    // The scripted launchctl notes its calls in this file. A second run would add a second line.
    EXPECT_EQ (f.calls.loadFileAsString().toStdString(), "kickstart -k " + target + "\n");
    const auto lines = f.helperLines();
    const auto failed = std::count_if (lines.begin(), lines.end(), [] (const std::string& l) { return l.rfind ("helper restart FAILED", 0) == 0; });
    EXPECT_EQ (failed, 1);
    // Status 0 is still a failure here: kickstart -k is meant to end this very process, so being
    // alive to see it return means that no replacement took place.
    const std::string expected = "helper restart FAILED (launchctl kickstart -k " + target
                                 + " returned (status 0) and this process is still running)";
    // 120 bytes less 20 for the time leave 100. With the user id 1000 the text up to the target
    // takes 76, so the line ends after "returned (status 0) and". A longer id moves the cut, which
    // is why the expected text is built from target.
    for (const auto& line : lines)
        if (line.rfind ("helper restart FAILED", 0) == 0)
            EXPECT_EQ (line, expected.substr (0, 100)) << "cut to the log's 120 bytes with the time";
    // The app must be usable after the failed restart: an engine is serving, it knows of the
    // failure, and no request is left marked as posted.
    runOnMessageThread ([&] {
        ASSERT_NE (f.app->currentEngine(), nullptr);
        EXPECT_TRUE (f.app->currentEngine()->isServing());
        EXPECT_TRUE (f.app->currentEngine()->restartFailed.load());
        EXPECT_FALSE (f.app->isRestartPosted());
    });
}

TEST (TilmetApp, AHangingLaunchctlIsKilledAfter10Seconds)
{
    AppWithFakeLaunchctl f ("kickstart hang\n");
    const auto started = std::chrono::steady_clock::now();
    f.app->requestRestart();
    ASSERT_TRUE (waitUntil ([&] { return f.restartFailedLogged(); }, 60000));
    // Half a second of slack below the 10 s limit. The upper bound is the 60 s wait above.
    EXPECT_GE (std::chrono::steady_clock::now() - started, std::chrono::milliseconds (9500));
    const auto lines = f.helperLines();
    // This text has 88 characters, fewer than the 100 that fit, so the whole line can be compared.
    EXPECT_NE (std::find (lines.begin(), lines.end(),
                          "helper restart FAILED (launchctl kickstart -k did not return within 10 s and was killed)"),
               lines.end());
    const auto pid = std::atoi (f.home.home().getChildFile ("launchctl/pids").loadFileAsString().toRawUTF8());
    ASSERT_GT (pid, 0);
    // Signal 0 only asks whether the process exists. A killed child that nobody waited for would
    // still exist as a zombie, so the failure of this call shows that it was collected too.
    EXPECT_NE (::kill (pid, 0), 0) << "the hung launchctl was reaped";
}

TEST (TilmetProcess, KickstartMinusKReplacesTheRunningHelperWhichLogsItsStartAgain)
{
    TempHome home;
    const auto autostart = home.home().getChildFile (".config/autostart/com.rezoverizo.tilmet.desktop");
    ASSERT_TRUE (autostart.getParentDirectory().createDirectory());
    const auto entry = "[Desktop Entry]\nType=Application\nName=Tilmet\nExec=" + std::string (TILMET_COPY) + "\n";
    ASSERT_TRUE (autostart.replaceWithData (entry.data(), entry.size()));
    const std::string launchctl = LAUNCHCTL_STANDIN;
    ASSERT_EQ (std::system ((launchctl + " bootstrap gui/" + std::to_string (::getuid()) + " '" + autostart.getFullPathName().toStdString() + "'").c_str()), 0);
    ASSERT_EQ (std::system ((launchctl + " kickstart " + target).c_str()), 0);

    const auto log = home.home().getChildFile (".config/RezovErizo/knob/knob_events.log");
    const auto starts = [&] { return log.loadFileAsString().toStdString(); };
    // Starts are counted with their repeat counts: a start and the child's first spawn
    // repeated fold into one pair of lines " (x2)".
    const auto countStarts = [&] {
        size_t n = 0;
        // A line that ends in " (x2)" leaves "2)" behind the last " (x", which reads as the number
        // 2 and counts as two starts. A line without such an ending counts as one.
        for (const auto& line : juce::StringArray::fromLines (log.loadFileAsString()))
            if (line.contains ("helper started, build "))
                n += line.endsWith (")") && line.fromLastOccurrenceOf (" (x", false, false).isNotEmpty()
                         ? static_cast<size_t> (line.fromLastOccurrenceOf (" (x", false, false).getIntValue())
                         : 1;
        return n;
    };
    // The pid is read only after the start was logged, so that first belongs to a helper that is
    // up.
    ASSERT_TRUE (waitUntil ([&] { return countStarts() == 1; }, 30000)) << starts();
    const int first = agentPid();
    ASSERT_GT (first, 0);

    // A second start while it runs ends at once with 0.
    EXPECT_EQ (std::system ((std::string (TILMET_COPY) + " >/dev/null 2>&1").c_str()), 0);

    ASSERT_EQ (std::system ((launchctl + " kickstart -k " + target).c_str()), 0);
    // The old process must be gone and a second start logged before the new pid is read, or
    // agentPid could still give the old one.
    EXPECT_TRUE (waitUntil ([&] { return ::kill (first, 0) != 0; }, 10000)) << "the old helper is gone";
    ASSERT_TRUE (waitUntil ([&] { return countStarts() == 2; }, 30000)) << starts();
    const int second = agentPid();
    EXPECT_GT (second, 0);
    EXPECT_NE (second, first);

    ::kill (second, SIGTERM);
    // Waits until the helper has ended, so that it does not outlive the test and its temporary
    // home.
    EXPECT_TRUE (waitUntil ([&] { return agentPid() == 0; }, 20000));
}

namespace
{
/** Runs Tilmet with the arguments to its end; its exit status and what it wrote to standard error. */
std::pair<int, std::string> runTilmet (const std::string& arguments)
{
    // The order of the redirections matters: standard error is joined to the pipe first, and only
    // then is standard output thrown away. The other way round both would be lost. The arguments
    // go through the shell.
    const std::string command = std::string (TILMET_COPY) + " " + arguments + " 2>&1 >/dev/null";
    FILE* output = ::popen (command.c_str(), "r");
    if (output == nullptr)
        return { -1, "" };
    std::string text;
    char buffer[512];
    while (const auto got = std::fread (buffer, 1, sizeof (buffer), output))
        text.append (buffer, got);
    const int status = ::pclose (output);
    // -1 stands for a process that did not end by itself, for example one ended by a signal, so it
    // cannot be mistaken for an exit status.
    return { WIFEXITED (status) ? WEXITSTATUS (status) : -1, text };
}
} // namespace

// A second Tilmet hands its command line to the running one while connections that say
// nothing hold the socket, and ends with 0 only once it was answered.
TEST (TilmetProcess, ASecondStartIsHandedOverWhileSilentPeersHoldTheSocket)
{
    TempHome home;
    std::unique_ptr<Platform::SingleInstance> first;
    // The test itself plays the running Tilmet by claiming the name first. The started program
    // then finds the name taken.
    ASSERT_EQ (Platform::SingleInstance::claim ("tilmet", "", first), Platform::SingleInstance::Claim::first);
    std::mutex mutex;
    std::vector<std::string> heard;
    first->serve ([&] (const std::string& line) {
        const std::lock_guard<std::mutex> lock (mutex);
        heard.push_back (line);
    });
    // From no silent peer up to eight more than maxPendingLaunches, so the hand-over is also tried
    // with more connections open than that limit.
    for (const int silentCount : { 0, 1, 17, Platform::SingleInstance::maxPendingLaunches + 8 })
    {
        SCOPED_TRACE (silentCount);
        SilentSocketPeers silent (first->socketPath(), silentCount);
        ASSERT_TRUE (silent.allConnected());
        const auto line = "--second " + std::to_string (silentCount);
        const auto [status, errors] = runTilmet (line);
        EXPECT_EQ (status, 0) << errors;
        // The line is waited for, since the callback may run on another thread after the second
        // process has ended. It holds this round's count, so a line from an earlier round cannot
        // satisfy the check.
        EXPECT_TRUE (waitUntil ([&] {
            const std::lock_guard<std::mutex> lock (mutex);
            return ! heard.empty() && heard.back() == line;
        }, 30000));
    }
}

// One that holds the socket and never answers: the second Tilmet says so, with its command
// line, and ends with 1 (it neither claims a hand-over nor starts beside it).
TEST (TilmetProcess, ASecondStartThatIsNeverAnsweredSaysSoAndEndsWithOne)
{
    TempHome home;
    std::string path;
    {
        // Claims the name just to learn the socket path. The claim ends with this block, before
        // the test binds its own socket to the same path.
        std::unique_ptr<Platform::SingleInstance> probe;
        ASSERT_EQ (Platform::SingleInstance::claim ("tilmet", "", probe), Platform::SingleInstance::Claim::first);
        path = probe->socketPath();
    }
    const int holder = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // address was zeroed and one byte is kept free, so the path stays terminated even if it had to
    // be cut.
    std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
    ASSERT_EQ (::bind (holder, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
    // With a backlog the kernel completes connections that nobody accepts. The second Tilmet can
    // therefore connect and send, but gets no answer.
    ASSERT_EQ (::listen (holder, 8), 0); // never accepts

    const auto [status, errors] = runTilmet ("--lost-line");
    EXPECT_EQ (status, 1) << errors;
    EXPECT_NE (errors.find ("Tilmet is already running but did not answer"), std::string::npos) << errors;
    EXPECT_NE (errors.find ("\"--lost-line\""), std::string::npos) << errors;
    // The event log is taken as the sign of a running engine, as in the kickstart test, where a
    // started helper writes to it.
    EXPECT_FALSE (home.home().getChildFile (".config/RezovErizo/knob/knob_events.log").exists()) << "no engine started";
    ::close (holder);
}
