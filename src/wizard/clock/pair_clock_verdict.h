#pragma once

#include "wizard/clock/device_clock_series.h"
#include "wizard/clock/pair_clock_fit.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace RezovErizo::Wizard
{
/** The stamps of a queue with startNs <= hostTimeNs <= endNs, in order. */
void collectStampsInWindow (std::int64_t startNs, std::int64_t endNs, const std::deque<ClockStamp>& stamps,
                            std::vector<ClockStamp>& into);

/** The last 14 stamps before startNs, in order (all of them when fewer). */
void collectStampsBeforeWindow (std::int64_t startNs, const std::deque<ClockStamp>& stamps, std::vector<ClockStamp>& into);

/** The frame quantum of a side's chosen stamps: 0 for host-time stamps (only packet clocks of other back
    ends quantise positions). */
double stampPositionQuantum (const std::string& label, bool hasDeviceClock, const std::vector<ClockStamp>& stamps);

/** The frame step of a side's chosen stamps: for host-time stamps the smallest positive position difference
    of consecutive stamps (the block of a device that delivers fixed blocks), else 1. */
double stampPositionStep (const std::string& label, bool hasDeviceClock, const std::vector<ClockStamp>& stamps);

/** Whether a side's device clock may carry the pair's latency against its arrival times. */
bool isDeviceClockTrusted (const std::string& label, bool hasDeviceClock, bool isInput);

/** The pair clock fit of both sides' series over [startNs, endNs]: each side's device-clock stamps when it
    has a device clock, else its arrival stamps, cross-checked against the arrival fit (which gives the
    offsets, and the steps of a side without a device clock). `lostInput`/`lostOutput` are the rings'
    lost-stamp counts now. Without a fit, `refusal` holds the reason word (tested from the history's start
    on; the epoch and pair checks are the caller's); with one it is "". Pure: any thread. */
std::optional<PairClockFit> fitSeriesPairClock (const DeviceClockSeries& series, std::int64_t startNs, std::int64_t endNs,
                                                std::int64_t lostInput, std::int64_t lostOutput, const char*& refusal);

/** The window start that takes every stamp the series still hold at nowNs (later windows: the later of
    nowNs - spanNs and that). */
std::int64_t retainedWindowStart (const DeviceClockSeries& series, std::int64_t nowNs, std::int64_t spanNs);
} // namespace RezovErizo::Wizard
