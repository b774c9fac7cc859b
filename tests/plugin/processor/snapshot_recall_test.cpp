// Snapshot recall through the processor: the slot's calibration, EQ, volume and mute/solo
// reach the instance; a newer recall supersedes an older one; a calibration that cannot
// be found is reported once; a recall adopted from the linked state publishes nothing;
// another process holding the snapshots lock delays the recall's refresh; a slot that
// another process clears stops being the current slot.

#include "snapshot_recall_test_support.h"

#include "support/helper_process.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// A recall is begun on the message thread, prepared by a worker and completed by a message posted
// back, so the tests settle it before they look at the result. This fixture has the same name as a
// class of the plugin and hides it within this namespace.
class SnapshotRecall : public PagedProcessorTest
{
protected:
    juce::String loadedPath() const { return processor->core().calibration.configManager.getStateSnapshot().configPath; }
};

struct RapidRecallCase
{
    const char* name;
    bool firstCompletionPosted; // the second starts after the first posted its outcome
};

class RapidRecalls : public SnapshotRecall, public ::testing::WithParamInterface<RapidRecallCase>
{
};

// The two slots differ in calibration, EQ and volume, so any trace of the older recall shows. The
// final state must be that of slot 1, and the host must never have been told a value belonging to
// slot 0.
TEST_P (RapidRecalls, OnlyTheNewerTakesEffect)
{
    const auto& c = GetParam();
    ASSERT_TRUE (putSlot (*processor, 0, recallSlot (gainDelayCalibration(), -3.0, -6.0, "First")));
    auto second = recallSlot (recipeCalibration(), -9.0, -12.0, "Second");
    second.calFileUuid = "ab12-cd";
    ASSERT_TRUE (putSlot (*processor, 1, second));

    HostNotifications host;
    processor->addListener (&host);
    // Both recalls begin inside one message, so no outcome posted by a worker can be handled
    // between them.
    runOnMessageThread ([&] {
        const LinkedUserEditScope scope;
        EXPECT_TRUE (processor->core().recall.snapshotBeginRecallAs (0, false));
        // The first outcome then waits behind this message until the second has started.
        if (c.firstCompletionPosted)
        {
            // With no worker left, the first recall has done all its work and its outcome is
            // waiting in the message queue. The second recall must make that finished outcome
            // void, not just stop a running worker.
            EXPECT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
        }
        EXPECT_TRUE (processor->core().recall.snapshotBeginRecallAs (1, false));
    });
    ASSERT_TRUE (settleRecall (*processor));
    processor->removeListener (&host);

    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), 1);
    // The value -1 means that no recall is in progress. The superseded recall must not leave its
    // own slot number here.
    EXPECT_EQ (processor->core().recall.recallingSlot.load(), -1);
    EXPECT_EQ (loadedPath(), recipeCalibration().getFullPathName());
    EXPECT_NEAR (volumeDbOf (*processor), -12.0, 1.0e-3);
    EXPECT_DOUBLE_EQ (masterDbOf (processor->core().calibration.userEq.getStateJson()), -9.0);
    // Listeners are told values normalised to 0 to 1, so the gain for -6 dB, about 0.501, is
    // converted before it is searched for.
    const float firstVolume = processor->core().hostParams.volumeParam->convertTo0to1 ((float) std::pow (10.0, -6.0 / 20.0));
    EXPECT_FALSE (host.toldValue (processor->core().hostParams.volumeParam->getParameterIndex(), firstVolume)) << "the first recall set no volume";
    // The snapshot parameter is the slot index plus one, so 1.0 would be the host hearing of slot
    // 0.
    EXPECT_FALSE (host.toldValue (processor->core().hostParams.snapshotParam->getParameterIndex(), processor->core().hostParams.snapshotParam->convertTo0to1 (1.0f)));
}

INSTANTIATE_TEST_SUITE_P (Cases, RapidRecalls,
                          ::testing::Values (RapidRecallCase { "BeforeTheFirstWorkerGotFar", false },
                                             RapidRecallCase { "AfterTheFirstPostedItsOutcome", true }),
                          [] (const auto& info) { return std::string (info.param.name); });

