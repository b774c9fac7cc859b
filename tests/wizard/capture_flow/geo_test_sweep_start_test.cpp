// The geometry test sweep's start alone with a recording host: which refusal wins when several
// apply, that a refused start plays nothing, and the order in which an accepted start ends the
// old test, loads, silences, numbers and plays the new one.

#include "wizard/capture_flow/geo_test_sweep_start.h"

#include "wizard/geometry_rows/geometry_rows.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request that does something, in order, one line each; the facts it answers are
    the test's. */
struct RecordingTestSweepHost final : Wizard::GeoTestSweepStartHost
{
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    Device device() const override { return deviceFacts; }
    Activity activity() const override { return activityFacts; }
    std::vector<bool> enabledSpeakers() const override { return enabled; }
    std::vector<bool> subSpeakers() const override { return isSub; }
    Levels levels() const override { return {}; }
    bool renderSweep (bool subSweep, double rateHz, juce::AudioBuffer<float>& out) override
    {
        calls.push_back (std::string ("render ") + (subSweep ? "sub" : "hf") + "@" + std::to_string ((int) rateHz));
        if (subSweep ? ! subRenders : ! hfRenders)
            return false;
        out.setSize (1, subSweep ? 20 : 10);
        return true;
    }
    void finishTestSweep (const juce::String& reason, bool stopped, bool notifyPage) override
    {
        calls.push_back ("finish " + reason.toStdString() + (stopped ? " stopped" : "") + (notifyPage ? " notify" : ""));
    }
    void loadTestSweep (const juce::AudioBuffer<float>& hf, const juce::AudioBuffer<float>& sub,
                        const std::vector<Wizard::GeoTestSweepSource::Play>& plays) override
    {
        std::string line = "load hf=" + std::to_string (hf.getNumSamples()) + " sub=" + std::to_string (sub.getNumSamples())
                           + " plays=";
        for (const auto& play : plays)
            line += std::to_string (play.outputChannel) + (play.useSubSweep ? "s" : "h");
        calls.push_back (line);
    }
    void silenceForTestSweep() override { calls.push_back ("silence"); }
    void playTestSweep (double rateHz) override { calls.push_back ("play@" + std::to_string ((int) rateHz)); }
    void watchTestSweep (int periodMs) override { calls.push_back ("watch " + std::to_string (periodMs) + "ms"); }

    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    Device deviceFacts { true, true, 48000.0, 4 };
    Activity activityFacts;
    std::vector<bool> enabled { true, true, false, true };
    std::vector<bool> isSub { false, false, false, true };
    bool hfRenders = true;
    bool subRenders = true;
};

class GeoTestSweepStartTest : public ::testing::Test
{
protected:
    RecordingTestSweepHost host;
    Wizard::GeometryRows geometry;
    Wizard::GeoTestSweepStart start { host, geometry };
};

const std::string replaced = "finish replaced by a new test stopped notify";

