// The microphone sensitivity test on a headless controller: each enabled loudspeaker in turn for
// one second, the loudest input peak, and the verdict against the single-device or pair band.

#include "capture_flow_fixture.h"

#include "support/wait_until.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/capture_flow/sensitivity_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
// Drives the real controller: wizard state is written on the message thread and the controller is
// reached through `onController`. The verdict table sets the test's state directly to skip the
// waiting, while the test of the loudspeaker turns lets the timed steps run.
class SensitivityTest : public CaptureFlowTest
{
protected:
    // Gives the table one row per entry, with the sub and height columns at the same length so
    // that the columns agree. It also selects microphone channel 0, so a test that wants no
    // microphone has to clear it after this call.
    void speakers (std::vector<bool> on)
    {
        runOnMessageThread ([&] {
            auto& table = state.speakerTable;
            table.enabled = on;
            table.isSub.assign (on.size(), false);
            table.isHeight.assign (on.size(), false);
            state.micInputChannel = 0;
        });
        devices.currentDevice = true;
        devices.sampleRate = 48000.0;
    }

    int toneChannel()
    {
        // -2 means the controller was not asked at all. It stays distinct from -1, which the tone
        // reports when it has no output channel.
        int channel = -2;
        onController ([&] (WebWizardController& c) { channel = Probe::testTone (c)->getOutputChannel(); });
        return channel;
    }

    bool active()
    {
        bool on = false;
        onController ([&] (WebWizardController& c) { on = Probe::sensitivity (c).sensitivityTestActive; });
        return on;
    }

    /** The result of a test whose loudest peak was `peakDb`, on a single device or a pair. */
    juce::var resultFor (float peakDb, bool pair)
    {
        // The pair gets two different device names and the single device the same name twice. None
        // of them contains UMIK, so the answer has no UMIK flag and no level.
        runOnMessageThread ([&] {
            state.deviceSelection.split = pair;
            state.deviceSelection.inputDeviceName = pair ? "Mic" : "Interface";
            state.deviceSelection.outputDeviceName = pair ? "Speakers" : "Interface";
        });
        // Drops earlier events, so the list read below holds what this one step pushed.
        clearScripts();
        onController ([&] (WebWizardController& c) {
            auto& capture = Probe::sensitivity (c);
            // Puts the test at the end of its last loudspeaker's turn; one advance then finishes
            // it and gives the verdict without the one-second waits.
            capture.sensitivityTestActive = true;
            capture.sensitivitySpeakerIndex = state.speakerTable.rows() - 1; // the last one has played
            capture.sensitivityPeakDb = peakDb;
            Probe::advanceSensitivityTest (c);
        });
        const auto results = events ("onSensitivityResult");
        // Anything but exactly one result gives a void value, which the caller's `isObject()`
        // check turns into a failure.
        return results.size() == 1 ? results[0] : juce::var();
    }
};

