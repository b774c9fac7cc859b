// Tessaly Desktop's controller on a real sound server of the test's own (PulseAudio, and PipeWire
// with pipewire-pulse) while the user's output comes and goes faster than the host rebuilds: a
// table of storms. Each row starts a fresh server with the null sinks "out" (the user's default)
// and "other", another program's tone playing, and the host tapping and correcting it on "out";
// then "out" is unloaded and loaded again, over and over. Once the storm is over the host must
// play corrected on "out" within the settle bound and still be there much later, keep "out" as
// the default it remembers, and on Quit leave "out" the server's default with the player on it.
// Each test owns its server, so the table runs beside the others.

#include "desktop_host_fixture.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace
{
class DesktopHostStormTest : public DesktopHostTest
{
protected:
    /** Whether the named sink carries no tone (the player is not heard there). */
    bool silentOn (const std::string& sink)
    {
        const auto [frequency, peak] = record (sink + ".monitor", 9600, 4800);
        return peak < 0.01;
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

INSTANTIATE_TEST_SUITE_P (Servers, DesktopHostStormTest, ::testing::Values ("pulseaudio", "pipewire"),
                          [] (const ::testing::TestParamInfo<std::string>& info) { return info.param; });
} // namespace
