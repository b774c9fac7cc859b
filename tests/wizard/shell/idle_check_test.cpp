// The controller's idle check: which activities keep the poll running, and the session
// rate the page is told about.

#include "faked_session_controller.h"

#include "wizard/device_selection/device_recovery.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/capture_flow/sensitivity_test.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// Controller state is written through the probe, and stopTimerIfIdle or effectiveSessionRate is
// asked what follows from it. The idle check both decides whether the poll goes on and tells the
// page when the session rate has changed, so the tests read the timer, the tick gaps and the
// recorded events. Each case or sequence runs within one onController block, which keeps a real
// timer tick from slipping in between two steps.
class IdleCheckTest : public FakedSessionController
{
};

TEST_F (IdleCheckTest, EveryWatchedActivityKeepsThePollAndNothingElseDoes)
{
    struct Case
    {
        const char* name;
        std::function<void (WebWizardController&)> set;
        bool keepsRunning;
    };
    // One activity is switched on per entry. The last entries go in groups, because a rate check
    // needs two things at once: a known rate, and either a resume or captures that use it.
    const Case cases[] = {
        { "nothing active", [] (auto&) {}, false },
        { "Sample Rate Check page", [] (auto& c) { Probe::handlePageChanged (c, 4); }, true },
        { "level monitor", [] (auto& c) { Probe::microphone (c).levelMonitorActive = true; }, true },
        { "sensitivity test", [] (auto& c) { Probe::sensitivity (c).sensitivityTestActive = true; }, true },
        { "listening capture", [] (auto& c) { Probe::captureState (c).listeningChannelIndex = 0; }, true },
        { "nearfield capture", [] (auto& c) { Probe::geoCapture (c).geoRowInProgress = true; }, true },
        { "loopback test", [] (auto& c) { Probe::timingState (c).loopbackTestActive = true; }, true },
        { "loopback fit owed", [] (auto& c) { Probe::timingState (c).loopbackRecoveryArmed = true; }, true },
        { "start marker awaited", [] (auto& c) { Probe::liveLocateRun (c).liveLocalizationActive = true; }, true },
        { "localization running", [this] (auto&) { parts.localization->running = true; }, true },
        { "new stream not anchored", [this] (auto&) { CallbackDriver::start (devices.master()); }, true },
        { "nearfield test sweep", [] (auto& c) { Probe::geometry (c).testSweepActive = true; }, true },
        { "resume with a known rate, no captures", [] (auto& c) {
              // A resume keeps the poll only with a rate to compare against. The "fork" entry
              // after this one leaves that rate at zero, and the poll stops.
              Probe::resumeState (c).mode = "resume";
              Probe::resumeState (c).expectedSampleRate = 48000;
          }, true },
        { "resume with an unknown rate", [] (auto& c) { Probe::resumeState (c).mode = "fork"; }, false },
        { "captures at a latched rate", [] (auto& c) {
              // One recorded position together with 48000 is enough. Either half alone is not, as
              // the two entries after this one show.
              Probe::captureState (c).recordedPositionCount = 1;
              Probe::deviceState (c).sessionSampleRateHz = 48000;
          }, true },
        { "captures whose device gave no rate", [] (auto& c) {
              Probe::captureState (c).recordedGeoCaptureCount = 2;
              Probe::deviceState (c).sessionSampleRateHz = 0;
          }, false },
        { "latched rate without captures", [] (auto& c) { Probe::deviceState (c).sessionSampleRateHz = 48000; }, false },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        onController ([&] (WebWizardController& c) {
            // All entries share one controller, so whatever an earlier entry switched on has to be
            // undone first; otherwise the entries that expect a stopped poll would fail.
            Probe::liveLocateRun (c) = {};
            auto& capture = Probe::captureState (c);
            Probe::microphone (c).levelMonitorActive = false;
            Probe::sensitivity (c).sensitivityTestActive = false;
            // No listening capture is -1 and not 0, since 0 is the channel index that the
            // "listening capture" entry uses.
            capture.listeningChannelIndex = -1;
            Probe::geoCapture (c).geoRowInProgress = false;
            capture.recordedPositionCount = 0;
            capture.recordedGeoCaptureCount = 0;
            Probe::timingState (c) = {};
            Probe::resumeState (c) = {};
            Probe::geometry (c).testSweepActive = false;
            Probe::deviceState (c).sessionSampleRateHz = 0;
            parts.localization->running = false;
            // Called for its effect on the stream started by the "new stream not anchored" entry;
            // the result is not needed.
            devices.master().takeStreamRestarted();
            Probe::handlePageChanged (c, 0);

            // The order matters: the tick comes before the activity is set, so it cannot act on
            // it, and it gives the tick gaps a time to lose. Without it, the check for 0.0 below
            // would not show that stopping resets them.
            c.startTimer (WebWizardController::pollIntervalMs);
            c.timerCallback(); // a tick on the clocks
            entry.set (c);
            Probe::stopTimerIfIdle (c);
            EXPECT_EQ (c.isTimerRunning(), entry.keepsRunning);
            if (! entry.keepsRunning)
            {
                // The stopped time does not count as a gap once the poll starts again.
                EXPECT_EQ (Probe::awakeTickGap (c).lastTickMs, 0.0);
                EXPECT_EQ (Probe::continuousTickGap (c).lastTickMs, 0.0);
            }
            // A poll that was rightly kept must not tick on between the entries.
            c.stopTimer();
        });
    }
}

