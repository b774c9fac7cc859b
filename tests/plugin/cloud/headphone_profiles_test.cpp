// The headphone catalogue (cache, ETag, failures) and profile downloads (checks,
// partial files, saved names) against the stand-in service, with NumPy-written
// profiles and catalogues in the recipe container.

#include "plugin/cloud/headphone_profiles.h"

#include "hosted_cloud_test.h"
#include "recording_cloud_host.h"
#include "support/message_thread.h"

namespace RezovErizo::Testing
{
namespace
{
using Answer = StandinAnswer;

constexpr juce::int64 startMs = 1800000000000;
constexpr const char* catalogPath = "/api/headphones/catalog";
const juce::String acme = "0123456789abcdef0123456789abcdef.tessaly-recipe";  // metadata uuid in upper case
const juce::String brio = "fedcba9876543210fedcba9876543210.tessaly-recipe";
const juce::String unsized = "00000000000000000000000000000000.tessaly-recipe"; // listed without size or version

// A fixture that cannot be read gives an empty string. The empty block is handled apart because
// its data pointer may be null.
std::string headphoneFixture (const juce::String& name)
{
    juce::MemoryBlock block;
    juce::File (REZOVERIZO_CALIBRATION_FIXTURE_DIR).getChildFile ("headphones/" + name).loadFileAsData (block);
    return block.isEmpty() ? std::string() : std::string (static_cast<const char*> (block.getData()), block.getSize());
}

std::string profilePath (const juce::String& file) { return "/api/headphones/profiles/" + file.toStdString(); }

class HeadphoneProfilesTest : public HostedCloudTest
{
protected:
    // Held requests are let go before the base class tears down, so no worker is left waiting for
    // an answer that never comes.
    void TearDown() override
    {
        service.releaseHangs();
        HostedCloudTest::TearDown();
    }

    void clearEvents()
    {
        const std::lock_guard<std::mutex> lock (host.mutex);
        host.events.clear();
    }

    /** The catalogue events of one fetch: those pushed within the call, then all. */
    std::pair<std::size_t, std::vector<RecordingCloudHost::PageEvent>> fetch()
    {
        clearEvents();
        std::size_t withinCall = 0;
        // Counting inside the same message-thread call separates an answer from the store, which
        // is there at once, from one that had to come over the network.
        runOnMessageThread ([this, &withinCall] {
            headphones.fetchHeadphoneCatalog();
            withinCall = host.eventsNamed (HeadphoneProfiles::catalogEvent).size();
        });
        settle();
        return { withinCall, host.eventsNamed (HeadphoneProfiles::catalogEvent) };
    }

    // Puts the outcome into one text: "ok", the error code, or the number of events if it was not
    // exactly one, so a failing comparison shows what happened.
    juce::String errorOfOneFetch()
    {
        const auto [within, events] = fetch();
        if (events.size() != 1)
            return "events: " + juce::String ((int) events.size());
        return static_cast<bool> (events[0].value["ok"]) ? "ok" : events[0].value["errorCode"].toString();
    }

    // The service answers 304 when the request names this ETag and otherwise sends the catalogue.
    void serveCatalog (const std::string& etag = "\"v1\"")
    {
        service.serveWithEtag (catalogPath, headphoneFixture ("catalog.tsly"), etag);
    }

    /** The profile events of one download: the phases and the last event. */
    std::vector<juce::var> download (const juce::String& file)
    {
        // Events of earlier downloads are dropped first, so the first value returned is the first
        // phase of this one.
        clearEvents();
        runOnMessageThread ([this, file] { headphones.downloadHeadphoneProfile (file); });
        settle();
        std::vector<juce::var> values;
        for (const auto& e : host.eventsNamed (HeadphoneProfiles::profileEvent))
            values.push_back (e.value);
        return values;
    }

    // Looks at the folder itself, not below it, and finds partial files as well as finished ones
    // if the pattern allows.
    juce::Array<juce::File> calibrationFiles (const juce::String& pattern) const
    {
        return calibrations().findChildFiles (juce::File::findFiles, false, pattern);
    }

