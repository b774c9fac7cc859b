// The metadata autosaver against the stand-in's PATCH of a measurement's metadata: the
// debounce, the changed keys, the whole object after a new id, an abort or a failure, the
// follow-up save, failures, and destruction mid-request.

#include "upload_service_fixture.h"

#include "support/standin_submissions.h"
#include "wizard/upload/metadata_autosaver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::MetadataAutosaver;
using State = MetadataAutosaver::State;

const std::string patchPath = "/api/measurements/m1/meta";

class MetadataAutosaverTest : public UploadServiceTest
{
public:
    void SetUp() override
    {
        UploadServiceTest::SetUp();
        submissions.serve (standin);
        signIn (account.accessToken());
        meta = juce::JSON::parse (R"({"speaker_names": ["L", "R"], "is_subwoofer": [false, false], "is_height": [false, false],
                                      "speaker_channels": [0, 1], "sampling_rate": 48000, "measurement_name": "Room"})");
        runOnMessageThread ([this] { autosaver = makeAutosaver (standin.baseUrl()); });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] { autosaver.reset(); });
        flushMessages();
        UploadServiceTest::TearDown();
    }

    std::unique_ptr<MetadataAutosaver> makeAutosaver (const std::string& base)
    {
        MetadataAutosaver::Setup setup;
        setup.serviceBaseUrl = base;
        setup.authService = service.get();
        setup.logger = &logger;
        setup.metadataProvider = [this] { return meta; };
        setup.stateCallback = [this] (State state, const juce::String& message) {
            const std::lock_guard<std::mutex> hold (statesMutex);
            states.push_back ({ state, message });
        };
        return std::make_unique<MetadataAutosaver> (setup);
    }

    void onMessageThread (std::function<void (MetadataAutosaver&)> step)
    {
        runOnMessageThread ([&] { step (*autosaver); });
    }

    /** Sets one member of the provider's object (message thread). */
    void setMember (const char* key, const juce::var& value)
    {
        runOnMessageThread ([&] {
            meta = meta.clone();
            meta.getDynamicObject()->setProperty (key, value);
        });
    }

    std::vector<StandinRequest> patches() const { return standin.requests ("PATCH", patchPath); }

    /** The keys of a PATCH's "meta", in order. */
    static juce::StringArray metaKeys (const StandinRequest& request)
    {
        const auto body = juce::JSON::parse (juce::String (request.body));
        juce::StringArray keys;
        if (auto* object = body["meta"].getDynamicObject())
            for (const auto& member : object->getProperties())
                keys.add (member.name.toString());
        return keys;
    }

    std::vector<std::pair<State, juce::String>> statesNow()
    {
        const std::lock_guard<std::mutex> hold (statesMutex);
        return states;
    }
    State lastState()
    {
        const std::lock_guard<std::mutex> hold (statesMutex);
        return states.empty() ? State::Idle : states.back().first;
    }
    bool reached (State state)
    {
        return waitUntil ([&] { return lastState() == state; });
    }

    /** A first, whole save of m1; then the log is cleared. */
    void savedOnce()
    {
        onMessageThread ([] (MetadataAutosaver& a) {
            a.setMeasurementId ("m1");
            a.markDirty();
        });
        ASSERT_TRUE (reached (State::Saved));
        standin.clearRequests();
    }

    /** The first save of m1 is in flight; the service answers it after a second. */
    void slowPatchRunning()
    {
        submissions.setPatchAnswer (200, 1000);
        onMessageThread ([] (MetadataAutosaver& a) {
            a.setMeasurementId ("m1");
            a.markDirty();
        });
        ASSERT_TRUE (waitUntil ([this] { return standin.requestCount ("PATCH", patchPath) == 1; }));
    }

    StandinSubmissions submissions { "/api/measurements/m1" };
    juce::var meta; // message thread
    std::unique_ptr<MetadataAutosaver> autosaver;
    std::mutex statesMutex;
    std::vector<std::pair<State, juce::String>> states;
};

