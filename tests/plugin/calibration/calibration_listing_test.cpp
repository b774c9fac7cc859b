/*
 * Checks what NPZConfigLoader::readListingMeta reports for one file of the calibrations folder.
 * Its place helper copies a stored archive into a temporary home under a name that supplies the id
 * and date, and the tests compare the returned ConfigInfo field by field. Name, size, first bytes,
 * recipe header and archive metadata are judged in that order, and a stage that fails leaves the
 * later fields at their defaults. Records are remembered in the process-wide ListingMetaCache, so
 * a test that rewrites a file has to control its size and modification time.
 */
#include "calibration_loading_support.h"

#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/listing_meta_cache.h"
#include "plugin/calibration/npz_config_loader.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using ConfigInfo = ConfigurationDiscovery::ConfigInfo;

namespace
{
constexpr const char* listedName = "calibration_0a1b2c3d_20240305_141500.tessaly-recipe";
constexpr std::int64_t metaCreatedAt = 1709644500123;

class CalibrationListing : public ::testing::Test
{
protected:
    void SetUp() override { folder.createDirectory(); }

    juce::File place (const char* fixture, const juce::String& name = listedName)
    {
        return placeFixture (fixture, folder.getChildFile (name));
    }

    // Members are constructed in declaration order, so the temporary home must stay above folder:
    // getCalibrationsFolder() is then asked while that home is already in place.
    TempHome home;
    juce::File folder = ConfigurationManager::getCalibrationsFolder();
};

/** What a listing of one fixture, named as a calibration, must say. */
struct ListingCase
{
    const char* fixture;
    bool metadata;               ///< the archive's metadata was read
    bool hasCreatedAt;
    const char* uuid;
    std::int64_t speakerVersion;
    std::int64_t headphoneVersion;
    std::int32_t headerStatus;
};

// Covers only the fields that come from the archive's metadata. The header fields and isValid are
// left to the caller, because they can be set while the metadata is absent, as for the version 4
// recipe below.
void expectNoMetadata (const ConfigInfo& info)
{
    EXPECT_TRUE (info.calibrationName.isEmpty());
    EXPECT_FALSE (info.hasMetaCreatedAt);
    EXPECT_EQ (info.metaCreatedAt, 0);
    EXPECT_EQ (info.metaNumGroups, 0);
    EXPECT_EQ (info.metaUserId, 0);
    EXPECT_EQ (info.metaFormatVersion, 0);
}

// Overwrites in place and never changes the size, so from must occur in bytes and to must be as
// long as from. "Living room" and "Dining room" both have 11 characters. The checksum that a zip
// archive keeps for the member is not updated.
Bytes replaced (Bytes bytes, const std::string& from, const std::string& to)
{
    const auto at = std::search (bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE (at, bytes.end());
    std::copy (to.begin(), to.end(), at);
    return bytes;
}
} // namespace

TEST_F (CalibrationListing, ReadsTheMetadataOfAPlainArchive)
{
    const auto file = place ("listing/meta.npz");
    const auto info = NPZConfigLoader::readListingMeta (file);

    EXPECT_EQ (info.file, file);
    EXPECT_TRUE (info.isValid);
    EXPECT_TRUE (info.metadataChecked);
    EXPECT_FALSE (info.unreadable);
    EXPECT_EQ (info.headerStatus, 0);
    EXPECT_EQ (info.jobId, "0a1b2c3d");
    // juce::Time counts months from zero, so 2 is March, and the last argument asks for local
    // time: the stamp 20240305_141500 in the name is read as 14:15:00 on the machine's own clock.
    EXPECT_EQ (info.createdAt, juce::Time (2024, 2, 5, 14, 15, 0, 0, true));
    EXPECT_EQ (info.fileSize, file.getSize());
    EXPECT_EQ (info.modifiedTime, modificationMillis (file));
    EXPECT_EQ (info.metaUserId, 42);
    EXPECT_EQ (info.calibrationName, "Living room");
    EXPECT_TRUE (info.hasMetaCreatedAt);
    EXPECT_EQ (info.metaCreatedAt, metaCreatedAt);
    EXPECT_EQ (info.metaNumGroups, 3);
    EXPECT_EQ (info.metaFormatVersion, 2);
    EXPECT_TRUE (info.uuid.isEmpty());
    EXPECT_EQ (info.speakerCalibrationVersion, 0);
}

TEST_F (CalibrationListing, ReadsHeaderAndMetadataOfEveryForm)
{
    // The uuid is expected exactly as the header holds it, spaces and capitals included (" Cafe-01
    // "); trimming is not the listing's work. Negative versions are listed as 0. The hasCreatedAt
    // column is looked at only in rows whose metadata is read.
    const ListingCase cases[] = {
        { "listing/meta_compressed.npz", true, true, "", 0, 0, 0 },
        { "listing/meta_without_created_at.npz", true, false, "", 0, 0, 0 },
        { "listing/meta_v3.tessaly-recipe", true, true, " Cafe-01 ", 5, 2, 0 },
        { "listing/meta_v2_no_uuid.tessaly-recipe", true, true, "", 1, 0, 0 },
        { "listing/meta_v1.tessaly-recipe", true, true, "", 0, 0, 0 },
        { "listing/meta_negative_versions.tessaly-recipe", true, true, "neg", 0, 0, 0 },
        // a header this program cannot read: the file is listed, its archive is not read
        { "listing/meta_v4.tessaly-recipe", false, false, "from-the-future", 9, 0, 1 },
        // a corrupt metadata member, or any member with sizes that disagree, hides all metadata
        { "listing/corrupt_measurement_id.npz", false, false, "", 0, 0, 0 },
        { "listing/inconsistent_ir_sizes.npz", false, false, "", 0, 0, 0 },
    };

    // Runs from 1 to 9, which gives the ids 0a1b2c01 to 0a1b2c09. The padding to two digits keeps
    // the id at eight hexadecimal digits, as the name pattern needs.
    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fixture);
        // One name per case: files written within a millisecond with the same size
        // would be answered by the listing cache.
        const auto name = "calibration_0a1b2c" + juce::String::toHexString (++index).paddedLeft ('0', 2) + "_20240305_141500.tessaly-recipe";
        const auto info = NPZConfigLoader::readListingMeta (place (c.fixture, name));
        // Holds for the rows without metadata too: an unreadable header or a corrupt member
        // empties the metadata but does not take the file off the list.
        EXPECT_TRUE (info.isValid);
        EXPECT_FALSE (info.unreadable);
        EXPECT_TRUE (info.metadataChecked);
        EXPECT_EQ (info.uuid, juce::String (c.uuid));
        EXPECT_EQ (info.speakerCalibrationVersion, c.speakerVersion);
        EXPECT_EQ (info.headphoneCalibrationVersion, c.headphoneVersion);
        EXPECT_EQ (info.headerStatus, c.headerStatus);
        if (c.metadata)
        {
            EXPECT_EQ (info.calibrationName, "Living room");
            EXPECT_EQ (info.metaUserId, 42);
            EXPECT_EQ (info.hasMetaCreatedAt, c.hasCreatedAt);
            EXPECT_EQ (info.metaCreatedAt, c.hasCreatedAt ? metaCreatedAt : 0);
        }
        else
        {
            expectNoMetadata (info);
        }
    }
}

