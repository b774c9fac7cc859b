/*
 * Exercises the way from a calibration file to a shared configuration: loading through the cache,
 * making slim copies, swapping the current configuration and matching files by uuid. Fixtures are
 * placed in the calibrations folder, and loadCalibrationCached returns a lease with either a
 * configuration or the failed loader that gives the reason. Loads with caching on go through the
 * process-wide CalibrationConfigCache, which does not keep configurations alive, so entries lapse
 * once a test's leases are gone. Within a test, the lease or pointer must therefore be held while
 * a cache hit is expected.
 */
#include "calibration_loading_support.h"

#include "plugin/calibration/calibration_config_cache.h"
#include "plugin/calibration/calibration_identity_match.h"
#include "plugin/calibration/calibration_lease.h"
#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/slim_configuration.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <thread>
#include <variant>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
// Gives each test a temporary home with a calibrations folder in it; place puts a fixture there
// under a name of the test's choosing.
class CalibrationLeaseTest : public ::testing::Test
{
protected:
    void SetUp() override { folder.createDirectory(); }

    juce::File place (const char* fixture, const juce::String& name)
    {
        return placeFixture (fixture, folder.getChildFile (name));
    }

    // Must stay declared before folder: members are initialised in this order, and the folder is
    // to be worked out with the temporary home in place.
    TempHome home;
    juce::File folder = ConfigurationManager::getCalibrationsFolder();
};

// Writes a small forwarding file: five leading bytes, then JSON that runs to the end of the file.
// The arguments go in unescaped, so they must not contain quotes or backslashes. The target uuid
// is fixed to that of the recipe_v3 fixture.
void writeRecord (const juce::File& file, const juce::String& to, const juce::String& fromUuid)
{
    const auto json = "{\"to\":\"" + to + "\",\"from_uuid\":\"" + fromUuid + "\",\"to_uuid\":\"ab12-cd\"}";
    Bytes bytes = { 'Q', 'R', 'R', 'D', 1 };
    // Both calls point into the same unchanged string, so they form a valid range; the byte count
    // leaves out the terminating null.
    bytes.insert (bytes.end(), json.toRawUTF8(), json.toRawUTF8() + json.getNumBytesAsUTF8());
    writeFileBytes (file, bytes);
}

// A sample count of 0 gives a stage whose vector is empty from the start, which the slim copy must
// not report as dropped.
ProcessorSpec irStage (std::size_t samples)
{
    ProcessorSpec stage;
    stage.type = ProcessorSpec::irType;
    stage.params = std::vector<float> (samples, 0.25f);
    return stage;
}

ProcessorSpec gainStage (float gain)
{
    ProcessorSpec stage;
    stage.type = ProcessorSpec::gainType;
    // Stores a float where irStage stores a vector; params is a variant, and the checks read it
    // back by that type.
    stage.params = gain;
    return stage;
}
} // namespace

TEST_F (CalibrationLeaseTest, LoadsOfTheSameBytesShareOneConfiguration)
{
    const auto file = place ("structured.npz", "a.npz");
    const auto copy = place ("structured.npz", "copy-of-a.npz");

    // This lease stays in scope to the end of the test, which is what makes the second load a hit.
    const auto first = loadCalibrationCached (file, true);
    ASSERT_NE (first.configuration, nullptr);
    EXPECT_EQ (first.failed, nullptr);
    EXPECT_FALSE (first.fromCache);

    // Found by content, not by path.
    const auto second = loadCalibrationCached (copy, true);
    EXPECT_EQ (second.configuration, first.configuration);
    EXPECT_TRUE (second.fromCache);

    // With caching off the file is parsed anew, although a live configuration for the same bytes
    // is there to be found.
    const auto uncached = loadCalibrationCached (file, false);
    ASSERT_NE (uncached.configuration, nullptr);
    EXPECT_NE (uncached.configuration, first.configuration);
    EXPECT_FALSE (uncached.fromCache);
}

TEST_F (CalibrationLeaseTest, TheCacheKeepsNoConfigurationAliveOnItsOwn)
{
    const auto file = place ("structured.npz", "a.npz");
    std::weak_ptr<NPZConfigLoader> released;
    {
        const auto lease = loadCalibrationCached (file, true);
        // Only a weak reference leaves the block, so the lease held the last strong one.
        released = lease.configuration;
    }
    EXPECT_TRUE (released.expired());

    const auto again = loadCalibrationCached (file, true);
    ASSERT_NE (again.configuration, nullptr);
    // The same bytes are parsed again, since the earlier entry can no longer be revived.
    EXPECT_FALSE (again.fromCache);
}

