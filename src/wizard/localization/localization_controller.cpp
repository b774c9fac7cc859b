/*
 * Runs one localization session at a time: it checks a request, prepares the probe signals and
 * matched filters, attaches the probe source and microphone ring to the audio device layer and
 * starts an analysis thread. start works in a fixed order, because later steps read what earlier
 * ones set, and touches the layer's capture and sources only when everything is sized. stop joins
 * the thread before it closes the recording and detaches the audio. Results are shared under
 * resultLock, while the mapping between two device clocks goes through a sequence counter that
 * lets readers notice a write in progress.
 */
#include "wizard/localization/localization_controller.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr int maxOutputChannel = 63;
constexpr double speedOfSoundMps = 343.0;

// Keeps the order, so an index in the output is still the slot index; an empty vector gives an
// empty array, not a void value.
juce::var numberArray (const std::vector<double>& values)
{
    juce::Array<juce::var> out;
    for (double v : values)
        out.add (v);
    return out;
}

juce::var intArray (const std::vector<int>& values)
{
    juce::Array<juce::var> out;
    for (int v : values)
        out.add (v);
    return out;
}

// Doubles p from 1 until it reaches n: 5 gives 8, 8 stays 8, and zero or less gives 1. The result
// is an int, so n must not exceed 2^30.
int smallestPowerOfTwoAtLeast (std::int64_t n)
{
    int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}
} // namespace

// The logger may be null, and log then drops the text. The layer must outlive this object, since
// the destructor calls stop, which detaches the source and the ring from it.
LocalizationController::LocalizationController (LocalizationDeviceLayer& layer, WizardDebugLogger* loggerToUse)
    : juce::Thread ("LocalizationAnalysis"), deviceLayer (layer), logger (loggerToUse)
{
    diagnosticsParent = LocalizationDiag::defaultParentFolder();
}

LocalizationController::~LocalizationController()
{
    // A recording still open here is closed by its recorder's destructor ("destroyed");
    // stop then finds nothing to close.
    signalThreadShouldExit();
    notify();
    waitForThreadToExit (-1);
    diag.reset();
    stop();
}

void LocalizationController::log (int level, int channel, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, channel, text);
}

// Counts the 40 ms passes that cover one period, rounded up, takes at least 10 and adds 2. 65536
// samples at 48000 Hz last 1.365 s, or 34.1 passes, so the result is 35 + 2 = 37. A zero, negative
// or NaN rate gets the minimum, 10 + 2 = 12.
int LocalizationController::settlePassesFor (std::int64_t periodSamples, double sampleRate)
{
    if (! (sampleRate > 0.0))
        return 12;
    const auto passes = std::ceil (static_cast<double> (periodSamples) / sampleRate / 0.04);
    return static_cast<int> (std::max (passes, 10.0)) + 2;
}

// Copies solution and count under one lock, so the two belong together. Both are filled even when
// the return value is false, and the solution must then be ignored: stop lowers hasSolution but
// leaves the old values in place.
bool LocalizationController::readSolution (Solution& out, int& count) const
{
    const std::lock_guard<Platform::PriorityInheritingMutex> guard (resultLock);
    out = latestSolution;
    count = solutionCount;
    return hasSolution;
}

void LocalizationController::armLoopbackAnchor (std::int64_t samples, std::int64_t streamPosition, double hostMs)
{
    loopbackAnchorSamples = samples;
    loopbackAnchorStreamPos = streamPosition;
    loopbackAnchorHostMs = hostMs;
    // Raised last, so that code which sees the flag finds the three values already written.
    loopbackAnchorArmed = true;
}

void LocalizationController::disarmLoopbackAnchor()
{
    loopbackAnchorArmed = false;
    loopbackAnchorSamples = 0;
    loopbackAnchorStreamPos = -1;
    loopbackAnchorHostMs = 0.0;
}

