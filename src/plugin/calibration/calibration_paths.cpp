/*
 * Reads calibration ids out of file names and sorts stored path texts into kinds. The path
 * functions look at the text alone and never at the disk, so a path from another system can be
 * judged too.
 */
#include "plugin/calibration/calibration_paths.h"

#include "platform/folders.h"

namespace RezovErizo
{
namespace
{
constexpr const char* calibrationIdPrefix = "calibration_";
constexpr int calibrationIdStart = 12;
constexpr int calibrationIdLength = 8;
/** The id must be followed by something: a bare prefix and id is no file name. */
constexpr int minNameLengthWithId = 21;

bool isSeparator (juce::juce_wchar c) noexcept
{
    return c == '/' || c == '\\';
}
} // namespace

juce::File getAppSupportFolder()
{
    return Platform::namedFolder (Platform::NamedFolder::ApplicationSupport);
}

juce::String calibrationIdFromFileName (const juce::String& fileName)
{
    if (! fileName.startsWith (calibrationIdPrefix) || fileName.length() < minNameLengthWithId)
        return {};

    // Characters 12 to 19: "calibration_1A2B3C4D_x" gives "1a2b3c4d". A dated name has hyphens
    // there and gives an empty id.
    const auto id = fileName.substring (calibrationIdStart, calibrationIdStart + calibrationIdLength).toLowerCase();
    return id.containsOnly ("0123456789abcdef") ? id : juce::String();
}

int classifyPath (const juce::String& path)
{
    if (path.isEmpty())
        return PathKind::empty;

    for (auto p = path.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 32 || *p == 127)
            return PathKind::unusable;

    // Tested before the dot segments, so a share path containing ".." is still network. "\\?\C:\x"
    // has a separator at index 3 and is a device prefix; "\\server\x" is network.
    if (path.length() >= 2 && isSeparator (path[0]) && isSeparator (path[1]))
    {
        if (path.length() <= 3 || (path[2] != '?' && path[2] != '.'))
            return PathKind::network;
        return isSeparator (path[3]) ? PathKind::devicePrefix : PathKind::network;
    }

    if (hasDotSegment (path))
        return PathKind::dotSegment;

    // A drive path such as "C:\x" ends here as unusable, since only a leading slash counts as
    // absolute.
    return path[0] == '/' ? PathKind::localAbsolute : PathKind::unusable;
}

juce::String classifyPathForm (const juce::String& path)
{
    switch (classifyPath (path))
    {
        case PathKind::empty: return PathForm::empty;
        case PathKind::localAbsolute: return PathForm::localAbsolute;
        case PathKind::network: return PathForm::unc;
        case PathKind::devicePrefix: return PathForm::device;
        case PathKind::dotSegment: return PathForm::dotSegment;
        default: return PathForm::notAbsolute;
    }
}

bool hasDotSegment (const juce::String& path)
{
    juce::StringArray components;
    components.addTokens (path.replaceCharacter ('\\', '/'), "/", {});

    // ".." and ". ." count, while ".hidden" and a component of spaces alone do not.
    for (const auto& component : components)
        if (component.containsChar ('.') && component.containsOnly (". "))
            return true;

    return false;
}
} // namespace RezovErizo
