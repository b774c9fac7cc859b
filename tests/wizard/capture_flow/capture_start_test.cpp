// The capture starts through the page's functions, on a headless controller whose session
// objects are the recording fakes: the refusals of "recordPosition" (busy, device rate,
// upload grid), the nearfield row's gain limit, play order, start line and Left-first rule,
// and the two listening settings.

#include "../../wizard/shell/faked_session_controller.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"

#include "common/diagnostics/wizard_debug_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;
using ::testing::ElementsAre;

// The expected texts spell the dash as the bytes \xe2\x80\x94, and a juce::String built straight
// from a char pointer takes plain ASCII only. Any literal with such bytes has to pass through
// here, or it won't equal the logged line.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// Each test opens a device, puts the controller into a state through the probe, makes one of the
// page's calls and then reads the log, the page's events and the controller's state. The speaker
// table and the device selection are changed on the message thread, the controller's own state
// inside onController.
class CaptureStartTest : public FakedSessionController
{
protected:
    /** An open single device at the rate, with `speakers` enabled outputs and a microphone on input 0. */
    void openDevice (double rateHz, int speakers)
    {
        // Sets the device, the microphone channel and the speaker table and nothing else. A
        // running capture, the split selection, the lost flag and an open pair stay as they were,
        // so a test that loops has to undo those itself.
        devices.currentDevice = true;
        devices.sampleRate = rateHz;
        onController ([] (WebWizardController& c) { Probe::wizardState (c).micInputChannel = 0; });
        runOnMessageThread ([&] {
            // The three lists run parallel by output channel and must keep one length. Since
            // assign replaces the whole list, a second call also switches on again a speaker that
            // an earlier round had disabled.
            state.speakerTable.enabled.assign ((size_t) speakers, true);
            state.speakerTable.isSub.assign ((size_t) speakers, false);
            state.speakerTable.isHeight.assign ((size_t) speakers, false);
        });
    }

    /** The same as a pair: input on "Mic", output on "Speakers". */
    void openSplitDevices (double rateHz, int speakers)
    {
        // Only the selection becomes a pair here. devices.pairOpen is left alone, so a test that
        // needs the pair really open sets it as well.
        openDevice (rateHz, speakers);
        runOnMessageThread ([&] {
            state.deviceSelection.split = true;
            state.deviceSelection.inputDeviceName = "Mic";
            state.deviceSelection.outputDeviceName = "Speakers";
        });
    }

    /** A session that already holds a position at this rate. */
    void latchSession (int rateHz)
    {
        // The rate needs the position count beside it: with no recorded position a session rate
        // counts as stale and is dropped, as StaleSessionRateIsDroppedWhenNoCaptureIsLeft shows.
        onController ([rateHz] (WebWizardController& c) {
            Probe::deviceState (c).sessionSampleRateHz = rateHz;
            Probe::captureState (c).recordedPositionCount = 1;
        });
    }

    // Needs the complete line, with its numbers formatted exactly as logged. Loops that may meet
    // the same line twice count the lines before the call and compare the difference instead.
    bool logged (const juce::String& line) const { return logLines().contains (line); }
    // Matching by prefix leaves out the part that varies. positionStarted() stops after "(1/", so
    // it fits one speaker as well as five.
    bool loggedStarting (const juce::String& prefix) const { return linesStartingWith (prefix) > 0; }

    /** The capture reached the listening loop's first channel. */
    bool positionStarted() const { return loggedStarting ("WebWizard: measuring channel 0 (1/"); }
};

