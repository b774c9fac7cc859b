/*
 * Drives a ConfigurationManager against files in a temporary home folder and checks what a load,
 * an adoption or a clear leaves behind. A test typically copies a fixture into the calibrations
 * folder under a chosen name, loads or adopts it, and compares the result text: empty for success,
 * a message for a failure, a coded text for a refusal. It then looks at the state snapshot, at the
 * chain from current to previous to retired configuration, and at the number of change messages.
 * Those arrive asynchronously on the message thread, so they are counted after a flush. The
 * closing tests need no manager and cover result texts, folders, settings and identities.
 */
#include "calibration_loading_support.h"
#include "support/message_thread.h"

#include "platform/folders.h"
#include "plugin/calibration/calibration_lease.h"
#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/recipe_header.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
// The part between the first two underscores, 0a1b2c3d, is what the manager reports as the
// calibration id when the caller gives none, so tests that expect this id depend on this spelling.
constexpr const char* calibrationName = "calibration_0a1b2c3d_20240305_141500.tessaly-recipe";

/** Counts change messages and checks that they arrive on the message thread. */
struct ChangeCounter : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override
    {
        EXPECT_TRUE (juce::MessageManager::existsAndIsCurrentThread());
        ++count;
    }

    // Atomic because the callback increments it on the message thread while the test body reads it
    // from its own thread.
    std::atomic<int> count { 0 };
};

class ConfigurationManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder.createDirectory();
        runOnMessageThread ([this] { manager.addChangeListener (&changes); });
    }

    // The listener has to go before the members are destroyed: changes is declared after manager
    // and so dies first, which would leave the manager with a dangling listener pointer.
    void TearDown() override
    {
        runOnMessageThread ([this] { manager.removeChangeListener (&changes); });
    }

    /** The change messages delivered so far, once those already posted have arrived. */
    int changeMessages()
    {
        // Without the flush a count could be read while a message is still queued, and a test
        // expecting 0 would pass although a message was on its way.
        flushMessages();
        return changes.count;
    }

    // The name is part of the test input, not just a location: the manager checks its extension,
    // takes the calibration id from it, and falls back to it for a display name.
    juce::File place (const char* fixture, const juce::String& name)
    {
        return placeFixture (fixture, folder.getChildFile (name));
    }

    // Declaration order matters. The temporary home must be in place before
    // getCalibrationsFolder() is evaluated for the next member and before the manager is
    // constructed; otherwise both would work with the user's own folders. Destruction runs in
    // reverse, so the home outlives the manager.
    TempHome home;
    juce::File folder = ConfigurationManager::getCalibrationsFolder();
    ConfigurationManager manager;
    ChangeCounter changes;
};

/** Redirect record bytes: magic, version 1, one-line JSON. */
void writeRecord (const juce::File& file, const juce::String& to, const juce::String& fromUuid)
{
    const auto json = "{\"to\":\"" + to + "\",\"from_uuid\":\"" + fromUuid
                    + "\",\"to_uuid\":\"ab12-cd\",\"calibration_id\":\"0a1b2c3d\",\"written\":\"2024-03-05T14:15:00.123+01:00\"}";
    Bytes bytes = { 'Q', 'R', 'R', 'D', 1 };
    // getNumBytesAsUTF8() leaves out the terminating zero, so the record ends with the closing
    // brace of the JSON.
    bytes.insert (bytes.end(), json.toRawUTF8(), json.toRawUTF8() + json.getNumBytesAsUTF8());
    writeFileBytes (file, bytes);
}
} // namespace

TEST_F (ConfigurationManagerTest, StartsWithANewlyMadeConfigurationAndNothingLoaded)
{
    const auto state = manager.getStateSnapshot();
    EXPECT_FALSE (state.loaded);
    EXPECT_TRUE (state.configPath.isEmpty());
    EXPECT_EQ (state.autoLoad, ConfigurationManager::AutoLoadSettings());

    const auto current = manager.getCurrentConfiguration();
    // A manager without a calibration still holds a configuration object, an empty one, so the
    // current configuration is not null here. The previous one is null until a first adoption
    // replaces something.
    ASSERT_NE (current, nullptr);
    EXPECT_EQ (current->fs, 44100.0f);
    EXPECT_TRUE (current->inputs.empty());
    EXPECT_EQ (manager.previousConfiguration, nullptr);
    EXPECT_TRUE (manager.shareMemory.load());
}

