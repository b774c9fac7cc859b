// Tessaly Desktop killed with SIGKILL, as the OOM killer or a crash ends it, at random moments of
// its start, its run, a wizard's release and its own put-back on quit, on a sound server of the
// test's own (PulseAudio, and PipeWire with WirePlumber and pipewire-pulse). After each kill,
// within 2 s: the default sink is the user's output again, the player's stream is back on it, no
// module or sink of the host is left on the server, no process the host started is left (the
// test is their reaper), and settings.json parses and still names the user's output as the
// default the tap replaced; and the next start taps as usual. A quarter of the runs open the
// window, so that the web view's WebKit child is among the processes that must go. And a table
// of kills across a restart of a server that remembers its defaults (PulseAudio with
// module-default-device-restore and module-stream-restore, PipeWire's WirePlumber): killed, or
// ended by SIGTERM, while the server is down or just after it answers again, the host leaves "out"
// the new server's default and a new player's output, and nothing of its tap in what the server
// remembers. And a table of ends (SIGTERM, SIGINT, the window's close button) with the
// window's page up and the server gone and staying gone: status 0, no crash report, and the
// server started again after the end gets the user's output as its default. And an abort 5 s
// and 30 s after a start: a crash report each, and the host ends by it; and the host's display
// killed: status 1, the line that says so, no report. Runs
// on a display (tools/with_xvfb.sh).

#include "desktop/settings/settings.h"
#include "support/helper_process.h"
#include "support/orphans.h"
#include "support/private_sound_server.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
using namespace RezovErizo::Testing;
using Clock = std::chrono::steady_clock;

constexpr const char* tapSink = "tessaly_desktop_system_audio";
constexpr int killCount = 200;
constexpr int putBackLimitMs = 2000;
constexpr int startGuardMs = 120000; // a hang guard only

enum class Moment
{
    start,
    run,
    wizardRelease,
    restore
};

const char* nameOf (Moment moment)
{
    switch (moment)
    {
        case Moment::start: return "start";
        case Moment::run: return "run";
        case Moment::wizardRelease: return "wizard release";
        case Moment::restore: return "restore";
    }
    return "?";
}

int millisecondsSince (Clock::time_point then)
{
    return (int) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - then).count();
}

/** The host as a person starts it, without a tray; its output appended to one log. */
struct Host
{
    pid_t pid = -1;

    static Host start (bool window, const std::string& log)
    {
        Host host;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        std::vector<const char*> argv { TESSALY_DESKTOP, "--no-tray" };
        if (! window)
            argv.push_back ("--background");
        argv.push_back (nullptr);
        if (posix_spawn (&host.pid, TESSALY_DESKTOP, &actions, nullptr, const_cast<char**> (argv.data()), environ) != 0)
            host.pid = -1;
        posix_spawn_file_actions_destroy (&actions);
        return host;
    }

    /** Reaps the host once it has ended: its pid is then free for any process of the
        machine, so nothing signals it again. */
    bool running()
    {
        if (pid > 0 && ::waitpid (pid, nullptr, WNOHANG) != 0)
            pid = -1;
        return pid > 0;
    }

    void kill()
    {
        if (pid <= 0)
            return;
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
        pid = -1;
    }

    /** SIGTERM, as a logout sends it; the exit status, or -1 when it did not end. */
    int quit()
    {
        if (pid <= 0)
            return -1;
        ::kill (pid, SIGTERM);
        int status = 0;
        const bool ended = waitUntil ([&] { return ::waitpid (pid, &status, WNOHANG) == pid; }, startGuardMs);
        if (! ended)
            kill();
        pid = -1;
        return ended && WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }
};

/** The fields of the lines of a `pactl list short` listing. */
std::vector<std::vector<std::string>> shortList (const std::string& what)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines (commandOutput ("pactl list short " + what + " 2>/dev/null"));
    for (std::string line; std::getline (lines, line);)
    {
        std::vector<std::string> fields;
        std::istringstream cells (line);
        for (std::string cell; std::getline (cells, cell, '\t');)
            fields.push_back (cell);
        rows.push_back (fields);
    }
    return rows;
}

