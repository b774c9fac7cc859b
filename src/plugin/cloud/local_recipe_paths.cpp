#include "plugin/cloud/local_recipe_paths.h"

#include "plugin/calibration/calibration_paths.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace RezovErizo
{
namespace
{
constexpr const char* recipeExtension = ".tessaly-recipe";

/** The real path of a folder text, or empty when it does not name an existing folder. */
juce::String resolvedFolder (const juce::String& folder)
{
    const std::unique_ptr<char, decltype (&std::free)> resolved (::realpath (folder.toRawUTF8(), nullptr), &std::free);
    if (resolved == nullptr)
        return {};
    const auto text = juce::String::fromUTF8 (resolved.get());
    return juce::File (text).isDirectory() ? text : juce::String();
}

/** The folder part of a local absolute path: everything before its last "/". */
juce::String folderOf (const juce::String& path)
{
    const auto slash = path.lastIndexOfChar ('/');
    return slash <= 0 ? juce::String ("/") : path.substring (0, slash);
}
} // namespace

bool checkPathDirectlyInsideRoot (const juce::String& path, const juce::File& root, juce::String& reason)
{
    if (hasDotSegment (path))
    {
        reason = "dot segment";
        return false;
    }

    const auto form = classifyPathForm (path);
    if (form != PathForm::localAbsolute)
    {
        reason = "path form " + form;
        return false;
    }

    const auto rootText = root.getFullPathName();
    if (classifyPathForm (rootText) != PathForm::localAbsolute)
    {
        reason = "local path with a unc root";
        return false;
    }

    const auto parent = resolvedFolder (folderOf (path));
    const auto resolvedRoot = resolvedFolder (rootText);
    if (parent.isEmpty() || resolvedRoot.isEmpty())
    {
        reason = "directory does not resolve";
        return false;
    }

    if (parent != resolvedRoot)
    {
        reason = "not directly inside the root";
        return false;
    }
    return true;
}

bool deleteLocalRecipeFile (const juce::String& path, const juce::File& root, juce::String& reason)
{
    if (! path.endsWithIgnoreCase (recipeExtension))
    {
        reason = "not a recipe file";
        return false;
    }
    if (! checkPathDirectlyInsideRoot (path, root, reason))
        return false;

    const juce::File file (path);
    if (! file.existsAsFile())
    {
        reason = "no such file";
        return false;
    }
    if (! file.deleteFile())
    {
        reason = "delete failed";
        return false;
    }
    return true;
}
} // namespace RezovErizo
