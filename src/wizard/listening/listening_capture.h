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

    It owns the listening-position captures' state. The page controller reads it and changes it
    through the operations below; the capture areas the controller wires to it read and write it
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

    // The session's positions and what the capture starts read of their neighbours.
    /** The session's finished positions, which deletion, removal, resume and upload edit in place. */
    juce::Array<RecordedPosition>& recordedPositions() noexcept { return capture.recordedPositions; }
    /** The enabled outputs in capture order and as the position started, which a speaker removal edits. */
    juce::Array<int>& listeningChannels() noexcept { return capture.listeningChannels; }
    juce::Array<int>& positionChannels() noexcept { return capture.positionChannels; }
    void setRecordedPositionCount (int count) noexcept { capture.recordedPositionCount = count; }
    void setRecordedGeoCaptureCount (int count) noexcept { capture.recordedGeoCaptureCount = count; }
    /** The numbering of rebuilt positions: the newest one's display index and the last stable id. */
    void setPositionNumbering (int positionCount, int lastStableId) noexcept;
    /** The next number of a started position or diagnostic record (never reset). */
    int nextCaptureSequence() noexcept { return capture.captureSequence++; }
    /** The sweep level, linear. */
    void setHeadroomGain (float gain) noexcept { capture.headroomGain = gain; }
    /** The next capture writes both sidecars again. */
    void rewriteSidecarsWithNextCapture() noexcept;
    /** A fresh measurement session captures multi-take, without an SPL anchor or a frozen profile. */
    void resetCaptureModeForFreshSession() noexcept;
    /** The next first capture chooses again whether the OS input level is read. */
    void resetOsInputLevelChoice() noexcept;
    /** The positions are forgotten before a rebuild, their stable ids start again. */
    void forgetRecordedPositions();
    /** The previous measurement's positions, their scratch lists and counts are dropped. */
    void dropPreviousCaptures();
    /** Deletes the take files still pending (absolute paths only); none is left listed. */
    void deletePendingTakeFiles();

private:
    Host& host;
    ListeningCaptureState capture;
    const GeoRowCaptureState& geoRow;

    JUCE_DECLARE_NON_COPYABLE (ListeningCapture)
};
} // namespace RezovErizo::Wizard
