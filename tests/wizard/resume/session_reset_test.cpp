// What a new or adopted measurement starts without, and a stored speaker map loaded into
// the running controller.

#include "wizard/shell/faked_session_controller.h"

#include "support/temp_home.h"

#include "wizard/clock/clock_gate_run.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

namespace
{
// Gives the tests an upload session they can bind at will and the opening of the log line a drop
// writes. Controller members are reached through Probe inside onController, while the shared
// wizard state is set and read inside runOnMessageThread.
class SessionResetTest : public FakedSessionController
{
protected:
    // An empty id gives an inactive session, which stands for captures with no server measurement
    // behind them. Any other id makes the session active under that id.
    void bindUploadSession (const juce::String& measurementId)
    {
        Wizard::UploadManager::SessionState session;
        session.active = measurementId.isNotEmpty();
        session.measurementId = measurementId;
        uploads.setSession (session);
    }

    // The text stops before the counts, so a drop line is counted whatever numbers it carries.
    static constexpr const char* droppedLine = "WebWizard: new measurement - dropped ";
};
} // namespace

// The release depends on two things, either of which is enough: a bound measurement id, or a
// create request still in flight. With "" and no create running, the local session is left alone
// and both pending records stay; with "" and a create running it is released once, just as for
// "m-1".
TEST_F (SessionResetTest, TheLocalUploadSessionIsReleasedOnlyWhenBoundToAServerMeasurement)
{
    const struct
    {
        const char* measurementId;
        bool createInFlight;
        // Also decides the record checks below: one release goes with one archived listening
        // record and one record left pending, no release with none archived and two left.
        int releases;
    } cases[] { { "m-1", false, 1 }, { "", false, 0 }, { "", true, 1 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.measurementId) + (c.createInFlight ? " create in flight" : ""));
        bindUploadSession (c.measurementId);
        // The counter keeps running across the cases, so each case compares against its own
        // starting value.
        const int before = uploads.localSessionReleases.load();
        onController ([&] (WebWizardController& w) {
            // A listening record still pending is settled as an aborted position; a geo one
            // waits for its row either way.
            auto& pending = Probe::diagnostics (w).pendingRecords;
            // The second case leaves both of its records pending. Without this clear the third
            // would start with four instead of two.
            pending.clear();
            pending.emplace_back().kind = "listening";
            pending.emplace_back().kind = "geo";
            parts.archiver->rewritten.clear();
            Probe::streamingUpload (w).uploadCreateInFlight = c.createInFlight;
            Probe::dropPreviousMeasurementCaptures (w);
            // The create flag must be down after the drop in every case, including those that
            // never raised it.
            EXPECT_FALSE (Probe::streamingUpload (w).uploadCreateInFlight);
            const auto& archived = parts.archiver->rewritten;
            // A failed ASSERT here returns from the lambda only, so the release count after it is
            // still checked for this case.
            ASSERT_EQ (archived.size(), c.releases > 0 ? 1u : 0u);
            if (! archived.empty())
            {
                EXPECT_EQ (archived[0].kind, "listening");
                EXPECT_EQ (archived[0].disposition, Wizard::DiagDisposition::listeningPositionAbort);
            }
            ASSERT_EQ (pending.size(), c.releases > 0 ? 1u : 2u);
            // The geo record was added last, so it is at the back whether or not the listening
            // record before it was taken out.
            EXPECT_EQ (pending.back().kind, "geo");
        });
        EXPECT_EQ (uploads.localSessionReleases.load() - before, c.releases);
    }
}

