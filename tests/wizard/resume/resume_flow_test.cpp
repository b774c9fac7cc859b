// Starting, adopting and ending a resume or fork against the stand-in service, with the
// real upload manager.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/standin_service.h"
#include "support/wait_until.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/resume/imported_positions_rebuild.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files.h"
#include "wizard/upload/session_upload.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/resume/stored_arrivals_hydration.h"

#include "common/text/strict_json.h"

#include <gtest/gtest.h>

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

namespace
{
/** The stand-in, started before the controller is made. */
struct StandinSide
{
    // Starting in the constructor lets a fixture get a listening service simply by naming this
    // struct as a base ahead of the controller's. A member of the fixture itself would be made
    // only after all its bases, too late for the controller.
    StandinSide() { EXPECT_TRUE (standin.start()); }
    StandinService standin;
};

// The text of a meta object, not of a whole record: its users wrap it as {"meta": ...}. Multi-take
// is switched on but no stop silence or sweep length is given, so no sweep profile can be matched
// and the resume or fork is refused.
constexpr const char* multiTakeWithoutStop = R"({"sampling_rate": 48000,
    "sweep_params": {"multi_take": {"enabled": true}, "start_silence": 48000}})";
// Expected from two places: startResumeOrFork, which refuses before it sends anything, and
// applyForkCloneResult, which refuses a record that the service has already prepared.
constexpr const char* sweepText = "This measurement's sweep settings don't match any sweep this version of the wizard can "
                                  "record. It can't be resumed or continued. Start a new measurement instead.";

juce::var parse (const std::string& text) { return parseStrictJsonOrVoid (juce::String (text)); }

class ResumeFlowTest : public ::testing::Test, protected StandinSide, protected HeadlessWizardController
{
protected:
    // The config's last entry is a factory that supplies a real UploadManager, so the tests can
    // check its measurement id and keepOnClose through realUploads. Capturing this here is sound
    // because the factory touches only standin, a member of a base that is already complete.
    ResumeFlowTest()
        : HeadlessWizardController (Config { true, false, true, nullptr,
                                             [this] (Wizard::AuthenticationService& auth, Wizard::WizardDebugLogger& log) {
                                                 return std::make_unique<Wizard::UploadManager> (juce::String (standin.baseUrl()),
                                                                                                  &auth, &log);
                                             } })
    {
    }

    void SetUp() override
    {
        // Signing in comes first because startResumeOrFork refuses a signed-out user with "Not
        // authenticated". The session's token is the text "access", which the tests look for in
        // the events and headers and must not find in the log.
        signIn();
        // Requests that a test has not scripted get this 404. The adoption's sidecar downloads
        // therefore end quickly with an answer, and a test scripts only the paths it cares about.
        standin.setFallback (StandinAnswer::json (404, R"({"detail": "none"})"));
    }
    void TearDown() override
    {
        // The wait comes before the flush: an answer that arrived after the flush would leave its
        // message queued while the fixture is being taken down.
        awaitIdleSidecars();
        flushMessages();
    }

    /** Waits until the adoption's sidecar downloads have answered. */
    void awaitIdleSidecars()
    {
        // Both flags are read in one visit to the message thread, so they belong to the same
        // moment. They cover the stored arrivals and the envelopes; a rebuild of the imported
        // positions is not waited for here. The limit is a minute, and running out of time fails
        // the test without stopping it.
        EXPECT_TRUE (waitUntil ([this] {
            bool idle = false;
            onController ([&] (WebWizardController& c) {
                idle = ! Probe::arrivalsHydration (c).inFlight && ! Probe::sessionFiles (c).envelopeReaskInFlight;
            });
            return idle;
        }, 60000));
    }

    void onController (const std::function<void (WebWizardController&)>& work)
    {
        // Callers pass lambdas that write to their own locals and read them straight afterwards,
        // so this must return only after the work has run. A failed ASSERT inside the work leaves
        // that lambda alone, not the test.
        runOnMessageThread ([&] { work (*controller); });
    }
    /** Waits until the event has been sent count times; its payloads. */
    std::vector<juce::var> awaitEvent (const char* name, std::size_t count = 1)
    {
        // The count is a total of the sendings recorded so far, not a number of further ones. A
        // test that repeats a call without clearing the scripts has to raise it each time, as
        // FailedAnswersBecomeTheirTexts does.
        EXPECT_TRUE (waitUntil ([&] { return events (name).size() >= count; }, 60000)) << name;
        return events (name);
    }
    juce::String lastResumeError()
    {
        // Having no event gives an empty string, so a missing error shows up as a text mismatch in
        // the caller's comparison instead of reading past the end of the list.
        const auto errors = events ("onResumeError");
        return errors.empty() ? juce::String() : errors.back().toString();
    }
    static constexpr const char* m4ManifestPath = "/api/measurements/m4/upload-wav-manifest";

    /** The rebuilds of the imported positions logged so far. */
    int manifestRebuilds() const
    {
        // The line is logged for a fetch that failed as well as for one that succeeded, so it
        // marks the end of a rebuild and not its success. An answer dropped as stale does not add
        // one.
        return linesStartingWith (juce::String::fromUTF8 ("WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 rebuilt "));
    }