// The recall is accepted while the slot is filled, and the slot is emptied before the worker can
// look at it. The recall must then end quietly: no slot becomes current, and neither volume nor
// calibration changes.
TEST_F (SnapshotRecall, ASlotEmptiedBeforeTheWorkerRunsEndsTheRecallWithoutEffect)
{
    ASSERT_TRUE (putSlot (*processor, 8, recallSlot (gainDelayCalibration(), -3.0, -6.0)));
    const float volumeBefore = processor->core().hostParams.volumeParam->get();
    std::size_t pushes = 0;
    {
        // The worker's first step waits for the store files' mutex until the slot is gone.
        const std::lock_guard<std::mutex> files (processor->core().position.snapshotStore->getFileIoMutex());
        runOnMessageThread ([this] {
            const LinkedUserEditScope scope;
            ASSERT_TRUE (processor->core().recall.snapshotBeginRecallAs (8, false));
            SnapshotEdit clear;
            clear.kind = SnapshotEdit::clear;
            clear.slot = 8;
            // This thread's test is holding the store's file mutex, so the edit has to change the
            // slot in memory without taking it. If it needed the mutex, the test would never get
            // past this line.
            ASSERT_TRUE (processor->core().position.snapshotStore->applySlotEdit (clear));
        });
        pushes = page.pushCount(); // counted while the worker still waits, before its refresh
    }
    // Settling has to come after the lock's scope has closed, because the worker cannot move on
    // before that.
    ASSERT_TRUE (settleRecall (*processor));

    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), -1);
    EXPECT_EQ (processor->core().recall.recallingSlot.load(), -1);
    EXPECT_FLOAT_EQ (processor->core().hostParams.volumeParam->get(), volumeBefore);
    EXPECT_FALSE (processor->core().calibration.configManager.isConfigurationLoaded.load());
    EXPECT_GT (page.pushCount(), pushes) << "the view is refreshed";
}

TEST_F (SnapshotRecall, SlotsOutOfRangeOrEmptyAreRefused)
{
    // The slots -1 and 16 are out of range, while 3 is a valid slot that was never filled.
    for (const int slot : { -1, 16, 3 })
    {
        EXPECT_FALSE (beginRecall (*processor, slot)) << slot;
        // A refused recall must not leave the counter raised, since nothing would come later to
        // lower it.
        EXPECT_EQ (processor->core().position.recallInFlight.load(), 0) << slot;
    }
}

TEST_F (SnapshotRecall, ARecallOfTheLiveCalibrationAtTheSameShapeBuildsNothing)
{
    // Fixes the sample rate and block size, so that the load below builds an engine and the recall
    // finds the same shape.
    processor->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (recipeCalibration()).wasOk());
    // The address of the live state serves as its identity: a rebuilt engine would be published as
    // another object.
    const auto* live = processor->core().calibration.engine.liveState.load();
    ASSERT_NE (live, nullptr);

    auto slot = recallSlot (recipeCalibration(), -2.0, -4.0);
    slot.calFileUuid = "AB12-CD";
    ASSERT_TRUE (putSlot (*processor, 5, slot));
    ASSERT_TRUE (beginRecall (*processor, 5));
    ASSERT_TRUE (settleRecall (*processor));

    EXPECT_EQ (processor->core().calibration.engine.liveState.load(), live) << "the engine was not rebuilt";
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), 5);
    // Skipping the build must not skip the rest of the slot, so its volume still arrives.
    EXPECT_NEAR (volumeDbOf (*processor), -4.0, 1.0e-3);
}

//==============================================================================
// The volume rules, with the worked examples.

struct VolumeCase
{
    const char* name;
    // As the cases show, 0 matches the loudness, 1 recalls the slot's volume and 2 leaves the
    // volume alone. Any other number, such as 7 in the last case, is treated as 0.
    std::int32_t mode;
    double currentDb;
    bool gainLimit;
    // With the limit on, the target stops at 0 dB instead of the top of the range.
    bool confirmed;
    // The saved offset was in the volume when the slot was stored and goes with recalling it. The
    // slot's loudness offset is the one that matching applies.
    double slotVolumeDb, savedOffsetDb, slotOffsetDb;
    bool slotHasRef;
    double slotRefDb;
    const char* slotGroup;
    bool curHasRef;
    double curRefDb;
    const char* curGroup;
    // The offset already contained in the current volume. Matching takes it out before it adds the
    // slot's own.
    double curAppliedDb;
    // When this is false the target and the applied offset are not compared, so their values in
    // such a case mean nothing.
    bool setsVolume;
    double targetDb, appliedDb;
    bool adopt;
};