// Values first, flag last, as for the loopback anchor. start disarms neither anchor, so one armed
// beforehand counts for the next run.
void LocalizationController::armClockSyncAnchor (std::int64_t samples, std::int64_t wallMs, bool stepped, double hostMs)
{
    clockSyncAnchorSamples = samples;
    clockSyncAnchorWallMs = wallMs;
    clockSyncAnchorStep = stepped;
    clockSyncAnchorHostMs = hostMs;
    clockSyncAnchorArmed = true;
}

void LocalizationController::disarmClockSyncAnchor()
{
    clockSyncAnchorArmed = false;
    clockSyncAnchorSamples = 0;
    clockSyncAnchorWallMs = -1;
    clockSyncAnchorStep = false;
    clockSyncAnchorHostMs = 0.0;
}

// Returns true when the request must be refused, after logging the first bad slot only. Channels
// {0, 3, 0} fail at k = 2 with j = 0 and are reported as slots 0 and 2; channel 63 passes and 64
// does not.
bool LocalizationController::refusedSlot (const StartParams& params)
{
    const auto slots = params.outputChannels.size();
    for (int k = 0; k < slots; ++k)
    {
        const int channel = params.outputChannels[k];
        juce::String text;
        if (channel < 0 || channel > maxOutputChannel)
        {
            text = juce::String::fromUTF8 ("LocalizationController: refusing to start \xe2\x80\x94 output channel ") + juce::String (channel)
                 + " (slot " + juce::String (k) + ") is outside 0.." + juce::String (maxOutputChannel)
                 + " and would be dropped, misaligning every later slot";
        }
        else
        {
            for (int j = 0; j < k; ++j)
                if (params.outputChannels[j] == channel)
                {
                    text = juce::String::fromUTF8 ("LocalizationController: refusing to start \xe2\x80\x94 output channel ") + juce::String (channel)
                         + " appears in slots " + juce::String (j) + " and " + juce::String (k)
                         + "; the duplicate would be dropped, misaligning every later slot";
                    break;
                }
        }
        if (text.isNotEmpty())
        {
            log (0, 4, text);
            return true;
        }
    }
    return false;
}

// Loads the correlator with the codes the source has generated, so signalSource must be configured
// and periodSamples set first. With zadoffChu each slot has its own code; otherwise the slots
// share one code and are told apart by the stride. A wrong number of codes, or a code that is not
// L samples long, fails before the correlator is prepared.
bool LocalizationController::prepareCorrelator (bool zadoffChu, int slots)
{
    const auto L = static_cast<std::size_t> (periodSamples);
    const int order = signalSource.getPeriodOrder();
    recordedCodes.clear();
    if (zadoffChu)
    {
        const auto& codes = signalSource.getSlotCodes();
        if (static_cast<int> (codes.size()) != slots)
            return false;
        for (const auto& code : codes)
            if (code.size() != L)
                return false;
        correlator.prepareMultiCode (codes, order, slots);
        recordedCodes = codes;
    }
    else
    {
        const auto& code = signalSource.getSharedCode();
        if (code.size() != L)
            return false;
        correlator.prepareSingleCode (code, order, signalSource.getSlotStride(), slots);
        recordedCodes.push_back (code);
    }
    return correlator.isReady();
}

