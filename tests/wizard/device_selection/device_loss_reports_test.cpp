// The device-loss and healed reports, and the device-state snapshot they carry, on a controller whose
// device layer is the real one over a simulated world and whose telemetry admits everything.
#include "platform/audio/microphone_permission_service.h"
#include "support/wait_until.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/device_state_telemetry.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/device_selection/os_events_diag.h"
#include "wizard/shell/page_navigator.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/shell/simulated_controller_test.h"
#include "wizard/device_selection/stream_diag_budget.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
namespace Audio = Platform::Audio;
using Controller = Wizard::WebWizardController;

// Three plain tests check text and trimming helpers without a controller. The fixture tests run a
// controller over a simulated device world: `start` lists the devices, `select` opens one,
// `setCurrentPage` chooses the page, then a device is taken away or a step is called directly
// through `ControllerProbe`. Results are read back as queued telemetry, events sent to the page,
// log lines and the controller's recovery state. Controller state is touched inside
// `onController`. Much of the work travels through the message loop, so tests wait for a visible
// result, and the page set beforehand decides how a loss is treated.
class DeviceLossReportsTest : public SimulatedControllerTest
{
protected:
    /** The world's device is gone from the listing and the framework said so. */
    void unplug (const std::string& uid, const juce::String& name)
    {
        // The world changes first and the framework's listing follows later. The change message
        // must come after the name has gone, or listeners would still find the device listed and
        // see no loss. A timed-out ASSERT here leaves this helper, not the test that called it.
        world->unplug (uid);
        ASSERT_TRUE (waitUntil ([&] {
            // Starts as true so that the device counts as still present until a lookup has shown
            // otherwise.
            bool listed = true;
            runOnMessageThread ([&] {
                // `false` asks for the output names. The devices unplugged in these tests have
                // both sides, so the output list is enough to see them go.
                listed = manager->getJuceDeviceManager().getCurrentDeviceTypeObject()->getDeviceNames (false).contains (name);
            });
            return ! listed;
        }, 60000));
        // The synchronous form calls the listeners before it returns and belongs on the message
        // thread. Work that those listeners post for later may still be waiting when `unplug`
        // returns, so the callers go on to wait for a report, an event or a log line.
        runOnMessageThread ([this] { manager->getJuceDeviceManager().sendSynchronousChangeMessage(); });
    }
};

// Each flag adds one term, joined by spaces in the order of the parameters, and no flag at all
// gives "none" rather than an empty text. In the second call the first and fifth flags are set,
// which gives "output_moved stream_stopped".
TEST (DeviceLossReasonText, NamesTheSetTermsInTheirOrder)
{
    EXPECT_EQ (ControllerProbe::deviceLossReasonText (false, false, false, false, false, false), "none");
    EXPECT_EQ (ControllerProbe::deviceLossReasonText (true, false, false, false, true, false), "output_moved stream_stopped");
    EXPECT_EQ (ControllerProbe::deviceLossReasonText (true, true, true, true, true, true),
               "output_moved input_moved pair_input_gone selected_output_gone stream_stopped input_silent");
}

// Two separate limits apply: the number of names and the length of a name. With a limit of 2 the
// result is "a" and the 200-character name cut to 128. A limit of 0 gives an empty list, and a
// limit of 32 over three names gives all three.
TEST (DeviceLossReport, ListedNamesAreCappedAndCut)
{
    juce::StringArray names { "a", juce::String::repeatedString ("n", 200), "c" };
    const auto two = ControllerProbe::listedNamesForReport (names, 2);
    ASSERT_EQ (two.size(), 2);
    EXPECT_EQ (two[1].toString().length(), 128);
    EXPECT_EQ (ControllerProbe::listedNamesForReport (names, 0).size(), 0);
    EXPECT_EQ (ControllerProbe::listedNamesForReport (names, 32).size(), 3);
}