TEST_F (CalibrationListing, JudgesFilesByNameAndSizeBeforeOpeningThem)
{
    // The name is judged first. This file has a good archive inside, yet its size is reported as
    // 0, because a name without the calibration pattern ends the reading before the size is taken.
    const auto nameless = place ("listing/meta.npz", "notes.tessaly-recipe");
    auto info = NPZConfigLoader::readListingMeta (nameless);
    EXPECT_EQ (info.file, nameless);
    EXPECT_FALSE (info.isValid);
    EXPECT_EQ (info.fileSize, 0);
    EXPECT_TRUE (info.jobId.isEmpty());
    EXPECT_EQ (info.createdAt.toMilliseconds(), 0);
    EXPECT_TRUE (info.metadataChecked);
    expectNoMetadata (info);

    // Both sizes lie below 1024 bytes, the smallest that can be valid. The name passes here, so
    // the size is recorded although the file is refused. The two rounds share a file name, but
    // their different sizes keep the cache from answering the second with the first.
    for (const int size : { 900, 1023 })
    {
        const auto small = folder.getChildFile (listedName);
        auto bytes = readFixture ("listing/meta.npz");
        bytes.resize (static_cast<std::size_t> (size));
        writeFileBytes (small, bytes);
        info = NPZConfigLoader::readListingMeta (small);
        EXPECT_FALSE (info.isValid);
        EXPECT_EQ (info.fileSize, size);
        EXPECT_TRUE (info.metadataChecked);
        expectNoMetadata (info);
    }

    // Neither a zip archive nor a recipe.
    const auto foreign = folder.getChildFile ("calibration_0a1b2c3d_20240305_141501.tessaly-recipe");
    // 4096 bytes pass the size check, so it is the first bytes that refuse this file. It could be
    // opened and read, hence unreadable stays false.
    writeFileBytes (foreign, Bytes (4096, 'x'));
    info = NPZConfigLoader::readListingMeta (foreign);
    EXPECT_FALSE (info.isValid);
    EXPECT_FALSE (info.unreadable);
    EXPECT_EQ (info.fileSize, 4096);
}

