/*
 * Holds the three fixed sweep tables and the lookups that choose a row from them. The lookups
 * return pointers to the rows themselves, or null, and those addresses stay valid for the whole
 * run. A session passes its row back as frozen, and the address alone tells which table it belongs
 * to. Device rates are first made integers by tableRateForDeviceRate, since rows are matched by
 * exact rate.
 */
#include "wizard/audio/capture/sweep_profile_tables.h"

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
// In the 48000 Hz row, 48000 + 524288 + 144512 = 716800. totalSamples is stored, not computed, so
// a change to one part has to be carried into it.
const SweepProfileTable singleSweepProfileTable { {
    { 44100, 2.995762805234497, 22050, 524288, 44100, 134076, 702464 },
    { 48000, 3.260694209779045, 24000, 524288, 48000, 144512, 716800 },
    { 88200, 3.206141488794827, 44100, 1048576, 88200, 268152, 1404928 },
    { 96000, 2.6888596212477136, 48000, 1048576, 96000, 289024, 1433600 },
    { 176400, 2.6295451099688347, 88200, 2097152, 176400, 536304, 2809856 },
    { 192000, 2.862089915612337, 96000, 2097152, 192000, 578048, 2867200 },
} };

// Each sweep is half as long as the single sweep of its rate, which also halves f1 * L. At 48000
// Hz that goes from 4 to 2 with the same f1; at 96000 Hz 3 would become 1.5, so f1 differs there
// to reach 2.
const SweepProfileTable currentMultiTakeTable { {
    { 44100, 2.995762805234497, 22050, 262144, 44100, 44988, 351232 },
    { 48000, 3.260694209779045, 24000, 262144, 48000, 48256, 358400 },
    { 88200, 3.206141488794827, 44100, 524288, 88200, 89976, 702464 },
    { 96000, 3.489677810933145, 48000, 524288, 96000, 96512, 716800 },
    { 176400, 3.4178418303223137, 88200, 1048576, 176400, 179952, 1404928 },
    { 192000, 3.7200999513712256, 96000, 1048576, 192000, 193024, 1433600 },
} };

const SweepProfileTable earlierMultiTakeTable { {
    { 44100, 2.995762805234497, 22050, 262144, 22050, 89054, 373248 },
    { 48000, 3.260694209779045, 24000, 262144, 24000, 97856, 384000 },
    { 88200, 3.206141488794827, 44100, 524288, 44100, 178108, 746496 },
    { 96000, 3.489677810933145, 48000, 524288, 48000, 193162, 765450 },
    { 176400, 3.4178418303223137, 88200, 1048576, 88200, 356216, 1492992 },
    { 192000, 3.7200999513712256, 96000, 1048576, 96000, 386324, 1530900 },
} };

namespace
{
// Compares addresses, not values: a copied row, such as the profile inside a GeneratedTake,
// belongs to no table.
bool isRowOf (const SweepProfileTable& table, const MultiTakeProfile* profile) noexcept
{
    for (const auto& row : table)
        if (&row == profile)
            return true;
    return false;
}

const MultiTakeProfile* rowForRate (const SweepProfileTable& table, std::int32_t rate) noexcept
{
    for (const auto& row : table)
        if (row.rate == rate)
            return &row;
    return nullptr;
}
} // namespace

const MultiTakeProfile* multiTakeProfileForRate (const MultiTakeProfile* frozen, std::int32_t rate) noexcept
{
    if (frozen == nullptr || isRowOf (currentMultiTakeTable, frozen))
        return rowForRate (currentMultiTakeTable, rate);
    if (isRowOf (earlierMultiTakeTable, frozen))
        return rowForRate (earlierMultiTakeTable, rate);
    return nullptr;
}

const MultiTakeProfile* singleSweepProfileForRate (std::int32_t rate) noexcept
{
    return rowForRate (singleSweepProfileTable, rate);
}

const MultiTakeProfile* multiTakeProfileForStoredSession (std::int32_t rate, std::int32_t startSilence,
                                                          std::int32_t endSilence,
                                                          std::int32_t sweepSamples) noexcept
{
    // Rows of one rate differ in their silences between the tables, so at most one row can match.
    // For 48000, 24000, 97856 and 262144 the current table fails on the start silence and the
    // earlier one matches.
    for (const auto* table : { &currentMultiTakeTable, &earlierMultiTakeTable })
        for (const auto& row : *table)
            if (row.rate == rate && row.startSilence == startSilence && row.endSilence == endSilence
                && row.sweepSamples == sweepSamples)
                return &row;
    return nullptr;
}

std::int32_t tableRateForDeviceRate (double deviceRate) noexcept
{
    if (! std::isfinite (deviceRate))
        return 0;
    // Rounding lets a device that reports 44099.6 find the 44100 row. The range is tested before
    // the cast, which would be undefined outside it, and the 0 returned on failure matches no row.
    const auto rounded = std::round (deviceRate);
    if (rounded < (double) std::numeric_limits<std::int32_t>::min()
        || rounded > (double) std::numeric_limits<std::int32_t>::max())
        return 0;
    return (std::int32_t) rounded;
}
} // namespace RezovErizo::Wizard
