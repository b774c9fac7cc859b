// The stream watch, the geometry test sweep's progress and end, the no-microphone Retry and the
// driver panel, on a controller whose device layer is the real one over a simulated world.
#include "platform/host_clock.h"
#include "platform/sound_settings_launcher.h"
#include "support/wait_until.h"
#include "wizard/audio/capture/geo_test_sweep_source.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/shell/page_navigator.h"
#include "wizard/device_selection/power_events.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/shell/simulated_controller_test.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/shell/wizard_pages.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace RezovErizo::Testing
{
namespace
{
namespace Audio = Platform::Audio;
using Controller = Wizard::WebWizardController;
using Probe = ControllerProbe;

class StreamWatchTest : public SimulatedControllerTest
{
protected:
    /** A session rate in force, as a resumed measurement gives one. */
    void forceSessionRate (Controller& c, int hz)
    {
        // Both fields are set; clearing the mode alone, as the control panel test does, is how the
        // rate is taken back.
        Probe::resumeState (c).mode = "resume";
        Probe::resumeState (c).expectedSampleRate = hz;
    }

    bool harnessLogged (const juce::String& line) const { return harness->logLines().contains (line); }
};

/** A geometry test sweep of `plays` speakers whose sweeps are `sweepSamples` long, set playing on the
    controller as the sweep's start does. */
Wizard::GeoTestSweepSource& startGeoSweep (Controller& c, int plays, int sweepSamples, double rateHz)
{
    auto& watch = Probe::streamWatch (c);
    // A new source replaces the one of an earlier sweep, so a reference returned by a previous
    // call is invalid from here on.
    watch.geoTestSweepSource = std::make_unique<Wizard::GeoTestSweepSource>();
    juce::AudioBuffer<float> sweep (1, sweepSamples);
    sweep.clear();
    std::vector<Wizard::GeoTestSweepSource::Play> list;
    // Output channels start at 10, so a mix-up of a speaker's index with its channel shows:
    // speaker 0 is channel 10, speaker 4 is channel 14.
    for (int i = 0; i < plays; ++i)
        list.push_back ({ i + 10, 1.0f, false });
    watch.geoTestSweepSource->setSweep (sweep, sweep, list);
    watch.geoTestSweepSource->prepareToPlay (512, rateHz);
    // The watchdog's time limit follows from this rate and the sweep's length; it has to be the
    // rate the source was prepared with.
    watch.geoTestSweepRateHz = rateHz;
    // -1 stands for no speaker announced, so the first watchdog tick announces speaker 0.
    watch.geoTestSweepProgressIndex = -1;
    // Nanoseconds times 1.0e-6 gives milliseconds. The stall is measured from this time, so a
    // stale value would end the sweep at the first tick.
    watch.geoTestSweepProgressMs = (double) Platform::hostClockNanos() * 1.0e-6;
    auto& geometry = Probe::geometry (c);
    geometry.testSweepActive = true;
    // The id and the parked channel come back in the page events and the log line, where the tests
    // look for 42 and 3.
    geometry.currentTestId = 42;
    geometry.testParkedChannel = 3;
    return *watch.geoTestSweepSource;
}

/** Renders the source as the audio thread would, `samples` samples into a scratch buffer. */
void render (Wizard::GeoTestSweepSource& source, int samples)
{
    // Sixteen channels hold the highest channel in use, 14 for five speakers, and 512 samples
    // match the block size the source was prepared with.
    juce::AudioBuffer<float> out (16, 512);
    while (samples > 0)
    {
        // Splits the request into blocks of at most 512: 3000 samples become five full blocks and
        // one of 440.
        const int n = std::min (samples, 512);
        juce::AudioSourceChannelInfo info (&out, 0, n);
        source.getNextAudioBlock (info);
        samples -= n;
    }
}

TEST_F (StreamWatchTest, GeoSweepProgressIsAnnouncedForEverySpeakerPassedAndTheEndOnce)
{
    start ({ simulatedDevice ("Interface A", 2, 16, "uidA") });
    ASSERT_TRUE (select ("uidA"));
    onController ([&] (Controller& c) {
        auto& source = startGeoSweep (c, 5, 1000, 48000.0);
        Probe::geoTestSweepWatchdog (c);
        render (source, 3000); // three speakers done in one tick: the fourth plays
        // One tick catches up: with 3000 samples at 1000 per speaker it announces speakers 1, 2
        // and 3, which makes four events with the one from the tick before rendering.
        Probe::geoTestSweepWatchdog (c);
    });
    const auto progress = harness->events ("onGeoTestSweep");
    ASSERT_EQ (progress.size(), 4u);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ ((int) progress[(size_t) i]["idx"], i);
        EXPECT_EQ ((int) progress[(size_t) i]["out_ch"], i + 10);
        EXPECT_EQ ((int) progress[(size_t) i]["total"], 5);
        EXPECT_EQ ((int) progress[(size_t) i]["test_id"], 42);
        EXPECT_EQ ((int) progress[(size_t) i]["parked_ch"], 3);
    }

    onController ([&] (Controller& c) {
        Probe::finishGeoTestSweep (c, "stopped on the page", true, true);
        // The second call finds no active sweep and must add neither an event nor a log line.
        Probe::finishGeoTestSweep (c, "stopped on the page", true, true);
        EXPECT_FALSE (Probe::geometry (c).testSweepActive);
        EXPECT_EQ (Probe::geometry (c).testParkedChannel, -1);
        EXPECT_EQ (Probe::streamWatch (c).geoTestSweepSource->getPlayCount(), 0) << "the source was emptied";
        EXPECT_TRUE (Probe::streamWatch (c).geoTestSweepSource->isFinished());
    });
    const auto done = harness->events ("onGeoTestSweepDone");
    ASSERT_EQ (done.size(), 1u);
    EXPECT_EQ ((int) done[0]["test_id"], 42);
    EXPECT_EQ ((int) done[0]["parked_ch"], 3);
    EXPECT_TRUE ((bool) done[0]["stopped"]);
    // One line for the whole run: progress goes to the page and is not logged.
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: geoTestSweep "), 1);
    // Three of five: the fourth speaker was announced but had not finished.
    EXPECT_TRUE (harnessLogged ("WebWizard: geoTestSweep STOP id=42 parked=3 played=3/5 (stopped on the page)"));
}

TEST_F (StreamWatchTest, GeoSweepEndsWhenItFinishesStallsOrTheDeviceStops)
{
    start ({ simulatedDevice ("Interface A", 2, 16, "uidA") });
    ASSERT_TRUE (select ("uidA"));

    // Run to its end: "finished", not stopped.
    onController ([&] (Controller& c) {
        auto& source = startGeoSweep (c, 2, 1000, 48000.0);
        // Two speakers of 1000 samples end at 2000; the extra 100 make sure the source has run
        // out.
        render (source, 2100);
        Probe::geoTestSweepWatchdog (c);
    });
    ASSERT_EQ (harness->events ("onGeoTestSweepDone").size(), 1u);
    EXPECT_FALSE ((bool) harness->events ("onGeoTestSweepDone")[0]["stopped"]);
    EXPECT_TRUE (harnessLogged ("WebWizard: geoTestSweep DONE id=42 parked=3 played=2/2 (finished)"));

    // 96000 samples at 48000 Hz are allowed 3000 ms of no progress: not 2900, but 3001.
    onController ([&] (Controller& c) {
        // The sweep takes 2000 ms at this rate, so the 3000 ms limit leaves 1000 ms beyond it.
        // Nothing is rendered here, so the progress cannot move.
        startGeoSweep (c, 5, 96000, 48000.0);
        Probe::geoTestSweepWatchdog (c); // the first speaker is announced
        const double now = (double) Platform::hostClockNanos() * 1.0e-6;
        // Moves the stamp back instead of waiting. 100 ms remain to the limit, for the time that
        // passes between reading `now` and the tick.
        Probe::streamWatch (c).geoTestSweepProgressMs = now - 2900.0;
        Probe::geoTestSweepWatchdog (c);
        EXPECT_TRUE (Probe::geometry (c).testSweepActive);
        // 1 ms past the limit; the time that passes meanwhile only adds to it.
        Probe::streamWatch (c).geoTestSweepProgressMs = now - 3001.0;
        Probe::geoTestSweepWatchdog (c);
        EXPECT_FALSE (Probe::geometry (c).testSweepActive);
    });
    EXPECT_TRUE (harnessLogged ("WebWizard: geoTestSweep STOP id=42 parked=3 played=0/5 (watchdog: speaker 1/5 made no "
                                "progress within 3000 ms)"));

    // The device closed under the sweep.
    onController ([&] (Controller& c) {
        startGeoSweep (c, 5, 1000, 48000.0);
        // Closed directly on the device layer, so it is the tick that has to notice, with no
        // progress limit reached.
        manager->closeCurrentDevice();
        Probe::geoTestSweepWatchdog (c);
        EXPECT_FALSE (Probe::geometry (c).testSweepActive);
    });
    EXPECT_TRUE (harnessLogged ("WebWizard: geoTestSweep STOP id=42 parked=3 played=0/5 (the audio device stopped)"));
}

TEST_F (StreamWatchTest, FinishingWithoutThePageStillEndsAndLogs)
{
    start ({ simulatedDevice ("Interface A", 2, 16, "uidA") });
    onController ([&] (Controller& c) {
        startGeoSweep (c, 3, 1000, 48000.0);
        Probe::finishGeoTestSweep (c, "the wizard is closing", true, false);
        EXPECT_FALSE (Probe::geometry (c).testSweepActive);
    });
    EXPECT_TRUE (harness->events ("onGeoTestSweepDone").empty());
    EXPECT_EQ (harness->linesStartingWith ("WebWizard: geoTestSweep STOP"), 1);
}

TEST_F (StreamWatchTest, ARestartDuringACaptureAbortsItAndReportsTheRow)
{
    struct Case
    {
        const char* name;
        bool nearfieldRow;
        bool startOffset; // the row is a start-offset capture
        const char* abortLine;
    };
    // A start-offset capture runs as a nearfield row, so its abort line is the same; the `running`
    // flag tells the two apart.
    const Case cases[] = {
        { "listening position", false, false, "WebWizard: aborting the listening position in flight - deviceRestart" },
        { "nearfield row", true, false, "WebWizard: aborting the nearfield row in flight - deviceRestart" },
        { "start-offset capture", true, true, "WebWizard: aborting the nearfield row in flight - deviceRestart" },
    };
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA") });
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        telemetry = std::make_unique<ConsentingTelemetry> (&logger); // a fresh admission state per case
        // Drops the events of the previous case, so that the counts of one below refer to this
        // case.
        harness->clearScripts();
        onController ([&] (Controller& c) {
            // Without a session rate the restart would neither end the capture nor be reported.
            forceSessionRate (c, 48000);
            if (k.nearfieldRow)
                Probe::geoCapture (c).geoRowInProgress = true;
            else
            {
                Probe::captureState (c).recordingPositionIndex = 0;
                Probe::captureState (c).listeningChannelIndex = 0;
            }
            Probe::startOffset (c).running = k.startOffset;
            Probe::handleStreamRestart (c, 4, 6); // not the wizard's own reopen
            EXPECT_EQ (Probe::capture (c).recordingPositionIndex, -1);
            EXPECT_EQ (Probe::capture (c).listeningChannelIndex, -1);
            EXPECT_FALSE (Probe::geoCapture (c).geoRowInProgress);
            EXPECT_FALSE (Probe::startOffset (c).running);
        });
        EXPECT_TRUE (harnessLogged (k.abortLine));
        // The page hears the abort with its reason, then how a start-offset capture ended.
        const auto aborted = harness->events ("onSweepAborted");
        ASSERT_EQ (aborted.size(), 1u);
        EXPECT_EQ (juce::JSON::toString (aborted[0], true), R"({"reason": "deviceRestart"})");
        const auto results = harness->events ("onStartOffsetResult");
        ASSERT_EQ (results.size(), k.startOffset ? 1u : 0u);
        if (k.startOffset)
            EXPECT_EQ (juce::JSON::toString (results[0], true), R"({"ok": false, "reason": "deviceState", "text": ""})");
        const auto events = lossReports();
        ASSERT_EQ (events.size(), 1u);
        EXPECT_EQ (events[0].detail, "audio stream restarted by the driver/OS during a capture");
        EXPECT_EQ ((int) events[0].context["previous_epoch"], 4);
        EXPECT_EQ ((int) events[0].context["epoch"], 6);
        EXPECT_EQ ((bool) events[0].context["geo_row"], k.nearfieldRow);
    }
}

