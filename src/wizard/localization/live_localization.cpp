/*
 * Starts, follows and stops a live microphone localization run. A start request passes through a
 * fixed chain of steps that clean the speaker list, choose absolute or time-difference mode, move
 * the stored taus onto the current stream and check the delay budget before the controller starts.
 * Where a loopback reference exists, the first pass sends a marker, parks the request and returns;
 * pollStartMarker repeats the pass once the marker is back or given up. During the run the polled
 * methods push positions to the page and keep the loopback and device-clock anchors current, all
 * through one shared run state that reset() clears.
 */
#include "wizard/localization/live_localization.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double markerGate = 0.3;   // normalised correlation a returned marker needs
constexpr double maskLowHz = 500.0;  // the band the reference peaks were measured in
constexpr double maskHighHz = 8000.0;
constexpr double speedOfSound = 343.0;
// Marks a missing number. Vectors that run parallel to the speaker slots keep an entry for a gap,
// so index k still means slot k, and std::isfinite tells a gap from a value.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

juce::String fixed (double value, int decimals)
{
    return juce::String (value, decimals);
}

/** At most 6 significant digits, no trailing zeros, exponent form from 1e6 up. */
juce::String general (double value)
{
    // Six significant digits plus sign, point and exponent fit well inside 32 bytes. 48000 prints
    // as 48000, while 1500000 prints as 1.5e+06.
    char text[32];
    std::snprintf (text, sizeof (text), "%g", value);
    return text;
}

// Takes seconds and gives milliseconds as text with two decimals, so 0.0213 reads 21.30.
juce::String ms (double seconds)
{
    return fixed (seconds * 1000.0, 2);
}

// Booleans and strings are refused, so a row that holds the text "12" counts as carrying no number
// instead of being converted silently.
bool isNumber (const juce::var& v)
{
    return v.isDouble() || v.isInt() || v.isInt64();
}

// NaN and infinity fail as well as negatives, which lets a caller test a delay here before
// comparing it with a limit.
bool finiteNonNegative (double v)
{
    return std::isfinite (v) && v >= 0.0;
}
} // namespace

// Scans from the end, so when a channel was parked twice the row added later wins. A row without
// parkedChannel reads as -1 and matches no channel from 0 up. The result points into geoRows and
// must not be kept past a change of that array; null means that the channel has no row.
const juce::var* findNewestGeoRowForChannel (const juce::Array<juce::var>& geoRows, int channel)
{
    for (int i = geoRows.size(); --i >= 0;)
        if (static_cast<int> (geoRows.getReference (i).getProperty ("parkedChannel", -1)) == channel)
            return &geoRows.getReference (i);
    return nullptr;
}

// Builds a vector parallel to slotChannels that holds the loopback ping stored in the newest row
// of each channel, or NaN where there is none, and returns how many were found. A caller compares
// that count with the number of slots to learn whether the set is complete.
int collectRowPings (const juce::Array<int>& slotChannels, const juce::Array<juce::var>& geoRows, std::vector<double>& rowPings,
                     double fs)
{
    // Sized before the rate check, so even the early return leaves one NaN per slot and callers
    // may index the vector by slot.
    rowPings.assign (static_cast<std::size_t> (slotChannels.size()), nan);
    // Written as a negation so that a NaN rate is refused together with zero and negative ones.
    if (! (fs > 0.0))
        return 0;
    int count = 0;
    for (int k = 0; k < slotChannels.size(); ++k)
    {
        const auto* row = findNewestGeoRowForChannel (geoRows, slotChannels[k]);
        if (row == nullptr)
            continue;
        const auto ping = row->getProperty ("loopback_ping_samples", {});
        if (! isNumber (ping))
            continue;
        const double v = static_cast<double> (ping);
        // The upper limit is half a second of samples: at 48000 Hz a ping of 24000 is kept and
        // 24001 leaves its slot NaN.
        if (std::isfinite (v) && v >= 0.0 && v <= fs / 2.0)
        {
            rowPings[static_cast<std::size_t> (k)] = v;
            ++count;
        }
    }
    return count;
}

// Takes a guard off a period or slot: a tenth of it, but at least 22 samples. 16384 loses 1638 and
// leaves 14746, 100 loses 22 and leaves 78, and 20 would go negative and gives 0.
std::int64_t usableSamples (std::int64_t periodSamples)
{
    const auto guard = std::max<std::int64_t> (22, periodSamples / 10);
    return std::max<std::int64_t> (0, periodSamples - guard);
}

// Estimates the wait for a first position: the period counted in steps of 0.04 s, at least 10 of
// them, plus 2 more, plus one period. For 16384 samples at 48000 Hz that is 12 steps or 0.48 s
// plus 0.341 s, about 0.82 s. fs must be above zero, as it is a divisor.
double firstFixSeconds (std::int64_t periodSamples, double fs)
{
    const double period = static_cast<double> (periodSamples) / fs;
    return (std::max (std::ceil (period / 0.04), 10.0) + 2.0) * 0.04 + period;
}

// Lengthens the weak-signal limit of 60 ticks by the extra time that a longer period needs for its
// first position, at 30 ticks a second. At 48000 Hz order 14 gives 60; order 16 needs 2.845 s
// instead of 0.821 s, so 2.024 s times 30 rounds up to 61 and the limit is 121.
int scaledWeakSignalTicks (int periodOrder, double fs)
{
    if (! (fs > 0.0))
        return 60;
    // The order is held to 0..16 first, so the shift is defined whatever the caller passes.
    const auto period = std::int64_t { 1 } << std::min (std::max (periodOrder, 0), 16);
    return 60 + static_cast<int> (std::ceil (30.0 * (firstFixSeconds (period, fs) - firstFixSeconds (16384, fs))));
}

// Builds a page payload from name and value pairs. The returned var owns the new object by
// reference count, so copies of the var share it and a property set later through
// getDynamicObject() shows in all of them.
juce::var makeVarObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        object->setProperty (name, value);
    return juce::var (object);
}

/** One pass of startLocalization: the steps share what earlier ones decided. Message thread. */
struct LocalizationStart
{
    // Keeps references into the owner, which must outlive this object. LiveLocalization::start
    // makes a fresh one for each call, so what has to survive the wait for a marker is kept in the
    // run state and not here.
    explicit LocalizationStart (LiveLocalization& owner) : l (owner) {}

    // Must stay the first member: host, devices and run below are initialised from it, and members
    // are initialised in the order of their declaration.
    LiveLocalization& l;
    LiveLocalizationHost& host = l.host;
    WizardAudioDeviceManager& devices = l.devices;
    LiveLocateRun& run = l.state;

    // Slot plan and the session's loopback reference.
    juce::var request;
    // The channels in slot order, read from the filtered request. params.outputChannels is filled
    // from the same list later, so index k names the same speaker in both.
    juce::Array<int> slotChannels;
    // True means that sessionRefSamples holds a finite mean latency. When sessionRefReason has
    // text this is false, and the text says why no session-wide reference applies.
    bool sessionRefResolved = false;
    double sessionRefSamples = 0.0;
    juce::String sessionRefReason;

    // Request values and the absolute decision.
    LocalizationController::StartParams params;
    // Requested is the page's wish and granted the outcome. absoluteRefusedOnClock singles out the
    // case in which the stream key and the taus were in order and a split rig's clock relation was
    // the obstacle; it adds the alignment fields to the refusal sent to the page.
    bool absoluteRequested = false, splitRig = false, absoluteGranted = false, absoluteRefusedOnClock = false;
    juce::String absoluteRefusalDetail;

    // Re-anchoring and the budget.
    double requestSampleRate = 0.0;
    // The clamped size enters the gate slack, while the unclamped one is kept for the log.
    std::int64_t deviceBlockSamples = 0, deviceBlockUnclamped = 0;
    std::int64_t gateSlackSamples = 0;
    double lastDriftPpm = 0.0;
    // The taus as the page sent them, so that sizeDelayBudget can take back a re-anchor that turns
    // out too wide for the period.
    std::vector<double> tauSnapshot;
    // At most one of the two re-anchored flags is set, because the clock path leaves the taus
    // alone once the marker has moved them. clockSyncAnswered is independent: the clocks can track
    // drift even when they did not move the taus.
    bool markerReanchored = false, clockSyncAnswered = false, clockReanchored = false;
    int ownRowPingCount = 0;
    double streamOffsetRef = 0.0;
    int streamAnchorEpoch = 0;
    std::int64_t streamAnchorWallMs = -1;
    // Infinity lets the first timed read win the minimum. It is still infinite if no read was
    // valid, and then clockSyncAnswered stays false and the value is not used.
    double fastestReadSec = std::numeric_limits<double>::infinity();
    int timedReadCount = 0;
    // tauCurrent says that the taus belong to the stream now open. It decides which delay budget
    // applies, whether a longer period may be searched for, and what the controller is told about
    // trusting them.
    bool tauCurrent = false, zadoffChu = false, delayVerified = false, staleTauEpoch = false, periodMax = false;
    // Both stay 0 when the budget check is skipped. startRun reads a zero budgetFs as no period
    // scaling to report.
    double tofBoundSec = 0.0, budgetFs = 0.0;
    int periodOrder = 14;

    void log (int level, const juce::String& text) const { host.log (level, text); }
    int slotCount() const { return slotChannels.size(); }

