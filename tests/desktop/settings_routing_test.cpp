// The rows and the top-level routing fields kept in step: rows built from the fields, the fields
// derived from the rows, the last choices, what an "auto" system row stands for, and the
// output tuple key under which the matrices are stored.

#include "desktop/settings/row_rules.h"

#include "common/text/strict_json.h"

#include <gtest/gtest.h>

namespace
{
using namespace velko::vasq;
using Mode = SystemAudioMode;

// Sets just the three members that most cases differ in and leaves the rest at their defaults. A
// row that must be disabled or have its own endpoint is changed after this call.
Settings::Row row (const char* id, const char* driver, const char* device = "")
{
    Settings::Row r;
    r.id = id;
    r.driver = driver;
    r.deviceId = device;
    return r;
}

// Gives "id/driver/device" and adds "/off" for a disabled row, so "sys/macTap/" is an enabled row
// without a device. Members such as ringPeriods, exclusive and juceType do not show and need their
// own checks.
juce::String describe (const Settings::Row& r)
{
    return r.id + "/" + r.driver + "/" + r.deviceId + (r.enabled ? "" : "/off");
}

juce::String describe (const std::vector<Settings::Row>& rows)
{
    juce::StringArray parts;
    for (const auto& r : rows)
        parts.add (describe (r));
    return parts.joinIntoString (" ");
}

/** The settings after a row edit: the rows lead, the fields follow. */
Settings withRows (std::vector<Settings::Row> inputs, std::vector<Settings::Row> outputs)
{
    auto s = Settings::fresh();
    s.inputs = std::move (inputs);
    s.outputs = std::move (outputs);
    // Refreshing comes first because it may change a row, for example by giving an insert the
    // output's device. The fields must be derived from the rows in that final state.
    Settings::refreshRows (s);
    Settings::applyRoutingFromRows (s);
    return s;
}

TEST (SettingsRouting, FreshSettingsHaveATapAndACoreAudioOutput)
{
    const auto s = Settings::fresh();
    EXPECT_EQ (describe (s.inputs), "sys/macTap/");
    ASSERT_EQ (s.outputs.size(), 1u);
    EXPECT_EQ (describe (s.outputs[0]), "out/coreAudio/");
    // juceType is optional, and a stored empty string is not the same as no value, so its presence
    // is asserted before it is read.
    ASSERT_TRUE (s.outputs[0].juceType.has_value());
    EXPECT_EQ (*s.outputs[0].juceType, "") << "the empty stored type differs from \"CoreAudio\"";
    EXPECT_FALSE (s.outputs[0].juceId.has_value());
    EXPECT_EQ (s.systemAudio.mode, Mode::macProcessTap);
    EXPECT_TRUE (Settings::routingInSync (s));

    Settings none; // no output row: never in step
    EXPECT_FALSE (Settings::routingInSync (none));
}

// Each case goes from fields to rows and back to fields. An absent system row stands for mode off,
// which is why the cases that set only that mode expect the plain base back.
TEST (SettingsRouting, RowsFromTheFieldsAndBack)
{
    struct Case
    {
        RoutingFields fields;
        const char* inputs; // the rows built
        const char* outputs;
        RoutingFields back; // routingFromRows of those rows
    };
    RoutingFields base;
    // Copies base and applies one change, so a case states just what differs from the defaults and
    // no change leaks into the next case.
    const auto with = [&] (auto change) {
        auto f = base;
        change (f);
        return f;
    };
    const std::vector<Case> cases {
        { with ([] (auto& f) { f.mode = Mode::macProcessTap; }), "sys/macTap/", "out/coreAudio/",
          with ([] (auto& f) { f.mode = Mode::macProcessTap; }) },
        { with ([] (auto& f) { f.mode = Mode::off; }), "", "out/coreAudio/", base },
        // The platform plays no part here: the row checks show the row as not available.
        { with ([] (auto& f) {
              // This mode becomes a "wasapiSystem" row that carries the capture device, even
              // beside a Core Audio output.
              f.mode = Mode::captureDevice;
              f.captureDeviceId = "cable";
          }),
          "sys/wasapiSystem/cable", "out/coreAudio/", with ([] (auto& f) {
              f.mode = Mode::captureDevice;
              f.captureDeviceId = "cable";
          }) },
        { with ([] (auto& f) {
              // asioOutput and windowsApoInsert both become an "apoInsert" row. Here the row names
              // its own endpoint, "ep", and the round trip must still tell the two modes apart.
              f.mode = Mode::asioOutput;
              f.audioInDeviceId = "ep";
              f.outputRingPeriods = 3;
          }),
          "sys/apoInsert/ep", "out/coreAudio/", with ([] (auto& f) {
              f.mode = Mode::asioOutput;
              f.audioInDeviceId = "ep";
              f.outputRingPeriods = 3;
          }) },
        { with ([] (auto& f) { f.mode = Mode::windowsApoInsert; }), "sys/apoInsert/", "out/coreAudio/",
          with ([] (auto& f) { f.mode = Mode::windowsApoInsert; }) },
        { with ([] (auto& f) { f.mode = Mode::linuxPipeWire; }), "sys/pipewireSystem/", "out/coreAudio/",
          with ([] (auto& f) { f.mode = Mode::linuxPipeWire; }) },
        { with ([] (auto& f) {
              // An id without the enabled flag gives a disabled row, so the chosen microphone is
              // remembered while unused. With neither id nor flag there is no hardware row, as in
              // the cases above.
              f.mode = Mode::off;
              f.hwInputId = "mic";
          }),
          "hw/auto/mic/off", "out/coreAudio/", with ([] (auto& f) { f.hwInputId = "mic"; }) },
        { with ([] (auto& f) {
              // The reverse of the case before: enabled without an id gives an enabled row with an
              // empty device.
              f.mode = Mode::off;
              f.hwInputEnabled = true;
          }),
          "hw/auto/", "out/coreAudio/", with ([] (auto& f) { f.hwInputEnabled = true; }) },
        // A Core Audio output keeps its device; a foreign type keeps its name and id aside.
        { with ([] (auto& f) {
              f.sinkType = "CoreAudio";
              f.sinkId = "spk";
              // The rate and the period size do not appear in the described row, so the comparison
              // with the expected fields is what shows that they survive.
              f.preferredSampleRate = 48000;
              f.preferredPeriodFrames = 128;
          }),
          "", "out/coreAudio/spk", with ([] (auto& f) {
              f.sinkType = "CoreAudio";
              f.sinkId = "spk";
              f.preferredSampleRate = 48000;
              f.preferredPeriodFrames = 128;
          }) },
        { with ([] (auto& f) {
              f.sinkType = "Windows Audio";
              f.sinkId = "{0.0.0}";
          }),
          "", "out/coreAudio/", with ([] (auto& f) {
              f.sinkType = "Windows Audio";
              f.sinkId = "{0.0.0}";
          }) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.inputs) + " | " + c.outputs);
        // Starts without any rows, unlike Settings::fresh(), so what is described below was built
        // by rowsFromRouting.
        Settings s;
        Settings::rowsFromRouting (s, c.fields);
        EXPECT_EQ (describe (s.inputs), c.inputs);
        EXPECT_EQ (describe (s.outputs), c.outputs);
        EXPECT_TRUE (Settings::routingFromRows (s) == c.back);
        // routingFromRows derives the fields from the rows, and currentRouting reads them from the
        // settings. Checking both shows that rowsFromRouting stores the fields too and does not
        // just build rows.
        EXPECT_TRUE (Settings::currentRouting (s) == c.back);
    }

