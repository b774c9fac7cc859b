// The analysis thread of LocalizationController: one pass about every 40 ms over the
// newest probe period of the microphone.

#include "wizard/localization/localization_controller.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr float clipLevel = 0.99f;
constexpr double restPeak = 0.3130655; // 0.99 x 10^(-10/20): within one kick of full scale
// Bounds the period counts in uniquePeriodCount, so that a count times its period stays below 2^62
// and still leaves room in 64 bits for an edge added to it.
constexpr double twoTo62 = 4611686018427387904.0;
constexpr std::int64_t int64Top = std::numeric_limits<std::int64_t>::max();

// Turns NaN, infinity and negative values into 0, so a bad drift rate or age adds nothing to the
// disagreement threshold.
double clean (double x) { return std::isfinite (x) && x >= 0.0 ? x : 0.0; }

// The % operator keeps the sign of a negative i, hence the added L: with L = 10, -3 gives -3, then
// 7. Negative indices are ordinary here because searches start at -A. L must be above 0.
std::int64_t wrapIndex (std::int64_t i, std::int64_t L) { return ((i % L) + L) % L; }

juce::DynamicObject::Ptr newObject() { return new juce::DynamicObject(); }

juce::var pair (juce::var a, juce::var b) { return juce::Array<juce::var> { std::move (a), std::move (b) }; }

} // namespace

// The range, in samples, where a slot's edge may lie once whole periods are added. At 48 kHz with
// tau 1 ms, a 10 ms flight bound and slack 100, the unanchored range is 48 - 100 = -52 to 528 +
// 100 = 628. With an anchor of 5000 it is 5048 ± 580, thus 4468 to 5628: the flight bound then
// extends to both sides of the centre.
UnwrapWindow arrivalUnwrapWindow (double tau, double fs, double tofBound, double slack, bool anchored, std::int64_t anchorSamples)
{
    if (! anchored)
        return { tau * fs - slack, (tofBound + tau) * fs + slack };
    const double centre = static_cast<double> (anchorSamples) + fs * tau;
    const double half = slack + fs * tofBound;
    return { centre - half, centre + half };
}

// Looks for the whole number k that puts edge + k * period inside the window, and succeeds if
// exactly one does. For the window -52 to 628, edge 4900 and period 4800, the quotients -1.03 and
// -0.89 both round to -1, which moves the edge to 100. On failure count is left untouched.
bool uniquePeriodCount (const UnwrapWindow& window, double edge, double period, std::int64_t& count)
{
    const double kLo = std::ceil ((window.lo - edge) / period);
    const double kHi = std::floor ((window.hi - edge) / period);
    const double limit = twoTo62 / period;
    // Unequal bounds mean that no k fits (kLo above kHi) or several do, and neither tells which
    // period the edge belongs to. The finite and size tests must come before the cast, since
    // converting an out-of-range double to an integer is undefined; they also reject a zero
    // period.
    if (! std::isfinite (kLo) || ! std::isfinite (kHi) || std::abs (kLo) >= limit || std::abs (kHi) >= limit
        || std::abs (kLo) > 2147483647.0 || std::abs (kHi) > 2147483647.0 || kLo != kHi)
        return false;
    count = static_cast<std::int64_t> (kLo);
    return true;
}

void LocalizationController::run()
{
    // Worked out once per run, so a later change of period or rate would not alter the settle
    // count.
    const int settlePasses = settlePassesFor (signalSource.getPeriodSamples(), sampleRate);
    while (! threadShouldExit())
    {
        // False ends the thread for good; a pass that merely has nothing to solve returns true and
        // is tried again after the pause.
        if (! analysisPass (settlePasses))
            return;
        wait (40);
    }
}

void LocalizationController::writeRecord (const juce::var& record)
{
    // Without a diagnostics file the records are still built and then dropped here, so callers
    // need no check of their own before writing.
    if (diag != nullptr)
        diag->writeLine (record);
}

void LocalizationController::recordEpochChange (std::uint32_t epoch)
{
    // A latch: analysisPass calls this again on later passes while it is set, so the law stays
    // inert even if the epoch number were to match startEpoch again. It is set ahead of the early
    // return; the log and the record line happen once.
    gainLawInert = true;
    if (gainLawInertLogged)
        return;
    gainLawInertLogged = true;
    log (2, 0, "LocalizationController: the audio stream restarted mid-run (epoch " + juce::String (startEpoch) + " -> "
                   + juce::String (epoch)
                   + ") - the gain law is INERT for the rest of this run and its trim is frozen where it was. Two reasons, "
                     "both fatal to the run's constants: the device block may have changed since start, and the nearfield "
                     "tau epoch was verified against the stream that went away. The block used is the header's "
                     "\"device_block_samples\" (the analysis thread makes no device-manager call). The clip backoff still "
                     "runs. Logged once per run.");
    if (diag != nullptr)
    {
        auto line = newObject();
        line->setProperty ("ev", "law_inert_epoch");
        line->setProperty ("t", diag->millisecondsSinceOpen());
        line->setProperty ("epoch_from", static_cast<juce::int64> (startEpoch));
        line->setProperty ("epoch", static_cast<juce::int64> (epoch));
        writeRecord (juce::var (line.get()));
    }
}