TEST_F (StreamWatchTest, TheWizardsOwnReopenIsRecognisedByTheEpochBeforeIt)
{
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA") });
    ASSERT_TRUE (select ("uidA"));
    // -2 is neither a start count nor the -1 of a record already used up, so an equality below
    // cannot hold by accident.
    int epochBefore = -2;
    onController ([&] (Controller& c) {
        epochBefore = Controller::currentStreamStartCount (*manager);
        manager->reinitialiseWithDevice ("Interface A", "Interface A", Wizard::WizardAudioDeviceManager::SingleDevice, -1, -1,
                                         48000.0, {}, true);
        // Read after the reopen has returned: the value is still the count from before it, because
        // it was recorded before the new stream started.
        EXPECT_EQ (Probe::streamWatch (c).streamEpochAtOpen, epochBefore) << "recorded at the start of the reopen";
        forceSessionRate (c, 48000);
        // A position in flight under a session rate is what makes a driver's restart reportable;
        // without it the empty report list at the end would prove nothing.
        Probe::captureState (c).recordingPositionIndex = 0;
        Probe::handleStreamRestart (c, epochBefore, epochBefore + 1);
        EXPECT_EQ (Probe::streamWatch (c).streamEpochAtOpen, -1) << "consumed";
    });
    EXPECT_TRUE (lossReports().empty()) << "the wizard's own reopen is not the driver's restart";
}

