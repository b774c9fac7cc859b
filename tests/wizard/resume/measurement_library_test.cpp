// The library screens from the native side, against the stand-in service's library: the
// stored measurement and calibration lists, their deletes, the quota and the SPL anchor it
// allows, the choice of a stored measurement, and what a sign-in refreshes.

#include "../shell/job_service_fixture.h"

#include "support/standin_library.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/device_state_telemetry.h"
#include "wizard/resume/measurement_library.h"
#include "wizard/upload/measurement_uploads.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

const juce::String lockText = "Calibration in progress for this measurement. Please wait for it to finish before making changes.";

class MeasurementLibraryTest : public JobServiceTest
{
public:
    // Counts from the last clearScripts, which is why tests clear before a step whose events they
    // want to see alone.
    std::vector<juce::var> events (const char* name) const { return wizard->events (name); }
    // Written on one line, so it can be compared with a literal as text; the order of the
    // properties matters too. A void value comes out as null.
    juce::String json (const juce::var& value) const { return juce::JSON::toString (value, true); }

    /** The one event of that name once it came (void when none came in time). */
    juce::var awaitEvent (const char* name)
    {
        if (! waitUntil ([&] { return ! events (name).empty(); }, 60000))
            return {};
        return events (name).front();
    }

    bool anchorEnabled()
    {
        bool enabled = false;
        // The probe gives a reference into the controller, so it is read on the message thread and
        // copied out before the block ends.
        runOnMessageThread ([&] { enabled = ControllerProbe::splAnchorEnabled (*wizard->controller); });
        return enabled;
    }

    void signOut()
    {
        runOnMessageThread ([&] { wizard->service->signOut(); });
    }

    // Built after the base class, so the service it attaches to already exists.
    StandinLibrary library { standin };
};

TEST_F (MeasurementLibraryTest, OfTwoQuickMeasurementListsOnlyTheSecondAnswerIsShown)
{
    library.addMeasurement ("m1", R"({"measurement_name": "Den"})");
    // The first request is held by the service until the second one was answered. The
    // service's thread may still be inside the handler when the test ends, so what the
    // handler touches is shared with it rather than on the test's stack.
    struct Hold
    {
        // Guards both fields below, which the test's thread and the service's threads share.
        std::mutex gate;
        std::condition_variable changed;
        bool released = false;
        int asked = 0;
    };
    const auto hold = std::make_shared<Hold>();
    // The handler holds its own share of the Hold, which therefore lives as long as the handler
    // does.
    standin.handle ("GET", "/api/measurements/", [hold] (const StandinRequest&) {
        std::unique_lock<std::mutex> lock (hold->gate);
        // Taken under the lock, so two requests cannot get the same turn.
        const int turn = ++hold->asked;
        // Wakes the test, which waits below until the first request has come in.
        hold->changed.notify_all();
        if (turn == 1)
        {
            // Waiting gives up the lock, so the second request can enter and be answered
            // meanwhile. The time limit lets this thread end even if the test stops before it
            // releases the answer.
            hold->changed.wait_for (lock, std::chrono::seconds (60), [&] { return hold->released; });
            return StandinAnswer::json (200, R"([{"measurement_id": "old"}])");
        }
        return StandinAnswer::json (200, R"([{"measurement_id": "new-1"}, {"measurement_id": "new-2"}])");
    });
    wizard->call ("fetchMeasurements");
    // The first list's request is in the service's hands before the second is made: any
    // other request the wizard makes meanwhile does not count.
    {
        // The lock is held for this block alone: the second request's handler needs it to take its
        // turn.
        std::unique_lock<std::mutex> lock (hold->gate);
        ASSERT_TRUE (hold->changed.wait_for (lock, std::chrono::seconds (60), [&] { return hold->asked >= 1; }));
    }
    wizard->call ("fetchMeasurements");
    const auto shown = awaitEvent ("onMeasurementsLoaded");
    // The second list has two items and the held one has one, so the payload itself shows which
    // answer reached the page.
    EXPECT_EQ (json (shown), R"([{"measurement_id": "new-1"}, {"measurement_id": "new-2"}])");
    {
        // Set under the lock, so the handler cannot miss the change between testing its condition
        // and going to sleep.
        const std::lock_guard<std::mutex> lock (hold->gate);
        hold->released = true;
    }
    hold->changed.notify_all();

    // A later list settles after the held one arrived; the held one shows nothing.
    standin.script ("GET", "/api/calibrations/", { StandinAnswer::json (200, "[]") });
    wizard->call ("fetchCalibrations");
    ASSERT_FALSE (awaitEvent ("onCalibrationsLoaded").isVoid());
    EXPECT_EQ (events ("onMeasurementsLoaded").size(), 1u);
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: fetchMeasurements OK 2 item(s) (reqId=2)"), 1);
    // With the line above this leaves room for no other fetchMeasurements line: the overtaken
    // answer is dropped from the log as well as from the page.
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: fetchMeasurements"), 1);
    const auto asks = standin.requests ("GET", "/api/measurements/");
    // Both requests did go out. The first is not withdrawn; its answer is ignored when it comes.
    ASSERT_EQ (asks.size(), 2u);
    EXPECT_EQ (asks[0].header ("Authorization"), "Bearer " + account.accessToken());
}

