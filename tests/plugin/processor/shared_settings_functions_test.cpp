// The page functions of the shared settings, called through the registered page natives:
// what each stores, applies and writes to snapshots.json, the host parameters' baseline
// dropped also when the mode stays, the memory shortage lifted by switching keeping in
// memory on, the live re-read when it goes off, and another instance following.

#include "snapshot_page_test_support.h"

#include "plugin/calibration/slim_configuration.h"
#include "plugin/snapshots/share/budget_accounting.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// Each test compares up to three places that must agree after a page function ran: the store's
// settings, the copy the processor applied, and the settings object in snapshots.json. The memory
// shortage mark is read and set through the registry of the processor's calibration cache.
class SharedSettingsFunctionsTest : public SnapshotPageTest
{
protected:
    void TearDown() override
    {
        setMemoryPressure (0); // the mark is the process's, shared with the next test
        // registry() goes through the processor, so the mark has to be cleared before the base
        // class takes the fixture down.
        SnapshotPageTest::TearDown();
    }

    SnapshotSettings applied() { return processor->core().position.sharedSettings.get(); }

    /** The settings object of snapshots.json after the store wrote everything it queued. */
    juce::var writtenSettings()
    {
        // The store writes its file later than it changes its settings, so without this flush the
        // file could still hold the text from before the call.
        flushStore (store());
        return juce::JSON::parse (snapshotsFile()).getProperty ("settings", {});
    }

    share::RegistryHeader* registry() { return processor->core().residency.calibrationCache.getAccounting().getRegistry(); }
    void setMemoryPressure (std::uint64_t bytes) { share::setMemoryPressure (registry(), bytes); }
    std::uint64_t memoryPressure() { return share::memoryPressure (registry()); }
};

// Capitals, a leading space, an empty text and a number all fall back to discrete. None of them is
// refused: the function still answers true and stores the fallback.
TEST_F (SharedSettingsFunctionsTest, HostParameterModeIsTriggersForExactlyThatWord)
{
    struct Case
    {
        juce::var mode;
        HostParamMode stored;
    };
    for (const auto& c : { Case { "Triggers", HostParamMode::discrete }, Case { "", HostParamMode::discrete }, Case { 5, HostParamMode::discrete },
                           Case { " triggers", HostParamMode::discrete }, Case { "triggers", HostParamMode::triggers } })
    {
        SCOPED_TRACE (c.mode.toString());
        // From the other mode, so that every case is a change.
        const auto other = c.stored == HostParamMode::triggers ? "discrete" : "triggers";
        // In the last case this call changes nothing, because the case before it ended in
        // discrete. It must answer true all the same.
        ASSERT_TRUE (answer ("setSnapshotHostParamMode", { other }));
        ASSERT_NE (store().getSettings().hostParamMode, c.stored);

        // Counted after the switch to the other mode, so that the push expected below can come
        // from the call with the case's own value alone.
        const auto pushes = page.pushCount();
        EXPECT_TRUE (answer ("setSnapshotHostParamMode", { c.mode }));
        EXPECT_EQ (store().getSettings().hostParamMode, c.stored);
        EXPECT_EQ (applied().hostParamMode, c.stored);
        EXPECT_EQ (processor->core().controls.hostParamMode.load(), c.stored);
        EXPECT_GT (page.pushCount(), pushes);
        EXPECT_EQ (writtenSettings().getProperty ("hostParamMode", {}).toString(), SnapshotSettings::textOf (c.stored));
    }
}

// Setting the mode that is already in force must still drop the baseline against which the audio
// path compares the snapshot parameter. The file's text shows that nothing was written, and the
// pending recall slot shows what the blocks made of the parameter.
TEST_F (SharedSettingsFunctionsTest, TheModeInForceWritesNothingYetTheNextBlockOnlyRecordsTheParameters)
{
    processor->prepareToPlay (48000.0, 256);
    auto& core = processor->core();
    const auto block = [&] {
        // A block carries input and output in one buffer, so it needs the larger of the two
        // channel counts.
        auto buffer = noiseBuffer (std::max (processor->getTotalNumInputChannels(), processor->getTotalNumOutputChannels()), 256, 1);
        runBlock (*processor, buffer);
    };
    ASSERT_TRUE (answer ("setSnapshotHostParamMode", { "discrete" }));
    ASSERT_TRUE (answer ("setShareCalibrationMemory", { false })); // a change, so that the file exists
    flushStore (store());
    const auto text = snapshotsFile().loadFileAsString();
    ASSERT_TRUE (text.contains ("\"discrete\""));

    // Records the parameter's present value as the baseline. Without this block the next one would
    // be the first to record anything, and the test could not tell whether the second call had
    // dropped the baseline.
    block();
    setPlainValue (*core.hostParams.snapshotParam, 3.0f);
    EXPECT_TRUE (answer ("setSnapshotHostParamMode", { "discrete" }));
    flushStore (store());
    EXPECT_EQ (snapshotsFile().loadFileAsString(), text) << "nothing changed, nothing written";
    block();
    EXPECT_EQ (core.audioPath.takePendingRecallSlot(), -1) << "the block recorded the new value as its baseline";

    // The parameter counts slots from one and the pending slot from zero, so the value 4 asks for
    // slot 3.
    setPlainValue (*core.hostParams.snapshotParam, 4.0f);
    block();
    EXPECT_EQ (core.audioPath.takePendingRecallSlot(), 3) << "the block after it recalls on changes again";
}

