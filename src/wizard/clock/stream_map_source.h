#pragma once

#include "wizard/clock/pair_clock_fit.h"

#include <cstdint>
#include <optional>

namespace RezovErizo::Wizard
{
/** Which stream instances something was measured on. Every start of either stream of a
    pair changes it; two things belong to the same streams only when their epochs are
    equal in all four numbers. */
struct StreamEpoch
{
    std::uint32_t instanceId = 0;  // drawn once per device manager: tells program runs apart
    std::uint32_t generation = 0;  // start counter of the root stream
    std::uint32_t mainEpoch = 0;   // pair: the main (output) stream's start counter; single device: generation
    std::uint32_t secondEpoch = 0; // pair: the second (input) stream's start counter; single device: generation

    bool operator== (const StreamEpoch&) const = default;
};
static_assert (sizeof (StreamEpoch) == 16, "an epoch is compared and stored as 16 bytes");

/** Counter changes of a pair's streams over a window, from the baseline sample to the
    newest one; all deltas 0 when no baseline sample was found. */
struct StreamCounters
{
    std::int64_t xrunsIn = 0;
    std::int64_t xrunsOut = 0;
    bool xrunsOutKnown = false; // both samples had a main-device xrun count
    std::int64_t discontinuitiesIn = 0;
    std::int64_t framesDiscardedIn = 0;
    std::int32_t periodIn = 0;       // the second device's buffer size in frames (0: none)
    std::int32_t periodOut = 0;      // the main device's buffer size in frames (0: none)
    bool countersSettled = false;    // a baseline sample was found
    std::int64_t baselineTimeNs = 0; // time of the baseline sample
};

/** The clock gate's view of the device layer's streams: the current epoch, pair clock
    fits over a window of an epoch's stamps, and the stream counters. The device manager
    implements it; the clock gate and the captures hold it as this interface. A query
    for an epoch that is no longer current, or made while no pair runs, gets an empty
    fit or zero counters. Called on the message thread. */
class StreamMapSource
{
public:
    virtual ~StreamMapSource() = default;

    virtual StreamEpoch currentEpoch() const = 0;

    /** The pair clock fit of the epoch's stamps between the two monotonic times (ns). */
    virtual std::optional<PairClockFit> clockVerdict (const StreamEpoch& epoch, std::int64_t startNs, std::int64_t endNs) = 0;

    /** clockVerdict up to the current monotonic time. */
    virtual std::optional<PairClockFit> clockVerdictNow (const StreamEpoch& epoch, std::int64_t startNs) = 0;

    /** The epoch's stream counters since the given monotonic time (ns). */
    virtual StreamCounters streamOffsets (const StreamEpoch& epoch, std::int64_t sinceNs) = 0;
};
} // namespace RezovErizo::Wizard
