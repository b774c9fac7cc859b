// The page's list of local calibration files: NumPy-written files in the calibrations
// folder of a temporary home, scanned by discovery; the leftovers of downloads that carry
// no metadata deleted once per calibration id, and nothing else.

#include "cloud_fixtures.h"
#include "recording_page_events.h"

#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/npz_config_loader.h"
#include "plugin/cloud/local_calibration_list.h"

#include "support/message_thread.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using ConfigInfo = ConfigurationDiscovery::ConfigInfo;

// Gives a file from the listing subfolder of the fixture directory that the build passes in as a
// macro.
juce::File listingFixture (const char* name)
{
    return juce::File (REZOVERIZO_CALIBRATION_FIXTURE_DIR).getChildFile ("listing").getChildFile (name);
}

// Sets the three inputs of the gate by hand, without files. Several reasons can hold at once: the
// first row is unreadable, too new and without metadata, and reports just "unreadable". An empty
// reason means the file is not gated.
TEST (LocalCalibrationGate, TheFirstReasonThatAppliesWins)
{
    struct Case
    {
        bool unreadable;
        std::int32_t headerStatus;
        bool hasCreationMetadata;
        const char* reason;
    };
    const auto newer = ConfigurationDiscovery::headerNeedsNewerProgram;
    const auto readable = ConfigurationDiscovery::headerReadable;
    const Case cases[] = {
        { true, newer, false, "unreadable" },
        { true, readable, true, "unreadable" },
        { false, newer, false, "update" },
        { false, newer, true, "update" },
        { false, readable, false, "invalid" },
        { false, readable, true, "" },
    };
    for (const auto& c : cases)
    {
        ConfigInfo info;
        info.unreadable = c.unreadable;
        info.headerStatus = c.headerStatus;
        info.hasMetaCreatedAt = c.hasCreationMetadata;
        EXPECT_EQ (LocalCalibrationList::gateReason (info), juce::String (c.reason))
            << c.unreadable << " " << c.headerStatus << " " << c.hasCreationMetadata;
    }
}

// The name decides whether a file without metadata may be deleted automatically, so near misses
// matter. A download needs eight lower-case hex digits, then _v with at least one digit, then the
// date and time, and nothing after the extension. Without the version part the name is that of an
// import, which must stay.
TEST (LocalCalibrationGate, OnlyDownloadNamesCountAsDownloads)
{
    const std::pair<const char*, bool> cases[] = {
        { "calibration_abcdef12_v2_20260305_140309.tessaly-recipe", true },
        { "calibration_abcdef12_v17_20260305_140309.tessaly-recipe", true },
        { "calibration_abcdef12_20260305_140309.tessaly-recipe", false }, // an import
        { "calibration_2026-03-05_140309.tessaly-recipe", false },
        { "calibration_ABCDEF12_v2_20260305_140309.tessaly-recipe", false }, // downloads write lower case
        { "calibration_abcdef12_v_20260305_140309.tessaly-recipe", false },
        { "calibration_abcdef12_v2_20260305_140309.tessaly-recipe.part", false },
        { "mine.tessaly-recipe", false },
    };
    for (const auto& [name, download] : cases)
        EXPECT_EQ (LocalCalibrationList::isDownloadFileName (name), download) << name;
}

