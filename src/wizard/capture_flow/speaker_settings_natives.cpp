#include "wizard/shell/session_devices.h"
#include "wizard/shell/session_files.h"
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_flow/speaker_group_rules.h"
#include "wizard/shell/speaker_removal.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <optional>

namespace RezovErizo::Wizard
{
// The loudspeaker page's edits of the speaker table, the list of loudspeakers switched off
// whose removal is still pending, the Left/Right pins and the identify tone. Message thread;
// every native completes with no value and reports nothing to the page on a bad argument.

namespace
{
using Log = WizardDebugLogger;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

constexpr int identifyBlockSize = 512;
constexpr double identifyFallbackRateHz = 96000.0;

/** The page's channel argument as an int; none when it is missing, so that a missing
    argument never reads as channel 0. */
std::optional<int> channelArgument (const juce::Array<juce::var>& args, int index)
{
    const auto& value = args[index];
    if (index >= args.size() || value.isVoid() || value.isUndefined())
        return std::nullopt;
    return (int) value;
}

/** A pin argument: only a number counts; anything else is no pin. */
int pinArgument (const juce::Array<juce::var>& args, int index)
{
    const auto& value = args[index];
    if (index < args.size() && (value.isInt() || value.isInt64() || value.isDouble()))
        return (int) value;
    return -1;
}
} // namespace

void WebWizardController::nativeToggleSpeaker (const juce::Array<juce::var>& args, Completion completion)
{
    const auto channel = channelArgument (args, 0);
    auto& enabled = wizardState.speakerTable.enabled;
    if (channel.has_value() && *channel < (int) enabled.size())
    {
        if (*channel >= 0)
            enabled[(size_t) *channel] = ! enabled[(size_t) *channel];
        speakerRemoval->state().disabledSpeakerChannels.removeAllInstancesOf (*channel);
        syncSpeakerConfigWithDevice();
        speakerRemoval->flushPendingSidecars();
    }
    completion (juce::var());
}

void WebWizardController::nativeSetSpeakerEnabled (const juce::Array<juce::var>& args, Completion completion)
{
    const auto channel = channelArgument (args, 0);
    const bool on = (bool) args[1];
    auto& enabled = wizardState.speakerTable.enabled;
    if (channel.has_value() && *channel >= 0 && *channel < (int) enabled.size())
    {
        const auto row = (size_t) *channel;
        auto& pending = speakerRemoval->state().disabledSpeakerChannels;
        if (on)
        {
            pending.removeAllInstancesOf (*channel);
            if (! enabled[row])
            {
                enabled[row] = true;
                syncSpeakerConfigWithDevice();
            }
            syncMetadataAutosaver();
            speakerRemoval->flushPendingSidecars();
        }
        else
        {
            pending.addIfNotAlreadyThere (*channel);
            if (enabled[row])
            {
                enabled[row] = false;
                syncSpeakerConfigWithDevice();
            }
            // No metadata save may go out while a removal is pending.
            if (metadataAutosaver != nullptr)
                metadataAutosaver->idle();
        }
    }
    completion (juce::var());
}

void WebWizardController::nativeSetSpeakerName (const juce::Array<juce::var>& args, Completion completion)
{
    const auto channel = channelArgument (args, 0);
    const auto name = args[1].toString();
    auto& table = wizardState.speakerTable;
    auto* open = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    const int outputs = open != nullptr ? open->getOutputChannelNames().size() : 0;
    // The names grow only as far as the device or the table reaches: an index from the page
    // must not make the list as long as it likes.
    const int limit = std::max ({ outputs, table.rows(), table.names.size() });
    if (! channel.has_value() || *channel < 0 || *channel >= limit)
    {
        log (Log::warning, "WebWizard: setSpeakerName ignored - channel "
                               + (channel.has_value() ? juce::String (*channel) : juce::String ("(none)"))
                               + " is outside the " + juce::String (limit) + " loudspeaker(s)");
        completion (juce::var());
        return;
    }
    while (table.names.size() <= *channel)
        table.names.add ({});
    table.names.set (*channel, name);

    bool renamed = false;
    for (auto& group : wizardState.speakerGroups)
    {
        if (group.mainSpeaker != *channel)
            continue;
        syncGroupNameFromMain (group, table);
        renamed = true;
    }
    if (renamed)
        pushSpeakerGroups();
    completion (juce::var());
}

void WebWizardController::nativeSetSpeakerType (const juce::Array<juce::var>& args, Completion completion)
{
    const auto channel = channelArgument (args, 0);
    const auto word = args[1].toString();
    const bool sub = word.equalsIgnoreCase ("subwoofer");
    const bool height = word.equalsIgnoreCase ("height");
    auto& table = wizardState.speakerTable;
    if (channel.has_value() && *channel >= 0 && *channel < (int) table.isSub.size())
    {
        table.isSub[(size_t) *channel] = sub;
        if (*channel < (int) table.isHeight.size())
            table.isHeight[(size_t) *channel] = height;
    }
    if (channel.has_value())
    {
        for (const auto& row : sessionFiles->state().geoSpeakerRows)
        {
            if (row.channel != *channel)
                continue;
            // The manifest carries each row's role: a row whose role no longer fits is rewritten
            // once no capture work or removal is outstanding.
            if (! row.isSub && row.role != (height ? "height" : "front"))
            {
                speakerRemoval->state().geoManifestPending = true;
                speakerRemoval->flushPendingSidecars();
            }
            break;
        }
    }
    completion (juce::var());
}

void WebWizardController::nativeIdentifySpeaker (const juce::Array<juce::var>& args, Completion completion)
{
    // The second argument (the page's headroom in dB) is ignored: the tone plays at headroomGain.
    if (const auto channel = channelArgument (args, 0))
        startIdentifyTone (*channel);
    completion (juce::var());
}

void WebWizardController::nativeStopIdentify (const juce::Array<juce::var>&, Completion completion)
{
    releaseTestTone();
    completion (juce::var());
}

void WebWizardController::nativePlayIdentifyTone (const juce::Array<juce::var>& args, Completion completion)
{
    startIdentifyToneOn (channelArgument (args, 0).value_or (-1), true);
    completion (juce::var());
}

void WebWizardController::nativeSetLeftRightPin (const juce::Array<juce::var>& args, Completion completion)
{
    const int left = pinArgument (args, 0);
    const int right = pinArgument (args, 1);
    const bool clear = left < 0 || right < 0 || left == right;
    device.leftPinChannel = clear ? -1 : left;
    device.rightPinChannel = clear ? -1 : right;
    pushSessionRateState (false);
    completion (juce::var());
}

void WebWizardController::startIdentifyTone (int channel)
{
    startIdentifyToneOn (channel, false);
}

void WebWizardController::startIdentifyToneOn (int channel, bool monitorInput)
{
    finishGeoTestSweep ("Identify started", true, true);
    releaseTestTone();
    if (monitorInput && measurementManager != nullptr)
        measurementManager->switchToMonitoringMode();
    auto* tone = testToneGenerator.get();
    if (tone == nullptr)
        return;
    if (deviceManager.hasCurrentDevice())
    {
        const double rate = deviceManager.getCurrentSampleRate();
        tone->prepareToPlay (identifyBlockSize, rate > 0.0 ? rate : identifyFallbackRateHz);
    }
    deviceManager.addAudioSource (tone);
    // The tone has no band filters: its noise is always full band.
    tone->setLevel (juce::jlimit (0.0f, 1.0f, capture.headroomGain));
    tone->setOutputChannel (channel); // starts the 50 ms fade-in
}

void WebWizardController::releaseTestTone()
{
    auto* tone = testToneGenerator.get();
    if (tone == nullptr)
        return;
    tone->stop();
    // Leaving the mixer releases the tone, so the noise ends with the next block, not after its fade.
    deviceManager.removeAudioSource (tone);
}
} // namespace RezovErizo::Wizard
