#pragma once

#include "wizard/listening/capture_status_host.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class ListeningCapture;
struct GeoRowCaptureState;

/** What the capture engine's status does once it is posted to the message thread: the page's
    channel and progress events (progress never goes back and stays below 100, which comes with
    the position's completion), the stop of a position or a nearfield row, and the dispatch of a
    finished capture. A capture whose checks failed is refused before any analysis; a row's goes
    to the row, a listening one to its processing path, and the listening loop moves on to the
    next channel also when a capture came back without a recording.

    Threads: every member belongs to the message thread; no lock. The host, the listening capture
    and the nearfield row's state outlive this object. */
class CaptureStatusDispatch
{
public:
    using Host = CaptureStatusHost;

    CaptureStatusDispatch (Host& host, ListeningCapture& listening, GeoRowCaptureState& geoRow);

    /** geoRow: a nearfield row ran when the sweep started. */
    void started (int channel, bool geoRow);
    void progress (double fraction);
    void completed (int channel);
    void stopped();

private:
    Host& host;
    ListeningCapture& listening;
    GeoRowCaptureState& geoRow;

    JUCE_DECLARE_NON_COPYABLE (CaptureStatusDispatch)
};
} // namespace RezovErizo::Wizard
