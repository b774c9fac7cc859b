// The session rate's state and information on their own: which rate the page is told in which
// state, when capture is blocked and what recovery is offered, the rate poll kept running only
// under a session rate, what the snapshot keeps, and who tells the page of a failed rate resync,
// with a host that records its requests and the real device layer with nothing open.

#include "wizard/device_selection/session_rate_info.h"

#include "support/fake_wizard_neighbours.h"

#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records the log lines, the page events (by name; the last payload is kept), the poll's keep
    and the lost-device verdict's reads; the session rate is the test's. */
struct RecordingRateHost final : Wizard::SessionRateInfoHost
{
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        // Only the event's name goes into the recorded line; the payload is kept aside in
        // `lastPayload`, so the expected call lists need no payload text and its fields are
        // checked separately.
        calls.push_back ("page " + event.toStdString());
        lastPayload = payload;
    }
    int currentPage() const override { return page; }
    int sessionRateHz() const override { return sessionRate; }
    bool reopenNeedsUser() const override
    {
        calls.push_back ("needsUser?");
        return needsUser;
    }
    bool readTimingReference (double&, juce::String&) const override { return false; }
    bool canMeasureStartOffset() const override { return false; }
    // A marker the first test looks for in the payload's `startOffset`, which shows that the field
    // comes from this call.
    juce::var leftTimingReferenceState() const override { return "left"; }
    void refreshClockGateVerdict() override { calls.push_back ("refreshClockGateVerdict"); }
    void reportResyncOpenFailure (const juce::String& error) override
    {
        calls.push_back ("resyncFailed " + error.toStdString());
    }
    std::vector<double> commonSampleRates (bool&, bool&) override { return {}; }
    void keepRatePollRunning() override { calls.push_back ("poll"); }

    // Hands over the recorded lines and leaves the list empty, so a comparison covers just the
    // calls made since the previous take; `lastPayload` stays readable afterwards.
    std::vector<std::string> take() { return std::exchange (calls, {}); }

    // Mutable because `reopenNeedsUser()` is const and still records its read.
    mutable std::vector<std::string> calls;
    juce::var lastPayload;
    int sessionRate = 0;
    bool needsUser = false;
    int page = 0;
};

/** One rate owner over fresh state, the device layer's readings set by the test. */
struct Rig
{
    FakeDeviceManager devices;
    Wizard::WizardState wizardState;
    Wizard::SessionDevices sessionDevices;
    Wizard::DeviceRecovery recovery;
    Wizard::SessionTiming timing;
    Wizard::ClockGateRunState clockGate;
    RecordingRateHost host;
    // Declared last because it is built from the members above: they must be constructed before
    // their `state()` is taken, and on destruction, which runs in reverse order, `rates` goes
    // before what it was given.
    Wizard::SessionRateInfo rates { host, devices, wizardState, sessionDevices.state(), recovery.state(), timing.state(), clockGate };
};