std::string defaultSink()
{
    auto name = commandOutput ("pactl get-default-sink 2>/dev/null");
    while (! name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

class HostKillTest : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        // Whatever the host started and leaves behind comes to this process, which can see it.
        ASSERT_TRUE (Orphans::adopt());
        char pattern[] = "/tmp/host_kill_XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        folder = pattern;
        server = std::make_unique<PrivateSoundServer> (GetParam(), folder, sinkLines);
        const auto home = folder + "/home";
        ::setenv ("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv ("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        ::setenv ("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        ::setenv ("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
        ::unsetenv ("XDG_DOCUMENTS_DIR");
        ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
        // No system bus to look for, and no account service to reach.
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder + "/no-bus").c_str(), 1);
        ::setenv ("REZOVERIZO_SERVICE_URL", "http://127.0.0.1:9", 1);
        ASSERT_TRUE (server->start()) << "the test's " << GetParam() << " server did not start; its log:\n"
                                      << server->log();
        // Another program's sound, playing on the output all along: the host moves it into its tap.
        startPlayer();
        hostLog = folder + "/host.log";
    }

    /** Another program's sound on the server's default output, as a player of the user's. */
    void startPlayer()
    {
        player = ShellChild::shell ("exec pacat --playback --raw --format=s16le --rate=48000 --channels=2 --latency-msec=50 "
                                    "< /dev/zero > "
                                    + folder + "/player.log 2>&1");
        ASSERT_TRUE (waitUntil ([&] { return playerInput() != nullptr; }, 60000)) << commandOutput ("cat " + folder + "/player.log");
    }

    /** A new server for a row, with two outputs (so that one that lost its default has another
        to fall back to), its home in a folder of the row's own, and the player on it. */
    void restartWithTwoOutputs (const std::string& rowFolder)
    {
        player.stop();
        server->stop();
        ASSERT_EQ (::mkdir (rowFolder.c_str(), 0700), 0);
        server = std::make_unique<PrivateSoundServer> (GetParam(), rowFolder, std::string (sinkLines) + otherSinkLine);
        server->rememberDefaults();
        ASSERT_TRUE (server->start()) << server->log();
        startPlayer();
    }

    void TearDown() override
    {
        host.kill();
        wizard.reset();
        player.stop();
        if (server != nullptr)
            server->stop();
        Orphans::endAll (own());
        if (! folder.empty())
            std::system (("rm -rf " + folder).c_str());
    }

    static constexpr const char* sinkLines =
        "load-module module-null-sink sink_name=out rate=48000 channels=2 channel_map=front-left,front-right "
        "sink_properties='device.description=\"Speakers\"'\n";
    static constexpr const char* otherSinkLine =
        "load-module module-null-sink sink_name=other rate=48000 channels=2 channel_map=front-left,front-right "
        "sink_properties='device.description=\"Other\"'\n";

    /** The player's stream row, while the server lists it. */
    std::unique_ptr<std::vector<std::string>> playerInput()
    {
        const auto clients = shortList ("clients");
        std::set<std::string> players;
        for (const auto& row : clients)
            if (row.size() >= 3 && row[2].find ("pacat") != std::string::npos)
                players.insert (row[0]);
        for (const auto& row : shortList ("sink-inputs"))
            if (row.size() >= 3 && players.count (row[2]) != 0)
                return std::make_unique<std::vector<std::string>> (row);
        return nullptr;
    }

    std::string sinkIndex (const std::string& name)
    {
        for (const auto& row : shortList ("sinks"))
            if (row.size() >= 2 && row[1] == name)
                return row[0];
        return {};
    }

    bool tapped() { return defaultSink() == tapSink; }

    /** The server as the user had it: what is not, in why. */
    bool serverPutBack (std::string& why)
    {
        why.clear();
        if (const auto sink = defaultSink(); sink != server->defaultSink)
            why += "the default sink is \"" + sink + "\"; ";
        for (const auto& row : shortList ("modules"))
            if (row.size() >= 3 && row[2].find (tapSink) != std::string::npos)
                why += "module " + row[0] + " (" + row[1] + ") of the host is loaded; ";
        for (const auto& row : shortList ("sinks"))
            if (row.size() >= 2 && row[1].find (tapSink) != std::string::npos)
                why += "the sink " + row[1] + " is there; ";
        const auto input = playerInput();
        if (input == nullptr)
            why += "the player's stream is gone; ";
        else if ((*input)[1] != sinkIndex (server->defaultSink))
            why += "the player's stream is on sink " + (*input)[1] + ", not the output; ";
        return why.empty();
    }

    /** The children this test knows of: the server, the player, the host while it runs and the
        wizard; any other is an orphan that a host left. */
    std::set<pid_t> own() const
    {
        return { server != nullptr ? server->pid() : -1, player.pid, host.pid, wizard != nullptr ? wizardPid : -1 };
    }

    /** settings.json as a person's editor would find it. */
    bool settingsKeepDefault (std::string& why)
    {
        const auto file = velko::vasq::Settings::defaultFile();
        juce::var parsed;
        const auto result = juce::JSON::parse (file.loadFileAsString(), parsed);
        if (result.failed() || ! parsed.isObject())
            why = "settings.json does not parse (" + result.getErrorMessage().toStdString() + ")";
        else if (parsed["previousDefaultSink"].toString() != juce::String (server->defaultSink))
            why = "settings.json names \"" + parsed["previousDefaultSink"].toString().toStdString() + "\" as the replaced default";
        else
            why.clear();
        return why.empty();
    }

    /** The wizard: Ondrel's real release handshake in a process of its own, with the lease. */
    bool startWizard()
    {
        wizard = std::make_unique<HelperProcess> (WIZARD_HANDSHAKE_PEER);
        if (wizard->readLine (60000) != "ready")
            return false;
        wizardPid = (pid_t) wizard->request ("pid").getIntValue();
        return wizardPid > 0;
    }

    void endWizard()
    {
        if (wizard == nullptr)
            return;
        wizard->send ("quit");
        if (wizard->finish (60000) < 0)
            wizard->killHard();
        wizard.reset();
    }

    std::string folder, hostLog;
    std::unique_ptr<PrivateSoundServer> server;
    ShellChild player;
    Host host;
    std::unique_ptr<HelperProcess> wizard;
    pid_t wizardPid = -1;
};

