// Tessaly Desktop's controller on a real sound server of the test's own (PulseAudio, and PipeWire
// with pipewire-pulse) while the user's output comes and goes faster than the host rebuilds: a
// table of storms. Each row starts a fresh server with the null sinks "out" (the user's default)
// and "other", another program's tone playing, and the host tapping and correcting it on "out";
// then "out" is unloaded and loaded again, over and over. Once the storm is over the host must
// play corrected on "out" within the settle bound and still be there much later, keep "out" as
// the default it remembers, and on Quit leave "out" the server's default with the player on it.
// A second table storms two outputs, "out" and "other", that take turns to go
// while the user picks the one left each time, each step once the host has followed the last: the
// host must end on the user's last pick and Quit must leave it the default with the player on it.
// On PulseAudio a new default source while the host moves to the output left is no pick of it.
// A pick of the output the server fell back to, which on PipeWire changes only the server's
// configured default, is the user's choice: the host stays there when the other output comes back.
// A third table ends the host against a server that restarts under it, one that remembers its
// defaults across restarts (PulseAudio with module-default-device-restore and module-stream-restore,
// PipeWire's WirePlumber): the new server must come back to "out", a new player must go there,
// and nothing of the host's tap may stay in what the server remembers.
// Each test owns its server, so the tables run beside the others.

