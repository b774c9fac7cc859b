// A nearfield play's multi-take judge and commit on their own, with a host that records every
// request and the real row capture (on a quiet host of its own): when the judge sweeps the play
// again and with how many takes, when it gives the row up or refuses it, what a start-offset
// capture ends with, and the commit that is blocked until the cross-session shift exists.

#include "wizard/geometry_rows/geo_row_take_commit.h"

#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geo_take_job_outcome.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/start_offset_state.h"
#include "../session_files/quiet_files_host.h"
#include "quiet_geo_row_capture_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request that does something, in order, one line each (log lines by their
    level only: "log" for info, "log?" for the rest); the session's facts are the test's. */
struct RecordingCommitHost final : Wizard::GeoRowTakeCommitHost
{
    void log (int level, const juce::String&) override { calls.push_back (level == Wizard::WizardDebugLogger::info ? "log" : "log?"); }
    // The payload's text is part of the line, so the expected lists also pin down the message the
    // page receives.
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        calls.push_back ("page " + event.toStdString() + " " + payload.toString().toStdString());
    }
    float headroomGain() const override { return 0.1f; }
    bool multiTakeSession() const override { return true; }
    // This and the next answer share one flag, so in these tests a two-device session always has
    // its pair open.
    bool twoDevicePair() const override { return twoDevices; }
    bool pairOpen() const override { return twoDevices; }
    double deviceRateHz() const override { return 48000.0; }
    Wizard::MeasurementManager* engine() override { return nullptr; }
    // The request is recorded before the answer is given, so a sweep that fails to start still
    // shows as a "start" line, with no "poll" line after it.
    bool startPlayCapture (int channel, const Wizard::GeoSweepSpec&, int takes, float) override
    {
        calls.push_back ("start " + std::to_string (channel) + " x" + std::to_string (takes));
        return engineStarts;
    }
    void startPoll (int periodMs) override { calls.push_back ("poll " + std::to_string (periodMs)); }
    void makeCaptureSnapshots (std::shared_ptr<const juce::AudioBuffer<float>>&, std::shared_ptr<const Wizard::MultiTakeProcessor::CaptureAlign>&,
                               std::shared_ptr<const Wizard::MultiTakeProcessor::CaptureIntegrity>&) override
    {
    }
    // The job is only noted, never run, so nothing that depends on its completion can happen in
    // these tests.
    void runDspJob (Wizard::DspJobRunner::Job, std::function<void()>, bool) override { calls.push_back ("job"); }
    Wizard::WizardDebugLogger* jobLogger() override { return nullptr; }
    std::optional<Wizard::DiagRecord> makeDiagRecord (const juce::String&) override { return std::nullopt; }
    void archiveDiagCapture (Wizard::DiagRecord, const juce::AudioBuffer<float>&) override {}
    Wizard::DiagRecord* pendingGeoRecord (int) override { return nullptr; }
    // The number keeps the two endings apart in the lists: the refused rows below are archived
    // with 5 and the committed ones with 0.
    void archiveGeoRecords (int disposition) override { calls.push_back ("archive " + std::to_string (disposition)); }
    juce::File captureFile (int, int, bool) override { return {}; }
    int leftTimingReferenceChannel() const override { return -1; }
    int findLeftOutputChannel() const override { return leftChannel; }
    // Both outputs are written even when the answer is false. What tells the caller that no
    // reference is stored is the return value, which follows from the mode being empty.
    bool readTimingReference (double& value, juce::String& mode) const override
    {
        value = 0.0;
        mode = storedMode;
        return storedMode.isNotEmpty();
    }
    void applyCrossSessionOffset() override { calls.push_back ("applyOffset"); }
    void pushSessionRateState() override { calls.push_back ("rateState"); }
    int streamEpoch() const override { return 1; }
    void advanceOntoCanonicalTimeline (juce::AudioBuffer<float>&, const char* kind) override { calls.push_back (std::string ("advance ") + kind); }
    void queuePendingGeoCaptureUploads() override { calls.push_back ("queueUploads"); }
    void rollBackRow() override { calls.push_back ("rollBack"); }
    // No space is added before the reason here, so an empty reason is recorded as plain
    // "sweepEnd".
    void pushSweepProcessing (const juce::String& reason) override { calls.push_back ("sweepEnd" + reason.toStdString()); }
    // The channel in the text lets a refusal line show which play was blamed, as in "silent 0" for
    // the cross play and "silent 1" for the parked one.
    juce::String noSoundMessage (int channel) const override { return "silent " + juce::String (channel); }
    void endLiveLocatingWithRow() override { calls.push_back ("endLiveLocating"); }
    void resetTakeAnalysisState() override { calls.push_back ("resetTakeAnalysis"); }
    void stopTimerIfIdle() override { calls.push_back ("stopTimer"); }
    void switchToMonitoringMode() override { calls.push_back ("monitoring"); }
    void reportStartOffsetResult (int kind, const juce::String&, const juce::String&) override
    {
        calls.push_back ("startOffsetResult " + std::to_string (kind));
    }

    // Returns the lines recorded so far and empties the list, so it also serves to discard
    // whatever came before a judgement.
    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    bool twoDevices = false;
    bool engineStarts = true;
    int leftChannel = -1;
    juce::String storedMode;
};