// Trimming works in stages against a budget of 15360 bytes of JSON, and the three reports here
// stop at different stages: nothing removed, some OS events removed, and whole lists removed with
// the `trimmed` mark set.
TEST (OsEventsDiag, DropsOldestOsEventsThenPowerEventsThenTheSections)
{
    // `padBytes` adds weight outside both event lists, so a report can be made too long without
    // any events. The `source` member beside the power events shows whether trimming took the
    // events alone or the whole power section.
    const auto makeReport = [] (int osEvents, int powerEvents, int padBytes) {
        auto report = juce::var (new juce::DynamicObject());
        report.getDynamicObject()->setProperty ("pad", juce::String::repeatedString ("p", padBytes));
        juce::Array<juce::var> os, pw;
        for (int i = 0; i < osEvents; ++i)
            os.add ("os event " + juce::String (i) + juce::String::repeatedString ("x", 90));
        for (int i = 0; i < powerEvents; ++i)
            pw.add ("power event " + juce::String (i) + juce::String::repeatedString ("y", 90));
        report.getDynamicObject()->setProperty ("os_events", os);
        auto power = juce::var (new juce::DynamicObject());
        power.getDynamicObject()->setProperty ("source", "events");
        power.getDynamicObject()->setProperty ("events", pw);
        report.getDynamicObject()->setProperty ("power", power);
        return report;
    };

    // Six events of roughly 100 characters and 10 bytes of padding are far below the budget, so
    // the record must come back with its events and without the mark.
    auto small = makeReport (3, 3, 10);
    Wizard::trimDiagRecordToBudget (small, small["os_events"], small["power"]);
    EXPECT_FALSE (small.hasProperty ("trimmed"));
    EXPECT_EQ (small["os_events"].size(), 3);

    // 200 OS events of ~100 bytes: the oldest go, the newest stay; dropping events is no trim.
    auto many = makeReport (200, 3, 10);
    Wizard::trimDiagRecordToBudget (many, many["os_events"], many["power"]);
    EXPECT_FALSE (many.hasProperty ("trimmed"));
    EXPECT_LE (Wizard::diagnosticJsonBytes (many), 15360u);
    // The last entry still being number 199 shows that events were taken from the front. The three
    // power events below show that the OS list gives way first, and that trimming stops once the
    // record fits.
    EXPECT_TRUE (many["os_events"][many["os_events"].size() - 1].toString().startsWith ("os event 199"));
    EXPECT_EQ (many["power"]["events"].size(), 3);

    // A report too long by its own members loses both lists, then their sections' members.
    auto huge = makeReport (5, 5, 20000);
    // The padding of 20000 bytes alone exceeds 15360, so removing all ten events cannot make the
    // record fit. That is what carries trimming past the lists and sets `trimmed`. The power
    // section survives with its `source`, while `os_events` disappears as a member instead of
    // staying as an empty list.
    Wizard::trimDiagRecordToBudget (huge, huge["os_events"], huge["power"]);
    EXPECT_TRUE ((bool) huge["trimmed"]);
    EXPECT_FALSE (huge.hasProperty ("os_events"));
    EXPECT_FALSE (huge["power"].hasProperty ("events"));
    EXPECT_EQ (huge["power"]["source"].toString(), "events");
}

// The world lists 41 devices and the inventory stops at 32, keeping the listing's order, so the
// first device is certain to be among those kept.
TEST_F (DeviceLossReportsTest, InventoryListsClosedDevicesWithoutCapabilitiesAndCapsAt32)
{
    std::vector<Audio::SimulatedDeviceDescription> devices { simulatedDevice ("USB Mic", 2, 0) };
    for (int i = 0; i < 40; ++i)
        devices.push_back (simulatedDevice ("Spare " + std::to_string (i), 2, 2));
    start (devices);
    onController ([] (Controller& c) {
        const auto inventory = ControllerProbe::buildDeviceInventory (c);
        ASSERT_EQ (inventory.size(), 32);
        EXPECT_EQ (inventory[0]["name"].toString(), "USB Mic");
        // -1 marks a side that exists but whose channel count is not known while the device is
        // closed. It differs from the 0 below, which says that the microphone has no output side.
        // Rates and buffers are empty lists for the same reason as the -1.
        EXPECT_EQ ((int) inventory[0]["in"], -1);
        EXPECT_EQ ((int) inventory[0]["out"], 0);
        EXPECT_EQ (inventory[0]["rates"].size(), 0);
        EXPECT_EQ (inventory[0]["buffers"].size(), 0);
    });
}