#include "desktop_host_fixture.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace
{
class DesktopHostStormTest : public DesktopHostTest
{
protected:
    /** A fresh server that remembers its defaults (nothing remembered yet), "out" the default. */
    bool startRememberingServer()
    {
        server->stop();
        std::system (("rm -rf " + folder + "/home/.config/pulse " + folder + "/home/.local/state").c_str());
        server->rememberDefaults();
        return startDaemon();
    }

    /** Whether the named sink carries no tone (the player is not heard there). */
    bool silentOn (const std::string& sink)
    {
        const auto [frequency, peak] = record (sink + ".monitor", 9600, 4800);
        return peak < 0.01;
    }

    /** Every "[retry] backoff: next attempt in N ms" line of the host's log whose next start came
        more than N ms + slackMs after it (or never came), with the time it took. A backoff fires
        when its line says; the slack is the tick's period and a loaded machine's delays. */
    static std::string lateBackoffs (const juce::StringArray& lines, int slackMs)
    {
        const auto timeOf = [] (const juce::String& line) {
            // "YYYY-MM-DD HH:MM:SS.mmm [category] ...", local wall-clock time.
            return juce::Time (line.substring (0, 4).getIntValue(), line.substring (5, 7).getIntValue() - 1,
                               line.substring (8, 10).getIntValue(), line.substring (11, 13).getIntValue(),
                               line.substring (14, 16).getIntValue(), line.substring (17, 19).getIntValue(),
                               line.substring (20, 23).getIntValue(), true)
                .toMilliseconds();
        };
        const juce::String marker = "[retry] backoff: next attempt in ";
        std::string late;
        for (int i = 0; i < lines.size(); ++i)
        {
            const auto at = lines[i].indexOf (marker);
            if (at < 0)
                continue;
            const auto delayMs = lines[i].substring (at + marker.length()).getIntValue();
            int next = i + 1;
            while (next < lines.size() && ! lines[next].contains ("[engine] start "))
                ++next;
            const auto tookMs = next < lines.size() ? timeOf (lines[next]) - timeOf (lines[i]) : -1;
            if (tookMs < 0 || tookMs > delayMs + slackMs)
                late += lines[i].toStdString() + " -> " + (tookMs < 0 ? std::string ("no start after it") : "the next start " + std::to_string (tookMs) + " ms later") + "\n";
        }
        return late;
    }

    /** The user's default the host's settings remember (previousDefaultSink). */
    std::string remembered()
    {
        juce::String name;
        RezovErizo::Testing::runOnMessageThread ([&] { name = controller->settings.previousDefaultSink; });
        return name.toStdString();
    }

    /** The host corrects on the user's pick, none of the tone is heard on the output left and
        the pick is the default it remembers; then Quit, and 1 s and 5 s after it the pick is the
        default with the player's stream on it. */
    void onThePickThroughQuit (const std::string& pick, const std::string& left, const std::string& which)
    {
        EXPECT_TRUE (tappedAndCorrected (pick, 10)) << "not on " << which << " \"" << pick << "\"";
        EXPECT_TRUE (silentOn (left)) << "the tone is heard on \"" << left << "\", which the user left";
        EXPECT_EQ (remembered(), pick) << "the default the host remembers";

        stopHost();
        const auto ended = std::chrono::steady_clock::now();
        for (const int seconds : { 1, 5 })
        {
            std::this_thread::sleep_until (ended + std::chrono::seconds (seconds));
            EXPECT_EQ (defaultSink(), pick) << seconds << " s after Quit";
            const auto playerSink = trimmed (output ("pactl list short sink-inputs | awk '{ print $2 }' | head -n 1"));
            EXPECT_EQ (playerSink, sinkIndex (pick)) << "the player's stream " << seconds << " s after Quit";
        }
    }

    /** The index of the named sink, as the server lists it. */
    static std::string sinkIndex (const std::string& name)
    {
        return trimmed (output ("pactl list short sinks | awk '$2 == \"" + name + "\" { print $1 }'"));
    }
};

/** One storm of the user's output: how often it goes, how long it is gone and back each time. */
struct StormRow
{
    const char* name;
    int cycles;
    int goneMs, backMs;
};

TEST_P (DesktopHostStormTest, AfterTheUsersOutputFlapsTheHostPlaysOnItAndLeavesItTheDefault)
{
    const StormRow rows[] = {
        { "20 unplugs in 10 s", 20, 200, 250 },
        { "12 short unplugs, back before the host has rebuilt", 12, 150, 100 },
    };
    const std::string outLine = "pactl load-module module-null-sink sink_name=out rate=48000 format=float32le channels=2 "
                                "channel_map=front-left,front-right";
    constexpr int settleSeconds = 3; // within 2 s of the outputs settling, and the check's own second
    constexpr int laterSeconds = 30;
    int rowIndex = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        if (rowIndex++ > 0)
        {
            server->stop();
            ASSERT_TRUE (startDaemon());
        }
        auto player = playTone();
        ASSERT_TRUE (playerConnected());
        velko::vasq::HostLog::setRingCapacity (20000);
        startHost ("storm" + std::to_string (rowIndex), nullptr);
        ASSERT_TRUE (tappedAndCorrected ("out", 60)) << engineView().error << " / " << engineView().reason;

        for (int cycle = 0; cycle < row.cycles; ++cycle)
        {
            const auto module = moduleOf ("out");
            ASSERT_FALSE (module.empty()) << "cycle " << cycle;
            output ("pactl unload-module " + module);
            std::this_thread::sleep_for (std::chrono::milliseconds (row.goneMs));
            output (outLine);
            ASSERT_TRUE (eventually ([] { return ! sinkIndex ("out").empty(); })) << "cycle " << cycle;
            std::this_thread::sleep_for (std::chrono::milliseconds (row.backMs));
        }
        const auto settledAt = std::chrono::steady_clock::now();

        EXPECT_TRUE (tappedAndCorrected ("out", settleSeconds)) << "not back on \"out\" within " << settleSeconds << " s";
        const auto back = std::chrono::duration<double> (std::chrono::steady_clock::now() - settledAt).count();
        std::this_thread::sleep_until (settledAt + std::chrono::seconds (laterSeconds));
        EXPECT_TRUE (tappedAndCorrected ("out", 2)) << "not on \"out\" " << laterSeconds << " s after the storm";
        EXPECT_TRUE (silentOn ("other")) << "the tone is heard on the fallback \"other\"";
        juce::String remembered;
        RezovErizo::Testing::runOnMessageThread ([&] { remembered = controller->settings.previousDefaultSink; });
        EXPECT_EQ (remembered, "out") << "the default the host remembers";
        EXPECT_EQ (lateBackoffs (velko::vasq::HostLog::recentLines(), 2000), "") << "backoffs that fired later than their lines said";
        EXPECT_NE (output ("pactl list sinks").find ("previousDefaultSink = \"out\""), std::string::npos)
            << "the tap's sink records the user's default";
        std::printf ("%s (%s): on \"out\" %.1f s after the storm and still %d s after it\n", row.name, GetParam().c_str(), back,
                     laterSeconds);

        // Quit: the user's default is the default again, with the player on it.
        stopHost();
        EXPECT_EQ (defaultSink(), "out");
        const auto playerSink = trimmed (output ("pactl list short sink-inputs | awk '{ print $2 }' | head -n 1"));
        EXPECT_EQ (playerSink, sinkIndex ("out")) << "the player's stream is on \"out\" after Quit";
        player.stop();
    }
}

