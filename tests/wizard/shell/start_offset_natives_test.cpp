// The start-offset measurement through the page function: the guards that answer before a row
// starts, the Left loudspeaker's one-channel row and the timing reference it saves, and a result
// held back until the sweep-processing notices queued before it have reached the page.

#include "faked_session_controller.h"

#include "wizard/device_selection/device_recovery.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/clock/start_offset_measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// The longer text is for a session in which no output could be recognised as Left by its channel
// name, so it also tells the user how to name one.
const juce::String unknownLeftText = juce::String::fromUTF8 (
    "Couldn't identify your Left speaker from the channel names. Rename your front-left channel to \"Left\" or \"L\" in the "
    "speaker configuration, then measure it first \xe2\x80\x94 it sets this session's timing reference.");
// The shorter text is for a Left that is known by number but cannot be measured, because it is a
// subwoofer or disabled; renaming a channel would not help there.
const juce::String leftFirstText = juce::String::fromUTF8 ("Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference.");

/** A two-device session whose stored reference is the Left nearfield arrival: four outputs (Left,
    Right, a subwoofer, a disabled one), the microphone on input 0, the capture flow's parts scripted. */
class StartOffsetTest : public FakedSessionController
{
protected:
    // Leaves a session in which the guards let a measurement start, so a test has to break just
    // the one condition it is about.
    StartOffsetTest()
    {
        onController ([this] (WebWizardController& c) {
            state.speakerTable.enabled = { true, true, true, false };
            state.speakerTable.isSub = { false, false, true };
            state.speakerTable.isHeight = { false, false, false, false };
            state.speakerTable.values = { 0.0f, 0.0f, 0.0f, 0.0f };
            state.speakerTable.names = { "Front Left", "Front Right", "Sub", "" };
            state.micInputChannel = 0;
            state.deviceSelection.split = true; // two devices: the session needs a timing reference
            Probe::timingState (c).timingReferenceMode = "nearfield_left";

            // The replaced hooks read the fixture's members at the moment they are called, so a
            // test changes an answer by setting a member, even after the controller has been
            // built.
            auto& hooks = Probe::timingReferenceHooks (c);
            hooks.leftTimingReferenceChannel = [this] { return storedLeft; };
            hooks.findLeftOutputChannel = [this] { return namedLeft; };
            hooks.queuedSweepNoticeCount = [this] { return queuedNotices; };
            hooks.captureJobsInFlight = [this] { return jobsInFlight; };
            hooks.pushSweepProcessing = [this] (const juce::String& reason) { sweepNotices.add (reason); };
            // The hook returns true to refuse the capture. It also notes who asked, so a test can
            // check that the device was looked at and under which name.
            hooks.refuseCaptureIfDeviceUnusable = [this] (const juce::String& what) {
                refusalsAsked.add (what);
                return deviceUnusable;
            };
            // Starting the capture is counted and not carried out. A row that was started
            // therefore stays in progress until the test aborts it, which gives the tests time to
            // look at its set-up.
            hooks.resetGeoTakeLanesForRow = [this] { ++laneResets; };
            hooks.startGeoChannelCapture = [this] { ++captureStarts; };
        });
    }

    /** The Left reference as its nearfield row left it: on channel, fiducial 1500.25 at
        arrival 1502.5 (41 dB), measured on stream epoch 3 ("3|7"). */
    static void leftReferenceMeasured (WebWizardController& c, int channel)
    {
        // Call this on the message thread. The fiducial and its arrival differ on purpose, 1500.25
        // against 1502.5, so that a copy that mixed up the two fields would be noticed.
        auto& timing = Probe::timingState (c);
        timing.leftReferenceChannel = channel;
        timing.leftFiducial = 1500.25;
        timing.leftFiducialArrival = 1502.5;
        timing.leftFiducialSnrDb = 41.0;
        timing.leftFiducialEstablished = true;
        timing.timingReferenceStreamEpoch = 3;
        timing.timingReferenceEpochKey = "3|7";
    }

    /** Calls the page function; it always answers nothing. */
    void measure()
    {
        // The single void value shows that the function completes once and carries no result; the
        // outcome travels in "onStartOffsetResult".
        EXPECT_EQ (call ("measureStartOffset"), std::vector<juce::var> { juce::var() });
    }

