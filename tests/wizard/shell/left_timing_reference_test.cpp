// The Left timing reference across a reopen of the audio device, and the clock-gate state the
// reopened pair shows the page.

#include "faked_session_controller.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/shell/page_navigator.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// Sets up a measured Left reference directly in the controller's state, runs the reopen step on it
// and checks what is kept, what is cleared and what is logged. State is written and read inside
// onController(), and the tests compare afterwards.
class LeftTimingReferenceTest : public FakedSessionController
{
protected:
    /** A session in which a start-offset measurement can be offered: a two-device pair in
        the flow, multi-take, with a capture. */
    void qualify()
    {
        onController ([&] (WebWizardController& c) {
            auto& selection = Probe::wizardState (c).deviceSelection;
            // These three flags together describe two separate devices: split, not two halves of
            // the same hardware, and not joined into an aggregate.
            selection.split = true;
            selection.splitSameHardware = false;
            selection.aggregate = false;
            Probe::timingState (c).useLoopback = false;
            Probe::captureState (c).multiTakeSessionMode = true;
            Probe::captureState (c).recordedGeoCaptureCount = 1;
            Probe::deviceState (c).vasqFlowEntered = true;
        });
    }

    /** A Left reference measured on the stream whose key is given, with a cross-session
        offset, in a session that qualifies. */
    void establishLeft (const juce::String& epochKey, const char* mode = "nearfield_left")
    {
        // Runs first because the reference is only of use in a qualifying session; callers need
        // not call qualify() themselves.
        qualify();
        onController ([&] (WebWizardController& c) {
            auto& timing = Probe::timingState (c);
            timing.timingReferenceSet = true;
            timing.leftReferenceChannel = 2;
            timing.leftFiducialEstablished = true;
            timing.timingReferenceMode = mode;
            // The fiducial and its arrival differ on purpose of telling them apart: a record that
            // mixed up 1234.5 and 987.125 would fail the comparison of its text.
            timing.leftFiducial = 1234.5;
            timing.leftFiducialArrival = 987.125;
            timing.leftFiducialSnrDb = 41.5;
            // Recorded positions are compared with this number, so a test that puts a capture on
            // epoch 4 has it on another stream than the reference.
            timing.timingReferenceStreamEpoch = 3;
            timing.timingReferenceEpochKey = epochKey;
            timing.crossSessionOffsetApplied = true;
            timing.crossSessionOffset = 12.0;
            timing.crossSessionOffsetSource = "nearfield_left_canonical_arrival_diff";
            timing.capturesSinceOffset = 4;
            Probe::captureState (c).recordedGeoCaptureCount = 1;
        });
    }

    juce::String currentKey()
    {
        // Filled through a reference from inside onController(), so the call has to finish before
        // the key is returned.
        juce::String key;
        onController ([&] (WebWizardController&) { key = devices.timingEpochKey(); });
        return key;
    }

    // Runs only the controller's step for a device reopen; the faked devices are not closed or
    // opened here. Stopping the timer in the same call keeps its callbacks from running between
    // the step and the checks.
    void reopen()
    {
        onController ([] (WebWizardController& c) {
            Probe::stopLocalizationForDeviceReopen (c);
            c.stopTimer();
        });
    }

    // The dash is given as UTF-8 bytes, which juce::String takes correctly only through
    // fromUTF8(); a plain narrow literal is expected to be ASCII.
    const juce::String invalidated = juce::String::fromUTF8 ("WebWizard: invalidated the Left nearfield timing reference and the cross-session offset \xe2\x80\x94 the audio device was closed and reopened");
};