/** A storm of two outputs, at a person's pace or slower: the pause after each step is the host's
    acknowledgement of it (what a person waits to see in the window), and extraMs more. */
struct PickRow
{
    const char* name;
    int extraMs;
};

// Two outputs that take turns to go, the user picking the one left each time (set-default-sink,
// as a sound settings panel does), on a server that remembers its defaults and streams: once the
// storm is over the host plays on the user's last pick, remembers it as the default it replaced,
// and Quit leaves it the default with the player on it, 1 s and 5 s later too.
TEST_P (DesktopHostStormTest, AfterAStormOfTwoOutputsTheUsersLastPickPlaysAndStays)
{
    const PickRow rows[] = {
        { "each step as soon as the host has followed the last", 0 },
        { "slower steps", 700 },
    };
    const auto lineFor = [] (const std::string& sink) {
        return "pactl load-module module-null-sink sink_name=" + sink
             + " rate=48000 format=float32le channels=2 channel_map=front-left,front-right";
    };
    const std::string tapSink = Audio::PulseSystemAudio::tapSinkNamePrefix;
    const auto defaultTapIndex = [&] {
        const auto name = defaultSink();
        return name.rfind (tapSink, 0) == 0 ? sinkIndex (name) : std::string();
    };
    int rowIndex = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_TRUE (startRememberingServer()) << server->log();
        auto player = playTone();
        ASSERT_TRUE (playerConnected());
        velko::vasq::HostLog::setRingCapacity (20000);
        startHost ("pick" + std::to_string (++rowIndex), nullptr);
        ASSERT_TRUE (tappedAndCorrected ("out", 60)) << engineView().error << " / " << engineView().reason;

        const auto pause = [&] { std::this_thread::sleep_for (std::chrono::milliseconds (row.extraMs)); };
        // The output goes and the host follows to the one left (a new tap, corrected there); the
        // user picks that one and the host takes it for the user's default; the output comes back.
        const auto goneAndPicked = [&] (const std::string& gone, const std::string& picked) {
            const auto tapBefore = defaultTapIndex();
            const auto module = moduleOf (gone);
            ASSERT_FALSE (module.empty()) << gone;
            output ("pactl unload-module " + module);
            ASSERT_TRUE (eventually ([&] { return sinkIndex (gone).empty(); }));
            ASSERT_TRUE (eventually ([&] {
                const auto now = defaultTapIndex();
                return ! now.empty() && now != tapBefore && engineView().tapping;
            })) << "no new tap after \"" << gone << "\" went";
            ASSERT_TRUE (tappedAndCorrected (picked, 60)) << "not on \"" << picked << "\" once \"" << gone << "\" went";
            pause();
            output ("pactl set-default-sink " + picked);
            if (! eventually ([&] { return remembered() == picked && ! defaultTapIndex().empty(); }))
            {
                printServerAndHost();
                FAIL() << "the host did not take \"" << picked << "\" for the user's default; it remembers \"" << remembered() << "\"";
            }
            pause();
            output (lineFor (gone));
            ASSERT_TRUE (eventually ([&] { return ! sinkIndex (gone).empty(); }));
            pause();
        };
        for (int round = 0; round < 6 && ! HasFatalFailure(); ++round)
        {
            SCOPED_TRACE ("round " + std::to_string (round + 1));
            goneAndPicked ("out", "other");
            if (! HasFatalFailure())
                goneAndPicked ("other", "out");
        }
        if (HasFatalFailure())
            return;
        goneAndPicked ("out", "other");
        if (HasFatalFailure())
            return;

        onThePickThroughQuit ("other", "out", "the user's last pick");
        player.stop();
        if (! HasFailure())
            std::printf ("%s (%s): on the user's last pick \"other\", and its default 1 s and 5 s after Quit\n", row.name,
                         GetParam().c_str());
    }
}

