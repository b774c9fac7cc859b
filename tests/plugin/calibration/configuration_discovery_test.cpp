/*
 * Runs the calibration folder searches and checks which files they report, in what order and with
 * which details. The fixture puts files into the default calibrations folder, starts a
 * callback-based search and blocks until the result arrives, so a test reads as plain sequential
 * code. The latest-file search and the full listing share that waiting helper, and several tests
 * run both on the same files to show that they agree. The file name parsers and the ordering
 * function are also called directly, without a search.
 */
#include "calibration_loading_support.h"
#include "support/message_thread.h"

#include "plugin/calibration/configuration_discovery.h"
#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/listing_meta_cache.h"
#include "plugin/calibration/npz_config_loader.h"
#include "support/temp_home.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Discovery = ConfigurationDiscovery;
using ConfigInfo = Discovery::ConfigInfo;

namespace
{
class ConfigurationDiscoveryTest : public ::testing::Test
{
protected:
    // The name may hold a subfolder, as in "sub/calibration_...", because it is resolved as a path
    // relative to the folder.
    juce::File place (const char* fixture, const juce::String& name)
    {
        return placeFixture (fixture, folder.getChildFile (name));
    }

    juce::File placeBytes (const juce::String& name, const Bytes& bytes)
    {
        const auto file = folder.getChildFile (name);
        writeFileBytes (file, bytes);
        return file;
    }

    /** The newest file as the latest-file search delivers it on the message thread. */
    ConfigInfo latest() { return await<ConfigInfo> (&Discovery::findLatestConfigurationAsync); }

    juce::Array<ConfigInfo> all() { return await<juce::Array<ConfigInfo>> (&Discovery::findAllConfigurationsAsync); }

    /** Starts a search and waits for its one callback. */
    template <typename Result>
    Result await (void (*start) (std::function<void (Result)>))
    {
        // The counter and the promise are shared with the callback by value, so a callback that
        // arrives after the timeout below still finds them alive.
        auto calls = std::make_shared<std::atomic<int>> (0);
        auto delivered = std::make_shared<std::promise<Result>>();
        auto result = delivered->get_future();
        start ([calls, delivered] (Result value)
        {
            EXPECT_TRUE (juce::MessageManager::existsAndIsCurrentThread());
            // Only the first call fulfils the promise. A second set_value would throw, so further
            // calls just raise the count, which is checked at the end.
            if (calls->fetch_add (1) == 0)
                delivered->set_value (std::move (value));
        });

        // This wait blocks without dispatching messages, so the callback has to be delivered by a
        // thread other than the one running the test.
        if (result.wait_for (std::chrono::seconds (10)) != std::future_status::ready)
        {
            ADD_FAILURE() << "no result delivered";
            // The failure is recorded without ending the test, which goes on with a default
            // result: an empty record or an empty array.
            return {};
        }
        // Flushing before the count is read gives a surplus callback that is already queued the
        // chance to run and be counted.
        flushMessages();
        EXPECT_EQ (calls->load(), 1);
        return result.get();
    }

    // Keeps the order of the listing, so comparing the names checks the sorting as well as the
    // contents.
    static juce::StringArray namesOf (const juce::Array<ConfigInfo>& infos)
    {
        juce::StringArray names;
        for (const auto& info : infos)
            names.add (info.file.getFileName());
        return names;
    }

    // Must stay declared before the folder: members are initialised in declaration order, and the
    // default folder has to be looked up while the temporary home exists.
    TempHome home;
    juce::File folder = ConfigurationManager::getDefaultCalibrationsFolder();
};

/** Bytes that start like a zip archive or a recipe and are otherwise padding. */
Bytes startingWith (std::initializer_list<std::uint8_t> start, std::size_t size)
{
    Bytes bytes (size, 0);
    // Copies without growing the buffer, so size must be at least the number of start bytes.
    std::copy (start.begin(), start.end(), bytes.begin());
    return bytes;
}

// Builds a record in memory for the ordering checks, with createdAt in milliseconds since the
// epoch. No file has to exist at the path.
ConfigInfo record (const char* path, std::int64_t createdAt, const char* uuid, std::int64_t modified)
{
    ConfigInfo info;
    info.file = juce::File (path);
    info.createdAt = juce::Time (createdAt);
    info.uuid = uuid;
    info.modifiedTime = modified;
    return info;
}
} // namespace