TEST_F (CalibrationLeaseTest, AFailedParseComesBackForItsReasonOnly)
{
    const auto missingFs = place ("failing/missing_fs.npz", "broken.npz");
    const auto newer = place ("recipe_v4.tessaly-recipe", "newer.tessaly-recipe");
    const auto empty = folder.getChildFile ("empty.npz");
    // An existing file of zero bytes is to fail with the same message as a file that is not there.
    writeFileBytes (empty, {});
    const auto missing = folder.getChildFile ("missing.npz");

    const struct
    {
        juce::File file;
        juce::String message;
        // loadStatusOk does not mean that the load worked: three of the four failures carry it.
        // Whether a load failed shows in the lease, where configuration is null and failed is set.
        std::int32_t loadStatus;
    } cases[] = {
        { missingFs, "NPZ file missing required key: 'fs'", NPZConfigLoader::loadStatusOk },
        { newer, "This calibration needs a newer version of Velko", NPZConfigLoader::loadStatusNeedsNewerProgram },
        { empty, "Failed to read file: " + empty.getFullPathName(), NPZConfigLoader::loadStatusOk },
        { missing, "Failed to read file: " + missing.getFullPathName(), NPZConfigLoader::loadStatusOk },
    };

    // The cached pass and the uncached one must report the same, and a failure never counts as
    // coming from the cache.
    for (const bool useCache : { true, false })
    {
        for (const auto& c : cases)
        {
            const auto lease = loadCalibrationCached (c.file, useCache);
            EXPECT_EQ (lease.configuration, nullptr);
            // Fatal, because the following lines dereference the pointer.
            ASSERT_NE (lease.failed, nullptr);
            EXPECT_EQ (lease.failed->errorMessage, c.message);
            EXPECT_EQ (lease.failed->loadStatus, c.loadStatus);
            EXPECT_FALSE (lease.failed->outOfMemory);
            EXPECT_FALSE (lease.fromCache);
        }
    }
}

TEST_F (CalibrationLeaseTest, ConcurrentLoadsOfOneFileEndWithOneConfiguration)
{
    const auto file = place ("structured_compressed.npz", "a.npz");
    // Created at full size before the threads start, since each thread keeps a reference to its
    // element and growth would move them.
    std::vector<CalibrationLease> leases (8);
    std::vector<std::thread> threads;
    for (auto& lease : leases)
        threads.emplace_back ([&lease, file] { lease = loadCalibrationCached (file, true); });
    for (auto& thread : threads)
        thread.join();

    int parsedHere = 0;
    for (const auto& lease : leases)
    {
        ASSERT_NE (lease.configuration, nullptr);
        EXPECT_EQ (lease.configuration, leases.front().configuration);
        // A thread that ends up with another thread's configuration must report fromCache, so of
        // eight leases seven say true and one says false.
        parsedHere += lease.fromCache ? 0 : 1;
    }
    EXPECT_EQ (parsedHere, 1);
}

TEST (CalibrationConfigCacheRetire, SwapsOnlyWhenTheExpectedConfigurationIsStillCurrent)
{
    ConfigurationManager manager;
    const auto initial = manager.getCurrentConfiguration();
    const auto slim = std::make_shared<NPZConfigLoader>();
    manager.installConfiguration (slim);
    const auto full = std::make_shared<NPZConfigLoader>();

    // The caller names the configuration it believes to be current. Here slim has already taken
    // the place of initial, so the swap is refused and none of the three places changes.
    EXPECT_FALSE (CalibrationConfigCache::retire (manager, full, initial));
    EXPECT_EQ (manager.currentConfiguration, slim);
    EXPECT_EQ (manager.previousConfiguration, initial);
    EXPECT_TRUE (manager.retiredConfigurations.empty());

    // On success each configuration moves on by one place: full becomes current, slim becomes
    // previous, and initial, which was previous, goes to the retired list.
    EXPECT_TRUE (CalibrationConfigCache::retire (manager, full, slim));
    EXPECT_EQ (manager.currentConfiguration, full);
    EXPECT_EQ (manager.previousConfiguration, slim);
    ASSERT_EQ (manager.retiredConfigurations.size(), 1u);
    EXPECT_EQ (manager.retiredConfigurations[0], initial);
}

