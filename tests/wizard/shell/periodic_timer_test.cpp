// The controller's poll, one tick at a time: stream anchors, restarts, the session-rate
// polling, meters and levels, the localization's start marker and marker tracking, and
// the capture completion.

#include "faked_session_controller.h"

#include "wizard/device_selection/device_recovery.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/session_timing.h"
#include "wizard/device_selection/stream_identity.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/capture_flow/microphone_input.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::LiveLocateRun;
using Wizard::WebWizardController;
using Wizard::WizardAudioDeviceManager;
using Probe = ControllerProbe;

// Describes a two-in, two-out ALSA interface as the device layer would report it. The buffer size
// is the one field a caller can vary at the call. The aggregate flag keeps its default, and tests
// that need it set change the returned copy.
WizardAudioDeviceManager::OpenDeviceFacts alsaDevice (int bufferSize = 256)
{
    WizardAudioDeviceManager::OpenDeviceFacts facts;
    facts.typeName = "ALSA";
    facts.inputDeviceName = "Scarlett 2i2 USB";
    facts.outputDeviceName = "Scarlett 2i2 USB";
    facts.bufferSize = bufferSize;
    // A bit mask, not a count: 0b11 is channels 0 and 1, and it enters the hashed text as the
    // decimal 3.
    facts.activeInputChannels = 0b11;
    facts.activeOutputChannels = 0b11;
    return facts;
}

