// The end of a listening position on a headless controller with the session's recording
// fakes: the saved channels folded into a recorded position on the upload grid, the full
// grid's refusal, the page's events, the diagnostic records stamped, the streaming create's
// results, and the channel save's refusals and the commit's cross-session guard.

#include "../../wizard/shell/faked_session_controller.h"

#include "support/wait_until.h"
#include "wizard/dsp/multi_take_capture_set.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/listening/listening_take_commit.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/listening/position_completion.h"
#include "wizard/session_files/session_files.h"
#include "wizard/listening/listening_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// Log lines and page messages here contain a dash outside ASCII. juce::String's plain const char*
// constructor does not decode UTF-8, so a comparison built with it would not match.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// Two equal points stand in for a channel's peaks; the value tells whose peaks reached the page.
juce::var thumbnail (int value)
{
    return juce::Array<juce::var> { value, value };
}

// The var holds a counted reference to the DynamicObject, so nothing has to delete it. Values may
// be objects themselves, which is how the nested timing reference further down is built.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    juce::var result (new juce::DynamicObject());
    for (const auto& [name, value] : properties)
        result.getDynamicObject()->setProperty (name, value);
    return result;
}

// Round, slot and output are what tie a record to a position. Disposition, stable id and server
// name keep their defaults, so a test can see what the completion itself stamps.
Wizard::DiagRecord listeningRecord (int round, int slot, int channel)
{
    Wizard::DiagRecord record;
    record.kind = "listening";
    record.roundSeq = round;
    record.slot = slot;
    record.physicalChannel = channel;
    return record;
}

// Tests in this fixture write the capture state directly, as if the sweeps had just ended, and
// then call the completion or save step under test. Steps that need a second position call the
// helper again with another round, which gives that position its own file.
class PositionCompletionTest : public FakedSessionController
{
protected:
    /** A position of outputs 3 and 5 in round `round`, of which only 5 was saved. */
    juce::File prepareOneSavedOfTwo (int round)
    {
        // The name carries slot 1, the place of output 5 in { 3, 5 }, not the output number. The
        // content is plain text, since these tests look at the file's existence and name and not
        // at its sound.
        const auto file = home.home().getChildFile ("rec" + juce::String (round) + "_ch001.wav");
        EXPECT_TRUE (file.replaceWithText ("audio"));
        onController ([&] (WebWizardController& c) {
            auto& capture = Probe::captureState (c);
            capture.positionRoundSeq = round;
            capture.positionChannels = { 3, 5 };
            capture.listeningChannels = { 3, 5 };
            // One past the last of the two channels: the loop has run through the position, and
            // completion is the next step.
            capture.listeningChannelIndex = 2;
            capture.positionChannelsStarted = true;
            capture.positionType = "client";
            auto& unsaved = Probe::channelState (c, 3);
            // Finished but not saved describes a channel whose save ended without a file. The
            // completion has to keep its slot empty instead of closing the gap.
            unsaved.saveFinished = true;
            auto& saved = Probe::channelState (c, 5);
            saved.saveFinished = saved.recordingSaved = true;
            saved.savedRecordingPath = file.getFullPathName();
            saved.captureStreamStart = 4800;
            saved.recordingPeaks = thumbnail (7);
            // The stable id is not known while the channel is saved, so the record holds -1 until
            // the completion fills it in.
            saved.captureRecord = object ({ { "slot", 1 }, { "position_stable_id", -1 } });
            saved.recordingAnalysis = object ({ { "out_ch", 5 }, { "arrival_samples", 688.2 } });
        });
        return file;
    }
};

