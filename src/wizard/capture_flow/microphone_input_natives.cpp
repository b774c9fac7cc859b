/*
 * Each page call here reads its arguments, changes or queries wizard state, and finishes by
 * calling the completion it was given. The setters and monitor calls complete with an empty value,
 * while the permission and input-level calls complete with an object built by the small helpers at
 * the top. The chosen microphone channel lives in the wizard state, so starting the monitor uses
 * whatever channel was selected before. Starting and stopping share the monitor flag, the device
 * layer, the spectrum analyser and the poll timer, and their steps are ordered so that the
 * analyser is not fed while it stops.
 */
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/microphone_permission_service.h"
#include "platform/microphone_privacy_settings.h"
#include "wizard/audio/devices/microphone_permission.h"
#include "wizard/shell/session_files.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The microphone page's natives: the headroom every test signal plays at, the microphone
// channel, the level monitor (input metering and the spectrum analyser), the permission,
// the privacy settings and the input-level answer with the level-gate bands. Message
// thread; only the permission's answer arrives later, posted to the message thread.

namespace
{
// Sizes the stored bins and is also sent to the page as numBins, so both sides agree on the band
// count.
constexpr int spectrumBandCount = 256;
constexpr double spectrumMinHz = 20.0;
// Serves both as the bottom of the page's scale and as the value every bin holds before the first
// analysis.
constexpr double spectrumMinDb = -90.0;
constexpr double spectrumMaxDb = 6.0;
constexpr int analyserStopTimeoutMs = 1000;

// NotDetermined breaks out of the switch, so it and any value outside the four cases give
// "not_determined".
const char* permissionWord (MacMicrophonePermissionKind kind)
{
    switch (kind)
    {
        case MacMicrophonePermissionKind::Denied: return "denied";
        case MacMicrophonePermissionKind::Restricted: return "restricted";
        case MacMicrophonePermissionKind::Authorized: return "authorized";
        case MacMicrophonePermissionKind::NotDetermined: break;
    }
    return "not_determined";
}

juce::var permissionAnswer (MacMicrophonePermissionKind kind)
{
    // The returned var takes a counted reference to the new object, so nothing here deletes it;
    // the other object builders in this file work the same way.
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
        // The more specific name wins: the element, then the gain stage, then "none", so a
        // readable level always carries a non-empty gain_stage.
        o->setProperty ("gain_stage", reading.element.isNotEmpty() ? reading.element
                                                                   : (reading.gainStage.isNotEmpty() ? reading.gainStage : juce::String ("none")));
        // A NaN or infinite value leaves its key out altogether, since JSON has no number for it;
        // the page must treat db, min_db and max_db as optional.
        const auto finite = [o] (const char* key, double value) {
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

// ---- Natives ----

void WebWizardController::nativeSetHeadroom (const juce::Array<juce::var>& args,
                                             juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    // Only a finite number is accepted. A string, a bool or a missing argument leaves the headroom
    // as it was, and the page still gets its completion.
    if (! args.isEmpty() && (args[0].isDouble() || args[0].isInt() || args[0].isInt64()) && std::isfinite ((double) args[0]))
        setHeadroom ((double) args[0]);
    completion (juce::var());
}

void WebWizardController::nativeSelectMicChannel (const juce::Array<juce::var>& args,
                                                  juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    // A call without arguments selects -1, the "no microphone" value that nativeStartLevelMonitor
    // tests for.
    const int channel = args.isEmpty() ? -1 : (int) args[0];
    wizardState.micInputChannel = channel;
    // A running page monitor follows the new channel at once; otherwise the channel is only stored
    // for the next start.
    if (capture.levelMonitorActive)
        deviceManager.setMonitoringChannel (channel);
    completion (juce::var());
}

void WebWizardController::nativeStartLevelMonitor (const juce::Array<juce::var>&,
                                                   juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    if (wizardState.micInputChannel < 0)
        capture.levelMonitorActive = false;
    else
    {
        capture.levelMonitorActive = true;
        startLevelMonitoring (wizardState.micInputChannel);
    }
    completion (juce::var());
}

void WebWizardController::nativeStopLevelMonitor (const juce::Array<juce::var>&,
                                                  juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    stopLevelMonitoring();
    completion (juce::var());
}

void WebWizardController::nativeGetMicrophonePermissionStatus (const juce::Array<juce::var>&,
                                                               juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    completion (permissionAnswer (currentPermission()));
}

// The completion is moved into the callback because the answer comes after this function has
// returned; the page's call stays open until then.
void WebWizardController::nativeRequestMicrophonePermission (const juce::Array<juce::var>&,
                                                             juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    // The request asks only while the status is not determined (and logs that it asks);
    // either way the answer comes through the message loop, after the status line.
    requestMacMicrophonePermissionWithCompletion (
        logger, [completion = std::move (completion)] (MacMicrophonePermissionKind kind) { completion (permissionAnswer (kind)); });
}

void WebWizardController::nativeOpenMicrophonePrivacySettings (const juce::Array<juce::var>&,
                                                               juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    // A failure to open the settings is only logged; the page gets the same empty completion in
    // both cases.
    if (! Platform::openMicrophonePrivacySettings())
        log (WizardDebugLogger::warning, "WebWizard: no sound-input settings program to open (neither gnome-control-center nor pavucontrol is installed)");
    completion (juce::var());
}

void WebWizardController::nativeGetInputLevelInfo (const juce::Array<juce::var>&,
                                                   juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    completion (buildInputLevelInfoAnswer());
}

// ---- Members ----

void WebWizardController::setHeadroom (double headroomDb)
{
    // Decibels become an amplitude factor: -20 dB gives 10^(-1) = 0.1, and 0 dB gives 1.
    capture.headroomGain = std::pow (10.0f, (float) headroomDb / 20.0f);
    // The tone level is held to 0..1, while the sweep processor below gets the gain unclamped: +6
    // dB is about 1.995, so the tone plays at 1.
    if (testToneGenerator != nullptr)
        testToneGenerator->setLevel (juce::jlimit (0.0f, 1.0f, capture.headroomGain));
    if (measurementManager != nullptr)
        measurementManager->getProcessor().setOutputGain (capture.headroomGain);
    // The metadata gets the decibel value, not the linear gain.
    sessionFiles->rewriteSessionMetadata (headroomDb);
}

void WebWizardController::startLevelMonitoring (int channel)
{
    // The device layer stops a running monitoring first, meters the channel and restarts the
    // analyser at the device rate (48000 Hz when it reports none) before feeding it.
    auto* analyser = spectrumAnalyzer.get();
    deviceManager.startInputMonitoring (this, channel, analyser);
    monitoring.spectrumEnabled = analyser != nullptr;
    monitoring.spectrumReady.store (false);
    {
        // The lock guards the bins against other users of the same vector. Filling them with the
        // floor value keeps the previous run's spectrum from showing until new bands arrive.
        const juce::SpinLock::ScopedLockType lock (monitoring.spectrumLock);
        monitoring.spectrumBins.assign ((size_t) spectrumBandCount, (float) spectrumMinDb);
    }

    // Read after startInputMonitoring, because that call restarts the analyser at the device rate.
    double rate = analyser != nullptr ? analyser->analysisRate() : deviceManager.getCurrentSampleRate();
    // Written as a negated comparison so that NaN also falls back to 48000, as zero and negative
    // rates do.
    if (! (rate > 0.0))
        rate = 48000.0;
    auto* config = new juce::DynamicObject();
    config->setProperty ("numBins", spectrumBandCount);
    config->setProperty ("minHz", spectrumMinHz);
    // The top of the scale is the Nyquist frequency: a 48000 Hz rate gives 24000 Hz.
    config->setProperty ("maxHz", rate / 2.0);
    config->setProperty ("minDb", spectrumMinDb);
    config->setProperty ("maxDb", spectrumMaxDb);
    pushToJS ("onSpectrumConfig", juce::var (config));

    startTimer (pollIntervalMs); // a running poll only restarts its count
}

void WebWizardController::stopLevelMonitoring()
{
    // Cleared first, so that the idle check at the end already finds the monitor off.
    capture.levelMonitorActive = false;
    deviceManager.setSpectrumAnalyzer (nullptr); // before the analyser's thread stops
    deviceManager.stopInputMonitoring();
    monitoring.spectrumEnabled = false;
    if (spectrumAnalyzer != nullptr)
        spectrumAnalyzer->stopAnalyserThread (analyserStopTimeoutMs);
    stopTimerIfIdle();
}

void WebWizardController::buildInputLevelInfo (juce::var& info) const
{
    // An object passed in keeps its other properties and gains these four; any other value is
    // replaced by a new object.
    if (! info.isObject())
        info = juce::var (new juce::DynamicObject());
    auto* o = info.getDynamicObject();
    const bool pair = isTwoDevicePair();
    o->setProperty ("two_device", pair);
    // A pair reads 6 dB lower, so both of its bands sit 6 dB below those of one device: -25..-19
    // becomes -31..-25, and -18..-6 becomes -24..-12. The sensitivity limits equal those in
    // SensitivityBand::forPair and must change together with them.
    o->setProperty ("offset_db", pair ? -6.0 : 0.0);
    o->setProperty ("sensitivity", pair ? band (-31, -25) : band (-25, -19));
    o->setProperty ("geo", pair ? band (-24, -12) : band (-18, -6));
}

juce::var WebWizardController::buildInputLevelInfoAnswer()
{
    const auto& selection = wizardState.deviceSelection;
    // Without a separate input device name, the selection's single device name stands for the
    // input.
    const auto inputName = selection.inputDeviceName.isNotEmpty() ? selection.inputDeviceName : selection.deviceName;
    const bool umik = inputName.containsIgnoreCase ("umik");

    auto* answer = new juce::DynamicObject();
    answer->setProperty ("umik", umik);
    // The operating system's level is read only for a name containing "umik", in any letter case,
    // and only when the SPL anchor is allowed. Otherwise "level" is still present but empty, so
    // the page can test one key.
    if (umik && capture.splAnchorAllowed)
        answer->setProperty ("level", levelObject (deviceManager.readOsInputLevel (inputName, wizardState.micInputChannel,
                                                                                   selection.aggregate)));
    else
        answer->setProperty ("level", juce::var());
    juce::var bands (new juce::DynamicObject());
    buildInputLevelInfo (bands);
    answer->setProperty ("bands", bands);
    return juce::var (answer);
}
} // namespace RezovErizo::Wizard