TEST_P (HostKillTest, NothingOfAKilledHostOutlivesIt)
{
    // A first run, started and quit in order: how long each stage takes here, and what a normal
    // run leaves (the settings' replaced default).
    auto began = Clock::now();
    host = Host::start (true, hostLog);
    ASSERT_TRUE (waitUntil ([&] { return tapped(); }, startGuardMs)) << commandOutput ("tail -n 30 " + hostLog);
    const int startMs = millisecondsSince (began);
    std::string why;
    ASSERT_TRUE (waitUntil ([&] { return settingsKeepDefault (why); }, 30000)) << why;
    ASSERT_TRUE (waitUntil ([&] { const auto in = playerInput(); return in != nullptr && (*in)[1] == sinkIndex (tapSink); }, 30000));

    ASSERT_TRUE (startWizard()) << wizard->errorOutput();
    began = Clock::now();
    ASSERT_TRUE (wizard->send ("hold"));
    const auto holdAnswer = wizard->readLine (startGuardMs);
    ASSERT_TRUE (holdAnswer.startsWith ("ok ")) << holdAnswer << "\n"
                                                << wizard->errorOutput();
    const int releaseMs = millisecondsSince (began);
    ASSERT_TRUE (serverPutBack (why)) << "after the wizard's release: " << why;
    endWizard();
    ASSERT_TRUE (waitUntil ([&] { return tapped(); }, startGuardMs)) << "the hold did not end with the wizard";

    began = Clock::now();
    ASSERT_EQ (host.quit(), 0);
    const int quitMs = millisecondsSince (began);
    ASSERT_TRUE (serverPutBack (why)) << "after a normal quit: " << why;
    // The watch that would have put the server back ends with the host's quit as well.
    std::string left;
    ASSERT_TRUE (waitUntil ([&] { return Orphans::noneRunning (own(), &(left = {})); }, putBackLimitMs)) << "left running: " << left;
    std::cout << "[ kills    ] " << GetParam() << ": start " << startMs << " ms, wizard release " << releaseMs << " ms, quit "
              << quitMs << " ms" << std::endl;

    const auto seed = std::random_device()();
    std::cout << "[ kills    ] seed " << seed << std::endl;
    std::mt19937 random (seed);
    const auto within = [&] (int limitMs) { return std::chrono::milliseconds (std::uniform_int_distribution<int> (0, limitMs) (random)); };

    int held = 0, slowestMs = 0;
    std::vector<std::string> failures;
    int counts[4] = {};
    for (int run = 0; run < killCount; ++run)
    {
        const auto moment = Moment (std::uniform_int_distribution<int> (0, 3) (random));
        const bool window = std::uniform_int_distribution<int> (0, 3) (random) == 0;
        ++counts[(int) moment];
        host = Host::start (window, hostLog);
        const auto spawned = Clock::now();
        std::string failure;
        // The start before this one ended in a kill: this one taps as usual.
        const auto startsNormally = [&] {
            if (waitUntil ([&] { return tapped(); }, startGuardMs))
                return true;
            failure = "the start after a kill did not tap; ";
            return false;
        };
        switch (moment)
        {
            case Moment::start:
                std::this_thread::sleep_for (within (startMs + startMs / 5));
                break;
            case Moment::run:
                if (startsNormally())
                    std::this_thread::sleep_for (within (500));
                break;
            case Moment::wizardRelease:
                if (startsNormally())
                {
                    if (! startWizard() || ! wizard->send ("hold"))
                        failure += "the wizard did not start; ";
                    std::this_thread::sleep_for (within (releaseMs + releaseMs / 5));
                }
                break;
            case Moment::restore:
                if (startsNormally())
                {
                    std::this_thread::sleep_for (within (300));
                    if (host.running())
                        ::kill (host.pid, SIGTERM);
                    std::this_thread::sleep_for (within (quitMs + quitMs / 5));
                }
                break;
        }
        const auto killed = Clock::now();
        host.kill();
        std::string server, children, settings;
        int serverMs = -1, childrenMs = -1; // when each first held
        const bool putBack = waitUntil (
            [&] {
                if (serverMs < 0 && serverPutBack (server))
                    serverMs = millisecondsSince (killed);
                if (childrenMs < 0 && Orphans::noneRunning (own(), &(children = {})))
                    childrenMs = millisecondsSince (killed);
                return serverMs >= 0 && childrenMs >= 0;
            },
            putBackLimitMs - millisecondsSince (killed));
        const int tookMs = millisecondsSince (killed);
        const bool settingsKept = settingsKeepDefault (settings);
        endWizard();
        const auto kill = "kill " + std::to_string (run + 1) + " (" + nameOf (moment) + (window ? ", window" : "") + ", "
                        + std::to_string (millisecondsSince (spawned) - tookMs) + " ms after the start): ";
        if (putBack && settingsKept && failure.empty())
        {
            ++held;
            slowestMs = std::max (slowestMs, tookMs);
            std::cout << "[ kills    ] " << kill << "the server put back " << serverMs << " ms, the last process gone "
                      << childrenMs << " ms after the kill" << std::endl;
        }
        else
        {
            failure += (serverMs < 0 ? server : "") + (childrenMs < 0 ? "left running: " + children + "; " : "") + settings;
            failures.push_back (kill + failure);
            std::cout << "[ kills    ] " << kill << failure << std::endl;
            // The next start cleans up what is left, as it would for the user.
            Orphans::endAll (own());
        }
    }

    // And after the last kill, a start and a quit as usual.
    host = Host::start (false, hostLog);
    EXPECT_TRUE (waitUntil ([&] { return tapped(); }, startGuardMs)) << "the start after the last kill did not tap";
    EXPECT_EQ (host.quit(), 0);
    EXPECT_TRUE (serverPutBack (why)) << why;
    EXPECT_TRUE (waitUntil ([&] { return Orphans::noneRunning (own(), &(left = {})); }, putBackLimitMs)) << "left running: " << left;

    std::cout << "[ kills    ] " << GetParam() << ": " << held << " of " << killCount << " kills held (start " << counts[0] << ", run "
              << counts[1] << ", wizard release " << counts[2] << ", restore " << counts[3] << "); the slowest put-back took "
              << slowestMs << " ms" << std::endl;
    for (const auto& line : failures)
        ADD_FAILURE() << line;
    EXPECT_EQ (held, killCount);
}

