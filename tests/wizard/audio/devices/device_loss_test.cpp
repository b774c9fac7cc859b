/*
 * The tests open a simulated device, take it away and check how the manager reports and closes it.
 * A loss comes about in two ways: the device vanishes from the list and a change message starts a
 * pass, or the stream delivers nothing for several ticks. The first closes at once, while the
 * second can wait until the page has shown the dead stream. Both end in a loss record, a latch
 * that holds back further reports, and one more call counted in lost. A successful reopen clears
 * the latch.
 */
#include "liveness_fixture.h"

#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
namespace
{
using Platform::Audio::SimulatedDeviceDescription;
using Testing::simulatedDevice;
using Manager = WizardAudioDeviceManager;

// Sets the unique id to "sim:" plus the name, which is the text that unplug and replug are given
// below.
SimulatedDeviceDescription box (const std::string& name = "Box")
{
    return simulatedDevice (name, 2, 2, "sim:" + name);
}

class DeviceLossTest : public Testing::LivenessTest
{
protected:
    // Puts "Box" in front of the other devices, opens it for input and output at 48000 and lets
    // one pass and one tick go by, so that a later loss is measured against a running stream. A
    // failed ASSERT in here leaves this helper, not the test that called it.
    void openBox (std::vector<SimulatedDeviceDescription> others = { box ("Other") })
    {
        others.insert (others.begin(), box());
        install (std::move (others));
        startWatched();
        ASSERT_EQ (select ("Box", "Box", 48000), "");
        frameworkChangeMessage(); // the known lists
        world->advanceBy (0.1);
        tick();
    }