TEST_F (CaptureStartTest, RecordPositionWhileACaptureRunsOnlyLogs)
{
    openDevice (48000.0, 2);
    for (const bool geoRow : { false, true })
    {
        SCOPED_TRACE (geoRow ? "nearfield row" : "listening position");
        clearScripts();
        const int linesBefore = linesStartingWith (utf8 ("WebWizard: recordPosition ignored \xe2\x80\x94 measurement already in progress"));
        onController ([geoRow] (WebWizardController& c) {
            auto& capture = Probe::captureState (c);
            // The two kinds of busy are raised one at a time: channel 1 of a listening position
            // with no row, then index -1 (no listening channel) with the row flag set. Each must
            // block the start by itself.
            capture.listeningChannelIndex = geoRow ? -1 : 1;
            Probe::geoCapture (c).geoRowInProgress = geoRow;
        });
        // The call must still be answered, exactly once and with a void value, even though nothing
        // starts.
        EXPECT_EQ (call ("recordPosition", { "client" }), std::vector<juce::var> { juce::var() });
        EXPECT_TRUE (scripts().isEmpty()) << scripts().joinIntoString ("\n");
        EXPECT_EQ (linesStartingWith (utf8 ("WebWizard: recordPosition ignored \xe2\x80\x94 measurement already in progress")), linesBefore + 1);
        onController ([geoRow] (WebWizardController& c) {
            const auto& capture = Probe::capture (c);
            EXPECT_EQ (capture.listeningChannelIndex, geoRow ? -1 : 1);
            // The call asked for "client", yet the type is still "main": the busy check comes
            // before the argument is stored, so a refused call can't relabel the capture that is
            // running.
            EXPECT_EQ (capture.positionType, "main");
            // Put back to idle so that the next round is blocked only by the state it sets itself.
            Probe::captureState (c).listeningChannelIndex = -1;
            Probe::geoCapture (c).geoRowInProgress = false;
        });
    }
}

TEST_F (CaptureStartTest, DeviceWithinOneHertzOfTheSessionRateStartsAndOneBeyondIsRefused)
{
    struct Case
    {
        double deviceHz;
        bool starts;
    };
    // Against a session at 48000 Hz the first device is 0.6 Hz off and starts, the second is 1.5
    // Hz off and is refused. A difference of exactly 1 Hz is not covered.
    for (const auto& c : { Case { 48000.6, true }, Case { 48001.5, false } })
    {
        SCOPED_TRACE (c.deviceHz);
        clearScripts();
        openDevice (c.deviceHz, 2);
        latchSession (48000);
        // The text names the second case's rate, 48001.5, and the log may carry lines over between
        // rounds, so both counts are taken before the call and compared as differences.
        const auto refusal = "WebWizard: recordPosition refused - the device is at 48001.5 Hz, not the session's 48000 Hz";
        const int refusalsBefore = linesStartingWith (refusal);
        const int startsBefore = linesStartingWith ("WebWizard: measuring channel 0 (1/2)");
        call ("recordPosition");
        EXPECT_EQ (linesStartingWith (refusal), refusalsBefore + (c.starts ? 0 : 1));
        EXPECT_EQ (linesStartingWith ("WebWizard: measuring channel 0 (1/2)"), startsBefore + (c.starts ? 1 : 0));
        if (! c.starts)
        {
            // The refusal reaches the page as an aborted sweep whose reason property tells it why.
            // The listening index must also be back at -1, or the next start would be taken for a
            // second capture.
            const auto aborted = events ("onSweepAborted");
            ASSERT_EQ (aborted.size(), 1u);
            EXPECT_EQ (aborted[0]["reason"].toString(), "rateMismatch");
            onController ([] (WebWizardController& controller) { EXPECT_EQ (Probe::capture (controller).listeningChannelIndex, -1); });
        }
    }
}

TEST_F (CaptureStartTest, ALostDeviceIsRefusedAsNotOpen)
{
    openDevice (48000.0, 2);
    // The device still counts as current and reports the session's rate; only the lost flag
    // differs, so the refusal has to come from that flag.
    devices.lost = true;
    call ("recordPosition");
    EXPECT_TRUE (logged ("WebWizard: recordPosition refused - no audio device is open for the selection"));
    const auto aborted = events ("onSweepAborted");
    ASSERT_EQ (aborted.size(), 1u);
    EXPECT_EQ (aborted[0]["reason"].toString(), "deviceNotOpen");
    EXPECT_FALSE (positionStarted());
}

