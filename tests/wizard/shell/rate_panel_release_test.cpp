// The device released for the operating system's rate panel, refused while the measurement's rate
// is fixed, and the user's rate check, on the real device layer over a simulated device.

#include "device_selection_fixture.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/rate_panel.h"
#include "wizard/device_selection/session_devices.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Controller = Wizard::WebWizardController;

// Runs the panel's release and reacquire through the page's own calls, against a simulated
// interface that is really opened and closed. The tests can therefore check the device's state as
// well as the events and the log.
class RatePanelReleaseTest : public DeviceSelectionNativesTest
{
protected:
    /** Interface A open at openHz; a session rate in force (held by one recorded position) when above 0. */
    void openAt (double openHz, int sessionHz)
    {
        start ({ interfaceA (2, 2) });
        // A failed ASSERT ends only this helper, not the test that called it, so the checks after
        // the call would still run.
        ASSERT_TRUE ((bool) select ("uidA", openHz)["success"]);
        onController ([&] (Controller& c) {
            ControllerProbe::deviceState (c).sessionSampleRateHz = sessionHz;
            ControllerProbe::captureState (c).recordedPositionCount = sessionHz > 0 ? 1 : 0;
        });
    }

    bool release()
    {
        const auto answers = harness->call ("releaseDeviceForRatePanel");
        EXPECT_EQ (answers.size(), 1u);
        // EXPECT does not stop the test, so an empty answer is ruled out before it is indexed and
        // then counts as not released.
        return ! answers.empty() && (bool) answers[0];
    }
};

// A release is refused when the device already runs at the session's rate or a measurement session
// is active. With the session at 48000 and the device at 44100 it is allowed, since the panel is
// then needed to correct the rate.
TEST_F (RatePanelReleaseTest, TheReleaseIsRefusedWhileTheMeasurementsRateIsFixed)
{
    struct Case
    {
        const char* name;
        double openHz;
        int sessionHz;
        bool measurementSession;
        const char* refusal; // empty: released
    };
    const Case cases[] {
        { "the device on the session's rate", 48000.0, 48000, false, "session_rate_fixed" },
        { "the device off the session's rate", 44100.0, 48000, false, "" },
        { "a measurement session without a session rate", 48000.0, 0, true, "measurement_session_active" },
        { "neither", 48000.0, 0, false, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        openAt (c.openHz, c.sessionHz);
        // Started only after the device is open, and without a session rate, so the refusal can
        // come from the active session alone.
        if (c.measurementSession)
            onController ([this] (Controller&) { manager->startMeasurementSession(); });

        const bool released = release();
        EXPECT_EQ (released, juce::String (c.refusal).isEmpty());
        const auto refusals = harness->events ("onRatePanelReleaseRefused");
        onController ([&] (Controller& controller) {
            EXPECT_EQ (ControllerProbe::deviceState (controller).releasedForRatePanel, released);
            // Cause 1 is a release for a panel, 0 is no release. It must agree with the flag above
            // in both outcomes.
            EXPECT_EQ (ControllerProbe::deviceState (controller).deviceReleaseCause, released ? 1 : 0);
        });
        if (released)
        {
            EXPECT_FALSE (anyDeviceOpen());
            EXPECT_TRUE (refusals.empty());
            EXPECT_EQ (juce::JSON::toString (lastEvent ("onRatePanelDeviceState"), true),
                       R"({"state": "released", "released": true, "error": ""})");
            EXPECT_EQ (harness->linesStartingWith ("WebWizard: Releasing audio device for external rate-change panel (\"Interface A\")"), 1);
            EXPECT_TRUE (logged ("Closing audio device for the rate panel"));

            // Again: nothing is open any more, the answer is the same and the page is not told twice.
            EXPECT_TRUE (release());
            EXPECT_EQ (harness->events ("onRatePanelDeviceState").size(), 1u);
        }
        else
        {
            EXPECT_TRUE (anyDeviceOpen());
            ASSERT_EQ (refusals.size(), 1u);
            EXPECT_EQ (refusals[0]["reason"].toString(), c.refusal);
            EXPECT_TRUE (harness->events ("onRatePanelDeviceState").empty());
        }
        stop();
        // Takes the whole harness down so that the next row starts with no events, no log and no
        // release. openAt() builds it again, also for the check after the loop.
        TearDown();
    }

    openAt (48000.0, 48000);
    EXPECT_FALSE (release());
    const auto fixed = lastEvent ("onRatePanelReleaseRefused");
    EXPECT_EQ (fixed["title"].toString(), "The sample rate is fixed");
    EXPECT_EQ (fixed["message"].toString(), "This measurement is recorded at 48 kHz, so its sample rate stays the same until "
                                            "it's finished. To use a different rate, start a new measurement.");
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: refused to release the audio device for a rate panel - the "
                                           "measurement's session sample rate is fixed and the device is on it"),
               1);
}

