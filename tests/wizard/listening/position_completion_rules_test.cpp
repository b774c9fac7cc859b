// A listening position's completion alone with a recording host, the real session files in a
// home of their own and no upload service behind the host: what a full upload grid refuses,
// which saved channels the position keeps and in which slots, when the position is queued or a
// measurement create is started, and which create results are dropped.

#include "wizard/listening/position_completion.h"

#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/channel_capture_state.h"
#include "wizard/capture_processing/recorded_position.h"
#include "wizard/capture_processing/diagnostic_capture_host.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/upload/diag_archiver.h"
#include "../session_files/quiet_files_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request that does something, in order, one line each (log lines by their
    level only: "log" for info, "log?" for the rest); the page's events with their payloads are
    kept apart. The upload service's presence and measurement are the test's. */
struct RecordingCompletionHost final : Wizard::PositionCompletionHost
{
    void log (int level, const juce::String&) override { calls.push_back (level == Wizard::WizardDebugLogger::info ? "log" : "log?"); }
    // The name goes into calls and the payload only into pages, so a test can compare the order of
    // requests without spelling out any JSON.
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        calls.push_back ("page " + event.toStdString());
        pages.emplace_back (event, payload);
    }
    Wizard::WizardDebugLogger* logger() const override { return nullptr; }
    void disarmInputSilenceWatch() override { calls.push_back ("disarmSilence"); }
    void captureOsInputLevel() override { calls.push_back ("osLevel"); }
    void stopTimerIfIdle() override { calls.push_back ("stopTimer"); }
    void switchToMonitoringMode() override { calls.push_back ("monitoring"); }
    void discardPendingTakes() override { calls.push_back ("discardTakes"); }
    // The reason is joined on without a space, so a sweep ended with any text as its reason no
    // longer matches the bare "sweepEnd" that the refusal test expects.
    void pushSweepProcessing (const juce::String& reason) override { calls.push_back ("sweepEnd" + reason.toStdString()); }
    // The fixed 7 and the key below reappear as the kept position's streamEpoch, the entry in
    // recordedPositionEpochs and the epoch_key of the arrivals event; change them together with
    // those checks.
    int streamEpochGeneration() const override { return 7; }
    juce::String timingEpochKey() const override { return "epoch-7"; }
    bool twoDevicePair() const override { return false; }
    void appendCaptureClockFields (juce::DynamicObject&, bool, const juce::var*, int) override {}
    bool loopbackReferenceUsable() const override { return false; }
    void closePendingLoopbackRecovery() override { calls.push_back ("loopbackRecovery"); }
    void scheduleLoopbackStopMarker() override { calls.push_back ("stopMarker"); }
    void startPoll (int) override { calls.push_back ("poll"); }
    bool uploadsAvailable() const override { return uploads; }
    bool hasActiveMeasurement() const override { return activeMeasurement; }
    // Only the id is noted. The position itself is not marked as queued, so it still counts as
    // waiting if the same test looks at it again.
    void queuePositionForUpload (Wizard::RecordedPosition& position) override
    {
        calls.push_back ("queue " + std::to_string (position.stableId));
    }
    void launchStreamingCreate() override { calls.push_back ("create"); }
    void flushHeldDiagCaptures (const juce::String& id) override { calls.push_back ("flushDiag " + id.toStdString()); }
    void markKeptMeasurementChanged() override { calls.push_back ("keptChanged"); }

    // Returns the requests since the last take and empties both records. Because the pages go too,
    // a payload must be read with page() before take() is called; the tests below keep that order.
    std::vector<std::string> take()
    {
        pages.clear();
        return std::exchange (calls, {});
    }
    /** The payload of the latest event of that name; void when there was none. */
    juce::var page (const juce::String& event) const
    {
        // The search runs from the back, so an event sent twice yields its latest payload.
        for (auto it = pages.rbegin(); it != pages.rend(); ++it)
            if (it->first == event)
                return it->second;
        return {};
    }

    std::vector<std::string> calls;
    std::vector<std::pair<juce::String, juce::var>> pages;
    bool uploads = false;
    bool activeMeasurement = false;
};

/** A diagnostics host with no session and no archiver behind it. */
struct NoDiagnosticsHost final : Wizard::DiagnosticCaptureHost
{
    bool offlineCaptureArmed() const override { return false; }
    std::optional<DiagLane> diagLane() const override { return std::nullopt; }
    std::optional<SweepFacts> sweepFacts() const override { return std::nullopt; }
    juce::File sessionSubfolder (const juce::String&) override { return {}; }
    int nextCaptureSequence() override { return 0; }
};

