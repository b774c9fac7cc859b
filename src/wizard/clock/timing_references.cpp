/*
 * Lets the page choose how a session's captures are timed, by a loopback channel or by the Left
 * speaker's nearfield arrival, and keeps a two-device session on one timeline when its streams
 * restart. The native calls read and change the shared state behind timing.state(), pass channel
 * changes to the loopback engine if there is one, and complete before they return. For the Left
 * reference the order matters: the canonical record is taken while the old stream's reference
 * still holds, Left is measured again, applyCrossSessionOffset turns the difference of the two
 * arrivals into an offset or refuses it, and advanceCaptureOntoCanonicalTimeline then shifts later
 * captures by that offset.
 */
#include "wizard/clock/timing_references.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/loopback_controller.h"
#include "wizard/dsp/fractional_delay.h"
#include "wizard/localization/live_locate_run.h"
#include "wizard/clock/loopback_engine_setup.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files_state.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace RezovErizo::Wizard
{
namespace
{
bool flagAt (const std::vector<bool>& flags, int index)
{
    // An index outside the list reads as false, so a flag list shorter than the speaker table
    // counts as not set instead of being read past its end.
    return index >= 0 && index < (int) flags.size() && flags[(size_t) index];
}

/** One object per channel name: its index, its name (for outputs the speaker's own name when the
    speaker table gives one) and, for outputs, the hardware name. */
juce::var channelList (const juce::StringArray& names, const juce::StringArray* speakerNames)
{
    // No names gives a void value, the same answer the callers give when no device is open, not an
    // empty list.
    if (names.isEmpty())
        return {};
    juce::Array<juce::var> list;
    for (int index = 0; index < names.size(); ++index)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("index", index);
        // StringArray gives an empty string for an index past its end, so a speaker table shorter
        // than the device's channel list falls back to the device's name below.
        const auto speakerName = speakerNames != nullptr ? (*speakerNames)[index] : juce::String();
        entry->setProperty ("name", speakerName.isNotEmpty() ? speakerName : names[index]);
        // Set for outputs even when the name above already fell back to the same text; an input
        // list, called with a null speakerNames, has no such property.
        if (speakerNames != nullptr)
            entry->setProperty ("hardwareName", names[index]);
        list.add (juce::var (entry));
    }
    return list;
}

/** The page's channel argument; nothing when it is missing or not a number. */
std::optional<int> channelArgument (const juce::Array<juce::var>& args, int index)
{
    if (index >= args.size())
        return std::nullopt;
    const auto& value = args[index];
    // Clamped before the cast to int, because a large 64-bit value would otherwise wrap:
    // 4294967296 would turn into channel 0, here it becomes 1000000. Below zero everything becomes
    // -1, which the callers take as no channel.
    if (value.isInt() || value.isInt64())
        return static_cast<int> (std::clamp (static_cast<juce::int64> (value), juce::int64 { -1 }, juce::int64 { 1'000'000 }));
    // A fraction is cut off, so 2.9 gives channel 2. NaN and infinity are left out and the clamp
    // runs on the double, since converting a value that does not fit an int is undefined.
    if (value.isDouble() && std::isfinite (static_cast<double> (value)))
        return static_cast<int> (std::clamp (static_cast<double> (value), -1.0, 1.0e6));
    return std::nullopt;
}

constexpr double speedOfSoundMps = 343.0;
// Counted twice in crossSessionOffsetBound, which makes 96 samples at 48 kHz.
constexpr double busFrameSeconds = 0.001; // a USB audio device's start can move by one frame

/** How far in front of a speaker the microphone goes, in the words of the nearfield screen's
    distance choices (2 cm, 1 inch, a credit card's short side), else in millimetres to one
    decimal: the screens show the same distance with those words. */
juce::String standoffDistanceWords (double standoffMm)
{
    struct Choice
    {
        double mm;
        const char* words;
    };
    static constexpr Choice choices[] { { 20.0, "2 cm" }, { 25.4, "1 inch" }, { 53.98, "a credit card's short side" } };
    // The small tolerance absorbs rounding in a stored distance: 25.405 still reads "1 inch",
    // while 25.5 matches no choice and reads "25.5 mm".
    for (const auto& choice : choices)
        if (std::abs (choice.mm - standoffMm) < 0.01)
            return choice.words;
    // Rounded to one decimal first and only then stripped of a zero decimal, so 30.0 reads "30 mm"
    // and 12.34 reads "12.3 mm".
    const auto millimetres = juce::String (standoffMm, 1);
    return (millimetres.endsWith (".0") ? millimetres.dropLastCharacters (2) : millimetres) + " mm";
}
} // namespace

