// The device released for the operating system's rate panel, refused while the measurement's rate
// is fixed, and the user's rate check, on the real device layer over a simulated device.

#include "device_selection_fixture.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Controller = Wizard::WebWizardController;

class RatePanelReleaseTest : public DeviceSelectionNativesTest
{
protected:
    /** Interface A open at openHz; a session rate in force (held by one recorded position) when above 0. */
    void openAt (double openHz, int sessionHz)
    {
        start ({ interfaceA (2, 2) });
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
        return ! answers.empty() && (bool) answers[0];
    }
};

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
        if (c.measurementSession)
            onController ([this] (Controller&) { manager->startMeasurementSession(); });

        const bool released = release();
        EXPECT_EQ (released, juce::String (c.refusal).isEmpty());
        const auto refusals = harness->events ("onRatePanelReleaseRefused");
        onController ([&] (Controller& controller) {
            EXPECT_EQ (ControllerProbe::deviceState (controller).releasedForRatePanel, released);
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

TEST_F (RatePanelReleaseTest, TheUsersRateCheckReacquiresOrReopensALostDevice)
{
    openAt (48000.0, 0);
    int generation = 0;
    onController ([&] (Controller& c) {
        generation = ControllerProbe::pairReopenChain (c).generation;
        ControllerProbe::navigation (c).lastRatePanelState = "ready";
    });
    harness->call ("userRateCheck");
    harness->call ("userRateCheck", { 44100.0 });
    onController ([&] (Controller& c) {
        EXPECT_EQ (ControllerProbe::pairReopenChain (c).generation, generation + 2);
        EXPECT_EQ (ControllerProbe::navigation (c).lastRatePanelState, "");
        const auto& calls = ControllerProbe::timing (c).reacquireCalls;
        ASSERT_EQ (calls.size(), 2u);
        EXPECT_TRUE (calls[0].userInitiated);
        EXPECT_EQ (calls[0].inputHz, 0.0) << "no rate given";
        EXPECT_EQ (calls[1].inputHz, 44100.0);
        EXPECT_EQ (calls[1].outputHz, 0.0);
    });

    // A single device whose stream was lost and not released: the lost-device reopen, no reacquire.
    onController ([this] (Controller&) {
        Wizard::WizardAudioDeviceManager::DeviceLossTerms terms;
        terms.selectedOutputGone = true;
        manager->handleDeviceLoss (terms);
    });
    harness->call ("userRateCheck");
    onController ([] (Controller& c) { EXPECT_EQ (ControllerProbe::timing (c).reacquireCalls.size(), 2u); });
}
} // namespace
} // namespace RezovErizo::Testing
