// The calibration part of a saved plug-in state in the configuration manager: the
// identity a state names, its restore from the resolved file, from the bytes saved with
// the state (written once to the calibrations folder), as an unresolved identity, as a
// refusal for a build that is too narrow, or as an auto-load when it names nothing.

#include "calibration_loading_support.h"
#include "loadflow_fixtures.h"
#include "support/message_thread.h"

#include "plugin/calibration/configuration_manager.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Manager = RezovErizo::ConfigurationManager;
using Keys = Manager::SavedStateKeys;

namespace
{
// What a saved state holds; a null member means that the property is absent from the state, which
// differs from an empty string. The tests fill the members by position, so their order (path, file
// name, uuid, id) must not change.
struct StateProperties
{
    const char* path = nullptr;
    const char* fileName = nullptr;
    const char* uuid = nullptr;
    const char* id = nullptr;
};

// A non-null embedded block is stored even when it is empty, which lets a test tell an empty block
// from an absent one. The null passed to setProperty means that no undo manager records the
// change.
juce::ValueTree savedState (const StateProperties& p, const juce::MemoryBlock* embedded = nullptr)
{
    juce::ValueTree state (Keys::stateType);
    if (p.path != nullptr)
        state.setProperty (Keys::configPath, p.path, nullptr);
    if (p.fileName != nullptr)
        state.setProperty (Keys::fileName, p.fileName, nullptr);
    if (p.uuid != nullptr)
        state.setProperty (Keys::fileUuid, p.uuid, nullptr);
    if (p.id != nullptr)
        state.setProperty (Keys::calibrationId, p.id, nullptr);
    if (embedded != nullptr)
        state.setProperty (Keys::embeddedData, *embedded, nullptr);
    return state;
}

// A juce::ValueTree refers to shared data, so the child is appended to the caller's tree too,
// although the tree is passed by value. The interval 1234 is there to be found again after the
// restore.
juce::ValueTree withAutoLoadSettings (juce::ValueTree state, bool enabled, bool onStartup)
{
    Manager::AutoLoadSettings settings;
    settings.enabled = enabled;
    settings.loadOnStartup = onStartup;
    settings.updateCheckInterval = 1234;
    state.appendChild (settings.toValueTree(), nullptr);
    return state;
}

TEST (SavedCalibrationIdentity, ReadsWhatTheStateNames)
{
    struct Case
    {
        const char* what;
        StateProperties properties;
        const char* uuid;
        const char* id;
        const char* path;
        bool foreignPath;
        bool names;
    };
    // A path that is not absolute on this system is dropped from configPath and only marked as
    // foreign, but the id in its file name is still used, even behind backslashes. A local path
    // names a calibration without any id; a bare file name does so only if an id can be read from
    // it.
    const Case cases[] = {
        { "ids trimmed and lower case", { nullptr, nullptr, "  AB-12 ", " 0A1B2C3D " }, "ab-12", "0a1b2c3d", "", false, true },
        { "id from the path's file name", { "/cal/calibration_0a1b2c3d_x.npz" }, "", "0a1b2c3d", "/cal/calibration_0a1b2c3d_x.npz", false, true },
        { "windows path", { "C:\\Calibrations\\calibration_0a1b2c3d_room.npz" }, "", "0a1b2c3d", "", true, true },
        { "relative path", { "cal/calibration_0a1b2c3d_room.npz" }, "", "0a1b2c3d", "", true, true },
        { "not a hexadecimal id", { "/c/calibration_0a1b2c3g_x.npz" }, "", "", "/c/calibration_0a1b2c3g_x.npz", false, true },
        { "id from the file name", { nullptr, "calibration_5e1f0a03_room.npz" }, "", "5e1f0a03", "", false, true },
        { "a file name alone names nothing", { nullptr, "Living room" }, "", "", "", false, false },
        { "nothing", {}, "", "", "", false, false },
    };
    for (const auto& c : cases)
    {
        const auto identity = Manager::readStateIdentity (savedState (c.properties));
        EXPECT_EQ (identity.uuid, c.uuid) << c.what;
        EXPECT_EQ (identity.calibrationId, c.id) << c.what;
        EXPECT_EQ (identity.configPath, c.path) << c.what;
        EXPECT_EQ (identity.hasForeignPath, c.foreignPath) << c.what;
        EXPECT_FALSE (identity.hasEmbeddedData) << c.what;
        EXPECT_EQ (Manager::namesCalibration (identity), c.names) << c.what;
    }
}

TEST (SavedCalibrationIdentity, TakesAMissingUuidFromTheEmbeddedRecipe)
{
    // The state has no uuid property, so the uuid must come from the header of the recipe bytes it
    // carries.
    const auto bytes = fileBlock (loadflowFixture (kNewestName));
    const auto identity = Manager::readStateIdentity (savedState ({}, &bytes));
    EXPECT_TRUE (identity.hasEmbeddedData);
    EXPECT_EQ (identity.uuid, kNewestUuid);
    EXPECT_TRUE (Manager::namesCalibration (identity));

    // An empty block counts as no data at all, so such a state is not taken for one that carries
    // its calibration.
    const juce::MemoryBlock empty;
    EXPECT_FALSE (Manager::readStateIdentity (savedState ({}, &empty)).hasEmbeddedData);
}

class CalibrationRestore : public ::testing::Test
{
protected:
    void SetUp() override { runOnMessageThread ([this] { manager->addChangeListener (&changes); }); }
    // Order matters. Pending messages are delivered while manager and listener both exist; then
    // the listener is removed and the manager destroyed on the message thread. Otherwise the
    // members would be destroyed on the test's own thread, and changes, declared last, would go
    // before the manager that still refers to it.
    void TearDown() override
    {
        flushMessages();
        runOnMessageThread ([this] {
            manager->removeChangeListener (&changes);
            manager.reset();
        });
    }