// Fixes the hash itself against known FNV-1a values first, then the text that is fed to it. A
// failure in the first group therefore points to the hash and one in the second to the choice of
// fields.
TEST (StreamIdentityTest, TheOffsetClassIsFnv1aOfTheStreamSetUp)
{
    EXPECT_EQ (Wizard::fnv1a64 ("a", 1), 0xaf63dc4c8601ec8cull);
    // With a length of zero no byte is mixed in, so the result is the 64-bit FNV offset basis
    // unchanged.
    EXPECT_EQ (Wizard::fnv1a64 ("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ (Wizard::fnv1a64Hex ("a"), "af63dc4c8601ec8c");
    EXPECT_EQ (Wizard::fnv1a64Hex ("foobar"), "85944171f73967e8");

    const auto one = Wizard::streamOffsetClass (alsaDevice(), 48000.0);
    // 64 bits written as hex take 16 digits, and the digits are lower case without a prefix.
    EXPECT_EQ (one.length(), 16);
    EXPECT_TRUE (one.containsOnly ("0123456789abcdef"));
    EXPECT_EQ (Wizard::streamOffsetClass (alsaDevice(), 48000.2), one); // the rate to the nearest Hz
    // The buffer size is one of the hashed fields, so 512 frames instead of 256 must give another
    // class on the same device.
    EXPECT_NE (Wizard::streamOffsetClass (alsaDevice (512), 48000.0), one);
    // Only the aggregate flag differs here. Names, rate, buffer and channels stay as they were, so
    // the inequality below shows that the flag itself is part of the class.
    auto aggregate = alsaDevice();
    aggregate.aggregate = true;
    EXPECT_NE (Wizard::streamOffsetClass (aggregate, 48000.0), one);

    // The hashed text, one field a line.
    const juce::String text = "ALSA\nScarlett 2i2 USB\nScarlett 2i2 USB\n48000\n256\n3\n3\n1";
    // Pins the order of the fields, the newline between them and the lack of one at the end. The
    // rate appears as the whole number 48000, and the two channel masks as 3 and 3.
    EXPECT_EQ (one, Wizard::fnv1a64Hex (text));
}

// Only a plain ALSA device gets asio_constant. An aggregate of the same type, the other device
// types and the lack of a device all give none.
TEST (StreamIdentityTest, TheMethodFollowsTheDeviceType)
{
    struct Case
    {
        const char* type; // nullptr: no open device
        bool aggregate;
        const char* method;
    };
    const Case cases[] = {
        { "ALSA", false, "asio_constant" },
        { "ALSA", true, "none" },
        { "JACK", false, "none" },
        { "Simulated", false, "none" },
        { nullptr, false, "none" },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.type != nullptr ? entry.type : "no device");
        std::optional<WizardAudioDeviceManager::OpenDeviceFacts> facts;
        // For the nullptr row the optional stays empty, which is how the function is told that no
        // device is open.
        if (entry.type != nullptr)
        {
            facts = alsaDevice();
            facts->typeName = entry.type;
            facts->aggregate = entry.aggregate;
        }
        // The second argument is false in each row, so the result varies with the device type and
        // the aggregate flag alone.
        EXPECT_EQ (Wizard::streamAnchorMethod (facts, false), entry.method);
    }
}

// Adds a way to bring the master's stream to a chosen epoch. The tests then call tick() for each
// poll and read what was sent to the page, what was logged and what the fakes counted.
class PeriodicTimerTest : public FakedSessionController
{
protected:
    /** Starts the master's stream until it counts startCount starts. */
    void startStream (int startCount)
    {
        onController ([&] (WebWizardController&) {
            devices.sampleRate = 48000.0;
            // The argument is a total, so only the missing starts are made: startStream (3) on a
            // master that has counted 0 starts makes three, and startStream (0) makes none.
            CallbackDriver::start (devices.master(), startCount - devices.master().startCount());
        });
    }
};

// The first tick after a stream start must send one anchor event, store the same anchor for later
// readers and clear the pending restart. That cleared flag is what keeps the second tick silent.
TEST_F (PeriodicTimerTest, ANewStreamIsAnchoredOnceWithANullOffset)
{
    devices.facts = alsaDevice();
    startStream (3);
    tick();

    const auto anchors = events ("onStreamAnchor");
    ASSERT_EQ (anchors.size(), 1u);
    const auto offsetClass = Wizard::streamOffsetClass (alsaDevice(), 48000.0);
    // Compared as one line of text, so the order of the keys, the explicit null offset and the
    // decimal in 48000.0 are all part of the check.
    EXPECT_EQ (juce::JSON::toString (anchors[0], true),
               R"({"epoch_key": ")" + devices.timingEpochKey() + R"(", "offset_class": ")" + offsetClass
                   + R"(", "stream_offset_frames": null, "fs": 48000.0, "method": "asio_constant"})");
    EXPECT_FALSE (devices.master().streamRestartPending());
    // The epoch is the master's start count, hence 3 after three starts, although only one tick
    // has run.
    EXPECT_EQ (devices.polledStreamAnchor.epoch, 3);
    EXPECT_EQ (devices.polledStreamAnchor.method, "asio_constant");
    EXPECT_FALSE (devices.polledStreamAnchor.hasOffset);
    EXPECT_TRUE (logLines().contains ("Stream anchor for epoch 3: method=asio_constant class=" + offsetClass));

    tick();
    EXPECT_EQ (events ("onStreamAnchor").size(), 1u);
}

// No device facts are set, so there is nothing to hash. The anchor still goes out, with a null
// class and the method none, rather than being held back.
TEST_F (PeriodicTimerTest, WithoutAnOpenDeviceTheClassIsNull)
{
    startStream (1);
    tick();
    const auto anchors = events ("onStreamAnchor");
    ASSERT_EQ (anchors.size(), 1u);
    EXPECT_TRUE (anchors[0]["offset_class"].isVoid());
    EXPECT_EQ (anchors[0]["method"].toString(), "none");
}

// An anchor must not combine the facts of one stream with the epoch of another. If a start falls
// between the two reads, the tick sends nothing and leaves the restart pending for the next one.
TEST_F (PeriodicTimerTest, AnEpochThatMovesWhileItIsReadIsAnchoredOnALaterTick)
{
    devices.facts = alsaDevice();
    startStream (4);
    // Runs in the middle of the poll, while the device facts are read: the start count goes from 4
    // to 5 under the reader.
    devices.onFactsRead = [this] { CallbackDriver::start (devices.master()); };
    tick();
    EXPECT_TRUE (events ("onStreamAnchor").empty());
    EXPECT_TRUE (devices.master().streamRestartPending());

    tick();
    const auto anchors = events ("onStreamAnchor");
    ASSERT_EQ (anchors.size(), 1u);
    // The key ends in the epoch, so this shows that the new stream was anchored and that the
    // anchor for epoch 4 was never sent late.
    EXPECT_TRUE (anchors[0]["epoch_key"].toString().endsWith ("#5"));
    EXPECT_EQ (devices.polledStreamAnchor.epoch, 5);
}

