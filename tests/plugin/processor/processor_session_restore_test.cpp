// The calibration part of a session restore on its worker: the calibration found by its
// identity or rescued from the bytes saved with the session, a calibration that is gone
// ("onCalibrationLoadFailed"), one too wide for the build ("onCalibrationGateBlocked"),
// the engine built only when the host has prepared, and the restores that give way: to
// a newer state, and to a calibration the user chooses meanwhile.

#include "load_flow_test_support.h"

#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/engine/processing_state.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Variant = RezovErizo::ChannelVariant;
using CalKeys = ConfigurationManager::SavedStateKeys;

// Saved states are built as value trees, turned into blobs and passed to setStateInformation; the
// tests then wait for restoreInProgress to fall and flush the message thread before they look at
// the outcome. That outcome is read from the configuration manager, from the engine's liveState
// pointer and from the events recorded in the page sink. Where the order of events matters, a test
// holds configApplyLock to keep a restore pending while something newer arrives.
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// Properties are set in list order on top of the version, so a repeated key keeps its last value
// and a "stateVersion" in the list would replace the 7.
juce::ValueTree stateNaming (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    juce::ValueTree state (CalKeys::stateType);
    state.setProperty ("stateVersion", 7, nullptr);
    for (const auto& [key, value] : properties)
        state.setProperty (key, value, nullptr);
    return state;
}

// Creates no processor in a SetUp of its own: a test on this class calls make, or builds its own
// instance, before it uses hand or restore, which dereference processor.
class SessionRestoreInHome : public ProcessorInHome
{
protected:
    /** Hands the state over as the host does. */
    void hand (const juce::ValueTree& state)
    {
        const auto blob = blobOf (state);
        processor->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
    }
    void restore (const juce::ValueTree& state)
    {
        hand (state);
        settle();
    }
    void settle()
    {
        // A timeout here ends only this function; the calling test goes on with the failure
        // recorded. The flush follows the wait so that what the restore posted to the message
        // thread is delivered before a test reads the page events.
        ASSERT_TRUE (waitUntil ([this] { return ! processor->core().controls.restoreInProgress.load(); }));
        flushMessages();
    }

    // Gives one entry per recorded event, oldest first. Earlier events stay in the list, so a test
    // that restores more than once has to compare counts or look at the newest entry.
    juce::StringArray eventTexts (const char* event, const char* key) const
    {
        juce::StringArray texts;
        for (const auto& object : pageEvents (sink, event))
            texts.add (object[key].toString());
        return texts;
    }
    juce::StringArray loadFailures() const { return eventTexts (PageNotices::kCalibrationLoadFailedEvent, "name"); }
    juce::StringArray gateBlocks() const { return eventTexts (PageNotices::kCalibrationGateBlockedEvent, "reason"); }
};

class SessionRestorePlain : public SessionRestoreInHome
{
protected:
    void SetUp() override { make(); }
};
} // namespace

// With no prepare there is no rate or block size to build for, so the restore ends with a loaded
// calibration and a null liveState. The pointer is read right after prepareToPlay with no wait, so
// the engine has to be ready when that call returns.
TEST_F (SessionRestorePlain, BeforeTheHostPreparesLoadsTheCalibrationAndTheFirstPrepareBuildsTheEngine)
{
    restore (stateNaming ({ { CalKeys::configPath, loadflowFixture (kNewestName).getFullPathName() },
                            { CalKeys::fileUuid, kNewestUuid },
                            { "meterInputDisplayOverrides", "[\"Front left\", \"Front right\", \"Centre\"]" } }));
    EXPECT_EQ (loadedUuid(), kNewestUuid);
    EXPECT_EQ (processor->core().calibration.engine.liveState.load(), nullptr);
    {
        // The display names fit the restored calibration's 16 inputs.
        const auto names = processor->core().displayNames.get();
        // Three names are saved for 16 inputs: index 2 keeps "Centre", while index 15 lies past
        // the saved ones and is blank.
        ASSERT_EQ (names.inputs.size(), 16);
        EXPECT_EQ (names.inputs[2], "Centre");
        EXPECT_EQ (names.inputs[15], "");
    }

    processor->prepareToPlay (kRate, kBlock);
    const auto* state = processor->core().calibration.engine.liveState.load();
    ASSERT_NE (state, nullptr);
    EXPECT_TRUE (state->ready);
}