TEST (SlimCopy, DropsImpulseResponseSamplesAndKeepsEverythingElse)
{
    NPZConfigLoader full;
    full.fs = 48000.0f;
    // The input has one stage with no samples, one with 8192, two gains and an empty route, so
    // that dropping, keeping and copying empty entries each show up in the result.
    full.inputs[3].inputProcessors = { irStage (0), gainStage (0.5f) };
    full.inputs[3].routes[0] = { irStage (8192), gainStage (2.0f) };
    full.inputs[3].routes[15] = {};
    full.inputs[3].firstOutput = 15;
    full.inputNames = { "L", "R" };
    full.outputNames = { "A" };
    full.inputIsLfe = { 0, 1 };
    full.outputIsSub = { 1 };
    full.bypassGainFactors = { 0.5f };
    full.bypassDelaysMs = { 1.5f };
    full.bypassPolarity = { -1.0f };
    full.calibrationName = "Room";
    full.createdAt = 1709644500123;
    full.numGroups = 2;
    full.formatVersion = 3;
    full.userId = 42;
    full.hasCreatedAt = true;
    full.pdcMs = 25.5f;
    full.refLoudnessDb = -83.5f;
    full.hasRefLoudness = true;
    full.loudnessGroup = "den";
    full.measurementId = "m-7";

    const auto slim = makeSlimCopy (full);

    EXPECT_TRUE (slim->slim);
    EXPECT_FALSE (full.slim);
    // Uses at, which throws for a missing key, so an input or route lost in copying cannot be
    // created by the check itself.
    const auto& input = slim->inputs.at (3);
    const auto& droppedEmpty = input.inputProcessors[0];
    const auto& dropped = input.routes.at (0)[0];
    EXPECT_TRUE (std::get<std::vector<float>> (droppedEmpty.params).empty());
    EXPECT_FALSE (droppedEmpty.irPayloadDropped); // nothing was there to drop
    EXPECT_TRUE (std::get<std::vector<float>> (dropped.params).empty());
    EXPECT_TRUE (dropped.irPayloadDropped);
    EXPECT_EQ (std::get<float> (input.inputProcessors[1].params), 0.5f);
    EXPECT_EQ (std::get<float> (input.routes.at (0)[1].params), 2.0f);
    EXPECT_TRUE (input.routes.at (15).empty());
    EXPECT_EQ (input.firstOutput, 15);
    // The source must keep its samples, as others may still be using the full configuration.
    EXPECT_EQ (std::get<std::vector<float>> (full.inputs[3].routes[0][0].params).size(), 8192u);

    // Compared field by field with the source. A new field has to be set above and compared here,
    // or a copy that forgets it goes unnoticed.
    EXPECT_EQ (slim->fs, full.fs);
    EXPECT_EQ (slim->inputNames, full.inputNames);
    EXPECT_EQ (slim->outputNames, full.outputNames);
    EXPECT_EQ (slim->inputIsLfe, full.inputIsLfe);
    EXPECT_EQ (slim->outputIsSub, full.outputIsSub);
    EXPECT_EQ (slim->bypassGainFactors, full.bypassGainFactors);
    EXPECT_EQ (slim->bypassDelaysMs, full.bypassDelaysMs);
    EXPECT_EQ (slim->bypassPolarity, full.bypassPolarity);
    EXPECT_EQ (slim->calibrationName, full.calibrationName);
    EXPECT_EQ (slim->createdAt, full.createdAt);
    EXPECT_EQ (slim->numGroups, full.numGroups);
    EXPECT_EQ (slim->formatVersion, full.formatVersion);
    EXPECT_EQ (slim->userId, full.userId);
    EXPECT_EQ (slim->hasCreatedAt, full.hasCreatedAt);
    EXPECT_EQ (slim->pdcMs, full.pdcMs);
    EXPECT_EQ (slim->refLoudnessDb, full.refLoudnessDb);
    EXPECT_EQ (slim->hasRefLoudness, full.hasRefLoudness);
    EXPECT_EQ (slim->loudnessGroup, full.loudnessGroup);
    EXPECT_EQ (slim->measurementId, full.measurementId);

    // A slim copy of a slim copy keeps the flags of what was dropped before.
    const auto again = makeSlimCopy (*slim);
    EXPECT_TRUE (again->inputs.at (3).routes.at (0)[0].irPayloadDropped);
    EXPECT_FALSE (again->inputs.at (3).inputProcessors[0].irPayloadDropped);
}

