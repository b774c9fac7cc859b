/*
 * Answers the page's calls about the timing reference by changing the shared timing state and
 * passing the change to the loopback engine when there is one. A choice is stored even without an
 * engine. A refused channel leaves the earlier selection in place and answers false. Both mode
 * switches end by pushing the session rate state before they complete, so the page hears of the
 * new mode. Each native function calls its completion once on every path, and an edit must keep
 * that, as the page waits for the answer.
 */
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/session_timing.h"
#include "wizard/shell/web_wizard_controller.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace RezovErizo::Wizard
{
// The timing reference's page functions that choose between the loopback and the Left
// loudspeaker's nearfield arrival, list the channels, and the start offset's result report.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

/** One object per channel name: its index, its name (for outputs the speaker's own name when the
    speaker table gives one) and, for outputs, the hardware name. */
juce::var channelList (const juce::StringArray& names, const juce::StringArray* speakerNames)
{
    // A device without channels gives a void value, the same answer the callers give when no
    // device is open.
    if (names.isEmpty())
        return {};
    juce::Array<juce::var> list;
    for (int index = 0; index < names.size(); ++index)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("index", index);
        // StringArray returns an empty string past its end, so a speaker table shorter than the
        // device's channel list falls back to the hardware name.
        const auto speakerName = speakerNames != nullptr ? (*speakerNames)[index] : juce::String();
        entry->setProperty ("name", speakerName.isNotEmpty() ? speakerName : names[index]);
        if (speakerNames != nullptr)
            entry->setProperty ("hardwareName", names[index]);
        list.add (juce::var (entry));
    }
    return list;
}

/** The page's channel argument; nothing when it is missing or not a number. */
std::optional<int> channelArgument (const juce::Array<juce::var>& args, int index)
{
    // A missing argument must stay distinct from -1: the channel selectors refuse the former and
    // take the latter as "no channel".
    if (index >= args.size())
        return std::nullopt;
    const auto& value = args[index];
    // Clamped while still 64 bits wide, so the narrowing cannot wrap: -7 becomes -1 and 5000000000
    // becomes 1000000.
    if (value.isInt() || value.isInt64())
        return static_cast<int> (std::clamp (static_cast<juce::int64> (value), juce::int64 { -1 }, juce::int64 { 1'000'000 }));
    // Numbers from the page may arrive as doubles. NaN and infinity are turned away, and the clamp
    // comes before the cast because casting a double outside the int range is undefined. A
    // fraction is cut, so 2.9 gives 2.
    if (value.isDouble() && std::isfinite (static_cast<double> (value)))
        return static_cast<int> (std::clamp (static_cast<double> (value), -1.0, 1.0e6));
    return std::nullopt;
}

// Turns a result kind into the word the page knows. Kinds count from 1 while the table counts from
// 0, so 1 gives "notNeeded" and 12 gives "aborted". Zero and below give an empty word, and 13 or
// more fall back to "failed". A new word needs the bound 12 raised with it.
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
    // Either sort of capture is enough: a listening position or a geometry capture.
    return capture.recordedPositionCount > 0 || capture.recordedGeoCaptureCount > 0;
}

