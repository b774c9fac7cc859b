// Notices to the editor and the page after a configuration change: the listeners hear
// of it, an active snapshot recalled with another calibration is cleared, the
// fader-match record follows the loaded calibration unless a recall brings its own, and
// page events are the page functions' scripts.

#include "processor_test_support.h"

#include "plugin/snapshots/linked_state_rules.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// The key that a load of recipeCalibration() is expected to leave in the fader-match record. The
// tests build matching and foreign records around it, so it has to agree with the uuid in that
// file.
constexpr const char* kRecipeUuid = "ab12-cd";

// Counts configuration changes only; parameter changes are ignored so they cannot disturb the
// exact count a test expects. The counter is atomic because the test thread reads it whichever
// thread delivers the notification.
struct CountingListener final : ProcessorListener
{
    void configurationChanged() override { ++changes; }
    void parameterChanged (const juce::String&) override {}
    std::atomic<int> changes { 0 };
};

class EngineNotices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (recipeCalibration().existsAsFile());
        processor = makeProcessor (ChannelVariant::plain);
        runOnMessageThread ([this] {
            processor->core().notices.addProcessorListener (&listener);
            processor->core().attachPage (&page);
        });
    }

    // The processor holds plain pointers to listener and page, and both members are destroyed
    // before it (reverse order of declaration). They have to be detached here, or the processor
    // would outlive what it points to.
    void TearDown() override
    {
        runOnMessageThread ([this] {
            processor->core().notices.removeProcessorListener (&listener);
            processor->core().attachPage (nullptr);
        });
    }

    // Flushes the message queue after the load, so that notices posted to the message thread have
    // arrived before the caller checks them. A failed load returns from this helper only; the
    // calling test carries on.
    void load (const juce::File& file)
    {
        ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (file).wasOk());
        flushMessages();
    }

    // Writes the slot and its identity directly, which gives a test an active snapshot without
    // running a recall. No test here compares the hash, so its text is arbitrary.
    void setActiveSlot (int slot, const juce::String& uuid)
    {
        processor->core().position.activeSnapshotSlot.store (slot);
        processor->core().position.activeSnapshotIdentity.set ({ uuid, "eq-hash" });
    }

    ProcessorCore::FaderMatch faderMatch()
    {
        return processor->core().position.faderMatch.get();
    }

    // Declared before the processor, so it exists before the processor is made and is destroyed
    // after it.
    TempHome home;
    ProcessorPtr processor;
    CountingListener listener;
    RecordingPageSink page;
};

TEST_F (EngineNotices, ListenersHearOfEveryConfigurationChange)
{
    // Only the increase matters, since creating the processor may already have moved the version.
    const int version = processor->core().notices.pageStateVersion.load();
    load (recipeCalibration());
    EXPECT_EQ (listener.changes.load(), 1);
    EXPECT_GT (processor->core().notices.pageStateVersion.load(), version);
    EXPECT_TRUE (processor->core().notices.configurationChangePending.load());
}

TEST_F (EngineNotices, LoadingAnotherCalibrationClearsTheActiveSnapshot)
{
    setActiveSlot (3, "some-other-uuid");
    load (recipeCalibration());
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), -1);
    EXPECT_TRUE (processor->core().position.activeSnapshotIdentity.get().calFileUuid.isEmpty());
    EXPECT_TRUE (processor->core().position.snapshotUiDirty.load());
    EXPECT_GE (page.pushCount(), 1u) << "the page shows the snapshot state again";
}

TEST_F (EngineNotices, ReloadingTheSameCalibrationKeepsTheActiveSnapshot)
{
    // The same uuid as kRecipeUuid in upper case with spaces around it: the match has to ignore
    // both, as an exact comparison would clear slot 3.
    setActiveSlot (3, " AB12-CD ");
    load (recipeCalibration());
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), 3);
}

TEST_F (EngineNotices, NoActiveSnapshotIsClearedWhileARecallRuns)
{
    setActiveSlot (3, "some-other-uuid");
    // The only difference from the test that clears the slot: with the same foreign uuid, a recall
    // in flight is enough to keep slot 3.
    processor->core().position.recallInFlight.store (7);
    load (recipeCalibration());
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), 3);
}

