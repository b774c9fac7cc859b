// The controller's hydration of a stored arrivals layout against the stand-in service,
// with the poll's clock in the test's hands.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/standin_service.h"
#include "support/wait_until.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/session_files/session_files.h"
#include "wizard/resume/stored_arrivals_hydration.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

namespace
{
/** Pauses that return at once, or, while held, wait for the test to let them go. */
class HeldClock final : public Wizard::HydrationClock
{
public:
    juce::uint32 nowMs() override { return now.load(); }
    // Counts the entry before waiting and moves the time on afterwards, so waitForPause can see a
    // worker that is still held while its own pause has not yet advanced the clock. No real time
    // has to pass: a 3000 ms pause adds 3000 to now as soon as held is false.
    void pause (int milliseconds) override
    {
        std::unique_lock<std::mutex> lock (mutex);
        ++entered;
        changed.notify_all();
        changed.wait (lock, [this] { return ! held; });
        now += static_cast<juce::uint32> (milliseconds);
        ++left;
        changed.notify_all();
    }
    void hold()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        held = true;
    }
    void release()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        held = false;
        changed.notify_all();
    }
    bool waitForPause (int count)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, std::chrono::seconds (30), [&] { return entered >= count; });
    }
    /** Lets every pause go and waits until no worker is inside one. */
    bool releaseAndDrain()
    {
        // release locks the mutex itself, and one thread must not lock a std::mutex twice, so this
        // call has to come before the lock below.
        release();
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, std::chrono::seconds (60), [&] { return left == entered; });
    }
    // A worker still waiting would touch a destroyed mutex and condition variable, so the
    // destructor lets it out first.
    ~HeldClock() override { releaseAndDrain(); }

    // Atomic because a test moves it with += and nowMs reads it, both without the mutex, while a
    // worker may be adding to it in pause. The start value of 5000 is the base of the time
    // expected in the poll cap test.
    std::atomic<juce::uint32> now { 5000 };

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int entered = 0;
    int left = 0;
};

// Joins a headless controller to a scripted service and a clock under the test's control. A test
// scripts answers for path, starts a hydration, waits for inFlight to clear and flushes messages
// before reading the events sent to the page. The gate is sessionFiles.arrivalsReady, which holds
// back the upload of arrivals.json while false. standin and clock are destroyed before the base
// class, so TearDown has to end the hydration while both still exist.
class ArrivalsHydrationTest : public ::testing::Test, protected HeadlessWizardController
{
protected:
    static constexpr const char* path = "/api/measurements/m7/files/arrivals.json/download";

    ArrivalsHydrationTest() : HeadlessWizardController (Config { true, false, true }) {}

    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        uploads.serviceBaseUrl = standin.baseUrl();
        signIn();
        runOnMessageThread ([&] {
            Probe::setHydrationClock (*controller, clock);
            Probe::resumeState (*controller).mode = "resume";
            Probe::resumeState (*controller).newMeasurementId = "m7";
            Probe::sessionFiles (*controller).offlineCaptureArmed = true; // arrivals.json is written once the gate opens
        });
    }
    void TearDown() override
    {
        // The order matters: a held pause or a hanging answer would keep the hydration in flight,
        // so both are let go before the wait. The flush then deals with messages still queued
        // while the fixture is whole.
        EXPECT_TRUE (clock.releaseAndDrain());
        standin.releaseHangs();
        waitUntil ([this] { return ! inFlight(); }, 60000);
        flushMessages();
    }

    void onController (const std::function<void (WebWizardController&)>& work)
    {
        runOnMessageThread ([&] { work (*controller); });
    }
    bool inFlight()
    {
        bool running = false;
        onController ([&] (WebWizardController& c) { running = Probe::arrivalsHydration (c).inFlight; });
        return running;
    }
    bool gateOpen()
    {
        bool open = false;
        onController ([&] (WebWizardController& c) { open = Probe::sessionFiles (c).arrivalsReady; });
        return open;
    }
    /** Closes the gate and starts a hydration as adoption does. */
    void startReopenPoll()
    {
        onController ([] (WebWizardController& c) {
            Probe::sessionFiles (c).arrivalsReady = false;
            EXPECT_TRUE (Probe::hydrateArrivalsSidecar (c, "m7", true));
        });
    }
    /** A reopen poll that the service answers with 202, held in its first pause. */
    void startHeldPoll()
    {
        standin.script ("GET", path, { StandinAnswer::json (202, "{}") });
        // The hold has to precede the start; otherwise the pauses would return at once and the
        // poll could run to its cap. Held, the worker stops in its first pause with one request
        // sent.
        clock.hold();
        startReopenPoll();
        ASSERT_TRUE (clock.waitForPause (1));
    }
    void awaitIdle() { ASSERT_TRUE (waitUntil ([this] { return ! inFlight(); }, 60000)); }
    std::vector<bool> computingEvents()
    {
        std::vector<bool> values;
        for (const auto& value : events ("onGeoComputing"))
            values.push_back (static_cast<bool> (value));
        return values;
    }

    StandinService standin;
    HeldClock clock;
};
} // namespace