// About 12.04 dB, the decibel value of the highest gain of 4.0 that the test passes to the plan.
const double kMaxDb = 20.0 * std::log10 (4.0);
const double kNan = std::nan ("");

// The first case starts at -10 dB, takes out the applied 2, adds the slot's -3 and gets -15. The
// references add -20 - (-23) = 3, which gives -12. Another group or an unconfirmed calibration
// drops that last step and stays at -15. From -78 the slot's -6 would lead to -84; the range ends
// at -80, so 4 dB do not fit and the recorded offset is -2.
const VolumeCase volumeCases[] = {
    { "MatchSameGroupFollowsTheReferences", 0, -10.0, false, true, 0.0, 0.0, -3.0, true, -23.0, "g", true, -20.0, "g", 2.0, true, -12.0, -3.0, true },
    { "MatchOtherGroupIgnoresTheReferences", 0, -10.0, false, true, 0.0, 0.0, -3.0, true, -23.0, "h", true, -20.0, "g", 2.0, true, -15.0, -3.0, false },
    { "MatchUnconfirmedIgnoresTheReferences", 0, -10.0, false, false, 0.0, 0.0, -3.0, true, -23.0, "g", true, -20.0, "g", 2.0, true, -15.0, -3.0, false },
    { "MatchWithoutCurrentReferenceAdoptsTheSlots", 0, -10.0, false, true, 0.0, 0.0, -3.0, true, -23.0, "g", false, 0.0, "", 0.0, true, -13.0, -3.0, true },
    { "MatchBelowTheRangeClampsAndRecordsWhatFits", 0, -78.0, false, true, 0.0, 0.0, -6.0, false, 0.0, "", false, 0.0, "", 0.0, true, -80.0, -2.0, false },
    { "RecallAboveTheRangeClampsToTheMaximum", 1, -20.0, false, true, 20.0, 1.5, 0.0, false, 0.0, "", false, 0.0, "", 0.0, true, kMaxDb, kMaxDb - 20.0 + 1.5, true },
    { "RecallWithTheGainLimitStopsAtZero", 1, -20.0, true, false, 6.0, 0.0, 0.0, false, 0.0, "", false, 0.0, "", 0.0, true, 0.0, -6.0, false },
    { "RecallOfANonFiniteVolumeGivesZeroAndTheSavedOffset", 1, -20.0, false, true, kNan, 2.5, 0.0, false, 0.0, "", false, 0.0, "", 0.0, true, 0.0, 2.5, true },
    { "RecallWithANonFiniteSavedOffsetRecordsNone", 1, -20.0, false, true, -7.0, kNan, 0.0, false, 0.0, "", false, 0.0, "", 0.0, true, -7.0, 0.0, true },
    { "LeaveDoesNotTouchTheVolume", 2, -20.0, false, true, 6.0, 1.0, 1.0, true, -20.0, "g", false, 0.0, "", 0.0, false, 0.0, 0.0, true },
    { "AnUnknownModeMatches", 7, -10.0, false, false, 0.0, 0.0, -3.0, false, 0.0, "", false, 0.0, "", 2.0, true, -15.0, -3.0, false },
};

class RecallVolumeRules : public ::testing::TestWithParam<VolumeCase>
{
};

// The plan is computed from plain values without a processor. In recall mode the part cut off by a
// limit also goes into the offset: 20 dB becomes about 12.04, and with a saved offset of 1.5 about
// -6.46 is recorded. A volume that is not finite counts as 0 dB, and a saved offset that is not
// finite counts as none.
TEST_P (RecallVolumeRules, GiveTheTargetAndTheAppliedOffset)
{
    const auto& c = GetParam();
    SnapshotSlot slot;
    slot.empty = false;
    slot.volumeMode = c.mode;
    slot.volumeDb = c.slotVolumeDb;
    slot.savedVolumeOffsetDb = c.savedOffsetDb;
    slot.loudnessOffsetDb = c.slotOffsetDb;
    slot.hasRefLoudness = c.slotHasRef;
    slot.refLoudnessDb = c.slotRefDb;
    slot.loudnessGroup = c.slotGroup;
    ProcessorCore::FaderMatch loudness;
    loudness.hasRef = c.curHasRef;
    loudness.refDb = c.curRefDb;
    loudness.group = c.curGroup;
    loudness.offsetDb = c.curAppliedDb;

    // The full qualification is needed because the plain name means the test fixture here. The
    // volume goes in as a gain, and the range of 0.0001 to 4.0 is -80 to about 12.04 dB.
    const auto plan = RezovErizo::SnapshotRecall::planRecallVolume (slot, std::pow (10.0, c.currentDb / 20.0), 0.0001, 4.0, c.gainLimit,
                                                             c.confirmed, loudness);
    EXPECT_EQ (plan.setsVolume, c.setsVolume);
    if (c.setsVolume)
    {
        EXPECT_NEAR (plan.targetDb, c.targetDb, 1.0e-9);
        EXPECT_NEAR (plan.appliedOffsetDb, c.appliedDb, 1.0e-9);
    }
    // In the match cases a reference is adopted when the calibration is confirmed, the slot has a
    // reference, and the current one is absent or of the same group. In the recall and leave cases
    // confirmation alone decides.
    EXPECT_EQ (plan.adoptReference, c.adopt);
}

