// Fingerprints against those Python's hashlib computed for the same bytes, identity keys
// of recipes with and without a uuid, and the names imported files get.

#include "cloud_fixtures.h"

#include "plugin/cloud/calibration_file_identity.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

TEST (CalibrationFileFingerprint, MatchesTheDigestOfSizeHeadAndTail)
{
    juce::StringArray lines;
    cloudFixture ("fingerprints.txt").readLines (lines);
    lines.removeEmptyStrings();
    // Stops the test if the list is missing or cut short; with no lines the loop below would check
    // nothing and pass.
    ASSERT_EQ (lines.size(), 6);
    for (const auto& line : lines)
    {
        // A line is the file name, one space, then the expected digest; the space belongs to
        // neither part.
        const auto name = line.upToFirstOccurrenceOf (" ", false, false);
        const auto expected = line.fromFirstOccurrenceOf (" ", false, false);
        const auto file = cloudFixture (name.toRawUTF8());
        EXPECT_EQ (calibrationFileFingerprint (file), expected) << name;
        const auto bytes = bytesOf (file);
        // The same content must give the same value from memory as from disk, so that bytes not
        // yet saved can be matched with a stored file.
        EXPECT_EQ (calibrationBytesFingerprint (bytes.getData(), bytes.getSize()), expected) << name;
    }
    EXPECT_EQ (calibrationFileFingerprint (cloudFixture ("fp_0.bin")), "7dea362b3fac8e00956a4952a3d4f474")
        << "an empty file: the digest of eight zero bytes";
}

TEST (CalibrationFileFingerprint, IsEmptyForWhatCannotBeRead)
{
    EXPECT_EQ (calibrationFileFingerprint (cloudFixture ("no-such-file.bin")), "");
    EXPECT_EQ (calibrationFileFingerprint (cloudFixture ("")), "") << "a folder";
    EXPECT_EQ (calibrationIdentityKey (cloudFixture ("no-such-file.bin")), "");
}

TEST (CalibrationIdentityKey, IsTheStoredUuidElseTheFingerprint)
{
    // The uuid is returned with its slash, so a key is not a file name until
    // importedCalibrationFileName has cleaned it.
    EXPECT_EQ (calibrationIdentityKey (shortUuidRecipe()), "ab/c");
    EXPECT_EQ (calibrationIdentityKey (versionOneRecipe()), calibrationFileFingerprint (versionOneRecipe()));
    EXPECT_EQ (calibrationIdentityKey (versionOneRecipe()).length(), 32);
}

TEST (ImportedCalibrationFileName, CarriesAPrefixOfTheKeyAndTheLocalTime)
{
    // juce::Time counts months from 0, so 2 is March, and the last argument makes these local
    // times: hence 20260305_140309.
    const juce::Time fifthOfMarch (2026, 2, 5, 14, 3, 9, 0, true);
    struct Case
    {
        const char* key;
        const char* name;
    };
    // In the third case the first eight characters are a:b\c/d? and cleaning leaves abcd; cleaning
    // first would have left abcdef. An empty key is replaced by the date, which then appears
    // twice.
    const Case cases[] = {
        { "0123456789abcdef0123456789abcdef", "calibration_01234567_20260305_140309.tessaly-recipe" },
        { "ab/c", "calibration_abc_20260305_140309.tessaly-recipe" },
        { "a:b\\c/d?e*f", "calibration_abcd_20260305_140309.tessaly-recipe" }, // cut to 8, then cleaned
        { "", "calibration_20260305_20260305_140309.tessaly-recipe" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (importedCalibrationFileName (c.key, fifthOfMarch), juce::String (c.name)) << c.key;
}
} // namespace
