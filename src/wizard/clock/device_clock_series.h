#pragma once

#include "wizard/clock/clock_stamp.h"
#include "wizard/clock/stream_map_source.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace RezovErizo::Wizard
{
/** One side's stamps of the current stream epoch: a callback's arrival times and the device's own host
    times against the stream position, oldest first. */
struct SideClockSeries
{
    std::deque<ClockStamp> arrivals;    // one per callback: (position, arrival ns)
    std::deque<ClockStamp> deviceClock; // one per callback that carried a device host time
    std::int64_t firstArrivalNs = 0;    // 0: no stamp since the reset
    std::int64_t newestDroppedNs = 0;   // the newest time the trim removed; 0: none
    std::int64_t lastSecondMarker = std::numeric_limits<std::int64_t>::min(); // packet-clock back ends only
    std::int64_t lostBaseline = 0;      // the ring's lost-stamp count at the reset
    std::string clockLabel;             // where the device-clock stamps come from; empty before the first
    bool hasDeviceClock = false;        // latched once more than 10 device-clock stamps were held
    double packetClockScale = 1.0;      // packet-clock back ends only; never changed here
};

/** The streams' counters at one update of the series. */
struct CallbackCounterSample
{
    std::int64_t timeNs = 0;
    std::int64_t xrunsIn = 0;  // the second device's; 0 without one
    std::int64_t xrunsOut = 0; // the main device's; -1 without one
    std::int64_t discontinuitiesIn = 0;
    std::int64_t framesDiscardedIn = 0;
};

/** What the render-hole watch follows of the output stream. On devices that give host times nothing
    ever moves it: it is armed per main-stream epoch and keeps the output's newest arrival stamps. */
struct RenderAxisState
{
    bool armed = false;
    std::uint32_t armedMainEpoch = 0;
    bool moved = false;
    bool seeded = false;
    std::vector<double> baselineOffsets;
    std::deque<double> recentOffsets;
    std::deque<ClockStamp> copiedArrivals;
    std::deque<ClockStamp> copiedDeviceStamps;
    std::int64_t lastCopiedPosition = std::numeric_limits<std::int64_t>::min();
    std::int64_t lastCopiedDeviceTimeNs = 0;
};

/** Both sides' device-clock series of a pair, the counter log and the render-axis state, for the stream
    epoch they were reset on. The history is trimmed to `historySeconds` (never below 10 s, at most a
    day). The device manager owns it and feeds it from its two stamp rings.

    Threads: message thread only (the manager's poller and queries); nothing is locked. */
class DeviceClockSeries
{
public:
    enum class Side
    {
        input,
        output,
    };

    static constexpr double minimumHistorySeconds = 10.0;
    static constexpr double maximumHistorySeconds = 86400.0;
    /** A side has a device clock once it held more device-clock stamps than this. */
    static constexpr std::size_t deviceClockLatchCount = 10;
    static constexpr const char* hostTimeLabel = "coreaudio_hosttime";

    /** Empties everything for a new epoch; each side keeps its ring's lost-stamp count as its baseline. */
    void reset (const StreamEpoch& epoch, std::int64_t inputLostBaseline, std::int64_t outputLostBaseline);
    bool isFor (const StreamEpoch& epoch) const noexcept { return epochValid && epoch == seriesEpoch; }
    const StreamEpoch& epoch() const noexcept { return seriesEpoch; }

    /** One callback's stamp; a device host time of 0 or less adds an arrival stamp only. */
    void addStamp (Side side, std::int64_t position, std::int64_t arrivalNs, std::int64_t deviceHostTimeNs);

    /** Arms the render-axis state for the main stream's epoch and copies the output arrivals added since
        the output held `arrivalsBefore` of them (and device stamps from `deviceStampsFrom` on). */
    void followRenderAxis (std::uint32_t mainEpoch, std::size_t arrivalsBefore, std::size_t deviceStampsFrom);

    void addCounterSample (const CallbackCounterSample& sample) { counters.push_back (sample); }

    /** Drops every stamp and counter sample older than the history before nowNs, then latches the sides
        that hold enough device-clock stamps. */
    void trim (std::int64_t nowNs);

    /** The counter deltas from the first sample at or after the baseline time (the later of sinceNs and one
        block period after both sides' first stamps) to the newest sample; unsettled zeros when a side has
        not stamped, the rate is not positive, the baseline may have been trimmed, or no sample is late
        enough. The periods are the devices' current buffer sizes. */
    StreamCounters countersSince (std::int64_t sinceNs, std::int32_t periodIn, std::int32_t periodOut, double rate) const;

    double historySeconds() const noexcept { return history; }
    /** Not finite or not above 10: 10; above a day: a day. */
    void setHistorySeconds (double seconds) noexcept;

    const SideClockSeries& side (Side which) const noexcept { return which == Side::input ? input : output; }
    const RenderAxisState& renderAxis() const noexcept { return axis; }
    const std::deque<CallbackCounterSample>& counterLog() const noexcept { return counters; }
    std::int64_t counterLogNewestDroppedNs() const noexcept { return countersNewestDroppedNs; }

private:
    SideClockSeries& sideOf (Side which) noexcept { return which == Side::input ? input : output; }

    double history = minimumHistorySeconds;
    SideClockSeries input, output;
    RenderAxisState axis;
    StreamEpoch seriesEpoch;
    bool epochValid = false;
    std::deque<CallbackCounterSample> counters;
    std::int64_t countersNewestDroppedNs = 0;
};
} // namespace RezovErizo::Wizard
