// The reopen rules and the lost-device reopen on the real device layer over a simulated world of USB
// interfaces: a unit replugged into another socket comes back under a new UID with the same identity
// keys; the connection facts come from a scripted reader.

#include "device_selection_fixture.h"

#include "support/scripted_handshake.h"
#include "support/wait_until.h"

#include "platform/audio/identified_device_type.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/lost_device_reopen.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/shell/wizard_pages.h"

#include <map>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Controller = Wizard::WebWizardController;
using Facts = Wizard::DeviceIdentityRules::ConnectionFacts;
using Wizard::ReleaseHandshakeSession;

// The two UIDs differ in one field only, 14100000 against 14200000. Name and model stay equal, so
// whether a test sees the old socket or the new one rests on this field.
const std::string oldUid = "AppleUSBAudioEngine:Acme:Interface A:14100000:1,2";
const std::string newUid = "AppleUSBAudioEngine:Acme:Interface A:14200000:1,2";

// Two calls with the same generation give equal facts, and "2" against "3" changes nothing but the
// USB generation. A refusal between such a pair can therefore only come from the connection's
// speed.
Facts usbFacts (const char* generation)
{
    Facts facts;
    facts.transport = "usb ";
    facts.isUsb = true;
    facts.usbGeneration = generation;
    facts.portBound = true;
    facts.modelUid = "acme-ia";
    return facts;
}

// A test calls begin, changes the world with replug, then either asks the rules alone through
// resolve or lets a page call run the whole reopen. Work on the controller and the manager goes
// through the message thread.
class DeviceReopenTest : public DeviceSelectionNativesTest
{
protected:
    /** The world, the stored interface opened and the facts reader installed; the replug target unplugged. */
    HeadlessWizardController& begin (std::vector<Audio::SimulatedDeviceDescription> extra = {}, const std::string& name = "Interface A")
    {
        // The stored interface comes first, with 8 inputs and 8 outputs. Replug targets must be
        // described here as well, because replug later names them by UID alone.
        std::vector<Audio::SimulatedDeviceDescription> devices { simulatedDevice (name, 8, 8, oldUid) };
        for (auto& d : extra)
            devices.push_back (d);
        // The replug targets are gone before the device layer first looks.
        auto& page = start (devices, true, [&] {
            // Runs after the world is installed and before the manager exists. Otherwise the first
            // scan would list two units named "Interface A" and the selection would not start from
            // a single one.
            for (const auto& d : extra)
                world->unplug (d.uid);
        });
        // Both sockets start with the same facts, so a move between them is not refused as another
        // kind of connection. A key missing from the map reads as default Facts.
        facts[oldUid] = usbFacts ("3");
        facts[newUid] = usbFacts ("3");
        runOnMessageThread ([this] {
            // Installed before the selection below, so the record made at the open already holds
            // the scripted facts. The reader looks in the map at each call, so a test can change a
            // unit's connection later by assigning to facts.
            manager->endpointIdentity().installIdentityRules (
                { true, manager->currentDeviceTypeName(), 2, [this] (const juce::String& key, bool) {
                     const auto found = facts.find (key.toStdString());
                     return found == facts.end() ? Facts {} : found->second;
                 } });
            // The handshake session is one instance shared by the whole process, so a hold or an
            // answerer set by an earlier test would otherwise reach this one.
            resetHandshakeSession (ReleaseHandshakeSession::instance());
        });
        // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void and
        // this one returns the page.
        EXPECT_TRUE ((bool) select (juce::String (oldUid))["success"]);
        // Until the controller has seen the opened stream's first start, which clears the refusals
        // already logged as a restart does.
        EXPECT_TRUE (waitUntil ([&] {
            int seen = 0;
            onController ([&] (Controller& c) { seen = ControllerProbe::streamEpoch (c); });
            return seen >= 1;
        }, 30000));
        return page;
    }

    void TearDown() override
    {
        // A test that never started a controller, or that ended with stop(), has no harness.
        // Otherwise the shared session is reset while the controller still exists, before the base
        // class takes it down.
        if (harness != nullptr)
            runOnMessageThread ([] { resetHandshakeSession (ReleaseHandshakeSession::instance()); });
        DeviceSelectionNativesTest::TearDown();
    }