TEST_F (CaptureStartTest, StaleSessionRateIsDroppedWhenNoCaptureIsLeft)
{
    // The device is 3900 Hz away from the session rate set below. With a recorded position that
    // would be a rate mismatch; without one the old rate must give way and the capture start.
    openDevice (44100.0, 1);
    onController ([] (WebWizardController& c) { Probe::deviceState (c).sessionSampleRateHz = 48000; }); // no capture holds it
    call ("recordPosition");
    EXPECT_TRUE (positionStarted());
    // Checks only that the old 48000 is gone, not which value takes its place.
    onController ([] (WebWizardController& c) { EXPECT_NE (Probe::device (c).sessionSampleRateHz, 48000); });
}

TEST_F (CaptureStartTest, TheUploadGridHoldsNinetyNinePositions)
{
    // The two values sit on either side of the limit: with 98 used there is room for one more
    // position, with 99 there is none.
    for (const int highWater : { 98, 99 })
    {
        SCOPED_TRACE (highWater);
        clearScripts();
        openDevice (48000.0, 1);
        onController ([highWater] (WebWizardController& c) { Probe::streamingUpload (c).uploadGridHighWater = highWater; });
        const int startsBefore = linesStartingWith ("WebWizard: measuring channel 0 (1/");
        call ("recordPosition");
        // A full grid is reported through its own event, which carries the finished sentence as a
        // plain string, and not through onSweepAborted with a reason.
        const auto refused = events ("onMeasurementRefused");
        if (highWater == 98)
        {
            EXPECT_TRUE (refused.empty());
            EXPECT_EQ (linesStartingWith ("WebWizard: measuring channel 0 (1/"), startsBefore + 1);
        }
        else
        {
            ASSERT_EQ (refused.size(), 1u);
            EXPECT_EQ (refused[0].toString(), utf8 ("This measurement is full \xe2\x80\x94 it can't hold any more positions. Upload what you have, then start a new measurement for the rest."));
            EXPECT_TRUE (logged (utf8 ("WebWizard: recordPosition refused \xe2\x80\x94 upload grid exhausted (highWater=99)")));
            EXPECT_EQ (linesStartingWith ("WebWizard: measuring channel 0 (1/"), startsBefore);
        }
        // The round with 98 starts a capture. Without this reset the round with 99 could be turned
        // away as busy and never reach the grid check.
        onController ([] (WebWizardController& c) { Probe::captureState (c).listeningChannelIndex = -1; });
    }
}