/** A pick of the output the server fell back to, made at a moment of the host's move to it. */
struct FallbackPickRow
{
    const char* name;
    bool onceTapped; // picked once the host taps and corrects there, else between the host's two taps
};

// "out" goes and the server falls back to "other"; the user picks "other", the output the server
// already plays on (set-default-sink, as a sound settings panel does), which changes no default
// a client sees: only the server's configured default changes. When "out" comes back the host
// stays on the user's pick, remembers it as the user's default, and Quit leaves it the default
// with the player on it, 1 s and 5 s later too.
TEST_P (DesktopHostStormTest, APickOfTheOutputTheServerFellBackToIsTheUsersChoice)
{
    const FallbackPickRow rows[] = {
        { "picked between the host's two taps", false },
        { "picked once the host corrects there", true },
    };
    const std::string tapSink = Audio::PulseSystemAudio::tapSinkNamePrefix;
    const std::string outLine = "pactl load-module module-null-sink sink_name=out rate=48000 format=float32le channels=2 "
                                "channel_map=front-left,front-right";
    constexpr int settleSeconds = 3; // the host follows an output's return well within this
    int rowIndex = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_TRUE (startRememberingServer()) << server->log();
        auto player = playTone();
        ASSERT_TRUE (playerConnected());
        velko::vasq::HostLog::setRingCapacity (20000);
        startHost ("fallback" + std::to_string (++rowIndex), nullptr);
        ASSERT_TRUE (tappedAndCorrected ("out", 60)) << engineView().error << " / " << engineView().reason;

        const auto module = moduleOf ("out");
        ASSERT_FALSE (module.empty());
        if (row.onceTapped)
        {
            output ("pactl unload-module " + module);
            ASSERT_TRUE (tappedAndCorrected ("other", 60)) << "not on the fallback \"other\" once \"out\" went";
            output ("pactl set-default-sink other");
        }
        else
            // The pick where the server plays on its fallback and no tap of the host's is the default.
            output ("pactl unload-module " + module + "; for i in $(seq 2000); do case \"$(pactl get-default-sink)\" in " + tapSink
                    + "*) ;; *) break ;; esac; done; pactl set-default-sink other");
        ASSERT_TRUE (tappedAndCorrected ("other", 60)) << "not on \"other\" once \"out\" went";
        if (! eventually ([&] { return remembered() == "other"; }))
        {
            printServerAndHost();
            ADD_FAILURE() << "the host did not take \"other\" for the user's default; it remembers \"" << remembered() << "\"";
        }

        output (outLine);
        ASSERT_TRUE (eventually ([] { return ! sinkIndex ("out").empty(); }));
        // Nothing tells of a move that does not come: the host follows a return within the bound.
        std::this_thread::sleep_for (std::chrono::seconds (settleSeconds));
        onThePickThroughQuit ("other", "out", "the user's pick once \"out\" came back");
        player.stop();
        if (HasFailure())
            return;
        std::printf ("%s (%s): on the user's pick \"other\" after \"out\" came back, and its default 1 s and 5 s after Quit\n", row.name,
                     GetParam().c_str());
    }
}

