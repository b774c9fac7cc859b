/*
 * Runs a PulseAudio or PipeWire daemon as a child process group and drives it with pactl commands
 * through the shell. The constructor prepares the folders and sets the process environment, which
 * the daemon and each later pactl call inherit, so both ends find the same socket. start and
 * restart share launch, which spawns the daemon, has the sinks made and polls until the server
 * reports them. pid -1 marks a child that is gone, and stop, running and the moves all rely on it.
 */
#include "support/private_sound_server.h"

#include "support/wait_until.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>
#include <vector>

extern char** environ;

namespace RezovErizo::Testing
{
// The moved-from child is left with -1, so its destructor does not stop the group that now belongs
// to this one.
ShellChild::ShellChild (ShellChild&& other) noexcept : pid (std::exchange (other.pid, -1)) {}

ShellChild& ShellChild::operator= (ShellChild&& other) noexcept
{
    // Ends and reaps the child held so far; overwriting its pid would leave it running with nobody
    // to stop it.
    stop();
    pid = std::exchange (other.pid, -1);
    return *this;
}

ShellChild ShellChild::shell (const std::string& command)
{
    ShellChild child;
    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is why stop
    // can signal the whole group through -pid.
    posix_spawnattr_setpgroup (&attributes, 0);
    const char* argv[] = { "/bin/sh", "-c", command.c_str(), nullptr };
    if (posix_spawn (&child.pid, "/bin/sh", nullptr, &attributes, const_cast<char**> (argv), environ) != 0)
        child.pid = -1;
    posix_spawnattr_destroy (&attributes);
    return child;
}

bool ShellChild::running()
{
    if (pid <= 0)
        return false;
    int status = 0;
    // WNOHANG returns 0 while the child lives. Once it is reaped the system may reuse the number,
    // so pid is cleared to keep stop from signalling a stranger.
    if (::waitpid (pid, &status, WNOHANG) == pid)
    {
        pid = -1;
        return false;
    }
    return true;
}

void ShellChild::stop()
{
    // Without this check a pid of 0 would signal the caller's own group, and -1 would turn into
    // process 1.
    if (pid <= 0)
        return;
    ::kill (-pid, SIGTERM);
    int status = 0;
    ::waitpid (pid, &status, 0);
    pid = -1;
}

// The exit status is dropped and a failed popen also gives an empty text, so callers can judge by
// the printed text alone.
std::string commandOutput (const std::string& command)
{
    std::string text;
    if (auto* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];
        for (std::size_t n; (n = std::fread (buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append (buffer, n);
        ::pclose (pipe);
    }
    return text;
}

namespace
{
std::string firstSinkName (const std::string& lines)
{
    const auto at = lines.find ("sink_name=");
    if (at == std::string::npos)
        return {};
    // 10 is the length of "sink_name=". From "sink_name=out1 rate=48000" this takes "out1"; a name
    // that ends the text is taken up to the end, since the length then exceeds what is left.
    const auto from = at + 10;
    return lines.substr (from, lines.find_first_of (" \n", from) - from);
}
/** The lines in the other order: after a restart the outputs come back in another order (as a
    machine's devices may), so that a server that lost its default does not fall back to the
    first output by chance. */
std::string reversedLines (const std::string& lines)
{
    std::istringstream in (lines);
    std::vector<std::string> all;
    for (std::string line; std::getline (in, line);)
        all.push_back (line);
    std::string out;
    for (auto line = all.rbegin(); line != all.rend(); ++line)
        out += *line + "\n";
    return out;
}
} // namespace

// socket is chosen by pipeWire, which must therefore stay declared before it. Any kind but
// "pipewire" means PulseAudio.
PrivateSoundServer::PrivateSoundServer (const std::string& kind, const std::string& folderToUse, const std::string& lines)
    : pipeWire (kind == "pipewire"),
      folder (folderToUse),
      socket (pipeWire ? folderToUse + "/run/pulse/native" : folderToUse + "/native"),
      defaultSink (firstSinkName (lines)),
      sinkLines (lines)
{
    const auto runtime = folder + "/run", home = folder + "/home";
    ::mkdir (runtime.c_str(), 0700);
    ::mkdir (home.c_str(), 0700);
    // The session manager and the PulseAudio front end start only after pipewire answers, and the
    // final wait keeps the D-Bus session alive while they run.
    std::ofstream (folder + "/session.sh") << "pipewire &\n"
                                              "until pw-cli info 0 >/dev/null 2>&1; do sleep 0.05; done\n"
                                              "wireplumber &\n"
                                              "pipewire-pulse &\n"
                                              "wait\n";
    ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv ("HOME", home.c_str(), 1);
    ::setenv ("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
}

void PrivateSoundServer::writeScript (bool setDefault) const
{
    std::ofstream script (folder + "/script.pa");
    script << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n";
    if (restoreModules)
        script << "load-module module-stream-restore\n";
    script << (setDefault ? sinkLines : reversedLines (sinkLines));
    if (restoreModules)
        script << "load-module module-default-device-restore\n";
    // Comes after the sink lines because the sink it names exists only once they have run.
    if (setDefault)
        script << "set-default-sink " << defaultSink << "\n";
}

bool PrivateSoundServer::start() { return launch (true); }

bool PrivateSoundServer::restart() { return launch (false); }

void PrivateSoundServer::rememberDefaults()
{
    // Read when the next script is written; the variables below likewise reach only a daemon
    // spawned later.
    restoreModules = true;
    ::setenv ("XDG_CONFIG_HOME", (folder + "/home/.config").c_str(), 1);
    ::setenv ("XDG_STATE_HOME", (folder + "/home/.local/state").c_str(), 1);
}

// Both searches run for either kind, and one printed file name is enough. WirePlumber's line must
// match to its end, so "out" is not found in "out2".
bool PrivateSoundServer::remembers (const std::string& name) const
{
    // PulseAudio's databases, binary ones too (grep reads them as text); WirePlumber's configured
    // defaults (not its history of earlier ones).
    return ! commandOutput ("grep -arl -- '" + name + "' " + folder + "/home/.config/pulse 2>/dev/null; grep -l -- '^default.configured.audio.sink="
                            + name + "$' " + folder + "/home/.local/state/wireplumber/default-nodes 2>/dev/null")
                 .empty();
}

bool PrivateSoundServer::launch (bool setDefault)
{
    if (! pipeWire)
        writeScript (setDefault);
    const auto eventually = [] (const std::function<bool()>& condition) { return waitUntil (condition, 60000); };
    // exec replaces the shell, so daemon.pid is the server's own process, or that of
    // dbus-run-session, and running notices its end directly.
    daemon = pipeWire ? ShellChild::shell ("exec dbus-run-session sh " + folder + "/session.sh > " + folder + "/daemon.log 2>&1")
                      : ShellChild::shell ("exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:" + folder
                                           + "/daemon.log -F " + folder + "/script.pa");
    if (daemon.pid <= 0)
        return false;
    if (pipeWire)
    {
        // pipewire-pulse answers once it runs; the sinks are made through it.
        if (! eventually ([&] { return ! daemon.running() || commandOutput ("pactl info 2>/dev/null").find ("PipeWire") != std::string::npos; })
            || ! daemon.running())
            return false;
        // The same lines as pactl arguments: the shell keeps the quoted properties in one piece.
        std::istringstream lines (setDefault ? sinkLines : reversedLines (sinkLines));
        std::string lastSink;
        for (std::string line; std::getline (lines, line);)
        {
            // A line ending in sink_properties="a='b c'" is passed as "sink_properties=\"a='b
            // c'\"", one argument with its inner quotes kept. Everything from sink_properties on
            // goes into it, so other arguments must stand before it.
            const auto at = line.find ("sink_properties=");
            std::string quoted;
            if (at != std::string::npos)
                for (const auto c : line.substr (at))
                    quoted += c == '"' ? std::string ("\\\"") : std::string (1, c);
            commandOutput ("pactl " + line.substr (0, at) + (at != std::string::npos ? "\"" + quoted + "\"" : std::string()));
            lastSink = firstSinkName (line);
        }
        // The tabs match the whole name column, so "out1" is not found through "out10".
        if (! eventually ([&] { return commandOutput ("pactl list short sinks").find ("\t" + lastSink + "\t") != std::string::npos; }))
            return false;
        if (setDefault)
            commandOutput ("pactl set-default-sink " + defaultSink);
    }
    if (! setDefault)
    {
        // Every output listed, whichever the server made its default.
        std::istringstream lines (sinkLines);
        std::vector<std::string> names;
        for (std::string line; std::getline (lines, line);)
            names.push_back (firstSinkName (line));
        const auto listed = eventually ([&] {
            const auto sinks = commandOutput ("pactl list short sinks 2>/dev/null");
            const auto has = [&] (const std::string& n) { return sinks.find ("\t" + n + "\t") != std::string::npos; };
            return ! daemon.running() || std::all_of (names.begin(), names.end(), has);
        });
        // The wait also ends when the daemon does, so a true result alone does not mean that the
        // sinks are there.
        return listed && daemon.running();
    }
    const auto answered = eventually ([&] {
        if (! daemon.running())
            return true;
        // The line end in the search keeps a longer sink name with the same beginning from passing
        // as the default.
        return commandOutput ("pactl info 2>/dev/null").find ("Default Sink: " + defaultSink + "\n") != std::string::npos;
    });
    return answered && daemon.running();
}

void PrivateSoundServer::stop()
{
    daemon.stop();
}

std::string PrivateSoundServer::log() const
{
    return commandOutput ("cat " + folder + "/daemon.log");
}
} // namespace RezovErizo::Testing