    /** m4 adopted with four stored files, whose list the service then failed to give. */
    void adoptM4WhoseListFailed()
    {
        // The record reports four files but names none, and its two speakers sit on channels 0 and
        // 1. A later manifest therefore needs two files for each position to be complete.
        call ("applyForkCloneResult", { parse (R"({"measurement_id": "m4", "existing_file_count": 4, "positions": [],
            "meta": {"speaker_names": ["L", "R"], "speaker_channels": [0, 1]}})") });
        awaitIdleSidecars();
        // The 500 is scripted before the rebuild is called, as the call itself sends the request.
        // The failure leaves serverFileListUnknown set, which is the state both users of this
        // helper start from.
        standin.script ("GET", m4ManifestPath, { StandinAnswer::json (500, R"({"detail": "down"})") });
        call ("rebuildResumeImportedPositions");
        // The helper ends with one rebuild already counted, so its callers wait for a count of 2
        // for their next one. A failed ASSERT returns from the helper only; the calling test goes
        // on.
        ASSERT_TRUE (waitUntil ([&] { return manifestRebuilds() == 1; }, 60000));
    }

    /** The position in the sent scripts of an event's first sending; -1 when never sent. */
    int firstScriptOf (const juce::String& name)
    {
        // Works on one copy of the sent scripts, so the indexes of different events can be
        // compared as long as nothing clears the scripts between the calls. The opening bracket in
        // the search text keeps a name from matching a longer one that begins with it.
        const auto sent = scripts();
        for (int i = 0; i < sent.size(); ++i)
            if (sent[i].contains ("window.nativeBridge." + name + "("))
                return i;
        return -1;
    }
};
} // namespace

TEST_F (ResumeFlowTest, TheModeIsReadWithoutRegardToCaseAndTheIdTrimmedInLowerCase)
{
    // Scripted under the lower-case id only. A request that still carried "  ABC  " would miss
    // this script, get the fallback 404 and never produce the clone session event.
    standin.script ("POST", "/api/measurements/abc/clone-session", { StandinAnswer::json (200, R"({"operation_id": "op1"})") });
    // A refusal is enough for the resume half: it shows which path and body were sent and ends in
    // an event to wait for, without adopting a session.
    standin.script ("POST", "/api/measurements/abc/reopen-for-resume", { StandinAnswer::json (409, R"({"detail": "busy"})") });
    // The fourth argument is the id of an abandoned clone. It is cleaned like the measurement id,
    // so " Old-Clone " reaches the service as "old-clone"; the void third argument stands for no
    // record.
    call ("startResumeOrFork", { "Fork", "  ABC  ", juce::var(), " Old-Clone " });
    const auto session = awaitEvent ("onForkCloneSession")[0];
    // The socket address is put together from the service's own host and port with the ws scheme,
    // and ends in the operation_id of the clone answer. The page needs it, with the token, to
    // follow the clone.
    EXPECT_EQ (session["wsUrl"].toString(), "ws://127.0.0.1:" + juce::String (standin.port()) + "/api/measurements/ws/clone/op1");
    EXPECT_EQ (session["operationId"], juce::var ("op1"));
    EXPECT_EQ (session["token"], juce::var ("access"));
    EXPECT_EQ (session["originalMeasurementId"], juce::var ("abc"));
    const auto fork = standin.requests ("POST", "/api/measurements/abc/clone-session");
    ASSERT_EQ (fork.size(), 1u);
    const auto forkBody = parse (fork[0].body);
    EXPECT_EQ (forkBody["mode"], juce::var ("fork"));
    EXPECT_EQ (forkBody["abandoned_clone_id"], juce::var ("old-clone"));
    EXPECT_EQ (forkBody["wizard_version"], juce::var (WebWizardController::applicationVersion));

    call ("startResumeOrFork", { "RESUME", "abc" });
    awaitEvent ("onResumeError");
    const auto reopen = standin.requests ("POST", "/api/measurements/abc/reopen-for-resume");
    ASSERT_EQ (reopen.size(), 1u);
    const auto resumeBody = parse (reopen[0].body);
    ASSERT_TRUE (resumeBody.isObject());
    // A resume sends neither a mode nor an abandoned clone id; those two belong to the clone
    // request.
    EXPECT_EQ (resumeBody.getDynamicObject()->getProperties().size(), 1); // only the version
    EXPECT_EQ (resumeBody["wizard_version"], juce::var (WebWizardController::applicationVersion));
    EXPECT_EQ (reopen[0].header ("Authorization"), "Bearer access");
    EXPECT_EQ (lastResumeError(), "busy");

    // No token in any log line.
    for (const auto& line : logLines())
        EXPECT_FALSE (line.contains ("access")) << line;
}