/** When and how the host ends against a restarting server. */
struct RestartKillRow
{
    const char* name;
    bool terminated;       // SIGTERM, as a logout ends it (its own end), else SIGKILL
    bool whileDown;        // ended while the server is stopped, the server started again at once
    int killAfterAnswerMs; // else ended this long after the new server lists its outputs again
};

TEST_P (HostKillTest, AnEndAcrossAServerRestartLeavesTheUsersDefault)
{
    const RestartKillRow rows[] = {
        { "killed while the server is down", false, true, 0 },
        { "killed 0.3 s after the server answers again", false, false, 300 },
        { "ended by SIGTERM while the server is down", true, true, 0 },
        { "ended by SIGTERM 0.3 s after the server answers again", true, false, 300 },
    };
    int rowIndex = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        restartWithTwoOutputs (folder + "/restart" + std::to_string (++rowIndex));
        if (HasFatalFailure())
            return;
        host = Host::start (false, hostLog);
        ASSERT_TRUE (waitUntil ([&] { return tapped(); }, startGuardMs)) << commandOutput ("tail -n 30 " + hostLog);
        // WirePlumber stores a new default a moment after it changes; PulseAudio as it stops.
        if (server->pipeWire)
            ASSERT_TRUE (waitUntil ([&] { return server->remembers (tapSink); }, 60000)) << "the tap as the stored default";
        player.stop();
        server->stop();
        ASSERT_TRUE (server->remembers (tapSink)) << "the stopped server remembers the tap as its default";

        // A host that ends by SIGTERM may wait for the server that is coming back: it ends on a
        // thread of its own while the server starts.
        int exitStatus = 0;
        const auto end = [&] {
            if (row.terminated)
                exitStatus = host.quit();
            else
                host.kill();
        };
        if (row.whileDown)
        {
            std::thread ending (end);
            const auto restarted = server->restart();
            ending.join();
            ASSERT_TRUE (restarted) << server->log();
        }
        else
        {
            ASSERT_TRUE (server->restart()) << server->log();
            std::this_thread::sleep_for (std::chrono::milliseconds (row.killAfterAnswerMs));
            end();
        }
        EXPECT_EQ (exitStatus, 0) << commandOutput ("tail -n 30 " + hostLog);
        const auto killed = Clock::now();
        for (const int seconds : { 1, 5 })
        {
            std::this_thread::sleep_until (killed + std::chrono::seconds (seconds));
            EXPECT_EQ (defaultSink(), "out") << seconds << " s after the host ended";
            startPlayer();
            if (HasFatalFailure())
                return;
            EXPECT_EQ ((*playerInput())[1], sinkIndex ("out")) << "a new player's stream " << seconds << " s after the host ended";
            player.stop();
        }
        // The host's restore watch is done, then the server stops and writes what it remembers.
        std::string left;
        ASSERT_TRUE (waitUntil ([&] { return Orphans::noneRunning (own(), &(left = {})); }, 30000)) << "left running: " << left;
        server->stop();
        EXPECT_FALSE (server->remembers (tapSink)) << "the tap's name in what the server remembers";
        if (! HasFailure())
            std::cout << "[ kills    ] " << row.name << " (" << GetParam() << "): \"out\" the default and a new player's output 1 s and 5 s after"
                      << std::endl;
    }
}