    /** The selection latched as lost and closed (as the Retry after silence does), the stored unit
        unplugged and into (when given) plugged in. */
    void replug (const std::string& into)
    {
        // The UID passed decides the case: newUid is another socket, oldUid the same socket again,
        // and an empty string leaves the unit unplugged.
        runOnMessageThread ([this] { manager->closeSelectionForMicRetry(); });
        world->unplug (oldUid);
        if (! into.empty())
            world->replug (into);
        // Until the device layer has heard of the change: the world's notices reach the device
        // type and then the manager on change messages of their own, whose order beside this
        // thread's steps a loaded machine decides.
        ASSERT_TRUE (waitUntil ([&] { return listsTheWorld(); }, 30000));
        // Both halves matter: the loss is latched and nothing is open. A failed ASSERT here leaves
        // only this helper, and the calling test goes on.
        bool lost = false;
        runOnMessageThread ([&] { lost = manager->isDeviceLost() && ! manager->hasCurrentDevice(); });
        ASSERT_TRUE (lost);
    }

    /** Whether the device layer lists what the world holds, on each side: the device type (as its
        change message scanned it: this thread never scans, which would hide a notice not yet
        heard) with each name's UID, and the manager's own lists (refreshed on its change message). */
    bool listsTheWorld()
    {
        bool same = true;
        runOnMessageThread ([&] {
            // A null result means that the current type cannot give UIDs. It counts as not yet
            // matching, so the caller's wait goes on until its timeout.
            auto* type = dynamic_cast<Audio::IdentifiedDeviceType*> (manager->getJuceDeviceManager().getCurrentDeviceTypeObject());
            if (type == nullptr)
            {
                same = false;
                return;
            }
            for (const bool input : { true, false })
            {
                // A device counts only on the sides where it has channels. One with 0 inputs and 8
                // outputs must appear among the outputs and be absent from the inputs.
                juce::StringArray names, uids;
                for (const auto& [id, device] : world->presentDevices())
                    if ((input ? device.inputChannels : device.outputChannels) > 0)
                    {
                        names.add (device.name);
                        uids.add (device.uid);
                    }
                // The comparison includes the order of the names, so the device layer has to list
                // them in the world's order.
                same = same && type->getDeviceNames (input) == names
                       && (input ? manager->getInputDeviceNames() : manager->getOutputDeviceNames()) == names;
                // Names alone cannot show a replug: "Interface A" reads the same before and after,
                // and only its identifier moves from oldUid to newUid. Without this check the wait
                // could end on the stale list.
                for (int i = 0; i < names.size(); ++i)
                    same = same && type->getDeviceIdentifier (names[i], input) == uids[i];
            }
        });
        return same;
    }

    /** The flow's hold asked of a present desktop host that answers by script, the same unit lost
        and back in its socket, and the silent reopen that the page change posts waiting at the gate. */
    void silentReopenAtTheGate (ScriptedRelease& script)
    {
        auto& session = ReleaseHandshakeSession::instance();
        // The probe and the answerer are in place before the flow is entered, so the hold it asks
        // for already meets the script and not a real host.
        runOnMessageThread ([&] {
            session.hostProbe = [] { return Wizard::HostPresence::running; };
            session.setReleaseAnswerer (script.answerer());
        });
        // The order makes the scene: first the hold is asked for, then the unit is lost and comes
        // back, and only then does the page change post the reopen, which finds the hold
        // unanswered and waits.
        onController ([] (Controller& c) { ControllerProbe::enterVasqFlow (c, 13); });
        replug (oldUid);
        goTo (Wizard::Pages::speakerConfiguration);
        ASSERT_TRUE (waitUntil ([&] { return harness->linesStartingWith ("WebWizard: the open waits for Tessaly Desktop's answer") == 1; }, 30000));
    }

    // Runs the rules without opening a device. The result is filled in on the message thread and
    // returned once that work is done.
    Wizard::DeviceReopenRules::Resolution resolve (bool beforeClose = false)
    {
        Wizard::DeviceReopenRules::Resolution r;
        onController ([&] (Controller& c) { r = ControllerProbe::resolveDeviceReopenRules (c, beforeClose); });
        return r;
    }

    // The compact form is for the narrow rate panel. For a missing device it drops the first
    // sentence, the one with the name, and keeps "Check its connection, then try again."
    juce::String refusalText (const Wizard::DeviceReopenRules::Resolution& r, bool compact)
    {
        juce::String text;
        onController ([&] (Controller& c) { text = ControllerProbe::reopenRefusalText (c, r, compact); });
        return text;
    }