    // Atomic because the callback runs on the message thread while the test reads the count from
    // its own.
    struct ChangeCounter : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
        std::atomic<int> count { 0 };
    };

    // Returns the running total since set-up, not the number since the last call. JUCE may merge
    // several change messages sent close together into one callback, so tests of a burst ask for
    // at least one.
    int changeMessages()
    {
        flushMessages();
        return changes.count;
    }

    // The fixture and the placed copy may have different names, so a test can choose what the file
    // name says independently of what the bytes hold.
    juce::File placeInFolder (const char* fixture, const juce::String& name)
    {
        const auto file = folder.getChildFile (name);
        writeFileBytes (file, readFileBytes (loadflowFixture (fixture)));
        return file;
    }

    juce::Array<juce::File> folderFiles() const { return folder.findChildFiles (juce::File::findFiles, false, "*"); }

    // The declaration order counts: the home has to be in place before the folder is looked up and
    // the manager is created.
    TempHome home;
    juce::File folder = Manager::getCalibrationsFolder();
    std::unique_ptr<Manager> manager = std::make_unique<Manager>();
    ChangeCounter changes;
};
} // namespace

TEST_F (CalibrationRestore, LoadsTheResolvedFileWithTheSavedId)
{
    // The name room.tessaly-recipe holds no id, so the expected id can come only from the state,
    // where it is written in capitals and gets lowered. The uuid comes from the file. restoreState
    // answers with an empty string when there is no error to report.
    const auto file = placeInFolder (kNewestName, "room.tessaly-recipe");
    EXPECT_EQ (manager->restoreState (withAutoLoadSettings (savedState ({ nullptr, nullptr, nullptr, "0A1B2C3D" }), false, true), file), "");

    const auto snapshot = manager->getStateSnapshot();
    EXPECT_TRUE (snapshot.loaded);
    EXPECT_EQ (snapshot.configPath, file.getFullPathName());
    EXPECT_EQ (snapshot.uuid, kNewestUuid);
    EXPECT_EQ (snapshot.calibrationId, "0a1b2c3d");
    EXPECT_FALSE (snapshot.autoLoad.enabled); // the saved settings are the manager's now
    EXPECT_EQ (snapshot.autoLoad.updateCheckInterval, 1234);
    EXPECT_EQ (manager->getUnresolvedName(), "");
    EXPECT_GE (changeMessages(), 1);
}