// A rate check does more than a reacquire: it reports the state again even if it has not changed,
// and it starts a new generation of the pair's reopen chain.
TEST_F (RatePanelReleaseTest, TheUsersRateCheckReacquiresOrReopensALostDevice)
{
    openAt (48000.0, 0);
    int generation = 0;
    onController ([&] (Controller& c) { generation = ControllerProbe::pairReopenChain (c).generation; });
    // Nothing released, no pair: "ready", sent again after each rate check but not on a repeat.
    harness->call ("reacquireDeviceAfterRatePanel");
    harness->call ("reacquireDeviceAfterRatePanel");
    EXPECT_EQ (harness->events ("onRatePanelDeviceState").size(), 1u);
    harness->call ("userRateCheck");
    harness->call ("userRateCheck", { 44100.0 });
    const auto states = harness->events ("onRatePanelDeviceState");
    // One event for the two reacquires, as the second changes nothing, and one for each of the two
    // rate checks.
    ASSERT_EQ (states.size(), 3u);
    EXPECT_EQ (juce::JSON::toString (states.back(), true), R"({"state": "ready", "released": false, "error": ""})");
    // The generation was read before the reacquires, so a rise of exactly 2 shows that only the
    // rate checks advance it.
    onController ([&] (Controller& c) { EXPECT_EQ (ControllerProbe::pairReopenChain (c).generation, generation + 2); });

    // A single device whose stream was lost and not released: the lost-device reopen, no reacquire.
    onController ([this] (Controller&) {
        Wizard::WizardAudioDeviceManager::DeviceLossTerms terms;
        terms.selectedOutputGone = true;
        manager->handleDeviceLoss (terms);
    });
    harness->call ("userRateCheck");
    EXPECT_EQ (harness->events ("onRatePanelDeviceState").size(), 3u);
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: Reacquire"), 0);
}
// Walks down the order in which a rate is chosen: session, standard request, the pair's open rate,
// the device's current rate, the highest listed up to 96 kHz and finally 96 kHz. Each row switches
// off the sources above the one it tests.
TEST_F (RatePanelReleaseTest, TheReacquireOpensAtTheSessionsAskedOrDevicesRate)
{
    auto fast = simulatedDevice ("Fast", 2, 2, "uidFast");
    auto odd = simulatedDevice ("Odd", 2, 2, "uidOdd");
    // Goes through pointers so that the two devices themselves are changed. This must come before
    // start(), whose braced list copies them.
    for (auto* d : { &fast, &odd })
        d->rateRanges = { { 44100, 44100 }, { 48000, 48000 }, { 96000, 96000 }, { 192000, 192000 } };
    fast.nominalRate = 192000;
    // Not among the listed rates, so it is passed over and the highest listed rate up to 96 kHz is
    // taken.
    odd.nominalRate = 50000;
    start ({ fast, odd });
    struct Case
    {
        const char* name;
        int sessionHz;
        bool standardRequest, split;
        double requestedHz, pairOpenHz;
        const char* output;
        double target;
    };
    const Case cases[] {
        { "the session's rate", 48000, true, false, 44100.0, 96000.0, "Fast", 48000.0 },
        { "a pair asking a standard rate", 0, true, true, 44100.2, 0.0, "Fast", 44100.2 },
        { "the dropout climb's rate", 0, false, true, 0.0, 88200.0, "Fast", 88200.0 },
        { "the device's standard current rate", 0, false, false, 0.0, 0.0, "Fast", 192000.0 },
        { "the highest listed up to 96 kHz", 0, false, false, 0.0, 0.0, "Odd", 96000.0 },
        { "a split selection skips the current rate", 0, false, true, 0.0, 0.0, "Fast", 96000.0 },
        { "nothing listed", 0, false, false, 0.0, 0.0, "Gone", 96000.0 },
    };
    for (const auto& c : cases)
    {
        onController ([&] (Controller& controller) {
            ControllerProbe::deviceState (controller).sessionSampleRateHz = c.sessionHz;
            ControllerProbe::captureState (controller).recordedPositionCount = c.sessionHz > 0 ? 1 : 0;
            state().deviceSelection.split = c.split;
            state().deviceSelection.outputDeviceName = c.output;
            // An exact comparison: the request of 44100.2 must come back as it was asked, not
            // rounded to 44100.
            EXPECT_EQ (ControllerProbe::reacquireTargetRate (controller, c.standardRequest, c.requestedHz, c.pairOpenHz), c.target)
                << c.name;
        });
    }
}