// Returns false without going live if the request, the device, the probes or the filters fail. A
// run in progress has by then been stopped, and members such as sampleRate may already hold new
// values. Nothing is attached to the device layer before the last failure point, so a false return
// leaves nothing to detach.
bool LocalizationController::start (const StartParams& params)
{
    // 1-3: a live run ends first; the request must name K distinct slots.
    if (running.load())
        stop();
    const int K = params.outputChannels.size();
    // At least two slots are needed, with one position each. Delays are compulsory only for an
    // absolute run.
    if (K < 2 || static_cast<int> (params.speakerPositions.size()) != K
        || (params.absolute && static_cast<int> (params.taus.size()) != K))
        return false;
    if (refusedSlot (params))
        return false;

    // 4-5: the device.
    const double fs = deviceLayer.getCurrentSampleRate();
    sampleRate = fs;
    if (! (fs > 0.0))
        return false;
    const auto device = deviceLayer.currentDevice();
    int block = device.has_value() ? device->bufferSizeSamples : 512;
    const bool twoDevices = deviceLayer.isTwoDeviceMode();
    if (twoDevices)
        block = std::max (block, deviceLayer.pairDeviceBufferSize());
    deviceBufferSize = block;
    // The raw size stays in deviceBufferSize: a block of 16384 is recorded as such but enters the
    // budgets as 8192.
    deviceBlockSamples = std::clamp<std::int64_t> (block, 0, 8192);

    // 6-7: the request's geometry and the emit shifts of compensated cyclic runs.
    zadoffChuRun = params.zadoffChu;
    speakerPositions = params.speakerPositions;
    // A list of the wrong length is dropped whole, not matched to some of the slots.
    taus = static_cast<int> (params.taus.size()) == K ? params.taus : std::vector<double> {};
    micChannel = params.micChannel;
    dims = params.dims == 2 ? 2 : 3;
    // std::max alone would let NaN through: comparisons with NaN are false, so it would return its
    // first argument.
    tofBoundSec = std::isnan (params.tofBoundSec) ? 0.0 : std::max (params.tofBoundSec, 0.0);
    compensationArmed = ! params.zadoffChu && params.tauCurrent && ! taus.empty();
    emitShiftSamples.assign (static_cast<std::size_t> (K), 0);
    residualTaus = taus;
    if (compensationArmed)
        for (std::size_t k = 0; k < taus.size(); ++k)
        {
            // A slot without a finite delay keeps shift 0 and its non-finite residual, while the
            // other slots are still compensated.
            if (! std::isfinite (taus[k]))
                continue;
            // The shift takes up the delay except for a margin of 1.5 ms. A delay of 10 ms at
            // 48000 Hz gives 480 - 72 = 408 samples, and the residual below is 0.010 - 408 / 48000
            // = 0.0015 s. A delay of 1 ms lies inside the margin: 48 - 72 is raised to 0 and the
            // residual stays 1 ms.
            const auto shift = std::max<long long> (0, std::llround (taus[k] * fs) - std::llround (0.0015 * fs));
            emitShiftSamples[k] = static_cast<int> (std::min<long long> (shift, std::numeric_limits<int>::max()));
            residualTaus[k] = taus[k] - emitShiftSamples[k] / fs;
        }

    // 8-9: the probes.
    ProbeConfiguration probes;
    probes.zadoffChu = params.zadoffChu;
    probes.periodOrder = std::clamp (params.periodOrder, 14, 16);
    probes.bandLowHz = params.bandLowHz;
    probes.bandHighHz = params.bandHighHz;
    probes.amplitude = std::clamp (params.amplitude, 0.0f, 1.0f);
    for (int k = 0; k < K; ++k)
        probes.slotChannels.push_back (params.outputChannels[k]);
    probes.slotOffsets = emitShiftSamples;
    if (! signalSource.configure (probes))
        return false;
    signalSource.resetGains();
    signalSource.prepareToPlay (static_cast<int> (deviceBlockSamples), fs);
    // Read back from the source because the order was clamped above; the filters, windows, ring
    // and budgets below are sized from it.
    periodSamples = signalSource.getPeriodSamples();
    const auto L = periodSamples;

    // 10-11: the matched filters and the arrival window.
    if (! prepareCorrelator (params.zadoffChu, K))
        return false;
    // With a code per slot an arrival may lie anywhere in the period. With a shared code the
    // window is one stride, since a later arrival would fall into the next slot's share.
    arrivalWindowSamples = params.zadoffChu ? static_cast<int> (L) : signalSource.getSlotStride();
    const int P = arrivalWindowSamples;
    // A tenth of the window, at least 22 samples and at most the window itself: P = 4096 gives
    // 409, P = 100 gives 22 and P = 10 gives 10.
    wrapSlackSamples = std::min (P, std::max (22, static_cast<int> (0.1 * P)));
    correlator.extraOffset = 0;
    analysisWindow.assign (static_cast<std::size_t> (L), 0.0f);

    // 12: a fresh ring; the old one was taken back from the device layer by stop.
    micRing = std::make_unique<MicRing> (static_cast<std::size_t> (smallestPowerOfTwoAtLeast (4 * L)));

    // 13: the recording's spectrum.
    diagFft.reset();
    // clear alone keeps the capacity, so shrink_to_fit follows to ask for the memory back when
    // this run records nothing.
    diagFftBuffer.clear();
    diagFftBuffer.shrink_to_fit();
    diagSpectrum.clear();
    diagSpectrum.shrink_to_fit();
    if (! params.recordDiagnostics)
        recordedCodes.clear();
    else
    {
        diagFft = std::make_unique<juce::dsp::FFT> (signalSource.getPeriodOrder());
        diagFftBuffer.assign (static_cast<std::size_t> (2 * L), 0.0f);
        diagSpectrum.assign (static_cast<std::size_t> (L / 2 + 1), 0.0);
    }

    // 14: budgets, the gain-law gate and the start line.
    RunBudgetInputs inputs;
    inputs.sampleRate = fs;
    inputs.periodSamples = L;
    inputs.slotCount = correlator.getSlotCount();
    inputs.zadoffChu = params.zadoffChu;
    inputs.taus = taus;
    inputs.tofBoundSec = tofBoundSec;
    inputs.compensationArmed = compensationArmed;
    inputs.emitShiftSamples = emitShiftSamples;
    inputs.deviceBlockSamples = deviceBlockSamples;
    inputs.codeBandPower = signalSource.getCodeBandPower();
    inputs.refPeaks = params.refPeaks;
    inputs.gainLawRequested = params.gainLawRequested;
    inputs.delayVerified = params.delayVerified;
    inputs.staleTauEpoch = params.staleTauEpoch;
    // Anchor state is sampled at this moment, so an anchor must be armed before start to count in
    // these budgets.
    inputs.loopbackAnchorArmed = loopbackAnchorArmed.load();
    inputs.clockSyncAnchorArmed = clockSyncAnchorArmed.load();
    inputs.loopbackRowPings = loopbackRowPings.load();
    inputs.effectiveBand = signalSource.getEffectiveBand();
    // Must come before the budgets are derived: it resets fields inside budgets and would wipe the
    // new gain law.
    resetGainLawState();
    budgets = deriveRunBudgets (inputs);
    const auto S = static_cast<std::size_t> (inputs.slotCount);
    appliedGainsDb.assign (S, 0.0);
    lateFlags.assign (S, 0);
    // Without the law these vectors stay empty after the reset, so code that indexes them must
    // check gainLawEnabled first.
    if (budgets.gainLawEnabled)
    {
        lawWraps.assign (S, 0);
        lawDisqualified.assign (S, 0);
        lawDelayKnown.assign (S, 0);
        lawDelaySamples.assign (S, 0);
        LocalizationGainLaw::SlotInput none;
        // NaN marks a level that is not known yet; 0 would read as a real 0 dB.
        none.referenceDb = none.codePowerDb = std::numeric_limits<double>::quiet_NaN();
        lawInputs.assign (S, none);
        desiredGains.assign (S, 1.0f);
        appliedGains.assign (S, 1.0f);
    }
    log (2, 0, runStartReportLine (inputs, budgets));

    // 15: the solver and the run loop start afresh.
    hullM = maxPairwiseDistance (speakerPositions);
    solver = PositionSolverState {};
    solver.speedOfSound = speedOfSoundMps;
    solver.solverDims = dims;
    solver.solverAbsolute = params.absolute;
    solver.smoothingAlpha = 0.35;
    solver.maxSmoothingStepM = 0.5;
    // The time sound needs to cross half the layout, with a floor of 1 ms. A hull of 4 m gives 2 /
    // 343 = 5.8 ms; below about 0.69 m the floor applies.
    solver.resGateSec = std::max (0.001, 0.5 * hullM / speedOfSoundMps);
    strictAbsolute = params.absolute;
    epochBreak = false;
    passLoopbackValid = passClockValid = passClockStep = false;
    passLoopbackSamples = passClockSamples = 0;
    anchorSource = 0;
    anchorSamples = 0;
    hasAnchor = false;
    anchorsDisagree = disagreeLogged = false;
    settleRecordAnchor = settlePlayAnchor = 0;
    settleAnchorsSeen = false;
    settleCountdown = 0;
    {
        const std::lock_guard<Platform::PriorityInheritingMutex> guard (resultLock);
        hasSolution = false;
        latestSolution = {};
    }
    startEpoch = deviceLayer.currentStreamEpochNumber();

    // 16: the recording.
    diag.reset();
    micCursor = 0;
    micCursorValid = false;
    // The header quotes the budgets, the solver's gate and the hull, so this step cannot move
    // above the ones that set them.
    if (params.recordDiagnostics)
        openRecording (params);

    // 17: hand the ring and the probes to the device layer.
    deviceLayer.setMonitoringChannel (micChannel);
    // The layer receives raw pointers while this object keeps ownership, so ring and source must
    // stay alive until stop has withdrawn them. The source is registered twice, as probe source
    // and as audio source, and stop undoes both.
    deviceLayer.setLocalizationCapture (micRing.get());
    deviceLayer.setLocalizationProbeSource (&signalSource);
    deviceLayer.addAudioSource (&signalSource);
    signalSource.startProbes();

    // 18-19: live; the pair map from scratch.
    running = true;
    writePairMap (false, 1.0, 0.0, 0.0);
    pairMapCache.hasMap = false;
    pairMapCache.cutoffPos = 0;
    pairMapCache.keyValid = false;
    if (twoDevices)
    {
        // Runs before the timer exists, hence the null check inside it, and gives the analysis
        // thread a map before that thread starts.
        refreshPairMap();
        pairMapTimer = std::make_unique<PairMapTimer> (*this);
        const auto pairBlock = std::max<std::int64_t> (deviceBlockSamples, deviceLayer.pairDeviceBufferSize());
        // The fast interval is one block and the slow one eleven: 512 samples at 48000 Hz give 11
        // ms and 117 ms.
        pairMapFastIntervalMs = std::max (1, static_cast<int> (std::lround (static_cast<double> (pairBlock) / fs * 1000.0)));
        pairMapSlowIntervalMs = std::max (1, static_cast<int> (std::lround (static_cast<double> (pairBlock) / fs * 11.0 * 1000.0)));
        pairMapTimer->startTimer (pairMapSlowIntervalMs);
    }

    // 20.
    startThread (juce::Thread::Priority::normal);
    return true;
}

