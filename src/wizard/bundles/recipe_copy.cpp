/*
 * Decides whether a calibration file may be copied, names the copy and writes it.
 * checkRecipeCopySource sorts the path text with classifyPathForm, then compares the parent folder
 * with the calibrations folder: local paths through the file system, network paths as text alone.
 * The functions share no state, and copyRecipe does not repeat the check, so the caller has to
 * make it first.
 */
#include "wizard/bundles/recipe_copy.h"

#include "platform/crypto.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace RezovErizo::Wizard
{
namespace
{
bool isSlash (juce::juce_wchar c) { return c == '/' || c == '\\'; }

/** The canonical absolute path of an existing folder, links resolved; empty otherwise. */
juce::String canonicalFolder (const juce::File& folder)
{
    if (! folder.isDirectory())
        return {};
    // realpath needs room for PATH_MAX bytes; when it fails the result is empty, which the caller
    // turns into a refusal.
    char resolved[PATH_MAX] {};
    return ::realpath (folder.getFullPathName().toRawUTF8(), resolved) != nullptr ? juce::String::fromUTF8 (resolved)
                                                                                  : juce::String();
}
} // namespace

PathForm classifyPathForm (const juce::String& path)
{
    if (path.isEmpty())
        return PathForm::empty;
    // A control character outranks every later rule: "/a", a newline and "b" give notAbsolute
    // although the text starts with a slash.
    for (const auto c : path)
        if (c < 32 || c == 127)
            return PathForm::notAbsolute;
    const bool twoSlashes = path.length() > 1 && isSlash (path[0]) && isSlash (path[1]);
    // Tested before unc because a device path also starts with two slashes: "\\?\x" is device,
    // "\\nas\x" is unc.
    if (twoSlashes && path.length() > 3 && (path[2] == '?' || path[2] == '.') && isSlash (path[3]))
        return PathForm::device;
    if (twoSlashes)
        return PathForm::unc;
    if (hasDotSegment (path))
        return PathForm::dotSegment;
    if (path.startsWithChar ('/'))
        return PathForm::local;
    return PathForm::notAbsolute;
}

juce::String pathFormLabel (PathForm form)
{
    switch (form)
    {
        case PathForm::empty: return "empty";
        case PathForm::notAbsolute: return "not-absolute";
        case PathForm::device: return "device";
        case PathForm::dotSegment: return "dot-segment";
        // checkRecipeCopySource answers both of these forms itself before it asks for a label.
        case PathForm::unc:
        case PathForm::local: return "unknown";
    }
    return "unknown";
}

bool hasDotSegment (const juce::String& path)
{
    // The '.' test keeps out empty segments, such as the one before a leading slash. In "/a/.. /b"
    // the segment ".. " matches; in "/a/..b" nothing does.
    for (const auto& segment : juce::StringArray::fromTokens (path.replaceCharacter ('\\', '/'), "/", ""))
        if (segment.containsChar ('.') && segment.containsOnly (". "))
            return true;
    return false;
}

juce::String normaliseSeparators (const juce::String& path)
{
    auto text = path.replaceCharacter ('\\', '/');
    while (text.length() >= 2 && text.endsWithChar ('/'))
        text = text.dropLastCharacters (1);
    return text;
}

RecipeCopyCheck checkRecipeCopySource (const juce::String& path, const juce::String& lastDeliveredPath,
                                       const juce::File& calibrationsRoot)
{
    if (lastDeliveredPath.isNotEmpty() && path.isNotEmpty() && path == lastDeliveredPath)
        return { true, {} };
    if (! path.endsWithIgnoreCase (recipeExtension))
        return { false, "not a recipe file" };
    // Needed before classification, which returns unc for "//nas/cal/../x" without looking at its
    // segments.
    if (hasDotSegment (path))
        return { false, "dot segment" };

    const auto form = classifyPathForm (path);
    const auto rootText = calibrationsRoot.getFullPathName();
    const auto rootForm = classifyPathForm (rootText);
    if (form == PathForm::local)
    {
        if (rootForm != PathForm::local)
            return { false, "local path with a unc root" };
        const auto folder = canonicalFolder (juce::File (path).getParentDirectory());
        const auto root = canonicalFolder (calibrationsRoot);
        if (folder.isEmpty() || root.isEmpty())
            return { false, "directory does not resolve" };
        // Equality, not a prefix test: with the root "/c/cal", a file in "/c/cal/sub" is refused.
        if (normaliseSeparators (folder) != normaliseSeparators (root))
            return { false, "not directly inside the root" };
        return { true, {} };
    }
    if (form == PathForm::unc)
    {
        if (rootForm != PathForm::unc)
            return { false, "unc path with a local root" };
        const auto normalised = normaliseSeparators (path);
        // No disk access here: "\\nas\cal\a.tessaly-recipe" is cut to "//nas/cal" and must equal
        // the root's text, case included.
        if (normalised.upToLastOccurrenceOf ("/", false, false) != normaliseSeparators (rootText))
            return { false, "not directly inside the root" };
        return { true, {} };
    }
    return { false, "path form " + pathFormLabel (form) };
}

juce::File recipeCopyTarget (const juce::File& chosen)
{
    const auto name = chosen.getFileName();
    if (name.endsWithIgnoreCase (recipeExtension))
        return chosen;
    // Only the last extension goes: "room.v2.txt" becomes "room.v2.tessaly-recipe".
    const int dot = name.lastIndexOfChar ('.');
    return chosen.getSiblingFile ((dot >= 0 ? name.substring (0, dot) : name) + recipeExtension);
}

bool copyRecipe (const juce::File& source, const juce::File& target)
{
    if (source == target)
        return source.existsAsFile();
    if (! source.existsAsFile())
        return false;
    std::uint8_t random[8] {};
    if (! Platform::secureRandomBytes (random, sizeof (random)))
        return false;
    // A sibling stays on the target's file system, which rename needs; the 16 random hex digits
    // keep simultaneous copies apart.
    const auto temporary = target.getSiblingFile ("." + target.getFileName() + "."
                                                  + juce::String::toHexString (random, sizeof (random), 0) + ".tmp");
    if (! source.copyFileTo (temporary))
    {
        // A failed copy may have left a partial file behind.
        temporary.deleteFile();
        return false;
    }
    if (std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        temporary.deleteFile();
        return false;
    }
    return true;
}
} // namespace RezovErizo::Wizard
