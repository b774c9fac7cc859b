// The sweep abort and the nearfield row's roll-back on their own, with a host that records every
// request and the real session files in a home of their own: what an abort ends and in which
// order, what a roll-back puts back of a re-measured row and drops of a first one, the files it
// deletes and leaves, the Left timing reference it restores, and a start-offset capture's outcome.

#include "wizard/geometry_rows/geo_row_rollback.h"

#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/shell/wizard_neighbours.h"
#include "../session_files/quiet_files_host.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request as one line (log lines with their text, page events with one-line
    JSON); the speaker names, the stream count and the upload session are the test's. */
struct RecordingRollbackHost final : Wizard::GeoRowRollbackHost
{
    // Unlike the finish test's host, this one keeps the message text: "log " leads an info line
    // and "log? " a warning.
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { calls.push_back (hostPageLine (event, payload)); }
    juce::String speakerName (int channel) const override { return speakers.shownName (channel); }
    void stopMeasurement() override { calls.push_back ("stopMeasurement"); }
    void switchToMonitoringMode() override { calls.push_back ("monitoring"); }
    void endLiveLocatingWithRow() override { calls.push_back ("endLiveLocating"); }
    void disarmInputSilenceWatch() override { calls.push_back ("disarmSilenceWatch"); }
    void resetTakeAnalysisState() override { calls.push_back ("resetTakeAnalysis"); }
    void discardPendingTakes() override { calls.push_back ("discardTakes"); }
    void trimGeoLanes() override { calls.push_back ("trimGeoLanes"); }
    void trimListeningLanes() override { calls.push_back ("trimListeningLanes"); }
    void pushSweepProcessing (const juce::String& reason) override { calls.push_back ("sweepEnd " + reason.toStdString()); }
    // The fixed 2 comes back as the countdown in completeStartOffsetCapture, which is why the
    // expected results read "after 2".
    int queuedSweepNotices() const override { return 2; }
    void archiveOtherRecordsAsAccepted() override { calls.push_back ("archiveOthers"); }
    void pushSessionRateState() override { calls.push_back ("rateState"); }
    // Counts audio stream starts. A test raises it between the snapshot and the roll-back to act
    // out a restarted stream.
    int streamStartCount() override { return streamCount; }
    void recordCanonicalLeftReference() override { calls.push_back ("canonicalLeft"); }
    void invalidateLeftTimingReference (const juce::String& reason) override { calls.push_back ("invalidateLeft " + reason.toStdString()); }
    bool uploadSessionActive() const override { return false; }
    void stopTimerIfIdle() override { calls.push_back ("stopTimer"); }
    void completeStartOffsetCapture (int kind, const juce::String& message, const juce::String& detail, int countdown) override
    {
        // Message and detail get brackets of their own, so an empty one still shows: kind 12 with
        // neither reads "startOffsetResult 12 after 2 [] []".
        calls.push_back ("startOffsetResult " + std::to_string (kind) + " after " + std::to_string (countdown) + " [" + message.toStdString()
                         + "] [" + detail.toStdString() + "]");
    }

    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    // Two channels, the second without a name, so that the shown name falls back to "Speaker 2".
    Wizard::WizardState::SpeakerTable speakers { 2, { true, true }, { 0.0f, 0.0f }, { false, false }, { false, false }, { "Left", "" } };
    int streamCount = 1;
};

// What the roll-back asks of the host for any row, in its order.
const std::vector<std::string> rollBackCalls { "endLiveLocating", "disarmSilenceWatch", "resetTakeAnalysis", "archiveOthers", "stopTimer", "monitoring" };