    // -1 stands for no stored Left channel. The channel found by name is used then, so by default
    // channel 0 is the one to be measured.
    int storedLeft = -1, namedLeft = 0;
    int queuedNotices = 0, jobsInFlight = 0;
    bool deviceUnusable = false;
    juce::StringArray sweepNotices, refusalsAsked;
    int laneResets = 0, captureStarts = 0;
};

// Each case breaks one condition of a session that is otherwise ready. The call must then answer
// with a reason, a text and a log line, and leave no trace of a started row.
TEST_F (StartOffsetTest, TheGuardsAnswerBeforeAnyRowIsSetUp)
{
    // reason and text go to the page, detail appears in the log line. noticePushed tells whether
    // the guard also sends a sweep-processing notice, which it does with an empty reason.
    struct Case
    {
        const char* name;
        std::function<void (WebWizardController&)> set;
        const char* reason;
        juce::String text;
        const char* detail;
        bool noticePushed;
    };
    // The two "already in progress" answers push no notice, since the measurement that is running
    // reports for itself. The cases with unfinished jobs, a speaker removal or a missing
    // microphone do push one.
    const Case cases[] {
        { "a nearfield row runs, notices queued", [this] (WebWizardController& c) {
              // Two notices are queued here and the answer must still come at once. Being busy
              // with a running row is not held back, unlike the speaker removal in
              // AHeldResultReachesThePageAfterTheNoticesQueuedBeforeIt.
              Probe::geoCapture (c).geoRowInProgress = true;
              queuedNotices = 2;
          }, "busy", "", "a measurement is already in progress", false },
        { "a listening position records", [] (WebWizardController& c) { Probe::captureState (c).listeningChannelIndex = 0; },
          "busy", "", "a measurement is already in progress", false },
        { "the last sweep's jobs run", [this] (WebWizardController&) { jobsInFlight = 1; },
          "busy", "", "the previous sweep's processing is still finishing", true },
        { "a speaker removal is saved", [] (WebWizardController& c) { Probe::speakerRemoval (c).inFlight = true; },
          "busy", "", "a speaker removal is still being saved", true },
        { "the loopback is the reference", [] (WebWizardController& c) {
              // With the loopback as the timing reference, the Left arrival is not what the
              // session is timed by, so there is no offset to measure.
              Probe::timingState (c).timingReferenceMode = "loopback";
          }, "notNeeded", "", "nothing to measure", false },
        { "no channel is Left", [this] (WebWizardController&) { namedLeft = -1; },
          "leftUnknown", unknownLeftText, "not offered here", false },
        { "the stored Left is a subwoofer", [this] (WebWizardController&) { storedLeft = 2; },
          "leftUnknown", leftFirstText, "not offered here", false },
        { "the named Left is disabled", [this] (WebWizardController&) { namedLeft = 3; },
          "leftUnknown", leftFirstText, "not offered here", false },
        { "a single-sweep session", [] (WebWizardController& c) { Probe::captureState (c).multiTakeSessionMode = false; },
          "unsupported", "", "not offered here", false },
        { "the offset is in use", [] (WebWizardController& c) {
              // Both fields are needed: a valid offset alone may be measured again, but once a
              // capture has used it, a new value would no longer match that capture.
              Probe::timingState (c).crossSessionOffsetApplied = true;
              Probe::timingState (c).capturesSinceOffset = 1;
          }, "notNeeded", "", "nothing to measure", false },
        { "the device is off the session rate", [this] (WebWizardController&) { deviceUnusable = true; },
          "deviceState", "", "the device is not usable at the session rate", false },
        { "no microphone channel", [this] (WebWizardController&) { state.micInputChannel = -1; },
          "noMic", "", "no microphone input channel selected", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The events of the previous case are cleared so that exactly one result can be expected
        // below. The log is not, which is why its lines are compared by difference.
        clearScripts();
        sweepNotices.clear();
        onController ([&] (WebWizardController& controller) { c.set (controller); });

        const auto resultLine = juce::String ("WebWizard: start-offset capture result - reason \"") + c.reason + "\" (" + c.detail + ")";
        // The first two cases write the same line, so an absolute count would be off by one in the
        // second.
        const int linesBefore = linesStartingWith (resultLine);
        measure();
        const auto results = events ("onStartOffsetResult");
        ASSERT_EQ (results.size(), 1u) << "reported at once";
        // ok may be true for "notNeeded" alone, where the session already has what it needs. The
        // check leaves open which value that reason carries.
        EXPECT_FALSE (bool (results[0]["ok"]) && juce::String (c.reason) != "notNeeded");
        EXPECT_EQ (results[0]["reason"].toString(), c.reason);
        EXPECT_EQ (results[0]["text"].toString(), c.text);
        EXPECT_EQ (linesStartingWith (resultLine), linesBefore + 1);
        // A pushed notice has an empty reason, so the expected list is one empty string and not an
        // empty list.
        EXPECT_EQ (sweepNotices, c.noticePushed ? juce::StringArray { "" } : juce::StringArray {});
        EXPECT_EQ (captureStarts, 0);
        // The serial goes up with each row that is set up. That it is still 0 after the last case
        // shows that no guard let a row begin and then withdrew it.
        onController ([&] (WebWizardController& controller) {
            EXPECT_FALSE (Probe::startOffset (controller).running);
            EXPECT_EQ (Probe::geoRow (controller).serial, 0);
        });

        // Back to a session that owes the offset.
        storedLeft = -1;
        // The cases share one controller, so whatever any of them may have changed is put back. A
        // condition left over would let the wrong guard answer the next case.
        namedLeft = 0;
        queuedNotices = jobsInFlight = 0;
        deviceUnusable = false;
        onController ([this] (WebWizardController& controller) {
            state.micInputChannel = 0;
            auto& capture = Probe::captureState (controller);
            Probe::geoCapture (controller).geoRowInProgress = false;
            capture.listeningChannelIndex = -1;
            capture.multiTakeSessionMode = true;
            Probe::speakerRemoval (controller).inFlight = false;
            auto& timing = Probe::timingState (controller);
            timing.timingReferenceMode = "nearfield_left";
            timing.crossSessionOffsetApplied = false;
            timing.capturesSinceOffset = 0;
        });
    }
}

// Follows an accepted start: a running live localization is stopped, a row with one play is set
// up, and the present timing reference is copied into the abort snapshot before the capture is
// started.
TEST_F (StartOffsetTest, TheLeftLoudspeakerAloneIsMeasuredWithTheTimingReferenceSaved)
{
    // Channel 1 is used and not the default 0, so a channel that was merely left at zero cannot
    // pass for the right one.
    namedLeft = 1;
    onController ([this] (WebWizardController& c) {
        // Two rows exist for the same channel, the unmeasured one first. The log line further down
        // shows 812.3 mm, so the measured row is the one that counts and the 400.0 is passed over.
        auto& rows = Probe::sessionFiles (c).geoSpeakerRows;
        Wizard::GeoSpeakerRow unmeasured;
        unmeasured.channel = 1;
        unmeasured.standoffMm = 400.0;
        Wizard::GeoSpeakerRow measured = unmeasured;
        measured.standoffMm = 812.34;
        measured.measured = true;
        rows.add (unmeasured);
        rows.add (measured);

        leftReferenceMeasured (c, 1);
        auto& timing = Probe::timingState (c);
        // An offset value is present but crossSessionOffsetApplied is not set, so the offset is
        // still owed. The snapshot has to keep that distinction: the value is copied and marked as
        // not valid.
        timing.crossSessionOffset = -12.5;
        timing.crossSessionOffsetSource = "stored";
        // These three are leftovers that a new capture must clear away: a pending missing-signal
        // notice, and a live localization marked as running both in its part and in the
        // controller.
        Probe::recovery (c).noMicSignalPending = true;
        parts.localization->running = true;
        Probe::liveLocateRun (c).liveLocalizationActive = true;
    });

    measure();
    EXPECT_TRUE (events ("onStartOffsetResult").empty()) << "capture processing reports the outcome";
    EXPECT_EQ (captureStarts, 1);
    EXPECT_EQ (laneResets, 1);
    // The device is checked once, under the page function's own name.
    EXPECT_EQ (refusalsAsked, juce::StringArray { "measureStartOffset" });
    EXPECT_EQ (parts.localization->stops, 1);
    ASSERT_EQ (events ("onLocalizationStopped").size(), 1u);
    // The loopback detector has to be reset before the capture, but the number of resets is not
    // fixed, so this asks for at least one.
    EXPECT_GE (parts.loopback->pingResets, 1);
    // The standoff is printed with one decimal, so 812.34 becomes 812.3.
    EXPECT_EQ (linesStartingWith ("WebWizard: start-offset capture start - Left ch 1 (offset owed), standoff 812.3 mm, level 0 dB"), 1);
    EXPECT_EQ (linesStartingWith ("Input channel set to: 0"), 1);
    onController ([] (WebWizardController& c) {
        const auto& row = Probe::geoRow (c);
        // An ordinary nearfield row may hold several plays; this one consists of the Left channel
        // alone, played as a full-range speaker.
        EXPECT_EQ (row.plays, std::vector<int> { 1 });
        EXPECT_EQ (row.playIsSub, std::vector<bool> { false });
        EXPECT_EQ (row.parkedChannel, 1);
        EXPECT_EQ (row.playIndex, 0);
        EXPECT_EQ (row.serial, 1);
        EXPECT_FALSE (row.pingArmed);
        EXPECT_EQ (row.playTrimDb, std::vector<float> (4, 0.0f));
        // The size is asserted before the list is indexed. Channel 3 is the disabled output, and
        // NaN marks that it has no suggestion. ASSERT leaves just this lambda, not the test.
        ASSERT_EQ (row.suggestedTrimDb.size(), 4u);
        EXPECT_TRUE (std::isnan (row.suggestedTrimDb[3]));

        // The two flags are independent: the timing reference was saved, but there was no earlier
        // capture of this row, so an abort has a reference to restore and no recording.
        const auto& snapshot = Probe::sweepAbort (c).geoRowSnapshot;
        EXPECT_TRUE (snapshot.hasTimingReference);
        EXPECT_FALSE (snapshot.valid) << "no previous capture of the row to put back";
        EXPECT_EQ (snapshot.parkedChannel, -1);
        // These are the values leftReferenceMeasured wrote, each in its own field.
        // AnAbortPutsBackTheLeftReferenceTheCaptureStartedFrom relies on this copy being complete.
        const auto& saved = snapshot.timingReference;
        EXPECT_EQ (saved.channel, 1);
        EXPECT_EQ (saved.fiducial, 1500.25);
        EXPECT_EQ (saved.fiducialArrival, 1502.5);
        EXPECT_EQ (saved.fiducialSnrDb, 41.0);
        EXPECT_TRUE (saved.valid);
        EXPECT_EQ (saved.fiducialEpoch, 3);
        EXPECT_EQ (saved.epochKey, "3|7");
        EXPECT_EQ (saved.mode, "nearfield_left");
        EXPECT_FALSE (saved.offsetValid);
        EXPECT_EQ (saved.offsetSamples, -12.5);
        EXPECT_EQ (saved.offsetMethod, "stored");

        const auto& offset = Probe::startOffset (c);
        EXPECT_TRUE (offset.running);
        EXPECT_EQ (offset.outcomeKind, 11);
        EXPECT_EQ (offset.levelOffsetDb, 0.0);
        EXPECT_TRUE (Probe::geoCapture (c).geoRowInProgress);
        EXPECT_FALSE (Probe::recovery (c).noMicSignalPending);
    });

    // While its row runs, another start is busy at once.
    measure();
    // The accepted start sent no result, so the only event is the refusal of this second call. It
    // must not start another capture or disturb the row that is running.
    ASSERT_EQ (events ("onStartOffsetResult").size(), 1u);
    EXPECT_EQ (events ("onStartOffsetResult")[0]["reason"].toString(), "busy");
    EXPECT_EQ (captureStarts, 1);
}

// A capture may overwrite the Left reference before it is aborted. The abort copies the snapshot
// back, and then marks the reference as invalid if the audio stream was restarted in the meantime.
TEST_F (StartOffsetTest, AnAbortPutsBackTheLeftReferenceTheCaptureStartedFrom)
{
    struct Case
    {
        const char* name;
        bool captureChangedIt, streamRestarted;
        bool rolledBackLine, validAfter;
    };
    // The numbers come back in all three cases. rolledBackLine is false when nothing had changed,
    // as there is nothing to report. validAfter is false when the stream restarted, since arrivals
    // measured on the earlier stream cannot be compared with later ones.
    const Case cases[] {
        { "the capture set a new fiducial and offset", true, false, true, true },
        { "nothing changed", false, false, false, true },
        { "the stream restarted under the capture", true, true, true, false },
    };
    const auto rolledBack = juce::String::fromUTF8 (
        "WebWizard: GEO row aborted \xe2\x80\x94 rolled the Left timing reference back to arrival 1502.500, cross-session offset INVALID");
    const auto earlierStream = juce::String::fromUTF8 ("WebWizard: invalidated the Left nearfield timing reference and the cross-session "
                                                       "offset \xe2\x80\x94 the aborted nearfield row's timing snapshot was taken on an "
                                                       "earlier audio stream (epoch ");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearScripts();
        // The log runs on over the cases, so both lines are counted before the abort and compared
        // by difference afterwards.
        const int rolledBefore = linesStartingWith (rolledBack), earlierBefore = linesStartingWith (earlierStream);
        // The reference is established again in each round, as a round may end with it invalidated
        // and its mode emptied, which would keep the next measurement from starting.
        onController ([] (WebWizardController& controller) {
            leftReferenceMeasured (controller, 0);
            auto& timing = Probe::timingState (controller);
            timing.timingReferenceMode = "nearfield_left";
            timing.crossSessionOffsetApplied = false;
            timing.crossSessionOffset = 0.0;
            timing.crossSessionOffsetSource.clear();
            timing.capturesSinceOffset = 0;
        });
        measure();
        onController ([&] (WebWizardController& controller) {
            // If the row had not started, the abort would have nothing to undo and the checks
            // below would pass for the wrong reason.
            ASSERT_TRUE (Probe::startOffset (controller).running);
            if (c.captureChangedIt)
            {
                // What the Left play's commit leaves before the capture is stopped.
                auto& timing = Probe::timingState (controller);
                // Each value differs from the snapshot's, so it takes a real restore to satisfy
                // the checks below.
                timing.leftFiducial = 1601.0;
                timing.leftFiducialArrival = 1603.75;
                timing.leftFiducialSnrDb = 38.0;
                timing.timingReferenceStreamEpoch = 4;
                timing.timingReferenceEpochKey = "4|7";
                timing.crossSessionOffsetApplied = true;
                // The offset fits the arrivals: 1603.75 - 1502.5 = 101.25, the new arrival less
                // the one the session started from.
                timing.crossSessionOffset = 101.25;
                timing.crossSessionOffsetSource = "nearfield_left_canonical_arrival_diff";
            }
            if (c.streamRestarted)
                CallbackDriver::start (devices.master());
        });
        EXPECT_EQ (call ("abortSweep"), std::vector<juce::var> { juce::var() });

        onController ([&] (WebWizardController& controller) {
            const auto& timing = Probe::timingState (controller);
            EXPECT_EQ (timing.leftReferenceChannel, 0);
            EXPECT_EQ (timing.leftFiducial, 1500.25);
            EXPECT_EQ (timing.leftFiducialArrival, 1502.5);
            EXPECT_EQ (timing.leftFiducialSnrDb, 41.0);
            EXPECT_EQ (timing.timingReferenceStreamEpoch, 3);
            EXPECT_EQ (timing.timingReferenceEpochKey, "3|7");
            // Invalidating leaves the numbers in place. What is taken away is the established flag
            // and the mode, and without those the reference is not used.
            EXPECT_EQ (timing.leftFiducialEstablished, c.validAfter);
            EXPECT_EQ (timing.timingReferenceMode, c.validAfter ? "nearfield_left" : "");
            // The snapshot was taken while no offset was applied, so the 101.25 set by the capture
            // must not survive the abort.
            EXPECT_FALSE (timing.crossSessionOffsetApplied);
            EXPECT_EQ (timing.crossSessionOffset, 0.0);
            EXPECT_EQ (timing.crossSessionOffsetSource, "");
            // The snapshot is used up by the abort. If it stayed, a later abort could bring back a
            // reference that is no longer the latest one.
            EXPECT_FALSE (Probe::sweepAbort (controller).geoRowSnapshot.hasTimingReference);
            EXPECT_FALSE (Probe::geoCapture (controller).geoRowInProgress);
        });
        EXPECT_EQ (linesStartingWith (rolledBack), rolledBefore + (c.rolledBackLine ? 1 : 0));
        EXPECT_EQ (linesStartingWith (earlierStream), earlierBefore + (c.streamRestarted ? 1 : 0));
        // The abort itself closes the measurement for the page: one result with the reason
        // "aborted", whether or not anything had to be rolled back.
        const auto results = events ("onStartOffsetResult");
        ASSERT_EQ (results.size(), 1u);
        EXPECT_EQ (results[0]["reason"].toString(), "aborted");
    }
}

