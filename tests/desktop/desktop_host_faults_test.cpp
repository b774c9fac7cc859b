// Tessaly Desktop's controller on a real sound server of the test's own (PulseAudio, and PipeWire
// with pipewire-pulse) when the server changes under the running host: one table of faults. Each
// row starts a fresh server and host, with another program's tone tapped and corrected on the
// output, brings the fault about with the server's own tools and then waits for the host to tap
// and correct again. The output's monitor is recorded all along, and the longest stretch of
// silence in it is the time the user was left without sound.

#include "desktop_host_fixture.h"

#include "desktop/audio/engine.h"
#include "desktop/controller/vasq_controller.h"
#include "desktop/settings/settings.h"
#include "desktop/shell/host_log.h"
#include "plugin/calibration/configuration_manager.h"
#include "support/message_thread.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sstream>

#include <unistd.h>

namespace
{
class DesktopHostFaultTest : public DesktopHostTest
{
};

/** One fault: what brings it about, and where the sound has to come out after it. */
struct FaultRow
{
    const char* name;
    bool pipeWireOnly;          // the fault needs what only PipeWire offers
    int wideChannels;           // > 0: the row is an output of this many channels
    const char* outputAfter;    // the sink the host plays on once it has recovered
    double recoverSeconds;      // within which the host taps and corrects again
    double longestSilence;      // the most the user may be left without sound (-1: not measured, the server itself was gone)
    const char* chosenOutput = nullptr; // the output the user chose; none: the default
    bool returnsThenQuit = false;       // the removed output comes back, then the host quits
};

TEST_P (DesktopHostFaultTest, TheHostTapsAndCorrectsAgainAfterEachFaultOfTheServer)
{
    const FaultRow rows[] = {
        { "the tap's virtual sink unloaded behind the host's back", false, 0, "out", 5.0, 2.0 },
        { "the output sink removed: the host falls back to the default", false, 0, "other", 5.0, 2.0 },
        { "the chosen output sink removed: the host falls back to the default, says so, and goes back when it returns", false, 0,
          "other", 5.0, 2.0, "out", true },
        { "the default output sink removed and returned, then Quit: the host goes back to it and leaves it the default", false, 0,
          "other", 5.0, 2.0, nullptr, true },
        { "the output's rate changed while running", true, 0, "out", 5.0, 2.0 },
        { "the server restarted under the running host", false, 0, "out", 5.0, -1.0 },
        { "an output of 8 channels", false, 8, "wide", 5.0, 2.0 },
        { "an output of 16 channels", false, 16, "wide", 5.0, 2.0 },
        { "an output of 32 channels", false, 32, "wide", 5.0, 2.0 },
    };
    int rowIndex = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        if (row.pipeWireOnly && ! pipeWire)
            continue; // PulseAudio's null sinks keep the rate they were made with
        if (rowIndex++ > 0)
        {
            server->stop();
            ASSERT_TRUE (startDaemon());
        }
        if (row.wideChannels > 0)
        {
            std::string map;
            if (row.wideChannels == 8)
                map = " channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";
            output ("pactl load-module module-null-sink sink_name=wide rate=48000 format=float32le channels="
                    + std::to_string (row.wideChannels) + map);
            ASSERT_TRUE (eventually ([&] { return sinkChannels ("wide") == row.wideChannels; }));
            output ("pactl set-default-sink wide");
        }
        auto player = playTone();
        ASSERT_TRUE (playerConnected());
        startHost ("row" + std::to_string (rowIndex), row.chosenOutput);
        const std::string firstOutput = row.wideChannels > 0 ? "wide" : "out";
        ASSERT_TRUE (tappedAndCorrected (firstOutput, 60, row.wideChannels > 0 ? row.wideChannels : 2))
            << engineView().error << " / " << engineView().reason;
        if (row.wideChannels > 0)
        {
            // Tapped at the output's width, every stream with its channel map.
            const auto tapSink = defaultSink();
            EXPECT_EQ (sinkChannels (tapSink), row.wideChannels);
            const auto view = engineView();
            EXPECT_TRUE (view.error.isEmpty()) << view.error;
            EXPECT_FALSE (view.reason.containsIgnoreCase ("permission")) << view.reason;
            std::printf ("%s (%s): tapped at %d channels and corrected\n", row.name, GetParam().c_str(), sinkChannels (tapSink));
            player.stop();
            stopHost();
            continue;
        }

        const auto recording = folder + "/fault.raw";
        auto recorder = recordInto (std::string (row.outputAfter) + ".monitor", recording);
        ASSERT_TRUE (eventually ([&] { return juce::File (recording).getSize() > 48000 * 8 / 2; })); // half a second of it
        auto faultAt = std::chrono::steady_clock::now();
        const auto recordedBeforeFault = juce::File (recording).getSize() / 8;
        if (std::string (row.name).find ("virtual sink unloaded") != std::string::npos)
        {
            const auto module = moduleOf (defaultSink());
            ASSERT_FALSE (module.empty());
            output ("pactl unload-module " + module);
        }
        else if (std::string (row.name).find ("output sink removed") != std::string::npos)
        {
            const auto module = moduleOf ("out");
            ASSERT_FALSE (module.empty());
            output ("pactl unload-module " + module);
        }
        else if (std::string (row.name).find ("rate changed") != std::string::npos)
            output ("pw-metadata -n settings 0 clock.force-rate 44100 > /dev/null");
        else if (std::string (row.name).find ("server restarted") != std::string::npos)
        {
            recorder.stop();
            player.stop();
            server->stop();
            ASSERT_TRUE (startDaemon());
            player = playTone();
            ASSERT_TRUE (playerConnected());
            faultAt = std::chrono::steady_clock::now(); // the host has a server to come back to from here
        }
        const auto recovered = tappedAndCorrected (row.outputAfter, 60);
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - faultAt).count();
        const auto view = engineView();
        EXPECT_TRUE (recovered) << "error \"" << view.error << "\", reason \"" << view.reason << "\"";
        EXPECT_LE (seconds, row.recoverSeconds + 1.0) << "tapped and corrected again after " << seconds << " s"; // the check itself takes up to 1 s
        EXPECT_FALSE (view.error.containsIgnoreCase ("permission")) << view.error;
        double silent = -1.0;
        if (row.longestSilence >= 0.0)
        {
            recorder.stop();
            silent = longestSilence (recording, recordedBeforeFault);
            EXPECT_GE (silent, 0.0);
            EXPECT_LE (silent, row.longestSilence) << "the output was silent for " << silent << " s";
        }
        if (row.chosenOutput != nullptr)
            // The page says why the sound is on another output.
            EXPECT_TRUE (view.reason.contains ("not available") && view.reason.contains (row.chosenOutput)) << view.reason;
        const std::string returned = row.chosenOutput != nullptr ? row.chosenOutput : "out";
        if (row.returnsThenQuit)
        {
            // Meanwhile the tap on the fallback records the user's default, not the fallback: a
            // kill now leaves the user's default for the put-back after it.
            EXPECT_NE (output ("pactl list sinks").find ("previousDefaultSink = \"out\""), std::string::npos)
                << "the tap's sink on the fallback records the user's default";
            // The user's output (chosen, or their default) is taken again once it is back, and
            // it stays the one recorded as the default the tap replaced.
            output ("pactl load-module module-null-sink sink_name=" + returned
                    + " rate=48000 format=float32le channels=2 channel_map=front-left,front-right");
            const auto backAt = std::chrono::steady_clock::now();
            EXPECT_TRUE (tappedAndCorrected (returned, 60));
            const auto back = std::chrono::duration<double> (std::chrono::steady_clock::now() - backAt).count();
            EXPECT_LE (back, row.recoverSeconds + 1.0) << "back on \"" << returned << "\" after " << back << " s";
            EXPECT_FALSE (engineView().reason.contains ("not available")) << engineView().reason;
            juce::String recorded;
            RezovErizo::Testing::runOnMessageThread ([&] { recorded = controller->settings.previousDefaultSink; });
            EXPECT_EQ (recorded, "out") << "the default the tap replaced, as the settings keep it";
            EXPECT_NE (output ("pactl list sinks").find ("previousDefaultSink = \"out\""), std::string::npos)
                << "the tap's sink records the user's default";
            std::printf ("%s (%s): back on \"%s\" %.1f s after it returned\n", row.name, GetParam().c_str(), returned.c_str(), back);
        }
        std::printf ("%s (%s): tapped and corrected on \"%s\" again %.1f s after the fault, longest silence %s; page: \"%s\"\n",
                     row.name, GetParam().c_str(), row.outputAfter, seconds,
                     silent >= 0.0 ? (juce::String (silent, 2) + " s").toRawUTF8() : "not measured (the server itself was gone)",
                     (view.error.isNotEmpty() ? view.error : view.reason).toRawUTF8());
        recorder.stop();
        if (row.returnsThenQuit)
        {
            // Quit: the user's default is the default again, with the player on it.
            stopHost();
            EXPECT_EQ (defaultSink(), "out");
            const auto outIndex = trimmed (output ("pactl list short sinks | awk '$2 == \"out\" { print $1 }'"));
            const auto playerSink = trimmed (output ("pactl list short sink-inputs | awk '{ print $2 }' | head -n 1"));
            EXPECT_EQ (playerSink, outIndex) << "the player's stream is on \"out\" after Quit";
            player.stop();
            continue;
        }
        player.stop();
        stopHost();
    }
}

