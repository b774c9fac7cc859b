/*
 * Tests the small redirect records that stand in a calibration's place and name its replacement.
 * Helpers write records and real calibrations into a temporary calibrations folder;
 * readRedirectRecord then parses a single file, and applyRedirects follows records from file to
 * file until it meets one that is no record. A malformed record is treated as an ordinary file and
 * ends the chain, while a loop, a missing replacement or too many hops makes the chain fail with
 * an empty final file.
 */
#include "calibration_fixtures.h"

#include "platform/folders.h"
#include "plugin/calibration/configuration_manager.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Manager = RezovErizo::ConfigurationManager;

namespace
{
/** Redirect record bytes as the cloud services write them: magic, version, one-line JSON. */
Bytes recordBytes (const std::string& json, std::uint8_t version = 1)
{
    // The header takes five bytes, four of magic and one of version, so the JSON body starts at
    // index 5. The zero-byte case below relies on that offset.
    Bytes bytes (json.begin(), json.end());
    const std::uint8_t head[] = { 'Q', 'R', 'R', 'D', version };
    bytes.insert (bytes.begin(), std::begin (head), std::end (head));
    return bytes;
}

// The arguments are pasted into the JSON without escaping, so they must hold no quotes or
// backslashes. The id is written in capitals so that a test can see it lowered.
std::string recordJson (const std::string& to, const std::string& fromUuid = "", const std::string& toUuid = "")
{
    return R"({"to":")" + to + R"(","from_uuid":")" + fromUuid + R"(","to_uuid":")" + toUuid
         + R"(","calibration_id":"0A1B2C3D","written":"2024-03-05T14:15:00.123+01:00"})";
}

class CalibrationRedirects : public ::testing::Test
{
protected:
    void SetUp() override { folder.createDirectory(); }

    /** A calibration file (larger than any record) in the calibrations folder. */
    juce::File calibration (const char* name)
    {
        auto bytes = readFixture ("recipe_v3.tessaly-recipe");
        const auto file = folder.getChildFile (name);
        writeFileBytes (file, bytes);
        return file;
    }

    juce::File record (const char* name, const std::string& json)
    {
        const auto file = folder.getChildFile (name);
        writeFileBytes (file, recordBytes (json));
        return file;
    }

    // Must be declared before folder, which is looked up during construction and has to lie in the
    // temporary home.
    TempHome home;
    juce::File folder = Platform::namedFolder (Platform::NamedFolder::Calibrations);
};
} // namespace

TEST_F (CalibrationRedirects, ReadsTheRecordBody)
{
    const auto file = record ("old.tessaly-recipe", recordJson ("new.tessaly-recipe", " AB ", "CD-01"));
    const auto parsed = Manager::readRedirectRecord (file);
    ASSERT_TRUE (parsed.has_value());
    EXPECT_EQ (parsed->to, "new.tessaly-recipe");
    // The two uuids and the calibration id are compared with others later, so they come back
    // trimmed and in lower case: " AB " becomes "ab". The target name and the written time are
    // kept as they stand.
    EXPECT_EQ (parsed->fromUuid, "ab");
    EXPECT_EQ (parsed->toUuid, "cd-01");
    EXPECT_EQ (parsed->calibrationId, "0a1b2c3d");
    EXPECT_EQ (parsed->written, "2024-03-05T14:15:00.123+01:00");
    EXPECT_EQ (Manager::resolveRedirectTarget (file, *parsed), folder.getChildFile ("new.tessaly-recipe"));
}

TEST_F (CalibrationRedirects, ReadsMissingPropertiesAsEmpty)
{
    // The recipe extension is accepted in any case, and a property the reader does not know is
    // ignored. Only "to" is required.
    const auto parsed = Manager::readRedirectRecord (record ("old.npz", R"({"to":"n.TESSALY-RECIPE","extra":1})"));
    ASSERT_TRUE (parsed.has_value());
    EXPECT_EQ (parsed->fromUuid, "");
    EXPECT_EQ (parsed->written, "");
}