INSTANTIATE_TEST_SUITE_P (Cases, RecallVolumeRules, ::testing::ValuesIn (volumeCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (SnapshotRecall, WithTheGainLimitASlotAboveZeroRecallsAtUnityGain)
{
    // The limit has to be on before the recall computes its target. The slot asks for 6 dB, and a
    // gain of 1.0 is the 0 dB where the limit stops it.
    processor->core().controls.gainLimit.store (true);
    ASSERT_TRUE (putSlot (*processor, 2, recallSlot (gainDelayCalibration(), 0.0, 6.0)));
    ASSERT_TRUE (beginRecall (*processor, 2));
    ASSERT_TRUE (settleRecall (*processor));
    EXPECT_FLOAT_EQ (processor->core().hostParams.volumeParam->get(), 1.0f);
}

TEST_F (SnapshotRecall, ALeaveSlotKeepsTheVolumeAndRecordsNoOffsetOnceConfirmed)
{
    setPlainValue (*processor->core().hostParams.volumeParam, 0.25f);
    {
        // Starts from an offset other than zero, so that the reset expected at the end can be
        // seen.
        processor->core().position.faderMatch.update ([] (FaderMatch& match) { match.offsetDb = 4.0; });
    }
    // The slot still carries 6 dB. Because it is set to leave the volume, that figure must not
    // reach the parameter.
    auto slot = recallSlot (gainDelayCalibration(), 0.0, 6.0);
    slot.volumeMode = SnapshotSlot::volumeLeave;
    ASSERT_TRUE (putSlot (*processor, 2, slot));
    ASSERT_TRUE (beginRecall (*processor, 2));
    ASSERT_TRUE (settleRecall (*processor));
    EXPECT_FLOAT_EQ (processor->core().hostParams.volumeParam->get(), 0.25f);
    EXPECT_EQ (processor->core().position.faderMatch.get().offsetDb, 0.0);
}

//==============================================================================
// Mute/solo.

struct MuteSoloCase
{
    const char* name;
    const char* json;
    bool applies;
    // The channels expected to be set afterwards, in ascending order. For texts that change
    // nothing these are the channels the test has set beforehand.
    std::vector<int> inputMute, inputSolo, outputMute, outputSolo;
};

// In the first case 300 and -1 are no channels, and "3" and true are no numbers, so 0 and 2 are
// muted. Channel 0 is in the solo list too, but mute wins and only 1 is soloed. In the second case
// 5 is muted and so not soloed, 127 is the last channel and 128 is dropped. An empty object is
// valid and clears all four lists, while text that is no JSON object leaves them alone.
const MuteSoloCase muteSoloCases[] = {
    { "TheWorkedExample", R"({"im":[0,2,300,-1,"3",true],"is":[0,1]})", true, { 0, 2 }, { 1 }, {}, {} },
    { "OutputsWithRealNumbers", R"({"om":[5,5.7],"os":[5,6,127,128]})", true, {}, {}, { 5 }, { 6, 127 } },
    { "AnEmptyObjectClearsEverything", R"({})", true, {}, {}, {}, {} },
    { "TextThatIsNoJsonChangesNothing", "not json", false, { 9 }, { 10 }, { 11 }, { 12 } },
    { "AnArrayChangesNothing", "[1,2]", false, { 9 }, { 10 }, { 11 }, { 12 } },
};

// Goes through the channels in rising order, so the result can be compared directly with a sorted
// list.
std::vector<int> setChannels (const std::array<std::atomic<bool>, ProcessorCore::kMeterChannels>& flags)
{
    std::vector<int> channels;
    for (int c = 0; c < ProcessorCore::kMeterChannels; ++c)
        if (flags[(size_t) c].load())
            channels.push_back (c);
    return channels;
}

class RecallMuteSolo : public SnapshotRecall, public ::testing::WithParamInterface<MuteSoloCase>
{
protected:
    // Each of the four lists gets a different channel, so a recall that mixed up two lists or
    // forgot to clear one would show.
    void presetFlags()
    {
        processor->core().controls.inputMuteFlags[9].store (true);
        processor->core().controls.inputSoloFlags[10].store (true);
        processor->core().controls.outputMuteFlags[11].store (true);
        processor->core().controls.outputSoloFlags[12].store (true);
    }

    // Compares whole lists rather than single flags, which also catches a flag that was set or
    // left over by mistake.
    void expectFlags (const MuteSoloCase& c)
    {
        EXPECT_EQ (setChannels (processor->core().controls.inputMuteFlags), c.inputMute);
        EXPECT_EQ (setChannels (processor->core().controls.inputSoloFlags), c.inputSolo);
        EXPECT_EQ (setChannels (processor->core().controls.outputMuteFlags), c.outputMute);
        EXPECT_EQ (setChannels (processor->core().controls.outputSoloFlags), c.outputSolo);
    }
};

TEST_P (RecallMuteSolo, ARecallSlotSetsTheFlagsOfItsText)
{
    const auto& c = GetParam();
    // The flags must be set before the recall: the empty object has to clear them, and the
    // unusable texts have to keep them.
    presetFlags();
    auto slot = recallSlot (gainDelayCalibration(), 0.0, -6.0);
    slot.muteSoloMode = SnapshotSlot::muteSoloRecall;
    slot.muteSoloJson = c.json;
    ASSERT_TRUE (putSlot (*processor, 4, slot));
    ASSERT_TRUE (beginRecall (*processor, 4));
    ASSERT_TRUE (settleRecall (*processor));
    expectFlags (c);
}

INSTANTIATE_TEST_SUITE_P (Cases, RecallMuteSolo, ::testing::ValuesIn (muteSoloCases),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (SnapshotRecall, MuteSoloStaysWithALeaveSlotOrAnUnfoundCalibration)
{
    for (const bool leave : { true, false })
    {
        processor->core().controls.inputMuteFlags[9].store (true);
        // The two rounds differ in what holds the flags back. In the first the calibration is
        // found but the slot says leave; in the second the slot says recall but its file does not
        // exist.
        auto slot = recallSlot (leave ? gainDelayCalibration() : juce::File ("/nowhere/calibration_00000000.npz"), 0.0, -6.0);
        slot.muteSoloMode = leave ? SnapshotSlot::muteSoloLeave : SnapshotSlot::muteSoloRecall;
        slot.muteSoloJson = R"({"im":[1]})";
        ASSERT_TRUE (putSlot (*processor, 4, slot));
        ASSERT_TRUE (beginRecall (*processor, 4));
        ASSERT_TRUE (settleRecall (*processor));
        // The slot's text would mute channel 1 and release channel 9, so finding 9 alone shows
        // that the text was not applied.
        EXPECT_EQ (setChannels (processor->core().controls.inputMuteFlags), std::vector<int> { 9 }) << (leave ? "leave" : "unfound");
    }
}

//==============================================================================

TEST_F (SnapshotRecall, AMissingCalibrationIsReportedOnceAndTheSlotStillApplies)
{
    // The path leads nowhere, so the recall has no calibration to load. Volume, EQ and the current
    // slot must still follow the slot, unlike its mute and solo flags.
    auto slot = recallSlot (juce::File ("/nowhere/calibration_00000000.npz"), -5.0, -9.0, "Missing Room");
    ASSERT_TRUE (putSlot (*processor, 6, slot));
    ASSERT_TRUE (beginRecall (*processor, 6));
    ASSERT_TRUE (settleRecall (*processor));

    EXPECT_EQ (countEvents (page, PageNotices::kCalibrationLoadFailedEvent), 1);
    bool named = false;
    // The event's text may be written with or without a space after the colon, so both spellings
    // are accepted.
    for (const auto& script : page.getScripts())
        named = named || script.contains ("\"name\": \"Missing Room\"") || script.contains ("\"name\":\"Missing Room\"");
    EXPECT_TRUE (named);
    // The slot's name is kept as the unresolved calibration's name, although no configuration
    // counts as loaded.
    EXPECT_EQ (processor->core().calibration.configManager.getUnresolvedName(), "Missing Room");
    EXPECT_FALSE (processor->core().calibration.configManager.isConfigurationLoaded.load());
    EXPECT_NEAR (volumeDbOf (*processor), -9.0, 1.0e-3);
    EXPECT_DOUBLE_EQ (masterDbOf (processor->core().calibration.userEq.getStateJson()), -5.0);
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), 6);
}

TEST_F (SnapshotRecall, InDiscreteModeTheSnapshotParameterFollowsAndPressedTriggersAreReleased)
{
    // Trigger 3 does not belong to the recalled slot 7. Its release shows that a recall lets go of
    // a pressed trigger whichever slot it stands for.
    processor->core().hostParams.snapshotTriggerParams[3]->setValueNotifyingHost (1.0f);
    ASSERT_TRUE (putSlot (*processor, 7, recallSlot (gainDelayCalibration(), 0.0, -6.0)));
    ASSERT_TRUE (beginRecall (*processor, 7));
    ASSERT_TRUE (settleRecall (*processor));
    // Slot 7 appears as 8, because the parameter uses 0 for no slot.
    EXPECT_EQ (processor->core().hostParams.snapshotParam->get(), 8);
    EXPECT_FALSE (processor->core().hostParams.snapshotTriggerParams[3]->get());
}

TEST_F (SnapshotRecall, InTriggersModeTheSnapshotParameterIsLeftAlone)
{
    processor->core().controls.hostParamMode.store (RezovErizo::HostParamMode::triggers);
    ASSERT_TRUE (putSlot (*processor, 7, recallSlot (gainDelayCalibration(), 0.0, -6.0)));
    ASSERT_TRUE (beginRecall (*processor, 7));
    ASSERT_TRUE (settleRecall (*processor));
    // The parameter keeps its starting value of 0, although slot 7 was recalled.
    EXPECT_EQ (processor->core().hostParams.snapshotParam->get(), 0);
}

//==============================================================================
// What a recall publishes to the linked state.

struct PublishCase
{
    const char* name;
    bool fromLinked;
    bool publishes;
};

class RecallPublishing : public SnapshotRecall, public ::testing::WithParamInterface<PublishCase>
{
};

// Both kinds of recall bring volume and snapshot parameter to the slot's values in this instance.
// They differ in what leaves it: an adopted recall neither advances the linked state nor notifies
// the host, so instances that follow one another do not answer each other's recalls.
TEST_P (RecallPublishing, OnlyTheUsersOwnRecallPublishesAndTellsTheHost)
{
    const auto& c = GetParam();
    auto& store = *processor->core().position.snapshotStore;
    switchSyncOn (store);
    // Lets the messages caused by switching sync on run out first, so that they cannot alter the
    // linked state after it has been read for comparison.
    flushMessages();
    const auto before = store.getLinkedState();

    HostNotifications host;
    processor->addListener (&host);
    ASSERT_TRUE (putSlot (*processor, 3, recallSlot (gainDelayCalibration(), -2.0, -7.0)));
    ASSERT_TRUE (beginRecall (*processor, 3, c.fromLinked));
    ASSERT_TRUE (settleRecall (*processor));
    processor->removeListener (&host);

    const auto after = store.getLinkedState();
    if (c.publishes)
    {
        // One recall advances the sequence by exactly one. Volume, EQ and identity carry that same
        // number, which marks them as parts of this recall and not of a later edit.
        EXPECT_EQ (after.recallSeq, before.recallSeq + 1);
        EXPECT_EQ (after.activeSlot, 3);
        EXPECT_EQ (after.volumeAtSeq, after.recallSeq);
        EXPECT_EQ (after.eqAtSeq, after.recallSeq);
        EXPECT_EQ (after.identityAtSeq, after.recallSeq);
        EXPECT_NEAR (after.volumeDb, -7.0, 1.0e-3);
        EXPECT_EQ (after.path, gainDelayCalibration().getFullPathName());
    }
    else
    {
        EXPECT_EQ (after.recallSeq, before.recallSeq);
        EXPECT_EQ (after.present, before.present);
    }
    EXPECT_NEAR (volumeDbOf (*processor), -7.0, 1.0e-3);
    EXPECT_EQ (processor->core().hostParams.snapshotParam->get(), 4);
    // The parameters hold the slot's values in both cases, so the listener is what tells a
    // notified change from a silent one.
    EXPECT_EQ (host.told (processor->core().hostParams.volumeParam->getParameterIndex()), ! c.fromLinked);
    EXPECT_EQ (host.told (processor->core().hostParams.snapshotParam->getParameterIndex()), ! c.fromLinked);
}

INSTANTIATE_TEST_SUITE_P (Cases, RecallPublishing,
                          ::testing::Values (PublishCase { "UsersRecall", false, true }, PublishCase { "AdoptedRecall", true, false }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// Other processes.

struct LockCase
{
    const char* name;
    bool otherProcessHoldsTheLock;
};

class RecallUnderTheSnapshotsLock : public SnapshotRecall, public ::testing::WithParamInterface<LockCase>
{
};

// A recall waits a limited time for the lock that guards the snapshots file between processes. If
// the lock does not come free it goes on with the slot in memory, so a busy process delays a
// recall but does not prevent it.
TEST_P (RecallUnderTheSnapshotsLock, WaitsForTheLockThenUsesTheSlotInMemory)
{
    const auto& c = GetParam();
    HelperProcess holder (helperExecutable (NAMED_LOCK_HOLDER));
    ASSERT_EQ (holder.readLine (10000), "ready");
    if (c.otherProcessHoldsTheLock)
    {
        ASSERT_EQ (holder.request ("acquire RezovErizo_snapshots_v1 1000 0"), "held");
    }

    constexpr int waitMs = 700;
    // Has to be set before the recall begins, since the elapsed time is measured against it.
    processor->core().recall.recallLockWaitMs = waitMs;
    ASSERT_TRUE (putSlot (*processor, 1, recallSlot (gainDelayCalibration(), -1.0, -8.0)));

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE (beginRecall (*processor, 1));
    // The limit of 15 s is far above the 700 ms lock wait, so the recall itself decides the
    // measured time.
    ASSERT_TRUE (waitUntil ([this] { return processor->core().position.activeSnapshotSlot.load() == 1; }, 15000));
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();

    // With the lock held, the recall must take at least 680 ms, which allows 20 ms for timing that
    // is not exact. With the lock free, it must finish before the wait could have run out.
    if (c.otherProcessHoldsTheLock)
        EXPECT_GE (elapsedMs, waitMs - 20);
    else
        EXPECT_LT (elapsedMs, waitMs);
    EXPECT_NEAR (volumeDbOf (*processor), -8.0, 1.0e-3);
    // The other process still held the lock while the slot was applied, and gives it up here. The
    // request is answered in the same way when the lock was never taken.
    EXPECT_EQ (holder.request ("release"), "released");
    holder.send ("quit");
    holder.finish();
}

INSTANTIATE_TEST_SUITE_P (Cases, RecallUnderTheSnapshotsLock,
                          ::testing::Values (LockCase { "LockHeldElsewhere", true }, LockCase { "LockFree", false }),
                          [] (const auto& info) { return std::string (info.param.name); });

struct OtherProcessEdit
{
    const char* name;
    // The edit as a line of text, which the peer process carries out on its own store.
    const char* command;
    bool staysCurrent;
};

class CurrentSlotEditedElsewhere : public SnapshotRecall, public ::testing::WithParamInterface<OtherProcessEdit>
{
};

TEST_P (CurrentSlotEditedElsewhere, StaysCurrentUnlessEmptied)
{
    const auto& c = GetParam();
    ASSERT_TRUE (putSlot (*processor, 2, recallSlot (gainDelayCalibration(), 0.0, -6.0)));
    // The peer knows the slot from the file alone, so it must be written before the peer starts.
    flushStore (*processor->core().position.snapshotStore);
    ASSERT_TRUE (beginRecall (*processor, 2));
    ASSERT_TRUE (settleRecall (*processor));
    ASSERT_EQ (processor->core().position.activeSnapshotSlot.load(), 2);

    const auto folder = processor->core().position.snapshotStore->getSnapshotsFile().getParentDirectory().getFullPathName();
    HelperProcess peer (helperExecutable (SNAPSHOT_STORE_PEER), { folder });
    ASSERT_TRUE (peer.readLine (10000).startsWith ("ready"));
    EXPECT_EQ (peer.request (c.command), "ok");
    // The peer's edit has to reach the file before this process can notice it.
    EXPECT_TRUE (peer.request ("flush").startsWith ("written 1"));

    auto& store = *processor->core().position.snapshotStore;
    // Waits until this store shows the edit itself, by the new name or by the empty slot. Looking
    // at the current slot earlier would pass for the wrong reason in the renamed case.
    ASSERT_TRUE (waitUntil ([&] {
        const auto slot = store.getSlot (2);
        return c.staysCurrent ? slot.name == "Renamed" : slot.empty;
    }, 10000));
    flushMessages();
    // Handles what the messages of the first flush may have posted in turn.
    flushMessages();

    if (c.staysCurrent)
    {
        EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), 2);
    }
    else
    {
        EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), -1);
        // The remembered identity must go along with the slot number. Otherwise the instance would
        // still compare itself with a slot that no longer exists.
        const auto identity = processor->core().position.activeSnapshotIdentity.get();
        EXPECT_TRUE (identity.calFileUuid.isEmpty());
        EXPECT_TRUE (identity.eqHash.isEmpty());
    }
    const std::lock_guard<std::mutex> lock (processor->core().recall.snapshotSetsMutex);
    // The set of calibration paths follows the filled slots: a renamed slot keeps its path there,
    // a cleared one takes it away. The mutex above guards this set.
    EXPECT_EQ (processor->core().recall.snapshotCalibrationPaths.contains (gainDelayCalibration().getFullPathName()), c.staysCurrent);
    peer.send ("quit");
    peer.finish();
}