TEST_F (CalibrationListing, ReadsADatedOnlyName)
{
    const auto info = NPZConfigLoader::readListingMeta (place ("listing/meta.npz", "calibration_2024-03-05_141500.tessaly-recipe"));
    EXPECT_TRUE (info.isValid);
    // Without eight hexadecimal digits after the prefix, the whole rest of the name serves as the
    // job id. calibrationIdFromFileName gives an empty id for the same name.
    EXPECT_EQ (info.jobId, "2024-03-05_141500");
    EXPECT_EQ (info.createdAt, juce::Time (2024, 2, 5, 14, 15, 0, 0, true));
    EXPECT_EQ (info.calibrationName, "Living room");
}

TEST_F (CalibrationListing, ARecipeTooShortForItsHeaderIsListedWithoutMetadata)
{
    // 2000 bytes are enough for the size check and the first four are a recipe's magic, so the
    // file counts as valid. Reading the header then fails, which gives status 1, the same as a
    // header version that is too new.
    Bytes bytes (2000, 0);
    bytes[0] = 'T', bytes[1] = 'S', bytes[2] = 'L', bytes[3] = 'Y', bytes[4] = 3;
    const auto file = folder.getChildFile (listedName);
    writeFileBytes (file, bytes);

    const auto info = NPZConfigLoader::readListingMeta (file);
    EXPECT_TRUE (info.isValid);
    EXPECT_EQ (info.headerStatus, 1);
    EXPECT_TRUE (info.uuid.isEmpty());
    EXPECT_EQ (info.speakerCalibrationVersion, 0);
    expectNoMetadata (info);
}

TEST_F (CalibrationListing, MissingFilesAndFoldersGiveADefaultRecord)
{
    // Even the file field stays empty here, and metadataChecked stays false, unlike for a file
    // that exists and is refused. Nothing enters the cache, so a file that appears later under
    // this path is not hidden by an old answer.
    for (const auto& file : { folder.getChildFile (listedName), folder, juce::File() })
    {
        const auto info = NPZConfigLoader::readListingMeta (file);
        EXPECT_EQ (info.file, juce::File());
        EXPECT_FALSE (info.isValid);
        EXPECT_FALSE (info.metadataChecked);
    }
    EXPECT_FALSE (ListingMetaCache::instance().contains (folder.getChildFile (listedName).getFullPathName().toStdString()));
}

TEST_F (CalibrationListing, AnUnchangedFileIsReadOnceAndAChangedOneAgain)
{
    const auto file = place ("listing/meta.npz");
    const auto original = modificationTime (file);
    EXPECT_EQ (NPZConfigLoader::readListingMeta (file).calibrationName, "Living room");
    EXPECT_TRUE (ListingMetaCache::instance().contains (file.getFullPathName().toStdString()));

    // Other bytes of the same size under the same modification time: the cached record answers.
    writeFileBytes (file, replaced (readFixture ("listing/meta.npz"), "Living room", "Dining room"));
    // Writing the file gave it a new modification time. Path, size and time must all equal those
    // of the first read for the cached record to answer, so the old time is put back.
    setModificationTime (file, original);
    const auto cached = NPZConfigLoader::readListingMeta (file);
    EXPECT_EQ (cached.calibrationName, "Living room");
    EXPECT_EQ (cached.modifiedTime, modificationMillis (file));

    // Touched a millisecond later: read again.
    setModificationTime (file, original + std::chrono::milliseconds (1));
    EXPECT_EQ (NPZConfigLoader::readListingMeta (file).calibrationName, "Dining room");
}

// The listing reads only metadata: a metadata member larger than metadata can be is not
// inflated, and the file is not offered as a calibration (the newest-file search would
// otherwise pick it for the auto-load).
TEST_F (CalibrationListing, AnArchiveWithOversizedMetadataIsNotListedValid)
{
    // The default name passes the name check, so only the metadata can make this file invalid.
    // This differs from a corrupt metadata member, which leaves the file valid.
    const auto info = NPZConfigLoader::readListingMeta (place ("manager/oversized_metadata.npz"));
    EXPECT_FALSE (info.isValid);
    expectNoMetadata (info);
}

TEST_F (CalibrationListing, AFifoNamedLikeACalibrationIsListedUnreadableAtOnce)
{
    const auto fifo = folder.getChildFile (listedName);
    // Opening a fifo for reading blocks until a writer comes, so a listing that simply opened it
    // would hang this test. The assertion must stop the test on failure: a missing file is also
    // reported as not valid, and the check below would pass without a fifo.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto info = NPZConfigLoader::readListingMeta (fifo);
    EXPECT_FALSE (info.isValid);
}