// Works in three stages: fill each piece of per-measurement bookkeeping with a value that differs
// from its empty one, drop, then read everything back. A field added to the controller's
// per-measurement state needs a line in both the first and the last stage, or a leftover would go
// unnoticed here.
TEST_F (SessionResetTest, DroppingClearsTheBookkeepingAndNamesWhatWasDropped)
{
    onController ([] (WebWizardController& w) {
        Probe::captureState (w).recordedPositionCount = 2;
        // The count and the list are separate fields, so both are filled here and both are checked
        // after the drop.
        Probe::captureState (w).recordedPositions.resize (2);
        Probe::captureState (w).positionSidCounter = 2;
        Probe::sessionFiles (w).geoCaptures.add ({});
        auto& flow = Probe::resumeFlow (w);
        Probe::streamingUpload (w).uploadGridHighWater = 5;
        flow.serverFileListUnknown = true;
        flow.positionRebuildInFlight = true;
        flow.resumeHasGeoMeasuredChannels = true;
        Probe::job (w).submitAfterUploads = true;
        Probe::job (w).keptMeasurementId = "kept";
        Probe::job (w).capturesChangedSinceUpload = true;
        auto& capture = Probe::captureState (w);
        capture.positionRecordingFiles.add ("/tmp/half.wav");
        capture.positionEnvelopes.add (juce::var (1));
        capture.positionStreamStarts.add (12);
        Probe::geoCapture (w).geoLastRowParkedChannel = 3;
        Probe::geoCapture (w).geoLastRowSuggestedTrimDb = { 1.0f };
        Probe::sessionFiles (w).geoCaptureFiles.add ({ "/tmp/geo.wav", {}, -1, 0, true, false });
        Probe::sweepAbort (w).geoRowNewFiles.add ("/tmp/geo-row.wav");
        Probe::geoPlay (w).rowCaptureNames.add ("001001");
        Probe::geoPlay (w).rowEnvelope = juce::var (new juce::DynamicObject());
        Probe::timingState (w).loopbackPositionResults[1] = {};
        // A live localization left running is what makes the drop send onLocalizationStopped to
        // the page.
        Probe::liveLocateRun (w).liveLocalizationActive = true;
    });
    // The input level record belongs to the shared state and not to the controller's own parts, so
    // it is filled and later read on the message thread.
    runOnMessageThread ([this] {
        state.osInputLevel.readCount = 3;
        state.osInputLevel.capturedThisSession = true;
    });
    int generationBefore = 0;
    onController ([&] (WebWizardController& w) {
        // Read in the same block as the drop, so that the drop's own increment is the one change
        // between the two readings.
        generationBefore = Probe::resumeFlow (w).positionRebuildGeneration;
        Probe::dropPreviousMeasurementCaptures (w);
    });

    onController ([&] (WebWizardController& w) {
        const auto& flow = Probe::resumeFlow (w);
        EXPECT_EQ (Probe::streamingUpload (w).uploadGridHighWater, 0);
        EXPECT_FALSE (flow.serverFileListUnknown);
        EXPECT_FALSE (flow.positionRebuildInFlight);
        EXPECT_FALSE (flow.resumeHasGeoMeasuredChannels);
        EXPECT_EQ (flow.positionRebuildGeneration, generationBefore + 1); // a rebuild in flight lands stale
        EXPECT_FALSE (Probe::job (w).submitAfterUploads);
        EXPECT_TRUE (Probe::job (w).keptMeasurementId.isEmpty());
        EXPECT_FALSE (Probe::job (w).capturesChangedSinceUpload);
        const auto& capture = Probe::capture (w);
        EXPECT_TRUE (capture.positionRecordingFiles.isEmpty());
        EXPECT_TRUE (capture.positionEnvelopes.isEmpty());
        EXPECT_TRUE (capture.positionStreamStarts.isEmpty());
        // Output channels count from 0, so -1 is the value for no parked channel; a reset to 0
        // would name the first output.
        EXPECT_EQ (Probe::geoCapture (w).geoLastRowParkedChannel, -1);
        EXPECT_TRUE (Probe::geoCapture (w).geoLastRowSuggestedTrimDb.empty());
        EXPECT_TRUE (Probe::sweepAbort (w).geoRowNewFiles.isEmpty());
        EXPECT_TRUE (Probe::geoPlay (w).rowCaptureNames.isEmpty());
        // The envelope must go back to a void value. The empty object set above would not pass,
        // since an object is not void even without properties.
        EXPECT_TRUE (Probe::geoPlay (w).rowEnvelope.isVoid());
        EXPECT_TRUE (Probe::sessionFiles (w).geoCaptureFiles.isEmpty());
        EXPECT_TRUE (Probe::timing (w).loopbackPositionResults.empty());
        EXPECT_EQ (Probe::capture (w).recordedPositionCount, 0);
        EXPECT_TRUE (Probe::capture (w).recordedPositions.isEmpty());
        EXPECT_EQ (Probe::capture (w).positionSidCounter, 0);
        EXPECT_TRUE (Probe::sessionFiles (w).geoCaptures.isEmpty());
        EXPECT_FALSE (Probe::liveLocateRun (w).liveLocalizationActive);
    });
    runOnMessageThread ([this] {
        EXPECT_EQ (state.osInputLevel.readCount, 0);
        EXPECT_FALSE (state.osInputLevel.capturedThisSession);
    });
    EXPECT_EQ (events ("onLocalizationStopped").size(), 1u);
    // The numbers come from the setup: two recorded positions and one nearfield capture.
    EXPECT_EQ (linesStartingWith ("WebWizard: new measurement - dropped 2 position(s) and 1 nearfield recording(s) left by "
                                  "the previous one"),
               1);

    // A second drop finds nothing: no line, and the page hears nothing more.
    onController ([] (WebWizardController& w) { Probe::dropPreviousMeasurementCaptures (w); });
    // Both totals count from the start of the test, so staying at 1 shows that the second drop
    // added neither a line nor an event.
    EXPECT_EQ (linesStartingWith (droppedLine), 1);
    EXPECT_EQ (events ("onLocalizationStopped").size(), 1u);
}