INSTANTIATE_TEST_SUITE_P (Cases, CurrentSlotEditedElsewhere,
                          ::testing::Values (OtherProcessEdit { "Renamed", "rename 2 Renamed", true },
                                             OtherProcessEdit { "Cleared", "clear 2", false }),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace

namespace
{
/** The volume parameter's change gestures as the host sees them. */
class VolumeGestures final : public juce::AudioProcessorParameter::Listener
{
public:
    // Value changes are left out on purpose, so that the list holds nothing but the order in which
    // gestures begin and end.
    void parameterValueChanged (int, float) override {}
    void parameterGestureChanged (int, bool starting) override { events.add (starting ? "begin" : "end"); }

    juce::StringArray events; // message thread
};

// A host expects one gesture at a time for a parameter. A recall that arrives while the knob holds
// one open must therefore set the volume without beginning or ending another, and it brings its
// own pair when none is open.
TEST_F (SnapshotRecall, ARecallDuringAKnobTurnSetsTheVolumeInsideTheKnobsGesture)
{
    VolumeGestures volume;
    auto& core = processor->core();
    core.hostParams.volumeParam->addListener (&volume);
    ASSERT_TRUE (putSlot (*processor, 3, recallSlot (gainDelayCalibration(), 0.0, -6.0)));

    // The round with the open gesture comes first. The second then starts with the volume already
    // at -6 dB, and the recall still has to bring its begin and end.
    for (const bool turning : { true, false })
    {
        SCOPED_TRACE (turning ? "knob gesture open" : "no knob gesture");
        runOnMessageThread ([&] {
            volume.events.clear();
            if (turning)
            {
                const LinkedUserEditScope scope;
                core.knob.applyTurn (-100, true, 5, 1000);
            }
        });
        ASSERT_TRUE (beginRecall (*processor, 3));
        ASSERT_TRUE (settleRecall (*processor));
        EXPECT_NEAR (volumeDbOf (*processor), -6.0, 0.01);
        runOnMessageThread ([&] {
            // The knob's own gesture stays the only one; without it the recall brings its own.
            EXPECT_EQ (volume.events, turning ? juce::StringArray ("begin") : juce::StringArray ("begin", "end"));
            // Closes the gesture opened by the turn, so that the second round really starts
            // without one. The end it reports is cleared from the list at the start of that round.
            core.knob.endGestureIfIdle (5000);
        });
    }
    // The listener is a local object and the parameter outlives it, so it must be removed before
    // the test returns.
    core.hostParams.volumeParam->removeListener (&volume);
}
} // namespace