    // Gives the states in the order they were sent, so comparing with a whole array also catches
    // an extra, missing or swapped state.
    juce::StringArray ratePanelStates() const
    {
        juce::StringArray states;
        for (const auto& event : harness->events ("onRatePanelDeviceState"))
            states.add (event["state"].toString());
        return states;
    }

    std::map<std::string, Facts> facts; // read on the message thread only
};

TEST_F (DeviceReopenTest, OneDeviceBackUnderANewUidIsReboundAndFollowed)
{
    auto& page = begin ({ simulatedDevice ("Interface A", 8, 8, newUid) });
    replug (newUid);

    // The rules are asked before the retry, so a failure here points at the matching and a later
    // one at the open or at taking over the new UID.
    const auto r = resolve();
    EXPECT_TRUE (r.inputRebound && r.outputRebound);
    EXPECT_FALSE (r.oneDeviceRefused || r.incomplete);
    EXPECT_EQ (r.inputIdentifier, juce::String (newUid));
    EXPECT_EQ (r.outputName, "Interface A");

    goTo (Wizard::Pages::sampleRateCheck);
    page.clearScripts();
    page.call ("retryLostDevice");
    EXPECT_EQ (page.linesStartingWith ("WebWizard: lost-device reopen (user) at 48000 Hz - the device is open again"), 1);
    EXPECT_EQ (page.linesStartingWith ("WebWizard: lost-device reopen - the device is back under a new CoreAudio UID (same unit, another USB socket) - selection follows"), 1);
    const auto followed = lastEvent ("onSelectionFollowed");
    EXPECT_EQ (followed["outputId"].toString(), juce::String (newUid));
    EXPECT_EQ (state().deviceSelection.outputUid, juce::String (newUid));
    EXPECT_EQ (ratePanelStates(), juce::StringArray ({ "checking", "ready" }));
    // The new UID has to reach the selected token and the last open key as well as the wizard
    // state checked above. One left on oldUid would still point at the empty socket.
    onController ([] (Controller& c) {
        EXPECT_EQ (ControllerProbe::selection (c).selectedDeviceToken, juce::String (newUid));
        EXPECT_TRUE (ControllerProbe::selection (c).lastOpenedDeviceKey.endsWith ("|" + juce::String (newUid)));
        EXPECT_FALSE (ControllerProbe::recovery (c).reopenPending);
    });
    EXPECT_TRUE (anyDeviceOpen());
}

TEST_F (DeviceReopenTest, OnlyOneSideBackIsRefusedAsTwoUnits)
{
    auto& page = begin ({ simulatedDevice ("Interface A", 0, 8, newUid) }); // back with its outputs only
    replug (newUid);
    const auto r = resolve();
    // The output side is present, yet both sides are reported gone and neither is rebound: the
    // pair is taken or refused as a whole.
    EXPECT_TRUE (r.oneDeviceRefused);
    EXPECT_TRUE (r.incomplete && r.inputGone && r.outputGone);
    EXPECT_FALSE (r.inputRebound || r.outputRebound);
    EXPECT_EQ (page.linesStartingWith ("WebWizard: reopen refused - one_device: the two sides would reopen as two units (in 'Interface A' / out 'Interface A'); nothing rebound"), 1);
    EXPECT_EQ (refusalText (r, false), "The device (Interface A) is not connected. Check its connection, then try again.");
    EXPECT_EQ (refusalText (r, true), "Check its connection, then try again.");

    // The user's Retry opens nothing and says so.
    goTo (Wizard::Pages::sampleRateCheck);
    page.clearScripts();
    page.call ("retryLostDevice");
    EXPECT_FALSE (anyDeviceOpen());
    const auto states = page.events ("onRatePanelDeviceState");
    ASSERT_FALSE (states.empty());
    EXPECT_EQ (states.back()["state"].toString(), "failed");
    EXPECT_EQ (states.back()["error"].toString(), "Check its connection, then try again.");

    // The reacquire after the rate panel refuses it with the long sentence.
    onController ([] (Controller& c) { ControllerProbe::deviceState (c).releasedForRatePanel = true; });
    page.clearScripts();
    page.call ("reacquireDeviceAfterRatePanel");
    EXPECT_EQ (page.linesStartingWith ("WebWizard: reacquire - the stored open key of the input side is no longer listed or was refused; nothing reopened"), 1);
    const auto reacquired = lastEvent ("onRatePanelDeviceState");
    EXPECT_EQ (reacquired["state"].toString(), "failed");
    EXPECT_EQ (reacquired["error"].toString(), "The device (Interface A) is not connected. Check its connection, then try again.");
    EXPECT_FALSE (anyDeviceOpen());
}

