// The clock gate's run alone, over the real device layer on a simulated pair in paced time, with a
// recording host instead of the page controller: when a run is refused, that a superseded or
// stopped run gives no verdict, and which verdicts the device layer stores.

#include "../audio/devices/device_manager_harness.h"
#include "support/wait_until.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/monotonic_clock.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/session_devices.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::ClockGateContext;
using Wizard::ClockGateRun;

/** Records what the run tells the page and the log. Message thread, like the run. */
struct RecordingClockGateHost final : Wizard::ClockGateRunHost
{
    // Keeps the text alone and drops the two numbers, as the tests match on the wording of the
    // lines.
    void log (int, int, const juce::String& message) override { lines.add (message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { pushed.push_back ({ event, payload }); }
    int currentPage() const override { return page; }
    int sessionRateHz() const override { return 0; }
    // Answers that the rates are not known and gives an empty list, without claiming that the pair
    // has no rate in common.
    std::vector<double> commonSampleRates (bool& noCommonRate, bool& ratesKnown) override
    {
        noCommonRate = false;
        ratesKnown = false;
        return {};
    }
    // Hands the text back unchanged and does not write through either pointer.
    juce::String describePairOpenFailure (const juce::String& text, int, double*, bool*) override { return text; }
    void pushRatePanelDeviceState (const juce::String& state, const juce::String&) override { panelStates.add (state); }
    void pushRatePanelDeviceStateFull (const juce::String& state, const juce::String&, const juce::String&, bool, bool,
                                       double) override
    {
        // Both panel calls record into the same list, so a test can look for a state such as
        // "ready" without caring which of the two carried it.
        panelStates.add (state);
    }
    void pushSessionRateState (bool) override {}
    void sendDeviceStateTelemetry (const juce::String&, const juce::String& phase, const juce::String&, const juce::var&,
                                   bool) override
    {
        telemetry.add (phase);
    }
    void postPairReentry (ClockGateContext, double, double) override { ++reentries; }
    void storeDeviceInfoInState (bool) override {}

    // Gives the payloads of one event in the order they were pushed, each as single-line JSON, so
    // that a count and the contents can be read from the same result.
    std::vector<juce::String> events (const juce::String& name) const
    {
        std::vector<juce::String> found;
        for (const auto& [event, payload] : pushed)
            if (event == name)
                found.push_back (juce::JSON::toString (payload, true));
        return found;
    }
    int linesStartingWith (const juce::String& prefix) const
    {
        int count = 0;
        for (const auto& line : lines)
            count += line.startsWith (prefix) ? 1 : 0;
        return count;
    }

    int page = 4; // the Sample Rate Check page
    juce::StringArray lines, panelStates, telemetry;
    std::vector<std::pair<juce::String, juce::var>> pushed;
    int reentries = 0;
};

// The run is made over the real device manager and lives on the message thread: openPair builds it
// there, onGate reaches it there and TearDown destroys it there. A test calls openPair first,
// because the run does not exist before that.
class ClockGateRunRulesTest : public DeviceManagerTest
{
protected:
    void TearDown() override
    {
        // The run was built on the device manager, so it has to go before the base class takes its
        // part down, and on the thread it worked on.
        runOnMessageThread ([this] { gate.reset(); });
        DeviceManagerTest::TearDown();
    }

    /** A paced world of "In" and "Out" on the monotonic clock, the pair open at 48 kHz and the run
        made over it. */
    void openPair()
    {
        world = std::make_shared<Platform::Audio::SimulatedWorld> (std::vector { in, out }, Platform::Audio::RoomDescription {},
                                                                   Platform::Audio::SimulatedTime::paced);
        // Lines the simulated world's time up with the monotonic clock. If that clock reads 5.00 s
        // and the world has already run 0.25 s, the origin is 4.75 s, and both then give the same
        // time for the same moment.
        world->setHostTimeOrigin (std::uint64_t (Wizard::monotonicNowNs() - std::llround (world->nowSeconds() * 1e9)));
        // Installed before the application starts, so that the device layer comes up on the
        // simulated devices.
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
        // An empty string is the success answer; anything else is the text of a failed open.
        ASSERT_EQ (select ("In", "Out", 48000, Manager::TwoStreamPair), "");
        runOnMessageThread ([this] { gate = std::make_unique<ClockGateRun> (host, *manager, chain, device); });
    }

    void onGate (const std::function<void (ClockGateRun&)>& work)
    {
        call ([&] { work (*gate); });
    }

    /** Waits (generously: the window runs for seconds of paced time) until count verdicts were decided. */
    bool awaitVerdicts (int count)
    {
        // Compares with "at least", so a surplus verdict does not make the wait time out; tests
        // that need an exact number check it afterwards.
        return waitUntil ([&] { return onMessageThread ([&] { return gate->state().clockGateVerdictsApplied >= count; }); },
                          120000);
    }

    Platform::Audio::SimulatedDeviceDescription in = simulatedDevice ("In", 2, 0), out = simulatedDevice ("Out", 0, 2);
    RecordingClockGateHost host;
    Wizard::PairReopenChain chain;
    Wizard::DeviceState device;
    // Declared last and therefore destroyed first among these members, ahead of the host, chain
    // and device it was constructed with.
    std::unique_ptr<ClockGateRun> gate;
};

// Each case plants a held device-selection answer and a withheld flag before starting, so that a
// refusal can be told from a start by what happens to them.
TEST_F (ClockGateRunRulesTest, ARunIsRefusedWithoutAWindowDuringAMeasurementOrOffTheRateCheckPage)
{
    openPair();
    struct Case
    {
        const char* name;
        ClockGateContext context;
        int page;
        bool measuring;
        const char* refusal; // null: the run starts
    };
    const Case cases[] {
        { "rate check off its page", ClockGateContext::SampleRateCheck, 2, false, "not on Sample Rate Check" },
        { "rate check during a measurement", ClockGateContext::SampleRateCheck, 4, true, "a measurement session is active" },
        { "device selection during a measurement", ClockGateContext::DeviceSelection, 23, true, "a measurement session is active" },
        { "device selection on any page", ClockGateContext::DeviceSelection, 23, false, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        onGate ([&] (ClockGateRun& g) {
            g.stopWindow ("next case");
            // Assigning a fresh value empties the same host object the run was given. It also puts
            // the page back to 4, so the case's page has to be set after this line.
            host = {};
            host.page = c.page;
            if (c.measuring)
                manager->startMeasurementSession();
            auto* held = new juce::DynamicObject();
            held->setProperty ("success", true);
            // The var shares ownership of the reference-counted object, so the raw pointer needs
            // no delete.
            g.state().pendingSplitDevicesSelected = juce::var (held);
            g.state().clockGateVerdictWithheld = true;
            // Read after stopWindow, since stopping can raise the id as well. What follows then
            // measures the effect of start alone.
            const auto runId = g.state().clockGateRunId;

            g.start (c.context);

            EXPECT_FALSE (g.state().clockGateVerdictWithheld) << "every start clears the withheld flag";
            if (c.refusal != nullptr)
            {
                EXPECT_TRUE (host.lines.contains (juce::String ("WebWizard: clock gate not run - ") + c.refusal))
                    << host.lines.joinIntoString ("\n");
                EXPECT_EQ (g.state().clockGateRunId, runId) << "no run";
                EXPECT_FALSE (g.state().clockGateWindowActive);
                // The selection's held answer is delivered at once; the rate check keeps none back.
                EXPECT_EQ (host.events ("onSplitDevicesSelected").size(), c.context == ClockGateContext::DeviceSelection ? 1u : 0u);
            }
            else
            {
                EXPECT_EQ (g.state().clockGateRunId, runId + 1);
                EXPECT_TRUE (g.state().clockGateWindowActive);
                EXPECT_TRUE (host.events ("onSplitDevicesSelected").empty()) << "held until the verdict";
                EXPECT_EQ (host.events ("onDeviceOpenStatus").size(), 1u);
            }
            // The session belongs to the device manager, which all cases share; left active, it
            // would make the last case be refused.
            if (c.measuring)
                manager->endMeasurementSession();
        });
    }
    // The last case really starts a window, which is still running at this point.
    onGate ([] (ClockGateRun& g) { g.stopWindow ("the test ends"); });
}

TEST_F (ClockGateRunRulesTest, ASupersededOrStoppedRunGivesNoVerdict)
{
    openPair();
    onGate ([] (ClockGateRun& g) {
        g.start (ClockGateContext::SampleRateCheck); // superseded by the next start
        g.start (ClockGateContext::SampleRateCheck); // stopped
        g.stopWindow ("a new device open");
        g.start (ClockGateContext::SampleRateCheck); // the one that decides
    });
    // The window runs in paced time, so the verdict comes seconds later and has to be awaited
    // without blocking the message thread.
    ASSERT_TRUE (awaitVerdicts (1));
    // The later windows' ticks were due long before this one's verdict; one more tick's worth of
    // loop turns lets anything still queued run.
    flushMessages();
    onGate ([this] (ClockGateRun& g) {
        EXPECT_EQ (g.state().clockGateVerdictsApplied, 1);
        // Either result is accepted, because the rule under test is the number of verdicts and not
        // their outcome: three starts must give one line in total.
        EXPECT_EQ (host.linesStartingWith ("WebWizard: clock gate PASS") + host.linesStartingWith ("WebWizard: clock gate REFUSED"), 1)
            << host.lines.joinIntoString ("\n");
        // The one explicit stop logs its reason. The first run, replaced by a second start, must
        // not add another line with that reason.
        EXPECT_EQ (host.linesStartingWith ("WebWizard: clock gate window stopped without a verdict (a new device open)"), 1);
        EXPECT_FALSE (g.state().clockGateWindowActive);
        // The ids go 1 and 2 for the first two starts, 3 for the stop and 4 for the start that
        // decides. A run whose id is no longer the current one is thereby out of date.
        EXPECT_EQ (g.state().clockGateRunId, 4) << "three starts and one stop";
    });
}

// Verdicts are handed to recordVerdict directly, with no window running, so that the test can
// choose the epoch they claim to come from.
TEST_F (ClockGateRunRulesTest, OnlyAVerdictForTheCurrentEpochIsStoredButEveryOneIsDecided)
{
    openPair();
    struct Case
    {
        const char* name;
        int generationOffset; // from the current epoch's
        bool stored;
    };
    // The stale one first: the device layer keeps one verdict, and it would still hold the current one's.
    const Case cases[] { { "stale epoch", -1, false }, { "current epoch", 0, true } };
    int decided = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        onGate ([&] (ClockGateRun& g) {
            host = {};
            auto epoch = manager->currentEpoch();
            // The sum is made in signed arithmetic because the offset can be -1: a current
            // generation of 5 would give 4 for the stale case. The rest of the epoch stays as it
            // is.
            epoch.generation = std::uint32_t (int (epoch.generation) + c.generationOffset);
            Wizard::ClockGateRunRequest request;
            request.requestedRateHz = request.nominalRateHz = 48000;
            Wizard::ClockGate::Verdict verdict;
            verdict.pass = true;
            verdict.epoch = epoch;

            g.recordVerdict (request, verdict, {}, 0);

            // The lookup uses the current epoch in both cases, so the stale verdict must leave
            // nothing to be found there.
            EXPECT_EQ (manager->storedClockVerdictFor (manager->currentEpoch()).has_value(), c.stored);
            EXPECT_EQ (host.linesStartingWith ("Clock gate verdict stored for " + manager->timingEpochKey() + ": PASS"),
                       c.stored ? 1 : 0);
            EXPECT_EQ (host.linesStartingWith ("Clock gate verdict for a stale pair epoch ignored (verdict pair "), c.stored ? 0 : 1);
            // The counter goes up by one in each case, to 1 for the stale verdict and 2 for the
            // current one, so being ignored by the device layer does not keep a run from ending.
            EXPECT_EQ (g.state().clockGateVerdictsApplied, ++decided) << "decided either way";
            ASSERT_TRUE (g.state().clockGateOutcome.has_value());
            // The outcome names the current pair's key even when the verdict itself carried an
            // older generation.
            EXPECT_EQ (g.state().clockGateOutcome->json["epoch_key"].toString(), manager->timingEpochKey());
            EXPECT_TRUE (host.panelStates.contains ("ready"));
        });
    }
}
} // namespace
} // namespace RezovErizo::Testing