    // Runs the steps in an order that matters, since each group reads fields that earlier ones
    // set. One request may come through here twice: the first pass arms the loopback marker and
    // returns, and the second, entered from pollStartMarker, carries on to the start.
    void begin (const juce::var& pageRequest)
    {
        // Entry.
        host.endGeoTestSweep ("live locate started");
        // A second request during the marker wait is dropped, so it cannot replace the parked one.
        // pollStartMarker clears this flag before it enters again, or its own call would be
        // ignored here too.
        if (run.liveLocalizationActive)
        {
            log (WizardDebugLogger::info, "startLocalization: ignored - a start request is already waiting for its loopback anchor marker.");
            return;
        }
        planSlots (pageRequest);
        resolveSessionReference();
        // startMarkerPhaseDone keeps the second pass from arming another marker, which would leave
        // the request waiting over and over.
        if (! run.startMarkerPhaseDone && armStartMarker())
            return; // the timer enters again once the marker is back
        readRequestValues();
        decideAbsolute();
        readDeviceNumbers();
        reanchorFromMarker();
        readClockSyncPoints();
        // Absolute mode is granted on a matching stream key, so it implies current taus. Otherwise
        // the request's own tau key has to equal the key of the stream now open; the test for text
        // keeps two empty keys from passing as a match.
        tauCurrent = ! params.taus.empty()
                     && (absoluteGranted
                         || (request["tau_epoch_key"].toString().isNotEmpty()
                             && request["tau_epoch_key"].toString() == devices.timingEpochKey()));
        if (refusedForSpeakerCount())
            return;
        // pushPosition sends a solution when its sequence number differs from this one, so a
        // number left over from an earlier run is cleared here.
        l.lastMicPositionSeq = 0;
        run.weakTicks = 0;
        run.weakReported = false;
        run.weakTickLimit = 60;
        zadoffChu = request["scheme"].toString() == "zc";
        if (! sizeDelayBudget())
            return;
        warnStaleSplitRig();
        startRun();
    }

    // --- intake, slot plan and the start anchor ---------------------------------------------

    void planSlots (const juce::var& pageRequest)
    {
        // Gives each slot a distinct output channel within 0..63, with the first speaker that
        // names a channel keeping it. Channels 3, 3, 70, 5 leave 3 in slot 0 and 5 in slot 1: the
        // second 3 is already taken and 70 is out of range.
        request = pageRequest;
        const auto* speakers = pageRequest["speakers"].getArray();
        if (speakers != nullptr && pageRequest.isObject())
        {
            juce::Array<juce::var> accepted;
            juce::Array<int> channels;
            for (const auto& speaker : *speakers)
            {
                // A speaker without a channel reads as -1 and is dropped by the range test below.
                const int ch = speaker.getProperty ("ch", -1);
                juce::String reason;
                if (ch < 0 || ch > 63)
                    reason = "outside 0..63";
                else if (const int k = channels.indexOf (ch); k >= 0)
                    reason = "already taken by the speaker in slot " + juce::String (k);
                if (reason.isNotEmpty())
                {
                    log (WizardDebugLogger::warning, "startLocalization: skipping output channel " + juce::String (ch) + " (" + reason
                                                         + ") -- it cannot take a localisation slot");
                    continue;
                }
                channels.add (ch);
                accepted.add (speaker);
            }
            // When no speaker was dropped the request stays shared with the page's object and no
            // clone is needed.
            if (accepted.size() != speakers->size())
            {
                // A copy: the page's object is never changed.
                auto* copy = pageRequest.getDynamicObject()->clone().release();
                copy->setProperty ("speakers", accepted);
                // The var takes ownership of the pointer released above.
                request = juce::var (copy);
            }
        }
        if (const auto* effective = request["speakers"].getArray())
            for (const auto& speaker : *effective)
                slotChannels.add (speaker.getProperty ("ch", -1));
    }

    // Looks for one loopback latency that can stand in for speakers whose row has no ping of its
    // own. That works when the taus were taken on the stream now open: the measured latencies are
    // averaged. In the other cases it records the reason, which armStartMarker logs if it ends up
    // sending no marker.
    void resolveSessionReference()
    {
        // This check also establishes that host.loopback() is not null, which the read of the
        // latencies below relies on.
        if (! l.timing.useLoopback || ! l.loopbackReferenceUsable())
            return;
        const auto taken = request["tau_epoch_key"].toString();
        const auto current = devices.timingEpochKey();
        // Takes the part of a stream key before '#', so "a1#2" and "a1#3" count as two streams of
        // one app run. A key with no '#', or with nothing before it, gives an empty string, which
        // is tested for below so that two such keys do not match.
        const auto instanceOf = [] (const juce::String& key) {
            const int hash = key.indexOfChar ('#');
            return hash > 0 ? key.substring (0, hash) : juce::String();
        };
        const auto& latencies = host.loopback()->latencySamples();
        if (taken.isEmpty())
            sessionRefReason = "the taus do not share one stream epoch, so one session-level reference cannot describe them all";
        else if (taken == current)
        {
            if (latencies.empty())
                sessionRefReason = "no loopback latency has been measured yet this session (no listening position has been recorded)";
            else
            {
                // A plain mean: latencies of 1200 and 1204 samples give 1202. A sum that is not
                // finite leaves the reference unresolved. The loop variable l hides the member l
                // inside this loop.
                double sum = 0.0;
                for (const double l : latencies)
                    sum += l;
                sessionRefSamples = sum / static_cast<double> (latencies.size());
                sessionRefResolved = std::isfinite (sessionRefSamples);
            }
        }
        else if (instanceOf (taken).isNotEmpty() && instanceOf (taken) == instanceOf (current))
            sessionRefReason = "the taus were parked on an EARLIER stream of this same app run (a device reopen), and the loopback latency is a lifetime mean that spans the reopen - the pre-reopen L is not recoverable";
        else // no canonical loopback reference is kept across runs of the wizard yet
            sessionRefReason = "this session carries no loopback canonical reference for the stream those taus were parked on";
        if (sessionRefReason.isNotEmpty())
        {
            sessionRefSamples = 0.0;
            sessionRefResolved = false;
        }
    }

    /** True when the marker is armed and the start now waits for it. */
    bool armStartMarker()
    {
        // An earlier ping is cleared before this request decides about its own, since
        // reanchorFromMarker would shift the taus by whatever is marked valid.
        run.pingStartValid = false;
        run.pingStart = 0.0;
        const double fs = devices.getCurrentSampleRate();
        std::vector<double> pings;
        const int own = collectRowPings (slotChannels, host.geoArrivals(), pings, fs);
        const int n = slotCount();
        // Absolute mode on a running pair accepts the speakers' own pings and not the session
        // mean, as reanchorFromMarker does later. The flag is read straight from the request
        // because readRequestValues has not run yet at this point.
        const bool sessionAdmitted = sessionRefResolved && ! (static_cast<bool> (request["absolute"]) && devices.isPairRunning());
        // A marker is worth sending if every slot can be given a reference, since the taus are
        // shifted all together or not at all. With 3 of 4 speakers carrying a ping and no session
        // reference, no marker is sent.
        if (! ((n > 0 && own == n) || sessionAdmitted))
        {
            // Counts as done though nothing was sent: the same pass goes on to start the run, and
            // startRun clears the flag so that the next request gets its own marker.
            run.startMarkerPhaseDone = true;
            if (l.timing.useLoopback && sessionRefReason.isNotEmpty())
                log (WizardDebugLogger::info, "startLocalization: no loopback start anchor for this run - " + sessionRefReason
                                                  + ". The run starts exactly as it does today; on a stale-tau split rig that means the gain law's tau gate stays disarmed and re-parking every speaker is the recovery.");
            return false;
        }
        // A negative answer means that no marker was armed. The start then goes ahead unanchored
        // instead of waiting for something that will not come back.
        const auto p = host.loopback()->armPing (host.loopbackArmingPosition());
        if (p < 0)
        {
            run.startMarkerPhaseDone = true;
            const auto detail = sessionAdmitted ? "session L_ref " + fixed (sessionRefSamples, 1) + " samples"
                                                : juce::String ("every used speaker's row carries its own park-time ping");
            log (WizardDebugLogger::info, "startLocalization: this run's loopback reference resolved (" + detail
                                              + ") but the marker could not be armed - the loopback engine is not prepared for the current rate (the loopback page has not been entered this session) or a marker is still in flight. No loopback start anchor for this run; it starts exactly as it does today.");
            return false;
        }
        const double window = host.loopback()->pingWindowSeconds();
        // Allows twice the capture window at 30 ticks a second, rounded up, plus one tick. A
        // window of 0.5 s gives 30 + 1 = 31 ticks before pollStartMarker gives up.
        run.startMarkerTickBudget = static_cast<int> (std::ceil (2.0 * window * 30.0)) + 1;
        run.startMarkerTicks = 0;
        // The filtered request is parked, so when planSlots sees it again it finds no channel left
        // to drop.
        run.pendingStart = request;
        run.liveLocalizationActive = true;
        host.startPoll();
        const auto rest = sessionAdmitted    ? "use the session reference " + fixed (sessionRefSamples, 1) + " samples"
                          : sessionRefResolved ? juce::String ("have no reference this mode admits (absolute on a two-stream pair: own pings only)")
                                               : juce::String ("have no reference at all");
        log (WizardDebugLogger::info, "startLocalization: loopback rig - emitting one timing marker at " + juce::String (p)
                                          + " to anchor this run's taus, if the payload turns out to carry a complete tau vector ("
                                          + juce::String (own) + " of " + juce::String (n) + " speakers carry their own park-time row ping; the rest "
                                          + rest + "); waiting up to " + juce::String (run.startMarkerTickBudget) + " ticks ("
                                          + fixed (run.startMarkerTickBudget / 30.0, 2) + " s) for its ping.");
        return true;
    }

    // --- request values and the absolute decision ---------------------------------------------