TEST_F (CalibrationRestore, RefusesACalibrationWiderThanTheBuildAndKeepsNothingLoaded)
{
    // Sixteen channels still fit the calibration loaded first, which has 16 inputs, but not the
    // wide one. Loading the first beforehand shows that a refusal also unloads what was there.
    manager->channelCapacity = 16;
    const auto wide = calibrationFixture ("manager/capacity_io_4_21.npz");
    const auto bytes = fileBlock (wide);
    ASSERT_EQ (manager->loadConfigurationFile (loadflowFixture (kNewestName), {}), "");

    // From the resolved file: its path is remembered for the next save.
    const auto fromFile = manager->restoreState (savedState ({ "/gone/wide.npz" }), wide);
    EXPECT_EQ (fromFile, "__CAL_GATED__:io:4:21:16:32");
    EXPECT_FALSE (manager->getStateSnapshot().loaded);
    EXPECT_EQ (manager->getStateSnapshot().pendingConfigPath, wide.getFullPathName());

    // From bytes saved with the state.
    EXPECT_EQ (manager->restoreState (savedState ({ nullptr, "Wide" }, &bytes), {}), "__CAL_GATED__:io:4:21:16:32");
    EXPECT_FALSE (manager->getStateSnapshot().loaded);
    EXPECT_TRUE (folderFiles().isEmpty()); // nothing refused is rescued
}

TEST_F (CalibrationRestore, RescuesEmbeddedBytesIntoTheCalibrationsFolderOnce)
{
    // The state has a display name and bytes but no path or uuid. The rescued file is therefore
    // named after the uuid inside the bytes, while the snapshot keeps "Living room" as the name to
    // show.
    const auto bytes = fileBlock (loadflowFixture (kNewestName));
    const auto state = savedState ({ nullptr, "Living room" }, &bytes);

    ASSERT_EQ (manager->restoreState (state, {}), "");
    const auto rescued = folder.getChildFile (juce::String ("rescued_") + kNewestUuid + ".tessaly-recipe");
    auto snapshot = manager->getStateSnapshot();
    EXPECT_TRUE (snapshot.loaded);
    EXPECT_EQ (snapshot.fileName, "Living room");
    EXPECT_EQ (snapshot.configPath, rescued.getFullPathName());
    EXPECT_EQ (snapshot.uuid, kNewestUuid);
    EXPECT_EQ (fileBlock (rescued), bytes);
    EXPECT_EQ (manager->getCurrentConfiguration()->inputNames.size(), 16);

    // Restoring the same state again reuses the file.
    const auto written = rescued.getLastModificationTime();
    // Clearing first makes the second restore do its whole work again. It must find the file with
    // the same uuid and bytes and load that, rather than write a second copy.
    manager->clearConfiguration();
    ASSERT_EQ (manager->restoreState (state, {}), "");
    EXPECT_EQ (manager->getStateSnapshot().configPath, rescued.getFullPathName());
    EXPECT_EQ (folderFiles().size(), 1);
    EXPECT_EQ (rescued.getLastModificationTime(), written);
}

TEST_F (CalibrationRestore, NamesARescuedFileAfterTheSavedPathOrTheTimeWithoutUuid)
{
    // A saved recipe path keeps its name; a file of that name with other bytes is not overwritten.
    const auto bytes = fileBlock (loadflowFixture (kNewestName));
    // Only the path is wanted from this call; the next line replaces the content with 2000 other
    // bytes. The saved name is then taken by a different file, so the rescue has to choose a
    // variant that begins with the same stem.
    const auto taken = placeInFolder (kWithoutUuidName, "calibration_0a1b2c3d_20261221_120000.tessaly-recipe");
    writeFileBytes (taken, Bytes (2000, 7));
    ASSERT_EQ (manager->restoreState (savedState ({ "/gone/calibration_0a1b2c3d_20261221_120000.tessaly-recipe" }, &bytes), {}), "");
    const juce::File kept (manager->getStateSnapshot().configPath);
    EXPECT_EQ (kept.getParentDirectory(), folder);
    EXPECT_NE (kept, taken);
    EXPECT_TRUE (kept.getFileName().startsWith ("calibration_0a1b2c3d_20261221_120000")) << kept.getFileName();
    EXPECT_EQ (fileBlock (kept), bytes);
    EXPECT_EQ (taken.getSize(), 2000);
    // The id is not in the new file's header check here; it is read from the file name in the
    // saved path, which the state still carries.
    EXPECT_EQ (manager->getStateSnapshot().calibrationId, "0a1b2c3d");

    // Without any uuid: a time-stamped name.
    const auto plain = fileBlock (loadflowFixture (kWithoutUuidName));
    ASSERT_EQ (manager->restoreState (savedState ({}, &plain), {}), "");
    const auto name = juce::File (manager->getStateSnapshot().configPath).getFileName();
    EXPECT_TRUE (std::regex_match (name.toStdString(), std::regex (R"(rescued_\d{8}_\d{6}\.tessaly-recipe)"))) << name;
    EXPECT_EQ (manager->getStateSnapshot().fileName, "Embedded Calibration");
}

