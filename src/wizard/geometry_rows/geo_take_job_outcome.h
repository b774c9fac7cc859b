#pragma once

#include "wizard/capture_processing/recording_analysis.h"

namespace RezovErizo::Wizard
{
/** What the DSP job of one nearfield multi-take capture hands its commit: whether the
    capture joined the play's take set, what to do when no take was admitted, and the
    recording analysis of the combined response. Written by the job on the DSP pool, read
    by the commit on the message thread only after the job has finished. */
struct GeoTakeJobOutcome
{
    bool malformed = false;
    int excludedAction = 0; // 1: no take admitted yet, sweep again; 2: none at the take cap
    bool gateValid = false; // the combined response was analysed
    bool gateComputed = false;
    ArrivalRefusal gate;
};
} // namespace RezovErizo::Wizard
