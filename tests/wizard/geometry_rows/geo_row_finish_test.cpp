// The end of a nearfield row on its own, with a host that records every request and the real
// session files in a home of their own: the loopback ping it stamps (only inside its window),
// a re-measure's shadow captures promoted over the old ones, what the page is told, when the
// upload session create starts, and what the create's result does.

#include "wizard/geometry_rows/geo_row_finish.h"

#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/start_offset_state.h"
#include "../session_files/quiet_files_host.h"
#include "quiet_geo_row_capture_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request that does something, in order (log lines by level only: "log" for
    info, "log?" for the rest; page events by name); the ping, the rate and the uploads are the test's. */
struct RecordingFinishHost final : Wizard::GeoRowFinishHost
{
    // Only the level is kept, so a reworded message leaves the expectations intact while a change
    // from info to another level shows up.
    void log (int level, const juce::String&) override { calls.push_back (level == Wizard::WizardDebugLogger::info ? "log" : "log?"); }
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        // Only page events add to payloads, so payloads[0] belongs to the first page event
        // whatever other calls came before it.
        calls.push_back ("page " + event.toStdString());
        payloads.push_back (payload);
    }
    void logDroppedCreate (const juce::String&, const char* what) override { calls.push_back (std::string ("dropped ") + what); }
    void rollBackRow() override { calls.push_back ("rollBack"); }
    // No space goes between the name and the reason, so an empty reason is recorded as exactly
    // "sweepEnd".
    void pushSweepProcessing (const juce::String& reason) override { calls.push_back ("sweepEnd" + reason.toStdString()); }
    juce::File captureFile (int row, int channel, bool) override
    {
        // Row and channel are padded to three digits each: row 0 and channel 1 give "000001.wav",
        // the name rowPlayed() uses for a first measurement. The bool argument plays no part here.
        return folder.getChildFile (juce::String (row).paddedLeft ('0', 3) + juce::String (channel).paddedLeft ('0', 3) + ".wav");
    }
    void deleteReplacedSnapshotFiles() override { calls.push_back ("deleteReplaced"); }
    void endLiveLocatingWithRow() override { calls.push_back ("endLiveLocating"); }
    bool rowPingArmed() const override { return pingArmed; }
    // Both outputs are filled in even when the return value is false, so a test can offer a good
    // offset and correlation without a detection and see that the return value decides.
    bool consumeRowPing (double& offsetSamples, double& ncc) override
    {
        offsetSamples = pingOffset;
        ncc = pingNcc;
        return pingReturned;
    }
    void resetTakeAnalysisState() override { calls.push_back ("resetTakeAnalysis"); }
    void stopTimerIfIdle() override { calls.push_back ("stopTimer"); }
    void switchToMonitoringMode() override { calls.push_back ("monitoring"); }
    double deviceRateHz() const override { return rateHz; }
    bool twoDevicePair() const override { return false; }
    juce::String timingEpochKey() const override { return "epoch"; }
    void appendCaptureClockFields (juce::DynamicObject&, bool, const juce::var*, int) override {}
    bool uploadsAvailable() const override { return uploads; }
    bool uploadSessionActive() const override { return sessionActive; }
    void startRowUploadCreate() override { calls.push_back ("createUpload"); }
    void queuePositionsForStreamingUpload() override { calls.push_back ("queuePositions"); }
    void flushHeldDiagCaptures (const juce::String& id) override { calls.push_back ("flushDiag " + id.toStdString()); }

    // Hands over the calls so far and leaves the list empty, so a case compares only what it
    // caused itself. The payloads stay and have to be cleared separately.
    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    std::vector<juce::var> payloads;
    juce::File folder;
    bool pingArmed = false, pingReturned = false;
    double pingOffset = 0.0, pingNcc = 0.0, rateHz = 48000.0;
    bool uploads = false, sessionActive = false;
};