/** On PulseAudio only: there a new default source and a pick of the output the server already
    plays on send the same server event (pipewire-pulse takes only a new default sink for a pick). */
class DesktopHostPulseAudioStormTest : public DesktopHostStormTest
{
};

// The user's output goes, and while the host moves to the one left the user changes only the
// default input (set-default-source, sent as soon as the server names the output it fell back
// to as its default): that is no pick of an output. When the output comes back the host plays
// there again, remembers it as the user's default, and Quit leaves it the default.
TEST_P (DesktopHostPulseAudioStormTest, ANewDefaultSourceWhileTheOutputIsGoneIsNoPickOfTheFallback)
{
    const std::string tapSink = Audio::PulseSystemAudio::tapSinkNamePrefix;
    ASSERT_TRUE (startRememberingServer()) << server->log();
    ASSERT_FALSE (trimmed (output ("pactl load-module module-null-source source_name=mic")).empty());
    auto player = playTone();
    ASSERT_TRUE (playerConnected());
    velko::vasq::HostLog::setRingCapacity (20000);
    startHost ("source", nullptr);
    ASSERT_TRUE (tappedAndCorrected ("out", 60)) << engineView().error << " / " << engineView().reason;
    const std::string outLine = "pactl load-module module-null-sink sink_name=out rate=48000 format=float32le channels=2 "
                                "channel_map=front-left,front-right";
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round + 1));
        // Another source than the default each time: a choice of the default source it already
        // has sends the server's event and nothing else, just as a pick of the output it plays on.
        const auto source = trimmed (output ("pactl get-default-source")) == "mic" ? std::string ("other.monitor") : std::string ("mic");
        const auto module = moduleOf ("out");
        ASSERT_FALSE (module.empty());
        // Between the host's two taps, where the server plays on its fallback, "other".
        output ("pactl unload-module " + module + "; for i in $(seq 2000); do case \"$(pactl get-default-sink)\" in " + tapSink
                + "*) ;; *) break ;; esac; done; pactl set-default-source " + source);
        ASSERT_EQ (trimmed (output ("pactl get-default-source")), source);
        ASSERT_TRUE (tappedAndCorrected ("other", 60)) << "not on the fallback \"other\" once \"out\" went";
        output (outLine);
        EXPECT_TRUE (tappedAndCorrected ("out", 10)) << "not back on the user's \"out\"";
        EXPECT_EQ (remembered(), "out") << "the default the host remembers";
        if (HasFailure())
            return;
    }
    EXPECT_TRUE (silentOn ("other")) << "the tone is heard on the fallback \"other\"";
    stopHost();
    EXPECT_EQ (defaultSink(), "out") << "after Quit";
    EXPECT_EQ (trimmed (output ("pactl list short sink-inputs | awk '{ print $2 }' | head -n 1")), sinkIndex ("out"))
        << "the player's stream after Quit";
    player.stop();
}

/** When the host ends against a restarting server. */
struct RestartRow
{
    const char* name;
    bool quitWhileDown;    // Quit while the server is stopped, the server started again as the host ends
    int quitAfterAnswerMs; // else Quit this long after the new server answers with its outputs; -1: once
                           // the host taps and corrects on "out" again
};

