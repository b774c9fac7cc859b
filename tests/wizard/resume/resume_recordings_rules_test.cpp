// The rebuild of a resumed measurement's imported positions, the recovery checks of its
// stored recordings, the fetch of its calibrations and the download of one recording on their
// own, with hosts that record every request: which answers are taken (an older rebuild's and
// another measurement's are not), what each request refuses before it is sent and how its
// answer is read, and what a trim leaves behind.

#include "wizard/resume/imported_positions_rebuild.h"
#include "wizard/resume/resume_calibrations.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/resume/resume_recording_download.h"
#include "wizard/resume/resume_recovery_checks.h"
#include "wizard/shell/wizard_neighbours.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::ImportedPositionsRebuild;
using Wizard::RecordedPosition;
using Wizard::ResumeFlow;
using Wizard::ResumeRecoveryChecks;
using Request = ResumeRecoveryChecks::Request;

// A void payload adds nothing after the event's name, so such a call reads "page onResumeState"
// with no trailing space. Other payloads follow after one space as single-line JSON, which keeps
// each recorded call on one line and lets withEventNamesOnly find where the name ends.
std::string line (const juce::String& event, const juce::var& payload)
{
    return "page " + event.toStdString() + (payload.isVoid() ? std::string() : " " + juce::JSON::toString (payload, true).toStdString());
}


/** The calls with each page event cut to its name. */
std::vector<std::string> withEventNamesOnly (const std::vector<std::string>& calls)
{
    // The search for a space starts at index 5, just past "page ", and so finds the one between
    // name and payload. Without a payload, find returns npos and substr keeps the whole call.
    // "page onResumePositions [...]" becomes "page onResumePositions", while "grid 0" passes
    // through untouched.
    std::vector<std::string> cut;
    for (const auto& call : calls)
        cut.push_back (call.rfind ("page ", 0) == 0 ? call.substr (0, call.find (' ', 5)) : call);
    return cut;
}

/** The session's positions and what both hosts were asked, in order, one line each. */
struct RecordingSession
{
    // The hosts hand out references to this array, so code under test edits it directly, and tests
    // read the outcome here rather than from the recorded calls.
    juce::Array<RecordedPosition> positions;
    juce::Array<juce::var> arrivals;
    // An empty token stands for a signed-out user where a host has no isSignedIn; the calibrations
    // and download hosts carry a separate flag for that.
    juce::String token { "token" };
    std::vector<std::string> calls;

    // Hands over the calls so far and leaves the list empty, so an expectation on the next take()
    // covers just what happened in between. Skipping a take() would carry old calls into the
    // following check.
    std::vector<std::string> take() { return std::exchange (calls, {}); }
};

