#pragma once

#include "wizard/clock/pair_clock_fit.h"
#include "wizard/clock/stream_map_source.h"

#include <cstdint>
#include <optional>

namespace RezovErizo::Wizard
{
/** The linear map between the output and input stream positions of a two-device pair:
    input = (output - outOrigin) x slope + inOrigin. */
struct PairSampleMap
{
    double slope = 1.0;      // input samples per output sample
    double inOrigin = 0.0;   // input position at outOrigin
    double outOrigin = 0.0;  // output position of the map's origin
    bool noMap = true;       // no map could be given: the three numbers are not to be used
    bool stepAdjusted = false; // a cached map, corrected for counter steps since it was fitted
    bool fresh = false;      // fitted in this call
    std::int64_t cutoffPos = 0; // fresh map: the stamp time (monotonic ns) after which steps are not in the fit

    double inputPosition (double outputPosition) const { return (outputPosition - outOrigin) * slope + inOrigin; }
    double outputPosition (double inputPosition) const { return (inputPosition - inOrigin) / slope + outOrigin; }
};

/** The last fresh map of one stream epoch, kept by each caller of computeLoopbackPairMap
    between calls. */
struct PairSampleMapCache
{
    double slope = 1.0;
    double inOrigin = 0.0;
    double outOrigin = 0.0;
    bool hasMap = false;        // the three numbers hold a fresh map of epochKey
    std::int64_t cutoffPos = 0; // that map's cut-off stamp time
    StreamEpoch epochKey;       // the epoch the cache belongs to
    bool keyValid = false;      // epochKey is set
};

/** What the pair map reads of the device layer: the current stream epoch, the pair clock
    fit over that epoch's history (the device manager's verdict for its current epoch,
    refitted after the newest settled step), and a fit over a recent window (as
    StreamMapSource::clockVerdictNow). Called on the message thread. */
class PairClockReadings
{
public:
    virtual ~PairClockReadings() = default;

    virtual StreamEpoch currentEpoch() const = 0;
    virtual std::optional<PairClockFit> clockVerdictForCurrentEpoch (const StreamEpoch& epoch) = 0;
    virtual std::optional<PairClockFit> clockVerdictNow (const StreamEpoch& epoch, std::int64_t startNs) = 0;
};

/** The window of the recent fit that supplies the step list when the whole-history fit
    cannot be used. */
constexpr std::int64_t pairMapRecentWindowNs = 5'000'000'000;

/** Maps the pair's streams onto each other. A fit that is present, has fit points and no
    provisional step gives a fresh map, stored in the cache; its input origin is moved by the
    fit's latency where it has one (the devices' block times, not the callbacks' wake-ups). Otherwise the cache's map of
    the same epoch stands in, its input origin moved by every provisional step after its
    cut-off (an input step adds its size, an output step subtracts slope x its size);
    without one, noMap. The cache is emptied whenever the epoch changed, so a map of an
    earlier epoch is never reused. At most two fit queries; message thread. */
void computeLoopbackPairMap (PairSampleMap& out, PairSampleMapCache& cache, PairClockReadings& source);
} // namespace RezovErizo::Wizard