double storedStandoffMm (const SessionFilesState& files, const TimingState& timing, int channel)
{
    if (channel < 0)
        return 0.0;
    // Rejects NaN, infinity, zero and negative values, so an unusable entry lets the search go on
    // to the next source.
    const auto usable = [] (double mm) { return std::isfinite (mm) && mm > 0.0; };
    for (const auto& row : files.geoSpeakerRows)
        if (row.channel == channel && row.measured && usable (row.standoffMm))
            return row.standoffMm;
    // Walks from the end, so of several captures of the same channel the last one in the list
    // decides.
    for (int i = files.geoCaptures.size(); --i >= 0;)
    {
        const auto& capture = files.geoCaptures.getReference (i);
        if (capture.row == channel && usable (capture.standoffMm))
            return capture.standoffMm;
    }
    const auto& canonical = timing.canonicalTimingReference;
    // The isInt test matters for channel 0: a missing left_channel converts to 0 and would
    // otherwise match it.
    if (canonical.isObject() && canonical["left_channel"].isInt() && (int) canonical["left_channel"] == channel)
    {
        const double kept = canonical["standoff_mm"].isDouble() || canonical["standoff_mm"].isInt() ? (double) canonical["standoff_mm"] : 0.0;
        if (usable (kept))
            return kept;
    }
    return 0.0;
}

// Largest offset, in samples, that the devices can explain: both latencies, two bus frames and the
// sound's flight over twice the standoff. At 48000 Hz with latencies of 256 and 256 and a standoff
// of 20 mm that is 512 + 96 + 5.6, about 613.6 samples.
double crossSessionOffsetBound (double sampleRateHz, int inputLatencySamples, int outputLatencySamples, double standoffMm)
{
    // 0.0 stands for "no bound known", not for "no offset allowed": applyCrossSessionOffset skips
    // its refusal then.
    if (! std::isfinite (sampleRateHz) || sampleRateHz <= 0.0)
        return 0.0;
    const double flight = std::isfinite (standoffMm) && standoffMm > 0.0 ? 2.0 * standoffMm / 1000.0 / speedOfSoundMps : 0.0;
    // A negative latency counts as 0 so that it cannot shrink the bound.
    return std::max (0, inputLatencySamples) + std::max (0, outputLatencySamples) + sampleRateHz * (2.0 * busFrameSeconds + flight);
}

TimingReferences::TimingReferences (Host& hostToUse, WizardAudioDeviceManager& devicesToUse, const WizardState& state,
                                    SessionTiming& timingToUse, LoopbackEngineSetup& engine, const DeviceState& deviceState,
                                    const SessionFilesState& sessionFiles)
    : host (hostToUse),
      devices (devicesToUse),
      wizardState (state),
      timing (timingToUse),
      loopbackEngine (engine),
      device (deviceState),
      files (sessionFiles)
{
}