TEST_F (StreamWatchTest, APairRestartedByTheDriverAfterAPassOwesAClockCheckOncePerEpoch)
{
    // One device has inputs alone and the other outputs alone, so the two together form a pair
    // with a clock each.
    start ({ simulatedDevice ("Mic In", 2, 0, "uidIn"), simulatedDevice ("Speakers Out", 0, 2, "uidOut") });
    runOnMessageThread ([&] {
        ASSERT_TRUE (manager->reinitialiseWithDevice ("Mic In", "Speakers Out", Wizard::WizardAudioDeviceManager::TwoStreamPair,
                                                      -1, -1, 48000.0, {}, true)
                         .isEmpty());
    });
    ASSERT_TRUE (waitUntil ([&] {
        bool running = false;
        // The state is read on the message thread, and the test waits for up to 60 seconds because
        // the pair may not be running yet when the open returns.
        runOnMessageThread ([&] { running = manager->isPairRunning(); });
        return running;
    }, 60000));

    const auto passAt = [&] (Controller& c, int epoch) {
        Wizard::ClockGate::Verdict verdict;
        verdict.pass = true;
        // Starts from the current epoch and replaces just the generation, so that the verdict
        // differs from the running stream in the start count and nothing else.
        verdict.epoch = manager->currentEpoch();
        verdict.epoch.generation = (std::uint32_t) epoch;
        Probe::clockGateState (c).clockGateOutcome = Controller::ClockGateOutcome { verdict, {}, {} };
    };
    onController ([&] (Controller& c) {
        // The start count recorded at the manager's open. Epochs above it come from later starts,
        // here own + 6; the one at `own` comes from the open itself.
        const int own = manager->getStartCountAtOpen();
        Probe::setCurrentPage (c, Wizard::Pages::sampleRateCheck);
        passAt (c, own + 5);
        // On this page the restart makes no report either. It does not use up the epoch: the next
        // call with the same numbers, on page 5, is still reported.
        Probe::handleStreamRestart (c, own + 5, own + 6);
        EXPECT_FALSE (Probe::clockGate (c).clockGateOwed) << "nothing is owed on the Sample Rate Check page";

        Probe::setCurrentPage (c, Wizard::Pages::speakerConfiguration);
        Probe::handleStreamRestart (c, own + 5, own + 6);
        EXPECT_TRUE (Probe::clockGate (c).clockGateOwed);
        // Cleared by hand so that the repeat has to set it again. The repeat owes the check but
        // adds no second report, as the count of one below shows.
        Probe::clockGateState (c).clockGateOwed = false;
        Probe::handleStreamRestart (c, own + 5, own + 6);
        EXPECT_TRUE (Probe::clockGate (c).clockGateOwed) << "owed again on every qualifying restart";

        Probe::clockGateState (c).clockGateOwed = false;
        // The restart from own - 1 to own is the start made by the open, so a pass for own - 1
        // leaves no debt.
        passAt (c, own - 1);
        Probe::handleStreamRestart (c, own - 1, own);
        EXPECT_FALSE (Probe::clockGate (c).clockGateOwed) << "the wizard's own open made that epoch";
    });
    const auto events = lossReports();
    ASSERT_EQ (events.size(), 1u) << "one report per epoch";
    EXPECT_EQ (events[0].detail, "stream restart (pair): no clock check, page 5");
    EXPECT_EQ (events[0].context["reason"].toString(), "restart_no_pass");
    EXPECT_EQ (events[0].context["rig"].toString(), "pair");
    EXPECT_TRUE (events[0].devices.hasProperty ("sides"));
}