TEST_F (ConfigurationManagerTest, LoadsARecipeAndAdoptsItWithItsIdentity)
{
    const auto file = place ("recipe_v3.tessaly-recipe", calibrationName);
    const auto initial = manager.getCurrentConfiguration();

    EXPECT_EQ (manager.loadConfigurationFile (file, {}), "");

    const auto state = manager.getStateSnapshot();
    EXPECT_TRUE (state.loaded);
    EXPECT_EQ (state.configPath, file.getFullPathName());
    // The literal is split before the d because a hex escape takes every hex digit that follows:
    // written in one piece, \xbcd would be read as a single escape too large for a char.
    EXPECT_EQ (state.fileName, juce::String::fromUTF8 ("Wohnzimmer \xe2\x80\x93 S\xc3\xbc" "d"));
    EXPECT_EQ (state.uuid, "ab12-cd");          // " AB12-CD " in the header
    EXPECT_EQ (state.calibrationId, "0a1b2c3d"); // from the file name
    EXPECT_TRUE (state.hasRefLoudness);
    EXPECT_DOUBLE_EQ (state.refLoudnessDb, -83.5);
    EXPECT_EQ (state.loudnessGroup, "living-room");
    EXPECT_EQ (state.measurementId, "m-2024-0042");
    EXPECT_EQ (manager.numInputs, 4);
    EXPECT_EQ (manager.numOutputs, 5);

    const auto current = manager.getCurrentConfiguration();
    EXPECT_EQ (current->fs, 48000.0f);
    // inputs is keyed by channel number, so its size counts the entries present and not the
    // channels. Here 2 entries go with 4 input channels.
    EXPECT_EQ (current->inputs.size(), 2u);
    EXPECT_EQ (manager.previousConfiguration, initial);
    EXPECT_EQ (changeMessages(), 1);
}

TEST_F (ConfigurationManagerTest, RecordsTheCalibrationIdItIsGivenTrimmedAndLowerCase)
{
    const auto file = place ("recipe_v3.tessaly-recipe", calibrationName);
    // An id passed by the caller wins over the one in the file name: the name says 0a1b2c3d, the
    // recorded id is xyz.
    EXPECT_EQ (manager.loadConfigurationFile (file, "  XYZ "), "");
    EXPECT_EQ (manager.getStateSnapshot().calibrationId, "xyz");
}

TEST_F (ConfigurationManagerTest, NamesACalibrationWithoutNameAfterItsFile)
{
    const auto file = place ("loading/pdc_absent.npz", "room.npz");
    EXPECT_EQ (manager.loadConfigurationFile (file, {}), "");

    const auto state = manager.getStateSnapshot();
    EXPECT_EQ (state.fileName, "room");
    EXPECT_EQ (state.uuid, "");
    EXPECT_EQ (state.calibrationId, "");
    EXPECT_FALSE (state.hasRefLoudness);
}

TEST_F (ConfigurationManagerTest, ReportsFailuresWithTheirDetailAndChangesNothing)
{
    // The bytes are those of a calibration that loads when it is named room.npz, so the extension
    // alone causes this failure and the next one.
    const auto wav = place ("structured.npz", "room.wav");
    const auto noExtension = place ("structured.npz", "room");
    const auto unparsable = place ("failing/missing_fs.npz", "broken.npz");
    const auto tiny = folder.getChildFile ("tiny.npz");
    writeFileBytes (tiny, { 'P', 'K' });
    // An empty file and a two-byte file fail at different stages: the empty one is reported as
    // unreadable, the two bytes are read and then rejected by the archive parser as too small.
    const auto empty = folder.getChildFile ("empty.npz");
    writeFileBytes (empty, {});
    const auto subfolder = folder.getChildFile ("sub.npz");
    subfolder.createDirectory();
    const auto missing = folder.getChildFile ("missing.npz");

    const struct
    {
        juce::File file;
        juce::String expected;
    } cases[] = {
        { wav, "Invalid file type. Expected tessaly-recipe, got .wav" },
        { noExtension, "Invalid file type. Expected tessaly-recipe, got " },
        { subfolder, "File not found: " + subfolder.getFullPathName() + " (Configuration file required)" },
        { missing, "File not found: " + missing.getFullPathName() + " (Configuration file required)" },
        { juce::File(), "File not found:  (Configuration file required)" },
        { unparsable, "Failed to load NPZ file (NPZ file missing required key: 'fs')" },
        { tiny, "Failed to load NPZ file (Failed to load NPZ data: npz_load: data too small to be a valid NPZ file)" },
        { empty, "Failed to load NPZ file (Failed to read file: " + empty.getFullPathName() + ")" },
    };

    const auto initial = manager.getCurrentConfiguration();
    for (const auto& c : cases)
    {
        EXPECT_EQ (manager.loadConfigurationFile (c.file, {}), c.expected);
        // Callers tell a refusal from an ordinary failure by the text alone, so none of these
        // messages may look like a refusal. The expected text stands in for the result here, as
        // the check above has just compared the two.
        EXPECT_FALSE (ConfigurationManager::isRefusal (c.expected));
        EXPECT_EQ (manager.getCurrentConfiguration(), initial) << c.expected;
        EXPECT_FALSE (manager.getStateSnapshot().loaded);
    }
    EXPECT_EQ (manager.previousConfiguration, nullptr);
    EXPECT_EQ (changeMessages(), 0);
}