// Also runs in full when nothing is live, as it may when the destructor calls it. It waits without
// limit for the analysis thread, so it must not be called from that thread.
void LocalizationController::stop()
{
    running.exchange (false);

    // Signalled, woken and joined: the loop checks the request at least every 40 ms, and a
    // thread that is killed could leave the recorder or the law half-written.
    signalThreadShouldExit();
    notify();
    waitForThreadToExit (-1);

    // The timer goes before the map is written, because writePairMap allows one writer at a time.
    // That write withdraws only the validity and puts the last slope and origins back unchanged.
    pairMapTimer.reset();
    writePairMap (false, pairMapSlope.load (std::memory_order_relaxed), pairMapInOrigin.load (std::memory_order_relaxed),
                  pairMapOutOrigin.load (std::memory_order_relaxed));

    if (diag != nullptr)
    {
        auto extra = std::make_unique<juce::DynamicObject>();
        // Read here because resetGainLawState below sets the count to zero.
        extra->setProperty ("ramp_rederives", rampRederiveCount);
        diag->closeWithEndEvent ("stop", juce::var (extra.release()));
        diag.reset();
    }

    resetGainLawState();

    // Asked for while the source is still attached, since a detached source gets no more blocks in
    // which to fade.
    signalSource.fadeOutProbes();
    // The layer returns only once no block holds the source or the ring.
    deviceLayer.setLocalizationProbeSource (nullptr);
    deviceLayer.removeAudioSource (&signalSource);
    deviceLayer.setLocalizationCapture (nullptr);
    signalSource.resetGains();

    const std::lock_guard<Platform::PriorityInheritingMutex> guard (resultLock);
    hasSolution = false;
}

