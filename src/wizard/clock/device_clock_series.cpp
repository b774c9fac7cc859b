/*
 * Holds a sliding history of callback stamps and counter samples for one stream epoch and answers
 * counter deltas from it. A reset starts the epoch; stamps then go in at the back,
 * followRenderAxis copies the output's new ones by index, and trim drops old entries from the
 * front. The copy therefore has to run before the next trim, which would shift the indexes.
 * Dropping an entry raises a newest-dropped time, and countersSince uses the counters' one to
 * refuse a baseline that may be gone.
 */
#include "wizard/clock/device_clock_series.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
void resetSide (SideClockSeries& series, std::int64_t lostBaseline)
{
    series = SideClockSeries {};
    series.lostBaseline = lostBaseline;
}

/** Removes the stamps older than cutoff from the front, raising newestDroppedNs to the newest removed. */
void trimFront (std::deque<ClockStamp>& stamps, std::int64_t cutoffNs, std::int64_t& newestDroppedNs)
{
    while (! stamps.empty() && stamps.front().hostTimeNs < cutoffNs)
    {
        newestDroppedNs = std::max (newestDroppedNs, stamps.front().hostTimeNs);
        stamps.pop_front();
    }
}
} // namespace

// The history falls back to 10 s here, so a longer one has to be set again after a reset. The
// render axis is left as it is, since followRenderAxis rearms it from its own epoch number.
void DeviceClockSeries::reset (const StreamEpoch& epoch, std::int64_t inputLostBaseline, std::int64_t outputLostBaseline)
{
    resetSide (input, inputLostBaseline);
    resetSide (output, outputLostBaseline);
    counters = {};
    countersNewestDroppedNs = 0;
    history = minimumHistorySeconds;
    seriesEpoch = epoch;
    epochValid = true;
}

void DeviceClockSeries::addStamp (Side which, std::int64_t position, std::int64_t arrivalNs, std::int64_t deviceHostTimeNs)
{
    auto& series = sideOf (which);
    // Zero stands for no stamp yet. The value is set once per reset and outlives the trimmed
    // stamps, so countersSince can still place the end of the first block.
    if (series.firstArrivalNs == 0)
        series.firstArrivalNs = arrivalNs;
    series.arrivals.push_back ({ position, arrivalNs, false });
    if (deviceHostTimeNs > 0)
    {
        series.deviceClock.push_back ({ position, deviceHostTimeNs, true });
        series.clockLabel = hostTimeLabel;
    }
}

void DeviceClockSeries::followRenderAxis (std::uint32_t mainEpoch, std::size_t arrivalsBefore, std::size_t deviceStampsFrom)
{
    if (! axis.armed || axis.armedMainEpoch != mainEpoch)
    {
        axis = RenderAxisState {};
        axis.armed = true;
        axis.armedMainEpoch = mainEpoch;
    }
    if (axis.moved)
        return;
    // A start index past the end, as after a reset that emptied the deque, is clamped so that the
    // loop copies nothing.
    for (auto i = std::min (arrivalsBefore, output.arrivals.size()); i < output.arrivals.size(); ++i)
    {
        const auto& stamp = output.arrivals[i];
        if (stamp.position <= axis.lastCopiedPosition)
            continue;
        axis.copiedArrivals.push_back (stamp);
        axis.lastCopiedPosition = stamp.position;
    }
    for (auto i = std::min (deviceStampsFrom, output.deviceClock.size()); i < output.deviceClock.size(); ++i)
    {
        axis.copiedDeviceStamps.push_back (output.deviceClock[i]);
        axis.lastCopiedDeviceTimeNs = output.deviceClock[i].hostTimeNs;
    }
    // Until a device stamp is copied, old arrivals are dropped up to the one just before the
    // newest time: times 1, 2, 3 become 2, 3, where the second entry equals the last and ends the
    // loop.
    if (axis.copiedDeviceStamps.empty())
        while (axis.copiedArrivals.size() >= 2 && axis.copiedArrivals[1].hostTimeNs < axis.copiedArrivals.back().hostTimeNs)
            axis.copiedArrivals.pop_front();
}

void DeviceClockSeries::trim (std::int64_t nowNs)
{
    const auto cutoff = nowNs - static_cast<std::int64_t> (std::llround (history * 1.0e9));
    for (auto* series : { &input, &output })
    {
        trimFront (series->arrivals, cutoff, series->newestDroppedNs);
        trimFront (series->deviceClock, cutoff, series->newestDroppedNs);
    }
    while (! counters.empty() && counters.front().timeNs < cutoff)
    {
        countersNewestDroppedNs = std::max (countersNewestDroppedNs, counters.front().timeNs);
        counters.pop_front();
    }
    // Counted after the trim, so 11 stamps have to be held at once. The latch stays set when the
    // count falls again; resetSide clears it.
    for (auto* series : { &input, &output })
        if (series->deviceClock.size() > deviceClockLatchCount)
            series->hasDeviceClock = true;
}

StreamCounters DeviceClockSeries::countersSince (std::int64_t sinceNs, std::int32_t periodIn, std::int32_t periodOut,
                                                 double rate) const
{
    StreamCounters result;
    result.periodIn = periodIn;
    result.periodOut = periodOut;
    if (input.firstArrivalNs == 0 || output.firstArrivalNs == 0 || ! (rate > 0.0))
        return result;
    // The later stream's first block period never counts: its start-up xruns are not the pair's.
    const auto firstBlockEnd = std::max (input.firstArrivalNs, output.firstArrivalNs)
                               + static_cast<std::int64_t> (std::llround (double (std::max (periodIn, periodOut)) / rate * 1.0e9));
    // With periods 256 and 512 at 48000 Hz the first block ends 10,666,667 ns after the later
    // first stamp. A dropped sample at or after start might have been the baseline, so that case
    // stays unsettled.
    const auto start = std::max (sinceNs, firstBlockEnd);
    if (counters.empty() || start <= countersNewestDroppedNs)
        return result;
    const auto baseline = std::find_if (counters.begin(), counters.end(),
                                        [start] (const CallbackCounterSample& s) { return s.timeNs >= start; });
    if (baseline == counters.end())
        return result;
    const auto& last = counters.back();
    result.countersSettled = true;
    result.baselineTimeNs = baseline->timeNs;
    result.xrunsIn = last.xrunsIn - baseline->xrunsIn;
    result.discontinuitiesIn = last.discontinuitiesIn - baseline->discontinuitiesIn;
    result.framesDiscardedIn = last.framesDiscardedIn - baseline->framesDiscardedIn;
    if (baseline->xrunsOut >= 0 && last.xrunsOut >= 0)
    {
        result.xrunsOut = last.xrunsOut - baseline->xrunsOut;
        result.xrunsOutKnown = true;
    }
    return result;
}

void DeviceClockSeries::setHistorySeconds (double seconds) noexcept
{
    history = std::isfinite (seconds) && seconds > minimumHistorySeconds ? std::min (seconds, maximumHistorySeconds)
                                                                          : minimumHistorySeconds;
}
} // namespace RezovErizo::Wizard