void WebWizardController::nativeSetUseLoopback (const juce::Array<juce::var>& args, Completion completion)
{
    // A call without arguments means off.
    const bool on = ! args.isEmpty() && static_cast<bool> (args[0]);
    // Warns but does not refuse: the mode still changes, and captures already taken stay as they
    // are.
    if (on != timing.useLoopback && hasSessionCaptures())
        log (WizardDebugLogger::warning, juce::String ("WebWizard: timing-reference mode changed AFTER captures were committed this session (use_loopback -> ")
                                             + (on ? "true" : "false") + ")");
    timing.useLoopback = on;
    if (loopbackController != nullptr)
    {
        if (on)
        {
            // Choosing the loopback gives up what belonged to the Left reference, its fiducial and
            // the cross-session offset, before the engine is set up.
            timing.timingReferenceMode = "loopback";
            timing.leftFiducialEstablished = false;
            sessionTiming->clearCrossSessionOffset();
            setUpLoopbackEngine();
        }
        else
        {
            loopbackController->setTestTone (false);
            loopbackController->setEnabled (false);
            timing.loopbackTestActive = false;
            // Clears the mode only if it was the loopback's. Switching off a loopback that was not
            // in use therefore leaves "nearfield_left" standing.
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
    completion (device != nullptr ? channelList (device->getOutputChannelNames(), &wizardState.speakerTable.names) : juce::var());
}

void WebWizardController::nativeGetLoopbackInputChannelList (const juce::Array<juce::var>&, Completion completion)
{
    // A running pair has its input on a device of its own, so the current device would list the
    // wrong channels. The null speaker list keeps the hardware names and leaves out
    // "hardwareName".
    auto* device = deviceManager.isPairRunning() ? deviceManager.getPairInputDevice()
                                                 : deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    completion (device != nullptr ? channelList (device->getInputChannelNames(), nullptr) : juce::var());
}

bool WebWizardController::isEnabledSpeaker (int channel) const
{
    const auto& table = wizardState.speakerTable;
    // The range is tested before the table is indexed. A row that exists but is disabled answers
    // false, which leaves its output free for the loopback.
    return channel >= 0 && channel < table.rows() && table.enabled[(size_t) channel];
}

void WebWizardController::nativeSelectLoopbackOutputChannel (const juce::Array<juce::var>& args, Completion completion)
{
    const auto asked = channelArgument (args, 0);
    if (! asked.has_value())
    {
        completion (false); // no channel given: the previous selection stands
        return;
    }
    const int channel = *asked;
    // A channel of -1 is never an enabled speaker, so it passes here and clears the selection.
    if (isEnabledSpeaker (channel))
    {
        log (WizardDebugLogger::warning, "WebWizard: loopback OUTPUT channel " + juce::String (channel)
                                             + " collides with an enabled speaker output - REFUSED, the previous selection stands");
        completion (false);
        return;
    }
    // Not compared with the device's channel count: the engine plays nothing on a channel a block lacks.
    timing.loopbackOutputChannel = std::max (channel, -1);
    // The engine takes both channels together, so the unchanged input channel is sent along.
    if (loopbackController != nullptr)
        loopbackController->setChannels (timing.loopbackOutputChannel, timing.loopbackInputChannel);
    completion (true);
}

void WebWizardController::nativeSelectLoopbackInputChannel (const juce::Array<juce::var>& args, Completion completion)
{
    const auto asked = channelArgument (args, 0);
    if (! asked.has_value())
    {
        completion (false);
        return;
    }
    const int channel = *asked;
    // Without the test for 0 or more, clearing the selection with -1 would be refused whenever the
    // mic channel is -1 too.
    if (channel >= 0 && channel == wizardState.micInputChannel)
    {
        log (WizardDebugLogger::warning, "WebWizard: loopback INPUT channel " + juce::String (channel)
                                             + " equals the mic input channel - REFUSED, the previous selection stands");
        completion (false);
        return;
    }
    timing.loopbackInputChannel = std::max (channel, -1);
    if (loopbackController != nullptr)
        loopbackController->setChannels (timing.loopbackOutputChannel, timing.loopbackInputChannel);
    completion (true);
}

void WebWizardController::nativeIsLoopbackChannelFree (const juce::Array<juce::var>& args, Completion completion)
{
    const bool outputSide = ! args.isEmpty() && static_cast<bool> (args[0]);
    // A missing or non-numeric channel becomes -1 and is reported as not free.
    const int channel = channelArgument (args, 1).value_or (-1);
    if (args.size() < 2 || channel < 0)
        completion (false);
    else
        completion (outputSide ? ! isEnabledSpeaker (channel) : channel != wizardState.micInputChannel);
}

int WebWizardController::leftChannelCandidate() const
{
    // The channel held with the canonical reference wins; the search by pin and name is used when
    // there is none. The result can still be -1.
    const int stored = timingReferenceHooks.leftTimingReferenceChannel();
    return stored >= 0 ? stored : timingReferenceHooks.findLeftOutputChannel();
}

void WebWizardController::nativeAutoSelectLeftChannel (const juce::Array<juce::var>&, Completion completion)
{
    completion (leftChannelCandidate());
}

void WebWizardController::nativeCrossSessionResumeLeftFirstChannel (const juce::Array<juce::var>&, Completion completion)
{
    double reference = 0.0;
    juce::String mode;
    // The order of the tests matters: readTimingReference fills in the mode, which is compared
    // right after it. The Left channel is owed on a two-device pair without loopback whose
    // reference came from the Left speaker and whose offset has not been applied yet. Otherwise
    // the page gets -1.
    const bool owed = isTwoDevicePair() && ! timing.useLoopback
                      && timingReferenceHooks.readTimingReference (reference, mode) && mode == "nearfield_left"
                      && ! timing.crossSessionOffsetApplied;
    completion (owed ? leftChannelCandidate() : -1);
}

void WebWizardController::nativeSetLeftTimingReferenceChannel (const juce::Array<juce::var>& args, Completion completion)
{
    // Any channel is kept (a negative one as none); every use checks it against the speaker table.
    timing.leftReferenceChannel = channelArgument (args, 0).value_or (-1);
    // Picking a Left channel also selects the Left mode and ends loopback use, so the two
    // references are not chosen together.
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
    // Kind 1, "notNeeded", counts as success for the page as well as kind 0, though it still
    // carries its reason word.
    result->setProperty ("ok", kind == 0 || kind == 1);
    result->setProperty ("reason", startOffsetReasonWord (kind));
    // The message is passed on for "leftUnknown" (3) and "noSound" (9). For other kinds the text
    // is empty and the page has to go by the reason.
    result->setProperty ("text", kind == 3 || kind == 9 ? message : juce::String());
    pushToJS ("onStartOffsetResult", juce::var (result));

    juce::String line = "WebWizard: start-offset capture result - ";
    line << (kind == 0 ? juce::String ("success") : juce::String ("reason \"") + startOffsetReasonWord (kind) + "\"");
    if (detail.isNotEmpty())
        line << " (" << detail << ")";
    log (WizardDebugLogger::info, line);
}
} // namespace RezovErizo::Wizard