TEST_F (SensitivityTest, VerdictAndGainChangeFollowTheBandOfTheDevicePair)
{
    speakers ({ true, true });
    struct Case
    {
        float peak;
        bool pair;
        const char* feedback;
        double delta;
        double bandMin, bandMax;
    };
    // The gain change leads to the middle of the band, -22 for a single device and -28 for a pair:
    // a peak of -30 gives -22 + 30 = 8, and -24.9 on a pair gives -3.1. The limits belong to the
    // band, so -25 and -19 are "good" and -18.9 is "tooHigh".
    const std::vector<Case> cases {
        { -30.0f, false, "tooLow", 8.0, -25.0, -19.0 },   { -19.0f, false, "good", -3.0, -25.0, -19.0 },
        { -18.9f, false, "tooHigh", -3.1, -25.0, -19.0 }, { -100.0f, false, "tooLow", 78.0, -25.0, -19.0 },
        { -25.0f, false, "good", 3.0, -25.0, -19.0 },     { -31.0f, true, "good", 3.0, -31.0, -25.0 },
        { -24.9f, true, "tooHigh", -3.1, -31.0, -25.0 },  { -31.1f, true, "tooLow", 3.1, -31.0, -25.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.peak) + (c.pair ? " pair" : " single"));
        const auto result = resultFor (c.peak, c.pair);
        ASSERT_TRUE (result.isObject());
        EXPECT_NEAR ((double) result["peak"], c.peak, 1e-4);
        EXPECT_EQ (result["feedback"].toString(), c.feedback);
        EXPECT_NEAR ((double) result["gain_delta_db"], c.delta, 1e-4);
        EXPECT_EQ ((double) result["band_min_dbfs"], c.bandMin);
        EXPECT_EQ ((double) result["band_max_dbfs"], c.bandMax);
        EXPECT_FALSE ((bool) result["umik"]);
        EXPECT_TRUE (result["level"].isVoid());
        EXPECT_FALSE (active());
    }

    // The last row left the pair selected, so the single device is restored before the input gets
    // its UMIK name.
    runOnMessageThread ([&] { state.deviceSelection.split = false; });
    runOnMessageThread ([&] { state.deviceSelection.inputDeviceName = "miniDSP UMIK-1"; });
    onController ([] (WebWizardController& c) {
        auto& capture = Probe::sensitivity (c);
        capture.sensitivityTestActive = true;
        capture.sensitivitySpeakerIndex = 1;
        Probe::advanceSensitivityTest (c);
    });
    ASSERT_FALSE (events ("onSensitivityResult").empty());
    // The events were not cleared after the last row, so `back()` picks the newest result and not
    // the one from the table.
    EXPECT_TRUE ((bool) events ("onSensitivityResult").back()["umik"]);
}

TEST_F (SensitivityTest, EachEnabledLoudspeakerPlaysInTurnThenTheLoudestPeakIsReported)
{
    speakers ({ true, false, true });
    // The tone takes its level from this stored gain. The -12 passed below would be about 0.251,
    // so the 0.05 read back shows which of the two was used.
    onController ([] (WebWizardController& c) { Probe::captureState (c).headroomGain = 0.05f; });
    call ("testSensitivity", { -12 });
    EXPECT_TRUE (active());
    EXPECT_EQ (toneChannel(), 0);
    onController ([] (WebWizardController& c) {
        EXPECT_FLOAT_EQ (Probe::testTone (c)->getLevel(), 0.05f) << "the page's headroom argument is ignored";
        c.inputLevelChanged (0.0f, 0.02f); // -34 dBFS
        c.inputLevelChanged (0.0f, 0.1f);  // -20 dBFS, the loudest
    });

    // The move to channel 2 comes from the controller's own timed step, so the test polls for it
    // instead of advancing by hand.
    ASSERT_TRUE (waitUntil ([&] { return toneChannel() == 2; })) << "the disabled loudspeaker 1 is skipped";
    onController ([] (WebWizardController& c) {
        // 0.05 is about -26 dBFS, quieter than the 0.1 of the first turn, so the reported peak has
        // to stay at -20.
        c.inputLevelChanged (0.0f, 0.05f);
        EXPECT_TRUE (Probe::sensitivity (c).sensitivityTestActive);
        EXPECT_EQ (Probe::sensitivity (c).sensitivitySpeakerIndex, 2);
    });
    ASSERT_TRUE (waitUntil ([&] { return ! events ("onSensitivityResult").empty(); }));
    const auto result = events ("onSensitivityResult")[0];
    EXPECT_NEAR ((double) result["peak"], -20.0, 0.01);
    EXPECT_EQ (result["feedback"].toString(), "good");
    // From the peak of -20 to the band's middle of -22 is a change of -2.
    EXPECT_NEAR ((double) result["gain_delta_db"], -2.0, 0.01);
    EXPECT_FALSE (active());
    // The index has run past the last of the three rows, which is how the finished test leaves it.
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::sensitivity (c).sensitivitySpeakerIndex, 3); });
    EXPECT_EQ (events ("onSensitivityResult").size(), 1u);
}