// The kind and subtype that are sent can differ from those under which the controller remembers
// the sending. "device_pair" with "foo" goes out as "other", while the time is kept under
// "device_pair|foo".
TEST_F (DeviceLossReportsTest, AnUnlistedPairIsOtherInTelemetryAndItsOwnInTheControllersRecord)
{
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA") });
    onController ([] (Controller& c) { ControllerProbe::sendDeviceStateTelemetry (c, "device_pair", "foo", "detail"); });
    const auto queued = telemetry->queued();
    ASSERT_EQ (queued.size(), 1u);
    EXPECT_EQ (queued[0].kind, "other");
    EXPECT_EQ (queued[0].wizard["device_state"].toString(), "uninitialized") << "nothing was opened";
    EXPECT_TRUE (queued[0].wizard["measurement_id"].isVoid());
    EXPECT_EQ (queued[0].devices["driver"].toString(), "Simulated");
    onController ([] (Controller& c) {
        const auto& at = ControllerProbe::deviceState (c).telemetryQueuedAt;
        EXPECT_EQ (at.count ("device_pair|foo"), 1u);
        // Were the time kept under the replaced name, different unlisted pairs would share one
        // entry and could no longer be told apart in the controller's record.
        EXPECT_EQ (at.count ("other|other"), 0u);
    });
}

TEST_F (DeviceLossReportsTest, AnUnpluggedDeviceIsNamedAndReportedWithinTheBudget)
{
    // The 40 spare names have 121 or 122 characters, below the 128 at which a name is cut, so a
    // full list of them takes nearly 5 KB. Names this long make the byte budget, and not the limit
    // of 32 entries, decide how many names the report keeps.
    std::vector<Audio::SimulatedDeviceDescription> devices { simulatedDevice ("Interface A", 2, 2, "uidA") };
    for (int i = 0; i < 40; ++i)
        devices.push_back (simulatedDevice (std::string (120, 'L') + std::to_string (i), 2, 2));
    start (devices);
    ASSERT_TRUE (select ("uidA"));
    // On a page where the device is in use: the loss is handled, and reported.
    onController ([] (Controller& c) { ControllerProbe::setCurrentPage (c, 5); });
    unplug ("uidA", "Interface A");

    ASSERT_TRUE (waitUntil ([&] { return ! lossReports().empty(); }, 60000));
    const auto report = lossReports().front();
    EXPECT_EQ (report.subtype, "recovery_reopen");
    EXPECT_TRUE (report.detail.startsWith ("device loss (single): ")) << report.detail;
    EXPECT_TRUE (report.detail.endsWith (", page 5")) << report.detail;
    EXPECT_EQ (report.context["path"].toString(), "selection_loss");
    EXPECT_FALSE ((bool) report.context["out_listed"]);
    EXPECT_EQ (report.context["selected_out"].toString(), "Interface A");
    EXPECT_LE (Wizard::diagnosticJsonBytes (report.context), 15360u);
    EXPECT_LT (report.context["listed_out_before"].size(), 32) << "the long name lists were capped to fit";
    EXPECT_FALSE (report.context.hasProperty ("device")) << "the stream did not stop by itself";
    // The framework may have moved the stream to another device: the dump then describes that one.
    EXPECT_EQ (report.context["stream"]["describes"].toString(),
               (bool) report.context["terms"]["output_moved"] ? "interim_default" : "selection");
    EXPECT_FALSE (report.context["stream"].hasProperty ("capture")) << "one device, no pair";
    EXPECT_EQ ((int) report.context["activity"]["page"], 5);
    EXPECT_TRUE (report.context.hasProperty ("reopen")) << "a silent reopen was tried on a rate-read page";
    EXPECT_FALSE ((bool) report.context["activity"]["capture_in_flight"]);
    onController ([] (Controller& c) {
        const auto& recovery = ControllerProbe::recovery (c);
        EXPECT_EQ (recovery.deviceLossText, "The device (Interface A) was disconnected.");
        // One unplugging counts as one loss, even though the listing change and the recovery step
        // both deal with it. Later steps compare against this number, so counting the same loss
        // twice would make them look out of date.
        EXPECT_EQ (recovery.lossGeneration, 1);
        EXPECT_FALSE (recovery.recoveryPostQueued);
        EXPECT_GE (ControllerProbe::lastRecoveryReopenReportMs (c), 0.0);
    });
    // No silent reopen can bring back a device that is not listed: the page is told the person
    // must act (its dialogue opens with the loss's text) rather than left waiting.
    const auto states = harness->events ("onSessionRateState");
    // The last state is the one the page is left with. States sent earlier in the recovery may
    // describe a moment that has passed, so the checks below use `back()`.
    ASSERT_FALSE (states.empty());
    EXPECT_FALSE ((bool) states.back()["deviceOpen"]);
    EXPECT_TRUE ((bool) states.back()["needsUser"]);
    EXPECT_EQ (states.back()["lossText"].toString(), "The device (Interface A) was disconnected.");
}

