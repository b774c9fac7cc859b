#include "wizard/capture_flow/speaker_settings.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/test_tone_generator.h"
#include "wizard/capture_flow/speaker_group_rules.h"
#include "wizard/geometry/geo_manifest.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/shell/wizard_neighbours.h"

#include <algorithm>
#include <optional>

namespace RezovErizo::Wizard
{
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

SpeakerSettings::SpeakerSettings (Host& hostToUse, WizardState& state, DeviceState& deviceToUse, const float& headroomGainToUse)
    : host (hostToUse), wizardState (state), device (deviceToUse), headroomGain (headroomGainToUse)
{
}

void SpeakerSettings::nativeToggleSpeaker (const juce::Array<juce::var>& args, Completion completion)
{
    const auto channel = channelArgument (args, 0);
    auto& enabled = wizardState.speakerTable.enabled;
    if (channel.has_value() && *channel < (int) enabled.size())
    {
        if (*channel >= 0)
            enabled[(size_t) *channel] = ! enabled[(size_t) *channel];
        host.pendingRemovals().removeAllInstancesOf (*channel);
        host.syncSpeakerConfigWithDevice();
        host.flushPendingSidecars();
    }
    completion (juce::var());
}

void SpeakerSettings::nativeSetSpeakerEnabled (const juce::Array<juce::var>& args, Completion completion)
{
    const auto channel = channelArgument (args, 0);
    const bool on = (bool) args[1];
    auto& enabled = wizardState.speakerTable.enabled;
    if (channel.has_value() && *channel >= 0 && *channel < (int) enabled.size())
    {
        const auto row = (size_t) *channel;
        auto& pending = host.pendingRemovals();
        if (on)
        {
            pending.removeAllInstancesOf (*channel);
            if (! enabled[row])
            {
                enabled[row] = true;
                host.syncSpeakerConfigWithDevice();
            }
            host.syncMetadataAutosaver();
            host.flushPendingSidecars();
        }
        else
        {
            pending.addIfNotAlreadyThere (*channel);
            if (enabled[row])
            {
                enabled[row] = false;
                host.syncSpeakerConfigWithDevice();
            }
            // No metadata save may go out while a removal is pending.
            host.holdMetadataSaves();
        }
    }
    completion (juce::var());
}

void SpeakerSettings::nativeSetSpeakerName (const juce::Array<juce::var>& args, Completion completion)
{
    const auto channel = channelArgument (args, 0);
    const auto name = args[1].toString();
    auto& table = wizardState.speakerTable;
    const int outputs = host.openOutputCount();
    // The names grow only as far as the device or the table reaches: an index from the page
    // must not make the list as long as it likes.
    const int limit = std::max ({ outputs, table.rows(), table.names.size() });
    if (! channel.has_value() || *channel < 0 || *channel >= limit)
    {
        host.log (Log::warning, "WebWizard: setSpeakerName ignored - channel "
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
        host.pushSpeakerGroups();
    completion (juce::var());
}

void SpeakerSettings::nativeSetSpeakerType (const juce::Array<juce::var>& args, Completion completion)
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
        for (const auto& row : host.geoSpeakerRows())
        {
            if (row.channel != *channel)
                continue;
            // The manifest carries each row's role: a row whose role no longer fits is rewritten
            // once no capture work or removal is outstanding.
            if (! row.isSub && row.role != (height ? "height" : "front"))
            {
                host.markGeoManifestPending();
                host.flushPendingSidecars();
            }
            break;
        }
    }
    completion (juce::var());
}

void SpeakerSettings::nativeIdentifySpeaker (const juce::Array<juce::var>& args, Completion completion)
{
    // The second argument (the page's headroom in dB) is ignored: the tone plays at headroomGain.
    if (const auto channel = channelArgument (args, 0))
        startIdentifyTone (*channel);
    completion (juce::var());
}

void SpeakerSettings::nativeStopIdentify (const juce::Array<juce::var>&, Completion completion)
{
    releaseTestTone();
    completion (juce::var());
}

void SpeakerSettings::nativePlayIdentifyTone (const juce::Array<juce::var>& args, Completion completion)
{
    startIdentifyToneOn (channelArgument (args, 0).value_or (-1), true);
    completion (juce::var());
}

void SpeakerSettings::nativeSetLeftRightPin (const juce::Array<juce::var>& args, Completion completion)
{
    const int left = pinArgument (args, 0);
    const int right = pinArgument (args, 1);
    const bool clear = left < 0 || right < 0 || left == right;
    device.leftPinChannel = clear ? -1 : left;
    device.rightPinChannel = clear ? -1 : right;
    host.pushSessionRateState();
    completion (juce::var());
}

void SpeakerSettings::startIdentifyTone (int channel)
{
    startIdentifyToneOn (channel, false);
}

void SpeakerSettings::startIdentifyToneOn (int channel, bool monitorInput)
{
    host.endGeoTestSweep();
    releaseTestTone();
    if (monitorInput)
        host.switchToMonitoring();
    auto* tone = host.testTone();
    if (tone == nullptr)
        return;
    if (host.deviceOpen())
    {
        const double rate = host.deviceRateHz();
        tone->prepareToPlay (identifyBlockSize, rate > 0.0 ? rate : identifyFallbackRateHz);
    }
    host.addToMixer (*tone);
    // The tone has no band filters: its noise is always full band.
    tone->setLevel (juce::jlimit (0.0f, 1.0f, headroomGain));
    tone->setOutputChannel (channel); // starts the 50 ms fade-in
}

void SpeakerSettings::releaseTestTone()
{
    auto* tone = host.testTone();
    if (tone == nullptr)
        return;
    tone->stop();
    // Leaving the mixer releases the tone, so the noise ends with the next block, not after its fade.
    host.removeFromMixer (*tone);
}
} // namespace RezovErizo::Wizard