// Copies the shared anchors into the pass fields once, so that the backoff hold, the unwrap gate
// and the record of one pass work with the same values even if an anchor is re-armed meanwhile. It
// must run before clipBackoff, which reads anchorSamples.
void LocalizationController::takeStreamAnchors()
{
    const double now = juce::Time::getMillisecondCounterHiRes();
    passLoopbackValid = loopbackAnchorArmed.load();
    passLoopbackSamples = passLoopbackValid ? loopbackAnchorSamples.load() : 0;

    bool mapValid = false;
    double slope = 1.0, inOrigin = 0.0, outOrigin = 0.0;
    readPairMap (mapValid, slope, inOrigin, outOrigin);
    // A live clock map of a two-device rig switches the device-clock anchor off.
    passClockValid = clockSyncAnchorArmed.load() && ! mapValid;
    passClockSamples = passClockValid ? clockSyncAnchorSamples.load() : 0;
    passClockStep = passClockValid && clockSyncAnchorStep.load();

    // Milliseconds to seconds. The floor of 0 covers an anchor stamped after now was read, which
    // would otherwise have a negative age.
    const double ageLoop = passLoopbackValid ? std::max (0.0, (now - loopbackAnchorHostMs.load()) * 0.001) : 0.0;
    const double ageClock = passClockValid ? std::max (0.0, (now - clockSyncAnchorHostMs.load()) * 0.001) : 0.0;
    const double older = std::max (ageLoop, ageClock);

    anchorsDisagree = false;
    double diff = 0.0, threshold = 0.0;
    if (passLoopbackValid && passClockValid)
    {
        diff = std::abs (static_cast<double> (passLoopbackSamples - passClockSamples));
        // The tolerance grows with the older reading, since the clocks may have drifted since
        // then. With slack 100, 2 samples per second and an age of 5 s it is 110: a difference of
        // 110 still agrees, 111 does not.
        threshold = static_cast<double> (budgets.unwrapSlackSamples) + clean (driftSlackPerSecond.load()) * clean (older);
        anchorsDisagree = diff > threshold;
    }
    // Loopback wins when both anchors are valid; the device clock is the fallback.
    anchorSource = passLoopbackValid ? 1 : passClockValid ? 2 : 0;
    anchorSamples = anchorSource == 1 ? passLoopbackSamples : anchorSource == 2 ? passClockSamples : 0;
    // Kept apart from anchorSamples because 0 samples is a legitimate anchor value.
    hasAnchor = anchorSource != 0;

    if (anchorsDisagree && ! disagreeLogged)
    {
        disagreeLogged = true;
        log (2, 0, "LocalizationController: the two stream anchors DISAGREE - loopback " + juce::String (passLoopbackSamples)
                       + " vs device clock " + juce::String (passClockSamples) + " samples, " + juce::String (diff, 0)
                       + " apart against a threshold of " + juce::String (threshold, 0) + " samples (the "
                       + juce::String (budgets.unwrapSlackSamples) + "-sample gate slack plus the drift the older of the two readings, "
                       + juce::String (older, 2) + " s old, can have accumulated). Every pass is WITHHELD while they disagree: "
                         "no position is published and the trim holds where it is. A loopback marker that locked a reflection, "
                         "or a driver whose position counter re-latched, can cause this. Logged once per run.");
    }
}

void LocalizationController::applyBackoffLevel()
{
    // Decibels to linear amplitude: -10 dB gives 0.316. The negated test below also catches NaN,
    // and the result is held between 0.0316228 (-30 dB) and full level.
    auto level = static_cast<float> (std::pow (10.0, backoffDb / 20.0));
    if (! (level > 0.0f))
        level = 0.0316228f;
    signalSource.setMasterGainTarget (std::clamp (level, 0.0316228f, 1.0f));
}

