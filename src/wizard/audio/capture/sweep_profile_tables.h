#pragma once

#include <array>
#include <cstdint>

namespace RezovErizo::Wizard
{
/** The fixed proportions of one listening sweep at one sample rate: the swept sine, the
    silence played before it and the silence recorded after it.

    Every f1 is a stored constant that makes f1 * L a whole number, where
    L = (sweepSamples / rate) / ln (f2 / f1), so that the sweep is synchronized; it is used
    exactly as stored and never recomputed. */
struct MultiTakeProfile
{
    std::int32_t rate;         // Hz
    double f1;                 // start frequency, Hz
    double f2;                 // end frequency, Hz: half the rate
    std::int32_t sweepSamples; // the swept sine, a power of two
    std::int32_t startSilence; // pre-roll, samples
    std::int32_t endSilence;   // post-roll, samples
    std::int32_t totalSamples; // startSilence + sweepSamples + endSilence
};

/** One row per measurable rate, always in the order 44100, 48000, 88200, 96000, 176400,
    192000 Hz. A profile is identified by its address: equal rows of two tables are two
    different profiles. */
using SweepProfileTable = std::array<MultiTakeProfile, 6>;

/** One long sweep per loudspeaker (multi-take capture off). */
extern const SweepProfileTable singleSweepProfileTable;

/** Several shorter takes per loudspeaker: every fresh multi-take session. */
extern const SweepProfileTable currentMultiTakeTable;

/** The multi-take table of earlier sessions, kept so that a stored session recorded with
    it is resumed with exactly the same sweep. */
extern const SweepProfileTable earlierMultiTakeTable;

/** The multi-take row for an integer rate, from the table the session is pinned to: the
    current table when frozen is null or one of its rows, the earlier table when frozen is
    one of the earlier rows. Null for a frozen pointer into no multi-take table (a
    single-sweep row included) and for a rate that is none of the six. */
const MultiTakeProfile* multiTakeProfileForRate (const MultiTakeProfile* frozen, std::int32_t rate) noexcept;

/** The single-sweep row for an integer rate; null for any other rate. */
const MultiTakeProfile* singleSweepProfileForRate (std::int32_t rate) noexcept;

/** The multi-take row, of either table, that a stored session was recorded with: the
    current table is searched first. Null when no row matches all four values. */
const MultiTakeProfile* multiTakeProfileForStoredSession (std::int32_t rate, std::int32_t startSilence,
                                                          std::int32_t endSilence,
                                                          std::int32_t sweepSamples) noexcept;

/** A device rate as the table lookups take it: rounded to the nearest integer, halves away
    from zero; 0 for a rate that is not finite or not in the 32-bit range. */
std::int32_t tableRateForDeviceRate (double deviceRate) noexcept;
} // namespace RezovErizo::Wizard