TEST_F (CalibrationRestore, AUuidCannotLeadARescueOutOfTheCalibrationsFolder)
{
    // The bytes have no uuid of their own, so the state's uuid is the one on offer for the file
    // name. Its separators and dots must not act as a path: whatever name results, the file has to
    // lie directly in the calibrations folder.
    const auto bytes = fileBlock (loadflowFixture (kWithoutUuidName));
    ASSERT_EQ (manager->restoreState (savedState ({ nullptr, nullptr, "../../escape" }, &bytes), {}), "");
    const juce::File kept (manager->getStateSnapshot().configPath);
    EXPECT_EQ (kept.getParentDirectory(), folder);
    EXPECT_FALSE (home.home().getChildFile ("escape.tessaly-recipe").exists());
}

TEST_F (CalibrationRestore, AMissingCalibrationIsRememberedUnderItsName)
{
    struct Case
    {
        StateProperties properties;
        const char* name;
    };
    // The rows follow the order of preference for the remembered name: the saved display name,
    // then the file name of the saved path without its extension, then a fixed word when there is
    // only a uuid.
    const Case cases[] = {
        { { "/gone/calibration_0a1b2c3d_room.tessaly-recipe", "Living room" }, "Living room" },
        { { "/gone/calibration_0a1b2c3d_room.tessaly-recipe" }, "calibration_0a1b2c3d_room" },
        { { nullptr, nullptr, "some-uuid" }, "Calibration" },
    };
    for (const auto& c : cases)
    {
        // Each round starts with a calibration loaded, so that the check for an unloaded state
        // below has something to prove. Otherwise the second and third rounds would pass merely
        // because the first had left the manager empty.
        ASSERT_EQ (manager->loadConfigurationFile (loadflowFixture (kNewestName), {}), "");
        // The text has 17 characters, so the block holds no terminating zero. The bytes fail to
        // load, yet the state keeps them as pending data, so saving again need not lose them.
        const auto junk = juce::MemoryBlock ("not a calibration", 17);
        EXPECT_EQ (manager->restoreState (savedState (c.properties, &junk), {}), "") << c.name;
        EXPECT_EQ (manager->getUnresolvedName(), c.name);
        const auto snapshot = manager->getStateSnapshot();
        EXPECT_FALSE (snapshot.loaded) << c.name; // the calibration loaded before is unloaded
        EXPECT_TRUE (snapshot.pendingHasEmbeddedData) << c.name;
        // The state does name a calibration, so a missing one must not be replaced by whichever
        // file is newest.
        EXPECT_FALSE (manager->autoLoadRequestedByRestore);
    }
    EXPECT_EQ (manager->getStateSnapshot().pendingUuid, "some-uuid");

    // The bytes the session carried did not load: the host's log says why.
    const auto junk = juce::MemoryBlock ("not a calibration", 17);
    ::testing::internal::CaptureStderr();
    // The capture starts right before this call because the restores in the loop above write to
    // the error stream as well. The line names the state's bytes and puts the display name in
    // brackets, since there is no path to show.
    manager->restoreState (savedState ({ nullptr, "Living room" }, &junk), {});
    EXPECT_EQ (juce::String (::testing::internal::GetCapturedStderr()),
               "Velko Pellisk: calibration not loaded: the calibration saved with the session (Living room): Failed to load "
               "NPZ file (Failed to load NPZ data: npz_load: corrupted file - no valid entries found)\n");
}

