#pragma once

#include "wizard/calibration_jobs/metadata_sources.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the microphone calibration files (MicCalibrationFiles) reach of the rest of the wizard: the
    log, the upload metadata's calibration slots and the resumed submit that waits for the page's
    parse. The page controller implements it (microphone_input_hooks.cpp). Message thread only. */
class MicCalibrationFilesHost
{
public:
    virtual ~MicCalibrationFilesHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    /** The upload metadata's slot: 0 for the 0-degree file, 1 for the 90-degree one. */
    virtual MetadataSources::MicCalSlot& micCalSlot (int index) = 0;
    /** The resumed submit goes out now, with the parsed calibrations in its metadata. */
    virtual void submitResumedUploadNow() = 0;
};
} // namespace RezovErizo::Wizard