TEST_F (MeasurementLibraryTest, ListAnswersTheirEventsAndSignInPrompts)
{
    struct Case
    {
        const char* name;
        const char* native;
        StandinAnswer answer;
        const char* shown;  // the list event's payload as JSON, or nullptr for none
        bool authRequired;
        const char* logged; // the start of the error line, or nullptr for none
    };
    // The two lists part ways on a 401: measurements show an empty list and log a failure, while
    // calibrations show no list and ask for a sign-in. In the other failing rows the page still
    // gets an empty list, so it is not left waiting.
    const Case cases[] = {
        { "measurements: an array", "fetchMeasurements", StandinAnswer::json (200, R"([{"measurement_id": "m1"}])"),
          R"([{"measurement_id": "m1"}])", false, nullptr },
        { "measurements: an object", "fetchMeasurements", StandinAnswer::json (200, R"({"items": []})"), "[]", false,
          "WebWizard: fetchMeasurements JSON is not an array (HTTP 200): {\"items\": []}" },
        { "measurements: 401", "fetchMeasurements", StandinAnswer::json (401, R"({"detail": "expired"})"), "[]", false,
          "WebWizard: fetchMeasurements failed: " },
        { "measurements: 500", "fetchMeasurements", StandinAnswer::json (500, "{}"), "[]", false,
          "WebWizard: fetchMeasurements failed: " },
        { "calibrations: an array", "fetchCalibrations", StandinAnswer::json (200, R"([{"calibration_id": "c1"}])"),
          R"([{"calibration_id": "c1"}])", false, nullptr },
        { "calibrations: an object", "fetchCalibrations", StandinAnswer::json (200, R"({"calibration_id": "c1"})"), "[]",
          false, nullptr },
        { "calibrations: not JSON", "fetchCalibrations", StandinAnswer::text (200, "<html>"), "[]", false, nullptr },
        { "calibrations: 500", "fetchCalibrations", StandinAnswer::json (500, "{}"), "[]", false,
          "WebWizard: fetchCalibrations failed (HTTP 500)" },
        // Last: the wait for a sign-in it starts stays.
        { "calibrations: 401", "fetchCalibrations", StandinAnswer::json (401, "{}"), nullptr, true, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const bool measurements = juce::String (c.native) == "fetchMeasurements";
        const auto path = measurements ? "/api/measurements/" : "/api/calibrations/";
        const auto event = measurements ? "onMeasurementsLoaded" : "onCalibrationsLoaded";
        standin.script ("GET", path, { c.answer });
        wizard->clearScripts();
        // The log runs on through all rows, unlike the events, so each row is judged by the lines
        // it adds.
        const int fetchLinesBefore = wizard->linesStartingWith ("WebWizard: fetch");
        const int loggedBefore = c.logged != nullptr ? wizard->linesStartingWith (c.logged) : 0;
        wizard->call (c.native);
        // Waits for either event, so that a row with the wrong outcome fails in the checks below
        // and not by running out of time.
        ASSERT_TRUE (waitUntil ([&] { return ! events (event).empty() || ! events ("onAuthRequired").empty(); }, 60000));
        if (c.shown != nullptr)
        {
            ASSERT_EQ (events (event).size(), 1u);
            EXPECT_EQ (json (events (event)[0]), c.shown);
        }
        else
        {
            EXPECT_TRUE (events (event).empty());
        }
        EXPECT_EQ (events ("onAuthRequired").size(), c.authRequired ? 1u : 0u);
        bool waiting = false;
        // Besides the event the controller keeps a state of its own, which must agree with it.
        runOnMessageThread ([&] { waiting = wizard->controller->isAwaitingSignIn(); });
        EXPECT_EQ (waiting, c.authRequired);
        if (c.logged != nullptr)
            EXPECT_EQ (wizard->linesStartingWith (c.logged), loggedBefore + 1);
        else if (! juce::String (c.name).endsWith ("array"))
            EXPECT_EQ (wizard->linesStartingWith ("WebWizard: fetch"), fetchLinesBefore);
    }
}

TEST_F (MeasurementLibraryTest, WithoutATokenTheListsAreEmptyAtOnce)
{
    signOut();
    // Cleared after the sign-out, so the count at the end covers just the two fetches.
    standin.clearRequests();
    wizard->call ("fetchMeasurements");
    wizard->call ("fetchCalibrations");
    // Checked without waiting: the empty lists must be there when the calls return, since no
    // answer will come to bring them later.
    ASSERT_EQ (events ("onMeasurementsLoaded").size(), 1u);
    EXPECT_EQ (json (events ("onMeasurementsLoaded")[0]), "[]");
    ASSERT_EQ (events ("onCalibrationsLoaded").size(), 1u);
    EXPECT_EQ (json (events ("onCalibrationsLoaded")[0]), "[]");
    // The text has bytes outside ASCII, so it has to be read as UTF-8; juce::String takes a plain
    // char pointer as ASCII.
    EXPECT_EQ (wizard->linesStartingWith (juce::String::fromUTF8 ("WebWizard: fetchMeasurements skipped \xe2\x80\x94 not authenticated")), 1);
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST_F (MeasurementLibraryTest, DeletesReportTheirOutcome)
{
    // This one is not deleted and must be the one left at the end, which shows that a delete
    // reaches its own item and no other.
    library.addMeasurement ("m-keep");
    library.addMeasurement ("m-gone");
    library.addCalibration ("c-gone", "Den");
    // The page must not see the raw calib_lock_held text; it gets a sentence that the user can act
    // on.
    standin.script ("DELETE", "/api/measurements/m-locked",
                    { StandinAnswer::json (409, R"({"detail": "calib_lock_held: job 4 running"})") });
    // With an empty body there is no detail to show, so the message is made from the status.
    standin.script ("DELETE", "/api/measurements/m-404", { StandinAnswer::text (404, "") });
    // The spaces around the detail must be gone in the reported error.
    standin.script ("DELETE", "/api/calibrations/c-detail", { StandinAnswer::json (403, R"({"detail": " Not yours "})") });
    // The service closes the connection without a word: nothing says it deleted anything.
    auto dropped = StandinAnswer::json (200, "{}");
    // Not one byte of the answer is sent, so its 200 does not reach the client and the delete must
    // not be reported as a success.
    dropped.sendOnly = 0;
    standin.script ("DELETE", "/api/calibrations/c-dropped", { dropped });
    struct Case
    {
        const char* native;
        const char* id;
        const char* reported; // the deleted event as JSON
    };
    // The first two ids exist in the library and are really removed; the other four get the
    // scripted answers above. The m-404 row needs the x delimiter because its text contains a
    // closing bracket followed by a quote, which would end a plain raw string.
    const Case cases[] = {
        { "deleteMeasurement", "m-gone", R"({"measurement_id": "m-gone", "success": true})" },
        { "deleteCalibration", "c-gone", R"({"calibration_id": "c-gone", "success": true})" },
        { "deleteMeasurement", "m-locked",
          R"({"measurement_id": "m-locked", "success": false, "error": ")" "Calibration in progress for this measurement. "
          "Please wait for it to finish before making changes.\"}" },
        { "deleteMeasurement", "m-404", R"x({"measurement_id": "m-404", "success": false, "error": "Delete failed (HTTP 404)"})x" },
        { "deleteCalibration", "c-detail", R"({"calibration_id": "c-detail", "success": false, "error": "Not yours"})" },
        { "deleteCalibration", "c-dropped", R"({"calibration_id": "c-dropped", "success": false, "error": "Could not reach the service, )"
          R"(so nothing was deleted. Check your internet connection, then try again."})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        wizard->clearScripts();
        const auto event = juce::String (c.native) == "deleteMeasurement" ? "onMeasurementDeleted" : "onCalibrationDeleted";
        wizard->call (c.native, { c.id });
        const auto reported = awaitEvent (event);
        EXPECT_EQ (json (reported), c.reported);
        // Not even the 403 asks for a sign-in: the account is valid and just may not delete that
        // item.
        EXPECT_TRUE (events ("onAuthRequired").empty());
    }
    // Checks the service's own store, so a success reported without a real delete would show here.
    EXPECT_EQ (library.measurementIds(), std::vector<std::string> { "m-keep" });
    EXPECT_TRUE (library.calibrationIds().empty());
    EXPECT_EQ (standin.requests ("DELETE", "/api/measurements/m-gone")[0].header ("Authorization"),
               "Bearer " + account.accessToken());
}