// Both starts happen before the first of the three ticks. The controller's epoch must reach 2 and
// stay there, so ticks without a new start add nothing.
TEST_F (PeriodicTimerTest, EachStreamRestartIsFollowedOnce)
{
    startStream (0);
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::streamEpoch (c), 0); });
    CallbackDriver::start (devices.master(), 2);
    tick (3);
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::streamEpoch (c), 2); });
}

TEST_F (PeriodicTimerTest, TheSessionRateIsPolledOnEveryFifteenthTickOfTheMeasuringPages)
{
    onController ([] (WebWizardController& c) {
        Probe::handlePageChanged (c, 10);
        // The session rate is held by a recorded position, so a rate without one would not count
        // as in force.
        Probe::captureState (c).recordedPositionCount = 1;
        Probe::deviceState (c).sessionSampleRateHz = 48000;
    });
    // Drops what the page change sent, so that the event counts below begin with the first tick.
    clearScripts();
    tick(); // the changed rate is sent at once
    EXPECT_EQ (events ("onSessionRateState").size(), 1u);

    // A reading (and its logged state) left as if the device were open on the rate: only the 15th tick
    // reads the device again and finds none open. The poll's own timer is stopped and its count of
    // ticks started over: the test ticks.
    const auto markRead = [this] {
        onController ([] (WebWizardController& c) {
            c.stopTimer();
            Probe::deviceState (c).rateCheckTicks = 0;
            auto& snapshot = Probe::rateSnapshot (c);
            snapshot.open = true;
            snapshot.deviceHz = snapshot.inputHz = snapshot.outputHz = 48000.0;
            auto& device = Probe::deviceState (c);
            // The logged state must agree with the forged reading. Otherwise the poll could take
            // the difference between them for a change and report it.
            device.lastLoggedDeviceOpen = true;
            device.lastLoggedMismatch = false;
        });
    };
    const auto readValid = [this] {
        bool valid = false;
        onController ([&] (WebWizardController& c) { valid = Probe::rateSnapshot (c).open; });
        return valid;
    };
    markRead();
    // The forged open flag survives 14 ticks because none of them reads the device. The 15th does,
    // finds no open device and clears it.
    tick (14);
    EXPECT_TRUE (readValid());
    tick();
    EXPECT_FALSE (readValid());
    // Starts a second period from a count of zero, which shows that the poll goes on after its
    // first read.
    markRead();
    tick (14);
    EXPECT_TRUE (readValid());
    tick();
    EXPECT_FALSE (readValid());
    // Both reads found the state first sent (no device open): it was not sent again.
    EXPECT_EQ (events ("onSessionRateState").size(), 1u);
}

// The sample-rate check keeps a counter of its own, apart from rateCheckTicks. It wraps to 0 on
// the 15th tick, and leaving the page must clear it too.
TEST_F (PeriodicTimerTest, TheSampleRateCheckCountsItsOwnTicksAndLeavingResetsThem)
{
    onController ([] (WebWizardController& c) {
        Probe::handlePageChanged (c, 4);
        c.stopTimer(); // only the test's ticks
    });
    tick (14);
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::device (c).sampleRateInfoTicks, 14); });
    tick();
    onController ([] (WebWizardController& c) { EXPECT_EQ (Probe::device (c).sampleRateInfoTicks, 0); });
    // Leaves a part-filled count of 5. If it outlived the page change, the next check would come
    // after 10 ticks instead of 15.
    tick (5);
    page (5);
    tick();
    onController ([] (WebWizardController& c) {
        EXPECT_EQ (Probe::device (c).sampleRateInfoTicks, 0);
        EXPECT_EQ (Probe::device (c).rateCheckTicks, 0); // no session rate: other pages do not poll
    });
}

