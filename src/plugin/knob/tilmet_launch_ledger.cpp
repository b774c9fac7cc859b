/*
 * Shares the latest launch attempt among all instances in the process, under one mutex, so that an
 * instance can join a running attempt instead of beginning its own.
 */
#include "plugin/knob/tilmet_launch_ledger.h"

namespace RezovErizo
{
TilmetLaunchLedger& TilmetLaunchLedger::processWide()
{
    // Never destroyed: an instance torn down during the process's exit still finds it.
    static auto* ledger = new TilmetLaunchLedger();
    return *ledger;
}

TilmetLaunchLedger::Attempt TilmetLaunchLedger::beginAttempt (std::int64_t nowMs)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Skips 0 when the counter wraps.
    if (++lastAttempt == 0)
        lastAttempt = 1;
    deadlineMs = nowMs + kAttemptMs;
    lastResult = 0;
    return { lastAttempt, deadlineMs };
}

std::optional<TilmetLaunchLedger::Attempt> TilmetLaunchLedger::runningAttemptToJoin (std::uint32_t followed, std::int64_t nowMs) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    // A deadline equal to now has already passed, and an attempt the caller already follows isn't
    // offered again.
    if (deadlineMs == 0 || deadlineMs <= nowMs || lastAttempt == followed)
        return std::nullopt;
    return Attempt { lastAttempt, deadlineMs };
}

void TilmetLaunchLedger::markConnected (std::uint32_t number)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // A late report about an older attempt must not end the newer one.
    if (number == lastAttempt)
        deadlineMs = 0;
}

void TilmetLaunchLedger::recordResult (std::uint32_t number, std::uint8_t code)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (number != lastAttempt)
        return;
    lastResult = code;
    // A started launch keeps its deadline, since the connection is still awaited.
    if (code != kStartedCode)
        deadlineMs = 0;
}

std::uint8_t TilmetLaunchLedger::resultOf (std::uint32_t number) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return number == lastAttempt ? lastResult : 0;
}
} // namespace RezovErizo