TEST_F (MeasurementLibraryTest, DeletesThatAreNotSentOrAskForASignIn)
{
    standin.script ("DELETE", "/api/calibrations/c-401", { StandinAnswer::json (401, "{}") });
    wizard->call ("deleteCalibration", { "c-401" });
    // A 401 is answered by the prompt instead of a failed delete, so the page hears one outcome
    // and not two.
    ASSERT_TRUE (waitUntil ([&] { return ! events ("onAuthRequired").empty(); }, 60000));
    EXPECT_TRUE (events ("onCalibrationDeleted").empty());

    // An empty id, or one that would leave the item's address: nothing is sent.
    standin.clearRequests();
    wizard->clearScripts();
    wizard->call ("deleteMeasurement", { "" });
    // A missing argument is treated like the empty id: the page hears nothing.
    wizard->call ("deleteMeasurement");
    EXPECT_TRUE (wizard->scripts().isEmpty());
    // Put after /api/measurements/, this id would resolve to /api/calibrations/c1, so a
    // measurement's delete would hit a calibration. Unlike an empty id it is reported, as a
    // failure.
    wizard->call ("deleteMeasurement", { "../calibrations/c1" });
    ASSERT_EQ (events ("onMeasurementDeleted").size(), 1u);
    EXPECT_FALSE (static_cast<bool> (events ("onMeasurementDeleted")[0]["success"]));

    // Signed out: a sign-in is asked for, and nothing sent.
    signOut();
    wizard->clearScripts();
    // A well-formed id gets as far as the sign-in check, where it stops with the prompt.
    wizard->call ("deleteMeasurement", { "m1" });
    EXPECT_EQ (events ("onAuthRequired").size(), 1u);
    EXPECT_TRUE (events ("onMeasurementDeleted").empty());
    // Covers everything since the last clear: the two empty ids, the malformed one and the
    // signed-out delete.
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST_F (MeasurementLibraryTest, TheQuotaAnswerDecidesTheSplAnchor)
{
    struct Case
    {
        const char* name;
        StandinAnswer answer;
        const char* shown; // onQuotaLoaded as JSON, or nullptr when a sign-in is asked instead
        bool anchor;
    };
    // The JSON true alone switches the anchor on; the text "true" and the number 1 do not, though
    // the page still gets those answers as they came. The 500 carries a true as well, but the body
    // of a failed answer is not used and the page is sent null.
    const Case cases[] = {
        { "anchor allowed", StandinAnswer::json (200, R"({"spl_anchor": true, "measurements": {"used": 1, "limit": 5}})"),
          R"({"spl_anchor": true, "measurements": {"used": 1, "limit": 5}})", true },
        { "anchor as text", StandinAnswer::json (200, R"({"spl_anchor": "true"})"), R"({"spl_anchor": "true"})", false },
        { "anchor as number", StandinAnswer::json (200, R"({"spl_anchor": 1})"), R"({"spl_anchor": 1})", false },
        { "not JSON", StandinAnswer::text (200, "quota: fine"), "null", false },
        { "500", StandinAnswer::json (500, R"({"spl_anchor": true})"), "null", false },
        { "401", StandinAnswer::json (401, "{}"), nullptr, false }, // last: the wait for a sign-in stays
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Starts from the opposite of what is expected, so a check that leaves the flag alone
        // fails in each row.
        runOnMessageThread ([&] { ControllerProbe::splAnchorEnabled (*wizard->controller) = ! c.anchor; });
        standin.script ("GET", "/api/measurements/quota", { c.answer });
        wizard->clearScripts();
        wizard->call ("checkQuota");
        // The 401 row brings no quota event, so the prompt has to end the wait too.
        ASSERT_TRUE (waitUntil ([&] { return ! events ("onQuotaLoaded").empty() || ! events ("onAuthRequired").empty(); }, 60000));
        if (c.shown != nullptr)
            EXPECT_EQ (json (events ("onQuotaLoaded")[0]), c.shown);
        else
            EXPECT_TRUE (events ("onQuotaLoaded").empty());
        EXPECT_EQ (events ("onAuthRequired").size(), c.shown == nullptr ? 1u : 0u);
        // Read after the page's event has come, so the flag must be settled by the time the page
        // is told.
        EXPECT_EQ (anchorEnabled(), c.anchor);
    }

    // The page's resume-or-fork start forgets the anchor before the new answer comes.
    standin.script ("GET", "/api/measurements/quota", { [] {
        auto slow = StandinAnswer::json (200, R"({"spl_anchor": true})");
        // Keeps the answer away while the flag is examined; an immediate one could switch the
        // anchor back on and hide that the start had cleared it.
        slow.delayMs = 500;
        return slow;
    }() });
    // Both calls and their checks run in one turn of the message thread, so work queued to that
    // thread cannot change the flag between a call and its check.
    runOnMessageThread ([&] {
        ControllerProbe::splAnchorEnabled (*wizard->controller) = true;
        // The native is called directly, since the flag is wanted at the moment it returns and not
        // after an answer.
        wizard->native ("checkQuota") ({ juce::JSON::parse (R"({"flowStart": true})") }, [] (juce::var) {});
        EXPECT_FALSE (ControllerProbe::splAnchorEnabled (*wizard->controller));
        // Only the JSON true starts a flow.
        ControllerProbe::splAnchorEnabled (*wizard->controller) = true;
        // The text "true" is no flow start, so the anchor set just before has to survive the call.
        wizard->native ("checkQuota") ({ juce::JSON::parse (R"({"flowStart": "true"})") }, [] (juce::var) {});
        EXPECT_TRUE (ControllerProbe::splAnchorEnabled (*wizard->controller));
    });
    // Each of the two calls pushes its own quota event. Waiting for both makes sure no late answer
    // changes the flag after this point.
    ASSERT_TRUE (waitUntil ([&] { return events ("onQuotaLoaded").size() == 2; }, 60000));
    EXPECT_TRUE (anchorEnabled());

    // Signed out: null at once, and nothing sent.
    signOut();
    standin.clearRequests();
    wizard->clearScripts();
    wizard->call ("checkQuota");
    ASSERT_EQ (events ("onQuotaLoaded").size(), 1u);
    EXPECT_EQ (json (events ("onQuotaLoaded")[0]), "null");
    // The last answer had switched the anchor on, so this shows that a check without an account
    // takes it away again.
    EXPECT_FALSE (anchorEnabled());
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST_F (MeasurementLibraryTest, SelectingAStoredMeasurementLoadsItsSpeakersAndOptionallyItsGroups)
{
    const auto meta = juce::JSON::parse (R"({"speaker_names": ["L", "R"], "speaker_channels": [0, 1],
                                              "speaker_groups": [[0, 1]], "group_names": ["Mains"],
                                              "device_info": {"selected_input": 1}})");
    // Both selections share the same meta and differ in blank_groups alone, so any difference in
    // the result comes from that flag.
    auto selection = [&] (bool blank) {
        auto* object = new juce::DynamicObject();
        object->setProperty ("measurement_id", "m1");
        object->setProperty ("meta", meta);
        if (blank)
            object->setProperty ("blank_groups", true);
        // The var takes a counted reference to the object, which is freed with the last var that
        // holds it.
        return juce::var (object);
    };
    // Start values that match no expected result, so a read that did not happen cannot pass.
    size_t groups = 99;
    int rows = 0, microphone = -1;
    wizard->call ("selectMeasurement", { selection (false) });
    runOnMessageThread ([&] {
        groups = wizard->state.speakerGroups.size();
        microphone = wizard->state.micInputChannel;
    });
    // The flag is absent here, not false: without it the stored group is taken.
    EXPECT_EQ (groups, 1u);
    // The stored microphone input is the one captures record from (a resume skips its screen).
    EXPECT_EQ (microphone, 1);

    // The same measurement again, now with blank groups. The one group loaded before must go, so
    // the choice replaces the groups in the state, while both speakers are loaded as before.
    wizard->call ("selectMeasurement", { selection (true) });
    runOnMessageThread ([&] {
        groups = wizard->state.speakerGroups.size();
        rows = wizard->state.speakerTable.rows();
    });
    EXPECT_EQ (groups, 0u);
    EXPECT_EQ (rows, 2);
    juce::String selected;
    runOnMessageThread ([&] { selected = ControllerProbe::selectedMeasurementId (*wizard->controller); });
    EXPECT_EQ (selected, "m1");

    // An invalid selection keeps the one made before.
    wizard->call ("selectMeasurement", { juce::JSON::parse (R"({"measurement_id": "m1"})") });
    wizard->call ("selectMeasurement", { juce::JSON::parse (R"({"measurement_id": "", "meta": {}})") });
    wizard->call ("selectMeasurement");
    EXPECT_EQ (wizard->linesStartingWith ("WebWizard: selectMeasurement - invalid data"), 3);
    runOnMessageThread ([&] { selected = ControllerProbe::selectedMeasurementId (*wizard->controller); });
    EXPECT_EQ (selected, "m1");
}

TEST_F (MeasurementLibraryTest, AListedMeasurementIsChosenCalibratedAndDeletedThoughTheServiceRefusesTheJobsCancel)
{
    library.addMeasurement ("m1", R"({"measurement_name": "Den", "speaker_names": ["L", "R"], "speaker_channels": [0, 1]})");
    wizard->call ("fetchMeasurements");
    const auto listed = awaitEvent ("onMeasurementsLoaded");
    ASSERT_TRUE (listed.isArray());
    ASSERT_EQ (listed.size(), 1);
    EXPECT_EQ (listed[0]["measurement_id"].toString(), "m1");
    // The name was stored as the measurement's meta and has to come back nested under that key,
    // where the choice below picks it up.
    EXPECT_EQ (listed[0]["meta"]["measurement_name"].toString(), "Den");

    // The page sends the listed row back as its choice, its groups left to the user.
    auto* choice = new juce::DynamicObject();
    choice->setProperty ("measurement_id", listed[0]["measurement_id"]);
    choice->setProperty ("meta", listed[0]["meta"]);
    // The stored meta names no groups, so the choice brings the speakers and leaves the group list
    // empty.
    choice->setProperty ("blank_groups", true);
    wizard->call ("selectMeasurement", { juce::var (choice) });
    juce::String selected;
    int rows = 0;
    runOnMessageThread ([&] {
        selected = ControllerProbe::selectedMeasurementId (*wizard->controller);
        rows = wizard->state.speakerTable.rows();
    });
    EXPECT_EQ (selected, "m1");
    EXPECT_EQ (rows, 2);
    // The page is told its speakers as the speaker table, with no device open: the groups
    // screen's gate takes a main only among them.
    const auto table = events ("onSpeakerConfig");
    // The latest table counts, as more than one may have been pushed by now. Its rows follow the
    // order of the stored names.
    ASSERT_FALSE (table.empty());
    EXPECT_EQ (json (table.back()), R"([{"index": 0, "name": "L", "type": "Speaker", "enabled": true}, )"
                                    R"({"index": 1, "name": "R", "type": "Speaker", "enabled": true}])");

    // A calibration of it is asked for; the service has lost the job when it is cancelled.
    submissions.setStored (true);
    wizard->call ("createCalibration", { selected });
    ASSERT_TRUE (waitUntil ([&] { return ! events ("onCreateCalJobCreated").empty(); }, 60000));
    // The id is known only from this event, so the answer to the cancel can be scripted only after
    // the job exists.
    const auto jobId = events ("onCreateCalJobCreated")[0]["job_id"].toString();
    ASSERT_TRUE (jobId.isNotEmpty());
    // A 404 does not count as cancelled: the page must get the failure with its status, and no
    // onJobCancelled beside it.
    standin.script ("DELETE", "/api/jobs/" + jobId.toStdString(), { StandinAnswer::json (404, R"({"detail": "Not found"})") });
    wizard->call ("cancelCalibrationJob", { jobId });
    ASSERT_TRUE (waitUntil ([&] { return ! events ("onJobCancelFailed").empty(); }, 60000));
    // This event names the job jobId, while the creation event above uses job_id.
    EXPECT_EQ (json (events ("onJobCancelFailed")[0]), R"x({"jobId": ")x" + jobId + R"x(", "error": "Failed to cancel job on server (HTTP 404)"})x");
    EXPECT_TRUE (events ("onJobCancelled").empty());

    // Deleted from the library, it is gone from the next list.
    wizard->call ("deleteMeasurement", { "m1" });
    EXPECT_TRUE (static_cast<bool> (awaitEvent ("onMeasurementDeleted")["success"]));
    EXPECT_TRUE (library.measurementIds().empty());
    // Without this, awaitEvent would return the list from the start of the test, which still has
    // m1 in it.
    wizard->clearScripts();
    wizard->call ("fetchMeasurements");
    EXPECT_EQ (json (awaitEvent ("onMeasurementsLoaded")), "[]");
}

/** The upload manager, recording the owners the pending-upload manifest is bound to. */
struct OwnerRecordingUploads final : Wizard::UploadManager
{
    using Wizard::UploadManager::UploadManager;
    // Notes the owner and then passes it on, so the manager still does its real work.
    void setManifestOwner (const juce::String& emailHash) override
    {
        owners.add (emailHash);
        Wizard::UploadManager::setManifestOwner (emailHash);
    }
    juce::StringArray owners; // message thread
};

// Builds its own wizard in place of the fixture's, since the upload manager has to be swapped in
// before the controller is made and the test begins signed out.
TEST (MeasurementLibrarySignIn, ASignInBindsTheManifestToTheAccountAndLoadsTheCalibrations)
{
    StandinService standin;
    ASSERT_TRUE (standin.start());
    StandinAccount account { "ada@example.test", "Ada" };
    account.serve (standin);
    StandinLibrary library (standin);
    library.addCalibration ("c1", "Den");
    ::setenv (Wizard::serverBaseUrlVariable, standin.baseUrl().c_str(), 1);
    // Borrowed: the manager itself is handed over to the controller, so this pointer may be used
    // only inside the block in which the wizard lives.
    OwnerRecordingUploads* uploads = nullptr;
    HeadlessWizardController::Config config;
    config.makeUploads = [&] (Wizard::AuthenticationService& auth, Wizard::WizardDebugLogger& log) {
        auto made = std::make_unique<OwnerRecordingUploads> (juce::String (standin.baseUrl()), &auth, &log);
        // Taken before the unique_ptr is returned, as the ownership leaves with it.
        uploads = made.get();
        return made;
    };
    {
        HeadlessWizardController wizard (config);
        // Signed out: nothing happens.
        runOnMessageThread ([&] { ControllerProbe::afterSignIn (*wizard.controller); });
        EXPECT_TRUE (wizard.events ("onCalibrationsLoaded").empty());

        Wizard::StoredAuthData record;
        record.accessToken = account.accessToken().c_str();
        record.refreshToken = account.refreshToken().c_str();
        // The expiry is in seconds, so the milliseconds are divided first and an hour is added. A
        // time in the past could make the token count as expired before it is used.
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = account.email().c_str();
        runOnMessageThread ([&] {
            wizard.service->adoptSignIn (record);
            // Cleared between the two steps, so an owner set while the sign-in is adopted does not
            // count and the list holds what afterSignIn adds.
            uploads->owners.clear();
            ControllerProbe::afterSignIn (*wizard.controller);
        });
        ASSERT_TRUE (waitUntil ([&] { return ! wizard.events ("onCalibrationsLoaded").empty(); }, 60000));
        // The first index picks the event, the second the row in its list.
        EXPECT_EQ (wizard.events ("onCalibrationsLoaded")[0][0]["calibration_id"].toString(), "c1");
        juce::StringArray owners;
        // Copied out on the message thread, where setManifestOwner fills the list.
        runOnMessageThread ([&] { owners = uploads->owners; });
        // Exactly one binding is expected, and to the hash of the address, not to the address
        // itself.
        EXPECT_EQ (owners, juce::StringArray (Wizard::UploadManager::userEmailHash (account.email().c_str())));
    }
    ::unsetenv (Wizard::serverBaseUrlVariable);
}
} // namespace
