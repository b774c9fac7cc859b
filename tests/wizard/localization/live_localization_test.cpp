// Live localization on its own: its starts, the start marker's wait, the loopback channel
// guard and the poll's position notices, with a host that records what the page, the log
// and the telemetry were told, the scripted loopback engine and localizer of the fake session
// factory, and the real device layer with nothing open.

#include "wizard/localization/live_localization.h"

#include "support/fake_wizard_neighbours.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/session_timing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Localizer = FakeSessionFactory::Localization;
using Loopback = FakeSessionFactory::Loopback;

/** Records every event (name and one-line JSON, or the name alone), log line and telemetry
    phase; the pair, the rows' arrivals and the neighbours are the test's. */
struct RecordingLocalizationHost final : Wizard::LiveLocalizationHost
{
    // The JSON is written on one line after a single space, and the tests compare the whole
    // string, so the order of the properties and the number format are part of what they check.
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        events.push_back (event.toStdString() + " " + juce::JSON::toString (payload, true).toStdString());
    }
    // Without a payload there is no trailing space either, so the entry equals the bare event
    // name.
    void pushToPage (const juce::String& event) override { events.push_back (event.toStdString()); }
    // Only warnings get "W "; every other level, errors included, is recorded as "I ".
    void log (int level, const juce::String& message) override
    {
        lines.push_back ((level == Wizard::WizardDebugLogger::warning ? "W " : "I ") + message.toStdString());
    }
    void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                   const juce::var& extra, bool) override
    {
        telemetry.push_back (event.toStdString() + "/" + phase.toStdString() + " " + detail.toStdString() + " "
                             + juce::JSON::toString (extra, true).toStdString());
    }
    void startPoll() override { ++polls; }
    void endGeoTestSweep (const juce::String& reason) override { sweepEnds.push_back (reason.toStdString()); }
    bool isTwoDevicePair() const override { return twoDevicePair; }
    const juce::Array<juce::var>& geoArrivals() const override { return arrivals; }
    float headroomGain() const override { return 0.5f; }
    Wizard::LoopbackController* loopback() override { return loopbackEngine; }
    // Adds the lead to the stream's current count, so a test with a nonzero mapLead can tell a
    // mapped position from the raw one. The devices pointer must be set before this is called.
    std::int64_t loopbackArmingPosition() override
    {
        return devices->getMasterCallback().streamPosition() + mapLead;
    }
    Wizard::LocalizationController* localizer() override { return localization; }

    int linesStartingWith (const std::string& prefix) const
    {
        int count = 0;
        // Searching backwards from index 0 can only match at the very start, which makes this a
        // prefix test that does not scan the rest of the line.
        for (const auto& line : lines)
            count += line.rfind (prefix, 0) == 0 ? 1 : 0;
        return count;
    }

    std::vector<std::string> events, lines, telemetry, sweepEnds;
    int polls = 0;
    bool twoDevicePair = false;
    juce::Array<juce::var> arrivals;
    Wizard::LoopbackController* loopbackEngine = nullptr;
    Wizard::LocalizationController* localization = nullptr;
    Wizard::WizardAudioDeviceManager* devices = nullptr;
    std::int64_t mapLead = 0; // how far the fitted pair map puts the output ahead of the stream's count
};

// Wires a real LiveLocalization to the recording host, the scripted engines and a timing and
// wizard state that the tests change directly. The call log comes before the two fakes that take
// it, and live comes last, so it is built after everything it refers to and destroyed first.
class LiveLocalizationTest : public ::testing::Test
{
protected:
    LiveLocalizationTest()
    {
        devices.sampleRate = 48000.0;
        // The body runs after live has been constructed, so the host's pointers are still null
        // during that construction and valid from the first call a test makes.
        host.loopbackEngine = &loopback;
        host.localization = &localizer;
        host.devices = &devices;
    }

    void start (const char* json) { live.start (juce::JSON::parse (json)); }

