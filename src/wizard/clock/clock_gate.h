#pragma once

#include "wizard/clock/device_clock_series.h"
#include "wizard/clock/pair_clock_fit.h"
#include "wizard/clock/stream_map_source.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
/** The clock facts of one stream side of the device layer, as the device-open report and the
    device-state telemetry carry them. On devices that pass host times with their callbacks (the
    only path this build runs) the audio-clock and host-counter fields keep their defaults. A
    plain value. */
struct SideClockFacts
{
    bool isOpen = false;
    double reportedRate = 0.0; // the device's current sample rate as it reports it
    std::int32_t bufferSize = 0;
    bool hasDeviceClock = false; // pair: the side's device-clock latch
    juce::String clockSource;    // "coreaudio_hosttime" or "arrival"; empty without a device
    juce::String clockNote;      // pair: why only the reported rate is checked
    double clockFrequency = 0.0;
    double deviceClockRatio = 0.0; // not positive: absent
    bool clockRefusedAtOpen = false;
    bool clockReadFailed = false;
    double clockRateHz = 0.0;
    bool clockRateValid = false;
    juce::String typeName;
    bool hasStamps = false;             // the side's stream stamped since the series' reset
    std::int64_t framesProcessed = 0;   // frames the side's stream delivered since it started
    std::int32_t deviceThreadRunning = -1; // -1: the device runs no thread of its own
    juce::String packetClockUnit;
    double packetClockScale = 1.0;
    double packetClockOffsetSec = 0.0;

    static constexpr const char* noDeviceClockNote =
        "no device-clock series on this side - the reported-rate check is getCurrentSampleRate() only";

    /** The telemetry object: non-finite doubles as 0, the type name cut to 64 characters, the
        host-counter keys only with a unit. */
    juce::var toVar() const;
};

/** Why a clock gate refused at once: a side reports a rate off the wanted one. The side is empty
    when there is nothing to note. Also known as ReportedRateFacts. */
struct ReportedRateNote
{
    juce::String side; // "input" or "output"
    double sideReportedRateHz = 0.0;
    double wantedRateHz = 0.0;
    double inputRateHz = 0.0;
    double outputRateHz = 0.0;
    std::vector<double> sharedRatesHz;
    bool noSharedRate = false;
    double sessionRateHz = 0.0;
    bool sharedRatesProbed = false;
    double offeredSwitchRateHz = 0.0; // 0: none
};
using ReportedRateFacts = ReportedRateNote;

namespace ClockGate
{
/** A gate's tuning values; the defaults are the ones every run uses. */
struct Params
{
    double cap_s = 5.0;               // longest fit window, and the longest wait for settled counters
    double history_s = 10.0;          // a "no_map" restarts the window only this long after the fit start
    double early_drift_frames = 3.0;  // a window may pass early once its drift has grown this many frames
    double crystal_bound_ppm = 0.0;   // tolerance of the rate-versus-nominal check
    bool rate_vs_host_armed = false;  // enables that check
    double drift_ppm_max = 2000.0;    // largest accepted drift between the streams
    double step_false_alarm_p = 1e-9; // sets the k-sigma factor
};

/** The gate's verdict on one pair epoch. The fit's point count is 0 when none is attached. */
struct Verdict
{
    bool pass = false;
    StreamEpoch epoch;
    juce::String reason; // empty, or the refusal's word
    juce::String side;   // "input", "output" or empty
    PairClockFit fit;
    StreamCounters counters;
    std::int64_t windowNs = 0;
};

/** One gate run's window over a pair's streams. Message thread; held by the run's tick. */
struct Window
{
    StreamMapSource* source = nullptr; // not owned
    StreamEpoch epoch;                 // replaced on a restart
    std::int64_t startNs = 0;          // reset on a restart
    double nominalRateHz = 0.0;
    Params params;
    std::int32_t maxRestarts = 1;
    std::int32_t restartsLeft = 1;
    std::int64_t settledAtNs = 0; // the counters' baseline at the first settled tick
    bool settled = false;
    std::int64_t fitFromNs = 0; // settledAtNs + 14 periods

    std::int32_t restartsUsed() const noexcept { return maxRestarts - restartsLeft; }
};

/** What one tick of a window came to. */
struct TickOutcome
{
    enum Kind
    {
        wait,      // tick again
        restarted, // the window started over (log it, re-check the reported rates, tick again)
        decided,   // `verdict` holds the run's verdict
    };
    Kind kind = wait;
    Verdict verdict;
};

/** Advances the window to nowNs: asks the source for the epoch, the counters and the clock fit and
    waits, restarts or decides as the gate's rules say. The verdict is not yet tested against the
    output's own device clock. */
TickOutcome advanceWindow (Window& window, std::int64_t nowNs);
} // namespace ClockGate

/** The outcome of evaluating a window so far; not decided: wait. */
struct ClockGateEvaluation
{
    bool decided = false;
    bool pass = false;
    juce::String reason;
    juce::String side;
};

/** The k-sigma factor for n values at a false-alarm probability p: sqrt(2 ln(max(n, 1) / p)), with p
    1e-9 when not positive and 0.5 when 1 or more; 0 when the logarithm is not positive. */
double clockGateKSigma (double falseAlarmP, std::uint32_t pointCount);

/** "output" for 1, "input" for 2, else empty. */
const char* clockSideWord (int side) noexcept;

/** Decides a window from its fit and counters elapsedNs after the fit start: steps, then
    discontinuities, then (at the cap, or early once the drift is both precise and large enough to
    have grown early_drift_frames) the final rules. */
ClockGateEvaluation evaluateClockGateWindow (const std::optional<PairClockFit>& fit, const StreamCounters& counters,
                                             std::int64_t elapsedNs, const ClockGate::Params& params, double nominalRateHz);

/** A failing verdict on the window's epoch (the fit's point count 0 without one). */
ClockGate::Verdict makeClockGateRefusal (const ClockGate::Window& window, const juce::String& reason, const juce::String& side,
                                         std::int64_t windowNs, const std::optional<PairClockFit>& fit,
                                         const StreamCounters& counters);
ClockGate::Verdict makeClockGateVerdict (const ClockGate::Window& window, const ClockGateEvaluation& evaluation,
                                         std::int64_t windowNs, const std::optional<PairClockFit>& fit,
                                         const StreamCounters& counters);

/** "render-hole watch: current|not current, moved m, seeded s, baseline offsets n", with the baseline
    and recent medians and their drift when both kinds of offset exist. */
juce::String renderHoleWatchText (const RenderAxisState& axis, bool current);

/** The verdict as the upload metadata carries it under "clock_gate": the verdict's keys, then each
    property of `extra` (an object, or void) in its order. Values without a measurement are null. */
juce::var clockGateVerdictToVar (const ClockGate::Verdict& verdict, const juce::String& epochKey,
                                 const ClockGate::Params& params, double nominalRateHz, const juce::var& extra);
} // namespace RezovErizo::Wizard