class GeoRowTakeCommitRules : public ::testing::Test
{
protected:
    // These objects are built on the message thread, in the order of their needs: the session
    // files use the authentication service, and the commit uses the session files.
    void SetUp() override
    {
        runOnMessageThread ([this] {
            auth = std::make_unique<Wizard::AuthenticationService>();
            files = std::make_unique<Wizard::SessionFiles> (filesHost, *auth, nullptr, nullptr);
            commit = std::make_unique<Wizard::GeoRowTakeCommit> (host, geometry, rowCapture, *files, timing);
        });
    }

    // Released in the reverse order and on the message thread again. Left to the fixture's
    // destructor, they would be destroyed on the thread that runs the test.
    void TearDown() override
    {
        runOnMessageThread ([this] {
            commit.reset();
            files.reset();
            auth.reset();
        });
    }

    /** A row parked at 1 whose last play, the cross play 0, is being judged with these takes. */
    void crossPlayWithTakes (int admitted, int excluded, bool certified, bool escalate = false)
    {
        auto& row = rowCapture.state();
        // Starting from an empty row drops the escalation reasons and the combine of the previous
        // case, so the reason counts below belong to one judgement.
        row = {};
        row.geoRowInProgress = true;
        row.geoParkedChannel = 1;
        row.geoPlays = { 1, 0 };
        // Index 1 is the last entry of the two plays, so a kept play finishes the row and does not
        // lead to another one.
        row.geoPlayIndex = 1;
        // The takes hold nothing but zeros, because the cases turn on how many were admitted and
        // not on what they contain.
        row.geoTakeSet.takes.assign ((size_t) admitted, std::vector<double> (4, 0.0));
        row.geoTakeSet.excludedTotal = excluded;
        row.geoCombine.certified = certified;
        row.geoCombine.escalateSuggested = escalate;
        row.geoCombine.mode = "percell";
    }

    void judge (int channel, const Wizard::GeoTakeJobOutcome& outcome)
    {
        // The lambda borrows the caller's arguments by reference, which relies on the call having
        // finished before this method returns. The tests rely on the same thing when they read the
        // list straight afterwards.
        runOnMessageThread ([&] { commit->judgeCapture (channel, outcome, 4800, false); });
    }

    // Declared first and so destroyed last, after everything below that might use the home
    // directory.
    TempHome home;
    RecordingCommitHost host;
    // The row capture's host writes to the same list as the commit's host, so requests from both
    // appear in one sequence. "finishRow" comes from this side.
    QuietGeoRowCaptureHost rowHost { host.calls };
    QuietFilesHost filesHost;
    Wizard::GeometryRows geometry;
    Wizard::SessionTiming timing;
    // The row capture is given the start-offset state of the same timing object the commit uses,
    // so both see whether such a capture is running.
    Wizard::GeoRowCapture rowCapture { rowHost, geometry, timing.startOffset() };
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::SessionFiles> files;
    std::unique_ptr<Wizard::GeoRowTakeCommit> commit;
};

// An outcome whose gate was computed and is valid, with the given refusal class. An outcome built
// without this helper carries no verdict, which the start-offset test reports as "verdict none".
Wizard::GeoTakeJobOutcome gated (int refusalClass)
{
    Wizard::GeoTakeJobOutcome outcome;
    outcome.gateValid = outcome.gateComputed = true;
    outcome.gate.refusalClass = refusalClass;
    return outcome;
}