void TimingReferences::nativeSetUseLoopback (const juce::Array<juce::var>& args, Completion completion)
{
    auto& t = timing.state();
    // A missing argument counts as switching loopback off.
    const bool on = ! args.isEmpty() && static_cast<bool> (args[0]);
    // Compared before the flag is overwritten below. The change only gets logged; it goes ahead
    // even with captures committed.
    if (on != t.useLoopback && host.hasSessionCaptures())
        host.log (WizardDebugLogger::warning, juce::String ("WebWizard: timing-reference mode changed AFTER captures were committed this session (use_loopback -> ")
                                                  + (on ? "true" : "false") + ")");
    t.useLoopback = on;
    // Without an engine only the useLoopback flag changes; the reference mode, the fiducial and
    // the offset stay as they were.
    if (auto* engine = host.loopback())
    {
        if (on)
        {
            t.timingReferenceMode = "loopback";
            // The Left fiducial and the offset derived from it belong to the other way of timing,
            // so both go before the engine is set up.
            t.leftFiducialEstablished = false;
            timing.clearCrossSessionOffset();
            loopbackEngine.setUp();
        }
        else
        {
            engine->setTestTone (false);
            engine->setEnabled (false);
            t.loopbackTestActive = false;
            // Only loopback's own mode is cleared, so switching off a loopback that was not in use
            // leaves a "nearfield_left" mode standing.
            if (t.timingReferenceMode == "loopback")
                t.timingReferenceMode.clear();
            host.stopTimerIfIdle();
        }
    }
    host.pushSessionRateState (false);
    completion (juce::var());
}

void TimingReferences::nativeGetOutputChannelList (const juce::Array<juce::var>&, Completion completion)
{
    auto* device = devices.getJuceDeviceManager().getCurrentAudioDevice();
    completion (device != nullptr ? channelList (device->getOutputChannelNames(), &wizardState.speakerTable.names) : juce::var());
}

void TimingReferences::nativeGetLoopbackInputChannelList (const juce::Array<juce::var>&, Completion completion)
{
    // While a pair runs, the inputs belong to the pair's own input device; the device manager's
    // current device is the main, output side.
    auto* device = devices.isPairRunning() ? devices.getPairInputDevice() : devices.getJuceDeviceManager().getCurrentAudioDevice();
    completion (device != nullptr ? channelList (device->getInputChannelNames(), nullptr) : juce::var());
}

bool TimingReferences::isEnabledSpeaker (int channel) const
{
    const auto& table = wizardState.speakerTable;
    // A channel outside the speaker table counts as not enabled, so the loopback output may use
    // it.
    return channel >= 0 && channel < table.rows() && table.enabled[(size_t) channel];
}

void TimingReferences::nativeSelectLoopbackOutputChannel (const juce::Array<juce::var>& args, Completion completion)
{
    // A missing channel and -1 differ: the first is refused and changes nothing, the second passes
    // the checks below and clears the selection.
    const auto asked = channelArgument (args, 0);
    if (! asked.has_value())
    {
        completion (false); // no channel given: the previous selection stands
        return;
    }
    const int channel = *asked;
    // A loopback output on an enabled speaker would put two signals on one hardware channel, so
    // the request is refused before any state changes.
    if (isEnabledSpeaker (channel))
    {
        host.log (WizardDebugLogger::warning, "WebWizard: loopback OUTPUT channel " + juce::String (channel)
                                                  + " collides with an enabled speaker output - REFUSED, the previous selection stands");
        completion (false);
        return;
    }
    // Not compared with the device's channel count: the engine plays nothing on a channel a block lacks.
    auto& t = timing.state();
    t.loopbackOutputChannel = std::max (channel, -1);
    // The engine takes both channels in one call, so the unchanged input channel is handed over
    // with the new output. The selection is stored first and so is kept even when there is no
    // engine.
    if (auto* engine = host.loopback())
        engine->setChannels (t.loopbackOutputChannel, t.loopbackInputChannel);
    completion (true);
}

void TimingReferences::nativeSelectLoopbackInputChannel (const juce::Array<juce::var>& args, Completion completion)
{
    const auto asked = channelArgument (args, 0);
    if (! asked.has_value())
    {
        completion (false);
        return;
    }
    const int channel = *asked;
    // Only a real channel can collide: without the first test a -1 that clears the selection would
    // be refused whenever the mic channel is -1 too.
    if (channel >= 0 && channel == wizardState.micInputChannel)
    {
        host.log (WizardDebugLogger::warning, "WebWizard: loopback INPUT channel " + juce::String (channel)
                                                  + " equals the mic input channel - REFUSED, the previous selection stands");
        completion (false);
        return;
    }
    auto& t = timing.state();
    t.loopbackInputChannel = std::max (channel, -1);
    if (auto* engine = host.loopback())
        engine->setChannels (t.loopbackOutputChannel, t.loopbackInputChannel);
    completion (true);
}