TEST_F (IdleCheckTest, TheEffectiveRateFollowsResumeThenCaptures)
{
    onController ([] (WebWizardController& c) {
        EXPECT_EQ (Probe::effectiveSessionRate (c), 0);
        Probe::deviceState (c).sessionSampleRateHz = 44100;
        EXPECT_EQ (Probe::effectiveSessionRate (c), 0); // no capture yet
        // A running listening capture counts as a capture, so the latched 44100 now applies
        // although nothing has been recorded yet.
        Probe::captureState (c).listeningChannelIndex = 0;
        EXPECT_EQ (Probe::effectiveSessionRate (c), 44100);
        Probe::resumeState (c).mode = "resume";
        Probe::resumeState (c).expectedSampleRate = 96000;
        EXPECT_EQ (Probe::effectiveSessionRate (c), 96000);
        // Only the mode is cleared. The expected 96000 is still stored, which shows that the mode
        // decides whether it counts.
        Probe::resumeState (c).mode.clear();
        EXPECT_EQ (Probe::effectiveSessionRate (c), 44100); // a stored rate counts only while resuming
    });
}

TEST_F (IdleCheckTest, ARateThatFallsToZeroIsSentOnce)
{
    onController ([this] (WebWizardController& c) {
        Probe::captureState (c).recordedPositionCount = 1;
        Probe::deviceState (c).sessionSampleRateHz = 48000;
        // The first check reports 48000, and that becomes the value later checks are compared
        // with.
        Probe::stopTimerIfIdle (c);
        ASSERT_EQ (events ("onSessionRateState").size(), 1u);
        EXPECT_EQ ((int) events ("onSessionRateState")[0]["sessionHz"], 48000);

        // The latched 48000 stays in place; the effective rate falls to 0 because no capture uses
        // it any more.
        Probe::captureState (c).recordedPositionCount = 0; // all captures cleared
        Probe::stopTimerIfIdle (c);
        // The repeated check finds the rate still at 0 and sends nothing, so the total stays at
        // two events.
        Probe::stopTimerIfIdle (c);
        const auto sent = events ("onSessionRateState");
        ASSERT_EQ (sent.size(), 2u);
        EXPECT_EQ ((int) sent[1]["sessionHz"], 0);
        EXPECT_FALSE (c.isTimerRunning());
    });
}
} // namespace
