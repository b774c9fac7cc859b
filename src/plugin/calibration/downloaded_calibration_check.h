#pragma once

#include "plugin/calibration/calibration_archive_parser.h"

#include <juce_core/juce_core.h>

#include <cstddef>

namespace RezovErizo
{
/** The format version a parse of calibration bytes gives: the archive's, at least 1,
    when the reader accepted them; 2 when it refused them only as needing a newer
    program; `unreadable` otherwise. */
int formatVersionOfParse (bool accepted, const NPZConfigLoader& config, int unreadable);

/** What a downloaded body is, judged before it is kept under a calibration's name: the
    one check of the plug-in's downloads and the wizard's. */
struct DownloadedCalibrationCheck
{
    enum class Verdict
    {
        calibration,      // the asked calibration: keep it
        notACalibration,  // the calibration reader refuses it (an error page, a cut archive, ...), or
                          // bytes follow its archive's end
        noIdentity,       // a calibration whose recipe header names no uuid: nothing ties it to the id
        otherCalibration, // its recipe header names another calibration
    };

    Verdict verdict = Verdict::notACalibration;
    int formatVersion = 0; // of a calibration: as formatVersionOfParse gives it (unreadable 1)
    juce::String detail;   // the reader's message, or the uuid the bytes name

    bool keep() const noexcept { return verdict == Verdict::calibration; }
};

/** Parses the bytes with the calibration reader, checks that nothing follows the end
    of their archive, and compares the uuid of their recipe
    header (trimmed, lower case) with the calibration id (trimmed, lower case). Bytes
    the reader refuses only because they need a newer program still count as a
    calibration when their header names the id (they are kept, and refused when loaded).
    Any thread but the audio thread. Throws std::bad_alloc when memory runs out. */
DownloadedCalibrationCheck checkDownloadedCalibration (const void* data, std::size_t size, const juce::String& calibrationId);
} // namespace RezovErizo
