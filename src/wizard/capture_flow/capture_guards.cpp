/*
 * Decides whether a capture may start, and fixes the session values that the first capture
 * settles. The refuse functions return true when the start must be dropped, after logging the
 * reason; false lets the caller go on to its next check. Device facts come from the host at the
 * time of the call, while the session rate and the input level copy are kept in the shared device
 * and capture state. The two Left queries read the speaker table and the timing state without
 * changing them.
 */
#include "wizard/capture_flow/capture_guards.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/stream_map_source.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The guards every capture start shares, and the Left timing reference those starts need first.
// Message thread.

namespace
{
// Allows for small deviations in the reported rate: 48000.4 matches a session at 48000, 44100 does
// not.
constexpr double rateToleranceHz = 1.0;

// Log form of an epoch, for example "3#1#2" for generation 3, main epoch 1 and second epoch 2.
juce::String epochText (const StreamEpoch& epoch)
{
    return juce::String (epoch.generation) + "#" + juce::String (epoch.mainEpoch) + "#" + juce::String (epoch.secondEpoch);
}

/** Whether the trimmed, lower-cased name has a word that names a Left loudspeaker. */
bool namesLeft (const juce::String& name)
{
    // Whole words are compared, so "Front Left" and "FL (main)" match while "Leftover" does not.
    juce::StringArray tokens;
    tokens.addTokens (name.trim().toLowerCase(), " _-.,/()[]", {});
    for (const auto& token : tokens)
        if (token == "left" || token == "l" || token == "fl" || token == "lf")
            return true;
    return false;
}
} // namespace

CaptureGuards::CaptureGuards (Host& hostToUse, const WizardState& wizardStateToUse, DeviceState& deviceToUse,
                              const TimingState& timingToUse, ListeningCaptureState& captureToUse)
    : host (hostToUse), wizardState (wizardStateToUse), device (deviceToUse), timing (timingToUse), capture (captureToUse)
{
}

bool CaptureGuards::refuseWhileBusy (const char* native)
{
    // Unfinished processing is reported ahead of a speaker removal when both are going on; a null
    // reason means the start is allowed.
    const char* why = host.processingBusy() ? "previous sweep's processing is still finishing"
                      : host.speakerRemovalInFlight() ? "a speaker removal is still being saved"
                                                      : nullptr;
    if (why == nullptr)
        return false;
    host.log (WizardDebugLogger::warning, "WebWizard: " + juce::String (native) + juce::String::fromUTF8 (" ignored \xe2\x80\x94 ") + why);
    host.pushSweepProcessing ({});
    return true;
}

bool CaptureGuards::refuseIfDeviceUnusable (const juce::String& what)
{
    host.followStreamStart();

    auto& d = device;
    // While a reacquire or reopen is under way the snapshot is not refreshed, and the checks below
    // use the last one taken.
    if (! d.reacquireInFlight && ! host.deviceReopenPending())
        host.refreshDeviceRateSnapshot();

    // Returns true so that each caller can refuse in a single return statement.
    const auto refuseNotOpen = [&] {
        host.log (WizardDebugLogger::warning, "WebWizard: " + what + " refused - no audio device is open for the selection");
        host.pushSessionRateState (true);
        host.pushSweepProcessing ("deviceNotOpen");
        return true;
    };
    // Tested before the session rate, so a lost device refuses the start even in a session that
    // has no rate yet.
    if (host.deviceLost())
        return refuseNotOpen();

    const int sessionHz = host.effectiveSessionRate();
    if (sessionHz <= 0)
    {
        // A rate left from captures that no longer exist is dropped here.
        d.sessionSampleRateHz = 0;
        d.previousSessionRateHz = 0;
        // Without a session rate there is nothing to compare, so whatever rate the device runs at
        // is accepted.
        return false;
    }
    const auto& rateSnapshot = host.deviceRates();
    if (! rateSnapshot.open)
        return refuseNotOpen();

    // The first rate the device reports decides, as the session-rate check reads it.
    for (const double rate : { rateSnapshot.deviceHz, rateSnapshot.inputHz, rateSnapshot.outputHz })
    {
        // Written as a negated comparison so that NaN is skipped along with zero and negative
        // rates. With a session at 48000, a device rate of 0, input 44100 and output 48000, the
        // input rate decides and the start is refused.
        if (! (rate > 0.0))
            continue;
        if (std::abs (rate - sessionHz) <= rateToleranceHz)
            return false;
        host.log (WizardDebugLogger::warning, "WebWizard: " + what + " refused - the device is at " + juce::String (rate, 1)
                                                  + " Hz, not the session's " + juce::String (sessionHz) + " Hz");
        host.pushSweepProcessing ("rateMismatch");
        host.pushSessionRateState (true);
        return true;
    }
    // No usable rate was reported, which is not taken as a mismatch.
    return false;
}