// Builds a real PositionCompletion over plain state structs that the tests fill and read directly.
// A test sets up capture, uploads or the host's flags, calls finish() or
// handleStreamingCreateResult(), and then checks the host's record and the changed state.
class PositionCompletionRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The order follows the constructor arguments: the session files need the authentication
        // service, and the completion needs both the files and the diagnostics.
        runOnMessageThread ([this] {
            auth = std::make_unique<Wizard::AuthenticationService>();
            files = std::make_unique<Wizard::SessionFiles> (filesHost, *auth, nullptr, nullptr);
            diagnostics = std::make_unique<Wizard::DiagnosticCaptures> (diagHost, nullptr);
            completion = std::make_unique<Wizard::PositionCompletion> (host, capture, timing, uploads, *files,
                                                                       *diagnostics);
        });
    }

    void TearDown() override
    {
        // Taken down in the reverse order of SetUp, so that no object outlives one it was given.
        // Leaving this to the members' destructors would run it outside the runOnMessageThread
        // call.
        runOnMessageThread ([this] {
            completion.reset();
            diagnostics.reset();
            files.reset();
            auth.reset();
        });
    }

    /** A position over outputs 3, 1 and 5 whose channels 3 and 5 were saved (only 5 with
        arrivals) and whose channel 1 wrote nothing. */
    void savedPosition()
    {
        // The order is deliberately unlike the numeric one: channel 3 is slot 0, channel 1 slot 1
        // and channel 5 slot 2, so a result sorted by channel number shows up as wrong.
        capture.positionChannels = { 3, 1, 5 };
        capture.listeningChannelIndex = 3;
        capture.channelCaptureStates.clear();
        const auto saved = [this] (int channel, bool arrivals) {
            auto state = std::make_unique<Wizard::ChannelCaptureState>();
            state->recordingSaved = true;
            state->savedRecordingPath = "/nowhere/ch" + juce::String (channel) + ".wav";
            // Every saved value carries its channel number: channel 5 gets the path ending in
            // ch5.wav, the stream start 1005 and a single peak of 5. A mix-up between channels is
            // then visible in the expected values.
            state->captureStreamStart = 1000 + channel;
            state->recordingPeaks = juce::Array<juce::var> { channel };
            // An analysis object without properties is enough here; channel 3 goes without one and
            // must add nothing to the position's arrivals.
            if (arrivals)
                state->recordingAnalysis = juce::var (new juce::DynamicObject());
            capture.channelCaptureStates[channel] = std::move (state);
        };
        saved (3, false);
        // Channel 1 does have an entry in the map, but a default one, so the completion has to
        // look at what was saved and not at whether a state exists.
        capture.channelCaptureStates[1] = std::make_unique<Wizard::ChannelCaptureState>();
        saved (5, true);
    }

    void finish()
    {
        // The tests read the results directly after this returns, so they rely on the call having
        // finished by then.
        runOnMessageThread ([this] { completion->finishPositionRecording(); });
    }

    // Declared first, so the home exists before every other member is built and is destroyed after
    // all of them.
    TempHome home;
    RecordingCompletionHost host;
    NoDiagnosticsHost diagHost;
    QuietFilesHost filesHost;
    Wizard::ListeningCaptureState capture;
    Wizard::SessionTiming timing;
    Wizard::MeasurementUploads uploads;
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::SessionFiles> files;
    std::unique_ptr<Wizard::DiagnosticCaptures> diagnostics;
    std::unique_ptr<Wizard::PositionCompletion> completion;
};

// The requests expected at the start of each finished position, whether it is refused or kept. The
// queueing test also uses the length of this list to skip them.
const std::vector<std::string> captureEnd { "disarmSilence", "osLevel", "stopTimer", "monitoring" };

// The head is taken by value, so adding to captureEnd leaves the shared constant as it is. The
// right operand has to be written as a named vector, since a bare braced list cannot be an operand
// of +.
std::vector<std::string> operator+ (std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert (head.end(), tail.begin(), tail.end());
    return head;
}