// Lowers the excitation when the microphone clips and brings it back slowly. Returns 0 for no
// action or a running hold, 1 for a kick down, 2 for clipping at the floor, 3 for a step up and 4
// for resting. frozen tells the caller to keep the gain law still. The hold is tested first,
// because the window still contains audio from before the kick and the same clipped samples would
// trigger another one.
int LocalizationController::clipBackoff (std::int64_t writePos, float peak, int clipCount, bool& frozen)
{
    frozen = false;
    // The hold is measured in microphone samples, not in time, so it ends when the ring has
    // actually received that much audio.
    if (backoffHold && backoffHoldUntil > writePos)
    {
        frozen = true;
        return 0;
    }
    backoffHold = false;
    if (clipCount > 0 && backoffDb <= RunBudgets::clipFloorDb)
    {
        frozen = true;
        if (! backoffFloorLogged)
        {
            backoffFloorLogged = true;
            log (2, 0, "LocalizationController: clipping persists at the backoff floor (" + juce::String (RunBudgets::clipFloorDb, 0)
                           + " dB) - the excitation cannot be turned down further. A microphone parked centimetres from a "
                             "driver can out-clip the floor (3 m to 5 cm is +35 dB): move the mic away from the speaker or "
                             "lower the input gain.");
        }
        return 2;
    }
    if (clipCount > 0)
    {
        // The last kick may be shorter than the others: it stops at the floor, and the branch
        // above takes over from there.
        backoffDb = std::max (RunBudgets::clipFloorDb, backoffDb - RunBudgets::clipKickDb);
        applyBackoffLevel();
        backoffHold = true;
        const auto& b = budgets;
        // The anchor is added as further stream delay. It counts when positive, and the half-range
        // tests keep the sum below from overflowing.
        const std::int64_t extra = anchorSamples > 0 && anchorSamples < int64Top / 2 && b.dMaxSamples < int64Top / 2 ? anchorSamples : 0;
        // After the ramp and the delays one whole period more must pass, because the window spans
        // a period and would otherwise still show the old level. With a ramp of 2400, dMaxSamples
        // 1000, period 48000 and anchor 500, the hold ends 51900 samples after writePos.
        backoffHoldUntil = writePos + b.clipRampSamples + b.dMaxSamples + periodSamples + extra;
        // A new kick opens a new episode, so the floor, return and rest messages may each appear
        // once more.
        backoffFloorLogged = backoffReturnLogged = backoffRestLogged = false;
        frozen = true;
        log (2, 0, "LocalizationController: clip backoff kick to " + juce::String (backoffDb, 1) + " dB (" + juce::String (clipCount)
                       + " samples at or past " + "0.99" + ", window peak " + juce::String (static_cast<double> (peak), 3)
                       + "); holding until writePos " + juce::String (backoffHoldUntil));
        return 1;
    }
    // Below 0.313 the level could rise by 10 dB and still stay under the clip level: 0.30 would
    // become 0.95. Returning from a higher peak could clip again and make the level swing up and
    // down.
    if (backoffDb < 0.0 && peak < restPeak)
    {
        backoffDb = std::min (0.0, backoffDb + RunBudgets::clipReturnDbPerPass);
        applyBackoffLevel();
        if (! backoffReturnLogged)
        {
            backoffReturnLogged = true;
            log (2, 0, "LocalizationController: clip backoff returning from " + juce::String (backoffDb - RunBudgets::clipReturnDbPerPass, 2)
                           + " dB at " + "0.25" + " dB/pass");
        }
        return 3;
    }
    if (backoffDb < 0.0)
    {
        if (! backoffRestLogged)
        {
            backoffRestLogged = true;
            log (2, 0, "LocalizationController: clip backoff resting at " + juce::String (backoffDb, 1) + " dB - the window peak ("
                           + juce::String (static_cast<double> (peak), 3)
                           + ") is within one kick of full scale, so the level is held rather than returned; it will return "
                             "when the peak drops below " + "0.313");
        }
        return 4;
    }
    return 0;
}

// Appends the samples that arrived since the last call, because successive windows overlap. With L
// = 48000, the cursor at 100000 and writePos at 102000, the last 2000 samples go out with "o" =
// 100000. Needs diag and a window already filled up to writePos. With nothing new it returns a
// void var, which the caller leaves out of the record.
juce::var LocalizationController::micBlock (std::int64_t writePos)
{
    const auto L = periodSamples;
    if (! micCursorValid)
    {
        // The first call starts one period back and so logs the whole window.
        micCursor = writePos - L;
        micCursorValid = true;
    }
    const auto fresh = writePos - micCursor;
    const auto n = std::min (fresh, L);
    if (n <= 0)
        return {};
    diag->appendMic (analysisWindow.data() + (L - n), static_cast<int> (n));
    micCursor = writePos;
    auto mic = newObject();
    mic->setProperty ("o", static_cast<juce::int64> (writePos - n));
    mic->setProperty ("n", static_cast<juce::int64> (n));
    // More than a window has arrived since the last call, so the samples before this block were
    // never logged.
    if (fresh > L)
        mic->setProperty ("gap", true);
    return juce::var (mic.get());
}