TEST_F (PositionCompletionTest, SavedChannelsBecomeARecordedPositionWithTheirSlotsAndThePageIsTold)
{
    const auto file = prepareOneSavedOfTwo (0);
    onController ([] (WebWizardController& c) {
        Probe::streamingUpload (c).uploadCreateInFlight = true; // the create in flight will queue it
        Probe::finishPositionRecording (c);
        const auto& capture = Probe::capture (c);
        // -1 means that no listening position is running. The state of the finished position must
        // be gone by now, or its channels would leak into the next one.
        EXPECT_EQ (capture.listeningChannelIndex, -1);
        EXPECT_TRUE (capture.channelCaptureStates.empty());
        EXPECT_TRUE (capture.positionRecordingFiles.isEmpty());
        EXPECT_TRUE (capture.positionEnvelopes.isEmpty());
        EXPECT_TRUE (capture.positionArrivals.isEmpty());
        ASSERT_EQ (capture.recordedPositions.size(), 1);
        const auto& p = capture.recordedPositions[0];
        // The three numbers count separately: the display index and the stable id start at 1, the
        // upload ordinal at 0.
        EXPECT_EQ (p.displayIndex, 1);
        EXPECT_EQ (p.stableId, 1);
        EXPECT_EQ (p.uploadOrdinal, 0);
        EXPECT_EQ (p.type, "client");
        // channels keeps both outputs, while files holds just the saved one. fileChannelIndexes
        // links them: file 0 has index 1, and channels[1] is output 5.
        EXPECT_EQ (p.channels, (juce::Array<int> { 3, 5 }));
        ASSERT_EQ (p.files.size(), 1);
        EXPECT_EQ (p.fileChannelIndexes, (juce::Array<int> { 1 }));
        EXPECT_EQ (p.streamStarts, (juce::Array<std::int64_t> { 4800 }));
        EXPECT_EQ ((int) p.captureRecords[0]["position_stable_id"], 1);
        // Upload names are given when the position is queued, which waits for the create still in
        // flight.
        EXPECT_TRUE (p.uploadNames.isEmpty());
        // The high water is the next free ordinal: this position took 0, so it moves to 1.
        EXPECT_EQ (Probe::streamingUpload (c).uploadGridHighWater, 1);
    });
    EXPECT_TRUE (file.existsAsFile()); // the states go, the files stay

    const auto recorded = events ("onPositionRecorded");
    ASSERT_EQ (recorded.size(), 1u);
    EXPECT_EQ ((int) recorded[0]["index"], 1);
    EXPECT_EQ (recorded[0]["type"].toString(), "client");
    // Envelopes have one entry per channel in slot order, so the page can match them to outputs.
    // The arrivals below have a single entry, because output 3 left no analysis.
    ASSERT_EQ (recorded[0]["envelopes"].size(), 2);
    EXPECT_TRUE (recorded[0]["envelopes"][0].isVoid()); // output 3 saved nothing
    EXPECT_EQ ((int) recorded[0]["envelopes"][1][0], 7);

    const auto arrivals = events ("onPositionArrivals");
    ASSERT_EQ (arrivals.size(), 1u);
    EXPECT_EQ ((int) arrivals[0]["index"], 1);
    EXPECT_EQ (arrivals[0]["arrivals"].size(), 1);
    EXPECT_EQ ((int) arrivals[0]["onset_rule_version"], 3);
    const auto progress = events ("onMeasurementProgress");
    ASSERT_FALSE (progress.empty());
    EXPECT_EQ ((int) progress.back(), 100);
    EXPECT_EQ (linesStartingWith ("WebWizard: position 1 recorded (type=client)"), 1);

    // The same display index recorded again (after a deletion) replaces its arrivals row.
    prepareOneSavedOfTwo (1);
    onController ([] (WebWizardController& c) {
        // Setting the count back makes the next position take display index 1 again, while the
        // first position stays in recordedPositions. That separates the display index, which
        // repeats, from the stable id, which moves on to 2.
        Probe::captureState (c).recordedPositionCount = 0;
        Probe::finishPositionRecording (c);
        const auto& rows = Probe::sessionFiles (c).positionArrivals;
        ASSERT_EQ (rows.size(), 1);
        EXPECT_EQ ((int) rows[0]["index"], 1);
        EXPECT_EQ (Probe::capture (c).recordedPositions.getLast().stableId, 2); // stable ids are never reused
    });
}

TEST_F (PositionCompletionTest, APositionWithNothingSavedIsStillRecordedWithoutArrivals)
{
    onController ([] (WebWizardController& c) {
        auto& capture = Probe::captureState (c);
        // No channel state is created for outputs 0 and 1, so the completion must cope with
        // channels it has no state for, not just with unsaved ones.
        capture.positionChannels = { 0, 1 };
        capture.listeningChannelIndex = 2;
        Probe::streamingUpload (c).uploadCreateInFlight = true;
        Probe::finishPositionRecording (c);
        ASSERT_EQ (Probe::capture (c).recordedPositions.size(), 1);
        EXPECT_TRUE (Probe::capture (c).recordedPositions[0].files.isEmpty());
    });
    const auto recorded = events ("onPositionRecorded");
    ASSERT_EQ (recorded.size(), 1u);
    // Two empty entries, not an empty list: the page still gets one slot per channel.
    EXPECT_TRUE (recorded[0]["envelopes"][0].isVoid());
    EXPECT_TRUE (recorded[0]["envelopes"][1].isVoid());
    EXPECT_TRUE (events ("onPositionArrivals").empty());
}