TEST_F (CaptureStartTest, BusyStatesEndThePagesSweepWithoutAReason)
{
    const struct
    {
        const char* name;
        std::function<void (WebWizardController&)> makeBusy;
        // Kept as raw UTF-8 bytes and converted with utf8() only where it is compared.
        const char* line;
    } cases[] = {
        { "processing", [] (WebWizardController& c) {
              Probe::runDspJob (c, [] (const Wizard::DspCancelToken& token) {
                  // The job ends only when its token is cancelled, so processing is certain to be
                  // under way during the call, however slow the machine is. The bump() further
                  // down is what lets it finish.
                  while (! token.cancelled())
                      juce::Thread::sleep (1);
              },
                                {}, false);
          },
          "WebWizard: recordPosition ignored \xe2\x80\x94 previous sweep's processing is still finishing" },
        { "speaker removal", [] (WebWizardController& c) { Probe::speakerRemoval (c).inFlight = true; },
          "WebWizard: recordPosition ignored \xe2\x80\x94 a speaker removal is still being saved" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        openDevice (48000.0, 1);
        // Cleared after the device is opened, so that the count of exactly one event below covers
        // this round's call alone.
        clearScripts();
        onController (c.makeBusy);
        call ("recordPosition");
        EXPECT_TRUE (logged (utf8 (c.line)));
        EXPECT_FALSE (positionStarted());
        // While processing runs the notice waits for it; bump the job away and let it arrive.
        onController ([] (WebWizardController& controller) {
            // Both busy states are released in both rounds. For the processing case this cancels
            // the spinning job; left alone it would go on and the awaited notice would not come.
            Probe::dspJobs (controller).bump();
            Probe::speakerRemoval (controller).inFlight = false;
        });
        // The notice may arrive some time after the call has returned, so the test polls for it
        // instead of reading the events once.
        ASSERT_TRUE (waitUntil ([&] { return events ("onSweepAborted").size() == 1; }));
        // The event has no payload at all here, unlike the rate and device refusals, which send an
        // object with a reason.
        EXPECT_TRUE (events ("onSweepAborted")[0].isVoid());
    }
}

TEST_F (CaptureStartTest, OnlyAPairWithoutAClockGatePassForItsEpochIsRefused)
{
    for (const bool pair : { false, true })
    {
        SCOPED_TRACE (pair ? "two devices" : "one device");
        clearScripts();
        openDevice (48000.0, 1);
        // The open streams and the selection are switched together. In the single-device round
        // both names are "Mic" and no clock-gate pass is asked for, so the position starts.
        devices.pairOpen = pair;
        runOnMessageThread ([&] {
            state.deviceSelection.split = pair;
            state.deviceSelection.inputDeviceName = "Mic";
            state.deviceSelection.outputDeviceName = pair ? "Speakers" : "Mic";
        });
        const int refusalsBefore = linesStartingWith ("WebWizard: listening capture start refused - the two-stream pair has no clock-gate pass for its current epoch (");
        call ("recordPosition");
        EXPECT_EQ (linesStartingWith ("WebWizard: listening capture start refused - the two-stream pair has no clock-gate pass for its current epoch ("),
                   refusalsBefore + (pair ? 1 : 0));
        if (pair)
        {
            juce::String epoch;
            // The epoch is read after the call and joined as generation#main#second, so 2, 5 and 1
            // would give "2#5#1". The full line matches only if the refusal named the epoch that
            // is still current.
            runOnMessageThread ([&] {
                const auto e = devices.currentEpoch();
                epoch = juce::String (e.generation) + "#" + juce::String (e.mainEpoch) + "#" + juce::String (e.secondEpoch);
            });
            EXPECT_TRUE (logged ("WebWizard: listening capture start refused - the two-stream pair has no clock-gate pass for its current epoch ("
                                 + epoch + ")"));
            const auto aborted = events ("onSweepAborted");
            ASSERT_EQ (aborted.size(), 1u);
            // The page is sent to the clock check only when the pair owes the gate a pass (the session-rate
            // state's rule); a pair that never ran the gate is refused without that reason.
            EXPECT_EQ (aborted[0]["reason"].toString(), "");
            onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::capture (c).listeningChannelIndex, -1); });
        }
        else
        {
            EXPECT_TRUE (positionStarted());
        }
    }
}

// 0.5 is raised to 1 and 60 lowered to 30, while 7.5 passes unchanged. The log line must show the
// stored value, not the asked one.
TEST_F (CaptureStartTest, ThePreSweepDelayIsKeptWithinOneToThirtySeconds)
{
    const struct
    {
        double asked, stored;
        const char* line;
    } cases[] = { { 0.5, 1.0, "WebWizard: setPreSweepDelay = 1s" },
                  { 60.0, 30.0, "WebWizard: setPreSweepDelay = 30s" },
                  { 7.5, 7.5, "WebWizard: setPreSweepDelay = 7.5s" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.asked);
        EXPECT_EQ (call ("setPreSweepDelay", { c.asked }), std::vector<juce::var> { juce::var() });
        onController ([&] (WebWizardController& controller) { EXPECT_EQ (Probe::capture (controller).preSweepDelaySeconds, c.stored); });
        EXPECT_TRUE (logged (c.line));
    }
    // The other listening setting goes in as given. The type set here is the one that a start made
    // during a running capture must leave alone.
    call ("setPositionType", { "client" });
    onController ([] (WebWizardController& controller) { EXPECT_EQ (Probe::capture (controller).positionType, "client"); });
    EXPECT_TRUE (logged ("WebWizard: setPositionType = client"));
}

