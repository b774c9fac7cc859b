#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace RezovErizo
{
/** The Tilmet launch attempts of one host process, shared by every plug-in instance in
    it, so that one instance starts Tilmet while the others join its attempt instead of
    starting their own: the running attempt's deadline (0 when none runs), the last
    attempt number handed out (numbers skip 0) and that attempt's last result code (0
    while none came). Every call holds the mutex for a few field accesses; any thread
    (the instances use it on the message thread). */
class TilmetLaunchLedger
{
public:
    /** How long an attempt is waited for before it counts as failed. */
    static constexpr std::int64_t kAttemptMs = 15000;

    struct Attempt
    {
        std::uint32_t number = 0;
        std::int64_t deadlineMs = 0;
    };

    /** lastNumber: the number handed out before the first attempt. */
    explicit TilmetLaunchLedger (std::uint32_t lastNumber = 0) noexcept : lastAttempt (lastNumber) {}

    /** The one ledger of this process; it outlives every instance. */
    static TilmetLaunchLedger& processWide();

    /** A new attempt, running until nowMs + kAttemptMs, with no result yet. */
    Attempt beginAttempt (std::int64_t nowMs);
    /** The running attempt when it is another than followed and its deadline lies
        after nowMs: the one to join. */
    std::optional<Attempt> runningAttemptToJoin (std::uint32_t followed, std::int64_t nowMs) const;
    /** A channel came up after the attempt: nobody waits for it any longer (when it is
        still the latest). */
    void markConnected (std::uint32_t number);
    /** The launcher's result for the attempt (when it is still the latest); any code but
        1 (started) also ends the wait for it. */
    void recordResult (std::uint32_t number, std::uint8_t code);
    /** The attempt's last result code while it is the latest attempt; 0 otherwise. */
    std::uint8_t resultOf (std::uint32_t number) const;

private:
    static constexpr std::uint8_t kStartedCode = 1;

    mutable std::mutex mutex;
    std::int64_t deadlineMs = 0;   // of the running attempt; 0 when none runs
    std::uint32_t lastAttempt = 0; // the last number handed out
    std::uint8_t lastResult = 0;   // of that attempt; 0 while none came
};
} // namespace RezovErizo