// Feeds the real loopback input path rather than setting a peak by hand, so the test covers the
// meter and its conversion to decibels together.
TEST_F (PeriodicTimerTest, LoopbackMetersTakeThePeaks)
{
    onController ([this] (WebWizardController& c) {
        Probe::timingState (c).loopbackTestActive = true;
        // A block of the loopback input at half scale through the engine's own meter.
        auto& loopback = *parts.loopback;
        ASSERT_TRUE (loopback.prepareForRate (48000.0));
        loopback.setChannels (0, 0);
        loopback.setEnabled (true);
        const std::vector<float> block (64, 0.5f);
        const float* inputs[] { block.data() };
        loopback.captureInput (inputs, 1, 64, 0);
    });
    tick();
    const auto meters = events ("onLoopbackMeters");
    ASSERT_EQ (meters.size(), 1u);
    // Half scale is 20 * log10 (0.5) = -6.0206 dB. Nothing was played, so the output reads the
    // floor of -100 instead of minus infinity.
    EXPECT_NEAR ((double) meters[0]["inputDb"], -6.0206, 1e-3);
    EXPECT_EQ ((double) meters[0]["outputDb"], -100.0);
    // Taking the peak also clears it. The tick has already taken it, so a second take finds 0 and
    // the next meter event starts afresh.
    EXPECT_EQ (parts.loopback->takeInputPeak(), 0.0f);
}

// One tick empties the ring but sends one value, the largest of the input levels waiting in it.
TEST_F (PeriodicTimerTest, TheLevelMonitorDrainsTheRingAndSendsTheLargestPeak)
{
    using Ring = Wizard::LevelEventRing;
    onController ([this] (WebWizardController& c) {
        Probe::microphone (c).levelMonitorActive = true;
        devices.levelEvents.push ({ Ring::inputLevelKind, 0.1f, 250000 });
        // If this entry were counted, its 0.9 would win and the level would be about -0.9 dB.
        devices.levelEvents.push ({ 1, 0.9f, 900000 }); // not an input level
        // The winner: 500000 is read as millionths, so 0.5 or -6.0206 dB. The 0.2 beside it would
        // give about -14 dB and is not the value sent.
        devices.levelEvents.push ({ Ring::inputLevelKind, 0.2f, 500000 });
        devices.levelEvents.push ({ Ring::inputLevelKind, 0.1f, 100000 });
    });
    tick();
    tick(); // nothing new: the last level again
    const auto levels = events ("onLevelUpdate");
    ASSERT_EQ (levels.size(), 2u);
    EXPECT_NEAR ((double) levels[0], -6.0206, 1e-3);
    EXPECT_NEAR ((double) levels[1], -6.0206, 1e-3);
}

// The ready flag stands for one publication. The first of the two ticks sends the bins and uses
// the flag up, so the second has nothing to send.
TEST_F (PeriodicTimerTest, TheSpectrumIsSentOnceForEachPublicationOnTheMeasuringPages)
{
    onController ([] (WebWizardController& c) {
        Probe::handlePageChanged (c, 10);
        Probe::microphone (c).levelMonitorActive = true;
        auto& monitoring = Probe::monitoring (c);
        monitoring.spectrumEnabled = true;
        // Both values are exact in binary floating point, so the JSON text below can be compared
        // literally.
        monitoring.spectrumBins = { -90.0f, -42.5f };
        monitoring.spectrumReady = true;
    });
    tick (2);
    const auto spectra = events ("onSpectrumUpdate");
    ASSERT_EQ (spectra.size(), 1u);
    EXPECT_EQ (juce::JSON::toString (spectra[0], true), "[-90.0, -42.5]");
}

