#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/web_wizard_controller.h"

namespace RezovErizo::Wizard
{
// The timing reference's page functions that choose between the loopback and the Left
// loudspeaker's nearfield arrival, list the channels, and the start offset's result report.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

/** One object per channel name: its index, its name and, for outputs, the hardware name. */
juce::var channelList (const juce::StringArray& names, bool withHardwareName)
{
    if (names.isEmpty())
        return {};
    juce::Array<juce::var> list;
    for (int index = 0; index < names.size(); ++index)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("index", index);
        entry->setProperty ("name", names[index]); // a speaker's own name once the speaker table names it
        if (withHardwareName)
            entry->setProperty ("hardwareName", names[index]);
        list.add (juce::var (entry));
    }
    return list;
}

const char* startOffsetReasonWord (int kind)
{
    static constexpr const char* words[] { "notNeeded", "busy",  "leftUnknown", "unsupported", "deviceState", "noMic",
                                           "clipping",  "noSignal", "noSound", "noArrival", "failed", "aborted" };
    if (kind <= 0)
        return "";
    return kind <= 12 ? words[kind - 1] : "failed";
}
} // namespace

bool WebWizardController::hasSessionCaptures() const
{
    return capture.recordedPositionCount > 0 || capture.recordedGeoCaptureCount > 0;
}

void WebWizardController::nativeSetUseLoopback (const juce::Array<juce::var>& args, Completion completion)
{
    const bool on = ! args.isEmpty() && static_cast<bool> (args[0]);
    if (on != timing.useLoopback && hasSessionCaptures())
        log (WizardDebugLogger::warning, juce::String ("WebWizard: timing-reference mode changed AFTER captures were committed this session (use_loopback -> ")
                                             + (on ? "true" : "false") + ")");
    timing.useLoopback = on;
    if (loopbackController != nullptr)
    {
        if (on)
        {
            timing.timingReferenceMode = "loopback";
            timing.leftFiducialEstablished = false;
            timing.crossSessionOffsetApplied = false;
            timing.crossSessionOffset = 0.0;
            timing.crossSessionOffsetSource.clear();
            timing.capturesSinceOffset = 0;
            setUpLoopbackEngine();
        }
        else
        {
            loopbackController->setTestTone (false);
            loopbackController->setEnabled (false);
            timing.loopbackTestActive = false;
            if (timing.timingReferenceMode == "loopback")
                timing.timingReferenceMode.clear();
            stopTimerIfIdle();
        }
    }
    pushSessionRateState (false);
    completion (juce::var());
}

void WebWizardController::nativeGetOutputChannelList (const juce::Array<juce::var>&, Completion completion)
{
    auto* device = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    completion (device != nullptr ? channelList (device->getOutputChannelNames(), true) : juce::var());
}

void WebWizardController::nativeGetLoopbackInputChannelList (const juce::Array<juce::var>&, Completion completion)
{
    auto* device = deviceManager.isPairRunning() ? deviceManager.getPairInputDevice()
                                                 : deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    completion (device != nullptr ? channelList (device->getInputChannelNames(), false) : juce::var());
}

void WebWizardController::nativeSetLeftTimingReferenceChannel (const juce::Array<juce::var>& args, Completion completion)
{
    // Any value is kept; every use of the channel checks it against the speaker table.
    timing.leftReferenceChannel = args.isEmpty() ? -1 : static_cast<int> (args[0]);
    timing.timingReferenceMode = "nearfield_left";
    timing.useLoopback = false;
    if (loopbackController != nullptr)
    {
        loopbackController->setTestTone (false);
        loopbackController->setEnabled (false); // silent at once, no fade
    }
    pushSessionRateState (false);
    completion (juce::var());
}

void WebWizardController::nativeComputeLeftTimingReferenceFiducial (const juce::Array<juce::var>&, Completion completion)
{
    timing.leftFiducialEstablished = false;
    log (WizardDebugLogger::error,
         juce::String::fromUTF8 ("WebWizard: forced-Left standalone timing-reference page is NOT implemented \xe2\x80\x94 the Left "
                                 "fiducial comes from the mandatory nearfield pass (maybeEstablishLeftFiducialFromGeoSelf); "
                                 "refusing to compute from a stale recording"));
    completion (timing.leftFiducialEstablished);
}

void WebWizardController::nativeHasSessionCaptures (const juce::Array<juce::var>&, Completion completion)
{
    completion (hasSessionCaptures());
}

void WebWizardController::reportStartOffsetResult (int kind, const juce::String& message, const juce::String& detail)
{
    auto* result = new juce::DynamicObject();
    result->setProperty ("ok", kind == 0 || kind == 1);
    result->setProperty ("reason", startOffsetReasonWord (kind));
    result->setProperty ("text", kind == 3 || kind == 9 ? message : juce::String());
    pushToJS ("onStartOffsetResult", juce::var (result));

    juce::String line = "WebWizard: start-offset capture result - ";
    line << (kind == 0 ? juce::String ("success") : juce::String ("reason \"") + startOffsetReasonWord (kind) + "\"");
    if (detail.isNotEmpty())
        line << " (" << detail << ")";
    log (WizardDebugLogger::info, line);
}
} // namespace RezovErizo::Wizard
