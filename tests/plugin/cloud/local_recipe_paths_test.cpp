// The folder checks that keep deletes and upgrades of files named by the page inside the
// calibrations folder: real folders, a symbolic link to the root and one out of it.

#include "plugin/cloud/local_recipe_paths.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;

class LocalRecipePaths : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = home.home().getChildFile ("Calibrations");
        ASSERT_TRUE (root.getChildFile ("sub").createDirectory());
        ASSERT_TRUE (outside.createDirectory());
        ASSERT_TRUE (linkToRoot.getParentDirectory().createDirectory());
        ASSERT_TRUE (root.createSymbolicLink (linkToRoot, true));
    }

    juce::String inRoot (const char* name) const { return root.getChildFile (name).getFullPathName(); }
    static juce::File makeFile (const juce::File& file)
    {
        EXPECT_TRUE (file.replaceWithText ("recipe bytes"));
        return file;
    }

    Testing::TempHome home;
    juce::File root;
    juce::File outside = home.home().getChildFile ("Elsewhere");
    juce::File linkToRoot = home.home().getChildFile ("links").getChildFile ("calibrations-link");
};

TEST_F (LocalRecipePaths, OnlyAPathWhoseFolderResolvesToTheRootIsDirectlyInside)
{
    struct Case
    {
        juce::String path;
        bool inside;
        const char* reason;
    };
    const Case cases[] = {
        { inRoot ("a.tessaly-recipe"), true, "" },
        { inRoot ("missing-file-is-fine.tessaly-recipe"), true, "" },
        { linkToRoot.getChildFile ("a.tessaly-recipe").getFullPathName(), true, "" },
        { inRoot ("sub/a.tessaly-recipe"), false, "not directly inside the root" },
        { outside.getChildFile ("a.tessaly-recipe").getFullPathName(), false, "not directly inside the root" },
        // On this system a backslash belongs to the file's name: this file lies beside the root.
        { root.getFullPathName() + "\\a.tessaly-recipe", false, "not directly inside the root" },
        { inRoot ("nowhere/a.tessaly-recipe"), false, "directory does not resolve" },
        { inRoot ("sub") + "/../a.tessaly-recipe", false, "dot segment" },
        { inRoot ("sub") + "\\..\\a.tessaly-recipe", false, "dot segment" },
        { "", false, "path form empty" },
        { "a.tessaly-recipe", false, "path form not-absolute" },
        { "//host/share/a.tessaly-recipe", false, "path form unc" },
        { "//?/C:/a.tessaly-recipe", false, "path form device" },
    };
    for (const auto& c : cases)
    {
        juce::String reason;
        EXPECT_EQ (checkPathDirectlyInsideRoot (c.path, root, reason), c.inside) << c.path;
        EXPECT_EQ (reason, juce::String (c.reason)) << c.path;
    }
}

TEST_F (LocalRecipePaths, ARootThatIsMissingOrNoLocalPathRefusesEveryPath)
{
    juce::String reason;
    EXPECT_FALSE (checkPathDirectlyInsideRoot (inRoot ("a.tessaly-recipe"), home.home().getChildFile ("gone"), reason));
    EXPECT_EQ (reason, "directory does not resolve");
    EXPECT_FALSE (checkPathDirectlyInsideRoot (inRoot ("a.tessaly-recipe"), juce::File(), reason));
    EXPECT_EQ (reason, "local path with a unc root");
}

TEST_F (LocalRecipePaths, DeletesOnlyExistingRecipeFilesDirectlyInsideTheRoot)
{
    const auto plain = makeFile (root.getChildFile ("a.tessaly-recipe"));
    const auto upperCase = makeFile (root.getChildFile ("b.TESSALY-RECIPE"));
    const auto throughLink = makeFile (root.getChildFile ("c.tessaly-recipe"));
    const auto archive = makeFile (root.getChildFile ("d.npz"));
    const auto inSubfolder = makeFile (root.getChildFile ("sub/e.tessaly-recipe"));
    const auto beside = makeFile (juce::File (root.getFullPathName() + "\\f.tessaly-recipe"));
    ASSERT_TRUE (root.getChildFile ("folder.tessaly-recipe").createDirectory());

    struct Case
    {
        juce::String path;
        bool deleted;
        const char* reason;
    };
    const Case cases[] = {
        { plain.getFullPathName(), true, "" },
        { upperCase.getFullPathName(), true, "" },
        { linkToRoot.getChildFile ("c.tessaly-recipe").getFullPathName(), true, "" },
        { archive.getFullPathName(), false, "not a recipe file" },
        { inSubfolder.getFullPathName(), false, "not directly inside the root" },
        { beside.getFullPathName(), false, "not directly inside the root" },
        { inRoot ("missing.tessaly-recipe"), false, "no such file" },
        { inRoot ("folder.tessaly-recipe"), false, "no such file" },
    };
    for (const auto& c : cases)
    {
        juce::String reason;
        EXPECT_EQ (deleteLocalRecipeFile (c.path, root, reason), c.deleted) << c.path;
        EXPECT_EQ (reason, juce::String (c.reason)) << c.path;
    }
    for (const auto& kept : { archive, inSubfolder, beside })
        EXPECT_TRUE (kept.existsAsFile()) << kept.getFullPathName();
    for (const auto& gone : { plain, upperCase, throughLink })
        EXPECT_FALSE (gone.exists()) << gone.getFullPathName();
    EXPECT_TRUE (root.getChildFile ("folder.tessaly-recipe").isDirectory());
}

TEST_F (LocalRecipePaths, DeletingALinkInTheRootKeepsTheFileItPointsTo)
{
    const auto target = makeFile (outside.getChildFile ("target.tessaly-recipe"));
    const auto link = root.getChildFile ("link.tessaly-recipe");
    ASSERT_TRUE (target.createSymbolicLink (link, true));

    juce::String reason;
    EXPECT_TRUE (deleteLocalRecipeFile (link.getFullPathName(), root, reason)) << reason;
    EXPECT_FALSE (link.isSymbolicLink());
    EXPECT_TRUE (target.existsAsFile());
}
} // namespace