// While levels are monitored, an idle device is switched back to monitoring, unless a capture is
// listening. The count stays at 1 through the last two ticks for two different reasons.
TEST_F (PeriodicTimerTest, TheLevelMonitorPutsTheDeviceBackIntoMonitoring)
{
    onController ([this] (WebWizardController& c) {
        devices.master().setMode (Wizard::WizardAudioCallback::Idle);
        Probe::microphone (c).levelMonitorActive = true;
    });
    tick();
    EXPECT_EQ (parts.measurementManager->monitoringSwitches, 1);
    // The mode is set by hand to what the switch would have led to. A device already monitoring
    // must not be switched again.
    devices.master().setMode (Wizard::WizardAudioCallback::Monitoring);
    tick();
    onController ([] (WebWizardController& c) { Probe::captureState (c).listeningChannelIndex = 0; }); // a capture owns the device
    devices.master().setMode (Wizard::WizardAudioCallback::Idle);
    tick();
    EXPECT_EQ (parts.measurementManager->monitoringSwitches, 1);
}

// Either a listening channel or a geometry row in progress is enough to have completion polled
// once on each tick: 0 polls when idle, then 2 for the channel and 1 for the row make 3.
TEST_F (PeriodicTimerTest, ARunningCaptureIsPolledForItsCompletion)
{
    tick();
    EXPECT_EQ (parts.measurementManager->completionPolls, 0);
    onController ([] (WebWizardController& c) { Probe::captureState (c).listeningChannelIndex = 1; });
    tick (2);
    onController ([] (WebWizardController& c) {
        // -1 means that no channel is listening, since 0 is a valid channel. The row flag alone
        // must now keep the polling going.
        Probe::captureState (c).listeningChannelIndex = -1;
        Probe::geoCapture (c).geoRowInProgress = true;
    });
    tick();
    EXPECT_EQ (parts.measurementManager->completionPolls, 3);
}

// The budget counts whole ticks: with 3, the run still waits after two and gives up on the third.
// Giving up resets the ping once, so its unfilled window cannot be taken for a later marker.
TEST_F (PeriodicTimerTest, TheStartMarkerIsAwaitedForExactlyItsTickBudget)
{
    auto& run = liveLocateRun();
    onController ([&] (WebWizardController&) {
        run.liveLocalizationActive = true;
        run.startMarkerTickBudget = 3;
    });
    tick (2);
    EXPECT_TRUE (run.liveLocalizationActive);
    EXPECT_EQ (parts.loopback->pingResets, 0);
    tick();
    EXPECT_FALSE (run.liveLocalizationActive);
    EXPECT_EQ (parts.loopback->pingResets, 1);
    EXPECT_TRUE (logLines().contains ("startLocalization: the start marker's capture window did not fill in 3 ticks - no loopback start anchor for this run."));
    // The start is entered again at once: its (empty) request has no speakers, so it is refused.
    EXPECT_EQ (linesStartingWith ("startLocalization: 0 speakers < 3 required (TDOA); refusing"), 1);
    EXPECT_EQ (events ("onLocalizationStopped").size(), 1u);
}

// A full window is not enough. The marker must be detected and its correlation must be at least
// 0.3, with 0.3 itself accepted and 0.2999 refused. A high correlation without a detection, 0.9 in
// the last row, does not count.
TEST_F (PeriodicTimerTest, AFilledStartMarkerWindowAnchorsTheRunWhenItCorrelates)
{
    struct Case
    {
        bool detected;
        double ncc;
        bool anchored;
    };
    const Case cases[] = { { true, 0.5, true }, { true, 0.3, true }, { true, 0.2999, false }, { true, 0.29, false }, { false, 0.9, false } };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.ncc);
        auto& run = liveLocateRun();
        onController ([&] (WebWizardController&) {
            // Clears what the previous row left in the run, as the controller is shared by all
            // rows.
            run = {};
            run.liveLocalizationActive = true;
            run.startMarkerTickBudget = 100;
            // Three speakers, the least a start accepts, so the re-entered start is not refused
            // for their number before it looks at the marker.
            run.pendingStart = juce::JSON::parse (R"({"speakers": [{"ch": 0, "tau": 0.001}, {"ch": 1, "tau": 0.002}, {"ch": 2, "tau": 0.003}]})");
            auto& loopback = *parts.loopback;
            loopback.windowLength = 4800;
            loopback.ping = 1000;
            // As many samples as the window is long, so the window counts as filled on the first
            // tick, far inside the budget of 100.
            loopback.filled = 4800;
            loopback.detected = entry.detected;
            loopback.detectedOffset = 123.456;
            loopback.ncc = entry.ncc;
        });
        // The log grows from row to row, so each row counts only the lines its own tick adds.
        const int reanchorsBefore = linesStartingWith ("startLocalization: the loopback marker returned (ping_start 123.5 samples)");
        tick();
        EXPECT_FALSE (run.liveLocalizationActive);
        // The re-entered start of the waiting request is the one that sees the returned marker.
        EXPECT_EQ (linesStartingWith ("startLocalization: the loopback marker returned (ping_start 123.5 samples)") - reanchorsBefore,
                   entry.anchored ? 1 : 0);
        if (entry.anchored)
            EXPECT_TRUE (logLines().contains ("startLocalization: start marker recovered - ping_start 123.46 samples, ncc 0.500."));
    }
}

