#pragma once

// The local calibration library's NumPy- and Python-written files (tests/support/
// make_calibration_fixtures.py): byte strings with their fingerprints, and recipes
// around the processor's gain_delay archive.

#include <juce_core/juce_core.h>

namespace RezovErizo::Testing
{
inline juce::File cloudFixture (const char* name)
{
    return juce::File (REZOVERIZO_CALIBRATION_FIXTURE_DIR).getChildFile ("cloud").getChildFile (name);
}
/** A version-1 recipe (no header metadata) that the plug-in loads. */
inline juce::File versionOneRecipe() { return cloudFixture ("room_v1.tessaly-recipe"); }
/** The same archive as a version-2 recipe whose uuid is "ab/c". */
inline juce::File shortUuidRecipe() { return cloudFixture ("room_v2_short_uuid.tessaly-recipe"); }

inline juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes;
}
} // namespace RezovErizo::Testing
