// The snapshot slot functions of the page, called through the registered page natives:
// the slot argument, recall, the field edits of an occupied slot, the loudness offset of
// a measurement's slots, clear and save, and what a recall in flight refuses.

#include "snapshot_page_test_support.h"

#include "plugin/processor/snapshot_slot_functions.h"
#include "plugin/snapshots/snapshot_slot_fingerprint.h"
#include "plugin/snapshots/linked_state_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// Exercises the page's slot functions on a real processor: a test puts slots into the shared
// store, calls a function by name with an argument array, then reads the slot back and looks at
// the processor's position state. Slot indexes count from zero. The argument reader and the gain
// conversion are plain functions and are tested directly, without a processor. A recall finishes
// on a worker, so its effects are read only after it has settled, while edits, saves and clears
// are checked as soon as they have answered.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Reading and range checking are separate steps. A number beyond the limits still reads as true
// but is clamped to -1 or kSlotArgumentMax, so -5 gives -1 and 2000000 gives the maximum; refusing
// such an index is left to the function that uses it.
TEST (SnapshotSlotArgument, ReadsIntegersRealsAndDigitTextsAndRefusesEverythingElse)
{
    struct Case
    {
        const char* label;
        juce::var args;
        bool read;
        int slot;
    };
    // Wraps one value in the argument array the reader expects. The cases for no argument and no
    // array build their var by hand because they test that wrapping itself.
    const auto one = [] (const juce::var& value) { return juce::var (juce::Array<juce::var> { value }); };
    // Numbers and texts follow different rules. A real is cut towards zero, so 3.9 gives 3, but
    // the text 3.5 is refused; the integer -5 is read and clamped, but the text -1 is refused
    // because of its sign. Blanks around digits are ignored, and a text with no digits at all
    // counts as slot 0.
    const Case cases[] = {
        { "the integer 3", one (3), true, 3 },
        { "the real 3.9", one (3.9), true, 3 },
        { "the text 3", one ("3"), true, 3 },
        { "the text 3 between blanks", one (" 3 "), true, 3 },
        { "a 64-bit integer", one (juce::int64 { 12 }), true, 12 },
        { "the text 3.5", one ("3.5"), false, 0 },
        { "the text x3", one ("x3"), false, 0 },
        { "the text -1", one ("-1"), false, 0 },
        { "true", one (true), false, 0 },
        { "NaN", one (nan), false, 0 },
        { "an infinity", one (std::numeric_limits<double>::infinity()), false, 0 },
        { "an object", one (juce::var (new juce::DynamicObject())), false, 0 },
        { "void", one (juce::var()), false, 0 },
        { "no argument", juce::var (juce::Array<juce::var>()), false, 0 },
        { "no array", juce::var (3), false, 0 },
        { "an empty text", one (""), true, 0 },
        { "a text of blanks", one ("  "), true, 0 },
        { "the integer -5", one (-5), true, -1 },
        { "the integer 2000000", one (2000000), true, SnapshotSlotFunctions::kSlotArgumentMax },
        { "the real -1e300", one (-1.0e300), true, -1 },
        { "a text of many digits", one ("99999999999999999999999"), true, SnapshotSlotFunctions::kSlotArgumentMax },
    };
    for (const auto& c : cases)
    {
        // No case expects -7, so a reader that returns true without writing the slot fails the
        // comparison below.
        int slot = -7;
        EXPECT_EQ (SnapshotSlotFunctions::readSlotArgument (c.args, slot), c.read) << c.label;
        // After a refusal the slot value is not checked, so callers must not rely on what it holds
        // then.
        if (c.read)
        {
            EXPECT_EQ (slot, c.slot) << c.label;
        }
    }
}

class SnapshotSlotFunctionsTest : public SnapshotPageTest
{
protected:
    /** Records in touched the control ids the processor reports as touched by the user. */
    void watchTouchedControls()
    {
        // The callback is set on the message thread, the same thread on which the tests read
        // touched, so the list needs no lock.
        runOnMessageThread ([this] {
            processor->core().notices.onUserParameterEdit = [this] (const juce::String& id) { touched.add (id); };
        });
    }