TEST_F (SharedSettingsFunctionsTest, WithoutAnArgumentEachAnswersFalseAndWritesNothing)
{
    const auto before = store().getSettings();
    for (const auto* name : { "setSnapshotHostParamMode", "setShareCalibrationMemory", "setKeepSnapshotsInMemory" })
        EXPECT_FALSE (answer (name)) << name;
    EXPECT_EQ (store().getSettings(), before);
    EXPECT_EQ (applied(), before);
    flushStore (store());
    // A file would appear with the first write, so its absence after the flush shows that none of
    // the three calls queued one.
    EXPECT_FALSE (snapshotsFile().exists());
}

TEST_F (SharedSettingsFunctionsTest, TheSwitchesTakeTheTruthOfTheirArgument)
{
    struct Case
    {
        juce::var value;
        bool on;
    };
    // Numbers count as on unless they are zero: 1 and 2.5 switch on, 0.0 switches off. The last
    // case repeats the value in force after 2.5, and the answer is still true.
    for (const auto& c : { Case { false, false }, Case { 1, true }, Case { 0.0, false }, Case { 2.5, true }, Case { true, true } })
    {
        SCOPED_TRACE (c.value.toString());
        EXPECT_TRUE (answer ("setShareCalibrationMemory", { c.value }));
        EXPECT_EQ (store().getSettings().shareMemory, c.on);
        EXPECT_EQ (processor->core().calibration.configManager.shareMemory.load(), c.on);
        EXPECT_EQ (static_cast<bool> (writtenSettings().getProperty ("shareMemory", {})), c.on);

        EXPECT_TRUE (answer ("setKeepSnapshotsInMemory", { c.value }));
        EXPECT_EQ (store().getSettings().keepInMemory, c.on);
        EXPECT_EQ (applied().keepInMemory, c.on);
        EXPECT_EQ (static_cast<bool> (writtenSettings().getProperty ("keepInMemory", {})), c.on);
    }
}

// The shortage mark goes when the setting changes from off to on. A repeated on must leave it
// standing, or a page that sends its state again would wipe out a shortage that still holds.
TEST_F (SharedSettingsFunctionsTest, SwitchingKeepInMemoryOnLiftsAShortageOnlyWhenItWasOff)
{
    ASSERT_FALSE (applied().keepInMemory);
    setMemoryPressure (123);
    EXPECT_TRUE (answer ("setKeepSnapshotsInMemory", { true }));
    EXPECT_EQ (memoryPressure(), 0u);

    setMemoryPressure (123);
    EXPECT_TRUE (answer ("setKeepSnapshotsInMemory", { true }));
    EXPECT_EQ (memoryPressure(), 123u) << "already on: the shortage stands";
}

TEST_F (SharedSettingsFunctionsTest, SwitchingKeepInMemoryOffReadsTheLiveCalibrationsDroppedPayloadAgain)
{
    auto& manager = processor->core().calibration.configManager;
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (recipeCalibration(), nullptr, {}, nullptr, true).wasOk());
    // Puts a slim copy in place of the live configuration, so that there is a dropped payload to
    // read again.
    manager.installConfiguration (makeSlimCopy (*manager.getCurrentConfiguration()));
    ASSERT_TRUE (manager.getCurrentConfiguration()->slim);

    // The fixture starts with keeping in memory off, as the test above asserts, so the payload
    // comes back here although the setting itself does not change.
    EXPECT_TRUE (answer ("setKeepSnapshotsInMemory", { false }));
    // The file is read by a worker, so the configuration is looked at after the last worker has
    // ended.
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
    EXPECT_FALSE (manager.getCurrentConfiguration()->slim);
}

class SharedSettingsBetweenInstances : public LinkedPairTest<>
{
};

TEST_F (SharedSettingsBetweenInstances, TheOtherInstanceFollowsOnceTheStoreReportedTheChange)
{
    std::vector<PageNative> natives;
    std::vector<juce::var> answers;
    runOnMessageThread ([&] {
        // The page functions are made for instance a alone. Whatever changes in b must therefore
        // have travelled through the store.
        natives = makePageNatives (*a);
        for (const auto& native : natives)
            if (juce::String (native.name) == "setShareCalibrationMemory")
                native.function ({ false }, [&answers] (juce::var value) { answers.push_back (value); });
    });
    ASSERT_EQ (answers.size(), 1u);
    EXPECT_TRUE (static_cast<bool> (answers.front()));
    EXPECT_TRUE (waitUntil ([this] { return ! b->core().position.sharedSettings.get().shareMemory; }));
    // Checked without another wait: once b's copy of the settings shows the change, the flag its
    // configuration manager reads must have changed too.
    EXPECT_FALSE (b->core().calibration.configManager.shareMemory.load());
    runOnMessageThread ([&] { natives.clear(); });
}
} // namespace
