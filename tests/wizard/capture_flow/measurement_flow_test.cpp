// The measurement flow's natives on a headless controller whose desktop-host handshake is
// the scripted fake: the hold's page states, its cancel and retry, and the fresh
// measurement session after a resumed one.

#include "../../wizard/shell/faked_session_controller.h"
#include "wizard/shell/page_navigator.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files.h"
#include "wizard/resume/speaker_removal.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// The failed cases compare the whole event message with this text, so it has to match the
// controller's wording to the letter, punctuation included.
const char* const failedText = "Your audio devices cannot be released, please restart the computer and try again. If the problem persists, please contact support";

// Puts the fake handshake into a chosen hold state, lets a test call a native, and reads back the
// states sent to the page. A clearScripts call belongs between the two, or events from earlier
// calls end up in the comparison.
class MeasurementFlowTest : public FakedSessionController
{
protected:
    /** The flow entered at the page with the hold in the state, the host busy or not, and the
        presence check answering presence (0 running, 1 not, 2 cannot tell). */
    void holdAt (int holdState, bool busy = false, int presence = 0, int entryPage = 14)
    {
        onController ([=, this] (WebWizardController& c) {
            Probe::deviceState (c).vasqFlowEntered = true;
            // Sets the stored entry page and leaves the controller's current page alone, so a test
            // can give the two different numbers and see which one is used.
            Probe::deviceState (c).flowEntryPage = entryPage;
            // The state arrives as a plain int so that tests can list states in a table and can
            // also pass a number the controller has no answer for, such as 9 below.
            parts.handshake.holdState = (Wizard::VasqHandshakeSession::HoldState) holdState;
            parts.handshake.busy = busy;
            // The presence is captured by value because the probe runs later, when a native asks
            // for it, and holdAt's parameter is gone by then.
            parts.handshake.hostProbe = [presence] { return (Wizard::HostPresence) presence; };
        });
    }

    /** The hold states sent since the last clear, as "state" or "state: message". */
    std::vector<juce::String> holdStates() const
    {
        std::vector<juce::String> states;
        // The message is joined on when there is one, so a failed state sent without its text
        // reads "failed" and does not match "failed: ..." in the expectations.
        for (const auto& e : events ("onVasqHoldState"))
            states.push_back (e["state"].toString() + (e["message"].toString().isEmpty() ? juce::String() : ": " + e["message"].toString()));
        return states;
    }
};

TEST_F (MeasurementFlowTest, EnteredFlowReportsTheHoldState)
{
    struct Case
    {
        int state;
        bool busy;
        int presence;
        juce::String expected;
    };
    // With state 4 the presence decides the outcome: 1 (not running) turns the refused hold into
    // "complete", while 0 and 2 both give "failed", so a host that cannot be told counts like a
    // running one. Busy matters in the state 1 rows, where it changes "pending" to "busy".
    const Case cases[] = {
        { 0, false, 0, "cancelled" },
        { 1, false, 0, "pending" },
        { 1, true, 0, "busy" },
        { 2, false, 0, "complete" },
        { 3, false, 0, "complete" },
        { 5, false, 0, "complete" },
        { 4, false, 1, "complete" },
        { 4, false, 0, juce::String ("failed: ") + failedText },
        { 4, false, 2, juce::String ("failed: ") + failedText },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.state) + (c.busy ? " busy" : "") + " presence " + juce::String (c.presence));
        holdAt (c.state, c.busy, c.presence);
        clearScripts();
        // Clearing the scripts does not clear the log, so the entry lines are compared before and
        // after the call instead of being expected to be zero.
        const int entriesBefore = linesStartingWith ("WebWizard: measurement flow entered at page");
        // The native completes exactly once with a void value; the outcome reaches the page
        // through the event and not through this answer.
        EXPECT_EQ (call ("enterMeasurementFlow"), std::vector<juce::var> { juce::var() });
        EXPECT_EQ (holdStates(), std::vector<juce::String> { c.expected });
        EXPECT_EQ (linesStartingWith ("WebWizard: measurement flow entered at page"), entriesBefore); // only re-reported
    }

    // A state the controller does not know sends nothing.
    holdAt (9);
    clearScripts();
    call ("enterMeasurementFlow");
    EXPECT_TRUE (holdStates().empty());
}

TEST_F (MeasurementFlowTest, FlowNotEnteredIsNoneAndEntryStartsTheHold)
{
    // On a fresh controller the flow is not entered, and a retry reports that instead of starting
    // a hold of its own.
    call ("retryVasqHold");
    EXPECT_EQ (holdStates(), std::vector<juce::String> { "none" });

    // The entry takes its page from the current one, so this must be set before the call; the log
    // line and flowEntryPage then both show 14.
    onController ([] (WebWizardController& c) { Probe::setCurrentPage (c, 14); });
    clearScripts();
    call ("enterMeasurementFlow");
    EXPECT_EQ (linesStartingWith ("WebWizard: measurement flow entered at page 14"), 1);
    onController ([] (WebWizardController& c) {
        EXPECT_TRUE (Probe::device (c).vasqFlowEntered);
        EXPECT_EQ (Probe::device (c).flowEntryPage, 14);
    });
}