    void unplugBox()
    {
        world->unplug ("sim:Box");
        // The listing must have dropped the name before the message is sent; otherwise the pass
        // would still find "Box" and see no loss.
        waitForListing ("Box", false);
        frameworkChangeMessage();
    }
};

TEST_F (DeviceLossTest, AnUnpluggedDeviceIsReportedOnceAndClosed)
{
    // 40 spare devices and "Box" make 41 known outputs, enough to go past the 32 names a record
    // keeps. "Box" is first in line, so the cut does not remove it.
    std::vector<SimulatedDeviceDescription> many;
    for (int i = 0; i < 40; ++i)
        many.push_back (box ("Spare " + std::to_string (i)));
    openBox (many);
    unplugBox();

    // Both names in the message are equal: the manager still holds the selected device, so this is
    // no move. The loss shows in the name missing from the list, hence selectedOutputGone without
    // outputMoved.
    EXPECT_EQ (countLogged ("Audio device moved away from the selection (device manager now holds out=\"Box\" in=\"Box\", "
                            "selected out=\"Box\" in=\"Box\") - treated as a device loss [terms: selected_output_gone]"),
               1);
    const auto& record = manager->getLossRecord();
    EXPECT_TRUE (record.valid);
    EXPECT_EQ (record.sequence, 1);
    EXPECT_TRUE (record.selectedOutputGone);
    EXPECT_FALSE (record.outputMoved);
    EXPECT_FALSE (record.outputListed);
    EXPECT_FALSE (record.noDevice);
    EXPECT_TRUE (record.outputIdStored);
    EXPECT_TRUE (record.outputIdMatches) << "the open device is still the selected one";
    EXPECT_EQ (record.selectedOutput, "Box");
    EXPECT_EQ (record.openOutputName, "Box");
    EXPECT_EQ (record.deviceType, "Simulated");
    EXPECT_EQ (record.reason, "device_lost");
    EXPECT_FALSE (record.byLiveness);
    EXPECT_EQ (record.sampleRate, 48000.0);
    EXPECT_EQ (record.knownOutputs.size(), 32) << "41 known, the first 32 kept";
    EXPECT_EQ (record.knownOutputs[0], "Box");
    EXPECT_EQ (record.listedOutputs.size(), 32) << "40 listed";
    EXPECT_FALSE (record.listedOutputs.contains ("Box"));
    EXPECT_GE (record.msSinceMainCallback, 0.0);
    EXPECT_EQ (record.msSinceSecondCallback, -1.0) << "no pair";
    EXPECT_GE (record.closeMs, 0.0);

    EXPECT_EQ (lost, 1);
    EXPECT_TRUE (manager->isDeadStreamLatched());
    // Phase 0 means that no close is waiting; the device was closed within the pass itself.
    EXPECT_EQ (manager->getDeadStreamClosePhase(), 0);
    EXPECT_EQ (manager->getDeviceState(), Manager::NeedsRecovery);
    EXPECT_FALSE (manager->deviceStateTracker().isHealthPassRecovery());
    EXPECT_EQ (openDevice(), nullptr);
    EXPECT_EQ (onMessageThread ([this] { return manager->getCurrentOutputDeviceName(); }), "Box") << "the selection stays";

    // Coming back and vanishing again, and then dead ticks, would each be grounds for a new
    // report. The latch has to swallow them all, so lost and the sequence stay at 1.
    world->replug ("sim:Box");
    waitForListing ("Box", true);
    frameworkChangeMessage();
    world->unplug ("sim:Box");
    waitForListing ("Box", false);
    frameworkChangeMessage();
    deadTicks (4);
    EXPECT_EQ (lost, 1) << "nothing more until the controller reopens";
    EXPECT_EQ (manager->getLossRecord().sequence, 1);
    EXPECT_EQ (countLogged ("Audio device moved away from the selection"), 1);
}

TEST_F (DeviceLossTest, ALivenessLossWaitsForThePageToShowIt)
{
    pageShowsDeadStreams = true;
    openBox();
    // Three dead ticks are enough for the liveness check to call the stream lost.
    deadTicks (3);

    EXPECT_EQ (closing, 1);
    EXPECT_EQ (lost, 0);
    // Phase 2 with closeMs at -1 is the waiting state: the page has been told, but the device is
    // still open and lost has not been called.
    EXPECT_EQ (manager->getDeadStreamClosePhase(), 2);
    EXPECT_EQ (manager->getLossRecord().closeMs, -1.0);
    EXPECT_NE (openDevice(), nullptr) << "kept open while the page shows the dead stream";
    EXPECT_NE (lineStarting ("Audio stream stopped delivering audio").find (
                   "[terms: stream_stopped] - the close waits for the page (onDeadStreamClosing)"),
               std::string::npos);

    // The page's confirmation. It closes the device, fills in closeMs and only then reports the
    // loss.
    call ([this] { manager->finishDeadStreamClose(); });
    EXPECT_EQ (lost, 1);
    EXPECT_GE (manager->getLossRecord().closeMs, 0.0);
    EXPECT_EQ (manager->getDeadStreamClosePhase(), 0);
    EXPECT_EQ (openDevice(), nullptr);
    EXPECT_EQ (countLogged ("Dead stream closed after the page was told (the close took "), 1);
    EXPECT_TRUE (manager->isDeadStreamLatched());

    call ([this] { manager->finishDeadStreamClose(); });
    EXPECT_EQ (lost, 1) << "nothing waits any more";
}

TEST_F (DeviceLossTest, AnUnconfirmedCloseIsDoneByTheNextTickOrPass)
{
    struct Case
    {
        const char* by;
        const char* line;
    };
    for (const auto c : { Case { "tick", "Liveness: the page did not confirm the pending dead-stream close within a tick - closing now" },
                          Case { "pass", "Device-list pass with a dead-stream close pending - closing now (JUCE may have opened another device meanwhile)" },
                          Case { "reopen", "Dead stream closed after the page was told" } })
    {
        SCOPED_TRACE (c.by);
        pageShowsDeadStreams = true;
        // The rounds share one fixture, so the counters start again from 0 and the log is searched
        // from this round's first line on.
        lost = closing = 0;
        const auto from = loggedLines().size();
        openBox();
        deadTicks (3);
        ASSERT_EQ (closing, 1);

        // Compared as std::string, since == on two char pointers would compare addresses and not
        // text.
        if (c.by == std::string ("tick"))
            tick();
        else if (c.by == std::string ("pass"))
            frameworkChangeMessage();
        else
            EXPECT_EQ (select ("Box", "Box", 48000), "");
        EXPECT_EQ (lost, 1);
        EXPECT_EQ (countLogged (c.line, from), 1);
        EXPECT_GE (manager->getLossRecord().closeMs, 0.0);
        // Ends this round's application so that openBox can start a new one in the next.
        stopApplication();
    }
}

TEST_F (DeviceLossTest, AMovedOrGoneDeviceIsClosedAtOnceEvenWhenThePageWouldShowIt)
{
    pageShowsDeadStreams = true;
    openBox();
    unplugBox();
    // The page is not asked here: with the device gone from the list, the close does not wait even
    // though pageShowsDeadStreams is set.
    EXPECT_EQ (closing, 0);
    EXPECT_EQ (lost, 1);
    EXPECT_EQ (manager->getDeadStreamClosePhase(), 0);
    EXPECT_GE (manager->getLossRecord().closeMs, 0.0);
    EXPECT_EQ (openDevice(), nullptr);
}

TEST_F (DeviceLossTest, AReopenClearsTheLatchAndEachLossCountsOn)
{
    openBox();
    unplugBox();
    ASSERT_EQ (manager->getLossRecord().sequence, 1);
    world->replug ("sim:Box");
    waitForListing ("Box", true);
    ASSERT_EQ (onMessageThread ([this] {
                   return manager->reinitialiseWithDevice ("Box", "Box", Manager::SingleDevice, -1, -1, 48000, {}, true);
               }),
               "");
    EXPECT_FALSE (manager->isDeadStreamLatched());
    EXPECT_FALSE (manager->isDeviceLost());
    EXPECT_EQ (manager->getDeviceState(), Manager::Initialized);

    unplugBox();
    EXPECT_EQ (lost, 2);
    // The sequence goes on across a reopen, so two losses of the same device can be told apart by
    // their numbers.
    EXPECT_EQ (manager->getLossRecord().sequence, 2);
}
TEST_F (DeviceLossTest, ARefusedOpenIsClosedWithTheLatchAndStateItHadBefore)
{
    openBox();
    // False says that the latch was clear before the refused open. The manager then goes back to
    // Uninitialized and forgets the stored device id.
    call ([this] { manager->closeRefusedOpen (false); });
    EXPECT_TRUE (logged ("Closing the refused open (both sides) - the loss latch stays clear"));
    EXPECT_EQ (openDevice(), nullptr);
    EXPECT_FALSE (manager->isDeadStreamLatched());
    EXPECT_EQ (manager->getDeviceState(), Manager::Uninitialized);
    EXPECT_TRUE (manager->endpointIdentity().storedIdentifier (false).isEmpty());

    ASSERT_EQ (select ("Box", "Box", 48000), "");
    unplugBox();
    world->replug ("sim:Box");
    waitForListing ("Box", true);
    ASSERT_EQ (onMessageThread ([this] {
                   // Read before the reopen, because a successful open clears the latch and the
                   // old value could no longer be put back.
                   const bool latchBefore = manager->isDeadStreamLatched();
                   const auto error = manager->reinitialiseWithDevice ("Box", "Box", Manager::SingleDevice, -1, -1, 48000, {}, true);
                   // Set around the close alone, so that the log line names the running
                   // measurement session.
                   manager->measurementSessionActive = true;
                   manager->closeRefusedOpen (latchBefore);
                   manager->measurementSessionActive = false;
                   return error;
               }),
               "");
    EXPECT_TRUE (logged ("Closing the refused open (both sides, measurement session active) - the loss latch is put back"));
    EXPECT_EQ (openDevice(), nullptr);
    EXPECT_TRUE (manager->isDeadStreamLatched());
    EXPECT_EQ (manager->getDeadStreamClosePhase(), 0);
    // With the latch put back the state is again that of a lost device, not Uninitialized as in
    // the first half.
    EXPECT_EQ (manager->getDeviceState(), Manager::NeedsRecovery);
    EXPECT_FALSE (manager->deviceStateTracker().isHealthPassRecovery());
    EXPECT_EQ (lost, 1) << "the refusal is the caller's, not a loss";
}
} // namespace
} // namespace RezovErizo::Wizard
