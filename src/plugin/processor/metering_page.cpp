// The metering page's functions: per-channel mute and solo and display names of the meter
// channels, the monitor's mute, dim and dim amount, the fullscreen meter view and the
// spectrum behind the user-EQ graph. Each runs on the message thread, never reads past the
// page's argument list (a switch called without its argument changes nothing), and
// completes once with no value. Mute, dim and dim amount are also published to the linked
// instances, from inside a user-edit scope.

#include "plugin/processor/metering_page.h"

#include "plugin/processor/audio_controls.h"
#include "plugin/processor/engine_modes.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/input_spectrum_analyzer.h"
#include "plugin/processor/linked_instances.h"
#include "plugin/processor/page_notices.h"

#include <cmath>

using RezovErizo::MeteringPage;

namespace
{
const juce::var* argumentAt (const juce::Array<juce::var>& args, int index)
{
    return index < args.size() ? &args.getReference (index) : nullptr;
}

using FlagArray = std::array<std::atomic<bool>, RezovErizo::AudioControls::kChannels>;

/** One mute or solo toggle: a plain toggle sets the flag and clears the other kind on
    the channel, or clears it; an exclusive one leaves the channel the only one of its
    kind set (or none, when it already was the only one). The opposite kind's other
    channels are never touched. */
void toggleChannelFlag (FlagArray& target, FlagArray& opposite, int channel, bool exclusive)
{
    const auto c = static_cast<std::size_t> (channel);
    if (! exclusive)
    {
        if (target[c].load())
        {
            target[c].store (false);
        }
        else
        {
            target[c].store (true);
            opposite[c].store (false);
        }
        return;
    }

    bool othersSet = false;
    for (std::size_t k = 0; k < target.size(); ++k)
        othersSet = othersSet || (k != c && target[k].load());
    const bool onlyOne = target[c].load() && ! othersSet;
    if (! onlyOne)
    {
        target[c].store (true);
        opposite[c].store (false);
    }
    for (std::size_t k = 0; k < target.size(); ++k)
        if (k != c)
            target[k].store (false);
    if (onlyOne)
        target[c].store (false);
}
} // namespace

void MeteringPage::toggleMeterMuteSolo (const juce::Array<juce::var>& args, PageCompletion completion)
{
    const auto* sideArg = argumentAt (args, 0);
    const auto* kindArg = argumentAt (args, 1);
    const bool input = sideArg != nullptr && sideArg->toString() == "input";
    const bool solo = kindArg != nullptr && kindArg->toString() == "solo";
    const int channel = args.size() >= 3 ? static_cast<int> (args.getReference (2)) : -1;
    const bool exclusive = args.size() >= 4 && static_cast<bool> (args.getReference (3));

    if (channel >= 0 && channel < AudioControls::kChannels)
    {
        auto& mute = input ? controls.inputMuteFlags : controls.outputMuteFlags;
        auto& soloFlags = input ? controls.inputSoloFlags : controls.outputSoloFlags;
        toggleChannelFlag (solo ? soloFlags : mute, solo ? mute : soloFlags, channel, exclusive);
        notices.notifyParameterChanged (input ? (solo ? "inputSolo" : "inputMute") : (solo ? "outputSolo" : "outputMute"));
    }
    engineModes.completePageFunction (completion, true);
}

void MeteringPage::setMeterInputDisplayName (const juce::Array<juce::var>& args, PageCompletion completion)
{
    setMeterDisplayName (args, true);
    engineModes.completePageFunction (completion, true);
}

void MeteringPage::setMeterOutputDisplayName (const juce::Array<juce::var>& args, PageCompletion completion)
{
    setMeterDisplayName (args, false);
    engineModes.completePageFunction (completion, true);
}

void MeteringPage::setMeterDisplayName (const juce::Array<juce::var>& args, bool input)
{
    const auto* channelArg = argumentAt (args, 0);
    if (channelArg == nullptr)
        return;
    const int channel = static_cast<int> (*channelArg);
    const auto text = args.size() >= 2 ? args.getReference (1).toString().trim() : juce::String();

    displayNames.update ([&] (RezovErizo::ChannelDisplayNames& names) {
        auto& list = names.side (input);
        if (channel >= 0 && channel < list.size())
            list.set (channel, text); // empty: the default name again
    });
}

