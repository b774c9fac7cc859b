#pragma once

#include "wizard/capture_processing/dsp_job_runner.h"

namespace RezovErizo::Wizard
{
struct ListeningCaptureState;
struct GeoRowCaptureState;

/** The upkeep of the captures' memory that must not pull it from under a DSP job: the
    listening position's pending takes, the nearfield row's take analysis, the scratch
    histories and their trims back to the marks of the position or row in flight. Each
    acts at once while no job runs; with jobs in flight it leaves the state alone, cancels
    them and has the runner call maintain for it at the idle point.

    Threads: the message thread only, as the runner's hooks are. It owns no state: the
    capture records are the controller's and the row capture's, the runner is the
    controller's, and all three outlive it. */
class CaptureUpkeep
{
public:
    CaptureUpkeep (DspJobRunner& jobs, ListeningCaptureState& capture, GeoRowCaptureState& geoCapture);

    /** The runner's maintain hook: the deferred piece, now that no job runs. */
    void maintain (DspJobRunner::Deferred what);

    /** Deletes the saved recordings of the position's pending takes and forgets the takes,
        the position's channels and its take lanes. */
    void discardPendingTakes();
    /** The nearfield row's take set, its combination and its escalation reasons start over. */
    void resetTakeAnalysisState();
    /** Gives the scratch histories' memory back and clears every take lane. */
    void freeCaptureScratchWhenIdle();
    /** Cuts the listening scratch back to the mark of the position's start. */
    void trimListeningLanes();
    /** Cuts each nearfield scratch back to the mark of the row's start. */
    void trimGeoLanes();

private:
    DspJobRunner& jobs;
    ListeningCaptureState& capture;
    GeoRowCaptureState& geoCapture;
};
} // namespace RezovErizo::Wizard