TEST_F (CalibrationLeaseTest, SlimCopiesOfACachedConfigurationAreSharedToo)
{
    const auto file = place ("structured.npz", "a.npz");
    auto& cache = CalibrationConfigCache::instance();
    const auto full = loadCalibrationCached (file, true).configuration;
    ASSERT_NE (full, nullptr);

    // Finds the key by the object itself, without reading the file again. The test below with
    // loose shows that equal content is not enough.
    const auto key = cache.findKeyOf (*full);
    ASSERT_TRUE (key.has_value());
    EXPECT_FALSE (key->slim);

    const auto slim = slimCopyThroughCache (cache, *full);
    ASSERT_TRUE (slim->slim);
    // The second call returns the same copy because slim still holds it.
    EXPECT_EQ (slimCopyThroughCache (cache, *full), slim);
    // The slim entry's key is the full key with one flag turned: same uuid, size and hash.
    auto slimKey = *key;
    slimKey.slim = true;
    EXPECT_EQ (cache.lookup (slimKey), slim);
    EXPECT_EQ (cache.lookup (*key), full); // side by side with the full one

    // A configuration the cache does not hold gets a copy of its own each time.
    const auto loose = loadCalibrationCached (file, false).configuration;
    EXPECT_FALSE (cache.findKeyOf (*loose).has_value());
    // No key is known for this configuration, so its slim copy is separate even though a slim copy
    // of the same bytes is in the cache.
    const auto looseSlim = slimCopyThroughCache (cache, *loose);
    EXPECT_TRUE (looseSlim->slim);
    EXPECT_NE (looseSlim, slim);
}

TEST_F (CalibrationLeaseTest, MatchesAFileByItsUuidOrAUuidItSuperseded)
{
    const auto recipe = place ("recipe_v3.tessaly-recipe", "calibration_0a1b2c3d_v2_20240306_090000.tessaly-recipe");
    const auto record = folder.getChildFile ("calibration_0a1b2c3d_20240305_141500.tessaly-recipe");
    // Spaces and capitals are put in on purpose: the wanted OLD-uuid must still match, so both
    // sides are compared trimmed and without regard to case.
    writeRecord (record, recipe.getFileName(), " Old-UUID ");
    const auto broken = folder.getChildFile ("broken.tessaly-recipe");
    // Names a target that does not exist. Its old uuid would match, but with no file to lead to
    // the answer is no match.
    writeRecord (broken, "gone.tessaly-recipe", "old-uuid");
    const auto plain = place ("structured.npz", "plain.npz");

    // A record stands for its target: asking it for OLD-uuid yields ab12-cd, the uuid of the
    // recipe, and the recipe as the match, not the record. An empty wanted uuid does not match a
    // file without one, and a folder matches nothing.
    const struct
    {
        juce::File file;
        const char* wanted;
        const char* expected;
        juce::File expectedMatch;
    } cases[] = {
        { recipe, " AB12-CD ", "ab12-cd", recipe },
        { recipe, "other", "", {} },
        { record, "ab12-cd", "ab12-cd", recipe },
        { record, "OLD-uuid", "ab12-cd", recipe },
        { broken, "old-uuid", "", {} },
        { plain, "", "", {} },
        { folder, "ab12-cd", "", {} },
    };

    for (const auto& c : cases)
    {
        // A marker path that no case expects: without a match the output parameter must keep its
        // old value. An empty expectedMatch in the table stands for that outcome.
        const juce::File untouched ("/untouched");
        auto match = untouched;
        EXPECT_EQ (uuidOfFileIfItMatches (c.file, c.wanted, &match), juce::String (c.expected)) << c.file.getFileName() << " " << c.wanted;
        EXPECT_EQ (match, c.expectedMatch == juce::File() ? untouched : c.expectedMatch) << c.file.getFileName();
    }
    // The output parameter is optional; null asks for the uuid alone.
    EXPECT_EQ (uuidOfFileIfItMatches (recipe, "ab12-cd", nullptr), "ab12-cd");
}
