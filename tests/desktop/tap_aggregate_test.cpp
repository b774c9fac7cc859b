// The system-audio tap and aggregate device on a simulated machine: what is asked of the
// platform, where each source's channels land, every failure stage with its text, the rate and
// buffer size, and what teardown puts back.

#include "desktop/audio/tap_aggregate.h"

#include "platform/audio/simulated/simulated_system_audio.h"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

namespace
{
namespace Audio = RezovErizo::Platform::Audio;
namespace mac = velko::vasq::mac;
using Tap = mac::TapAggregate;

// Rate, buffer size and buffer range keep the simulation's defaults, so a test that needs others
// sets them on the returned description before it goes to install. The tests below count on a
// starting rate of 48000 Hz.
Audio::SimulatedDeviceDescription device (const std::string& name, const std::string& uid, int in, int out)
{
    Audio::SimulatedDeviceDescription d;
    d.name = name;
    d.uid = uid;
    d.inputChannels = in;
    d.outputChannels = out;
    return d;
}

// Each test starts with "spk" (0 in, 2 out, the default output), "ifc" (4 in, 6 out) and "mic" (1
// in, 0 out). The expected channel offsets and stream flags follow from these counts, so changing
// a device here shifts the numbers in several tests.
class TapAggregateTest : public ::testing::Test
{
protected:
    void SetUp() override { install ({}); }
    void TearDown() override { Audio::SimulatedSystemAudio::uninstall(); }

    // Builds a new world and a new simulated system and makes both members point to them. Whatever
    // a test did to the earlier pair, such as faults or an unplugged device, is gone, so setFaults
    // has to come after this call.
    void install (std::vector<Audio::SimulatedDeviceDescription> extra)
    {
        auto spk = device ("Speakers", "spk", 0, 2);
        spk.defaultOutput = true;
        // The list copies spk, so defaultOutput has to be set before this line.
        std::vector devices { spk, device ("Interface", "ifc", 4, 6), device ("Mic", "mic", 1, 0) };
        devices.insert (devices.end(), extra.begin(), extra.end());
        world = std::make_shared<Audio::SimulatedWorld> (std::move (devices), Audio::RoomDescription {});
        system = Audio::SimulatedSystemAudio::install (world);
    }

    // Rate 0.0 asks for no rate change, which the last block of the rates test checks. Tests that
    // want a certain rate or buffer size spell out the whole request instead.
    static Tap::Request request (juce::String output = "spk", juce::String input = {}, bool tap = true)
    {
        return { output, input, tap, 0.0, 0, true };
    }