// The reverse order of the test above: rate and block size are known, so the restore itself has to
// leave a ready engine, built for 48000 Hz and blocks of 256.
TEST_F (SessionRestorePlain, AfterTheHostPreparedBuildsTheEngineForItsShape)
{
    processor->prepareToPlay (kRate, kBlock);
    restore (stateNaming ({ { CalKeys::configPath, loadflowFixture (kOlderName).getFullPathName() }, { CalKeys::fileUuid, kOlderUuid } }));
    EXPECT_EQ (loadedUuid(), kOlderUuid);
    const auto* state = processor->core().calibration.engine.liveState.load();
    ASSERT_NE (state, nullptr);
    EXPECT_TRUE (state->ready);
    EXPECT_EQ (state->hostSampleRate, kRate);
    EXPECT_EQ (state->blockSize, kBlock);
}

TEST_F (SessionRestorePlain, RescuesTheCalibrationSavedWithTheSessionOnce)
{
    const auto bytes = fileBlock (loadflowFixture (kNewestName));
    // Neither a path nor a uuid is given, so only the embedded bytes can lead to the calibration.
    // The rescued file takes its name from the uuid inside those bytes, while the name shown stays
    // the session's "Living room".
    const auto state = stateNaming ({ { CalKeys::fileName, "Living room" }, { CalKeys::embeddedData, bytes } });
    restore (state);
    const auto rescued = calibrationsFolder().getChildFile (juce::String ("rescued_") + kNewestUuid + ".tessaly-recipe");
    EXPECT_EQ (fileBlock (rescued), bytes);
    const auto snapshot = processor->core().calibration.configManager.getStateSnapshot();
    EXPECT_TRUE (snapshot.loaded);
    EXPECT_EQ (snapshot.fileName, "Living room");
    EXPECT_EQ (snapshot.configPath, rescued.getFullPathName());

    // A second instance restoring the same session finds the rescued file by its uuid.
    ProcessorPtr second (new RezovErizoProcessor (Variant::io16));
    // The start-up load of the new instance has to end first, or its result could mix with that of
    // the restore.
    settleStartupAutoLoad (*second);
    const auto blob = blobOf (state);
    second->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
    ASSERT_TRUE (waitUntil ([&second] { return ! second->core().controls.restoreInProgress.load(); }));
    EXPECT_EQ (second->core().calibration.configManager.getStateSnapshot().configPath, rescued.getFullPathName());
    // One file in the folder proves the reuse: a second copy under another name would make it two.
    EXPECT_EQ (calibrationsFolder().findChildFiles (juce::File::findFiles, false, "*").size(), 1);
    EXPECT_TRUE (loadFailures().isEmpty());
}

TEST_F (SessionRestorePlain, ACalibrationThatIsGoneIsReportedAndItsPredecessorsEngineRetired)
{
    processor->prepareToPlay (kRate, kBlock);
    struct Case
    {
        // The list does not own its elements. Their array lives as long as the cases because each
        // Case is an aggregate initialised straight from braces; a constructor taking the list
        // would leave it dangling.
        std::initializer_list<std::pair<const char*, juce::var>> properties;
        const char* name;
    };
    // The reported name falls back in steps: the saved name, then the file name of the path
    // without its extension, then the plain word "Calibration" when only a uuid is known.
    const Case cases[] = {
        { { { CalKeys::configPath, "/gone/calibration_5e1f0a03_room.tessaly-recipe" }, { CalKeys::fileName, "Living room" } }, "Living room" },
        { { { CalKeys::configPath, "/gone/calibration_5e1f0a03_room.tessaly-recipe" } }, "calibration_5e1f0a03_room" },
        { { { CalKeys::fileUuid, "no-such-uuid" } }, "Calibration" },
    };
    int reported = 0;
    for (const auto& c : cases)
    {
        // Each round starts from a live engine, so the null pointer checked after the restore
        // shows that the failed restore retired it, not that there was none.
        const auto loadResult = processor->core().loadFlow.runCalibrationLoad (loadflowFixture (kNewestName), nullptr, {}, nullptr, true);
        ASSERT_TRUE (loadResult.wasOk()) << loadResult.getErrorMessage();
        ASSERT_NE (processor->core().calibration.engine.liveState.load(), nullptr);
        restore (stateNaming (c.properties));
        EXPECT_FALSE (isLoaded()) << c.name;
        EXPECT_EQ (processor->core().calibration.engine.liveState.load(), nullptr) << c.name;
        EXPECT_FALSE (processor->core().controls.awaitingCalibrationLoad.load()) << c.name;
        const auto failures = loadFailures();
        // Failures add up over the rounds, so each round must add exactly one. After the second
        // case the size is 2 and index 1 holds "calibration_5e1f0a03_room".
        ASSERT_EQ (failures.size(), ++reported);
        EXPECT_EQ (failures[reported - 1], c.name);
    }
    EXPECT_TRUE (gateBlocks().isEmpty());
}