    void readRequestValues()
    {
        params.micChannel = request.getProperty ("micChannel", 0);
        params.dims = request.getProperty ("dim", 2);
        params.bandLowHz = maskLowHz;
        params.bandHighHz = maskHighHz;
        // A band that is missing or has fewer than two entries leaves the default mask in place.
        if (const auto* band = request["band"].getArray(); band != nullptr && band->size() >= 2)
        {
            params.bandLowHz = static_cast<double> ((*band)[0]);
            params.bandHighHz = static_cast<double> ((*band)[1]);
        }
        // One missing tau empties the whole vector after the loop. The taus are matched to
        // speakers by index, so a vector with a gap would pair later taus with the wrong speakers.
        bool tausComplete = true;
        if (const auto* speakers = request["speakers"].getArray())
            for (const auto& speaker : *speakers)
            {
                params.outputChannels.add (speaker.getProperty ("ch", -1));
                const auto peak = speaker.getProperty ("ref_peak", {});
                const double peakValue = isNumber (peak) ? static_cast<double> (peak) : nan;
                // A missing or non-positive peak becomes NaN and keeps its place, so unlike the
                // taus the peaks may have gaps.
                params.refPeaks.push_back (std::isfinite (peakValue) && peakValue > 0.0 ? peakValue : nan);
                params.speakerPositions.push_back ({ static_cast<double> (speaker.getProperty ("x", 0.0)),
                                                     static_cast<double> (speaker.getProperty ("y", 0.0)),
                                                     static_cast<double> (speaker.getProperty ("z", 0.0)) });
                const auto tau = speaker.getProperty ("tau", {});
                // A 64-bit integer is no tau the page writes: it counts as missing.
                if ((tau.isDouble() || tau.isInt()) && std::isfinite (static_cast<double> (tau)))
                    params.taus.push_back (static_cast<double> (tau));
                else
                    tausComplete = false;
            }
        if (! tausComplete)
            params.taus.clear();
        // Compared exactly: the reference peaks hold for the mask band, so with any other band
        // they are cleared instead of being set against levels measured elsewhere in the spectrum.
        if (! (params.bandLowHz == maskLowHz && params.bandHighHz == maskHighHz))
        {
            params.refPeaks.clear();
            log (WizardDebugLogger::warning, "startLocalization: live band differs from the MLP reference mask; gain law inert (payload band "
                                                 + fixed (params.bandLowHz, 1) + "-" + fixed (params.bandHighHz, 1) + " Hz vs mask "
                                                 + fixed (maskLowHz, 1) + "-" + fixed (maskHighHz, 1) + " Hz)");
        }
    }

    // Decides whether the run may use absolute ranges. The stream key has to match and the taus
    // have to be complete; a split rig must also run as a pair, with a good clock fit and with
    // each used row marked as clock-aligned. A refusal here does not end the start: the run goes
    // on in time-difference mode if there are enough speakers.
    void decideAbsolute()
    {
        absoluteRequested = request.getProperty ("absolute", false);
        const auto requestKey = request["epoch_key"].toString();
        const auto currentKey = devices.timingEpochKey();
        // Two separate questions: whether input and output are different devices, and whether they
        // now run as a two-stream pair. The device-clock sync points serve the case where the
        // first is true and the second false.
        splitRig = host.isTwoDevicePair();
        const bool pairMode = devices.isPairRunning();
        bool liveMapOk = false, allRowsAligned = false;
        juce::String rowDetail, verdict = "no_fit";
        double sigmaRow = nan;
        int heldSteps = 0;
        if (absoluteRequested && splitRig && pairMode)
        {
            // The call also fills heldSteps, which the verdict below weighs together with the
            // fit's own step count.
            const auto fit = devices.clockVerdictForCurrentEpoch (devices.currentEpoch(), &heldSteps);
            if (fit.has_value() && fit->pointCount > 0)
            {
                // Carries the fit's uncertainty to whichever end of the data lies farther from the
                // reference time. With a rate ratio of 1, a span of 10 s, rate sigmas of 0.03 and
                // 0.04 Hz and no offset sigma, the terms are 0.3 and 0.4 and the result is 0.5
                // frames. The value is tested for being finite and logged, not held against a
                // limit.
                const double t0 = static_cast<double> (fit->referenceTimeNs);
                const double span = std::max (std::abs (static_cast<double> (fit->firstStampNs) - t0),
                                              std::abs (static_cast<double> (fit->lastStampNs) - t0)) * 1e-9;
                const double outTerm = fit->rateRatio * fit->sigmaOutputRateHz * span;
                const double inTerm = fit->sigmaInputRateHz * span;
                sigmaRow = std::sqrt (outTerm * outTerm + fit->sigmaOffsetFrames * fit->sigmaOffsetFrames + inTerm * inTerm);
                // The stamp quality of a side: 0 for device-clock stamps throughout, 2 otherwise.
                const int qualityIn = fit->inputAllHardware ? 0 : 2;
                const int qualityOut = fit->outputAllHardware ? 0 : 2;
                // The first test that fails names the verdict, so the order decides what the log
                // and the page are told. Ten points still count as few and eleven go on to the
                // step tests. "ok" needs device-clock stamps on both sides.
                if (! std::isfinite (sigmaRow))
                    verdict = "no_fit";
                else if (fit->pointCount <= 10)
                    verdict = "few_stamps";
                else if (heldSteps > 0 || fit->stepCount != 0)
                    verdict = "steps";
                else if (! fit->stepTestRan)
                    verdict = "step_test";
                else if (qualityIn < 2 && qualityOut < 2)
                    verdict = "ok";
                else
                    verdict = "quality";
            }
            liveMapOk = verdict == "ok";

            rowDetail = "ok";
            // With no speakers there is nothing that could be aligned, so an empty list must not
            // pass as all aligned.
            allRowsAligned = ! params.outputChannels.isEmpty();
            if (! allRowsAligned)
                rowDetail = "no_fit";
            for (const int channel : params.outputChannels)
            {
                const auto* row = findNewestGeoRowForChannel (host.geoArrivals(), channel);
                const auto aligned = row != nullptr ? row->getProperty ("aligned_clock", {}) : juce::var();
                // The value has to be a real boolean true. A number, a string or a missing row
                // counts as not aligned, and the first such channel ends the loop and supplies the
                // reason.
                if (aligned.isBool() && static_cast<bool> (aligned))
                    continue;
                allRowsAligned = false;
                const auto reason = row != nullptr ? row->getProperty ("aligned_reason", {}) : juce::var();
                rowDetail = reason.isString() && reason.toString().isNotEmpty() ? reason.toString() : juce::String ("no_fit");
                break;
            }
        }
        const bool clockEligible = liveMapOk && allRowsAligned && pairMode;
        const bool keyMatches = requestKey.isNotEmpty() && requestKey == currentKey;
        // A rig that is not split skips the clock conditions, as one device serves both
        // directions, but the key and the complete taus are still required.
        absoluteGranted = absoluteRequested && (! splitRig || clockEligible) && keyMatches && ! params.taus.empty();
        absoluteRefusedOnClock = absoluteRequested && splitRig && keyMatches && ! params.taus.empty() && ! clockEligible;
        // The most basic obstacle is named first: no running pair, then a row that is not aligned,
        // then the verdict on the live fit.
        if (absoluteRefusedOnClock)
            absoluteRefusalDetail = ! pairMode ? juce::String ("no_fit") : ! allRowsAligned ? rowDetail : verdict;
        if (absoluteRequested && splitRig)
            log (WizardDebugLogger::info, "startLocalization: split rig, absolute requested - "
                                              + juce::String (pairMode ? "two-stream pair" : "not a two-stream pair") + "; live map " + verdict
                                              + " (sigma_row " + fixed (sigmaRow, 3) + " frames, held step events " + juce::String (heldSteps)
                                              + "); used rows aligned_clock "
                                              + (allRowsAligned ? juce::String ("all true") : "NOT all true (" + rowDetail + ")") + " -> "
                                              + (absoluteGranted ? "absolute" : "refused for absolute"));
    }

    // --- re-anchoring ---------------------------------------------------------------------------

    void readDeviceNumbers()
    {
        requestSampleRate = devices.getCurrentSampleRate();
        std::int64_t block = 0;
        if (const auto facts = devices.openDeviceFacts())
            block = facts->bufferSize;
        // A pair buffers on two devices, and the larger block sets how far a timestamp may be off.
        if (devices.isPairRunning())
            if (auto* second = devices.getPairInputDevice())
                block = std::max<std::int64_t> (block, second->getCurrentBufferSizeSamples());
        deviceBlockUnclamped = block;
        deviceBlockSamples = std::clamp<std::int64_t> (block, 0, 8192);
        // 1.5 ms plus one device block. At 48000 Hz with 512 samples that is 72 + 512 = 584
        // samples. The period check and both tracker intervals build on this number.
        gateSlackSamples = std::llround (0.0015 * requestSampleRate) + deviceBlockSamples;
        lastDriftPpm = 0.0; // no per-position loopback drift fit is kept yet: the default bound applies
    }

