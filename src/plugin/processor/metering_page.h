#pragma once

#include "common/threads/guarded.h"
#include "plugin/processor/channel_display_names.h"
#include "plugin/processor/page_sink.h"

#include <juce_core/juce_core.h>

#include <atomic>

namespace RezovErizo
{
class EngineModes;
class InputSpectrumAnalyzer;
class LinkedInstances;
class PageNotices;
struct AudioControls;
struct HostParameters;

/** The metering page functions of one plug-in instance: the meter channels' mute, solo
    and display names, the monitor's mute, dim and dim amount, the fullscreen meter view
    and the spectrum behind the user-EQ graph, with the view settings the page and the
    saved state keep (dim amount, zoom, extra channels, fullscreen meter). Each function
    never reads past the page's argument list (a switch called without its argument
    changes nothing) and completes once with no value. Mute, dim and dim amount are
    published to the linked instances from inside a user-edit scope.

    Threads: the message thread. The flags set here are atomics of the audio controls that the audio thread reads once per block without a lock; the display
    names guard themselves. The view settings are atomics: the saved state reads and
    restores them on the host's thread. */
class MeteringPage
{
public:
    static constexpr float kMinDimDb = -80.0f;
    static constexpr float kMaxDimDb = 0.0f;
    static constexpr float kDefaultDimDb = -30.0f;

    MeteringPage (AudioControls& controlsToUse, HostParameters& hostParamsToUse, PageNotices& noticesToUse,
                  LinkedInstances& linkedToUse, EngineModes& engineModesToUse, InputSpectrumAnalyzer& spectrumToUse,
                  Guarded<ChannelDisplayNames>& displayNamesToUse)
        : controls (controlsToUse),
          hostParams (hostParamsToUse),
          notices (noticesToUse),
          linked (linkedToUse),
          engineModes (engineModesToUse),
          spectrumAnalyzer (spectrumToUse),
          displayNames (displayNamesToUse)
    {
    }

    MeteringPage (const MeteringPage&) = delete;
    MeteringPage& operator= (const MeteringPage&) = delete;

    // The page's argument list and the completion, which is always called once, with
    // no value.
    void toggleMeterMuteSolo (const juce::Array<juce::var>& args, PageCompletion completion);
    void setMeterOutputDisplayName (const juce::Array<juce::var>& args, PageCompletion completion);
    void setMeterInputDisplayName (const juce::Array<juce::var>& args, PageCompletion completion);
    void setMute (const juce::Array<juce::var>& args, PageCompletion completion);
    void setDimAmount (const juce::Array<juce::var>& args, PageCompletion completion);
    void setDim (const juce::Array<juce::var>& args, PageCompletion completion);
    void setMeterFullscreen (const juce::Array<juce::var>& args, PageCompletion completion);
    void setSpectrumActive (const juce::Array<juce::var>& args, PageCompletion completion);
    void setSpectrumSource (const juce::Array<juce::var>& args, PageCompletion completion);
    void setShowExtraChannels (const juce::Array<juce::var>& args, PageCompletion completion);

    /** Sets the host parameter "dim" as one change gesture, notifies "dim" and publishes
        it to the linked instances; returns the publish result. Message thread. */
    bool setDimWithGesture (bool on);
    /** The same for the host parameter "bypass" (the page's and the knob's bypass). */
    bool setBypassWithGesture (bool on);
    /** The dim level in dB and the dim gain the audio thread reads. */
    void setDimAmountDb (float db);

    /** The view settings: the page sets them on the message thread, the saved state reads
        and restores them on the host's thread, so each is an atomic of its own. */
    std::atomic<float> dimAmountDb { kDefaultDimDb };
    std::atomic<float> uiZoom { 1.0f };
    std::atomic<bool> showExtraChannels { false };
    std::atomic<bool> meterFullscreen { false };

private:
    /** One channel's display name from the page's arguments (channel, text). */
    void setMeterDisplayName (const juce::Array<juce::var>& args, bool input);

    AudioControls& controls;
    HostParameters& hostParams;
    PageNotices& notices;
    LinkedInstances& linked;
    EngineModes& engineModes;
    InputSpectrumAnalyzer& spectrumAnalyzer;
    Guarded<ChannelDisplayNames>& displayNames;
};
} // namespace RezovErizo
