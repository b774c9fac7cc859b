#pragma once

#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{
/** The closed loop that trims each slot's probe level (dB, within [floorDb, 0]) so that
    the slots reach the microphone at comparable levels. A measurement sees the gains that
    were in force during the window it covers, delayed by the slot's latency, so the law
    keeps a time-stamped history of applied gains and compares each measurement with the
    average over that window.

    A broken precondition is a caller's programming error: it is reported on standard
    error as "LocalizationGainLaw precondition failed: <text>" and the process aborts.

    Threads: configured and reset by a run's start before the analysis thread runs;
    afterwards used by the analysis thread only. Not locked. */
class LocalizationGainLaw
{
public:
    struct Config
    {
        double downGain = 0.35;      // fraction of a negative error corrected per pass
        double upGain = 0.08;        // fraction of a positive error corrected per pass
        double maxDownStepDb = 1.0;  // largest downward step per pass
        double maxUpStepDb = 0.25;   // largest upward step per pass
        double leak = 0.01;          // fraction of every trim removed per pass with valid results
        double floorDb = -30.0;      // lowest trim
        double softness = 0.0;       // temperature (dB) of target mode 2's soft max/min; 0: hard
        int appliedModel = 0;        // 1: a measurement sees the current trim; else the history's average
        int targetMode = 2;          // 0: quietest live slot; 1: own reference; 2: membership-blended common level
        std::int64_t windowLengthSamples = 0; // the analysis window (one probe period)
    };

    /** One slot's measurement of a pass. */
    struct SlotInput
    {
        double level = 0.0;       // linear peak of the correlation envelope; 0 without a result
        bool live = false;
        double weight = 0.0;      // membership, in [0, 1]; live only when positive
        double referenceDb = 0.0; // NaN when not available
        double codePowerDb = 0.0; // NaN when not available
    };

    explicit LocalizationGainLaw (const Config& config) : cfg (config) {}

    /** Sets the slot count and hop, zeroes the trims and seeds the history with rows of
        ones: one at -2^62, then ceil(window / hop) rows ending one hop before time 0. */
    void reset (int numSlots, int hopSamples);

    /** One pass: the applied level each slot's measurement saw, the per-slot steps toward
        the target, the leak (only when resultsValid), the clamp, and a new history row at
        now. delaySamples holds each slot's latency. */
    void update (const std::vector<SlotInput>& inputs,
                 const std::vector<std::int64_t>& delaySamples,
                 std::int64_t now,
                 bool resultsValid);

    /** Replaces the trims by what the source really applied, and the newest history row by
        those gains plus backoffDb (the clip backoff in force), stamped at eventTime. */
    void adoptAppliedGainsDb (const std::vector<double>& appliedDb, std::int64_t eventTime, double backoffDb);

    /** Drops history that no later window can reach: keeps exactly one entry at or before
        cutoff, and everything after it. */
    void prune (std::int64_t cutoff);

    const Config& config() const { return cfg; }
    int numSlots() const { return slots; }
    const std::vector<double>& trimDb() const { return trims; }
    const std::vector<double>& appliedDbSeen() const { return seenDb; }
    const std::vector<double>& correctedLevelDb() const { return correctedDb; }
    const std::vector<std::int64_t>& historyTimes() const { return times; }
    const std::vector<std::vector<double>>& historyGains() const { return gains; }

    /** The membership weight of a slot at snrDb on a ramp of rampWidthDb above the
        detection threshold (13.707 dB): smootherstep, 0 at or below the threshold or for
        NaN, 1 from threshold + width on. */
    static double membershipWeight (double snrDb, double rampWidthDb);

    static constexpr double detectionThresholdDb = 13.707073660474636;

private:
    void computeAppliedDbSeen (const std::vector<std::int64_t>& delaySamples, std::int64_t now);
    void stepTowardTargets (const std::vector<SlotInput>& inputs);
    void stepTowardBlendedLevel (const std::vector<SlotInput>& inputs);
    void applyStep (std::size_t slot, double errorDb, double multiplier);

    Config cfg;
    int slots = 0;
    bool resetDone = false;
    bool updated = false;
    std::vector<double> trims, seenDb, correctedDb;
    std::vector<std::int64_t> times;        // ascending; row j is in force from times[j] to times[j + 1]
    std::vector<std::vector<double>> gains; // one row of linear gains per time
};

/** The delayed loop the ramp width is derived for: the fraction of an analysis window of
    c hops, delayed by latencyHops, that falls into each hop cell from firstLag on. */
struct RampLoopTaps
{
    std::int64_t firstLag = 0;
    std::vector<double> taps; // sum to 1
};

/** The taps for a window of windowLengthSamples at sampleRate (hop llround(0.04 rate))
    delayed by latencyHops; no taps when the loop is outside what the derivation handles
    (latency above 64 hops or negative, more than 53 taps, a bad rate or window). */
RampLoopTaps rampLoopTaps (std::int64_t windowLengthSamples, double sampleRate, double latencyHops);

/** The smallest positive gain k at which z - pole + k H(z) gets a root on the unit
    circle, H being the taps' transfer function; +infinity when there is none. */
double loopGainMargin (const RampLoopTaps& loop, double pole);

/** The membership ramp's width (dB) that keeps the trim loop contracting at every point
    of the ramp for the given latency; +infinity (the law is inert) when the loop cannot
    be derived. */
double deriveRampWidthDb (std::int64_t windowLengthSamples, double sampleRate, double latencyHops);
} // namespace RezovErizo::Wizard
