#pragma once

// The private sound servers of the system-audio tests: each test on a server of its own in a
// scratch runtime folder and home (a PrivateSoundServer: PulseAudio itself or PipeWire with
// WirePlumber and pipewire-pulse in a D-Bus session of its own), with the null sinks "out" (the
// default) and "other"; and the helpers those tests share (pactl's answers, a tone player and
// its analysis).

#include "platform/audio/system_audio/pulse_system_audio.h"
#include "platform/audio/system_audio/system_audio.h"
#include "support/private_sound_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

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

using Child = RezovErizo::Testing::ShellChild;

std::string output (const std::string& command)
{
    return RezovErizo::Testing::commandOutput (command);
}

std::string trimmed (std::string text)
{
    while (! text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

/** The index of the server's module loaded with this argument (as "sink_name=out"); empty when
    none is. */
inline std::string moduleWith (const std::string& argument)
{
    std::istringstream modules (output ("pactl list short modules"));
    for (std::string line; std::getline (modules, line);)
        if (line.find (argument + " ") != std::string::npos)
            return line.substr (0, line.find ('\t'));
    return {};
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
        server = std::make_unique<RezovErizo::Testing::PrivateSoundServer> (GetParam(), folder, sinkLines);
        pipeWire = server->pipeWire;
        socket = server->socket;
        if (! startDaemon())
            GTEST_SKIP() << "The test's " << GetParam() << " server did not start; its log:\n" << server->log();
    }

    /** Starts the server and waits until it answers with "out" as its default sink. */
    bool startDaemon() { return server->start(); }

    static constexpr const char* sinkLines =
        "load-module module-null-sink sink_name=out rate=48000 format=float32le channels=2 channel_map=front-left,front-right "
        "sink_properties='device.description=\"Test output\"'\n"
        "load-module module-null-sink sink_name=other rate=48000 format=float32le channels=2 channel_map=front-left,front-right "
        "sink_properties='device.description=\"Other output\"'\n";

    void TearDown() override
    {
        uninstall();
        if (server != nullptr)
            server->stop();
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

    /** The tone script run with these arguments as a player's source; playerConnected then waits
        for its first block as well as for its stream. */
    std::string toneCommand (const std::string& arguments)
    {
        startedMarker = folder + "/player-started";
        std::remove (startedMarker.c_str());
        return "PULSE_TONE_STARTED=" + startedMarker + " /usr/bin/python3 " + toneScript + " " + arguments;
    }

    Child playTone (const std::string& sinkOption = {})
    {
        return Child::shell (toneCommand ("play 1000") + " | exec pacat --playback --raw --format=float32le --rate=48000 "
                                                         "--channels=2 --latency-msec=30 "
                             + sinkOption);
    }

    /** Waits until a player's stream is on the server and, for a tone player, until its tone
        flows: pacat connects before the script has written anything, and a script slow to start
        (NumPy's import on a loaded machine) would leave a measurement that follows silent. */
    bool playerConnected()
    {
        if (! eventually ([] { return output ("pactl list sink-inputs").find ("application.name = \"pacat\"") != std::string::npos; }))
            return false;
        return startedMarker.empty() || eventually ([&] { return std::filesystem::exists (startedMarker); });
    }

    /** The peak frequency and level of what the named monitor carries on its first channel (or,
        with strongest, on its loudest), frames after skip; recorded with the monitor's own
        channels (no remix by the server). */
    std::pair<double, double> record (const std::string& monitor, int frames, int skip, int channels = 2, bool strongest = false)
    {
        const auto file = folder + "/recorded.raw";
        const auto bytes = std::to_string (frames * 4 * channels);
        const auto command = "parec -d " + monitor + " --raw --format=float32le --rate=48000 --channels=" + std::to_string (channels)
                           + " --latency-msec=30 | head -c " + bytes + " > " + file;
        std::system (command.c_str());
        std::istringstream result (output ("/usr/bin/python3 " + toneScript + " analyse " + file + " " + std::to_string (skip) + " "
                                           + std::to_string (channels) + (strongest ? " strongest" : "")));
        double frequency = 0.0, peak = 0.0;
        result >> frequency >> peak;
        return { frequency, peak };
    }

    std::string folder, socket, startedMarker;
    bool pipeWire = false;
    std::unique_ptr<RezovErizo::Testing::PrivateSoundServer> server;
};
} // namespace