/** One calibration the correction processor finds in the test's home, and what the user hears
    and reads with it. */
struct CalibrationRow
{
    const char* name;
    const char* writer;       // the sample writer's arguments ("huge": the one whose array declares 2^40 floats); empty: none
    int truncateTo;           // > 0: the file cut to this many bytes
    bool enabled;             // the host's correction switch
    bool silent;              // the output carries nothing of the tone
    double level;             // else the tone's peak on the output
    const char* pageSays;     // in the page's engine line (empty: nothing silent to say)
    const char* logSays;      // in host.log
};

TEST_P (DesktopHostFaultTest, TheCorrectionSaysWhyItIsSilentAndItsWayOutPassesTheSoundDry)
{
    const CalibrationRow rows[] = {
        { "no calibration", "", 0, true, true, 0.0, "there is no calibration", "the correction is silent: there is no calibration" },
        { "a truncated calibration", "--gain-db -6", 5000, true, true, 0.0, "could not be loaded (the file is damaged or incomplete: ",
          "the correction is silent: the calibration calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe could not be loaded" },
        { "a calibration whose array declares 2^40 floats", "huge", 0, true, true, 0.0,
          "could not be loaded (it declares more data than a calibration holds: ",
          "the correction is silent: the calibration calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe could not be loaded" },
        { "a calibration whose gain is not a number", "--gain-db nan --delay 0", 0, true, false, 0.5, "the correction plays",
          "stage 1 (gain): a value is not a finite number, so unity gain plays in its place" },
        { "a calibration of -6 dB", "--gain-db -6 --delay 0", 0, true, false, 0.25, "the correction plays", "the correction plays" },
        { "no calibration, the correction switched off", "", 0, false, false, 0.5, "", "the correction is off: the sound passes uncorrected" },
    };
    ::unsetenv ("XDG_DOCUMENTS_DIR");
    ::setenv ("XDG_CONFIG_HOME", (folder + "/home/.config").c_str(), 1);
    const auto calibrations = RezovErizo::ConfigurationManager::getDefaultCalibrationsFolder();
    ASSERT_TRUE (calibrations.isAChildOf (juce::File (folder))) << calibrations.getFullPathName() << ": not the test's own";
    int rowIndex = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        if (rowIndex++ > 0)
        {
            server->stop();
            ASSERT_TRUE (startDaemon());
        }
        calibrations.deleteRecursively();
        ASSERT_TRUE (calibrations.createDirectory());
        if (*row.writer != 0)
        {
            const auto sampleWriter = juce::File (REZOVERIZO_SAMPLE_CALIBRATION_SCRIPT);
            const auto path = std::string (row.writer) == "huge"
                                ? trimmed (output ("/usr/bin/python3 " + std::string (REZOVERIZO_HUGE_ARRAY_CALIBRATION_SCRIPT) + " "
                                                   + sampleWriter.getParentDirectory().getFullPathName().toStdString() + " "
                                                   + calibrations.getFullPathName().toStdString()))
                                : trimmed (output ("/usr/bin/python3 " + sampleWriter.getFullPathName().toStdString() + " "
                                                   + calibrations.getFullPathName().toStdString() + " " + row.writer));
            ASSERT_TRUE (juce::File (path).existsAsFile()) << path;
            if (row.truncateTo > 0)
                ASSERT_EQ (::truncate (path.c_str(), row.truncateTo), 0);
        }
        auto player = playTone();
        ASSERT_TRUE (playerConnected());
        startHost ("calibration" + std::to_string (rowIndex), nullptr, true, row.enabled);
        const auto tapSink = std::string (Audio::PulseSystemAudio::tapSinkNamePrefix);
        ASSERT_TRUE (eventually ([&] { return engineView().tapping && defaultSink().rfind (tapSink, 0) == 0; }));

        // The page and the log say it, in the same words.
        const auto said = [&] {
            const auto [page, log] = correctionTexts();
            return (*row.pageSays == 0 || page.contains (row.pageSays)) && log.contains (row.logSays);
        };
        EXPECT_TRUE (eventually (said)) << "page: \"" << correctionTexts().first << "\"\nlog:\n" << correctionTexts().second;
        const auto [page, log] = correctionTexts();
        if (row.silent)
        {
            EXPECT_TRUE (page.contains ("switch Correction off")) << page;
            EXPECT_TRUE (log.contains ("calibration in the Tessaly tab")) << log;
        }
        // What the user hears: the tone reaches the tap, and the output carries it as the row says.
        double lastFrequency = 0.0, lastPeak = 0.0;
        const auto heard = eventually ([&] {
            const auto [frequency, peak] = record ("out.monitor", 9600, 4800);
            lastFrequency = frequency;
            lastPeak = peak;
            return row.silent ? peak < 1.0e-6 : std::abs (frequency - 1000.0) < 5.0 && std::abs (peak - row.level) < 0.03;
        });
        EXPECT_TRUE (heard) << "last: " << lastFrequency << " Hz at " << lastPeak;
        std::printf ("%s (%s): the output %s; page: \"%s\"\n", row.name, GetParam().c_str(),
                     row.silent ? "is silent" : ("carries the tone at " + juce::String (lastPeak, 3)).toRawUTF8(), page.toRawUTF8());
        player.stop();
        stopHost();
    }
}

