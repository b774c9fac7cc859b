#pragma once

#include "wizard/listening/listening_capture_host.h"
#include "wizard/listening/listening_capture_state.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
struct GeoRowCaptureState;

/** A listening position's capture: the page's two listening settings, the position's start
    ("recordPosition") with its refusals, the channel loop that sweeps one enabled output after
    another (a retried channel is appended to the list), the position's end once every channel
    was started and no processing job is left, and its abort and stop.

    A start is refused, in this order, while a position or a nearfield row runs, while the
    previous sweep is processed or a speaker removal saved, for an unusable device, a full upload
    grid and an unlisted set of saved recordings; the last two tell the page why.

    It owns the listening-position captures' state, which the other capture areas read and write
    through state().

    Threads: every member belongs to the message thread; no lock. The host and the nearfield row's
    state outlive this object. */
class ListeningCapture
{
public:
    using Host = ListeningCaptureHost;

    /** The poll's period while a channel is swept. */
    static constexpr int pollIntervalMs = 33;

    ListeningCapture (Host& host, const GeoRowCaptureState& geoRow);

    ListeningCaptureState& state() noexcept { return capture; }
    const ListeningCaptureState& state() const noexcept { return capture; }

    // The page's calls; each completes with no value, also after a refusal.
    void nativeSetPositionType (const juce::Array<juce::var>& args, juce::WebBrowserComponent::NativeFunctionCompletion completion);
    void nativeSetPreSweepDelay (const juce::Array<juce::var>& args, juce::WebBrowserComponent::NativeFunctionCompletion completion);
    void nativeRecordPosition (const juce::Array<juce::var>& args, juce::WebBrowserComponent::NativeFunctionCompletion completion);

    /** Starts a position over every enabled output (args[0]: its type), or refuses it. */
    void recordPosition (const juce::Array<juce::var>& args);
    /** Starts the channel under the cursor, or, once the cursor is past the list, waits for the
        position's processing to end. Nothing once no position runs. */
    void startChannel();
    /** Ends the position once every channel was started and no processing job is left. */
    void checkPositionComplete();
    /** Ends the position before its channels are done: the cursor, the list and the pending
        takes are dropped, the engine goes back to monitoring and the sweep ends with reason. */
    void abortPosition (const juce::String& reason);
    /** Stops the position (also when none runs): its engine, takes, records and files. */
    void stopPosition();

    /** The channel's capture state, made on first use. */
    ChannelCaptureState& channelState (int channel);

private:
    Host& host;
    ListeningCaptureState capture;
    const GeoRowCaptureState& geoRow;

    JUCE_DECLARE_NON_COPYABLE (ListeningCapture)
};
} // namespace RezovErizo::Wizard