    // Declared before the object that reads it through its callback, so it outlives that object.
    std::atomic<juce::int64> now { startMs };
    HeadphoneProfiles headphones { host, [this] { return now.load(); } };
};

TEST_F (HeadphoneProfilesTest, ACatalogueIsListedFromTheContainerInItsOrder)
{
    for (const char* container : { "catalog.tsly", "catalog_v1.tsly" })
    {
        service.serveWithEtag (catalogPath, headphoneFixture (container), "e");
        now += HeadphoneProfiles::catalogLifetimeMs; // stale: asked again
        const auto [within, events] = fetch();
        ASSERT_EQ (events.size(), 1u) << container;
        // One size serves for both profiles because the two fixtures are equally long. The
        // download test relies on this too.
        const auto sizes = std::to_string (headphoneFixture (acme).size());
        // The profile without size and version is listed with zeros, not left out. The UTF-8
        // literal ends before the "1" because a hex escape would otherwise take that digit in.
        EXPECT_EQ (juce::JSON::toString (events[0].value, true),
                   juce::String (R"({"ok": true, "version": 7, "items": [)")
                       + R"({"name": "Acme HD 600", "form": "open", "file": ")" + acme + R"(", "version": 7, "bytes": )" + sizes + "}, "
                       + R"({"name": "Brio )" + juce::String::fromUTF8 ("\xc3\x98") + R"(1", "form": "closed", "file": ")" + brio + R"(", "version": 7, "bytes": )" + sizes + "}, "
                       + R"({"name": "", "form": "", "file": ")" + unsized + R"(", "version": 0, "bytes": 0}]})")
            << container;
        const auto requests = service.requests ("GET", catalogPath);
        EXPECT_EQ (requests.back().header ("X-Velko-Client"), "vst_mac_build");
        // The catalogue is public to the client: it identifies itself but sends no sign-in token.
        EXPECT_FALSE (requests.back().hasHeader ("Authorization"));
    }
}

TEST_F (HeadphoneProfilesTest, TheCatalogueIsKeptThenRenewedOnItsEtag)
{
    {
        // Two fetches close together: one request, one event.
        auto answer = Answer::bytes (200, headphoneFixture ("catalog.tsly"));
        answer.headers.emplace_back ("ETag", "\"v1\"");
        // The delay keeps the first request open, so the second call surely meets a fetch that is
        // still running and must join it.
        answer.delayMs = 300;
        service.script ("GET", catalogPath, { answer });
        clearEvents();
        runOnMessageThread ([this] {
            headphones.fetchHeadphoneCatalog();
            headphones.fetchHeadphoneCatalog();
        });
        settle();
        EXPECT_EQ (service.requestCount ("GET", catalogPath), 1u);
        EXPECT_EQ (host.eventsNamed (HeadphoneProfiles::catalogEvent).size(), 1u);
    }
    // Kept as text, so the later answers from the store can be compared with it key by key.
    const auto stored = juce::JSON::toString (host.eventsNamed (HeadphoneProfiles::catalogEvent)[0].value, true);

    // Fresh: pushed within the call, nothing asked.
    now += HeadphoneProfiles::catalogLifetimeMs - 1;
    // One millisecond short of the lifetime, the stored catalogue is still fresh.
    auto [within, events] = fetch();
    EXPECT_EQ (within, 1u);
    EXPECT_EQ (service.requestCount ("GET", catalogPath), 1u);

    // Stale: asked with the ETag, a 304 pushes the stored text and starts a fresh period.
    serveCatalog();
    // The age is now exactly the lifetime, which already counts as stale.
    now += 1;
    std::tie (within, events) = fetch();
    // Nothing is pushed from the store beforehand: the page hears only once the service has
    // confirmed the catalogue.
    EXPECT_EQ (within, 0u);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (juce::JSON::toString (events[0].value, true), stored);
    auto requests = service.requests ("GET", catalogPath);
    ASSERT_EQ (requests.size(), 2u);
    EXPECT_EQ (requests[1].header ("If-None-Match"), "\"v1\"");
    // The clock has not moved since the 304, so this comes from the store only because the 304
    // renewed the time.
    std::tie (within, events) = fetch();
    EXPECT_EQ (within, 1u);

    // Stale again: the ETag was kept.
    now += HeadphoneProfiles::catalogLifetimeMs;
    // The 304 must not have wiped the stored ETag, or this request would fetch the whole catalogue
    // again.
    fetch();
    requests = service.requests ("GET", catalogPath);
    ASSERT_EQ (requests.size(), 3u);
    EXPECT_EQ (requests[2].header ("If-None-Match"), "\"v1\"");

    // A failed refresh shows the stored catalogue and stays stale.
    service.script ("GET", catalogPath, { Answer::json (500, "{}") });
    now += HeadphoneProfiles::catalogLifetimeMs;
    std::tie (within, events) = fetch();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (juce::JSON::toString (events[0].value, true), stored);
    std::tie (within, events) = fetch();
    // The clock stands still here too, but a failure does not renew the time, so the service is
    // asked once more.
    EXPECT_EQ (within, 0u);
    // Three requests before, then one for each of the two failed refreshes: a 500 is not tried
    // again within a fetch.
    EXPECT_EQ (service.requestCount ("GET", catalogPath), 5u);
}

TEST_F (HeadphoneProfilesTest, WithoutAStoredCatalogueFailuresAreReported)
{
    struct Case
    {
        const char* name;
        Answer answer;
        const char* code;
    };
    // No case leaves a catalogue behind, so each one starts without a store and the clock need not
    // move. A 304 is useless with nothing stored to confirm, and a 503 is reported like a lost
    // connection. The last answer is a single byte over the limit.
    const Case cases[] {
        { "not modified, nothing stored", Answer::bytes (304, {}), "bad_catalog" },
        { "no item names a profile", Answer::bytes (200, headphoneFixture ("catalog_no_profiles.tsly")), "bad_catalog" },
        { "not a container", Answer::json (200, R"({"items": []})"), "bad_catalog" },
        { "a profile, not a catalogue", Answer::bytes (200, headphoneFixture (acme)), "bad_catalog" },
        { "server error", Answer::json (503, "{}"), "network" },
        { "too large", Answer::filler (200, HeadphoneProfiles::maxAnswerBytes + 1), "too_large" },
    };
    for (const auto& c : cases)
    {
        service.script ("GET", catalogPath, { c.answer });
        EXPECT_EQ (errorOfOneFetch(), c.code) << c.name;
    }
    // With the service gone there is no status at all, which the page sees under the same code as
    // the 503.
    service.stop();
    EXPECT_EQ (errorOfOneFetch(), "network");
}

TEST_F (HeadphoneProfilesTest, AnEtagWithALineBreakIsNotSentBack)
{
    // The second value would add a header line of its own if it were sent as it is; the third
    // holds a control character without any line break.
    for (const juce::String etag : { "\"ok\"", "bad\r\nX-Injected: 1", "bad\x01" })
    {
        service.clearRequests();
        service.script ("GET", catalogPath, { Answer::bytes (304, {}) });
        // Calls the request function directly, since this way the ETag can be chosen freely and no
        // stored catalogue is needed.
        const auto result = HeadphoneProfiles::fetchHeadphoneResource (service.url (catalogPath), etag, host, {});
        EXPECT_EQ (result.status, 304) << etag;
        const auto requests = service.requests ("GET", catalogPath);
        ASSERT_EQ (requests.size(), 1u) << etag;
        // An unusable ETag drops only its header; the request itself still goes out.
        EXPECT_EQ (requests[0].hasHeader ("If-None-Match"), etag == "\"ok\"") << etag;
        EXPECT_FALSE (requests[0].hasHeader ("X-Injected")) << etag;
    }
}

TEST_F (HeadphoneProfilesTest, ProfilesAreRefusedUnlessTheCatalogueListsThem)
{
    // Before any catalogue: reported after the call completed.
    clearEvents();
    // Starts at 1 so that the 0 checked below can only come from the count inside the call.
    std::size_t withinCall = 1;
    runOnMessageThread ([this, &withinCall] {
        headphones.downloadHeadphoneProfile (acme);
        withinCall = host.eventsNamed (HeadphoneProfiles::profileEvent).size();
    });
    settle();
    // Even a refusal known at once is pushed later, so the caller never gets the event in the
    // middle of its own call.
    EXPECT_EQ (withinCall, 0u);
    auto events = host.eventsNamed (HeadphoneProfiles::profileEvent);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (juce::JSON::toString (events[0].value, true),
               R"({"file": ")" + acme + R"(", "phase": "error", "progress": 0.0, "savedPath": "", "errorCode": "catalog_unavailable"})");

    serveCatalog();
    fetch();
    // The digits must be lower case and 32 in number, or the name itself is bad. An upper-case
    // extension passes that check but matches no entry. The unsized profile is in the catalogue,
    // yet without a size it cannot be downloaded.
    const struct
    {
        juce::String file;
        const char* code;
    } cases[] {
        { acme.toUpperCase().replace (".TESSALY-RECIPE", ".tessaly-recipe"), "bad_file" },
        { "0123456789abcdef0123456789abcde.tessaly-recipe", "bad_file" },
        { "", "bad_file" },
        { acme.replace (".tessaly-recipe", ".TESSALY-RECIPE"), "not_in_catalog" }, // a valid name, looked up as written
        { unsized, "not_in_catalog" },
        { "11111111111111111111111111111111.tessaly-recipe", "not_in_catalog" },
    };
    for (const auto& c : cases)
    {
        const auto values = download (c.file);
        // A refusal consists of the error alone, with no download phase before it.
        ASSERT_EQ (values.size(), 1u) << c.file;
        EXPECT_EQ (values[0]["phase"].toString(), "error") << c.file;
        EXPECT_EQ (values[0]["errorCode"].toString(), c.code) << c.file;
    }
    EXPECT_EQ (service.requestCount(), 1u); // the catalogue only
}

TEST_F (HeadphoneProfilesTest, ADownloadedProfileIsCheckedAndSavedWhole)
{
    serveCatalog();
    fetch();

    struct Case
    {
        const char* name;
        juce::String file;
        Answer answer;
        const char* code; // empty: saved
    };
    // maxAnswerBytes is 8388608, so this answer is one byte too long.
    auto announcedTooLarge = Answer::filler (200, HeadphoneProfiles::maxAnswerBytes + 1);
    // The cases show the order of the checks. The 404 body fails on its size, which differs from
    // the listed one. The other profile has the right size and is a recipe, so only the uuid gives
    // it away. The filler has the right size but is no recipe. An answer cut off after 100 bytes
    // is a network failure, not a wrong size.
    const std::vector<Case> cases {
        { "uuid in upper case", acme, Answer::bytes (200, headphoneFixture (acme)), "" },
        { "lower-case uuid", brio, Answer::bytes (200, headphoneFixture (brio)), "" },
        { "not found", acme, Answer::json (404, R"({"error": "no"})"), "size_mismatch" },
        { "announced 8388609 bytes", acme, announcedTooLarge, "too_large" },
        { "another profile's bytes", acme, Answer::bytes (200, headphoneFixture (brio)), "uuid_mismatch" },
        { "not a recipe", acme, Answer::filler (200, headphoneFixture (acme).size()), "not_recipe" },
        { "cut short", acme, [] {
              auto answer = Answer::bytes (200, headphoneFixture (acme));
              answer.sendOnly = 100;
              return answer;
          }(), "network" },
    };
    for (const auto& c : cases)
    {
        // The folder is emptied so that the counts below concern this case alone.
        for (const auto& f : calibrationFiles ("*"))
            f.deleteFile();
        service.script ("GET", profilePath (c.file), { c.answer });

        const auto values = download (c.file);
        // At least a start and an end; how many progress events lie between depends on the timing.
        ASSERT_GE (values.size(), 2u) << c.name;
        EXPECT_EQ (values.front()["phase"].toString(), "download") << c.name;
        const auto& last = values.back();
        // The partial file must be gone after success and failure alike.
        EXPECT_EQ (calibrationFiles ("*.hp-part").size(), 0) << c.name;
        if (juce::String (c.code).isNotEmpty())
        {
            EXPECT_EQ (last["phase"].toString(), "error") << c.name;
            EXPECT_EQ (last["errorCode"].toString(), c.code) << c.name;
            EXPECT_EQ (calibrationFiles ("*").size(), 0) << c.name;
            continue;
        }
        EXPECT_EQ (last["phase"].toString(), "idle") << c.name;
        EXPECT_EQ ((double) last["progress"], 1.0) << c.name;
        const juce::File saved (last["savedPath"].toString());
        EXPECT_EQ (saved.getParentDirectory(), calibrations()) << c.name;
        // The saved name carries the first eight characters of the profile's file name as its key,
        // so the local look-up finds it like any other calibration.
        EXPECT_TRUE (saved.getFileName().startsWith ("calibration_" + c.file.substring (0, 8) + "_")) << c.name;
        EXPECT_TRUE (saved.getFileName().endsWith (".tessaly-recipe")) << c.name;
        // The time in the name changes from run to run, so only the length is compared.
        EXPECT_EQ (saved.getFileName().length(), juce::String ("calibration_01234567_20260101_000000.tessaly-recipe").length()) << c.name;
        juce::MemoryBlock written;
        saved.loadFileAsData (written);
        // Compared with EXPECT_TRUE so that a failure does not print the whole binary content.
        EXPECT_TRUE (std::string (static_cast<const char*> (written.getData()), written.getSize()) == headphoneFixture (c.file))
            << c.name;
    }
}

TEST_F (HeadphoneProfilesTest, OldPartialFilesAreSweptByTheNextCatalogueFetch)
{
    serveCatalog();
    const auto real = juce::Time::currentTimeMillis();
    // File times are real, so the clock has to be as well, or the ages below would be meaningless.
    now = real;
    const auto young = calibrations().getChildFile ("hp_01234567_abc_1.hp-part");
    const auto old = calibrations().getChildFile ("hp_01234567_abd_1.hp-part");
    // As old as the partial file to be deleted, but a finished calibration, which no age may
    // remove.
    const auto oldOther = calibrations().getChildFile ("calibration_01234567_20200101_000000.tessaly-recipe");
    for (const auto& f : { young, old, oldOther })
        ASSERT_TRUE (f.replaceWithText ("partial"));
    // The limit lies between 59 and 61 minutes. The times are set after writing, which would
    // otherwise renew them.
    young.setLastModificationTime (juce::Time (real - 59 * 60 * 1000));
    old.setLastModificationTime (juce::Time (real - 61 * 60 * 1000));
    oldOther.setLastModificationTime (juce::Time (real - 61 * 60 * 1000));

    fetch();
    EXPECT_TRUE (young.existsAsFile());
    EXPECT_FALSE (old.existsAsFile());
    EXPECT_TRUE (oldOther.existsAsFile());
}

TEST_F (HeadphoneProfilesTest, TeardownEndsOnlyThisInstancesRequests)
{
    // Declared before the object that uses it, so the host is destroyed last.
    RecordingCloudHost otherHost;
    HeadphoneProfiles other { otherHost };
    service.script ("GET", catalogPath, { Answer::hanging() });

    runOnMessageThread ([this, &other] {
        headphones.fetchHeadphoneCatalog();
        other.fetchHeadphoneCatalog();
    });
    // Both requests must have reached the service; cancelling earlier could catch one that had not
    // started.
    ASSERT_TRUE (service.waitForRequests (2, std::chrono::seconds (20)));

    host.stopping = true;
    headphones.cancelStreams();
    ASSERT_TRUE (host.waitForWorkers());
    // The worker has ended, but its event still has to be delivered on the message thread.
    flushMessages();
    auto events = host.eventsNamed (HeadphoneProfiles::catalogEvent);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].value["errorCode"].toString(), "aborted");
    EXPECT_TRUE (otherHost.eventsNamed (HeadphoneProfiles::catalogEvent).empty());
    // The other instance's worker is still waiting for its answer, so the cancellation did not
    // reach past this instance.
    EXPECT_EQ (otherHost.workersRunning.load(), 1);

    service.releaseHangs();
    ASSERT_TRUE (otherHost.waitForWorkers());
    flushMessages();
    events = otherHost.eventsNamed (HeadphoneProfiles::catalogEvent);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].value["errorCode"].toString(), "network"); // the released hang answers 503
}
} // namespace
} // namespace RezovErizo::Testing