TEST_F (LeftTimingReferenceTest, AReopenKeepsTheReferenceAsTheCanonicalRecordAndInvalidatesIt)
{
    // The key is read from the devices as they stand, so the reference belongs to the current
    // stream and no captures lie on another one. That is the case in which it can become the
    // canonical record.
    establishLeft (currentKey());
    // Marked as running so that the reopen has a localization to stop; the single stop and the
    // single page event at the end depend on it.
    onController ([&] (WebWizardController&) { parts.localization->running = true; });
    reopen();

    juce::var canonical;
    onController ([&] (WebWizardController& c) {
        canonical = Probe::timing (c).canonicalTimingReference;
        const auto& timing = Probe::timing (c);
        EXPECT_TRUE (timing.canonicalLeftReferenceHeld);
        // Invalidating clears the established flag, the mode, and the offset with its source and
        // capture count. The channel is left alone, so the flag and not the channel tells whether
        // a reference is valid.
        EXPECT_FALSE (timing.leftFiducialEstablished);
        EXPECT_EQ (timing.timingReferenceMode, juce::String());
        EXPECT_FALSE (timing.crossSessionOffsetApplied);
        EXPECT_EQ (timing.crossSessionOffset, 0.0);
        EXPECT_EQ (timing.crossSessionOffsetSource, juce::String());
        EXPECT_EQ (timing.capturesSinceOffset, 0);
        EXPECT_EQ (timing.leftReferenceChannel, 2) << "the other fields keep their values";
    });
    // The texts are compared whole, so the order of the properties counts as well as their values.
    // The nested reference is the arrival, 987.125, and not the fiducial, 1234.5. The mode is
    // still the old one although the state's own mode is now empty, so the record has to be made
    // before the invalidation.
    EXPECT_EQ (juce::JSON::toString (canonical, true),
               R"({"mode": "nearfield_left", "left_channel": 2, "fiducial": 1234.5, "fiducial_arrival": 987.125, "fiducial_snr_db": 41.5, )"
               R"("canonical": {"reference": 987.125, "mode": "nearfield_left"}, "in_session_reopen": true})");
    EXPECT_EQ (linesStartingWith ("WebWizard: this session's Left reference recorded as the canonical before the device reopen (in-session re-park; Left ch 2, arrival 987.125, fiducial epoch 3 "
                                  + currentKey() + ")"),
               1);
    EXPECT_EQ (linesStartingWith (invalidated), 1);
    EXPECT_EQ (parts.localization->stops, 1);
    EXPECT_EQ (events ("onLocalizationStopped").size(), 1u);
}

TEST_F (LeftTimingReferenceTest, WhatAReopenLogsDependsOnWhatIsValid)
{
    // One reopen per case. The `warning` text is the end of the log line that starts with
    // `refused`: the fiducial epoch, its key in quotes and whether the reference was valid.
    struct Case
    {
        const char* name;
        const char* mode; // null: no reference, no offset
        int positionEpoch; // a listening position recorded on this clock epoch; -1: none
        bool earlierRecord; // a canonical record of an earlier session is held
        const char* warning; // null: no warning
        bool invalidates;
        // Expected mode once the reopen is done. "nearfield_left" is cleared to an empty string
        // while "loopback" survives, even though the established flag and the offset go in both
        // cases.
        const char* modeAfter;
    };
    // Captures exist in every case; a record could be offered unless an earlier one is held.
    const juce::String refused = "WebWizard: in-session reopen - captures off the Left reference's stream, or no valid Left reference; no canonical recorded (fiducial epoch ";
    // In the first case the reference is on epoch 3 and the position on epoch 4, so no record is
    // made although the reference is valid. With no reference the line shows the defaults, epoch
    // -1 and an empty key, and there is nothing to invalidate. An earlier record suppresses the
    // warning but not the invalidation.
    const Case cases[] = {
        { "captures on another stream", "nearfield_left", 4, false, "3 \"ffffffff#99\", valid yes)", true, "" },
        { "a loopback session's mode stays", "loopback", -1, false, "3 \"ffffffff#99\", valid yes)", true, "loopback" },
        { "nothing valid", nullptr, -1, false, "-1 \"\", valid no)", false, "" },
        { "an earlier session's record is kept", "nearfield_left", -1, true, nullptr, true, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        onController ([&] (WebWizardController& controller) {
            // The cases share one controller, so the timing state goes back to its defaults first;
            // otherwise a reference, position epoch or record of the previous case would decide
            // this one.
            Probe::timingState (controller) = {};
            if (c.earlierRecord)
                Probe::timingState (controller).canonicalTimingReference = juce::JSON::parse (R"({"mode": "nearfield_left", "earlier": true})");
        });
        // Needed for the case without a mode, which skips establishLeft() and would otherwise rely
        // on the previous case's captures and device selection.
        qualify();
        if (c.mode != nullptr)
            establishLeft ("ffffffff#99", c.mode);
        // Comes after the state reset and establishLeft(), so that the epoch list is the last
        // thing written before the reopen.
        if (c.positionEpoch >= 0)
            onController ([&] (WebWizardController& controller) { Probe::timingState (controller).recordedPositionEpochs = { c.positionEpoch }; });
        // The log keeps the lines of earlier cases, so each case is judged by how much the counts
        // grow.
        const int warnedBefore = linesStartingWith (refused);
        const int invalidatedBefore = linesStartingWith (invalidated);
        reopen();
        onController ([&] (WebWizardController& controller) {
            const auto& timing = Probe::timing (controller);
            // Stays false even when an earlier session's record is present: in these tests the
            // flag is set only by a record made in this session's own reopen.
            EXPECT_FALSE (timing.canonicalLeftReferenceHeld);
            // Looking up a property on a void var gives another void var, which converts to false,
            // so the check also works when there is no record at all.
            EXPECT_EQ (static_cast<bool> (timing.canonicalTimingReference["earlier"]), c.earlierRecord);
            EXPECT_EQ (timing.timingReferenceMode, juce::String (c.modeAfter));
            EXPECT_FALSE (timing.leftFiducialEstablished);
        });
        EXPECT_EQ (linesStartingWith (refused) - warnedBefore, c.warning != nullptr ? 1 : 0);
        if (c.warning != nullptr)
            EXPECT_TRUE (logLines().contains (refused + c.warning));
        EXPECT_EQ (linesStartingWith (invalidated) - invalidatedBefore, c.invalidates ? 1 : 0);
    }
}

TEST_F (LeftTimingReferenceTest, AReopenedPairWithAStoredPassShowsPass)
{
    onController ([&] (WebWizardController&) {
        devices.split = true;
        devices.pairOpen = true;
        devices.pairRunning = true;
        Wizard::ClockGate::Verdict verdict;
        verdict.pass = true;
        // The verdict carries the epoch the devices report now, so it belongs to the very stream
        // for which the refresh looks up a stored pass.
        verdict.epoch = devices.currentEpoch();
        devices.storeClockVerdict (verdict);
    });
    onController ([] (WebWizardController& c) { Probe::refreshClockGateVerdict (c); });
    const auto states = events ("onClockGateState");
    // A single state means that the stored pass was shown directly, with no "none" or "running"
    // before it.
    ASSERT_EQ (states.size(), 1u);
    EXPECT_EQ (states[0]["state"], juce::var ("pass"));
    EXPECT_TRUE (static_cast<bool> (states[0]["required"]));
}
} // namespace

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Probe = ControllerProbe;

