// Which calibration files may be copied, the name a copy gets, and the copy itself.

#include "support/temp_home.h"
#include "wizard/bundles/recipe_copy.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace RezovErizo::Wizard;

// Table tests for the three string helpers behind the source check; they work on text alone and
// need no files.
TEST (RecipeCopy, PathFormsDotSegmentsAndSeparators)
{
    // The order of the checks shows in the overlaps: a device path containing a lone dot is still
    // a device, while a rooted path with two dots is a dot-segment before it is local. Control
    // characters such as tab and 127 make a path count as not-absolute.
    const std::pair<juce::String, const char*> forms[] {
        { "", "empty" },
        { "/home/a/b.tessaly-recipe", "unknown" },        // local
        { "//server/share/b.tessaly-recipe", "unknown" }, // unc
        { "\\\\server\\share", "unknown" },
        { "//?/c/b.tessaly-recipe", "device" },
        { "\\\\.\\pipe", "device" },
        { "//?", "unknown" }, // too short for the device form
        { "/a/../b", "dot-segment" },
        { "b.tessaly-recipe", "not-absolute" },
        { "/a\tb", "not-absolute" },
        { juce::String ("/a") + juce::String::charToString (127), "not-absolute" },
    };
    for (const auto& [path, label] : forms)
        EXPECT_EQ (pathFormLabel (classifyPathForm (path)), label) << path;
    // Local and unc paths share the label "unknown", so only the enum values tell them apart.
    EXPECT_EQ (classifyPathForm ("//server/x"), PathForm::unc);
    EXPECT_EQ (classifyPathForm ("/x"), PathForm::local);

    // A segment counts when it holds nothing but dots and spaces and at least one dot, so ". ."
    // and "..." match, while a segment of spaces or a name ending in a dot does not. Backslashes
    // separate segments as well.
    const std::pair<juce::String, bool> dots[] {
        { "/a/./b", true },
        { "/a/../b", true },
        { "/a/. ./b", true },
        { "a\\..\\b", true },
        { "/a/ .. /b", true },
        { "/a/a.b/c", false },
        { "/a/   /b", false },
        { "/a/b.", false },
        { "...", true },
    };
    for (const auto& [path, has] : dots)
        EXPECT_EQ (hasDotSegment (path), has) << path;

    // Backslashes become slashes and trailing separators go, but a path made only of separators
    // keeps one, so the file system root does not turn into an empty string.
    const std::pair<juce::String, juce::String> separators[] {
        { "a\\b\\", "a/b" },
        { "/a///", "/a" },
        { "/", "/" },
        { "//", "/" },
        { "", "" },
    };
    for (const auto& [path, normalised] : separators)
        EXPECT_EQ (normaliseSeparators (path), normalised) << path;
}

namespace
{
// A calibrations root inside a temporary home. The member order matters: root is initialised from
// home, so home has to be declared first.
struct CalibrationsFolder
{
    // Creates the missing parent folders too, so Documents need not exist beforehand.
    CalibrationsFolder() { root.createDirectory(); }
    // Writes a real file directly in the root and returns its full path.
    juce::String inRoot (const juce::String& name) const
    {
        auto file = root.getChildFile (name);
        file.replaceWithText ("recipe");
        return file.getFullPathName();
    }

    RezovErizo::Testing::TempHome home;
    juce::File root = home.home().getChildFile ("Documents/RezovErizo/Calibrations");
};
} // namespace

