/*
 * Checks the metadata object sent with an upload, from the builder's output to the rules for
 * reading a stored one back. The builder tests start from baseSources, change the few fields under
 * test, pass the state through UploadMetadataBuilder and look at single members or hand the JSON
 * text to comparedByPython. That comparison is strict about member order and about 1 against 1.0,
 * and it needs a working /usr/bin/python3, as any result other than "same" fails the test. The
 * StoredMetadata tests go the other way, from JSON text through speakerRosterFromMeta and
 * isSubmittableMeta. The last test follows a built object into autosaveSnapshot. No state passes
 * between tests.
 */
#include "metadata_fixture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/calibration_jobs/autosave_snapshot.h"
#include "wizard/audio/capture/sweep_profile_tables.h"

#include <cmath>
#include <limits>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::MetadataSources;
using Wizard::UploadMetadataBuilder;

// Builds with a fresh builder and no logger, so nothing a builder remembers from an earlier call
// can affect the result. Tests of the log line or of samplingRate make their own builder.
juce::var build (const MetadataSources& sources)
{
    UploadMetadataBuilder builder (nullptr);
    return builder.build (sources);
}

// The golden covers the whole object at once, so a member added, renamed, reordered or changed
// from integer to double fails here even if no narrower test looks at it.
TEST (UploadMetadata, WholeObjectOfAStateWithGroupsMatchesTheGolden)
{
    auto s = baseSources();
    s.speakers.channelCount = 6;
    // Channels 0, 2 and 5 are enabled. They become entries 0, 1 and 2 of the per-speaker arrays,
    // while a generated name counts from the device channel: channel 5 is the third entry but is
    // called "Speaker 6".
    s.speakers.enabled = { true, false, true, false, false, true };
    s.speakers.isSub = { false, false, false, false, false, true };
    s.speakers.names = { "", "", "C" };
    // Group members are given as device channels and written as places in the list of enabled
    // ones. "Front" has main channel 2 and member 5, which gives [1, 2]; the LFE group has no main
    // channel, so member 5 alone gives [2]. The third group is dropped although its member 2 is
    // enabled.
    s.groups = {
        { " Front ", false, 2, { 5 }, false, -1 },
        { "", false, -1, { 5 }, true, -1 },   // LFE without a name, its reference unset
        { "X", false, 1, { 2 }, false, -1 },  // main channel disabled: dropped
        { "Sub", false, -1, { 1, 3 }, true, 1 }, // every member disabled: dropped
    };
    s.measurementName = "Room";
    s.calibrationName = "Cal A";
    // Pins stay device channels: right pin 2 is written as 2, not as 1, its place among the
    // enabled channels.
    s.leftPin = 0;
    s.rightPin = 2;

    // The four group arrays run in parallel, so a dropped group must vanish from each of them. In
    // lfe_timing_ref a group that is not LFE holds null to keep its place. The end frequency is
    // half the sampling rate.
    const auto golden = R"({
      "speaker_names": ["Speaker 1", "C", "Speaker 6"],
      "is_subwoofer": [false, false, true],
      "is_height": [false, false, false],
      "speaker_channels": [0, 2, 5],
      "left_right_pin": {"left": 0, "right": 2},
      "sampling_rate": 48000,
      "headroom_db": 0.0,
      "channel_order": "sequential",
      "bitdepth": "float32",
      "measurement_name": "Room",
      "calibration_name": "Cal A",
      "speaker_groups": [[1, 2], [2]],
      "is_lfe_group": [false, true],
      "lfe_timing_ref": [null, 2],
      "group_names": ["Front", "LFE"],
      "position_names": [],
      "position_types": [],
      "sweep_params": {"use_sweep_file": false, "sweep_file_name": "", "start_frequency": 3.260694209779045,
                       "end_frequency": 24000.0, "start_silence": 48000, "stop_silence": 144512, "sweep_length": 524288},
      "device_info": {"interface": "Sim Interface", "interface_uid": "sim:1", "driver": "Simulated",
                      "input_channels": 2, "selected_input": 0, "output_channels": 2},
      "system_info": {"os": "Mac OSX 12", "arch": "x86_64", "cpu": "Test CPU", "ram": "8GB"}
    })";
    EXPECT_EQ (comparedByPython (jsonOf (build (s)), golden), "same");
}