    // The foreign output type's pieces, and the insert row's settings.
    Settings s;
    auto f = base;
    f.sinkType = "Windows Audio";
    f.sinkId = "{0.0.0}";
    f.mode = Mode::asioOutput;
    f.audioInDeviceId = "ep";
    f.outputRingPeriods = 1;
    Settings::rowsFromRouting (s, f);
    // The row's driver reads "coreAudio" while the foreign type and id sit in juceType and juceId.
    // Losing either would break the way back to the original fields.
    EXPECT_EQ (*s.outputs[0].juceType, "Windows Audio");
    EXPECT_EQ (*s.outputs[0].juceId, "{0.0.0}");
    // The endpoint was named by the fields, so the insert must not follow the output's device. Its
    // id is also recorded as the last choice under the driver's name.
    EXPECT_FALSE (s.inputs[0].usesOutputDevice);
    EXPECT_EQ (s.inputs[0].ringPeriods, 1);
    EXPECT_EQ (s.lastChoices.inputs.at ("apoInsert"), "ep");
}

TEST (SettingsRouting, TheRowsDecideTheFields)
{
    struct Case
    {
        const char* name;
        std::vector<Settings::Row> inputs, outputs;
        Mode mode;
        const char* hwInput;
    };
    auto off = row ("sys", "macTap");
    off.enabled = false;
    // The mode depends on the system row and the output together: "pipewireSystem" gives
    // linuxPipeWire with a PipeWire output but off with ALSA. An "auto" row gets its mode from the
    // output's driver, and an output it has no match for gives off. The first system row decides,
    // even if it is unusable.
    const std::vector<Case> cases {
        { "a PipeWire system row with a PipeWire output", { row ("sys", "pipewireSystem") }, { row ("out", "pipewire") }, Mode::linuxPipeWire, "" },
        { "a PipeWire system row with an ALSA output", { row ("sys", "pipewireSystem") }, { row ("out", "alsa") }, Mode::off, "" },
        { "the first system row is broken, the second never counts",
          { row ("sys", "dsp"), row ("sys", "macTap") },
          { row ("out", "coreAudio") },
          Mode::off,
          "" },
        { "a disabled system row", { off }, { row ("out", "coreAudio") }, Mode::off, "" },
        { "auto with Core Audio", { row ("sys", "auto") }, { row ("out", "coreAudio") }, Mode::macProcessTap, "" },
        { "auto with Windows Audio", { row ("sys", "auto") }, { row ("out", "wasapi", "spk") }, Mode::windowsApoInsert, "" },
        { "auto with ASIO", { row ("sys", "auto", "ep") }, { row ("out", "asio", "rme") }, Mode::asioOutput, "" },
        { "auto with PipeWire", { row ("sys", "auto") }, { row ("out", "pipewire") }, Mode::linuxPipeWire, "" },
        { "auto with ALSA", { row ("sys", "auto") }, { row ("out", "alsa") }, Mode::off, "" },
        { "auto with an unknown output", { row ("sys", "auto") }, { row ("out", "jack") }, Mode::off, "" },
        { "a hardware row", { row ("hw", "coreAudio", "mic") }, { row ("out", "coreAudio") }, Mode::off, "mic" },
        { "a hardware row on the wrong kind", { row ("hw", "macTap") }, { row ("out", "coreAudio") }, Mode::off, "" },
    };
    for (const auto& c : cases)
    {
        const auto s = withRows (c.inputs, c.outputs);
        // Compares names and not enum values, so that a failure shows the mode in words.
        EXPECT_EQ (systemAudioModeName (s.systemAudio.mode), systemAudioModeName (c.mode)) << c.name;
        EXPECT_EQ (s.hwInput.id, c.hwInput) << c.name;
        EXPECT_TRUE (Settings::routingInSync (s)) << c.name;
    }

    // A disabled row's device still feeds the capture and insert device fields.
    auto cable = row ("sys", "wasapiSystem", "cable");
    cable.enabled = false;
    auto s = withRows ({ cable }, { row ("out", "wasapi", "spk") });
    EXPECT_EQ (s.systemAudio.mode, Mode::off);
    EXPECT_EQ (s.systemAudio.captureDeviceId, "cable");
    auto endpoint = row ("sys", "apoInsert", "ep");
    // Without this, refreshRows would replace "ep" with the output's device, "rme", as it does for
    // an insert that uses the output.
    endpoint.usesOutputDevice = false;
    endpoint.enabled = false;
    endpoint.ringPeriods = 3;
    // The same settings are edited further and not rebuilt with withRows, which starts from fresh
    // ones. The last step needs "cable" and "ep" to have been remembered from the steps before it.
    s.inputs = { endpoint };
    s.outputs = { row ("out", "asio", "rme") };
    Settings::refreshRows (s);
    Settings::applyRoutingFromRows (s);
    EXPECT_EQ (s.systemAudio.mode, Mode::off);
    EXPECT_EQ (s.systemAudio.audioInDeviceId, "ep");
    // The ring size is taken from the insert row although that row is disabled, like its device.
    EXPECT_EQ (s.sink.outputRingPeriods, 3);
    // Without such a row the last choices stand in.
    s.inputs = { row ("sys", "macTap") };
    s.outputs = { row ("out", "coreAudio") };
    Settings::refreshRows (s);
    Settings::applyRoutingFromRows (s);
    EXPECT_EQ (s.systemAudio.captureDeviceId, "cable");
    EXPECT_EQ (s.systemAudio.audioInDeviceId, "ep");

    // The choice needs the output row alone, and an output without a driver gives off.
    EXPECT_EQ (Settings::autoSystemMode (row ("out", "asio")), Mode::asioOutput);
    EXPECT_EQ (Settings::autoSystemMode (row ("out", "")), Mode::off);
}