// Each case must be turned away on the client. The request count is checked once at the end, so it
// covers the whole table as well as the signed-out call after it.
TEST_F (ResumeFlowTest, RefusalsBeforeAnyRequest)
{
    const struct
    {
        const char* name;
        juce::Array<juce::var> args;
        const char* error; // nullptr: no event
        // The start of the log line that the refusal must add exactly once; nullptr leaves the log
        // unchecked for that case.
        const char* line;
    } cases[] {
        { "clone is no mode", { "clone", "abc" }, nullptr, "WebWizard: startResumeOrFork \xe2\x80\x94 invalid mode: clone" },
        { "empty mode", { "", "abc" }, nullptr, "WebWizard: startResumeOrFork \xe2\x80\x94 invalid mode: " },
        { "a forged line", { "x\nWebWizard: y", "abc" }, nullptr, "WebWizard: startResumeOrFork \xe2\x80\x94 invalid mode: x\\nWebWizard: y" },
        { "no id", { "resume", "   " }, "No measurement selected", nullptr },
        { "an id that would change the address", { "resume", "../admin" }, "No measurement selected", nullptr },
        { "multi-take without a profile", { "fork", "abc", juce::JSON::parse (juce::String ("{\"meta\": ") + multiTakeWithoutStop + "}") },
          sweepText,
          "WebWizard: refusing fork of abc client-side - multi-take geometry matches no known sweep profile (rate 48000, start ?, "
          "stop ?, sweep ?)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearScripts();
        const auto line = c.line != nullptr ? juce::String::fromUTF8 (c.line) : juce::String();
        // clearScripts does not empty the log, so the lines are counted before and after. This
        // matters for the empty mode: its text "invalid mode: " is also the start of the line
        // logged for "clone", so the count goes from 1 to 2 and only the difference is 1.
        const int before = line.isEmpty() ? 0 : linesStartingWith (line);
        call ("startResumeOrFork", c.args);
        if (c.error != nullptr)
            EXPECT_EQ (lastResumeError(), c.error);
        else
            EXPECT_TRUE (events ("onResumeError").empty());
        if (line.isNotEmpty())
            EXPECT_EQ (linesStartingWith (line) - before, 1);
    }
    // Signing out is left until after the table, because the cases above must be refused for their
    // own reasons and not for a missing session.
    runOnMessageThread ([this] { service->signOut(); });
    call ("startResumeOrFork", { "resume", "abc" });
    EXPECT_EQ (lastResumeError(), "Not authenticated");
    // No case may have reached the service. An id such as "../admin" would otherwise become part
    // of a request path, so it is treated as no selection at all.
    EXPECT_EQ (standin.requestCount(), 0u);
}

// The two modes read a 404 differently: a fork passes on the service's detail, while a resume
// replaces a missing, empty or plain "Not Found" detail with advice to refresh. For a detail
// object, a known code such as calib_lock_held gives its own text, otherwise its message is shown,
// and without a message the detail is shown as JSON.
TEST_F (ResumeFlowTest, FailedAnswersBecomeTheirTexts)
{
    const struct
    {
        const char* name;
        const char* mode;
        int status;
        const char* body;
        const char* text;
    } cases[] {
        { "resume 404 not found", "resume", 404, R"({"detail": "Not Found"})",
          "Could not open this measurement for resume (HTTP 404). Try refreshing the measurement list. If this persists, the "
          "server may need an update." },
        { "resume 404 empty detail", "resume", 404, R"({"detail": ""})",
          "Could not open this measurement for resume (HTTP 404). Try refreshing the measurement list. If this persists, the "
          "server may need an update." },
        { "resume 404 without detail", "resume", 404, "{}",
          "Could not open this measurement for resume (HTTP 404). Try refreshing the measurement list. If this persists, the "
          "server may need an update." },
        { "resume 404 measurement not found", "resume", 404, R"({"detail": "Measurement NOT found"})",
          "Measurement not found. It may have been removed, or your session may be out of date \xe2\x80\x94 try signing in again "
          "and refreshing the list." },
        { "fork 404 with detail", "fork", 404, R"({"detail": "Not Found"})", "Not Found" },
        { "fork 404 without detail", "fork", 404, "", "HTTP 404" },
        { "resume 2xx not an object", "resume", 200, "[1]", "Invalid response from server" },
        { "fork 2xx not an object", "fork", 200, "\"op\"", "Invalid response from server" },
        { "fork without an operation", "fork", 200, R"({"operation_id": ""})", "Invalid fork session response" },
        { "fork operation that would change the address", "fork", 200, R"({"operation_id": "../x"})",
          "Invalid fork session response" },
        { "calibration lock", "resume", 409, R"({"detail": "calib_lock_held"})",
          "Calibration in progress for this measurement. Please wait for it to finish before making changes." },
        // The service's lock answer names its code in a detail object.
        { "calibration lock as an object", "resume", 409,
          R"({"detail": {"code": "calib_lock_held", "message": "Calibration job job-1 is running for this measurement"}})",
          "Calibration in progress for this measurement. Please wait for it to finish before making changes." },
        { "fork refused with a detail object", "fork", 409, R"({"detail": {"code": "busy", "message": "Try again soon"}})",
          "Try again soon" },
        { "detail object without a message", "resume", 422, R"({"detail": [{"loc": "body"}]})", R"([{"loc": "body"}])" },
    };
    // The scripts are not cleared in this loop, so the errors add up. The third case has to wait
    // for three events; waiting for one would return at once with the error of an earlier case.
    std::size_t answered = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const std::string mode = c.mode;
        // The path follows the mode, because a fork and a resume are opened by different requests.
        // Each case scripts its answer just before the call that uses it.
        standin.script ("POST", mode == "fork" ? "/api/measurements/m1/clone-session" : "/api/measurements/m1/reopen-for-resume",
                        { StandinAnswer::json (c.status, c.body) });
        call ("startResumeOrFork", { c.mode, "m1" });
        awaitEvent ("onResumeError", ++answered);
        EXPECT_EQ (lastResumeError(), juce::String::fromUTF8 (c.text));
    }
}

