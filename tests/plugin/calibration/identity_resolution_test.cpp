// A calibration known only by its identity resolved to a local file: by its path
// (through redirects, when the uuids agree), by its uuid in the calibrations folder, by
// the newest current file named with its calibration id, and finally through the
// server-calibration resolver.

#include "calibration_loading_support.h"
#include "loadflow_fixtures.h"

#include "plugin/calibration/configuration_manager.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Manager = RezovErizo::ConfigurationManager;
using Identity = Manager::CalibrationIdentity;

namespace
{
class IdentityResolution : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder.createDirectory();
        const std::lock_guard lock (manager.resolverMutex);
        manager.calibrationFileResolver = [this] (const juce::String& id) {
            ++resolverCalls;
            resolverAskedFor = id;
            return resolverAnswer;
        };
    }

    /** A copy of a load-flow recipe at file. */
    juce::File place (const char* fixture, const juce::File& file)
    {
        writeFileBytes (file, readFileBytes (loadflowFixture (fixture)));
        return file;
    }
    juce::File placeInFolder (const char* fixture, const juce::String& name) { return place (fixture, folder.getChildFile (name)); }

    static Identity identity (const juce::String& uuid, const juce::String& id = {}, const juce::String& path = {})
    {
        Identity result;
        result.uuid = uuid;
        result.calibrationId = id;
        result.configPath = path;
        return result;
    }

    TempHome home;
    juce::File folder = Manager::getCalibrationsFolder();
    juce::File elsewhere = home.home().getChildFile ("elsewhere");
    Manager manager;
    std::atomic<int> resolverCalls { 0 };
    juce::String resolverAskedFor;
    juce::File resolverAnswer;
};
} // namespace

TEST_F (IdentityResolution, APathWithTheSameUuidIsTakenWithoutLookingAtTheFolder)
{
    const auto saved = place (kNewestName, elsewhere.getChildFile ("room.tessaly-recipe"));
    placeInFolder (kNewestName, kNewestName);

    EXPECT_EQ (manager.resolveIdentityToFile (identity (kNewestUuid, "0a1b2c3d", saved.getFullPathName())), saved);
    EXPECT_EQ (resolverCalls, 0);
}

TEST_F (IdentityResolution, ASupersededPathLeadsToItsReplacementWhenTheUuidsAgree)
{
    const auto replacement = placeInFolder (kNewestName, "replacement.tessaly-recipe");
    const auto superseded = folder.getChildFile ("superseded.tessaly-recipe");
    writeRedirectRecord (superseded, "replacement.tessaly-recipe", "Old-Uuid", kNewestUuid);

    struct Case
    {
        const char* uuid;
        bool found;
    };
    const Case cases[] = {
        { kNewestUuid, true }, // the replacement's own uuid
        { "old-uuid", true },  // a uuid passed on the way
        { "someone-else", false },
    };
    for (const auto& c : cases)
    {
        const auto found = manager.resolveIdentityToFile (identity (c.uuid, {}, superseded.getFullPathName()));
        EXPECT_EQ (found, c.found ? replacement : juce::File()) << c.uuid;
    }
}

TEST_F (IdentityResolution, WithoutAUuidThePathIsTakenOnlyWhenItsFileHasNoneEither)
{
    const auto withUuid = place (kNewestName, elsewhere.getChildFile ("a.tessaly-recipe"));
    const auto withoutUuid = place (kWithoutUuidName, elsewhere.getChildFile ("b.tessaly-recipe"));

    EXPECT_EQ (manager.resolveIdentityToFile (identity ({}, {}, withUuid.getFullPathName())), juce::File());
    EXPECT_EQ (manager.resolveIdentityToFile (identity ({}, {}, withoutUuid.getFullPathName())), withoutUuid);
}

TEST_F (IdentityResolution, PathsThatAreNotPlainLocalAbsolutePathsSkipThePathRoute)
{
    // Each names an existing calibration without uuid, which the path route would take.
    const auto file = place (kWithoutUuidName, elsewhere.getChildFile ("c.tessaly-recipe"));
    elsewhere.getChildFile ("sub").createDirectory();
    const juce::String paths[] = {
        "elsewhere/c.tessaly-recipe",
        "/" + file.getFullPathName(),
        "\\" + file.getFullPathName(),
        elsewhere.getFullPathName() + "/sub/../c.tessaly-recipe",
        elsewhere.getFullPathName() + "/./c.tessaly-recipe",
    };
    for (const auto& path : paths)
        EXPECT_EQ (manager.resolveIdentityToFile (identity ({}, {}, path)), juce::File()) << path;
    EXPECT_EQ (resolverCalls, 0);
}

