#pragma once

#include "wizard/audio/capture/sweep_profile_tables.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** The sweep a stored measurement's positions were recorded with, as its metadata says:
    whether they are multi-take, the stored timing, and the multi-take profile row that
    matches it (so resumed positions are recorded with exactly the same sweep). */
struct StoredSweepProfile
{
    bool multiTake = false;
    bool profileKnown = false; // start silence, stop silence and sweep length were all read
    std::int32_t samplingRate = 0;
    std::int32_t startSilence = 0;
    std::int32_t stopSilence = 0;
    std::int32_t sweepLength = 0;
    const MultiTakeProfile* profile = nullptr; // a row of the constant profile tables; null: none matches
};

/** Reads "sweep_params" (its "multi_take" "enabled", "start_silence", "stop_silence",
    "sweep_length") and the top-level "sampling_rate" of a measurement's "meta". Never
    fails: a missing or malformed value leaves its field, and those after it, at the
    default. Plain function; safe from any thread. The matching row is found among both
    multi-take tables (multiTakeProfileForStoredSession). */
StoredSweepProfile readSweepParamsFromMeta (const juce::var& meta);
} // namespace RezovErizo::Wizard