// Follows one successful resume from the service's answer through the events sent to the page, the
// state kept in the controller, the upload manager and the downloads that the adoption starts.
TEST_F (ResumeFlowTest, AResumeAnswerIsAdoptedAsTheLiveSession)
{
    // File names are PPPccc, position then channel: 004002.wav is position 4, channel 2. The
    // answer is uneven on purpose: the stored indexes have a gap, one position has no type, one
    // file of position 3 is listed under position 4, and the microphone gain is a text.
    standin.script ("POST", "/api/measurements/abc/reopen-for-resume", { StandinAnswer::json (200, R"({
        "measurement_id": "abc", "measurement_name": "Living room", "existing_file_count": 4,
        "positions": [
            {"index": 7, "type": "main", "wav_filenames": ["003000.wav", "003001.wav"]},
            {"index": 9, "wav_filenames": ["004000.wav", "004002.wav", "003001.wav"]}
        ],
        "geo_measured_channels": [0, 2],
        "existing_mic_cal": {"0deg": "mic.txt"},
        "meta": {
            "sampling_rate": 96000,
            "speaker_names": ["Front L", "Front R"],
            "speaker_channels": [0, 2],
            "device_info": {"interface": "Box", "input_device": "In", "output_device": "Out", "input_channels": 2,
                            "output_channels": 4, "selected_input": 1, "mic_gain_db": "loud", "mic_name": " My\nMic "}
        }
    })") });
    standin.script ("GET", "/api/measurements/abc", { StandinAnswer::json (200, R"({"measurement_id": "abc", "upload_status": "pending"})") });
    call ("startResumeOrFork", { "resume", "abc" });
    ASSERT_EQ (awaitEvent ("onResumeReady")[0], juce::var (true));

    const auto state = events ("onResumeState").back();
    EXPECT_EQ (state["mode"], juce::var ("resume"));
    EXPECT_EQ (state["newMeasurementId"], juce::var ("abc"));
    EXPECT_EQ (state["baseName"], juce::var ("Living room"));
    EXPECT_EQ (state["originalTopology"], juce::var ("split"));
    EXPECT_EQ (state["expectedSampleRate"], juce::var (96000));
    // Taken from output_channels of the stored device, not from the number of speakers, which is
    // two.
    EXPECT_EQ (state["expectedOutputCount"], juce::var (4));
    EXPECT_EQ (state["preflightMicInputKnown"], juce::var (true));
    EXPECT_EQ (state["preflightMicGainKnown"], juce::var (false)); // a text is no gain
    // The stored name " My\nMic " is trimmed and its line break becomes a space, so it stays on
    // one line.
    EXPECT_EQ (state["preflightCalMic"], juce::var ("My Mic"));

    const auto positions = events ("onResumePositions").back();
    ASSERT_EQ (positions.size(), 2);
    EXPECT_EQ (positions[0]["index"], juce::var (1)); // stored indexes 7 and 9 are renumbered
    EXPECT_EQ (positions[1]["index"], juce::var (2));
    // The channels come out as 0 and 2, from 004000.wav and 004002.wav. The stray 003001.wav stays
    // in the position's file list, which keeps its three names, but does not add a channel 1.
    EXPECT_EQ (positions[1]["channelIndices"], juce::JSON::parse ("[0, 2]"));
    EXPECT_EQ (positions[1]["wav_filenames"].size(), 3);
    EXPECT_EQ (events ("onResumeGeoPositions").back(), juce::JSON::parse ("[0, 2]"));
    EXPECT_EQ (events ("onResumeMicCalFiles").back()["0deg"], juce::var ("mic.txt"));
    EXPECT_TRUE (events ("onResumeMicCalUsable").back().isObject());

    // The steps' events in their order, the ready event last.
    const int stateAt = firstScriptOf ("onResumeState"), positionsAt = firstScriptOf ("onResumePositions");
    const int geoAt = firstScriptOf ("onResumeGeoPositions"), readyAt = firstScriptOf ("onResumeReady");
    // These comparisons fix the order in which the page learns of the session: speakers, state,
    // positions, geometry, then ready. The page can act on the ready event only because what it
    // needs was sent before it.
    EXPECT_LT (firstScriptOf ("onSpeakerGroups"), stateAt);
    EXPECT_LT (stateAt, positionsAt);
    EXPECT_LT (positionsAt, geoAt);
    EXPECT_LT (firstScriptOf ("onResumeMicCalUsable"), firstScriptOf ("onResumeMicCalFiles"));
    EXPECT_LT (geoAt, readyAt);

    onController ([] (WebWizardController& c) {
        const auto& flow = Probe::resumeFlow (c);
        // One more than the highest stored position number: the files go up to 004, so the next
        // recording is numbered 5 and cannot overwrite a stored one. The count of positions, 2,
        // would be too low.
        EXPECT_EQ (Probe::streamingUpload (c).uploadGridHighWater, 5);
        EXPECT_FALSE (flow.serverFileListUnknown);
        EXPECT_TRUE (flow.resumeHasGeoMeasuredChannels);
        // The layout is kept as the service stored it, with output channels 0 and 2, not
        // renumbered to 0 and 1.
        const auto& layout = Probe::speakerRemoval (c).storedSpeakerLayout;
        EXPECT_EQ (layout["speaker_channels"], juce::JSON::parse ("[0, 2]"));
        EXPECT_EQ (layout["speaker_names"], juce::JSON::parse (R"(["Front L", "Front R"])"));
    });
    ASSERT_NE (realUploads, nullptr);
    EXPECT_EQ (realUploads->getMeasurementId(), "abc");
    EXPECT_TRUE (realUploads->sessionState().keepOnClose); // the same measurement, not a copy
    EXPECT_EQ (standin.requestCount ("GET", "/api/measurements/abc"), 1u);
    // Four is the reopen request, the read of the measurement and one download each for
    // envelopes.json and arrivals.json. The downloads run after the ready event, so they have to
    // be waited for.
    EXPECT_TRUE (standin.waitForRequests (4, std::chrono::seconds (60)));
    EXPECT_TRUE (waitUntil ([this] {
        return standin.requestCount ("GET", "/api/measurements/abc/files/envelopes.json/download") == 1
               && standin.requestCount ("GET", "/api/measurements/abc/files/arrivals.json/download") >= 1;
    }, 60000));
}

// The page hands over the finished clone's record itself, so it may be malformed. A record that is
// no object or has no measurement id is ignored without an error, and a missing mode counts as a
// fork.
TEST_F (ResumeFlowTest, AForkCloneRecordFromThePageIsAdoptedOrIgnored)
{
    const struct
    {
        const char* name;
        juce::var argument;
        bool adopted;
        const char* mode;
        // Whether the adopted measurement is a copy follows from comparing the two ids, not from
        // the mode: the last case says "fork" but names its own original, so it must be kept on
        // close like a resumed one.
        bool copy;
    } cases[] {
        { "a text", "abc", false, nullptr, false },
        { "no measurement id", juce::JSON::parse (R"({"measurement_id": "", "original_measurement_id": "src"})"), false, nullptr, false },
        { "a clone", juce::JSON::parse (R"({"measurement_id": "clone1", "original_measurement_id": "src"})"), true, "fork", true },
        { "its own original", juce::JSON::parse (R"({"measurement_id": "src", "original_measurement_id": "src", "mode": "fork"})"), true,
          "fork", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearScripts();
        const auto results = call ("applyForkCloneResult", { c.argument });
        ASSERT_EQ (results.size(), 1u);
        // The call answers void in either case, so the page can tell an adoption only by the ready
        // event.
        EXPECT_TRUE (results[0].isVoid());
        EXPECT_EQ (events ("onResumeReady").size(), c.adopted ? 1u : 0u);
        if (! c.adopted)
            continue;
        EXPECT_EQ (events ("onResumeState").back()["mode"], juce::var (c.mode));
        EXPECT_EQ (realUploads->sessionState().keepOnClose, ! c.copy);
    }
}

TEST_F (ResumeFlowTest, StoredFilesCountedButNotNamedLeaveTheFileListUnknown)
{
    const struct
    {
        // Kept as text and pasted into the JSON, so that the parser sees numbers like 1e300 as a
        // service would send them. Very large counts must still mean that files exist, while zero
        // and negative ones mean that there are none.
        const char* count;
        bool unknown;
    } cases[] { { "3", true }, { "0", false }, { "10000", true }, { "20000", true }, { "1e300", true }, { "-2", false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.count);
        // The one position has no wav_filenames, so the count is the only sign of stored files. No
        // number can be derived from it, which is why the high-water mark stays 0 even when the
        // list is unknown.
        const auto record = parse (std::string (R"({"measurement_id": "m2", "existing_file_count": )") + c.count
                                   + R"(, "positions": [{"index": 1}]})");
        call ("applyForkCloneResult", { record });
        onController ([&] (WebWizardController& w) {
            EXPECT_EQ (Probe::resumeFlow (w).serverFileListUnknown, c.unknown);
            EXPECT_EQ (Probe::streamingUpload (w).uploadGridHighWater, 0);
        });
    }
}

TEST_F (ResumeFlowTest, ARefusedResumeDiscardsItsDraftAndARefusedForkNamesItsClone)
{
    standin.script ("POST", "/api/measurements/src/discard-resume-draft", { StandinAnswer::json (200, "{}") });
    // Builds a record that is valid except for its sweep geometry. The original is "src" both
    // times, so the resume record names its own original and the fork record names a clone.
    const auto refused = [] (const char* mode, const char* id) {
        auto record = juce::JSON::parse (juce::String ("{\"meta\": ") + multiTakeWithoutStop + "}");
        record.getDynamicObject()->setProperty ("measurement_id", id);
        record.getDynamicObject()->setProperty ("original_measurement_id", "src");
        record.getDynamicObject()->setProperty ("mode", mode);
        return record;
    };
    call ("applyForkCloneResult", { refused ("resume", "src") });
    // The error is already there when the call returns; the discard goes on in the background and
    // is awaited through its log line below.
    EXPECT_EQ (lastResumeError(), sweepText); // before the discard has finished
    EXPECT_EQ (linesStartingWith ("WebWizard: refusing resume/fork - multi-take meta geometry matches no known sweep profile "
                                  "(rate 48000, start ?, stop ?, sweep ?)"),
               1);
    ASSERT_TRUE (waitUntil ([this] { return linesStartingWith ("WebWizard: discard-resume-draft after refused resume src status=200") == 1; }, 60000));
    const auto discards = standin.requests ("POST", "/api/measurements/src/discard-resume-draft");
    ASSERT_EQ (discards.size(), 1u);
    EXPECT_EQ (discards[0].body, "{}");

    call ("applyForkCloneResult", { refused ("fork", "clone9") });
    EXPECT_EQ (linesStartingWith ("WebWizard: refused fork left clone row clone9 on the server"), 1);
    // Still only the discard of the refused resume. A refused fork must leave the draft of its
    // original alone, and its clone is merely named in the log.
    EXPECT_EQ (standin.requestCount ("POST", "/api/measurements/src/discard-resume-draft"), 1u);
    EXPECT_EQ (events ("onResumeError").size(), 2u);
    onController ([] (WebWizardController& c) { EXPECT_FALSE (Probe::resume (c).isActive()); });
}

TEST_F (ResumeFlowTest, CancelAndReleaseLeaveTheSameFreshSessionAndSendNothing)
{
    const auto adopted = parse (R"({"measurement_id": "m3", "existing_file_count": 2,
        "positions": [{"wav_filenames": ["000000.wav", "000001.wav"]}],
        "meta": {"sampling_rate": 48000, "speaker_names": ["A", "B"]}})");
    // Puts the state that an ending must reset into one text, so the two endings can be compared
    // as a whole and a difference shows up in the failure message. A new piece of session state
    // has to be added here to be covered.
    const auto dump = [this] {
        juce::String text;
        onController ([&] (WebWizardController& c) {
            const auto& flow = Probe::resumeFlow (c);
            text = juce::JSON::toString (Wizard::resumeStatePayload (Probe::resume (c)), true) + " next="
                   + juce::String (Probe::streamingUpload (c).uploadGridHighWater) + " unknown=" + juce::String ((int) flow.serverFileListUnknown)
                   + " positions=" + juce::String (Probe::capture (c).recordedPositions.size()) + " layout="
                   + juce::JSON::toString (Probe::speakerRemoval (c).storedSpeakerLayout, true) + " rate="
                   + juce::String (Probe::device (c).sessionSampleRateHz) + " multi=" + juce::String ((int) Probe::capture (c).multiTakeSessionMode)
                   + " speakers=" + juce::String ((int) state.speakerTable.rows());
        });
        return text;
    };
    juce::StringArray dumps;
    int generation = 0;
    for (const char* ending : { "cancelResumeOrFork", "releaseResumeForkNavOnly" })
    {
        SCOPED_TRACE (ending);
        call ("applyForkCloneResult", { adopted });
        // The events of the first round are still recorded, so one ready event is expected in the
        // first round and two in the second.
        ASSERT_EQ (events ("onResumeReady").size(), dumps.size() + 1u);
        int captureGeneration = 0;
        onController ([&] (WebWizardController& c) {
            generation = Probe::resumeFlow (c).positionRebuildGeneration;
            captureGeneration = Probe::streamingUpload (c).captureSessionGeneration;
            // Leftovers planted by hand: a calibration file in one slot, a pending removal in the
            // other and a half-recorded position. The adoption does not set them, so without this
            // the checks after the ending would prove nothing.
            Probe::metadataInputs (c).micCal[1].fileName = "cal90.txt";
            Probe::metadataInputs (c).micCal[0].removal = true;
            Probe::captureState (c).positionRecordingFiles.add ("/tmp/half-position.wav");
        });
        // The adoption's downloads would raise the request count on their own. They must be over
        // before the count is taken, or the comparison after the ending could fail for the wrong
        // reason.
        awaitIdleSidecars();
        const auto before = standin.requestCount();
        call (ending);
        EXPECT_EQ (standin.requestCount(), before);
        onController ([&] (WebWizardController& c) {
            // The ending moves the generation on, so the answer of a rebuild begun earlier no
            // longer matches and is not applied to the fresh session.
            EXPECT_GT (Probe::resumeFlow (c).positionRebuildGeneration, generation);
            EXPECT_GT (Probe::streamingUpload (c).captureSessionGeneration, captureGeneration) << "a create in flight lands stale";
            EXPECT_TRUE (Probe::metadataInputs (c).micCal[1].fileName.isEmpty());
            EXPECT_FALSE (Probe::metadataInputs (c).micCal[0].removal);
            EXPECT_TRUE (Probe::capture (c).positionRecordingFiles.isEmpty());
        });
        dumps.add (dump());
    }
    EXPECT_EQ (dumps[0], dumps[1]);
    // Either spacing after the colon is accepted, as the check is about the empty mode and not
    // about how the JSON is laid out.
    EXPECT_TRUE (dumps[0].contains ("\"mode\": \"\"") || dumps[0].contains ("\"mode\":\"\"")) << dumps[0];
    EXPECT_EQ (linesStartingWith ("WebWizard: Cancelling resume/fork flow"), 1);
    EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("WebWizard: Releasing resume/fork session locally (navigation \xe2\x80\x94 server drafts preserved)")), 1);
}