TEST (SessionRateInfoRules, WhichRateThePageIsToldAndWhetherCaptureIsBlocked)
{
    constexpr const char* blocked = "log? WebWizard: no audio device is open for the selection - capture is blocked until it is reopened";
    struct Case
    {
        const char* name;
        int sessionHz;
        // `deviceHz` is put into both the fake device layer and the snapshot; the input and output
        // rates go into the snapshot alone, so a side can differ from the device's own rate.
        double deviceHz, inputHz, outputHz;
        bool open;          // the snapshot's
        bool devicePresent; // the device layer has a current device
        double toldHz;
        bool mismatch, deviceOpen;
        const char* recovery;
        std::vector<std::string> calls;
    };
    // With the session at 48000, a device at 48000.9 and an input at 47999.1 are each 0.9 Hz away
    // and count as on the rate; the rate told is then the device's own 48000.9, not the session's.
    // With the input at 96000 and the output at 44100, both off, the input's is told. With the
    // device and the input at 48000, an output at 44100 is enough to block.
    const Case cases[] = {
        { "no session rate: no rate told, nothing blocked, no line, no poll", 0, 48000, 48000, 48000, true, true, 0.0, false,
          true, "", { "page onSessionRateState" } },
        { "on the session rate", 48000, 48000, 48000, 48000, true, true, 48000.0, false, true, "",
          { "log WebWizard: session sample rate 48000 Hz, device on it", "poll", "page onSessionRateState" } },
        { "within one hertz is on the rate", 48000, 48000.9, 47999.1, 48000, true, true, 48000.9, false, true, "",
          { "log WebWizard: session sample rate 48000 Hz, device on it", "poll", "page onSessionRateState" } },
        { "the side off the rate is told, not the device's own", 48000, 48000, 48000, 44100, true, true, 44100.0, true, true, "",
          { "log? WebWizard: the device is at 44100.0 Hz, off the session's 48000 Hz - capture is blocked until it is back",
            "poll", "page onSessionRateState" } },
        { "the first side off the rate wins", 48000, 48000, 96000, 44100, true, true, 96000.0, true, true, "",
          { "log? WebWizard: the device is at 96000.0 Hz, off the session's 48000 Hz - capture is blocked until it is back",
            "poll", "page onSessionRateState" } },
        { "no device under a session rate: blocked, the reopen offered", 48000, 0, 0, 0, false, false, 0.0, true, false,
          "reopen", { "needsUser?", blocked, "poll", "page onSessionRateState" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new rig for each case, since an unchanged state is not told twice: what the previous
        // case left behind could swallow the page event expected here.
        Rig rig;
        rig.host.sessionRate = c.sessionHz;
        rig.devices.currentDevice = c.devicePresent;
        rig.devices.sampleRate = c.deviceHz;
        rig.rates.snapshot() = { c.deviceHz, c.inputHz, c.outputHz, c.open };
        // Set beforehand so that the check below can tell a debt that was cleared from one that
        // was left as it was.
        rig.clockGate.clockGateOwed = true;

        rig.rates.pushSessionRateState (false);
        EXPECT_EQ (rig.host.take(), c.calls);
        const auto& told = rig.host.lastPayload;
        EXPECT_EQ ((double) told["deviceHz"], c.toldHz);
        EXPECT_EQ ((bool) told["mismatch"], c.mismatch);
        EXPECT_EQ ((bool) told["deviceOpen"], c.deviceOpen);
        EXPECT_EQ (told["recovery"].toString(), c.recovery);
        // The action depends on whether there is a session rate, not on a mismatch: it is "switch"
        // even for a device on the rate.
        EXPECT_EQ (told["action"].toString(), c.sessionHz > 0 ? "switch" : "none");
        EXPECT_EQ (told["startOffset"].toString(), "left");
        EXPECT_EQ (rig.clockGate.clockGateOwed, c.devicePresent) << "nothing open owes no clock check";
        // Has to agree with the payload, including the case with no device, which counts as off
        // the rate although the rate told is 0.
        EXPECT_EQ (rig.rates.deviceOffSessionRate(), c.mismatch);
    }
}

TEST (SessionRateInfoRules, TheSameStateIsToldOnceUnlessForcedAndAHealthyDeviceForgetsItsLoss)
{
    Rig rig;
    rig.host.sessionRate = 48000;
    rig.devices.currentDevice = true;
    rig.rates.snapshot() = { 48000, 48000, 48000, true };
    rig.recovery.state().deviceLossText = "The USB device was unplugged.";
    rig.recovery.state().deviceRestartUnderWay = true;

    rig.rates.pushSessionRateState (false);
    rig.host.take();
    EXPECT_TRUE (rig.recovery.state().deviceLossText.isEmpty());
    EXPECT_FALSE (rig.recovery.state().deviceRestartUnderWay);

    rig.rates.pushSessionRateState (false);
    EXPECT_EQ (rig.host.take(), (std::vector<std::string> { "poll" })) << "a repeat is neither told nor logged";
    // Forcing repeats the page event but not the log line.
    rig.rates.pushSessionRateState (true);
    EXPECT_EQ (rig.host.take(), (std::vector<std::string> { "poll", "page onSessionRateState" }));
}

TEST (SessionRateInfoRules, TheSnapshotKeepsWhatTheDeviceLayerReports)
{
    struct Case
    {
        const char* name;
        bool present, lost, released;
        Wizard::DeviceRateSnapshot expected;
    };
    // 44100 differs from both the 96000 the device layer reports and the 0 of a closed device, so
    // a result shows whether the snapshot was kept, read anew or cleared.
    const Wizard::DeviceRateSnapshot before { 44100, 44100, 44100, true };
    // In the second row the device is still present, so being lost outweighs being there. In the
    // last row there is no device either, yet the release keeps the old reading instead of
    // clearing it as the third row does.
    const Case cases[] = {
        { "an open device's rates", true, false, false, { 96000, 96000, 96000, true } },
        { "a lost device is not open and has no rate", true, true, false, { 0, 0, 0, false } },
        { "no device", false, false, false, { 0, 0, 0, false } },
        { "released for a panel: the last reading stays", false, false, true, before },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        rig.devices.currentDevice = c.present;
        rig.devices.lost = c.lost;
        rig.devices.sampleRate = 96000.0;
        rig.sessionDevices.state().releasedForRatePanel = c.released;
        rig.rates.snapshot() = before;

        rig.rates.refreshDeviceRateSnapshot();
        const auto& got = rig.rates.snapshot();
        EXPECT_EQ (got.open, c.expected.open);
        EXPECT_EQ (got.deviceHz, c.expected.deviceHz);
        EXPECT_EQ (got.inputHz, c.expected.inputHz);
        EXPECT_EQ (got.outputHz, c.expected.outputHz);
        EXPECT_TRUE (rig.host.take().empty());
    }
}
TEST (SessionRateInfoRules, AResyncThatFailsOnSampleRateCheckIsTheClockGatesReportAndNoRatesAreSent)
{
    constexpr const char* refused = "pair_rate_mismatch: input 96000 Hz, output 192000 Hz";
    struct Case
    {
        const char* name;
        int page;
        const char* resyncError;
        std::vector<std::string> calls;
        bool withheldAfter; // the withheld clock verdict
    };
    // The failed resync is reported only where page 4 and an error text meet; page 5 with the same
    // text and page 4 with an empty text both get the two page events, the state before the rates.
    const Case cases[] = {
        { "failed on Sample Rate Check: the gate's report alone, the withheld verdict dropped", 4, refused,
          { std::string ("log? WebWizard: sample rate resync reopen failed: ") + refused, std::string ("resyncFailed ") + refused },
          false },
        { "failed on another page: the rates are told as usual", 5, refused, { "page onSessionRateState", "page onSampleRateInfo" },
          true },
        { "nothing failed on Sample Rate Check", 4, "", { "page onSessionRateState", "page onSampleRateInfo" }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // `sessionRate` stays 0 in this rig, which is why the state event comes without a log line
        // or a poll.
        Rig rig;
        rig.host.page = c.page;
        rig.devices.currentDevice = true;
        rig.devices.sampleRate = 96000.0;
        rig.devices.resyncError = c.resyncError;
        // Starts true in each case, so a false afterwards means that this push dropped the
        // verdict.
        rig.clockGate.clockGateVerdictWithheld = true;

        rig.rates.pushSampleRateInfo (true);
        EXPECT_EQ (rig.host.take(), c.calls);
        EXPECT_EQ (rig.clockGate.clockGateVerdictWithheld, c.withheldAfter);
    }
}
} // namespace
} // namespace RezovErizo::Testing
