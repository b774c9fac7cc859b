// Tessaly Desktop's two switches heard sample by sample on a 5.1 output of a real sound server of
// the test's own (PulseAudio, and PipeWire with pipewire-pulse): the correction's Bypass ("Bypass
// the correction" on the page) engaged, released, engaged and released at once, then the host's
// "Correction: Enabled" switched off and on again, each made through the page's own functions
// while another program plays seeded noise and sines into the host's tap. The output's monitor
// is recorded throughout and tests/desktop/switch_take.py judges the take against the source
// it played, by cross-correlation: around every switch each channel is the sound before, the
// sound after or their crossfade (no silence, no sound of another moment), no step beyond the
// crossfade's own, no run of exact zeros; and in bypass every channel as late as the others.
// Two calibrations, each on a server of its own: one that carries bypass delays and one that
// does not, each of 4 channels on the output's 6 (the rears are not covered; the right front is a route of 0 dB),
// found at a returning user's start (the host restores the state it saved with another calibration);
// in correction the right front and the left rear at one delay, the correction's latency. And the
// first calibration again on a host started on a stereo output and moved to the 5.1 one while it plays.
// A take the server disturbed (a dropout moves the sound in time; the host counts it, or the
// judge hears other events than the switches) is taken again.

#include "desktop_host_fixture.h"

#include "desktop/bridge/web_bridge.h"
#include "plugin/calibration/configuration_manager.h"

#include <filesystem>

namespace
{
struct SwitchRow;

class DesktopHostSwitchTest : public DesktopHostTest
{
protected:
    /** The whole run on the server of the test: a 5.1 output, the calibration, the player, the
        host, and up to three takes of the switches, judged. */
    void switchesOnEveryChannel (const SwitchRow& row);

    static constexpr const char* fiveOne = "front-left,front-right,front-center,lfe,rear-left,rear-right";
    static constexpr int channels = 6;
    static constexpr int frameBytes = 4 * channels;

    /** Calls one of the page's functions, as the window's page does, on the message thread. */
    juce::var callPage (const juce::String& name, const juce::var& argument)
    {
        juce::var answer;
        RezovErizo::Testing::runOnMessageThread ([&] {
            const auto options = velko::vasq::WebBridge::addFunctions (juce::WebBrowserComponent::Options(), *controller, {}, {});
            const auto& functions = options.getNativeFunctions();
            const auto found = functions.find (juce::Identifier (name));
            ASSERT_NE (found, functions.end()) << name;
            found->second (juce::Array<juce::var> { argument }, [&] (juce::var result) { answer = result; });
        });
        return answer;
    }

    void setEnabled (bool on)
    {
        auto edits = juce::var (new juce::DynamicObject());
        edits.getDynamicObject()->setProperty ("enabled", on);
        callPage ("setSettings", edits);
    }

    std::int64_t callbacks()
    {
        std::int64_t count = 0;
        RezovErizo::Testing::runOnMessageThread ([&] { count = (std::int64_t) controller->engine.getGraph().callbackCount.load(); });
        return count;
    }

    /** What the host counted of dropouts so far: the output's and every source's. */
    int dropouts()
    {
        int count = 0;
        RezovErizo::Testing::runOnMessageThread ([&] {
            const auto status = controller->engine.statusVar();
            count = (int) status.getProperty ("underruns", 0) + (int) status.getProperty ("overruns", 0);
        });
        return count;
    }

    static std::int64_t framesIn (const std::string& file)
    {
        std::error_code error;
        const auto size = std::filesystem::file_size (file, error);
        return error ? 0 : (std::int64_t) size / frameBytes;
    }