// An applied offset does not block a new measurement by itself. capturesSinceOffset is still 0
// here, so no recording depends on the old value; the guard table has the opposite case with one
// capture.
TEST_F (StartOffsetTest, AValidOffsetIsMeasuredAgainUntilACaptureUsesIt)
{
    onController ([] (WebWizardController& c) { Probe::timingState (c).crossSessionOffsetApplied = true; });
    measure();
    EXPECT_EQ (captureStarts, 1);
    // No speaker row exists for channel 0, so the line says that the standoff is not known and
    // does not print a zero.
    EXPECT_EQ (linesStartingWith ("WebWizard: start-offset capture start - Left ch 0 (re-measure of a valid offset), standoff not "
                                  "known, level 0 dB"),
               1);
}

// The page must see the notices in the order in which they arose. A result that finds notices
// queued is kept back and is released by the delivery of the last one before it.
TEST_F (StartOffsetTest, AHeldResultReachesThePageAfterTheNoticesQueuedBeforeIt)
{
    // Busy while a speaker removal is saved, with two notices queued: the result waits for both.
    queuedNotices = 2;
    onController ([] (WebWizardController& c) {
        Probe::speakerRemoval (c).inFlight = true;
        // Both codes get values other than the ones expected after the call, so the test can see
        // that it is the call that rewrites them.
        Probe::geometry (c).processingReasonCode = 4;
        Probe::geometry (c).processingStateCode = 3;
    });
    measure();
    EXPECT_TRUE (events ("onStartOffsetResult").empty());
    onController ([] (WebWizardController& c) {
        EXPECT_EQ (Probe::geometry (c).processingReasonCode, 0);
        EXPECT_EQ (Probe::geometry (c).processingStateCode, 11);
        // The count of notices still to come is taken when the result is held. With two queued,
        // the first delivery brings it to one and the result stays back.
        Probe::noteSweepNoticeDelivered (c);
    });
    EXPECT_TRUE (events ("onStartOffsetResult").empty()) << "one notice is still to come";
    onController ([] (WebWizardController& c) { Probe::noteSweepNoticeDelivered (c); });
    ASSERT_EQ (events ("onStartOffsetResult").size(), 1u);
    EXPECT_EQ (events ("onStartOffsetResult")[0]["reason"].toString(), "busy");
    onController ([] (WebWizardController& c) {
        // The held result is cleared once it is sent, so a further delivery must not send it a
        // second time.
        EXPECT_FALSE (Probe::startOffset (c).pending.present);
        Probe::noteSweepNoticeDelivered (c); // nothing held any more
    });
    EXPECT_EQ (events ("onStartOffsetResult").size(), 1u);

    // A second result held while one waits: the older reaches the page first, none is lost.
    clearScripts();
    // There is room for one waiting result. The second one's arrival pushes the first out to the
    // page at once, and the next delivered notice then releases the second, so the order is kept.
    onController ([] (WebWizardController& c) {
        // As the results below show, outcome 12 reaches the page as "aborted" and outcome 9 as
        // "noSound". The text given with the second is passed on unchanged.
        Probe::completeStartOffsetCapture (c, 12, {}, "stopped", 3);
        Probe::completeStartOffsetCapture (c, 9, "no sound", "silent", 0);
    });
    auto results = events ("onStartOffsetResult");
    ASSERT_EQ (results.size(), 1u);
    EXPECT_EQ (results[0]["reason"].toString(), "aborted");
    onController ([] (WebWizardController& c) { Probe::noteSweepNoticeDelivered (c); });
    results = events ("onStartOffsetResult");
    ASSERT_EQ (results.size(), 2u);
    EXPECT_EQ (results[1]["reason"].toString(), "noSound");
    EXPECT_EQ (results[1]["text"].toString(), "no sound");
}