    void TearDown() override
    {
        // The callback captures this fixture and writes to touched, so it is removed before the
        // base teardown runs and before touched is destroyed. Resetting it is harmless for tests
        // that never set it.
        runOnMessageThread ([this] { processor->core().notices.onUserParameterEdit = nullptr; });
        SnapshotPageTest::TearDown();
    }

    juce::StringArray touched; // message thread
};

// 16 is the first index past the last slot, 15. The other two are far outside, so they reach the
// range check as clamped values and must not end up on a real slot.
TEST_F (SnapshotSlotFunctionsTest, IndexesOutOfRangeAreRefusedByEveryFunction)
{
    for (const int index : { -5, 16, 2000000 })
    {
        EXPECT_FALSE (answer ("snapshotRecall", { index })) << index;
        EXPECT_FALSE (answer ("snapshotSave", { index })) << index;
        EXPECT_FALSE (answer ("snapshotClear", { index })) << index;
        EXPECT_FALSE (answer ("snapshotRename", { index, "Den" })) << index;
        EXPECT_FALSE (answer ("snapshotSetLoudnessOffset", { index, 1.0 })) << index;
    }
    // A refused save must not have landed in some other slot, so the whole table is checked and
    // not just the answers.
    for (int i = 0; i < SnapshotSlotTable::slotCount; ++i)
        EXPECT_TRUE (slotAt (i).empty) << i;
}

TEST_F (SnapshotSlotFunctionsTest, RecallStartsOnAnOccupiedSlotAndReportsTheTouchedSnapshot)
{
    // Uses the highest valid index, so an off-by-one in the range check would show here.
    ASSERT_TRUE (putSlot (*processor, 15, recallSlot (gainDelayCalibration(), -3.0, -6.0)));
    EXPECT_FALSE (answer ("snapshotRecall", { 14 })) << "an empty slot";
    // No edit callback is set yet, so the recall has to start without one to call.
    EXPECT_TRUE (answer ("snapshotRecall", { 15 })) << "without a callback";

    watchTouchedControls();
    // Both refused calls run with the callback in place; the exact comparison of touched below
    // proves that they reported nothing.
    EXPECT_FALSE (answer ("snapshotRecall", { 14 }));
    EXPECT_FALSE (answer ("snapshotRecall", { 16 }));
    // The index comes as text this time. The earlier recall has not been waited for, so a new
    // recall must be accepted even if that one is still running.
    EXPECT_TRUE (answer ("snapshotRecall", { "15" }));
    // The reported id counts from one: index 15 becomes snapshot.16. It appears once, because the
    // first recall ran before the callback was set.
    runOnMessageThread ([this] { EXPECT_EQ (touched, juce::StringArray ({ "snapshot.16" })); });

    // The answer only says that the recall has started. The active slot and the volume are applied
    // later, so reading them before this wait would be a race.
    ASSERT_TRUE (settleRecall (*processor));
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), 15);
    EXPECT_NEAR (volumeDbOf (*processor), -6.0, 1.0e-3);
}