TEST_F (ArrivalsHydrationTest, ALandedLayoutMergesAndOpensTheGate)
{
    onController ([] (WebWizardController& c) {
        // Channel 0 and position 1 are already held and also appear in the stored layout with
        // other arrivals. After the merge there are two of each, not three, and the stored
        // position 1 is not sent to the page.
        Probe::sessionFiles (c).geoArrivals.add (juce::JSON::parse (R"({"parkedChannel": 0, "arrivals": [1]})"));
        Probe::sessionFiles (c).positionArrivals.add (juce::JSON::parse (R"({"index": 1, "arrivals": [1]})"));
    });
    standin.script ("GET", path, { StandinAnswer::bytes (200, R"({"geo": [{"parkedChannel": 0, "arrivals": [5]}, {"parkedChannel": 2, "arrivals": [6]}],
                                                              "positions": [{"index": 1, "arrivals": [7]}, {"index": 2, "arrivals": [8]}]})") });
    startReopenPoll();
    awaitIdle();
    flushMessages();

    EXPECT_TRUE (gateOpen());
    EXPECT_EQ (events ("onGeoArrivals").size(), 2u); // the held channel's stored row is still sent
    const auto positions = events ("onPositionArrivals");
    ASSERT_EQ (positions.size(), 1u);
    EXPECT_EQ (positions[0]["index"], juce::var (2));
    EXPECT_EQ (computingEvents(), std::vector<bool> { false });
    EXPECT_EQ (linesStartingWith ("WebWizard: queued arrivals.json (geo=2 positions=2)"), 1);
    const auto requests = standin.requests ("GET", path);
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].header ("Authorization"), "Bearer access");
}

TEST_F (ArrivalsHydrationTest, NoStoredLayoutOpensTheGate)
{
    standin.script ("GET", path, { StandinAnswer::json (404, R"({"detail": "none"})") });
    startReopenPoll();
    awaitIdle();
    flushMessages();
    EXPECT_TRUE (gateOpen());
    EXPECT_EQ (computingEvents(), std::vector<bool> { false });
}

TEST_F (ArrivalsHydrationTest, AServerStillComputingAtThePollCapLeavesTheGateClosed)
{
    // One scripted answer serves all 41 requests. The poll asks once, then pauses 3 s and asks
    // again forty times, so the clock ends at 5000 + 120000 = 125000. The repeated 202 answers
    // send true a single time.
    standin.script ("GET", path, { StandinAnswer::json (202, "{}") });
    startReopenPoll();
    awaitIdle();
    flushMessages();
    EXPECT_EQ (standin.requestCount ("GET", path), 41u);
    EXPECT_EQ (clock.nowMs(), 5000u + 40u * 3000u); // forty pauses of 3 s
    EXPECT_FALSE (gateOpen());
    EXPECT_EQ (computingEvents(), (std::vector<bool> { true, false }));
    EXPECT_EQ (linesStartingWith ("WebWizard: arrivals.json hydrate failed (HTTP 202, still computing at the poll cap -- uploads "
                                  "stay gated to avoid orphaning)"),
               1);
}