// Puts the law back to the state of a run without one. The vectors become empty, not zeroed, and
// start sizes them again if the law is enabled. An unknown ramp width is NaN, which keeps it apart
// from a width of 0.
void LocalizationController::resetGainLawState()
{
    budgets.gainLaw.reset();
    budgets.gainLawEnabled = false;
    budgets.rampWidthDb = std::numeric_limits<double>::quiet_NaN();
    budgets.rampLatencyHops = 0.0;
    budgets.rampBandHops = 0.0;
    budgets.rampBudgetValid = false;
    budgets.rampHopSamples = 0;
    lawWraps.clear();
    lawDisqualified.clear();
    lawDelayKnown.clear();
    lawDelaySamples.clear();
    lawInputs.clear();
    desiredGains.clear();
    appliedGains.clear();
    rampRederiveCount = 0;
    rampRederiveLogged = rampInertLogged = rampRederivedThisPass = false;
    lawDropLogged = false;
    gainLawInert = gainLawInertLogged = false;
    backoffDb = 0.0;
    backoffHoldUntil = 0;
    backoffHold = false;
    backoffFloorLogged = backoffReturnLogged = backoffRestLogged = false;
}

// The count is odd during a write and even otherwise, going for example from 6 to 7 and then 8.
// Writers do not exclude one another, and two overlapping writes could show an even count halfway,
// so callers must see to it that only one runs.
void LocalizationController::writePairMap (bool valid, double slope, double inOrigin, double outOrigin)
{
    pairMapSeq.fetch_add (1, std::memory_order_acq_rel);
    pairMapValid.store (valid, std::memory_order_relaxed);
    pairMapSlope.store (slope, std::memory_order_relaxed);
    pairMapInOrigin.store (inOrigin, std::memory_order_relaxed);
    pairMapOutOrigin.store (outOrigin, std::memory_order_relaxed);
    pairMapSeq.fetch_add (1, std::memory_order_release);
}

