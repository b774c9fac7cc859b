#pragma once

#include "wizard/geometry_rows/geo_row_finish_host.h"

namespace RezovErizo::Wizard
{
class GeometryRows;
class GeoRowCapture;
class SessionFiles;
struct GeoRowCaptureState;
struct StartOffsetState;
class MeasurementUploads;

/** The end of a nearfield row after its last play: its speaker marked measured, its files
    released for upload, a re-measure's shadow captures promoted over the old ones, the row's
    loopback ping stamped, its arrivals and report sent to the page and its files queued (or the
    upload session created first, once). A start-offset capture never ends here: it fails and
    the row is rolled back. Also the queueing of the session's capture files and the result of
    the row's upload session create.

    Threads: every member belongs to the message thread; no lock. The host, the geometry rows,
    the row's capture, the session files, the start-offset state and the measurement's uploads
    outlive this object. */
class GeoRowFinish
{
public:
    using Host = GeoRowFinishHost;

    GeoRowFinish (Host& host, GeometryRows& geometry, GeoRowCapture& rowCapture, SessionFiles& files, StartOffsetState& startOffset,
                  MeasurementUploads& uploads);

    /** The row's last play is done: its files, arrivals and the page's report. */
    void finishRow();
    /** Queues every geo capture file that is neither queued nor held by the row in progress
        (only while offline capture is armed or an upload session runs). */
    void queuePendingUploads();
    /** The row's upload session create came back for this capture session generation. */
    void handleCreateResult (int generation, const juce::String& error, const juce::String& measurementId);
    /** The loopback ping the row was measured through, in samples; NaN when none returned in its window. */
    double stampRowPing();

private:
    /** The row's arrivals object for the page and the session's list. */
    juce::var buildRowArrivals (int parked, double ping);

    Host& host;
    GeometryRows& geometry;
    GeoRowCapture& rowCapture;
    GeoRowCaptureState& row;
    SessionFiles& sessionFiles;
    StartOffsetState& startOffset;
    MeasurementUploads& uploads; // the streaming upload's create, read through streaming() and changed through its operations

    JUCE_DECLARE_NON_COPYABLE (GeoRowFinish)
};
} // namespace RezovErizo::Wizard