TEST_F (ConfigurationDiscoveryTest, WithoutAFolderDeliversNothingFound)
{
    ASSERT_FALSE (folder.exists());
    const auto newest = latest();
    EXPECT_EQ (newest.file, juce::File());
    EXPECT_FALSE (newest.isValid);
    EXPECT_TRUE (all().isEmpty());
}

TEST_F (ConfigurationDiscoveryTest, TheLaterNameTimeStampIsTheLatestWhateverTheModificationTimes)
{
    const auto older = place ("recipe_v3.tessaly-recipe", "calibration_0a1b2c3d_v2_20240305_141500.tessaly-recipe");
    const auto newer = place ("structured.npz", "calibration_ffee0011_20240306_090000.tessaly-recipe");
    // The file with the earlier name stamp is made 24 hours younger on disk, so a search that went
    // by modification time would pick the wrong one.
    setModificationTime (older, modificationTime (newer) + std::chrono::hours (24));

    const auto newest = latest();
    EXPECT_EQ (newest.file, newer);
    EXPECT_TRUE (newest.isValid);
    EXPECT_EQ (newest.jobId, "ffee0011");
    // juce::Time counts months from zero, so 2 is March, and the last argument selects local time.
    EXPECT_EQ (newest.createdAt, juce::Time (2024, 2, 6, 9, 0, 0, 0, true));
    EXPECT_EQ (newest.fileSize, newer.getSize());
    EXPECT_EQ (newest.modifiedTime, modificationMillis (newer));
    EXPECT_TRUE (newest.uuid.isEmpty()); // a plain archive under a recipe name
    EXPECT_TRUE (newest.calibrationName.isEmpty()); // this search reads no metadata
    EXPECT_FALSE (newest.metadataChecked);

    const auto listed = all();
    EXPECT_EQ (namesOf (listed), juce::StringArray (newer.getFileName(), older.getFileName()));
    // The spaces around the uuid are expected to survive, so it is delivered untrimmed.
    EXPECT_EQ (listed[1].uuid, " AB12-CD ");
    EXPECT_EQ (listed[1].speakerCalibrationVersion, 3);
    EXPECT_EQ (listed[1].headphoneCalibrationVersion, 1);
    EXPECT_EQ (listed[1].jobId, "0a1b2c3d");
    // The literal is split before the d because a hex escape takes in every hex digit that
    // follows, and d is one.
    EXPECT_EQ (listed[0].calibrationName, juce::String::fromUTF8 ("Wohnzimmer \xe2\x80\x93 S\xc3\xbc" "d"));
}

TEST_F (ConfigurationDiscoveryTest, ReadsADatedOnlyName)
{
    const auto file = place ("structured.npz", "calibration_2024-03-05_141500.tessaly-recipe");
    const auto newest = latest();
    EXPECT_EQ (newest.file, file);
    // Without a separate hex id, the whole date and time part serves as the job id.
    EXPECT_EQ (newest.jobId, "2024-03-05_141500");
    EXPECT_EQ (newest.createdAt, juce::Time (2024, 2, 5, 14, 15, 0, 0, true));
}