TEST_F (CalibrationRedirects, TakesMalformedRecordsForOrdinaryFiles)
{
    // Spaces after the JSON are legal, so the padding leaves the record well-formed and size alone
    // decides: 1023 bytes are still a record, 1024 are not.
    auto exactly1024 = recordBytes (recordJson ("new.tessaly-recipe"));
    exactly1024.resize (1024, ' ');
    auto longest = recordBytes (recordJson ("new.tessaly-recipe"));
    longest.resize (1023, ' ');

    const struct
    {
        const char* what;
        Bytes bytes;
        bool isRecord;
    } cases[] = {
        { "well-formed", recordBytes (recordJson ("new.tessaly-recipe")), true },
        { "1023 bytes", longest, true },
        { "1024 bytes", exactly1024, false },
        { "magic and version only", recordBytes (""), false },
        { "wrong magic", [] { auto b = recordBytes (recordJson ("new.tessaly-recipe")); b[0] = 'X'; return b; }(), false },
        { "version 2", recordBytes (recordJson ("new.tessaly-recipe"), 2), false },
        { "not JSON", recordBytes ("to=new.tessaly-recipe"), false },
        { "JSON array", recordBytes (R"(["new.tessaly-recipe"])"), false },
        { "zero byte body", [] { auto b = recordBytes ("?" + recordJson ("new.tessaly-recipe")); b[5] = 0; return b; }(), false },
        { "no to", recordBytes (R"({"from_uuid":"a"})"), false },
        { "to leaves the folder", recordBytes (recordJson ("../other.tessaly-recipe")), false },
        { "to in a subfolder", recordBytes (recordJson ("sub/x.tessaly-recipe")), false },
        { "to is absolute", recordBytes (recordJson ("/tmp/x.tessaly-recipe")), false },
        { "to below home", recordBytes (recordJson ("~/x.tessaly-recipe")), false },
        { "to is no recipe", recordBytes (recordJson ("x.npz")), false },
        { "to is the folder itself", recordBytes (recordJson (".")), false },
    };
    for (const auto& c : cases)
    {
        // Every case rewrites the same file, so a result can come only from the bytes just
        // written. In the zero-byte case a spare "?" ahead of the JSON is what gets overwritten,
        // which leaves the JSON itself intact.
        SCOPED_TRACE (c.what);
        const auto file = folder.getChildFile ("old.tessaly-recipe");
        writeFileBytes (file, c.bytes);
        EXPECT_EQ (Manager::readRedirectRecord (file).has_value(), c.isRecord);
    }
    // A folder, a missing file and an empty path give no record rather than an error, so callers
    // need not check for them first.
    EXPECT_FALSE (Manager::readRedirectRecord (folder).has_value());
    EXPECT_FALSE (Manager::readRedirectRecord (folder.getChildFile ("missing")).has_value());
    EXPECT_FALSE (Manager::readRedirectRecord (juce::File()).has_value());
}

TEST_F (CalibrationRedirects, ACalibrationIsItsOwnFinalFile)
{
    const auto file = calibration ("a.tessaly-recipe");
    const auto chain = Manager::applyRedirects (file, Manager::maxRedirectHops);
    EXPECT_EQ (chain.finalFile, file);
    EXPECT_FALSE (chain.redirected);
    EXPECT_FALSE (chain.failed);
    EXPECT_EQ (chain.hops, 0);
}

TEST_F (CalibrationRedirects, FollowsARecordToItsReplacement)
{
    // The replacement has to exist before the chain is followed, because a target that is not
    // there makes it fail.
    const auto b = calibration ("b.tessaly-recipe");
    const auto a = record ("a.tessaly-recipe", recordJson ("b.tessaly-recipe", "uuid-a", "uuid-b"));
    const auto chain = Manager::applyRedirects (a, Manager::maxRedirectHops);
    EXPECT_EQ (chain.finalFile, b);
    EXPECT_TRUE (chain.redirected);
    EXPECT_FALSE (chain.failed);
    EXPECT_EQ (chain.hops, 1);
    EXPECT_EQ (chain.supersededUuids, juce::StringArray ({ "uuid-a" }));
    EXPECT_EQ (chain.lastToUuid, "uuid-b");
}