double LocalizationController::outOfBandRatioDb()
{
    const auto L = static_cast<std::size_t> (periodSamples);
    // The transform takes its input in the first half of the buffer and needs all 2 * L floats for
    // its interleaved complex output; the zeroed half is not padding. With the flag set, the bins
    // 0 to L / 2 are the ones to read.
    std::copy (analysisWindow.begin(), analysisWindow.end(), diagFftBuffer.begin());
    std::fill (diagFftBuffer.begin() + static_cast<std::ptrdiff_t> (L), diagFftBuffer.end(), 0.0f);
    diagFft->performRealOnlyForwardTransform (diagFftBuffer.data(), true);
    for (std::size_t k = 0; k <= L / 2; ++k)
    {
        const double re = diagFftBuffer[2 * k], im = diagFftBuffer[2 * k + 1];
        diagSpectrum[k] = re * re + im * im;
    }
    // The spectrum above is filled in either case; NaN stands for no ratio when the guard bands
    // cannot be used.
    if (! budgets.oobUsable)
        return std::numeric_limits<double>::quiet_NaN();
    const auto& g = budgets.oobEdgesHz;
    double in = 0.0, out = 0.0;
    for (std::size_t k = 0; k <= L / 2; ++k)
    {
        // Bins are fs / L apart: 10 Hz for L = 4800 at 48 kHz. A bin in neither the probe band nor
        // one of the two guard ranges is left out of both sums.
        const double f = static_cast<double> (k) * sampleRate / static_cast<double> (L);
        if (f >= budgets.bandEffectiveLowHz && f <= budgets.bandEffectiveHighHz)
            in += diagSpectrum[k];
        else if ((f >= g[0] && f <= g[1]) || (f >= g[2] && f <= g[3]))
            out += diagSpectrum[k];
    }
    // The floors keep the division and the logarithm finite; silence in both bands reads 0 dB. The
    // sums are totals and not averages, so the widths of the bands influence the ratio.
    return 10.0 * std::log10 (std::max (out, 1e-300) / std::max (in, 1e-300));
}

// Finds the strongest peak in a stretch of the circular envelope, then walks from the start to the
// first sample that reaches the threshold. That leading edge is the arrival, since the direct
// sound may be weaker than a later reflection. Lags are counted from lagBase, and noise must be
// above 0 for the ratio.
void LocalizationController::detectSlot (std::int64_t start, std::int64_t length, std::int64_t lagBase, float noise,
                                         SlotDetection& out)
{
    const auto L = static_cast<std::int64_t> (correlator.getSize());
    const auto& env = correlator.envelope;
    auto at = [&] (std::int64_t i) { return env[static_cast<std::size_t> (wrapIndex (i, L))]; };

    // Cleared first, so a slot with no signal keeps its defaults: no peak and not strong.
    out = SlotDetection {};
    float peak = 0.0f;
    std::int64_t peakIndex = start;
    for (std::int64_t i = start; i < start + length; ++i)
        if (at (i) > peak)
        {
            peak = at (i);
            peakIndex = i;
        }
    if (peak <= 0.0f)
        return;

    // With noise above 0.7 of the peak no sample reaches this level and the walk ends on the last
    // sample. Such a slot is about 3 dB over the noise, far below the 14 dB needed to count as
    // strong.
    const float threshold = 0.3f * peak + noise;
    std::int64_t i = start;
    while (i < start + length - 1 && at (i) < threshold)
        ++i;
    double edge = static_cast<double> (i);
    // Places the crossing between two samples: values 0.20 and 0.42 around a threshold of 0.31
    // give i - 0.5. At the first sample there is no earlier one within the slot, and nearly equal
    // neighbours would divide by almost nothing.
    if (i != start && std::abs (at (i) - at (i - 1)) > 1e-12f)
        edge = static_cast<double> (i - 1)
             + std::clamp (static_cast<double> (threshold - at (i - 1)) / static_cast<double> (at (i) - at (i - 1)), 0.0, 1.0);
    out.edgeLag = static_cast<float> (edge - static_cast<double> (lagBase));
    out.peak = peak;
    out.snrDb = static_cast<float> (20.0 * std::log10 (static_cast<double> (peak) / static_cast<double> (noise)));
    // 14 dB is about five times the noise floor. A slot that is not strong gets weight 0 in
    // analysisPass.
    out.strong = out.snrDb > 14.0f;

    float second = 0.0f, early = 0.0f;
    for (std::int64_t j = start; j < start + length; ++j)
    {
        const float v = at (j);
        // Strictly above the left neighbour but at least equal to the right one, so a flat top
        // counts once.
        if (! (v > threshold && v > at (j - 1) && v >= at (j + 1)))
            continue;
        ++out.peaksAbove;
        if (j != peakIndex && v > second)
        {
            second = v;
            out.hasSecondPeak = true;
        }
        // Peaks more than 30 samples ahead of the strongest one, 0.6 ms at 48 kHz, hint that the
        // strongest is not the first arrival.
        if (j < peakIndex - 30)
        {
            ++out.earlyPeaks;
            early = std::max (early, v);
        }
    }
    // How far the rival lies below the main peak, in dB. 0 also stands for no rival, so
    // hasSecondPeak and earlyPeaks have to be read with these values.
    out.secondPeakDb = out.hasSecondPeak ? static_cast<float> (20.0 * std::log10 (static_cast<double> (peak) / second)) : 0.0f;
    out.earlyPeakDb = out.earlyPeaks > 0 ? static_cast<float> (20.0 * std::log10 (static_cast<double> (peak) / early)) : 0.0f;
}

