#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** Saving a copy of a calibration file: which files the wizard agrees to copy (the file it
    last delivered, or a ".tessaly-recipe" file lying directly in the calibrations folder),
    the name the copy gets, and the copy itself. The save dialog and the page's answer are
    the controller's; these are plain functions, safe from any thread. */

inline constexpr const char* recipeExtension = ".tessaly-recipe";

/** The form of a path text; see pathFormLabel for the label a refusal shows. */
enum class PathForm
{
    empty,
    notAbsolute,
    unc,
    device,
    dotSegment,
    local,
};

PathForm classifyPathForm (const juce::String& path);
juce::String pathFormLabel (PathForm form);

/** True when a segment (backslashes read as slashes) holds a '.' and only '.' and ' '. */
bool hasDotSegment (const juce::String& path);

/** Backslashes become slashes; trailing slashes go while two or more characters remain. */
juce::String normaliseSeparators (const juce::String& path);

/** Whether a path may be copied: accepted, or the reason of the refusal for the log. */
struct RecipeCopyCheck
{
    bool accepted = false;
    juce::String reason;
};

/** The location rules, against the last delivered calibration's path (may be empty) and
    the calibrations folder. Folders are compared by their canonical paths, links
    resolved, so a look-alike folder that resolves elsewhere is refused. */
RecipeCopyCheck checkRecipeCopySource (const juce::String& path, const juce::String& lastDeliveredPath,
                                       const juce::File& calibrationsRoot);

/** The file the copy is written to: the chosen one, its extension replaced by (or, without
    one, given) ".tessaly-recipe". */
juce::File recipeCopyTarget (const juce::File& chosen);

/** Copies source to target: through a temporary file beside the target that is renamed over
    it, so a failed copy leaves an existing target as it was. The same path counts as done;
    a missing source fails. */
bool copyRecipe (const juce::File& source, const juce::File& target);

namespace RecipeCopyTexts
{
inline constexpr const char* gone = "That calibration file is no longer where the wizard left it.";
inline constexpr const char* notSaved = "The calibration could not be saved there. Check there is space and try another folder.";
inline constexpr const char* chooserTitle = "Save a copy of the calibration";
inline constexpr const char* refusedLogPrefix = "WebWizard: save-a-copy refused -- not the wizard's own calibration (";
} // namespace RecipeCopyTexts
} // namespace RezovErizo::Wizard