// A snapshot file is deleted only when the snapshot is valid, no live entry lists the same path,
// and the path is not a symbolic link. Of the four files in the snapshot, 001003.wav alone meets
// all three conditions. The snapshot itself is emptied in either case.
TEST_F (SessionResetTest, DiscardingTheReMeasureSnapshotDeletesOnlyFilesNoLiveCaptureLists)
{
    const auto folder = uniqueTempChild ("snapshot");
    ASSERT_TRUE (folder.createDirectory());
    const auto listed = folder.getChildFile ("001002.wav");
    const auto named = folder.getChildFile ("001005.wav");
    const auto orphan = folder.getChildFile ("001003.wav");
    const auto target = folder.getChildFile ("elsewhere.wav");
    const auto link = folder.getChildFile ("001004.wav");
    for (const auto& file : { listed, named, orphan, target })
        ASSERT_TRUE (file.replaceWithText ("RIFF"));
    // The call is made on the file pointed to and takes the link to create: 001004.wav becomes a
    // link to elsewhere.wav.
    ASSERT_TRUE (target.createSymbolicLink (link, true));

    onController ([&] (WebWizardController& w) {
        auto& abort = Probe::sweepAbort (w);
        // One live entry names the listed file in other letter case.
        auto& live = Probe::sessionFiles (w).geoCaptureFiles;
        // The path differs from the snapshot's only in ".WAV" against ".wav". The file must
        // survive, so the comparison has to ignore letter case; an exact match would delete a
        // recording still in use.
        live.add ({ folder.getChildFile ("001002.WAV").getFullPathName(), {}, -1, 1, true, false });
        // This entry already has a server name, and that must not cost its local file the
        // protection.
        live.add ({ named.getFullPathName(), "geo/001005.wav", 5, 1, false, false });
        auto& snapshot = abort.geoRowSnapshot;
        snapshot.valid = true;
        snapshot.parkedChannel = 1;
        // The link is listed but its target is not, so the target could only be lost by following
        // the link.
        for (const auto& file : { listed, named, orphan, link })
            snapshot.files.add ({ file.getFullPathName(), {}, -1, 1, false, false });
        Probe::discardGeoCaptures (w);
        EXPECT_FALSE (abort.geoRowSnapshot.valid);
        EXPECT_EQ (abort.geoRowSnapshot.parkedChannel, -1);
        EXPECT_TRUE (abort.geoRowSnapshot.files.isEmpty());
        EXPECT_EQ (live.size(), 2) << "the live list is not the snapshot's";
    });
    EXPECT_TRUE (listed.existsAsFile());
    EXPECT_TRUE (named.existsAsFile());
    EXPECT_FALSE (orphan.exists());
    EXPECT_TRUE (link.isSymbolicLink()) << "a link is never followed or removed";
    EXPECT_TRUE (target.existsAsFile());

    // Without a held snapshot nothing is deleted.
    ASSERT_TRUE (orphan.replaceWithText ("RIFF"));
    onController ([&] (WebWizardController& w) {
        // The first discard left valid at false. Adding a file does not raise it again, so the
        // list is emptied while the file stays on disk.
        Probe::sweepAbort (w).geoRowSnapshot.files.add ({ orphan.getFullPathName(), {}, -1, 1, false, false });
        Probe::discardGeoCaptures (w);
        EXPECT_TRUE (Probe::sweepAbort (w).geoRowSnapshot.files.isEmpty());
    });
    EXPECT_TRUE (orphan.existsAsFile());
    folder.deleteRecursively();
}