// The return value tells whether a read finished with the count unchanged; valid tells whether
// that set is a usable map, so callers need both. Readers take no lock and retry when a write
// overlaps.
bool LocalizationController::readPairMap (bool& valid, double& slope, double& inOrigin, double& outOrigin) const
{
    // Bounded so that a stalled writer cannot hold the reader for ever. On giving up only valid is
    // forced to false; the other outputs may be untouched or mixed.
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const int before = pairMapSeq.load (std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;
        valid = pairMapValid.load (std::memory_order_relaxed);
        slope = pairMapSlope.load (std::memory_order_relaxed);
        inOrigin = pairMapInOrigin.load (std::memory_order_relaxed);
        outOrigin = pairMapOutOrigin.load (std::memory_order_relaxed);
        // Keeps the four loads above from slipping past the second look at the count, which would
        // make the comparison meaningless.
        std::atomic_thread_fence (std::memory_order_acquire);
        if (pairMapSeq.load (std::memory_order_relaxed) == before)
            return true;
    }
    valid = false;
    return false;
}

// Publishes the best map available: an invalid one with a single device, the computed clock map if
// there is one, otherwise an identity. In two-device mode readers thus get a valid map even before
// the clocks can be related.
void LocalizationController::refreshPairMap()
{
    if (! deviceLayer.isTwoDeviceMode())
    {
        writePairMap (false, pairMapSlope.load (std::memory_order_relaxed), pairMapInOrigin.load (std::memory_order_relaxed),
                      pairMapOutOrigin.load (std::memory_order_relaxed));
        return;
    }
    PairSampleMap map;
    computeLoopbackPairMap (map, pairMapCache, deviceLayer);
    if (! map.noMap)
    {
        writePairMap (true, map.slope, map.inOrigin, map.outOrigin);
        if (pairMapTimer != nullptr)
        {
            const int interval = map.stepAdjusted ? pairMapFastIntervalMs : pairMapSlowIntervalMs;
            // startTimer restarts the countdown of a running timer, so it is called only when the
            // interval changes.
            if (interval > 0 && interval != pairMapTimer->getTimerInterval())
                pairMapTimer->startTimer (std::max (1, interval));
        }
        return;
    }
    // No clock map yet: the identity anchored where both streams stand now.
    const auto mainPos = deviceLayer.mainStreamPosition();
    const auto inputPos = deviceLayer.pairInputStreamPosition().value_or (mainPos);
    writePairMap (true, 1.0, static_cast<double> (inputPos), static_cast<double> (mainPos));
}