TEST_F (StreamWatchTest, ASleepCountsForTheStreamThatWasRunningThrough)
{
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA") });
    onController ([&] (Controller& c) {
        Probe::armOsEventWatch (c);
        EXPECT_FALSE (Probe::sleptDuringStream (c));
        // The cast drops the fraction, so adding 1 gives a time strictly after the stream's start:
        // 1500.7 becomes 1501.
        const auto afterStart = (std::int64_t) Probe::streamWatch (c).streamStartContinuousMs + 1;
        // The wake is recorded before the sleep, with the same time, so the two checks separate
        // the kinds of event.
        Wizard::PowerEventHistory::process().record (Wizard::PowerEventHistory::didWake, afterStart);
        EXPECT_FALSE (Probe::sleptDuringStream (c)) << "a wake alone is no sleep";
        Wizard::PowerEventHistory::process().record (Wizard::PowerEventHistory::willSleep, afterStart);
        EXPECT_TRUE (Probe::sleptDuringStream (c));
        // One past the sleep's time, so the sleep lies before the stream and no longer counts.
        Probe::streamWatch (c).streamStartContinuousMs = (double) afterStart + 1.0; // a stream started after that sleep
        EXPECT_FALSE (Probe::sleptDuringStream (c));
    });
}

TEST_F (StreamWatchTest, NoMicrophoneRetryDeclinesIgnoresOrClosesAndReopens)
{
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA") });
    ASSERT_TRUE (select ("uidA"));

    // No verdict outstanding.
    harness->call ("retryNoMicSignal");
    EXPECT_TRUE (harnessLogged ("WebWizard: retryNoMicSignal ignored - no no-microphone verdict is outstanding"));
    // The page gets an answer even when the request is ignored, with `refused` false and an empty
    // text.
    ASSERT_EQ (harness->events ("onNoMicRetryResult").size(), 1u);
    EXPECT_FALSE ((bool) harness->events ("onNoMicRetryResult")[0]["refused"]);
    EXPECT_EQ (harness->events ("onNoMicRetryResult")[0]["text"].toString(), "");

    struct Case
    {
        const char* name;
        int page;
        bool twoClock;
        bool reopenPending;
        const char* line;
    };
    // A Retry closes the device only if a reopen could follow. Two clocks off the rate-read pages,
    // a reopen already waiting, or a single device on a page that does not read rates each stop
    // it; the verdict is then cleared and the device stays open.
    const Case declined[] = {
        { "pair off the rate-read pages", Wizard::Pages::selectDevice, true, false,
          "WebWizard: no-microphone Retry - two clocks, off the rate-read pages (page 3); nothing closed, the verdict cleared" },
        { "single device, another reopen waits", Wizard::Pages::sampleRateCheck, false, true,
          "WebWizard: no-microphone Retry - the user's reopen would be refused now (page 4); nothing closed, the verdict "
          "cleared" },
        { "single device off the rate-read pages", Wizard::Pages::welcome, false, false,
          "WebWizard: no-microphone Retry - the user's reopen would be refused now (page 2); nothing closed, the verdict "
          "cleared" },
    };
    for (const auto& k : declined)
    {
        SCOPED_TRACE (k.name);
        onController ([&] (Controller& c) {
            // Raised again for each case, because the previous one cleared it; without it the call
            // would be ignored.
            Probe::recovery (c).noMicSignalPending = true;
            Probe::setCurrentPage (c, k.page);
            // A split over different hardware is what counts as two clocks.
            harness->state.deviceSelection.split = k.twoClock;
            harness->state.deviceSelection.splitSameHardware = false;
            Probe::recovery (c).reopenPending = k.reopenPending;
            Probe::recovery (c).reopenHoldGeneration = 0;
        });
        harness->call ("retryNoMicSignal");
        EXPECT_TRUE (harnessLogged (k.line));
        onController ([&] (Controller& c) {
            EXPECT_FALSE (Probe::recovery (c).noMicSignalPending);
            EXPECT_FALSE (manager->isDeadStreamLatched()) << "nothing was closed";
            // Taken back so that a pending reopen does not turn down the next Retry.
            Probe::recovery (c).reopenPending = false;
        });
        // The answers add up over the cases, so the last one is this case's.
        EXPECT_FALSE ((bool) harness->events ("onNoMicRetryResult").back()["refused"]);
    }

    // A single device on a rate-read page: closed at the user's request and reopened by the user's
    // lost-device reopen, which ends the restart.
    onController ([&] (Controller& c) {
        harness->state.deviceSelection.split = false;
        // A rate-read page, no split and no pending reopen: none of the reasons above applies, so
        // the Retry goes through.
        Probe::setCurrentPage (c, Wizard::Pages::speakerConfiguration);
        Probe::recovery (c).noMicSignalPending = true;
    });
    harness->call ("retryNoMicSignal");
    EXPECT_TRUE (harnessLogged ("WebWizard: no-microphone Retry - closing the selection at the user's request"));
    EXPECT_TRUE (harnessLogged ("WebWizard: lost-device reopen (user) at 48000 Hz - the device is open again"));
    onController ([&] (Controller& c) {
        EXPECT_FALSE (manager->isDeadStreamLatched());
        EXPECT_TRUE (manager->hasCurrentDevice());
        EXPECT_FALSE (Probe::recovery (c).deviceRestartUnderWay);
        // The loss record outlives the reopen and still says that the user asked for the close.
        EXPECT_TRUE (manager->getLossRecord().userRequested);
        // Already closed: nothing is closed again.
        manager->closeSelectionForMicRetry();
        // Outstanding again, or the request would be ignored before it came to the closed
        // selection.
        Probe::recovery (c).noMicSignalPending = true;
    });
    harness->call ("retryNoMicSignal");
    EXPECT_TRUE (harnessLogged ("WebWizard: no-microphone Retry - the selection is already closed"));
}