TEST_F (ResumeFlowTest, ImportedPositionsAreRebuiltFromTheServicesListOfRecordings)
{
    const char* manifestPath = m4ManifestPath;

    // A failed fetch keeps the positions and marks the list unknown.
    adoptM4WhoseListFailed();
    // The counts in the line tell the causes apart: the record reported four files, the failed
    // fetch listed none, and two channels are needed for a complete round.
    EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 need an upload-wav-manifest "
                                                          "of complete PPPccc rounds, one per position; keeping existing positions "
                                                          "(reported_files=4, listed=0, channels=2)")),
               1);
    onController ([] (WebWizardController& c) { EXPECT_TRUE (Probe::resumeFlow (c).serverFileListUnknown); });
    awaitIdleSidecars();

    // Complete rounds become imported positions; a second call while the fetch runs is ignored.
    auto held = StandinAnswer::json (200, R"({"wav_filenames": ["000000.wav", "000001.wav", "001000.wav", "001001.wav"]})");
    // Holding the answer back keeps the first fetch in flight while the second call is made; with
    // an immediate answer the second call might start a fetch of its own.
    held.hang = true;
    standin.script ("GET", manifestPath, { held });
    call ("rebuildResumeImportedPositions");
    call ("rebuildResumeImportedPositions");
    ASSERT_TRUE (waitUntil ([&] { return standin.requestCount ("GET", manifestPath) == 2; }, 60000));
    standin.releaseHangs();
    ASSERT_TRUE (waitUntil ([&] { return manifestRebuilds() == 2; }, 60000));
    // Two in all: the failed fetch and the held one. Checking again after the rebuild shows that
    // the ignored call was not put off until later either.
    EXPECT_EQ (standin.requestCount ("GET", manifestPath), 2u);
    const auto positions = events ("onResumePositions").back();
    ASSERT_EQ (positions.size(), 2);
    // Four files over two channels make two rounds: 000000 and 000001 for the first position,
    // 001000 and 001001 for the second. The highest position number is 1, so the next free one is
    // 2.
    EXPECT_EQ (positions[1]["wav_filenames"], juce::JSON::parse (R"(["001000.wav", "001001.wav"])"));
    onController ([] (WebWizardController& c) {
        EXPECT_EQ (Probe::streamingUpload (c).uploadGridHighWater, 2);
        EXPECT_FALSE (Probe::resumeFlow (c).serverFileListUnknown);
    });
    awaitIdleSidecars();

    // A fetch still running when the flow ends is dropped when it lands.
    int generation = 0;
    // Read before the cancel, because the cancel raises it and the late result has to carry the
    // old value.
    onController ([&] (WebWizardController& c) { generation = Probe::resumeFlow (c).positionRebuildGeneration; });
    call ("cancelResumeOrFork");
    onController ([&] (WebWizardController& c) {
        // The late answer is made by hand and delivered directly, so the test does not depend on
        // timing. It reports success and holds a full round for channels 0 and 1, yet neither the
        // positions nor the high-water mark may change.
        Wizard::ImportedPositionsRebuild::ManifestResult late;
        late.generation = generation;
        late.measurementId = "m4";
        late.ok = true;
        late.names = { "000000.wav", "000001.wav" };
        late.channelCount = 2;
        late.enabledChannels = { 0, 1 };
        late.existingFileCount = 4;
        Probe::applyImportedPositionsManifest (c, late);
        EXPECT_TRUE (Probe::capture (c).recordedPositions.isEmpty());
        EXPECT_EQ (Probe::streamingUpload (c).uploadGridHighWater, 0);
    });
    EXPECT_EQ (manifestRebuilds(), 2);
}