TEST_F (MetadataAutosaverTest, ABurstOfMarksGivesOnePatchAfterTheQuietInterval)
{
    onMessageThread ([] (MetadataAutosaver& a) { a.setMeasurementId ("m1"); });
    // Five marks in one message-thread turn: a loaded machine cannot spread them past the
    // quiet interval, so exactly one save may follow.
    const auto beforeMarks = std::chrono::steady_clock::now();
    onMessageThread ([] (MetadataAutosaver& a) {
        for (int i = 0; i < 5; ++i)
            a.markDirty();
    });
    ASSERT_TRUE (reached (State::Saved));
    const auto sent = patches();
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_GE (std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - beforeMarks).count(), 250);

    // The first save of an id carries the whole object, then the version.
    const auto body = juce::JSON::parse (juce::String (sent[0].body));
    EXPECT_EQ (metaKeys (sent[0]), juce::StringArray ({ "speaker_names", "is_subwoofer", "is_height", "speaker_channels",
                                                         "sampling_rate", "measurement_name" }));
    EXPECT_EQ (body["wizard_version"].toString(), "1.0.0341");
    EXPECT_EQ (sent[0].header ("Authorization"), "Bearer " + account.accessToken());
    // Only the calibration download names the client.
    EXPECT_FALSE (sent[0].hasHeader ("X-Velko-Client"));
}

TEST_F (MetadataAutosaverTest, OnlyChangedKeysTravelWithTheirGroupsAndRemovedKeysAsNull)
{
    savedOnce();
    struct Case
    {
        const char* name;
        std::function<void()> change;
        juce::StringArray keys;
    };
    const Case cases[] = {
        { "height flag", [this] { setMember ("is_height", juce::Array<juce::var> { true, false }); },
          { "is_height", "speaker_names", "is_subwoofer" } },
        { "name", [this] { setMember ("measurement_name", "Room 2"); }, { "measurement_name" } },
        { "removed", [this] { runOnMessageThread ([this] {
              meta = meta.clone();
              meta.getDynamicObject()->removeProperty ("sampling_rate");
          }); }, { "sampling_rate" } },
    };
    for (const auto& c : cases)
    {
        c.change();
        onMessageThread ([] (MetadataAutosaver& a) { a.markDirty(); });
        ASSERT_TRUE (waitUntil ([this] { return patches().size() == 1 && lastState() == State::Saved; })) << c.name;
        EXPECT_EQ (metaKeys (patches()[0]), c.keys) << c.name;
        standin.clearRequests();
    }
}

TEST (MetadataAutosaverChanges, SweepParametersHoldingAnEmptyObjectCompareWithoutReadingIt)
{
    const auto metaWith = [] (juce::var window) {
        auto* params = new juce::DynamicObject();
        params->setProperty ("window", window);
        auto* meta = new juce::DynamicObject();
        meta->setProperty ("sweep_params", juce::var (params));
        return juce::var (meta);
    };
    const juce::var empty { static_cast<juce::ReferenceCountedObject*> (nullptr) }; // an object var without an object
    auto* filled = new juce::DynamicObject();
    filled->setProperty ("length", 16);
    const juce::var window (filled);

    const auto changed = [] (const juce::var& next, const juce::var& last) {
        return MetadataAutosaver::changedKeys (next, last).getDynamicObject()->hasProperty ("sweep_params");
    };
    EXPECT_FALSE (changed (metaWith (empty), metaWith (empty)));
    EXPECT_TRUE (changed (metaWith (empty), metaWith (window)));
    EXPECT_TRUE (changed (metaWith (window), metaWith (empty)));
    EXPECT_FALSE (changed (metaWith (window), metaWith (window.clone())));
}

TEST_F (MetadataAutosaverTest, RemovedKeyIsSentAsNull)
{
    savedOnce();
    runOnMessageThread ([this] {
        meta = meta.clone();
        meta.getDynamicObject()->removeProperty ("measurement_name");
    });
    onMessageThread ([] (MetadataAutosaver& a) { a.markDirty(); });
    ASSERT_TRUE (waitUntil ([this] { return patches().size() == 1 && lastState() == State::Saved; }));
    EXPECT_NE (patches()[0].body.find (R"("measurement_name": null)"), std::string::npos) << patches()[0].body;
}

TEST_F (MetadataAutosaverTest, NothingChangedIsSavedWithoutARequest)
{
    savedOnce();
    onMessageThread ([] (MetadataAutosaver& a) { a.markDirty(); });
    ASSERT_TRUE (waitUntil ([this] { return statesNow().size() >= 2 && lastState() == State::Saved; }));
    EXPECT_EQ (patches().size(), 0u);
}