    // Moves the taus onto the current stream by the change in loopback delay since each row was
    // recorded: shift = (ping now - ping then) / fs. With 1500 samples now and 1260 in the row at
    // 48000 Hz the tau grows by 240 samples, or 5 ms. Without a complete set of references the
    // taus stay as they were and the reason is logged.
    void reanchorFromMarker()
    {
        // Taken before the early return, because the clock path may move the taus later even when
        // no marker came back.
        tauSnapshot = params.taus;
        if (params.taus.empty() || ! run.pingStartValid)
            return;
        const double fs = devices.getCurrentSampleRate();
        std::vector<double> pings;
        ownRowPingCount = collectRowPings (params.outputChannels, host.geoArrivals(), pings, fs);
        const int n = params.outputChannels.size();
        juce::String absoluteReason;
        double fallback = nan;
        // Absolute mode asks for more: each row has to be on the current stream key and carry its
        // own ping. The fallback stays NaN here, so the session mean cannot slip in.
        if (absoluteGranted)
        {
            const auto key = devices.timingEpochKey();
            if (n == 0 || n != static_cast<int> (pings.size()))
                absoluteReason = "the speakers and their row pings do not line up";
            else
                for (int k = 0; k < n && absoluteReason.isEmpty(); ++k)
                {
                    const auto channel = juce::String (params.outputChannels[k]);
                    const auto* row = findNewestGeoRowForChannel (host.geoArrivals(), params.outputChannels[k]);
                    if (row == nullptr || row->getProperty ("epoch_key", "").toString() != key)
                        absoluteReason = "speaker channel " + channel + "'s geo row is not on the current stream key";
                    else if (! std::isfinite (pings[static_cast<std::size_t> (k)]))
                        absoluteReason = "speaker channel " + channel
                                         + "'s geo row carries no loopback ping of its own (the session reference is not admitted in absolute mode)";
                }
        }
        else if (sessionRefResolved)
            fallback = sessionRefSamples;

        // The shifts are worked out first and applied after the whole set has proved finite. A
        // slot with neither its own ping nor a fallback gives a NaN shift, which ends the loop and
        // leaves the vector untouched; a partial move would distort the differences between
        // speakers.
        std::vector<double> shifts;
        bool complete = fs > 0.0 && absoluteReason.isEmpty() && n == static_cast<int> (params.taus.size());
        for (int k = 0; complete && k < n; ++k)
        {
            const double ref = std::isfinite (pings[static_cast<std::size_t> (k)]) ? pings[static_cast<std::size_t> (k)] : fallback;
            shifts.push_back ((run.pingStart - ref) / fs);
            complete = std::isfinite (shifts.back());
        }
        if (complete)
        {
            for (int k = 0; k < n; ++k)
                params.taus[static_cast<std::size_t> (k)] += shifts[static_cast<std::size_t> (k)];
            markerReanchored = true;
            // Both iterators can be read: the taus are not empty and n equals their number, so
            // there is at least one shift.
            const auto [lo, hi] = std::minmax_element (shifts.begin(), shifts.end());
            log (WizardDebugLogger::info, "startLocalization: re-anchored " + juce::String (n) + " taus onto this stream from the loopback marker - ping_start "
                                              + fixed (run.pingStart, 1) + " samples; " + juce::String (ownRowPingCount)
                                              + " of them from their OWN park-time row ping"
                                              + (sessionRefResolved ? " and the rest from the session reference " + fixed (sessionRefSamples, 1) + " samples"
                                                                    : juce::String (" and there was no session reference to fall back on - every used speaker carried one"))
                                              + ". Shifts " + fixed (*lo * 1000.0, 3) + " to " + fixed (*hi * 1000.0, 3)
                                              + " ms. A row's ping is the delay in force while THAT row was recorded, so each tau moves by what the chain's delay has done since its own row.");
            return;
        }
        juce::String reason;
        if (absoluteReason.isNotEmpty())
            reason = "ABSOLUTE mode on a two-stream pair (Phase B, D-B6): " + absoluteReason
                     + ", so NO per-row shift is applied and the taus arrive exactly as the page sent them";
        else if (! (fs > 0.0))
            reason = "the device sample rate is not known here (" + fixed (fs, 1)
                     + " Hz), and every shift is a sample count divided by it. Nothing is wrong with the pings; the rate read failed";
        else if (n != static_cast<int> (params.taus.size()))
            reason = "the payload carries " + juce::String (n) + " speaker channels for " + juce::String (static_cast<int> (params.taus.size()))
                     + " taus, so index i does not name the same speaker in both and no tau can be matched to a reference at all";
        else
            reason = juce::String (ownRowPingCount) + " of " + juce::String (n)
                     + " speakers carry their own row ping and there is no session-wide reference for the rest, so part of the vector would be on this stream and part on an older one";
        log (WizardDebugLogger::info, "startLocalization: the loopback marker returned (ping_start " + fixed (run.pingStart, 1)
                                          + " samples) but the taus were NOT re-anchored - " + reason
                                          + ". The solve differences the taus, so a partial re-anchor is not a timeline: the run starts exactly as it does today.");
    }

    // Reads the offset between the two device clocks on a split rig that does not run as a pair.
    // If the backend answers, that offset becomes the baseline for drift tracking, and it may also
    // move the taus when the marker has not.
    void readClockSyncPoints()
    {
        if (! splitRig || devices.isPairRunning())
            return;
        WizardAudioDeviceManager::TimingAnchor first;
        // Up to three reads are timed. The first one is the reference, and the fastest one later
        // sets a lower limit on how often a read is worth making. An invalid answer ends the loop.
        for (int i = 0; i < 3; ++i)
        {
            const double before = juce::Time::getMillisecondCounterHiRes();
            const auto anchor = devices.readTimingAnchor();
            const double seconds = std::max (0.0, (juce::Time::getMillisecondCounterHiRes() - before) / 1000.0);
            if (i == 0)
                first = anchor;
            if (! anchor.valid)
                break;
            ++timedReadCount;
            fastestReadSec = std::min (fastestReadSec, seconds);
        }
        const auto method = first.method.value_or ("none");
        if (timedReadCount == 0 || method != "clock" || ! first.timingFit)
        {
            log (WizardDebugLogger::info, "startLocalization: no device-clock sync point for this run - the backend answered method \"" + method
                                              + "\" (\"none\": no device-clock reading on this backend; \"aggregate_single_ioproc\": one clock serves both sides, so there is nothing to sync; \"asio_constant\": the offset is a constant of the driver). The run starts as it does today.");
            return;
        }
        clockSyncAnswered = true;
        streamAnchorEpoch = first.epoch;
        // The offset at the start. readDeviceClockSync reports shifts against it, so the first
        // shift armed in startRun is zero.
        streamOffsetRef = first.offset;
        streamAnchorWallMs = juce::Time::currentTimeMillis();
        const double rate = devices.getCurrentSampleRate();
        const auto& polled = devices.polledStreamAnchor;
        const int n = params.outputChannels.size();
        juce::String reason;
        // Offsets compare within one offset class, so the polled class has to exist and belong to
        // the same stream epoch as the read just made.
        if (polled.epoch == 0 || polled.epoch != first.epoch || polled.offsetClass.isEmpty())
            reason = "this stream carries no offset class of its own yet";
        else if (params.taus.empty())
            reason = "there is no complete tau vector to re-anchor";
        else if (! (rate > 0.0))
            reason = "the device sample rate is unknown";
        std::vector<double> rowOffsets;
        if (reason.isEmpty() && n == static_cast<int> (params.taus.size()))
            for (const int channel : params.outputChannels)
            {
                const juce::var* row = nullptr;
                for (const auto& candidate : host.geoArrivals())
                    if (static_cast<int> (candidate.getProperty ("parkedChannel", -1)) == channel)
                    {
                        row = &candidate;
                        break;
                    }
                const auto name = juce::String (channel);
                if (row == nullptr)
                {
                    reason = "speaker " + name + " has no nearfield arrivals row in this session at all";
                    break;
                }
                const auto rowClass = row->getProperty ("offset_class", "").toString();
                const auto offset = row->getProperty ("stream_offset_frames", {});
                if (rowClass.isEmpty() || ! isNumber (offset) || ! std::isfinite (static_cast<double> (offset)))
                {
                    reason = "speaker " + name
                             + "'s nearfield row carries no measured stream offset (it was parked before this wizard stamped one, or on a backend that cannot report one)";
                    break;
                }
                // A row from another class was measured with different conditions, so subtracting
                // its offset would give a meaningless shift. One such row stops the re-anchor for
                // the whole vector.
                if (rowClass != polled.offsetClass)
                {
                    reason = "speaker " + name + "'s row was parked on a DIFFERENT offset class (" + rowClass + " vs " + polled.offsetClass
                             + ") - device, rate or buffer size has changed since, so the two offsets are not comparable";
                    break;
                }
                rowOffsets.push_back (static_cast<double> (offset));
            }
        // The marker and the clocks measure the same delay change, so applying both would count it
        // twice. A complete set of row offsets is needed here for the same reason as with the
        // marker.
        if (static_cast<int> (rowOffsets.size()) == n && n > 0 && reason.isEmpty() && ! markerReanchored)
        {
            // Each tau moves by the offset change since its row: 530 frames now against 50 in the
            // row at 48000 Hz adds 480 / 48000, or 10 ms.
            for (int k = 0; k < n; ++k)
                params.taus[static_cast<std::size_t> (k)] += (streamOffsetRef - rowOffsets[static_cast<std::size_t> (k)]) / rate;
            clockReanchored = true;
            log (WizardDebugLogger::info, "startLocalization: re-anchored " + juce::String (n) + " taus onto this stream from the DEVICE CLOCKS - O_now "
                                              + fixed (streamOffsetRef, 1) + " frames, each row's own PARK-TIME stamped offset subtracted, offset class "
                                              + polled.offsetClass
                                              + ". Every row's stamp is a clock reading taken as that row was written, so each tau moves by what the two clocks did since.");
        }
        else if (markerReanchored)
            log (WizardDebugLogger::info, "startLocalization: the device-clock sync points answered for this run (whether they arm is decided further below), but the loopback marker already re-anchored the taus and it is the better measurement; the clock reads only track drift.");
        else
        {
            if (reason.isEmpty())
                reason = "the payload carries " + juce::String (n) + " speaker channels for " + juce::String (static_cast<int> (params.taus.size()))
                         + " taus, so index i does not name the same speaker in both";
            log (WizardDebugLogger::info, "startLocalization: the device-clock sync points answered for this run with O_ref = O(t_start) = "
                                              + fixed (streamOffsetRef, 1) + " frames (whether they arm is decided further below) - " + reason
                                              + ". The offset is held CONSTANT through the run, so the sync points track only what moves after the start.");
        }
    }

    // --- speaker count and the delay budget ------------------------------------------------------