// The same unplugging that leads to a reopen attempt and a report on page 5 leads to neither on
// page 2. What must still happen is the clearing of the restart flag, because no reopen follows
// here that could end the restart. Interface B keeps the listing from becoming empty.
TEST_F (DeviceLossReportsTest, ALossOffTheRateReadPagesEndsTheRestartWithoutAReopen)
{
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA"), simulatedDevice ("Interface B", 2, 2, "uidB") });
    ASSERT_TRUE (select ("uidA"));
    onController ([] (Controller& c) {
        ControllerProbe::setCurrentPage (c, 2);
        // Set by hand, before the unplugging, to stand for a restart that is already running when
        // the loss arrives.
        ControllerProbe::recovery (c).deviceRestartUnderWay = true;
    });
    unplug ("uidA", "Interface A");
    // The test expects no report, and an absence cannot be waited for. The log line shows that the
    // loss step has run, so the flag and the empty report list are read after it.
    ASSERT_TRUE (waitUntil ([&] {
        return harness->logLines().contains ("WebWizard: the audio device restart ended - the loss landed off the rate-read pages");
    }, 60000));
    onController ([] (Controller& c) { EXPECT_FALSE (ControllerProbe::recovery (c).deviceRestartUnderWay); });
    EXPECT_TRUE (lossReports().empty()) << "the stream did not stop by itself: nothing to report off those pages";
}

// The loss step is called directly, so its starting state is exact. If the device was reopened
// meanwhile, no loss is latched and the step ends the restart without a report. If the loss is
// still latched on page 4, the step ends the restart and reports, but does not try a reopen.
TEST_F (DeviceLossReportsTest, TheLossStepEndsTheRestartByWhatItFinds)
{
    struct Case
    {
        const char* name;
        int page;
        bool latched;
        const char* line;
        bool reported;
    };
    const Case cases[] = {
        { "reopened before the step ran", 5, false,
          "WebWizard: the audio device restart ended - the device was reopened before the loss handler ran", false },
        { "Sample Rate Check page, one device", 4, true,
          "WebWizard: the audio device restart ended - the loss handler ended with no reopen pending", true },
    };
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA") });
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        // A new telemetry object starts with an empty queue, so the count at the end of a pass
        // belongs to that case alone.
        telemetry = std::make_unique<ConsentingTelemetry> (&logger);
        ASSERT_TRUE (select ("uidA"));
        onController ([&] (Controller& c) {
            manager->closeSelectionForMicRetry(); // a loss record, latched
            // Reopening the same device takes back the loss latched just above, which is the
            // situation of the first case. An empty returned text means success. It happens in the
            // same message-thread call as the step, so nothing can run in between.
            if (! k.latched)
                ASSERT_TRUE (manager->reinitialiseWithDevice ("Interface A", "Interface A",
                                                              Wizard::WizardAudioDeviceManager::SingleDevice, -1, -1, 48000.0,
                                                              {}, true)
                                 .isEmpty());
            ControllerProbe::setCurrentPage (c, k.page);
            ControllerProbe::recovery (c).deviceRestartUnderWay = true;
            // The present generation is passed, so the step is run for the latest loss and not for
            // an earlier one.
            ControllerProbe::recoverFromDeviceLoss (c, ControllerProbe::recovery (c).lossGeneration);
            EXPECT_FALSE (ControllerProbe::recovery (c).deviceRestartUnderWay);
        });
        EXPECT_TRUE (harness->logLines().contains (k.line));
        const auto reports = lossReports();
        ASSERT_EQ (reports.size(), k.reported ? 1u : 0u) << "only a loss still latched, or a stopped stream, is reported";
        if (k.reported)
        {
            // Only the rules' report of the unchanged device rides along: nothing was attempted there.
            const auto reopen = reports[0].context["reopen"];
            EXPECT_FALSE ((bool) reopen["attempted"]) << "no reopen on the Sample Rate Check page";
            EXPECT_EQ (reopen["rebind"]["sides"]["output"]["same_key"], juce::var (true));
        }
    }
}

