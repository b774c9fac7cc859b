// The page's device actions on their own: the no-microphone Retry's declines, its refusal
// before the close and its reopen, and the driver panel's turn-aways, with a host that records
// what the page, the log and the rest of the wizard were asked, and the real device layer with
// nothing open.

#include "wizard/device_selection/device_user_actions.h"

#include "support/fake_wizard_neighbours.h"

#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/session_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
constexpr int rateReadPage = 4; // reads the device's rate
constexpr int otherPage = 1;

/** Records the page's events (name and one-line JSON), the log and every request of the wizard;
    the page, the rig and the rules' refusal are the test's. */
struct RecordingActionsHost final : Wizard::DeviceUserActionsHost
{
    void log (int, const juce::String& message) override { lines.push_back (message.toStdString()); }
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        // The `true` puts the JSON on one line, so an event can be compared as a single string.
        events.push_back (event.toStdString() + " " + juce::JSON::toString (payload, true).toStdString());
    }
    int currentPage() const override { return page; }
    bool isTwoDevicePair() const override { return twoDevicePair; }
    int sessionRateHz() const override { return 0; }
    void abortCaptureInFlight (const char* reason) override { aborts.push_back (reason); }
    bool lostDeviceReopenPending() const override { return reopenPending; }
    // Never null, so the check in `attemptUserReopen` can tell whether the resolution made before
    // the close was handed on to the reopen.
    std::shared_ptr<const Resolution> reopenResolutionBeforeClose() override { return std::make_shared<Resolution>(); }
    juce::String reopenRefusalBeforeClose (const Resolution*) const override { return refusal; }
    void attemptUserReopen (const Resolution* resolution) override
    {
        EXPECT_NE (resolution, nullptr);
        ++reopens;
    }
    void takeDeviceRateSnapshot() override { ++snapshots; }
    void pushSessionRateState (bool) override { ++rateStatePushes; }
    void restartClockCheck (const char*) override { ++clockRestarts; }
    // Reports a successful release. The driver panel test expects that it is not called at all.
    bool releaseDeviceForPanel() override
    {
        ++releases;
        return true;
    }
    void reacquireDeviceAfterPanel() override { ++reacquires; }
    void showAlert (const juce::String& title, const juce::String& message) override
    {
        alerts.push_back (title.toStdString() + ": " + message.toStdString());
    }

    std::vector<std::string> lines, events, aborts, alerts;
    int page = rateReadPage;
    bool twoDevicePair = false, reopenPending = false;
    juce::String refusal;
    int reopens = 0, snapshots = 0, rateStatePushes = 0, clockRestarts = 0, releases = 0, reacquires = 0;
};

class DeviceUserActionsTest : public ::testing::Test
{
protected:
    // Returns the state inside `deviceRecovery`, the object `actions` was given, so what a test
    // sets here is what the action sees.
    Wizard::RecoveryState& recovery() { return deviceRecovery.state(); }

    FakeDeviceManager devices;
    Wizard::WizardState wizardState;
    Wizard::SessionDevices sessionDevices;
    Wizard::DeviceRecovery deviceRecovery;
    RecordingActionsHost host;
    // Declared last because it is built from the members above.
    Wizard::DeviceUserActions actions { host, devices, wizardState, sessionDevices, deviceRecovery, nullptr };
};

