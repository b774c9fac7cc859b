#pragma once

#include "wizard/listening/position_completion_host.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class DiagnosticCaptures;
class MeasurementUploads;
class SessionFiles;
struct ListeningCaptureState;
struct TimingState;
class SessionTiming;

/** The end of a listening position: its saved channels folded into one recorded position on the
    upload grid, its files queued (or a server measurement created for them first), its diagnostic
    records stamped, the sidecars rewritten and the page told. A position finished once the grid is
    full is refused: its takes and records discarded, the page told the measurement is full. A
    create's result is dropped when a newer capture session began meanwhile; a successful one
    queues every position still without upload names.

    Threads: every member belongs to the message thread; no lock. The host, the capture state, the
    session's timing, the uploads, the session files and the diagnostic captures outlive this
    object; the timing state is read here and changed through SessionTiming's operations. */
class PositionCompletion
{
public:
    using Host = PositionCompletionHost;

    PositionCompletion (Host& host, ListeningCaptureState& capture, SessionTiming& timing, MeasurementUploads& uploads,
                        SessionFiles& files, DiagnosticCaptures& diagnostics);

    /** The listening loop is past the position's last channel and every save has ended. */
    void finishPositionRecording();
    /** The streaming create's result for the capture session of that generation. */
    void handleStreamingCreateResult (int generation, const juce::String& error, const juce::String& measurementId);

private:
    void refuseFinishedPositionForFullGrid();
    /** The arrivals object of the position just completed. */
    juce::var buildPositionArrivals (const juce::Array<juce::var>& arrivals, const juce::Array<juce::var>& captureRecords);

    Host& host;
    ListeningCaptureState& capture;
    SessionTiming& sessionTiming;
    const TimingState& timing; // sessionTiming's
    MeasurementUploads& uploads;
    SessionFiles& files;
    DiagnosticCaptures& diagnostics;

    JUCE_DECLARE_NON_COPYABLE (PositionCompletion)
};
} // namespace RezovErizo::Wizard