/** An output shape and a calibration on it: which of the output's channels the calibration
    attenuates (by 6 dB); every other one carries its own tone unchanged, and every one of them
    comes out at the same time (the calibration delays none, and the channels it does not cover
    are as late as its latency budget, as the covered ones). */
struct SurroundRow
{
    const char* name;
    const char* map;         // the output's channel positions, in its order
    int calibrationChannels; // the calibration's channels (each routed k -> k)
    std::vector<int> cut;    // the calibration's channels (from 1) at -6 dB; the others are left dry
    std::vector<int> cutOn;  // the output's channels (from 0) that must come out 6 dB down
    const char* labelSays = ""; // among the page's labels of the engine's channels
};

TEST_P (DesktopHostFaultTest, EveryOutputShapeIsCorrectedByNameAndTheChannelsBeyondTheCalibrationPassUnchangedInTime)
{
    const std::string aux16 = "aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7,aux8,aux9,aux10,aux11,aux12,aux13,aux14,aux15";
    const char* fiveOne = "front-left,front-right,front-center,lfe,rear-left,rear-right";
    const char* sevenOne = "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";
    const SurroundRow rows[] = {
        { "a stereo calibration on a stereo output, its right channel cut", "front-left,front-right", 2, { 2 }, { 1 } },
        { "a stereo calibration on 5.1: the centre, LFE and rears pass unchanged", fiveOne, 2, { 1, 2 }, { 0, 1 } },
        { "a stereo calibration on 7.1: the centre, LFE, rears and sides pass unchanged", sevenOne, 2, { 1, 2 }, { 0, 1 } },
        { "a stereo calibration on 16 channels: channels 3 to 16 pass unchanged", aux16.c_str(), 2, { 1, 2 }, { 0, 1 } },
        { "a stereo calibration on quad: the rears pass unchanged", "front-left,front-right,rear-left,rear-right", 2, { 1, 2 }, { 0, 1 } },
        { "a stereo calibration on FL FR LFE: the LFE passes unchanged", "front-left,front-right,lfe", 2, { 1, 2 }, { 0, 1 } },
        { "a stereo calibration on 7.1.4: the centre, LFE, rears, sides and heights pass unchanged",
          "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right,top-front-left,top-front-right,top-rear-left,top-rear-right",
          2, { 1, 2 }, { 0, 1 } },
        { "a 5.1 calibration's channel 5 (left surround) on 5.1: the rear left", fiveOne, 6, { 5 }, { 4 } },
        { "a 7.1 calibration's channel 5 (left side) on 7.1: the side left", sevenOne, 8, { 5 }, { 6 }, "Lss (correction channel 5)" },
        { "a 7.1 calibration's channel 7 (left rear) on 7.1: the rear left", sevenOne, 8, { 7 }, { 4 }, "Lrs (correction channel 7)" },
        { "a 7.1 calibration's LFE on 7.1", sevenOne, 8, { 4 }, { 3 } },
        { "a 16-channel calibration's channel 5 on 16 channels", aux16.c_str(), 16, { 5 }, { 4 } },
    };
    ::unsetenv ("XDG_DOCUMENTS_DIR");
    ::setenv ("XDG_CONFIG_HOME", (folder + "/home/.config").c_str(), 1);
    const auto calibrations = RezovErizo::ConfigurationManager::getDefaultCalibrationsFolder();
    ASSERT_TRUE (calibrations.isAChildOf (juce::File (folder))) << calibrations.getFullPathName() << ": not the test's own";
    int rowIndex = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        if (rowIndex++ > 0)
        {
            server->stop();
            ASSERT_TRUE (startDaemon());
        }
        const int channels = loadWideDefaultSink (row.map);
        ASSERT_GT (channels, 0) << "no sink of the channels " << row.map;

        calibrations.deleteRecursively();
        ASSERT_TRUE (calibrations.createDirectory());
        std::string writer = " --channels " + std::to_string (row.calibrationChannels) + " --gain-db -6 --delay 0";
        for (int k = 1; k <= row.calibrationChannels; ++k)
            if (std::find (row.cut.begin(), row.cut.end(), k) == row.cut.end())
                writer += " --dry-channel " + std::to_string (k);
        const auto path = trimmed (output ("/usr/bin/python3 " + std::string (REZOVERIZO_SAMPLE_CALIBRATION_SCRIPT) + " "
                                           + calibrations.getFullPathName().toStdString() + writer));
        ASSERT_TRUE (juce::File (path).existsAsFile()) << path;

        // Each channel its own tone, played by position name as the output has them.
        auto player = Child::shell (toneCommand ("playeach " + std::to_string (channels))
                                    + " | exec pacat --playback --raw --format=float32le --rate=48000 --channels="
                                    + std::to_string (channels) + " --channel-map=" + row.map + " --latency-msec=30");
        ASSERT_TRUE (playerConnected());
        startHost ("surround" + std::to_string (rowIndex), nullptr, true);
        const auto tapSink = std::string (Audio::PulseSystemAudio::tapSinkNamePrefix);
        ASSERT_TRUE (eventually ([&] { return engineView().tapping && defaultSink().rfind (tapSink, 0) == 0; }));
        ASSERT_TRUE (eventually ([&] { return correctionTexts().first.contains ("the correction plays"); })) << correctionTexts().first;

        // The output's monitor at its own positions: every channel its own tone, at its level.
        const auto recording = folder + "/surround.raw";
        // Corrected, and then bypassed (as the page's Bypass switch does it): in bypass every
        // channel carries its tone at its own level, and still all at the same time.
        std::string last, bypassedLast;
        const auto measure = [&] (bool bypassed, std::string& text) {
            return eventually ([&] {
                std::system (("parec -d wide.monitor --raw --format=float32le --rate=48000 --channels=" + std::to_string (channels)
                              + " --channel-map=" + row.map + " --latency-msec=30 | head -c " + std::to_string (19200 * 4 * channels)
                              + " > " + recording).c_str());
                std::istringstream result (output ("/usr/bin/python3 " + toneScript + " levels " + recording + " 9600 "
                                                   + std::to_string (channels)));
                // Every channel in time with the first (a covered one with no calibration delay):
                // the noise all channels share comes out of each at the same sample.
                std::istringstream lags (output ("/usr/bin/python3 " + toneScript + " lags " + recording + " 9600 " + std::to_string (channels)));
                bool all = true;
                text.clear();
                for (int c = 0; c < channels; ++c)
                {
                    double frequency = 0.0, level = 0.0;
                    result >> frequency >> level;
                    int lag = 1 << 20;
                    lags >> lag;
                    const bool cut = ! bypassed && std::find (row.cutOn.begin(), row.cutOn.end(), c) != row.cutOn.end();
                    const bool ok = std::abs (frequency - (400.0 + 100.0 * c)) < 1.0 && std::abs (level - (cut ? 0.25 : 0.5)) < 0.02
                                    && std::abs (lag) <= 1;
                    all = all && ok;
                    text += " " + std::to_string (c) + ":" + juce::String (frequency, 0).toStdString() + "Hz@" + juce::String (level, 3).toStdString()
                          + "," + std::to_string (lag) + "smp" + (ok ? "" : "(!)");
                }
                return all;
            }, 30);
        };
        EXPECT_TRUE (measure (false, last)) << "per output channel, its tone, level and lag (! where wrong):" << last;
        RezovErizo::Testing::runOnMessageThread ([&] { controller->loader.setBypass (true); });
        EXPECT_TRUE (measure (true, bypassedLast)) << "bypassed, per output channel, its tone, level and lag (! where wrong):" << bypassedLast;
        RezovErizo::Testing::runOnMessageThread ([&] { controller->loader.setBypass (false); });
        // The page names where each of the engine's channels goes.
        juce::String labels;
        RezovErizo::Testing::runOnMessageThread ([&] {
            const auto state = controller->getState();
            const auto matrixRows = state.getProperty ("matrixOut", {}).getProperty ("rows", {});
            if (const auto* rowsVar = matrixRows.getArray())
                for (const auto& r : *rowsVar)
                    labels << r.getProperty ("label", {}).toString() << "; ";
        });
        EXPECT_TRUE (labels.contains (row.labelSays)) << labels;
        std::printf ("%s (%s):%s\n  bypassed:%s\n  the page's engine channels: %s\n", row.name, GetParam().c_str(), last.c_str(),
                     bypassedLast.c_str(), labels.toRawUTF8());
        player.stop();
        stopHost();
    }
}

