// The measurement library alone, with a recording host and nobody signed in: a delete never
// sends an id that could leave the item's path, a signed-out delete asks for a sign-in, the
// choice of a stored measurement needs an id and an object meta, and a signed-out quota
// check withdraws the SPL anchor.

#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/resume/measurement_library.h"
#include "wizard/upload/measurement_uploads.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
// Takes the place of the wizard around the library and keeps what the library tells it. Both kinds
// of push go into one list, so a test can check that exactly one event came, whichever way it was
// sent.
struct RecordingLibraryHost final : Wizard::MeasurementLibraryHost
{
    struct Event
    {
        juce::String name;
        juce::var payload;
        // Tells a push of a void payload from a push without one; the payload itself is void in
        // both cases.
        bool withPayload = false;
    };

    void pushToPage (const juce::String& event, const juce::var& payload) override { events.push_back ({ event, payload, true }); }
    void pushToPage (const juce::String& event) override { events.push_back ({ event, {}, false }); }
    void log (int, const juce::String& message) override { logLines.add (message); }
    void noteSignInRequired() override { ++signInWaits; }
    void loadSpeakerMap (const juce::var& meta, const juce::String& measurementId, bool loadGroups) override
    {
        loadedMeta = meta;
        loadedId = measurementId;
        // Kept so that a test can see whether the stored groups were asked for along with the
        // speakers.
        loadedGroups = loadGroups;
        ++speakerMapLoads;
    }

    std::vector<Event> events;
    juce::StringArray logLines;
    int signInWaits = 0;
    int speakerMapLoads = 0;
    juce::var loadedMeta;
    juce::String loadedId;
    bool loadedGroups = false;
};

class MeasurementLibraryRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The library and the sign-in service are built, used and destroyed on the message thread.
        // The service starts with no account, so each test here runs signed out.
        runOnMessageThread ([this] {
            auth = std::make_unique<Wizard::AuthenticationService>();
            library = std::make_unique<Wizard::MeasurementLibrary> (host, *auth, nullptr, nullptr, flags, job);
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            // The library was built on *auth, so it has to go before the service does.
            library.reset();
            auth.reset();
        });
    }

    using Native = void (Wizard::MeasurementLibrary::*) (const juce::Array<juce::var>&, Wizard::MeasurementLibrary::Completion);

    /** Calls the native as the page does; how often it completed before returning. */
    int call (Native native, juce::Array<juce::var> args = {})
    {
        // The completion writes to this local by reference, so it must have run by the time the
        // call returns. That holds for the cases here, which are settled without waiting for an
        // answer from the service.
        int completions = 0;
        // The pointer to member needs the object itself, since unique_ptr has no ->* operator.
        runOnMessageThread ([&] { ((*library).*native) (args, [&] (juce::var) { ++completions; }); });
        return completions;
    }

    // Members are destroyed in reverse order, so the temporary home declared first outlasts
    // everything that may use it.
    TempHome home;
    RecordingLibraryHost host;
    Wizard::MeasurementUploads flags;
    Wizard::JobSubmission job;
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::MeasurementLibrary> library;
};

