#pragma once

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/priority_inheriting_mutex.h"
#include "wizard/audio/monitor/localization_feed.h"
#include "wizard/localization/localization_device_layer.h"
#include "wizard/localization/localization_diag.h"
#include "wizard/localization/localization_gain_law.h"
#include "wizard/localization/localization_run_budgets.h"
#include "wizard/localization/localization_signal_source.h"
#include "wizard/localization/loopback_pair_map.h"
#include "wizard/localization/position_solver.h"
#include "wizard/localization/probe_correlator.h"

#include <juce_dsp/juce_dsp.h>
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace RezovErizo::Wizard
{
/** One slot's arrival as one analysed pass found it. */
struct SlotDetection
{
    float edgeLag = 0.0f;      // samples, relative to the slot's place in the period
    float snrDb = 0.0f;        // 20 log10 (peak / noise floor)
    float peak = 0.0f;         // correlation envelope maximum in the slot's segment
    bool strong = false;       // snrDb > 14
    std::int32_t peaksAbove = 0;  // local maxima above the edge threshold, the main one included
    std::int32_t earlyPeaks = 0;  // of those, the ones more than 30 samples before the main peak
    bool hasSecondPeak = false;
    float secondPeakDb = 0.0f; // 20 log10 (peak / highest other maximum); 0 without one
    float earlyPeakDb = 0.0f;  // 20 log10 (peak / highest early maximum); 0 without one
};

/** The stream-sample window an arrival of a slot with nearfield delay tau must fall into:
    from tau to tau + the time-of-flight bound without an anchor, or around the anchor
    shifted by tau; slack samples wider on both sides. */
struct UnwrapWindow
{
    double lo = 0.0, hi = 0.0;
};
UnwrapWindow arrivalUnwrapWindow (double tauSec, double sampleRate, double tofBoundSec, double slackSamples,
                                  bool anchored, std::int64_t anchorSamples);

/** The one whole number of periods that moves edge into [lo, hi]; false when none or more
    than one fit, or the count is not finite or too large to use. */
bool uniquePeriodCount (const UnwrapWindow& window, double edge, double period, std::int64_t& count);

/** The live localizer: while every selected loudspeaker plays its coded probe, the thread
    "LocalizationAnalysis" takes the newest probe period of the microphone about every 40 ms,
    finds each loudspeaker's arrival, solves the microphone position and publishes it; the
    gain law trims each slot's level and the clip backoff turns the whole excitation down
    while the microphone clips. A run can be recorded for offline study.

    Threads:
    - start, stop, refreshPairMap and the pair-map timer run on the message thread. While
      start rewrites the run configuration the analysis thread is not running.
    - run (the analysis thread) alone writes the run-loop state, drives the gain law and the
      solver, writes the recording while the run is live and writes the source's slot gains
      and master target (single atomic stores).
    - The audio callback of the device layer fills the microphone ring and stamps the probe
      source's play anchor; the source's own lock guards its configuration.
    - The anchor inputs are atomics the wizard's timer writes (values before their armed
      flag); the pair map is a sequence-counter snapshot of relaxed atomics.
    - resultLock guards latestSolution, hasSolution and solutionCount.
    - running, epochBreak and the amplitude cross threads as atomics. */
class LocalizationController : public juce::Thread
{
public:
    /** One localization request; K is the size of outputChannels. */
    struct StartParams
    {
        juce::Array<int> outputChannels;   // slot k plays on channel k; 0..63, all distinct
        std::vector<Point3> speakerPositions; // metres, K entries
        std::vector<double> taus;          // seconds; used only with exactly K entries
        int micChannel = 0;
        int dims = 3;                      // 2: planar; anything else: three dimensions
        double bandLowHz = 500.0;
        double bandHighHz = 8000.0;
        float amplitude = 0.35f;           // linear full scale, clamped to [0, 1] when applied
        double tofBoundSec = 0.0;          // upper bound on the acoustic time of flight
        bool absolute = false;             // absolute-delay mode: needs K taus
        bool zadoffChu = false;            // scheme "zc"; else "cyclic"
        bool recordDiagnostics = false;
        bool tauCurrent = false;           // the taus were measured on the current stream epoch
        bool gainLawRequested = false;
        bool delayVerified = false;
        std::vector<double> refPeaks;      // per slot, linear; not finite or not positive: none
        bool staleTauEpoch = false;
        int periodOrder = 14;              // log2 of the probe period; clamped to 14..16
    };

    /** Refreshes the pair map about once per device block while the map needs catching up,
        else every eleven blocks. Message thread. */
    class PairMapTimer final : public juce::Timer
    {
    public:
        explicit PairMapTimer (LocalizationController& owner) : controller (owner) {}
        void timerCallback() override { controller.refreshPairMap(); }

    private:
        LocalizationController& controller;
    };

    /** The last accepted microphone position. */
    struct Solution
    {
        double x = 0.0, y = 0.0, z = 0.0; // metres
        double residualSec = 0.0;
        int usedCount = 0;
    };

    /** logger may be null. The device layer must outlive the controller. */
    LocalizationController (LocalizationDeviceLayer& deviceLayer, WizardDebugLogger* logger);
    ~LocalizationController() override;

    /** Validates the request and starts the run (probes fading in, analysis thread running);
        false when refused or its set-up failed. A live run is stopped first. Message thread. */
    bool start (const StartParams& params);

    // What the page controller reads and ends. Virtual so that the page controller's tests
    // can stand in for a run.

    /** Ends the run: the thread, the recording (end line "stop"), the gain law, the probes
        and the hand-over; safe without a run. Message thread. */
    virtual void stop();
    /** Recomputes the pair map (two-device rigs) and retunes its timer. Message thread. */
    void refreshPairMap();

    virtual bool isRunning() const { return running.load(); }
    /** The thread ended itself because the stream restarted in strict absolute mode. */
    virtual bool hasEpochBreak() const { return epochBreak.load(); }
    /** The published position and the count of accepted ones; false while there is none.
        Any thread. */
    virtual bool readSolution (Solution& out, int& count) const;

    // Anchor inputs, written by the wizard before start and by its timer during the run.
    std::atomic<std::int64_t> loopbackAnchorSamples { 0 };
    std::atomic<bool> loopbackAnchorArmed { false };
    std::atomic<std::int64_t> loopbackAnchorStreamPos { -1 };
    std::atomic<double> loopbackAnchorHostMs { 0.0 };
    std::atomic<std::int64_t> clockSyncAnchorSamples { 0 };
    std::atomic<bool> clockSyncAnchorArmed { false };
    std::atomic<std::int64_t> clockSyncAnchorWallMs { -1 };
    std::atomic<bool> clockSyncAnchorStep { false };
    std::atomic<double> clockSyncAnchorHostMs { 0.0 };
    std::atomic<double> driftSlackPerSecond { 0.0 };
    std::atomic<int> loopbackRowPings { 0 };

    /** Write an anchor's values before its armed flag (and clear the flag first), so the
        analysis never pairs a flag with values it does not cover. */
    void armLoopbackAnchor (std::int64_t samples, std::int64_t streamPosition, double hostMs);
    void disarmLoopbackAnchor();
    void armClockSyncAnchor (std::int64_t samples, std::int64_t wallMs, bool stepped, double hostMs);
    void disarmClockSyncAnchor();

    // What a run settled, for the wizard and for tests (read after start, or after stop).
    double getSampleRate() const noexcept { return sampleRate; }
    std::int64_t getPeriodSamples() const noexcept { return periodSamples; }
    int getArrivalWindowSamples() const noexcept { return arrivalWindowSamples; }
    int getWrapSlackSamples() const noexcept { return wrapSlackSamples; }
    std::int64_t getDeviceBlockSamples() const noexcept { return deviceBlockSamples; }
    int getDeviceBufferSize() const noexcept { return deviceBufferSize; }
    std::size_t getMicRingCapacity() const noexcept { return micRing != nullptr ? micRing->samples.size() : 0; }
    const std::vector<int>& getEmitShiftSamples() const noexcept { return emitShiftSamples; }
    const std::vector<double>& getStoredTaus() const noexcept { return taus; }
    const std::vector<double>& getResidualTaus() const noexcept { return residualTaus; }
    bool isCompensationArmed() const noexcept { return compensationArmed; }
    const RunBudgets& getBudgets() const noexcept { return budgets; }
    double getRampWidthDb() const noexcept { return budgets.rampWidthDb; }
    double getBackoffDb() const noexcept { return backoffDb; }
    juce::File getRecordingFolder() const { return diag != nullptr ? diag->getFolder() : juce::File(); }
    bool isRecording() const noexcept { return diag != nullptr && diag->isOpen(); }
    LocalizationSignalSource& getSignalSource() noexcept { return signalSource; }
    std::uint32_t getStartEpoch() const noexcept { return startEpoch; }
    bool isPairMapValid() const noexcept { return pairMapValid.load (std::memory_order_relaxed); }
    int getPairMapTimerInterval() const noexcept { return pairMapTimer != nullptr ? pairMapTimer->getTimerInterval() : 0; }

    /** The parent folder runs are recorded under; the shared logs folder's
        "live_locate_diag" unless a test points it elsewhere. */
    juce::File diagnosticsParent;

    /** Passes to wait after the anchors change: one window of 40 ms passes, at least 10, plus 2. */
    static int settlePassesFor (std::int64_t periodSamples, double sampleRate);

protected:
    void run() override;

private:
    // One pass of the analysis loop and its steps.
    bool analysisPass (int settlePasses);
    void recordEpochChange (std::uint32_t epoch);
    void takeStreamAnchors();
    int clipBackoff (std::int64_t writePos, float peak, int clipCount, bool& frozen);
    void applyBackoffLevel();
    juce::var micBlock (std::int64_t writePos);
    double outOfBandRatioDb();
    void correlate (std::int64_t phaseA, std::vector<SlotDetection>& detections, double& co);
    void detectSlot (std::int64_t start, std::int64_t length, std::int64_t lagBase, float noise, SlotDetection& out);
    void writeRecord (const juce::var& record);
    void log (int level, int channel, const juce::String& text) const;
    bool readPairMap (bool& valid, double& slope, double& inOrigin, double& outOrigin) const;
    void writePairMap (bool valid, double slope, double inOrigin, double outOrigin);

    // The gain law's pass and its record fields.
    void runGainLawPass (const std::vector<SlotDetection>* detections, std::int64_t nowSamples);
    void writeGainLawFields (juce::DynamicObject& record);
    void resetGainLawState();

    // start's steps.
    bool refusedSlot (const StartParams& params);
    bool prepareCorrelator (bool zadoffChu, int slots);
    juce::var runHeader (const StartParams& params) const;
    void openRecording (const StartParams& params);

    LocalizationDeviceLayer& deviceLayer;
    WizardDebugLogger* const logger;

    LocalizationSignalSource signalSource;
    ProbeCorrelator correlator;
    std::unique_ptr<MicRing> micRing;
    std::unique_ptr<LocalizationDiag> diag;
    std::unique_ptr<PairMapTimer> pairMapTimer;
    std::unique_ptr<juce::dsp::FFT> diagFft;
    std::vector<float> diagFftBuffer;
    std::vector<double> diagSpectrum;
    std::vector<std::vector<float>> recordedCodes; // kept for "codes.f32" when recording

    // Run configuration.
    std::atomic<bool> running { false };
    double sampleRate = 0.0;
    std::vector<Point3> speakerPositions;
    std::vector<double> taus, residualTaus;
    int micChannel = 0;
    int dims = 3;
    bool compensationArmed = false;
    double tofBoundSec = 0.0;
    bool strictAbsolute = false;
    std::uint32_t startEpoch = 0;
    std::int64_t periodSamples = 16384;
    int arrivalWindowSamples = 0;
    int wrapSlackSamples = 0;
    std::int64_t deviceBlockSamples = 0;
    int deviceBufferSize = 0; // before clamping, as the header reports it
    std::vector<int> emitShiftSamples;
    double hullM = 0.0;
    bool zadoffChuRun = false;

    // Budgets, gain law and guards of the run (the law lives in budgets.gainLaw).
    RunBudgets budgets;
    std::vector<double> appliedGainsDb;
    std::vector<int> lawWraps;
    std::vector<std::uint8_t> lawDisqualified, lawDelayKnown;
    std::vector<std::int64_t> lawDelaySamples;
    std::vector<LocalizationGainLaw::SlotInput> lawInputs;
    std::vector<float> desiredGains, appliedGains;
    int rampRederiveCount = 0;
    bool rampRederiveLogged = false, rampInertLogged = false, rampRederivedThisPass = false, lawDropLogged = false;

    PositionSolverState solver;

    // Pair map snapshot.
    std::atomic<int> pairMapSeq { 0 };
    std::atomic<bool> pairMapValid { false };
    std::atomic<double> pairMapSlope { 1.0 }, pairMapInOrigin { 0.0 }, pairMapOutOrigin { 0.0 };
    PairSampleMapCache pairMapCache;
    int pairMapSlowIntervalMs = 0, pairMapFastIntervalMs = 0;

    // Run-loop state.
    std::vector<float> analysisWindow;
    bool gainLawInert = false, gainLawInertLogged = false;
    std::atomic<bool> epochBreak { false };
    bool passLoopbackValid = false, passClockValid = false, passClockStep = false;
    std::int64_t passLoopbackSamples = 0, passClockSamples = 0;
    int anchorSource = 0;
    std::int64_t anchorSamples = 0;
    bool hasAnchor = false;
    bool anchorsDisagree = false, disagreeLogged = false;
    std::int64_t settleRecordAnchor = 0, settlePlayAnchor = 0;
    bool settleAnchorsSeen = false;
    int settleCountdown = 0;
    std::int64_t micCursor = 0;
    bool micCursorValid = false;
    double backoffDb = 0.0;
    bool backoffHold = false;
    std::int64_t backoffHoldUntil = 0;
    bool backoffFloorLogged = false, backoffReturnLogged = false, backoffRestLogged = false;
    std::vector<std::uint8_t> lateFlags;

    mutable Platform::PriorityInheritingMutex resultLock;
    Solution latestSolution;
    bool hasSolution = false;
    int solutionCount = 0;

    JUCE_DECLARE_NON_COPYABLE (LocalizationController)
};
} // namespace RezovErizo::Wizard