// Every file that does not load leaves the reader's or the parser's own message in the
// host's log (the standard error stream), beside the result the caller shows.
TEST_F (ConfigurationManagerTest, EveryFileThatDoesNotLoadLeavesItsReasonInTheLog)
{
    const struct
    {
        const char* fixture;
        const char* name;
        juce::String result;
    } cases[] = {
        { "manager/numpy_defaults.npz", "defaults.npz", "Failed to load NPZ file (NPZ file missing routing structure)" },
        { "failing/fs_big_endian.npz", "big_endian.npz",
          "Failed to load NPZ file (Failed to load NPZ data: parse_npy_header: unsupported byte order (only little-endian "
          "is read))" },
        { "recipe_v4.tessaly-recipe", "v4.tessaly-recipe", "__CAL_GATED__:update" }, // written for a newer program
        { "structured.npz", "room.wav", "Invalid file type. Expected tessaly-recipe, got .wav" },
    };

    for (const auto& c : cases)
    {
        const auto file = place (c.fixture, c.name);
        ::testing::internal::CaptureStderr();
        // Capturing starts after the fixture is placed and ends right after the load, so the log
        // holds what the load itself wrote. Comparing the whole text, including the one line
        // break, also rules out a second line.
        const auto result = manager.loadConfigurationFile (file, {});
        const auto log = juce::String (::testing::internal::GetCapturedStderr());

        EXPECT_EQ (result, c.result) << c.fixture;
        EXPECT_EQ (log, ConfigurationManager::refusedLogLine (file.getFullPathName(), result) + "\n") << c.fixture;
        EXPECT_TRUE (log.startsWith ("Velko Pellisk: calibration not loaded: " + file.getFullPathName() + ": ")) << log;
    }

    // A file that loads leaves no line.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ (manager.loadConfigurationFile (place ("structured.npz", "room.npz"), {}), "");
    EXPECT_EQ (::testing::internal::GetCapturedStderr(), "");
}

TEST_F (ConfigurationManagerTest, AFailedParseNeverBecomesTheCurrentConfiguration)
{
    const auto good = place ("recipe_v3.tessaly-recipe", calibrationName);
    const auto broken = place ("failing/missing_fs.npz", "calibration_0a1b2c3d_20250101_000000.npz");
    ASSERT_EQ (manager.loadConfigurationFile (good, {}), "");
    const auto loaded = manager.getCurrentConfiguration();
    // After one successful load this is the empty configuration the manager started with. A failed
    // load must not push the chain on: if it did, this one would move to retiredConfigurations and
    // the good one would become the previous.
    const auto previous = manager.previousConfiguration;

    EXPECT_EQ (manager.loadConfigurationFile (broken, {}), "Failed to load NPZ file (NPZ file missing required key: 'fs')");

    // An engine is built from the current configuration of a loaded calibration:
    // it must still be the one that parsed.
    EXPECT_EQ (manager.getCurrentConfiguration(), loaded);
    EXPECT_EQ (manager.previousConfiguration, previous);
    EXPECT_TRUE (manager.retiredConfigurations.empty());
    const auto state = manager.getStateSnapshot();
    EXPECT_TRUE (state.loaded);
    EXPECT_EQ (state.configPath, good.getFullPathName());
    EXPECT_EQ (state.uuid, "ab12-cd");

    // Why it failed stays readable from the manager until a calibration is adopted.
    ASSERT_NE (manager.lastFailedConfiguration, nullptr);
    EXPECT_EQ (manager.lastFailedConfiguration->errorMessage, "NPZ file missing required key: 'fs'");
    EXPECT_TRUE (manager.lastFailedConfiguration->inputs.empty());
    // The one message belongs to the successful load; the failed one adds none, since nothing that
    // listeners could show has changed.
    EXPECT_EQ (changeMessages(), 1);

    ASSERT_EQ (manager.loadConfigurationFile (good, {}), "");
    EXPECT_EQ (manager.lastFailedConfiguration, nullptr);
}