// Transforms the window once and multiplies it by each code's spectrum. With one shared code the
// slots are stretches of a single envelope, S samples apart; with several codes each slot has its
// own envelope and is searched over the whole period. The window starts at phase A, so whatever
// was emitted at phase base is found from index base - A on.
void LocalizationController::correlate (std::int64_t A, std::vector<SlotDetection>& detections, double& co)
{
    const auto L = static_cast<std::size_t> (correlator.getSize());
    const int K = correlator.getSlotCount();
    auto& X = correlator.windowSpectrum;
    for (std::size_t i = 0; i < L; ++i)
        X[i] = { static_cast<double> (analysisWindow[i]), 0.0 };
    fftInPlace (X, false);

    // Correlation with one code's conjugate spectrum, kept analytic, into the envelope.
    auto envelopeFor = [&] (const ComplexBuffer& codeSpectrum) {
        auto& Y = correlator.product;
        for (std::size_t k = 0; k < L; ++k)
        {
            const auto y = X[k] * codeSpectrum[k];
            // Positive frequencies are doubled, the negative ones dropped, and DC and Nyquist kept
            // once. The magnitude of the inverse is then a smooth envelope without the carrier's
            // ripple.
            Y[k] = k == 0 || k == L / 2 ? y : k < L / 2 ? 2.0 * y : std::complex<double> {};
        }
        fftInPlace (Y, true);
        for (std::size_t k = 0; k < L; ++k)
            correlator.envelope[k] = static_cast<float> (std::abs (Y[k]));
    };
    // The noise floor: the middle element of the segment's envelope.
    auto medianOf = [&] (std::int64_t start, std::int64_t length) {
        auto& work = correlator.work;
        work.resize (static_cast<std::size_t> (length));
        // Works on a copy because nth_element reorders its input, and the envelope is still
        // needed. A few strong peaks hardly move the median, which makes it usable as a noise
        // floor.
        for (std::int64_t i = 0; i < length; ++i)
            work[static_cast<std::size_t> (i)] = correlator.envelope[static_cast<std::size_t> (wrapIndex (start + i, static_cast<std::int64_t> (L)))];
        const auto mid = work.begin() + length / 2;
        std::nth_element (work.begin(), mid, work.end());
        return std::max (*mid, 1e-9f);
    };

    detections.assign (static_cast<std::size_t> (K), SlotDetection {});
    if (! correlator.isMultiCode())
    {
        envelopeFor (correlator.codeSpectrum());
        const std::int64_t S = correlator.getSlotStride();
        std::vector<double> lags;
        for (int k = 0; k < K; ++k)
        {
            const std::int64_t base = S * k;
            // With S = 4800, A = 1000 and no extra offset, slot 0 starts at -1000 and wraps to the
            // end of the envelope, while slot 1 runs from 3800 to 8599.
            const std::int64_t start = base - A + correlator.extraOffset;
            const float noise = medianOf (start, S);
            detectSlot (start, S, base - A, noise, detections[static_cast<std::size_t> (k)]);
            // The main peak's lag, for the record's median.
            float peak = 0.0f;
            std::int64_t peakIndex = start;
            for (std::int64_t i = start; i < start + S; ++i)
            {
                const float v = correlator.envelope[static_cast<std::size_t> (wrapIndex (i, static_cast<std::int64_t> (L)))];
                if (v > peak)
                {
                    peak = v;
                    peakIndex = i;
                }
            }
            lags.push_back (static_cast<double> (peakIndex + A - base));
        }
        std::sort (lags.begin(), lags.end());
        // The upper middle element for an even count, so a single stray slot does not carry it
        // away.
        co = lags.empty() ? 0.0 : lags[lags.size() / 2];
        return;
    }
    for (int k = 0; k < K; ++k)
    {
        envelopeFor (correlator.codeSpectrum (k));
        const std::int64_t start = -A;
        const float noise = medianOf (start, static_cast<std::int64_t> (L));
        detectSlot (start, static_cast<std::int64_t> (L), -A, noise, detections[static_cast<std::size_t> (k)]);
    }
    co = 0.0;
}