TEST_F (CalibrationRestore, AMissingCalibrationLeavesTheLineAFileThatDoesNotLoadLeaves)
{
    struct Case
    {
        const char* what;
        StateProperties properties;
        const char* resolved; // the file the identity resolved to; null: none
        const char* named;    // the path the line names
    };
    // The line names the resolved file if there is one, even when the state holds another path;
    // then the saved path; and with a uuid alone the same fixed word as the unresolved name.
    const Case cases[] = {
        { "the saved path, gone", { "/gone/calibration_0a1b2c3d_room.tessaly-recipe", "Living room" }, nullptr,
          "/gone/calibration_0a1b2c3d_room.tessaly-recipe" },
        { "the resolved file, gone", { "/gone/calibration_0a1b2c3d_room.tessaly-recipe" }, "/moved/calibration_0a1b2c3d_room.tessaly-recipe",
          "/moved/calibration_0a1b2c3d_room.tessaly-recipe" },
        { "a uuid alone", { nullptr, nullptr, "some-uuid" }, nullptr, "Calibration" },
    };
    for (const auto& c : cases)
    {
        ::testing::internal::CaptureStderr();
        // The answer is empty although nothing was loaded: a missing calibration is remembered and
        // logged, not returned as an error.
        EXPECT_EQ (manager->restoreState (savedState (c.properties), c.resolved != nullptr ? juce::File (c.resolved) : juce::File()), "")
            << c.what;
        const auto named = juce::String (c.named);
        EXPECT_EQ (juce::String (::testing::internal::GetCapturedStderr()),
                   "Velko Pellisk: calibration not loaded: " + named + ": File not found: " + named + " (Configuration file required)\n")
            << c.what;
        EXPECT_FALSE (manager->getStateSnapshot().loaded) << c.what;
    }

    // A file that is there and fails says so once, with its own reason.
    const auto broken = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("calibration_0a1b2c3d_x", ".npz");
    ASSERT_TRUE (broken.replaceWithText ("not a calibration"));
    ::testing::internal::CaptureStderr();
    manager->restoreState (savedState ({ broken.getFullPathName().toRawUTF8() }), broken);
    // Trimming the final newline matters, because fromLines would add an empty string after it and
    // the count would be 2 for a single line. An empty log still gives no lines.
    const auto lines = juce::StringArray::fromLines (juce::String (::testing::internal::GetCapturedStderr()).trimEnd());
    // Removed before the assertion, which leaves the test when it fails and would otherwise leave
    // the file behind.
    broken.deleteFile();
    ASSERT_EQ (lines.size(), 1) << lines.joinIntoString ("\n");
    EXPECT_TRUE (lines[0].startsWith ("Velko Pellisk: calibration not loaded: " + broken.getFullPathName() + ": ")) << lines[0];
    EXPECT_FALSE (lines[0].contains ("File not found")) << lines[0];
}