TEST_F (MeasurementFlowTest, CancelDropsTheWaitersAndReleasesWhileAsking)
{
    holdAt (1, true);
    bool waiterRan = false;
    std::vector<int> destroyed;
    // Records its id when it is destroyed, which shows both that a dropped waiter frees what it
    // captured and in which order. Copying is deleted, so an id cannot be recorded twice through a
    // stray copy.
    struct Marker
    {
        Marker (std::vector<int>* destroyedOrder, int markerId) : order (destroyedOrder), id (markerId) {}
        Marker (const Marker&) = delete;
        std::vector<int>* order;
        int id;
        ~Marker()
        {
            if (order != nullptr)
                order->push_back (id);
        }
    };
    int generationBefore = 0;
    onController ([&] (WebWizardController& c) {
        generationBefore = Probe::deviceState (c).holdGeneration;
        // The local shared_ptr ends with each round, so the queued lambda keeps the marker alive
        // and the id is recorded when that lambda is dropped. Both lambdas set the same flag, so
        // either one running would show.
        for (int id : { 1, 2 })
        {
            auto marker = std::make_shared<Marker> (&destroyed, id);
            Probe::deviceState (c).deferredActions.push_back ([marker, &waiterRan] { waiterRan = true; });
        }
    });
    clearScripts();
    call ("cancelVasqHold");

    // Cancelling throws the waiters away without running them; together with the destroyed ids
    // this tells "dropped" from "still queued".
    EXPECT_FALSE (waiterRan);
    EXPECT_EQ (destroyed, (std::vector<int> { 2, 1 })); // the last queued goes first
    EXPECT_EQ (holdStates(), std::vector<juce::String> { "cancelled" });
    // The word in brackets follows the busy flag given to holdAt above, so this line depends on
    // that argument too.
    EXPECT_EQ (linesStartingWith ("WebWizard: the Vasq hold was cancelled on the page (busy) - released, the flow stays entered"), 1);
    onController ([&] (WebWizardController& c) {
        EXPECT_EQ (parts.handshake.flowExitReleases, 1);
        EXPECT_TRUE (Probe::device (c).deferredActions.empty());
        // The flow has to stay entered after a cancel, because a retry with the flow not entered
        // would answer "none".
        EXPECT_TRUE (Probe::device (c).vasqFlowEntered);
        EXPECT_EQ (Probe::deviceState (c).holdGeneration, generationBefore + 1);
    });
}

TEST_F (MeasurementFlowTest, CancelOutsideAnAskingHoldDoesNothing)
{
    // State 1, the one the other cancel test uses, is left out. In the rest the queued action must
    // survive the cancel and no release may be counted.
    for (const int state : { 0, 2, 3, 4, 5 })
    {
        SCOPED_TRACE (state);
        holdAt (state);
        bool waiterRan = false;
        onController ([&] (WebWizardController& c) { Probe::deviceState (c).deferredActions.push_back ([&] { waiterRan = true; }); });
        clearScripts();
        call ("cancelVasqHold");
        EXPECT_TRUE (holdStates().empty());
        onController ([&] (WebWizardController& c) {
            EXPECT_EQ (Probe::device (c).deferredActions.size(), 1u);
            EXPECT_EQ (parts.handshake.flowExitReleases, 0);
            // The queued lambda refers to this round's waiterRan, so it must be gone before the
            // round ends. It would also make the next round's count 2 instead of 1.
            Probe::deviceState (c).deferredActions.clear();
        });
        // Read after the queue was emptied, so it also shows that clearing the queue does not run
        // the action.
        EXPECT_FALSE (waiterRan);
    }

    // Nor while the flow is not entered.
    onController ([this] (WebWizardController& c) {
        // The hold is pending here and the entered flag is what has been taken away, so the flag
        // is what the cancel has to look at.
        Probe::deviceState (c).vasqFlowEntered = false;
        parts.handshake.holdState = Wizard::VasqHandshakeSession::HoldState::pending;
    });
    clearScripts();
    call ("cancelVasqHold");
    EXPECT_TRUE (holdStates().empty());
}

TEST_F (MeasurementFlowTest, RetryReentersACancelledHoldAtTheEntryPage)
{
    // The entry page is 16 and the current page becomes 3 below. The logged 16 can therefore come
    // from the stored entry page alone, not from the current page or holdAt's default of 14.
    holdAt (1, true, 0, 16);
    call ("cancelVasqHold");
    onController ([this] (WebWizardController& c) {
        parts.handshake.holdState = Wizard::VasqHandshakeSession::HoldState::idle; // the release made the hold idle
        Probe::setCurrentPage (c, 3);
    });
    clearScripts();
    call ("retryVasqHold");
    EXPECT_EQ (linesStartingWith ("WebWizard: measurement flow entered at page 16"), 1);

    // A refused hold is only probed again; others are reported.
    holdAt (4, false, 1);
    clearScripts();
    call ("retryVasqHold");
    EXPECT_EQ (holdStates(), std::vector<juce::String> { "complete" });
    holdAt (4, false, 2);
    clearScripts();
    call ("retryVasqHold");
    EXPECT_EQ (holdStates(), std::vector<juce::String> { juce::String ("failed: ") + failedText });
    holdAt (2);
    clearScripts();
    call ("retryVasqHold");
    EXPECT_EQ (holdStates(), std::vector<juce::String> { "complete" });
    // The count covers the whole test, since the log outlives clearScripts. It is still the one
    // entry from the cancelled hold, so none of the three later retries entered the flow again.
    EXPECT_EQ (linesStartingWith ("WebWizard: measurement flow entered at page"), 1);
}