// The limit is held between 0 and 24 dB, and a missing or non-numeric one becomes 6. The start
// trim is the smaller of 3 dB and that limit: 1.5 gives 1.5, 40 gives 24 and 3, and -2 gives 0 and
// 0.
TEST_F (CaptureStartTest, TheRowsGainLimitAndStartTrimFollowTheAskedLimit)
{
    const struct
    {
        juce::var limit; // void: not passed
        float crossLimit, startTrim;
        bool limitZeroLine;
    } cases[] = { { juce::var(), 6.0f, 3.0f, false },
                  { 1.5, 1.5f, 1.5f, false },
                  { 40, 24.0f, 3.0f, false },
                  { -2, 0.0f, 0.0f, true },
                  { "loud", 6.0f, 3.0f, false } };
    openDevice (48000.0, 3);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.limit.toString());
        const int zeroLinesBefore = linesStartingWith ("WebWizard: GEO row parked=0 auto-gain limit 0");
        // The first two arguments are the parked channel and the standoff in millimetres. The
        // limit is added only when the case has one, so the first case really makes a call with
        // two arguments.
        juce::Array<juce::var> args { 0, 60.0 };
        if (! c.limit.isVoid())
            args.add (c.limit);
        call ("recordGeoPosition", args);
        onController ([&] (WebWizardController& controller) {
            EXPECT_FLOAT_EQ (Probe::geoCapture (controller).geoCrossLimitDb, c.crossLimit);
            // There is one trim for each of the three speakers. A failed ASSERT here leaves the
            // lambda only, so the rest of the round still runs.
            ASSERT_EQ (Probe::geoCapture (controller).geoPlayTrimDb.size(), 3u);
            for (const float trim : Probe::geoCapture (controller).geoPlayTrimDb)
                EXPECT_FLOAT_EQ (trim, c.startTrim);
            // NaN marks a speaker without a suggestion yet, and a new row must begin with all of
            // them in that state. NaN is unequal even to itself, hence isnan and not a comparison.
            for (const float suggested : Probe::geoCapture (controller).geoSuggestedTrimDb)
                EXPECT_TRUE (std::isnan (suggested));
        });
        EXPECT_EQ (linesStartingWith ("WebWizard: GEO row parked=0 auto-gain limit 0"), zeroLinesBefore + (c.limitZeroLine ? 1 : 0));
    }
    EXPECT_TRUE (logged ("WebWizard: GEO row parked=0 auto-gain limit 0: far speakers play at the user's level, no level probe"));
}

TEST_F (CaptureStartTest, TheParkedChannelPlaysFirstThenTheOthersAscending)
{
    openDevice (48000.0, 5);
    call ("recordGeoPosition", { 3, 60.0 });
    // The first play is the parked loudspeaker's own. The fake engine cannot sound it, so
    // the row is rolled back at once; what it was started with is in the row's first play.
    EXPECT_TRUE (logged ("WebWizard: geo play 1/5 parked=3 out=3 hf"));
    EXPECT_TRUE (logged ("WebWizard: startGeoChannelMeasurement failed for out=3"));
    // The serial stays at 1 although the row was rolled back, so it counts rows started, not rows
    // completed. Later tests rely on this to tell a refused row from one that began.
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::geoCapture (c).geoRowSerial, 1); });
    EXPECT_TRUE (logged ("WebWizard: GEO row start parked=3 (full-range) standoff=60.0mm plays=5 cross_limit=+6.0dB (upper +6.0dB)"));
}

TEST_F (CaptureStartTest, EachCaptureStartClearsAWaitingNoMicrophoneVerdict)
{
    const struct
    {
        const char* native;
        juce::Array<juce::var> args;
        const char* startLine;
    } starts[] = { { "recordPosition", {}, "WebWizard: measuring channel 0 (1/" },
                   { "recordGeoPosition", { 0, 60.0 }, "WebWizard: GEO row start parked=0" } };
    for (const auto& start : starts)
    {
        SCOPED_TRACE (start.native);
        openDevice (48000.0, 2);
        // Both entry points must clear this flag when they start. If one left it set, a verdict
        // from an earlier capture would still be waiting during the new one.
        onController ([] (WebWizardController& c) { Probe::recovery (c).noMicSignalPending = true; });
        const int startsBefore = linesStartingWith (start.startLine);
        call (start.native, start.args);
        EXPECT_EQ (linesStartingWith (start.startLine), startsBefore + 1) << "the capture started";
        onController ([] (WebWizardController& c) {
            EXPECT_FALSE (Probe::recovery (c).noMicSignalPending) << "a silent input of this capture is reported again";
            // The loop doesn't know which kind of capture it started, so both are set to idle.
            // Otherwise the second start could be refused as busy.
            auto& state = Probe::captureState (c);
            state.listeningChannelIndex = -1;
            Probe::geoCapture (c).geoRowInProgress = false;
        });
    }
}