TEST_F (MeasurementLibraryRules, ADeleteSendsOnlyAPlainIdAndAsksForASignInWithoutOne)
{
    // No row has an account, yet the two malformed ids ask for no sign-in: the id is checked
    // before the token. An empty id ends earlier still, without an event.
    const struct
    {
        const char* name;
        Native native;
        const char* id;
        const char* event; // "" when the page hears nothing of the item
        // The page finds the item by this key, which differs between the measurement and the
        // calibration event.
        const char* idKey;
        const char* error;
        int signInWaits;
    } cases[] {
        { "no id", &Wizard::MeasurementLibrary::nativeDeleteMeasurement, "", "", "", "", 0 },
        { "a parent step", &Wizard::MeasurementLibrary::nativeDeleteMeasurement, "../other", "onMeasurementDeleted", "measurement_id",
          "Delete failed: invalid measurement id", 0 },
        { "a path", &Wizard::MeasurementLibrary::nativeDeleteCalibration, "a/b", "onCalibrationDeleted", "calibration_id",
          "Delete failed: invalid calibration id", 0 },
        { "a plain id, signed out", &Wizard::MeasurementLibrary::nativeDeleteCalibration, "cal-7", "", "", "", 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The host is shared by all rows, so what an earlier row left is cleared first.
        host.events.clear();
        host.signInWaits = 0;
        // The page's call has to complete exactly once on every path, also when nothing is
        // deleted.
        EXPECT_EQ (call (c.native, { juce::String (c.id) }), 1);
        EXPECT_EQ (host.signInWaits, c.signInWaits);
        // The prompt takes the place of the deleted event, so the page must not hear of a failed
        // delete as well.
        if (c.signInWaits > 0)
        {
            ASSERT_EQ (host.events.size(), 1u);
            EXPECT_EQ (host.events[0].name, "onAuthRequired");
            EXPECT_FALSE (host.events[0].withPayload);
            continue;
        }
        if (juce::String (c.event).isEmpty())
        {
            EXPECT_TRUE (host.events.empty());
            continue;
        }
        ASSERT_EQ (host.events.size(), 1u);
        const auto& payload = host.events[0].payload;
        EXPECT_EQ (host.events[0].name, c.event);
        // The refused id comes back just as it was sent, for instance "../other", so the page can
        // match the answer to its item.
        EXPECT_EQ (payload[juce::Identifier (c.idKey)].toString(), c.id);
        EXPECT_FALSE (static_cast<bool> (payload["success"]));
        EXPECT_EQ (payload["error"].toString(), c.error);
    }
}

TEST_F (MeasurementLibraryRules, AStoredMeasurementIsChosenOnlyWithAnIdAndAnObjectMeta)
{
    // An empty speakers list is enough, since the meta has to be an object and need not name a
    // speaker. With blank_groups true, loadGroups must arrive as false.
    const auto chosen = juce::JSON::parse (R"({"measurement_id": "m-1", "meta": {"speakers": []}, "blank_groups": true})");
    call (&Wizard::MeasurementLibrary::nativeSelectMeasurement, { chosen });
    EXPECT_EQ (job.selectedMeasurementId(), "m-1");
    ASSERT_EQ (host.speakerMapLoads, 1);
    EXPECT_EQ (host.loadedId, "m-1");
    EXPECT_FALSE (host.loadedGroups) << "blank groups: the stored groups are not taken";

    // In turn: a meta that is an array, an empty id, and a bare string in place of the object.
    // Each must leave the choice at m-1 and load no further speaker map.
    for (const auto* refused : { R"({"measurement_id": "m-2", "meta": [1]})", R"({"measurement_id": "", "meta": {}})", R"("m-3")" })
    {
        SCOPED_TRACE (refused);
        call (&Wizard::MeasurementLibrary::nativeSelectMeasurement, { juce::JSON::parse (refused) });
        EXPECT_EQ (job.selectedMeasurementId(), "m-1");
        EXPECT_EQ (host.speakerMapLoads, 1);
        EXPECT_TRUE (host.logLines.contains ("WebWizard: selectMeasurement - invalid data"));
    }
}

TEST_F (MeasurementLibraryRules, ASignedOutQuotaCheckWithdrawsTheSplAnchor)
{
    // Switched on first, so that the false read afterwards can come from the check alone.
    flags.setSplAnchorEnabled (true);
    // With flowStart false the start of a flow does not account for the cleared anchor; being
    // signed out does.
    call (&Wizard::MeasurementLibrary::nativeCheckQuota, { juce::JSON::parse (R"({"flowStart": false})") });
    EXPECT_FALSE (flags.splAnchorEnabled());
    ASSERT_EQ (host.events.size(), 1u);
    EXPECT_EQ (host.events[0].name, "onQuotaLoaded");
    EXPECT_TRUE (host.events[0].withPayload);
    // The page is sent an explicit void quota, unlike onAuthRequired, which goes out without a
    // payload.
    EXPECT_TRUE (host.events[0].payload.isVoid());
}
} // namespace
} // namespace RezovErizo::Testing