TEST_F (PositionCompletionTest, TheLastGridOrdinalIsUsedAndTheNextPositionIsRefusedWithItsFilesDeleted)
{
    prepareOneSavedOfTwo (0);
    onController ([] (WebWizardController& c) {
        // The grid holds ordinals 0 to 98. Starting at 98, the first position takes the last
        // ordinal and moves the high water to 99; the second finds 99 and is refused.
        Probe::streamingUpload (c).uploadGridHighWater = 98;
        Probe::streamingUpload (c).uploadCreateInFlight = true;
        Probe::finishPositionRecording (c);
        EXPECT_EQ (Probe::capture (c).recordedPositions.getLast().uploadOrdinal, 98);
        EXPECT_EQ (Probe::streamingUpload (c).uploadGridHighWater, 99);
    });

    const auto second = prepareOneSavedOfTwo (1);
    onController ([] (WebWizardController& c) {
        // The record belongs to the refused round, so the test can see that a refusal also settles
        // waiting records, with disposition 8.
        Probe::diagnostics (c).pendingRecords.push_back (listeningRecord (1, 1, 5));
        Probe::finishPositionRecording (c);
        const auto& capture = Probe::capture (c);
        EXPECT_EQ (capture.recordedPositions.size(), 1);
        // A refused position uses up neither a display index nor an ordinal.
        EXPECT_EQ (capture.recordedPositionCount, 1);
        EXPECT_EQ (Probe::streamingUpload (c).uploadGridHighWater, 99);
        // The refusal must clear the capture state just as a success does, or the next recording
        // would start with the discarded position's channels.
        EXPECT_TRUE (capture.channelCaptureStates.empty());
        EXPECT_TRUE (capture.positionChannels.isEmpty());
    });
    // No recorded position refers to this file, so it would otherwise stay on disk with no owner.
    EXPECT_FALSE (second.existsAsFile());
    const auto refused = events ("onMeasurementRefused");
    ASSERT_EQ (refused.size(), 1u);
    EXPECT_EQ (refused[0].toString(),
               utf8 ("This measurement is full \xe2\x80\x94 it can't hold any more positions. Upload what you have, then start a new measurement for the rest."));
    // The one event is the first position's; the refused one must not be announced as recorded.
    EXPECT_EQ (events ("onPositionRecorded").size(), 1u);
    EXPECT_EQ (linesStartingWith (utf8 ("WebWizard: discarding finished position \xe2\x80\x94 upload grid exhausted (highWater=99)")), 1);
    ASSERT_FALSE (parts.archiver->rewritten.empty());
    EXPECT_EQ (parts.archiver->rewritten.back().disposition, 8);
}

TEST_F (PositionCompletionTest, ARecordedPositionMarksAMeasurementKeptForAResubmitAsChanged)
{
    const struct
    {
        const char* kept;
        bool gridFull;
        bool changed;
    } cases[] = {
        { "m-0", false, true },
        { "", false, false },   // nothing kept: nothing to mark
        { "m-0", true, false }, // refused for the full grid: no position was added
    };
    // Rows share one controller and its positions pile up, so each row uses a new round and checks
    // the flag rather than the number of positions.
    int round = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("kept=") + c.kept + (c.gridFull ? " grid full" : ""));
        prepareOneSavedOfTwo (round++);
        onController ([&] (WebWizardController& ctl) {
            Probe::job (ctl).keptMeasurementId = c.kept;
            // The first row leaves this flag true, so without the reset the later rows would fail
            // on a leftover value.
            Probe::job (ctl).capturesChangedSinceUpload = false;
            Probe::streamingUpload (ctl).uploadGridHighWater = c.gridFull ? 99 : 0;
            Probe::streamingUpload (ctl).uploadCreateInFlight = true;
            Probe::finishPositionRecording (ctl);
            EXPECT_EQ (Probe::job (ctl).capturesChangedSinceUpload, c.changed);
        });
    }
}