// Records into the session it is given by reference; the session must outlive it. Getters leave no
// trace in the calls, so an expected list names effects and not lookups.
struct RecordingRebuildHost final : Wizard::ImportedPositionsRebuildHost
{
    explicit RecordingRebuildHost (RecordingSession& s) : session (s) {}
    void log (int level, const juce::String& message) override { session.calls.push_back (hostLogLine (level, message)); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { session.calls.push_back (line (event, payload)); }
    // A loopback address, so a request that did get sent would stay on this machine.
    juce::String serviceBaseAddress() const override { return "http://127.0.0.1:9"; }
    juce::String signInToken() override { return session.token; }
    juce::Array<RecordedPosition>& recordedPositions() override { return session.positions; }
    // Written as count/last stable id: "numbering 2/2" is two positions with 2 as the last id,
    // "numbering 0/0" is an emptied session.
    void setPositionNumbering (int count, int lastStableId) override
    {
        session.calls.push_back ("numbering " + std::to_string (count) + "/" + std::to_string (lastStableId));
    }
    juce::Array<juce::var>& positionArrivals() override { return session.arrivals; }
    void keepUploadGridPast (int ordinal) override { session.calls.push_back ("grid " + std::to_string (ordinal)); }
    void hydrateStoredSidecars (const juce::String& id) override { session.calls.push_back ("hydrate " + id.toStdString()); }
    RecordingSession& session;
};

// Sees the positions as const, so forgetRecordedPositions is its one way to remove them, and that
// leaves a line in the calls. It shares the session with the rebuild host, which puts the calls of
// both in a single order.
struct RecordingRecoveryHost final : Wizard::ResumeRecoveryChecksHost
{
    explicit RecordingRecoveryHost (RecordingSession& s) : session (s) {}
    void log (int level, const juce::String& message) override { session.calls.push_back (hostLogLine (level, message)); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { session.calls.push_back (line (event, payload)); }
    juce::String serviceBaseAddress() const override { return "http://127.0.0.1:9"; }
    juce::String signInToken() override { return session.token; }
    void pushSampleRateInfo() override { session.calls.push_back ("sampleRateInfo"); }
    const juce::Array<RecordedPosition>& recordedPositions() const override { return session.positions; }
    // Really clears the shared array besides recording the call, so code that reads the positions
    // afterwards finds none.
    void forgetRecordedPositions() override
    {
        session.positions.clear();
        session.calls.push_back ("forgetPositions");
    }
    void keepUploadGridPast (int ordinal) override { session.calls.push_back ("grid " + std::to_string (ordinal)); }
    // Names are joined with a comma and no space, in the order received, so the recorded line also
    // shows whether unnumbered files were passed on.
    void rebindUploadSession (const juce::String& id, const juce::StringArray& files) override
    {
        session.calls.push_back ("rebind " + id.toStdString() + " " + files.joinIntoString (",").toStdString());
    }
    RecordingSession& session;
};

struct RecordingCalibrationsHost final : Wizard::ResumeCalibrationsHost
{
    explicit RecordingCalibrationsHost (RecordingSession& s) : session (s) {}
    void log (int level, const juce::String& message) override { session.calls.push_back (hostLogLine (level, message)); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { session.calls.push_back (line (event, payload)); }
    bool isSignedIn() const override { return signedIn; }
    juce::String signInToken() override { return session.token; }
    juce::String serviceBaseAddress() const override { return "http://127.0.0.1:9"; }
    const std::vector<Wizard::SpeakerOutput>& speakerTable() const override { return table; }
    // Just the number of groups is recorded; which speakers a group holds is not checked through
    // this host.
    void setSpeakerGroups (std::vector<Wizard::SpeakerGroup> groups) override
    {
        session.calls.push_back ("groups " + std::to_string (groups.size()));
    }
    void setUseThxCrossovers (bool use) override { session.calls.push_back (use ? "thx on" : "thx off"); }
    void pushSpeakerGroups() override { session.calls.push_back ("pushGroups"); }
    RecordingSession& session;
    // Independent of the session's token: with this set to false, signInToken() still returns
    // "token", so a refusal must come from isSignedIn().
    bool signedIn = true;
    std::vector<Wizard::SpeakerOutput> table { { true, "L" }, { true, "R" } };
};

// Playback is recorded instead of performed, as "play index/channel". The second number is a
// speaker channel and not the recording's ordinal within its position.
struct RecordingDownloadHost final : Wizard::ResumeRecordingDownloadHost
{
    explicit RecordingDownloadHost (RecordingSession& s) : session (s) {}
    void pushToPage (const juce::String& event, const juce::var& payload) override { session.calls.push_back (line (event, payload)); }
    bool isSignedIn() const override { return signedIn; }
    juce::String signInToken() override { return session.token; }
    juce::String serviceBaseAddress() const override { return "http://127.0.0.1:9"; }
    juce::Array<RecordedPosition>& recordedPositions() override { return session.positions; }
    void playbackPosition (int index, int channel) override
    {
        session.calls.push_back ("play " + std::to_string (index) + "/" + std::to_string (channel));
    }
    RecordingSession& session;
    bool signedIn = true;
};

/** A resume of measurement "m-1" with stored files and two enabled speakers of three rows. */
class ResumeRecordingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Rows 0 and 2 are enabled, which gives the channels { 0, 2 } that position() and
        // manifest() also use. Keep the three in step: two channels per round is what makes four
        // names two positions.
        wizardState.speakerTable.enabled = { true, false, true };
        resume ("m-1", 6);
    }

    void resume (const juce::String& id, int storedFiles)
    {
        // The context is filled in through the returned reference. Tests that need another mode
        // call beginAdoption() again and overwrite just the mode; they rely on the id and file
        // count set here surviving that second call.
        auto& context = flow.beginAdoption();
        context.mode = "resume";
        context.newMeasurementId = id;
        context.existingFileCount = storedFiles;
    }

