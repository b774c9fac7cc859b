// The row rules as plain values: the driver table's lookups, the problem texts, what a source row
// resolves to on each platform (what "auto" becomes), the checks over a whole set of rows and a
// row's status beside the engine's report.

#include "desktop/settings/row_checks.h"

#include <gtest/gtest.h>

namespace
{
using namespace velko::vasq;
using Side = DriverInfo::Side;
using State = RowResolution::State;

// Builds the RowView that the resolving and checking functions read. It leaves usesOutputDevice
// and usesOutputDeviceGiven untouched, so a row made here counts as having no stored insert
// choice; insertView sets both. The defaults give an enabled row without a device, which is why
// many cases name only an id and a driver.
RowView view (const char* id, const char* driver, const char* device = "", bool enabled = true)
{
    RowView v;
    v.id = id;
    v.driver = driver;
    v.deviceId = device;
    v.enabled = enabled;
    return v;
}

// Makes the system row with an explicit insert choice. The Given flag has to be set along with the
// value, because a stated false differs from no statement at all: beside a "wasapi" output,
// insertView (false) is expected to use its own device, while the same row without the flag
// follows the output.
RowView insertView (bool usesOutputDevice, const char* device = "")
{
    auto v = view ("sys", "apoInsert", device);
    v.usesOutputDevice = usesOutputDevice;
    v.usesOutputDeviceGiven = true;
    return v;
}

// Every output view gets the id "out". The exclusive flag matters to the source beside it: an
// insert on "wasapi"/"spk" resolves in shared mode and is refused when the flag is set.
RowView outView (const char* driver, const char* device = "", bool exclusive = false)
{
    auto v = view ("out", driver, device);
    v.exclusive = exclusive;
    return v;
}

// Makes the stored kind of row, Settings::Row, which the problem rules take (inputRowProblem and
// refreshRows). The resolution and status tests use RowView instead, so the two helpers are not
// interchangeable.
Settings::Row row (const char* id, const char* driver, const char* device = "")
{
    Settings::Row r;
    r.id = id;
    r.driver = driver;
    r.deviceId = device;
    return r;
}

/** The text a resolution shows: its help when resolved, else the text of its state. */
juce::String textOf (const RowResolution& r)
{
    // Every state other than resolved and incomplete falls through to the invalid text. An empty
    // result is a real answer too: resolved output rows are expected to carry no help.
    return r.state == State::resolved ? r.help : r.state == State::incomplete ? r.incompleteText
                                                                              : r.invalidText;
}

// Covers the lookups that need no set of rows: driver support, platform labels, capture kinds and
// the mapping from JUCE's device type names. Each table mixes known ids with unknown, empty or
// wrongly cased ones to fix what a miss returns.
TEST (SettingsRowLookups, TheTableAnswersPerSideAndPlatform)
{
    struct Case
    {
        const char* id;
        Side side;
        const char* platform;
        bool supported;
    };
    // Support depends on id, side and platform together. "wasapi" exists for outputs, so asking
    // for it as a source on "win" gives false, where "wasapiInput" is the source's id. Ids match
    // by exact case, hence false for "Alsa". Even "auto" is refused when the platform is unknown
    // or empty, so a miss on the platform is never read as "anywhere".
    const std::vector<Case> cases {
        { "auto", Side::source, "mac", true },
        { "auto", Side::source, "beos", false },
        { "auto", Side::source, "", false },
        { "asio", Side::output, "mac", false },
        { "asio", Side::output, "win", true },
        { "coreAudio", Side::source, "mac", true },
        // The host's device layer runs the macOS kinds on the platform this program runs on.
        { "coreAudio", Side::source, "linux", true },
        { "macTap", Side::source, "linux", true },
        { "coreAudio", Side::output, "linux", true },
        { "coreAudio", Side::source, "win", false },
        { "alsa", Side::source, "linux", true },
        { "wasapi", Side::source, "win", false },
        { "Alsa", Side::output, "linux", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (driverSupportedOn (c.id, c.side, c.platform), c.supported) << c.id << " on " << c.platform;

    // The labels are what the "Not available on ..." messages show in place of the platform id, so
    // a change here also changes the texts expected in the tests below.
    EXPECT_EQ (platformLabel ("win"), "Windows");
    EXPECT_EQ (platformLabel ("mac"), "macOS");
    EXPECT_EQ (platformLabel ("linux"), "Linux");
    // Ties this test to a Linux host: hostPlatform() takes no argument, so the expectation holds
    // only where it answers "linux". The device layer cases in the table above rest on the same
    // platform.
    EXPECT_EQ (hostPlatform(), "linux");
    // The label holds a dash outside ASCII, so both sides go through fromUTF8; juce::String's
    // plain char constructor is meant for ASCII. The dash is written as its three UTF-8 bytes, and
    // the space after the last one ends the hex escape, which would otherwise swallow any hex
    // digits that follow.
    EXPECT_EQ (juce::String::fromUTF8 (findDriverInfo ("wasapiInput", Side::source)->longLabel),
               juce::String::fromUTF8 ("Windows input \xe2\x80\x94 microphone or line in"));

    struct CaptureCase
    {
        const char* id;
        const char* driver;
        bool capture;
    };
    // For "auto" the row id decides: "sys" gives false and "hw" gives true. With a named driver
    // the kind decides, so "wasapiSystem" counts as capture on the system row while the insert,
    // the tap and the PipeWire system source do not. The "nonsense" case shows that being on the
    // "hw" row is not enough for an unknown driver.
    const std::vector<CaptureCase> captures {
        { "sys", "auto", false },
        { "hw", "auto", true },
        { "sys", "apoInsert", false },
        { "sys", "macTap", false },
        { "sys", "pipewireSystem", false },
        { "sys", "wasapiSystem", true },
        { "hw", "wasapiInput", true },
        { "hw", "asio", true },
        { "hw", "coreAudio", true },
        { "hw", "pipewireSource", true },
        { "hw", "alsa", true },
        { "hw", "nonsense", false },
    };
    for (const auto& c : captures)
        EXPECT_EQ (isCaptureKind (c.id, c.driver), c.capture) << c.id << "/" << c.driver;

    struct TypeCase
    {
        const char* typeName;
        const char* driver; // "" = none
        bool exclusive;
    };
    // Several JUCE type names share one driver: all three "Windows Audio" modes and "DirectSound"
    // become "wasapi", and only the exclusive mode sets the flag. "JACK" maps to "alsa". The match
    // respects case, so "coreaudio" yields no driver, just as the empty name does.
    const std::vector<TypeCase> types {
        { "Windows Audio", "wasapi", false },
        { "Windows Audio (Exclusive Mode)", "wasapi", true },
        { "Windows Audio (Low Latency Mode)", "wasapi", false },
        { "DirectSound", "wasapi", false },
        { "ASIO", "asio", false },
        { "CoreAudio", "coreAudio", false },
        { "PipeWire", "pipewire", false },
        { "ALSA", "alsa", false },
        { "JACK", "alsa", false },
        { "coreaudio", "", false },
        { "", "", false },
    };
    for (const auto& c : types)
    {
        const auto got = outputDriverForJuceType (c.typeName);
        // A type without a driver returns an empty result, which is turned into an empty string
        // here so that it can be compared with the "" in the table. The next check relies on
        // short-circuiting in the same way: no result counts as not exclusive.
        EXPECT_EQ (got ? got->driver : juce::String(), c.driver) << c.typeName;
        EXPECT_EQ (got && got->exclusive, c.exclusive) << c.typeName;
    }
}

// Fixes the exact wording, since these strings are shown to the user and the other tests compare
// against the same sentences.
TEST (SettingsRowLookups, MessageTexts)
{
    // The ids "sys" and "hw" get sentences of their own, while any other id is quoted in the text.
    // checkDriverForRow names a known driver by its label, so "macTap" appears as "System audio"
    // and "auto" as "Auto", and quotes an unknown one as it stands, such as 'dsp'.
    // notAvailableMessage takes a driver label but a platform id, and turns "mac" into "macOS"
    // itself.
    const std::vector<std::pair<juce::String, juce::String>> cases {
        { unknownDriverMessage ("dsp"), "Unknown driver 'dsp'." },
        { unknownRowMessage ("x", true), "Unknown output row 'x'." },
        { unknownRowMessage ("x", false), "Unknown source row 'x'." },
        { Settings::checkDriverForRow ("macTap", "hw"), "System audio is for system audio, not hardware inputs." },
        { Settings::checkDriverForRow ("coreAudio", "sys"), "Audio input is for hardware inputs, not system audio." },
        { Settings::checkDriverForRow ("dsp", "x"), "'dsp' can't be used on the 'x' row." },
        { Settings::checkDriverForRow ("auto", "x"), "Auto can't be used on the 'x' row." },
        { missingSourceRowMessage ("sys"), "There is no system audio source." },
        { missingSourceRowMessage ("hw"), "There is no hardware input." },
        { missingSourceRowMessage ("x"), "No source row 'x'." },
        { duplicateRowMessage ("sys"), "Two rows are the system audio source. Remove one of them." },
        { duplicateRowMessage ("hw"), "Two rows are the hardware input. Remove one of them." },
        { duplicateRowMessage ("x"), "Another row already uses the id 'x'. Remove one of them." },
        { notAvailableMessage ("APO insert", "mac"), "Not available on macOS: APO insert." },
    };
    for (const auto& [got, want] : cases)
        EXPECT_EQ (got, want);
}

// Problems are judged per row but need the whole list, because a row can be wrong only on account
// of an earlier one. Input rows are asked directly through inputRowProblem; output rows are read
// back after refreshRows has filled in their problem field.
TEST (SettingsRowProblems, InputAndOutputRows)
{
    struct Case
    {
        std::vector<Settings::Row> rows;
        // The position of the row being judged within rows; the others are there only as its
        // surroundings.
        size_t index;
        const char* problem;
    };
    // With two equal ids the later row takes the blame: the two "sys" rows give no problem at
    // index 0 and the duplicate text at index 1. The id alone makes the duplicate, so "hw" with
    // "auto" and "hw" with "coreAudio" clash although their drivers differ.
    const std::vector<Case> inputs {
        { { row ("hw", "macTap") }, 0, "System audio is for system audio, not hardware inputs." },
        { { row ("sys", "coreAudio") }, 0, "Audio input is for hardware inputs, not system audio." },
        { { row ("mic", "auto") }, 0, "Unknown source row 'mic'." },
        { { row ("mic", "dsp") }, 0, "Unknown driver 'dsp'." }, // the driver rule comes first
        { { row ("sys", "macTap"), row ("sys", "macTap") }, 0, "" },
        { { row ("sys", "macTap"), row ("sys", "macTap") }, 1, "Two rows are the system audio source. Remove one of them." },
        { { row ("hw", "auto"), row ("hw", "coreAudio", "m") }, 1, "Two rows are the hardware input. Remove one of them." },
        { { row ("sys", "apoInsert") }, 0, "" }, // platform support is judged elsewhere
        { { row ("hw", "auto") }, 0, "" },
    };
    for (const auto& c : inputs)
        EXPECT_EQ (Settings::inputRowProblem (c.rows, c.index), c.problem) << c.rows[c.index].id << "/" << c.rows[c.index].driver;

    // Drivers are looked up on the output side here, so "macTap", a known source driver, is
    // unknown for an output. The driver rule comes before the one-output rule: a second row with
    // "auto" is told to choose a driver, whereas a second "coreAudio" row is told that only one
    // output works for now.
    const std::vector<Case> outputs {
        { { row ("out", "coreAudio") }, 0, "" },
        { { row ("out", "coreAudio"), row ("out", "coreAudio") }, 1, "A second output device is coming. One output at a time for now." },
        { { row ("out", "coreAudio"), row ("out", "auto") }, 1, "Choose the output's driver: Auto is for sources only." },
        { { row ("out", "macTap") }, 0, "Unknown driver 'macTap'." },
        { { row ("spk", "alsa") }, 0, "Unknown output row 'spk'." },
    };
    for (const auto& c : outputs)
    {
        // Each case starts from fresh settings and replaces all outputs, so no problem text from
        // an earlier case can be left in a row.
        auto s = Settings::fresh();
        s.outputs = c.rows;
        // This has to follow the assignment of the rows: the problem text is stored in the row by
        // this call, and the check below reads it from there.
        Settings::refreshRows (s);
        EXPECT_EQ (s.outputs[c.index].problem, c.problem) << c.rows[c.index].id << "/" << c.rows[c.index].driver;
    }

    // An ASIO output without a device still needs one; with a problem it needs nothing.
    auto s = Settings::fresh();
    // Neither row names a device, yet only the first is expected to ask for one. The second breaks
    // the one-output rule, and asking for a device would not help a row that has to be removed.
    s.outputs = { row ("out", "asio"), row ("out", "asio") };
    Settings::refreshRows (s);
    EXPECT_TRUE (s.outputs[0].needsDevice);
    EXPECT_FALSE (s.outputs[1].needsDevice);
}

// Resolves one source row at a time against a platform and its output. Each case gives the full
// answer: the state, the concrete driver and device, and the one text to show. Driver and device
// are expected to be empty unless the row resolves.
TEST (SettingsRowResolution, WhatASourceRowStandsForOnEachPlatform)
{
    // Expected when the insert sits on the chosen output itself. The resolved device is then the
    // output's own: "spk" when the output names it, and empty when the output follows the default.
    const char* const insertOnOutput = "Vasq adds no resampling: the insert runs on the output device.";
    // Expected when the stored choice contradicts the kind of output: "use the output" beside the
    // ASIO device "rme", or a separate endpoint "ep" beside the Windows Audio device "spk". The
    // stored choice is not silently replaced, so the user has to choose again.
    const char* const insertMismatch = "This insert setting does not match the output. Choose the output again.";
    // Expected when the insert is set to use the output but the row names another device, as with
    // "other" beside the output "spk".
    const char* const insertUsesOutput =
        "APO insert uses the output device. Choose it as the output, or switch this source to Capture device.";
    // Goes with "wasapiInput", whether it is named or reached through "auto". Beside the ASIO
    // output "rme" the input "mic" resolves to it, but an input with the id "rme" is refused,
    // because those inputs belong to the ASIO device.
    const char* const windowsInput = "A Windows input: resampled to the output's clock unless it is part of the same device.";
    // ASIO inputs resolve only on the device that is also the output. "hw"/"asio"/"rme" works
    // beside the output "asio"/"rme"; with "other" as its device, or beside a "wasapi" output, the
    // row is refused.
    const char* const asioOwn = "The ASIO interface's own inputs: one clock, no resampling.";
    struct Case
    {
        const char* platform;
        RowView row;
        // An empty list means that no output is chosen. The effect differs by platform:
        // "hw"/"auto" with a device still resolves on "mac" and "win", but on "linux" it stays
        // incomplete because "auto" takes its driver from the output.
        std::vector<RowView> outputs;
        // The device id that an output without a device stands for. With "dflt" here, an insert
        // naming "dflt" beside a device-less "wasapi" output counts as being on the output, and
        // the resolved device stays empty.
        const char* defaultOutput;
        State state;
        const char* driver;
        const char* device;
        const char* text;
    };
    // The order of the rules shows in the cases. An unknown platform is reported even when the
    // driver is fine, and an empty driver is incomplete where an unknown one is invalid. "auto" on
    // a row that is neither "sys" nor "hw" has nothing to become and asks for a driver. On Linux
    // "hw"/"auto" follows the output: "alsa" gives "alsa", "pipewire" gives "pipewireSource" and
    // "coreAudio" gives "coreAudio". On Windows the capture device is refused beside a default
    // output, since that could loop back, yet resolves when there is no output.
    const std::vector<Case> cases {
        // Any platform: the platform and the driver are judged first.
        { "", view ("sys", "macTap"), {}, "", State::invalid, "", "", "Unknown platform ''." },
        { "beos", view ("hw", "auto", "m"), {}, "", State::invalid, "", "", "Unknown platform 'beos'." },
        { "mac", view ("hw", ""), {}, "", State::incomplete, "", "", "Choose a driver." },
        { "mac", view ("hw", "dsp"), {}, "", State::invalid, "", "", "Unknown driver 'dsp'." },
        { "mac", view ("x", "auto"), {}, "", State::incomplete, "", "", "Choose a driver." },
        { "mac", view ("sys", "apoInsert"), {}, "", State::invalid, "", "", "Not available on macOS: APO insert." },
        { "win", view ("sys", "macTap"), {}, "", State::invalid, "", "", "Not available on Windows: System audio." },
        { "linux", view ("hw", "wasapiInput", "m"), {}, "", State::invalid, "", "", "Not available on Linux: Windows input." },

        // macOS.
        { "mac", view ("sys", "auto"), { outView ("coreAudio") }, "", State::resolved, "macTap", "", "The system mix through a PulseAudio or PipeWire virtual sink." },
        { "mac", view ("sys", "macTap", "ignored"), {}, "", State::resolved, "macTap", "", "The system mix through a PulseAudio or PipeWire virtual sink." },
        { "mac", view ("hw", "auto"), {}, "", State::incomplete, "", "", "Choose a device." },
        { "mac", view ("hw", "auto", "mic"), {}, "", State::resolved, "coreAudio", "mic", "An audio input, resampled to the output's clock." },
        { "mac", view ("hw", "coreAudio", "mic"), {}, "", State::resolved, "coreAudio", "mic", "An audio input, resampled to the output's clock." },
        { "mac", view ("hw", "macTap"), {}, "", State::resolved, "macTap", "", "The system mix through a PulseAudio or PipeWire virtual sink." }, // the row id is the problem rules' business

        // Linux.
        { "linux", view ("hw", "auto", "m"), {}, "", State::incomplete, "", "", "Choose an output device first." },
        // Linux, on the host's device layer (the output "coreAudio"): its own rules, its texts.
        { "linux", view ("sys", "auto"), { outView ("coreAudio") }, "", State::resolved, "macTap", "", "The system mix through a PulseAudio or PipeWire virtual sink." },
        { "linux", view ("sys", "macTap"), {}, "", State::resolved, "macTap", "", "The system mix through a PulseAudio or PipeWire virtual sink." },
        { "linux", view ("hw", "auto", "m"), { outView ("coreAudio") }, "", State::resolved, "coreAudio", "m", "An audio input, resampled to the output's clock." },
        { "linux", view ("hw", "auto"), { outView ("coreAudio") }, "", State::incomplete, "", "", "Choose a device." },
        { "linux", view ("hw", "coreAudio", "m"), { outView ("coreAudio") }, "", State::resolved, "coreAudio", "m", "An audio input, resampled to the output's clock." },
        { "linux", view ("sys", "apoInsert"), { outView ("coreAudio") }, "", State::invalid, "", "", "Not available on Linux: APO insert." },
        // Linux kinds of another engine with the device layer's output: the Linux rules refuse them.
        { "linux", view ("sys", "pipewireSystem"), { outView ("coreAudio") }, "", State::invalid, "", "", "System audio needs the PipeWire output." },
        { "linux", view ("hw", "alsa", "m"), { outView ("coreAudio") }, "", State::invalid, "", "", "An ALSA input needs an ALSA output." },
        { "linux", view ("hw", "auto", "m"), { outView ("alsa") }, "", State::resolved, "alsa", "m", "An ALSA input: on the output's card it shares its clock; on another card it is resampled." },
        { "linux", view ("hw", "auto", "m"), { outView ("pipewire") }, "", State::resolved, "pipewireSource", "m", "A PipeWire source, on PipeWire's graph clock." },
        { "linux", view ("hw", "auto"), { outView ("pipewire") }, "", State::incomplete, "", "", "Choose a device." },
        { "linux", view ("sys", "auto"), { outView ("pipewire") }, "", State::resolved, "pipewireSystem", "", "Vasq's PipeWire virtual output, on PipeWire's graph clock." },
        { "linux", view ("sys", "pipewireSystem"), { outView ("alsa") }, "", State::invalid, "", "", "System audio needs the PipeWire output." },
        { "linux", view ("hw", "pipewireSource", "m"), { outView ("alsa") }, "", State::invalid, "", "", "A PipeWire source needs the PipeWire output." },
        { "linux", view ("hw", "alsa", "m"), { outView ("pipewire") }, "", State::invalid, "", "", "An ALSA input needs an ALSA output." },

        // Windows: the capture device.
        { "win", view ("sys", "wasapiSystem", "cable"), { outView ("wasapi") }, "", State::invalid, "", "", "Choose an output device for Capture device. Playing to the default output could loop system audio back." },
        { "win", view ("sys", "wasapiSystem"), { outView ("wasapi", "spk") }, "", State::incomplete, "", "", "Choose a device." },
        { "win", view ("sys", "wasapiSystem", "cable"), {}, "", State::resolved, "wasapiSystem", "cable", "System audio from the capture device, resampled to the output's clock." },
        // Windows: the APO insert with its stored choice.
        { "win", insertView (true), {}, "", State::incomplete, "", "", "Choose an output device first." },
        { "win", insertView (true), { outView ("alsa") }, "", State::incomplete, "", "", "Choose an output device first." },
        { "win", insertView (true), { outView ("asio") }, "", State::resolved, "apoInsert", "", insertOnOutput },
        { "win", insertView (true), { outView ("asio", "rme") }, "", State::invalid, "", "", insertMismatch },
        { "win", insertView (false, "ep"), { outView ("wasapi", "spk") }, "", State::invalid, "", "", insertMismatch },
        { "win", insertView (false, "ep"), { outView ("asio") }, "", State::incomplete, "", "", "Choose an output device first." },
        { "win", insertView (false, "ep"), { outView ("asio", "rme") }, "", State::resolved, "apoInsert", "ep", "The insert feeds the ASIO interface; one resampling step." },
        { "win", insertView (true), { outView ("wasapi", "spk") }, "", State::resolved, "apoInsert", "spk", insertOnOutput },
        { "win", insertView (true, "other"), { outView ("wasapi", "spk") }, "", State::invalid, "", "", insertUsesOutput },
        { "win", insertView (true, "dflt"), { outView ("wasapi") }, "dflt", State::resolved, "apoInsert", "", insertOnOutput },
        { "win", insertView (true), { outView ("wasapi", "", true) }, "", State::resolved, "apoInsert", "", insertOnOutput },
        { "win", insertView (true), { outView ("wasapi", "spk", true) }, "", State::invalid, "", "", "The APO insert cannot run on an exclusive-mode device. Switch the output to shared mode or this source to "
                                                                                                     "Capture device." },
        // Windows: "auto" on the system row is the insert, by the output.
        { "win", view ("sys", "auto"), { outView ("wasapi", "spk") }, "", State::resolved, "apoInsert", "spk", insertOnOutput },
        { "win", view ("sys", "auto", "ep"), { outView ("asio", "rme") }, "", State::resolved, "apoInsert", "ep", "The insert feeds the ASIO interface; one resampling step." },
        { "win", view ("sys", "auto"), {}, "", State::incomplete, "", "", "Choose an output device first." },
        // Windows: hardware inputs beside an ASIO output.
        { "win", view ("hw", "asio"), { outView ("asio", "rme") }, "", State::incomplete, "", "", "Choose a device." },
        { "win", view ("hw", "asio", "other"), { outView ("asio", "rme") }, "", State::invalid, "", "", "To use its inputs, choose this ASIO device as the output." },
        { "win", view ("hw", "asio", "rme"), { outView ("asio", "rme") }, "", State::resolved, "asio", "rme", asioOwn },
        { "win", view ("hw", "wasapiInput", "mic"), { outView ("asio", "rme") }, "", State::resolved, "wasapiInput", "mic", windowsInput },
        { "win", view ("hw", "wasapiInput", "rme"), { outView ("asio", "rme") }, "", State::invalid, "", "", "These are the ASIO interface's own inputs. Choose ASIO or Auto as this source's driver." },
        { "win", view ("hw", "auto", "rme"), { outView ("asio", "rme") }, "", State::resolved, "asio", "rme", asioOwn },
        // Windows: hardware inputs beside any other output.
        { "win", view ("hw", "asio", "rme"), { outView ("wasapi", "spk") }, "", State::invalid, "", "", "To use its inputs, choose this ASIO device as the output." },
        { "win", view ("hw", "auto"), { outView ("wasapi", "spk") }, "", State::incomplete, "", "", "Choose a device." },
        { "win", view ("hw", "auto", "mic"), {}, "", State::resolved, "wasapiInput", "mic", windowsInput },
    };
    for (const auto& c : cases)
    {
        // A new context per case, with its inputs left empty: the row is passed on its own, so
        // rules that compare several source rows play no part here. Those belong to checkRows.
        RowDeviceContext context;
        context.platform = c.platform;
        context.outputs = c.outputs;
        context.defaultOutputDeviceId = c.defaultOutput;
        const auto r = resolveSourceRow (c.row, context);
        // Names the case in every failure below. The first output is read only when the list is
        // not empty.
        SCOPED_TRACE (juce::String (c.platform) + " " + c.row.id + "/" + c.row.driver + "/" + c.row.deviceId
                      + (c.outputs.empty() ? juce::String (" no output") : " out " + c.outputs[0].driver + "/" + c.outputs[0].deviceId));
        // Compares the states by name so that a failure prints words instead of raw enum values.
        EXPECT_EQ (resolutionStateName (r.state), resolutionStateName (c.state));
        EXPECT_EQ (r.driver, c.driver);
        EXPECT_EQ (r.deviceId, c.device);
        EXPECT_EQ (textOf (r), c.text);
        // One text at most, and none when resolved.
        EXPECT_FALSE (r.incompleteText.isNotEmpty() && r.invalidText.isNotEmpty());
        // The flag records what the row asked for, not whether it worked: it is expected for an
        // "auto" row that stays incomplete or is refused, as on "beos".
        EXPECT_EQ (r.isAuto, c.row.driver == "auto");
    }
}

// Runs checkRows over complete sets, where a row's outcome also depends on the rows before it and
// on its enabled flag, and where one sentence sums up the whole set.
TEST (SettingsRowChecks, TheWholeSetOfRows)
{
    const char* const secondOutput = "A second output device is coming. One output at a time for now.";
    struct Expect
    {
        const char* word; // resolution state
        const char* text;
        // Expected true only for a row that is resolved, enabled and not refused in favour of an
        // earlier one. A disabled row keeps its resolved state and text but is not active.
        bool active;
    };
    struct Case
    {
        const char* name;
        const char* platform;
        std::vector<RowView> inputs, outputs;
        // Expected results in row order: sources[i] belongs to inputs[i] and outs[i] to
        // outputs[i], so the lists must have equal lengths.
        std::vector<Expect> sources, outs;
        const char* overall;
    };
    // The limit of one source per role goes by driver, not by id: "hw" with "macTap" clashes with
    // an earlier "sys" row, even a disabled or refused one. Two rows with the same id get the
    // duplicate text instead. The overall text counts invalid rows on both sides and leaves out
    // incomplete ones, so a refused source plus a refused second output gives "2 rows". That count
    // comes before "No source": without any source, the output "jack" gives "1 row", while an
    // output with an empty driver gives the "No source" text.
    const std::vector<Case> cases {
        { "no rows", "mac", {}, {}, {}, {}, "No source. Add one to process what this PC plays." },
        { "no source beside an output", "mac", {}, { outView ("coreAudio") }, {}, { { "resolved", "", true } }, "No source. Add one to process what this PC plays." },
        { "the fresh rows and an auto input", "mac", { view ("sys", "auto"), view ("hw", "auto") }, { outView ("coreAudio") }, { { "resolved", "The system mix through a PulseAudio or PipeWire virtual sink.", true }, { "incomplete", "Choose a device.", false } }, { { "resolved", "", true } }, "" },
        { "a disabled row is resolved but not active", "mac", { view ("sys", "macTap", "", false) }, { outView ("coreAudio") }, { { "resolved", "The system mix through a PulseAudio or PipeWire virtual sink.", false } }, { { "resolved", "", true } }, "" },
        { "the duplicate rule comes first", "mac", { view ("sys", "macTap"), view ("sys", "macTap") }, {}, { { "resolved", "The system mix through a PulseAudio or PipeWire virtual sink.", true }, { "invalid", "Two rows are the system audio source. Remove one of them.", false } }, {}, "1 row can't run as set up." },
        { "a second system source, after a disabled one", "mac", { view ("sys", "macTap", "", false), view ("hw", "macTap") }, {}, { { "resolved", "The system mix through a PulseAudio or PipeWire virtual sink.", false }, { "invalid", "One system audio source at a time for now. Remove this row or the other one.", false } }, {}, "1 row can't run as set up." },
        { "a refused row keeps its role", "mac", { view ("hw", "apoInsert"), view ("sys", "macTap") }, {}, { { "invalid", "Not available on macOS: APO insert.", false }, { "invalid", "One system audio source at a time for now. Remove this row or the other one.", false } }, {}, "2 rows can't run as set up." },
        { "a second hardware input", "mac", { view ("hw", "coreAudio", "a"), view ("x", "coreAudio", "b") }, {}, { { "resolved", "An audio input, resampled to the output's clock.", true }, { "invalid", "One hardware input at a time for now. Remove this row or the other one.", false } }, {}, "1 row can't run as set up." },
        { "two outputs and one more refused row", "mac", { view ("sys", "apoInsert") }, { outView ("coreAudio"), outView ("coreAudio") }, { { "invalid", "Not available on macOS: APO insert.", false } }, { { "resolved", "", true }, { "invalid", secondOutput, false } }, "2 rows can't run as set up." },
        { "an ASIO output on macOS", "mac", { view ("sys", "macTap") }, { outView ("asio", "rme") }, { { "resolved", "The system mix through a PulseAudio or PipeWire virtual sink.", true } }, { { "invalid", "Not available on macOS: ASIO.", false } }, "1 row can't run as set up." },
        { "a Windows Audio output on macOS", "mac", { view ("sys", "macTap") }, { outView ("wasapi") }, { { "resolved", "The system mix through a PulseAudio or PipeWire virtual sink.", true } }, { { "invalid", "Not available on macOS: Windows Audio.", false } }, "1 row can't run as set up." },
        { "an ASIO output without a device", "win", { view ("sys", "auto") }, { outView ("asio") }, { { "resolved", "The insert feeds the ASIO interface; one resampling step.", true } }, { { "incomplete", "Choose a device.", false } }, "" },
        { "output drivers that are no output", "win", { view ("sys", "auto") }, { outView ("auto") }, { { "incomplete", "Choose an output device first.", false } }, { { "invalid", "Choose the output's driver: Auto is for sources only.", false } }, "1 row can't run as set up." },
        { "an output without a driver", "win", {}, { outView ("") }, {}, { { "incomplete", "Choose a driver.", false } }, "No source. Add one to process what this PC plays." },
        { "an unknown output driver", "linux", {}, { outView ("jack") }, {}, { { "invalid", "Unknown driver 'jack'.", false } }, "1 row can't run as set up." },
        { "the fresh rows on Linux, on the device layer's output", "linux", { view ("sys", "auto"), view ("hw", "auto") }, { outView ("coreAudio") }, { { "resolved", "The system mix through a PulseAudio or PipeWire virtual sink.", true }, { "incomplete", "Choose a device.", false } }, { { "resolved", "", true } }, "" },
        { "a Windows Audio output on Linux", "linux", { view ("sys", "macTap") }, { outView ("wasapi") }, { { "resolved", "The system mix through a PulseAudio or PipeWire virtual sink.", true } }, { { "invalid", "Not available on Linux: Windows Audio.", false } }, "1 row can't run as set up." },
        { "Linux without an output", "linux", { view ("hw", "alsa", "hw:1") }, {}, { { "incomplete", "Choose an output device first.", false } }, {}, "" },
        { "an unknown platform", "beos", { view ("sys", "macTap") }, { outView ("coreAudio") }, { { "invalid", "Unknown platform 'beos'.", false } }, { { "invalid", "Unknown platform 'beos'.", false } }, "2 rows can't run as set up." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RowDeviceContext context;
        context.platform = c.platform;
        context.inputs = c.inputs;
        context.outputs = c.outputs;
        const auto result = checkRows (context);
        const auto compare = [] (const std::vector<RowCheck>& got, const std::vector<Expect>& want,
                                 const std::vector<RowView>& rows) {
            // ASSERT_EQ leaves only this lambda, which is why the lambda returns nothing. It stops
            // the loop from indexing past a list of the wrong length, and the other comparisons of
            // the case still run.
            ASSERT_EQ (got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i)
            {
                // Adds the row's position to the case name in the failure output, since rows in
                // one set can share an id.
                SCOPED_TRACE (i);
                EXPECT_EQ (got[i].id, rows[i].id);
                EXPECT_EQ (resolutionStateName (got[i].resolution.state), want[i].word);
                EXPECT_EQ (textOf (got[i].resolution), want[i].text);
                EXPECT_EQ (got[i].active, want[i].active);
            }
        };
        compare (result.sources, c.sources, c.inputs);
        compare (result.outputs, c.outs, c.outputs);
        EXPECT_EQ (result.overallText, c.overall);
    }
}

// Checks how rowStatus merges three sources of truth into one word and one text: the refusal of
// the settings, the row's resolution and what the engine reports.
TEST (SettingsRowChecks, ARowsStatusBesideTheEngine)
{
    // One resolution per state, shared by all cases. The resolved one carries "help", so that text
    // in a result shows that the status fell back to the resolution's own help.
    RowResolution resolved;
    resolved.markResolved ("macTap", "", "help");
    RowResolution incomplete;
    incomplete.markIncomplete ("Choose a device.");
    RowResolution invalid;
    invalid.markInvalid ("bad");
    // The fallback for a source that failed without a message; a text from the engine, such as
    // "Tap lost.", replaces it.
    const char* const didNotStart = "Didn't start. Check the output device.";

    struct Case
    {
        const char* name;
        const char* refusal;
        // Held by reference, so the three resolutions above have to outlive the table.
        const RowResolution& resolution;
        bool needsDevice, enabled, sourceRunning;
        // Filled in order with: engine running, engine waiting, its message, and the id of the row
        // that failed. An empty {} stands for an engine that has reported nothing.
        RowRunState run;
        const char* word;
        const char* text;
    };
    // A refusal wins over a missing device and over being switched off, and switched off wins over
    // a running engine. After that the engine decides. A running row shows its help and ignores
    // the message "x". If the engine runs without this source, the row is refused. When the engine
    // has stopped, only the row it names as failed is refused; the others are idle with no text,
    // even if there is a message.
    const std::vector<Case> cases {
        { "a refusal wins", "nope", resolved, true, false, true, { true, false, "", "" }, "refused", "nope" },
        { "incomplete", "", incomplete, false, true, false, {}, "incomplete", "Choose a device." },
        { "invalid", "", invalid, false, true, false, {}, "refused", "bad" },
        { "still needs a device", "", resolved, true, true, false, {}, "incomplete", "Choose a device." },
        { "switched off", "", resolved, false, false, true, { true, false, "", "" }, "disabled", "Off." },
        { "waiting with a message", "", resolved, false, true, false, { false, true, "Waiting for the device.", "" }, "waiting", "Waiting for the device." },
        { "waiting without one", "", resolved, false, true, false, { false, true, "", "" }, "waiting", "help" },
        { "running", "", resolved, false, true, true, { true, false, "x", "" }, "running", "help" },
        { "running without this source", "", resolved, false, true, false, { true, false, "", "" }, "refused", didNotStart },
        { "running without it, with a text", "", resolved, false, true, false, { true, false, "Tap lost.", "" }, "refused", "Tap lost." },
        { "stopped, another row failed", "", resolved, false, true, false, { false, false, "x", "hw" }, "idle", "" },
        { "stopped, nothing failed", "", resolved, false, true, false, { false, false, "", "" }, "idle", "" },
        { "stopped, this row failed", "", resolved, false, true, false, { false, false, "", "sys" }, "refused", didNotStart },
        { "stopped, this row failed, with a text", "", resolved, false, true, false, { false, false, "Denied.", "sys" }, "refused", "Denied." },
    };
    for (const auto& c : cases)
    {
        // The row under test is always "sys", so a failed id of "hw" in the run state means
        // another row and "sys" means this one.
        const auto [word, text] = rowStatus (c.refusal, c.resolution, c.needsDevice, c.enabled, "sys", c.sourceRunning, c.run);
        EXPECT_EQ (word, c.word) << c.name;
        EXPECT_EQ (text, c.text) << c.name;
    }
}

// Checks which device a source row works with: none, its own, or that of the output. Only the mode
// is asked for, so the cases need no device ids.
TEST (SettingsRowChecks, WhereASourcesDeviceComesFrom)
{
    struct Case
    {
        const char* platform;
        RowView row;
        const char* outputDriver; // "" = no output
        SourceDeviceMode mode;
    };
    // An insert row without a stored choice, as view leaves the Given flag alone. The output's
    // driver then has to settle the mode.
    auto unstated = view ("sys", "apoInsert");
    // A stored choice beats the output's driver: insertView (true) beside "asio" gives output, and
    // insertView (false) beside "wasapi" gives own. Without one, "asio" gives own and "wasapi"
    // gives output, for "apoInsert" and for "auto" on the Windows system row alike; that "auto"
    // row also gives output when there is no output yet. The tap and the PipeWire system source
    // take no device, and hardware inputs have their own.
    const std::vector<Case> cases {
        { "mac", view ("sys", "auto"), "coreAudio", SourceDeviceMode::none },
        { "mac", view ("hw", "auto"), "coreAudio", SourceDeviceMode::own },
        { "mac", view ("sys", "macTap"), "coreAudio", SourceDeviceMode::none },
        { "mac", view ("hw", "coreAudio"), "coreAudio", SourceDeviceMode::own },
        { "linux", view ("sys", "pipewireSystem"), "pipewire", SourceDeviceMode::none },
        { "linux", view ("sys", "auto"), "pipewire", SourceDeviceMode::none },
        { "win", view ("sys", "auto"), "wasapi", SourceDeviceMode::output },
        { "win", view ("sys", "auto"), "asio", SourceDeviceMode::own },
        { "win", view ("sys", "auto"), "", SourceDeviceMode::output },
        { "win", insertView (true), "asio", SourceDeviceMode::output },
        { "win", insertView (false), "wasapi", SourceDeviceMode::own },
        { "win", unstated, "wasapi", SourceDeviceMode::output },
        { "win", unstated, "asio", SourceDeviceMode::own },
        { "win", view ("sys", "wasapiSystem"), "wasapi", SourceDeviceMode::own },
    };
    for (const auto& c : cases)
    {
        RowDeviceContext context;
        context.platform = c.platform;
        // An empty name must leave the list empty. Adding a row with an empty driver would instead
        // describe an output that exists but has no driver chosen.
        if (*c.outputDriver != 0)
            context.outputs.push_back (outView (c.outputDriver));
        EXPECT_EQ (sourceDeviceModeName (sourceDeviceMode (c.row, context)), sourceDeviceModeName (c.mode))
            << c.platform << " " << c.row.id << "/" << c.row.driver << " with " << c.outputDriver;
    }
}
} // namespace