    bool refusedForSpeakerCount()
    {
        // Time differences use up one speaker as the common reference, so they need one more than
        // the dimensions: 3 speakers for 2-D, where absolute ranges need 2. Returns true once the
        // page has been told and the state cleared.
        const int n = params.outputChannels.size();
        const int required = absoluteGranted ? params.dims : params.dims + 1;
        if (n >= required)
            return false;
        const juce::String mode = absoluteRequested && ! absoluteGranted ? juce::String::fromUTF8 ("absolute requested but ineligible \xe2\x80\x94 epoch/clock mismatch")
                                  : absoluteRequested                    ? juce::String ("absolute")
                                                                         : juce::String ("TDOA");
        log (WizardDebugLogger::info, "startLocalization: " + juce::String (n) + " speakers < " + juce::String (required) + " required (" + mode + "); refusing");
        if (absoluteRequested && ! absoluteGranted)
        {
            // A page that asked for absolute mode gets a reason it can show, with the alignment
            // detail added when the clock was the obstacle. Otherwise it receives the plain
            // stopped message.
            auto payload = makeVarObject ({ { "reason", "epoch" } });
            if (absoluteRefusedOnClock)
            {
                payload.getDynamicObject()->setProperty ("aligned", false);
                payload.getDynamicObject()->setProperty ("aligned_reason", absoluteRefusalDetail);
            }
            host.pushToPage ("onLocalizationRefused", payload);
            host.sendDeviceStateTelemetry ("live_locate", "refused", "epoch", payload, false);
        }
        else
            host.pushToPage ("onLocalizationStopped");
        // Clears the marker phase and the anchors, so the next request begins from the first step
        // again.
        l.reset();
        return true;
    }

    /** False when the run was refused. */
    bool sizeDelayBudget()
    {
        // Works out how long the sound chain may delay a probe and whether that fits the slot of
        // each speaker. It can lengthen the cyclic period, withdraw a re-anchor, switch this
        // session to Zadoff-Chu, or refuse the run.
        const int n = params.outputChannels.size();
        const double micRangeMaxM = request.getProperty ("mic_range_max_m", 0.0);
        const auto schemeName = [this] { return juce::String (zadoffChu ? "zc" : "cyclic"); };
        const bool deviceOpen = devices.hasCurrentDevice();
        const double fs = devices.getCurrentSampleRate();
        // Without these inputs there is nothing to compute, so the check lets the run through at
        // order 14 with a zero time-of-flight bound. startRun still handles a missing controller
        // or a failed start. Past this point taus is not empty.
        if (host.localizer() == nullptr || ! deviceOpen || ! (fs > 0.0) || params.taus.empty())
        {
            const juce::String reason = params.taus.empty() ? "no complete per-speaker tau vector to size the chain delay with"
                                        : host.localizer() == nullptr ? "no localization controller"
                                        : ! deviceOpen                        ? "audio device is not open"
                                                                              : "device sample rate unknown";
            log (WizardDebugLogger::info, juce::String::fromUTF8 ("startLocalization: delay-budget check skipped \xe2\x80\x94 ") + reason
                                              + (params.taus.empty() && zadoffChu
                                                     ? ". On Zadoff-Chu the gain law trusts d-hat only through the controller's per-slot tau-consistency gate, so without a complete tau vector its ZC arm is inert and re-parking one speaker in the nearfield is the whole recovery."
                                                     : ""));
            return true;
        }
        budgetFs = fs;
        // The largest distance between two speakers, which stays 0 with a single one.
        double hullM = 0.0;
        for (std::size_t a = 0; a < params.speakerPositions.size(); ++a)
            for (std::size_t b = a + 1; b < params.speakerPositions.size(); ++b)
            {
                const auto& p = params.speakerPositions[a];
                const auto& q = params.speakerPositions[b];
                hullM = std::max (hullM, std::sqrt ((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2])));
            }
        // The wider of the page's microphone range and the speaker spread, with 1 m added as
        // margin. With 5 m and no range given the bound is 6 m, or 17.49 ms at 343 m/s.
        const double D = std::max (micRangeMaxM, hullM);
        const double slack = static_cast<double> (gateSlackSamples);
        double tofDistanceM = D + 1.0;
        if (absoluteGranted)
        {
            // Absolute mode uses at least 7 m: a spread of 5 m gives 7 and one of 8 m gives 9. If
            // that band would not stay within one Zadoff-Chu period, the bound falls back to the
            // page's microphone range plus 1 m, or to 0 when none was given.
            tofDistanceM = D < 6.0 ? 7.0 : D + 1.0;
            const double band = tofDistanceM / speedOfSound * fs + 2.0 * slack;
            if (zadoffChu && ! (slack >= 0.0 && finiteNonNegative (tofDistanceM / speedOfSound) && band < 16384.0))
                tofDistanceM = micRangeMaxM > 0.0 ? micRangeMaxM + 1.0 : 0.0;
        }
        tofBoundSec = tofDistanceM / speedOfSound;
        const double chainDelaySec = tofBoundSec + 0.0015 + 1.0 / fs;
        const auto usableSec = [fs] (std::int64_t samples) { return static_cast<double> (usableSamples (samples)) / fs; };

        periodOrder = 14;
        bool searched = false;
        // Looks for the shortest cyclic period whose slots hold the chain delay. Twenty speakers
        // at 48000 Hz with 19.01 ms get 819-sample slots at order 14, of which 738 or 15.38 ms are
        // usable; order 15 gives 1638, of which 1475 or 30.73 ms are enough. Stale taus do not
        // qualify, since their raw size must fit as well.
        if (! zadoffChu && tauCurrent && n > 0 && finiteNonNegative (chainDelaySec))
        {
            searched = true;
            if (chainDelaySec <= usableSec (16384 / n))
                periodOrder = 14;
            else if (chainDelaySec <= usableSec (32768 / n))
                periodOrder = 15;
            else
            {
                // Taken without a test, because it is the longest period offered. The admission
                // check below decides whether it is enough, and periodMax tells the page that a
                // longer one is not to be had.
                periodOrder = 16;
                periodMax = true;
            }
        }
        const std::int64_t L = std::int64_t { 1 } << periodOrder;
        const std::int64_t stride = n > 0 ? L / n : 16384;
        // Cyclic speakers share one period and own a stride of it each, while Zadoff-Chu is judged
        // on its whole period of 16384 samples.
        const std::int64_t lawPeriod = zadoffChu ? 16384 : L;
        const std::int64_t solvePeriod = zadoffChu ? 16384 : stride;

        const double unanchoredBand = tofBoundSec * fs + 2.0 * slack;
        // A tracked anchor can move either way, so its band counts the time of flight twice. With
        // 17.49 ms at 48000 Hz and 584 samples of slack that is about 2847 samples, which fits the
        // 4096-sample stride of 4 speakers but not the 2048 of 8.
        if ((markerReanchored || clockReanchored || clockSyncAnswered) && tofBoundSec > 0.0)
        {
            const double A = 2.0 * tofBoundSec * fs + 2.0 * slack;
            const bool fits = slack >= 0.0 && solvePeriod != 0 && A < static_cast<double> (lawPeriod) && A < static_cast<double> (solvePeriod);
            if (! fits)
            {
                // Puts back the page's taus and clears the flags together. Later steps go by the
                // flags, so a shift left in without its flag, or a flag without its shift, would
                // mislead the gate.
                params.taus = tauSnapshot;
                markerReanchored = clockReanchored = clockSyncAnswered = false;
                ownRowPingCount = 0;
                log (WizardDebugLogger::info, "startLocalization: the stream anchor is NOT armed for this run - an anchored band is symmetric and would be "
                                                  + general (A) + " samples wide against this run's " + juce::String (lawPeriod) + "-sample law period and its "
                                                  + juce::String (solvePeriod) + "-sample solve period, while the unanchored band this run keeps is "
                                                  + general (unanchoredBand)
                                                  + " samples. Two period offsets would fit every slot and the gate would refuse them all, so the taus go back to what the page sent and any re-anchor logged above is withdrawn.");
            }
        }

        const auto [tauMinIt, tauMaxIt] = std::minmax_element (params.taus.begin(), params.taus.end());
        const double tauMax = *tauMaxIt, tauMin = *tauMinIt;
        // Stale taus are not compensated, so their full size has to fit next to the time of
        // flight. For current ones the chain delay alone is enough. The Zadoff-Chu budget carries
        // the largest tau in both cases.
        const double uncompensatedBudgetSec = std::max (tauMax, 0.0) + tofBoundSec;
        const double zcBudgetSec = tauMax + tofBoundSec;
        const double budgetInForceSec = zadoffChu ? zcBudgetSec : tauCurrent ? chainDelaySec : uncompensatedBudgetSec;
        const double usableSlotSec = usableSec (solvePeriod);
        // 14746 is usableSamples (16384), the period less its guard of a tenth.
        const double usableZcPeriodSec = 14746.0 / fs;
        // If the band is narrower than one period, a single period offset can match, and a delay
        // that wraps around can still be resolved.
        const bool zcChainFits = slack >= 0.0 && finiteNonNegative (tofBoundSec) && unanchoredBand < 16384.0;
        bool fixableByRepark = false, suggestZc = false;
        if (! zadoffChu)
        {
            // Tells the page whether parking the speakers again would help: with current taus the
            // chain delay would fit a slot at one of the three orders.
            if (! tauCurrent && n > 0)
                for (const int k : { 14, 15, 16 })
                    fixableByRepark = fixableByRepark || chainDelaySec <= usableSec ((std::int64_t { 1 } << k) / n);
            suggestZc = zcBudgetSec <= usableZcPeriodSec || zcChainFits;
        }
        const juce::String contextK = ", K=" + juce::String (n) + ", L=16384, sr=" + general (fs) + " Hz";