// With every channel disabled no group can keep a member, and a pin to a disabled channel must not
// be written, so the whole left_right_pin member is left out.
TEST (UploadMetadata, NoEnabledChannelGivesEmptyArraysAndNoPin)
{
    auto s = baseSources();
    s.speakers.enabled = { false, false };
    s.groups = { { "G", false, 0, { 1 }, false, -1 } };
    s.leftPin = 1;
    s.rightPin = 1;
    const auto meta = build (s);
    for (const auto* key : { "speaker_names", "is_subwoofer", "is_height", "speaker_channels", "speaker_groups",
                             "is_lfe_group", "lfe_timing_ref", "group_names" })
        EXPECT_EQ (meta[key].size(), 0) << key;
    EXPECT_FALSE (meta.hasProperty ("left_right_pin"));
}

// Zero and negative gains have no logarithm, so both give the fixed -24.0. The comparison is
// exact: the expected value for 0.1f starts from the float widened to double, about 0.1000000015,
// and not from the decimal 0.1.
TEST (UploadMetadata, HeadroomIsTwentyLogTenOfTheLinearGain)
{
    struct Case
    {
        float gain;
        double expected;
    };
    // Expected values as numpy gives them: 20 * numpy.log10 (numpy.float32 (g)).
    for (const auto& c : { Case { 0.0f, -24.0 }, Case { -1.0f, -24.0 }, Case { 1.0f, 0.0 },
                           Case { 0.1f, 20.0 * std::log10 ((double) 0.1f) } })
    {
        auto s = baseSources();
        s.sweepOutputGain = c.gain;
        const auto meta = build (s);
        // Unity gain gives a whole number, yet it must stay a double so that the JSON reads 0.0
        // and not 0.
        EXPECT_TRUE (meta["headroom_db"].isDouble()) << c.gain;
        EXPECT_EQ ((double) meta["headroom_db"], c.expected) << c.gain;
    }
}

// Gives several sources different rates at once, so the result shows which one won. Session and
// held rates count only when a position has been recorded; an adopted rate comes before both.
TEST (UploadMetadata, SamplingRateFollowsTheAdoptedThenSessionThenHeldThenProcessorRate)
{
    struct Case
    {
        const char* name;
        juce::String adoptedId;
        int adopted, session, held, processor;
        bool recorded, manager;
        double live;
        int expected;
    };
    // The session row without captures passes over 48000 and 96000 and takes the processor's
    // 88200. Without a manager even a known processor rate is passed over, and the live 44100.9 is
    // cut to 44100, not rounded.
    const Case cases[] = {
        { "adopted", "m1", 44100, 48000, 96000, 88200, true, true, 0.0, 44100 },
        { "adopted id without rate", "m1", 0, 48000, 0, 88200, true, true, 0.0, 48000 },
        { "session with captures", "", 0, 48000, 96000, 88200, true, true, 0.0, 48000 },
        { "session without captures", "", 0, 48000, 96000, 88200, false, true, 0.0, 88200 },
        { "held with captures", "", 0, 0, 96000, 88200, true, true, 0.0, 96000 },
        { "processor", "", 0, 0, 0, 88200, false, true, 44100.0, 88200 },
        { "live without a manager", "", 0, 0, 0, 88200, false, false, 44100.9, 44100 },
        { "nothing known", "", 0, 0, 0, 0, false, false, 0.0, 0 },
    };
    for (const auto& c : cases)
    {
        auto s = baseSources();
        s.adoptedMeasurementId = c.adoptedId;
        s.adoptedRate = c.adopted;
        s.sessionRate = c.session;
        s.heldRate = c.held;
        s.processorRate = c.processor;
        s.hasMeasurementManager = c.manager;
        s.recordedPositionCount = c.recorded ? 1 : 0;
        bool liveRead = false;
        // The live rate is a callback, so the test can see whether the device was asked at all. It
        // holds references to liveRead and c and must not be called after this pass of the loop.
        s.liveDeviceRate = [&] {
            liveRead = true;
            return c.live;
        };
        UploadMetadataBuilder builder (nullptr);
        EXPECT_EQ (builder.samplingRate (s), c.expected) << c.name;
        EXPECT_EQ (liveRead, ! c.manager || c.processor <= 0) << c.name; // read only when the processor gives none
    }
}

