#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** Gives a version-1 recipe file in the calibrations folder a stable identity: rewrites
    it as version 2, whose header block holds {"uuid": <the file's fingerprint>}, so
    that the file is exactly 4096 bytes longer and its payload unchanged. Only a file
    directly inside calibrationsFolder is rewritten (a file the user imported from
    elsewhere is never touched), and only one whose first five bytes are "TSLY" and the
    version 1. The file is replaced whole (a reader sees the old or the new bytes);
    any failure leaves it as it was.

    Returns whether the file was rewritten. Any thread but the message thread: it
    reads and writes the whole file. */
bool upgradeLocalRecipeToV2 (const juce::File& file, const juce::File& calibrationsFolder);
} // namespace RezovErizo