TEST (SettingsRouting, RefreshingNormalisesTheRowsAndRecordsChoices)
{
    auto out = row ("out", "coreAudio", "spk");
    out.exclusive = true;
    // "old" is there to be overwritten: the insert uses the output's device by default, so
    // refreshing turns it into "spk".
    auto insert = row ("sys", "apoInsert", "old");
    auto s = withRows ({ insert }, { out });
    EXPECT_FALSE (s.outputs[0].exclusive) << "exclusive is for Windows Audio only";
    EXPECT_EQ (s.inputs[0].deviceId, "spk") << "an insert on the output takes the output's device";
    EXPECT_EQ (s.lastChoices.outputs.at ("coreAudio"), "spk");

    s = withRows ({ row ("sys", "macTap", "stray") }, { row ("out", "coreAudio") });
    EXPECT_EQ (s.inputs[0].deviceId, "") << "the tap has no device";
    EXPECT_EQ (s.lastChoices.outputs.count ("coreAudio"), 0u) << "the cleared output device is no choice";

    // Choices are kept apart for inputs and outputs. Both rows have the driver "coreAudio", yet
    // "mic" goes into one map and "spk" into the other.
    s = withRows ({ row ("hw", "coreAudio", "mic") }, { row ("out", "coreAudio", "spk") });
    EXPECT_EQ (s.lastChoices.inputs.at ("coreAudio"), "mic");
    // "spk" was recorded a moment ago, so this shows that refreshing removes the entry of a device
    // that was cleared and does not keep the old choice.
    s.outputs[0].deviceId.clear();
    Settings::refreshRows (s);
    EXPECT_EQ (s.lastChoices.outputs.count ("coreAudio"), 0u);

    // needsDevice: a capture kind without a device.
    s = withRows ({ row ("hw", "auto"), row ("sys", "auto") }, { row ("out", "coreAudio") });
    // A hardware row on "auto" still has to be given a device. The system row on "auto" stands for
    // the tap here, because the output is Core Audio, and a tap takes none.
    EXPECT_TRUE (s.inputs[0].needsDevice);
    EXPECT_FALSE (s.inputs[1].needsDevice);
    s = withRows ({ row ("hw", "macTap") }, { row ("out", "coreAudio") });
    // "macTap" is not a kind a hardware row can have. The row reports a problem instead of asking
    // for a device, since picking one would not help.
    EXPECT_FALSE (s.inputs[0].problem.isEmpty());
    EXPECT_FALSE (s.inputs[0].needsDevice);

    // The ASIO "auto" case: an empty system row takes the insert's last choice and keeps it.
    s = Settings::fresh();
    // The choice is stored under "apoInsert" although the row's driver is "auto", because with an
    // ASIO output the row stands for an insert. The empty row first takes "ep"; once edited to
    // "ep2", the new device is written back under the same key and then reaches the fields.
    s.lastChoices.inputs["apoInsert"] = "ep";
    s.inputs = { row ("sys", "auto") };
    s.outputs = { row ("out", "asio", "rme") };
    Settings::refreshRows (s);
    EXPECT_EQ (s.inputs[0].deviceId, "ep");
    s.inputs[0].deviceId = "ep2";
    Settings::refreshRows (s);
    EXPECT_EQ (s.lastChoices.inputs.at ("apoInsert"), "ep2");
    Settings::applyRoutingFromRows (s);
    EXPECT_EQ (s.systemAudio.audioInDeviceId, "ep2");

    // No output row: the fields' output row is added.
    s = Settings::fresh();
    // With no output row left, refreshRows has to build one from the sink type and id set below.
    s.outputs.clear();
    s.sink.type = "CoreAudio";
    s.sink.id = "spk";
    Settings::refreshRows (s);
    ASSERT_EQ (s.outputs.size(), 1u);
    EXPECT_EQ (describe (s.outputs[0]), "out/coreAudio/spk");
}

