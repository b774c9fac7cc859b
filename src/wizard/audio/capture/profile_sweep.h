#pragma once

#include "wizard/audio/capture/sweep_profile_tables.h"

#include <vector>

namespace RezovErizo::Wizard
{
/** The synchronized swept sine of a profile: sweepSamples samples at a peak of
    1 / (2 sqrt 2) (-9.03 dBFS), computed in double precision, with a half-cosine fade-out
    over the last 0.1 % (none below two samples). The deconvolution builds its reference
    sweep with the same function, so the two always agree sample for sample. */
std::vector<float> generateSweepFromProfile (const MultiTakeProfile& profile);

/** One take as the loudspeaker plays it: the profile's start silence, its sweep and its
    end silence. */
struct GeneratedTake
{
    std::vector<float> samples; // totalSamples long
    MultiTakeProfile profile;   // the profile it was made from
};

GeneratedTake generateTakeFromProfile (const MultiTakeProfile& profile);
} // namespace RezovErizo::Wizard