// One pass from the ring to a published position. The order matters: the anchors come before the
// backoff, which uses them, and the backoff before the status exits, so clipping is handled even
// while timing settles. Returns false solely for a stream restart in strict mode.
bool LocalizationController::analysisPass (int settlePasses)
{
    const auto L = periodSamples;
    auto sinceOpen = [this] { return diag != nullptr ? diag->millisecondsSinceOpen() : 0.0; };

    // 2: the stream epoch.
    const auto epoch = deviceLayer.currentStreamEpochNumber();
    if (epoch != startEpoch || gainLawInert)
        recordEpochChange (epoch);
    if (strictAbsolute && epoch != startEpoch)
    {
        auto line = newObject();
        line->setProperty ("ev", "epoch_break");
        line->setProperty ("t", sinceOpen());
        writeRecord (juce::var (line.get()));
        epochBreak = true;
        return false;
    }

    // 3: the stream anchors.
    takeStreamAnchors();

    // 4: enough data?
    const int K = correlator.getSlotCount();
    const auto writePos = micRing != nullptr ? micRing->writePos.load (std::memory_order_acquire) : 0;
    // The solver pairs arrivals with speakers by index, so the counts must match. Before one full
    // period has arrived the window would reach back past the first sample. This exit skips the
    // gain law, unlike the status exits further down.
    if (micRing == nullptr || ! correlator.isReady() || K != static_cast<int> (speakerPositions.size()) || writePos < L)
    {
        auto line = newObject();
        line->setProperty ("t", sinceOpen());
        line->setProperty ("st", "no_data");
        writeRecord (juce::var (line.get()));
        return true;
    }

    // 5: the window.
    float peak = 0.0f;
    int clipCount = 0;
    for (std::int64_t i = 0; i < L; ++i)
    {
        // Copied oldest first. The mask replaces a modulo, which requires a ring whose length is a
        // power of two.
        const float v = micRing->samples[static_cast<std::size_t> ((writePos - L + i) & micRing->mask)];
        analysisWindow[static_cast<std::size_t> (i)] = v;
        peak = std::max (peak, std::abs (v));
        if (std::abs (v) >= clipLevel)
            ++clipCount;
    }

    // 6: the clip backoff.
    bool frozen = false;
    const int action = clipBackoff (writePos, peak, clipCount, frozen);

    // 7: the record's head.
    auto record = newObject();
    record->setProperty ("t", sinceOpen());
    record->setProperty ("wp", static_cast<juce::int64> (writePos));
    if (diag != nullptr)
    {
        // Done ahead of the status exits, so settling passes leave no hole in the logged audio.
        const auto mic = micBlock (writePos);
        if (mic.isObject())
            record->setProperty ("mic", mic);
        if (diagFft != nullptr && diagFftBuffer.size() == static_cast<std::size_t> (2 * L))
            record->setProperty ("oob", outOfBandRatioDb());
    }
    auto clip = newObject();
    clip->setProperty ("max", static_cast<double> (peak));
    clip->setProperty ("n", clipCount);
    if (action == 4)
        clip->setProperty ("hys", true);
    record->setProperty ("clip", juce::var (clip.get()));
    record->setProperty ("backoff", backoffDb);
    record->setProperty ("hold", backoffHold);
    record->setProperty ("frozen", frozen);

    // A pass that ends with a status: the law holds, nothing is solved.
    auto statusPass = [&] (const char* status) {
        // Null detections hold the law where it is, while its fields still go into the record.
        runGainLawPass (nullptr, writePos);
        record->setProperty ("st", status);
        if (juce::String (status) == "settle" && settleCountdown > 0)
            record->setProperty ("settle", settleCountdown);
        writeGainLawFields (*record);
        writeRecord (juce::var (record.get()));
        return true;
    };

    // 8: timing anchors and settling.
    if (! micRing->recordAnchorValid.load() || ! signalSource.isPlayAnchorValid())
        return statusPass ("no_anchor");
    const auto rd = micRing->recordAnchor.load();
    const auto pd = signalSource.getPlayAnchor();
    record->setProperty ("rd", static_cast<juce::int64> (rd));
    record->setProperty ("pd", static_cast<juce::int64> (pd));
    // Any change of either anchor restarts settling. With settlePasses 3, the pass that sees the
    // change and the next three are withheld, and the fifth goes on to correlation.
    if (! settleAnchorsSeen || rd != settleRecordAnchor || pd != settlePlayAnchor)
    {
        settleRecordAnchor = rd;
        settlePlayAnchor = pd;
        settleAnchorsSeen = true;
        settleCountdown = settlePasses;
        return statusPass ("settle");
    }
    if (settleCountdown > 0)
    {
        --settleCountdown;
        return statusPass ("settle");
    }

    // 9: where the window sits in the probe period.
    std::int64_t s = writePos - L + rd;
    {
        bool mapValid = false;
        double slope = 1.0, inOrigin = 0.0, outOrigin = 0.0;
        readPairMap (mapValid, slope, inOrigin, outOrigin);
        // Takes the input position over to the output clock, where the play anchor lives. With
        // slope 1.0001, inOrigin 0 and outOrigin 500, position 1000100 becomes 1000500. The slope
        // must be positive, as it divides.
        if (mapValid && std::isfinite (slope) && slope > 0.0)
            s = std::llround ((static_cast<double> (s) - inOrigin) / slope + outOrigin);
    }
    // The phase of the window's first sample within the probe period: s = 101000, pd = 4000 and L
    // = 48000 give 1000.
    const std::int64_t A = wrapIndex (s - pd, L);
    if (analysisWindow.empty() || ! correlator.isReady() || correlator.getSize() != L)
    {
        record->setProperty ("A", static_cast<juce::int64> (A));
        return statusPass ("bad_result");
    }

    // 10: correlation.
    std::vector<SlotDetection> detections;
    double co = 0.0;
    correlate (A, detections, co);
    if (static_cast<int> (detections.size()) != K)
    {
        record->setProperty ("A", static_cast<juce::int64> (A));
        return statusPass ("bad_result");
    }

    // 11: arrivals and gates.
    const double fs = sampleRate;
    const int P = arrivalWindowSamples;
    const auto slack = static_cast<double> (budgets.unwrapSlackSamples);
    std::fill (lateFlags.begin(), lateFlags.end(), 0);
    lateFlags.resize (static_cast<std::size_t> (K), 0);
    std::vector<double> arrivals (static_cast<std::size_t> (K)), weights (static_cast<std::size_t> (K));
    juce::Array<juce::var> unwrapList, lateList, lateStrictList, nearWrapList;
    bool gateFailed = false, late = false;
    for (int k = 0; k < K; ++k)
    {
        const auto& D = detections[static_cast<std::size_t> (k)];
        auto& arrival = arrivals[static_cast<std::size_t> (k)];
        auto& weight = weights[static_cast<std::size_t> (k)];
        arrival = static_cast<double> (D.edgeLag) / fs;
        // A weight of 0 takes a speaker out of the usable count, so the gates below drop a slot by
        // zeroing it.
        weight = D.strong ? std::max (static_cast<double> (D.snrDb), 0.0) : 0.0;
        bool failed = false;
        if (weight > 0.0 && budgets.zcGateArmed)
        {
            const double chain = static_cast<std::size_t> (k) < emitShiftSamples.size() ? emitShiftSamples[static_cast<std::size_t> (k)] : 0;
            const double tau = static_cast<std::size_t> (k) < taus.size() ? taus[static_cast<std::size_t> (k)] : std::numeric_limits<double>::quiet_NaN();
            if (std::isfinite (tau) && P > 0 && std::isfinite (tofBoundSec) && tofBoundSec > 0.0 && fs > 0.0)
            {
                const auto window = arrivalUnwrapWindow (tau, fs, tofBoundSec, slack, anchorSamples != 0 || hasAnchor, anchorSamples);
                // The emit shift takes part in the window test alone; the arrival below is built
                // from the unshifted, unrounded edge.
                const double e = static_cast<double> (std::llround (D.edgeLag)) + chain;
                std::int64_t count = 0;
                if (uniquePeriodCount (window, e, static_cast<double> (P), count))
                {
                    if (count != 0)
                    {
                        unwrapList.add (juce::Array<juce::var> { k, static_cast<juce::int64> (count), 1 });
                        // One period of 4800 and an edge at 200.5 make 5000.5 samples, or 104.2 ms
                        // at 48 kHz.
                        arrival = (static_cast<double> (count) * P + D.edgeLag) / fs;
                    }
                }
                else
                {
                    // In strict mode one ambiguous slot withholds the whole solve; otherwise that
                    // slot alone is dropped.
                    failed = true;
                    unwrapList.add (juce::Array<juce::var> { k, 0, 0 });
                    if (strictAbsolute)
                        gateFailed = true;
                    else
                        weight = 0.0;
                }
            }
        }
        // Judged after unwrapping, on the corrected arrival. The margin is 3.5 ms, so a flight
        // bound of 20 ms flags arrivals past 23.5 ms.
        if (weight > 0.0 && ! failed && compensationArmed && tofBoundSec > 0.0 && arrival > tofBoundSec + 0.0015 + 0.002)
        {
            lateFlags[static_cast<std::size_t> (k)] = 1;
            if (strictAbsolute)
            {
                lateStrictList.add (pair (k, arrival));
                late = true;
            }
            else
            {
                weight = 0.0;
                lateList.add (k);
            }
        }
        // An edge this close to the period's end would jump to its start with a little more delay.
        // With P = 4800 and an edge at 4790 the distance is 10. This goes into the record and
        // changes no weight.
        if (D.peak > 0.0f && P > 0 && P - D.edgeLag <= wrapSlackSamples)
            nearWrapList.add (pair (k, static_cast<double> (P - D.edgeLag)));
    }

    // 12: the gain law.
    runGainLawPass (frozen || anchorsDisagree ? nullptr : &detections, writePos);

    // 13: the solve.
    int usable = 0;
    for (double w : weights)
        if (w > 0.0)
            ++usable;
    // In two dimensions at least four usable slots are required. A rig with fewer speakers than
    // that is exempt, because it could never meet the rule.
    const bool tooFew = compensationArmed && ! strictAbsolute && dims + 2 <= K && usable < dims + 2;
    const bool solve = ! late && ! gateFailed && ! tooFew && ! anchorsDisagree;
    PositionSolution solution;
    if (solve)
    {
        // The solve runs outside the lock and just the copy is made under it, so a reader is not
        // kept waiting by the solver. An invalid result leaves the previous solution and the count
        // as they were.
        solveMicPosition (solution, solver, speakerPositions, arrivals, weights, residualTaus);
        if (solution.valid)
        {
            const std::lock_guard<Platform::PriorityInheritingMutex> guard (resultLock);
            latestSolution = { solution.x, solution.y, solution.z, solution.residualSec, solution.usedCount };
            hasSolution = true;
            ++solutionCount;
        }
    }

    // 14: the record.
    record->setProperty ("A", static_cast<juce::int64> (A));
    juce::Array<juce::var> slots, mg;
    for (const auto& D : detections)
    {
        slots.add (juce::Array<juce::var> { static_cast<double> (D.edgeLag), static_cast<double> (D.snrDb), static_cast<double> (D.peak),
                                            D.strong ? 1 : 0 });
        auto m = newObject();
        m->setProperty ("n", D.peaksAbove);
        if (D.hasSecondPeak)
            m->setProperty ("s", static_cast<double> (D.secondPeakDb));
        if (D.earlyPeaks > 0)
        {
            m->setProperty ("ne", D.earlyPeaks);
            m->setProperty ("e", static_cast<double> (D.earlyPeakDb));
        }
        mg.add (juce::var (m.get()));
    }
    record->setProperty ("slots", slots);
    record->setProperty ("mg", mg);
    record->setProperty ("co", co);
    if (passLoopbackValid)
        record->setProperty ("lo", static_cast<juce::int64> (passLoopbackSamples));
    // When both anchors agree the loopback one was used, so the device clock's value is recorded
    // only if it served as the anchor or conflicts.
    if (passClockValid && (anchorSource == 2 || anchorsDisagree))
    {
        record->setProperty ("ck", static_cast<juce::int64> (passClockSamples));
        if (passClockStep)
            record->setProperty ("ck_step", 1);
    }
    if (! lateList.isEmpty())
        record->setProperty ("bz", lateList);
    if (! nearWrapList.isEmpty())
        record->setProperty ("wr", nearWrapList);
    if (! unwrapList.isEmpty())
        record->setProperty ("su", unwrapList);
    if (late)
        record->setProperty ("bx", lateStrictList);
    if (tooFew)
        record->setProperty ("d2", true);
    // A record without "sol" means the solve was withheld; "ok" false means it ran and found no
    // valid position.
    if (solve)
    {
        auto sol = newObject();
        sol->setProperty ("ok", solution.valid);
        sol->setProperty ("x", solution.x);
        sol->setProperty ("y", solution.y);
        sol->setProperty ("z", solution.z);
        sol->setProperty ("res", solution.residualSec);
        sol->setProperty ("used", solution.usedCount);
        if (! solution.valid && solution.residualSec > 0.0)
            sol->setProperty ("gated", true);
        record->setProperty ("sol", juce::var (sol.get()));
    }
    writeGainLawFields (*record);
    writeRecord (juce::var (record.get()));
    return true;
}
} // namespace RezovErizo::Wizard