TEST (SettingsRouting, SyncLetsTheFieldsWin)
{
    auto s = Settings::fresh();
    s.systemAudio.mode = Mode::off; // the fields changed behind the rows' back
    s.hwInput.id = "mic";
    EXPECT_FALSE (Settings::routingInSync (s));
    Settings::syncRowsFromRouting (s);
    // The tap row is gone because the mode is off. The new hardware row is disabled, as only
    // hwInput.id was set and not the enabled flag.
    EXPECT_EQ (describe (s.inputs), "hw/auto/mic/off");
    EXPECT_TRUE (Settings::routingInSync (s));

    // A sample rate that is not a number never matches.
    s.sink.preferredSampleRate = std::nan ("");
    // Both sides get the same NaN, so the result comes from NaN being unequal to itself and not
    // from two different values.
    s.outputs[0].sampleRate = std::nan ("");
    EXPECT_FALSE (Settings::routingInSync (s));
}

TEST (SettingsRouting, EditsKeepRowsAndFieldsInStep)
{
    // A row command's copy: the fields follow the rows, and the changed keys say so.
    auto current = Settings::fresh();
    auto edited = current;
    // Only the rows of the copy are touched. commitEdited has to derive hwInput from them and
    // write the result into current.
    edited.inputs.push_back (row ("hw", "coreAudio", "mic"));
    const auto result = Settings::commitEdited (current, edited);
    EXPECT_EQ (result.ok, 1);
    // The list is compared in order. "lastChoices" is in it because the new row's device was
    // recorded, and "outputs" is not, as the output row stayed the same.
    EXPECT_EQ (result.changedKeys, juce::StringArray ("hwInput", "inputs", "lastChoices"));
    EXPECT_EQ (current.hwInput.id, "mic");
    EXPECT_TRUE (current.hwInput.enabled);

    // The page switches the system audio mode: the rows are rebuilt from the fields.
    juce::var patch;
    ASSERT_TRUE (RezovErizo::parseStrictJson (R"({"systemAudio":{"mode":"captureDevice","captureDeviceId":"cable"}})", patch)
                     .wasOk());
    const auto changed = Settings::applyEdits (current, patch);
    EXPECT_EQ (changed, juce::StringArray ("systemAudio", "inputs", "lastChoices"));
    // The hardware row was added with driver "coreAudio" and comes back as "auto", because the
    // fields keep the id and the enabled flag but no driver. The system row changes from the tap
    // to the capture device.
    EXPECT_EQ (describe (current.inputs), "sys/wasapiSystem/cable hw/auto/mic");
    EXPECT_TRUE (Settings::routingInSync (current));
}

