/*
 * Handles the microphone page: headroom, input channel, level monitoring, microphone permission
 * and the input-level answer. The chosen channel lives in the shared wizard state, and
 * levelMonitorActive decides whether a channel change also reaches the running metering. Starting
 * the monitor begins metering through the host, sends the page its spectrum axes and keeps polling
 * alive; stopping undoes this. Level information joins the operating system's input reading with
 * target bands that depend on whether two devices are paired.
 */
#include "wizard/capture_flow/microphone_input.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/microphone_permission_service.h"
#include "platform/microphone_privacy_settings.h"
#include "wizard/audio/devices/microphone_permission.h"
#include "wizard/shell/wizard_neighbours.h"

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double spectrumMinHz = 20.0;
constexpr double spectrumMaxDb = 6.0;
// Reported for a peak of zero or less, where the logarithm has no finite value.
constexpr float silenceDb = -100.0f;

const char* permissionWord (MacMicrophonePermissionKind kind)
{
    switch (kind)
    {
        case MacMicrophonePermissionKind::Denied: return "denied";
        case MacMicrophonePermissionKind::Restricted: return "restricted";
        case MacMicrophonePermissionKind::Authorized: return "authorized";
        // Leaves the switch for the return below it, which also covers a value outside the listed
        // kinds.
        case MacMicrophonePermissionKind::NotDetermined: break;
    }
    return "not_determined";
}

juce::var permissionAnswer (MacMicrophonePermissionKind kind)
{
    // The returned var holds a counted reference to the object, so nothing has to delete it.
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("status", permissionWord (kind));
    return juce::var (answer);
}

MacMicrophonePermissionKind currentPermission()
{
    return microphonePermissionKindOf (Platform::Audio::microphonePermissionService()->authorizationStatus());
}

juce::var band (int minDbfs, int maxDbfs)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("min_dbfs", minDbfs);
    o->setProperty ("max_dbfs", maxDbfs);
    return juce::var (o);
}

/** The "level" object of one OS input-level reading; dB values only when finite. */
juce::var levelObject (const OsInputLevel& reading)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("readable", reading.readable);
    o->setProperty ("platform", reading.platform.isNotEmpty() ? reading.platform : juce::String ("linux"));
    if (reading.readable)
    {
        // The first non-empty name wins: the element, then the gain stage, then "none".
        o->setProperty ("gain_stage", reading.element.isNotEmpty() ? reading.element
                                                                   : (reading.gainStage.isNotEmpty() ? reading.gainStage : juce::String ("none")));
        const auto finite = [o] (const char* key, double value) {
            // A NaN or infinite reading leaves its key out, so the page has to treat each dB key
            // as optional even when the input is readable.
            if (std::isfinite (value))
                o->setProperty (key, value);
        };
        finite ("db", reading.db);
        finite ("min_db", reading.minDb);
        finite ("max_db", reading.maxDb);
    }
    else
    {
        o->setProperty ("reason", reading.reason);
    }
    return juce::var (o);
}
} // namespace

// The microphone page's natives complete with no value unless they answer; none tells the page of a
// bad argument. Message thread.

MicrophoneInput::MicrophoneInput (Host& hostToUse, WizardState& state, float& headroomGainToUse, WizardDebugLogger* loggerToUse)
    : host (hostToUse), wizardState (state), headroomGain (headroomGainToUse), logger (loggerToUse)
{
}

// ---- Natives ----

void MicrophoneInput::nativeSetHeadroom (const juce::Array<juce::var>& args, Completion completion)
{
    // Only a real, finite number gets through. A string such as "-6" is ignored, and a NaN never
    // reaches the gain, where it would spread to the tone and the sweep.
    if (! args.isEmpty() && (args[0].isDouble() || args[0].isInt() || args[0].isInt64()) && std::isfinite ((double) args[0]))
        setHeadroom ((double) args[0]);
    completion (juce::var());
}

void MicrophoneInput::nativeSelectMicChannel (const juce::Array<juce::var>& args, Completion completion)
{
    // No argument means -1, which nativeStartLevelMonitor takes as no channel chosen.
    const int channel = args.isEmpty() ? -1 : (int) args[0];
    wizardState.micInputChannel = channel;
    // The choice is stored in every case, but the metering is only switched while the monitor is
    // on. Otherwise the next start picks up the stored channel.
    if (microphone.levelMonitorActive)
        host.setMeteredChannel (channel);
    completion (juce::var());
}

void MicrophoneInput::nativeStartLevelMonitor (const juce::Array<juce::var>&, Completion completion)
{
    if (wizardState.micInputChannel < 0)
        microphone.levelMonitorActive = false;
    else
    {
        // The flag is set before metering starts, so the monitor already counts as active during
        // the host calls.
        microphone.levelMonitorActive = true;
        startLevelMonitoring (wizardState.micInputChannel);
    }
    completion (juce::var());
}

void MicrophoneInput::nativeStopLevelMonitor (const juce::Array<juce::var>&, Completion completion)
{
    stopLevelMonitoring();
    completion (juce::var());
}

void MicrophoneInput::nativeGetMicrophonePermissionStatus (const juce::Array<juce::var>&, Completion completion)
{
    completion (permissionAnswer (currentPermission()));
}

