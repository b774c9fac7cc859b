/*
 * Checks how the fixed-size header at the start of a recipe is read, from bytes in memory and from
 * files on disk. recipeHeader builds headers with a chosen version, text and length field, so a
 * case can spoil one part and keep the rest readable. The plain tests pass such bytes to
 * parseRecipeHeader and its result to readUuidFromMetadata; the fixture tests store bytes and ask
 * readCalibrationFileUuid and isRecipeNewerThanSupported. Two separate rules emerge: metadata is
 * read from version 2 upwards, and a version above 3 is also reported as newer.
 */
#include "calibration_fixtures.h"

#include "plugin/calibration/recipe_header.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
/** A recipe header of version 2 or 3 with the metadata text, padded to the full header size. */
Bytes recipeHeader (std::uint8_t version, const std::string& metadata, std::optional<std::uint32_t> lengthField = {})
{
    Bytes bytes = { 'T', 'S', 'L', 'Y', version };
    const auto length = lengthField.value_or (static_cast<std::uint32_t> (metadata.size()));
    // The length is written lowest byte first, whatever the byte order of the machine: 4093
    // (0x0FFD) becomes FD 0F 00 00.
    for (int i = 0; i < 4; ++i)
        bytes.push_back (static_cast<std::uint8_t> (length >> (8 * i)));
    bytes.insert (bytes.end(), metadata.begin(), metadata.end());
    // Zeros fill the space after the text up to the payload; a text too long for that space would
    // be cut here, while the length field kept its full size.
    bytes.resize (RecipeHeader::metadataPayloadOffset, 0);
    return bytes;
}

// GoogleTest constructs a new fixture object for each test, so files written by one test are not
// in the home of the next.
class RecipeHeaderFiles : public ::testing::Test
{
protected:
    juce::File write (const char* name, const Bytes& bytes)
    {
        const auto file = home.home().getChildFile (name);
        writeFileBytes (file, bytes);
        return file;
    }

    TempHome home;
};
} // namespace

TEST (RecipeHeader, ParsesTheMetadataObjectOfVersionsTwoAndAbove)
{
    for (std::uint8_t version : { 2, 3, 7, 255 })
    {
        // The cast makes the trace print a number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE (int (version));
        const auto bytes = recipeHeader (version, R"({"uuid":"x-1","speaker_calibration_version":4,"headphone_calibration_version":2})");
        const auto metadata = parseRecipeHeader (bytes.data(), bytes.size());
        ASSERT_TRUE (metadata.isObject());
        EXPECT_EQ (readUuidFromMetadata (metadata), "x-1");
        EXPECT_EQ (int (metadata[RecipeHeader::speakerCalibrationVersionKey]), 4);
        EXPECT_EQ (int (metadata[RecipeHeader::headphoneCalibrationVersionKey]), 2);
    }

    // An integer too long for 64 bits (undefined behaviour in JUCE's own parser) is read as a real.
    const auto longNumber = recipeHeader (3, R"({"uuid":"x-2","speaker_calibration_version":123456789012345678901234567890})");
    const auto metadata = parseRecipeHeader (longNumber.data(), longNumber.size());
    EXPECT_EQ (readUuidFromMetadata (metadata), "x-2");
    EXPECT_TRUE (metadata[RecipeHeader::speakerCalibrationVersionKey].isDouble());
}