    /** A nearfield row of the channel whose park-time loopback ping was the given sample. */
    void addRowWithPing (int channel, double ping)
    {
        // The juce::var made below takes shared ownership of the object through its reference
        // count, so nothing here has to delete it.
        auto* row = new juce::DynamicObject();
        row->setProperty ("parkedChannel", channel);
        row->setProperty ("loopback_ping_samples", ping);
        host.arrivals.add (juce::var (row));
    }

    CallLog calls;
    FakeDeviceManager devices;
    Wizard::TimingState timing;
    Wizard::WizardState wizardState;
    Loopback loopback { calls };
    Localizer localizer { calls };
    RecordingLocalizationHost host;
    Wizard::LiveLocalization live { host, devices, timing, wizardState };
};

// Slots are counted after the plan has been cleaned. In the second case channels 0, 0, 70 and 1
// lose the repeated 0 and the 70, which makes two warnings and leaves two speakers where a plane
// without taus needs three.
TEST_F (LiveLocalizationTest, TheSlotPlanAndTheSpeakerCountDecideWhetherARunStarts)
{
    const struct
    {
        const char* name;
        const char* request;
        // Also decides which checks run: an empty list means that the localizer must not have been
        // started at all.
        std::vector<int> started; // the run's output channels; empty: no run
        std::vector<std::string> events;
        int skipped;
    } cases[] {
        { "three speakers suffice for a plane without taus", R"({"dim": 2, "speakers": [{"ch": 0}, {"ch": 1}, {"ch": 2}]})",
          { 0, 1, 2 }, {}, 0 },
        { "a repeated and an impossible channel take no slot, and two speakers are too few",
          R"({"dim": 2, "speakers": [{"ch": 0}, {"ch": 0}, {"ch": 70}, {"ch": 1}]})", {}, { "onLocalizationStopped" }, 2 },
        { "absolute without taus is refused on the epoch", R"({"dim": 2, "absolute": true, "speakers": [{"ch": 0}, {"ch": 1}]})",
          {}, { R"(onLocalizationRefused {"reason": "epoch"})" }, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.events.clear();
        host.lines.clear();
        host.sweepEnds.clear();
        localizer.started.clear();
        // The first case really starts a run, so its state is cleared before the next request.
        live.reset();

        start (c.request);
        EXPECT_EQ (host.sweepEnds, std::vector<std::string> { "live locate started" }) << "every start ends a geometry test sweep first";
        EXPECT_EQ (host.events, c.events);
        EXPECT_EQ (host.linesStartingWith ("W startLocalization: skipping output channel"), c.skipped);
        if (c.started.empty())
        {
            EXPECT_TRUE (localizer.started.empty());
            continue;
        }
        // Checked with ASSERT, since the lines below read the first entry and would run past an
        // empty list.
        ASSERT_EQ (localizer.started.size(), 1u);
        std::vector<int> channels;
        for (const int channel : localizer.started[0].outputChannels)
            channels.push_back (channel);
        EXPECT_EQ (channels, c.started);
        // The host's headroom gain of 0.5 scales the level, giving 0.177.
        EXPECT_FLOAT_EQ (localizer.started[0].amplitude, 0.5f * 0.354f) << "the probes play at the sweep level";
    }
}

// All three speakers are valid, so the request gets as far as the localizer and fails only there.
TEST_F (LiveLocalizationTest, AStartThatCannotBeMadeResetsTheRunAndTellsThePage)
{
    localizer.startResult = false;
    // A value other than the default, so that the check below can tell a reset run from an
    // untouched one.
    live.run().missCount = 4;
    start (R"({"dim": 2, "speakers": [{"ch": 0}, {"ch": 1}, {"ch": 2}]})");
    EXPECT_EQ (host.events, std::vector<std::string> { "onLocalizationStopped" });
    ASSERT_EQ (host.telemetry.size(), 1u);
    EXPECT_EQ (host.telemetry[0], R"(live_locate/start_failed localization controller failed to start {"channels": 3, "scheme": "cyclic", "fs": 48000.0})");
    EXPECT_EQ (live.run().missCount, 0) << "the run's state is back to its defaults";
    // No run exists, so the poll must not be started for it.
    EXPECT_EQ (host.polls, 0);
}

// The first start is held back until the loopback marker has been found. Nothing reaches the
// localizer while it waits, and a second request in that time is ignored instead of replacing the
// first.
TEST_F (LiveLocalizationTest, AStartWaitsForItsMarkerAndGoesOnOnceTheMarkerIsBack)
{
    // The rows' pings are 400, 401 and 402, one sample apart, so using another channel's row
    // changes the resulting tau.
    for (int channel = 0; channel < 3; ++channel)
        addRowWithPing (channel, 400.0 + channel);
    loopback.windowSeconds = 0.3;
    host.mapLead = 2400;
    start (R"({"dim": 2, "speakers": [{"ch": 0, "tau": 0.001}, {"ch": 1, "tau": 0.002}, {"ch": 2, "tau": 0.003}]})");
    EXPECT_TRUE (live.waitingForStartMarker());
    EXPECT_EQ (loopback.ping, devices.getMasterCallback().streamPosition() + host.mapLead)
        << "the marker is armed where the fitted pair map puts the output, not at the stream's raw count";
    EXPECT_EQ (live.run().startMarkerTickBudget, 19);
    EXPECT_EQ (host.polls, 1) << "the poll brings the marker back";
    EXPECT_TRUE (localizer.started.empty());

    // Its channels 5 to 7 differ from the waiting request's, which lets the check on the first
    // output channel show which of the two was started.
    start (R"({"dim": 2, "speakers": [{"ch": 5}, {"ch": 6}, {"ch": 7}]})");
    EXPECT_EQ (host.linesStartingWith ("I startLocalization: ignored - a start request is already waiting"), 1);

    live.pollStartMarker();
    EXPECT_TRUE (localizer.started.empty()) << "the window has not filled";
    // The window counts as full when filled has reached windowLength. The detection values are set
    // with it, so the next poll both sees a full window and finds the marker in it.
    loopback.windowLength = loopback.filled = 4800;
    loopback.detected = true;
    loopback.detectedOffset = 1000.0;
    loopback.ncc = 0.9;
    live.pollStartMarker();
    EXPECT_EQ (host.linesStartingWith ("I startLocalization: start marker recovered - ping_start 1000.00 samples, ncc 0.900."), 1);
    EXPECT_FALSE (live.waitingForStartMarker());
    ASSERT_EQ (localizer.started.size(), 1u) << "the waiting request starts, the ignored one never";
    EXPECT_EQ (localizer.started[0].outputChannels[0], 0);
    // Channel 1 as an example: 1000 - 401 is 599 samples, or about 0.012479 s at 48000 Hz, and
    // added to its tau of 0.002 this gives about 0.014479. Taking row 0's ping would be off by
    // some 0.00002, far outside the tolerance.
    ASSERT_EQ (localizer.started[0].taus.size(), 3u);
    // Each tau moves by the marker's start against its own row's ping.
    EXPECT_NEAR (localizer.started[0].taus[1], 0.002 + (1000.0 - 401.0) / 48000.0, 1e-12);
    EXPECT_FALSE (live.run().startMarkerPhaseDone) << "the run's start closes the anchor cycle";
}

// The conditions fall into two groups. A reference that is not chosen, not enabled, not on a
// device pair or without an output is turned down silently; only a collision with a channel in use
// logs the warning.
TEST_F (LiveLocalizationTest, TheLoopbackReferenceIsUsableOnlyWithoutAChannelCollision)
{
    const struct
    {
        const char* name;
        bool useLoopback, enabled, twoDevicePair;
        int out, in;
        bool usable;
        int warnings;
    } cases[] {
        { "loopback not chosen", false, true, true, 4, 3, false, 0 },
        { "engine not enabled", true, false, true, 4, 3, false, 0 },
        { "one device", true, true, false, 4, 3, false, 0 },
        { "no output channel", true, true, true, -1, 3, false, 0 },
        { "the output is an enabled speaker", true, true, true, 1, 3, false, 1 },
        { "the input is the microphone", true, true, true, 4, 2, false, 1 },
        { "a disabled speaker's output", true, true, true, 2, 3, true, 0 },
        { "free channels", true, true, true, 4, 3, true, 0 },
    };
    // Speakers 0 and 1 are in use and 2 is not, so output 1 collides and output 2 does not. Output
    // 2 also has the microphone's number, but inputs and outputs are numbered separately. Output 4
    // lies beyond the table and is free.
    wizardState.speakerTable.enabled = { true, true, false };
    wizardState.micInputChannel = 2;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.lines.clear();
        timing.useLoopback = c.useLoopback;
        timing.loopbackOutputChannel = c.out;
        timing.loopbackInputChannel = c.in;
        loopback.setEnabled (c.enabled);
        host.twoDevicePair = c.twoDevicePair;
        EXPECT_EQ (live.loopbackReferenceUsable(), c.usable);
        EXPECT_EQ (host.linesStartingWith ("W WebWizard: loopback timing-ref DISARMED for this capture"), c.warnings);
    }
    // Done last, because the table above needs the engine; the settings left by its final case
    // would otherwise make the reference usable.
    host.loopbackEngine = nullptr;
    EXPECT_FALSE (live.loopbackReferenceUsable()) << "no engine";
}