TEST_F (SessionRestoreInHome, ACalibrationWiderThanTheBuildIsBlockedOnlyInThatBuild)
{
    const auto wide = placeCalibration (wideCalibration(), "calibration_5e1f0a03_20261221_120000.tessaly-recipe");
    struct Case
    {
        Variant variant;
        // The reason expected in the gate event, or null where the build must load the
        // calibration.
        const char* blocked;
    };
    for (const auto& c : { Case { Variant::io16, "io:4:21:16:32" }, Case { Variant::io32, nullptr }, Case { Variant::plain, nullptr } })
    {
        make (c.variant);
        // Counted before the restore, so events of an earlier round do not matter: only the
        // difference is checked, and the first new entry sits at index before.
        const auto before = gateBlocks().size();
        restore (stateNaming ({ { CalKeys::configPath, wide.getFullPathName() } }));
        EXPECT_EQ (isLoaded(), c.blocked == nullptr) << static_cast<int> (c.variant);
        const auto blocks = gateBlocks();
        ASSERT_EQ (blocks.size() - before, c.blocked != nullptr ? 1 : 0) << static_cast<int> (c.variant);
        if (c.blocked != nullptr)
        {
            EXPECT_EQ (blocks[before], c.blocked);
        }
        EXPECT_TRUE (loadFailures().isEmpty());
        // Ends this round's processor before the next make. GoogleTest calls TearDown again after
        // the test body, so it has to stand being repeated.
        TearDown();
    }
}

TEST_F (SessionRestorePlain, OfTwoQuickRestoresOnlyTheSecondWinsAndTheFirstShowsNothing)
{
    {
        // Both restores wait for the engine lock; the first is superseded meanwhile.
        const std::lock_guard<std::recursive_mutex> lock (processor->core().calibration.configApplyLock);
        // This restore would fail if it ran to its end, and would then report "First"; that makes
        // any trace of it visible below.
        hand (stateNaming ({ { CalKeys::configPath, "/gone/calibration_5e1f0a03_room.tessaly-recipe" }, { CalKeys::fileName, "First" } }));
        hand (stateNaming ({ { CalKeys::configPath, loadflowFixture (kNewestName).getFullPathName() }, { CalKeys::fileUuid, kNewestUuid } }));
    }
    // Waiting belongs after the locked block: inside it the restores could not go on and the wait
    // would time out.
    settle();
    ASSERT_TRUE (waitUntil ([this] { return isLoaded(); }));
    EXPECT_EQ (loadedUuid(), kNewestUuid);
    // An event that must not come cannot be waited for, so a late report of the first restore gets
    // 50 ms to show up before the check.
    juce::Thread::sleep (50);
    flushMessages();
    EXPECT_TRUE (loadFailures().isEmpty());
    EXPECT_EQ (processor->core().calibration.configManager.getUnresolvedName(), "");
}

TEST_F (SessionRestorePlain, ACalibrationTheUserChoosesCancelsTheRestoreStillPending)
{
    // Declared outside the locked block because the load delivers its result here only after the
    // lock is free.
    LoadOutcome outcome;
    {
        // While the test holds this lock the restore cannot finish by itself, so restoreInProgress
        // falling inside the block shows the cancellation.
        const std::lock_guard<std::recursive_mutex> lock (processor->core().calibration.configApplyLock);
        hand (stateNaming ({ { CalKeys::configPath, loadflowFixture (kOlderName).getFullPathName() },
                             { CalKeys::fileUuid, kOlderUuid },
                             { CalKeys::fileName, "Older" } }));
        beginLoad (loadflowFixture (kNewestName), outcome, false, true);
        // The load cancels the restore before it waits for the lock itself.
        ASSERT_TRUE (waitUntil ([this] { return ! processor->core().controls.restoreInProgress.load(); }));
    }
    ASSERT_TRUE (outcome.arrived());
    EXPECT_EQ (outcome.text(), "");
    flushMessages();
    juce::Thread::sleep (50);
    EXPECT_EQ (loadedUuid(), kNewestUuid);
    EXPECT_TRUE (loadFailures().isEmpty());

    // A save now writes the user's calibration, not the abandoned restore's.
    juce::MemoryBlock blob;
    processor->getStateInformation (blob);
    const auto tree = juce::ValueTree::readFromData (blob.getData(), blob.getSize());
    EXPECT_EQ (tree[CalKeys::fileUuid].toString(), kNewestUuid);
}