TEST_F (StreamWatchTest, ExclusiveAudioAndTheOtherPlatformsSoundPanelOnlyAnswer)
{
    start ({ simulatedDevice ("Interface A", 2, 2, "uidA") });
    // The answer must not depend on the arguments, so the call is made with none and with a device
    // and a flag.
    const juce::Array<juce::var> none, some { juce::var ("uidA"), juce::var (true) };
    for (const auto* args : { &none, &some })
    {
        const auto answer = harness->call ("enableExclusiveAudio", *args);
        ASSERT_EQ (answer.size(), 1u);
        EXPECT_EQ (juce::JSON::toString (answer[0], true), "{\"ok\": false, \"error\": \"Not applicable on this platform.\"}");
    }
    const auto panel = harness->call ("openWindowsSoundPanel", juce::Array<juce::var> { true });
    ASSERT_EQ (panel.size(), 1u);
    // One undefined value: the page's call is completed but given no result.
    EXPECT_TRUE (panel[0].isUndefined());
}

/** The sound settings program for one test; the environment is the process's. */
struct SoundSettingsProgram
{
    explicit SoundSettingsProgram (const char* program) { ::setenv ("REZOVERIZO_SOUND_SETTINGS", program, 1); }
    // Removes the variable when the scope ends, also when a failed ASSERT leaves the test early,
    // so later tests do not start this program.
    ~SoundSettingsProgram() { ::unsetenv ("REZOVERIZO_SOUND_SETTINGS"); }
};