TEST_F (ConfigurationDiscoveryTest, IgnoresNamesThatDoNotMatchAsAWhole)
{
    const char* ignored[] = {
        "calibration_0A1B2C3D_20240305_141500.tessaly-recipe", // upper-case hex
        "calibration_0a1b2c3_20240305_141500.tessaly-recipe",  // seven digits
        "calibration_0a1b2c3d_20240305_141500_copy.tessaly-recipe",
        "Calibration_0a1b2c3d_20240305_141500.tessaly-recipe",
        "calibration_0a1b2c3d_v_20240305_141500.tessaly-recipe",
        "calibration_0a1b2c3d_20240305_141500.tessaly-recipe.bak",
        "calibration_0a1b2c3d_20240305_141500.npz",
        "x_calibration_0a1b2c3d_20240305_141500.tessaly-recipe",
    };
    for (const auto* name : ignored)
        place ("structured.npz", name);
    // Its 2023 stamp is older than those of the ignored names and of the nested file, so any of
    // them accepted by mistake would win the latest-file search.
    const auto valid = place ("structured.npz", "calibration_0a1b2c3d_v12_20230101_000000.tessaly-recipe");
    const auto nested = place ("structured.npz", "sub/calibration_ffffffff_20990101_000000.tessaly-recipe");

    EXPECT_EQ (latest().file, valid);
    EXPECT_EQ (namesOf (all()), juce::StringArray (valid.getFileName()));

    for (const auto* name : ignored)
    {
        // A name that does not match yields time zero and an empty job id.
        EXPECT_EQ (Discovery::parseTimestampFromFileName (name).toMilliseconds(), 0) << name;
        EXPECT_TRUE (Discovery::parseJobIdFromFileName (name).isEmpty()) << name;
    }
    // Confirms that the nested file is really there, so its absence from the results means that
    // subfolders are not searched.
    EXPECT_TRUE (nested.existsAsFile());
}

TEST_F (ConfigurationDiscoveryTest, OrdersTiesByUuidThenModificationTimeThenPath)
{
    const auto plain = place ("structured_compressed.npz", "calibration_0a1b2c3d_20240305_141500.tessaly-recipe");
    const auto withUuid = place ("recipe_v3.tessaly-recipe", "calibration_0a1b2c3d_v3_20240305_141500.tessaly-recipe");
    // Both names carry the same stamp, and the file with the uuid is made an hour older, so it can
    // only come first if the uuid outranks the modification time.
    setModificationTime (withUuid, modificationTime (plain) - std::chrono::hours (1));

    EXPECT_EQ (latest().file, withUuid);
    EXPECT_EQ (namesOf (all()), juce::StringArray (withUuid.getFileName(), plain.getFileName()));

    // Listed in the expected order, with later criteria pointing the other way. The second record
    // beats the third by its uuid although its modification time is 5 against 20, and the third
    // beats the fourth by time although its path is larger.
    const ConfigInfo records[] = {
        record ("/c/b", 2000, "", 10),   // later stamp first
        record ("/c/a", 1000, "u", 5),   // a uuid before none
        record ("/c/b", 1000, "", 20),   // then the later modification
        record ("/c/a", 1000, "", 10),   // then the smaller path
        record ("/c/b", 1000, "", 10),
    };
    for (std::size_t i = 0; i < std::size (records); ++i)
    {
        // A record must not come before itself, and each pair may hold in one direction only, as
        // sorting needs a strict ordering.
        EXPECT_FALSE (Discovery::isNewerConfiguration (records[i], records[i])) << i;
        for (std::size_t j = i + 1; j < std::size (records); ++j)
        {
            EXPECT_TRUE (Discovery::isNewerConfiguration (records[i], records[j])) << i << " before " << j;
            EXPECT_FALSE (Discovery::isNewerConfiguration (records[j], records[i])) << j << " after " << i;
        }
    }
}

TEST_F (ConfigurationDiscoveryTest, JudgesFilesBySizeAndFirstBytes)
{
    const std::initializer_list<std::uint8_t> zip = { 0x50, 0x4B, 0x03, 0x04, 0x14 };
    const std::initializer_list<std::uint8_t> recipe = { 'T', 'S', 'L', 'Y', 3 };
    // One byte under the accepted size. Its 2024 stamp would make it the latest if it were let
    // through.
    placeBytes ("calibration_00000001_20240101_000000.tessaly-recipe", startingWith (zip, 1023));
    const auto smallest = placeBytes ("calibration_00000002_20230101_000000.tessaly-recipe", startingWith (zip, 1024));
    // Large enough at 2048 bytes and also stamped 2024, but it starts like neither kind of file.
    placeBytes ("calibration_00000003_20240101_000000.tessaly-recipe", Bytes (2048, 'x'));

    EXPECT_EQ (latest().file, smallest);

    // A recipe too short for its header qualifies, without versions or uuid.
    const auto shortRecipe = placeBytes ("calibration_00000004_20230601_000000.tessaly-recipe", startingWith (recipe, 1500));
    // The June 2023 stamp now beats the January 2023 one, so a second search has to return the new
    // file.
    const auto newest = latest();
    EXPECT_EQ (newest.file, shortRecipe);
    EXPECT_EQ (newest.speakerCalibrationVersion, 0);
    EXPECT_TRUE (newest.uuid.isEmpty());

    EXPECT_EQ (namesOf (all()), juce::StringArray (shortRecipe.getFileName(), smallest.getFileName()));
}