TEST_F (ConfigurationManagerTest, RefusesAFileForANewerProgramBeforeParsingIt)
{
    const auto asRecipe = place ("recipe_v4.tessaly-recipe", "calibration_0a1b2c3d_20240305_141500.tessaly-recipe");
    // The same newer recipe under an .npz name: the version is recognised from the content, so
    // renaming the file does not get it past the check.
    const auto asNpz = place ("recipe_v4.tessaly-recipe", "disguised.npz");
    const auto v7 = place ("recipe_v7.tessaly-recipe", "v7.tessaly-recipe");
    const auto initial = manager.getCurrentConfiguration();

    for (const auto& file : { asRecipe, asNpz, v7 })
    {
        const auto result = manager.loadConfigurationFile (file, {});
        EXPECT_EQ (result, "__CAL_GATED__:update") << file.getFileName();
        EXPECT_EQ (ConfigurationManager::refusalCode (result), "update");
    }

    // Refused before the parse: not even a parse failure was recorded.
    EXPECT_EQ (manager.lastFailedConfiguration, nullptr);
    EXPECT_EQ (manager.getCurrentConfiguration(), initial);
    EXPECT_FALSE (manager.getStateSnapshot().loaded);
    EXPECT_EQ (changeMessages(), 0);
}

TEST_F (ConfigurationManagerTest, RefusesACalibrationWithMoreChannelsThanTheBuild)
{
    manager.channelCapacity = 16;
    const auto file = place ("manager/capacity_io_4_21.npz", "wide.npz");
    const auto initial = manager.getCurrentConfiguration();

    const auto fresh = manager.loadConfigurationFile (file, {});
    // The code lists inputs, outputs, the capacity of this build and the smallest build that fits.
    // With 4 inputs and 21 outputs the larger number counts: 21 is more than 16, so 32 is
    // suggested.
    EXPECT_EQ (fresh, "__CAL_GATED__:io:4:21:16:32");
    EXPECT_EQ (ConfigurationManager::refusalCode (fresh), "io:4:21:16:32");

    // The same refusal when another load already holds the parsed configuration.
    const auto held = loadCalibrationCached (file, true);
    ASSERT_NE (held.configuration, nullptr);
    EXPECT_EQ (manager.loadConfigurationFile (file, {}), "__CAL_GATED__:io:4:21:16:32");

    EXPECT_EQ (manager.getCurrentConfiguration(), initial);
    EXPECT_FALSE (manager.getStateSnapshot().loaded);
    EXPECT_EQ (changeMessages(), 0);

    manager.channelCapacity = 0; // the plain build: up to 128 channels
    EXPECT_EQ (manager.loadConfigurationFile (file, {}), "");
}

// An engine is built for as many channels as the highest channel number names: the plain
// build refuses numbers beyond its 128 channels, counted without overflow.
TEST_F (ConfigurationManagerTest, ThePlainBuildRefusesChannelNumbersBeyondItsChannels)
{
    // Channel numbers start at 0, so output 1000000 needs 1000001 channels. For 2147483647 the
    // count is 2147483648, one more than a 32-bit int can hold, so it has to be computed in a
    // wider type. The final 0 says that no build is large enough to suggest.
    manager.channelCapacity = 0;
    const std::pair<const char*, const char*> cases[] = {
        { "manager/far_output_1000000.npz", "__CAL_GATED__:io:1:1000001:128:0" },
        { "manager/far_output_2147483647.npz", "__CAL_GATED__:io:1:2147483648:128:0" },
    };
    for (const auto& [fixture, refusal] : cases)
        EXPECT_EQ (manager.loadConfigurationFile (place (fixture, "far.npz"), {}), refusal) << fixture;

    EXPECT_FALSE (manager.getStateSnapshot().loaded);
    EXPECT_EQ (changeMessages(), 0);
}