// The rate to remember is picked in a fixed order. Without keep it becomes 0. Otherwise a resume's
// stored rate wins, then the latched rate if positions were recorded at it, and failing both the
// earlier value stays. The first case has 96000 stored and 48000 latched and remembers 96000; the
// fourth has 44100 latched but no positions and stays at 32000.
TEST_F (SessionResetTest, ClearingTheSessionRateRemembersTheRateTheNextSessionMustMatch)
{
    const struct
    {
        const char* name;
        const char* mode;
        // The first three are sample rates in Hz, with 0 for none: stored with the resumed
        // measurement, latched by this session, and remembered from an earlier one. The last is
        // the number of recorded positions.
        int expectedRate, latched, remembered, positions;
        bool keep;
        int rememberedAfter;
    } cases[] {
        { "a 96 kHz resume on the home page", "resume", 96000, 48000, 0, 0, true, 96000 },
        { "a resume without a stored rate, captures at the latch", "fork", 0, 44100, 0, 1, true, 44100 },
        { "captures at the latch", "", 0, 44100, 32000, 2, true, 44100 },
        { "no captures: the remembered rate stays", "", 0, 44100, 32000, 0, true, 32000 },
        { "nothing latched: the remembered rate stays", "", 0, 0, 32000, 3, true, 32000 },
        { "a resume ended forgets the rate", "resume", 96000, 96000, 48000, 1, false, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The second argument of the clear ends up in the log line, so the prefix searched for
        // includes the reason "why".
        const int linesBefore = linesStartingWith ("WebWizard: session sample rate cleared - why");
        onController ([&] (WebWizardController& w) {
            Probe::resumeState (w).mode = c.mode;
            Probe::resumeState (w).expectedSampleRate = c.expectedRate;
            Probe::deviceState (w).sessionSampleRateHz = c.latched;
            Probe::deviceState (w).previousSessionRateHz = c.remembered;
            // The device snapshot and the owed clock gate belong to the session being cleared.
            // They are raised for each case and must be gone whichever rate is remembered.
            Probe::deviceState (w).rateSnapshotValid = true;
            Probe::deviceState (w).snapshotDeviceHz = 48000.0;
            Probe::clockGateState (w).clockGateOwed = true;
            Probe::captureState (w).recordedPositionCount = c.positions;
            Probe::captureState (w).osInputLevelEnabled = Probe::captureState (w).osInputLevelCopyTaken = true;
            Probe::clearSessionSampleRate (w, "why", c.keep);
            EXPECT_FALSE (Probe::capture (w).osInputLevelCopyTaken) << "the next capture chooses again";
            EXPECT_FALSE (Probe::capture (w).osInputLevelEnabled);
            EXPECT_EQ (Probe::device (w).sessionSampleRateHz, 0);
            EXPECT_EQ (Probe::device (w).previousSessionRateHz, c.rememberedAfter);
            EXPECT_FALSE (Probe::device (w).rateSnapshotValid);
            EXPECT_EQ (Probe::device (w).snapshotDeviceHz, 0.0);
            EXPECT_FALSE (Probe::clockGate (w).clockGateOwed);
        });
        // The line is written only when there was a latched rate to clear, so the case with
        // nothing latched expects none.
        EXPECT_EQ (linesStartingWith ("WebWizard: session sample rate cleared - why") - linesBefore, c.latched > 0 ? 1 : 0);
    }
}

// Follows one stored map through the controller into the shared state. The names sit at compact
// places 0, 1, 2 and belong on outputs 0, 2, 5, so the table grows to six rows with 1, 3 and 4
// disabled. Group [0, 1] holds compact places too and becomes main 0 with support 2.
TEST_F (SessionResetTest, AStoredSpeakerMapBecomesTheWizardsSpeakersGroupsAndMicrophone)
{
    const auto meta = juce::JSON::parse (R"({
        "speaker_names": ["Front L", "Front R", "Sub"],
        "speaker_channels": [0, 2, 5],
        "is_subwoofer": [false, false, true],
        "speaker_groups": [[0, 1]],
        "group_names": ["Mains"],
        "headroom_db": -20,
        "device_info": { "selected_input": 1, "mic_gain_db": 12.345, "mic_name": " Mic  A ",
                         "output_channels": 8 }
    })");
    onController ([&] (WebWizardController& w) {
        // Output 5 needs six outputs, so a session that recorded four draws the warning at the
        // end. The output_channels value of 8 in device_info does not prevent it, and the map is
        // loaded all the same.
        Probe::resumeState (w).expectedOutputCount = 4; // fewer than the map needs
        Probe::loadSpeakerMapFromMeta (w, meta, "m-7", true, nullptr);
        // -20 dB as a linear gain is 10^(-20/20) = 0.1.
        EXPECT_FLOAT_EQ (Probe::capture (w).headroomGain, 0.1f);
        ASSERT_NE (Probe::measurementManager (w), nullptr);
        EXPECT_EQ (Probe::measurementManager (w)->getInputChannel(), 1);
    });
    runOnMessageThread ([this] {
        const auto& table = state.speakerTable;
        ASSERT_EQ (table.rows(), 6);
        EXPECT_EQ (table.enabled, (std::vector<bool> { true, false, true, false, false, true }));
        EXPECT_EQ (table.isSub, (std::vector<bool> { false, false, false, false, false, true }));
        EXPECT_EQ (table.names[2], "Front R");
        EXPECT_EQ (table.names[1], "");
        ASSERT_EQ (state.speakerGroups.size(), 1u);
        EXPECT_EQ (state.speakerGroups[0].name, "Mains");
        EXPECT_EQ (state.speakerGroups[0].mainSpeaker, 0);
        EXPECT_EQ (state.speakerGroups[0].supportSpeakers, (std::vector<std::int32_t> { 2 }));
        // The gain is rounded to one decimal, 12.345 to 12.3, and the name is trimmed with its
        // inner run of spaces reduced to one.
        EXPECT_DOUBLE_EQ (state.deviceSelection.micGainDb, 12.3);
        EXPECT_EQ (state.deviceSelection.micName, "Mic A");
        EXPECT_EQ (state.osInputLevel.reason, "legacy"); // nothing stored: the legacy record
    });
    const auto headroom = events ("onMeasurementHeadroomMeta");
    ASSERT_EQ (headroom.size(), 1u);
    EXPECT_EQ (headroom[0]["headroomDb"], juce::var (-20));
    EXPECT_EQ (events ("onSpeakerGroups").size(), 1u);
    EXPECT_EQ (linesStartingWith ("WebWizard: measurement speaker map needs output channel 5 but the original session "
                                  "recorded only 4 output(s) (context: m-7)"),
               1);
}