// The grid is full once the high-water mark reaches 99. With 98 the position takes ordinal 98, the
// last one available, and moves the mark to 99; from there on it is refused, and 140 shows that
// marks beyond the limit are refused too.
TEST_F (PositionCompletionRules, AFullUploadGridRefusesThePositionAndKeepsNothingOfIt)
{
    struct Case
    {
        int highWater;
        bool refused;
    };
    for (const auto& c : { Case { 0, false }, Case { 98, false }, Case { 99, true }, Case { 140, true } })
    {
        SCOPED_TRACE (c.highWater);
        savedPosition();
        // An accepted case leaves a position and a raised count behind, so both are set afresh;
        // otherwise the checks for 5 and for a single position would depend on the order of the
        // cases.
        capture.recordedPositions.clear();
        capture.recordedPositionCount = 4;
        // Stands for envelopes collected before the finish; the refusal has to drop them just as
        // the accepted path does.
        capture.positionEnvelopes.add ("left over");
        uploads.streaming().uploadGridHighWater = c.highWater;
        host.take();

        finish();

        // Fetched before take(), which clears the payloads.
        const auto refusal = host.page ("onMeasurementRefused").toString();
        const auto calls = host.take();
        EXPECT_EQ (capture.listeningChannelIndex, -1);
        EXPECT_TRUE (capture.positionEnvelopes.isEmpty());
        if (c.refused)
        {
            // The whole list is compared, so a refusal that also queued the position, started a
            // create or reported a change of the kept measurement would fail here.
            EXPECT_EQ (calls, (captureEnd + std::vector<std::string> { "log?", "discardTakes", "sweepEnd", "page onMeasurementRefused" }));
            EXPECT_TRUE (refusal.startsWith ("This measurement is full")) << refusal;
            EXPECT_EQ (capture.recordedPositionCount, 4);
            EXPECT_TRUE (capture.recordedPositions.isEmpty());
            EXPECT_EQ (uploads.streaming().uploadGridHighWater, c.highWater) << "no ordinal is taken";
        }
        else
        {
            EXPECT_EQ (calls.front(), "disarmSilence");
            EXPECT_EQ (calls.back(), "log");
            EXPECT_EQ (capture.recordedPositionCount, 5);
            ASSERT_EQ (capture.recordedPositions.size(), 1);
            // The position gets the mark's old value and the mark then points one past it, so
            // ordinals start at 0 and none is given twice.
            EXPECT_EQ (capture.recordedPositions[0].uploadOrdinal, c.highWater);
            EXPECT_EQ (uploads.streaming().uploadGridHighWater, c.highWater + 1);
        }
    }
}

// Both counters are raised before use: a count of 1 gives display index 2, and a sid counter of 20
// gives stable id 21. The two start apart so that one cannot pass for the other.
TEST_F (PositionCompletionRules, ThePositionKeepsTheSavedChannelsInTheirSlots)
{
    savedPosition();
    capture.recordedPositionCount = 1;
    capture.positionSidCounter = 20;
    capture.positionType = "main";
    finish();

    ASSERT_EQ (capture.recordedPositions.size(), 1);
    const auto& p = capture.recordedPositions[0];
    EXPECT_EQ (p.displayIndex, 2);
    EXPECT_EQ (p.stableId, 21);
    EXPECT_EQ (p.channels, (juce::Array<int> { 3, 1, 5 }));
    EXPECT_EQ (p.files, (juce::StringArray { "/nowhere/ch3.wav", "/nowhere/ch5.wav" }));
    // The files list is shorter than the channels list, so the two cannot be read with the same
    // index. These slots link them: files[1] belongs to slot 2, which is channel 5.
    EXPECT_EQ (p.fileChannelIndexes, (juce::Array<int> { 0, 2 }));
    EXPECT_EQ (p.streamStarts, (juce::Array<std::int64_t> { 1003, 1005 }));
    EXPECT_EQ (p.streamEpoch, 7);
    EXPECT_FALSE (p.imported);
    EXPECT_TRUE (capture.channelCaptureStates.empty()) << "the states go, the files stay";
    EXPECT_EQ (timing.state().recordedPositionEpochs, (std::vector<int> { 7 }));

    // The page's envelopes follow the position's channels, the unsaved one left empty.
    const auto recorded = host.page ("onPositionRecorded");
    ASSERT_TRUE (recorded.isObject());
    EXPECT_EQ ((int) recorded["index"], 2);
    // Unlike the files, the envelopes keep one entry per channel, so slot 1 must be present and
    // void. Dropping it would shift channel 5's envelope onto channel 1.
    const auto* envelopes = recorded["envelopes"].getArray();
    ASSERT_NE (envelopes, nullptr);
    ASSERT_EQ (envelopes->size(), 3);
    EXPECT_EQ ((int) (*envelopes)[0][0], 3);
    EXPECT_TRUE ((*envelopes)[1].isVoid());
    EXPECT_EQ ((int) (*envelopes)[2][0], 5);

    // One channel had arrivals: the position's arrivals go to the page and the session files.
    const auto arrivals = host.page ("onPositionArrivals");
    ASSERT_TRUE (arrivals.isObject());
    EXPECT_EQ ((int) arrivals["index"], 2);
    EXPECT_EQ (arrivals["arrivals"].size(), 1);
    EXPECT_EQ (arrivals["epoch_key"].toString(), "epoch-7");
    EXPECT_EQ (files->state().positionArrivals.size(), 1);
    EXPECT_EQ ((int) host.page ("onMeasurementProgress"), 100);
}