TEST_F (SnapshotSlotFunctionsTest, FieldEditsOfAnOccupiedSlotTakeOnlyTheValuesTheyAccept)
{
    struct Case
    {
        const char* function;
        juce::Array<juce::var> args; // slot 2 is occupied, slot 5 empty
        bool accepted;
        // Left empty for refused cases. Calling an empty std::function throws, so the loop calls
        // it only when the edit is accepted.
        std::function<bool (const SnapshotSlot&)> holds; // on the slot after an accepted edit
    };
    // A name of exactly the maximum length is accepted and one character more is refused, not
    // shortened.
    const auto name256 = juce::String::repeatedString ("n", SnapshotSlot::maxNameChars);
    // Mode texts are trimmed and matched without regard to case, whereas a name keeps its blanks.
    // A real colour is cut, so 3.7 gives 3. The 64-bit colour 0x100000009 has 9 in its low 32
    // bits: narrowing it to int before the range check would wrongly accept it as colour 9.
    const Case cases[] = {
        { "snapshotRename", { 2, name256 }, true, [&] (const SnapshotSlot& s) { return s.name == name256; } },
        { "snapshotRename", { 2, name256 + "n" }, false, {} },
        { "snapshotRename", { 2, "  Den  " }, true, [] (const SnapshotSlot& s) { return s.name == "  Den  "; } },
        { "snapshotRename", { 2 }, false, {} },
        { "snapshotRename", { 5, "Den" }, false, {} },
        { "snapshotSetColor", { 2, 9 }, true, [] (const SnapshotSlot& s) { return s.colorIndex == 9; } },
        { "snapshotSetColor", { juce::var ("2"), 3.7 }, true, [] (const SnapshotSlot& s) { return s.colorIndex == 3; } },
        { "snapshotSetColor", { 2, 10 }, false, {} },
        { "snapshotSetColor", { 2, -1 }, false, {} },
        { "snapshotSetColor", { 2, 1.0e300 }, false, {} },
        { "snapshotSetColor", { 2, juce::int64 { 0x100000009 } }, false, {} },
        { "snapshotSetColor", { 5, 1 }, false, {} },
        { "snapshotSetVolumeMode", { 2, " Match " }, true, [] (const SnapshotSlot& s) { return s.volumeMode == SnapshotSlot::volumeMatch; } },
        { "snapshotSetVolumeMode", { 2, "LEAVE" }, true, [] (const SnapshotSlot& s) { return s.volumeMode == SnapshotSlot::volumeLeave; } },
        { "snapshotSetVolumeMode", { 2, "matching" }, false, {} },
        { "snapshotSetVolumeMode", { 2, "" }, false, {} },
        { "snapshotSetMuteSoloMode", { 2, "RECALL" }, true, [] (const SnapshotSlot& s) { return s.muteSoloMode == SnapshotSlot::muteSoloRecall; } },
        { "snapshotSetMuteSoloMode", { 2, "mute" }, false, {} },
        { "snapshotSetLoudnessOffset", { 2, 24 }, true, [] (const SnapshotSlot& s) { return s.loudnessOffsetDb == 24.0; } },
        { "snapshotSetLoudnessOffset", { 2, -24.0 }, true, [] (const SnapshotSlot& s) { return s.loudnessOffsetDb == -24.0; } },
        { "snapshotSetLoudnessOffset", { 2, 24.01 }, false, {} },
        { "snapshotSetLoudnessOffset", { 2, nan }, false, {} },
        { "snapshotSetLoudnessOffset", { 2 }, false, {} },
        { "snapshotSetLoudnessOffset", { 5, 1.0 }, false, {} },
    };

    // The colour, volume mode and offset set here differ from the values the accepted cases write,
    // so those cases cannot pass unless the edit really reached the slot.
    auto base = namedSlot ("Living room");
    base.colorIndex = 1;
    base.volumeMode = SnapshotSlot::volumeRecall;
    base.loudnessOffsetDb = 1.5;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.function) + " " + juce::JSON::toString (juce::var (c.args), true));
        // The slot is reset for each case, so no case depends on what an earlier one left behind.
        ASSERT_TRUE (putSlot (*processor, 2, base));
        EXPECT_EQ (answer (c.function, c.args), c.accepted);
        const auto slot = slotAt (2);
        if (c.accepted)
        {
            EXPECT_TRUE (c.holds (slot));
        }
        else
        {
            // Compares the whole slot, so a refused edit that altered some other field would be
            // noticed too.
            EXPECT_EQ (slot, base) << "a refused edit changes nothing";
        }
        // An edit aimed at an empty slot must not bring it into being.
        EXPECT_TRUE (slotAt (5).empty);
    }
}

TEST_F (SnapshotSlotFunctionsTest, AnAcceptedEditPushesThePageState)
{
    ASSERT_TRUE (putSlot (*processor, 0, namedSlot ("A")));
    // Delivers what putSlot itself may have posted, so that the count taken next can only grow
    // through the edit.
    flushMessages();
    const auto before = page.pushCount();
    EXPECT_TRUE (answer ("snapshotSetColor", { 0, 4 }));
    EXPECT_GT (page.pushCount(), before);
    EXPECT_TRUE (processor->core().position.snapshotUiDirty.load());
}