bool CaptureGuards::refuseIfClockGateMissing (const juce::String& what)
{
    if (! host.twoDevicePair())
        return false;
    // Read once, so that the epoch checked and the epoch logged are the same.
    const auto epoch = host.currentEpoch();
    // A pass counts only for the current epoch and only while the pair is open; one earned in an
    // earlier epoch does not carry over.
    if (host.pairOpen() && host.clockCheckPassed (epoch))
        return false;
    host.log (WizardDebugLogger::error, "WebWizard: " + what + " refused - the two-stream pair has no clock-gate pass for its current epoch ("
                                            + epochText (epoch) + ")");
    if (host.clockGatePassMissing())
        host.pushSessionRateState (true);
    return true;
}

void CaptureGuards::latchSessionRateAtFirstCapture()
{
    auto& c = capture;
    // Copied once, ahead of the early return below, so a resumed session gets it too. Later
    // changes to splAnchorAllowed do not reach the copy.
    if (! c.osInputLevelCopyTaken)
    {
        c.osInputLevelEnabled = c.splAnchorAllowed;
        c.osInputLevelCopyTaken = true;
    }
    // A stored rate holds only while the effective rate is positive too. With 44100 stored but an
    // effective rate of 0, the device's current rate is latched instead.
    if (host.resumeExpectsRate() || (device.sessionSampleRateHz > 0 && host.effectiveSessionRate() > 0))
        return;
    // Rounded to the nearest integer, so 47999.6 becomes 48000 where truncation would give 47999.
    const auto rate = (int) std::lround (host.deviceRates().deviceHz);
    if (rate > 0)
    {
        device.sessionSampleRateHz = rate;
        host.pushSessionRateState (false);
        return;
    }
    host.log (WizardDebugLogger::warning, "WebWizard: the device reported no sample rate at the first capture - the session rate is not latched");
}

int CaptureGuards::requiredLeftChannel() const
{
    const auto& table = wizardState.speakerTable;
    // A Left reference already measured wins over the pin and the names as long as its row is
    // still enabled.
    const int reference = timing.leftReferenceChannel;
    if (reference >= 0 && WizardState::SpeakerTable::flagAt (table.enabled, reference))
        return reference;

    const int pinned = device.leftPinChannel;
    // The pin counts only for an enabled row that is neither a sub nor a height speaker; otherwise
    // the names decide.
    if (WizardState::SpeakerTable::flagAt (table.enabled, pinned) && ! WizardState::SpeakerTable::flagAt (table.isSub, pinned) && ! WizardState::SpeakerTable::flagAt (table.isHeight, pinned))
        return pinned;
    // The first matching row in table order wins. The names list may be shorter than the table,
    // hence the size test before the access.
    for (int ch = 0; ch < table.rows(); ++ch)
        if (ch < table.names.size() && namesLeft (table.names[ch]))
            return ch;
    // Tells the caller that no row qualifies as Left.
    return -1;
}

bool CaptureGuards::leftNearfieldTimingRefInUse() const
{
    // The session is timed by the Left nearfield while its live reference is, and also while its
    // canonical record is (a resumed or forked measurement's, or this session's own Left kept
    // across a reopen of the device, which clears the live one until Left is measured again).
    if (! host.twoDevicePair() || timing.useLoopback)
        return false;
    // The live mode is tested first; the stored record is parsed only when the live one does not
    // say so.
    if (timing.timingReferenceMode == "nearfield_left")
        return true;
    double reference = 0.0;
    juce::String mode;
    // A record that cannot be read counts as not in use. Only its mode matters here; the reference
    // value is read because the parser returns both.
    return readCanonicalTimingReference (timing.canonicalTimingReference, reference, mode) && mode == "nearfield_left";
}
} // namespace RezovErizo::Wizard
