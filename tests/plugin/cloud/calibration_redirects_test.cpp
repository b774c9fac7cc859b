// Redirect records written in place of superseded copies, and the sweep that shortens,
// re-points and removes them, on NumPy-written calibrations in a home of the test's own.

#include "plugin/cloud/calibration_redirects.h"

#include "cloud_test_support.h"

namespace RezovErizo::Testing
{
namespace
{
using namespace CalibrationRedirects;

// Gives the tests short ways to plant redirect records and read them back. Records are read from
// disk again at each call, so a test sees what a sweep has just written.
class CalibrationRedirectsTest : public CloudTest
{
protected:
    // Empty when the file is not a redirect record, which is how the tests tell an untouched
    // calibration from a replaced one.
    static std::optional<ConfigurationManager::RedirectRecord> recordOf (const juce::File& file)
    {
        return ConfigurationManager::readRedirectRecord (file);
    }

    /** A record in place of a new file name, pointing at target. */
    static juce::File stub (const juce::String& name, const juce::File& target, const juce::String& fromUuid, const juce::String& toUuid)
    {
        // writeRedirectRecord refuses a missing file, so a real calibration is put under the name
        // first and then overwritten. The target must exist by then too, which is why chains below
        // are built from their end backwards.
        const auto file = placeCopy (name, 1);
        // EXPECT, since the ASSERT macros return without a value and cannot be used in a function
        // that returns a File.
        EXPECT_TRUE (writeRedirectRecord (file, target, fromUuid, toUuid, "abcdef12"));
        return file;
    }
};

TEST_F (CalibrationRedirectsTest, RecordKeepsTheNameAndTimeAndIsWhatTheLoaderReads)
{
    const auto old = placeCopy ("calibration_abcdef12_v1_20250101_000000.tessaly-recipe", 1, 1700000000000);
    const auto fresh = placeCopy ("calibration_abcdef12_v2_20250102_000000.tessaly-recipe", 2);

    // Spaces and capitals are given on purpose: both uuids are stored trimmed and in lower case,
    // and the key is lowered too.
    ASSERT_TRUE (writeRedirectRecord (old, fresh, " Cloud-Format-1 ", "CLOUD-FORMAT-2", "ABCDEF12"));

    const auto record = recordOf (old);
    ASSERT_TRUE (record.has_value());
    EXPECT_EQ (record->to, fresh.getFileName());
    EXPECT_EQ (record->fromUuid, "cloud-format-1");
    EXPECT_EQ (record->toUuid, "cloud-format-2");
    EXPECT_EQ (record->calibrationId, "abcdef12");
    // fromISO8601 gives time zero for text it cannot parse, so a positive value shows that the
    // stored time is well formed.
    EXPECT_TRUE (juce::Time::fromISO8601 (record->written).toMilliseconds() > 0) << record->written;
    // The record takes over the modification time of the copy it replaces, here the value set when
    // old was placed.
    EXPECT_EQ (old.getLastModificationTime().toMilliseconds(), 1700000000000);
    EXPECT_EQ (ConfigurationManager::applyRedirects (old, 8).finalFile, fresh);
    EXPECT_TRUE (old.loadFileAsString().startsWith ("QRRD"));
}

TEST_F (CalibrationRedirectsTest, RefusedRecordsLeaveTheFileAsItWas)
{
    const auto old = placeCopy ("calibration_abcdef12_v1_20250101_000000.tessaly-recipe", 1);
    const auto fresh = placeCopy ("calibration_abcdef12_v2_20250102_000000.tessaly-recipe", 2);
    // This copy has a fitting name and extension and differs from an acceptable replacement by its
    // folder; wrongExtension below sits in the right folder and differs by its extension.
    const auto elsewhere = calibrations().getChildFile ("sub").getChildFile ("calibration_abcdef12_v3_x.tessaly-recipe");
    elsewhere.getParentDirectory().createDirectory();
    cloudFixture (3).copyFileTo (elsewhere);
    const auto wrongExtension = calibrations().getChildFile ("calibration_abcdef12_v3.npz");
    cloudFixture (3).copyFileTo (wrongExtension);
    const auto before = old.loadFileAsString();

    struct Case
    {
        const char* name;
        juce::File superseded;
        juce::File replacement;
        juce::String key;
    };
    const std::vector<Case> cases {
        { "replacement missing", old, calibrations().getChildFile ("gone.tessaly-recipe"), "abcdef12" },
        { "superseded missing", calibrations().getChildFile ("gone.tessaly-recipe"), fresh, "abcdef12" },
        { "the same file", fresh, fresh, "abcdef12" },
        { "another folder", old, elsewhere, "abcdef12" },
        { "not a recipe", old, wrongExtension, "abcdef12" },
        // 1019 bytes of JSON or more.
        { "JSON too long", old, fresh, juce::String::repeatedString ("k", 1019) },
    };
    // The cases share old, so a record written by mistake in one of them would also show up in
    // those that follow.
    for (const auto& c : cases)
    {
        EXPECT_FALSE (writeRedirectRecord (c.superseded, c.replacement, "a", "b", c.key)) << c.name;
        EXPECT_EQ (old.loadFileAsString(), before) << c.name;
    }

    // Every record that is written fits the reader's 1023 bytes.
    for (int length = 900; length < 1019; length += 7)
        if (writeRedirectRecord (old, fresh, "a", "b", juce::String::repeatedString ("k", length)))
            EXPECT_LE (old.getSize(), 1023);
}

TEST_F (CalibrationRedirectsTest, SupersedingTurnsOlderCopiesAndRecordsOfTheIdIntoRecords)
{
    // The copies cover the choices around version 3: v1 is older, same carries an equal version in
    // its name, and newer is v4. The equal one is superseded as well; the higher one stays. The
    // number passed last to placeCopy picks the content, and with it the uuid, so same reports
    // cloud-format-2 despite its v3 name.
    const auto keep = placeCopy ("calibration_abcdef12_v3_20250104_000000.tessaly-recipe", 3);
    const auto v1 = placeCopy ("calibration_abcdef12_v1_20250101_000000.tessaly-recipe", 1);
    const auto same = placeCopy ("calibration_abcdef12_v3_20250102_000000.tessaly-recipe", 2);
    const auto newer = placeCopy ("calibration_abcdef12_v4_20250103_000000.tessaly-recipe", 4);
    // Has to be planted before the call below, while v1 is still a calibration it can point at.
    const auto oldStub = stub ("calibration_abcdef12_v1_20240101_000000.tessaly-recipe", v1, "first-of-chain", "cloud-format-1");
    const auto other = placeCopy ("calibration_99999999_v1_20250101_000000.tessaly-recipe", 1);

    // The id is longer than the key in the file names; its part before the dash, abcdef12, selects
    // the copies, so the one for 99999999 is left alone.
    supersedeOlderLocalCopies ("abcdef12-x", keep, 3);

    // The existing record keeps first-of-chain as its origin and is not given v1's uuid. It points
    // straight at keep, not at v1, which has itself become a record.
    for (const auto& [file, from] : { std::pair (v1, "cloud-format-1"), std::pair (same, "cloud-format-2"),
                                      std::pair (oldStub, "first-of-chain") })
    {
        const auto record = recordOf (file);
        ASSERT_TRUE (record.has_value()) << file.getFileName();
        EXPECT_EQ (record->to, keep.getFileName()) << file.getFileName();
        EXPECT_EQ (record->fromUuid, from) << file.getFileName();
        EXPECT_EQ (record->toUuid, "cloud-format-3") << file.getFileName();
    }
    EXPECT_FALSE (recordOf (newer).has_value());
    EXPECT_FALSE (recordOf (other).has_value());
    EXPECT_FALSE (recordOf (keep).has_value());
}

TEST_F (CalibrationRedirectsTest, SweepShortensChainsToTheirCalibration)
{
    const auto c = placeCopy ("calibration_abcdef12_v3_c.tessaly-recipe", 3);
    const auto b = stub ("calibration_abcdef12_v2_b.tessaly-recipe", c, "uuid-b", "cloud-format-3");
    const auto a = stub ("calibration_abcdef12_v1_a.tessaly-recipe", b, "uuid-a", "uuid-b");
    const auto bBefore = b.loadFileAsString();

    // An empty list means that no snapshot names a file.
    sweepCalibrationRedirects ({});

    // The record a led to b, which led to c. Afterwards a names c and takes c's uuid as its
    // destination, but keeps its own origin; b already pointed at the calibration and is not
    // rewritten.
    EXPECT_EQ (recordOf (a)->to, c.getFileName());
    EXPECT_EQ (recordOf (a)->fromUuid, "uuid-a");
    EXPECT_EQ (recordOf (a)->toUuid, "cloud-format-3");
    EXPECT_EQ (b.loadFileAsString(), bBefore);
}

TEST_F (CalibrationRedirectsTest, NineRecordsInARowAllLeadStraightToTheCalibrationAfterOneSweep)
{
    // The loop builds the chain from its end: 9 points at z, 8 at 9, and so on down to 1, which
    // starts nine records away from the calibration.
    auto target = placeCopy ("calibration_abcdef12_v3_z.tessaly-recipe", 3);
    std::vector<juce::File> stubs;
    for (int i = 9; i >= 1; --i)
    {
        // Named so that the sweep meets the head of the chain first.
        stubs.push_back (stub ("calibration_abcdef12_v1_" + juce::String (i) + ".tessaly-recipe", target, "u" + juce::String (i), "x"));
        target = stubs.back();
    }

    sweepCalibrationRedirects ({});

    // Following is limited by the 8 passed here, one less than the original chain, so record 1
    // reaches z just because the sweep has shortened its way.
    for (const auto& s : stubs)
        EXPECT_EQ (ConfigurationManager::applyRedirects (s, 8).finalFile.getFileName(), "calibration_abcdef12_v3_z.tessaly-recipe")
            << s.getFileName();
    // Starts at 1 because stubs[0] is record 9, which pointed at z from the beginning.
    for (std::size_t i = 1; i < stubs.size(); ++i)
        EXPECT_EQ (recordOf (stubs[i])->to, "calibration_abcdef12_v3_z.tessaly-recipe") << stubs[i].getFileName();
}

TEST_F (CalibrationRedirectsTest, RecordWhoseTargetVanishedIsRepointedByUuidPreferringItsKeyThenTheNewest)
{
    const auto gone = placeCopy ("calibration_abcdef12_v2_gone.tessaly-recipe", 2);
    const auto s = stub ("calibration_abcdef12_v1_s.tessaly-recipe", gone, "uuid-s", "cloud-format-2");
    // Deleted after the record was written, as a missing target would have been refused.
    gone.deleteFile();
    // Three files carry the uuid: another key (newest), the stub's key (older, newer).
    const auto otherKey = placeCopy ("calibration_77777777_v2_x.tessaly-recipe", 2, 9000000000);
    placeCopy ("calibration_abcdef12_v2_older.tessaly-recipe", 2, 1000000000);
    // Wins over the copy with key 77777777 although that one is far newer (9000000000 against
    // 2000000000 ms): the key is compared first, and time decides between copies with the same
    // key.
    const auto best = placeCopy ("calibration_abcdef12_v2_newer.tessaly-recipe", 2, 2000000000);

    sweepCalibrationRedirects ({});

    ASSERT_TRUE (recordOf (s).has_value());
    EXPECT_EQ (recordOf (s)->to, best.getFileName());
    EXPECT_EQ (recordOf (s)->fromUuid, "uuid-s");
    EXPECT_TRUE (otherKey.existsAsFile());
}

TEST_F (CalibrationRedirectsTest, RecordsLeadingNowhereGoUnlessASnapshotNamesThem)
{
    const auto gone = placeCopy ("calibration_abcdef12_v2_gone.tessaly-recipe", 2);
    // Without a destination uuid there is nothing to search a substitute by; the next record has
    // one, but no file carries it. Both therefore lead nowhere once gone is deleted.
    const auto noUuid = stub ("calibration_abcdef12_v1_a.tessaly-recipe", gone, "a", "");
    const auto unmatched = stub ("calibration_abcdef12_v1_b.tessaly-recipe", gone, "b", "nobody-has-this");
    // Built like noUuid, with no destination uuid, so being named in the list is what keeps it.
    const auto named = stub ("calibration_abcdef12_v1_c.tessaly-recipe", gone, "c", "");
    const auto calibration = placeCopy ("calibration_abcdef12_v3_kept.tessaly-recipe", 3);
    gone.deleteFile();

    // The path is passed in capitals and must still protect the file, so the comparison ignores
    // case. The relative entry must neither match nor disturb the sweep.
    sweepCalibrationRedirects ({ named.getFullPathName().toUpperCase(), "relative/ignored.tessaly-recipe" });

    EXPECT_FALSE (noUuid.exists());
    EXPECT_FALSE (unmatched.exists());
    EXPECT_TRUE (named.existsAsFile());
    EXPECT_TRUE (calibration.existsAsFile());
}
} // namespace
} // namespace RezovErizo::Testing