// The line reports a rate that differs from what the old rule gives, here 44100 against 48000. The
// second build repeats that pair and stays silent; in the third both are 48000.
TEST (UploadMetadata, SamplingRateLineIsLoggedOncePerChangedPair)
{
    // Declared before the builder, which is given its address, so the logger is destroyed after
    // it. One builder serves all three builds, otherwise a repeat could not be recognised.
    Wizard::WizardDebugLogger logger;
    UploadMetadataBuilder builder (&logger);
    auto s = baseSources();
    s.recordedPositionCount = 1;
    s.sessionRate = 44100;
    s.effectiveSessionRate = 44100;
    builder.build (s);
    builder.build (s);
    s.sessionRate = 0; // now the processor's rate: equal to the old rule, nothing to log
    builder.build (s);

    juce::StringArray lines;
    // Picks out the one message under test, so other lines in the log do not disturb the count.
    for (const auto& line : logger.snapshot().lines)
        if (line.message.contains ("upload meta sampling_rate"))
            lines.add (line.message);
    ASSERT_EQ (lines.size(), 1);
    EXPECT_EQ (lines[0], "WebWizard: upload meta sampling_rate 44100 Hz (session 44100, held 0, processor 48000, "
                         "live not read; the old rule gave 48000 Hz)");
}

// A rate without a sweep profile must not bring invented sweep numbers: start, stop, length and
// frequencies are left out together. For rate 0 the builder also has to cope with a live rate that
// baseSources does not set.
TEST (UploadMetadata, SingleTakeRatesWithoutAProfileKeepOnlyTheSweepFileMembers)
{
    for (int rate : { 22050, 8000, 0 })
    {
        auto s = baseSources();
        s.processorRate = rate;
        EXPECT_EQ (comparedByPython (jsonOf (build (s)["sweep_params"]), R"({"use_sweep_file": false, "sweep_file_name": ""})"),
                   "same")
            << rate;
    }
}

// At 48000 Hz the parts are 48000 + 524288 + 144512 = 716800 samples, the nominal spacing. The
// extended total has room for a second sweep one spacing later and one more second: 48000 + 716800
// + 524288 + 48000 = 1337088.
TEST (UploadMetadata, SingleTakeProfilesAddUpToTheirPeriodAndExtendTheDriftReference)
{
    for (int rate : { 44100, 48000, 88200, 96000, 176400, 192000 })
    {
        auto s = baseSources();
        // Without two clocks there is no clock_drift_ref to check.
        makeTwoDevicePair (s);
        s.processorRate = rate;
        const auto sweep = build (s)["sweep_params"];
        const int start = sweep["start_silence"], length = sweep["sweep_length"], stop = sweep["stop_silence"];
        const auto& drift = sweep["clock_drift_ref"];
        // Stops here if the member is missing, since the reads below would turn a void value into
        // 0 and report misleading numbers.
        ASSERT_TRUE (drift.isObject()) << rate;
        EXPECT_EQ (start + length + stop, (int) drift["nominal_spacing"]) << rate;
        EXPECT_EQ ((int) drift["extended_total"], start + (int) drift["nominal_spacing"] + length + rate) << rate;
        EXPECT_EQ ((double) sweep["end_frequency"], rate / 2.0) << rate;
    }
}

