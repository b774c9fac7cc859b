#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <limits>

namespace RezovErizo::Wizard
{
/** What the operating system reported about the microphone input's level controls while a
    measurement's positions were captured: read by the session's captures, written into the
    measurement's metadata, and parsed back from a stored measurement so that a resumed one
    carries it forward. A plain value record of the wizard state (message thread). */
struct OsInputLevelRecord
{
    std::int32_t readCount = 0;                                          // "n"
    std::int32_t unreadableCount = 0;                                    // "n_unreadable"
    double attenuationLowDb = std::numeric_limits<double>::quiet_NaN();  // "att_db_lo"
    double attenuationHighDb = std::numeric_limits<double>::quiet_NaN(); // "att_db_hi"
    bool anyMuted = false;
    bool changed = false; // the input device was not the same throughout
    juce::String reason;  // why reading failed; "legacy": nothing usable stored
    bool readable = false;
    juce::String api;
    juce::String control;
    juce::String gainStage;           // "device" or "none"
    std::int32_t hardwareVolume = -1; // -1 not stored, 0 false, 1 true
    double minDb = std::numeric_limits<double>::quiet_NaN();
    double maxDb = std::numeric_limits<double>::quiet_NaN();
    juce::String deviceName; // the input device the record belongs to
    juce::String deviceUid;
    bool restoredFromMeta = false;    // the stored metadata held an "os_input_level" value
    bool capturedThisSession = false; // a capture of this session read the level
};

/** The record of a stored "device_info" object: its "os_input_level" when it is complete and
    consistent, else the legacy record (counts 1 and 1, reason "legacy"). Never fails. */
OsInputLevelRecord parseOsInputLevelRecord (const juce::var& deviceInfo);

/** Every field back to its default. */
void resetOsInputLevelRecord (OsInputLevelRecord& record);
} // namespace RezovErizo::Wizard