TEST_F (PositionCompletionTest, ListeningRecordsAreStampedWithTheirPositionAndServerNameOthersWait)
{
    prepareOneSavedOfTwo (4);
    onController ([] (WebWizardController& c) {
        auto& pending = Probe::diagnostics (c).pendingRecords;
        pending.push_back (listeningRecord (4, 1, 5)); // saved: slot 1 of ordinal 3
        pending.push_back (listeningRecord (4, 0, 3)); // not saved: no server name
        pending.push_back (listeningRecord (2, 0, 3)); // an earlier round, aborted
        Wizard::DiagRecord geo;
        geo.kind = "geo";
        pending.push_back (geo);
        // This makes the position take ordinal 3 while its stable id is 1, so a mix-up of the two
        // numbers shows in the expected values below.
        Probe::streamingUpload (c).uploadGridHighWater = 3;
        Probe::streamingUpload (c).uploadCreateInFlight = true;
        Probe::finishPositionRecording (c);
        // A record of another kind is not the position's to stamp and has to stay pending. The
        // listening records leave the list, whichever round they came from.
        ASSERT_EQ (Probe::diagnostics (c).pendingRecords.size(), 1u);
        EXPECT_EQ (Probe::diagnostics (c).pendingRecords[0].kind, "geo");
    });
    const auto& rewritten = parts.archiver->rewritten;
    ASSERT_EQ (rewritten.size(), 3u);
    EXPECT_EQ (rewritten[0].positionStableId, 1);
    // The server name is the upload ordinal and the slot, three digits each: ordinal 3 and slot 1
    // give "003001.wav".
    EXPECT_EQ (rewritten[0].serverName, "003001.wav");
    EXPECT_EQ (rewritten[0].disposition, -1);
    // The unsaved channel's record still learns its position; it just has no uploaded file to
    // name.
    EXPECT_EQ (rewritten[1].positionStableId, 1);
    EXPECT_EQ (rewritten[1].serverName, "");
    EXPECT_EQ (rewritten[2].positionStableId, -1);
    // A record of an earlier round gets disposition 7 and no stable id, so it is not taken for
    // part of this position. Records of the current round keep -1.
    EXPECT_EQ (rewritten[2].disposition, 7);
}

TEST_F (PositionCompletionTest, OneCreateQueuesEveryPositionWaitingForItOnce)
{
    // Both positions finish while a create is marked as in flight, so neither is queued yet and
    // one result has to serve them both.
    for (int round = 0; round < 2; ++round)
    {
        prepareOneSavedOfTwo (round);
        onController ([] (WebWizardController& c) {
            Probe::streamingUpload (c).uploadCreateInFlight = true; // the first position's create
            Probe::finishPositionRecording (c);
        });
    }
    uploads.activeMeasurement = true;
    // Each queue of a position logs one "Queued" line.
    const auto queuedTimes = [this] (int stableId) {
        // The comma after the id ends the match, so that sid=1 does not also count lines of
        // sid=10.
        const auto marker = "(position sid=" + juce::String (stableId) + ",";
        int count = 0;
        for (const auto& line : logLines())
            if (line.startsWith ("WebWizard: Queued ") && line.contains (marker))
                ++count;
        return count;
    };
    EXPECT_EQ (queuedTimes (1), 0);
    onController ([] (WebWizardController& c) {
        Probe::handleStreamingCreateResult (c, Probe::streamingUpload (c).captureSessionGeneration, {}, "m-1");
        EXPECT_FALSE (Probe::streamingUpload (c).uploadCreateInFlight);
        // The same result arrives a second time. The positions are queued already, so the counts
        // below must stay at one.
        Probe::handleStreamingCreateResult (c, Probe::streamingUpload (c).captureSessionGeneration, {}, "m-1");
        // The second position has ordinal 1 and its saved file sits in slot 1, hence "001001.wav".
        EXPECT_EQ (Probe::capture (c).recordedPositions[1].uploadNames, juce::StringArray ("001001.wav"));
    });
    EXPECT_EQ (queuedTimes (1), 1);
    EXPECT_EQ (queuedTimes (2), 1);
}