TEST (UploadMetadata, DriftReferenceOnlyWhenInputAndOutputRunOnSeparateClocks)
{
    struct Case
    {
        const char* name;
        bool split, sameHardware, aggregate;
        bool expected;
    };
    // Only the flags decide. The first row keeps the two device names from makeTwoDevicePair and
    // still gets no reference, because split is off. Shared hardware counts as one clock unless it
    // is an aggregate device.
    for (const auto& c : { Case { "single device", false, false, false, false },
                           Case { "two devices", true, false, false, true },
                           Case { "one device split", true, true, false, false },
                           Case { "one aggregate device split", true, true, true, true } })
    {
        auto s = baseSources();
        makeTwoDevicePair (s);
        s.device.split = c.split;
        s.device.sameHardware = c.sameHardware;
        s.device.aggregate = c.aggregate;
        EXPECT_EQ (build (s)["sweep_params"].hasProperty ("clock_drift_ref"), c.expected) << c.name;
    }
}

// Ten positions of 100 records make 1000 captures, so the last 40 are cut. Captures 0 to 359 keep
// clock_map and excised_per_take; later ones lose these two and keep the rest.
TEST (UploadMetadata, MultiTakeCapturesStopAt960AndLoseDetailAfter360)
{
    auto s = baseSources();
    s.multiTakeSession = true;
    for (int p = 0; p < 10; ++p)
    {
        Wizard::MetadataSources::Position position;
        position.index = p + 1;
        position.stableId = p;
        for (int i = 0; i < 100; ++i)
        {
            auto record = captureRecord (1, p);
            // Needs a new object for each record, because copies of a juce::var share the object
            // they point to.
            auto percell = juce::var (new juce::DynamicObject());
            percell.getDynamicObject()->setProperty ("excised_per_take", juce::Array<juce::var> { 1 });
            percell.getDynamicObject()->setProperty ("kept", 3);
            record.getDynamicObject()->setProperty ("percell", percell);
            record.getDynamicObject()->setProperty ("out_ch", i);
            position.captureRecords.add (record);
            if (i % 10 == 0)
                position.captureRecords.add (juce::var()); // void entries are not counted
        }
        s.positions.push_back (position);
    }
    // Held by value, which keeps the array behind the captures pointer alive after the object
    // returned by build is gone.
    const auto multiTake = build (s)["sweep_params"]["multi_take"];
    EXPECT_TRUE ((bool) multiTake["enabled"]);
    const auto* captures = multiTake["captures"].getArray();
    ASSERT_NE (captures, nullptr);
    ASSERT_EQ (captures->size(), 960);
    EXPECT_TRUE ((*captures)[359].hasProperty ("clock_map"));
    EXPECT_TRUE ((*captures)[359]["percell"].hasProperty ("excised_per_take"));
    // Capture 360 is record 60 of the position with stable id 3. If the void entries took up
    // places, another record would stand here.
    EXPECT_EQ (comparedByPython (jsonOf ((*captures)[360]), R"({"position_stable_id": 3, "percell": {"kept": 3}, "out_ch": 60})"),
               "same");
    EXPECT_FALSE ((*captures)[959].hasProperty ("clock_map"));
}

// With nothing recorded the captures member is absent, not an empty array. Without a manager the
// profile members stay out too, although the live device reports 48000, a rate that has a profile.
TEST (UploadMetadata, MultiTakeWithoutRecordsOrWithoutManager)
{
    auto s = baseSources();
    s.multiTakeSession = true;
    EXPECT_EQ (comparedByPython (jsonOf (build (s)["sweep_params"]["multi_take"]), R"({"enabled": true})"), "same");
    s.hasMeasurementManager = false;
    s.liveDeviceRate = [] { return 48000.0; };
    EXPECT_FALSE (build (s)["sweep_params"].hasProperty ("start_frequency"));
}

