// The guards every capture start shares, alone with a recording host: the busy refusal, the
// device's refusals in their order (lost, no session rate, closed, off the session's rate), the
// pair's clock-gate refusal for the epoch it read, the session rate's latch at the first capture
// and which output must be measured first as the Left timing reference.

#include "wizard/capture_flow/capture_guards.h"
#include "recording_guards_host.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/stream_map_source.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
// Tests the capture guards without a controller: the guards read plain state structs and a
// recording host, and the host writes down every warning, sweep end and rate push as a line of
// text. Most tests run a table of cases, each of which arranges host and state, calls one guard,
// and compares both its answer and the complete ordered list of lines. The guards work on the
// fixture's own objects, so a change made to them between calls is seen by the next call.
struct CaptureGuardsTest : ::testing::Test
{
    RecordingGuardsHost host;
    Wizard::WizardState wizardState;
    Wizard::DeviceState device;
    Wizard::TimingState timing;
    Wizard::ListeningCaptureState capture;
    // Declared last because members are initialised in the order of their declaration, and this
    // one is built from all those above it.
    Wizard::CaptureGuards guards { host, wizardState, device, timing, capture };

    // Assigns fresh values to the existing objects instead of replacing them, so the guards stay
    // bound to the same host and state.
    void reset()
    {
        host = RecordingGuardsHost();
        wizardState = Wizard::WizardState();
        device = Wizard::DeviceState();
        timing = Wizard::TimingState();
        capture = Wizard::ListeningCaptureState();
    }
};

using Lines = std::vector<std::string>;

// When both reasons apply, only the unfinished processing is reported: one warning and one sweep
// end, never two pairs. The sweep end carries no reason text here, hence the trailing space in the
// expected line.
TEST_F (CaptureGuardsTest, AStartWaitsForTheProcessingFirstThenForARemoval)
{
    struct Case
    {
        bool processing, removing;
        Lines expected;
    };
    const std::vector<Case> cases {
        { false, false, {} },
        { true, false, { "warn WebWizard: recordPosition ignored \xe2\x80\x94 previous sweep's processing is still finishing", "sweepEnd " } },
        { false, true, { "warn WebWizard: recordPosition ignored \xe2\x80\x94 a speaker removal is still being saved", "sweepEnd " } },
        { true, true, { "warn WebWizard: recordPosition ignored \xe2\x80\x94 previous sweep's processing is still finishing", "sweepEnd " } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.processing) + std::to_string (c.removing));
        host.processing = c.processing;
        host.removing = c.removing;
        EXPECT_EQ (guards.refuseWhileBusy ("recordPosition"), ! c.expected.empty());
        // The host is not reset between these cases, so take has to hand over just the lines
        // recorded since the previous take.
        EXPECT_EQ (host.take(), c.expected);
    }
}