// Runs the list against real files in a temporary home. Tests place fixtures under chosen names,
// call scan(), and look up records in the payload the page received. Scanning goes on away from
// the caller and ends in an event, so scan() waits for the page's event count to grow. A test that
// needs outdated scan results calls makeListing() directly.
class LocalCalibrationListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The manager comes first because the list is built on a reference to it; TearDown() lets
        // go of them in the opposite order.
        runOnMessageThread ([this] {
            manager = std::make_unique<ConfigurationManager>();
            list = std::make_unique<LocalCalibrationList> (*manager, page);
        });
    }

    void TearDown() override
    {
        // Lets messages already posted run while the list and the manager still exist.
        flushMessages();
        runOnMessageThread ([this] {
            list.reset();
            manager.reset();
        });
    }

    // Creates the calibrations folder on first use. The name given here matters as much as the
    // fixture's content, as deletion depends on both.
    juce::File place (const juce::File& fixture, const juce::String& name)
    {
        const auto target = folder.getChildFile (name);
        EXPECT_TRUE (folder.createDirectory());
        EXPECT_TRUE (fixture.copyFileTo (target));
        return target;
    }

    /** Scans, and waits for the list that reaches the page. */
    juce::var scan()
    {
        const auto before = page.count (LocalCalibrationList::listEvent);
        runOnMessageThread ([this] { list->scanAndPush(); });
        // After a timeout the function goes on and returns the last list, or a void value when
        // there was none.
        EXPECT_TRUE (waitUntil ([&] { return page.count (LocalCalibrationList::listEvent) > before; }));
        const auto lists = page.events (LocalCalibrationList::listEvent);
        return lists.empty() ? juce::var() : lists.back().payload;
    }

    // Keeps the order of the listing, and gives an empty array when the member is missing or is
    // not an array.
    static juce::StringArray namesIn (const juce::var& listing)
    {
        juce::StringArray names;
        if (const auto* records = listing["calibrations"].getArray())
            for (const auto& record : *records)
                names.add (record["fileName"].toString());
        return names;
    }

    // A name that is not listed gives a void value. Reading a member from that yields an empty
    // text, so the caller's comparison fails without a crash.
    static juce::var recordNamed (const juce::var& listing, const juce::String& name)
    {
        if (const auto* records = listing["calibrations"].getArray())
            for (const auto& record : *records)
                if (record["fileName"].toString() == name)
                    return record;
        return {};
    }

    // Has to stand before the folder, whose initialiser asks for the default calibrations folder
    // and must get the one in the temporary home.
    TempHome home;
    juce::File folder = ConfigurationManager::getDefaultCalibrationsFolder();
    // Declared before the list, which refers to it, and so destroyed later.
    RecordingPageEvents page;
    std::unique_ptr<ConfigurationManager> manager;
    std::unique_ptr<LocalCalibrationList> list;
};

TEST_F (LocalCalibrationListTest, AnEmptyOrMissingFolderListsNothingButTheLoadedIdentity)
{
    {
        // The name and the path belong together, so both are set under the mutex that guards them.
        const std::lock_guard<std::mutex> lock (manager->stateMutex);
        manager->fileName = "Living room.tessaly-recipe";
        manager->configPath = "/somewhere/Living room.tessaly-recipe";
    }
    // The missing folder is tried first, since the second pass creates it.
    for (const bool folderExists : { false, true })
    {
        if (folderExists)
            ASSERT_TRUE (folder.createDirectory());
        const auto listing = scan();
        // A page that walks the records needs an empty array here, not an absent member.
        ASSERT_NE (listing["calibrations"].getArray(), nullptr);
        EXPECT_TRUE (listing["calibrations"].getArray()->isEmpty());
        // The identity comes from the manager and not from the scan: the named file is not in the
        // folder, yet it is reported.
        EXPECT_EQ (listing["currentConfig"].toString(), "Living room.tessaly-recipe");
        EXPECT_EQ (listing["currentConfigPath"].toString(), "/somewhere/Living room.tessaly-recipe");
        const auto names = listing.getDynamicObject()->getProperties();
        // Guards against extra members; the next three lines fix their order.
        ASSERT_EQ (names.size(), 3);
        EXPECT_EQ (names.getName (0).toString(), "calibrations");
        EXPECT_EQ (names.getName (1).toString(), "currentConfig");
        EXPECT_EQ (names.getName (2).toString(), "currentConfigPath");
    }
}