// Gains are kept to one decimal within -99.9 to 99.9, with halves going away from zero: 0.25 gives
// 0.3 and -0.05 gives -0.1. Infinity is not clamped to the limit; like NaN it leaves the member
// out, as JSON has no number for either.
TEST (UploadMetadata, MicrophoneGainIsRoundedAndClamped)
{
    struct Case
    {
        double gain;
        std::optional<double> expected;
    };
    for (const auto& c : { Case { 123.456, 99.9 }, Case { -123.0, -99.9 }, Case { -0.05, -0.1 }, Case { 0.25, 0.3 },
                           Case { 12.34, 12.3 }, Case { std::numeric_limits<double>::quiet_NaN(), std::nullopt },
                           Case { std::numeric_limits<double>::infinity(), std::nullopt } })
    {
        auto s = baseSources();
        s.micGainDb = c.gain;
        const auto info = build (s)["device_info"];
        EXPECT_EQ (info.hasProperty ("mic_gain_db"), c.expected.has_value()) << c.gain;
        if (c.expected)
            EXPECT_DOUBLE_EQ ((double) info["mic_gain_db"], *c.expected) << c.gain;
    }
}

// A CR LF pair becomes a single space, the ends are trimmed and the length stops at 255
// characters. A name of nothing but blanks and line breaks leaves no member.
TEST (UploadMetadata, MicrophoneNameIsOneNormalisedLine)
{
    auto s = baseSources();
    s.micName = "  Test\r\nMic  ";
    EXPECT_EQ (build (s)["device_info"]["mic_name"].toString(), "Test Mic");
    s.micName = juce::String::repeatedString ("a", 300);
    EXPECT_EQ (build (s)["device_info"]["mic_name"].toString().length(), 255);
    s.micName = " \r\n ";
    EXPECT_FALSE (build (s)["device_info"].hasProperty ("mic_name"));
}

// Two named devices take the place of the interface and interface_uid members. The cleared input
// uid must leave no member behind, while the output uid is still written.
TEST (UploadMetadata, SplitSelectionNamesBothDevices)
{
    auto s = baseSources();
    makeTwoDevicePair (s);
    s.device.sameHardware = true;
    s.device.inputUid = {};
    EXPECT_EQ (comparedByPython (jsonOf (build (s)["device_info"]),
                                 R"({"input_device": "Mic In", "output_device": "Speaker Out", "output_device_uid": "out:1",
                                     "same_hardware": true, "driver": "Simulated", "input_channels": 2, "selected_input": 0,
                                     "output_channels": 2})"),
               "same");
}

// Sizes are cut, not rounded: one byte short of 1024 MiB is still 1023MB, and gigabytes start at
// exactly 1024 MiB. There is no larger unit, and a negative size reads as 0MB.
TEST (UploadMetadata, MemoryIsWrittenInWholeMegabytesOrGigabytes)
{
    // The 64-bit type matters, as 1024 * mib would already overflow a 32-bit int.
    constexpr std::int64_t mib = 1024 * 1024;
    struct Case
    {
        std::int64_t bytes;
        const char* text;
    };
    for (const auto& c : { Case { 512 * mib, "512MB" }, Case { 1023 * mib + mib - 1, "1023MB" }, Case { 1024 * mib, "1GB" },
                           Case { 1048576 * mib, "1024GB" }, Case { 0, "0MB" }, Case { -5, "0MB" } })
        EXPECT_EQ (Wizard::memorySizeText (c.bytes), c.text) << c.bytes;
}