TEST (RecipeHeader, HasNoMetadataWhenTheHeaderIsNotReadable)
{
    const std::string object = R"({"uuid":"x-1"})";
    auto version1 = recipeHeader (1, object);
    auto plain = recipeHeader (2, object);
    // Replaces the four magic bytes and leaves the version byte at 2, so the magic is what makes
    // this header unreadable.
    std::memcpy (plain.data(), "PK\x03\x04", 4);
    auto zeroFirst = recipeHeader (2, object);
    // The length field still says 14, the size of the object text, so the zero byte is met inside
    // the announced text.
    zeroFirst[RecipeHeader::metadataTextOffset] = 0;

    const struct
    {
        const char* what;
        Bytes bytes;
    } cases[] = {
        { "version 1", version1 },
        { "version 0", recipeHeader (0, object) },
        { "no magic", plain },
        { "length 0", recipeHeader (2, object, 0) },
        { "length 4093", recipeHeader (2, object, 4093) },
        { "text starting with a zero byte", zeroFirst },
        { "a JSON array", recipeHeader (2, R"(["uuid","x-1"])") },
        { "a JSON number", recipeHeader (3, "42") },
        { "not JSON", recipeHeader (3, "uuid=x-1") },
        { "single-quoted JSON", recipeHeader (3, "{'uuid':'x-1'}") },
        { "text that is not UTF-8", recipeHeader (3, "{\"uuid\":\"x\xd1\"}") },
        { "nested too deeply", recipeHeader (3, "{\"uuid\":\"x-1\",\"n\":" + std::string (300, '[') + std::string (300, ']') + "}") },
        { "only 4100 bytes", Bytes (plain.begin(), plain.begin() + 4100) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The array and the number are valid JSON, yet the result must be void as well: callers
        // get an object or nothing.
        EXPECT_TRUE (parseRecipeHeader (c.bytes.data(), c.bytes.size()).isVoid());
    }
}

TEST (RecipeHeader, ReadsTheUuidOnlyFromAnObject)
{
    EXPECT_EQ (readUuidFromMetadata ({}), "");
    // A string that happens to equal the key is still not an object, and further down a uuid that
    // is itself an object does not count as text.
    EXPECT_EQ (readUuidFromMetadata (juce::var ("uuid")), "");
    EXPECT_EQ (readUuidFromMetadata (juce::JSON::parse (R"({"other":"x"})")), "");
    EXPECT_EQ (readUuidFromMetadata (juce::JSON::parse (R"({"uuid":{"nested":1}})")), "");
    EXPECT_EQ (readUuidFromMetadata (juce::JSON::parse (R"({"uuid":" Ab "})")), " Ab ");
}

TEST_F (RecipeHeaderFiles, GivesTheStoredUuidUnchanged)
{
    const auto file = write ("a.tessaly-recipe", recipeHeader (3, R"({"uuid":" AB12 "})"));
    EXPECT_EQ (readCalibrationFileUuid (file), " AB12 ");
    // Trimming and lower-casing are left to whoever compares uuids; the reader hands out the text
    // as stored.
    EXPECT_EQ (readCalibrationFileUuid (file).trim().toLowerCase(), "ab12");
    EXPECT_FALSE (isRecipeNewerThanSupported (file));
}

TEST_F (RecipeHeaderFiles, GivesTheUuidOfANewerVersionAndFlagsIt)
{
    const auto file = write ("a.tessaly-recipe", recipeHeader (7, R"({"uuid":"future"})"));
    EXPECT_EQ (readCalibrationFileUuid (file), "future");
    EXPECT_TRUE (isRecipeNewerThanSupported (file));
}

TEST_F (RecipeHeaderFiles, GivesNoUuidForFilesWithoutMetadata)
{
    auto version1 = recipeHeader (1, R"({"uuid":"x"})");
    auto full = recipeHeader (2, R"({"uuid":"x"})");
    // The short file is cut from a readable version 2 header, so its size alone denies it a uuid.
    // The last three entries are a path with no file, a folder and a File without a path; they
    // must give the same quiet answer.
    const juce::File cases[] = {
        write ("v1.tessaly-recipe", version1),
        write ("short.tessaly-recipe", Bytes (full.begin(), full.begin() + 4100)),
        calibrationFixture ("structured.npz"),
        home.home().getChildFile ("missing.tessaly-recipe"),
        home.home(),
        juce::File(),
    };
    for (const auto& file : cases)
    {
        SCOPED_TRACE (file.getFullPathName());
        EXPECT_EQ (readCalibrationFileUuid (file), "");
        EXPECT_FALSE (isRecipeNewerThanSupported (file));
    }
}

TEST_F (RecipeHeaderFiles, NeedsTheVersionByteToCallAFileNewer)
{
    // Four bytes hold the magic but no version, so nothing can be called newer. The fifth byte
    // settles it without any metadata: 4 is newer, 3 is not.
    EXPECT_FALSE (isRecipeNewerThanSupported (write ("magic-only", { 'T', 'S', 'L', 'Y' })));
    EXPECT_TRUE (isRecipeNewerThanSupported (write ("five", { 'T', 'S', 'L', 'Y', 4 })));
    EXPECT_FALSE (isRecipeNewerThanSupported (write ("three", { 'T', 'S', 'L', 'Y', 3 })));
    EXPECT_TRUE (isRecipeNewerThanSupported (calibrationFixture ("recipe_v4.tessaly-recipe")));
    EXPECT_EQ (readCalibrationFileUuid (calibrationFixture ("recipe_v3.tessaly-recipe")), " AB12-CD ");
}