TEST_F (ResumeFlowTest, StoredPositionsAreTheSessionsPositionsForTheMetadataAndForDeletion)
{
    call ("applyForkCloneResult", { parse (R"({"measurement_id": "m5", "existing_file_count": 4,
        "positions": [{"wav_filenames": ["000000.wav", "000001.wav"]}, {"type": "client", "wav_filenames": ["001000.wav", "001001.wav"]}],
        "meta": {"sampling_rate": 48000, "speaker_names": ["L", "R"], "speaker_channels": [0, 1]}})") });
    ASSERT_EQ (events ("onResumeReady").size(), 1u);
    awaitIdleSidecars();

    // Reads the names and types from the metadata that an upload would send, so the test sees what
    // the service gets and not just the controller's own list.
    const auto metadataPositions = [this] {
        juce::String text;
        onController ([&] (WebWizardController& c) {
            const auto meta = Probe::buildUploadMetadata (c);
            text = juce::JSON::toString (meta["position_names"], true) + " " + juce::JSON::toString (meta["position_types"], true);
        });
        return text;
    };
    // The stored types are translated for the metadata: "client" becomes "secondary", and a
    // position without a type becomes "primary".
    EXPECT_EQ (metadataPositions(), R"(["Position 1", "Position 2"] ["primary", "secondary"])");
    onController ([] (WebWizardController& c) {
        const auto& positions = Probe::capture (c).recordedPositions;
        ASSERT_EQ (positions.size(), 2);
        EXPECT_TRUE (positions[1].imported);
        EXPECT_EQ (positions[1].uploadOrdinal, 1);
        EXPECT_EQ (Probe::capture (c).positionSidCounter, 2) << "the next recorded position takes stable id 3";
        EXPECT_EQ (Probe::streamingUpload (c).uploadGridHighWater, 2) << "and file number 2, after the stored files";
    });

    // Deleting the first stored position asks the service to delete its files, and the other
    // one becomes position 1.
    const char* filesPath = "/api/measurements/m5/files";
    // The argument is the displayed position, counted from 1, so this deletes 000000.wav and
    // 000001.wav.
    call ("deletePosition", { 1 });
    ASSERT_TRUE (waitUntil ([&] { return standin.requestCount ("DELETE", filesPath) == 1; }, 60000));
    EXPECT_EQ (parse (standin.requests ("DELETE", filesPath)[0].body)["filenames"], juce::JSON::parse (R"(["000000.wav", "000001.wav"])"));
    // The remaining position takes the name of its new place but keeps its own type, so the names
    // and types lists stay in step.
    EXPECT_EQ (metadataPositions(), R"(["Position 1"] ["secondary"])");
    onController ([] (WebWizardController& c) {
        const auto& positions = Probe::capture (c).recordedPositions;
        ASSERT_EQ (positions.size(), 1);
        EXPECT_EQ (positions[0].displayIndex, 1);
        // Only the displayed index moves from 2 to 1. The file names keep their old number 001,
        // because the service still stores the files under it.
        EXPECT_EQ (positions[0].uploadNames, juce::StringArray ({ "001000.wav", "001001.wav" }));
        EXPECT_EQ (Probe::streamingUpload (c).uploadGridHighWater, 2) << "a stored file number is never handed out again";
    });
}

TEST_F (ResumeFlowTest, AMeasureRefusedForAnUnknownFileListFetchesTheListAgain)
{
    const char* manifestPath = m4ManifestPath;
    adoptM4WhoseListFailed();
    awaitIdleSidecars();
    // An open device, a sample rate and a microphone input remove other grounds for refusing the
    // recording, so the refusal can be put down to the unknown file list.
    devices.currentDevice = true;
    devices.sampleRate = 48000.0;
    onController ([] (WebWizardController& c) { Probe::wizardState (c).micInputChannel = 0; });

    // Measure is refused while the list is unknown, and the refusal asks for the list again.
    standin.script ("GET", manifestPath, { StandinAnswer::json (200, R"({"wav_filenames": ["000000.wav", "000001.wav", "001000.wav", "001001.wav"]})") });
    clearScripts();
    call ("recordPosition");
    const auto refused = events ("onMeasurementRefused");
    ASSERT_EQ (refused.size(), 1u);
    EXPECT_TRUE (refused[0].toString().startsWith (juce::String::fromUTF8 ("Can't record yet \xe2\x80\x94 this measurement's saved recordings couldn't be listed")));
    EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("WebWizard: recordPosition refused \xe2\x80\x94 server file list unknown; re-fetching")), 1);
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::capture (c).listeningChannelIndex, -1) << "nothing was started"; });
    // The first rebuild was the failed one in adoptM4WhoseListFailed; the second is the one the
    // refusal started. After it the list is known, and files up to position 001 put the next
    // recording at 2.
    ASSERT_TRUE (waitUntil ([&] { return manifestRebuilds() == 2; }, 60000));
    EXPECT_EQ (standin.requestCount ("GET", manifestPath), 2u);
    onController ([] (WebWizardController& c) {
        EXPECT_FALSE (Probe::resumeFlow (c).serverFileListUnknown);
        EXPECT_EQ (Probe::streamingUpload (c).uploadGridHighWater, 2) << "new positions number after the listed ones";
    });
    awaitIdleSidecars();
}