TEST_F (SnapshotSlotFunctionsTest, TheOffsetOfAMeasurementGoesToEveryOccupiedSlotWithExactlyItsId)
{
    // Slots 2 and 7 share an id, 9 differs from it only in letter case, 11 has another id, and 12
    // and 13 have none. Each group stands for one branch of the matching.
    ASSERT_TRUE (putSlot (*processor, 2, namedSlot ("Two", "meas-1")));
    ASSERT_TRUE (putSlot (*processor, 7, namedSlot ("Seven", "meas-1")));
    ASSERT_TRUE (putSlot (*processor, 9, namedSlot ("Nine", "MEAS-1")));
    ASSERT_TRUE (putSlot (*processor, 11, namedSlot ("Eleven", "meas-2")));
    ASSERT_TRUE (putSlot (*processor, 12, namedSlot ("Twelve")));
    ASSERT_TRUE (putSlot (*processor, 13, namedSlot ("Thirteen")));

    // The value is checked before any slot is written: 30 is refused as a whole, so slot 7 stays
    // at 0 just like slot 2.
    EXPECT_FALSE (answer ("snapshotApplyLoudnessOffsetToMeasurement", { 2, 30.0 })) << "beyond 24 dB";
    for (const int i : { 2, 7, 9, 11 })
        EXPECT_EQ (slotAt (i).loudnessOffsetDb, 0.0) << i;

    EXPECT_TRUE (answer ("snapshotApplyLoudnessOffsetToMeasurement", { 2, -4.5 }));
    EXPECT_EQ (slotAt (2).loudnessOffsetDb, -4.5);
    EXPECT_EQ (slotAt (7).loudnessOffsetDb, -4.5);
    EXPECT_EQ (slotAt (9).loudnessOffsetDb, 0.0) << "another letter case is another measurement";
    EXPECT_EQ (slotAt (11).loudnessOffsetDb, 0.0);
    for (const int i : { 3, 4, 8 })
        EXPECT_TRUE (slotAt (i).empty) << "empty slots are skipped: " << i;

    // Two missing ids do not count as the same measurement. Otherwise this call would also change
    // slot 13 and every other occupied slot without an id.
    EXPECT_TRUE (answer ("snapshotApplyLoudnessOffsetToMeasurement", { 12, 2.0 }));
    EXPECT_EQ (slotAt (12).loudnessOffsetDb, 2.0);
    EXPECT_EQ (slotAt (13).loudnessOffsetDb, 0.0) << "no measurement id: that slot only";

    EXPECT_FALSE (answer ("snapshotApplyLoudnessOffsetToMeasurement", { 3, 1.0 })) << "an empty slot";
    EXPECT_FALSE (answer ("snapshotApplyLoudnessOffsetToMeasurement", { 2 }));
}

TEST_F (SnapshotSlotFunctionsTest, ClearingEmptiesTheSlotAndForgetsItOnlyWhenItIsTheCurrentOne)
{
    EXPECT_TRUE (answer ("snapshotClear", { 4 })) << "an empty slot is cleared again";

    ASSERT_TRUE (putSlot (*processor, 4, namedSlot ("Four")));
    ASSERT_TRUE (putSlot (*processor, 6, namedSlot ("Six")));
    ASSERT_TRUE (answer ("snapshotSave", { 6 })); // slot 6 becomes the current one
    ASSERT_EQ (processor->core().position.activeSnapshotSlot.load(), 6);
    const auto identity = processor->core().position.activeSnapshotIdentity.get();
    // Makes sure there is an identity to lose; with an empty hash, the comparison after clearing
    // slot 4 would prove nothing.
    ASSERT_TRUE (identity.eqHash.isNotEmpty());

    // Slot 4 is not the current one, so clearing it must leave both the active index and the
    // stored identity alone.
    EXPECT_TRUE (answer ("snapshotClear", { 4 }));
    EXPECT_TRUE (slotAt (4).empty);
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), 6);
    EXPECT_EQ (processor->core().position.activeSnapshotIdentity.get().eqHash, identity.eqHash);

    EXPECT_TRUE (answer ("snapshotClear", { " 6 " }));
    EXPECT_TRUE (slotAt (6).empty);
    // -1 means that no slot is current. Index and identity are forgotten together, so no identity
    // remains for a slot that is gone.
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), -1);
    const auto cleared = processor->core().position.activeSnapshotIdentity.get();
    EXPECT_TRUE (cleared.calFileUuid.isEmpty() && cleared.eqHash.isEmpty());
}

