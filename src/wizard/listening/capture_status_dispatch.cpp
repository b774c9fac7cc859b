#include "wizard/listening/capture_status_dispatch.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/listening/listening_capture.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
// The capture engine's posted status on the message thread: the page's channel and progress
// events, the stop of a position or row, and the dispatch of every finished capture to its
// processing path, which keeps the listening loop moving.

namespace
{
constexpr double progressCap = 99.0; // 100 comes with the position's completion
} // namespace

CaptureStatusDispatch::CaptureStatusDispatch (Host& hostToUse, ListeningCapture& listeningToUse, GeoRowCaptureState& geoRowToUse)
    : host (hostToUse), listening (listeningToUse), geoRow (geoRowToUse)
{
}

void CaptureStatusDispatch::started (int channel, bool geoRowStarted)
{
    if (! geoRowStarted)
        host.pushToPage ("onMeasurementChannelStarted", channel);
}

void CaptureStatusDispatch::progress (double fraction)
{
    auto& c = listening.state();
    const bool row = geoRow.geoRowInProgress;
    const int cursor = row ? geoRow.geoPlayIndex : c.listeningChannelIndex;
    const int count = row ? geoRow.geoPlays.size() : c.listeningChannels.size();
    if (cursor < 0 || count <= 0)
        return;
    auto& highWater = row ? geoRow.geoProgressHighWater : c.listeningProgressHighWater;
    highWater = std::max (std::min (progressCap, (cursor + fraction) / count * 100.0), highWater);
    host.pushToPage ("onMeasurementProgress", highWater);
}

void CaptureStatusDispatch::stopped()
{
    if (geoRow.geoRowInProgress)
    {
        host.rollBackGeoRow();
        host.pushSweepProcessing ({});
        return;
    }
    if (listening.state().listeningChannelIndex >= 0)
        listening.stopPosition();
}

void CaptureStatusDispatch::completed (int channel)
{
    auto& c = listening.state();
    // A take that lost samples on the way, or came out of the wrong shape, would pass for a
    // measurement of the room: it is refused here, before any analysis sees it.
    if (const auto reason = host.captureRefusalReason(); reason.isNotEmpty())
    {
        host.log (WizardDebugLogger::error, "WebWizard: capture of out " + juce::String (channel) + " refused before analysis: " + reason);
        host.handleMeasurementError ("capture checks failed: " + reason);
        host.pushToPage ("onMeasurementRefused", "This recording could not be used: " + reason
                                                     + ". Please check the audio interface and record this position again.");
        return;
    }
    if (geoRow.geoRowInProgress)
    {
        host.dispatchGeoCapture (channel);
        return;
    }

    const bool recorded = host.engineHasRecording();
    const bool cursorInside = c.listeningChannelIndex >= 0 && c.listeningChannelIndex < c.listeningChannels.size();

    if (c.multiTakeSessionMode)
    {
        if (c.listeningChannelIndex < 0)
            return;
        if (recorded && cursorInside)
            host.processMultiTakeCapture (channel);
        else
            // Nothing to process: the position moves on rather than waiting for a channel
            // that will never report back.
            host.log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: multi-take listening out ") + juce::String (channel)
                                                      + juce::String::fromUTF8 (" completed with no recording \xe2\x80\x94 advancing past this channel"));
        ++c.listeningChannelIndex;
        listening.startChannel();
        return;
    }

    if (c.listeningChannelIndex < 0)
        return;
    if (cursorInside && recorded)
        host.processSingleTakeCapture (channel);
    ++c.listeningChannelIndex;
    listening.startChannel();
}
} // namespace RezovErizo::Wizard