// A load inflates only the members the layout uses, each no larger than the layout can need.
TEST_F (ConfigurationManagerTest, ReadsOnlyTheMembersTheLayoutUsesWithinWhatItCanNeed)
{
    EXPECT_EQ (manager.loadConfigurationFile (place ("manager/corrupt_unused_member.npz", "unused.npz"), {}), "");

    const auto sizeRefusal = "Failed to load NPZ file (Failed to load NPZ data: npz_load: corrupted file - implausible uncompressed size)";
    for (const auto* fixture : { "manager/oversized_metadata.npz", "manager/oversized_params.npz" })
        EXPECT_EQ (manager.loadConfigurationFile (place (fixture, "large.npz"), {}), sizeRefusal) << fixture;
}

// A sparse file costs nothing on disk and would cost its whole size in memory if read.
TEST_F (ConfigurationManagerTest, AFileLargerThanAnyArchiveIsNotRead)
{
    const auto file = place ("manager/capacity_io_4_21.npz", "sparse.npz");
    // The cast binds before the shift, so 3 << 30 is computed as off_t and gives 3221225472 bytes;
    // in a 32-bit int it would overflow. truncate extends the file without writing data, which
    // keeps it sparse.
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) 3 << 30), 0);
    EXPECT_EQ (manager.loadConfigurationFile (file, {}), "Failed to load NPZ file (Failed to read file: " + file.getFullPathName() + ")");
}

TEST_F (ConfigurationManagerTest, AFifoNamedLikeACalibrationFailsAtOnce)
{
    folder.createDirectory();
    const auto fifo = folder.getChildFile ("calibration_0a1b2c3d_20240305_141500.tessaly-recipe");
    // Opening a FIFO for reading normally waits for a writer, and there is none here. A reader
    // that did so would hang the test instead of failing it, so the load and both header readers
    // below must return without waiting.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    EXPECT_EQ (manager.loadConfigurationFile (fifo, {}), "Failed to load NPZ file (Failed to read file: " + fifo.getFullPathName() + ")");
    EXPECT_EQ (readCalibrationFileUuid (fifo), "");
    EXPECT_FALSE (isRecipeNewerThanSupported (fifo));
    EXPECT_FALSE (manager.getStateSnapshot().loaded);
}

TEST_F (ConfigurationManagerTest, SuggestsTheSmallestBuildThatFits)
{
    // With names but no routing, the name lists alone set the channel counts, 20 and 18.
    // Capacities 0 and -1 stand for the plain build, which has room; 20 fits exactly and is not a
    // shortfall; 16, 8 and 2 are too small, and 32 is the smallest build holding 20.
    auto config = std::make_shared<NPZConfigLoader>();
    for (int i = 0; i < 20; ++i)
        config->inputNames.add ("in " + juce::String (i));
    for (int i = 0; i < 18; ++i)
        config->outputNames.add ("out " + juce::String (i));

    const struct
    {
        int capacity;
        const char* expected;
    } cases[] = {
        { 0, "" }, { -1, "" }, { 20, "" }, { 16, "io:20:18:16:32" }, { 8, "io:20:18:8:32" }, { 2, "io:20:18:2:32" },
    };
    for (const auto& c : cases)
    {
        manager.channelCapacity = c.capacity;
        EXPECT_EQ (manager.getChannelCapacityShortfall (*config), c.expected) << c.capacity;
    }

    // Indexing creates the missing entries, so this line adds input 99 with a route to output 0.
    // The highest channel number now outweighs the 20 names and gives 100 inputs, while the
    // outputs stay at 18 from their names. No build is suggested for 100, hence the final 0.
    config->inputs[99].routes[0];
    manager.channelCapacity = 64;
    EXPECT_EQ (manager.getChannelCapacityShortfall (*config), "io:100:18:64:0");
    manager.channelCapacity = 4;
    config->inputs.clear();
    // One input routed to output 15, with both name lists cleared afterwards: the route alone now
    // requires 16 outputs. That exceeds 4 and fits the 16-channel build exactly.
    config->inputs[0].routes[15];
    config->inputNames.clear();
    config->outputNames.clear();
    EXPECT_EQ (manager.getChannelCapacityShortfall (*config), "io:1:16:4:16");
}