TEST_F (MeasurementFlowTest, FreshSessionLeavesNothingOfAResumedMeasurement)
{
    // Each value checked at the end starts out different from what is expected there; a reset that
    // skipped one would otherwise pass unnoticed.
    onController ([] (WebWizardController& c) {
        auto& d = Probe::deviceState (c);
        d.leftPinChannel = 2;
        d.rightPinChannel = 3;
        d.sessionSampleRateHz = 48000;
        auto& capture = Probe::captureState (c);
        capture.multiTakeSessionMode = false;
        capture.splAnchorAllowed = true;
        capture.recordedPositionCount = 2;
        // The manager holds its own multi-take mode beside the capture state's flag, so both are
        // turned off here and both are checked afterwards.
        Probe::measurementManager (c)->setMultiTakeSessionMode (false);
        auto& timing = Probe::timingState (c);
        timing.canonicalTimingReference = juce::var (new juce::DynamicObject());
        timing.canonicalLeftReferenceHeld = true;
        timing.crossSessionOffsetApplied = true;
        timing.crossSessionOffset = 120.0;
        timing.crossSessionOffsetSource = "resume";
        timing.capturesSinceOffset = 4;
        auto& files = Probe::sessionFiles (c);
        files.geoArrivals.add (juce::var (new juce::DynamicObject()));
        files.positionArrivals.add (juce::var (new juce::DynamicObject()));
        files.envelopePreviews.set ("geo/000001.wav", juce::var (1));
        auto& removal = Probe::speakerRemoval (c);
        removal.storedSpeakerLayout = juce::var (new juce::DynamicObject());
        removal.envelopesPending = removal.geoManifestPending = removal.arrivalsPending = true;
    });
    const auto temp = home.home().getChildFile ("take.wav");
    ASSERT_TRUE (temp.replaceWithText ("x"));
    onController ([&] (WebWizardController& c) {
        auto& files = Probe::sessionFiles (c);
        files.offlineCaptureArmed = true;
        // Inside a lambda ASSERT_TRUE leaves the lambda and not the test. If the row were refused,
        // the later isEmpty check would hold trivially, but the failure is already recorded here.
        ASSERT_TRUE (files.offlineCaptureRows.add (temp.getFullPathName(), "000000.wav", "pos0_ch0", "L"));
    });

    call ("startFreshMeasurementSession");

    onController ([] (WebWizardController& c) {
        EXPECT_EQ (Probe::device (c).leftPinChannel, -1);
        EXPECT_EQ (Probe::device (c).rightPinChannel, -1);
        EXPECT_EQ (Probe::device (c).sessionSampleRateHz, 0);
        // Not every flag falls back to false: a fresh session has multi-take mode on and the SPL
        // anchor off.
        EXPECT_TRUE (Probe::capture (c).multiTakeSessionMode);
        EXPECT_FALSE (Probe::capture (c).splAnchorAllowed);
        EXPECT_EQ (Probe::capture (c).recordedPositionCount, 0);
        EXPECT_TRUE (Probe::measurementManager (c)->isMultiTakeSession());
        const auto& timing = Probe::timing (c);
        EXPECT_TRUE (timing.canonicalTimingReference.isVoid());
        EXPECT_FALSE (timing.canonicalLeftReferenceHeld);
        EXPECT_FALSE (timing.crossSessionOffsetApplied);
        // Exact comparison works because the offset is put back to zero and not calculated.
        EXPECT_EQ (timing.crossSessionOffset, 0.0);
        EXPECT_TRUE (timing.crossSessionOffsetSource.isEmpty());
        EXPECT_EQ (timing.capturesSinceOffset, 0);
        auto& files = Probe::sessionFiles (c);
        EXPECT_TRUE (files.geoArrivals.isEmpty());
        EXPECT_TRUE (files.positionArrivals.isEmpty());
        EXPECT_EQ (files.envelopePreviews.size(), 0);
        EXPECT_TRUE (files.offlineCaptureRows.isEmpty());
        auto& removal = Probe::speakerRemoval (c);
        EXPECT_TRUE (removal.storedSpeakerLayout.isVoid());
        // One flag left standing makes the whole expression true, so this single check covers all
        // three.
        EXPECT_FALSE (removal.envelopesPending || removal.geoManifestPending || removal.arrivalsPending);
    });
}
} // namespace
} // namespace RezovErizo::Testing