/** How the user ends a host whose server went away and stays away. */
enum class End
{
    terminate, // SIGTERM, as a logout sends it
    interrupt, // SIGINT, a terminal's Ctrl-C
    closeButton // the window's close button (no tray: closing quits)
};

// The host with its window and page up, its server stopped and staying stopped while it ends:
// the end waits its few seconds for the server in vain, then exits 0 without a crash report
// (the page's libraries' threads once woke in that wait in code already unmapped). The server
// started again after the end gets the user's output as its default from the host's watch.
TEST_P (HostKillTest, AnEndWhileTheServerStaysGoneIsOrderly)
{
    const struct
    {
        const char* name;
        End end;
    } rows[] = {
        { "SIGTERM", End::terminate },
        { "SIGINT", End::interrupt },
        { "the window's close button", End::closeButton },
    };
    const auto crashReports = [&] { return commandOutput ("find " + folder + " -name '*_crash.txt' 2>/dev/null"); };
    ::setenv ("VELKO_VASQ_DEBUG_LOG", "1", 1);
    int rowIndex = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        restartWithTwoOutputs (folder + "/gone" + std::to_string (++rowIndex));
        if (HasFatalFailure())
            return;
        // The server's home is the row's: so are the host's settings and its log.
        const auto debugLog = velko::vasq::Settings::defaultFile().getSiblingFile ("host.log");
        host = Host::start (true, hostLog);
        ASSERT_TRUE (waitUntil ([&] { return tapped(); }, startGuardMs)) << commandOutput ("tail -n 30 " + hostLog);
        // The page is up: the web view's libraries are in the process, their threads running.
        ASSERT_TRUE (waitUntil ([&] { return debugLog.loadFileAsString().contains ("[ui] page ready"); }, startGuardMs))
            << debugLog.loadFileAsString();
        if (server->pipeWire)
            ASSERT_TRUE (waitUntil ([&] { return server->remembers (tapSink); }, 60000)) << "the tap as the stored default";
        player.stop();
        server->stop();

        const auto ended = Clock::now();
        int status = -1;
        switch (row.end)
        {
            case End::terminate: ::kill (host.pid, SIGTERM); break;
            case End::interrupt: ::kill (host.pid, SIGINT); break;
            case End::closeButton:
                // Sent again until it ends: a close that reaches the window before its page
                // takes it is not lost for good.
                break;
        }
        auto closeSent = Clock::time_point();
        const bool exited = waitUntil (
            [&] {
                if (row.end == End::closeButton && Clock::now() - closeSent > std::chrono::milliseconds (200))
                {
                    closeSent = Clock::now();
                    commandOutput (std::string (X_WINDOW_TOOL) + " close 'Tessaly Desktop' 2>&1");
                }
                return ::waitpid (host.pid, &status, WNOHANG) == host.pid;
            },
            startGuardMs);
        if (exited)
            host.pid = -1;
        ASSERT_TRUE (exited) << "the host did not end; " << commandOutput ("tail -n 30 " + hostLog);
        std::cout << "[ gone     ] " << row.name << " (" << GetParam() << "): ended in " << millisecondsSince (ended) << " ms"
                  << std::endl;
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0)
            << (WIFSIGNALED (status) ? "killed by signal " + std::to_string (WTERMSIG (status)) : "status " + std::to_string (WEXITSTATUS (status)))
            << "\n" << commandOutput ("tail -n 30 " + hostLog);
        EXPECT_EQ (crashReports(), "");
        EXPECT_TRUE (debugLog.loadFileAsString().contains ("[engine] stop: quit")) << debugLog.loadFileAsString();

        // The server comes back: the host's watch gives it the user's output.
        ASSERT_TRUE (server->restart()) << server->log();
        const auto back = Clock::now();
        for (const int seconds : { 1, 5 })
        {
            std::this_thread::sleep_until (back + std::chrono::seconds (seconds));
            EXPECT_EQ (defaultSink(), "out") << seconds << " s after the server came back";
        }
        std::string left;
        ASSERT_TRUE (waitUntil ([&] { return Orphans::noneRunning (own(), &(left = {})); }, 30000)) << "left running: " << left;
    }
    ::unsetenv ("VELKO_VASQ_DEBUG_LOG");
}