TEST_F (SessionRestorePlain, CancellingARestoreStopsTheDownloadItWaitsFor)
{
    auto& downloads = CalibrationDownloadRegistry::instance();
    const auto restoring = downloads.registerDownload ("5e1f0a03");
    const auto other = downloads.registerDownload ("0a1b2c3d");

    struct Case
    {
        const char* restoringId;
        bool cancelsRestoring;
    };
    // The case without an id comes first because both rounds share one download entry, whose
    // cancelled flag would stay set after the matching case.
    for (const auto& c : { Case { "", false }, Case { "5e1f0a03", true } })
    {
        // Hides the fixture's restore method within the loop.
        auto& restore = processor->core().sessionRestore;
        int generation = 0;
        restore.editPendingForTest ([&] (SessionRestore::Pending& pending) {
            pending.restoringCalibrationId = c.restoringId;
            pending.active = true;
            pending.state = juce::ValueTree ("RezovErizoState");
            // Noted during the edit, so the check below can demand that cancelling raises the
            // generation by exactly one.
            generation = pending.generation;
        });
        processor->core().controls.restoreInProgress.store (true);
        restore.cancelPendingSessionRestore();

        const auto pending = restore.pending();
        EXPECT_EQ (pending.generation, generation + 1) << c.restoringId;
        EXPECT_FALSE (pending.active);
        EXPECT_FALSE (processor->core().controls.restoreInProgress.load());
        EXPECT_FALSE (pending.state.isValid());
        EXPECT_EQ (pending.restoringCalibrationId, "");
        EXPECT_EQ (restoring->cancelled.load(), c.cancelsRestoring) << c.restoringId;
        EXPECT_FALSE (other->cancelled.load());
    }
    // The registry is shared by the whole test program, so entries left behind would look like
    // running downloads to later tests. The checks above are all EXPECTs, which lets a failing
    // test still get here.
    downloads.unregisterDownload ("5e1f0a03", restoring);
    downloads.unregisterDownload ("0a1b2c3d", other);
}

TEST_F (SessionRestoreInHome, AStateNamingNoCalibrationLoadsTheNewestWhenItsSettingsAskForIt)
{
    placeCalibration (loadflowFixture (kOlderName), kOlderName);
    placeCalibration (loadflowFixture (kNewestName), kNewestName);
    struct Case
    {
        bool enabled;
        bool loaded;
    };
    for (const auto& c : { Case { true, true }, Case { false, false } })
    {
        // Settings that turn the start-up load off keep this instance from loading on its own.
        ProcessorPtr p (new RezovErizoProcessor (Variant::plain));
        settleStartupAutoLoad (*p);
        // The start-up load may already have taken the newest calibration from the folder;
        // clearing it means that whatever is loaded at the end came after the state was handed
        // over.
        p->core().calibration.configManager.clearConfiguration();
        auto state = stateNaming ({ { CalKeys::fileName, "Only a name" } });
        ConfigurationManager::AutoLoadSettings settings;
        settings.enabled = c.enabled;
        state.appendChild (settings.toValueTree(), nullptr);
        const auto blob = blobOf (state);
        p->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
        ASSERT_TRUE (waitUntil ([&p] { return ! p->core().controls.restoreInProgress.load(); }));
        // The automatic load may still be waiting on the message thread when the restore ends, and
        // its flag would then be down because it has not begun. Flushing first lets it start, and
        // the second round covers what the first one posted.
        flushMessages();
        ASSERT_TRUE (waitUntil ([&p] { return ! p->core().calibration.configManager.autoLoadInProgress.load(); }));
        flushMessages();
        ASSERT_TRUE (waitUntil ([&p] { return ! p->core().calibration.configManager.autoLoadInProgress.load(); }));
        EXPECT_EQ (p->core().calibration.configManager.isConfigurationLoaded.load(), c.loaded) << c.enabled;
        if (c.loaded)
        {
            EXPECT_EQ (p->core().calibration.configManager.getStateSnapshot().uuid, kNewestUuid);
        }
    }
}