// Suggestions count only if the last row was parked at the same channel. Parked at 1 again with a
// start trim of 3 and a limit of 6, slot 0 rises from 1 to 3, slot 2 drops from 9 to 6, and the
// parked and the NaN slot take 3. After a row parked at 2, all four take 3.
TEST_F (CaptureStartTest, SeedingTakesTheLastRowsSuggestionsWithinTheStartTrimAndTheCeiling)
{
    openDevice (48000.0, 4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const int lastParked : { 1, 2 })
    {
        SCOPED_TRACE (lastParked);
        onController ([&] (WebWizardController& c) {
            Probe::geoCapture (c).geoLastRowParkedChannel = lastParked;
            // Slot 0 below the start trim, 1 the parked one, 2 above the ceiling, 3 unmeasured.
            Probe::geoCapture (c).geoLastRowSuggestedTrimDb = { 1.0f, 5.0f, 9.0f, nan };
        });
        // The third argument is the gain limit, which is the ceiling for the seeds, and the fourth
        // asks for seeding.
        call ("recordGeoPosition", { 1, 60.0, 6.0, true });
        onController ([&] (WebWizardController& c) {
            const auto& trims = Probe::geoCapture (c).geoPlayTrimDb;
            if (lastParked == 1)
                EXPECT_THAT (trims, ElementsAre (3.0f, 3.0f, 6.0f, 3.0f));
            else
                EXPECT_THAT (trims, ElementsAre (3.0f, 3.0f, 3.0f, 3.0f));
        });
    }
    // Two seeds are counted, slots 0 and 2: a suggestion that had to be raised or lowered still
    // counts, the parked and the unmeasured slot don't. Of the two rounds only the first may log
    // this line.
    EXPECT_EQ (linesStartingWith ("WebWizard: GEO row start parked=1 (full-range) standoff=60.0mm plays=4 cross_limit=+6.0dB (upper +6.0dB) seeded_from_last_row=2"), 1);
}

TEST_F (CaptureStartTest, RowRefusalsForTheParkedChannelAndTheMicrophone)
{
    openDevice (48000.0, 2);
    // With two speakers, -1 lies below the range and 2 just past its end. Channel 1 is in range
    // and is disabled in its own round only.
    for (const int parked : { -1, 2, 1 })
    {
        SCOPED_TRACE (parked);
        runOnMessageThread ([&] { state.speakerTable.enabled = { true, parked != 1 }; });
        call ("recordGeoPosition", { parked, 60.0 });
        EXPECT_TRUE (logged (utf8 ("WebWizard: recordGeoPosition \xe2\x80\x94 parked channel ") + juce::String (parked)
                             + " is out of range or not enabled"));
    }
    // Channel 1 has to be enabled again, or the next call would stop at the parked-channel check
    // and never reach the one for the microphone.
    runOnMessageThread ([&] { state.speakerTable.enabled = { true, true }; });
    onController ([] (WebWizardController& c) { Probe::wizardState (c).micInputChannel = -1; });
    call ("recordGeoPosition", { 1, 60.0 });
    EXPECT_TRUE (logged (utf8 ("WebWizard: recordGeoPosition \xe2\x80\x94 no microphone input channel selected")));
    onController ([] (WebWizardController& c) {
        EXPECT_FALSE (Probe::geoCapture (c).geoRowInProgress);
        EXPECT_EQ (Probe::geoCapture (c).geoRowSerial, 0);
        EXPECT_EQ (Probe::geoCapture (c).geoPlays.size(), 2); // the plays were already rebuilt
    });
}