TEST_F (SnapshotSlotFunctionsTest, SaveAndClearAreRefusedWhileARecallRuns)
{
    ASSERT_TRUE (putSlot (*processor, 1, recallSlot (gainDelayCalibration(), -3.0, -6.0)));
    ASSERT_TRUE (putSlot (*processor, 2, namedSlot ("Two")));
    {
        // The recall's worker waits for the store files' mutex: the recall stays in flight.
        const std::lock_guard<std::mutex> files (store().getFileIoMutex());
        ASSERT_TRUE (answer ("snapshotRecall", { 1 }));
        EXPECT_FALSE (answer ("snapshotSave", { 2 }));
        EXPECT_FALSE (answer ("snapshotClear", { 2 }));
        // The slot being recalled is protected as well, not only the others.
        EXPECT_FALSE (answer ("snapshotClear", { 1 }));
    }
    EXPECT_EQ (slotAt (2), namedSlot ("Two"));
    // Must come after the lock is released: with the mutex still held, the worker could not finish
    // and this wait would run into its timeout.
    ASSERT_TRUE (settleRecall (*processor));
    EXPECT_TRUE (answer ("snapshotClear", { 2 }));
}

// Sets a live state that differs from the old slot, then checks which side each saved field comes
// from: name, colour, modes and loudness offset stay with the slot, while calibration, EQ, volume
// and mute/solo come from the processor.
TEST_F (SnapshotSlotFunctionsTest, SaveKeepsTheSlotsOwnFieldsTakesTheLiveStateAndBecomesCurrent)
{
    auto& core = processor->core();
    ASSERT_TRUE (core.loadFlow.runCalibrationLoad (recipeCalibration()).wasOk());
    runOnMessageThread ([&] { core.calibration.userEq.setStateJsonIfChanged (eqWithMasterDb (-2.0), false); });
    // A gain of 0.5 is 20 * log10(0.5), about -6.02 dB, which is the volume expected in the saved
    // slot.
    setPlainValue (*core.hostParams.volumeParam, 0.5f);
    // Channels 0 and 3 are not adjacent, so the saved list must hold channel numbers and not a
    // count or a range.
    core.controls.inputMuteFlags[0].store (true);
    core.controls.inputMuteFlags[3].store (true);

    auto old = namedSlot ("Den");
    old.colorIndex = 4;
    old.volumeMode = SnapshotSlot::volumeMatch;
    old.muteSoloMode = SnapshotSlot::muteSoloRecall;
    old.loudnessOffsetDb = -3.0;
    // Stale values on purpose: the save has to replace 7.0 with the slot's loudness offset of
    // -3.0, and 5.0 with the live volume.
    old.savedVolumeOffsetDb = 7.0;
    old.volumeDb = 5.0;
    old.extras = juce::JSON::parse (R"({"laterField": 1})");
    ASSERT_TRUE (putSlot (*processor, 5, old));

    EXPECT_TRUE (answer ("snapshotSave", { 5 }));

    const auto state = core.calibration.configManager.getStateSnapshot();
    const auto saved = slotAt (5);
    EXPECT_FALSE (saved.empty);
    EXPECT_EQ (saved.name, "Den");
    EXPECT_EQ (saved.colorIndex, 4);
    EXPECT_EQ (saved.volumeMode, SnapshotSlot::volumeMatch);
    EXPECT_EQ (saved.muteSoloMode, SnapshotSlot::muteSoloRecall);
    EXPECT_EQ (saved.loudnessOffsetDb, -3.0);
    EXPECT_EQ (saved.savedVolumeOffsetDb, -3.0);
    EXPECT_EQ (saved.calPath, recipeCalibration().getFullPathName());
    EXPECT_EQ (saved.calFileUuid, state.uuid);
    EXPECT_EQ (saved.calDisplayName, state.fileName);
    EXPECT_TRUE (saved.hasRefLoudness);
    EXPECT_EQ (saved.refLoudnessDb, -83.5);
    EXPECT_EQ (saved.loudnessGroup, "living-room");
    EXPECT_EQ (saved.eqJson, core.calibration.userEq.getStateJson());
    EXPECT_DOUBLE_EQ (masterDbOf (saved.eqJson), -2.0);
    EXPECT_NEAR (saved.volumeDb, -6.02, 0.01);
    EXPECT_DOUBLE_EQ (saved.volumeDb, volumeDbOf (*processor));
    EXPECT_TRUE (saved.extras.isVoid()) << "a newer version's members are not carried on";

    // The mute/solo text: four members in their order, each the ascending channel list.
    const auto muteSolo = juce::JSON::parse (saved.muteSoloJson);
    // Asserted rather than expected, because the next line dereferences the object.
    ASSERT_NE (muteSolo.getDynamicObject(), nullptr) << saved.muteSoloJson;
    const auto& members = muteSolo.getDynamicObject()->getProperties();
    ASSERT_EQ (members.size(), 4);
    const char* keys[] = { "im", "is", "om", "os" };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (members.getName (i).toString(), keys[i]);
        ASSERT_NE (members.getValueAt (i).getArray(), nullptr) << keys[i];
    }
    EXPECT_EQ (*members.getValueAt (0).getArray(), juce::Array<juce::var> ({ 0, 3 }));
    for (int i = 1; i < 4; ++i)
        EXPECT_TRUE (members.getValueAt (i).getArray()->isEmpty()) << keys[i];
    EXPECT_FALSE (saved.muteSoloJson.containsAnyOf ("\r\n"));

    // The saved slot is the current one, with its loudness reference.
    EXPECT_EQ (core.position.activeSnapshotSlot.load(), 5);
    // The identity is compared with a fingerprint of the slot as stored, so what the processor
    // remembers must agree with what can later be computed from the slot.
    const SnapshotSlotFingerprint fingerprint (saved);
    EXPECT_EQ (core.position.activeSnapshotIdentity.get().calFileUuid, fingerprint.fileUuid);
    EXPECT_EQ (core.position.activeSnapshotIdentity.get().eqHash, fingerprint.eqHash);
    const auto match = core.position.faderMatch.get();
    EXPECT_TRUE (match.hasRef);
    EXPECT_EQ (match.refDb, -83.5);
    EXPECT_EQ (match.group, "living-room");
    // The slot is in match mode, so its own offset of -3.0 is the one in effect.
    EXPECT_EQ (match.offsetDb, -3.0);
    EXPECT_EQ (match.cal, LinkedStateRules::makeIdentityKey (state.uuid, state.calibrationId, state.configPath));
    EXPECT_TRUE (core.residency.residentFillRequested.load());
    {
        // The path set is shared and guarded by this mutex, so the test takes it as well before
        // looking.
        const std::lock_guard<std::mutex> lock (core.recall.snapshotSetsMutex);
        EXPECT_TRUE (core.recall.snapshotCalibrationPaths.contains (recipeCalibration().getFullPathName()));
    }
}