TEST_F (LocalCalibrationListTest, AReadableFileIsListedWithItsMetadataInOrder)
{
    const auto file = place (listingFixture ("meta_v3.tessaly-recipe"), "calibration_cafe0001_v3_20240305_141500.tessaly-recipe");
    const auto record = recordNamed (scan(), file.getFileName());
    ASSERT_TRUE (record.isObject());

    // The record has no gateReason because the file is not gated.
    const juce::StringArray order { "fileName", "filePath", "jobId", "createdAt", "fileSize", "calibrationName",
                                    "speakerCalVersion", "headphoneCalVersion", "metaUserId", "gated" };
    juce::StringArray members;
    for (const auto& property : record.getDynamicObject()->getProperties())
        members.add (property.name.toString());
    EXPECT_EQ (members, order);

    EXPECT_EQ (record["filePath"].toString(), file.getFullPathName());
    EXPECT_EQ (record["jobId"].toString(), "cafe0001");
    // juce::Time counts months from 0, so the 2 is March: 5 March 2024, 14:15 local time, the same
    // moment as in the file name.
    EXPECT_EQ (record["createdAt"].toString(), juce::Time (2024, 2, 5, 14, 15, 0, 0, true).toISO8601 (true));
    EXPECT_EQ (static_cast<juce::int64> (record["fileSize"]), file.getSize());
    EXPECT_EQ (record["calibrationName"].toString(), "Living room");
    EXPECT_EQ (static_cast<juce::int64> (record["speakerCalVersion"]), 5);
    EXPECT_EQ (static_cast<juce::int64> (record["headphoneCalVersion"]), 2);
    EXPECT_EQ (static_cast<int> (record["metaUserId"]), 42);
    EXPECT_FALSE (static_cast<bool> (record["gated"]));
}

TEST_F (LocalCalibrationListTest, ADownloadWithoutMetadataGoesOncePerCalibrationId)
{
    // Has a download's name but no creation metadata, the two conditions for automatic deletion.
    const auto first = place (listingFixture ("meta_without_created_at.npz"), "calibration_abcdef12_v2_20260305_140309.tessaly-recipe");
    const auto listing = scan();
    EXPECT_FALSE (first.exists());
    // The file is removed before the listing is put together, so the page does not see a record
    // for it.
    EXPECT_FALSE (namesIn (listing).contains (first.getFileName()));
    EXPECT_EQ (list->autoDeletedCalibrationIds(), juce::StringArray ("abcdef12"));

    // The download comes again without metadata: this instance keeps it, marked.
    const auto second = place (listingFixture ("meta_without_created_at.npz"), "calibration_abcdef12_v2_20260306_090000.tessaly-recipe");
    // The id abcdef12 was used up by the first deletion, so the file stays although its name and
    // content qualify again. Without this rule a calibration that keeps arriving without metadata
    // would vanish after every download.
    const auto record = recordNamed (scan(), second.getFileName());
    EXPECT_TRUE (second.existsAsFile());
    EXPECT_TRUE (static_cast<bool> (record["gated"]));
    EXPECT_EQ (record["gateReason"].toString(), "invalid");
    // The kept file adds no second entry for its id.
    EXPECT_EQ (list->autoDeletedCalibrationIds(), juce::StringArray ("abcdef12"));
}

TEST_F (LocalCalibrationListTest, FilesWithoutMetadataThatNoDownloadWroteStayListedAsInvalid)
{
    // Differs from a download's name just in the missing _v2 part.
    const auto imported = place (listingFixture ("meta_without_created_at.npz"), "calibration_abcdef12_20260305_140309.tessaly-recipe");
    const auto dated = place (listingFixture ("meta_without_created_at.npz"), "calibration_2026-03-05_140309.tessaly-recipe");
    const auto listing = scan();
    for (const auto& file : { imported, dated })
    {
        EXPECT_TRUE (file.existsAsFile()) << file.getFileName();
        EXPECT_EQ (recordNamed (listing, file.getFileName())["gateReason"].toString(), "invalid") << file.getFileName();
    }
    // Neither file used up the one deletion allowed for an id.
    EXPECT_TRUE (list->autoDeletedCalibrationIds().isEmpty());
}