// One output gives "type|device" as it stands. With several, each part starts with "+", so "+" and
// "%" inside a device are escaped: "a+b" becomes "a%2Bb" and "c%d" becomes "c%25d". Matrices are
// stored under these keys, so a changed format would no longer find those already saved.
TEST (SettingsRouting, OutputTupleKeys)
{
    struct Case
    {
        const char* name;
        std::vector<Settings::Row> outputs;
        const char* key;
    };
    // For this row the key uses juceType and juceId in place of the driver's name and the device.
    auto foreign = row ("out", "coreAudio");
    foreign.juceType = "Windows Audio";
    foreign.juceId = "{0.0.0}";
    const std::vector<Case> cases {
        { "one Core Audio output", { row ("out", "coreAudio", "BuiltInSpeakerDevice") }, "CoreAudio|BuiltInSpeakerDevice" },
        { "the system default", { row ("out", "coreAudio") }, "CoreAudio|" },
        { "a stored foreign type", { foreign }, "Windows Audio|{0.0.0}" },
        { "one part is never escaped", { row ("out", "coreAudio", "a+b%") }, "CoreAudio|a+b%" },
        { "two outputs", { row ("out", "coreAudio", "a+b"), row ("out", "coreAudio", "c%d") }, "+CoreAudio|a%2Bb+CoreAudio|c%25d" },
        { "no output", {}, "" },
    };
    for (const auto& c : cases)
    {
        auto s = Settings::fresh();
        // The rows are put in without a refresh, so neither of the two outputs has been marked
        // with a problem and both enter the key.
        s.outputs = c.outputs;
        EXPECT_EQ (Settings::validity (s)["outputTupleKey"].toString(), c.key) << c.name;
    }

    // Refreshed rows: a second output carries a problem and leaves the key.
    auto s = withRows ({ row ("sys", "macTap") }, { row ("out", "coreAudio", "a"), row ("out", "coreAudio", "b") });
    EXPECT_EQ (Settings::validity (s)["outputTupleKey"].toString(), "CoreAudio|a");
    // No valid output reads the member "|".
    s = withRows ({}, { row ("out", "auto") });
    const auto key = Settings::validity (s)["outputTupleKey"].toString();
    EXPECT_EQ (key, "");
    juce::var matrix;
    ASSERT_TRUE (RezovErizo::parseStrictJson (R"({"rows":1,"cols":1,"cells":[]})", matrix).wasOk());
    // An empty key is stored under the member "|", and matrixFor has to map it in the same way to
    // find the matrix again.
    Settings::setMatrixFor (s, "", matrix);
    EXPECT_TRUE (s.matrices.getDynamicObject()->hasProperty ("|"));
    // Compares object pointers and not contents, so a later change to the parsed matrix would also
    // show in the settings.
    EXPECT_EQ (Settings::matrixFor (s, key).getDynamicObject(), matrix.getDynamicObject()) << "stored by reference";
}
} // namespace