TEST_F (CaptureStartTest, NearfieldLeftResumeMeasuresLeftFirst)
{
    openSplitDevices (48000.0, 3);
    // The resumed measurement's record: it was timed by its Left nearfield.
    onController ([] (WebWizardController& c) {
        // Two devices, a Left nearfield reference and a record kept from the earlier session, with
        // no offset to that record applied yet: together these make a row at any other channel
        // wait for Left.
        Probe::timingState (c).timingReferenceMode = "nearfield_left";
        Probe::timingState (c).leftReferenceChannel = 0;
        Probe::timingState (c).canonicalTimingReference = juce::JSON::parse (R"({"mode": "nearfield_left", "fiducial_arrival": 1200.5})");
    });
    call ("recordGeoPosition", { 2, 60.0 });
    const auto required = events ("onTimingRefLeftFirstRequired");
    ASSERT_EQ (required.size(), 1u);
    EXPECT_EQ (required[0].toString(), utf8 ("Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference."));
    EXPECT_TRUE (logged (utf8 ("WebWizard: geo record refused \xe2\x80\x94 Left timing reference (ch 0) must be measured first on this two-device resume (parked=2)")));
    // The refusal comes before the row begins, so the serial is still 0 and no sweep is spent on
    // it.
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::geoCapture (c).geoRowSerial, 0); });

    // Parked at Left, the row starts.
    clearScripts();
    call ("recordGeoPosition", { 0, 60.0 });
    EXPECT_TRUE (events ("onTimingRefLeftFirstRequired").empty());
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::geoCapture (c).geoRowSerial, 1); });
}

TEST_F (CaptureStartTest, AFreshTwoDeviceSessionTimedByItsOwnLeftRowTakesTheOtherRowsInAnyOrder)
{
    openSplitDevices (48000.0, 3);
    // Its Left row measured by ear: the live reference is the Left nearfield and no record was
    // kept from before the session, so no offset to one is owed.
    onController ([] (WebWizardController& c) {
        auto& timing = Probe::timingState (c);
        timing.timingReferenceMode = "nearfield_left";
        timing.leftReferenceChannel = 0;
        // The reference mode and Left channel are those of the resume test above, but Left was
        // measured in this session and there is no stored record. That difference alone must let
        // the row parked at 2 start.
        timing.leftFiducialEstablished = true;
        timing.crossSessionOffsetApplied = false;
        // A precondition of the test: with a record present it would be checking a resume instead
        // of a fresh session.
        EXPECT_FALSE (timing.canonicalTimingReference.isObject());
    });
    call ("recordGeoPosition", { 2, 60.0 });
    EXPECT_TRUE (events ("onTimingRefLeftFirstRequired").empty());
    EXPECT_EQ (linesStartingWith (utf8 ("WebWizard: geo record refused")), 0);
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::geoCapture (c).geoRowSerial, 1); });
}

TEST_F (CaptureStartTest, TheLeftFirstCheckReadsTheOneCrossSessionOffsetState)
{
    openSplitDevices (48000.0, 3);
    // The offset as the commit sees it: applied, then dropped (a prune, a loopback switch or
    // a rolled-back Left row each clear it); the up-front check follows both.
    for (const bool applied : { true, false })
    {
        SCOPED_TRACE (applied ? "applied" : "dropped");
        clearScripts();
        onController ([applied] (WebWizardController& c) {
            auto& timing = Probe::timingState (c);
            timing.timingReferenceMode = "nearfield_left";
            timing.leftReferenceChannel = 0;
            // Everything else is the same in both rounds. With an offset of 7 samples applied the
            // row parked at 2 is let through; once it is dropped the same call is refused.
            timing.crossSessionOffsetApplied = applied;
            timing.crossSessionOffset = applied ? 7.0 : 0.0;
            timing.canonicalTimingReference = juce::JSON::parse (R"({"mode": "nearfield_left", "fiducial_arrival": 1200.5})");
        });
        call ("recordGeoPosition", { 2, 60.0 });
        EXPECT_EQ (events ("onTimingRefLeftFirstRequired").size(), applied ? 0u : 1u);
        // Ends any row the first round left running, so the second round meets the Left-first
        // check and not the busy one.
        if (applied)
            call ("abortSweep");
    }
}