// Describes the run as start has set it up, so budgets, geometry and solver must be final. Some
// keys depend on the scheme or on the gain law: slot_stride is 0 with zadoffChu, and without the
// law the ramp width is NaN and its latency 0.
juce::var LocalizationController::runHeader (const StartParams& params) const
{
    auto header = std::make_unique<juce::DynamicObject>();
    auto& h = *header;
    const int K = params.outputChannels.size();
    h.setProperty ("fs", sampleRate);
    h.setProperty ("L", static_cast<juce::int64> (periodSamples));
    h.setProperty ("period_order", signalSource.getPeriodOrder());
    h.setProperty ("K", K);
    h.setProperty ("scheme", params.zadoffChu ? "zc" : "cyclic");
    h.setProperty ("slot_stride", params.zadoffChu ? 0 : signalSource.getSlotStride());
    juce::Array<juce::var> channels, positions;
    for (int k = 0; k < K; ++k)
        channels.add (params.outputChannels[k]);
    for (const auto& p : speakerPositions)
        positions.add (juce::Array<juce::var> { p[0], p[1], p[2] });
    h.setProperty ("channels", channels);
    h.setProperty ("mic_channel", micChannel);
    h.setProperty ("positions", positions);
    h.setProperty ("taus", numberArray (taus));
    h.setProperty ("absolute", params.absolute);
    h.setProperty ("tau_current", params.tauCurrent);
    h.setProperty ("bulk_delay_samples", 0);
    h.setProperty ("detector_rule", 3);
    h.setProperty ("emit_shift_samples", intArray (emitShiftSamples));
    h.setProperty ("residual_tau_sec", numberArray (residualTaus));
    h.setProperty ("tof_bound_s", tofBoundSec);
    h.setProperty ("arrival_slack_s", 0.002);
    h.setProperty ("arrival_window_samples", arrivalWindowSamples);
    h.setProperty ("wrap_slack_samples", wrapSlackSamples);
    h.setProperty ("res_gate_s", solver.resGateSec);
    h.setProperty ("hull_m", hullM);
    h.setProperty ("amplitude", static_cast<double> (params.amplitude));
    h.setProperty ("dim", params.dims);
    // This is the band as requested; band_effective further down holds the one from the budgets.
    h.setProperty ("band", juce::Array<juce::var> { params.bandLowHz, params.bandHighHz });
    h.setProperty ("gain_law", budgets.gainLawEnabled);
    h.setProperty ("reference_db", numberArray (budgets.referenceDb));
    h.setProperty ("code_band_power", numberArray (budgets.codeBandPower));
    h.setProperty ("live_amp_per_unit_headroom", static_cast<double> (RunBudgets::liveAmpPerUnitHeadroom));
    h.setProperty ("reference_mode", "MinOfLiveFloored");
    h.setProperty ("delay_verified", params.delayVerified);
    h.setProperty ("taus_complete", std::isfinite (budgets.tauMaxSec));
    h.setProperty ("tau_max_s", budgets.tauMaxSec);
    h.setProperty ("d_max_samples", static_cast<juce::int64> (budgets.dMaxSamples));
    h.setProperty ("unwrap_slack_samples", static_cast<juce::int64> (budgets.unwrapSlackSamples));
    h.setProperty ("loopback_anchor", budgets.loopbackAnchorArmedAtStart);
    h.setProperty ("loopback_row_pings", budgets.loopbackRowPingsAtStart);
    h.setProperty ("clock_sync", budgets.clockSyncArmedAtStart);
    h.setProperty ("d_gate_reason", "chain inconsistent with the nearfield taus");
    h.setProperty ("ramp_foot_db", LocalizationGainLaw::detectionThresholdDb);
    h.setProperty ("ramp_width_db", budgets.gainLawEnabled && std::isfinite (budgets.rampWidthDb) ? juce::var (budgets.rampWidthDb)
                                                                                                  : juce::var (std::numeric_limits<double>::quiet_NaN()));
    h.setProperty ("ramp_latency_hops", budgets.gainLawEnabled ? budgets.rampLatencyHops : 0.0);
    h.setProperty ("ramp_hop_samples", static_cast<juce::int64> (budgets.gainLawEnabled ? budgets.rampHopSamples : 0));
    h.setProperty ("softmin_tau_db", 0.0);
    h.setProperty ("backoff_step_db", RunBudgets::clipKickDb);
    const auto& e = budgets.oobEdgesHz;
    h.setProperty ("oob_edges", juce::Array<juce::var> { e[0], e[1], e[2], e[3] });
    h.setProperty ("band_effective", juce::Array<juce::var> { budgets.bandEffectiveLowHz, budgets.bandEffectiveHighHz });
    h.setProperty ("oob_usable", budgets.oobUsable);
    h.setProperty ("clip_level", static_cast<double> (0.99f));
    h.setProperty ("buffer_size", deviceBufferSize);
    h.setProperty ("device_block_samples", static_cast<juce::int64> (deviceBlockSamples));
    h.setProperty ("epoch", static_cast<juce::int64> (startEpoch));
    if (const auto device = deviceLayer.currentDevice())
    {
        h.setProperty ("device", device->name);
        h.setProperty ("device_type", device->typeName);
    }
    h.setProperty ("build_time", LocalizationDiag::buildTime());
    // release is needed because juce::var takes over the object by reference count; the unique_ptr
    // would otherwise delete it as well.
    return juce::var (header.release());
}

// A recording that cannot be opened does not stop the run: the failure is logged and diag stays
// null.
void LocalizationController::openRecording (const StartParams& params)
{
    // Held locally until open succeeds, so a non-null diag means an open recording, which stop
    // relies on when it writes the end event.
    auto recorder = std::make_unique<LocalizationDiag>();
    if (recorder->open (diagnosticsParent, runHeader (params), recordedCodes))
    {
        log (2, 0, "LocalizationDiag: recording to " + recorder->getFolder().getFullPathName());
        diag = std::move (recorder);
    }
    else
    {
        log (0, 4, "LocalizationDiag: could not open recording files under " + diagnosticsParent.getFullPathName()
                       + juce::String::fromUTF8 (" \xe2\x80\x94 running without diagnostics"));
    }
}
} // namespace RezovErizo::Wizard