// Builds the roll-back on plain state objects that the tests fill in by hand, so a row or a
// position can be put in flight without playing anything. Only the session files and what they
// need are real enough to touch the disk.
class GeoRowRollbackRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runOnMessageThread ([this] {
            // The files are built on the service and the roll-back on the files, so the order is
            // fixed, and TearDown runs it backwards.
            auth = std::make_unique<Wizard::AuthenticationService>();
            files = std::make_unique<Wizard::SessionFiles> (filesHost, *auth, nullptr, nullptr);
            rollback = std::make_unique<Wizard::GeoRowRollback> (host, geometry, row, listening, *files, timing);
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            rollback.reset();
            files.reset();
            auth.reset();
        });
    }

    void onRollback (const std::function<void (Wizard::GeoRowRollback&)>& work)
    {
        // The tests look at the state as soon as this returns, so the work has to be finished by
        // then.
        runOnMessageThread ([&] { work (*rollback); });
    }

    /** A row parked at channel 0 with its plays 0 and 1 under way. */
    void rowInFlight()
    {
        row.geoRowInProgress = true;
        row.geoParkedChannel = 0;
        row.geoPlays = { 0, 1 };
        // Index 1 is the second of the two plays, so the row is interrupted before its end.
        row.geoPlayIndex = 1;
    }

    /** A file of this session's Geo folder (or of the temporary folder outside it) with some bytes in it. */
    juce::File writtenFile (const juce::String& name, bool insideSession = true)
    {
        // The outside file lies in the temporary home itself, above the session's folder, so it
        // still disappears with the test.
        const auto folder = insideSession ? files->getSessionSubfolder ("geo") : home.home();
        const auto file = folder.getChildFile (name);
        // The tests check only whether the file exists; its content is not read back.
        file.replaceWithText ("RIFF");
        return file;
    }

    // The queued flag is what matters most here: it decides whether a roll-back may delete the
    // file.
    static Wizard::GeoCaptureFile fileEntry (const juce::File& file, int parked, int channel, bool queued)
    {
        Wizard::GeoCaptureFile entry;
        entry.path = file.getFullPathName();
        entry.row = parked;
        entry.channel = channel;
        entry.queued = queued;
        return entry;
    }

    static Wizard::GeoCapture capture (int parked, int channel, double standoffMm)
    {
        Wizard::GeoCapture record;
        record.row = parked;
        record.outputChannel = channel;
        record.standoffMm = standoffMm;
        return record;
    }

    TempHome home;
    RecordingRollbackHost host;
    QuietFilesHost filesHost;
    Wizard::GeometryRows geometry;
    // Tests reset this with "row = {}" between cases, which works because it is the bare state and
    // not the capture object that normally owns it.
    Wizard::GeoRowCaptureState row;
    Wizard::ListeningCaptureState listening;
    Wizard::SessionTiming timing;
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::SessionFiles> files;
    std::unique_ptr<Wizard::GeoRowRollback> rollback;
};

