#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The checks that keep deletes and loads of calibration files named by the page inside
    the calibrations folder. Paths are the page's texts: they are classified first
    (classifyPathForm), and only local absolute ones are ever resolved on this computer.
    There are no network paths here, so every "unc" or "device" path is refused, and a
    backslash is a character of a file name, never a separator (only the dot-segment
    test reads it as one, refusing more, never less).

    Plain functions; any thread. */

/** True when the file the path names lies directly inside root: the real paths of the
    folder before the path's last "/" and of root (symbolic links resolved) are equal. On false, reason says
    why: "dot segment", "path form " + the form, "local path with a unc root",
    "directory does not resolve" or "not directly inside the root". */
bool checkPathDirectlyInsideRoot (const juce::String& path, const juce::File& root, juce::String& reason);

/** Deletes the recipe file the path names when it ends with ".tessaly-recipe" (any
    letter case), lies directly inside root and is an existing file (a symbolic link
    is removed, never its target). On false, reason says why: "not a recipe file",
    one of checkPathDirectlyInsideRoot's reasons, "no such file" or "delete failed". */
bool deleteLocalRecipeFile (const juce::String& path, const juce::File& root, juce::String& reason);
} // namespace RezovErizo