// A miss is a deadline passed with the window unfilled. With a budget of 1, the first miss already
// makes the earlier measurement too old to use, so the anchor and its baseline are both cleared.
TEST_F (PeriodicTimerTest, WithMissBudgetOneTheFirstMissedMarkerDropsTheResult)
{
    auto& run = liveLocateRun();
    onController ([&] (WebWizardController&) {
        parts.localization->running = true;
        // An anchor from an earlier marker, there to be dropped.
        parts.localization->armLoopbackAnchor (42, 9000, 1.0);
        // Moves the stream to 20000, past the deadline of 19000.
        CallbackDriver::deliver (devices.master(), 20000);
        run.markerTrackingEnabled = true;
        run.pingArmed = true;
        run.pingDeadline = 19000; // passed without the window filling
        run.pingInterval = 48000;
        run.missBudget = 1;
        run.markerBaseline = 7.0;
    });
    tick();
    EXPECT_FALSE (parts.localization->loopbackAnchorArmed.load());
    EXPECT_EQ (parts.localization->loopbackAnchorStreamPos.load(), -1);
    EXPECT_EQ (parts.localization->loopbackAnchorSamples.load(), 0);
    EXPECT_EQ (run.markerBaseline, 0.0);
    EXPECT_FALSE (run.pingArmed);
    // Counted from where the stream is now, 20000 + 48000, not from the missed ping or its
    // deadline.
    EXPECT_EQ (run.nextPing, 68000);
    EXPECT_EQ (parts.loopback->pingResets, 1);
    EXPECT_EQ (linesStartingWith ("live locate: 1 consecutive loopback markers missed (budget 1)"), 1);
}

// Follows tracking through a full round: a marker is measured, the next is scheduled, and once the
// stream gets there it is armed with a new deadline.
TEST_F (PeriodicTimerTest, AReturnedMarkerIsMeasuredFromTheStartAnchorAndTheNextPingArmed)
{
    auto& run = liveLocateRun();
    useLoopbackOnSplitRig(); // so the next marker may be armed
    onController ([&] (WebWizardController&) {
        parts.localization->running = true;
        CallbackDriver::deliver (devices.master(), 50000);
        run.markerTrackingEnabled = true;
        run.pingArmed = true;
        run.pingStart = 100.25;
        run.pingInterval = 48000;
        run.pingWindow = 4800;
        run.missBudget = 3;
        // Two misses out of three allowed. The returned marker must set the count back to 0,
        // because only consecutive misses use up the budget.
        run.missCount = 2;
        auto& loopback = *parts.loopback;
        loopback.windowLength = 4800;
        // The window covers 45000 to 49800, which the stream at 50000 has passed.
        loopback.ping = 45000;
        loopback.filled = 4800;
        loopback.detected = true;
        loopback.detectedOffset = 110.0;
        loopback.ncc = 0.8;
    });
    tick();
    EXPECT_TRUE (parts.localization->loopbackAnchorArmed.load());
    // The shift is the new offset less the one at the start: 110.0 - 100.25 = 9.75, rounded to 10
    // whole samples.
    EXPECT_EQ (parts.localization->loopbackAnchorSamples.load(), 10);
    EXPECT_EQ (parts.localization->loopbackAnchorStreamPos.load(), 50000);
    EXPECT_EQ (run.missCount, 0);
    EXPECT_EQ (run.nextPing, 98000);

    CallbackDriver::deliver (devices.master(), 48000); // to 98000
    tick();
    EXPECT_TRUE (run.pingArmed);
    EXPECT_EQ (parts.loopback->ping, 98000);
    // The marker gets two window lengths to return, here until 107600.
    EXPECT_EQ (run.pingDeadline, 98000 + 2 * 4800);
}