TEST_F (ConfigurationManagerTest, FollowsARedirectToTheReplacement)
{
    const auto replacement = place ("recipe_v3.tessaly-recipe", "calibration_0a1b2c3d_v2_20240306_090000.tessaly-recipe");
    const auto old = folder.getChildFile (calibrationName);
    writeRecord (old, replacement.getFileName(), "old-uuid");

    EXPECT_EQ (manager.loadConfigurationFile (old, {}), "");
    // The state describes the file that was really loaded: path and uuid are those of the
    // replacement, and the record's old-uuid does not appear.
    const auto state = manager.getStateSnapshot();
    EXPECT_EQ (state.configPath, replacement.getFullPathName());
    EXPECT_EQ (state.uuid, "ab12-cd");
    EXPECT_EQ (state.calibrationId, "0a1b2c3d");
}

TEST_F (ConfigurationManagerTest, TriesTheNamedFileWhenItsRedirectIsBroken)
{
    const auto record = folder.getChildFile (calibrationName);
    writeRecord (record, "gone.tessaly-recipe", "old-uuid");

    // With the target absent, the manager goes on with the record file itself. A record is no
    // archive, so the parser's complaint is about the record and not about the missing
    // gone.tessaly-recipe.
    EXPECT_EQ (manager.loadConfigurationFile (record, {}),
               "Failed to load NPZ file (Failed to load NPZ data: npz_load: corrupted file - no valid entries found)");
    EXPECT_FALSE (manager.getStateSnapshot().loaded);
}

TEST_F (ConfigurationManagerTest, KeepsReplacedConfigurationsForReleaseOffTheAudioThread)
{
    manager.shareMemory = false; // three separate configurations of one file
    const auto file = place ("structured.npz", "a.npz");
    const auto initial = manager.getCurrentConfiguration();

    // Holding a reference to each adopted configuration keeps the objects alive, so the pointer
    // comparisons below cannot be misled by a new object placed at a freed address.
    std::vector<std::shared_ptr<NPZConfigLoader>> adopted;
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ (manager.loadConfigurationFile (file, {}), "");
        adopted.push_back (manager.getCurrentConfiguration());
        // (messages sent before the last one was delivered are delivered as one)
        EXPECT_EQ (changeMessages(), i + 1);
    }

    // Each adoption moves the chain one step. The first load makes the initial configuration the
    // previous one; the second retires it and makes adopted[0] the previous; the third retires
    // adopted[0] behind it. The retired list keeps its references, so replacing a configuration
    // does not itself drop the last one.
    ASSERT_EQ (manager.retiredConfigurations.size(), 2u);
    EXPECT_EQ (manager.retiredConfigurations[0], initial);
    EXPECT_EQ (manager.retiredConfigurations[1], adopted[0]);
    EXPECT_EQ (manager.previousConfiguration, adopted[1]);
    EXPECT_EQ (manager.currentConfiguration, adopted[2]);
    EXPECT_NE (adopted[0], adopted[1]);
}

TEST_F (ConfigurationManagerTest, ManagersShareOneParsedConfigurationWhenMemoryIsShared)
{
    const auto file = place ("structured.npz", "a.npz");
    ConfigurationManager other;

    ASSERT_EQ (manager.loadConfigurationFile (file, {}), "");
    ASSERT_EQ (other.loadConfigurationFile (file, {}), "");
    EXPECT_EQ (manager.getCurrentConfiguration(), other.getCurrentConfiguration());

    ConfigurationManager separate;
    // Sharing is chosen per manager. This one parses its own copy even though two other managers
    // are holding the shared configuration of the same file at this moment.
    separate.shareMemory = false;
    ASSERT_EQ (separate.loadConfigurationFile (file, {}), "");
    EXPECT_NE (separate.getCurrentConfiguration(), manager.getCurrentConfiguration());
}

