#pragma once

// The private sound servers of the system-audio tests: each test on a server of its own in a
// scratch runtime folder and home, PulseAudio itself or PipeWire with WirePlumber and
// pipewire-pulse in a D-Bus session of its own, with the null sinks "out" (the default) and
// "other"; and the helpers those tests share (programs in process groups of their own, pactl's
// answers, a tone player and its analysis).

#include "platform/audio/system_audio/pulse_system_audio.h"
#include "platform/audio/system_audio/system_audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace
{
namespace Audio = RezovErizo::Platform::Audio;

const std::string toneScript = REZOVERIZO_PULSE_TONE_SCRIPT;

/** Polls a condition until it holds; the bound only guards against a hang. */
bool eventually (const std::function<bool()>& condition, int guardSeconds = 60)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (guardSeconds);
    while (std::chrono::steady_clock::now() < until)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return condition();
}

/** A program started in a process group of its own, so that a pipeline goes as a whole. */
struct Child
{
    pid_t pid = -1;

    Child() = default;
    Child (Child&& other) noexcept : pid (std::exchange (other.pid, -1)) {}
    Child& operator= (Child&& other) noexcept
    {
        stop();
        pid = std::exchange (other.pid, -1);
        return *this;
    }

    static Child shell (const std::string& command)
    {
        Child child;
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup (&attributes, 0);
        const char* argv[] = { "/bin/sh", "-c", command.c_str(), nullptr };
        if (posix_spawn (&child.pid, "/bin/sh", nullptr, &attributes, const_cast<char**> (argv), environ) != 0)
            child.pid = -1;
        posix_spawnattr_destroy (&attributes);
        return child;
    }

    bool running()
    {
        if (pid <= 0)
            return false;
        int status = 0;
        if (::waitpid (pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            return false;
        }
        return true;
    }

    void stop()
    {
        if (pid <= 0)
            return;
        ::kill (-pid, SIGTERM);
        int status = 0;
        ::waitpid (pid, &status, 0);
        pid = -1;
    }

    ~Child() { stop(); }
};

std::string output (const std::string& command)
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

std::string trimmed (std::string text)
{
    while (! text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

/** Each test on a server of its own: PulseAudio itself, or PipeWire with pipewire-pulse in a
    D-Bus session of its own; both with the null sinks "out" (the default) and "other". */
class SoundServerTest : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/pulse_system_audio_XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        folder = pattern;
        const auto runtime = folder + "/run", home = folder + "/home";
        ::mkdir (runtime.c_str(), 0700);
        ::mkdir (home.c_str(), 0700);
        pipeWire = GetParam() == "pipewire";
        socket = pipeWire ? runtime + "/pulse/native" : folder + "/native";
        std::ofstream (folder + "/script.pa") << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n"
                                              << sinkLines << "set-default-sink out\n";
        std::ofstream (folder + "/session.sh")
            << "pipewire &\n"
               "until pw-cli info 0 >/dev/null 2>&1; do sleep 0.05; done\n"
               "wireplumber &\n"
               "pipewire-pulse &\n"
               "wait\n";
        ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv ("HOME", home.c_str(), 1);
        ::setenv ("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        if (! startDaemon())
            GTEST_SKIP() << "The test's " << GetParam() << " server did not start; its log:\n"
                         << output ("cat " + folder + "/daemon.log");
    }

    /** Starts the server and waits until it answers with "out" as its default sink. */
    bool startDaemon()
    {
        daemon = pipeWire ? Child::shell ("exec dbus-run-session sh " + folder + "/session.sh > " + folder + "/daemon.log 2>&1")
                          : Child::shell ("exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:" + folder
                                          + "/daemon.log -F " + folder + "/script.pa");
        if (daemon.pid <= 0)
            return false;
        if (pipeWire)
        {
            // pipewire-pulse answers once it runs; the sinks are made through it.
            if (! eventually ([&] { return ! daemon.running() || output ("pactl info 2>/dev/null").find ("PipeWire") != std::string::npos; })
                || ! daemon.running())
                return false;
            // The same lines as pactl arguments: the shell keeps the quoted properties in one piece.
            std::istringstream lines (sinkLines);
            for (std::string line; std::getline (lines, line);)
            {
                const auto at = line.find ("sink_properties=");
                std::string quoted;
                for (const auto c : line.substr (at))
                    quoted += c == '"' ? std::string ("\\\"") : std::string (1, c);
                output ("pactl " + line.substr (0, at) + "\"" + quoted + "\"");
            }
            if (! eventually ([&] { return output ("pactl list short sinks").find ("\tother\t") != std::string::npos; }))
                return false;
            output ("pactl set-default-sink out");
        }
        const auto answered = eventually ([&] {
            if (! daemon.running())
                return true;
            return output ("pactl info 2>/dev/null").find ("Default Sink: out") != std::string::npos;
        });
        return answered && daemon.running();
    }

    static constexpr const char* sinkLines =
        "load-module module-null-sink sink_name=out rate=48000 format=float32le channels=2 channel_map=front-left,front-right "
        "sink_properties='device.description=\"Test output\"'\n"
        "load-module module-null-sink sink_name=other rate=48000 format=float32le channels=2 channel_map=front-left,front-right "
        "sink_properties='device.description=\"Other output\"'\n";

    void TearDown() override
    {
        uninstall();
        daemon.stop();
        if (! folder.empty())
            std::system (("rm -rf " + folder).c_str());
    }

    std::shared_ptr<Audio::PulseSystemAudio> install()
    {
        std::string error;
        auto audio = Audio::PulseSystemAudio::connect (error);
        EXPECT_NE (audio, nullptr) << error;
        if (audio != nullptr)
        {
            Audio::installAudioPropertyService (audio);
            Audio::installSystemAudio (audio, audio, audio);
        }
        return audio;
    }

    static void uninstall()
    {
        Audio::installSystemAudio (nullptr, nullptr, nullptr);
        Audio::installAudioPropertyService (nullptr);
    }

    Child playTone (const std::string& sinkOption = {})
    {
        return Child::shell ("/usr/bin/python3 " + toneScript + " play 1000 | exec pacat --playback --raw --format=float32le --rate=48000 "
                                                                "--channels=2 --latency-msec=30 "
                             + sinkOption);
    }

    /** Waits until a player's stream is on the server. */
    static bool playerConnected()
    {
        return eventually ([] { return output ("pactl list sink-inputs").find ("application.name = \"pacat\"") != std::string::npos; });
    }

    /** The peak frequency and level of what the named monitor carries on its first channel,
        frames after skip; recorded with the monitor's own channels (no remix by the server). */
    std::pair<double, double> record (const std::string& monitor, int frames, int skip, int channels = 2)
    {
        const auto file = folder + "/recorded.raw";
        const auto bytes = std::to_string (frames * 4 * channels);
        const auto command = "parec -d " + monitor + " --raw --format=float32le --rate=48000 --channels=" + std::to_string (channels)
                           + " --latency-msec=30 | head -c " + bytes + " > " + file;
        std::system (command.c_str());
        std::istringstream result (output ("/usr/bin/python3 " + toneScript + " analyse " + file + " " + std::to_string (skip) + " "
                                           + std::to_string (channels)));
        double frequency = 0.0, peak = 0.0;
        result >> frequency >> peak;
        return { frequency, peak };
    }

    std::string folder, socket;
    bool pipeWire = false;
    Child daemon;
};
} // namespace