TEST (SoundSettingsLauncher, CountsAsStartedOnlyWhenItResolvesToAnExecutable)
{
    const juce::TemporaryFile notExecutable (".sh");
    ASSERT_TRUE (notExecutable.getFile().replaceWithText ("#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE (notExecutable.getFile().setExecutePermission (false));
    const auto plainFile = notExecutable.getFile().getFullPathName().toStdString();

    struct Case
    {
        std::string program;
        bool started;
    };
    const Case cases[] = {
        { "/bin/true", true },                               // an absolute path
        { "true", true },                                    // found in PATH
        { "rezoverizo-no-such-sound-settings", false },      // a fork would succeed, the program would not run
        { "/nonexistent/rezoverizo/sound-settings", false }, // no such file
        { plainFile, false },                                // a script without the execute permission
        { "/usr/bin", false },                               // a folder
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.program);
        SoundSettingsProgram program (k.program.c_str());
        // The name is reported as configured, even when it cannot be started; the alert text in
        // the control panel test relies on that.
        EXPECT_EQ (Platform::soundSettingsProgram(), juce::String (k.program));
        EXPECT_EQ (Platform::openSoundSettings(), k.started);
    }
}

TEST_F (StreamWatchTest, OpenControlPanelShowsTheDriversPanelOrStartsTheSoundSettings)
{
    auto shows = simulatedDevice ("Panel Shows", 2, 2, "uidShows");
    // 1 gives the device a panel that shows, 2 below one that throws; a device left at its default
    // has none.
    shows.openFaults.controlPanel = 1;
    auto throws = simulatedDevice ("Panel Throws", 2, 2, "uidThrows");
    throws.openFaults.controlPanel = 2;
    start ({ simulatedDevice ("No Panel", 2, 2, "uidNone"), shows, throws });

    // Nothing open, nothing released.
    harness->call ("openControlPanel");
    ASSERT_EQ (harness->events ("onShowWizardAlert").size(), 1u);
    EXPECT_EQ (harness->events ("onShowWizardAlert")[0]["message"].toString(),
               "Select and open an audio device on the device page first.");

    // No panel: the sound settings program starts; the device stays open, the cause unchanged.
    {
        SoundSettingsProgram program ("/bin/true");
        ASSERT_TRUE (select ("uidNone"));
        harness->call ("openControlPanel");
        onController ([&] (Controller& c) {
            EXPECT_NE (manager->getJuceDeviceManager().getCurrentAudioDevice(), nullptr);
            EXPECT_FALSE (Probe::device (c).releasedForRatePanel);
            EXPECT_EQ (Probe::device (c).deviceReleaseCause, 0);
        });
        // Still the one from the first request; the counts run on through this test.
        EXPECT_EQ (harness->events ("onShowWizardAlert").size(), 1u) << "no alert";
    }

    // The program does not resolve to an executable: the alert says so, with the session's rate.
    {
        SoundSettingsProgram program ("rezoverizo-no-such-sound-settings");
        // The rate ends up in the alert's closing advice, 48000 Hz as "48 kHz".
        onController ([&] (Controller& c) { forceSessionRate (c, 48000); });
        harness->call ("openControlPanel");
        ASSERT_EQ (harness->events ("onShowWizardAlert").size(), 2u);
        const auto message = harness->events ("onShowWizardAlert")[1]["message"].toString();
        EXPECT_TRUE (message.startsWith ("Could not open the sound settings program (rezoverizo-no-such-sound-settings).")) << message;
        EXPECT_TRUE (message.endsWith ("set the device back to 48 kHz, then return.")) << message;
        // Takes the session rate back, so that the parts below run without one.
        onController ([&] (Controller& c) { Probe::resumeState (c).mode = {}; });
    }

    // A panel that shows: the device stays released, for the panel (cause 2).
    ASSERT_TRUE (select ("uidShows"));
    harness->call ("openControlPanel");
    EXPECT_TRUE (harnessLogged ("WebWizard: Opening driver control panel for \"Panel Shows\""));
    onController ([&] (Controller& c) {
        EXPECT_TRUE (Probe::device (c).releasedForRatePanel);
        EXPECT_EQ (Probe::device (c).deviceReleaseCause, 2);
        EXPECT_FALSE (Probe::device (c).driverPanelOpen) << "restored once the panel closed";
        // Undoes the release by hand, so that the flag and the cause seen in the next part do not
        // come from this panel.
        Probe::deviceState (c).releasedForRatePanel = false;
        Probe::deviceState (c).deviceReleaseCause = 0;
    });

    // A panel that throws: logged, and the device is reacquired at once.
    ASSERT_TRUE (select ("uidThrows"));
    harness->call ("openControlPanel");
    EXPECT_TRUE (harnessLogged ("Driver control panel threw for Panel Throws: the simulated driver panel failed"));
    EXPECT_TRUE (harnessLogged (juce::String::fromUTF8 ("WebWizard: Driver control panel crashed \xe2\x80\x94 no panel shown; "
                                                        "reopening the device immediately")));
    // 2 is the cause of a release for a panel, which must not remain when no panel was shown.
    onController ([&] (Controller& c) { EXPECT_NE (Probe::device (c).deviceReleaseCause, 2); });

    // A second request while a panel is open is turned away.
    onController ([&] (Controller& c) { Probe::deviceState (c).driverPanelOpen = true; });
    // Only the flag is set and no panel is open: the flag alone is what turns the request away.
    harness->call ("openControlPanel");
    EXPECT_TRUE (harnessLogged ("WebWizard: Open control panel ignored - a driver panel is already open"));
}

} // namespace
} // namespace RezovErizo::Testing