        bool fellBack = false;
        // A cyclic run that fails because of stale tau sizes is moved to Zadoff-Chu instead of
        // being refused, provided the whole-period budget holds there. The page is told, and order
        // 14 is set again for the new scheme.
        if (! zadoffChu && ! tauCurrent && usableSlotSec < uncompensatedBudgetSec && zcBudgetSec <= usableZcPeriodSec)
        {
            log (WizardDebugLogger::info, "startLocalization: stale tau magnitudes and the uncompensated cyclic budget " + ms (uncompensatedBudgetSec)
                                              + " ms exceeds the " + ms (usableSlotSec)
                                              + juce::String::fromUTF8 (" ms usable slot \xe2\x80\x94 running THIS session on Zadoff-Chu instead (zc budget ")
                                              + ms (zcBudgetSec) + " ms vs " + ms (usableZcPeriodSec) + " ms usable period" + contextK
                                              + "). The user's Method selection is unchanged.");
            host.pushToPage ("onLocalizationSchemeFallback", makeVarObject ({ { "from", "cyclic" }, { "to", "zc" } }));
            zadoffChu = true;
            periodOrder = 14;
            delayVerified = false;
            // Skips the admission block below, whose usable slot was computed for the cyclic
            // stride and no longer describes this run.
            fellBack = true;
        }
        if (! fellBack)
        {
            // Zadoff-Chu with stale taus is admitted outright. Otherwise the budget in force has
            // to fit, or a Zadoff-Chu chain has to unwrap to a single period offset.
            const bool admitted = (zadoffChu && ! tauCurrent) || budgetInForceSec <= usableSlotSec || (zadoffChu && zcChainFits);
            if (! admitted)
            {
                juce::String search;
                if (searched)
                {
                    juce::StringArray tried, usable;
                    // Lists the orders that the search went through, so the refusal shows how far
                    // each one fell short.
                    for (int k = 14; k <= periodOrder; ++k)
                    {
                        tried.add (juce::String (std::int64_t { 1 } << k));
                        usable.add (ms (usableSec ((std::int64_t { 1 } << k) / n)));
                    }
                    search = " (x" + juce::String (1 << (periodOrder - 14)) + "; tried " + tried.joinIntoString ("/") + ": usable "
                             + usable.joinIntoString ("/") + " ms)";
                }
                juce::String context;
                if (! zadoffChu)
                    context = (! tauCurrent ? ", compensated budget would be " + ms (chainDelaySec) + " ms" : juce::String())
                              + ", zc budget " + ms (zcBudgetSec) + " ms vs " + ms (usableZcPeriodSec) + " ms period";
                else
                    context = ", and the wrap is not recoverable either: the tau band is " + ms (unanchoredBand / fs) + " ms (ToF bound + 2 x "
                              + ms (slack / fs) + " ms slack from a " + juce::String (deviceBlockSamples) + "-sample device block) against a "
                              + ms (16384.0 / fs) + " ms period, so no unique period offset exists";
                const juce::String tauLabel = ! zadoffChu && tauCurrent ? ", context: tau max=" : ", tau max=";
                log (WizardDebugLogger::warning,
                     juce::String::fromUTF8 ("startLocalization: refusing \xe2\x80\x94 delay budget ") + ms (budgetInForceSec) + " ms exceeds the "
                         + ms (usableSlotSec) + " ms usable " + (zadoffChu ? "period" : "slot") + " (scheme=" + schemeName() + ", tau epoch="
                         + (tauCurrent ? "current (compensated)" : "STALE (uncompensated)") + ", K=" + juce::String (n) + ", L="
                         + juce::String (lawPeriod) + search + ", stride=" + juce::String (stride) + ", sr=" + general (fs) + " Hz" + context
                         + tauLabel + ms (tauMax) + " ms, tau spread=" + ms (tauMax - tauMin) + " ms, ToF bound=" + fixed (tofDistanceM, 2)
                         + " m, hull=" + fixed (hullM, 2) + " m, mic range=" + fixed (micRangeMaxM, 2) + " m, fixable_by_repark="
                         + (fixableByRepark ? "yes" : "no") + ", suggest_zc=" + (suggestZc ? "yes" : "no") + ")");
                // The log text and this payload come from the same values; times are in
                // milliseconds here, while the variables hold seconds.
                const auto payload = makeVarObject ({ { "reason", "delay_budget" },
                                                      { "budget_ms", budgetInForceSec * 1000.0 },
                                                      { "window_ms", usableSlotSec * 1000.0 },
                                                      { "scheme", schemeName() },
                                                      { "stale", ! tauCurrent },
                                                      { "fixable_by_repark", fixableByRepark },
                                                      { "suggest_zc", suggestZc },
                                                      { "period_order", periodOrder },
                                                      { "period_max", periodMax } });
                host.pushToPage ("onLocalizationRefused", payload);
                host.sendDeviceStateTelemetry ("live_locate", "refused", "delay_budget", payload, false);
                l.reset();
                return false;
            }
            if (zadoffChu && tauCurrent)
            {
                const bool byUniqueness = usableSlotSec < zcBudgetSec && zcChainFits;
                log (WizardDebugLogger::info, "startLocalization: Zadoff-Chu admitted by "
                                                  + juce::String (byUniqueness ? "the PERIOD-UNIQUENESS rule, not by the whole-period budget - this chain wraps and the unwrap is what makes it recoverable. The gate's window is unique within one period, so the wrap count is known."
                                                                               : "the whole-period delay budget, as shipped - nothing on this run has to wrap")
                                                  + " (zc budget " + ms (zcBudgetSec) + " ms vs " + ms (usableZcPeriodSec) + " ms usable period; tau band "
                                                  + ms (unanchoredBand / fs) + " ms vs " + ms (16384.0 / fs) + " ms period, unique="
                                                  + (zcChainFits ? "yes" : "NO") + ", device block " + juce::String (deviceBlockUnclamped) + ").");
            }
            // True for a cyclic run with stale taus: it has just passed the budget that includes
            // their raw size, so the delay itself is covered although the stream key does not
            // match.
            delayVerified = ! zadoffChu && ! tauCurrent;
            if (periodOrder > 14)
                log (WizardDebugLogger::info, "startLocalization: Mode 1 period scaled x" + juce::String (1 << (periodOrder - 14)) + " (order "
                                                  + juce::String (periodOrder) + ", L=" + juce::String (L) + ", usable slot " + ms (usableSlotSec)
                                                  + " ms covers budget " + ms (chainDelaySec) + juce::String::fromUTF8 (" ms; first fix \xe2\x89\x88 ")
                                                  + fixed (firstFixSeconds (L, fs), 2) + " s)");
        }
        if (zadoffChu && ! tauCurrent)
            log (WizardDebugLogger::info,
                 juce::String::fromUTF8 ("startLocalization: this run is Zadoff-Chu with stale tau magnitudes \xe2\x80\x94 the delay-budget check does not apply to it and IT IS NOT REFUSED (the whole-period window absorbs the magnitude error")
                     + (fellBack ? juce::String (")") : "; zc budget " + ms (zcBudgetSec) + " ms vs " + ms (usableZcPeriodSec) + " ms usable period" + contextK + ")")
                     + ". Admission is not delay verification: the gain law stays behind its tau-consistency gate until the taus are current.");
        return true;
    }

    // Sets the flag that tells the controller to leave the tau gate off. It has to run after
    // sizeDelayBudget, which may withdraw the re-anchor that would have made the taus usable.
    void warnStaleSplitRig()
    {
        staleTauEpoch = splitRig && ! tauCurrent && ! markerReanchored && ! clockReanchored;
        if (! staleTauEpoch)
            return;
        log (WizardDebugLogger::info, params.taus.empty()
                                          ? "startLocalization: two-device (split I/O) rig with NO complete tau vector - the gain law's tau-consistency gate has nothing to anchor and is DISARMED for this run, so the trim stays off. Park every speaker in the nearfield on this stream to arm it."
                                          : "startLocalization: two-device (split I/O) rig with a STALE tau epoch - the gain law's tau-consistency gate is DISARMED for this run and the trim stays off. Re-park the speakers on this stream, or use the loopback marker, to arm it.");
    }

    // --- the run's start and its drift trackers ----------------------------------------------------

    void startRun()
    {
        // Hands the collected decisions to the controller and then arms the trackers that follow
        // drift. The run state for the trackers is written after the controller has accepted the
        // start, so a failed start leaves none armed.
        auto* localization = host.localizer();
        if (localization == nullptr)
        {
            failStart();
            return;
        }
        // A drift of 0 means not measured and is replaced by a bound of 2000 ppm, which is 96
        // samples a second at 48000 Hz.
        const double ppm = lastDriftPpm != 0.0 ? lastDriftPpm : 2000.0;
        const double drift = std::abs (ppm) * 1e-6 * requestSampleRate;
        const auto position = devices.getMasterCallback().streamPosition();
        if (markerReanchored)
        {
            // The shift starts at 0 because the taus already contain the move to this stream.
            // Later markers report their distance from the start marker.
            localization->armLoopbackAnchor (0, position, juce::Time::getMillisecondCounterHiRes());
            localization->loopbackRowPings = ownRowPingCount;
        }
        else
        {
            localization->disarmLoopbackAnchor();
            localization->loopbackRowPings = 0;
        }
        if (clockSyncAnswered)
            localization->armClockSyncAnchor (0, streamAnchorWallMs, false, juce::Time::getMillisecondCounterHiRes());
        else
            localization->disarmClockSyncAnchor();
        const double slackPerSecond = ppm * 1e-6 * requestSampleRate;
        localization->driftSlackPerSecond = std::isfinite (slackPerSecond) && slackPerSecond >= 0.0 ? slackPerSecond : 0.0;

        params.amplitude = host.headroomGain() * 0.354f;
        params.tofBoundSec = tofBoundSec;
        params.absolute = absoluteGranted;
        params.zadoffChu = zadoffChu;
        params.recordDiagnostics = request.getProperty ("diag", false);
        params.tauCurrent = tauCurrent;
        params.gainLawRequested = request.getProperty ("gain_law", true);
        params.delayVerified = delayVerified;
        params.staleTauEpoch = staleTauEpoch;
        params.periodOrder = periodOrder;
        if (! localization->start (params))
        {
            failStart();
            return;
        }

        // A longer period needs more time for its first position, so the weak-signal limit grows
        // with it and the page learns what wait to expect.
        if (periodOrder > 14 && budgetFs > 0.0)
        {
            const auto L = std::int64_t { 1 } << periodOrder;
            run.weakTickLimit = scaledWeakSignalTicks (periodOrder, budgetFs);
            host.pushToPage ("onLocalizationPeriodScaled", makeVarObject ({ { "order", periodOrder },
                                                                        { "factor", 1 << (periodOrder - 14) },
                                                                        { "period_ms", static_cast<double> (L) * 1000.0 / budgetFs },
                                                                        { "first_fix_s", firstFixSeconds (L, budgetFs) } }));
        }
        // The start is complete, so the marker phase is opened again for the next request and the
        // parked one is dropped.
        run.startMarkerPhaseDone = false;
        run.pendingStart = juce::var();
        run.markerTrackingEnabled = false;

        const double halfSlack = static_cast<double> (gateSlackSamples) / 2.0;
        // Gives the time in which drift uses up half of the gate slack, but not less than the
        // floor. 584 samples of slack leave 292, and at 96 samples a second that is about 3.04 s.
        // With zero drift or a value that is not finite the quotient is discarded and the floor is
        // returned.
        const auto driftLimited = [&] (double floor) {
            const double quotient = halfSlack / drift;
            return drift > 0.0 && halfSlack > 0.0 && std::isfinite (drift) && std::isfinite (halfSlack) && quotient > floor ? quotient : floor;
        };
        if (markerReanchored && host.loopback() != nullptr)
        {
            const double window = host.loopback()->pingWindowSeconds();
            // A marker occupies its whole capture window, so the interval between markers must not
            // be shorter than that.
            const double P = driftLimited (std::max (window, 0.0));
            run.pingInterval = std::llround (requestSampleRate * P);
            run.pingWindow = std::llround (requestSampleRate * window);
            run.missBudget = coherentPeriodCount (ppm, requestSampleRate, P, static_cast<double> (gateSlackSamples));
            run.missCount = 0;
            run.pingArmed = false;
            run.missReported = false;
            // The first tracked marker is due one interval from now, as the start marker has just
            // supplied the baseline.
            run.nextPing = position + run.pingInterval;
            run.markerTrackingEnabled = run.pingInterval > 0;
            log (WizardDebugLogger::info, "startLocalization: loopback marker tracker ARMED - period " + fixed (P, 2) + " s ("
                                              + juce::String (run.pingInterval) + " samples) from drift " + fixed (ppm, 1) + " ppm against half of the "
                                              + juce::String (gateSlackSamples) + "-sample gate slack, floored at the marker's own " + fixed (window, 2)
                                              + " s; N_miss " + juce::String (run.missBudget)
                                              + ". A ppm bounds the RAMP only - a WASAPI/split reservoir STEP is carried whole into the next delta.");
        }

        run.clockSyncEnabled = false;
        if (clockSyncAnswered)
        {
            // Reading faster than one read takes, or faster than the timer of 30 ticks a second
            // runs, would gain nothing.
            const double floor = std::max (std::max (fastestReadSec, 1.0 / 30.0), 0.0);
            const double Ts = driftLimited (floor);
            run.baseOffset = streamOffsetRef;
            run.referenceEpoch = streamAnchorEpoch;
            run.clockIntervalMs = Ts * 1000.0;
            run.nextClockDueMs = juce::Time::getMillisecondCounterHiRes() + run.clockIntervalMs;
            // The fastest read, drift bound, rate and tolerance are kept so that
            // readDeviceClockSync can work out the interval again when a quicker read turns up.
            run.fastestReadSeconds = fastestReadSec;
            run.driftBoundPpm = ppm;
            run.streamRate = requestSampleRate;
            run.toleranceSamples = static_cast<double> (gateSlackSamples);
            run.silentReported = run.reopenedReported = run.steppedReported = false;
            run.clockSyncEnabled = run.clockIntervalMs > 0.0;
            const juce::String state = clockReanchored    ? "re-anchored per row, so the tau gate is armed for them"
                                       : markerReanchored ? "re-anchored by the loopback marker, not by the clocks; the clock reads only track drift"
                                                          : "NOT re-anchored by the clocks (the offset is held constant through the run only)";
            log (WizardDebugLogger::info, "startLocalization: device-clock sync points ARMED - T_s " + fixed (Ts, 3) + " s (" + general (run.clockIntervalMs)
                                              + " ms) from drift " + fixed (ppm, 1) + " ppm against half of the " + juce::String (gateSlackSamples)
                                              + "-sample gate slack, floored at " + fixed (floor, 4) + " s (the fastest of " + juce::String (timedReadCount)
                                              + " timed reads, " + fixed (fastestReadSec, 4) + " s, vs one " + fixed (1.0 / 30.0, 4) + " s timer tick); O_ref "
                                              + fixed (streamOffsetRef, 1) + " frames on epoch " + juce::String (streamAnchorEpoch) + "; taus " + state
                                              + ". A ppm bounds the RAMP only - a front pad or an overflow is a STEP and is adopted whole at the next sync point.");
        }
        host.startPoll();
    }

    // Shared by a missing controller and a start that was turned down. The page gets the stopped
    // message so that it leaves its waiting state, and the reset removes anchors that were armed
    // just before.
    void failStart()
    {
        log (WizardDebugLogger::warning, juce::String::fromUTF8 ("startLocalization: controller failed to start \xe2\x80\x94 resetting the UI"));
        host.pushToPage ("onLocalizationStopped");
        host.sendDeviceStateTelemetry ("live_locate", "start_failed", "localization controller failed to start",
                                    makeVarObject ({ { "channels", params.outputChannels.size() },
                                                     { "scheme", zadoffChu ? "zc" : "cyclic" },
                                                     { "fs", requestSampleRate } }),
                                    false);
        l.reset();
    }
};