// An abort sent to the host early in its run and later, each to a host of its own with its
// window and correction up: each ends the host by SIGABRT and leaves one crash report that
// names it. The GPU engine's OpenCL driver is let in under the sanitizer too (its compiler is
// what once put handlers of its own over the reporter's and swallowed the abort).
TEST_P (HostKillTest, EveryAbortLeavesItsReportAndEndsTheHost)
{
    const char* sanitizer = std::getenv ("ASAN_OPTIONS");
    const std::string savedSanitizer = sanitizer != nullptr ? sanitizer : "";
    ::setenv ("ASAN_OPTIONS", (savedSanitizer + (savedSanitizer.empty() ? "" : ":") + "use_sigaltstack=0").c_str(), 1);
    const auto reports = [&] {
        std::vector<std::string> found;
        std::istringstream lines (commandOutput ("find " + folder + " -name 'RezovErizo_Vasq_*_crash.txt' 2>/dev/null"));
        for (std::string line; std::getline (lines, line);)
            found.push_back (line);
        return found;
    };
    for (const int seconds : { 5, 30 })
    {
        SCOPED_TRACE (std::to_string (seconds) + " s after the start");
        const auto before = reports();
        const auto spawned = Clock::now();
        host = Host::start (true, hostLog);
        ASSERT_TRUE (waitUntil ([&] { return tapped(); }, startGuardMs)) << commandOutput ("tail -n 30 " + hostLog);
        std::this_thread::sleep_until (spawned + std::chrono::seconds (seconds));
        ::kill (host.pid, SIGABRT);
        int status = 0;
        const bool ended = waitUntil ([&] { return ::waitpid (host.pid, &status, WNOHANG) == host.pid; }, 60000);
        if (ended)
            host.pid = -1;
        ASSERT_TRUE (ended) << "the host lives on after the abort";
        EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGABRT) << "status " << status;
        const auto after = reports();
        ASSERT_EQ (after.size(), before.size() + 1) << "one report more";
        const auto added = std::find_if (after.begin(), after.end(), [&] (const auto& path) {
            return std::find (before.begin(), before.end(), path) == before.end();
        });
        ASSERT_NE (added, after.end());
        EXPECT_NE (commandOutput ("cat '" + *added + "'").find ("Signal:      6 - SIGABRT (Abort)"), std::string::npos)
            << commandOutput ("cat '" + *added + "'");
        // What the aborted host left on the server goes back with its watch, before the next start.
        std::string why, left;
        EXPECT_TRUE (waitUntil ([&] { return serverPutBack (why); }, 30000)) << why;
        ASSERT_TRUE (waitUntil ([&] { return Orphans::noneRunning (own(), &(left = {})); }, 30000)) << "left running: " << left;
    }
    ::setenv ("ASAN_OPTIONS", savedSanitizer.c_str(), 1);
}