// Runs the finish against real geometry, row capture, session files and upload state, with only
// the hosts faked. Tests set those objects up directly, call the finish, then read the same
// objects back.
class GeoRowFinishRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each object is built from the one before it: the files need the service, and the finish
        // needs the files. The host's folder comes last because the session files decide where it
        // lies.
        runOnMessageThread ([this] {
            auth = std::make_unique<Wizard::AuthenticationService>();
            files = std::make_unique<Wizard::SessionFiles> (filesHost, *auth, nullptr, nullptr);
            finish = std::make_unique<Wizard::GeoRowFinish> (host, geometry, rowCapture, *files, startOffset, uploads);
            host.folder = files->getSessionSubfolder ("geo");
        });
    }

    void TearDown() override
    {
        // Reverse order of SetUp, so nothing is destroyed while an object built on it still
        // exists.
        runOnMessageThread ([this] {
            finish.reset();
            files.reset();
            auth.reset();
        });
    }

    void onFinish (const std::function<void (Wizard::GeoRowFinish&)>& work)
    {
        // Callers pass lambdas that refer to their own locals and read the results straight
        // afterwards, so this relies on runOnMessageThread returning only once the work has run.
        runOnMessageThread ([&] { work (*finish); });
    }

    /** A row parked at 0 that played 0 and 1, each leaving a held file and an arrival. */
    void rowPlayed (bool remeasure)
    {
        auto& row = rowCapture.state();
        row.geoRowInProgress = true;
        row.geoParkedChannel = 0;
        row.geoPlays = { 0, 1 };
        // One past the last index of the two plays, so no play is left to run.
        row.geoPlayIndex = 2;
        row.geoStandoffMm = 480.0;
        auto& state = files->state();
        state.speakerTable = { { true, "Left" }, { true, "Right" } };
        for (const int channel : { 0, 1 })
        {
            // A re-measure writes to shadow names such as "000000_s1.wav", while a first
            // measurement writes straight to the final name "000000.wav".
            const auto file = host.folder.getChildFile ("00000" + juce::String (channel) + (remeasure ? "_s1.wav" : ".wav"));
            file.replaceWithText ("new");
            Wizard::GeoCaptureFile entry;
            entry.path = file.getFullPathName();
            entry.row = 0;
            entry.channel = channel;
            // Held is the state a file has until its row finishes; the tests read this flag to see
            // whether the finish released it.
            entry.held = true;
            state.geoCaptureFiles.add (entry);
            geometry.play().rowArrivals.add (juce::JSON::parse ("{\"ch\":" + juce::String (channel) + "}"));
        }
        // An earlier record of the same parked channel. Its "old" property is the marker by which
        // a test sees whether the finish replaced it.
        state.geoArrivals.add (juce::JSON::parse (R"({"parkedChannel":0,"old":true})"));
        if (remeasure)
        {
            // A valid snapshot is what marks the row as a re-measure. Only channel 0 gets an old
            // file, so one promotion has to overwrite a file and the other moves to a name that is
            // still free.
            auto& snapshot = geometry.sweepAbort().geoRowSnapshot;
            snapshot.valid = true;
            snapshot.parkedChannel = 0;
            host.folder.getChildFile ("000000.wav").replaceWithText ("old");
        }
    }

    // Members are built in this order and destroyed in reverse, so the temporary home is there
    // before the others and outlives them.
    TempHome home;
    RecordingFinishHost host;
    QuietGeoRowCaptureHost rowHost;
    QuietFilesHost filesHost;
    Wizard::GeometryRows geometry;
    Wizard::StartOffsetState startOffset;
    Wizard::MeasurementUploads uploads;
    // Refers into uploads, so it has to be declared after it.
    Wizard::StreamingUploadState& streaming = uploads.streaming();
    Wizard::GeoRowCapture rowCapture { rowHost, geometry, startOffset };
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::SessionFiles> files;
    std::unique_ptr<Wizard::GeoRowFinish> finish;
};

TEST_F (GeoRowFinishRules, TheRowsPingIsStampedOnlyInsideItsWindow)
{
    struct Case
    {
        const char* name;
        bool armed, returned;
        double offset, ncc, rateHz;
        double ping; // NaN: none stamped
    };
    // NaN stands for "no ping" because 0.0 would be a possible offset.
    const double none = std::numeric_limits<double>::quiet_NaN();
    // At 48000 Hz the far edge lies at 24000 samples, half a second's worth, and still counts:
    // 24000 is stamped and 24000.5 is not. Each refused case spoils one input of the good return
    // (offset 100, correlation 0.9), so a failure points at the check concerned.
    const std::vector<Case> cases {
        { "no ping armed", false, true, 100.0, 0.9, 48000.0, none },
        { "a clean return", true, true, 100.0, 0.9, 48000.0, 100.0 },
        { "at the window's far edge", true, true, 24000.0, 0.9, 48000.0, 24000.0 },
        { "past the window's far edge", true, true, 24000.5, 0.9, 48000.0, none },
        { "a negative offset", true, true, -1.0, 0.9, 48000.0, none },
        { "a weak correlation", true, true, 100.0, 0.29, 48000.0, none },
        { "no detection", true, false, 100.0, 0.9, 48000.0, none },
        { "no device rate", true, true, 100.0, 0.9, 0.0, none },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.pingArmed = c.armed;
        host.pingReturned = c.returned;
        host.pingOffset = c.offset;
        host.pingNcc = c.ncc;
        host.rateHz = c.rateHz;
        host.take();
        // No case expects 0.0, so a result that was not assigned cannot pass.
        double ping = 0.0;
        onFinish ([&] (Wizard::GeoRowFinish& f) { ping = f.stampRowPing(); });
        // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan (c.ping))
            EXPECT_TRUE (std::isnan (ping));
        else
            EXPECT_EQ (ping, c.ping);
        // An armed ping logs one info line whether it is stamped or refused; an unarmed one logs
        // nothing.
        EXPECT_EQ (host.take(), c.armed ? std::vector<std::string> { "log" } : std::vector<std::string> {});
    }
}