TEST (UploadMetadata, CpuNameIsCutAtACharacterBoundaryAndMustBeUtf8)
{
    // Wraps the name in the text layout of /proc/cpuinfo, with a second "model name" line to prove
    // that the first one wins. MemoryBlock copies the bytes, so the local text may go out of
    // scope.
    auto info = [] (const std::string& line) {
        const std::string text = "processor\t: 0\nvendor_id\t: X\nmodel name\t: " + line + "\nflags\t: a\nmodel name\t: second\n";
        return juce::MemoryBlock (text.data(), text.size());
    };
    EXPECT_EQ (Wizard::cpuModelFromCpuInfo (info ("Test CPU @ 3.00GHz  ")), "Test CPU @ 3.00GHz");

    // 62 ASCII bytes then a two-byte character: the 63-byte cut falls inside it.
    const std::string longName = std::string (62, 'a') + "\xc3\xa9" + "tail";
    const auto cut = Wizard::cpuModelFromCpuInfo (info (longName));
    EXPECT_EQ (cut, juce::String (std::string (62, 'a')));
    // 61 bytes and the two-byte character make exactly 63, so here the character is kept whole and
    // only the tail is cut.
    const std::string fits = std::string (61, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ (Wizard::cpuModelFromCpuInfo (info (fits)).getNumBytesAsUTF8(), 63u);

    // The byte 0xff never occurs in valid UTF-8.
    EXPECT_EQ (Wizard::cpuModelFromCpuInfo (info ("bad \xff byte")), "");
    const std::string none = "processor : 0\n";
    EXPECT_EQ (Wizard::cpuModelFromCpuInfo (juce::MemoryBlock (none.data(), none.size())), "");
}

// Runs on the real machine, so it checks only bounds that do not depend on the hardware.
TEST (UploadMetadata, ThisMachinesFactsAreRead)
{
    const auto facts = Wizard::readSystemFacts();
    EXPECT_GT (facts.ramBytes, 0);
    EXPECT_LE (facts.cpu.getNumBytesAsUTF8(), 63u);
}

TEST (UploadMetadata, MicrophoneCalibrationSlots)
{
    auto parsed = juce::var (new juce::DynamicObject());
    parsed.getDynamicObject()->setProperty ("points", 3);
    struct Case
    {
        const char* name;
        Wizard::MetadataSources::MicCalSlot zero, ninety;
        const char* golden; // the mic members alone
    };
    // Each slot is a name, a text, a parsed block and a remove flag. A slot with a file name
    // always writes its parsed member, as null if there is none. In the last row both flags are
    // set, but the 90 degree slot has a file, so only "0deg" is listed for removal.
    const Case cases[] = {
        { "empty", {}, {}, "{}" },
        { "only a parsed block", { {}, {}, parsed, false }, {}, R"({"mic_cal_0deg_parsed": {"points": 3}})" },
        { "file with unparsed text", { "a.txt", "20 0", {}, false }, {},
          R"({"mic_cal_0deg_name": "a.txt", "mic_cal_0deg": "20 0", "mic_cal_0deg_parsed": null})" },
        { "removals", { {}, {}, {}, true }, { "b.txt", {}, {}, true },
          R"({"mic_cal_90deg_name": "b.txt", "mic_cal_90deg_parsed": null, "mic_cal_remove_slots": ["0deg"]})" },
    };
    for (const auto& c : cases)
    {
        auto s = baseSources();
        s.micCal = { c.zero, c.ninety };
        auto meta = build (s);
        // Copies the mic_cal members in their built order, so the golden also fixes the order
        // among them.
        auto mic = juce::var (new juce::DynamicObject());
        for (const auto& member : meta.getDynamicObject()->getProperties())
            if (member.name.toString().startsWith ("mic_cal"))
                mic.getDynamicObject()->setProperty (member.name, member.value);
        EXPECT_EQ (comparedByPython (jsonOf (mic), c.golden), "same") << c.name;
    }
}

// Names use the position's own index, so the third entry is "Position 4" when index 3 is missing.
// Only "client" becomes secondary; an unfamiliar type such as "other" counts as primary.
TEST (UploadMetadata, PositionNamesAndTypes)
{
    auto s = baseSources();
    for (auto [index, type] : { std::pair { 1, "main" }, std::pair { 2, "client" }, std::pair { 4, "other" } })
    {
        Wizard::MetadataSources::Position p;
        p.index = index;
        p.type = type;
        s.positions.push_back (p);
    }
    const auto meta = build (s);
    EXPECT_EQ (comparedByPython (jsonOf (meta["position_names"]), R"(["Position 1", "Position 2", "Position 4"])"), "same");
    EXPECT_EQ (comparedByPython (jsonOf (meta["position_types"]), R"(["primary", "secondary", "primary"])"), "same");
}

// Names and channels are matched by place in the two arrays. One bad entry, unequal counts or
// channels out of order make the whole roster void instead of shortening it, because a partial
// list could pair a name with the wrong channel.
TEST (StoredMetadata, RosterPairsNamesWithValidChannels)
{
    struct Case
    {
        const char* name;
        const char* meta;
        int excluded;
        const char* golden; // empty: void
    };
    // The excluded value is a channel, not a place in the array: 3 removes "C", the second entry.
    // A channel stored as 1.0 is accepted and comes out as the integer 1.
    const Case cases[] = {
        { "excluded channel", R"({"speaker_names": ["L", "C", "R"], "speaker_channels": [1, 3, 4]})", 3,
          R"({"speaker_names": ["L", "R"], "speaker_channels": [1, 4]})" },
        { "nothing excluded", R"({"speaker_names": ["L", "R"], "speaker_channels": [0, 1.0]})", -1,
          R"({"speaker_names": ["L", "R"], "speaker_channels": [0, 1]})" },
        { "text entry", R"({"speaker_names": ["L", "R"], "speaker_channels": [0, "1"]})", -1, "" },
        { "count differs", R"({"speaker_names": ["L", "R"], "speaker_channels": [0]})", -1, "" },
        { "not increasing", R"({"speaker_names": ["L", "R"], "speaker_channels": [1, 0]})", -1, "" },
        { "names not an array", R"({"speaker_names": "L", "speaker_channels": [0]})", -1, "" },
        { "not an object", R"([1])", -1, "" },
    };
    for (const auto& c : cases)
    {
        const auto roster = Wizard::speakerRosterFromMeta (juce::JSON::parse (c.meta), c.excluded);
        if (juce::String (c.golden).isEmpty())
            EXPECT_TRUE (roster.isVoid()) << c.name;
        else
            EXPECT_EQ (comparedByPython (jsonOf (roster), c.golden), "same") << c.name;
    }
}

// Each rejected row breaks one rule and leaves the other members valid. Between 1 and 32 names
// pass. A fraction on a known rate is tolerated, as 44100.5 shows, but 47999 and a rate given as
// text are not.
TEST (StoredMetadata, SubmittableOnlyWhenCompleteEnoughToResume)
{
    const juce::String sweep = R"("sweep_params": {"start_frequency": 1, "end_frequency": 2, "start_silence": 3, "stop_silence": 4, "sweep_length": 5})";
    // Makes both arrays the same length, so a row that varies n tests the limit on names and not
    // the rule that the counts agree.
    auto names = [] (int n) {
        juce::StringArray list, subs;
        for (int i = 0; i < n; ++i)
        {
            list.add ("\"S" + juce::String (i) + "\"");
            subs.add ("false");
        }
        return R"("speaker_names": [)" + list.joinIntoString (",") + R"(], "is_subwoofer": [)" + subs.joinIntoString (",") + "]";
    };
    struct Case
    {
        const char* name;
        juce::String meta;
        bool expected;
    };
    const Case cases[] = {
        { "complete", "{" + names (2) + R"(, "sampling_rate": 48000, )" + sweep + "}", true },
        { "rate as double", "{" + names (2) + R"(, "sampling_rate": 44100.0, )" + sweep + "}", true },
        { "rate with a fraction", "{" + names (2) + R"(, "sampling_rate": 44100.5, )" + sweep + "}", true },
        { "32 names", "{" + names (32) + R"(, "sampling_rate": 48000, )" + sweep + "}", true },
        { "33 names", "{" + names (33) + R"(, "sampling_rate": 48000, )" + sweep + "}", false },
        { "no names", "{" + names (0) + R"(, "sampling_rate": 48000, )" + sweep + "}", false },
        { "odd rate", "{" + names (2) + R"(, "sampling_rate": 47999, )" + sweep + "}", false },
        { "rate as text", "{" + names (2) + R"(, "sampling_rate": "48000", )" + sweep + "}", false },
        { "no stop silence", "{" + names (2) + R"(, "sampling_rate": 48000, "sweep_params": {"start_frequency": 1, "end_frequency": 2, "start_silence": 3, "sweep_length": 5}})", false },
        { "subwoofer count differs", R"({"speaker_names": ["a"], "is_subwoofer": [], "sampling_rate": 48000, )" + sweep + "}", false },
        { "subwoofer not a bool", R"({"speaker_names": ["a"], "is_subwoofer": [0], "sampling_rate": 48000, )" + sweep + "}", false },
        { "name not a text", R"({"speaker_names": [1], "is_subwoofer": [false], "sampling_rate": 48000, )" + sweep + "}", false },
        { "name of 256 characters", R"({"speaker_names": [")" + juce::String::repeatedString ("n", 256) + R"("], "is_subwoofer": [false], "sampling_rate": 48000, )" + sweep + "}", false },
    };
    for (const auto& c : cases)
    {
        const auto meta = juce::JSON::parse (c.meta);
        // Guards the table itself: a typing error in a row's JSON would parse to a void value,
        // which is rejected as well and would let a row expecting false pass for the wrong reason.
        ASSERT_TRUE (meta.isObject()) << c.name;
        EXPECT_EQ (Wizard::isSubmittableMeta (meta), c.expected) << c.name;
    }
    EXPECT_FALSE (Wizard::isSubmittableMeta (juce::var()));
}
} // namespace
} // namespace RezovErizo::Testing