TEST_F (ConfigurationDiscoveryTest, NegativeHeaderVersionsAreListedAsZero)
{
    place ("listing/meta_negative_versions.tessaly-recipe", "calibration_0a1b2c3d_20240305_141500.tessaly-recipe");
    const auto newest = latest();
    // The uuid shows that the header was read, so the zeros below come from the negative versions
    // and not from a skipped header.
    EXPECT_EQ (newest.uuid, "neg");
    EXPECT_EQ (newest.speakerCalibrationVersion, 0);
    EXPECT_EQ (newest.headphoneCalibrationVersion, 0);
}

TEST_F (ConfigurationDiscoveryTest, TheFullListingForgetsFilesThatLeftTheFolder)
{
    const auto kept = place ("listing/meta.npz", "calibration_0a1b2c3d_20240305_141500.tessaly-recipe");
    const auto deleted = place ("listing/meta.npz", "calibration_0a1b2c3e_20240305_141500.tessaly-recipe");
    const auto elsewhere = placeFixture ("listing/meta.npz",
                                         home.home().getChildFile ("other/calibration_0a1b2c3f_20240305_141500.tessaly-recipe"));
    // Reading this file directly puts it into the cache, although it lies outside the listed
    // folder.
    ASSERT_TRUE (NPZConfigLoader::readListingMeta (elsewhere).isValid);

    auto& cache = ListingMetaCache::instance();
    EXPECT_EQ (all().size(), 2);
    // Entries are keyed by full path, and the listing just made has added this one.
    EXPECT_TRUE (cache.contains (deleted.getFullPathName().toStdString()));

    ASSERT_TRUE (deleted.deleteFile());
    const auto listed = all();
    EXPECT_EQ (namesOf (listed), juce::StringArray (kept.getFileName()));
    EXPECT_EQ (listed[0].calibrationName, "Living room");
    EXPECT_FALSE (cache.contains (deleted.getFullPathName().toStdString()));
    EXPECT_TRUE (cache.contains (kept.getFullPathName().toStdString()));
    // The listing drops only entries of its own folder, so the one from elsewhere stays.
    EXPECT_TRUE (cache.contains (elsewhere.getFullPathName().toStdString()));
}

// Needs no fixture, since the parsers work on the name alone and touch no files.
TEST (ConfigurationDiscoveryNames, ReadsTimeStampsAsLocalTimeAndCarriesOverOutOfRangeParts)
{
    const struct
    {
        const char* name;
        juce::Time expected;
        const char* jobId;
    } cases[] = {
        { "calibration_0a1b2c3d_20240305_141500.tessaly-recipe", juce::Time (2024, 2, 5, 14, 15, 0, 0, true), "0a1b2c3d" },
        { "calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe", juce::Time (2026, 11, 21, 12, 0, 0, 0, true), "0a1b2c3d" },
        { "calibration_2024-03-05_141500.tessaly-recipe", juce::Time (2024, 2, 5, 14, 15, 0, 0, true), "2024-03-05_141500" },
        // the 32nd of January is the 1st of February
        { "calibration_0a1b2c3d_20240132_000000.tessaly-recipe", juce::Time (2024, 1, 1, 0, 0, 0, 0, true), "0a1b2c3d" },
    };
    for (const auto& c : cases)
    {
        // An out-of-range day still counts as a match and rolls over, unlike a malformed name,
        // which gives time zero.
        EXPECT_EQ (Discovery::parseTimestampFromFileName (c.name), c.expected) << c.name;
        EXPECT_EQ (Discovery::parseJobIdFromFileName (c.name), c.jobId) << c.name;
    }
}