TEST_F (MetadataAutosaverTest, WholeObjectAfterANewIdAnAbortOrAFailure)
{
    const std::size_t whole = 6;
    struct Case
    {
        const char* name;
        std::function<void()> before;
    };
    const Case cases[] = {
        { "new id", [this] { onMessageThread ([] (MetadataAutosaver& a) {
              a.setMeasurementId ("m2");
              a.setMeasurementId ("m1");
          }); } },
        { "abort", [this] { onMessageThread ([] (MetadataAutosaver& a) { a.abort(); }); } },
        { "failure", [this] {
              standin.script ("PATCH", patchPath, { StandinAnswer::json (500, R"({"detail": "db"})") });
              setMember ("measurement_name", "Failed once");
              onMessageThread ([] (MetadataAutosaver& a) { a.markDirty(); });
              ASSERT_TRUE (reached (State::Failed));
              submissions.serve (standin);
              standin.clearRequests();
          } },
    };
    for (const auto& c : cases)
    {
        savedOnce();
        c.before();
        setMember ("measurement_name", juce::String ("After ") + c.name);
        onMessageThread ([] (MetadataAutosaver& a) { a.markDirty(); });
        ASSERT_TRUE (waitUntil ([this] { return patches().size() == 1 && lastState() == State::Saved; })) << c.name;
        EXPECT_EQ ((std::size_t) metaKeys (patches()[0]).size(), whole) << c.name;
        standin.clearRequests();
    }
}

TEST_F (MetadataAutosaverTest, FailuresAreReportedWithTheirStatusAndAShortBody)
{
    onMessageThread ([] (MetadataAutosaver& a) { a.setMeasurementId ("m1"); });
    const std::string longBody = std::string (300, 'x');
    standin.script ("PATCH", patchPath, { StandinAnswer::text (404, longBody) });
    onMessageThread ([] (MetadataAutosaver& a) { a.markDirty(); });
    ASSERT_TRUE (reached (State::Failed));
    EXPECT_EQ (statesNow().back().second, "HTTP 404 " + juce::String (std::string (240, 'x')));
    EXPECT_TRUE (anyLineHolds ("MetadataAutosaver: PATCH failed: HTTP 404 "));

    // No service at all: no status after the retries.
    runOnMessageThread ([this] { autosaver = makeAutosaver ("http://127.0.0.1:1"); });
    onMessageThread ([] (MetadataAutosaver& a) {
        a.setMeasurementId ("m1");
        a.markDirty();
    });
    ASSERT_TRUE (waitUntil ([this] { return lastState() == State::NoResponse; }, 30000));
    EXPECT_EQ (statesNow().back().second, "HTTP 0 ");
}

TEST_F (MetadataAutosaverTest, NoIdMakesNoRequestAndReportsNothing)
{
    onMessageThread ([] (MetadataAutosaver& a) { a.markDirty(); });
    flushMessages();
    EXPECT_TRUE (statesNow().empty());
    // The mark is kept: an id given later saves once it is marked again.
    onMessageThread ([] (MetadataAutosaver& a) {
        a.setMeasurementId ("m1");
        a.markDirty();
    });
    EXPECT_TRUE (reached (State::Saved));
    EXPECT_EQ (patches().size(), 1u);
}

TEST_F (MetadataAutosaverTest, MarkDuringASlowPatchGivesOneFollowUpAfterASuccessOnly)
{
    struct Case
    {
        const char* name;
        int status;
        std::size_t patchesAfter;
    };
    for (const auto& c : { Case { "success", 200, 2 }, Case { "failure", 500, 1 } })
    {
        runOnMessageThread ([this] { autosaver = makeAutosaver (standin.baseUrl()); });
        {
            const std::lock_guard<std::mutex> hold (statesMutex);
            states.clear();
        }
        standin.clearRequests();
        submissions.setPatchAnswer (c.status, 1000);
        onMessageThread ([] (MetadataAutosaver& a) {
            a.setMeasurementId ("m1");
            a.markDirty();
        });
        ASSERT_TRUE (waitUntil ([this] { return standin.requestCount ("PATCH", patchPath) == 1; })) << c.name;
        setMember ("measurement_name", juce::String ("Edited during the save: ") + c.name);
        onMessageThread ([] (MetadataAutosaver& a) { a.markDirty(); });
        EXPECT_TRUE (autosaver->isPatchInFlight()) << c.name;
        submissions.setPatchAnswer (200, 0);

        if (c.status == 200)
        {
            ASSERT_TRUE (waitUntil ([this] { return patches().size() == 2 && lastState() == State::Saved; })) << c.name;
            // Saved, Pending, Saving, Saved after the first result.
            auto seen = statesNow();
            std::vector<State> tail;
            for (size_t i = seen.size() - 4; i < seen.size(); ++i)
                tail.push_back (seen[i].first);
            EXPECT_EQ (tail, (std::vector<State> { State::Saved, State::Pending, State::Saving, State::Saved })) << c.name;
            EXPECT_EQ (metaKeys (patches()[1]), juce::StringArray ({ "measurement_name" })) << c.name;
        }
        else
        {
            ASSERT_TRUE (reached (State::Failed)) << c.name;
            // Nothing schedules a retry by itself: the next mark does.
            flushMessages();
            runOnMessageThread ([] {});
            EXPECT_FALSE (autosaver->isPatchInFlight());
            EXPECT_EQ (lastState(), State::Failed) << c.name;
        }
        EXPECT_EQ (patches().size(), c.patchesAfter) << c.name;
    }
}