namespace RezovErizo::Testing
{
namespace
{
// The autosave form spells out absent optional members as null, at the top level and inside
// device_info and sweep_params.
TEST (UploadMetadata, AutosaveFormDropsSystemInfoAndSendsAbsentOptionalMembersAsNull)
{
    auto s = baseSources();
    s.processorRate = 22050; // no profile: the sweep members are absent
    Wizard::UploadMetadataBuilder builder (nullptr);
    const auto meta = builder.build (s);
    const auto saved = Wizard::autosaveSnapshot (meta);

    EXPECT_FALSE (saved.hasProperty ("system_info"));
    EXPECT_TRUE (meta.hasProperty ("system_info")); // the built object is left alone
    for (const auto* key : { "calibration_name", "mic_cal_0deg", "mic_cal_90deg_parsed", "mic_cal_remove_slots", "left_right_pin" })
    {
        // Both checks are needed, since reading a member that does not exist also gives a void
        // value.
        EXPECT_TRUE (saved.hasProperty (key)) << key;
        EXPECT_TRUE (saved[key].isVoid()) << key;
    }
    for (const auto* key : { "input_device", "same_hardware", "mic_gain_db", "os_input_level", "timing_reference" })
        EXPECT_TRUE (saved["device_info"].hasProperty (key) && saved["device_info"][key].isVoid()) << key;
    EXPECT_EQ (saved["device_info"]["interface"].toString(), "Sim Interface"); // present members keep their values
    for (const auto* key : { "multi_take", "clock_drift_ref" })
        EXPECT_TRUE (saved["sweep_params"].hasProperty (key) && saved["sweep_params"][key].isVoid()) << key;
    // Copies of a juce::var share nested objects, so a shallow copy would have put the added nulls
    // into the built object's sweep_params too.
    EXPECT_FALSE (meta["sweep_params"].hasProperty ("multi_take"));
}
} // namespace
} // namespace RezovErizo::Testing
