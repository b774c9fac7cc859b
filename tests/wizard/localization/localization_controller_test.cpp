// The localization controller's start, budgets, recording header and stop, on a device layer
// the test plays (no audio runs), and the arrival unwrap the analysis gates with.

#include "common/diagnostics/wizard_debug_logger.h"
#include "support/temp_home.h"
#include "wizard/localization/localization_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{
using namespace RezovErizo;
using Wizard::LocalizationController;
using Wizard::LocalizationDeviceLayer;

/** A device layer without audio: the test sets what it reports and reads what was handed over. */
struct FakeLayer final : LocalizationDeviceLayer
{
    double getCurrentSampleRate() override { return rate; }
    std::optional<OpenDevice> currentDevice() override { return device; }
    bool isTwoDeviceMode() override { return pair; }
    // Separate from the block size in `device`, so a test can make the two disagree and see which
    // one the controller uses in pair mode.
    int pairDeviceBufferSize() override { return pairBlock; }
    // Atomic, so a read from the controller's own thread would not race a test that changes the
    // number.
    std::uint32_t currentStreamEpochNumber() const override { return epoch.load(); }
    // The stream never advances here: the main position stays 0 and the pair input has no
    // position, so nothing in these tests depends on audio having played.
    std::int64_t mainStreamPosition() override { return 0; }
    std::optional<std::int64_t> pairInputStreamPosition() override { return std::nullopt; }
    // This setter and the ones below keep the last value or raw pointer handed over and own
    // nothing. A null pointer therefore means either never attached or detached again.
    void setMonitoringChannel (int channel) override { monitored = channel; }
    void setLocalizationCapture (Wizard::MicRing* r) override { ring = r; }
    void setLocalizationProbeSource (Wizard::LocalizationSignalSource* s) override { source = s; }
    void addAudioSource (juce::AudioSource* s) override { mixer = s; }
    void removeAudioSource (juce::AudioSource* s) override
    {
        // Only the source that is attached can be removed. The null check matters because a null
        // `s` equals an empty `mixer`, and the call below would then go through a null pointer.
        if (mixer == s && s != nullptr)
        {
            s->releaseResources();
            mixer = nullptr;
        }
    }
    Wizard::StreamEpoch currentEpoch() const override { return {}; }
    // Neither verdict ever yields a fit, so a pair run here goes without a measured clock
    // relation.
    std::optional<Wizard::PairClockFit> clockVerdictForCurrentEpoch (const Wizard::StreamEpoch&) override { return std::nullopt; }
    std::optional<Wizard::PairClockFit> clockVerdictNow (const Wizard::StreamEpoch&, std::int64_t) override { return std::nullopt; }

    double rate = 48000.0;
    std::optional<OpenDevice> device = OpenDevice { "Room Interface", "Simulated", 512 };
    bool pair = false;
    int pairBlock = 0;
    std::atomic<std::uint32_t> epoch { 1 };
    // -1 is not a channel index, so a channel set by start can be told apart from one that was
    // never set.
    int monitored = -1;
    Wizard::MicRing* ring = nullptr;
    Wizard::LocalizationSignalSource* source = nullptr;
    juce::AudioSource* mixer = nullptr;
};

// The smallest plan the tests start from: three distinct channels, one position for each, and no
// taus, gain law or recording requested. Each test changes only the fields it is about. The 20 ms
// flight bound is 960 samples at the fake's 48 kHz.
LocalizationController::StartParams threeSlots()
{
    LocalizationController::StartParams params;
    params.outputChannels = { 0, 1, 2 };
    params.speakerPositions = { { -1.0, 0.0, 1.0 }, { 1.0, 0.0, 1.0 }, { 0.0, 2.0, 1.0 } };
    params.micChannel = 1;
    params.dims = 2;
    params.amplitude = 0.0354f;
    params.tofBoundSec = 0.02;
    return params;
}