TEST_F (MetadataAutosaverTest, IdlingDropsTheWaitingSaveAndTheFollowUpButKeepsTheBaseline)
{
    savedOnce();
    setMember ("measurement_name", juce::String ("Renamed while a removal is pending"));
    onMessageThread ([] (MetadataAutosaver& a) {
        a.markDirty();
        a.idle();
        EXPECT_EQ (a.getState(), State::Idle);
    });
    // Twice the quiet interval: the save that waited would have gone out by then.
    EXPECT_FALSE (waitUntil ([this] { return ! patches().empty(); }, 2 * MetadataAutosaver::defaultDebounceMs + 250));

    // The next mark saves again, and only what changed since the last save.
    onMessageThread ([] (MetadataAutosaver& a) { a.markDirty(); });
    ASSERT_TRUE (waitUntil ([this] { return patches().size() == 1 && lastState() == State::Saved; }));
    EXPECT_EQ (metaKeys (patches()[0]), juce::StringArray ({ "measurement_name" }));

    // A mark during a save asks for a follow-up; idling drops it, the save itself still ends.
    runOnMessageThread ([this] { autosaver = makeAutosaver (standin.baseUrl()); });
    standin.clearRequests();
    slowPatchRunning();
    setMember ("measurement_name", juce::String ("Edited during the save"));
    onMessageThread ([] (MetadataAutosaver& a) {
        a.markDirty();
        a.idle();
        EXPECT_TRUE (a.isPatchInFlight());
    });
    submissions.setPatchAnswer (200, 0);
    ASSERT_TRUE (waitUntil ([this] { return ! autosaver->isPatchInFlight() && lastState() == State::Saved; }));
    flushMessages();
    EXPECT_FALSE (waitUntil ([this] { return patches().size() > 1; }, 2 * MetadataAutosaver::defaultDebounceMs + 250));
}

TEST_F (MetadataAutosaverTest, StaleResultAfterAbortStillRunsTheSettleQueue)
{
    ASSERT_NO_FATAL_FAILURE (slowPatchRunning());
    std::atomic<int> settled { 0 };
    onMessageThread ([&] (MetadataAutosaver& a) {
        a.runWhenPatchSettles ([&] { ++settled; });
        a.abort();
    });
    EXPECT_EQ (settled.load(), 0);
    ASSERT_TRUE (waitUntil ([&] { return settled.load() == 1; }));
    EXPECT_EQ (lastState(), State::Idle);
    EXPECT_TRUE (anyLineHolds ("MetadataAutosaver: dropping stale PATCH result (aborted)"));
    EXPECT_TRUE (anyLineHolds ("MetadataAutosaver: aborting in-flight PATCH; result will be ignored."));

    // With nothing in flight the work runs at once.
    onMessageThread ([&] (MetadataAutosaver& a) { a.runWhenPatchSettles ([&] { ++settled; }); });
    EXPECT_EQ (settled.load(), 2);
}

TEST_F (MetadataAutosaverTest, DestroyedMidPatchDeliversNothingAndDropsTheQueue)
{
    ASSERT_NO_FATAL_FAILURE (slowPatchRunning());
    std::atomic<int> settled { 0 };
    onMessageThread ([&] (MetadataAutosaver& a) { a.runWhenPatchSettles ([&] { ++settled; }); });
    const auto reportsBefore = statesNow().size();
    runOnMessageThread ([this] { autosaver.reset(); });

    // The worker ends (its request cancelled) and unregisters from the sign-in service;
    // then nothing more arrives.
    std::this_thread::sleep_for (std::chrono::milliseconds (1500)); // past the answer's delay: a late result would show now
    flushMessages();
    EXPECT_EQ (settled.load(), 0);
    EXPECT_EQ (statesNow().size(), reportsBefore);
}
} // namespace