// Nothing sets the localization running here, so the tick must clear the tracking and the armed
// ping left over from an ended run.
TEST_F (PeriodicTimerTest, TrackingWithoutARunningLocalizationIsReset)
{
    auto& run = liveLocateRun();
    onController ([&] (WebWizardController&) {
        run.markerTrackingEnabled = true;
        run.pingArmed = true;
    });
    tick();
    EXPECT_FALSE (run.markerTrackingEnabled);
    EXPECT_FALSE (run.pingArmed);
}

// One published position gives one event however many ticks follow, and five ticks, past the weak
// limit of 3, give a single notice.
TEST_F (PeriodicTimerTest, LiveLocalizationSendsNewPositionsAndOneWeakSignalNotice)
{
    onController ([this] (WebWizardController&) {
        parts.localization->running = true;
        parts.localization->publish ({ 1.0, 2.0, 0.5, 0.0015, 5 }, 7);
        liveLocateRun().weakTickLimit = 3;
    });
    tick (5);
    const auto positions = events ("onMicPositionUpdate");
    ASSERT_EQ (positions.size(), 1u);
    // The residual is published in seconds and sent in milliseconds: 0.0015 becomes 1.5.
    EXPECT_EQ (juce::JSON::toString (positions[0], true), R"({"x": 1.0, "y": 2.0, "z": 0.5, "residualMs": 1.5, "speakers": 5})");
    EXPECT_EQ (events ("onLocalizationWeak").size(), 1u);

    // Positions are tied to the stream they were measured on, so a restart stops the localization
    // and the page is told once.
    parts.localization->streamRestarted = true;
    tick();
    EXPECT_EQ (parts.localization->stops, 1);
    EXPECT_EQ (events ("onLocalizationStopped").size(), 1u);
}

// Sets up a running localization whose reference is epoch 4 at offset 100.0. Each test changes the
// anchor the devices answer with, or the run, and calls readNow() to see what the sync makes of
// it.
class ClockSyncTest : public PeriodicTimerTest
{
protected:
    void SetUp() override
    {
        onController ([this] (WebWizardController&) {
            // A split rig of two devices: two clocks to keep in step.
            state.deviceSelection.split = true;
            state.deviceSelection.inputDeviceName = "Mic";
            state.deviceSelection.outputDeviceName = "Speakers";
            parts.localization->running = true;
            auto& run = liveLocateRun();
            run.clockSyncEnabled = true;
            run.referenceEpoch = 4;
            run.baseOffset = 100.0;
            // The same epoch as the reference, with an offset of 112.6, so the first read finds a
            // shift of 12.6 samples.
            devices.timingAnchor = { true, juce::String ("clock"), true, 4, 112.6, 0, 0, 48000 };
        });
    }

    /** One tick on which a read is due. */
    void readNow()
    {
        onController ([] (WebWizardController& c) {
            // Puts the due time in the past and ticks in the same visit to the controller, so the
            // test need not wait for the interval.
            Probe::liveLocateRun (c).nextClockDueMs = 0.0;
            c.timerCallback();
        });
    }
};