class LocalizationControllerTest : public ::testing::Test
{
protected:
    // Only the message text of each logged entry, in snapshot order, so tests can compare whole
    // lines.
    std::vector<juce::String> lines() const
    {
        std::vector<juce::String> out;
        for (const auto& entry : logger.snapshot().lines)
            out.push_back (entry.message);
        return out;
    }

    Testing::TempHome home;
    Wizard::WizardDebugLogger logger;
    FakeLayer layer;
    // Declared last so that it is destroyed first. Its destructor can still close a recording and
    // reach the layer and logger, which have to outlive it.
    LocalizationController controller { layer, &logger };
};

TEST_F (LocalizationControllerTest, RefusedSlotPlansNameTheFirstFailingSlot)
{
    // The dash is given as UTF-8 bytes and decoded explicitly, because a plain narrow literal
    // given to juce::String is meant to be ASCII.
    const juce::String refusing = juce::String::fromUTF8 ("LocalizationController: refusing to start \xe2\x80\x94 output channel ");
    struct Case
    {
        const char* name;
        juce::Array<int> channels;
        juce::String text; // empty: refused without a line
    };
    // Valid channels are 0..63, so 64 is the first one too high. In { 4, 4, 99 } slot 1 already
    // fails as a duplicate of slot 0, so the out-of-range 99 in slot 2 is not mentioned. A single
    // slot is refused as well, but without a line.
    const Case cases[] = {
        { "duplicate", { 3, 5, 3 }, refusing + "3 appears in slots 0 and 2; the duplicate would be dropped, misaligning every later slot" },
        { "too high", { 0, 64, 2 }, refusing + "64 (slot 1) is outside 0..63 and would be dropped, misaligning every later slot" },
        { "negative", { 0, 1, -1 }, refusing + "-1 (slot 2) is outside 0..63 and would be dropped, misaligning every later slot" },
        { "duplicate before range", { 4, 4, 99 }, refusing + "4 appears in slots 0 and 1; the duplicate would be dropped, misaligning every later slot" },
        { "one slot", { 0 }, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto before = lines().size();
        auto params = threeSlots();
        params.outputChannels = c.channels;
        // Keeps one position per channel. Otherwise the one-slot case could be refused for its
        // position count instead of its slot count.
        params.speakerPositions.resize (static_cast<std::size_t> (c.channels.size()));
        EXPECT_FALSE (controller.start (params));
        EXPECT_FALSE (controller.isRunning());
        EXPECT_EQ (layer.mixer, nullptr);
        const auto all = lines();
        // The logger is shared by all cases, so only the lines added by this start are compared.
        const std::vector<juce::String> added (all.begin() + static_cast<std::ptrdiff_t> (before), all.end());
        if (c.text.isEmpty())
            EXPECT_TRUE (added.empty());
        else
            EXPECT_THAT (added, ::testing::ElementsAre (c.text));
    }
}

TEST_F (LocalizationControllerTest, SilentRefusals)
{
    // Three ways to be refused without a log line: two positions for three channels, an absolute
    // run with two taus for three slots, and a device rate of zero.
    auto positions = threeSlots();
    positions.speakerPositions.pop_back();
    auto absolute = threeSlots();
    absolute.absolute = true;
    absolute.taus = { 0.001, 0.002 };
    EXPECT_FALSE (controller.start (positions));
    EXPECT_FALSE (controller.start (absolute));
    // Set last because it stays in force: from here on even a valid plan is refused.
    layer.rate = 0.0;
    EXPECT_FALSE (controller.start (threeSlots()));
    EXPECT_TRUE (lines().empty());
    // A refused start must not leave a ring with the device layer.
    EXPECT_EQ (layer.ring, nullptr);
}

TEST_F (LocalizationControllerTest, PeriodOrderSetsThePeriodAndTheRing)
{
    // The period is a power of two whose order is held to 14..16: 12 is raised to 14 (16384), 15
    // is taken as it is (32768), and 20 is lowered to 16 (65536).
    const std::pair<int, std::int64_t> cases[] = { { 12, 16384 }, { 15, 32768 }, { 20, 65536 } };
    for (const auto& [order, period] : cases)
    {
        SCOPED_TRACE (order);
        auto params = threeSlots();
        params.periodOrder = order;
        ASSERT_TRUE (controller.start (params));
        EXPECT_EQ (controller.getPeriodSamples(), period);
        // The ring holds four whole periods, for example 65536 samples for a period of 16384.
        EXPECT_EQ (controller.getMicRingCapacity(), static_cast<std::size_t> (4 * period));
        EXPECT_NE (layer.ring, nullptr);
        EXPECT_EQ (layer.monitored, 1);
        controller.stop();
    }
}

TEST_F (LocalizationControllerTest, ArrivalWindowAndWrapSlackFollowTheScheme)
{
    // Cyclic slots share one period, so each gets 16384 / 3 = 5461 samples, rounded down. A
    // Zadoff-Chu slot has its own code and keeps all 16384. The wrap slack is a tenth of the
    // window, rounded down: 546 and 1638.
    auto cyclic = threeSlots();
    ASSERT_TRUE (controller.start (cyclic));
    EXPECT_EQ (controller.getArrivalWindowSamples(), 5461);
    EXPECT_EQ (controller.getWrapSlackSamples(), 546);
    auto zc = threeSlots();
    zc.zadoffChu = true;
    ASSERT_TRUE (controller.start (zc)); // stops the cyclic run first
    EXPECT_EQ (controller.getArrivalWindowSamples(), 16384);
    EXPECT_EQ (controller.getWrapSlackSamples(), 1638);
}

TEST_F (LocalizationControllerTest, TheDeviceBlockIsClampedButReportedAsTheDeviceHasIt)
{
    struct Case
    {
        const char* name;
        std::optional<LocalizationDeviceLayer::OpenDevice> device;
        bool pair;
        int pairBlock;
        int reported;
        std::int64_t clamped;
    };
    // With no device both sizes fall back to 512. In pair mode the pair's 1024 wins over the
    // device's own 256. A block of 10000 is reported unchanged, while the value used for
    // calculation stops at 8192.
    const Case cases[] = {
        { "no device", std::nullopt, false, 0, 512, 512 },
        { "pair at 1024", LocalizationDeviceLayer::OpenDevice { "Out", "Simulated", 256 }, true, 1024, 1024, 1024 },
        { "huge block", LocalizationDeviceLayer::OpenDevice { "Out", "Simulated", 10000 }, false, 0, 10000, 8192 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        layer.device = c.device;
        layer.pair = c.pair;
        layer.pairBlock = c.pairBlock;
        ASSERT_TRUE (controller.start (threeSlots()));
        EXPECT_EQ (controller.getDeviceBufferSize(), c.reported);
        EXPECT_EQ (controller.getDeviceBlockSamples(), c.clamped);
        // The pair map timer runs only for a two-device run, and stop has to end it.
        EXPECT_EQ (controller.getPairMapTimerInterval() > 0, c.pair);
        controller.stop();
        EXPECT_EQ (controller.getPairMapTimerInterval(), 0);
    }
}

TEST_F (LocalizationControllerTest, TausArmCompensationOnlyWhenCompleteCurrentAndCyclic)
{
    auto params = threeSlots();
    params.tauCurrent = true;
    // An incomplete list is dropped as a whole, not padded, so the run still starts but without
    // compensation and with zero shifts.
    params.taus = { 0.004, 0.001 }; // one short: stored empty
    ASSERT_TRUE (controller.start (params));
    EXPECT_TRUE (controller.getStoredTaus().empty());
    EXPECT_FALSE (controller.isCompensationArmed());
    EXPECT_THAT (controller.getEmitShiftSamples(), ::testing::ElementsAre (0, 0, 0));

    // At 48 kHz the taus are 192, 48 and 120 samples, and 1.5 ms is 72. The differences are 120,
    // -24 and 48, and the negative one becomes 0.
    params.taus = { 0.004, 0.001, 0.0025 };
    ASSERT_TRUE (controller.start (params));
    EXPECT_TRUE (controller.isCompensationArmed());
    // llround (tau fs) - llround (1.5 ms fs), never negative.
    EXPECT_THAT (controller.getEmitShiftSamples(), ::testing::ElementsAre (120, 0, 48));
    // The residual is what the whole-sample shift leaves over: 4 ms less 120 samples (2.5 ms) is
    // 1.5 ms. Slot 1 was not shifted, so its full 1 ms remains.
    EXPECT_NEAR (controller.getResidualTaus()[0], 0.004 - 120.0 / 48000.0, 1e-15);
    EXPECT_NEAR (controller.getResidualTaus()[1], 0.001, 1e-15);
}

TEST_F (LocalizationControllerTest, TheStartLineAndTheBudgetsAtFortyEightKilohertz)
{
    ASSERT_TRUE (controller.start (threeSlots()));
    const auto& budgets = controller.getBudgets();
    // These numbers hold for 48 kHz and the fake's 512-sample block; a change to either default
    // can move them. In time, the clip ramp is about 60.7 ms and the anchor latency floor 530 ms.
    EXPECT_EQ (budgets.unwrapSlackSamples, 584);
    EXPECT_EQ (budgets.clipRampSamples, 2912);
    EXPECT_EQ (budgets.anchorLatencyFloorSamples, 25440);
    EXPECT_TRUE (std::any_of (lines().begin(), lines().end(), [] (const juce::String& l) {
        return l.startsWith ("LocalizationController: gain law disabled (payload gain_law=false, slots=3");
    }));
}

TEST_F (LocalizationControllerTest, StopLeavesTheSourceSilentDetachedAndAtUnitGains)
{
    controller.stop(); // without a run: nothing to do
    EXPECT_FALSE (controller.isRunning());

    // Gain law requested, delay verified and a reference peak for every slot: with these the law
    // is active, which shows as a finite ramp width during the run and as NaN after the stop.
    auto params = threeSlots();
    params.gainLawRequested = true;
    params.delayVerified = true;
    params.refPeaks = { 0.5, 0.5, 0.5 };
    ASSERT_TRUE (controller.start (params));
    EXPECT_TRUE (controller.isRunning());
    EXPECT_TRUE (controller.isThreadRunning());
    EXPECT_TRUE (std::isfinite (controller.getRampWidthDb()));
    EXPECT_EQ (layer.mixer, &controller.getSignalSource());
    // Moves one gain away from 1 so the check after the stop proves a reset and not just an
    // untouched default.
    controller.getSignalSource().setSlotGain (1, 0.25f);

    controller.stop();
    EXPECT_FALSE (controller.isRunning());
    EXPECT_FALSE (controller.isThreadRunning());
    EXPECT_TRUE (std::isnan (controller.getRampWidthDb()));
    EXPECT_EQ (layer.mixer, nullptr);
    EXPECT_EQ (layer.source, nullptr);
    EXPECT_EQ (layer.ring, nullptr);
    EXPECT_EQ (controller.getSignalSource().getPlayState(), Wizard::LocalizationSignalSource::silent);
    // Covers every slot the source can hold, not only the three in use, so no gain carries over
    // into a later run with more slots.
    for (int slot = 0; slot < Wizard::LocalizationSignalSource::maxSlots; ++slot)
        EXPECT_EQ (controller.getSignalSource().getSlotGain (slot), 1.0f);
    LocalizationController::Solution solution;
    int count = 0;
    // Once stopped, there is no solution to read.
    EXPECT_FALSE (controller.readSolution (solution, count));
}

TEST_F (LocalizationControllerTest, TheRecordingHeaderCodesAndClosingLine)
{
    auto params = threeSlots();
    params.recordDiagnostics = true;
    ASSERT_TRUE (controller.start (params));
    const auto folder = controller.getRecordingFolder();
    ASSERT_TRUE (folder.isDirectory());
    EXPECT_EQ (folder.getParentDirectory().getFileName(), "live_locate_diag");
    // Eight characters, an underscore, six characters and an optional suffix. The suffix leaves
    // room for a second recording that would otherwise get the same name.
    EXPECT_TRUE (folder.getFileName().matchesWildcard ("????????_??????*", false));

    const auto headerText = folder.getChildFile ("header.json").loadFileAsString();
    // The header is written with CRLF line ends, while the pass file below must contain LF alone.
    EXPECT_TRUE (headerText.contains ("\r\n"));
    const auto header = juce::JSON::parse (headerText);
    const auto& props = header.getDynamicObject()->getProperties();
    // The order counts as well as the names: the loop compares key by key with the parsed header,
    // so a new key has to be added here at the same place.
    const char* keys[] = { "fs", "L", "period_order", "K", "scheme", "slot_stride", "channels", "mic_channel", "positions", "taus",
                           "absolute", "tau_current", "bulk_delay_samples", "detector_rule", "emit_shift_samples",
                           "residual_tau_sec", "tof_bound_s", "arrival_slack_s", "arrival_window_samples",
                           "wrap_slack_samples", "res_gate_s", "hull_m", "amplitude", "dim", "band", "gain_law",
                           "reference_db", "code_band_power", "live_amp_per_unit_headroom", "reference_mode",
                           "delay_verified", "taus_complete", "tau_max_s", "d_max_samples", "unwrap_slack_samples",
                           "loopback_anchor", "loopback_row_pings", "clock_sync", "d_gate_reason", "ramp_foot_db",
                           "ramp_width_db", "ramp_latency_hops", "ramp_hop_samples", "softmin_tau_db", "backoff_step_db",
                           "oob_edges", "band_effective", "oob_usable", "clip_level", "buffer_size",
                           "device_block_samples", "epoch", "device", "device_type", "build_time" };
    // An assertion, not an expectation, because the loop indexes `keys` by the header's size and
    // would run past the array if there were more.
    ASSERT_EQ (props.size(), 55);
    for (int i = 0; i < props.size(); ++i)
        EXPECT_EQ (props.getName (i).toString(), juce::String (keys[i])) << i;
    // JSON numbers come back as double. Narrowing to float first lets the value be compared
    // exactly with the float literal.
    EXPECT_EQ (static_cast<float> (static_cast<double> (header["live_amp_per_unit_headroom"])), 0.354f);
    EXPECT_EQ (static_cast<float> (static_cast<double> (header["clip_level"])), 0.99f);
    EXPECT_TRUE (header["ramp_width_db"].isVoid() || header["ramp_width_db"].isUndefined()) << "null while the law is off";
    EXPECT_EQ (header["scheme"], juce::var ("cyclic"));
    // The shift between neighbouring slots in the shared code, equal to the arrival window: 16384
    // / 3 rounded down.
    EXPECT_EQ (static_cast<int> (header["slot_stride"]), 5461);

    // The shared cyclic code, as the correlator was prepared with it.
    juce::MemoryBlock codes;
    ASSERT_TRUE (folder.getChildFile ("codes.f32").loadFileAsData (codes));
    const auto& code = controller.getSignalSource().getSharedCode();
    ASSERT_EQ (codes.getSize(), code.size() * sizeof (float));
    // Compared byte for byte: the file holds raw floats with no header, so its size must be
    // exactly four bytes per sample.
    EXPECT_EQ (std::memcmp (codes.getData(), code.data(), codes.getSize()), 0);

    controller.stop();
    const auto passes = folder.getChildFile ("passes.jsonl");
    const auto afterFirstStop = passes.loadFileAsString();
    EXPECT_TRUE (afterFirstStop.endsWith ("\n"));
    EXPECT_FALSE (afterFirstStop.contains ("\r"));
    juce::StringArray passLines;
    // The trailing newline is trimmed first so that the last entry is the closing record and not
    // an empty line.
    passLines.addLines (afterFirstStop.trimEnd());
    const auto end = juce::JSON::parse (passLines[passLines.size() - 1]);
    EXPECT_EQ (end["ev"], juce::var ("end"));
    EXPECT_EQ (end["reason"], juce::var ("stop"));
    EXPECT_EQ (static_cast<int> (end["ramp_rederives"]), 0);
    EXPECT_THAT (lines(), ::testing::Contains ("LocalizationDiag: recording to " + folder.getFullPathName()));

    controller.stop();
    EXPECT_EQ (passes.loadFileAsString(), afterFirstStop) << "a second stop writes nothing";

    // Without a device the device keys are left out.
    layer.device.reset();
    ASSERT_TRUE (controller.start (params));
    const auto second = juce::JSON::parse (controller.getRecordingFolder().getChildFile ("header.json"));
    // 55 keys less `device` and `device_type`. The buffer size keys stay, since the block size has
    // a fallback without a device.
    EXPECT_EQ (second.getDynamicObject()->getProperties().size(), 53);
    EXPECT_FALSE (second.hasProperty ("device"));
    // A new run must never write into the folder of an earlier one.
    EXPECT_NE (controller.getRecordingFolder(), folder);
}

TEST_F (LocalizationControllerTest, AZadoffChuRecordingHoldsEverySlotsCodeInSlotOrder)
{
    auto params = threeSlots();
    params.zadoffChu = true;
    params.recordDiagnostics = true;
    ASSERT_TRUE (controller.start (params));
    juce::MemoryBlock codes;
    ASSERT_TRUE (controller.getRecordingFolder().getChildFile ("codes.f32").loadFileAsData (codes));
    std::vector<float> expected;
    // Slot codes are laid end to end, so slot k begins at float k * 16384, and three slots make
    // 49152 floats or 196608 bytes.
    for (const auto& code : controller.getSignalSource().getSlotCodes())
        expected.insert (expected.end(), code.begin(), code.end());
    ASSERT_EQ (expected.size(), std::size_t { 3 * 16384 });
    ASSERT_EQ (codes.getSize(), expected.size() * sizeof (float));
    EXPECT_EQ (std::memcmp (codes.getData(), expected.data(), codes.getSize()), 0);
    const auto header = juce::JSON::parse (controller.getRecordingFolder().getChildFile ("header.json"));
    EXPECT_EQ (header["scheme"], juce::var ("zc"));
    // No stride, because the slots differ by their codes and not by a shift of a common one.
    EXPECT_EQ (static_cast<int> (header["slot_stride"]), 0);
}

TEST_F (LocalizationControllerTest, DestroyingTheControllerClosesAnOpenRecordingAsDestroyed)
{
    juce::File folder;
    {
        // Runs without a logger, and leaves the inner scope while still running, so the destructor
        // has to close the recording.
        LocalizationController own (layer, nullptr);
        auto params = threeSlots();
        params.recordDiagnostics = true;
        ASSERT_TRUE (own.start (params));
        folder = own.getRecordingFolder();
    }
    juce::StringArray passLines;
    folder.getChildFile ("passes.jsonl").readLines (passLines);
    passLines.removeEmptyStrings();
    const auto end = juce::JSON::parse (passLines[passLines.size() - 1]);
    EXPECT_EQ (end["reason"], juce::var ("destroyed"));
    // The closing record of a destroyed controller is shorter: the re-derive count appears only
    // after a regular stop.
    EXPECT_FALSE (end.hasProperty ("ramp_rederives"));
}

TEST_F (LocalizationControllerTest, ARecordingThatCannotOpenLeavesTheRunGoing)
{
    // A plain file stands where a parent folder is needed, so the recording folder cannot be
    // created beneath it.
    const auto blocker = home.home().getChildFile ("not-a-folder");
    ASSERT_TRUE (blocker.replaceWithText ("x"));
    controller.diagnosticsParent = blocker.getChildFile ("live_locate_diag");
    auto params = threeSlots();
    params.recordDiagnostics = true;
    // Diagnostics are optional: failing to open them is logged, but the start still succeeds.
    ASSERT_TRUE (controller.start (params));
    EXPECT_FALSE (controller.isRecording());
    EXPECT_THAT (lines(), ::testing::Contains ("LocalizationDiag: could not open recording files under "
                                               + controller.diagnosticsParent.getFullPathName()
                                               + juce::String::fromUTF8 (" \xe2\x80\x94 running without diagnostics")));
}

TEST_F (LocalizationControllerTest, SettlePassesSpanOneWindow)
{
    // At 48 kHz a period of 16384 lasts about 0.34 s and one of 65536 about 1.37 s, so the longer
    // one needs more passes. A rate of zero must still give a usable count, here 12, and not a
    // division by zero.
    EXPECT_EQ (LocalizationController::settlePassesFor (16384, 48000.0), 12);
    EXPECT_EQ (LocalizationController::settlePassesFor (65536, 48000.0), 37);
    EXPECT_EQ (LocalizationController::settlePassesFor (16384, 0.0), 12);
}

TEST (LocalizationUnwrap, OnePeriodCountMustFitTheWindow)
{
    // fs 48 kHz, anchor 20000, tau 3 ms, bound 20 ms, slack 584: window 18600..21688.
    const auto window = Wizard::arrivalUnwrapWindow (0.003, 48000.0, 0.02, 584.0, true, 20000);
    // The centre is anchor plus tau, 20000 + 144 = 20144. The flight bound (960) and the slack
    // (584) widen it by 1544 on both sides.
    EXPECT_DOUBLE_EQ (window.lo, 18600.0);
    EXPECT_DOUBLE_EQ (window.hi, 21688.0);
    std::int64_t count = -1;
    // Looks for the whole number k that puts offset + k * period inside the window. 3900 + 16384 =
    // 20284 lies within 18600..21688, while k = 0 and k = 2 fall outside, so k is 1.
    EXPECT_TRUE (Wizard::uniquePeriodCount (window, 3900.0, 16384.0, count));
    EXPECT_EQ (count, 1);
    // 1000 + 16384 = 17384 is below the window and 1000 + 2 * 16384 = 33768 is above it.
    EXPECT_FALSE (Wizard::uniquePeriodCount (window, 1000.0, 16384.0, count)) << "kLo 2 against kHi 1: none fits";

    const auto unanchored = Wizard::arrivalUnwrapWindow (0.003, 48000.0, 0.02, 584.0, false, 0);
    // Without an anchor the window starts at tau less the slack, -440, and ends at tau plus bound
    // plus slack, 1104 + 584 = 1688. The flight bound widens only the upper end.
    EXPECT_DOUBLE_EQ (unanchored.lo, 144.0 - 584.0);
    EXPECT_DOUBLE_EQ (unanchored.hi, 0.023 * 48000.0 + 584.0);
    // With a period of 100 every multiple from -400 to 1600 fits. An ambiguous count is refused,
    // not settled by picking one.
    EXPECT_FALSE (Wizard::uniquePeriodCount (unanchored, 0.0, 100.0, count)) << "several period counts fit";
    // An infinite edge gives no finite highest count, so it has to be refused before any
    // conversion to an integer.
    EXPECT_FALSE (Wizard::uniquePeriodCount ({ 0.0, std::numeric_limits<double>::infinity() }, 0.0, 100.0, count));
}
} // namespace