TEST_P (DesktopHostStormTest, QuitAcrossAServerRestartLeavesTheUsersDefault)
{
    const RestartRow rows[] = {
        { "Quit while the server is down", true, 0 },
        { "Quit 0.3 s after the server answers again", false, 300 },
        { "the host runs on through the restart, then Quit", false, -1 },
    };
    const std::string tapSink = Audio::PulseSystemAudio::tapSinkNamePrefix;
    int rowIndex = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_TRUE (startRememberingServer()) << server->log();
        {
            auto player = playTone();
            ASSERT_TRUE (playerConnected());
            startHost ("restart" + std::to_string (++rowIndex), nullptr);
            ASSERT_TRUE (tappedAndCorrected ("out", 60)) << engineView().error << " / " << engineView().reason;
            // WirePlumber stores a new default a moment after it changes; PulseAudio as it stops.
            if (pipeWire)
                ASSERT_TRUE (eventually ([&] { return server->remembers (tapSink); })) << "the tap as the stored default";
            server->stop();
        }
        ASSERT_TRUE (server->remembers (tapSink)) << "the stopped server remembers the tap as its default; its files:\n"
                                                  << output ("find " + folder + "/home -type f; cat " + folder + "/home/.config/pulse/*-default-sink " + folder
                                                             + "/home/.local/state/wireplumber/default-nodes 2>&1");

        if (row.quitWhileDown)
        {
            // The host ends while no server answers; the server is back as it ends.
            std::thread quit ([&] { stopHost(); });
            const auto restarted = server->restart();
            quit.join();
            ASSERT_TRUE (restarted) << server->log();
        }
        else
        {
            ASSERT_TRUE (server->restart()) << server->log();
            if (row.quitAfterAnswerMs >= 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (row.quitAfterAnswerMs));
            else
            {
                // Not on the output the new server fell back to: on the user's, with a new player.
                auto player = playTone();
                ASSERT_TRUE (playerConnected());
                EXPECT_TRUE (tappedAndCorrected ("out", 60)) << engineView().error << " / " << engineView().reason;
                EXPECT_TRUE (silentOn ("other")) << "the tone is heard on the fallback \"other\"";
                juce::String remembered;
                RezovErizo::Testing::runOnMessageThread ([&] { remembered = controller->settings.previousDefaultSink; });
                EXPECT_EQ (remembered, "out") << "the default the host remembers";
                stopHost();
                EXPECT_EQ (defaultSink(), "out") << "just after Quit";
                player.stop();
                ASSERT_TRUE (eventually ([] { return trimmed (output ("pactl list short sink-inputs")).empty(); }));
            }
            stopHost();
        }
        const auto ended = std::chrono::steady_clock::now();
        for (const int seconds : { 1, 5 })
        {
            std::this_thread::sleep_until (ended + std::chrono::seconds (seconds));
            EXPECT_EQ (defaultSink(), "out") << seconds << " s after the host ended";
            auto player = playTone();
            ASSERT_TRUE (playerConnected());
            const auto playerSink = trimmed (output ("pactl list short sink-inputs | awk '{ print $2 }' | head -n 1"));
            EXPECT_EQ (playerSink, sinkIndex ("out")) << "a new player's stream " << seconds << " s after the host ended";
            player.stop();
            ASSERT_TRUE (eventually ([] { return trimmed (output ("pactl list short sink-inputs")).empty(); }));
        }
        server->stop();
        EXPECT_FALSE (server->remembers (tapSink)) << "the tap's name in what the server remembers:\n"
                                                   << output ("grep -ar -- '" + tapSink + "' " + folder + "/home/.config/pulse " + folder
                                                              + "/home/.local/state 2>/dev/null | head -c 2000");
        if (! HasFailure())
            std::printf ("%s (%s): \"out\" the default and a new player's output 1 s and 5 s after the host ended\n", row.name,
                         GetParam().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P (Servers, DesktopHostStormTest, ::testing::Values ("pulseaudio", "pipewire"),
                          [] (const ::testing::TestParamInfo<std::string>& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P (Servers, DesktopHostPulseAudioStormTest, ::testing::Values ("pulseaudio"),
                          [] (const ::testing::TestParamInfo<std::string>& info) { return info.param; });
} // namespace