TEST_F (IdentityResolution, FindsTheUuidInTheCalibrationsFolderAlsoThroughARedirect)
{
    placeInFolder (kNewestName, kNewestName);
    const auto older = placeInFolder (kOlderName, kOlderName);
    EXPECT_EQ (manager.resolveIdentityToFile (identity (kOlderUuid)), older);

    // A record superseding "retired-uuid" leads to the calibration that replaced it.
    writeRedirectRecord (folder.getChildFile ("calibration_0a1b2c3d_20261201_000000.tessaly-recipe"), kOlderName, "retired-uuid", kOlderUuid);
    EXPECT_EQ (manager.resolveIdentityToFile (identity ("retired-uuid")), older);

    // A file outside the folder, or in a subfolder of it, is never found by uuid.
    place (kNewestName, folder.getChildFile ("sub").getChildFile ("x.tessaly-recipe"));
    folder.getChildFile (kNewestName).deleteFile();
    EXPECT_EQ (manager.resolveIdentityToFile (identity (kNewestUuid)), juce::File());
}

TEST_F (IdentityResolution, TheCalibrationIdTakesTheNewestCurrentFileOfItsKey)
{
    const auto a = placeInFolder (kWithoutUuidName, "calibration_0a1b2c3d_20261221_120000.tessaly-recipe");
    const auto b = placeInFolder (kWithoutUuidName, "calibration_0A1B2C3D_20261220_120000.tessaly-recipe");
    const auto superseded = folder.getChildFile ("calibration_0a1b2c3d_20261222_120000.tessaly-recipe");
    writeRedirectRecord (superseded, a.getFileName(), "x", "y");
    placeInFolder (kWithoutUuidName, "calibration_0a1b2c3e_20261221_120000.tessaly-recipe");

    const auto now = modificationTime (a);
    setModificationTime (a, now - std::chrono::hours (2));
    setModificationTime (b, now - std::chrono::hours (1));
    setModificationTime (superseded, now); // newest of all, but superseded
    EXPECT_EQ (manager.resolveIdentityToFile (identity ({}, "0a1b2c3d")), b);

    setModificationTime (a, now - std::chrono::minutes (10));
    EXPECT_EQ (manager.resolveIdentityToFile (identity ({}, "0a1b2c3d-ffff")), a); // the first 8 characters are the key
    EXPECT_EQ (resolverCalls, 0);
}

TEST_F (IdentityResolution, AskTheServerResolverWithTheFullIdWhenNoFileCarriesIt)
{
    placeInFolder (kWithoutUuidName, "calibration_0a1b2c3d_20261221_120000.tessaly-recipe");
    const auto fetched = place (kNewestName, elsewhere.getChildFile ("downloaded.tessaly-recipe"));

    struct Case
    {
        const char* id;
        juce::File answer;
        juce::File expected;
    };
    const Case cases[] = {
        { "deadbeef-0001", fetched, fetched },
        { "deadbeef-0001", elsewhere.getChildFile ("missing.tessaly-recipe"), {} },
        { "deadbeef-0001", elsewhere, {} }, // a folder is no calibration
        { "0a1b", fetched, fetched },       // shorter than a key: no file name matches it
    };
    for (const auto& c : cases)
    {
        resolverAnswer = c.answer;
        resolverCalls = 0;
        EXPECT_EQ (manager.resolveIdentityToFile (identity ({}, c.id)), c.expected) << c.id;
        EXPECT_EQ (resolverCalls, 1);
        EXPECT_EQ (resolverAskedFor, c.id);
    }
}

TEST_F (IdentityResolution, AnIdentityWithNothingToGoByResolvesToNothing)
{
    placeInFolder (kWithoutUuidName, "calibration_0a1b2c3d_20261221_120000.tessaly-recipe");
    resolverAnswer = loadflowFixture (kNewestName);
    EXPECT_EQ (manager.resolveIdentityToFile (Identity()), juce::File());
    EXPECT_EQ (resolverCalls, 0);
}

// Opening a FIFO for reading waits for a writer: one named like a calibration must not
// stop the search in the folder (which session restore, linked state and recall use).
TEST_F (IdentityResolution, AFifoInTheFolderDoesNotBlockTheSearch)
{
    const auto fifo = folder.getChildFile ("calibration_0a1b2c3d_20991231_235959.tessaly-recipe");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto saved = placeInFolder (kNewestName, kNewestName);

    EXPECT_EQ (manager.resolveIdentityToFile (identity (kNewestUuid)), saved);
}

