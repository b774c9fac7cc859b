#pragma once

#include <string>
#include <sys/types.h>

namespace RezovErizo::Testing
{
/** A shell command started in a process group of its own, so that a pipeline goes as a whole:
    stop sends the group SIGTERM and waits for the shell. Moves; the thread that made it uses it. */
struct ShellChild
{
    pid_t pid = -1;

    ShellChild() = default;
    ShellChild (ShellChild&& other) noexcept;
    ShellChild& operator= (ShellChild&& other) noexcept;
    ~ShellChild() { stop(); }

    static ShellChild shell (const std::string& command);
    /** The shell has not ended (it is reaped once it has). */
    bool running();
    void stop();
};

/** What a shell command prints on its standard output, whole. */
std::string commandOutput (const std::string& command);

/** A sound server of the test's own, reached by pactl and every PulseAudio client of the process
    through the environment it sets: PulseAudio 16 itself ("pulseaudio"), or PipeWire with
    WirePlumber and pipewire-pulse in a D-Bus session of its own ("pipewire"). Its runtime folder
    and home are "run" and "home" in the given folder, which the caller owns and removes. The
    server's outputs are the module-null-sink lines given (pactl load-module arguments, one a line,
    loaded in order); the first line's sink_name is made the default. The thread that made it
    uses it. */
class PrivateSoundServer
{
public:
    PrivateSoundServer (const std::string& kind, const std::string& folder, const std::string& sinkLines);
    ~PrivateSoundServer() { stop(); }

    /** Starts the server and waits until it answers with the first sink as its default; false
        when it ended or gave no answer in a minute (the log says why). */
    bool start();
    /** Starts the server again as a session does after it stopped: the outputs come back, but
        nothing sets the default, which is the server's own remembered one (WirePlumber's stored
        defaults; on PulseAudio with rememberDefaults, module-default-device-restore's). True once
        the server lists every output. */
    bool restart();
    /** From the next start on, PulseAudio loads module-stream-restore and
        module-default-device-restore as a desktop's default script does (PipeWire's WirePlumber
        stores its defaults anyway), and what either server remembers is kept in the server's own
        home (XDG_CONFIG_HOME and XDG_STATE_HOME point into it from now on). */
    void rememberDefaults();
    /** Whether the name is in what the server remembers across its restarts (PulseAudio's restore
        databases, WirePlumber's state), as the stopped server left them. */
    bool remembers (const std::string& name) const;
    void stop();
    bool running() { return daemon.running(); }
    /** The shell that runs the server (a process group of its own). */
    pid_t pid() const { return daemon.pid; }
    std::string log() const;

    const bool pipeWire;
    const std::string folder, socket, defaultSink;

private:
    bool launch (bool setDefault);
    void writeScript (bool setDefault) const;

    std::string sinkLines;
    bool restoreModules = false;
    ShellChild daemon;
};
} // namespace RezovErizo::Testing