TEST_F (DeviceUserActionsTest, ARetryThatWouldBeRefusedClosesNothingAndOnlyTheRulesRefusalKeepsTheVerdict)
{
    // The rows differ in how far the Retry gets. Without a verdict it answers at once and aborts
    // no capture; in the other rows the capture is aborted first and the Retry is declined
    // afterwards. A plain decline uses the verdict up and answers with `refused` false. A refusal
    // by the rules keeps the verdict, so the user can press Retry again once the device is back.
    const struct
    {
        const char* name;
        bool verdictPending;
        int page;
        bool panelOpen;
        const char* refusal;
        bool verdictAfter;
        const char* answer; // onNoMicRetryResult's payload
        int aborts;
    } cases[] {
        { "no verdict outstanding", false, rateReadPage, false, "", false, R"({"refused": false, "text": ""})", 0 },
        { "off the rate-read pages", true, otherPage, false, "", false, R"({"refused": false, "text": ""})", 1 },
        { "a driver panel is open", true, rateReadPage, true, "", false, R"({"refused": false, "text": ""})", 1 },
        { "the rules refuse the selection before the close", true, rateReadPage, false, "The output device is not connected.",
          true, R"({"refused": true, "text": "The output device is not connected."})", 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.events.clear();
        host.aborts.clear();
        host.page = c.page;
        sessionDevices.state().driverPanelOpen = c.panelOpen;
        host.refusal = c.refusal;
        recovery().noMicSignalPending = c.verdictPending;
        // Cleared in each round, so that a refusal text found afterwards was written by this
        // Retry.
        recovery().lostReopenError = {};

        actions.handleRetryNoMicSignal();

        // Comparing the whole list also shows that the page gets exactly one answer per Retry.
        EXPECT_EQ (host.events, std::vector<std::string> { std::string ("onNoMicRetryResult ") + c.answer });
        EXPECT_EQ (recovery().noMicSignalPending, c.verdictAfter);
        EXPECT_EQ ((int) host.aborts.size(), c.aborts);
        EXPECT_EQ (recovery().lostReopenError, juce::String (c.refusal)) << "only a refusal is kept for the page";
        // The restart flag and the reopen go together with closing the device, so their absence
        // shows that the selection was left alone.
        EXPECT_FALSE (recovery().deviceRestartUnderWay);
        EXPECT_EQ (host.reopens, 0);
    }
}

TEST_F (DeviceUserActionsTest, ARetryTheRulesAllowClosesTheSelectionAndReopensIt)
{
    recovery().noMicSignalPending = true;
    actions.handleRetryNoMicSignal();

    EXPECT_EQ (host.aborts, std::vector<std::string> { "noMicSignal" });
    // The page hears that the Retry was not refused; the result of the reopen itself is not part
    // of this answer.
    EXPECT_EQ (host.events, std::vector<std::string> { R"(onNoMicRetryResult {"refused": false, "text": ""})" });
    EXPECT_TRUE (recovery().deviceRestartUnderWay) << "shown as restarting";
    EXPECT_EQ (host.reopens, 1);
    EXPECT_EQ (host.clockRestarts, 0) << "a single device has no clock check to restart";

    host.events.clear();
    // The first Retry cleared the pending verdict, so the second takes the path of the row "no
    // verdict outstanding" and the count of reopens stays at 1.
    actions.handleRetryNoMicSignal();
    EXPECT_EQ (host.reopens, 1) << "the verdict was used up";
}

TEST_F (DeviceUserActionsTest, TheDriverPanelTurnsASecondRequestAwayAndWantsAnOpenDevice)
{
    // An open panel is checked before the device: there is none here, yet the request ends with a
    // log line and without the alert about a missing device.
    sessionDevices.state().driverPanelOpen = true;
    actions.handleOpenControlPanel();
    EXPECT_EQ (host.lines, std::vector<std::string> { "WebWizard: Open control panel ignored - a driver panel is already open" });
    EXPECT_EQ (host.releases, 0);
    EXPECT_TRUE (host.alerts.empty());

    sessionDevices.state().driverPanelOpen = false;
    actions.handleOpenControlPanel();
    EXPECT_EQ (host.alerts, std::vector<std::string> { "Audio device: Select and open an audio device on the device page first." });
    EXPECT_EQ (host.releases, 0) << "nothing is released without a device or a rate panel's hold";
    // The flag must not stay set after a request that opened no panel, or later requests would be
    // turned away as if one were open.
    EXPECT_FALSE (sessionDevices.state().driverPanelOpen);
}
} // namespace
} // namespace RezovErizo::Testing
