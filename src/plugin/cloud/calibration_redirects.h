#pragma once

#include "plugin/calibration/configuration_manager.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** Redirect records in the default calibrations folder: a superseded calibration file
    is replaced in place (keeping its name, folder and modification time) by a small
    record naming its replacement, so that snapshot slots and linked states that name
    the old file are led to the new one. After a download the older copies of the id
    become records; a sweep shortens chains of records, re-points records whose target
    vanished by the target's uuid, and deletes records that lead nowhere unless a
    snapshot slot names them. Nothing but records is ever deleted.

    Plain functions over the file system; any thread but the audio thread. Two sweeps
    may run at once: every write replaces its file whole. */
namespace CalibrationRedirects
{
    /** The JSON of a record must be shorter than this. */
    constexpr int maxJsonBytes = 1019;

    /** Replaces superseded by a record pointing at replacement. Refused (false, nothing
        changed) unless both exist as files, differ, lie in the same folder, the
        replacement is a ".tessaly-recipe" file and the JSON is short enough. */
    bool writeRedirectRecord (const juce::File& superseded, const juce::File& replacement, const juce::String& fromUuid,
                              const juce::String& toUuid, const juce::String& calibrationKey);

    /** Turns every older copy of the id (same key, not newer than keepVersion, or a
        record) into a record pointing at keep. */
    void supersedeOlderLocalCopies (const juce::String& calibrationId, const juce::File& keep, int keepVersion);

    /** Follows the record's chain; true when it ends at a calibration file. A chain of
        two or more records is rewritten to point at its end at once. */
    bool compressRedirectChain (const juce::File& stub, const ConfigurationManager::RedirectRecord& record);

    /** The sweep of the default calibrations folder; protectedPaths are the files the
        snapshot slots name (entries that begin with "~" or "/"). */
    void sweepCalibrationRedirects (const juce::StringArray& protectedPaths);
} // namespace CalibrationRedirects
} // namespace RezovErizo