    /** Waits until the take holds frames more than it held when asked. */
    static bool takeGrowsBy (const std::string& file, std::int64_t frames)
    {
        const auto from = framesIn (file);
        return eventually ([&] { return framesIn (file) >= from + frames; }, 30);
    }
};

/** The calibration of a run: its name and make_sample_calibration.py's options. */
struct SwitchRow
{
    const char* name;
    const char* writer;
    // Started on a stereo output, then moved to the 5.1 one while it plays (a first start
    // instead of a returning user's).
    bool movedFromStereo = false;
};

void DesktopHostSwitchTest::switchesOnEveryChannel (const SwitchRow& row)
{
    ::unsetenv ("XDG_DOCUMENTS_DIR");
    ::setenv ("XDG_CONFIG_HOME", (folder + "/home/.config").c_str(), 1);
    const auto calibrations = RezovErizo::ConfigurationManager::getDefaultCalibrationsFolder();
    ASSERT_TRUE (calibrations.isAChildOf (juce::File (folder))) << calibrations.getFullPathName() << ": not the test's own";
    const std::string judge = "/usr/bin/python3 " + std::string (REZOVERIZO_SWITCH_TAKE_SCRIPT);
    // Noise on the left front (the reference: -6 dB and 12.5 ms of its own, longer than the
    // correction's latency and than a block of the output), the right
    // front (a route of 0 dB), the LFE and the left rear (not covered); sines on the centre
    // and the right rear (not covered).
    const std::string sound = " --channels 6 --sine 2 220 --sine 5 330";
    constexpr int takes = 3;
    {
        SCOPED_TRACE (row.name);
        ASSERT_EQ (loadWideDefaultSink (fiveOne), channels);
        calibrations.deleteRecursively();
        ASSERT_TRUE (calibrations.createDirectory());
        if (row.movedFromStereo)
        {
            output ("pactl load-module module-null-sink sink_name=narrow rate=48000 format=float32le channels=2 channel_map=front-left,front-right");
            ASSERT_TRUE (eventually ([&] { return sinkChannels ("narrow") == 2; }));
            output ("pactl set-default-sink narrow");
        }
        else
        {
            // A returning user's start, as the window road's: the host ran before with another
            // calibration, since removed, and restores the state it saved then while it finds
            // this one (what that restore reports must not land after what this load reports).
            const auto earlier = trimmed (output ("/usr/bin/python3 " + std::string (REZOVERIZO_SAMPLE_CALIBRATION_SCRIPT) + " "
                                                  + calibrations.getFullPathName().toStdString() + " --gain-db -6 --delay 24"));
            ASSERT_TRUE (juce::File (earlier).existsAsFile()) << earlier;
            startHost ("switch", nullptr, true);
            ASSERT_TRUE (eventually ([&] { return correctionTexts().first.contains ("the correction plays"); })) << correctionTexts().first;
            stopHost();
            calibrations.deleteRecursively();
            ASSERT_TRUE (calibrations.createDirectory());
        }
        const auto path = trimmed (output ("/usr/bin/python3 " + std::string (REZOVERIZO_SAMPLE_CALIBRATION_SCRIPT) + " "
                                           + calibrations.getFullPathName().toStdString()
                                           + " --channels 4 --gain-db -6 --delay 600 --dry-channel 2" + row.writer));
        ASSERT_TRUE (juce::File (path).existsAsFile()) << path;

        const auto source = folder + "/source.raw";
        auto player = Child::shell (judge + " play " + source + sound
                                    + " | exec pacat --playback --raw --format=float32le --rate=48000 --channels=6 --channel-map="
                                    + fiveOne + " --latency-msec=300");
        ASSERT_TRUE (playerConnected());
        startHost ("switch", nullptr, true);
        const auto tapSink = std::string (Audio::PulseSystemAudio::tapSinkNamePrefix);
        ASSERT_TRUE (eventually ([&] { return engineView().tapping && defaultSink().rfind (tapSink, 0) == 0; }));
        ASSERT_TRUE (eventually ([&] { return correctionTexts().first.contains ("the correction plays"); })) << correctionTexts().first;
        if (row.movedFromStereo)
        {
            ASSERT_TRUE (eventually ([&] { return record ("narrow.monitor", 9600, 4800, 2).second > 0.1; })) << "no sound on the stereo output";
            auto patch = juce::var (new juce::DynamicObject());
            patch.getDynamicObject()->setProperty ("deviceId", "wide");
            callPage ("setOutput", patch);
            ASSERT_TRUE (eventually ([&] { return correctionTexts().second.contains ("the output has 6 channels"); }))
                << correctionTexts().second;
        }
        ASSERT_TRUE (eventually ([&] { return record ("wide.monitor", 9600, 4800, channels).second > 0.1; }))
            << "no sound on the output";

        std::string verdicts;
        int latency = -1;
        RezovErizo::Testing::runOnMessageThread ([&] {
            const auto status = controller->engine.statusVar();
            latency = (int) status.getProperty ("loaderLatencySamples", -1);
            verdicts = "the output's period " + status.getProperty ("periodFrames", 0).toString().toStdString() + " frames, the correction's latency "
                     + status.getProperty ("loaderLatencySamples", 0).toString().toStdString() + " samples, "
                     + status.getProperty ("modeLine", {}).toString().toStdString() + "\n";
        });
        EXPECT_EQ (latency, 480) << "the correction's latency budget, 10 ms at 48 kHz: " << verdicts;
        bool judged = false;
        for (int take = 1; take <= takes && ! judged; ++take)
        {
            const auto file = folder + "/take.raw";
            std::remove (file.c_str());
            const int dropoutsBefore = dropouts();
            auto recorder = Child::shell ("exec parec -d wide.monitor --raw --format=float32le --rate=48000 --channels=6 --channel-map="
                                          + std::string (fiveOne) + " --latency-msec=100 > " + file);
            // Every state for 0.8 s of the take; the first for longer, where the judge finds the source.
            ASSERT_TRUE (takeGrowsBy (file, 60000)) << "the recorder records nothing";
            ASSERT_TRUE ((bool) callPage ("setBypass", true));
            ASSERT_TRUE (takeGrowsBy (file, 38400));
            ASSERT_FALSE ((bool) callPage ("setBypass", false));
            ASSERT_TRUE (takeGrowsBy (file, 38400));
            // On and off again at once: the release comes once the output has taken a block
            // or two of the engaged correction, within the fade or just after it.
            const auto engagedAt = callbacks();
            ASSERT_TRUE ((bool) callPage ("setBypass", true));
            ASSERT_TRUE (eventually ([&] { return callbacks() >= engagedAt + 2; }, 30));
            ASSERT_FALSE ((bool) callPage ("setBypass", false));
            ASSERT_TRUE (takeGrowsBy (file, 38400));
            setEnabled (false);
            ASSERT_TRUE (takeGrowsBy (file, 38400));
            setEnabled (true);
            ASSERT_TRUE (takeGrowsBy (file, 38400));
            recorder.stop();
            const bool disturbed = dropouts() != dropoutsBefore;

            const auto verdict = output (judge + " judge " + source + " " + file + sound
                                         + " --reference 0 --events bypass-on,bypass-off,bypass-quick,disable,enable"
                                         + " --bypassed-in-step 0,1,3,4 --corrected-in-step 1,4; echo \"exit $?\"");
            const auto exitAt = verdict.rfind ("exit ");
            const int code = exitAt == std::string::npos ? -1 : std::atoi (verdict.c_str() + exitAt + 5);
            verdicts += "take " + std::to_string (take) + (disturbed ? " (the host counted a dropout)" : "") + ":\n" + verdict;
            if (code == 0)
                judged = true;
            else if (code == 1 && ! disturbed)
            {
                ADD_FAILURE() << "a switch is heard as other than a crossfade of the sounds of now (" << GetParam() << "):\n" << verdicts;
                judged = true;
            }
        }
        if (! judged)
            ADD_FAILURE() << "no take of the " << takes << " was undisturbed (" << GetParam() << "):\n" << verdicts;
        else if (! HasFailure())
            std::printf ("%s (%s):\n%s", row.name, GetParam().c_str(), verdicts.c_str());
        player.stop();
        stopHost();
    }
}

// Each calibration on a server of its own (a fresh one for each, as SetUp starts it).
TEST_P (DesktopHostSwitchTest, WithBypassDelaysEverySwitchIsACrossfadeOfTheSoundsOfNowOnEveryChannel)
{
    switchesOnEveryChannel ({ "a calibration with bypass delays", "" });
}

TEST_P (DesktopHostSwitchTest, WithoutBypassDelaysEverySwitchIsACrossfadeOfTheSoundsOfNowOnEveryChannel)
{
    switchesOnEveryChannel ({ "a calibration without bypass delays", " --without-bypass-delays" });
}

TEST_P (DesktopHostSwitchTest, MovedFromAStereoOutputWhilePlayingEverySwitchIsACrossfadeOfTheSoundsOfNowOnEveryChannel)
{
    switchesOnEveryChannel ({ "a calibration with bypass delays, the output moved from stereo to 5.1", "", true });
}

INSTANTIATE_TEST_SUITE_P (Servers, DesktopHostSwitchTest, ::testing::Values ("pulseaudio", "pipewire"),
                          [] (const ::testing::TestParamInfo<std::string>& info) { return info.param; });
} // namespace