// Takes the side first (true for output) and then the channel, and applies the same collision
// tests as the two select calls. It does not tell whether the device has such a channel.
void TimingReferences::nativeIsLoopbackChannelFree (const juce::Array<juce::var>& args, Completion completion)
{
    const bool outputSide = ! args.isEmpty() && static_cast<bool> (args[0]);
    const int channel = channelArgument (args, 1).value_or (-1);
    // Unlike the select calls, a negative channel is answered with false here: "none" is not a
    // channel that can be free.
    if (args.size() < 2 || channel < 0)
        completion (false);
    else
        completion (outputSide ? ! isEnabledSpeaker (channel) : channel != wizardState.micInputChannel);
}

// The channel kept in the canonical record goes before the one found by pin or name, so that Left
// is measured again at the same speaker. Channel 0 is valid, hence the test for >= 0; the result
// is -1 when neither source has one.
int TimingReferences::leftChannelCandidate() const
{
    auto& hooks = timing.hooks();
    const int stored = hooks.leftTimingReferenceChannel();
    return stored >= 0 ? stored : hooks.findLeftOutputChannel();
}

void TimingReferences::nativeAutoSelectLeftChannel (const juce::Array<juce::var>&, Completion completion)
{
    completion (leftChannelCandidate());
}

void TimingReferences::nativeCrossSessionResumeLeftFirstChannel (const juce::Array<juce::var>&, Completion completion)
{
    const auto& t = timing.state();
    double reference = 0.0;
    juce::String mode;
    // Left has to be measured first when a pair has a nearfield reference from before but no
    // offset applied to this stream yet. The order of the tests counts: readTimingReference fills
    // mode before it is compared.
    const bool owed = host.isTwoDevicePair() && ! t.useLoopback && timing.hooks().readTimingReference (reference, mode)
                      && mode == "nearfield_left" && ! t.crossSessionOffsetApplied;
    completion (owed ? leftChannelCandidate() : -1);
}

void TimingReferences::nativeSetLeftTimingReferenceChannel (const juce::Array<juce::var>& args, Completion completion)
{
    auto& t = timing.state();
    // Any channel is kept (a negative one as none); every use checks it against the speaker table.
    t.leftReferenceChannel = channelArgument (args, 0).value_or (-1);
    // The mode switches even when the channel argument was missing and the channel became -1. An
    // established fiducial or offset is not touched here.
    t.timingReferenceMode = "nearfield_left";
    t.useLoopback = false;
    if (auto* engine = host.loopback())
    {
        engine->setTestTone (false);
        engine->setEnabled (false); // silent at once, no fade
    }
    host.pushSessionRateState (false);
    completion (juce::var());
}

void TimingReferences::nativeComputeLeftTimingReferenceFiducial (const juce::Array<juce::var>&, Completion completion)
{
    auto& t = timing.state();
    t.leftFiducialEstablished = false;
    host.log (WizardDebugLogger::error,
              juce::String::fromUTF8 ("WebWizard: forced-Left standalone timing-reference page is NOT implemented \xe2\x80\x94 the Left "
                                      "fiducial comes from the mandatory nearfield pass (maybeEstablishLeftFiducialFromGeoSelf); "
                                      "refusing to compute from a stale recording"));
    completion (t.leftFiducialEstablished);
}

void TimingReferences::nativeHasSessionCaptures (const juce::Array<juce::var>&, Completion completion)
{
    completion (host.hasSessionCaptures());
}

// The Left timing reference: the page's view of it, whether the start offset can be measured, and
// which channel is Left.

