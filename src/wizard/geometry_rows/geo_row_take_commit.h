#pragma once

#include "wizard/geometry_rows/geo_row_take_commit_host.h"

#include <functional>

namespace RezovErizo::Wizard
{
class GeometryRows;
class GeoRowCapture;
class SessionFiles;
class SessionTiming;
struct GeoRowCaptureState;
struct GeoTakeJobOutcome;
struct TimingState;
struct StartOffsetState;

/** The saves and the multi-take commit of a nearfield row's plays. A play's capture joins the
    play's take set, which a DSP job combines and gates; the judge then sweeps the play again
    (too few clean takes), gives the row up (malformed, or no take admitted at the take cap),
    refuses it (dead or unreliable, except a cross play at its gain limit or silent, which is
    committed with its refusal class) or commits it. The commit takes the Left fiducial from the
    parked Left play, refuses a row that needs the cross-session shift before there is one, and
    hands the combination to the save; a start-offset capture ends there with its result. The
    save writes the WAV with its envelopes and arrival analysis in a DSP job and records the
    capture in the row's and the session's lists.

    Threads: every member belongs to the message thread; the jobs' bodies run on the DSP pool and
    touch only the row's take set, combine, lanes and scratch, which are not reset while a job
    runs. The host, the geometry rows, the row's capture, the session files and the session
    timing outlive this object. */
class GeoRowTakeCommit
{
public:
    using Host = GeoRowTakeCommitHost;

    GeoRowTakeCommit (Host& host, GeometryRows& geometry, GeoRowCapture& rowCapture, SessionFiles& files, SessionTiming& timing);

    /** The play's take set begins afresh from the engine's sweep timing (else the frozen table's, else 96 kHz defaults). */
    void beginTakeSet();
    /** The engine's latest capture joins the play's take set; the combine runs in a DSP job, then the judge. */
    void processCapture (int channel);
    /** The commit of one multi-take capture of a play, once its job has finished: sweeps the
        play again, gives the row up, refuses it or commits the combination. */
    void judgeCapture (int channel, const GeoTakeJobOutcome& outcome, int captureSamples, bool isSub);
    /** Saves the play's recording (the combination in a multi-take session) in a DSP job; done runs
        on the message thread when the save ends. */
    void saveRecordingAsync (int channel, std::function<void()> done);

private:
    void commitChannel (int channel);
    /** A start-offset capture ends with this outcome; the roll-back reports it. */
    void failStartOffsetCapture (int code, const juce::String& text);
    /** The row is rolled back and the sweep-end notice sent. */
    void abandonRow();

    Host& host;
    GeometryRows& geometry;
    GeoRowCapture& rowCapture;
    GeoRowCaptureState& row;
    SessionFiles& sessionFiles;
    TimingState& timing;
    StartOffsetState& startOffset;

    JUCE_DECLARE_NON_COPYABLE (GeoRowTakeCommit)
};
} // namespace RezovErizo::Wizard