TEST_F (LocalCalibrationListTest, AFileForANewerProgramIsListedForAnUpdateAndNeverDeleted)
{
    // The name is that of a download, so it is the update reason that keeps the file: a newer
    // program can still read it.
    const auto file = place (listingFixture ("meta_v4.tessaly-recipe"), "calibration_0000000a_v4_20260305_140309.tessaly-recipe");
    const auto record = recordNamed (scan(), file.getFileName());
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_TRUE (static_cast<bool> (record["gated"]));
    EXPECT_EQ (record["gateReason"].toString(), "update");
}

// Feeds makeListing() with scan results that no longer fit the disk. Deletion compares size and
// modification time with the file as it is now, so a file replaced since the scan, perhaps by a
// finished download, is kept and listed.
TEST_F (LocalCalibrationListTest, AFileThatChangedOrVanishedSinceTheScanIsNotDeleted)
{
    const auto growing = place (listingFixture ("meta_without_created_at.npz"), "calibration_00000001_v2_20260305_140309.tessaly-recipe");
    const auto touched = place (listingFixture ("meta_without_created_at.npz"), "calibration_00000002_v2_20260305_140309.tessaly-recipe");
    const auto vanished = place (listingFixture ("meta.npz"), "calibration_00000003_v2_20260305_140309.tessaly-recipe");

    auto sizeChanged = NPZConfigLoader::readListingMeta (growing);
    // The scan result is altered and not the file: to the check, the file now looks one byte
    // larger than when it was scanned.
    sizeChanged.fileSize -= 1;
    auto timeChanged = NPZConfigLoader::readListingMeta (touched);
    timeChanged.modifiedTime -= 1000;
    // Read while the file still exists, so the result describes a file that is gone by the time
    // the listing is made.
    const auto gone = NPZConfigLoader::readListingMeta (vanished);
    ASSERT_TRUE (vanished.deleteFile());

    juce::var listing;
    runOnMessageThread ([&] { listing = list->makeListing ({ sizeChanged, timeChanged, gone }); });
    EXPECT_TRUE (growing.existsAsFile());
    EXPECT_TRUE (touched.existsAsFile());
    // The vanished file is left out, and the other two keep the order in which they were passed
    // in.
    EXPECT_EQ (namesIn (listing), juce::StringArray (growing.getFileName(), touched.getFileName()));
    // The ids stay unused, so a later scan with matching values may still delete these files.
    EXPECT_TRUE (list->autoDeletedCalibrationIds().isEmpty());
}

TEST_F (LocalCalibrationListTest, AClosedPageGetsNoListAndNothingIsDeleted)
{
    const auto file = place (listingFixture ("meta_without_created_at.npz"), "calibration_abcdef12_v2_20260305_140309.tessaly-recipe");
    // Closed before the scan starts, so it is already closed when the result comes in.
    page.open = false;
    runOnMessageThread ([this] { list->scanAndPush(); });
    // A check that nothing happens: long enough for the scan on an idle machine, and
    // harmless when the scan is slower (it then finds the page closed later).
    juce::Thread::sleep (300);
    // Runs a result the scan may have posted; without this the checks below could pass merely
    // because it was still waiting.
    flushMessages();
    EXPECT_EQ (page.count (LocalCalibrationList::listEvent), 0u);
    // With an open page this same name and content would have been deleted.
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_TRUE (list->autoDeletedCalibrationIds().isEmpty());
}

TEST_F (LocalCalibrationListTest, ANameWithoutCalibrationNameLeavesTheMemberOut)
{
    // The processor's unknown-stage archive names no calibration (and has no metadata).
    const auto file = place (juce::File (REZOVERIZO_CALIBRATION_FIXTURE_DIR).getChildFile ("processor/calibration_5e1f0a02.npz"),
                             "calibration_5e1f0a02_20260305_140309.tessaly-recipe");
    // The file lacks metadata, but its name has no version part, so it is listed as an import
    // would be and not deleted.
    const auto record = recordNamed (scan(), file.getFileName());
    ASSERT_TRUE (record.isObject());
    // Looks for the member itself, since reading it would not tell an absent name from an empty
    // one.
    EXPECT_FALSE (record.getDynamicObject()->hasProperty ("calibrationName"));
}
} // namespace
