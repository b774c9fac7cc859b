// The version-2 upgrade of recipes in the calibrations folder: its bytes, the uuid it
// carries, and the files it leaves alone.

#include "cloud_fixtures.h"

#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/calibration/npz_config_loader.h"
#include "plugin/calibration/recipe_header.h"
#include "plugin/cloud/calibration_file_identity.h"
#include "plugin/cloud/recipe_upgrade.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

class RecipeUpgrade : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (folder.getChildFile ("sub").createDirectory()); }

    juce::File copyInto (const juce::File& source, const juce::File& target)
    {
        EXPECT_TRUE (target.getParentDirectory().createDirectory());
        EXPECT_TRUE (source.copyFileTo (target));
        return target;
    }

    TempHome home;
    juce::File folder = home.home().getChildFile ("Calibrations");
};

TEST_F (RecipeUpgrade, AVersionOneRecipeGainsAHeaderBlockWithItsFingerprintAsUuid)
{
    const auto file = copyInto (versionOneRecipe(), folder.getChildFile ("calibration_0a1b2c3d_20260101_000000.tessaly-recipe"));
    const auto before = bytesOf (file);
    const auto fingerprint = calibrationFileFingerprint (file);
    ASSERT_EQ (fingerprint.length(), 32);

    ASSERT_TRUE (upgradeLocalRecipeToV2 (file, folder));

    const auto after = bytesOf (file);
    ASSERT_EQ (after.getSize(), before.getSize() + 4096);
    const auto* bytes = static_cast<const std::uint8_t*> (after.getData());
    EXPECT_EQ (std::memcmp (bytes, "TSLY", 4), 0);
    EXPECT_EQ (bytes[4], 2);
    const juce::String text = "{\"uuid\": \"" + fingerprint + "\"}";
    ASSERT_EQ (text.length(), 44);
    EXPECT_EQ (bytes[5], 44);
    EXPECT_EQ (bytes[6] | bytes[7] | bytes[8], 0);
    EXPECT_EQ (juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes + 9), 44), text);
    for (std::size_t i = 9 + 44; i < 4101; ++i)
        ASSERT_EQ (bytes[i], 0) << "the block is zero after the text, byte " << i;
    EXPECT_EQ (std::memcmp (bytes + 4101, static_cast<const char*> (before.getData()) + 5, before.getSize() - 5), 0)
        << "the old bytes from offset 5 follow unchanged";

    EXPECT_EQ (readCalibrationFileUuid (file), fingerprint);
    NPZConfigLoader config;
    EXPECT_TRUE (loadNpzConfigurationFromFile (config, file)) << "the upgraded recipe still loads";
}

TEST_F (RecipeUpgrade, LeavesEveryOtherFileAsItWas)
{
    struct Case
    {
        const char* label;
        juce::File file;
    };
    const Case cases[] = {
        { "a version-2 recipe", copyInto (shortUuidRecipe(), folder.getChildFile ("v2.tessaly-recipe")) },
        { "no recipe", copyInto (cloudFixture ("fp_65537.bin"), folder.getChildFile ("bytes.tessaly-recipe")) },
        { "too short", copyInto (cloudFixture ("fp_5.bin"), folder.getChildFile ("short.tessaly-recipe")) },
        { "a version-1 recipe in a subfolder", copyInto (versionOneRecipe(), folder.getChildFile ("sub/v1.tessaly-recipe")) },
        { "a version-1 recipe elsewhere", copyInto (versionOneRecipe(), home.home().getChildFile ("Imports/v1.tessaly-recipe")) },
        { "a missing file", folder.getChildFile ("gone.tessaly-recipe") },
    };
    for (const auto& c : cases)
    {
        const auto before = bytesOf (c.file);
        EXPECT_FALSE (upgradeLocalRecipeToV2 (c.file, folder)) << c.label;
        EXPECT_EQ (bytesOf (c.file), before) << c.label;
    }
}

TEST_F (RecipeUpgrade, RunsOnceOnAFile)
{
    const auto file = copyInto (versionOneRecipe(), folder.getChildFile ("once.tessaly-recipe"));
    EXPECT_TRUE (upgradeLocalRecipeToV2 (file, folder));
    const auto upgraded = bytesOf (file);
    EXPECT_FALSE (upgradeLocalRecipeToV2 (file, folder));
    EXPECT_EQ (bytesOf (file), upgraded);
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, "*").size(), 1) << "no temporary file is left";
}
} // namespace