TEST_F (CalibrationRestore, ATruncatedFileTheStartUpLoadReachedFirstLeavesOneLineForTheHostsFirstRestore)
{
    // A host that restores its session after the start-up auto-load tried the newest file,
    // the one the session names, truncated: that restore has one line in the log, as every
    // later restore of the same state has its own.
    const auto truncated = [this] (const juce::String& name) {
        // Half of a good recipe is kept, so the file still begins like a calibration and fails
        // only when it is loaded.
        const auto file = placeInFolder (kNewestName, name);
        const auto bytes = readFileBytes (file);
        writeFileBytes (file, std::vector<std::uint8_t> (bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t> (bytes.size() / 2)));
        return file;
    };
    const auto named = truncated ("calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe");
    const auto other = truncated ("calibration_5e1f0a03_v2_20261222_120000.tessaly-recipe");
    // Runs a step and returns what it wrote to the error stream, split into lines. GoogleTest
    // allows one capture of that stream at a time, so calls must not be nested.
    const auto linesOf = [] (const std::function<void()>& run) {
        ::testing::internal::CaptureStderr();
        run();
        return juce::StringArray::fromLines (juce::String (::testing::internal::GetCapturedStderr()).trimEnd());
    };
    struct Case
    {
        const char* what;
        const juce::File* loadedFirst; // what the start-up auto-load tried before the restore; null: nothing
        int linesOfTheStart;
        int linesOfTheFirstRestore;
    };
    // The first row is the special one: the load has already logged the named file, so the first
    // restore adds nothing. A line about another file does not count, and without an earlier load
    // the restore writes its own.
    const Case cases[] = {
        { "the named file first", &named, 1, 0 },
        { "another file first", &other, 1, 1 },
        { "no load first", nullptr, 0, 1 },
    };
    const auto state = savedState ({ named.getFullPathName().toRawUTF8() });
    for (const auto& c : cases)
    {
        // A new manager for each row, because the count depends on what this manager loaded and
        // whether it has restored before. The fixture's manager would carry that over from row to
        // row.
        auto instance = std::make_unique<Manager>();
        const auto start = linesOf ([&] {
            if (c.loadedFirst != nullptr)
                EXPECT_NE (instance->loadConfigurationFile (*c.loadedFirst, {}), "") << c.what;
        });
        EXPECT_EQ (start.size(), c.linesOfTheStart) << c.what << ": " << start.joinIntoString ("\n");
        const auto first = linesOf ([&] { instance->restoreState (state, named); });
        EXPECT_EQ (first.size(), c.linesOfTheFirstRestore) << c.what << ": " << first.joinIntoString ("\n");
        // Whichever step wrote it, the named file must have been reported by the end of the first
        // restore. Both logs are joined, so the row where the restore is silent passes through the
        // line of the load before it.
        const auto all = start.joinIntoString ("\n") + first.joinIntoString ("\n");
        EXPECT_TRUE (all.contains ("Velko Pellisk: calibration not loaded: " + named.getFullPathName() + ": ")) << c.what << ": " << all;
        // The silence is good for one restore only. The second of the same state logs its line in
        // all three rows.
        const auto second = linesOf ([&] { instance->restoreState (state, named); });
        ASSERT_EQ (second.size(), 1) << c.what << ": " << second.joinIntoString ("\n");
        EXPECT_TRUE (second[0].startsWith ("Velko Pellisk: calibration not loaded: " + named.getFullPathName() + ": ")) << second[0];
        EXPECT_FALSE (instance->getStateSnapshot().loaded) << c.what;
        // Destroyed on the message thread, as the fixture does with its own manager in TearDown.
        runOnMessageThread ([&] { instance.reset(); });
    }
}

TEST_F (CalibrationRestore, AStateNamingNothingAsksForTheAutoLoadWhenTheSettingsAllow)
{
    placeInFolder (kNewestName, kNewestName);
    struct Case
    {
        bool enabled;
        bool onStartup;
        bool asks;
    };
    // Both switches are needed: the general one and the one for start-up. Switching off either
    // keeps the manager empty although a good file lies in the folder.
    for (const auto& c : { Case { true, true, true }, Case { false, true, false }, Case { true, false, false } })
    {
        // The first round loads a calibration, and a manager that has one loaded does not
        // auto-load. Without the clearing, the later rounds would also see loaded as true.
        manager->clearConfiguration();
        EXPECT_EQ (manager->restoreState (withAutoLoadSettings (savedState ({ nullptr, "Only a name" }), c.enabled, c.onStartup), {}), "");
        EXPECT_EQ (manager->autoLoadRequestedByRestore, c.asks);
        EXPECT_EQ (manager->getUnresolvedName(), "");
        // Lets messages posted by the restore run before the flag is polled. An attempt that has
        // not begun leaves the flag clear, and the wait would end at once. The second flush
        // delivers what the finished attempt posted.
        flushMessages();
        waitUntil ([this] { return ! manager->autoLoadInProgress.load(); });
        flushMessages();
        EXPECT_EQ (manager->getStateSnapshot().loaded, c.asks) << c.enabled << c.onStartup;
    }
}

//==============================================================================
// Auto-load of the newest calibration, in the manager.

TEST_F (CalibrationRestore, AutoLoadLoadsTheNewestFileThroughTheManagerWithoutHandlers)
{
    placeInFolder (kOlderName, kOlderName);
    placeInFolder (kNewestName, kNewestName);
    runOnMessageThread ([this] { manager->startAutoLoadLatestConfiguration(); });
    // The search for the newest file goes on after the start call returns, so the flag has to be
    // polled from the test thread, which leaves the message thread free to finish the attempt.
    ASSERT_TRUE (waitUntil ([this] { return ! manager->autoLoadInProgress.load(); }));
    EXPECT_EQ (manager->getStateSnapshot().uuid, kNewestUuid);
    EXPECT_TRUE (manager->autoLoadedMark.load());
    EXPECT_GE (changeMessages(), 1); // the adoption's and the attempt's (a burst may arrive as one)
}

