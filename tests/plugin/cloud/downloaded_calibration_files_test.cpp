// Names, keys, versions and the look-up of downloaded calibrations, and the client
// identifier of downloads.

#include "plugin/cloud/client_identifier.h"
#include "plugin/cloud/download_progress_throttle.h"
#include "plugin/cloud/downloaded_calibration_files.h"

#include "cloud_test_support.h"

namespace RezovErizo::Testing
{
namespace
{
// Checks how a downloaded calibration is named, how key and version are read back from name or
// content, and how the newest local copy is found among files that look similar. The name and key
// tests work on text alone, while the look-up tests place fixture copies in a calibrations folder
// and set their modification times by hand. The last two tests cover the client identifier sent
// with downloads and the throttle that thins out progress events.
TEST (LocalCalibrationFiles, DownloadNameCarriesKeyFormatAndLocalTime)
{
    const juce::Time fifthOfMarch (2026, 2, 5, 14, 3, 9, 0, true);
    EXPECT_EQ (downloadedCalibrationFileName ("ABCDEF12-3456-4789", 2, fifthOfMarch),
               "calibration_abcdef12_v2_20260305_140309.tessaly-recipe");
    EXPECT_EQ (downloadedCalibrationFileName ("abcdef1234", 13, fifthOfMarch),
               "calibration_abcdef12_v13_20260305_140309.tessaly-recipe");
}

TEST (LocalCalibrationFiles, OnlyIdsWithAnEightCharacterKeyAreDownloadable)
{
    struct Case
    {
        const char* id;
        const char* key;
        bool downloadable;
    };
    // The id is cut to eight characters before unusable ones are dropped: "ab/cdefgh" becomes
    // "ab/cdefg" and then "abcdefg", seven characters and so not downloadable. Dropping them first
    // would have left eight.
    for (const auto& c : { Case { "ABCDEF12-x", "abcdef12", true }, Case { "abc", "abc", false },
                           Case { "ab/cdefgh", "abcdefg", false }, Case { "a:b*c?d<e", "abcd", false },
                           Case { "", "", false }, Case { "zzzzzzzz", "zzzzzzzz", true } })
    {
        EXPECT_EQ (calibrationFileKey (c.id), c.key) << c.id;
        EXPECT_EQ (isDownloadableCalibrationId (c.id), c.downloadable) << c.id;
    }
}

TEST (LocalCalibrationFiles, FileNameKeyNeedsThePrefixAndTwentyOneCharacters)
{
    // The prefix has 12 characters, the key 8, and the underscore after it makes 21. Without that
    // underscore the key could be the start of a longer one, so the 20-character name yields
    // nothing. The prefix is matched with its case, while the key is lower-cased.
    EXPECT_EQ (fileNameKey ("calibration_ABCDEF12_v2_20260305_140309.tessaly-recipe"), "abcdef12");
    EXPECT_EQ (fileNameKey ("calibration_abcdef12_"), "abcdef12");
    EXPECT_EQ (fileNameKey ("calibration_abcdef12"), "");
    EXPECT_EQ (fileNameKey ("Calibration_abcdef12_v2.tessaly-recipe"), "");
}

// Adds nothing to CloudTest; the name groups the tests that need a calibrations folder on disk.
class LocalCalibrationLookup : public CloudTest
{
};

TEST_F (LocalCalibrationLookup, VersionComesFromTheNameElseFromTheArchive)
{
    struct Case
    {
        const char* name;
        int fixture;
        int version;
    };
    // A positive number after "_v" wins even over the content: format1 named v7 counts as 7. With
    // v0, vx, no number or no such part, the archive is opened and its own format counts.
    for (const auto& c : { Case { "calibration_abcdef12_v7_20250101_000000.tessaly-recipe", 1, 7 },
                           Case { "calibration_abcdef12_v0_20250101_000000.tessaly-recipe", 3, 3 },
                           Case { "calibration_abcdef12_20250101_000000.tessaly-recipe", 2, 2 },
                           Case { "calibration_abcdef12_vx_20250101_000000.tessaly-recipe", 1, 1 },
                           Case { "calibration_abcdef12_v", 4, 4 } })
    {
        const auto file = placeCopy (c.name, c.fixture);
        EXPECT_EQ (calibrationFileVersion (file), c.version) << c.name;
        file.deleteFile();
    }

    // The name gives no version, so the content has to be read, and 300 letters are no archive.
    const auto junk = calibrations().getChildFile ("calibration_abcdef12_20250101_000000.tessaly-recipe");
    junk.replaceWithText (juce::String::repeatedString ("j", 300));
    EXPECT_EQ (calibrationFileVersion (junk), 0);
    // A missing file and a folder give 0 as well, so 0 means that no version could be found.
    EXPECT_EQ (calibrationFileVersion (calibrations().getChildFile ("missing")), 0);
    EXPECT_EQ (calibrationFileVersion (calibrations()), 0);

    juce::MemoryBlock bytes;
    cloudFixture (3).loadFileAsData (bytes);
    EXPECT_EQ (formatVersionOfBytes (bytes.getData(), bytes.getSize()), 3);
    // Bytes that are no archive count as version 1 here, unlike the 0 for a file. The text is 21
    // characters long.
    EXPECT_EQ (formatVersionOfBytes ("not an archive at all", 21), 1);
}

TEST_F (LocalCalibrationLookup, NewestCopySkipsRecordsOtherKeysAndOlderFiles)
{
    placeCopy ("calibration_abcdef12_v2_20250101_000000.tessaly-recipe", 2, 1000000);
    // The upper-case key must match the lower-case id, and this is the copy to be found.
    const auto newest = placeCopy ("calibration_ABCDEF12_v2_20250102_000000.tessaly-recipe", 2, 3000000);
    // Newer than the wanted copy, but its key differs in the last character.
    placeCopy ("calibration_abcdef13_v2_20250103_000000.tessaly-recipe", 2, 9000000);
    // Has the right key and the latest time, so only its content can rule it out: it is a small
    // record that points to another file, not a calibration.
    const auto record = calibrations().getChildFile ("calibration_abcdef12_v2_20250104_000000.tessaly-recipe");
    const juce::String json = R"({"to":")" + newest.getFileName() + R"(","from_uuid":"a","to_uuid":"b","calibration_id":"abcdef12","written":"x"})";
    juce::MemoryOutputStream stub;
    stub.write ("QRRD\x01", 5);
    stub << json;
    record.replaceWithData (stub.getData(), stub.getDataSize());
    // Set after writing, because writing the file sets the time anew.
    record.setLastModificationTime (juce::Time (9000000));

    EXPECT_EQ (findNewestLocalCalibration ("abcdef12-rest"), newest);
    EXPECT_EQ (findUsableLocalCalibration ("abcdef12-rest", true), newest);
    EXPECT_EQ (findNewestLocalCalibration ("00000000"), juce::File());

    // A missing folder is the same as no copy: the result is an empty File.
    calibrations().deleteRecursively();
    EXPECT_EQ (findNewestLocalCalibration ("abcdef12"), juce::File());
}

TEST (ClientIdentifier, PluginBuildsSendTheirVersionAndFixedBuildTag)
{
    // The tag depends on the number of channels; 0 gives an empty tag, and the identifier then
    // ends after the version.
    EXPECT_EQ (makeClientIdentifier (pluginBuildTag (16)), "vst_mac_1.0.0345_Plugin-16io");
    EXPECT_EQ (makeClientIdentifier (pluginBuildTag (64)), "vst_mac_1.0.0345_Plugin-64io");
    EXPECT_EQ (makeClientIdentifier (pluginBuildTag (0)), "vst_mac_1.0.0345");
    EXPECT_EQ (makeClientIdentifier (""), "vst_mac_1.0.0345");

    setClientIdentityOverride ("desktop", "2.1.0007");
    EXPECT_EQ (makeClientIdentifier (pluginBuildTag (16)), "desktop_mac_2.1.0007");
    // The override holds for the whole process, so it must be taken back or later tests would send
    // the desktop identity.
    setClientIdentityOverride ({}, {});
    EXPECT_EQ (makeClientIdentifier (pluginBuildTag (32)), "vst_mac_1.0.0345_Plugin-32io");
}

TEST (DownloadProgressThrottle, KnownSharesByStepOrTimeUnknownOnesAtMostEvery120Ms)
{
    struct Step
    {
        juce::uint32 nowMs;
        double progress;
        bool indeterminate;
        bool posted;
    };
    // A share is posted after a large enough step or enough time since the last post. At 1020 the
    // step is 0.016 and goes out after 20 ms; at 1100 it is only 0.004 after 80 ms and is held
    // back; at 1110 the 90 ms suffice. The final 1.0 goes out 1 ms later.
    DownloadProgressThrottle known;
    for (const auto& s : { Step { 1000, 0.0, false, true }, Step { 1010, 0.010, false, false }, Step { 1020, 0.016, false, true },
                           Step { 1100, 0.020, false, false }, Step { 1110, 0.021, false, true }, Step { 1111, 1.0, false, true } })
        EXPECT_EQ (known.shouldPost (s.progress, s.indeterminate, s.nowMs), s.posted) << s.nowMs;

    // Time counts from the last post, not the last call: 1119 is held back, 1120 is posted, and
    // the next one may follow at 1240.
    DownloadProgressThrottle unknown;
    for (const auto& s : { Step { 1000, 0.0, true, true }, Step { 1119, 0.0, true, false }, Step { 1120, 0.0, true, true },
                           Step { 1200, 0.0, true, false }, Step { 1240, 0.0, true, true } })
        EXPECT_EQ (unknown.shouldPost (s.progress, s.indeterminate, s.nowMs), s.posted) << s.nowMs;

    // The millisecond counter wraps.
    DownloadProgressThrottle wrapping;
    // Unsigned subtraction carries over the wrap: 0x10 is 32 ms after 0xfffffff0 and is held back,
    // 0x70 is 128 ms after it and is posted.
    EXPECT_TRUE (wrapping.shouldPost (0.0, true, 0xfffffff0u));
    EXPECT_FALSE (wrapping.shouldPost (0.0, true, 0x00000010u));
    EXPECT_TRUE (wrapping.shouldPost (0.0, true, 0x00000070u));
}
} // namespace
} // namespace RezovErizo::Testing
