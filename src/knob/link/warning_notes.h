#pragma once

#include <array>
#include <cstdint>

namespace RezovErizo::Orskel
{
class Sink;

/** Orskel's warnings as Tilmet's events log keeps them: each becomes a status note of
    the carrier it concerns ("<carrier> status relay queue OVERFLOW: ..."), sent as a
    frame the relay queue never drops. The first of a kind goes at once; after it, at
    most one of that kind a minute, counting everything since the last, so a flood costs
    Tilmet's 32-line record a line a minute, not its history, and no count is lost.

    Threads: main's loop only. No lock; the sink takes its own. */
class WarningNotes
{
public:
    enum Warning : uint8_t
    {
        relayOverflow = 0,
        sendQueueFull = 1,
        linkRefused = 2
    };
    static constexpr int64_t everyMs = 60000;

    explicit WarningNotes (Sink& sink) : sink (sink) {}

    /** count more of the warning on carrier (1-3), total since start (of the carrier's
        for a full send queue). */
    void add (Warning warning, int carrier, int64_t count, int64_t total);
    /** Sends every warning whose note is due. */
    void pass (int64_t now);

private:
    struct Pending
    {
        Warning warning = relayOverflow;
        int64_t unsaid = 0;
        int64_t total = 0;
        int carrier = 0;
        bool said = false;
        int64_t saidAt = 0;
    };

    Sink& sink;
    /** The relay overflow, the refused links, then a full send queue of carriers 1-3. */
    std::array<Pending, 5> pending {};
};
} // namespace RezovErizo::Orskel