// Checks the accept or refuse decision together with its exact reason, using real folders and
// links because the check resolves the parent directory.
TEST (RecipeCopy, OnlyTheLastDeliveredFileOrOneDirectlyInTheRootIsCopied)
{
    CalibrationsFolder calibrations;
    const auto elsewhere = calibrations.home.home().getChildFile ("Downloads");
    elsewhere.createDirectory();
    // This file is never created and has neither the recipe extension nor a place in the root, so
    // accepting it rests on the path match alone.
    const auto delivered = elsewhere.getChildFile ("job-7.json").getFullPathName();

    const auto lookAlikeParent = calibrations.home.home().getChildFile ("Other");
    lookAlikeParent.createDirectory();
    // Has the root's own name but links to Downloads, so comparing folder names instead of
    // resolved paths would let it through.
    const auto lookAlike = lookAlikeParent.getChildFile ("Calibrations");
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), lookAlike.getFullPathName().toRawUTF8()), 0);
    const auto linkToRoot = calibrations.home.home().getChildFile ("RootLink");
    ASSERT_EQ (::symlink (calibrations.root.getFullPathName().toRawUTF8(), linkToRoot.getFullPathName().toRawUTF8()), 0);
    calibrations.root.getChildFile ("sub").createDirectory();

    struct Case
    {
        const char* name;
        juce::String path;
        bool accepted;
        juce::String reason;
    };
    // The dot segment path is joined as text because getChildFile would resolve the two dots
    // itself. The empty path is refused for its extension, which shows that this check runs before
    // the path form is looked at.
    const Case cases[] {
        { "the last delivered file, wherever it lies", delivered, true, {} },
        { "in the root", calibrations.inRoot ("a.tessaly-recipe"), true, {} },
        { "in the root, capital extension", calibrations.inRoot ("B.TESSALY-RECIPE"), true, {} },
        { "through a link that resolves to the root", linkToRoot.getChildFile ("a.tessaly-recipe").getFullPathName(), true, {} },
        { "another extension", calibrations.inRoot ("a.txt"), false, "not a recipe file" },
        { "a dot segment", calibrations.root.getFullPathName() + "/sub/../a.tessaly-recipe", false, "dot segment" },
        { "in a subfolder", calibrations.root.getChildFile ("sub/a.tessaly-recipe").getFullPathName(), false, "not directly inside the root" },
        { "a look-alike root resolving elsewhere", lookAlike.getChildFile ("a.tessaly-recipe").getFullPathName(), false, "not directly inside the root" },
        { "a folder that does not exist", calibrations.root.getChildFile ("gone/a.tessaly-recipe").getFullPathName(), false, "directory does not resolve" },
        { "a bare file name", "a.tessaly-recipe", false, "path form not-absolute" },
        { "a unc path", "//server/share/a.tessaly-recipe", false, "unc path with a local root" },
        { "a device path", "//?/c/a.tessaly-recipe", false, "path form device" },
        { "empty", "", false, "not a recipe file" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto check = checkRecipeCopySource (c.path, delivered, calibrations.root);
        EXPECT_EQ (check.accepted, c.accepted);
        EXPECT_EQ (check.reason, c.reason);
    }

    // Without the root, only the last delivered file passes.
    const auto inRoot = calibrations.inRoot ("a.tessaly-recipe");
    // With the root gone the parent of the formerly accepted file no longer resolves, so the same
    // path is now refused.
    calibrations.root.deleteRecursively();
    EXPECT_EQ (checkRecipeCopySource (inRoot, delivered, calibrations.root).reason, "directory does not resolve");
    EXPECT_TRUE (checkRecipeCopySource (delivered, delivered, calibrations.root).accepted);
    // Both paths are empty and therefore equal, yet with nothing delivered this must not count as
    // the delivered file.
    EXPECT_FALSE (checkRecipeCopySource ("", "", calibrations.root).accepted);
}

// Covers the name given to the chosen target and then the copy with its failure cases.
TEST (RecipeCopy, TheCopysNameAndTheCopy)
{
    const RezovErizo::Testing::TempHome home;
    const auto folder = home.home();
    // Only the last extension is replaced, so a.b.c keeps a.b. An extension that already matches,
    // whatever its case, leaves the name alone, and a name such as .hidden is all extension and
    // gets replaced whole.
    const std::pair<const char*, const char*> names[] {
        { "a.txt", "a.tessaly-recipe" },
        { "a", "a.tessaly-recipe" },
        { "A.TESSALY-RECIPE", "A.TESSALY-RECIPE" },
        { "a.b.c", "a.b.tessaly-recipe" },
        { ".hidden", ".tessaly-recipe" },
    };
    for (const auto& [chosen, written] : names)
        EXPECT_EQ (recipeCopyTarget (folder.getChildFile (chosen)), folder.getChildFile (written)) << chosen;

    const auto source = folder.getChildFile ("source.tessaly-recipe");
    source.replaceWithText ("the recipe");
    const auto target = folder.getChildFile ("copy.tessaly-recipe");
    target.replaceWithText ("an older copy, replaced");
    EXPECT_TRUE (copyRecipe (source, target));
    EXPECT_EQ (target.loadFileAsString(), "the recipe");
    EXPECT_TRUE (copyRecipe (source, source)); // the same path counts as done
    // Replacing a file by itself could empty it, so the content is checked as well as the result.
    EXPECT_EQ (source.loadFileAsString(), "the recipe");

    EXPECT_FALSE (copyRecipe (folder.getChildFile ("missing.tessaly-recipe"), target));
    // A missing source must fail before the target is touched, so the earlier copy survives.
    EXPECT_EQ (target.loadFileAsString(), "the recipe");

    // A target that cannot be replaced (a folder) fails and leaves no temporary file.
    const auto blocked = folder.getChildFile ("blocked.tessaly-recipe");
    // Creating the inner folder also creates the blocked one, which gives a non-empty directory
    // where the target file should go.
    blocked.getChildFile ("inside").createDirectory();
    EXPECT_FALSE (copyRecipe (source, blocked));
    EXPECT_TRUE (blocked.getChildFile ("inside").isDirectory());
    EXPECT_TRUE (folder.findChildFiles (juce::File::findFiles, false, "*.tmp").isEmpty());
}