/** The same session on a controller without sweep resources, so without a measurement manager. */
class StartOffsetWithoutManagerTest : public ::testing::Test, protected HeadlessWizardController
{
protected:
    // The test stands on the headless controller directly and not on the scripted session above,
    // so it has to set up its own tables and hooks.
    StartOffsetWithoutManagerTest() : HeadlessWizardController (Config { true, false, true }) {}
};

TEST_F (StartOffsetWithoutManagerTest, NoRowStartsWithoutAMeasurementManager)
{
    int captureStarts = 0;
    // The session meets the earlier conditions: an enabled Left that is no subwoofer, a microphone
    // channel and two devices. The missing manager is then the one thing left to stop the row.
    runOnMessageThread ([&] {
        state.speakerTable.enabled = { true };
        state.speakerTable.isSub = { false };
        state.micInputChannel = 0;
        state.deviceSelection.split = true;
        Probe::timingState (*controller).timingReferenceMode = "nearfield_left";
        auto& hooks = Probe::timingReferenceHooks (*controller);
        hooks.findLeftOutputChannel = [] { return 0; };
        hooks.startGeoChannelCapture = [&] { ++captureStarts; };
    });
    EXPECT_EQ (call ("measureStartOffset"), std::vector<juce::var> { juce::var() });
    const auto results = events ("onStartOffsetResult");
    ASSERT_EQ (results.size(), 1u);
    // The page gets a plain "failed", while the log line names the cause.
    EXPECT_EQ (results[0]["reason"].toString(), "failed");
    EXPECT_EQ (linesStartingWith ("WebWizard: start-offset capture result - reason \"failed\" (MeasurementManager not available)"), 1);
    EXPECT_EQ (captureStarts, 0);
    // The row must not stay marked as in progress after the failure, or each later start would be
    // answered as busy.
    runOnMessageThread ([&] { EXPECT_FALSE (Probe::geoCapture (*controller).geoRowInProgress); });
}