// With an upload service, a position is queued at once if there is a measurement or the capture is
// offline. Otherwise it waits, and a create is launched unless one is already under way.
TEST_F (PositionCompletionRules, AFinishedPositionIsQueuedOrWaitsForOneCreate)
{
    struct Case
    {
        const char* name;
        bool uploads;
        bool active;
        bool offline;
        bool createInFlight;
        const char* upload; // the upload request; null: none
    };
    const Case cases[] = {
        { "no upload service", false, false, false, false, nullptr },
        { "a measurement to upload to", true, true, false, false, "queue 1" },
        { "an offline capture", true, false, true, false, "queue 1" },
        { "no measurement yet", true, false, false, false, "create" },
        { "no measurement and a create under way", true, false, false, true, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        savedPosition();
        capture.recordedPositions.clear();
        // Restarting the counter gives the position stable id 1 in every case, which is why the
        // table can say "queue 1" throughout.
        capture.positionSidCounter = 0;
        host.uploads = c.uploads;
        host.activeMeasurement = c.active;
        // The offline choice is read from the session files' state, while the other two conditions
        // come from the host.
        files->state().offlineCaptureArmed = c.offline;
        uploads.streaming().uploadCreateInFlight = c.createInFlight;
        host.take();

        finish();

        const auto calls = host.take();
        // This request closes the stretch in which uploads are decided; what is logged after it
        // does not matter to this test.
        const auto keptAt = std::find (calls.begin(), calls.end(), "keptChanged");
        ASSERT_NE (keptAt, calls.end());
        // What remains between the four opening requests and "keptChanged" must be exactly the one
        // upload request, or nothing. The opening ones are skipped by number, not by content.
        const std::vector<std::string> beforeKept (calls.begin() + (long) captureEnd.size(), keptAt);
        EXPECT_EQ (beforeKept, c.upload != nullptr ? std::vector<std::string> { c.upload } : std::vector<std::string> {});
        // The flag must be up if a create was already running or if this position launched one.
        // The null check comes first because a std::string must not be built from a null pointer.
        EXPECT_EQ (uploads.streaming().uploadCreateInFlight, c.createInFlight || std::string (c.upload ? c.upload : "") == "create");
    }
}

// A result counts only if its generation equals the current one, 4. A stale result must make no
// request and must leave the in-flight flag up, because that flag then belongs to the current
// session's create.
TEST_F (PositionCompletionRules, ACreateResultOfAnEarlierSessionIsDroppedAndASuccessQueuesWhatWaits)
{
    host.uploads = true;
    host.activeMeasurement = true;
    auto& streaming = uploads.streaming();
    // A position with an upload name counts as already queued.
    const auto position = [] (int sid, bool queued, bool imported) {
        Wizard::RecordedPosition p;
        p.stableId = sid;
        p.imported = imported;
        if (queued)
            p.uploadNames.add ("000000.wav");
        return p;
    };
    // Of the three only position 3 is still waiting: 1 has its upload name already and 2 is
    // imported. A success therefore queues 3 alone.
    capture.recordedPositions = { position (1, true, false), position (2, false, true), position (3, false, false) };
    streaming.captureSessionGeneration = 4;

    struct Case
    {
        const char* name;
        int generation;
        const char* error;
        bool pageWaits;
        std::vector<std::string> calls;
        bool inFlightAfter;
    };
    const Case cases[] = {
        { "an earlier session's success", 3, "", true, {}, true },
        { "an earlier session's failure", 3, "boom", true, {}, true },
        { "a failure the page waits for", 4, "boom", true, { "log?", "page onJobUpdate" }, false },
        { "a failure nobody waits for", 4, "boom", false, { "log?" }, false },
        { "a success", 4, "", false, { "queue 3", "flushDiag m-9" }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each result of the current generation lowers this flag, so it is raised again for every
        // case.
        streaming.uploadCreateInFlight = true;
        streaming.uploadWaitsForCreate = c.pageWaits;
        host.take();

        runOnMessageThread ([&] { completion->handleStreamingCreateResult (c.generation, c.error, "m-9"); });

        const auto update = host.page ("onJobUpdate");
        EXPECT_EQ (host.take(), c.calls);
        EXPECT_EQ (streaming.uploadCreateInFlight, c.inFlightAfter);
        // Only the failure that the page waits for sends an update. It also ends the wait, so a
        // later failure would not be reported to the page for the same request.
        if (! update.isVoid())
        {
            EXPECT_EQ (update["status"].toString(), "error");
            EXPECT_EQ (update["error"].toString(), "boom");
            EXPECT_FALSE (streaming.uploadWaitsForCreate);
        }
    }
}
} // namespace
} // namespace RezovErizo::Testing
