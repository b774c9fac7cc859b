#pragma once

#include "plugin/calibration/downloaded_calibration_check.h"

#include <juce_core/juce_core.h>

#include <cstddef>

namespace RezovErizo
{
/** The downloaded calibrations in the default calibrations folder: their names
    ("calibration_" + file-name key + "_v" + format version + "_" + local time
    "%Y%m%d_%H%M%S" + ".tessaly-recipe"), the look-up of a calibration id's newest copy
    and the format version of a file or of downloaded bytes.

    Plain functions of their arguments and the file system; any thread but the audio
    thread (they read files). */
namespace LocalCalibrationFiles
{
    constexpr const char* namePrefix = "calibration_";
    constexpr const char* extension = ".tessaly-recipe";
    constexpr const char* wildcard = "*.tessaly-recipe";
    constexpr int keyStart = 12;
    constexpr int keyLength = 8;
    /** The prefix, the key and "_v": a shorter name carries no key. */
    constexpr int minNameLength = 21;
    /** The first format version every local copy is expected to have. */
    constexpr int currentFormatVersion = 2;
} // namespace LocalCalibrationFiles

/** The first eight characters of the id, lower-cased, less the characters a file name
    cannot hold. Shorter than eight for an id that is shorter or loses characters. */
juce::String calibrationFileKey (const juce::String& calibrationId);

/** The key is eight characters long: only such an id's files are ever found again, so
    no other id is downloaded. */
bool isDownloadableCalibrationId (const juce::String& calibrationId);

/** The name a download of the calibration in that format version gets at that time. */
juce::String downloadedCalibrationFileName (const juce::String& calibrationId, int formatVersion, juce::Time localTime);

/** Characters 12 to 19 of the name, lower-cased, when it begins "calibration_" and has
    at least 21 characters; otherwise empty. Unlike calibrationIdFromFileName, any eight
    characters count (a key need not be hexadecimal). */
juce::String fileNameKey (const juce::String& fileName);

/** The newest copy of the calibration in the default calibrations folder that is not a
    redirect record, by modification time (the first met wins a tie); empty for none. */
juce::File findNewestLocalCalibration (const juce::String& calibrationId);

/** The newest copy, refused (empty) when it is a folder, or when requireCurrentFormat is
    set and its format version is below 2. */
juce::File findUsableLocalCalibration (const juce::String& calibrationId, bool requireCurrentFormat);

/** The format version in the file's name ("_v" + digits at character 20), else the one
    its archive gives (at least 1; 2 for a file that needs a newer program; 0 when it
    cannot be read); 0 for a missing file or a folder. */
int calibrationFileVersion (const juce::File& file);

/** The format version of downloaded calibration bytes: the archive's, at least 1; 2
    when they need a newer program; 1 when they cannot be read. */
int formatVersionOfBytes (const void* data, std::size_t size);

} // namespace RezovErizo