TEST_F (ArrivalsHydrationTest, AReaskInsideTheReopenWindowWaitsForThePoll)
{
    startHeldPoll();
    // Ten seconds on, the clock reads 15000 and the poll's window is still open. The jump does not
    // shorten the poll, which still makes its 41 requests; the re-ask after them is number 42.
    clock.now += 10000;
    call ("retryArrivalsHydrate", { "m7" });
    EXPECT_EQ (linesStartingWith ("WebWizard: arrivals.json re-ask deferred -- the reopen-time poll is still inside its window"), 1);
    EXPECT_EQ (standin.requestCount ("GET", path), 1u);

    // The poll ends at its cap without opening the gate: the re-ask goes out then, at once.
    clock.release();
    // The re-ask is a single shot: on 202 it does not poll but hands the page a socket address, a
    // token and the measurement id to watch, so the computing state stays true.
    ASSERT_TRUE (waitUntil ([this] { return ! events ("onGeoStatusWatch").empty(); }, 60000));
    EXPECT_EQ (linesStartingWith ("WebWizard: re-asking for arrivals.json (single shot 1/4) for m7"), 1);
    EXPECT_EQ (standin.requestCount ("GET", path), 42u);
    const auto watch = events ("onGeoStatusWatch")[0];
    EXPECT_EQ (watch["wsUrl"].toString(), juce::String ("ws://127.0.0.1:") + juce::String (standin.port())
                                              + "/api/measurements/m7/ws/geo-status");
    EXPECT_EQ (watch["token"], juce::var ("access"));
    EXPECT_EQ (watch["measurementId"], juce::var ("m7"));
    EXPECT_EQ (computingEvents(), (std::vector<bool> { true, true })); // never false while the page watches
}

TEST_F (ArrivalsHydrationTest, AReaskAfterTheWindowSupersedesThePoll)
{
    startHeldPoll();
    // The jump goes well past the 120 s that forty pauses take, so the held poll no longer defers
    // the re-ask. The new script answers the re-ask with 404 while the poll still sits on its 202.
    clock.now += 200000;
    standin.script ("GET", path, { StandinAnswer::json (404, "{}") });
    call ("retryArrivalsHydrate", { " m7 " });
    EXPECT_EQ (linesStartingWith ("WebWizard: re-asking for arrivals.json (single shot 1/4) for m7"), 1);
    // The gate is awaited before the pause is released, which shows that the re-ask opened it and
    // not the poll.
    ASSERT_TRUE (waitUntil ([this] { return gateOpen(); }, 60000));
    ASSERT_TRUE (clock.releaseAndDrain());
    flushMessages();
    EXPECT_EQ (linesStartingWith ("WebWizard: arrivals.json hydrate failed"), 0); // the poll's late answer is dropped
}