TEST_F (SnapshotSlotFunctionsTest, SaveWithoutACalibrationKeepsTheLoudnessReferenceItHad)
{
    auto& core = processor->core();
    // Seeds an earlier reference with an offset of 2.0, so that the checks below can tell what is
    // kept from what is reset.
    core.position.faderMatch.set ({ "earlier", true, -70.0, "den", 2.0 });
    auto old = namedSlot ("Quiet");
    old.volumeMode = SnapshotSlot::volumeLeave;
    old.loudnessOffsetDb = 4.0;
    ASSERT_TRUE (putSlot (*processor, 0, old));

    EXPECT_TRUE (answer ("snapshotSave", { 0 }));
    const auto saved = slotAt (0);
    EXPECT_FALSE (saved.empty);
    EXPECT_TRUE (saved.calPath.isEmpty() && saved.calFileUuid.isEmpty() && saved.calibrationId.isEmpty() && saved.calDisplayName.isEmpty());
    EXPECT_FALSE (saved.hasRefLoudness);

    const auto match = core.position.faderMatch.get();
    EXPECT_TRUE (match.hasRef);
    EXPECT_EQ (match.refDb, -70.0);
    EXPECT_EQ (match.group, "den");
    // Only the reference level and its group survive. The calibration key becomes empty because
    // none is loaded, so it no longer names the earlier one.
    EXPECT_EQ (match.cal, "");
    // Neither the seeded 2.0 nor the slot's own 4.0 is taken over.
    EXPECT_EQ (match.offsetDb, 0.0) << "mode leave applies no offset";

    EXPECT_TRUE (answer ("snapshotSave", { 1 })) << "an empty slot is saved into as well";
    EXPECT_FALSE (slotAt (1).empty);
    EXPECT_EQ (core.position.activeSnapshotSlot.load(), 1);
}