/** An X server of the row's own (Xvfb), on the first free display from 190 up: its name
    (":190") once it answers, or empty. Killing it leaves the test's own display alone. */
std::string startOwnDisplay (ShellChild& xServer, const std::string& folder)
{
    for (int number = 190; number < 290; ++number)
    {
        if (::access (("/tmp/.X" + std::to_string (number) + "-lock").c_str(), F_OK) == 0)
            continue;
        const auto ready = folder + "/display-ready";
        ::unlink (ready.c_str());
        // The server writes its number once it takes connections; one taken meanwhile ends it.
        xServer = ShellChild::shell ("exec Xvfb :" + std::to_string (number) + " -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3> "
                                     + ready + " > /dev/null 2>&1");
        const auto answered = [&] { return juce::File (ready).loadFileAsString().trim().isNotEmpty(); };
        if (waitUntil ([&] { return answered() || ! xServer.running(); }, 60000) && answered())
            return ":" + std::to_string (number);
        xServer.stop();
    }
    return {};
}

// The host's display killed (its X server ended by SIGKILL) with the window and page up: the
// host ends with status 1 and one line on standard error and in host.log that says the display
// went away; the server is put back (by its watch) and no crash report is left.
TEST_P (HostKillTest, ADisplayThatGoesAwayEndsTheHostWithItsLine)
{
    ShellChild xServer;
    const auto display = startOwnDisplay (xServer, folder);
    ASSERT_FALSE (display.empty()) << "no display of the test's own";
    const char* testDisplay = std::getenv ("DISPLAY");
    const std::string savedDisplay = testDisplay != nullptr ? testDisplay : "";
    ::setenv ("DISPLAY", display.c_str(), 1);
    ::setenv ("VELKO_VASQ_DEBUG_LOG", "1", 1);
    const auto debugLog = velko::vasq::Settings::defaultFile().getSiblingFile ("host.log");
    host = Host::start (true, hostLog);
    ::setenv ("DISPLAY", savedDisplay.c_str(), 1);
    ::unsetenv ("VELKO_VASQ_DEBUG_LOG");
    ASSERT_TRUE (waitUntil ([&] { return tapped(); }, startGuardMs)) << commandOutput ("tail -n 30 " + hostLog);
    ASSERT_TRUE (waitUntil ([&] { return debugLog.loadFileAsString().contains ("[ui] page ready"); }, startGuardMs))
        << debugLog.loadFileAsString();

    ::kill (xServer.pid, SIGKILL);
    ASSERT_TRUE (waitUntil ([&] { return ! xServer.running(); }, 30000));
    int status = 0;
    const bool ended = waitUntil ([&] { return ::waitpid (host.pid, &status, WNOHANG) == host.pid; }, startGuardMs);
    if (ended)
        host.pid = -1;
    ASSERT_TRUE (ended) << "the host outlived its display";
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 1) << "status " << status;
    const auto line = "Tessaly Desktop: the display went away (the connection to the X server \"" + display + "\" was lost); it ends now.";
    const auto printed = commandOutput ("grep -cxF '" + line + "' " + hostLog);
    EXPECT_EQ (printed, "1\n") << commandOutput ("tail -n 20 " + hostLog);
    EXPECT_TRUE (debugLog.loadFileAsString().contains ("[app] " + line)) << debugLog.loadFileAsString();
    EXPECT_EQ (commandOutput ("find " + folder + " -name '*_crash.txt' 2>/dev/null"), "");
    std::string why, left;
    EXPECT_TRUE (waitUntil ([&] { return serverPutBack (why); }, 30000)) << why;
    EXPECT_TRUE (waitUntil ([&] { return Orphans::noneRunning (own(), &(left = {})); }, 30000)) << "left running: " << left;
}

INSTANTIATE_TEST_SUITE_P (Servers, HostKillTest, ::testing::Values ("pulseaudio", "pipewire"),
                          [] (const auto& info) { return info.param; });
} // namespace
