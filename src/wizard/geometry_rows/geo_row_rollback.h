#pragma once

#include "wizard/geometry_rows/geo_row_rollback_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class GeometryRows;
class SessionFiles;
class SessionTiming;
struct GeoRowCaptureState;
struct ListeningCaptureState;
struct TimingState;
struct StartOffsetState;
struct StartOffsetRow;

/** The sweep abort and the nearfield row's roll-back. An abort stops the engine, rolls the row
    in flight back (a start-offset capture ends "aborted", or "deviceState" for a device's
    reason), ends the listening position in flight with its files, and sends the sweep-end
    notice. The roll-back puts the session back as it was before the row: its progress and level
    control cleared, the files it wrote deleted (unless queued for upload, and only this session's
    own files, never through a link), the Left timing reference and the cross-session offset
    restored from the row's snapshot (and invalidated when it was taken on an earlier stream), a
    re-measured row's previous capture restored, or a first row's records dropped; a start-offset
    capture reports its outcome last. The row's files and snapshot are the geometry rows'
    (SweepAbortState), the session's lists the session files'.

    Threads: every member belongs to the message thread; no lock. The host, the geometry rows,
    the row's and the listening captures' state, the session files and the session timing outlive
    this object. */
class GeoRowRollback
{
public:
    using Host = GeoRowRollbackHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    GeoRowRollback (Host& host, GeometryRows& geometry, GeoRowCaptureState& row, ListeningCaptureState& listening,
                    SessionFiles& files, SessionTiming& timing);

    /** The page's stop: the abort without a reason, the call completed with no value. */
    void nativeAbortSweep (const juce::Array<juce::var>& args, Completion completion);
    /** reason: null for the page's stop, else the device change's word. */
    void abortSweep (const char* reason);
    /** The abort, logged, when a listening position or a nearfield row is in flight; else nothing. */
    void abortCaptureInFlight (const char* reason);
    /** The row in flight back to what it was before it started. */
    void rollBackRow();
    /** Copies the Left timing reference and the cross-session offset into the row snapshot, with
        the stream it was taken on, for the roll-back to put back. */
    void snapshotTimingReferenceForRow();
    /** The page's text for a play refused as silent (kinds 2 and 3); empty for other kinds. */
    juce::String noSoundMessageFor (int kind, int channel) const;

private:
    /** The row's envelope previews as the snapshot held them. */
    void restoreRowEnvelopes (int row);

    Host& host;
    GeometryRows& geometry;
    GeoRowCaptureState& rowState;
    ListeningCaptureState& listening;
    SessionFiles& sessionFiles;
    TimingState& timing;
    StartOffsetState& startOffset;
    StartOffsetRow& offsetRow;

    JUCE_DECLARE_NON_COPYABLE (GeoRowRollback)
};
} // namespace RezovErizo::Wizard