TEST_F (ConfigurationManagerTest, AdoptsAConfigurationParsedElsewhere)
{
    // Leftovers of an unresolved calibration, set so that the checks at the end can show that a
    // successful adoption clears them.
    manager.pendingIdentity.fileName = "named by the session";
    manager.resolveFailureName = "lost calibration";

    // A named variable is needed because the pointer is taken by reference: adoption empties the
    // caller's pointer on success and leaves it alone on a refusal.
    std::shared_ptr<NPZConfigLoader> none;
    EXPECT_EQ (manager.adoptParsedConfiguration (none, {}, {}, {}), "No parsed configuration to adopt");

    auto config = loadCalibrationCached (calibrationFixture ("structured.npz"), false).configuration;
    ASSERT_NE (config, nullptr);
    // The raw address is noted beforehand because config is null after the adoption, and the test
    // still has to show that the manager took over this very object and not a copy.
    const auto* adopted = config.get();

    // A calibration restored from saved bytes: its file is not on disk, so the hint names its uuid.
    const auto gone = folder.getChildFile ("calibration_0a1b2c3d_20240305_141500.npz");
    // The hint is trimmed and lowered like a uuid from a header, giving ab-cd. The calibration id
    // comes from the name alone, so it is found although no such file exists.
    EXPECT_EQ (manager.adoptParsedConfiguration (config, gone, {}, " AB-CD "), "");
    EXPECT_EQ (config, nullptr);
    EXPECT_EQ (manager.getCurrentConfiguration().get(), adopted);

    const auto state = manager.getStateSnapshot();
    EXPECT_EQ (state.uuid, "ab-cd");
    EXPECT_EQ (state.calibrationId, "0a1b2c3d");
    EXPECT_EQ (state.configPath, gone.getFullPathName());
    EXPECT_TRUE (state.pendingFileName.isEmpty());
    EXPECT_TRUE (manager.resolveFailureName.isEmpty());
    EXPECT_EQ (changeMessages(), 1);
}

TEST_F (ConfigurationManagerTest, PrefersTheFileUuidToTheHint)
{
    auto config = loadCalibrationCached (calibrationFixture ("recipe_v3.tessaly-recipe"), false).configuration;
    const auto file = place ("recipe_v3.tessaly-recipe", "x.tessaly-recipe");
    // The header of the placed file carries a uuid, so the hint is ignored; it counts when the
    // file cannot supply one, as in the test before.
    EXPECT_EQ (manager.adoptParsedConfiguration (config, file, {}, "hint"), "");
    EXPECT_EQ (manager.getStateSnapshot().uuid, "ab12-cd");
}

TEST_F (ConfigurationManagerTest, AdoptionRefusesLikeALoadAndLeavesThePointer)
{
    manager.channelCapacity = 16;
    auto wide = loadCalibrationCached (calibrationFixture ("manager/capacity_io_4_21.npz"), false).configuration;
    EXPECT_EQ (manager.adoptParsedConfiguration (wide, {}, {}, {}), "__CAL_GATED__:io:4:21:16:32");
    // A refusal must not consume the configuration: the caller still owns it and can decide what
    // to do with it.
    EXPECT_NE (wide, nullptr);

    auto fine = loadCalibrationCached (calibrationFixture ("structured.npz"), false).configuration;
    // The configuration itself would be accepted. The refusal comes from the header of the file
    // named alongside it, so adoption checks the version of that file as well as the channel
    // counts.
    EXPECT_EQ (manager.adoptParsedConfiguration (fine, calibrationFixture ("recipe_v4.tessaly-recipe"), {}, {}),
               "__CAL_GATED__:update");
    EXPECT_NE (fine, nullptr);
    EXPECT_FALSE (manager.getStateSnapshot().loaded);
}

TEST_F (ConfigurationManagerTest, ClearingUnloadsButKeepsThePendingIdentity)
{
    ASSERT_EQ (manager.loadConfigurationFile (place ("recipe_v3.tessaly-recipe", calibrationName), {}), "");
    const auto loaded = manager.getCurrentConfiguration();
    // This also delivers the load's message before the clear sends its own. Messages still waiting
    // are merged into one, so without this step the final count could be 1 instead of 2.
    ASSERT_EQ (changeMessages(), 1);
    {
        // The two fields are written under the state mutex, and the block ends before
        // clearConfiguration() is called, so that call does not run with the mutex held by this
        // thread.
        const std::lock_guard lock (manager.stateMutex);
        manager.pendingIdentity.uuid = "pending";
        manager.resolveFailureName = "lost";
    }

    manager.clearConfiguration();

    const auto state = manager.getStateSnapshot();
    EXPECT_FALSE (state.loaded);
    EXPECT_TRUE (state.configPath.isEmpty() && state.fileName.isEmpty() && state.uuid.isEmpty() && state.calibrationId.isEmpty());
    EXPECT_FALSE (state.hasRefLoudness);
    EXPECT_TRUE (state.loudnessGroup.isEmpty() && state.measurementId.isEmpty());
    EXPECT_EQ (manager.numInputs, 0);
    EXPECT_EQ (state.pendingUuid, "pending");
    EXPECT_EQ (manager.resolveFailureName, "lost");

    const auto current = manager.getCurrentConfiguration();
    // Clearing puts a new empty configuration in place instead of a null pointer, and the unloaded
    // one becomes the previous, just as in an adoption.
    EXPECT_NE (current, loaded);
    EXPECT_TRUE (current->inputs.empty());
    EXPECT_EQ (manager.previousConfiguration, loaded);
    EXPECT_EQ (changeMessages(), 2);
}