TEST_F (CaptureGuardsTest, TheDeviceIsRefusedWhenLostClosedOrOffTheSessionsRate)
{
    const Lines notOpen { "warn WebWizard: x refused - no audio device is open for the selection", "rateState forced", "sweepEnd deviceNotOpen" };
    // Prepends the two steps that come before any verdict on the rates: following the stream, then
    // refreshing the rates. The order counts, since a verdict made before the refresh would rest
    // on old values.
    const auto read = [] (Lines tail) {
        Lines lines { "followStream", "refreshRates" };
        lines.insert (lines.end(), tail.begin(), tail.end());
        return lines;
    };
    struct Case
    {
        const char* name;
        // Receives the fixture as a parameter, so the table can be built first and each change
        // applied after that case's reset.
        std::function<void (CaptureGuardsTest&)> arrange;
        bool refused;
        Lines expected;
    };
    // The session is at 48000 Hz. 48000.9 differs by less than one hertz and passes, 44100 does
    // not. Reported rates are tried in turn and zeros are skipped: { 0, 48000, 44100 } yields
    // 48000, and all zeros refuse nothing. A lost device is refused even with no session rate,
    // whereas a merely closed one is refused only when there is a rate to hold it to. During a
    // reacquire or a pending reopen the rates are not refreshed at all.
    const std::vector<Case> cases {
        { "at the session's rate", [] (CaptureGuardsTest&) {}, false, read ({}) },
        { "within a hertz", [] (CaptureGuardsTest& t) { t.host.rates.deviceHz = 48000.9; }, false, read ({}) },
        { "lost, even without a session rate", [] (CaptureGuardsTest& t) { t.host.lost = true; t.host.sessionHz = 0; }, true, read (notOpen) },
        { "closed", [] (CaptureGuardsTest& t) { t.host.rates.open = false; }, true, read (notOpen) },
        { "closed without a session rate", [] (CaptureGuardsTest& t) { t.host.rates.open = false; t.host.sessionHz = 0; }, false, read ({}) },
        { "off the rate", [] (CaptureGuardsTest& t) { t.host.rates.deviceHz = 44100.0; }, true,
          read ({ "warn WebWizard: x refused - the device is at 44100.0 Hz, not the session's 48000 Hz", "sweepEnd rateMismatch",
                  "rateState forced" }) },
        { "the first reported rate decides", [] (CaptureGuardsTest& t) { t.host.rates = { 0.0, 48000.0, 44100.0, true }; }, false, read ({}) },
        { "no rate reported", [] (CaptureGuardsTest& t) { t.host.rates = { 0.0, 0.0, 0.0, true }; }, false, read ({}) },
        { "a reacquire keeps the rates", [] (CaptureGuardsTest& t) { t.device.reacquireInFlight = true; }, false, { "followStream" } },
        { "a reopen keeps the rates", [] (CaptureGuardsTest& t) { t.host.reopenPending = true; }, false, { "followStream" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        reset();
        c.arrange (*this);
        EXPECT_EQ (guards.refuseIfDeviceUnusable ("x"), c.refused);
        EXPECT_EQ (host.take(), c.expected);
    }
}

// The host says that no session rate is in effect while the state still stores 44100. Judged by
// the stored value, the device at 48000 would be refused, so the guard has to clear both stored
// rates and let the capture start.
TEST_F (CaptureGuardsTest, ARateLeftFromCapturesThatAreGoneIsDropped)
{
    device.sessionSampleRateHz = 44100;
    device.previousSessionRateHz = 44100;
    host.sessionHz = 0;
    host.rates.deviceHz = 48000.0;
    EXPECT_FALSE (guards.refuseIfDeviceUnusable ("x"));
    EXPECT_EQ (device.sessionSampleRateHz, 0);
    EXPECT_EQ (device.previousSessionRateHz, 0);
}

TEST_F (CaptureGuardsTest, APairNeedsAClockPassForItsCurrentEpoch)
{
    // The two differ in the second and fourth fields. The refusal text prints the last three
    // fields of the current epoch, 3#1#2, and leaves out the first.
    const Wizard::StreamEpoch current { 7, 3, 1, 2 }, older { 7, 2, 1, 1 };
    struct Case
    {
        const char* name;
        bool pair, open;
        std::optional<Wizard::StreamEpoch> passed;
        bool passMissing, refused;
        bool rateStatePushed;
    };
    // A pass counts only while the pair is open and its epoch equals the current one; the closed
    // pair is refused even though its stored epoch matches. A single device needs no pass. The
    // rate state is pushed only on a refusal with passMissing set, so the page is not sent the
    // same offer again.
    const std::vector<Case> cases {
        { "one device", false, false, std::nullopt, true, false, false },
        { "a pass for the current epoch", true, true, current, true, false, false },
        { "a pass for an older epoch", true, true, older, true, true, true },
        { "a closed pair keeps no pass", true, false, current, true, true, true },
        { "refused, the page already offers the check", true, true, std::nullopt, false, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.pair = c.pair;
        host.open = c.open;
        host.passedEpoch = c.passed;
        host.passMissing = c.passMissing;
        EXPECT_EQ (guards.refuseIfClockGateMissing ("geo capture start"), c.refused);
        // Put together from the case's flags, with the error always ahead of the push, because the
        // comparison below is sensitive to order.
        Lines expected;
        if (c.refused)
            expected.push_back ("error WebWizard: geo capture start refused - the two-stream pair has no clock-gate pass for its current epoch (3#1#2)");
        if (c.rateStatePushed)
            expected.push_back ("rateState forced");
        EXPECT_EQ (host.take(), expected);
    }
}

TEST_F (CaptureGuardsTest, TheFirstCaptureLatchesTheDevicesRate)
{
    struct Case
    {
        const char* name;
        bool resumeRate;
        // The first is the rate stored in the device state, the second the one the host reports as
        // in effect. They can disagree, and the fourth case depends on that.
        int latched, effective;
        double deviceHz;
        int expectedRate;
        Lines expected;
    };
    // 47999.6 latches as 48000, so the rate is rounded; cutting off the fraction would give 47999.
    // A resumed rate or one already in effect is left alone even when the device runs at 48000. A
    // stored 44100 that is no longer in effect is replaced. Without a device rate nothing is
    // latched, and a warning is the only trace.
    const std::vector<Case> cases {
        { "fresh session", false, 0, 0, 47999.6, 48000, { "rateState" } },
        { "a resume's rate", true, 0, 44100, 48000.0, 0, {} },
        { "already latched", false, 44100, 44100, 48000.0, 44100, {} },
        { "latched, no longer in effect", false, 44100, 0, 48000.0, 48000, { "rateState" } },
        { "no device rate", false, 0, 0, 0.0, 0,
          { "warn WebWizard: the device reported no sample rate at the first capture - the session rate is not latched" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        reset();
        host.resumeRate = c.resumeRate;
        device.sessionSampleRateHz = c.latched;
        host.sessionHz = c.effective;
        host.rates.deviceHz = c.deviceHz;
        guards.latchSessionRateAtFirstCapture();
        EXPECT_EQ (device.sessionSampleRateHz, c.expectedRate);
        EXPECT_EQ (host.take(), c.expected);
    }
}

TEST_F (CaptureGuardsTest, TheOsInputLevelCopyIsTakenOnceAtTheFirstCapture)
{
    capture.splAnchorAllowed = true;
    guards.latchSessionRateAtFirstCapture();
    EXPECT_TRUE (capture.osInputLevelEnabled);
    EXPECT_TRUE (capture.osInputLevelCopyTaken);

    // With the copy already taken, turning the source setting off must not reach it: captures
    // after the first keep the value the first one used.
    capture.splAnchorAllowed = false;
    guards.latchSessionRateAtFirstCapture();
    EXPECT_TRUE (capture.osInputLevelEnabled);
}

// Candidates are tried in a fixed order: the reference already chosen, then the pinned channel,
// then the first speaker whose name reads as left. Each must be usable, otherwise the next one is
// tried; -1 means that there is none.
TEST_F (CaptureGuardsTest, TheLeftToMeasureFirstIsTheReferenceThenThePinThenTheNames)
{
    struct Case
    {
        const char* name;
        int reference, pin;
        std::vector<bool> enabled, isSub, isHeight;
        juce::StringArray names;
        int expected;
    };
    const std::vector<bool> on3 { true, true, true };
    const std::vector<bool> off3 { false, false, false };
    // A reference of 2 wins while it is enabled, and once disabled it yields to pin 1. A pin on a
    // subwoofer, height or disabled channel is passed over for the names. There "Front Left",
    // "fl", "LF" and "Main_LEFT(1)" all match, whatever their case, because left stands as a word
    // of its own between separators. "Leftover" only begins with it, so the result is -1.
    const std::vector<Case> cases {
        { "the chosen reference", 2, 1, on3, off3, off3, { "L", "R", "C" }, 2 },
        { "a disabled reference gives way to the pin", 2, 1, { true, true, false }, off3, off3, { "L", "R", "C" }, 1 },
        { "a subwoofer pin gives way to the names", -1, 1, on3, { false, true, false }, off3, { "R", "Sub", "Front Left" }, 2 },
        { "a height pin gives way to the names", -1, 1, on3, off3, { false, true, false }, { "R", "Top", "fl" }, 2 },
        { "a disabled pin gives way to the names", -1, 0, { false, true, true }, off3, off3, { "x", "LF", "y" }, 1 },
        { "names in any case and with separators", -1, -1, on3, off3, off3, { "R", "Main_LEFT(1)", "C" }, 1 },
        { "a name merely starting with left", -1, -1, on3, off3, off3, { "Leftover", "Center", "R" }, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // No reset is needed between these cases, since each one overwrites the reference, the pin
        // and all four table columns.
        timing.leftReferenceChannel = c.reference;
        device.leftPinChannel = c.pin;
        auto& table = wizardState.speakerTable;
        table.enabled = c.enabled;
        table.isSub = c.isSub;
        table.isHeight = c.isHeight;
        table.names = c.names;
        EXPECT_EQ (guards.requiredLeftChannel(), c.expected);
    }
}
} // namespace
} // namespace RezovErizo::Testing