// On page 3 a missing selection is told to the page by its own event. The lost name and text are
// held only until that event is sent, so both must be empty afterwards or the same loss could be
// told again.
TEST_F (DeviceLossReportsTest, AListChangeOnTheDevicePageTellsOfTheMissingSelection)
{
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA"), simulatedDevice ("Interface B", 2, 2, "uidB") });
    ASSERT_TRUE (select ("uidA"));
    onController ([] (Controller& c) { ControllerProbe::setCurrentPage (c, 3); });
    // Clears what was sent while selecting, so that the event awaited below can only come from the
    // unplugging.
    harness->clearScripts();
    unplug ("uidA", "Interface A");
    ASSERT_TRUE (waitUntil ([&] { return ! harness->events ("onSelectedDeviceLost").empty(); }, 60000));
    onController ([] (Controller& c) {
        EXPECT_TRUE (ControllerProbe::selection (c).pendingLostDeviceName.isEmpty());
        EXPECT_TRUE (ControllerProbe::selection (c).pendingLostDeviceText.isEmpty());
    });
}

// The identifier decides whether a device is still there, not its name. Here the old name
// disappears from the listing exactly as in an unplugging, but the same identifier appears under a
// new name, so the selection is moved to that name and no loss is reported.
TEST_F (DeviceLossReportsTest, ASelectionRelistedUnderTheSameIdFollowsItsNewNameOnce)
{
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA"), simulatedDevice ("Interface B", 2, 2, "uidB") });
    ASSERT_TRUE (select ("uidA"));
    onController ([] (Controller& c) { ControllerProbe::setCurrentPage (c, 5); });
    harness->clearScripts();

    world->rename ("uidA", "Interface A Pro");
    ASSERT_TRUE (waitUntil ([&] {
        // The reverse of the wait in `unplug`: it starts as false and ends when the new name has
        // appeared. A change message sent before that would find nothing to follow.
        bool listed = false;
        runOnMessageThread ([&] {
            listed = manager->getJuceDeviceManager().getCurrentDeviceTypeObject()->getDeviceNames (false).contains ("Interface A Pro");
        });
        return listed;
    }, 60000));
    // The first pass adopts the new name in the device layer, later ones find nothing new.
    for (int i = 0; i < 3; ++i)
        runOnMessageThread ([this] { manager->getJuceDeviceManager().sendSynchronousChangeMessage(); });

    ASSERT_TRUE (waitUntil ([&] { return ! harness->events ("onSelectionFollowed").empty(); }, 60000));
    const auto followed = harness->events ("onSelectionFollowed");
    // Three change messages were sent, and one event is expected. More than one would mean that
    // the old name was still being compared with the listing after the first pass.
    ASSERT_EQ (followed.size(), 1u) << "once the selection took the new name there is nothing left to follow";
    EXPECT_EQ (followed[0]["inputName"].toString(), "Interface A Pro");
    EXPECT_EQ (followed[0]["outputName"].toString(), "Interface A Pro");
    EXPECT_FALSE (followed[0].hasProperty ("inputId")) << "no identifiers go with a relisting";
    EXPECT_TRUE (harness->logLines().contains (
        "WebWizard: the open device was relisted (same device id) - selection follows: in \"Interface A\" -> \"Interface A Pro\", "
        "out \"Interface A\" -> \"Interface A Pro\""));
    // The stored selection must take the new name too, not just the page, or the next listing
    // change would find the old name missing again.
    runOnMessageThread ([this] { EXPECT_EQ (harness->state.deviceSelection.outputDeviceName, "Interface A Pro"); });
    EXPECT_TRUE (lossReports().empty()) << "a rename under the same identifier is no loss";
}

