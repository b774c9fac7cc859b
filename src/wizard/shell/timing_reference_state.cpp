/*
 * Derives what the page may offer and show about the timing reference from the timing state, the
 * speaker table and the session's records, and turns a recorded loopback position into drift and
 * start time. The Left channel comes from the canonical record if that is held and still names a
 * main speaker, otherwise from the user's pin or a name match. The queries change nothing in the
 * session. The stop recovery does: it stores a result, feeds the latency mean, clears the markers
 * and disarms itself.
 */
#include "wizard/shell/timing_reference_state.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/loopback_controller.h"
#include "wizard/shell/session_files.h"
#include "wizard/shell/session_timing.h"
#include "wizard/shell/session_devices.h"
#include "wizard/shell/web_wizard_controller.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace RezovErizo::Wizard
{
// The session's timing reference as the page and the rate state read it: the canonical
// record of an adopted measurement, whether the start offset can be measured, the Left
// timing reference's state, the Left channel, and the loopback stop recovery of a recorded
// listening position. Message thread.
namespace
{
using Log = WizardDebugLogger;

// An index outside the list reads as false, so a flag list shorter than the speaker table means
// "not set" for the remaining rows.
bool flagAt (const std::vector<bool>& flags, int index)
{
    return index >= 0 && index < (int) flags.size() && flags[(size_t) index];
}

template <size_t N>
bool isOneOf (const juce::String& token, const std::array<const char*, N>& words)
{
    return std::any_of (words.begin(), words.end(), [&] (const char* word) { return token == word; });
}

// Lower case, because the name is lowered before it is split into tokens.
constexpr std::array<const char*, 4> leftTokens { "left", "l", "fl", "lf" };
constexpr std::array<const char*, 8> neutralTokens { "front", "main", "bed", "fronts", "speaker", "spk", "channel", "ch" };
// Every other token disqualifies: another place ("surround", "rear", "height", ...), a Left
// surround or height abbreviation ("ls", "lrs", "lh", ...) or a word of unknown meaning.
} // namespace

// A capture without a clock map, or with one that is not an array, counts as not matching. An
// empty key would match an entry that has no key, so the caller must rule that out first, as
// canMeasureStartOffset does.
bool captureClockMapHasEpoch (const juce::var& capture, const juce::String& epochKey)
{
    const auto* map = capture["clock_map"].getArray();
    if (map == nullptr)
        return false;
    return std::any_of (map->begin(), map->end(), [&] (const juce::var& entry) { return entry["epoch_key"].toString() == epochKey; });
}

// Splits the name at every character that is not a letter or digit. One Left token is required and
// no unknown token is allowed: "Front Left" and "L (Main)" pass, "Left Surround" fails on
// "surround", and "FrontLeft" fails because it is one unknown token.
bool isLeftSpeakerName (const juce::String& name)
{
    const auto lower = name.trim().toLowerCase();
    bool left = false;
    juce::String token;
    bool known = true;
    const auto classify = [&] {
        if (token.isEmpty())
            return;
        if (isOneOf (token, leftTokens))
            left = true;
        else if (! isOneOf (token, neutralTokens))
            known = false;
        token.clear();
    };
    for (auto p = lower.getCharPointer(); ! p.isEmpty(); ++p)
    {
        if (juce::CharacterFunctions::isLetterOrDigit (*p))
            token << juce::String::charToString (*p);
        else
            classify();
    }
    // The last token has no separator after it, so it is classified here. Without this call a
    // plain "Left" would not be recognised.
    classify();
    return left && known;
}

bool WebWizardController::readTimingReference (double& value, juce::String& mode) const
{
    return sessionTiming->readTimingReference (value, mode);
}

bool WebWizardController::canMeasureStartOffset (bool* offerable) const
{
    // An empty epoch key fails at once. After that a single capture from another epoch is enough
    // to fail, because drift and offset are tied to one run of the streams.
    bool sameEpoch = timing.timingReferenceEpochKey.isNotEmpty();
    for (const int epoch : timing.recordedPositionEpochs)
        sameEpoch = sameEpoch && epoch == timing.timingReferenceStreamEpoch;
    // Geometry captures carry their epochs in a clock map, so they are compared by key, whereas
    // positions are compared by the stream epoch number.
    for (const auto& record : timing.geoCaptureRecords)
        sameEpoch = sameEpoch && captureClockMapHasEpoch (record, timing.timingReferenceEpochKey);

    const bool leftReference = timing.timingReferenceMode == "nearfield_left" && timing.timingReferenceSet;
    const auto& s = wizardState.deviceSelection;
    // A real two-device pair, timed by the Left speaker, with no record of an earlier session.
    const bool qualifies = s.split && ! s.splitSameHardware && ! s.aggregate && ! timing.useLoopback
                           && ! timing.canonicalTimingReference.isObject();
    const bool captures = capture.recordedGeoCaptureCount + capture.recordedPositionCount > 0;
    const bool multiTake = capture.multiTakeSessionMode;
    const bool inFlow = device.vasqFlowEntered;
    // Offerable is the weaker answer: it leaves out the epoch match and the Left reference. The
    // page can thus be told that the measurement belongs to this session even while the return
    // value is false.
    if (offerable != nullptr)
        *offerable = captures && multiTake && inFlow && qualifies;
    return sameEpoch && inFlow && leftReference && captures && qualifies && multiTake;
}

bool WebWizardController::isMainSpeakerChannel (int channel) const
{
    const auto& table = wizardState.speakerTable;
    // The row count is checked along with the flags. Subs and height speakers do not count as main
    // speakers.
    return channel >= 0 && channel < table.rows() && flagAt (table.enabled, channel) && ! flagAt (table.isSub, channel)
           && ! flagAt (table.isHeight, channel);
}

int WebWizardController::leftTimingReferenceChannel() const
{
    if (! timing.canonicalLeftReferenceHeld)
        return -1;
    const auto stored = timing.canonicalTimingReference["left_channel"];
    // A void value converts to 0, which would be taken for the first channel, so a missing entry
    // is turned into -1 explicitly.
    const int channel = stored.isVoid() ? -1 : (int) stored;
    return isMainSpeakerChannel (channel) ? channel : -1;
}

int WebWizardController::findLeftOutputChannel() const
{
    const auto& names = wizardState.speakerTable.names;
    juce::StringArray deviceNames;
    if (auto* open = deviceManager.getJuceDeviceManager().getCurrentAudioDevice())
        deviceNames = open->getOutputChannelNames();
    const int count = std::max (names.size(), deviceNames.size());

    int found = -1;
    for (int i = 0; i < count && found < 0; ++i)
    {
        // The speaker's own name hides the device's name for the same output: an output the user
        // calls "Right" does not match even if the hardware calls it "Left". The first match ends
        // the search.
        const auto name = names[i].isNotEmpty() ? names[i] : deviceNames[i];
        if (isLeftSpeakerName (name))
            found = i;
    }
    // The user's own pin of a main speaker wins over any name.
    const int pinned = device.leftPinChannel;
    // A pin that is no longer an enabled main speaker is ignored and the name match stands, or -1
    // if there was none. The name match is not checked against the speaker table here.
    return isMainSpeakerChannel (pinned) ? pinned : found;
}

juce::String WebWizardController::outputChannelLabel (int channel) const
{
    const auto& names = wizardState.speakerTable.names;
    if (channel >= 0 && channel < names.size() && names[channel].isNotEmpty())
        return names[channel];
    // People count outputs from one, so channel 0 reads "output 1".
    return "output " + juce::String (channel + 1);
}

void WebWizardController::buildLeftTimingRefState (juce::var& out) const
{
    int channel = leftTimingReferenceChannel();
    if (channel < 0)
        channel = findLeftOutputChannel();
    const auto& table = wizardState.speakerTable;
    // The channel may come from a mere name match, so it is checked here for an existing, enabled
    // row that is not a sub.
    const bool usable = channel >= 0 && channel < table.rows() && flagAt (table.enabled, channel) && ! flagAt (table.isSub, channel);

    bool canonicalLeft = false;
    if (isTwoDevicePair() && ! timing.useLoopback)
    {
        double reference = 0.0;
        juce::String mode;
        canonicalLeft = readTimingReference (reference, mode) && mode == "nearfield_left";
    }
    // "none" means that no start offset is called for, "owed" that it is still to be measured, and
    // "done" that it has been applied.
    const bool owedBase = capture.multiTakeSessionMode && canonicalLeft && usable;
    const juce::String state = ! owedBase ? "none" : timing.crossSessionOffsetApplied ? "done" : "owed";

    // Stays 0 when the channel has no measured row with a positive standoff. Otherwise the first
    // such row counts.
    double standoffMm = 0.0;
    if (usable)
        for (const auto& row : sessionFiles->state().geoSpeakerRows)
            if (row.channel == channel && row.measured && row.standoffMm > 0.0)
            {
                standoffMm = row.standoffMm;
                break;
            }

    // The var takes shared ownership of the object at once; the raw pointer stays valid for the
    // properties because out holds it.
    auto* object = new juce::DynamicObject();
    out = juce::var (object);
    object->setProperty ("state", state);
    object->setProperty ("channel", usable ? channel : -1);
    object->setProperty ("label", usable ? outputChannelLabel (channel) : juce::String());
    object->setProperty ("standoffMm", standoffMm);
    // Once a capture has been taken after the offset, that capture relies on it, so measuring
    // again is no longer offered.
    object->setProperty ("canRemeasure", state == "done" && timing.capturesSinceOffset == 0);
}

void WebWizardController::runLoopbackStopRecovery (bool finalAttempt)
{
    auto& t = timing;
    const auto disarm = [&t] {
        t.loopbackRecoveryArmed = false;
        t.loopbackRecoverySid = -1;
        t.loopbackRecoveryTicks = 0;
    };
    if (! t.loopbackRecoveryArmed || loopbackController == nullptr)
    {
        t.loopbackRecoveryArmed = false;
        t.loopbackRecoverySid = -1;
        return;
    }
    auto& loopback = *loopbackController;
    const int sid = t.loopbackRecoverySid;
    const int length = loopback.captureWindowLength();
    const auto& startWindow = loopback.startCaptureWindow();
    const auto& stopWindow = loopback.stopCaptureWindow();

    // The stop window fills last, so an incomplete one means waiting. The recovery stays armed
    // until a later call finds it full or the final attempt gives up and stores an empty result.
    if (! stopWindow.isComplete (length))
    {
        if (! finalAttempt)
            return; // the next tick looks again
        if (sid >= 0)
            t.loopbackPositionResults[sid] = LoopbackPositionResult {};
        log (Log::warning, "WebWizard: loopback stop recovery abandoned for sid=" + juce::String (sid) + " (window not ready)");
        disarm();
        return;
    }

    LoopbackPositionResult result;
    const int rate = loopback.adoptedRate();
    double latencyMean = loopback.latencyMean;
    if (rate > 0 && length > 0 && startWindow.isComplete (length))
    {
        const auto startAt = startWindow.start.load (std::memory_order_acquire);
        const auto stopAt = stopWindow.start.load (std::memory_order_acquire);
        // A scheduled start marker gives the exact output position and the input position expected
        // for it. Without one, the start of the capture window serves as both.
        const bool startScheduled = loopback.startMarkerOutput() >= 0;
        const double startEmit = startScheduled ? (double) loopback.startMarkerOutput() : (double) startAt;
        const double anchor = startScheduled ? loopback.startExpectedInput() : (double) startAt;
        const double stopEmit = loopback.stopMarkerOutput() >= 0 ? (double) loopback.stopMarkerOutput() : (double) stopAt;

        // The stop must lie after the start, because the distance between them is the divisor of
        // the drift ratio.
        if (startAt >= 0 && stopAt >= 0 && startEmit >= 0.0 && stopEmit >= 0.0 && stopEmit - startEmit > 0.0)
        {
            // The widths are 0.25 s and 0.01 s in samples: 12000 and 480 at 48000 Hz.
            const int coarseWidth = (int) std::ceil (0.25 * rate);
            const int fineWidth = (int) std::ceil (0.01 * rate);
            double startCoarse = 0.0, stopCoarse = 0.0, startFine = 0.0, stopFine = 0.0;
            double peak = 0.0, startNcc = 0.0, stopNcc = 0.0;
            // Both coarse passes must succeed before a fine pass runs, since the fine search is
            // centred on the coarse find. Subtracting the window's start turns that find into a
            // place inside the window.
            const bool found = loopback.detectMarker (startWindow, length, coarseWidth, 1, coarseWidth, startCoarse, peak)
                               && loopback.detectMarker (stopWindow, length, coarseWidth, 1, coarseWidth, stopCoarse, peak)
                               && loopback.detectMarker (startWindow, length, fineWidth, 16, startCoarse - (double) startAt,
                                                         startFine, startNcc)
                               && loopback.detectMarker (stopWindow, length, fineWidth, 16, stopCoarse - (double) stopAt,
                                                         stopFine, stopNcc);
            if (found)
            {
                // The sample is added before the mean is read again, so t0 below uses a mean that
                // includes this position.
                loopback.addLatencySample (startFine - anchor);
                latencyMean = loopback.latencyMean;
                result.ok = true;
                // Distance heard over distance sent. Markers sent 480000 samples apart and found
                // 480024 apart give a ratio of 1.00005, or 50 ppm.
                result.driftRatio = (stopFine - startFine) / (stopEmit - startEmit);
                result.driftPpm = (result.driftRatio - 1.0) * 1.0e6;
                // The found start less the mean latency: a marker at 10600 with a mean of 600
                // gives 10000.
                result.t0 = startFine - latencyMean;
                result.startMarker = startFine;
                result.stopMarker = stopFine;
                result.startEmit = startEmit;
                result.stopEmit = stopEmit;
                result.startNcc = startNcc;
                result.stopNcc = stopNcc;
            }
        }
        // Read once: the next position starts from empty windows and no scheduled markers.
        loopback.clearStartStopMarkers();
    }

    // A failed result is stored too, so a later reader finds an entry for the position. A negative
    // sid has no position to store under and is merely logged.
    if (sid >= 0)
        t.loopbackPositionResults[sid] = result;
    auto line = "WebWizard: loopback position sid=" + juce::String (sid);
    if (result.ok)
        line << " drift=" << juce::String (result.driftPpm, 2) << "ppm t0=" << juce::String (result.t0, 1) << " (L="
             << juce::String (latencyMean, 1) << ")";
    else
        line << " recovery FAILED (wiring/level?)";
    log (Log::info, line);
    disarm();
}
} // namespace RezovErizo::Wizard