TEST_F (PositionCompletionTest, ACreateResultOfAnEndedSessionOrAFailedOneQueuesNothing)
{
    const struct
    {
        const char* what;
        bool stale;
        const char* error;
        const char* pageError; // null: the page is not told
        const char* line;
    } cases[] = {
        { "the welcome page ended its session", true, "", nullptr,
          "WebWizard: listening position create dropped - its session ended while it was in flight (ok)" },
        { "superseded while the upload waits", false, "Measurement create superseded: the session it was launched for has ended",
          "Could not start the upload. Please try again.",
          "WebWizard: listening position create dropped - its session ended while it was in flight (Measurement create superseded" },
        { "failed while the upload waits", false, "Service unavailable", "Service unavailable",
          "WebWizard: Failed to create streaming session: Service unavailable" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Events and log lines pile up over the rows, so each row compares with the counts taken
        // before it.
        const auto updatesBefore = events ("onJobUpdate").size();
        const auto linesBefore = linesStartingWith (c.line);
        onController ([&] (WebWizardController& ctl) {
            auto& upload = Probe::streamingUpload (ctl);
            upload.uploadCreateInFlight = true;
            upload.uploadWaitsForCreate = true;
            // The generation is read before the page change. In the stale row the result then
            // carries the old number while the controller has moved on, which is how a late answer
            // is recognised.
            const int generation = upload.captureSessionGeneration;
            if (c.stale)
                Probe::handlePageChanged (ctl, 2); // the welcome page: a new capture session
            Probe::handleStreamingCreateResult (ctl, generation, c.error, {});
            // The flag must drop however the create ends, because positions recorded later wait
            // for as long as it is set.
            EXPECT_FALSE (upload.uploadCreateInFlight);
            // In the stale row the waiting upload stays as it was and the page hears nothing. In
            // the two error rows the wait ends, because the page is told that the upload failed.
            EXPECT_EQ (upload.uploadWaitsForCreate, c.pageError == nullptr);
        });
        EXPECT_EQ (linesStartingWith (c.line), linesBefore + 1);
        const auto updates = events ("onJobUpdate");
        if (c.pageError == nullptr)
            EXPECT_EQ (updates.size(), updatesBefore);
        else
        {
            ASSERT_EQ (updates.size(), updatesBefore + 1);
            EXPECT_EQ (updates.back()["status"].toString(), "error");
            // The superseded row expects a general request to try again rather than the internal
            // message, whereas a service error reaches the page word for word.
            EXPECT_EQ (updates.back()["error"].toString(), c.pageError);
        }
    }
}

TEST_F (PositionCompletionTest, AChannelSaveWithNothingToWriteOrNoSlotIsRefusedAndTheLoopGoesOn)
{
    const struct
    {
        const char* what;
        bool inPosition;
        bool hasCombined;
        const char* line;
    } cases[] = {
        { "the combine produced nothing", true, false, "WebWizard: export buffer empty" },
        { "the channel is not one of the position's", false, true, "WebWizard: channel 4 is not one of the position's channels" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        int done = 0;
        const int linesBefore = linesStartingWith (c.line);
        onController ([&] (WebWizardController& ctl) {
            auto& capture = Probe::captureState (ctl);
            capture.positionRoundSeq = 0;
            // Output 4 has slot 0 in { 4 } and no slot in { 2 }. A file is named after the slot,
            // so without one there is nothing to save under.
            capture.positionChannels = c.inPosition ? juce::Array<int> { 4 } : juce::Array<int> { 2 };
            auto& state = Probe::channelState (ctl, 4);
            // Both rows use output 4, so results of the first would otherwise show up in the
            // second.
            state = {};
            // The second row needs samples, or it would stop at the empty buffer and never reach
            // the slot check.
            if (c.hasCombined)
                state.combinedRecording.setSize (1, 480);
            Probe::saveCurrentChannelRecordingAsync (ctl, 4, [&] { ++done; });
            // A refusal calls back before the save returns, so the count is checked at once.
            // Without the callback the loop over the channels would stop here.
            EXPECT_EQ (done, 1);
            EXPECT_TRUE (state.saveFinished);
            EXPECT_FALSE (state.recordingSaved);
        });
        EXPECT_EQ (linesStartingWith (c.line), linesBefore + 1);
    }
    int done = 0;
    onController ([&] (WebWizardController& ctl) { Probe::saveCurrentChannelRecordingAsync (ctl, 9, [&] { ++done; }); });
    EXPECT_EQ (done, 1); // no state for the channel
}

TEST_F (PositionCompletionTest, APairResumeWithoutItsLeftReferenceBlocksTheCommitAndAbortsThePosition)
{
    runOnMessageThread ([&] {
        state.deviceSelection.split = true;
        state.deviceSelection.inputDeviceName = "Mic";
        state.deviceSelection.outputDeviceName = "Speakers";
    });
    onController ([] (WebWizardController& c) {
        // A stored reference with mode nearfield_left makes the commit expect a shift against an
        // earlier session, while no Left reference of this session has been set.
        Probe::timingState (c).canonicalTimingReference
            = object ({ { "canonical", object ({ { "reference", 512.0 }, { "mode", "nearfield_left" } }) } });
        auto& capture = Probe::captureState (c);
        capture.listeningChannels = { 0, 1 };
        capture.positionChannels = { 0, 1 };
        capture.listeningChannelIndex = 1;
        // These samples give the commit something to write, so the missing reference is what stops
        // it.
        Probe::channelState (c, 0).combine.samples.assign (480, 0.5f);
        Probe::commitMultiTakeChannel (c, 0);
        // The abort happens within the commit call: the position is already gone when it returns,
        // with no message to wait for.
        EXPECT_EQ (Probe::capture (c).listeningChannelIndex, -1);
        EXPECT_EQ (Probe::capture (c).channelCaptureStates.size(), 0u);
    });
    EXPECT_EQ (linesStartingWith (utf8 ("WebWizard: listening commit BLOCKED \xe2\x80\x94 cross-session shift expected but no Left timing reference yet (ch 0)")), 1);
    const auto required = events ("onTimingRefLeftFirstRequired");
    ASSERT_EQ (required.size(), 1u);
    EXPECT_TRUE (required[0].toString().startsWith ("Couldn't identify your Left speaker from the channel names."));
    EXPECT_EQ (events ("onSweepAborted").size(), 1u);
}

TEST_F (PositionCompletionTest, AMalformedCaptureAbortsThePositionAndItsRecordSaysSo)
{
    onController ([this] (WebWizardController& c) {
        auto& capture = Probe::captureState (c);
        capture.multiTakeSessionMode = true;
        capture.positionRoundSeq = 2;
        // 0.25 is exact in binary, so the float survives the conversion to double and the record's
        // gain can be compared exactly.
        capture.headroomGain = 0.25f;
        capture.listeningChannels = { 4 };
        capture.positionChannels = { 4 };
        capture.listeningChannelIndex = 0;
        // A set of 1000-sample takes: 1500 samples are no whole number of them.
        Wizard::multiTakeBeginSet (Probe::channelState (c, 4).takeSet, 48000, 1000, 100, false, false, 0.0, 0.0);
        // 1500 samples are one and a half takes of 1000, so the buffer cannot be split into whole
        // takes.
        juce::AudioBuffer<float> recording (1, 1500);
        recording.clear();
        parts.processor->editRecording().makeCopyOf (recording);
        // Entering through the listener interface runs the whole path from a completed measurement
        // through the processing job to the abort.
        static_cast<Wizard::MeasurementStatusListener&> (c).measurementCompleted (4);
    });
    // The outcome arrives through messages, so they are pumped while waiting. The wait asks for
    // both an ended position and idle jobs; the position alone could end while a job still runs.
    ASSERT_TRUE (waitUntil ([this] {
        flushMessages();
        bool aborted = false;
        onController ([&] (WebWizardController& c) { aborted = Probe::capture (c).listeningChannelIndex < 0 && ! Probe::dspJobs (c).busy(); });
        return aborted;
    }));
    flushMessages();

    ASSERT_EQ (parts.archiver->archived.size(), 1u);
    const auto& made = parts.archiver->archived[0];
    EXPECT_EQ (made.kind, "listening");
    EXPECT_EQ (made.physicalChannel, 4);
    EXPECT_EQ (made.slot, 0);
    EXPECT_EQ (made.roundSeq, 2);
    EXPECT_EQ (made.captureSamples, 1500);
    // The capture was the first of its set, and no take had been accepted before it.
    EXPECT_EQ (made.takesBefore, 0);
    EXPECT_DOUBLE_EQ (made.outputGain, 0.25);
    EXPECT_EQ (parts.archiver->archivedSamples[0], 1500);
    ASSERT_FALSE (parts.archiver->rewritten.empty());
    EXPECT_EQ (parts.archiver->rewritten.back().disposition, 6); // listening_malformed, not overwritten by the abort
    EXPECT_EQ (linesStartingWith (utf8 ("WebWizard: multi-take capture malformed (1500 samples) \xe2\x80\x94 aborting position")), 1);
    EXPECT_FALSE (events ("onSweepAborted").empty());
}

TEST_F (PositionCompletionTest, ASavedChannelIsWrittenAtTheRoundedRateAndAnalysedOnlyWhenItsRateHasAProfile)
{
    const struct
    {
        const char* what;
        double deviceRate;
        bool multiTake;
        double headerRate;
    } cases[] = {
        { "single take at 22050 Hz: no profile", 22050.0, false, 22050.0 },
        { "multi-take at a rate just below 48 kHz", 47999.6, true, 48000.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        devices.sampleRate = c.deviceRate;
        // Atomic because the completion callback and the waiting loop may run on different
        // threads.
        std::atomic<int> done { 0 };
        onController ([&] (WebWizardController& ctl) {
            auto& capture = Probe::captureState (ctl);
            capture.multiTakeSessionMode = c.multiTake;
            capture.positionRoundSeq = 3;
            // Output 2 comes second, so slot and output number differ and the file name shows
            // which of them was used.
            capture.positionChannels = { 6, 2 };
            auto& state = Probe::channelState (ctl, 2);
            state = {};
            auto recording = std::make_shared<juce::AudioBuffer<float>> (1, 1000);
            recording->clear();
            recording->setSample (0, 10, 0.5f);
            state.exportBuffer = recording;
            Probe::saveCurrentChannelRecordingAsync (ctl, 2, [&] { ++done; });
            EXPECT_EQ (state.exportBuffer, nullptr); // taken over by the save
        });
        // Unlike the refusals, a real save finishes later, so messages are pumped until its
        // callback has run.
        ASSERT_TRUE (waitUntil ([&] {
            flushMessages();
            return done.load() == 1;
        }));
        onController ([&] (WebWizardController& ctl) {
            const auto& state = Probe::channelState (ctl, 2);
            EXPECT_TRUE (state.saveFinished);
            ASSERT_TRUE (state.recordingSaved);
            const juce::File file (state.savedRecordingPath);
            EXPECT_EQ (file.getFileName(), "rec0003_ch001.wav"); // the slot, not the output channel
            EXPECT_TRUE (state.recordingAnalysis.isVoid()); // 1000 samples hold no sweep to analyse
            EXPECT_EQ (state.recordingPeaks.size(), 360);
            EXPECT_EQ (state.captureRecord.isObject(), c.multiTake);
            if (c.multiTake)
            {
                EXPECT_EQ ((int) state.captureRecord["slot"], 1);
                // The record is still made for a multi-take capture, with the refusal class left
                // empty because there was no analysis to judge.
                EXPECT_TRUE (state.captureRecord["refusal_class"].isVoid());
            }
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
            ASSERT_NE (reader, nullptr);
            EXPECT_EQ (reader->sampleRate, c.headerRate);
            EXPECT_EQ (reader->lengthInSamples, 1000);
        });
        EXPECT_GE (linesStartingWith ("WebWizard: saved channel 2 recording to "), 1);
    }
}

TEST_F (PositionCompletionTest, TheLoopbackStopMarkerIsArmedForThePositionOnlyWithALoopbackReference)
{
    prepareOneSavedOfTwo (0);
    onController ([] (WebWizardController& c) {
        Probe::streamingUpload (c).uploadCreateInFlight = true;
        Probe::finishPositionRecording (c);
        EXPECT_FALSE (Probe::timing (c).loopbackRecoveryArmed);
        EXPECT_EQ (Probe::timing (c).loopbackRecoverySid, -1);
    });
    EXPECT_LT (parts.loopback->stopMarkerOutput(), 0);

    // The rig changes between two positions of one session, so the difference in arming comes from
    // the loopback reference.
    useLoopbackOnSplitRig();
    prepareOneSavedOfTwo (1);
    onController ([] (WebWizardController& c) {
        Probe::finishPositionRecording (c);
        EXPECT_TRUE (Probe::timing (c).loopbackRecoveryArmed);
        // The armed id is the second position's stable id, not its ordinal, which is 1. The tick
        // count starts at 0 for this position.
        EXPECT_EQ (Probe::timing (c).loopbackRecoverySid, 2);
        EXPECT_EQ (Probe::timing (c).loopbackRecoveryTicks, 0);
        EXPECT_TRUE (c.isTimerRunning());
    });
    // Here a negative output means that no stop marker is set, as checked after the first
    // position; arming must choose a real one.
    EXPECT_GE (parts.loopback->stopMarkerOutput(), 0);
}
} // namespace
} // namespace RezovErizo::Testing