void MeteringPage::setMute (const juce::Array<juce::var>& args, PageCompletion completion)
{
    const RezovErizo::LinkedUserEditScope userEdit;
    if (const auto* arg = argumentAt (args, 0))
    {
        controls.muted.store (static_cast<bool> (*arg));
        notices.notifyParameterChanged ("mute");
        linked.publishLinked (RezovErizo::LinkedField::Mute, 0);
        notices.userParameterEdited ("mute");
    }
    engineModes.completePageFunction (completion, true);
}

void MeteringPage::setDimAmount (const juce::Array<juce::var>& args, PageCompletion completion)
{
    const RezovErizo::LinkedUserEditScope userEdit;
    if (const auto* arg = argumentAt (args, 0))
    {
        const auto db = static_cast<float> (static_cast<double> (*arg));
        // A NaN would reach the audio path as the dim gain: it keeps the level there is.
        if (! std::isnan (db))
        {
            setDimAmountDb (juce::jlimit (kMinDimDb, kMaxDimDb, db));
            notices.notifyParameterChanged ("dimAmount");
            linked.publishLinked (RezovErizo::LinkedField::DimAmountDb, 0);
        }
    }
    engineModes.completePageFunction (completion, true);
}

void MeteringPage::setDim (const juce::Array<juce::var>& args, PageCompletion completion)
{
    const RezovErizo::LinkedUserEditScope userEdit;
    if (const auto* arg = argumentAt (args, 0))
    {
        setDimWithGesture (static_cast<bool> (*arg));
        notices.userParameterEdited ("dim");
    }
    engineModes.completePageFunction (completion, true);
}

bool MeteringPage::setDimWithGesture (bool on)
{
    hostParams.dimParam->beginChangeGesture();
    hostParams.dimParam->setValueNotifyingHost (on ? 1.0f : 0.0f);
    hostParams.dimParam->endChangeGesture();
    notices.notifyParameterChanged ("dim");
    return linked.publishLinked (RezovErizo::LinkedField::Dim, 0);
}

bool MeteringPage::setBypassWithGesture (bool on)
{
    hostParams.bypassParam->beginChangeGesture();
    hostParams.bypassParam->setValueNotifyingHost (on ? 1.0f : 0.0f);
    hostParams.bypassParam->endChangeGesture();
    notices.notifyParameterChanged ("bypass");
    return linked.publishLinked (RezovErizo::LinkedField::Bypass, 0);
}

void MeteringPage::setMeterFullscreen (const juce::Array<juce::var>& args, PageCompletion completion)
{
    if (const auto* arg = argumentAt (args, 0))
    {
        meterFullscreen = static_cast<bool> (*arg);
        notices.notifyParameterChanged ("meterFullscreen");
        // Leaving the fullscreen meter brings back the size the user had.
        if (notices.hasPage())
            notices.getPage()->updateSizeLimits (! meterFullscreen);
    }
    engineModes.completePageFunction (completion, true);
}

void MeteringPage::setSpectrumActive (const juce::Array<juce::var>& args, PageCompletion completion)
{
    if (const auto* arg = argumentAt (args, 0))
    {
        spectrumAnalyzer.pageRequested.store (static_cast<bool> (*arg));
        spectrumAnalyzer.updateRunState();
    }
    engineModes.completePageFunction (completion, false);
}

void MeteringPage::setSpectrumSource (const juce::Array<juce::var>& args, PageCompletion completion)
{
    if (const auto* arg = argumentAt (args, 0))
    {
        spectrumAnalyzer.setSourceIsOutput (static_cast<int> (*arg) == 1);
        notices.notifyParameterChanged ("spectrumSource");
    }
    engineModes.completePageFunction (completion, true);
}

void MeteringPage::setShowExtraChannels (const juce::Array<juce::var>& args, PageCompletion completion)
{
    if (const auto* arg = argumentAt (args, 0))
    {
        showExtraChannels = static_cast<bool> (*arg);
        notices.notifyParameterChanged ("showExtraChannels");
    }
    engineModes.completePageFunction (completion, true);
}

void MeteringPage::setDimAmountDb (float db)
{
    dimAmountDb = db;
    controls.dimGain.store (std::pow (10.0f, db / 20.0f));
}