// A reacquire that cannot open the device must leave it marked as released, so that a later rate
// check can try again.
TEST_F (RatePanelReleaseTest, AFailedSwitchBackKeepsTheDeviceReleasedAndSaysWhy)
{
    // Off the session's rate on purpose, as a device already at 48000 would not be released.
    openAt (44100.0, 48000);
    ASSERT_TRUE (release());
    Platform::Audio::SimulatedOpenFaults busy;
    busy.refusal = "the device is busy";
    world->setOpenFaults ("uidA", busy);
    harness->call ("userRateCheck");

    onController ([] (Controller& c) {
        EXPECT_TRUE (ControllerProbe::deviceState (c).releasedForRatePanel);
        // The failure replaces the cause 1 set by the release with 3.
        EXPECT_EQ (ControllerProbe::deviceState (c).deviceReleaseCause, 3);
    });
    const auto states = harness->events ("onRatePanelDeviceState");
    // Must stop the test when it fails: with fewer than two events the unsigned size() - 2 below
    // would wrap round.
    ASSERT_GE (states.size(), 2u);
    EXPECT_EQ (states[states.size() - 2]["state"].toString(), "checking");
    const auto failed = states.back();
    EXPECT_EQ (failed["state"].toString(), "failed");
    EXPECT_TRUE ((bool) failed["released"]);
    const auto error = failed["error"].toString();
    EXPECT_TRUE (error.isNotEmpty());
    const auto alert = lastEvent ("onShowWizardAlert");
    EXPECT_EQ (alert["title"].toString(), "Audio device");
    EXPECT_EQ (alert["message"].toString(), "Could not switch the audio device back to 48 kHz.\n\n" + error);
    // Decoded as UTF-8 because the dash is three bytes long. The cause in brackets is the one held
    // on entry, before the failure changed it.
    EXPECT_EQ (harness->linesStartingWith (juce::String::fromUTF8 ("WebWizard: Reacquire after rate-change panel failed \xe2\x80\x94 ")
                                           + error + " [release cause at entry: released for a panel (none launched)]"),
               1);
    EXPECT_FALSE (harness->events ("onSessionRateState").empty());

    // Once the device opens again, the reacquire at the session's rate succeeds and ends the release.
    world->setOpenFaults ("uidA", {});
    harness->call ("userRateCheck");
    EXPECT_EQ (lastEvent ("onRatePanelDeviceState")["state"].toString(), "ready");
    // The session's 48000, not the 44100 at which the device was open before its release.
    EXPECT_EQ (openRate(), 48000.0);
    onController ([] (Controller& c) {
        EXPECT_FALSE (ControllerProbe::deviceState (c).releasedForRatePanel);
        EXPECT_EQ (ControllerProbe::deviceState (c).deviceReleaseCause, 0);
    });
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: Reacquired audio device after rate-change panel (target 48000 Hz)"), 1);
}
} // namespace
} // namespace RezovErizo::Testing