TEST_F (CalibrationRedirects, FollowsEightHopsAndRefusesNine)
{
    // r0 -> r1 -> ... -> r(n-1) -> final
    auto chainOf = [this] (int records)
    {
        calibration ("final.tessaly-recipe");
        for (int i = 0; i < records; ++i)
        {
            const auto next = i + 1 < records ? "r" + std::to_string (i + 1) + ".tessaly-recipe" : std::string ("final.tessaly-recipe");
            record (("r" + std::to_string (i) + ".tessaly-recipe").c_str(), recordJson (next, i % 2 == 0 ? "even" : "odd-" + std::to_string (i)));
        }
        return Manager::applyRedirects (folder.getChildFile ("r0.tessaly-recipe"), Manager::maxRedirectHops);
    };

    const auto eight = chainOf (8);
    EXPECT_FALSE (eight.failed);
    EXPECT_EQ (eight.finalFile, folder.getChildFile ("final.tessaly-recipe"));
    EXPECT_EQ (eight.hops, 8);
    // Records 0, 2, 4 and 6 share the uuid "even", which is listed once, at its first place. The
    // order is that of the hops.
    EXPECT_EQ (eight.supersededUuids, juce::StringArray ({ "even", "odd-1", "odd-3", "odd-5", "odd-7" }));

    // The eighth hop arrives at r8, which is itself a record. Following it would be a ninth hop,
    // so the chain fails with 8 hops counted and no final file, even though final.tessaly-recipe
    // exists.
    const auto nine = chainOf (9);
    EXPECT_TRUE (nine.failed);
    EXPECT_TRUE (nine.redirected);
    EXPECT_EQ (nine.finalFile, juce::File());
    EXPECT_EQ (nine.hops, 8);
}

TEST_F (CalibrationRedirects, RefusesLoops)
{
    const auto a = record ("a.tessaly-recipe", recordJson ("b.tessaly-recipe", "A"));
    record ("b.tessaly-recipe", recordJson ("a.tessaly-recipe", "B"));
    const auto chain = Manager::applyRedirects (a, Manager::maxRedirectHops);
    EXPECT_TRUE (chain.failed);
    EXPECT_TRUE (chain.redirected);
    EXPECT_EQ (chain.finalFile, juce::File());
    // The hop back to a is counted before the loop is noticed, so both records have been followed
    // and both uuids are reported, in lower case.
    EXPECT_EQ (chain.hops, 2);
    EXPECT_EQ (chain.supersededUuids, juce::StringArray ({ "a", "b" }));

    // The shortest loop is a record that names itself.
    const auto self = record ("self.tessaly-recipe", recordJson ("self.tessaly-recipe"));
    EXPECT_TRUE (Manager::applyRedirects (self, Manager::maxRedirectHops).failed);
}

TEST_F (CalibrationRedirects, FailsWhenTheReplacementIsGone)
{
    const auto a = record ("a.tessaly-recipe", recordJson ("deleted.tessaly-recipe", "A"));
    auto chain = Manager::applyRedirects (a, Manager::maxRedirectHops);
    EXPECT_TRUE (chain.failed);
    EXPECT_TRUE (chain.redirected);
    EXPECT_EQ (chain.finalFile, juce::File());

    // A folder with the target's name is no replacement either: the target has to be a file.
    folder.getChildFile ("deleted.tessaly-recipe").createDirectory();
    chain = Manager::applyRedirects (a, Manager::maxRedirectHops);
    EXPECT_TRUE (chain.failed);
}

TEST_F (CalibrationRedirects, EndsTheChainAtARecordThatPointsOutOfTheFolder)
{
    // The file outside really exists, so the refusal comes from the form of the name and not from
    // a missing target. As the record is not accepted, a is the end of its own chain and nothing
    // counts as failed.
    folder.getParentDirectory().getChildFile ("other.tessaly-recipe").create();
    const auto a = record ("a.tessaly-recipe", recordJson ("../other.tessaly-recipe"));
    const auto chain = Manager::applyRedirects (a, Manager::maxRedirectHops);
    EXPECT_FALSE (chain.redirected);
    EXPECT_FALSE (chain.failed);
    EXPECT_EQ (chain.finalFile, a);
}

TEST_F (CalibrationRedirects, NamesEachSupersededUuidOnce)
{
    calibration ("c.tessaly-recipe");
    // The first record gives no to_uuid, so lastToUuid has to come from the second. "same" and
    // "SAME" are equal once lowered, which leaves one entry for two hops.
    const auto a = record ("a.tessaly-recipe", recordJson ("b.tessaly-recipe", "same"));
    record ("b.tessaly-recipe", recordJson ("c.tessaly-recipe", "SAME", "final-uuid"));
    const auto chain = Manager::applyRedirects (a, Manager::maxRedirectHops);
    EXPECT_EQ (chain.supersededUuids, juce::StringArray ({ "same" }));
    EXPECT_EQ (chain.lastToUuid, "final-uuid");
    EXPECT_EQ (chain.hops, 2);
}