TEST_F (GeoRowFinishRules, AReMeasureIsPromotedOverTheOldCaptureAndReported)
{
    rowPlayed (true);
    // An offline session recorded the shadow captures: its rows must follow them to the old names.
    files->state().offlineCaptureArmed = true;
    // The server name given here, "geo/0" or "geo/1", is the key by which the row is found again
    // once its local path has changed.
    for (const auto& entry : files->state().geoCaptureFiles)
        ASSERT_TRUE (files->state().offlineCaptureRows.add (entry.path, "geo/" + juce::String (entry.channel), "geo0", {}));
    onFinish ([] (Wizard::GeoRowFinish& f) { f.finishRow(); });

    // The take's state is reset and monitoring resumes before the page hears of the finished row,
    // and the arrivals reach it ahead of the recorded position.
    EXPECT_EQ (host.take(), (std::vector<std::string> { "deleteReplaced", "log", "endLiveLocating", "resetTakeAnalysis", "stopTimer", "monitoring",
                                                        "page onGeoArrivals", "page onGeoPositionRecorded", "page onMeasurementProgress", "log" }));
    const auto& state = files->state();
    ASSERT_EQ (state.geoCaptureFiles.size(), 2);
    for (const auto& entry : state.geoCaptureFiles)
    {
        EXPECT_FALSE (entry.held);
        EXPECT_EQ (entry.path, host.captureFile (0, entry.channel, false).getFullPathName());
        // The host only records deleteReplaced and removes nothing, so "new" under channel 0's
        // final name shows that the promotion itself overwrote the "old" file.
        EXPECT_EQ (juce::File (entry.path).loadFileAsString(), "new");
    }
    // The shadow is moved, not copied.
    EXPECT_FALSE (host.folder.getChildFile ("000000_s1.wav").exists());
    for (const int channel : { 0, 1 })
    {
        const auto& rows = state.offlineCaptureRows.rows();
        const auto name = "geo/" + juce::String (channel);
        const auto it = std::find_if (rows.begin(), rows.end(), [&] (const auto& r) { return r.serverBasename == name; });
        ASSERT_NE (it, rows.end());
        EXPECT_EQ (it->localPath, host.captureFile (0, channel, false).getFullPathName());
    }
    // The finished row gives up its snapshot, so a later roll-back has no outdated capture to
    // bring back.
    EXPECT_FALSE (geometry.sweepAbort().geoRowSnapshot.valid);
    ASSERT_GE (state.geoSpeakerRows.size(), 1);
    EXPECT_TRUE (state.geoSpeakerRows[0].measured);
    // The standoff is copied from the row state, 480 here, before that state is set back to 0.
    EXPECT_EQ (state.geoSpeakerRows[0].standoffMm, 480.0);

    // The row's arrivals replace its old ones; the report names the plays.
    ASSERT_EQ (state.geoArrivals.size(), 1);
    EXPECT_FALSE (state.geoArrivals[0].hasProperty ("old"));
    EXPECT_EQ (state.geoArrivals[0]["arrivals"].size(), 2);
    ASSERT_EQ (host.payloads.size(), 3u);
    // Index 1 is onGeoPositionRecorded, the second of the three page events; index 2, the
    // progress, is a bare number and not an object.
    EXPECT_EQ ((int) host.payloads[1]["playsRecorded"], 2);
    EXPECT_EQ ((int) host.payloads[2], 100);

    const auto& row = rowCapture.state();
    EXPECT_FALSE (row.geoRowInProgress);
    EXPECT_EQ (row.geoLastRowParkedChannel, 0);
    EXPECT_EQ (row.geoStandoffMm, 0.0);
}