bool TimingReferences::canMeasureStartOffset (bool* offerable) const
{
    const auto& t = timing.state();
    // An empty key means there is no known stream for the reference, so the answer is already no.
    // After that one recorded position on another epoch is enough to spoil it: with the reference
    // on epoch 3, positions on 3, 3 and 4 fail.
    bool sameEpoch = t.timingReferenceEpochKey.isNotEmpty();
    for (const int epoch : t.recordedPositionEpochs)
        sameEpoch = sameEpoch && epoch == t.timingReferenceStreamEpoch;
    // The nearfield captures are matched by the epoch key, the recorded positions above by the
    // epoch number; both must agree with the reference.
    sameEpoch = sameEpoch && host.nearfieldCapturesOnEpoch (t.timingReferenceEpochKey);

    const bool leftReference = t.timingReferenceMode == "nearfield_left" && t.timingReferenceSet;
    const auto& s = wizardState.deviceSelection;
    // A real two-device pair, timed by the Left speaker, with no record of an earlier session.
    const bool qualifies = s.split && ! s.splitSameHardware && ! s.aggregate && ! t.useLoopback
                           && ! t.canonicalTimingReference.isObject();
    const bool captures = host.hasSessionCaptures();
    const bool multiTake = host.multiTakeSession();
    const bool inFlow = device.vasqFlowEntered;
    // Written whatever the result is. True together with a false return means that the session
    // would allow the measurement, but the Left reference or the streams do not;
    // recordCanonicalLeftReference uses this to decide whether a warning is due.
    if (offerable != nullptr)
        *offerable = captures && multiTake && inFlow && qualifies;
    return sameEpoch && inFlow && leftReference && captures && qualifies && multiTake;
}

bool TimingReferences::isMainSpeakerChannel (int channel) const
{
    const auto& table = wizardState.speakerTable;
    // The table's flag lists go through flagAt, so a row without a sub or height flag counts as
    // neither.
    return channel >= 0 && channel < table.rows() && flagAt (table.enabled, channel) && ! flagAt (table.isSub, channel)
           && ! flagAt (table.isHeight, channel);
}

// Channel of the canonical Left reference, or -1 when none is held or when its speaker is no
// longer an enabled main speaker in the present table.
int TimingReferences::leftTimingReferenceChannel() const
{
    const auto& t = timing.state();
    if (! t.canonicalLeftReferenceHeld)
        return -1;
    const auto stored = t.canonicalTimingReference["left_channel"];
    // A void value converts to 0, which is a real channel, so a missing entry is mapped to -1
    // first.
    const int channel = stored.isVoid() ? -1 : (int) stored;
    return isMainSpeakerChannel (channel) ? channel : -1;
}

int TimingReferences::findLeftOutputChannel() const
{
    const auto& names = wizardState.speakerTable.names;
    juce::StringArray deviceNames;
    if (auto* open = devices.getJuceDeviceManager().getCurrentAudioDevice())
        deviceNames = open->getOutputChannelNames();
    // The longer list sets the count, since either may be shorter or, with no device open, empty;
    // reading past the end of a name list gives an empty name.
    const int count = std::max (names.size(), deviceNames.size());

    int found = -1;
    // Stops at the first match. The speaker table's name hides the device's: a channel that the
    // table calls "Rear" is not taken as Left even if the device calls it "Left".
    for (int i = 0; i < count && found < 0; ++i)
    {
        const auto name = names[i].isNotEmpty() ? names[i] : deviceNames[i];
        if (isLeftSpeakerName (name))
            found = i;
    }
    // The user's own pin of a main speaker wins over any name.
    const int pinned = device.leftPinChannel;
    // A pin on a disabled, sub or height channel is ignored and the name search decides. A channel
    // found by name is not checked against the table here; buildLeftTimingRefState does that
    // itself.
    return isMainSpeakerChannel (pinned) ? pinned : found;
}

juce::String TimingReferences::outputChannelLabel (int channel) const
{
    // The name the speaker configuration and the nearfield screen show for it.
    return wizardState.speakerTable.shownName (channel);
}