TEST_F (GeoTestSweepStartTest, TheFirstRefusalThatAppliesIsLoggedAndNothingPlays)
{
    using Setup = std::function<void (RecordingTestSweepHost&)>;
    const auto busy = [] (RecordingTestSweepHost& h) {
        h.activityFacts = { true, true, true, true };
    };
    struct Case
    {
        const char* name;
        juce::var parked;
        Setup setup;
        std::vector<std::string> afterFinish;
    };
    const std::vector<Case> cases {
        { "no engine, also not running and busy", 0,
          [&] (auto& h) { busy (h); h.deviceFacts = { false, false, 0.0, 0 }; },
          { "log? WebWizard: geoTestSweep refused (parked=0): MeasurementManager not available" } },
        { "stopped device, also busy", 0, [&] (auto& h) { busy (h); h.deviceFacts.running = false; },
          { "log? WebWizard: geoTestSweep refused (parked=0): no running audio device / sample rate" } },
        { "no rate", 0, [] (auto& h) { h.deviceFacts.rateHz = 0.0; },
          { "log? WebWizard: geoTestSweep refused (parked=0): no running audio device / sample rate" } },
        { "measuring and everything else", 0, busy,
          { "log? WebWizard: geoTestSweep refused (parked=0): a measurement is in progress" } },
        { "removal, sensitivity and live locate", 0, [] (auto& h) { h.activityFacts = { false, true, true, true }; },
          { "log? WebWizard: geoTestSweep refused (parked=0): a speaker removal is still being saved" } },
        { "sensitivity and live locate", 0, [] (auto& h) { h.activityFacts = { false, false, true, true }; },
          { "log? WebWizard: geoTestSweep refused (parked=0): the sensitivity test is running" } },
        { "live locate", 0, [] (auto& h) { h.activityFacts.liveLocate = true; },
          { "log? WebWizard: geoTestSweep refused (parked=0): live locate is running" } },
        { "busy before a bad channel", 9, busy,
          { "log? WebWizard: geoTestSweep refused (parked=9): a measurement is in progress" } },
        { "switched-off channel", 2, [] (auto&) {},
          { "log? WebWizard: geoTestSweep refused (parked=2): parked channel is out of range or not enabled" } },
        { "fractional channel truncated onto a switched-off one", 2.7, [] (auto&) {},
          { "log? WebWizard: geoTestSweep refused (parked=2): parked channel is out of range or not enabled" } },
        { "channel as text", "1", [] (auto&) {},
          { "log? WebWizard: geoTestSweep refused (parked=-1): parked channel is out of range or not enabled" } },
        { "not an active output", 3, [] (auto& h) { h.deviceFacts.activeOutputs = 3; },
          { "log? WebWizard: geoTestSweep refused (parked=3): the parked channel is not an active output of the device (3 active)" } },
        { "no HF sweep", 0, [] (auto& h) { h.hfRenders = false; },
          { "render hf@48000", "log? WebWizard: geoTestSweep refused (parked=0): the HF sweep could not be generated at 48000 Hz" } },
        { "no sub sweep", 0, [] (auto& h) { h.subRenders = false; },
          { "render hf@48000", "render sub@48000",
            "log? WebWizard: geoTestSweep refused (parked=0): the sub sweep could not be generated at 48000 Hz" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecordingTestSweepHost fresh;
        Wizard::GeometryRows rows;
        Wizard::GeoTestSweepStart subject { fresh, rows };
        c.setup (fresh);
        EXPECT_EQ (subject.start (c.parked, juce::var()), 0);
        auto expected = c.afterFinish;
        expected.insert (expected.begin(), replaced);
        EXPECT_EQ (fresh.take(), expected);
        EXPECT_FALSE (rows.testSweepActive());
    }
}

TEST_F (GeoTestSweepStartTest, AStartEndsTheOldTestThenLoadsSilencesNumbersAndPlaysTheNewOne)
{
    EXPECT_EQ (start.start (1, 3.0), 1);
    auto calls = host.take();
    ASSERT_EQ (calls.size(), 8u);
    EXPECT_EQ (std::vector<std::string> (calls.begin(), calls.begin() + 6),
               (std::vector<std::string> { replaced, "render hf@48000", "render sub@48000", "load hf=10 sub=20 plays=1h0h3s",
                                           "silence", "play@48000" }));
    EXPECT_EQ (calls[6].rfind ("log WebWizard: geoTestSweep START id=1 parked=1 limit=+3.0dB", 0), 0u) << calls[6];
    EXPECT_EQ (calls[7], "watch 30ms");
    EXPECT_TRUE (geometry.testSweepActive());
    EXPECT_EQ (geometry.testParkedChannel(), 1);

    // Without a sub among the plays no sub sweep is made; ids only grow.
    host.activityFacts = {};
    host.deviceFacts.activeOutputs = 3;
    EXPECT_EQ (start.start (0, juce::var()), 2);
    calls = host.take();
    ASSERT_GE (calls.size(), 4u);
    EXPECT_EQ (std::vector<std::string> (calls.begin(), calls.begin() + 4),
               (std::vector<std::string> { replaced,
                                           "log? WebWizard: geoTestSweep skips channel(s) 3 - not an active output of the device (3 active)",
                                           "render hf@48000", "load hf=10 sub=0 plays=0h1h" }));
    EXPECT_EQ (geometry.currentTestId(), 2);
    EXPECT_EQ (geometry.testParkedChannel(), 0);
}

TEST_F (GeoTestSweepStartTest, ThePagesCallsAnswerTheIdAndStopWithNothing)
{
    juce::var answer;
    start.handleStart ({ 0 }, [&] (juce::var v) { answer = v; });
    EXPECT_EQ ((int) answer, 1);
    host.take();

    answer = "unset";
    start.handleStop ({}, [&] (juce::var v) { answer = v; });
    EXPECT_TRUE (answer.isVoid());
    EXPECT_EQ (host.take(), (std::vector<std::string> { "finish stopped by the page stopped notify" }));
}
} // namespace
} // namespace RezovErizo::Testing
