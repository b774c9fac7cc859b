#pragma once

#include "wizard/audio/devices/device_properties.h"
#include "wizard/resume/os_input_level_record.h"

namespace RezovErizo::Wizard
{
/** The session's tally of OS input-level readings is the wizard state's OsInputLevelRecord
    (also known as OsInputLevelTally); one reading is the device layer's OsInputLevel (also
    known as OsInputLevelReading). */
using OsInputLevelTally = OsInputLevelRecord;
using OsInputLevelReading = OsInputLevel;

/** The reading a session that does not read the OS level records: unreadable, "not_read". */
OsInputLevelReading notReadOsInputLevel();

/** x rounded to 0.01 dB (halves away from zero, no negative zero); non-finite stays. */
double roundToCentiDb (double x);

/** Folds one reading into the tally. deviceName and deviceId name the input device it was
    read from; sameDevice tells whether that is the tally's device (ignored until the tally
    has one). Message thread, like the wizard state. */
void foldOsInputLevel (OsInputLevelTally& tally, OsInputLevelReading reading, const juce::String& deviceName,
                       const juce::String& deviceId, bool sameDevice);
} // namespace RezovErizo::Wizard