// Each tick either passes on a new estimate and clears the weak count, or raises the count.
TEST_F (LiveLocalizationTest, ThePollSendsEachNewEstimateOnceAndAWeakSignalOnce)
{
    live.run().weakTickLimit = 3;
    live.pushPosition();
    EXPECT_TRUE (host.events.empty()) << "no run";

    localizer.running = true;
    // The residual is given in seconds and reaches the page in milliseconds: 0.0625 becomes 62.5.
    localizer.publish ({ 1.0, 2.0, 0.5, 0.0625, 4 }, 7);
    // The first tick sends the estimate and the other four find nothing new. That is enough to
    // pass the limit of 3, yet the weak notice must appear only once.
    for (int tick = 0; tick < 5; ++tick)
        live.pushPosition();
    const std::vector<std::string> expected { R"(onMicPositionUpdate {"x": 1.0, "y": 2.0, "z": 0.5, "residualMs": 62.5, "speakers": 4})",
                                              "onLocalizationWeak" };
    EXPECT_EQ (host.events, expected) << "one estimate, then ticks without a new one until the limit";

    localizer.publish ({ 1.5, 2.0, 0.5, 0.001, 4 }, 8);
    live.pushPosition();
    EXPECT_EQ (host.events.size(), 3u);
    EXPECT_EQ (live.run().weakTicks, 0) << "a new estimate starts the count again";

    // A restart of the stream ends the run from within the poll: the localizer is stopped once,
    // the page is told and the telemetry names the reason.
    localizer.streamRestarted = true;
    live.pushPosition();
    EXPECT_EQ (host.events.back(), "onLocalizationStopped");
    EXPECT_EQ (localizer.stops, 1);
    ASSERT_EQ (host.telemetry.size(), 1u);
    // Only the start of the entry is compared, which leaves the extra JSON after it open.
    EXPECT_EQ (host.telemetry[0].rfind ("live_locate/stream_restart live localization stopped: the device stream restarted", 0), 0u);
}

// The state is set by hand, without a start, so that each value differs from what the stop must
// leave behind.
TEST_F (LiveLocalizationTest, ThePagesStopEndsTheRunAndForgetsItsState)
{
    localizer.running = true;
    live.run().liveLocalizationActive = true;
    live.run().markerTrackingEnabled = true;
    localizer.loopbackRowPings = 3;
    live.stop();
    EXPECT_EQ (localizer.stops, 1);
    EXPECT_FALSE (live.waitingForStartMarker());
    EXPECT_FALSE (live.run().markerTrackingEnabled);
    // This count lives in the localizer and not in the run, so resetting the run alone would not
    // clear it.
    EXPECT_EQ (localizer.loopbackRowPings.load(), 0);
}
} // namespace
} // namespace RezovErizo::Testing