// Three different states hold the sidecars back, and each is tried alone. While one lasts, a flush
// must leave the three pending flags raised, because they are the only record that the files still
// have to be written.
TEST_F (SessionResetTest, PendingSidecarsWaitUntilNoSpeakerLayoutChangeIsOutstanding)
{
    // Counts from the start of the test, so 0 after each blocker means that no flush so far has
    // queued the file.
    const auto queuedArrivals = [this] { return linesStartingWith ("WebWizard: queued arrivals.json"); };
    onController ([] (WebWizardController& w) {
        Probe::sessionFiles (w).offlineCaptureArmed = true; // session files are written without a server measurement
        auto& removal = Probe::speakerRemoval (w);
        removal.arrivalsPending = removal.envelopesPending = removal.geoManifestPending = true;
    });

    const struct
    {
        const char* name;
        std::function<void (WebWizardController&)> outstanding;
    } blockers[] {
        { "a switched-off speaker", [] (WebWizardController& w) { Probe::speakerRemoval (w).disabledSpeakerChannels.add (2); } },
        { "a removal in flight", [] (WebWizardController& w) { Probe::speakerRemoval (w).inFlight = true; } },
        { "an unconfirmed removal", [] (WebWizardController& w) { Probe::speakerRemoval (w).unconfirmedSpeakerRemovals.add (1); } },
    };
    for (const auto& blocker : blockers)
    {
        SCOPED_TRACE (blocker.name);
        onController ([&] (WebWizardController& w) {
            blocker.outstanding (w);
            Probe::flushPendingSidecars (w);
            const auto& removal = Probe::speakerRemoval (w);
            EXPECT_TRUE (removal.arrivalsPending && removal.envelopesPending && removal.geoManifestPending);
            // Takes back every blocker before the next case, so that each one is shown to be
            // enough by itself.
            auto& clear = Probe::speakerRemoval (w);
            clear.disabledSpeakerChannels.clearQuick();
            clear.inFlight = false;
            clear.unconfirmedSpeakerRemovals.clearQuick();
        });
        EXPECT_EQ (queuedArrivals(), 0);
    }

    // Settled: the flags are taken once; arrivals are rewritten even without a measurement.
    onController ([] (WebWizardController& w) {
        // The flags are still those raised at the start; the blocked flushes did not use them up.
        Probe::flushPendingSidecars (w);
        const auto& removal = Probe::speakerRemoval (w);
        EXPECT_FALSE (removal.arrivalsPending || removal.envelopesPending || removal.geoManifestPending);
        // The second flush finds the flags down and queues nothing, which keeps the count below at
        // 1.
        Probe::flushPendingSidecars (w);
    });
    EXPECT_EQ (queuedArrivals(), 1);
}