// A direct abort runs its whole sequence even with nothing in flight: the engine stops, the watch
// is disarmed, pending takes go and the notice is sent. What was in flight only adds steps to it.
TEST_F (GeoRowRollbackRules, AnAbortEndsWhatIsInFlightAndSendsItsNoticeLast)
{
    struct Case
    {
        const char* name;
        bool row, position, startOffset;
        const char* reason;
        std::vector<std::string> middle; // between the engine's stop and the shared tail
        const char* notice;
    };
    // The empty brackets say that an aborted capture reports neither a message nor a detail; the
    // kind alone carries the cause.
    const std::string offsetResult = "startOffsetResult %d after 2 [] []";
    // The outcome follows the complete roll-back, so it is appended after "monitoring", the last
    // of the roll-back's calls.
    auto withResult = [&] (int code) {
        auto calls = rollBackCalls;
        calls.push_back (juce::String::formatted (offsetResult.c_str(), code).toStdString());
        return calls;
    };
    // A null reason ends up as an empty notice, and any other reason is passed on unchanged. For a
    // start-offset capture the reason also picks the outcome: 12 without one, 5 for "rateChanged".
    const std::vector<Case> cases {
        { "nothing in flight", false, false, false, nullptr, {}, "" },
        { "a listening position", false, true, false, "deviceStopped", {}, "deviceStopped" },
        { "a nearfield row", true, false, false, nullptr, rollBackCalls, "" },
        { "a start-offset capture the page stopped", true, false, true, nullptr, withResult (12), "" },
        { "a start-offset capture a device change stopped", true, false, true, "rateChanged", withResult (5), "rateChanged" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.take();
        // The state objects are shared by all the cases, so each one starts from default values.
        row = {};
        listening = {};
        if (c.row)
            rowInFlight();
        timing.startOffset() = {};
        timing.startOffset().running = c.startOffset;
        juce::File positionFile;
        if (c.position)
        {
            // Channel 1 of the two is playing for position 0, and one recording already lies on
            // disk. The abort has to delete that file as well as forget its path.
            listening.listeningChannelIndex = 1;
            listening.recordingPositionIndex = 0;
            listening.listeningChannels = { 0, 1 };
            positionFile = writtenFile ("rec0001.wav");
            listening.positionRecordingFiles.add (positionFile.getFullPathName());
        }

        onRollback ([&] (Wizard::GeoRowRollback& r) { r.abortSweep (c.reason); });

        // The engine stops before any record is touched. The notice comes last, so by the time it
        // goes out the state is already settled.
        std::vector<std::string> expected { "log WebWizard: abortSweep", "stopMeasurement" };
        expected.insert (expected.end(), c.middle.begin(), c.middle.end());
        expected.insert (expected.end(), { "disarmSilenceWatch", "discardTakes" });
        // Lanes are trimmed only for the kind of capture that was in flight.
        if (c.row)
            expected.push_back ("trimGeoLanes");
        if (c.position)
            expected.push_back ("trimListeningLanes");
        // For a nearfield row "monitoring" and "stopTimer" occur twice, once from the roll-back
        // and once from this shared tail, and the test expects both.
        expected.insert (expected.end(), { "monitoring", "stopTimer", std::string ("sweepEnd ") + c.notice });
        EXPECT_EQ (host.take(), expected);
        // These hold in every case, also where nothing was in flight: -1 and empty lists are the
        // resting values.
        EXPECT_FALSE (row.geoRowInProgress);
        EXPECT_EQ (listening.listeningChannelIndex, -1);
        EXPECT_EQ (listening.recordingPositionIndex, -1);
        EXPECT_TRUE (listening.listeningChannels.isEmpty());
        EXPECT_TRUE (listening.positionRecordingFiles.isEmpty());
        if (c.position)
            EXPECT_FALSE (positionFile.exists());
        EXPECT_FALSE (timing.startOffset().running);
    }
}

TEST_F (GeoRowRollbackRules, OnlyACaptureInFlightIsAbortedWhenTheDeviceAsks)
{
    struct Case
    {
        const char* name;
        int recordingPosition, listeningChannel;
        bool row;
        const char* line; // the warning; null: nothing happens
    };
    // An index of -1 means none. Either of the two indices is enough to count as a listening
    // position in flight, while a row is recognised by its own flag.
    const std::vector<Case> cases {
        { "nothing in flight", -1, -1, false, nullptr },
        { "a position being saved", 0, -1, false, "log? WebWizard: aborting the listening position in flight - noMicSignal" },
        { "a position's sweep", -1, 2, false, "log? WebWizard: aborting the listening position in flight - noMicSignal" },
        { "a nearfield row", -1, -1, true, "log? WebWizard: aborting the nearfield row in flight - noMicSignal" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        row = {};
        listening = {};
        if (c.row)
            rowInFlight();
        listening.recordingPositionIndex = c.recordingPosition;
        listening.listeningChannelIndex = c.listeningChannel;
        onRollback ([] (Wizard::GeoRowRollback& r) { r.abortCaptureInFlight ("noMicSignal"); });
        const auto calls = host.take();
        if (c.line == nullptr)
        {
            // With nothing in flight not even abortSweep's log line appears, so this entry point
            // returns before the sequence that a direct abort would run.
            EXPECT_TRUE (calls.empty());
            continue;
        }
        // Guards the fixed indices below. Only the ends of the list are compared, because the
        // steps between them are covered by the test of the abort itself.
        ASSERT_GE (calls.size(), 3u);
        EXPECT_EQ (calls[0], c.line);
        EXPECT_EQ (calls[1], "log WebWizard: abortSweep");
        EXPECT_EQ (calls.back(), "sweepEnd noMicSignal");
    }
}

TEST_F (GeoRowRollbackRules, AReMeasuredRowGetsItsPreviousCaptureBack)
{
    auto& state = files->state();
    state.speakerTable = { { true, "Left" }, { true, "Right" } };
    // Four files with four fates: the old capture to be restored, a new file to be deleted, a new
    // one already queued for upload, and one outside the session's folder. The last two have to
    // survive.
    const auto oldFile = writtenFile ("000000.wav");
    const auto newFile = writtenFile ("000000_s1.wav");
    const auto queuedFile = writtenFile ("000001_s1.wav");
    const auto foreignFile = writtenFile ("elsewhere.wav", false);
    const juce::var oldEnvelope (juce::Array<juce::var> { 0.5, 0.25 });

    // The row as it was: measured at 500 mm with one capture, its file, its preview and arrivals.
    auto& snapshot = geometry.sweepAbort().geoRowSnapshot;
    snapshot.valid = true;
    snapshot.parkedChannel = 0;
    snapshot.measured = true;
    snapshot.standoffMm = 500.0;
    snapshot.captures.add (capture (0, 0, 500.0));
    snapshot.files.add (fileEntry (oldFile, 0, 0, true));
    // Names and values are parallel lists: the preview at an index belongs to the name at the same
    // index.
    snapshot.envelopeNames.add ("geo/000000.wav");
    snapshot.envelopeValues.add (oldEnvelope);
    snapshot.arrivals.add (juce::JSON::parse (R"({"parkedChannel":0,"old":true})"));

    // The re-measure under way wrote three files (one already queued) and replaced the records.
    rowInFlight();
    // Row 0's record at 420 mm has to give way to the one at 500 mm from the snapshot.
    state.geoCaptures.add (capture (0, 1, 420.0));
    state.geoCaptures.add (capture (1, 0, 300.0)); // another row's: untouched
    state.geoCaptureFiles.add (fileEntry (newFile, 0, 0, false));
    state.geoCaptureFiles.add (fileEntry (queuedFile, 0, 1, true));
    state.geoCaptureFiles.add (fileEntry (foreignFile, 0, 1, false));
    // The first three digits are the row, so "geo/000001.wav" belongs to the row being rolled back
    // and "geo/001000.wav" to row 1, whose preview has to stay.
    state.envelopePreviews.set ("geo/000001.wav", juce::var (1.0));
    state.envelopePreviews.set ("geo/001000.wav", juce::var (2.0));
    state.geoArrivals.add (juce::JSON::parse (R"({"parkedChannel":0,"old":false})"));
    // The roll-back looks for files to delete in this list. It holds bare paths, so only the
    // entries in geoCaptureFiles tell that one of the three is queued.
    auto& written = geometry.sweepAbort().geoRowNewFiles;
    written.addArray ({ newFile.getFullPathName(), queuedFile.getFullPathName(), foreignFile.getFullPathName() });

    onRollback ([] (Wizard::GeoRowRollback& r) { r.rollBackRow(); });

    const auto calls = host.take();
    // The first four of the usual calls come before the records are put back and the last two,
    // "stopTimer" and "monitoring", after it. The lines special to this row therefore belong in
    // between.
    auto expected = std::vector<std::string> (rollBackCalls.begin(), rollBackCalls.begin() + 4);
    expected.push_back ("log? WebWizard: GEO row aborted - left " + foreignFile.getFullPathName().toStdString()
                        + " in place: it is not a file of this session's folder");
    // The dash is written as its UTF-8 bytes, so the text has to go through fromUTF8 to compare
    // equal. The counts match the snapshot's one capture and one file entry, not the three files
    // of the re-measure.
    expected.push_back (juce::String::fromUTF8 ("log WebWizard: GEO row aborted \xe2\x80\x94 restored the previous capture of parked=0 "
                                                "(1 manifest row(s), 1 upload(s), measured=1)")
                            .toStdString());
    // The page gets the preview twice: "envelope" for the parked speaker's own play, channel 0 of
    // row 0, and "playEnvelopes" with one named entry for each restored preview.
    expected.push_back (R"(page onGeoRowRestored {"parkedChannel": 0, "standoffMm": 500.0, "envelope": [0.5, 0.25], )"
                        R"("playEnvelopes": [{"name": "geo/000000.wav", "env": [0.5, 0.25]}]})");
    expected.insert (expected.end(), rollBackCalls.begin() + 4, rollBackCalls.end());
    EXPECT_EQ (calls, expected);

    // Only the unqueued file of this session's folder is gone.
    EXPECT_FALSE (newFile.exists());
    // A queued file may still be needed by the upload, so it stays on disk although its entry is
    // dropped below.
    EXPECT_TRUE (queuedFile.exists());
    EXPECT_TRUE (foreignFile.exists());
    EXPECT_TRUE (oldFile.exists());
    // The list is emptied even though two of its files were left in place, so a later roll-back
    // does not come back to them.
    EXPECT_TRUE (written.isEmpty());

    ASSERT_EQ (state.geoCaptures.size(), 2);
    // The restored record is appended after the rows that were kept, so row 1 now comes first.
    EXPECT_EQ (state.geoCaptures[0].row, 1);
    EXPECT_EQ (state.geoCaptures[1].row, 0);
    EXPECT_EQ (state.geoCaptures[1].standoffMm, 500.0);
    // With a snapshot the row's entries are replaced as a whole, so the queued file's entry goes
    // too. A first row, which has nothing to restore, keeps its queued entries.
    ASSERT_EQ (state.geoCaptureFiles.size(), 1);
    EXPECT_EQ (state.geoCaptureFiles[0].path, oldFile.getFullPathName());
    EXPECT_FALSE (state.envelopePreviews.contains ("geo/000001.wav"));
    EXPECT_TRUE (state.envelopePreviews.contains ("geo/001000.wav"));
    EXPECT_EQ (state.envelopePreviews["geo/000000.wav"], oldEnvelope);
    ASSERT_EQ (state.geoArrivals.size(), 1);
    EXPECT_TRUE ((bool) state.geoArrivals[0]["old"]);
    ASSERT_GE (state.geoSpeakerRows.size(), 1);
    EXPECT_TRUE (state.geoSpeakerRows[0].measured);
    EXPECT_EQ (state.geoSpeakerRows[0].standoffMm, 500.0);
    // The snapshot is used up by the restore and cannot be applied a second time.
    EXPECT_FALSE (snapshot.valid);
    EXPECT_EQ (row.geoParkedChannel, -1);
    EXPECT_EQ (row.geoPlayIndex, -1);
}

TEST_F (GeoRowRollbackRules, AFirstRowLeavesOnlyWhatIsAlreadyQueued)
{
    auto& state = files->state();
    const auto queuedFile = writtenFile ("002000.wav");
    // The snapshot stays invalid, yet its parked channel still names the row to drop.
    // rowInFlight() sets the capture state's own channel to 0, so the removal of row 2's records
    // shows that the snapshot's number is the one used.
    geometry.sweepAbort().geoRowSnapshot.parkedChannel = 2; // no previous capture of the row
    rowInFlight();
    state.geoCaptures.add (capture (2, 0, 300.0));
    state.geoCaptures.add (capture (1, 0, 300.0));
    state.geoCaptureFiles.add (fileEntry (queuedFile, 2, 0, true));
    // This path need not exist: it is not in the list of newly written files, so the roll-back
    // drops its entry without a deletion or a warning.
    state.geoCaptureFiles.add (fileEntry (juce::File ("/nowhere/002001.wav"), 2, 1, false));
    state.envelopePreviews.set ("geo/002000.wav", juce::var (1.0));

    onRollback ([] (Wizard::GeoRowRollback& r) { r.rollBackRow(); });

    EXPECT_EQ (host.take(), rollBackCalls); // nothing restored, nothing told
    // Row 2's capture record is dropped although its queued file remains; row 1's record is not
    // affected.
    ASSERT_EQ (state.geoCaptures.size(), 1);
    EXPECT_EQ (state.geoCaptures[0].row, 1);
    ASSERT_EQ (state.geoCaptureFiles.size(), 1);
    EXPECT_TRUE (state.geoCaptureFiles[0].queued);
    EXPECT_TRUE (queuedFile.exists());
    // The preview goes even for the queued file, because previews follow the row and not the
    // upload.
    EXPECT_FALSE (state.envelopePreviews.contains ("geo/002000.wav"));
    EXPECT_EQ (geometry.sweepAbort().geoRowSnapshot.parkedChannel, -1);
}

TEST_F (GeoRowRollbackRules, TheLeftTimingReferenceGoesBackToItsSnapshot)
{
    struct Case
    {
        const char* name;
        bool changedByRow;
        int streamAtRollBack;
        std::vector<std::string> timingCalls;
    };
    const auto restored = juce::String::fromUTF8 ("log WebWizard: GEO row aborted \xe2\x80\x94 rolled the Left timing reference back to "
                                                  "arrival 100.000, cross-session offset 12.500 samples")
                              .toStdString();
    const std::string invalidated = "invalidateLeft the aborted nearfield row's timing snapshot was taken on an earlier audio stream (epoch 1)";
    // On the same stream a line is logged only if the row moved the reference, and the rate state
    // is pushed either way. After a restart the reference is recorded first and then invalidated,
    // since an arrival measured on stream 1 does not hold on stream 2.
    const std::vector<Case> cases {
        { "unchanged on the same stream", false, 1, { "rateState" } },
        { "moved by the row on the same stream", true, 1, { restored, "rateState" } },
        { "unchanged, the stream restarted since", false, 2, { "rateState", "canonicalLeft", invalidated } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto& t = timing.state();
        t = {};
        t.leftReferenceChannel = 0;
        t.leftFiducialEstablished = true;
        t.leftFiducialArrival = 100.0;
        t.timingReferenceMode = "nearfield_left";
        t.crossSessionOffsetApplied = true;
        t.crossSessionOffset = 12.5;
        t.capturesSinceOffset = 3;
        // The snapshot remembers the stream count it was taken at, which is the "epoch 1" in the
        // expected reason.
        host.streamCount = 1;
        host.take();
        onRollback ([] (Wizard::GeoRowRollback& r) { r.snapshotTimingReferenceForRow(); });
        // Moves each of the four values checked at the end, so one that the roll-back failed to
        // restore would show: arrival 100 to 140, offset 12.5 to -3, count 3 to 4, and the mode.
        if (c.changedByRow)
        {
            t.leftFiducialArrival = 140.0;
            t.crossSessionOffset = -3.0;
            t.capturesSinceOffset = 4;
            t.timingReferenceMode = "loopback";
        }
        // Set after the snapshot, so a value of 2 makes the roll-back find a different stream from
        // the one it was taken on.
        host.streamCount = c.streamAtRollBack;
        rowInFlight();

        onRollback ([] (Wizard::GeoRowRollback& r) { r.rollBackRow(); });

        auto expected = std::vector<std::string> (rollBackCalls.begin(), rollBackCalls.begin() + 4);
        expected.insert (expected.end(), c.timingCalls.begin(), c.timingCalls.end());
        expected.insert (expected.end(), rollBackCalls.begin() + 4, rollBackCalls.end());
        EXPECT_EQ (host.take(), expected);
        // These also hold after the restart, because the host only records the invalidation and
        // leaves the state as the roll-back set it.
        EXPECT_EQ (t.leftFiducialArrival, 100.0);
        EXPECT_EQ (t.crossSessionOffset, 12.5);
        EXPECT_EQ (t.capturesSinceOffset, 3);
        EXPECT_EQ (t.timingReferenceMode, "nearfield_left");
        // Cleared once it has been used, so another roll-back does not restore the same reference
        // again.
        EXPECT_FALSE (geometry.sweepAbort().geoRowSnapshot.hasTimingReference);
    }
}

TEST_F (GeoRowRollbackRules, AStartOffsetCaptureReportsItsOutcomeAfterTheRollBack)
{
    struct Case
    {
        const char* name;
        int outcome, parkedChannel;
        const char* message; // what the page is told for a silent Left play
    };
    // Only outcome 9, the silent play, brings a text for the page, and it names the speaker by its
    // shown name: channel 0 is "Left", channel 1 has no name and becomes "Speaker 2". Outcome 7
    // leaves the message empty and passes on the detail alone.
    const std::vector<Case> cases {
        { "a play refused as silent, its speaker named", 9, 0,
          "No sound was detected from Left. Please check to make sure that it's connected and turned on." },
        { "a play refused as silent, its speaker unnamed", 9, 1,
          "No sound was detected from Speaker 2. Please check to make sure that it's connected and turned on." },
        { "a clip at the last level step", 7, 0, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.take();
        rowInFlight();
        auto& offset = timing.startOffset();
        offset.running = true;
        offset.outcomeKind = c.outcome;
        offset.detail = "its detail";
        // The start-offset row keeps its own parked channel, and the speaker in the message is
        // looked up by this one.
        timing.startOffsetRow().parkedChannel = c.parkedChannel;
        row.geoParkedChannel = 5; // the capture state's own row is not the one reported

        onRollback ([] (Wizard::GeoRowRollback& r) { r.rollBackRow(); });

        const auto calls = host.take();
        ASSERT_FALSE (calls.empty());
        // The result has to be the last call, so whoever receives it finds the row already rolled
        // back and monitoring resumed.
        EXPECT_EQ (calls.back(), "startOffsetResult " + std::to_string (c.outcome) + " after 2 [" + c.message + "] [its detail]");
        EXPECT_FALSE (offset.running);
        // Kind 11 with an empty detail is the resting state, so the next capture does not inherit
        // this one's outcome.
        EXPECT_EQ (offset.outcomeKind, 11);
        EXPECT_TRUE (offset.detail.isEmpty());
        EXPECT_EQ (timing.startOffsetRow().parkedChannel, -1);
    }
}
} // namespace
} // namespace RezovErizo::Testing