TEST_F (SensitivityTest, StopEndsTheTestWithoutAResultAndALaterStepDoesNothing)
{
    speakers ({ true, true });
    call ("testSensitivity");
    ASSERT_TRUE (active());
    call ("stopTestTone");
    EXPECT_FALSE (active());
    // Advancing by hand stands for the scheduled step, so the test need not wait a second. Stop
    // leaves the tone's channel at 0, and a step that ignored the stop would show up here as
    // channel 1.
    onController ([] (WebWizardController& c) {
        Probe::advanceSensitivityTest (c); // the step that was already scheduled
        EXPECT_EQ (Probe::testTone (c)->getOutputChannel(), 0) << "the noise did not move on";
    });
    EXPECT_TRUE (events ("onSensitivityResult").empty());
    call ("stopTestTone"); // nothing runs: nothing happens
    EXPECT_TRUE (events ("onSensitivityResult").empty());
}

TEST_F (SensitivityTest, TheTestStartsTheLevelMonitorUnlessThePageRunsIt)
{
    struct Case
    {
        const char* name;
        bool pageMonitor;
        std::size_t configsFromTheTest; // "onSpectrumConfig" pushes the test's start adds
    };
    for (const auto& c : { Case { "the page's monitor is off", false, 1 }, Case { "the page's monitor runs", true, 0 } })
    {
        SCOPED_TRACE (c.name);
        // This also selects microphone channel 0, and has to come before `startLevelMonitor`,
        // which refuses to run without a microphone.
        speakers ({ true });
        if (c.pageMonitor)
            call ("startLevelMonitor");
        // Removes the spectrum push of the page's own start, so the count below holds those of the
        // sensitivity test alone.
        clearScripts();
        call ("testSensitivity");
        EXPECT_EQ (events ("onSpectrumConfig").size(), c.configsFromTheTest);
        onController ([&] (WebWizardController& controller) {
            // The monitor meters the microphone and feeds the spectrum analyser, as the page's does.
            EXPECT_EQ (devices.getInputMonitor().monitoredChannel(), 0);
            EXPECT_EQ (devices.getInputMonitor().registeredSpectrumAnalyzer(), Probe::spectrum (controller));
            // Without this check the comparison above would also pass with both pointers null.
            EXPECT_NE (Probe::spectrum (controller), nullptr);
            EXPECT_TRUE (Probe::monitoring (controller).spectrumEnabled);
            EXPECT_EQ (Probe::microphone (controller).levelMonitorActive, c.pageMonitor) << "the flag stays the page's";
        });
        // Both are stopped so that the next row starts with neither the tone nor the metering
        // running.
        call ("stopTestTone");
        call ("stopLevelMonitor");
    }
}

TEST_F (SensitivityTest, WithoutAMicrophoneNothingStartsAndWithoutLoudspeakersItStaysRunning)
{
    speakers ({ true });
    // Comes after `speakers`, which has just selected channel 0.
    runOnMessageThread ([&] { state.micInputChannel = -1; });
    call ("testSensitivity");
    EXPECT_FALSE (active());
    EXPECT_EQ (linesStartingWith (utf8 ("WebWizard: testSensitivity ignored \xe2\x80\x94 no microphone input selected")), 1);
    EXPECT_EQ (toneChannel(), -1) << "no tone";

    // Selects the microphone again as well, so the missing loudspeakers are the one thing that
    // differs from a normal start.
    speakers ({ false, false });
    call ("testSensitivity");
    EXPECT_TRUE (active()) << "held until stopTestTone";
    // The test counts as running although no tone was given a channel. No step is scheduled that
    // could end it, so the stop below is what clears the flag.
    EXPECT_EQ (toneChannel(), -1);
    call ("stopTestTone");
    EXPECT_FALSE (active());
}
} // namespace
} // namespace RezovErizo::Testing