TEST_F (DeviceReopenTest, ASideBackOnAnotherConnectionIsRefusedWithItsWord)
{
    // The compact form keeps at most 27 characters of a name. The 40-character name is cut to its
    // first 26, "Acme Studio Interface With", plus one closing character; the 27-character name
    // sits on the limit and stays whole.
    const juce::String forty = "Acme Studio Interface With A Long Name 4"; // 40 characters
    const juce::String twentySeven = "Acme Studio Interface Mk 27";      // 27 characters
    ASSERT_EQ (forty.length(), 40);
    ASSERT_EQ (twentySeven.length(), 27);
    struct Case
    {
        const char* what;
        juce::String name;
        Facts now;
        Facts stored;
        bool compact;
        juce::String text;
    };
    // Only the transport is set, to two codes that have no word for the user. The sentence then
    // cannot name the earlier connection and falls back to "in a different way than before".
    Facts odd, otherOdd;
    odd.transport = "abcd";
    otherOdd.transport = "efgh";
    // Each row gives the present facts first and the stored ones second. The sentence names the
    // stored one: now "2", stored "3" asks for USB 3.
    const Case cases[] = {
        { "USB 2, was USB 3", "Interface A", usbFacts ("2"), usbFacts ("3"), false,
          "The device (Interface A) was connected via USB 3. Please use USB 3 and try again." },
        { "a long name, compact", forty, usbFacts ("2"), usbFacts ("3"), true,
          "The device (" + forty.substring (0, 26).trimEnd() + juce::String::fromUTF8 ("\xe2\x80\xa6") + ") was connected via USB 3. Please use USB 3 and try again." },
        { "27 characters stay whole", twentySeven, usbFacts ("2"), usbFacts ("3"), true,
          "The device (" + twentySeven + ") was connected via USB 3. Please use USB 3 and try again." },
        { "another kind without a word", "Interface A", otherOdd, odd, false,
          "The device (Interface A) is connected in a different way than before. Please connect it the way it was, then try again." },
        { "the same, compact", "Interface A", otherOdd, odd, true,
          "The device is connected in a different way than before. Please connect it the way it was, then try again." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto& page = begin ({}, c.name.toStdString());
        runOnMessageThread ([&] {
            // The order of these three steps matters. The refresh copies the stored facts into the
            // endpoint record, and only then does the reader start to report the new ones. Without
            // it the record would keep the USB 3 facts from begin, which the cases with other
            // transports would show wrongly.
            facts[oldUid] = c.stored;
            manager->endpointIdentity().refreshSelectedEndpointRecords(); // the open's record, with these facts
            facts[oldUid] = c.now;
        });
        const auto r = resolve();
        // A side on another kind of connection also counts as gone, although its UID is still
        // listed, so a caller that checks only for gone sides opens nothing.
        EXPECT_TRUE (r.inputOtherKind && r.outputOtherKind);
        EXPECT_TRUE (r.inputGone && r.outputGone);
        EXPECT_EQ (refusalText (r, c.compact), c.text);
        // Logged once per change: the same refusal again says nothing; after a restart it does.
        const juce::String refusedLine ("WebWizard: reopen refused - output side same_key_other_kind (kind stored '");
        EXPECT_GE (page.linesStartingWith (refusedLine), 1);
        // Counting and resolving share one block on the message thread, so no other work there can
        // add a line between the two counts. The second resolve after the restart asks as before a
        // close, which gives its line the ending looked for below.
        onController ([&] (Controller& ctl) {
            const int before = page.linesStartingWith (refusedLine);
            ControllerProbe::resolveDeviceReopenRules (ctl, false);
            EXPECT_EQ (page.linesStartingWith (refusedLine), before);
            ControllerProbe::handleStreamRestart (ctl, 1, 2);
            ControllerProbe::resolveDeviceReopenRules (ctl, true);
            EXPECT_EQ (page.linesStartingWith (refusedLine), before + 1);
        });
        EXPECT_TRUE (page.logLines().joinIntoString ("\n").contains (", before a close)"));
        // Each case needs a fresh device layer and controller, so this one is taken down before
        // the next begin installs its world.
        stop();
    }
}

TEST_F (DeviceReopenTest, AReboundOpenWithOtherChannelCountsIsClosedAgain)
{
    // Same name and outputs but 2 inputs in place of 8. The rules still rebind it, and the
    // difference is caught only once the device is open and its channels are compared.
    auto& page = begin ({ simulatedDevice ("Interface A", 2, 8, newUid) });
    replug (newUid);
    goTo (Wizard::Pages::sampleRateCheck);
    page.clearScripts();
    page.call ("retryLostDevice");
    EXPECT_EQ (page.linesStartingWith ("WebWizard: lost-device reopen - the rebound device opened with 2 in / 8 out channels, not the selected device's 8 / 8 - closed, not adopted"), 1);
    EXPECT_EQ (page.linesStartingWith ("WebWizard: lost-device reopen (user) failed - the device back under a new endpoint id opened with other channel counts"), 1);
    EXPECT_FALSE (anyDeviceOpen());
    onController ([this] (Controller& c) {
        EXPECT_TRUE (manager->isDeviceLost()); // the loss latch is put back
        EXPECT_EQ (ControllerProbe::recovery (c).lostReopenError, "Check its connection, then try again.");
    });
    EXPECT_EQ (state().deviceSelection.outputUid, juce::String (oldUid)); // not adopted
}

TEST_F (DeviceReopenTest, ARetryJoinsOrIsRefusedWhileASilentReopenWaitsAtTheGate)
{
    auto& page = begin();
    // The held answer keeps the reopen at the gate until answerOne, so both retries below surely
    // arrive while it is under way.
    ScriptedRelease script ({ ScriptedRelease::held() }, true);
    silentReopenAtTheGate (script);
    onController ([] (Controller& c) { EXPECT_TRUE (ControllerProbe::lostDeviceReopenPending (c)); });

    page.clearScripts();
    page.call ("retryLostDevice"); // page 5: refused, nothing new starts
    EXPECT_TRUE (page.events ("onRatePanelDeviceState").empty());
    // This is still the line that silentReopenAtTheGate waited for: clearScripts leaves the log
    // alone. A second open at the gate would make the count 2.
    EXPECT_EQ (page.linesStartingWith ("WebWizard: the open waits for Tessaly Desktop's answer"), 1);

    goTo (Wizard::Pages::sampleRateCheck);
    page.clearScripts();
    page.call ("retryLostDevice"); // page 4: the panel waits for the attempt under way
    EXPECT_EQ (ratePanelStates(), juce::StringArray ({ "checking" }));
    EXPECT_EQ (page.linesStartingWith ("WebWizard: the open waits for Tessaly Desktop's answer"), 1);

    // One answer completes the one attempt. It is logged as silent, not as user, and still brings
    // the waiting panel from "checking" to "ready".
    script.answerOne();
    ASSERT_TRUE (waitUntil ([&] { return page.linesStartingWith ("WebWizard: lost-device reopen (silent) at 48000 Hz - the device is open again") == 1; }, 30000));
    // An empty job that returns after the work already running on the message thread, so the state
    // sent after the log line has arrived before it is read.
    runOnMessageThread ([] {});
    EXPECT_EQ (ratePanelStates(), juce::StringArray ({ "checking", "ready" }));
    EXPECT_TRUE (anyDeviceOpen());
}

TEST_F (DeviceReopenTest, ANewerOpenLeavesAWaitingReopensAnswerWithoutEffect)
{
    auto& page = begin();
    ScriptedRelease script ({ ScriptedRelease::held() }, true);
    silentReopenAtTheGate (script);

    bool proceeded = false;
    // A second open enters the gate with its own callback while the reopen still waits there. It
    // takes the place over, so the answer below must run this callback and not the reopen's.
    onController ([&] (Controller& c) { ControllerProbe::beginVasqGate (c, 0, [&] { proceeded = true; }, {}); });
    EXPECT_EQ (page.linesStartingWith ("WebWizard: a lost-device reopen waiting on Tessaly Desktop was superseded"), 1);
    script.answerOne();
    // The flag is written on the message thread and so is read there too.
    ASSERT_TRUE (waitUntil ([&] { bool p = false; runOnMessageThread ([&] { p = proceeded; }); return p; }, 30000));
    // The prefix covers success and failure alike: the superseded reopen must end without any
    // result line.
    EXPECT_EQ (page.linesStartingWith ("WebWizard: lost-device reopen (silent)"), 0);
    EXPECT_FALSE (anyDeviceOpen());
}

TEST_F (DeviceReopenTest, SilentReopensFollowThePageAndTheSessionRate)
{
    struct Case
    {
        int page;
        bool sessionRate;
        bool reopens;
    };
    // The checklist page reopens only once a session rate is known, the sample rate page never
    // does so silently, even with one, and the speaker page does so without one.
    for (const auto& c : { Case { Wizard::Pages::preflightChecklist, false, false }, Case { Wizard::Pages::preflightChecklist, true, true },
                           Case { Wizard::Pages::sampleRateCheck, true, false }, Case { Wizard::Pages::speakerConfiguration, false, true } })
    {
        SCOPED_TRACE (c.page);
        auto& page = begin();
        replug (oldUid);
        onController ([&] (Controller& ctl) {
            if (c.sessionRate)
            {
                ControllerProbe::deviceState (ctl).sessionSampleRateHz = 48000;
                ControllerProbe::captureState (ctl).recordedPositionCount = 1;
            }
            ControllerProbe::handlePageChanged (ctl, c.page);
        });
        page.clearScripts();
        // A direct attempt, so the outcome does not hang on when posted work runs. The count of 1
        // also shows that the device is not opened a second time if the page change has already
        // reopened it.
        onController ([] (Controller& ctl) { ControllerProbe::attemptLostDeviceReopen (ctl, false); });
        EXPECT_EQ (page.linesStartingWith ("WebWizard: lost-device reopen (silent) at 48000 Hz - the device is open again"), c.reopens ? 1 : 0);
        stop();
    }
}

TEST_F (DeviceReopenTest, AnUnlistedNameWithoutAStoredUidSkipsTheGate)
{
    auto& page = begin();
    auto& session = ReleaseHandshakeSession::instance();
    // With the hold pending, an open that reached the gate would log that it waits. The zero count
    // of that line below is what proves the gate was skipped.
    runOnMessageThread ([&] { session.holdState = Wizard::VasqHandshakeSession::HoldState::pending; });
    replug ({});
    // Without UIDs the name is all that is left to search by, and the unit is unplugged, so the
    // reopen can tell at once that there is nothing to open.
    onController ([this] (Controller&) {
        state().deviceSelection.inputUid.clear();
        state().deviceSelection.outputUid.clear();
    });
    goTo (Wizard::Pages::speakerConfiguration);
    page.clearScripts();
    page.call ("retryLostDevice");
    EXPECT_EQ (page.linesStartingWith ("WebWizard: lost-device reopen (user) - the selected device is still not listed (or was refused); nothing opened"), 1);
    EXPECT_EQ (page.linesStartingWith ("WebWizard: the open waits"), 0);
    onController ([] (Controller& c) {
        EXPECT_EQ (ControllerProbe::recovery (c).lostReopenError, "Check its connection, then try again.");
        EXPECT_FALSE (ControllerProbe::recovery (c).reopenPending);
    });
    // On this page the error goes out with the session rate state, not with the rate panel's event
    // as on the sample rate page.
    const auto rateState = lastEvent ("onSessionRateState");
    EXPECT_EQ (rateState["reopenError"].toString(), "Check its connection, then try again.");
}
TEST (LostDeviceReopenRate, WithoutAnyKnownRateNothingIsOpened)
{
    // No session rate, no loss record and no device set-up to take a rate from.
    HeadlessWizardController wizard;
    // No fixture stands behind this test, so the shared handshake session is reset here by hand.
    runOnMessageThread ([&] {
        resetHandshakeSession (ReleaseHandshakeSession::instance());
        auto& selection = wizard.state.deviceSelection;
        selection.inputDeviceName = selection.outputDeviceName = selection.deviceName = "Interface A";
        selection.inputUid = selection.outputUid = "uidA"; // found by its identity, not by its name
        ControllerProbe::handlePageChanged (*wizard.controller, Wizard::Pages::speakerConfiguration);
    });
    wizard.call ("retryLostDevice");
    EXPECT_EQ (wizard.linesStartingWith ("WebWizard: lost-device reopen (user) failed - no sample rate is known for the reopen"), 1);
    runOnMessageThread ([&] {
        // A failure must leave neither flag set. A reopen still marked as pending would make the
        // next retry join or be refused instead of starting.
        EXPECT_FALSE (ControllerProbe::recovery (*wizard.controller).reopenPending);
        EXPECT_FALSE (ControllerProbe::recovery (*wizard.controller).deviceRestartUnderWay);
    });
}
} // namespace
