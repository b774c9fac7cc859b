#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** What classifyPath makes of a stored path text. Only a local absolute path is
    taken as a file path when a saved session names a calibration; every other
    non-empty kind marks the path as foreign. */
namespace PathKind
{
    constexpr int empty = 0;
    constexpr int localAbsolute = 1;
    /** Two leading separators: a network share (\\server\share). */
    constexpr int network = 2;
    /** Two separators, '?' or '.', a separator: a device or long-path prefix (\\?\C:\). */
    constexpr int devicePrefix = 3;
    /** Relative, drive-letter or otherwise unusable here; also any text with control characters. */
    constexpr int unusable = 4;
    /** Has a component made only of dots (and spaces), such as "..". */
    constexpr int dotSegment = 5;
} // namespace PathKind

/** The shared per-user folder ("~/Library/Application Support/RezovErizo" on macOS;
    its Linux place comes from the platform folders). Not created here. */
juce::File getAppSupportFolder();

/** The 8 hexadecimal digits after "calibration_" in a calibration file name, in
    lower case; empty when the name carries none. */
juce::String calibrationIdFromFileName (const juce::String& fileName);

/** One of the PathKind values. */
int classifyPath (const juce::String& path);

/** The names of the path kinds, as messages and refusal reasons say them. */
namespace PathForm
{
    constexpr const char* empty = "empty";
    constexpr const char* localAbsolute = "local-absolute";
    constexpr const char* unc = "unc";
    constexpr const char* device = "device";
    constexpr const char* notAbsolute = "not-absolute";
    constexpr const char* dotSegment = "dot-segment";
} // namespace PathForm

/** The PathForm name of classifyPath's kind for the path. */
juce::String classifyPathForm (const juce::String& path);

/** The key that calibration file names carry, as the calibration library matches
    files to server calibrations by it: calibrationIdFromFileName under the name
    those callers use. */
inline juce::String calibrationKeyFromFileName (const juce::String& fileName)
{
    return calibrationIdFromFileName (fileName);
}

/** True when some component of the path (slashes and backslashes both separate)
    contains a full stop and consists only of full stops and spaces. */
bool hasDotSegment (const juce::String& path);
} // namespace RezovErizo