TEST_F (GeoRowFinishRules, TheUploadSessionIsCreatedOnceOrItsFilesQueued)
{
    struct Case
    {
        const char* name;
        bool uploads, sessionActive, offline, createInFlight;
        bool creates, queues;
    };
    // Creating and queueing exclude each other. Without a session the files stay unqueued, also
    // while a create is in flight, and only a running session or offline capture queues them at
    // the row's finish.
    const std::vector<Case> cases {
        { "no uploads", false, false, false, false, false, false },
        { "no session yet", true, false, false, false, true, false },
        { "its create already in flight", true, false, false, true, false, false },
        { "a session running", true, true, false, false, false, true },
        // Offline capture never creates a session: the files become the bundle's rows.
        { "offline capture", true, false, true, false, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // rowPlayed() appends, so entries left by the previous case would be checked against this
        // case's expectations.
        files->state().geoCaptureFiles.clear();
        files->state().offlineCaptureRows.clear();
        files->state().offlineCaptureArmed = c.offline;
        rowPlayed (false);
        host.uploads = c.uploads;
        host.sessionActive = c.sessionActive;
        streaming.uploadCreateInFlight = c.createInFlight;
        host.take();
        onFinish ([] (Wizard::GeoRowFinish& f) { f.finishRow(); });
        const auto calls = host.take();
        EXPECT_EQ (std::count (calls.begin(), calls.end(), "createUpload"), c.creates ? 1 : 0);
        // The recording host does not complete the create, so the flag stays up whether this
        // finish raised it or found it raised.
        EXPECT_EQ (streaming.uploadCreateInFlight, c.creates || c.createInFlight);
        for (const auto& entry : files->state().geoCaptureFiles)
        {
            EXPECT_EQ (entry.queued, c.queues);
            const auto& rows = files->state().offlineCaptureRows.rows();
            // Queueing alone adds no bundle row: with a session running the files are queued and
            // the bundle stays empty.
            EXPECT_EQ (std::any_of (rows.begin(), rows.end(), [&] (const auto& r) { return r.localPath == entry.path; }), c.offline);
        }
    }
}

TEST_F (GeoRowFinishRules, AStartOffsetCaptureNeverFinishesARow)
{
    rowPlayed (false);
    startOffset.running = true;
    onFinish ([] (Wizard::GeoRowFinish& f) { f.finishRow(); });
    EXPECT_EQ (host.take(), (std::vector<std::string> { "log?", "rollBack", "sweepEnd" }));
    EXPECT_EQ (startOffset.outcomeKind, 11);
    // The kind equals the one the state returns to after a reported capture, so the detail is what
    // shows that the finish set this outcome.
    EXPECT_EQ (startOffset.detail, "the row's finish was reached");
    // The roll-back is only recorded by this host, so the held flag shows that the finish stopped
    // before it released any file.
    EXPECT_TRUE (files->state().geoCaptureFiles[0].held);
}

TEST_F (GeoRowFinishRules, TheCreatesResultCountsOnlyForItsOwnSession)
{
    // The result handler tells a superseded create from a failed one by this text, so it has to
    // match exactly. The cases keep pointers into this string, which therefore has to outlive
    // them.
    const juce::String superseded ("Measurement create superseded: the session it was launched for has ended");
    struct Case
    {
        const char* name;
        int generation;
        const char* error;
        bool waits;
        std::vector<std::string> calls;
        bool inFlightAfter;
    };
    // The current generation is 5. A result for 4 is dropped and leaves the in-flight flag up,
    // since that flag belongs to the newer session's create. A result for 5 lowers it, whether the
    // create was superseded, failed or succeeded.
    const std::vector<Case> cases {
        { "an older session's result", 4, "", false, { "dropped geo row" }, true },
        { "superseded", 5, superseded.toRawUTF8(), false, { "dropped geo row" }, false },
        { "superseded with the page's upload waiting", 5, superseded.toRawUTF8(), true, { "dropped geo row", "page onJobUpdate" }, false },
        { "failed", 5, "no network", false, { "log?" }, false },
        { "created", 5, "", false, { "queuePositions", "flushDiag m-1" }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The handler changes these flags, so each case sets them anew.
        streaming.captureSessionGeneration = 5;
        streaming.uploadCreateInFlight = true;
        streaming.uploadWaitsForCreate = c.waits;
        host.uploads = true;
        host.sessionActive = true;
        host.take();
        host.payloads.clear();
        onFinish ([&] (Wizard::GeoRowFinish& f) { f.handleCreateResult (c.generation, c.error, "m-1"); });
        EXPECT_EQ (host.take(), c.calls);
        EXPECT_EQ (streaming.uploadCreateInFlight, c.inFlightAfter);
        // Only one case raises this flag. There the check shows it was cleared, elsewhere that it
        // was not raised.
        EXPECT_FALSE (streaming.uploadWaitsForCreate);
        if (c.waits)
        {
            ASSERT_EQ (host.payloads.size(), 1u);
            EXPECT_EQ (host.payloads[0]["status"].toString(), "error");
            // The page gets a general text to show and not the internal wording about the
            // superseded session.
            EXPECT_EQ (host.payloads[0]["error"].toString(), "Could not start the upload. Please try again.");
        }
    }
}
} // namespace
} // namespace RezovErizo::Testing