// Adds nothing to the base fixture; it gives the case a suite name of its own.
class ClockGateAfterReopenTest : public FakedSessionController
{
};

// The same refresh runs on two pages with the pair open and no verdict stored. Both must first
// report "none"; only page 4 goes on to "running".
TEST_F (ClockGateAfterReopenTest, WithoutAStoredPassTheSampleRatePageStartsAClockCheck)
{
    struct Case
    {
        const char* name;
        int page;
        bool checks;
    };
    const Case cases[] = { { "on the sample-rate page", 4, true }, { "elsewhere", 5, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        onController ([&] (Wizard::WebWizardController& controller) {
            devices.split = devices.pairOpen = devices.pairRunning = true;
            Probe::clockGateState (controller).lastClockGateStateKey = "x"; // every state is news
            Probe::setCurrentPage (controller, c.page);
        });
        // Events of the set-up and of the previous case are still in the list. Their number is
        // taken before the refresh, and that many are cut from the front, leaving only what the
        // refresh sent.
        const auto before = events ("onClockGateState").size();
        onController ([&] (Wizard::WebWizardController& controller) { Probe::refreshClockGateVerdict (controller); });
        auto states = events ("onClockGateState");
        states.erase (states.begin(), states.begin() + static_cast<std::ptrdiff_t> (before));
        ASSERT_FALSE (states.empty());
        EXPECT_EQ (states.front()["state"].toString(), "none") << "no stored pass";
        // Searches all the new states, since "running" comes after the "none" checked above.
        const bool ran = std::any_of (states.begin(), states.end(), [] (const juce::var& e) { return e["state"].toString() == "running"; });
        EXPECT_EQ (ran, c.checks);
        // Ends the check that page 4 started, so that it cannot report "running" during the next
        // case. The call is made on the other page too.
        onController ([&] (Wizard::WebWizardController& controller) { Probe::stopClockGateWindow (controller, "test"); });
    }
}
} // namespace