    // Tests change the devices through world, even after a build (unplugging, exclusive use, a
    // rate set elsewhere); through system they inject faults and read back what was asked of the
    // platform.
    std::shared_ptr<Audio::SimulatedWorld> world;
    std::shared_ptr<Audio::SimulatedSystemAudio> system;
};

TEST_F (TapAggregateTest, BuildsATapThatLeavesOutTheHostAndAnAggregateOnTheOutputsClock)
{
    Tap tap;
    juce::String error;
    ASSERT_TRUE (tap.build (request ("spk", "mic"), error)) << error;
    EXPECT_EQ (tap.stage, Tap::none);

    const auto taps = system->createdTaps();
    // ASSERT rather than EXPECT, because the lines below index taps[0] and must not run on an
    // empty list.
    ASSERT_EQ (taps.size(), 1u);
    EXPECT_EQ (taps[0].excludedProcesses, std::vector<Audio::AudioObjectId> { Audio::SimulatedSystemAudio::hostProcessObject });
    EXPECT_EQ (taps[0].deviceUid, "spk");
    EXPECT_EQ (taps[0].name, "Tessaly Desktop system audio");
    EXPECT_TRUE (taps[0].mutedWhenTapped);
    EXPECT_TRUE (taps[0].isPrivate);

    const auto aggregates = system->createdAggregates();
    ASSERT_EQ (aggregates.size(), 1u);
    const auto& a = aggregates[0];
    EXPECT_EQ (a.name, "Tessaly Desktop");
    // The last part differs from build to build, so only its shape is checked: regex_match needs
    // the whole uid to fit, with upper-case hex digits in groups of 8-4-4-4-12. The next check
    // ties it to the uid the Tap keeps.
    EXPECT_TRUE (std::regex_match (a.uid, std::regex ("com\\.rezoverizo\\.vasq\\.aggregate\\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                      "[0-9A-F]{4}-[0-9A-F]{12}")))
        << a.uid;
    EXPECT_EQ (juce::String (a.uid), tap.aggregateUid);
    EXPECT_EQ (a.mainSubDevice, "spk");
    EXPECT_TRUE (a.isPrivate);
    EXPECT_FALSE (a.isStacked);
    ASSERT_EQ (a.subDevices.size(), 2u);
    EXPECT_EQ (a.subDevices[0].uid, "spk");
    EXPECT_FALSE (a.subDevices[0].driftCompensation.has_value()); // the clock
    EXPECT_EQ (a.subDevices[1].uid, "mic");
    // The microphone runs on its own clock, so it has to be corrected towards the output's.
    // Comparing with an optional also tells a value that was given from one left out, as it is for
    // the main device above.
    EXPECT_EQ (a.subDevices[1].driftCompensation, std::optional (true));
    // Given explicitly as false; in an aggregate with no tap the value is absent altogether, which
    // another test checks.
    EXPECT_EQ (a.tapAutoStart, std::optional (false));
    ASSERT_EQ (a.taps.size(), 1u);
    EXPECT_EQ (juce::String (a.taps[0].uid), tap.tapUuid);
    EXPECT_TRUE (a.taps[0].driftCompensation);

    // Aggregate inputs: the microphone's channel, then the tap's two.
    EXPECT_EQ (tap.inputChannels, 1);
    EXPECT_EQ (tap.inputFirstChannel, 0);
    EXPECT_EQ (tap.tapChannels, 2);
    // Offsets count from 0 across the aggregate's inputs: the microphone takes channel 0, so the
    // tap has channels 1 and 2.
    EXPECT_EQ (tap.tapFirstChannel, 1);
    // One flag per stream, not per channel: the microphone's stream, then the tap's, although the
    // tap carries two channels.
    EXPECT_EQ (tap.inputStreamOn, (std::vector<std::uint32_t> { 1, 1 }));
    EXPECT_EQ (tap.outputStreamOn, (std::vector<std::uint32_t> { 1 }));
    EXPECT_EQ (tap.outputChannels, 2);
    EXPECT_EQ (tap.firstOutputStreamChannels, 2);
    EXPECT_EQ (tap.outputName, "Speakers");
    EXPECT_EQ (tap.inputName, "Mic");
    EXPECT_EQ (tap.aggregateRate, 48000.0);
    EXPECT_EQ (tap.tapRate, 48000.0);

    // Called by hand while tap is still in scope, so that both the platform's live counts and the
    // cleared members can be checked.
    tap.destroy();
    EXPECT_EQ (system->liveAggregates(), 0);
    EXPECT_EQ (system->liveTaps(), 0);
    EXPECT_EQ (tap.aggregateId, 0u);
    EXPECT_TRUE (tap.aggregateUid.isEmpty());
}

// With "ifc" as both output and input, its four inputs already come with the main device. They
// fill channels 0 to 3 and the tap starts at 4.
TEST_F (TapAggregateTest, TheOutputDevicesOwnInputNeedsNoSecondSubDevice)
{
    Tap tap;
    juce::String error;
    ASSERT_TRUE (tap.build (request ("ifc", "ifc"), error)) << error;
    ASSERT_EQ (system->createdAggregates()[0].subDevices.size(), 1u);
    EXPECT_EQ (tap.inputChannels, 4);
    EXPECT_EQ (tap.tapFirstChannel, 4);
    EXPECT_EQ (tap.inputStreamOn, (std::vector<std::uint32_t> { 1, 1 }));
    EXPECT_FALSE (tap.inputRateChanged);

    // Without a hardware input the device's own input stream stays off.
    ASSERT_TRUE (tap.build (request ("ifc", {}), error)) << error;
    EXPECT_EQ (tap.inputChannels, 0);
    // The interface's four inputs are still part of the aggregate and still come first, so the
    // tap's flag stays in second place; only the device's own flag drops to 0.
    EXPECT_EQ (tap.inputStreamOn, (std::vector<std::uint32_t> { 0, 1 }));
    EXPECT_EQ (system->liveAggregates(), 1); // the second build replaced the first
}

TEST_F (TapAggregateTest, WithoutATapOnlyTheDevicesAreJoined)
{
    Tap tap;
    juce::String error;
    ASSERT_TRUE (tap.build (request ("spk", "ifc", false), error)) << error;
    EXPECT_EQ (system->createdTaps().size(), 0u);
    EXPECT_TRUE (system->createdAggregates()[0].taps.empty());
    // Absent, not false: has_value() would be true for a false that was written.
    EXPECT_FALSE (system->createdAggregates()[0].tapAutoStart.has_value());
    EXPECT_EQ (tap.inputChannels, 4);
    EXPECT_EQ (tap.tapChannels, 0);
    // The interface's six outputs follow the speakers' two; only the speakers' are written.
    EXPECT_EQ (tap.outputStreamOn, (std::vector<std::uint32_t> { 1, 0 }));
}

TEST_F (TapAggregateTest, EachFailureHasItsStageAndTextAndLeavesNothingBuilt)
{
    // One row is one failing build: faults go into the simulated system, prepare changes the
    // world, and stage and text are what build must report. The text is compared in full, so a
    // changed message needs its row changed too.
    struct Row
    {
        const char* what;
        Audio::SimulatedSystemAudioFaults faults;
        Tap::Request request;
        Tap::Stage stage;
        const char* text;
        // Empty by default, so rows that need no change to the world can leave it out.
        std::function<void (Audio::SimulatedWorld&)> prepare = {};
    };
    // Makes a set of faults inside an expression: the change is applied to a default-made set, so
    // a row names just the fault it is about.
    const auto faults = [] (auto change) {
        Audio::SimulatedSystemAudioFaults f;
        change (f);
        return f;
    };
    // Status 0x77686174 is 2003329396, and its bytes 77 68 61 74 spell 'what', hence both forms in
    // the text. In the last row "ifc" brings 4 inputs and a 6-channel tap and "mic" brings 1, so 4
    // + 1 + 6 = 11 are expected while only 4 are seen. A final (0) in a rate text means the write
    // was accepted but the rate did not arrive in time; -50 means the write itself was refused.
    const Row rows[] = {
        { "no tap support", {}, request(), Tap::systemTooOld, "Capturing system audio needs a running PipeWire or PulseAudio server. Tessaly Desktop can still process a "
                                                              "hardware input on this computer.",
          [] (Audio::SimulatedWorld& w) { w.setProcessTapSupport (false); } },
        { "unknown output", {}, request ("SPK"), Tap::deviceUnavailable, "The output device is not available (SPK)." },
        { "unplugged output", {}, request(), Tap::deviceUnavailable, "The output device is not available (spk).", [] (Audio::SimulatedWorld& w) { w.unplug ("spk"); } },
        { "no outputs", {}, request ("mic"), Tap::deviceUnavailable, "The chosen device has no outputs." },
        { "hogged", {}, request(), Tap::deviceHogged, "Speakers is in exclusive use by another app (pid 4242). Quit that app or release the device, then try again.", [] (Audio::SimulatedWorld& w) { w.setHogOwner ("spk", 4242); } },
        { "unknown input", {}, request ("spk", "nope"), Tap::deviceUnavailable, "The hardware input device is not available (nope)." },
        { "input without inputs", {}, request ("ifc", "spk"), Tap::deviceUnavailable, "The hardware input device is not available (spk)." },
        { "rate not offered", {}, { "spk", {}, true, 22050.0, 0, true }, Tap::rateUnavailable, "Speakers does not support 22050 Hz." },
        { "no process object", faults ([] (auto& f) { f.noProcessObject = true; }), request(), Tap::noProcessObject,
          "Core Audio has no process object for Tessaly Desktop, so it cannot exclude its own output from the "
          "system-audio capture." },
        { "tap refused", faults ([] (auto& f) { f.tapStatus = -50; }), request(), Tap::tapFailed,
          "Could not create the system-audio tap (-50)." },
        { "tap without channels", faults ([] (auto& f) { f.tapChannels = 0; }), request(), Tap::tapFailed,
          "The system-audio tap reports no channels." },
        { "aggregate refused", faults ([] (auto& f) { f.aggregateStatus = 0x77686174; }), request(), Tap::aggregateFailed,
          "Could not create the aggregate device ('what' (2003329396))." },
        { "aggregate without id", faults ([] (auto& f) { f.aggregateIdZero = true; }), request(), Tap::aggregateFailed,
          "Could not create the aggregate device (0)." },
        { "not float", faults ([] (auto& f) { f.nonFloat = true; }), request(), Tap::layoutMismatch,
          "The aggregate device's streams are not 32-bit float (format 'lpcm' (1819304813), 16 bits)." },
        { "rate write refused", faults ([] (auto& f) { f.rateWriteStatus = -50; }), { "spk", {}, true, 44100.0, 0, true }, Tap::rateUnavailable, "Could not switch Speakers to 44100 Hz within 2000 ms (-50)." },
        { "rate never settles", faults ([] (auto& f) { f.rateNeverSettles = true; }), { "ifc", "mic", true, 96000.0, 0, true }, Tap::rateUnavailable, "Could not switch Interface to 96000 Hz within 2000 ms (0)." },
        { "rate settles after teardown began", faults ([] (auto& f) { f.rateDelayMs = 2500; }), { "ifc", "mic", true, 44100.0, 0, true }, Tap::rateUnavailable, "Could not switch Interface to 44100 Hz within 2000 ms (0)." },
        { "layout never settles", faults ([] (auto& f) { f.layoutNeverSettles = true; }), request ("ifc", "mic"),
          Tap::layoutMismatch,
          "Unexpected aggregate layout after 2000 ms: 4 in / 6 out, expected 11 in (4 device + 1 input + 6 tap) / 6 out." },
    };
    for (const auto& row : rows)
    {
        // A fresh machine for every row, or an unplugged device or a fault from one row would
        // decide the next.
        install ({});
        system->setFaults (row.faults);
        // Calling an empty std::function throws, so rows with no prepare step skip it.
        if (row.prepare)
            row.prepare (*world);
        Tap tap;
        juce::String error;
        // EXPECT throughout the loop, so one failing row does not hide those after it; row.what
        // names the row in the output.
        EXPECT_FALSE (tap.build (row.request, error)) << row.what;
        EXPECT_EQ (tap.stage, row.stage) << row.what;
        EXPECT_EQ (error, juce::String (row.text)) << row.what;
        EXPECT_EQ (system->liveAggregates(), 0) << row.what;
        EXPECT_EQ (system->liveTaps(), 0) << row.what;
        EXPECT_EQ (tap.aggregateId, 0u) << row.what;
        // A failed build must also leave the rates as they were. This matters most for the row
        // whose rate change takes 2500 ms, longer than the 2000 ms wait, and so is still under way
        // when build gives up.
        for (const auto* uid : { "ifc", "mic" })
            EXPECT_DOUBLE_EQ (mac::nominalRate (mac::deviceIdForUid (uid)), 48000.0) << row.what;
    }
}

TEST_F (TapAggregateTest, OwnExclusiveUseAndALateLayoutAreAccepted)
{
    // The owner is this very process, unlike pid 4242 in the failure table, so the device counts
    // as usable.
    world->setHogOwner ("spk", (std::int32_t)::getpid());
    Audio::SimulatedSystemAudioFaults faults;
    // Well inside the 2000 ms that build waits for the layout, so it has to look again rather than
    // fail on the first reading.
    faults.layoutDelayMs = 200;
    system->setFaults (faults);
    Tap tap;
    juce::String error;
    EXPECT_TRUE (tap.build (request ("spk", "mic"), error)) << error;
    // The tap's offset must come from the settled layout, after the microphone's one channel.
    EXPECT_EQ (tap.tapFirstChannel, 1);
}

TEST_F (TapAggregateTest, RatesAreSetAndPutBackOnlyWhileTheDeviceRunsAtTheSetRate)
{
    {
        Tap tap;
        juce::String error;
        ASSERT_TRUE (tap.build ({ "spk", "mic", true, 44100.0, 0, true }, error)) << error;
        EXPECT_EQ (tap.rateSet, 44100.0);
        EXPECT_EQ (tap.aggregateRate, 44100.0);
        EXPECT_TRUE (tap.outputRateChanged);
        // Both devices started at 48000 Hz, so both were switched, and destroy has to put both
        // back.
        EXPECT_TRUE (tap.inputRateChanged);
        EXPECT_EQ (tap.outputPreviousRate, 48000.0);
        tap.destroy();
        EXPECT_DOUBLE_EQ (mac::nominalRate (mac::deviceIdForUid ("spk")), 48000.0);
        EXPECT_DOUBLE_EQ (mac::nominalRate (mac::deviceIdForUid ("mic")), 48000.0);
    }
    {
        Tap tap;
        juce::String error;
        ASSERT_TRUE (tap.build ({ "spk", {}, true, 44100.0, 0, true }, error)) << error;
        world->setNominalRateElsewhere ("spk", 96000.0); // the user picks a rate of their own
        tap.destroy();
        // The device no longer runs at the 44100 Hz that build set, so destroy leaves it alone;
        // writing back 48000 here would undo the user's choice.
        EXPECT_DOUBLE_EQ (mac::nominalRate (mac::deviceIdForUid ("spk")), 96000.0);
    }
    {
        Tap tap;
        juce::String error;
        ASSERT_TRUE (tap.build ({ "spk", {}, true, 0.0, 0, true }, error)) << error;
        // No rate was asked for, so none was set and destroy has none to put back.
        EXPECT_EQ (tap.rateSet, 0.0);
        EXPECT_FALSE (tap.outputRateChanged);
    }
}

TEST_F (TapAggregateTest, ARateThatLandsWithinHalfAHertzCounts)
{
    Audio::SimulatedSystemAudioFaults faults;
    faults.rateLandsOffBy = 0.3;
    system->setFaults (faults);
    Tap tap;
    juce::String error;
    ASSERT_TRUE (tap.build ({ "spk", {}, true, 44100.0, 0, true }, error)) << error;
    // The rate the device really reached is reported, not the 44100 asked for; 0.3 Hz off is
    // within the half hertz allowed.
    EXPECT_DOUBLE_EQ (tap.aggregateRate, 44100.3);
    tap.destroy(); // within 0.5 Hz of the rate set: put back
    EXPECT_DOUBLE_EQ (mac::nominalRate (mac::deviceIdForUid ("spk")), 48000.0);
}

TEST_F (TapAggregateTest, ABufferSizeIsClampedIntoTheRange)
{
    auto narrow = device ("Narrow", "narrow", 0, 2);
    narrow.bufferSizeRange = { 14, 512 };
    narrow.bufferFrames = 256;
    // Replaces the machine from SetUp; the three standard devices are there again, with "narrow"
    // after them.
    install ({ narrow });
    Tap tap;
    juce::String error;
    ASSERT_TRUE (tap.build ({ "narrow", {}, true, 0.0, 4096, true }, error)) << error;
    // The size the device had before the request, not the one granted.
    EXPECT_EQ (tap.defaultFrames, 256);
    // 4096 lies above the range of 14 to 512, so it is cut to the upper end and the build still
    // succeeds.
    EXPECT_EQ (tap.grantedFrames, 512);
    EXPECT_GE (tap.maxFramesHint, 512);
    EXPECT_EQ (tap.rangeMin, 14);
    EXPECT_EQ (tap.rangeMax, 512);
}
} // namespace