// Keeps references to all four arguments, so they must outlive this object, and later changes to
// the timing and wizard state are seen without being passed in again.
LiveLocalization::LiveLocalization (Host& hostToUse, WizardAudioDeviceManager& devicesToUse, const TimingState& timingToUse,
                                    const WizardState& wizardStateToUse)
    : host (hostToUse), devices (devicesToUse), timing (timingToUse), wizardState (wizardStateToUse)
{
}

LiveLocalization::~LiveLocalization() = default;

// Also called by pollStartMarker for the second pass. The pass object is built anew each time, so
// the channel plan and the session reference are worked out again from the state of that moment.
void LiveLocalization::start (const juce::var& request)
{
    LocalizationStart (*this).begin (request);
}

// Called on ticks while a start waits for its marker. A good marker, a poor one and a timeout all
// lead to the same second pass; they differ in whether pingStartValid is set, and so in whether
// the taus can be shifted.
void LiveLocalization::pollStartMarker()
{
    auto& run = state;
    auto* loopbackController = host.loopback();
    if (! run.liveLocalizationActive || loopbackController == nullptr)
        return;
    ++run.startMarkerTicks;
    if (loopbackController->isPingWindowComplete())
    {
        double offset = 0.0, ncc = 0.0;
        // A detection below the correlation gate is treated like none, since a false ping position
        // would move the taus by a wrong amount.
        if (loopbackController->consumeDetection (offset, ncc) && ncc >= markerGate)
        {
            run.pingStart = offset;
            run.pingStartValid = true;
            host.log (WizardDebugLogger::info, "startLocalization: start marker recovered - ping_start " + juce::String (offset, 2)
                                                   + " samples, ncc " + juce::String (ncc, 3) + ".");
        }
        else
        {
            host.log (WizardDebugLogger::info, "startLocalization: the start marker did not come back above the correlation gate - no loopback start anchor for this run (check the loopback wiring and level if this repeats).");
        }
    }
    else if (run.startMarkerTicks >= run.startMarkerTickBudget)
    {
        loopbackController->cancelPing();
        host.log (WizardDebugLogger::info, "startLocalization: the start marker's capture window did not fill in " + juce::String (run.startMarkerTickBudget)
                                               + " ticks - no loopback start anchor for this run.");
    }
    else
    {
        return;
    }
    // The request is moved out before start() runs, because that call writes to the same run
    // state.
    const auto request = std::exchange (run.pendingStart, juce::var());
    // These two flags must change before start() is called. With the first still set, begin()
    // would ignore the request, and without the second it would arm another marker.
    run.liveLocalizationActive = false;
    run.startMarkerPhaseDone = true;
    start (request);
}

void LiveLocalization::stop()
{
    if (auto* localizationController = host.localizer())
        localizationController->stop();
    reset();
}

// Says whether the loopback can serve as a timing reference: switched on, on a split rig, with
// both channels chosen and neither in use for something else. It is asked at the start and again
// before each tracked marker, since the settings can change during a run.
bool LiveLocalization::loopbackReferenceUsable()
{
    auto* loopbackController = host.loopback();
    if (! timing.useLoopback || loopbackController == nullptr || ! loopbackController->isEnabled() || ! host.isTwoDevicePair())
        return false;
    const int out = timing.loopbackOutputChannel, in = timing.loopbackInputChannel;
    if (out < 0 || in < 0)
        return false;
    const auto& enabled = wizardState.speakerTable.enabled;
    // The marker output must not be an enabled speaker, and the loopback input must not be the
    // microphone's. An output beyond the end of the speaker table cannot clash with it, and the
    // size test also keeps the index in range.
    const bool collision = (out < static_cast<int> (enabled.size()) && enabled[static_cast<std::size_t> (out)])
                           || in == wizardState.micInputChannel;
    if (! collision)
        return true;
    host.log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: loopback timing-ref DISARMED for this capture \xe2\x80\x94 channel collision (out=")
                                              + juce::String (out) + ", in=" + juce::String (in) + ")");
    return false;
}

// Returns the run state to its defaults, which drops a parked request and switches the trackers
// off, and removes both anchors from the controller. It does not stop the controller; stop() does
// that first.
void LiveLocalization::reset()
{
    state = {};
    if (auto* localizationController = host.localizer())
    {
        localizationController->disarmLoopbackAnchor();
        localizationController->disarmClockSyncAnchor();
        localizationController->loopbackRowPings = 0;
    }
}

