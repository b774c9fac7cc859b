// The controller's read of a stored measurement against the stand-in service.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/standin_service.h"
#include "support/wait_until.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/device_state_telemetry.h"
#include "wizard/resume/speaker_removal.h"

#include <gtest/gtest.h>

#include <optional>

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Probe = ControllerProbe;
using Read = Wizard::StoredMeasurementRead;

namespace
{
class StoredReadTest : public ::testing::Test, protected HeadlessWizardController
{
protected:
    StoredReadTest() : HeadlessWizardController (Config { true, false, true }) {}

    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        // The address is taken once start has succeeded; if start fails, the assertion leaves
        // SetUp before the uploads are pointed anywhere.
        uploads.serviceBaseUrl = standin.baseUrl();
    }
    void boundTo (const juce::String& id)
    {
        Wizard::UploadManager::SessionState session;
        session.active = true;
        session.measurementId = id;
        uploads.setSession (session);
    }
    /** Launches a read and waits for its callback. */
    std::optional<Read> read (const juce::String& id)
    {
        std::optional<Read> result;
        bool launched = false, busyWhileReading = false;
        runOnMessageThread ([&] {
            launched = Probe::launchStoredMeasurementRead (*controller, id, "tok", [&] (WebWizardController&, const Read& r) {
                result = r;
            });
            // Looked at in the same message-thread call as the launch, so a callback coming
            // through that thread cannot run in between and clear the flag first.
            busyWhileReading = Probe::speakerRemoval (*controller).inFlight;
        });
        // A refused launch gives an empty optional at once; waiting for a callback would just run
        // into the 60 second limit.
        if (! launched)
            return std::nullopt;
        EXPECT_TRUE (busyWhileReading);
        EXPECT_TRUE (waitUntil ([&] {
            bool done = false;
            runOnMessageThread ([&] { done = result.has_value(); });
            return done;
        }, 60000));
        // The flag must be down again once the result is there, not merely up during the read.
        runOnMessageThread ([&] { EXPECT_FALSE (Probe::speakerRemoval (*controller).inFlight); });
        return result;
    }

    StandinService standin;
};
} // namespace

TEST_F (StoredReadTest, TheAnswerReachesTheCallbackWithItsOutcome)
{
    boundTo ("m7");
    // The answer names "M7 " while "m7" was asked for: letter case and a trailing space do not
    // make it another measurement.
    standin.script ("GET", "/api/measurements/m7", { StandinAnswer::json (200, R"({"measurement_id": "M7 ", "meta": {}})") });
    const auto result = read ("m7");
    ASSERT_TRUE (result.has_value());
    EXPECT_EQ (result->outcome, Read::Outcome::ok);
    EXPECT_TRUE (result->sameSession);
    EXPECT_TRUE (result->parsedBody["meta"].isObject());
    const auto requests = standin.requests ("GET", "/api/measurements/m7");
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].header ("Authorization"), "Bearer tok");
}

TEST_F (StoredReadTest, ARefusedSignInIsSignalledOnlyForTheSessionStillOnThatMeasurement)
{
    standin.script ("GET", "/api/measurements/m7", { StandinAnswer::json (401, R"({"detail": "expired"})") });
    const struct
    {
        const char* bound;
        bool sameSession;
        // The session's id is compared exactly, unlike the id in an answer: bound to "m7 ", the
        // read still ends as signInRequired, but sameSession is false and the page gets no
        // onAuthRequired.
        std::size_t authEvents;
    } cases[] { { "m7", true, 1 }, { "m7 ", false, 0 }, { "m8", false, 0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bound);
        clearScripts();
        boundTo (c.bound);
        const auto result = read ("m7");
        ASSERT_TRUE (result.has_value());
        EXPECT_EQ (result->outcome, Read::Outcome::signInRequired);
        EXPECT_EQ (result->sameSession, c.sameSession);
        EXPECT_EQ (events ("onAuthRequired").size(), c.authEvents);
    }
}

TEST_F (StoredReadTest, AnIdThatWouldChangeTheAddressIsNotRead)
{
    // Blank, parent path, slash and inner space are each refused at launch, so no callback is due
    // and the busy flag stays down.
    for (const char* id : { "", "../m7", "m7/files", "m7 x" })
    {
        SCOPED_TRACE (id);
        EXPECT_FALSE (read (id).has_value());
        runOnMessageThread ([&] { EXPECT_FALSE (Probe::speakerRemoval (*controller).inFlight); });
    }
    EXPECT_EQ (standin.requestCount(), 0u);
}