// A stream can stop while its device is still listed. The device layer then holds the stream and
// notifies the controller, the controller sends the page a state with the device closed and the
// loss text, and the close comes after that.
TEST_F (DeviceLossReportsTest, ADeadStreamCloseIsShownToThePageWithItsLossText)
{
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA") });
    ASSERT_TRUE (select ("uidA"));
    onController ([this] (Controller& c) {
        // Nothing is unplugged in this test, so the text that the page should receive is put in
        // place by hand.
        ControllerProbe::recovery (c).deviceLossText = "The device (Interface A) was disconnected.";
        // The liveness verdict alone: the device layer keeps the stream until the page has shown it.
        Wizard::WizardAudioDeviceManager::DeviceLossTerms terms;
        terms.streamStopped = 1;
        manager->handleDeviceLoss (terms);
    });
    // The device layer's notice reaches the controller through the message loop.
    const juce::String closing ("WebWizard: a dead audio stream will be closed once the page has shown it");
    ASSERT_TRUE (waitUntil ([&] { return harness->linesStartingWith (closing) > 0; }, 60000));
    onController ([] (Controller&) {}); // the step that logged it has finished
    EXPECT_EQ (harness->linesStartingWith (closing), 1);
    const auto pushed = harness->events ("onSessionRateState");
    ASSERT_FALSE (pushed.empty());
    EXPECT_FALSE ((bool) pushed.front()["deviceOpen"]);
    EXPECT_EQ (pushed.front()["lossText"].toString(), "The device (Interface A) was disconnected.");
    // The liveness tick closes the stream itself when the page has not confirmed within a tick, so
    // the close may no longer be pending on a slow machine; while it still is, the page was told so.
    bool stillPending = false;
    onController ([&] (Controller&) { stillPending = manager->getDeadStreamClosePhase() == 2; });
    if (stillPending)
        EXPECT_TRUE ((bool) harness->events ("onSessionRateState").back()["closePending"]);
}

// With the same latched loss and the same dead stream, the page alone decides the outcome: page 5
// starts a restart, pages 4 and 2 do not. In all three cases the page is still sent a state, with
// `restarting` telling which it is.
TEST_F (DeviceLossReportsTest, ADeadStreamOfALatchedLossRestartsTheDeviceWhereTheWizardMay)
{
    struct Case
    {
        int page;
        bool restarts;
    };
    const Case cases[] = { { 5, true }, { 4, false }, { 2, false } }; // Sample Rate Check and off the rate-read pages: no
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA") });
    ASSERT_TRUE (select ("uidA"));
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.page);
        // The two counts bracket the states sent by the tested call. Both are taken in the same
        // message-thread call, so posted work cannot add a state between them. If the count goes
        // from 3 to 4, the state to check is at index 3, which is `after - 1`.
        std::size_t before = 0, after = 0;
        onController ([&] (Controller& c) {
            manager->closeSelectionForMicRetry(); // latches the loss
            // The case for page 5 leaves this flag set. Without the reset, the cases for pages 4
            // and 2 would start with it on and could not show that they leave it off.
            ControllerProbe::recovery (c).deviceRestartUnderWay = false;
            ControllerProbe::setCurrentPage (c, k.page);
            before = harness->events ("onSessionRateState").size();
            ControllerProbe::handleDeadStreamClosing (c);
            after = harness->events ("onSessionRateState").size();
            EXPECT_EQ (ControllerProbe::recovery (c).deviceRestartUnderWay, k.restarts);
        });
        // The page is told the device is being restarted: by the state this step sent (a restart
        // under way from the case before can send states of its own around it).
        const auto pushed = harness->events ("onSessionRateState");
        // Must hold before the index is used: without a new state, `after - 1` would point at a
        // state from an earlier step, or below zero if there were none.
        ASSERT_GT (after, before);
        EXPECT_EQ ((bool) pushed[after - 1]["restarting"], k.restarts);
    }
    // Counted over the whole loop, so exactly one of the three cases may have logged the
    // restarting form of the line.
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: a dead audio stream will be closed once the page has shown it (restarting "
                                           "the device)"),
               1);
}