TEST_F (ArrivalsHydrationTest, ReasksThatCannotHelpSendNoRequest)
{
    // The newline in the forged argument is logged as a backslash and an n, which keeps the
    // message on one line. An empty argument is not turned away as another measurement; that case
    // fails because the flow's own id is empty.
    const struct
    {
        const char* name;
        std::function<void (WebWizardController&)> arrange;
        juce::var argument;
        const char* line;
        // False where the re-ask names another measurement: such a call must not send a computing
        // event to a page that is on m7.
        bool computingFalse;
    } cases[] {
        { "budget spent", [] (WebWizardController& c) { Probe::arrivalsHydration (c).reaskCount = 4; }, "m7",
          "WebWizard: arrivals.json re-ask budget spent (4) -- uploads stay gated", true },
        { "another measurement", [] (WebWizardController&) {}, "m8",
          "WebWizard: ignoring arrivals.json re-ask for m8 -- this session is now on m7", false },
        { "a forged line", [] (WebWizardController&) {}, "m8\nWebWizard: fake",
          "WebWizard: ignoring arrivals.json re-ask for m8\\nWebWizard: fake -- this session", false },
        { "not the flow's measurement", [] (WebWizardController& c) { Probe::resumeState (c).newMeasurementId = ""; }, "",
          "WebWizard: refusing arrivals.json re-ask -- the latched measurement (m7) is not the one this flow opened (<fresh>)", true },
        { "the gate is open", [] (WebWizardController& c) { Probe::sessionFiles (c).arrivalsReady = true; }, "m7", nullptr, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearScripts();
        onController ([&] (WebWizardController& w) {
            auto& state = Probe::arrivalsHydration (w);
            state.measurementId = "m7";
            state.reaskCount = 0;
            Probe::sessionFiles (w).arrivalsReady = false;
            Probe::resumeState (w).newMeasurementId = "m7";
            c.arrange (w);
        });
        call ("retryArrivalsHydrate", { c.argument });
        if (c.line != nullptr)
            EXPECT_EQ (linesStartingWith (c.line), 1);
        EXPECT_EQ (computingEvents(), c.computingFalse ? std::vector<bool> { false } : std::vector<bool> {});
    }
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST_F (ArrivalsHydrationTest, CancellingMidPollStopsTheSpinnerAndDropsTheLateResult)
{
    startHeldPoll();
    flushMessages();
    int generation = 0;
    // Read before the cancel, so that the result applied further down carries the number of the
    // cancelled run.
    onController ([&] (WebWizardController& c) { generation = Probe::arrivalsHydration (c).generation; });
    call ("cancelArrivalsHydrate");
    EXPECT_EQ (computingEvents(), (std::vector<bool> { true, false }));
    EXPECT_FALSE (inFlight());
    EXPECT_FALSE (gateOpen()); // a cancelled hydration leaves the uploads gated

    // A result of the cancelled generation changes nothing.
    onController ([&] (WebWizardController& c) {
        // The stale generation makes the controller drop the layout: no row is stored, the gate
        // stays shut and the page gets no arrivals.
        Probe::applyArrivalsResult (c, generation, juce::JSON::parse (R"({"geo": [{"parkedChannel": 1, "arrivals": [1]}]})"));
        EXPECT_TRUE (Probe::sessionFiles (c).geoArrivals.isEmpty());
    });
    EXPECT_FALSE (gateOpen());
    EXPECT_TRUE (events ("onGeoArrivals").empty());
}

TEST_F (ArrivalsHydrationTest, TheLayoutIsUnavailableOnlyForTheFlowsOwnMeasurement)
{
    // Two checks run in turn: the trimmed argument must equal the latched id, then the latched id
    // must equal the flow's. In the third case m7 passes the first and fails the second against
    // m8. Unlike in a re-ask, an empty argument is turned away by the first check.
    const struct
    {
        const char* argument;
        const char* flowMeasurement;
        const char* line;
        bool opens;
    } cases[] {
        { "", "m7", "WebWizard: ignoring geo-status `unavailable` for <no measurement id> -- this session is now on m7", false },
        { "m9", "m7", "WebWizard: ignoring geo-status `unavailable` for m9 -- this session is now on m7", false },
        { "m7", "m8", "WebWizard: refusing geo-status `unavailable` -- the latched measurement (m7) is not the one this flow opened",
          false },
        { " m7 ", "m7", "WebWizard: no nearfield recordings for m7 -- no layout can be rebuilt; arrivals uploads re-enabled", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.argument);
        onController ([&] (WebWizardController& w) {
            Probe::arrivalsHydration (w).measurementId = "m7";
            Probe::sessionFiles (w).arrivalsReady = false;
            Probe::resumeState (w).newMeasurementId = c.flowMeasurement;
        });
        call ("arrivalsLayoutUnavailable", { c.argument });
        EXPECT_EQ (linesStartingWith (c.line), 1);
        EXPECT_EQ (gateOpen(), c.opens);
    }
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST_F (ArrivalsHydrationTest, NoIdOrAnIdThatWouldChangeTheAddressOpensTheGateWithoutARequest)
{
    // The id becomes part of the request path, where these would climb a directory, start a query
    // or break the request line. With no hydration started, no result would come to open the gate,
    // so the call opens it itself before returning false.
    for (const char* id : { "", "../m7", "m7?x=1", "m7\r\nHost: elsewhere" })
    {
        SCOPED_TRACE (id);
        onController ([&] (WebWizardController& c) {
            Probe::sessionFiles (c).arrivalsReady = false;
            EXPECT_FALSE (Probe::hydrateArrivalsSidecar (c, id, true));
            EXPECT_TRUE (Probe::sessionFiles (c).arrivalsReady);
        });
    }
    EXPECT_EQ (standin.requestCount(), 0u);
}