TEST_F (ClockSyncTest, AReadOfTheSameEpochGivesTheShiftFromTheReference)
{
    readNow();
    const auto& localization = *parts.localization;
    EXPECT_TRUE (localization.clockSyncAnchorArmed.load());
    // 112.6 - 100.0 = 12.6, rounded to the nearest sample.
    EXPECT_EQ (localization.clockSyncAnchorSamples.load(), 13);
    EXPECT_GT (localization.clockSyncAnchorWallMs.load(), 0);
    EXPECT_FALSE (localization.clockSyncAnchorStep.load());
    EXPECT_GE (liveLocateRun().clockIntervalMs, 1000.0 / 30.0);

    // The pad count has moved since the last read while the offset has not, so the step is
    // recognized by the count alone.
    devices.timingAnchor.frontPads = 2;
    readNow();
    // Sees the same count of 2 again. The step flag stays set, but no second line is logged.
    readNow();
    EXPECT_TRUE (parts.localization->clockSyncAnchorStep.load());
    EXPECT_EQ (linesStartingWith ("live locate: the capture timeline STEPPED between two sync points (2 front pad(s), 0 overflow(s)) - the new offset 13 samples"), 1);
}

TEST_F (ClockSyncTest, ADriftBoundLengthensTheIntervalBetweenReads)
{
    onController ([this] (WebWizardController&) {
        auto& run = liveLocateRun();
        // Half of the tolerance, 2.4 samples, may be used up between reads. The bound counts by
        // its size, not its sign: 50 ppm of 48000 is 2.4 samples a second, so one second may pass.
        run.toleranceSamples = 4.8;
        run.driftBoundPpm = -50.0;
        run.streamRate = 48000.0;
    });
    readNow();
    EXPECT_NEAR (liveLocateRun().clockIntervalMs, 1000.0, 1e-6); // 2.4 samples at 2.4 samples/s
}

// Offsets of two streams cannot be compared. When the epoch differs from the reference, the shift
// is dropped and the sync ends for the run.
TEST_F (ClockSyncTest, AReopenedStreamDropsTheShiftAndEndsTheSync)
{
    readNow();
    devices.timingAnchor.epoch = 5;
    readNow();
    EXPECT_FALSE (parts.localization->clockSyncAnchorArmed.load());
    EXPECT_FALSE (liveLocateRun().clockSyncEnabled);
    EXPECT_EQ (linesStartingWith ("live locate: the audio stream re-opened during the run (epoch 4 -> 5)"), 1);
}

// Unlike a reopened stream, a read without an answer says nothing against the last shift, so it
// stays in force. A missing method and the method none both count as silence.
TEST_F (ClockSyncTest, ASilentReadHoldsTheShiftAndIsLoggedOnce)
{
    readNow();
    devices.timingAnchor.method.reset();
    readNow();
    devices.timingAnchor.method = juce::String ("none");
    readNow();
    EXPECT_TRUE (parts.localization->clockSyncAnchorArmed.load()); // held
    EXPECT_EQ (linesStartingWith ("live locate: the device-clock sync read stopped answering (method \"none\")"), 1);
    // The shorter prefix would also match a line naming another method, so the two silent reads
    // gave one line in total.
    EXPECT_EQ (linesStartingWith ("live locate: the device-clock sync read stopped answering"), 1);
}

// Without two devices there are no two clocks to compare, so the next due read disarms the shift
// and turns the sync off.
TEST_F (ClockSyncTest, ReadsStopWhenTheRigIsNoLongerASplitOne)
{
    readNow();
    state.deviceSelection.split = false;
    readNow();
    EXPECT_FALSE (parts.localization->clockSyncAnchorArmed.load());
    EXPECT_FALSE (liveLocateRun().clockSyncEnabled);
}

// Each clock keeps its own record of the longest time between two ticks, and the same conditions
// must hold for both.
TEST_F (PeriodicTimerTest, TickGapsAreMeasuredOnBothClocks)
{
    tick();
    juce::Thread::sleep (20);
    tick();
    onController ([] (WebWizardController& c) {
        for (const auto* gap : { &Probe::awakeTickGap (c), &Probe::continuousTickGap (c) })
        {
            EXPECT_GT (gap->lastTickMs, 0.0);
            // Below the 20 ms slept, which leaves room for coarse clocks.
            EXPECT_GE (gap->longestGapMs, 15.0);
            // The longest gap ended at the latest tick, so both times are the same.
            EXPECT_EQ (gap->recordedAtMs, gap->lastTickMs);
        }
    });
}
} // namespace