    // Display index and stable id are equal, so a test built on this cannot tell which of the two
    // a lookup uses. Upload names and files stay empty unless the test adds them.
    static RecordedPosition position (int index, bool imported)
    {
        RecordedPosition facts;
        facts.displayIndex = facts.stableId = index;
        facts.channels = { 0, 2 };
        facts.imported = imported;
        return facts;
    }

    /** What the page is answered for a recovery request that completes at once. */
    juce::var answerNow (Request kind)
    {
        // The placeholder is a string, so a request that never calls back fails the caller's
        // isObject() check. The callback writes to a local by reference, so use this just for
        // requests that answer before start() returns.
        juce::var answer { "unanswered" };
        checks.start (kind, [&answer] (const juce::var& value) { answer = value; });
        return answer;
    }

    // Declaration order matters: the hosts keep a reference to the session, and the objects under
    // test take the hosts, the flow and the wizard state, so each must be built after what it
    // refers to.
    Wizard::WizardState wizardState;
    ResumeFlow flow;
    RecordingSession session;
    RecordingRebuildHost rebuildHost { session };
    RecordingRecoveryHost recoveryHost { session };
    ImportedPositionsRebuild rebuild { rebuildHost, flow, wizardState, nullptr };
    ResumeRecoveryChecks checks { recoveryHost, flow, wizardState, nullptr };
    RecordingCalibrationsHost calibrationsHost { session };
    Wizard::ResumeCalibrations calibrations { calibrationsHost, flow };
    RecordingDownloadHost downloadHost { session };
    Wizard::ResumeRecordingDownload recordingDownload { downloadHost, flow };
};

// A successful answer for two channels, with the generation, id and names left to the test. The
// reported file count is 4 whatever names are passed, which is why a manifest with no names still
// logs reported_files=4.
ImportedPositionsRebuild::ManifestResult manifest (int generation, const juce::String& id, juce::StringArray names)
{
    ImportedPositionsRebuild::ManifestResult result;
    result.generation = generation;
    result.measurementId = id;
    result.names = std::move (names);
    result.ok = true;
    result.channelCount = 2;
    result.enabledChannels = { 0, 2 };
    result.existingFileCount = 4;
    return result;
}

// Walks one flow through three manifests: an overtaken one, one for another measurement, and one
// that is taken. The generation number decides the first case and the measurement id the second.
TEST_F (ResumeRecordingsTest, OnlyTheNewestRebuildOfTheResumedMeasurementIsTaken)
{
    session.positions.add (position (1, true));
    const int older = flow.beginPositionRebuild();
    const int newest = flow.beginPositionRebuild();
    // The first three digits number the position and the last three the recording within it, so
    // these are positions 0 and 1 with two recordings each.
    const juce::StringArray names { "000000.wav", "000001.wav", "001000.wav", "001001.wav" };

    // Overtaken by a later rebuild: nothing changes, and the newest still runs.
    rebuild.applyManifest (manifest (older, "m-1", names));
    EXPECT_TRUE (session.take().empty());
    EXPECT_TRUE (flow.positionRebuildInFlight());
    EXPECT_EQ (session.positions.size(), 1);

    // The newest, but for a measurement that is no longer the resumed one: it ends the rebuild only.
    rebuild.applyManifest (manifest (newest, "m-other", names));
    EXPECT_TRUE (session.take().empty());
    EXPECT_FALSE (flow.positionRebuildInFlight());

    // The previous answer ended its rebuild although it was not applied, so a new generation is
    // needed before a manifest can be accepted again.
    const int current = flow.beginPositionRebuild();
    // Set beforehand so that the later false shows that the taken manifest cleared it.
    flow.setServerFileListUnknown (true);
    rebuild.applyManifest (manifest (current, "m-1", names));
    ASSERT_EQ (session.positions.size(), 2);
    EXPECT_FALSE (flow.serverFileListUnknown());
    const auto calls = session.take();
    const std::vector<std::string> head (calls.begin(), calls.begin() + 5);
    // One grid call per file name, with the position part of the name: 000000 and 000001 give 0,
    // 001000 and 001001 give 1. The numbering follows with two positions, the last having id 2,
    // since names count from 0 and ids from 1.
    EXPECT_EQ (head, (std::vector<std::string> { "grid 0", "grid 0", "grid 1", "grid 1", "numbering 2/2" }));
    ASSERT_EQ (calls.size(), 8u);
    EXPECT_EQ (calls[5].rfind ("page onResumePositions ", 0), 0u);
    EXPECT_EQ (calls[6], "hydrate m-1");
    EXPECT_EQ (calls[7], juce::String::fromUTF8 ("log WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 rebuilt 2 position(s)").toStdString());
}

// A failed manifest still ends with the kept positions sent to the page and their sidecars
// hydrated, so the page is not left waiting for an answer.
TEST_F (ResumeRecordingsTest, AManifestOfNoWholeRoundsKeepsThePositionsAndAFailedOneLeavesTheListUnknown)
{
    session.positions.add (position (1, true));
    auto failed = manifest (flow.beginPositionRebuild(), "m-1", {});
    // The generation and the id are current, so the manifest gets past the staleness checks and is
    // turned down for its own content.
    failed.ok = false;
    rebuild.applyManifest (failed);

    EXPECT_EQ (session.positions.size(), 1);
    EXPECT_TRUE (flow.serverFileListUnknown());
    const auto calls = session.take();
    ASSERT_EQ (calls.size(), 4u);
    // The figures come from the manifest: 4 is the reported count, 0 the length of the empty name
    // list and 2 its channel count.
    EXPECT_EQ (calls[0], juce::String::fromUTF8 ("log? WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 need an upload-wav-manifest of "
                                                 "complete PPPccc rounds, one per position; keeping existing positions "
                                                 "(reported_files=4, listed=0, channels=2)")
                             .toStdString());
    EXPECT_EQ (calls[1].rfind ("page onResumePositions ", 0), 0u);
    EXPECT_EQ (calls[2], "hydrate m-1");
}

// Each start here ends without a manifest request. Some cases stay silent, others still tell the
// page about the positions, and with no speaker enabled the old positions are removed as well.
TEST_F (ResumeRecordingsTest, ARebuildThatNeedsNoManifestAnswersAtOnceOrNotAtAll)
{
    struct Case
    {
        const char* name;
        juce::String mode, id;
        int storedFiles;
        std::vector<bool> enabled;
        // When set, a rebuild is begun before start(). The call must then add nothing and leave
        // the earlier rebuild in flight.
        bool rebuildRunning;
        std::vector<std::string> expected; // the requests, page payloads cut to the event's name
    };
    const auto noChannels = juce::String::fromUTF8 ("log? WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 no enabled channels").toStdString();
    const std::vector<Case> cases {
        { "no resume in force", "", "m-1", 6, { true }, false, {} },
        { "an unsafe id", "resume", "m/1", 6, { true }, false, {} },
        { "no stored files", "resume", "m-1", 0, { true }, false, { "page onResumePositions" } },
        { "a rebuild already running", "fork", "m-1", 6, { true }, true, {} },
        { "no enabled speaker", "resume", "m-1", 6, { false, false }, false, { noChannels, "numbering 0/0", "page onResumePositions" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The cases share one flow. Without dropping the rebuild, the one left in flight by the
        // fourth case would still be there for the fifth and could stop it from reaching the
        // speaker check.
        flow.end();
        flow.dropPositionRebuild();
        resume (c.id, c.storedFiles);
        flow.beginAdoption().mode = c.mode;
        // Starts as unknown in each case, so a false afterwards can only come from start().
        flow.setServerFileListUnknown (true);
        if (c.rebuildRunning)
            flow.beginPositionRebuild();
        wizardState.speakerTable.enabled = c.enabled;
        // Refilled for each case, because the one with no enabled speaker empties the array.
        session.positions = { position (1, true) };

        rebuild.start();
        EXPECT_EQ (withEventNamesOnly (session.take()), c.expected);
        EXPECT_EQ (flow.positionRebuildInFlight(), c.rebuildRunning);
        // The comparison with two false entries picks out the "no enabled speaker" case, the one
        // case that is expected to lose its positions.
        EXPECT_EQ (session.positions.isEmpty(), c.enabled == std::vector<bool> (2, false));
        // Only a resume with no stored files knows the (empty) list.
        EXPECT_EQ (flow.serverFileListUnknown(), c.storedFiles != 0 || c.mode.isEmpty() || c.id == "m/1");
    }
}

// The refusals come in two styles: a probe answers with short codes, a check or trim with a
// sentence. Either way the answer is an object with ok false, and neither the page nor the log
// hears of it.
TEST_F (ResumeRecordingsTest, EachRecoveryRequestRefusesBeforeItIsSent)
{
    struct Case
    {
        const char* name;
        Request kind;
        juce::String mode, id;
        std::vector<bool> enabled;
        juce::String token;
        juce::String error;
    };
    const juce::String openFirst ("Enable at least one speaker and open a resume session first.");
    // The rows also show what each request needs. The probe without a sign-in has no mode and no
    // speakers, yet gets as far as the sign-in check, so it needs neither. The last row meets all
    // other conditions in fork mode, so the missing token alone stops it.
    const std::vector<Case> cases {
        { "probe without an id", Request::probe, "resume", "", { true }, "token", "no_measurement_id" },
        { "probe of an unsafe id", Request::probe, "resume", "m/1", { true }, "token", "no_measurement_id" },
        { "probe without a sign-in", Request::probe, "", "m-1", {}, "", "not_authenticated" },
        { "check without a speaker", Request::check, "resume", "m-1", { false }, "token", openFirst },
        { "trim without a resume", Request::trim, "", "m-1", { true }, "token", openFirst },
        { "trim without an id", Request::trim, "fork", "", { true }, "token", openFirst },
        { "check without a sign-in", Request::check, "fork", "m-1", { true }, "", "Not authenticated" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        flow.end();
        resume (c.id, 6);
        flow.beginAdoption().mode = c.mode;
        wizardState.speakerTable.enabled = c.enabled;
        // The recovery host has no isSignedIn(), so an empty token is how a case signs the user
        // out.
        session.token = c.token;

        const auto answer = answerNow (c.kind);
        // Stops here if the request did not answer at once, since answerNow() then returns its
        // placeholder string.
        ASSERT_TRUE (answer.isObject());
        EXPECT_FALSE (static_cast<bool> (answer["ok"]));
        EXPECT_EQ (answer["error"].toString(), c.error);
        EXPECT_TRUE (session.take().empty());
    }
}

// Answers are applied for "m-0" while "m-1" is resumed, as happens when the user switches while a
// request is under way.
TEST_F (ResumeRecordingsTest, ARecoveryAnswerForAnotherMeasurementChangesNothing)
{
    struct Case
    {
        const char* name;
        Request kind;
        int status;
        juce::String error; // empty: the failed request's own text
    };
    // The probe reports its failed request as such; every other answer is session_changed.
    const std::vector<Case> cases {
        { "probe, failed", Request::probe, 0, {} },
        { "probe, answered", Request::probe, 200, "session_changed" },
        { "check, failed", Request::check, 0, "session_changed" },
        { "trim, answered", Request::trim, 200, "session_changed" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Wizard::NetworkHelper::Response response;
        response.statusCode = c.status;
        response.error = "offline";
        // One body serves the probe and the trim, and either would show if it were taken: the rate
        // would turn 0 into 48000, and the empty name list would turn the file count of 6 into 0.
        response.body = R"({"sample_rate_hz":48000,"remaining_wav_filenames":[]})";
        const auto answer = checks.applyAnswer (c.kind, response, "m-0");
        EXPECT_FALSE (static_cast<bool> (answer["ok"]));
        if (c.error.isEmpty())
            EXPECT_NE (answer["error"].toString(), "session_changed");
        else
            EXPECT_EQ (answer["error"].toString(), c.error);
        EXPECT_TRUE (session.take().empty());
        EXPECT_EQ (flow.context().expectedSampleRate, 0);
        EXPECT_EQ (flow.context().existingFileCount, 6);
    }
}

// Feeds three answers in turn to the same flow, so the second probe has a rate of 48000 to
// overwrite.
TEST_F (ResumeRecordingsTest, AProbesRateBecomesTheExpectedRateAndACheckIsReadAsAnswered)
{
    Wizard::NetworkHelper::Response response;
    response.statusCode = 200;
    response.body = R"({"sample_rate_hz":48000})";
    auto answer = checks.applyAnswer (Request::probe, response, "m-1");
    EXPECT_TRUE (static_cast<bool> (answer["ok"]));
    EXPECT_EQ (static_cast<int> (answer["sampleRateHz"]), 48000);
    EXPECT_FALSE (static_cast<bool> (answer["noWavFiles"]));
    EXPECT_EQ (flow.context().expectedSampleRate, 48000);
    // The rate information follows the page's new state.
    EXPECT_EQ (withEventNamesOnly (session.take()), (std::vector<std::string> { "page onResumeState", "sampleRateInfo" }));

    // A rate of 0 is read as "no WAV files" and not as an error. The expected rate goes back from
    // 48000 to 0, so the earlier probe's value does not linger.
    response.body = R"({"sample_rate_hz":0})";
    answer = checks.applyAnswer (Request::probe, response, "m-1");
    EXPECT_TRUE (static_cast<bool> (answer["noWavFiles"]));
    EXPECT_EQ (flow.context().expectedSampleRate, 0);
    // Discards the second probe's calls; otherwise the last expectation would blame them on the
    // check.
    session.take();

    // The remainder arrives as a string and must come back as the number 1. Aligned is true
    // despite that remainder, which shows that the fields are passed on as answered and not worked
    // out from each other.
    response.body = R"({"aligned":true,"wav_count":7,"remainder":"1"})";
    answer = checks.applyAnswer (Request::check, response, "m-1");
    EXPECT_TRUE (static_cast<bool> (answer["aligned"]));
    EXPECT_EQ (static_cast<int> (answer["wav_count"]), 7);
    EXPECT_EQ (static_cast<int> (answer["remainder"]), 1);
    EXPECT_TRUE (session.take().empty()); // a check only reads
}

// A trim changes which files are stored, so a manifest requested before it may list files that are
// gone. The trim therefore ends the running rebuild, and its generation is refused from then on.
TEST_F (ResumeRecordingsTest, ATrimReplacesTheStoredPositionsAndMakesARunningRebuildStale)
{
    session.positions.add (position (1, true));
    const int running = flow.beginPositionRebuild();
    Wizard::NetworkHelper::Response response;
    response.statusCode = 200;
    // The reported count of 5 differs on purpose from the four names listed. The page's answer
    // repeats the 5, while the flow's context takes 4, the length of the list with notes.txt
    // included.
    response.body = R"({"existing_file_count":5,"removed":1,"remaining_wav_filenames":["000000.wav","000001.wav","notes.txt","002001.wav"]})";

    const auto answer = checks.applyAnswer (Request::trim, response, "m-1");
    EXPECT_TRUE (static_cast<bool> (answer["ok"]));
    EXPECT_EQ (static_cast<int> (answer["existing_file_count"]), 5);
    EXPECT_EQ (static_cast<int> (answer["removed"]), 1);
    EXPECT_EQ (flow.context().existingFileCount, 4);
    EXPECT_FALSE (flow.serverFileListUnknown());
    EXPECT_FALSE (flow.positionRebuildInFlight());
    // A manifest for the earlier rebuild that arrives after the trim would fail this same test and
    // leave the new state alone.
    EXPECT_FALSE (flow.acceptPositionRebuild (running));

    // The grid calls are 0, 0 and 2, from 000000, 000001 and 002001; notes.txt carries no number
    // and is passed over. The upload session is still rebound to all four names. The old positions
    // are forgotten before any of this, and the page gets the positions last.
    EXPECT_EQ (withEventNamesOnly (session.take()), (std::vector<std::string> { "forgetPositions", "grid 0", "grid 0", "grid 2", "page onResumeState",
                                                 "rebind m-1 000000.wav,000001.wav,notes.txt,002001.wav",
                                                 "page onResumePositions" }));

    // Stored files that no name numbers leave the list unknown.
    response.body = R"({"remaining_wav_filenames":["a.wav"]})";
    checks.applyAnswer (Request::trim, response, "m-1");
    EXPECT_TRUE (flow.serverFileListUnknown());
}
// The page always gets an answer, even when no request can be made, and an empty list looks the
// same to it whichever reason applies.
TEST_F (ResumeRecordingsTest, ACalibrationListThatCannotBeAskedForIsAnsweredEmptyAtOnce)
{
    struct Case
    {
        const char* name;
        juce::String resumedId, requestedId;
        bool signedIn;
    };
    // The second row has a usable resumed id, so the unsafe requested id has to be refused itself
    // and not swapped for the resumed one.
    const std::vector<Case> cases {
        { "no id at all", "", "", true },
        { "an unsafe requested id", "m-1", "m/../x", true },
        { "nobody signed in", "m-1", "", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        flow.end();
        resume (c.resumedId, 6);
        calibrationsHost.signedIn = c.signedIn;
        // The generation 7 must come back unchanged in the event, which lets the page match the
        // answer to its request.
        calibrations.fetch (7, c.requestedId);
        EXPECT_EQ (session.take(), (std::vector<std::string> { R"(page onResumeCalibrations {"generation": 7, "calibrations": []})" }));
    }
}

TEST_F (ResumeRecordingsTest, ACalibrationTakenOverReplacesTheGroupsAndTheCrossoverChoiceOnlyWhenItSaysSo)
{
    struct Case
    {
        const char* name;
        juce::String calibration;
        std::vector<std::string> expected;
    };
    // An empty object for speaker_groups counts as no groups, because a list is expected. The
    // crossover choice is touched only if its key is present: the third row leaves it alone, while
    // an explicit false in the fourth switches it off. Groups are pushed after both settings are
    // in place.
    const std::vector<Case> cases {
        { "not an object", "\"groups\"", { "log? WebWizard: applyResumeCalibration - invalid data" } },
        { "no groups", R"({"speaker_groups":{}})", { "log? WebWizard: applyResumeCalibration - no speaker_groups" } },
        { "groups only", R"({"speaker_groups":[[0,1]]})", { "groups 1", "pushGroups" } },
        { "groups and THX", R"({"speaker_groups":[[0,1]],"use_thx_crossovers":false})", { "groups 1", "thx off", "pushGroups" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        calibrations.apply (juce::JSON::parse (c.calibration));
        EXPECT_EQ (session.take(), c.expected);
    }
}

// Runs through the choices made before a download: find the position, find its stored names, play
// a local copy if there is one, and only then ask for a sign-in and a usable id.
TEST_F (ResumeRecordingsTest, ARecordingIsPlayedFromDiskOrRefusedBeforeAnyDownload)
{
    // Removes its file when it goes out of scope, so it has to live until the last case has run.
    // The text in it is no complete recording, which does no harm as the host merely notes the
    // playback.
    const juce::TemporaryFile local (".wav");
    ASSERT_TRUE (local.getFile().replaceWithText ("RIFF"));
    auto stored = position (1, true);
    stored.uploadNames = { "000000.wav", "000001.wav" };
    // Runs parallel to uploadNames: ordinal 0 has no local copy, ordinal 1 has one. With the
    // channels { 0, 2 } from position(), ordinal 1 is played as channel 2.
    stored.files = { juce::String(), local.getFile().getFullPathName() };
    auto unnamed = position (2, true);
    session.positions = { stored, unnamed };

    struct Case
    {
        const char* name;
        // The index is the position's own number and not its place in the array: 1 finds the first
        // entry and 2 the second. The ordinal counts recordings within that position from 0.
        int index, ordinal;
        juce::String resumedId;
        bool signedIn;
        std::string expected;
    };
    const std::vector<Case> cases {
        { "no such position", 5, 0, "m-1", true, R"(page onResumeDownloadError "Position not found")" },
        { "no stored names", 2, 0, "m-1", true, R"(page onResumeDownloadError "No server files for position")" },
        // The second ordinal's recording is on disk: it plays without a sign-in (channel 2).
        { "on disk", 1, 1, "", false, "play 1/2" },
        { "not on disk, signed out", 1, 0, "m-1", false, R"(page onResumeDownloadError "Not authenticated")" },
        // An ordinal out of range is the first, which is not on disk either.
        { "not on disk, unsafe id", 1, 9, "m/1", true, R"(page onResumeDownloadError "Not authenticated")" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        flow.end();
        resume (c.resumedId, 2);
        downloadHost.signedIn = c.signedIn;
        recordingDownload.download (c.index, c.ordinal);
        // The whole list is compared, so a case also fails if a refusal is followed by a playback
        // or a second event.
        EXPECT_EQ (session.take(), (std::vector<std::string> { c.expected }));
    }
}
} // namespace
} // namespace RezovErizo::Testing