TEST_F (CaptureStartTest, AfterEachPathThatDropsTheOffsetTheUpFrontCheckRefusesWhatTheCommitWouldBlock)
{
    // A two-device resume whose stored reference is the Left nearfield: each path below
    // leaves the offset unapplied, so that the commit would block any other row after its
    // sweep; the up-front check must refuse it before.
    const juce::String leftFirst = utf8 ("Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference.");
    // Expected only after channel 0 has been removed: with Left disabled there is no speaker to
    // send the user to, so the message asks for a channel name instead.
    const juce::String leftUnknown = utf8 ("Couldn't identify your Left speaker from the channel names. Rename your front-left channel to \"Left\" or \"L\" "
                                           "in the speaker configuration, then measure it first \xe2\x80\x94 it sets this session's timing reference.");
    struct Case
    {
        const char* name;
        // Where it is true the path itself has to clear the offset. The rolled-back row begins
        // without one, because a rollback restores what was there before and must not leave an
        // offset behind.
        bool appliedBefore;
        std::function<void()> path;
        juce::String refusal;
    };
    const std::vector<Case> cases {
        { "the loopback switched on and off again", true, [this] {
             call ("setUseLoopback", { true });
             call ("setUseLoopback", { false });
         }, leftFirst },
        { "a Left row rolled back", false, [this] {
             // Its capture cannot start on this rig (no clock check passed for the pair): the
             // row is rolled back at once, the Left reference and the offset as they were.
             call ("recordGeoPosition", { 0, 60.0 });
             EXPECT_EQ (linesStartingWith (utf8 ("WebWizard: GEO row aborted \xe2\x80\x94 rolled the Left timing reference back to ")), 1);
         }, leftFirst },
        { "the Left speaker removed from the measurements", true, [this] {
             call ("removeSpeakerFromMeasurements", { 0 });
             onController ([] (WebWizardController& c) { EXPECT_FALSE (Probe::wizardState (c).speakerTable.enabled[0]); });
         }, leftUnknown },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Opening the devices again also enables every speaker, so no case inherits a removal from
        // another.
        openSplitDevices (48000.0, 3);
        onController ([&c] (WebWizardController& controller) {
            auto& timing = Probe::timingState (controller);
            timing.useLoopback = false;
            timing.timingReferenceMode = "nearfield_left";
            timing.leftReferenceChannel = 0;
            timing.leftFiducialEstablished = true;
            timing.crossSessionOffsetApplied = c.appliedBefore;
            timing.crossSessionOffset = c.appliedBefore ? 7.0 : 0.0;
            timing.canonicalTimingReference = juce::JSON::parse (R"({"mode": "nearfield_left", "fiducial_arrival": 1200.5})");
        });
        c.path();
        // Confirms what the path left behind before the real check: no offset, and no row still
        // open that could make the next call fail as busy.
        onController ([] (WebWizardController& controller) {
            EXPECT_FALSE (Probe::timing (controller).crossSessionOffsetApplied);
            EXPECT_FALSE (Probe::geoCapture (controller).geoRowInProgress);
        });
        // The path makes page calls of its own, so their events are dropped here and the single
        // refusal below belongs to the row parked at 2.
        clearScripts();
        // Read afresh because a path may raise the serial itself: the rolled-back Left row counts
        // as a started one. The refused call must leave this value unchanged.
        const int rowsBefore = [&] {
            int serial = 0;
            onController ([&serial] (WebWizardController& controller) { serial = Probe::geoCapture (controller).geoRowSerial; });
            return serial;
        }();
        call ("recordGeoPosition", { 2, 60.0 });
        const auto refused = events ("onTimingRefLeftFirstRequired");
        ASSERT_EQ (refused.size(), 1u);
        EXPECT_EQ (refused[0].toString(), c.refusal);
        onController ([rowsBefore] (WebWizardController& controller) {
            EXPECT_EQ (Probe::geoCapture (controller).geoRowSerial, rowsBefore) << "no row started";
        });
    }
}
} // namespace
} // namespace RezovErizo::Testing