void TimingReferences::buildLeftTimingRefState (juce::var& out) const
{
    const auto& t = timing.state();
    // The recorded channel is preferred, because the new arrival is compared with the one measured
    // there.
    int channel = leftTimingReferenceChannel();
    if (channel < 0)
        channel = findLeftOutputChannel();
    const auto& table = wizardState.speakerTable;
    const bool usable = channel >= 0 && channel < table.rows() && flagAt (table.enabled, channel) && ! flagAt (table.isSub, channel);

    bool canonicalLeft = false;
    if (host.isTwoDevicePair() && ! t.useLoopback)
    {
        double reference = 0.0;
        juce::String mode;
        canonicalLeft = timing.readTimingReference (reference, mode) && mode == "nearfield_left";
    }
    const bool owedBase = host.multiTakeSession() && canonicalLeft && usable;
    // "none" when no Left measurement is due, for example on a single device or with loopback on;
    // "owed" when a canonical arrival waits for a new measurement; "done" once the offset is in
    // force.
    const juce::String state = ! owedBase ? "none" : t.crossSessionOffsetApplied ? "done" : "owed";

    const double standoffMm = usable ? storedStandoffMm (files, t, channel) : 0.0;

    auto* object = new juce::DynamicObject();
    out = juce::var (object);
    // The var created above owns the object by reference count, so the raw pointer is valid as
    // long as out holds it.
    object->setProperty ("state", state);
    object->setProperty ("channel", usable ? channel : -1);
    object->setProperty ("label", usable ? outputChannelLabel (channel) : juce::String());
    object->setProperty ("standoffMm", standoffMm);
    // Offered only until a capture is counted since the offset: a second offset would place later
    // captures differently from those already shifted.
    object->setProperty ("canRemeasure", state == "done" && t.capturesSinceOffset == 0);
}

// The Left timing reference across a reopen of the audio device: a reopen moves the stream's
// input/output offset, so the fiducial measured on the old stream no longer places new
// captures. The session keeps it as the canonical record a Left measured again is compared
// with, and the live reference waits for that new measurement.

void TimingReferences::recordCanonicalLeftReference()
{
    auto& t = timing.state();
    // The reference is kept exactly when a start-offset measurement is possible now: the
    // captures share the Left reference's clock epoch and the flow allows one.
    bool offerable = false;
    // This also asks that no canonical record exists yet, so a second reopen keeps the first
    // record. Call it before the reopen, while the reference and the captures still share the old
    // stream.
    const bool possible = canMeasureStartOffset (&offerable);
    if (possible)
    {
        auto* canonical = new juce::DynamicObject();
        canonical->setProperty ("reference", t.leftFiducialArrival);
        canonical->setProperty ("mode", "nearfield_left");
        // The arrival is stored twice, as "fiducial_arrival" and as "reference" in the nested
        // "canonical" object, and both copies come from the same field.
        t.canonicalTimingReference = makeVarObject ({ { "mode", "nearfield_left" },
                                                    { "left_channel", t.leftReferenceChannel },
                                                    { "fiducial", t.leftFiducial },
                                                    { "fiducial_arrival", t.leftFiducialArrival },
                                                    { "fiducial_snr_db", t.leftFiducialSnrDb },
                                                    { "canonical", juce::var (canonical) },
                                                    { "in_session_reopen", true } });
        // The standoff goes with it: after the reopen the page still says where the microphone goes.
        if (const double standoff = storedStandoffMm (files, t, t.leftReferenceChannel); standoff > 0.0)
            if (auto* record = t.canonicalTimingReference.getDynamicObject())
                record->setProperty ("standoff_mm", standoff);
        // leftTimingReferenceChannel returns -1 until this flag is set, so the record and the flag
        // belong together.
        t.canonicalLeftReferenceHeld = true;
        host.log (WizardDebugLogger::info, "WebWizard: this session's Left reference recorded as the canonical before the device reopen (in-session re-park; Left ch "
                                               + juce::String (t.leftReferenceChannel) + ", arrival " + juce::String (t.leftFiducialArrival, 3)
                                               + ", fiducial epoch " + juce::String (t.timingReferenceStreamEpoch) + " " + t.timingReferenceEpochKey + ")");
        host.pushSessionRateState (false);
    }
    else if (offerable)
    {
        host.log (WizardDebugLogger::warning, "WebWizard: in-session reopen - captures off the Left reference's stream, or no valid Left reference; no canonical recorded (fiducial epoch "
                                                  + juce::String (t.timingReferenceStreamEpoch) + " \"" + t.timingReferenceEpochKey + "\", valid "
                                                  + (t.leftFiducialEstablished ? "yes" : "no") + ")");
    }
}