TEST (SnapshotSavedVolume, IsTheGainInDecibelsWithAFloorForNoGain)
{
    struct Case
    {
        double gain;
        double db;
    };
    // The logarithm of zero or of a negative gain is not a finite number, so both give the floor.
    // A gain of 1.0e-60 would be -1200 dB and is raised to -1000, while 0.0001 keeps its true -80
    // dB and 4.0 gives about +12.04 dB.
    for (const auto& c : { Case { 0.0, -1000.0 }, Case { -1.0, -1000.0 }, Case { 1.0e-60, -1000.0 }, Case { 1.0, 0.0 },
                           Case { 0.0001, -80.0 }, Case { 4.0, 20.0 * std::log10 (4.0) } })
        EXPECT_NEAR (SnapshotRecall::volumeDbOfGain (c.gain), c.db, 1.0e-9) << c.gain;
}
// A snapshots file that cannot be read is never written over: the save is refused with
// its reason on the page instead of being answered as done and lost.
TEST_F (SnapshotSlotFunctionsTest, SaveIntoAStoreThatCannotBeWrittenIsRefusedWithItsReason)
{
    ASSERT_TRUE (snapshotsFile().getParentDirectory().createDirectory());
    // The JSON breaks off in the middle of a value, so the file exists but cannot be parsed.
    ASSERT_TRUE (snapshotsFile().replaceWithText (R"({"version": 1, "slots": {"1": )"));
    // The store notices the changed file in its own time. Saving before it reports a problem would
    // test an ordinary save instead.
    ASSERT_TRUE (waitUntil ([this] { return store().writeProblem().isNotEmpty(); }, 10000));

    EXPECT_FALSE (answer ("snapshotSave", { 3 }));
    EXPECT_TRUE (slotAt (3).empty);
    // The reason reaches the page as a script that may arrive after the answer, hence the wait.
    ASSERT_TRUE (waitUntil ([this] { return page.getScripts().joinIntoString ("\n").contains ("Snapshot not saved"); }, 10000));
    EXPECT_EQ (snapshotsFile().loadFileAsString(), R"({"version": 1, "slots": {"1": )") << "left as it was";

    // Once the file is readable again, the same store recovers without being recreated, and the
    // save refused above now succeeds.
    ASSERT_TRUE (snapshotsFile().replaceWithText (R"({"version": 1, "revision": 1, "slots": {}})"));
    ASSERT_TRUE (waitUntil ([this] { return store().writeProblem().isEmpty(); }, 10000));
    EXPECT_TRUE (answer ("snapshotSave", { 3 }));
    EXPECT_FALSE (slotAt (3).empty);
}

} // namespace

