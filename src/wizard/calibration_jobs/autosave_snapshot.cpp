/*
 * Shapes measurement metadata into the record the autosave sends, working on a deep copy. The top
 * level is filled first, then the nested objects that really exist; a missing nested object
 * becomes null and is not built up.
 */
#include "wizard/calibration_jobs/autosave_snapshot.h"

#include <initializer_list>

namespace RezovErizo::Wizard
{
namespace
{
// New keys are appended in list order, so the order of each list below decides the order in the
// record.
void addMissingAsNull (juce::DynamicObject& object, std::initializer_list<const char*> keys)
{
    for (const char* key : keys)
        if (! object.hasProperty (key) || object.getProperty (key).isMethod())
            object.setProperty (key, juce::var());
}
} // namespace

juce::var autosaveSnapshot (juce::var metadata)
{
    if (metadata.getDynamicObject() == nullptr)
        return metadata;
    // Passing a var by value still shares the same DynamicObject, so without the clone the edits
    // would reach the caller. The pointer below must be taken after it.
    metadata = metadata.clone(); // the caller's tree is left as it was
    auto* top = metadata.getDynamicObject();

    top->removeProperty ("system_info");
    addMissingAsNull (*top, { "calibration_name", "mic_cal_0deg", "mic_cal_0deg_name", "mic_cal_90deg", "mic_cal_90deg_name",
                              "mic_cal_remove_slots", "mic_cal_0deg_parsed", "mic_cal_90deg_parsed", "left_right_pin" });

    if (auto* deviceInfo = top->getProperty ("device_info").getDynamicObject())
    {
        addMissingAsNull (*deviceInfo, { "interface", "input_device", "output_device", "same_hardware", "interface_uid",
                                         "input_device_uid", "output_device_uid", "mic_gain_db", "mic_name",
                                         "timing_reference", "os_input_level" });
        // A level that was absent is null by now and yields no object, so an empty "device_info"
        // ends with "os_input_level": null, not with an object full of nulls.
        if (auto* level = deviceInfo->getProperty ("os_input_level").getDynamicObject())
            addMissingAsNull (*level, { "v", "readable", "platform", "reason", "api", "control", "gain_stage", "hw_volume",
                                        "min_db", "max_db", "att_db_lo", "att_db_hi", "n", "n_unreadable", "any_muted",
                                        "changed" });
        if (auto* reference = deviceInfo->getProperty ("timing_reference").getDynamicObject())
            addMissingAsNull (*reference, { "mode", "output_channel", "input_channel", "level_dbfs", "loopback_latency",
                                            "loopback_latency_stddev", "positions", "left_channel", "fiducial",
                                            "fiducial_arrival", "fiducial_snr_db", "position_anchors", "original",
                                            "canonical", "cross_session_offset" });
    }
    // Looked up on its own, so it is filled even when "device_info" is absent.
    if (auto* sweep = top->getProperty ("sweep_params").getDynamicObject())
        addMissingAsNull (*sweep, { "multi_take", "clock_drift_ref" });
    return metadata;
}
} // namespace RezovErizo::Wizard
