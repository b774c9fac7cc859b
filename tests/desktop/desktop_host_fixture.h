#pragma once

// The desktop host's controller on a private sound server of the test's own (sound_server_fixture.h),
// with a correction that halves every channel: started and stopped as the tests need, its engine
// as the page shows it, and the sound it makes measured on the server's monitors.

#include "sound_server_fixture.h"
#include "stereo_test_processor.h"

#include "desktop/audio/engine.h"
#include "desktop/controller/vasq_controller.h"
#include "desktop/settings/settings.h"
#include "desktop/shell/host_log.h"
#include "support/message_thread.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace
{
/** The correction of these runs: every channel at half its level (-6 dB). */
struct HalfGainProcessor : velko::vasq::testing::StereoTestProcessor
{
    HalfGainProcessor() : StereoTestProcessor ("half") {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (0.5f); }
};

class DesktopHostTest : public SoundServerTest
{
protected:
    /** The module that made the named sink, by its arguments. */
    static std::string moduleOf (const std::string& sinkName) { return moduleWith ("sink_name=" + sinkName); }

    static std::string defaultSink() { return trimmed (output ("pactl get-default-sink")); }

    /** The channels of the named sink, as the server lists it. */
    static int sinkChannels (const std::string& sinkName)
    {
        std::istringstream sinks (output ("pactl list short sinks"));
        for (std::string line; std::getline (sinks, line);)
        {
            std::istringstream fields (line);
            std::string index, name, driver, format, channels;
            fields >> index >> name >> driver >> format >> channels;
            if (name == sinkName)
                return std::atoi (channels.c_str());
        }
        return 0;
    }

    /** A null sink "wide" of the channels MAP lists (32-bit float at 48 kHz), made the server's
        default once the server lists it; its channel count, or 0 when the server never listed it. */
    static int loadWideDefaultSink (const std::string& map)
    {
        const int channels = juce::StringArray::fromTokens (map, ",", "").size();
        output ("pactl load-module module-null-sink sink_name=wide rate=48000 format=float32le channels=" + std::to_string (channels)
                + " channel_map=" + map);
        if (! eventually ([&] { return sinkChannels ("wide") == channels; }))
            return 0;
        output ("pactl set-default-sink wide");
        return channels;
    }

    /** Starts the host's controller on the server with a correction of its own (or, with
        realCorrection, the correction processor itself on the calibrations of the test's home),
        on the default output or on the one the user chose, with the correction switched on or
        off. */
    void startHost (const std::string& settingsName, const char* chosenOutput, bool realCorrection = false, bool enabled = true)
    {
        ::setenv ("REZOVERIZO_VASQ_VERSION_URL", "http://127.0.0.1:9/vasq-version.json", 1);
        audio = install();
        ASSERT_NE (audio, nullptr);
        const auto settingsFile = juce::File (folder).getChildFile ("home/.config/RezovErizo/" + settingsName + "/settings.json");
        if (chosenOutput != nullptr || ! enabled)
        {
            auto settings = velko::vasq::Settings::fresh();
            if (chosenOutput != nullptr)
            {
                settings.sink.type = "CoreAudio";
                settings.sink.id = chosenOutput;
            }
            settings.enabled = enabled;
            ASSERT_TRUE (settingsFile.getParentDirectory().createDirectory());
            ASSERT_TRUE (velko::vasq::Settings::saveToFile (settings, settingsFile));
        }
        RezovErizo::Testing::runOnMessageThread ([&] {
            controller = std::make_unique<velko::vasq::VasqController> (settingsFile);
            controller->leaseProbe = [] { return velko::vasq::LeaseProbe::free; };
            if (! realCorrection)
                controller->loader.host (std::make_unique<HalfGainProcessor>(), {});
            velko::vasq::HostLog::setRingEnabled (true);
            controller->startup();
        });
    }

    /** The page's engine line's correction part and the host log's lines so far. */
    std::pair<juce::String, juce::String> correctionTexts()
    {
        juce::String page, log;
        RezovErizo::Testing::runOnMessageThread ([&] {
            page = controller->getState().getProperty ("engine", {}).getProperty ("correction", {}).getProperty ("text", {}).toString();
            log = velko::vasq::HostLog::recentLines().joinIntoString ("\n");
        });
        return { page, log };
    }

    void stopHost()
    {
        if (controller != nullptr)
            RezovErizo::Testing::runOnMessageThread ([&] {
                controller->shutdownController();
                controller.reset();
            });
        RezovErizo::Testing::flushMessages();
        uninstall();
        audio.reset();
    }

    /** The engine's state as the page shows it: running with the tap, and the texts it gives. */
    struct EngineView
    {
        bool tapping = false;
        juce::String error, reason;
    };
    EngineView engineView()
    {
        EngineView view;
        RezovErizo::Testing::runOnMessageThread ([&] {
            view.tapping = controller->engine.state().running && controller->engine.state().tapActive;
            const auto status = controller->engine.statusVar();
            view.error = status.getProperty ("error", {}).toString();
            view.reason = status.getProperty ("modeReason", {}).toString();
        });
        return view;
    }

    /** The host taps and corrects: its virtual sink is the default and the tone comes out of
        the named output at half its level. */
    bool tappedAndCorrected (const std::string& outputSink, int guardSeconds, int channels = 2)
    {
        const auto tapSink = std::string (Audio::PulseSystemAudio::tapSinkNamePrefix);
        if (! eventually ([&] { return engineView().tapping && defaultSink().rfind (tapSink, 0) == 0; }, guardSeconds))
        {
            std::printf ("not tapping on %s\n", outputSink.c_str());
            printServerAndHost();
            return false;
        }
        double lastFrequency = 0.0, lastPeak = 0.0;
        if (eventually ([&] {
                // A sink of more than 8 channels has AUX positions, which PipeWire links a moved
                // stereo stream to in no fixed order: its tone may come out on any channel.
                const auto [frequency, peak] = record (outputSink + ".monitor", 9600, 4800, channels, channels > 8);
                lastFrequency = frequency;
                lastPeak = peak;
                return std::abs (frequency - 1000.0) < 5.0 && peak > 0.2 && peak < 0.3; // 0.5 at -6 dB
            }, guardSeconds))
            return true;
        std::printf ("no corrected tone on %s (last: %.1f Hz at %.3f)\n", outputSink.c_str(), lastFrequency, lastPeak);
        printServerAndHost();
        return false;
    }

    /** What the server and the host had when the sound did not come, for whoever reads a failure. */
    void printServerAndHost()
    {
        std::printf ("the server's sinks, streams, links and default:\n%s%s%s",
                     output ("pactl list short sinks; pactl list short sink-inputs; pactl list short source-outputs").c_str(),
                     pipeWire ? output ("pw-link -l 2>&1; pw-metadata -n default 2>&1").c_str() : "",
                     output ("pactl get-default-sink").c_str());
        std::printf ("the host's log:\n%s\n", velko::vasq::HostLog::recentLines().joinIntoString ("\n").toRawUTF8());
    }

    /** Records the named monitor into a file until the returned child is stopped. */
    Child recordInto (const std::string& monitor, const std::string& file)
    {
        return Child::shell ("exec parec -d " + monitor + " --raw --format=float32le --rate=48000 --channels=2 --latency-msec=30 > "
                             + file);
    }

    /** The longest stretch of the recording from frame skip on, in seconds, in which every
        10 ms were silent. */
    double longestSilence (const std::string& file, std::int64_t skip)
    {
        std::istringstream result (output ("/usr/bin/python3 " + toneScript + " silence " + file + " " + std::to_string (skip)));
        double seconds = -1.0;
        result >> seconds;
        return seconds;
    }

    std::shared_ptr<Audio::PulseSystemAudio> audio;
    std::unique_ptr<velko::vasq::VasqController> controller;
};
} // namespace
