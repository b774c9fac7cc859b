#pragma once

#include "wizard/capture_flow/geo_row_remeasure_shadow_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class GeometryRows;
struct SessionFilesState;
struct TimingState;

/** A nearfield row measured again keeps the previous row until the new one completes: the row's
    start copies what belongs to the parked loudspeaker (its manifest rows, capture files,
    speaker row, envelope previews, arrivals and the Left timing reference with the stream it
    was taken on) into the row's snapshot, and the new captures go to shadow files of a fresh
    generation that no file left on disk uses. A row with nothing measured keeps nothing and
    its captures take their plain names. Once the row is replaced, the snapshot's files that no
    live entry lists are deleted. Also the page's re-park record on the row's arrivals.

    Threads: every member belongs to the message thread; no lock. The host, the geometry rows
    (the snapshot and the generation are theirs), the timing state and the session files' state
    outlive this object. */
class GeoRowRemeasureShadow
{
public:
    using Host = GeoRowRemeasureShadowHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    GeoRowRemeasureShadow (Host& host, GeometryRows& geometry, const TimingState& timing, SessionFilesState& files);

    /** The row's capture file in the session's Geo folder; a shadow name of the current generation
        while a re-measure keeps the old row. */
    juce::File captureFile (int row, int channel, bool shadow);
    /** A row parked on this channel starts: what it would replace goes into the snapshot. */
    void snapshotRow (int parkedChannel);
    /** Deletes each snapshotted capture file no current capture file entry uses any more (never
        through a link, never a relative path). */
    void deleteReplacedSnapshotFiles();
    /** The page's "recordReparkShadow" (the re-park record): kept on the parked row's arrivals. */
    void handleRecordReparkShadow (const juce::Array<juce::var>& args, Completion completion);

private:
    Host& host;
    GeometryRows& geometry;
    const TimingState& timing;
    SessionFilesState& files;

    JUCE_DECLARE_NON_COPYABLE (GeoRowRemeasureShadow)
};
} // namespace RezovErizo::Wizard