// Sends a new solution to the page, or counts the ticks without one. Readings stay quiet until the
// weak-signal limit is reached, and then one warning goes out.
void LiveLocalization::pushPosition()
{
    auto* localizationController = host.localizer();
    if (localizationController == nullptr || ! localizationController->isRunning())
        return;
    // Once the stream has restarted the stored ranges no longer describe it, so the run ends here
    // before another solution is read.
    if (localizationController->hasEpochBreak())
    {
        host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: live localization stopped \xe2\x80\x94 device stream restarted, absolute (stereo) ranges no longer valid"));
        localizationController->stop();
        host.pushToPage ("onLocalizationStopped");
        host.sendDeviceStateTelemetry ("live_locate", "stream_restart", "live localization stopped: the device stream restarted", {}, true);
        return;
    }

    LocalizationController::Solution estimate;
    int sequence = 0;
    const bool valid = localizationController->readSolution (estimate, sequence);
    auto& run = state;
    // A valid solution with the same sequence number has been sent already. It falls through and
    // counts as a tick without news, so a stalled controller is noticed too.
    if (valid && sequence != lastMicPositionSeq)
    {
        lastMicPositionSeq = sequence;
        // A new position clears both the count and the report flag, so a later dropout is
        // announced again.
        run.weakTicks = 0;
        run.weakReported = false;
        auto payload = juce::var (new juce::DynamicObject());
        auto* fields = payload.getDynamicObject();
        fields->setProperty ("x", estimate.x);
        fields->setProperty ("y", estimate.y);
        fields->setProperty ("z", estimate.z);
        fields->setProperty ("residualMs", estimate.residualSec * 1000.0);
        fields->setProperty ("speakers", estimate.usedCount);
        host.pushToPage ("onMicPositionUpdate", payload);
        return;
    }
    // The count stops at the limit. At 30 ticks a second, 60 ticks are two seconds without a new
    // position.
    if (run.weakTicks < run.weakTickLimit)
        ++run.weakTicks;
    if (run.weakTicks >= run.weakTickLimit && ! run.weakReported)
    {
        run.weakReported = true;
        host.pushToPage ("onLocalizationWeak");
    }
}

// Follows the loopback delay during a run with repeated markers. Each call either waits for the
// next due time, arms a marker, or collects the one in flight; times are stream positions in
// samples. A marker that fails the gate or misses its deadline counts as a miss.
void LiveLocalization::trackLoopbackMarkers()
{
    auto* localizationController = host.localizer();
    auto* loopbackController = host.loopback();
    auto& run = state;
    if (! run.markerTrackingEnabled)
        return;
    // A controller that has stopped by itself is noticed here, and the whole run state goes with
    // it.
    if (loopbackController == nullptr || localizationController == nullptr || ! localizationController->isRunning())
    {
        reset();
        return;
    }
    const std::int64_t position = devices.getMasterCallback().streamPosition();

    bool missed = false;
    if (run.pingArmed)
    {
        if (loopbackController->isPingWindowComplete())
        {
            double offset = 0.0, ncc = 0.0;
            const bool detected = loopbackController->consumeDetection (offset, ncc);
            run.pingArmed = false;
            run.nextPing = position + run.pingInterval;
            if (detected && ncc >= markerGate)
            {
                // The shift is measured from the start marker and not from the previous one, so
                // rounding does not add up and a missed marker leaves no gap. A start ping of 1500
                // and a new one at 1512.4 give 12 samples.
                localizationController->armLoopbackAnchor (std::llround (offset - run.pingStart), position,
                                                           juce::Time::getMillisecondCounterHiRes());
                run.missCount = 0;
            }
            else
            {
                missed = true;
            }
        }
        else if (position > run.pingDeadline)
        {
            loopbackController->cancelPing();
            run.pingArmed = false;
            run.nextPing = position + run.pingInterval;
            missed = true;
        }
    }
    else if (position >= run.nextPing)
    {
        // Checked before each marker, because a channel that has become a speaker or the
        // microphone in the meantime must not carry one.
        if (! loopbackReferenceUsable())
        {
            host.log (WizardDebugLogger::warning, "live locate: the loopback channel guard no longer holds - the marker tracker is stopped for this run and the measured offset is dropped.");
            reset();
            return;
        }
        // Failing to arm is not a miss, since nothing was sent. The next attempt comes one
        // interval later.
        if (loopbackController->armPing (host.loopbackArmingPosition()) < 0)
        {
            run.nextPing = position + run.pingInterval;
        }
        else
        {
            run.pingArmed = true;
            // Two capture windows are allowed before the marker is given up, the same margin as
            // for the start marker.
            run.pingDeadline = position + 2 * run.pingWindow;
        }
    }

    if (! missed)
        return;
    // Counts misses in a row, as a good marker sets it back to zero. With a budget of 3 the first
    // two keep the last shift in use and the third drops the anchor. The tracker keeps sending, so
    // a later good marker arms the anchor again.
    if (++run.missCount < run.missBudget)
        return;
    localizationController->disarmLoopbackAnchor();
    run.markerBaseline = 0.0;
    if (! run.missReported)
    {
        run.missReported = true;
        host.log (WizardDebugLogger::warning, "live locate: " + juce::String (run.missCount) + " consecutive loopback markers missed (budget "
                                             + juce::String (run.missBudget)
                                             + ") - the tracked offset is no longer trusted and is dropped. The gain law's band falls back to the device-clock sync shift where this run armed one, and otherwise stays anchored where the run started. Check the loopback wiring/level. Logged once per run.");
    }
}

// Reads the offset between the device clocks when the next read is due and passes its change since
// the start to the controller. A reopened stream ends the tracking, while a read that goes
// unanswered leaves the last shift in place and is tried again.
void LiveLocalization::readDeviceClockSync()
{
    auto* localizationController = host.localizer();
    auto& run = state;
    if (! run.clockSyncEnabled)
        return;
    // The sync points track the two clocks of a split rig; a rig that is no longer one ends them.
    if (localizationController == nullptr || ! localizationController->isRunning() || ! host.isTwoDevicePair())
    {
        if (localizationController != nullptr)
            localizationController->disarmClockSyncAnchor();
        run.resetClockSync();
        return;
    }

    const double now = juce::Time::getMillisecondCounterHiRes();
    if (run.nextClockDueMs > now)
        return;
    // After a stall the next read is one interval away, not a burst of the missed ones.
    run.nextClockDueMs = now >= run.nextClockDueMs + run.clockIntervalMs ? now + run.clockIntervalMs
                                                                         : run.nextClockDueMs + run.clockIntervalMs;

    const double before = juce::Time::getMillisecondCounterHiRes();
    const auto anchor = devices.readTimingAnchor();
    const double after = juce::Time::getMillisecondCounterHiRes();

    // Returns with tracking still enabled, so the anchor keeps its last value and a later answer
    // is used. The flag keeps a silent backend from filling the log.
    if (! anchor.method.has_value() || *anchor.method != "clock" || ! anchor.timingFit)
    {
        if (! run.silentReported)
        {
            run.silentReported = true;
            host.log (WizardDebugLogger::warning, "live locate: the device-clock sync read stopped answering (method \""
                                                 + (anchor.method.has_value() ? *anchor.method : juce::String ("none"))
                                                 + "\") - the clock shift is held at its last measured value and the drift from here is untracked; where this run also armed a loopback marker, that is the anchor in use and the band still follows it. Logged once per run.");
        }
        return;
    }

    const double readSeconds = std::max (0.0, (after - before) * 0.001);
    // The interval is worked out again only for a read quicker than any before, so one slow read
    // does not stretch it. The next due time was set above with the old interval, so a new one
    // takes effect from the read after.
    if (readSeconds < run.fastestReadSeconds)
    {
        run.fastestReadSeconds = readSeconds;
        // The longest interval over which the drift bound keeps the shift within half the tolerance.
        const double allowed = run.toleranceSamples * 0.5;
        const double driftPerSecond = std::abs (run.driftBoundPpm) * 1.0e-6 * run.streamRate;
        const double driftLimited = allowed > 0.0 && driftPerSecond > 0.0 && std::isfinite (allowed) && std::isfinite (driftPerSecond)
                                        ? allowed / driftPerSecond
                                        : 0.0;
        // When drift gives no usable limit its term is 0, and the timer tick or the read time
        // decides.
        run.clockIntervalMs = 1000.0 * std::max ({ 1.0 / 30.0, readSeconds, driftLimited });
    }

    // Offsets from two stream epochs have different origins. Their difference would look like a
    // shift but mean nothing, so the anchor is dropped and not updated.
    if (anchor.epoch != run.referenceEpoch)
    {
        localizationController->disarmClockSyncAnchor();
        run.clockSyncEnabled = false;
        if (! run.reopenedReported)
        {
            run.reopenedReported = true;
            host.log (WizardDebugLogger::warning, "live locate: the audio stream re-opened during the run (epoch " + juce::String (run.referenceEpoch) + " -> "
                                                 + juce::String (anchor.epoch)
                                                 + ") - the device-clock sync reference no longer describes this stream and the measured offset is dropped. Logged once per run.");
        }
        return;
    }

    // Measured against the offset at the start, so a late or skipped read loses nothing: a base of
    // 530 and a reading of 541.6 give 12 samples.
    const double shift = std::round (anchor.offset - run.baseOffset);
    // Padding or lost blocks make the offset jump instead of drifting. The controller is told,
    // because the drift bound does not cover such a change.
    const bool stepped = anchor.frontPads != 0 || anchor.overflows != 0;
    // Two time bases go in: wall-clock milliseconds and the high-resolution counter. Their origins
    // differ, so they must not be exchanged.
    localizationController->armClockSyncAnchor (std::llround (shift), juce::Time::currentTimeMillis(), stepped,
                                                 juce::Time::getMillisecondCounterHiRes());
    if (stepped && ! run.steppedReported)
    {
        run.steppedReported = true;
        host.log (WizardDebugLogger::info, "live locate: the capture timeline STEPPED between two sync points (" + juce::String (anchor.frontPads) + " front pad(s), "
                                          + juce::String (anchor.overflows) + " overflow(s)) - the new offset " + juce::String (static_cast<juce::int64> (shift))
                                          + " samples is adopted whole, which is what a sync point is for. Logged once per run.");
    }
}

} // namespace RezovErizo::Wizard