TEST_F (ConfigurationManagerTest, SendsTheChangeMessageOnTheMessageThreadForALoadOnAWorker)
{
    const auto file = place ("recipe_v3.tessaly-recipe", calibrationName);
    // The starting text differs from the empty string that means success, so a load that did not
    // run could not pass for a good one. join() makes the worker's write visible before the result
    // is read.
    juce::String result = "not run";
    std::thread worker ([&] { result = manager.loadConfigurationFile (file, {}); });
    worker.join();

    EXPECT_EQ (result, "");
    EXPECT_EQ (changeMessages(), 1);
}

TEST (ConfigurationManagerResults, FailureTextsJoinMessageAndDetail)
{
    EXPECT_EQ (ConfigurationManager::failureText ("Failed", "why"), "Failed (why)");
    EXPECT_EQ (ConfigurationManager::failureText ("Failed"), "Failed");
    // An empty message still gets the detail in its usual form, leading space included. With both
    // parts empty a fixed text is returned, because an empty result would tell the caller that the
    // load succeeded.
    EXPECT_EQ (ConfigurationManager::failureText ("", "why"), " (why)");
    EXPECT_EQ (ConfigurationManager::failureText ("", ""), "Unknown Error");
    EXPECT_EQ (ConfigurationManager::refusalCode ("Failed to load NPZ file"), "");
    EXPECT_EQ (ConfigurationManager::refusalCode (""), "");
}

TEST (ConfigurationManagerFolders, UseThePlatformFolders)
{
    TempHome home;
    EXPECT_EQ (ConfigurationManager::getDefaultCalibrationsFolder(), Platform::namedFolder (Platform::NamedFolder::Calibrations));
    EXPECT_EQ (ConfigurationManager::getCalibrationsFolder(), ConfigurationManager::getDefaultCalibrationsFolder());
    EXPECT_TRUE (ConfigurationManager::getDefaultCalibrationsFolder().isAChildOf (home.home()));
    // Asking for the folder just works out its path. It is not created on the way, which is why
    // the fixture above calls createDirectory() itself.
    EXPECT_FALSE (ConfigurationManager::getDefaultCalibrationsFolder().exists());
}

TEST (AutoLoadSettings, RoundTripsThroughTheSavedChildTree)
{
    // loadOnStartup stays at its default, yet four properties are expected below: defaults are
    // written out too. The names at index 0 and 3 pin the first and last place in the saved order.
    ConfigurationManager::AutoLoadSettings settings;
    settings.enabled = false;
    settings.checkForUpdates = true;
    settings.updateCheckInterval = 5000;

    const auto tree = settings.toValueTree();
    EXPECT_EQ (tree.getType().toString(), "AutoLoadSettings");
    ASSERT_EQ (tree.getNumProperties(), 4);
    EXPECT_EQ (tree.getPropertyName (0).toString(), "enabled");
    EXPECT_EQ (tree.getPropertyName (3).toString(), "updateCheckInterval");
    EXPECT_EQ (ConfigurationManager::AutoLoadSettings::fromValueTree (tree), settings);

    // Absent properties keep their defaults.
    const auto defaults = ConfigurationManager::AutoLoadSettings::fromValueTree (juce::ValueTree ("AutoLoadSettings"));
    EXPECT_EQ (defaults, ConfigurationManager::AutoLoadSettings());
    EXPECT_TRUE (defaults.enabled && defaults.loadOnStartup && ! defaults.checkForUpdates);
    EXPECT_EQ (defaults.updateCheckInterval, 60000);
}

TEST (CalibrationIdentity, IsEmptyOnlyWithoutTextsAndFlags)
{
    ConfigurationManager::CalibrationIdentity identity;
    EXPECT_TRUE (identity.isEmpty());
    // A flag without any text is enough to make the identity count as present, so isEmpty() cannot
    // be reduced to a check of the strings.
    identity.hasForeignPath = true;
    EXPECT_FALSE (identity.isEmpty());
    identity = {};
    identity.calibrationId = "0a1b2c3d";
    EXPECT_FALSE (identity.isEmpty());
}