// Forgets this stream's Left measurement and its offset but not the canonical record, so a new
// measurement can still be compared with it. A "loopback" mode is left alone.
void TimingReferences::dropLeftReferenceAndCrossSessionOffset()
{
    auto& t = timing.state();
    t.leftFiducialEstablished = false;
    if (t.timingReferenceMode == "nearfield_left")
        t.timingReferenceMode.clear();
    timing.clearCrossSessionOffset();
}

void TimingReferences::invalidateLeftTimingReference (const juce::String& reason)
{
    const auto& t = timing.state();
    // With neither a fiducial nor an offset there is nothing to drop, so repeated calls neither
    // log nor push state.
    if (! t.leftFiducialEstablished && ! t.crossSessionOffsetApplied)
        return;
    dropLeftReferenceAndCrossSessionOffset();
    host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: invalidated the Left nearfield timing reference and the cross-session offset \xe2\x80\x94 ")
                                           + reason + "; measure Left again to re-establish them");
    host.pushSessionRateState (false);
}

// The cross-session timeline offset: on a pair of separate clocks, the difference between
// this session's Left nearfield arrival and the canonical one of the measurement moves
// every later multi-take capture onto the measurement's one timeline.

void TimingReferences::applyCrossSessionOffset()
{
    auto& t = timing.state();
    // Cleared before the checks, so that an early return does not leave the offset of an earlier
    // measurement in force.
    timing.clearCrossSessionOffset();

    if (! host.isTwoDevicePair() || t.timingReferenceMode != "nearfield_left" || ! t.leftFiducialEstablished
        || ! t.canonicalTimingReference.isObject())
        return;
    double canonicalArrival = 0.0;
    juce::String mode;
    // A loopback canonical reference measures another path: no offset against it.
    if (! timing.readTimingReference (canonicalArrival, mode) || mode != "nearfield_left")
        return;

    const double own = t.leftFiducialArrival;
    // Positive when Left arrives later than before: an arrival of 1250.5 against a canonical
    // 1200.0 gives +50.5 samples.
    const double offset = own - canonicalArrival;

    // The pair's time stamps already place both streams: an offset past what the devices'
    // latencies can explain comes from a microphone left at another speaker, or a corrupted
    // capture, and would shift every later capture by it.
    auto* output = devices.getJuceDeviceManager().getCurrentAudioDevice();
    // A single running device serves as both sides, so its own input latency is used when no pair
    // input device is there.
    auto* input = devices.isPairRunning() && devices.getPairInputDevice() != nullptr ? devices.getPairInputDevice() : output;
    const int channel = t.leftReferenceChannel;
    const double standoffMm = storedStandoffMm (files, t, channel);
    const double bound = crossSessionOffsetBound (devices.getCurrentSampleRate(), input != nullptr ? input->getInputLatencyInSamples() : 0,
                                                  output != nullptr ? output->getOutputLatencyInSamples() : 0, standoffMm);
    // Works in both directions: with a bound of 613.6 samples, +700 and -700 are refused and 600
    // passes. A bound above 0 also means that the sample rate was positive, which the division by
    // rate in the message needs.
    if (bound > 0.0 && std::abs (offset) > bound)
    {
        const double rate = devices.getCurrentSampleRate();
        host.log (WizardDebugLogger::warning, "WebWizard: D4 cross-session offset = " + juce::String (offset, 3) + " samples (R_this="
                                                  + juce::String (own, 3) + juce::String::fromUTF8 (" \xe2\x88\x92 R1=") + juce::String (canonicalArrival, 3)
                                                  + ") REFUSED: beyond the " + juce::String (bound, 1)
                                                  + " samples the devices' latencies, their bus frames and the standoff explain; the Left reference is dropped");
        // Dropped before the refusal text is set, so that whatever the drop clears, the text stays
        // for the page.
        dropLeftReferenceAndCrossSessionOffset();
        const auto name = channel >= 0 ? outputChannelLabel (channel) : juce::String ("your Left speaker");
        const auto where = standoffMm > 0.0 ? "in front of " + name + ", " + standoffDistanceWords (standoffMm) + " away"
                                            : "close in front of " + name;
        // The size is given in milliseconds without its sign: 700 samples at 48000 Hz read as 14.6
        // ms.
        t.crossSessionOffsetRefusal = "The sound of " + name + " arrived " + juce::String (std::abs (offset) * 1000.0 / rate, 1)
                                      + " ms off from where it arrived before, more than your two devices can shift it: the microphone was "
                                        "probably not in front of "
                                      + name + ". Place it " + where + ", then measure again.";
        host.pushSessionRateState (false);
        return;
    }

    t.crossSessionOffset = offset;
    // The flag, not a non-zero offset, marks the offset as valid: an offset of exactly 0 is a good
    // result and also ends the "owed" state.
    t.crossSessionOffsetApplied = true;
    t.crossSessionOffsetSource = "nearfield_left_canonical_arrival_diff";
    // The "applied" in this line tells whether captures will be shifted, which needs a multi-take
    // session; the flag above is set either way.
    host.log (WizardDebugLogger::info, "WebWizard: D4 cross-session offset = " + juce::String (t.crossSessionOffset, 3) + " samples (R_this="
                                           + juce::String (own, 3) + juce::String::fromUTF8 (" \xe2\x88\x92 R1=") + juce::String (canonicalArrival, 3)
                                           + "), applied=" + (host.multiTakeSession() ? "yes" : "no"));
}

