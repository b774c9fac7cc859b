#pragma once

#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/dsp/dsp_cancel_token.h"
#include "wizard/dsp/single_take_params.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{

// What one single-take noise analysis found. The counts are cells of the analysis grid.
struct SingleTakeNoiseStats
{
    bool done = false;            // the analysis ran to the end
    bool cancelled = false;       // the token fired; the other fields are not to be used
    std::int32_t below = 0;       // largest component lying mostly after the sweep passed its bins
    std::int32_t above = 0;       // largest component lying mostly before the sweep reaches its bins
    std::int32_t head = 0;        // largest component ending before the recorded sweep begins
    double flaggedFraction = 0.0; // flagged / examined cells
};

// Looks for noise in a single-take recording that neither the sweep (fundamental and
// harmonics 2 to 4, scaled by the gains the recording shows), the room's decay behind it
// nor the per-bin noise floor explains, on the grid `params` gives, and reports the sizes
// of the largest 8-connected components of flagged cells below, above and ahead of the
// sweep track. `recording` is the take (the profile's total length) and `referenceSweep`
// the profile's reference sweep (the played sweep at the start silence, zeros elsewhere,
// same length); the sweep starts at sample startSilence + lag of the recording.
//
// done stays false when the grid holds no frame or bin, the grid, profile or lag do not
// fit together, or either signal is too short for the grid. The token is read between the
// stages and inside every long loop; when it fires, cancelled is set and the run returns.
//
// The reference sweep's spectrogram is kept per (profile, grid) for the life of the
// process, so a caller must always pass the profile's one reference sweep. Callable from
// any thread; concurrent runs share that table under its lock.
void processLegacySingleTake (SingleTakeNoiseStats& result, const std::vector<double>& recording,
                              const std::vector<double>& referenceSweep, const MultiTakeProfile& profile,
                              std::int32_t lag, const SingleTakeAnalysisParams& params, const DspCancelToken& token);

// How many reference spectrograms the process keeps.
std::size_t singleTakeReferenceSpectrogramCount();

} // namespace RezovErizo::Wizard
