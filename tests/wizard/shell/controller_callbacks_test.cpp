// What the controller's construction hands its neighbours: the label under which the archiver's
// records are routed and the metadata the autosave sends.
#include "support/controller_probe.h"
#include "wizard/calibration_jobs/autosave_snapshot.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Probe = ControllerProbe;

// The text has to be valid JSON: a parse failure comes back as a void var, not as an exception.
juce::var parse (const char* json)
{
    return juce::JSON::parse (juce::String (json));
}

// Keys come out in insertion order, so the joined list pins the order as well as the set. A var
// that is no object gives an empty list.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

TEST (AutosaveSnapshot, AddsTheMissingKeysAsNullAfterTheExistingOnes)
{
    // Three keys survive in their source order and seven are appended behind them; sweep_params is
    // completed the same way, inside the nested object.
    const auto snapshot = Wizard::autosaveSnapshot (parse (R"({"system_info": {"os": "x"}, "mic_cal_0deg": null,
        "calibration_name": "Den", "sweep_params": {"multi_take": true}})"));
    EXPECT_EQ (keysOf (snapshot).joinIntoString (","),
               "mic_cal_0deg,calibration_name,sweep_params,mic_cal_0deg_name,mic_cal_90deg,mic_cal_90deg_name,"
               "mic_cal_remove_slots,mic_cal_0deg_parsed,mic_cal_90deg_parsed,left_right_pin")
        << "system_info goes; a null value stays where it was";
    // A missing key would read as void too, so this check means something only together with the
    // key list above.
    EXPECT_TRUE (snapshot["mic_cal_0deg"].isVoid());
    EXPECT_EQ (snapshot["calibration_name"].toString(), "Den");
    EXPECT_EQ (keysOf (snapshot["sweep_params"]).joinIntoString (","), "multi_take,clock_drift_ref");
    EXPECT_TRUE ((bool) snapshot["sweep_params"]["multi_take"]);
    EXPECT_FALSE (snapshot.hasProperty ("device_info")) << "only present objects are completed";
}

TEST (AutosaveSnapshot, CompletesTheDeviceInfoAndItsTwoInnerRecords)
{
    const auto snapshot = Wizard::autosaveSnapshot (parse (R"({"device_info": {"mic_name": "M1",
        "os_input_level": {"v": 2}, "timing_reference": {"mode": "loopback"}}})"));
    const auto& info = snapshot["device_info"];
    EXPECT_EQ (keysOf (info).joinIntoString (","),
               "mic_name,os_input_level,timing_reference,interface,input_device,output_device,same_hardware,interface_uid,"
               "input_device_uid,output_device_uid,mic_gain_db");
    // One key was given and sixteen are expected, so fifteen are added beside "v", whose value
    // must survive. In timing_reference fourteen join "mode", and index 14 is the last of the
    // fifteen.
    EXPECT_EQ (keysOf (info["os_input_level"]).size(), 16);
    EXPECT_EQ ((int) info["os_input_level"]["v"], 2);
    EXPECT_EQ (keysOf (info["timing_reference"]).size(), 15);
    EXPECT_EQ (keysOf (info["timing_reference"])[14], "cross_session_offset");
    EXPECT_EQ (info["timing_reference"]["mode"].toString(), "loopback");
}

TEST (AutosaveSnapshot, LeavesValuesThatAreNoObjectAndTheCallersTreeAlone)
{
    EXPECT_TRUE (Wizard::autosaveSnapshot (juce::var()).isVoid());
    EXPECT_EQ (Wizard::autosaveSnapshot (juce::var ("text")).toString(), "text");

    const auto original = parse (R"({"system_info": 1})");
    // Copies of a juce::var share one reference-counted object, so an edit in place would show up
    // in original even though the result is dropped here.
    Wizard::autosaveSnapshot (original);
    EXPECT_TRUE (original.hasProperty ("system_info"));
    EXPECT_FALSE (original.hasProperty ("left_right_pin"));
}

TEST (DiagRecordLabel, StartMillisecondsAndSequenceWithNegativesAsZero)
{
    struct Case
    {
        juce::int64 startMs;
        int sequence;
        const char* label;
    };
    // Each part is raised to zero on its own: sequence -3 gives "_0" behind an intact time, and
    // start -5 gives "0" before an intact sequence.
    const Case cases[] = { { 1767000000123, 7, "1767000000123_7" }, { 1767000000123, -3, "1767000000123_0" }, { -5, 2, "0_2" } };
    for (const auto& k : cases)
    {
        Wizard::DiagRecord record;
        record.startMs = k.startMs;
        record.sequence = k.sequence;
        EXPECT_EQ (Probe::diagRecordBaseName (record), k.label);
    }
}
} // namespace
} // namespace RezovErizo::Testing