// Shifts a capture in place by the cross-session offset. Only channel 0 is read and written;
// further channels keep their samples. Calling it twice on one buffer would shift it twice.
void TimingReferences::advanceCaptureOntoCanonicalTimeline (juce::AudioBuffer<float>& buffer, const char* kind)
{
    const auto& t = timing.state();
    if (host.multiTakeSession() && t.crossSessionOffsetApplied)
    {
        const int count = buffer.getNumSamples();
        if (buffer.getNumChannels() < 1 || count < 1)
            return;
        // Copied to double for the delay, which gets its input as doubles and writes into a
        // separate vector.
        std::vector<double> input ((size_t) count);
        const float* samples = buffer.getReadPointer (0);
        for (int i = 0; i < count; ++i)
            input[(size_t) i] = samples[i];
        std::vector<double> shifted;
        fractionalDelayFft (shifted, input.data(), count, t.crossSessionOffset);
        float* out = buffer.getWritePointer (0); // also marks the buffer as not clear
        // Guards against a result of another length than the buffer; if it were shorter, the
        // samples after it would keep their old values.
        const int written = std::min (count, (int) shifted.size());
        for (int i = 0; i < written; ++i)
            out[i] = (float) shifted[(size_t) i];
        host.log (WizardDebugLogger::info, "WebWizard: cross-session " + juce::String (kind) + " capture advanced by +"
                                               + juce::String (t.crossSessionOffset, 3) + " samples onto the canonical timeline");
        return;
    }
    // From here on the buffer stays as it is and only a warning may follow. An offset that is
    // applied outside a multi-take session, or a single device, gives no reason for one.
    if (t.crossSessionOffsetApplied || ! host.isTwoDevicePair())
        return;
    double canonicalArrival = 0.0;
    juce::String mode;
    // A canonical nearfield arrival without an offset means that Left was not measured again on
    // this stream, so this capture stays on the stream's own timeline.
    if (timing.readTimingReference (canonicalArrival, mode) && mode == "nearfield_left")
        host.log (WizardDebugLogger::warning, "WebWizard: cross-session " + juce::String (kind)
                                                  + " capture committed with a canonical present but NO valid this-session reference yet "
                                                  + juce::String::fromUTF8 ("\xe2\x80\x94")
                                                  + " NOT aligned (establish the timing reference before measuring to avoid a partial shift)");
}
} // namespace RezovErizo::Wizard