/** An output on which the host's streams are starved for a moment, by stopping the host (its
    IO thread with it) or the server: the shape the log names, and whether the latency is
    followed back down after the dropout. */
struct DropoutRow
{
    const char* name;
    const char* map; // the output's channel positions, in its order
    bool stopServer; // else the host
    bool latencyBack;
};

TEST_P (DesktopHostFaultTest, EveryDropoutIsLoggedWithItsLengthAndTheLatencyItAddedGoesBack)
{
    const DropoutRow rows[] = {
        { "5.1: the host stopped for a moment", "front-left,front-right,front-center,lfe,rear-left,rear-right", false, false },
        { "7.1: the server stopped for a moment, then a pause in the sound",
          "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right", true, true },
    };
    const auto logged = [&] { return correctionTexts().second; };
    // What the host adds, as the page shows it (the correction's own latency left out).
    const auto hostLatencyMs = [&] {
        double ms = 0.0;
        RezovErizo::Testing::runOnMessageThread ([&] {
            const auto status = controller->engine.statusVar();
            ms = (double) status.getProperty ("latencyMs", 0.0) - (double) status.getProperty ("loaderLatencyMs", 0.0);
        });
        return ms;
    };
    int rowIndex = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        if (rowIndex++ > 0)
        {
            server->stop();
            ASSERT_TRUE (startDaemon());
        }
        const int channels = loadWideDefaultSink (row.map);
        ASSERT_GT (channels, 0) << "no sink of the channels " << row.map;
        auto player = playTone();
        ASSERT_TRUE (playerConnected());
        RezovErizo::Testing::runOnMessageThread ([] { velko::vasq::HostLog::setRingEnabled (false); }); // this row's lines only
        startHost ("dropouts" + std::to_string (rowIndex), nullptr);
        ASSERT_TRUE (tappedAndCorrected ("wide", 60, channels));

        // The log names how the tap is read and the output's channels and layout.
        const auto shape = "system audio: the tap is copied (on the output's clock); the output has " + std::to_string (channels)
                         + " channels, layout " + row.map;
        EXPECT_TRUE (eventually ([&] { return logged().contains (shape); }, 10)) << "no \"" << shape << "\" in:\n" << logged();
        const auto before = hostLatencyMs();
        const auto linesBefore = juce::StringArray::fromLines (logged()).size();

        // The whole host (its IO thread with it) or the whole server stops for a moment, as a
        // machine too busy to run it would; each stop is longer than the slack the streams
        // hold. It may take a second stop: a cycle that had just run holds out longer.
        double longestStopMs = 0.0; // the server's longest stop, as this thread saw it
        const auto stopFor = [&] (std::chrono::milliseconds moment) {
            if (row.stopServer)
            {
                // Every process of the server's group (for PipeWire: the daemon, its session
                // manager and pipewire-pulse).
                const auto stoppedAt = std::chrono::steady_clock::now();
                ::kill (-server->pid(), SIGSTOP);
                std::this_thread::sleep_for (moment);
                ::kill (-server->pid(), SIGCONT);
                longestStopMs = std::max (longestStopMs,
                                          std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - stoppedAt).count());
                return;
            }
            // The host is this process: a child of its own stops it and lets it go on.
            const auto self = std::to_string (::getpid());
            auto stopper = Child::shell ("kill -STOP " + self + "; sleep " + std::to_string (moment.count() / 1000.0) + "; kill -CONT " + self);
            EXPECT_TRUE (eventually ([&] { return ! stopper.running(); }, 10));
        };
        const auto dropoutLine = [&] {
            const auto lines = juce::StringArray::fromLines (logged());
            for (int i = lines.size(); --i >= linesBefore;)
                if (lines[i].contains ("dropout: the sound broke"))
                    return lines[i];
            return juce::String();
        };
        const auto moment = std::chrono::milliseconds (100);
        for (int attempt = 0; attempt < 5 && dropoutLine().isEmpty(); ++attempt)
        {
            stopFor (moment);
            eventually ([&] { return dropoutLine().isNotEmpty(); }, 5);
        }
        const auto line = dropoutLine();
        ASSERT_TRUE (line.isNotEmpty()) << "no dropout logged in:\n" << logged();
        // Its length, in milliseconds: the sound broke, for a while.
        const auto length = line.fromFirstOccurrenceOf ("broke ", false, false).fromFirstOccurrenceOf ("for ", false, false)
                              .upToFirstOccurrenceOf (" ms", false, false);
        EXPECT_TRUE (length.containsOnly ("0123456789.") && length.getDoubleValue() > 0.0) << line;
        if (row.stopServer)
        {
            // The user heard nothing from when the server stopped until it played again: the
            // whole stop, not only the host's own breaks after it (the captures' slips as the
            // server catches up may come in a line of their own just before). PipeWire's graph
            // had run its last cycle as it stopped, which is heard: up to two cycles less.
            const auto heardMs = double (moment.count()) - (pipeWire ? 2.0 * 256.0 / 48.0 : 0.0);
            const auto loggedMs = [&] {
                double longest = 0.0;
                const auto lines = juce::StringArray::fromLines (logged());
                for (int i = linesBefore; i < lines.size(); ++i)
                    if (lines[i].contains ("dropout: the sound broke"))
                        longest = std::max (longest, lines[i].fromFirstOccurrenceOf ("the longest ", false, false).getDoubleValue());
                return longest;
            };
            EXPECT_TRUE (eventually ([&] { return loggedMs() >= heardMs; }, 10))
                << "a stop of " << moment.count() << " ms logged as a break of " << loggedMs() << " ms at most in:\n" << logged();
            if (pipeWire)
            {
                // The native streams tell the stop as one break, about as long as the stop: the
                // graph's late cycle and the cycles its driver then ran at once to catch up,
                // which the streams missed, are one silence, not breaks of their own.
                const auto stopMs = [&] {
                    const auto lines = juce::StringArray::fromLines (logged());
                    for (int i = linesBefore; i < lines.size(); ++i)
                        if (const auto ms = lines[i].fromFirstOccurrenceOf ("dropout: the sound broke for ", false, false).getDoubleValue();
                            ms >= heardMs)
                            return ms;
                    return 0.0;
                };
                EXPECT_TRUE (eventually ([&] { return stopMs() > 0.0; }, 10))
                    << "a stop of " << longestStopMs << " ms not logged as one break of at least " << heardMs << " ms in:\n" << logged();
                EXPECT_LE (stopMs(), longestStopMs + 25.0) << "a stop of " << longestStopMs << " ms in:\n" << logged();
            }
        }
        EXPECT_TRUE (line.contains ("since the start, the longest ")) << line;
        const auto grown = hostLatencyMs();
        // The streams heal: the host taps and corrects on as before.
        EXPECT_TRUE (tappedAndCorrected ("wide", 60, channels));
        // Where the streams grew their buffers after the dropout, the log says by how much; a
        // pause in the sound gives it back (after a quiet spell, in silence), the log says so
        // and the latency is what it was.
        const auto loggedSince = [&] (int from, const char* text) {
            const auto lines = juce::StringArray::fromLines (logged());
            for (int i = from; i < lines.size(); ++i)
                if (lines[i].contains (text))
                    return i;
            return -1;
        };
        const auto grewAt = loggedSince (linesBefore, "latency: the streams hold ");
        if (row.latencyBack && grewAt >= 0)
        {
            player.stop();
            const auto pausedAt = juce::StringArray::fromLines (logged()).size();
            // What the log says from the growth on: what the streams hold over their start now
            // (its latest latency line), the dropouts it names in the pause, and whether a step
            // back came after the last of them.
            struct Said
            {
                double heldMs = 0.0;
                int newDropouts = 0;
                bool steppedBack = false;
            };
            const auto said = [&] {
                Said now;
                const auto lines = juce::StringArray::fromLines (logged());
                for (int i = grewAt; i < lines.size(); ++i)
                {
                    if (i >= pausedAt && lines[i].contains ("dropout: the sound broke"))
                    {
                        ++now.newDropouts;
                        now.steppedBack = false;
                    }
                    auto held = -1.0;
                    if (lines[i].contains ("latency: the streams are back to what they held at their start"))
                        held = 0.0;
                    else if (lines[i].contains ("latency: the streams hold "))
                        held = lines[i].fromFirstOccurrenceOf ("latency: the streams hold ", false, false).getDoubleValue();
                    if (held < 0.0)
                        continue;
                    now.steppedBack = now.steppedBack || held < now.heldMs;
                    now.heldMs = held;
                }
                return now;
            };
            // A quiet spell after the last dropout gives the last step back. A machine this busy
            // may drop out again in the pause (the log names it): that growth is given back after
            // a quiet spell of its own, the longer when it came just after a step back.
            using Clock = std::chrono::steady_clock;
            const auto waitCap = Clock::now() + std::chrono::seconds (300);
            auto waitUntil = Clock::now() + std::chrono::seconds (120);
            auto now = said();
            for (int dropoutsSeen = 0; now.heldMs > 0.0 && Clock::now() < waitUntil; now = said())
            {
                if (now.newDropouts > dropoutsSeen)
                {
                    dropoutsSeen = now.newDropouts;
                    waitUntil = std::min (waitCap, std::max (waitUntil, Clock::now() + std::chrono::seconds (150)));
                }
                std::this_thread::sleep_for (std::chrono::milliseconds (200));
            }
            if (now.newDropouts == 0)
                EXPECT_EQ (now.heldMs, 0.0) << "the streams not back to what they held at their start in:\n" << logged();
            else
                EXPECT_TRUE (now.heldMs == 0.0 || now.steppedBack)
                    << "nothing given back after the dropouts of the pause (" << now.newDropouts << ") in:\n" << logged();
            // The host holds no more than the log says: what it held before the dropout, and what
            // a dropout of the pause that the log names grew since. (The figure shown is smoothed
            // over about a second, and moves by a millisecond or two.)
            const auto allowedMs = [&] {
                const auto now = said();
                return before + (now.newDropouts > 0 ? now.heldMs : 0.0) + 3.0;
            };
            EXPECT_TRUE (eventually ([&] { return hostLatencyMs() <= allowedMs(); }, 20))
                << "the host adds " << hostLatencyMs() << " ms, " << before << " ms before the dropout, and the log says the streams hold "
                << said().heldMs << " ms more than at their start in:\n" << logged();
        }
        std::printf ("%s (%s): %s; %s; the host added %.1f ms before, %.1f ms after the dropout, %.1f ms now\n", row.name,
                     GetParam().c_str(), line.toRawUTF8(),
                     grewAt >= 0 ? juce::StringArray::fromLines (logged())[grewAt].toRawUTF8() : "the streams grew nothing", before, grown,
                     hostLatencyMs());
        player.stop();
        stopHost();
    }
}

INSTANTIATE_TEST_SUITE_P (Servers, DesktopHostFaultTest, ::testing::Values ("pulseaudio", "pipewire"),
                          [] (const ::testing::TestParamInfo<std::string>& info) { return info.param; });
} // namespace