/** A healed payload, as the heal step makes it. */
juce::var healPayload()
{
    // A `juce::var` shares its `DynamicObject` when copied. Building a new object for each call
    // keeps one scheduled follow-up from changing the payload of another.
    auto payload = juce::var (new juce::DynamicObject());
    payload.getDynamicObject()->setProperty ("reason", "healed");
    return payload;
}

// The follow-up shares the "device_lost|recovery_reopen" minute with the loss reports, so it is
// timed to land just after that window ends. The test goes through being sent at once, waiting,
// being postponed once and then dropped, and being dropped because a new loss made it untrue.
TEST_F (DeviceLossReportsTest, HealFollowUpWaitsForTheReportWindow)
{
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA") });

    // Nothing reported before: sent by the timer after 1 ms.
    onController ([] (Controller& c) {
        ControllerProbe::scheduleHealFollowUp (c, healPayload());
        EXPECT_EQ (ControllerProbe::recovery (c).healFollowUpDelayMs, 1.0);
    });
    ASSERT_TRUE (waitUntil ([&] { return lossReports().size() == 1; }, 60000));
    EXPECT_TRUE (lossReports()[0].detail.startsWith ("healed: device_lost on page -1 after ")) << lossReports()[0].detail;
    EXPECT_EQ (lossReports()[0].context["reason"].toString(), "healed");

    onController ([] (Controller& c) {
        auto& recovery = ControllerProbe::recovery (c);
        auto& queuedAt = ControllerProbe::deviceState (c).telemetryQueuedAt["device_lost|recovery_reopen"];

        // 10 s after a report: about 50 s.
        queuedAt = ControllerProbe::telemetryNowMs() - 10000.0;
        ControllerProbe::scheduleHealFollowUp (c, healPayload());
        // The window is 60000 ms and 10000 ms of it have passed, which leaves 50000, plus the 1 ms
        // also seen in the first case. The tolerance of 100 ms covers the time between setting the
        // entry and scheduling.
        EXPECT_NEAR (recovery.healFollowUpDelayMs, 50001.0, 100.0);

        // The window still open when it fires: one more wait, then dropped with its line.
        ControllerProbe::fireHealFollowUp (c, recovery.healFollowUpGeneration);
        EXPECT_TRUE (recovery.healFollowUp.rescheduled);
        // Fired by hand, still within the same minute. A follow-up that was already postponed is
        // not postponed again, so it cannot stay armed without end.
        ControllerProbe::fireHealFollowUp (c, recovery.healFollowUpGeneration);
        EXPECT_FALSE (recovery.healFollowUp.armed);

        // A loss between the heal and its timer: dropped silently.
        ControllerProbe::scheduleHealFollowUp (c, healPayload());
        // Stands for a new loss. The payload says "healed", which no longer holds once another
        // loss has followed.
        ++recovery.lossGeneration;
        // Moves the last report far into the past, so that a closed window cannot be the reason
        // for the drop. The changed loss generation is the one cause left.
        queuedAt = -1.0e12; // the window long past
        ControllerProbe::fireHealFollowUp (c, recovery.healFollowUpGeneration);
        EXPECT_FALSE (recovery.healFollowUp.armed);
    });
    // One line comes from the follow-up that ran out of waits. The one overtaken by a new loss
    // adds none, and the report count below shows that neither was sent.
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: the \"healed\" follow-up report is dropped"), 1);
    EXPECT_EQ (lossReports().size(), 1u);
}
// A verdict counts only if it carries the generation of the latest arming and a capture is in
// flight. That capture may be a listening channel or a geometry row. The permission status then
// chooses the text and the word sent to the page.
TEST_F (DeviceLossReportsTest, InputSilenceVerdictsBelongToTheArmedCaptureAndNameThePermission)
{
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA") });
    Wizard::WizardAudioDeviceManager::InputSilentFacts facts;
    facts.silentMs = 1500.0;
    facts.channels = 1;
    facts.side = "input";
    facts.sampleRate = 48000.0;

    // A verdict of an older arming, and one with no capture in flight, are ignored.
    onController ([&] (Controller& c) {
        // Arming twice makes the first generation out of date. The two calls below fail one
        // condition each: the first has a capture in flight but the old generation, the second has
        // the current generation but no capture.
        ControllerProbe::armInputSilenceWatch (c);
        const int stale = ControllerProbe::recovery (c).silenceWatchGeneration;
        ControllerProbe::armInputSilenceWatch (c);
        ControllerProbe::captureState (c).listeningChannelIndex = 0;
        ControllerProbe::handleInputSilenceVerdict (c, stale, facts);
        ControllerProbe::captureState (c).listeningChannelIndex = -1;
        ControllerProbe::handleInputSilenceVerdict (c, ControllerProbe::recovery (c).silenceWatchGeneration, facts);
        EXPECT_FALSE (ControllerProbe::recovery (c).noMicSignalPending);
    });
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: an input-silence verdict arrived with no armed capture in flight - ignored"), 2);
    EXPECT_TRUE (harness->events ("onNoMicSignal").empty());

    struct Case
    {
        std::int32_t status;
        const char* word;
        const char* textStart;
    };
    const Case cases[] = {
        { Audio::MicrophoneStatus::denied, "denied", "Microphone access is off for Ondrel." },
        { Audio::MicrophoneStatus::restricted, "restricted", "Microphone access is restricted on this computer" },
        { Audio::MicrophoneStatus::authorized, "authorized", "No signal is coming from the microphone." },
    };
    for (const auto& k : cases)
    {
        // Installed before the verdict is handled, since the permission is looked up while the
        // message is being made.
        Audio::installMicrophonePermissionService (std::make_shared<Audio::ScriptedMicrophonePermission> (k.status));
        // A geometry capture (no listening channel) is accepted.
        onController ([&] (Controller& c) {
            ControllerProbe::armInputSilenceWatch (c);
            ControllerProbe::geoCapture (c).geoRowInProgress = true;
            ControllerProbe::handleInputSilenceVerdict (c, ControllerProbe::recovery (c).silenceWatchGeneration, facts);
            EXPECT_TRUE (ControllerProbe::recovery (c).noMicSignalPending);
            // Reset so that the next pass shows its own verdict setting the flag and not the value
            // left by this one.
            ControllerProbe::recovery (c).noMicSignalPending = false;
        });
        // Events of the earlier cases are still in the list, so the latest one is this case's.
        const auto pushed = harness->events ("onNoMicSignal").back();
        EXPECT_TRUE (pushed["text"].toString().startsWith (k.textStart)) << pushed["text"].toString();
        EXPECT_EQ (pushed["micPermission"].toString(), k.word);
        EXPECT_FALSE ((bool) pushed["twoClock"]);
        EXPECT_FALSE ((bool) pushed["split"]);
    }
    // The installed service is shared by the whole process. Removing the scripted one keeps its
    // status from reaching tests that run later.
    Audio::installMicrophonePermissionService (nullptr);

    // One report queued (the next two are inside the telemetry's minute): a single rig's.
    const auto reports = lossReports();
    // All three verdicts reached the page, but one report was queued. It is the first case's,
    // which is why it carries "denied", although the last status tried was "authorized".
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0].detail, "no input signal while the stimulus played, page 0");
    const auto& report = reports[0].context;
    EXPECT_EQ (report["path"].toString(), "input_silent");
    EXPECT_EQ (report["rig"].toString(), "single");
    EXPECT_TRUE ((bool) report["terms"]["input_silent"]);
    EXPECT_EQ (report["device"]["mic_permission"].toString(), "denied");
    EXPECT_EQ ((double) report["device"]["silent_stimulus_ms"], 1500.0);
    EXPECT_FALSE (report["stream"].hasProperty ("xruns"));
    EXPECT_FALSE (report["stream"].hasProperty ("capture"));
    EXPECT_TRUE ((bool) report["activity"]["geo_row_in_flight"]);
}
} // namespace
} // namespace RezovErizo::Testing