TEST_F (CalibrationRestore, AutoLoadRunsOneAttemptAtATimeThroughTheAsyncHandler)
{
    placeInFolder (kNewestName, kNewestName);
    // Keeps the callbacks instead of answering them, which holds the attempt open for as long as
    // the test wants. A callback is stored before calls is raised, so once the count is seen its
    // entry is there.
    std::vector<std::function<void (juce::Result)>> pending;
    std::atomic<int> calls { 0 };
    {
        // The handlers are guarded by handlerMutex, so a test must hold it while setting one. The
        // inner block releases it before the attempt starts.
        const std::lock_guard lock (manager->handlerMutex);
        manager->asyncLoadFileHandler = [&] (const juce::File& file, std::function<void (juce::Result)> done) {
            EXPECT_EQ (file.getFileName(), kNewestName);
            pending.push_back (std::move (done));
            ++calls;
        };
    }
    runOnMessageThread ([this] {
        manager->startAutoLoadLatestConfiguration();
        manager->startAutoLoadLatestConfiguration(); // ignored: one attempt runs
    });
    ASSERT_TRUE (waitUntil ([&] { return calls.load() == 1; }));
    // The handler has been called but has not answered, and the attempt counts as running until it
    // does. This start must be dropped like the earlier one, so calls stays at 1.
    runOnMessageThread ([this] { manager->startAutoLoadLatestConfiguration(); }); // still running
    flushMessages();
    EXPECT_TRUE (manager->autoLoadInProgress.load());

    // There is no older file to try, so the failure ends the attempt: the flag is cleared, the
    // mark stays unset and a new start is accepted.
    runOnMessageThread ([&] { pending.front() (juce::Result::fail ("no")); });
    EXPECT_FALSE (manager->autoLoadInProgress.load());
    EXPECT_FALSE (manager->autoLoadedMark.load());
    runOnMessageThread ([this] { manager->startAutoLoadLatestConfiguration(); });
    ASSERT_TRUE (waitUntil ([&] { return calls.load() == 2; }));
    runOnMessageThread ([&] { pending.back() (juce::Result::ok()); });
    EXPECT_EQ (calls.load(), 2);
    EXPECT_EQ (changeMessages(), 2); // one per attempt
}

// A newest file that qualifies by its first bytes but does not load is passed over, with
// its reason, for the next newest; the good older calibration is loaded.
TEST_F (CalibrationRestore, AutoLoadPassesOverANewestFileThatFailsForTheNextThatLoads)
{
    placeInFolder (kOlderName, kOlderName);
    // The first four bytes are the signature of a zip entry and the rest is filler. With a proper
    // name and 4096 bytes, the file is chosen as the newest and fails only when it is loaded.
    Bytes broken (4096, 0x5a);
    const std::uint8_t zip[] = { 0x50, 0x4B, 0x03, 0x04 };
    std::copy (std::begin (zip), std::end (zip), broken.begin());
    const auto newest = folder.getChildFile ("calibration_0a1b2c3d_20261230_090000.tessaly-recipe");
    writeFileBytes (newest, broken);

    std::vector<std::pair<juce::String, juce::String>> skipped;
    {
        const std::lock_guard lock (manager->handlerMutex);
        manager->autoLoadSkipHandler = [&] (const juce::File& file, const juce::String& reason) {
            skipped.emplace_back (file.getFileName(), reason);
        };
    }
    runOnMessageThread ([this] { manager->startAutoLoadLatestConfiguration(); });
    ASSERT_TRUE (waitUntil ([this] { return ! manager->autoLoadInProgress.load(); }));
    flushMessages();

    EXPECT_EQ (manager->getStateSnapshot().uuid, kOlderUuid);
    EXPECT_TRUE (manager->autoLoadedMark.load());
    // Has to be an assertion, because the lines below read the first entry. Exactly one skip is
    // expected: the older file loads and is not reported.
    ASSERT_EQ (skipped.size(), 1u);
    EXPECT_EQ (skipped[0].first, newest.getFileName());
    EXPECT_TRUE (skipped[0].second.isNotEmpty());
}