TEST_F (EngineNotices, AnotherCalibrationsFaderMatchRecordTakesTheLoadedCalibrationsReference)
{
    // The fields are cal, hasRef, refDb, group and offsetDb. The foreign key makes the load
    // replace them all, so the 4.5 dB offset drops to 0 and the reference becomes the file's
    // -83.5.
    processor->core().position.faderMatch.set ({ "cal:deadbeef", false, 0.0, "", 4.5 });
    load (recipeCalibration());
    const auto record = faderMatch();
    EXPECT_EQ (record.cal, kRecipeUuid);
    EXPECT_TRUE (record.hasRef);
    EXPECT_DOUBLE_EQ (record.refDb, -83.5);
    EXPECT_EQ (record.group, "living-room");
    EXPECT_EQ (record.offsetDb, 0.0);
}

TEST_F (EngineNotices, ARecordOfTheLoadedCalibrationOrWithoutItsKeyKeepsItsValues)
{
    // The values differ from the calibration's own reference on purpose: a wrongly replaced record
    // would show -83.5 and 0 instead of -70 and 2.
    processor->core().position.faderMatch.set ({ kRecipeUuid, true, -70.0, "den", 2.0 });
    load (recipeCalibration());
    auto record = faderMatch();
    EXPECT_EQ (record.refDb, -70.0);
    EXPECT_EQ (record.offsetDb, 2.0);

    processor->core().position.faderMatch.set ({ "", false, 0.0, "", -3.0 });
    load (recipeCalibration());
    record = faderMatch();
    EXPECT_EQ (record.cal, kRecipeUuid) << "a restored record without its key is adopted";
    EXPECT_EQ (record.offsetDb, -3.0);
}

TEST_F (EngineNotices, ARecallOfTheLoadedCalibrationBringsItsOwnFaderMatch)
{
    processor->core().position.faderMatch.set ({ "cal:deadbeef", false, 0.0, "", 4.5 });
    processor->core().position.recallInFlight.store (1);
    // The pending key equals the calibration about to load, so the load leaves the foreign record
    // alone and the recall stays pending.
    processor->core().position.pendingRecallIdentity.set ({ true, kRecipeUuid });
    load (recipeCalibration());
    EXPECT_EQ (faderMatch().cal, "cal:deadbeef");
    EXPECT_TRUE (processor->core().position.pendingRecallIdentity.get().pending);

    // A change to another calibration during the recall re-keys and clears the pending one.
    processor->core().position.pendingRecallIdentity.set ({ true, "cal:0badf00d" });
    // recallInFlight is still 1 here, so a running recall alone does not protect the record; the
    // pending key must match too.
    load (recipeCalibration());
    EXPECT_EQ (faderMatch().cal, kRecipeUuid);
    EXPECT_FALSE (processor->core().position.pendingRecallIdentity.get().pending);
    EXPECT_TRUE (processor->core().position.pendingRecallIdentity.get().key.isEmpty());
}

TEST_F (EngineNotices, PageEventsCallTheBridgeFunctionWithOneJsonObject)
{
    // The quotes inside the message show that the text is escaped; unescaped, they would end the
    // JSON string early and the parse below would fail.
    runOnMessageThread ([this] { processor->core().notices.pushWarningDialog ("Title", "Line \"one\""); });
    const auto scripts = page.getScripts();
    ASSERT_EQ (scripts.size(), 1);
    EXPECT_TRUE (scripts[0].startsWith ("if(window.nativeBridge&&window.nativeBridge.onWarningDialog)window.nativeBridge.onWarningDialog({"));
    juce::var parsed;
    // The search includes the opening parenthesis, so it skips the guard's mention of the function
    // and finds the call. Dropping one character removes the closing parenthesis, which must
    // therefore end the script.
    const auto json = scripts[0].fromFirstOccurrenceOf ("onWarningDialog(", false, false).dropLastCharacters (1);
    ASSERT_TRUE (juce::JSON::parse (json, parsed).wasOk()) << json;
    EXPECT_EQ (parsed["title"].toString(), "Title");
    EXPECT_EQ (parsed["message"].toString(), "Line \"one\"");
    // Checked on the raw text, because looking up parsed properties says nothing about their
    // order.
    EXPECT_TRUE (json.indexOf ("title") < json.indexOf ("message"));
}
} // namespace