// The page function returns its state as the completion's value, not as an event. The state is
// built behind a hook, and the second half replaces that hook to show that its answer is passed
// on.
TEST_F (StartOffsetTest, ThePageReadsTheLeftReferenceState)
{
    auto answer = call ("startOffsetState");
    ASSERT_EQ (answer.size(), 1u);
    EXPECT_EQ (answer[0]["state"].toString(), "none"); // nothing measured yet; the Left it would measure is named
    EXPECT_EQ (int (answer[0]["channel"]), 0);
    EXPECT_EQ (answer[0]["label"].toString(), "Front Left");
    // Without a speaker row the standoff is reported as 0.0, where the capture's log line would
    // say that it is not known.
    EXPECT_EQ (double (answer[0]["standoffMm"]), 0.0);
    EXPECT_FALSE (bool (answer[0]["canRemeasure"]));

    onController ([] (WebWizardController& c) {
        Probe::timingReferenceHooks (c).buildLeftTimingRefState = [] (juce::var& out) {
            auto* owed = new juce::DynamicObject();
            // juce::var holds the object by reference count, so wrapping the raw pointer below is
            // what takes ownership of it.
            owed->setProperty ("state", "owed");
            owed->setProperty ("channel", 0);
            out = juce::var (owed);
        };
    });
    answer = call ("startOffsetState");
    ASSERT_EQ (answer.size(), 1u);
    EXPECT_EQ (answer[0]["state"].toString(), "owed");
    EXPECT_EQ (int (answer[0]["channel"]), 0);
}
} // namespace
