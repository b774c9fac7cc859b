// The two-device pair on JUCE's JACK type, against a JACK server of the test's own: "system" as input
// and as output opens as two clients, each stamping arrival times only (JACK gives no host times);
// one JACK device alone has no stream anchor.

#include "wizard/audio/devices/wizard_audio_device_manager.h"

#include "wizard/clock/monotonic_clock.h"

#include "support/jack_system_device.h"
#include "support/jack_test_server.h"
#include "support/message_thread.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace
{
using namespace RezovErizo;
using Wizard::WizardAudioDeviceManager;
using Side = Wizard::DeviceClockSeries::Side;

bool loggedLine (const Wizard::WizardDebugLogger& logger, const juce::String& line)
{
    for (const auto& entry : logger.snapshot().lines)
        if (entry.message == line)
            return true;
    return false;
}

TEST (PairOpenOnJack, SystemAsBothSidesOpensAsTwoClientsThatStampArrivalsOnly)
{
    Testing::JackTestServer server;
    ASSERT_TRUE (server.answered()) << server.failure();
    ::setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);

    Wizard::WizardDebugLogger logger;
    std::unique_ptr<WizardAudioDeviceManager> manager;
    Testing::runOnMessageThread ([&] {
        manager = std::make_unique<WizardAudioDeviceManager> (&logger);
        manager->initialise (0, 0);
    });
    EXPECT_TRUE (Testing::waitForJackSystemDevice (*manager->getJuceDeviceManager().getCurrentDeviceTypeObject()));

    const auto open = [&] (WizardAudioDeviceManager::DeviceTopology topology) {
        juce::String result;
        Testing::runOnMessageThread ([&] {
            result = manager->reinitialiseWithDevice ("system", "system", topology, -1, -1, 0.0, {}, true);
        });
        return result;
    };
    ASSERT_EQ (open (WizardAudioDeviceManager::TwoStreamPair), "");
    EXPECT_TRUE (loggedLine (logger, "Two-stream pair open: rate=48000 Hz, output period=256, input period=256, input "
                                     "channels=2, output channels=2, stamp ring=4097 blocks, poll=6 ms"));
    EXPECT_TRUE (manager->isPairRunning());

    const auto sideCounts = [&] {
        std::pair<std::size_t, std::size_t> counts;
        Testing::runOnMessageThread ([&] {
            const auto& series = manager->deviceClockSeries();
            counts = { series.side (Side::input).arrivals.size(), series.side (Side::output).arrivals.size() };
        });
        return counts;
    };
    EXPECT_TRUE (Testing::waitUntil ([&] {
        const auto [in, out] = sideCounts();
        return in > 20 && out > 20;
    }, 30000));
    Testing::runOnMessageThread ([&] {
        const auto& series = manager->deviceClockSeries();
        EXPECT_TRUE (series.side (Side::input).deviceClock.empty());
        EXPECT_TRUE (series.side (Side::output).deviceClock.empty());
        EXPECT_EQ (series.side (Side::input).clockLabel, "");
        for (const int side : { 1, 2 })
        {
            const auto facts = manager->describeClockSource (side);
            EXPECT_EQ (facts.clockSource, "arrival");
            EXPECT_EQ (facts.clockNote, Wizard::SideClockFacts::noDeviceClockNote);
            EXPECT_TRUE (facts.hasStamps);
            EXPECT_EQ (facts.reportedRate, 48000.0);
            EXPECT_EQ (facts.typeName, "JACK");
        }
    });

    // The clock gate's window over the two clients of one server clock: their arrival fit finds no
    // drift worth refusing, and without host times the rate is never precise enough to pass early. A
    // loaded machine can make the server itself miss a cycle (a true discontinuity), or hold one
    // client's callbacks back for a stretch, which its arrival series shows as a step of a frame or
    // two; such a window is refused as it should be, and another one is watched.
    const auto refusedForLoad = [] (const Wizard::ClockGate::Verdict& v) {
        return ! v.pass && (v.reason == "discontinuity" || v.reason == "step");
    };
    std::optional<Wizard::ClockGate::Verdict> verdict;
    for (int attempt = 0; attempt < 8 && (! verdict || refusedForLoad (*verdict)); ++attempt)
    {
        verdict.reset();
        Wizard::ClockGate::Window window;
        std::int64_t lastTickNs = 0;
        Testing::runOnMessageThread ([&] {
            window.source = manager.get();
            window.epoch = manager->currentEpoch();
            window.startNs = lastTickNs = Wizard::monotonicNowNs();
            window.nominalRateHz = 48000.0;
        });
        EXPECT_TRUE (Testing::waitUntil ([&] {
            Testing::runOnMessageThread ([&] {
                const auto now = Wizard::monotonicNowNs();
                if (now - lastTickNs < 33'000'000)
                    return;
                lastTickNs = now;
                auto outcome = Wizard::ClockGate::advanceWindow (window, now);
                if (outcome.kind == Wizard::ClockGate::TickOutcome::decided)
                    verdict = outcome.verdict;
            });
            return verdict.has_value();
        }, 60000));
    }
    ASSERT_TRUE (verdict.has_value());
    EXPECT_TRUE (verdict->pass) << verdict->reason << " " << verdict->side;
    EXPECT_EQ (verdict->windowNs, 5'000'000'000) << "decided at the cap";
    EXPECT_LT (std::abs ((verdict->fit.rateRatio - 1.0) * 1e6), 50.0);
    EXPECT_FALSE (verdict->fit.inputAllHardware || verdict->fit.outputAllHardware);

    ASSERT_EQ (open (WizardAudioDeviceManager::SingleDevice), "");
    Testing::runOnMessageThread ([&] {
        const auto epoch = manager->currentEpoch();
        const auto g = juce::String (epoch.generation);
        EXPECT_TRUE (manager->timingEpochKey().endsWith ("#" + g + "#" + g + "#" + g)) << manager->timingEpochKey();
        EXPECT_FALSE (manager->currentStreamAnchor().has_value()) << "JACK gives no cycle time stamps";
        EXPECT_EQ (manager->getLastAnchorMethod(), "none");
    });

    Testing::runOnMessageThread ([&] { manager.reset(); });
    ::unsetenv ("JACK_DEFAULT_SERVER");
}
} // namespace