// The cases follow the judge's order: a malformed capture first, then whether any take was
// admitted, then the combine, and last the gate's verdict. A stage that sweeps again or gives the
// row up ends the judgement, so the later stages leave no lines.
TEST_F (GeoRowTakeCommitRules, TheJudgeSweepsAgainGivesUpRefusesOrCommits)
{
    using Wizard::ArrivalRefusal;
    Wizard::GeoTakeJobOutcome malformed, noneYet, noneAtCap, ungated;
    malformed.malformed = true;
    // With no take admitted, action 1 leads to another sweep and action 2, at the cap, to a
    // refusal of the row.
    noneYet.excludedAction = 1;
    noneAtCap.excludedAction = 2;
    const std::vector<std::string> refused { "archive 5", "rollBack", "sweepEnd", "page onMeasurementRefused silent 0" };
    const std::vector<std::string> committed { "advance geo", "finishRow", "archive 0" }; // no engine: the save ends at once
    struct Case
    {
        const char* name;
        Wizard::GeoTakeJobOutcome outcome;
        int channel, admitted, excluded;
        bool certified, escalate, engineStarts;
        std::vector<std::string> calls; // after the judge's summary line (when it gets that far)
        const char* reason;             // the escalation reason it adds; null: none
    };
    // The head is taken by value, so it can be extended and returned while the shared tail stays
    // unchanged for the other cases.
    auto then = [] (std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert (head.end(), tail.begin(), tail.end());
        return head;
    };
    // An escalation asks for one take when none was dropped and for two after dropped ones: 2
    // admitted and 0 excluded gives x1, 2 and 1 gives x2. With 6 admitted there is no further
    // sweep, and even an uncertified combine is committed.
    const std::vector<Case> cases {
        { "a malformed capture gives the row up", malformed, 0, 1, 0, false, false, true, { "log?", "rollBack", "sweepEnd" }, nullptr },
        { "no take admitted yet sweeps again with two", noneYet, 0, 0, 2, false, false, true, { "log", "start 0 x2", "poll 33" }, "clock_step" },
        { "that sweep not starting gives the row up", noneYet, 0, 0, 2, false, false, false, { "log", "start 0 x2", "rollBack", "sweepEnd" }, "clock_step" },
        { "no take admitted at the cap refuses the row", noneAtCap, 0, 0, 6, false, false, true, then ({ "log?" }, refused), nullptr },
        { "an uncertified combine sweeps once more", ungated, 0, 2, 0, false, false, true, { "log", "start 0 x1", "poll 33" }, "uncertified" },
        { "after dropped takes it sweeps twice", ungated, 0, 2, 1, false, false, true, { "log", "start 0 x2", "poll 33" }, "uncertified" },
        { "a certified combine the repair asks to arbitrate", ungated, 0, 2, 0, true, true, true, { "log", "start 0 x1", "poll 33" }, "k2_patch" },
        { "the escalation not starting gives the row up", ungated, 0, 2, 0, false, false, false, { "log", "start 0 x1", "log?", "rollBack", "sweepEnd" }, "uncertified" },
        { "an uncertified combine at the take cap is kept", ungated, 0, 6, 0, false, false, true, then ({ "log", "log" }, committed), nullptr },
        { "a certified combine is kept", ungated, 0, 2, 0, true, false, true, then ({ "log" }, committed), nullptr },
        { "a silent cross play is kept with its class", gated (ArrivalRefusal::dead), 0, 2, 0, true, false, true, then ({ "log", "log?" }, committed), nullptr },
        { "an unreliable cross play short of its limit is refused", gated (ArrivalRefusal::unreliable), 0, 2, 0, true, false, true,
          then ({ "log", "log?" }, refused), nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        crossPlayWithTakes (c.admitted, c.excluded, c.certified, c.escalate);
        host.engineStarts = c.engineStarts;
        // Discards anything recorded earlier, so the comparison sees only what this judgement
        // asked for.
        host.take();
        judge (c.channel, c.outcome);
        EXPECT_EQ (host.take(), c.calls);
        // The reason is added before the new sweep is known to run, so the cases whose sweep does
        // not start still expect one.
        const auto& reasons = rowCapture.state().geoEscalationReasons;
        if (c.reason == nullptr)
            EXPECT_TRUE (reasons.empty());
        else
        {
            // The next line reads the first element, so an empty list has to stop the test here.
            ASSERT_EQ (reasons.size(), 1u);
            // Compares the characters; a plain equality check would compare two pointers.
            EXPECT_STREQ (reasons.front(), c.reason);
        }
    }
}

// The same silent verdict is kept for the cross play 0 in the table above. Only the channel handed
// to the judge differs here, which shows that the judge goes by that channel and not by the row's
// play index, still pointing at the cross play.
TEST_F (GeoRowTakeCommitRules, ASilentParkedPlayIsRefusedNotKept)
{
    crossPlayWithTakes (2, 0, true);
    host.take();
    judge (1, gated (Wizard::ArrivalRefusal::dead));
    EXPECT_EQ (host.take(), (std::vector<std::string> { "log", "log?", "archive 5", "rollBack", "sweepEnd", "page onMeasurementRefused silent 1" }));
}

// A start-offset capture ends in a rollback whatever the verdict, even where an ordinary row would
// be committed. The result is left in the offset state: kind 9 for a refused play, and kind 10 for
// a kept combine that has no gate verdict to take an offset from.
TEST_F (GeoRowTakeCommitRules, AStartOffsetCaptureEndsWithTheOutcomeOfItsLeftPlay)
{
    using Wizard::ArrivalRefusal;
    Wizard::GeoTakeJobOutcome noneAtCap, ungated;
    noneAtCap.excludedAction = 2;
    struct Case
    {
        const char* name;
        Wizard::GeoTakeJobOutcome outcome;
        bool certified;
        int outcomeKind;
        const char* detail;
    };
    const std::vector<Case> cases {
        { "no take admitted at the cap", noneAtCap, false, 9, "no take admitted at the take cap" },
        { "a silent Left play", gated (ArrivalRefusal::dead), true, 9, "the Left play was not accepted (decision 2, verdict DEAD)" },
        { "an unreliable Left play", gated (ArrivalRefusal::unreliable), true, 9, "the Left play was not accepted (decision 3, verdict UNRELIABLE)" },
        { "a kept combine without a gate", ungated, true, 10, "the Left play was not accepted (decision 0, verdict none)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The take counts must agree with the outcome: an outcome at the cap gets 0 admitted and 6
        // excluded, the others 2 admitted and none excluded.
        crossPlayWithTakes (c.outcome.excludedAction == 2 ? 0 : 2, c.outcome.excludedAction == 2 ? 6 : 0, c.certified);
        auto& offset = timing.startOffset();
        // Clears the kind and detail of the previous case, so a judgement that wrote nothing could
        // not pass on old values.
        offset = {};
        offset.running = true;
        host.take();
        judge (1, c.outcome);
        const auto calls = host.take();
        // The check below steps back two entries from the end, which is valid only if there are
        // that many.
        ASSERT_GE (calls.size(), 2u);
        // Only the ending is compared, because the log lines before it differ from case to case.
        EXPECT_EQ (std::vector<std::string> (calls.end() - 2, calls.end()), (std::vector<std::string> { "rollBack", "sweepEnd" }));
        EXPECT_EQ (offset.outcomeKind, c.outcomeKind);
        EXPECT_EQ (offset.detail, c.detail);
    }
}

// The commit is blocked only when all three hold: two devices, a stored nearfield_left reference
// and no shift applied. A blocked row is rolled back before the page is told why, and the sweep
// end comes last.
TEST_F (GeoRowTakeCommitRules, ACommitWaitsForTheCrossSessionShiftItNeeds)
{
    struct Case
    {
        const char* name;
        bool twoDevices;
        const char* storedMode;
        bool offsetApplied;
        int leftChannel;
        std::vector<std::string> calls;
        const char* refusal = ""; // the Left offset this session refused as implausible
    };
    const auto leftFirst = "page onTimingRefLeftFirstRequired " + juce::String::fromUTF8 ("Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference.").toStdString();
    const auto unnamed = "page onTimingRefLeftFirstRequired "
                         + juce::String::fromUTF8 ("Couldn't identify your Left speaker from the channel names. Rename your front-left channel to \"Left\" or \"L\" "
                                                   "in the speaker configuration, then measure it first \xe2\x80\x94 it sets this session's timing reference.")
                               .toStdString();
    // The blocked cases differ only in the message: a refusal text stored by the session is sent
    // word for word, otherwise the page is told to measure Left first, or to rename the channel
    // when no Left was found.
    const std::vector<Case> cases {
        { "a single device needs no shift", false, "nearfield_left", false, 0, { "log", "advance geo", "finishRow", "archive 0" } },
        { "a pair with a loopback reference", true, "loopback", false, 0, { "log", "advance geo", "finishRow", "archive 0" } },
        { "a pair with the shift applied", true, "nearfield_left", true, 0, { "log", "advance geo", "rateState", "finishRow", "archive 0" } },
        { "a pair waiting for its shift", true, "nearfield_left", false, 0, { "log", "log?", "rollBack", leftFirst, "sweepEnd" } },
        { "the same without a Left speaker", true, "nearfield_left", false, -1, { "log", "log?", "rollBack", unnamed, "sweepEnd" } },
        { "a pair whose Left offset was refused", true, "nearfield_left", false, 0,
          { "log", "log?", "rollBack", "page onTimingRefLeftFirstRequired Place it in front of Left.", "sweepEnd" }, "Place it in front of Left." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        crossPlayWithTakes (2, 0, true);
        host.twoDevices = c.twoDevices;
        host.storedMode = c.storedMode;
        host.leftChannel = c.leftChannel;
        timing.state().crossSessionOffsetApplied = c.offsetApplied;
        // Set to zero for each case, so the check at the end counts this one commit: it becomes 1
        // where the shift is applied and stays 0 elsewhere, even for a single device that commits
        // normally.
        timing.state().capturesSinceOffset = 0;
        timing.state().crossSessionOffsetRefusal = c.refusal;
        host.take();
        // A default outcome is neither malformed nor gated, so with two admitted takes and a
        // certified combine the judge goes straight on to the commit.
        judge (0, {});
        EXPECT_EQ (host.take(), c.calls);
        EXPECT_EQ (timing.state().capturesSinceOffset, c.offsetApplied ? 1 : 0);
    }
}
} // namespace
} // namespace RezovErizo::Testing