// Through the asynchronous handler: a failure that is the file's moves on, a load that
// gave way to the session restore does not (the restore decides).
TEST_F (CalibrationRestore, AutoLoadThroughTheAsyncHandlerTriesOlderFilesOnlyAfterAFailureOfTheFile)
{
    placeInFolder (kOlderName, kOlderName);
    placeInFolder (kNewestName, kNewestName);
    for (const auto* firstAnswer : { "archive refused", "Load yielded to the session restore" })
    {
        // Declared inside the loop so that each answer starts from an empty list. The handler
        // refers to it, which is why a new handler is set in every round before the next attempt
        // starts.
        std::vector<juce::String> asked;
        {
            const std::lock_guard lock (manager->handlerMutex);
            manager->asyncLoadFileHandler = [&, firstAnswer] (const juce::File& file, std::function<void (juce::Result)> done) {
                asked.push_back (file.getFileName());
                // The first request gets the answer under test and a later one succeeds. The
                // handler reports success without loading anything, so the manager stays empty and
                // the second round can start an attempt of its own.
                done (asked.size() == 1 ? juce::Result::fail (firstAnswer) : juce::Result::ok());
            };
        }
        runOnMessageThread ([this] { manager->startAutoLoadLatestConfiguration(); });
        ASSERT_TRUE (waitUntil ([this] { return ! manager->autoLoadInProgress.load(); }));
        flushMessages();
        const bool movesOn = juce::String (firstAnswer) == "archive refused";
        const std::vector<juce::String> expected = movesOn ? std::vector<juce::String> { kNewestName, kOlderName }
                                                           : std::vector<juce::String> { kNewestName };
        EXPECT_EQ (asked, expected) << firstAnswer;
    }
}

TEST_F (CalibrationRestore, AutoLoadLoadsNothingWhenLoadedOrNothingQualifies)
{
    std::atomic<int> calls { 0 };
    {
        const std::lock_guard lock (manager->handlerMutex);
        // Counts any load the attempts ask for; none of the three may reach it.
        manager->loadFileHandler = [&] (const juce::File&) {
            ++calls;
            return juce::Result::ok();
        };
    }
    // The assertion inside leaves only this lambda, not the test.
    const auto attempt = [this] {
        runOnMessageThread ([this] { manager->startAutoLoadLatestConfiguration(); });
        ASSERT_TRUE (waitUntil ([this] { return ! manager->autoLoadInProgress.load(); }));
    };

    attempt(); // no folder content
    EXPECT_EQ (changeMessages(), 1);
    // The name and the 2048 bytes would do, but zeros are neither a zip signature nor a recipe's
    // magic. An attempt that finds nothing still sends its one change message, so a listener
    // learns that it is over.
    writeFileBytes (folder.getChildFile ("calibration_0a1b2c3d_20261221_120000.tessaly-recipe"), Bytes (2048, 0));
    attempt(); // a newest file that qualifies by neither signature
    EXPECT_EQ (changeMessages(), 2);

    placeInFolder (kNewestName, kNewestName);
    ASSERT_EQ (manager->loadConfigurationFile (loadflowFixture (kOlderName), {}), "");
    // Loading the older calibration sends change messages too, so the total is taken afterwards
    // and only the attempt's own message is counted.
    const int before = changeMessages();
    attempt(); // already loaded
    EXPECT_EQ (changeMessages(), before + 1);
    EXPECT_EQ (calls.load(), 0);
    EXPECT_EQ (manager->getStateSnapshot().uuid, kOlderUuid);
}

TEST_F (CalibrationRestore, AutoLoadOfAManagerDestroyedMeanwhileDoesNothing)
{
    placeInFolder (kNewestName, kNewestName);
    // Start and destruction share one call on the message thread, so no answer delivered through
    // that thread can arrive between them. The new manager gets the same listener: a late answer
    // that reached it by mistake would show as a change or as a loaded calibration.
    runOnMessageThread ([this] {
        manager->startAutoLoadLatestConfiguration();
        manager->removeChangeListener (&changes);
        manager.reset();
        manager = std::make_unique<Manager>(); // for the fixture's tear-down
        manager->addChangeListener (&changes);
    });
    // The discovery's answer arrives for a manager that no longer exists.
    juce::Thread::sleep (200);
    flushMessages();
    EXPECT_EQ (changes.count.load(), 0);
    EXPECT_FALSE (manager->getStateSnapshot().loaded);
}
