#include "plugin/knob/tilmet_launcher.h"

#include "common/text/strict_utf8.h"
#include "platform/folder_paths.h"
#include "platform/host_sandbox.h"
#include "platform/install_layout.h"
#include "platform/launchctl/agent_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace RezovErizo
{
namespace
{
constexpr const char* kRefusal = "the host cannot start the helper (probe)";
constexpr int kAlreadyLoaded = 5;
constexpr int kUnknownLabel = 113;
/** The longest wait between looks at the stop flag when no stop pipe exists. */
constexpr int kStopSliceMs = 50;
constexpr int kExitPollMs = 5;

using Clock = std::chrono::steady_clock;

std::int64_t millisecondsUntil (Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
}

/** launchctl's output as text: complete UTF-8 sequences kept, every other byte (a
    sequence cut at a chunk boundary, a zero byte) shown as U+FFFD. */
juce::String outputText (const std::string& bytes)
{
    std::string clean;
    clean.reserve (bytes.size());
    for (std::size_t i = 0; i < bytes.size();)
    {
        const auto lead = static_cast<unsigned char> (bytes[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4
                                               : lead >= 0xE0     ? 3
                                                                  : 2;
        if (i + length <= bytes.size() && isStrictUtf8 (bytes.data() + i, length))
        {
            clean.append (bytes, i, length);
            i += length;
        }
        else
        {
            clean += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return juce::String::fromUTF8 (clean.data(), static_cast<int> (clean.size()));
}

/** Waits until fd (when not -1) is readable, the stop is raised or waitMs pass. Returns
    1 when fd is readable (or closed), 0 when not (also after an interruption), -1 on a
    poll error; sets stopped. */
int waitReadable (int fd, int waitMs, const TilmetLauncher::StopSignal* stop, bool& stopped)
{
    pollfd watched[2] {};
    nfds_t count = 0;
    if (fd >= 0)
        watched[count++] = { fd, POLLIN, 0 };
    if (stop != nullptr && stop->descriptor() >= 0)
        watched[count++] = { stop->descriptor(), POLLIN, 0 };
    else if (stop != nullptr)
        waitMs = std::min (waitMs, kStopSliceMs);

    const int ready = ::poll (watched, count, waitMs);
    stopped = stop != nullptr && stop->isRaised();
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    return fd >= 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

void killAndReap (pid_t child)
{
    ::kill (child, SIGKILL);
    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }
}

TilmetLauncher::Result failure (const juce::String& step, const TilmetLauncher::LaunchctlRun& run)
{
    return { run.spawnError == EPERM ? TilmetLauncher::kNotAllowed : TilmetLauncher::kFailed, TilmetLauncher::describe (step, run) };
}

bool finished (const TilmetLauncher::LaunchctlRun& run)
{
    return run.spawnError == 0 && ! run.timedOut && ! run.stopped;
}

bool succeeded (const TilmetLauncher::LaunchctlRun& run)
{
    return finished (run) && (run.reaped || run.exitStatus == 0);
}

juce::String exitText (const TilmetLauncher::LaunchctlRun& run)
{
    return run.reaped ? " ran, exit unknown (the host reaped launchctl)" : " exit 0";
}

/** print-disabled lists the label, in double quotes, as turned off. */
bool listedAsDisabled (const juce::String& output, const juce::String& label)
{
    const auto quoted = "\"" + label + "\"";
    for (const auto& line : juce::StringArray::fromLines (output))
        if (line.contains (quoted) && (line.contains ("=> disabled") || line.contains ("=> true")))
            return true;
    return false;
}
} // namespace

//==============================================================================
TilmetLauncher::HostUser TilmetLauncher::HostUser::current() noexcept
{
    return { ::geteuid(), ::getuid() };
}

TilmetLauncher::StopSignal::StopSignal()
{
    if (::pipe2 (pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        pipeEnds[0] = pipeEnds[1] = -1;
}

TilmetLauncher::StopSignal::~StopSignal()
{
    for (const int fd : pipeEnds)
        if (fd >= 0)
            ::close (fd);
}

void TilmetLauncher::StopSignal::raise() noexcept
{
    if (! raised.exchange (true) && pipeEnds[1] >= 0)
    {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write (pipeEnds[1], &byte, 1);
    }
}

//==============================================================================
juce::String TilmetLauncher::configuredLaunchctlPath()
{
    const char* value = std::getenv (kLaunchctlPathVariable);
    if (value != nullptr && value[0] == '/')
        if (const auto path = strictUtf8OrEmpty (value, std::strlen (value)); path.isNotEmpty())
            return path;
    // An installed plug-in asks the launchd stand-in installed with it.
    const auto installed = Platform::InstallLayout::installedProgram (Platform::InstallLayout::launchctlProgram);
    return installed.empty() ? juce::String (kInstalledLaunchctlPath) : juce::String::fromUTF8 (installed.c_str());
}

juce::String TilmetLauncher::installedTilmet()
{
    const auto installed = Platform::InstallLayout::installedProgram (kInstalledTilmetProgram);
    return juce::String::fromUTF8 (installed.c_str());
}

bool TilmetLauncher::writeAgentFile (const juce::String& path, const juce::String& tilmet)
{
    if (path.isEmpty() || tilmet.isEmpty() || tilmet.containsAnyOf ("\r\n"))
        return false;
    const juce::File file (path);
    if (file.exists())
        return false;
    if (! file.getParentDirectory().createDirectory())
        return false;
    const auto text = Platform::AgentFile::entryText ("Tilmet", { tilmet.toStdString() });
    return file.replaceWithText (juce::String::fromUTF8 (text.c_str()), false, false, "\n");
}

juce::String TilmetLauncher::agentFilePath (const Config& config)
{
    if (config.plistPath.isNotEmpty())
        return config.plistPath;
    const auto folder = Platform::autostartFolderPath();
    return folder.empty() ? juce::String() : juce::String::fromUTF8 (folder.c_str()) + "/" + config.label + ".desktop";
}

juce::String TilmetLauncher::describe (const juce::String& step, const LaunchctlRun& run)
{
    if (run.spawnError != 0)
        return step + ": launchctl could not be started (errno " + juce::String (run.spawnError) + ")";
    if (run.stopped)
        return step + ": launchctl stopped (the launcher is closing)";
    if (run.timedOut)
        return step + ": launchctl did not finish";
    const auto output = run.output.trim();
    return step + " exit " + juce::String (run.exitStatus) + (output.isNotEmpty() ? " (" + output + ")" : juce::String());
}

TilmetLauncher::LaunchctlRun TilmetLauncher::runLaunchctl (const Config& config, const juce::StringArray& args, const StopSignal* stop)
{
    LaunchctlRun run;
    int ends[2] { -1, -1 };
    if (::pipe2 (ends, O_CLOEXEC) != 0)
    {
        run.spawnError = errno;
        return run;
    }

    std::vector<std::string> words { config.launchctlPath.toStdString() };
    for (const auto& arg : args)
        words.push_back (arg.toStdString());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back (word.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2 (&actions, ends[1], 1);
    ::posix_spawn_file_actions_adddup2 (&actions, ends[1], 2);
    ::posix_spawn_file_actions_addclosefrom_np (&actions, 3);
    pid_t child = -1;
    const int spawned = ::posix_spawn (&child, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy (&actions);
    ::close (ends[1]);
    if (spawned != 0)
    {
        ::close (ends[0]);
        run.spawnError = spawned;
        return run;
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds (config.timeoutMs);
    std::string collected;
    char chunk[kReadChunkBytes];
    for (;;)
    {
        const auto remaining = millisecondsUntil (deadline);
        if (remaining < 1)
        {
            run.timedOut = true;
            break;
        }
        const int ready = waitReadable (ends[0], static_cast<int> (std::min<std::int64_t> (remaining, 1 << 30)), stop, run.stopped);
        if (run.stopped || ready < 0)
            break;
        if (ready == 0)
            continue; // interrupted, or a slice of the stop wait: the deadline decides
        const auto got = ::read (ends[0], chunk, sizeof (chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (collected.size() < static_cast<std::size_t> (kOutputKeepBytes))
            collected.append (chunk, static_cast<std::size_t> (got));
    }
    ::close (ends[0]);

    if (run.timedOut || run.stopped)
    {
        killAndReap (child);
        return run;
    }

    for (;;)
    {
        int status = 0;
        const pid_t waited = ::waitpid (child, &status, WNOHANG);
        if (waited == child)
        {
            run.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
            run.output = outputText (collected);
            return run;
        }
        if (waited < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno == ECHILD)
            {
                run.reaped = true;
                run.output = outputText (collected);
            }
            return run;
        }
        if (millisecondsUntil (deadline) <= 0)
            run.timedOut = true;
        else
            waitReadable (-1, kExitPollMs, stop, run.stopped); // a short sleep the stop cuts off
        if (run.timedOut || run.stopped)
        {
            killAndReap (child);
            return run;
        }
    }
}

TilmetLauncher::Result TilmetLauncher::launch (const Config& config, const StopSignal* stop)
{
    if (config.user.effective == 0)
        return { kElevated, kRefusal };
    switch (Platform::hostSandbox (config.flatpakInfoPath.toRawUTF8()))
    {
        case Platform::HostSandbox::appSandbox: return { kNotAllowed, kRefusal };
        case Platform::HostSandbox::flatpak: return { kFlatpak, kRefusal };
        case Platform::HostSandbox::none: break;
    }

    const auto path = agentFilePath (config);
    const juce::String domain = "gui/" + juce::String (static_cast<std::uint64_t> (config.user.real));
    const auto target = domain + "/" + config.label;

    const auto first = runLaunchctl (config, { "kickstart", target }, stop);
    if (succeeded (first))
        return { kStarted, "kickstart " + target + exitText (first) };
    if (! finished (first) || first.exitStatus != kUnknownLabel)
        return failure ("kickstart", first);

    // An installed plug-in finds no agent file at its first start: it writes the one the
    // installation implies (its own prefix's Tilmet), as an installer would have.
    juce::String wrote;
    if (! path.isEmpty() && ! juce::File (path).exists() && writeAgentFile (path, config.installedTilmetPath))
        wrote = "wrote " + path + " for " + config.installedTilmetPath + ", ";
    if (path.isEmpty() || ! juce::File (path).existsAsFile())
        return { kNotInstalled, "kickstart exit 113 and no LaunchAgent at " + path };

    const auto bootstrap = runLaunchctl (config, { "bootstrap", domain, path }, stop);
    if (! (succeeded (bootstrap) || (finished (bootstrap) && bootstrap.exitStatus == kAlreadyLoaded)))
        return failure ("bootstrap", bootstrap);

    const auto second = runLaunchctl (config, { "kickstart", target }, stop);
    if (succeeded (second))
        return { kStarted, wrote + "bootstrap " + domain + " " + path + " (" + describe ("bootstrap", bootstrap) + ") then kickstart" + exitText (second) };

    if (! bootstrap.reaped && bootstrap.exitStatus == kAlreadyLoaded && finished (second) && second.exitStatus == kUnknownLabel)
    {
        const auto listing = runLaunchctl (config, { "print-disabled", domain }, stop);
        const auto head = describe ("bootstrap", bootstrap) + ", " + describe ("kickstart after bootstrap", second);
        if (listedAsDisabled (listing.output, config.label))
            return { kFailed, head + " - the Tilmet is turned off in Login Items" };
        return { kFailed, head + ", " + describe ("print-disabled", listing) + " - the label is not listed as disabled" };
    }
    return failure ("kickstart after bootstrap", second);
}

//==============================================================================
TilmetLauncher::AsyncLaunch::AsyncLaunch() : juce::Thread ("VelkoTilmetLaunch") {}

TilmetLauncher::AsyncLaunch::~AsyncLaunch()
{
    // A launchctl still running is killed now, so the attempt ends in moments: wait for
    // it rather than kill the thread (a cancelled thread aborts the host).
    stop.raise();
    stopThread (-1);
}

bool TilmetLauncher::AsyncLaunch::startLaunch (const Config& config, Callback onResult)
{
    if (isThreadRunning())
        return false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        pendingConfig = config;
        pendingCallback = std::move (onResult);
    }
    if (startThread (juce::Thread::Priority::normal))
        return true;
    const std::lock_guard<std::mutex> lock (mutex);
    pendingCallback = nullptr;
    return false;
}

void TilmetLauncher::AsyncLaunch::run()
{
    Config config;
    Callback callback;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        config = pendingConfig;
        callback = std::move (pendingCallback);
        pendingCallback = nullptr;
    }
    const auto result = TilmetLauncher::launch (config, &stop);
    if (callback)
        callback (result);
}
} // namespace RezovErizo