void MicrophoneInput::nativeRequestMicrophonePermission (const juce::Array<juce::var>&, Completion completion)
{
    // The request asks only while the status is not determined (and logs that it asks);
    // either way the answer comes through the message loop, after the status line.
    requestMacMicrophonePermissionWithCompletion (
        logger, [completion = std::move (completion)] (MacMicrophonePermissionKind kind) { completion (permissionAnswer (kind)); });
}

void MicrophoneInput::nativeOpenMicrophonePrivacySettings (const juce::Array<juce::var>&, Completion completion)
{
    // Failure to open the settings is only logged; the page's call completes the same way.
    if (! Platform::openMicrophonePrivacySettings())
        host.log (WizardDebugLogger::warning, "WebWizard: no sound-input settings program to open (neither gnome-control-center nor pavucontrol is installed)");
    completion (juce::var());
}

void MicrophoneInput::nativeGetInputLevelInfo (const juce::Array<juce::var>&, Completion completion)
{
    completion (buildInputLevelInfoAnswer());
}

// ---- Members ----

void MicrophoneInput::setHeadroom (double headroomDb)
{
    // Converts dB to a linear factor: -6 dB gives about 0.501 and +6 dB about 1.995. headroomGain
    // refers to a value owned outside this class, so the new gain is seen there as well.
    headroomGain = std::pow (10.0f, (float) headroomDb / 20.0f);
    // The test tone is limited to full scale while the sweep gets the gain as computed. At +6 dB
    // the tone plays at 1.0 and the sweep gain is 1.995.
    host.setTestToneLevel (juce::jlimit (0.0f, 1.0f, headroomGain));
    host.setSweepOutputGain (headroomGain);
    host.rewriteSessionMetadata (headroomDb);
}

void MicrophoneInput::startLevelMonitoring (int channel)
{
    // The device layer stops a running monitoring first, meters the channel and restarts the
    // analyser at the device rate (48000 Hz when it reports none) before feeding it.
    host.startInputMetering (channel);

    // Read after metering has started, because that start sets the analyser to the device's rate.
    double rate = host.spectrumRateHz();
    // Written as a negated comparison so that a NaN rate takes the fallback too, not just zero or
    // a negative one.
    if (! (rate > 0.0))
        rate = 48000.0;
    auto* config = new juce::DynamicObject();
    config->setProperty ("numBins", spectrumBandCount);
    config->setProperty ("minHz", spectrumMinHz);
    // The axis ends at half the sample rate, the highest frequency the samples can carry: 44100 Hz
    // gives 22050, the fallback 24000.
    config->setProperty ("maxHz", rate / 2.0);
    config->setProperty ("minDb", spectrumMinDb);
    config->setProperty ("maxDb", spectrumMaxDb);
    host.pushToPage ("onSpectrumConfig", juce::var (config));

    host.keepPolling();
}

void MicrophoneInput::stopLevelMonitoring()
{
    // Cleared first, so the monitor already reads as off when the host stops metering and decides
    // about polling.
    microphone.levelMonitorActive = false;
    host.stopInputMetering();
    host.stopPollingIfIdle();
}

void MicrophoneInput::notePeak (float peak)
{
    // Converts a linear peak to dB relative to 1.0: 1.0 gives 0 dB and 0.5 about -6.02 dB. A NaN
    // peak fails the comparison and reads as silence.
    microphone.inputLevelDb = peak > 0.0f ? 20.0f * std::log10 (peak) : silenceDb;
}

void MicrophoneInput::buildInputLevelInfo (juce::var& info) const
{
    // An object passed in keeps its other properties; anything else is replaced by a new object.
    if (! info.isObject())
        info = juce::var (new juce::DynamicObject());
    auto* o = info.getDynamicObject();
    const bool pair = host.twoDevicePair();
    o->setProperty ("two_device", pair);
    o->setProperty ("offset_db", pair ? -6.0 : 0.0);
    // The pair's bands are the single-device bands moved down by the 6 dB in offset_db: -25 to -19
    // becomes -31 to -25, and -18 to -6 becomes -24 to -12. They are written out rather than
    // computed, so a changed offset needs both bands changed with it.
    o->setProperty ("sensitivity", pair ? band (-31, -25) : band (-25, -19));
    o->setProperty ("geo", pair ? band (-24, -12) : band (-18, -6));
}

juce::var MicrophoneInput::buildInputLevelInfoAnswer()
{
    const auto& selection = wizardState.deviceSelection;
    // With no separate input device named, the general device name is used for the match and the
    // reading.
    const auto inputName = selection.inputDeviceName.isNotEmpty() ? selection.inputDeviceName : selection.deviceName;
    const bool umik = inputName.containsIgnoreCase ("umik");

    auto* answer = new juce::DynamicObject();
    answer->setProperty ("umik", umik);
    // The system level is read only when the name contains "umik" in any letter case and the host
    // allows the SPL anchor. Otherwise "level" is present but void, and the bands are sent either
    // way.
    if (umik && host.splAnchorAllowed())
        answer->setProperty ("level", levelObject (host.readOsInputLevel (inputName, wizardState.micInputChannel, selection.aggregate)));
    else
        answer->setProperty ("level", juce::var());
    juce::var bands (new juce::DynamicObject());
    buildInputLevelInfo (bands);
    answer->setProperty ("bands", bands);
    return juce::var (answer);
}
} // namespace RezovErizo::Wizard
