#pragma once

#include <cstdint>

namespace RezovErizo::Platform::Audio
{
/** The slack a stream of the system-audio path holds beyond the least it may run with, in pieces:
    it grows after a dropout and is given back after a quiet spell.

    A dropout shows that this machine, now, holds the stream back longer than its slack allows:
    the slack grows by as many pieces as it holds already, at least one (0, 1, 2, 4, 8, ...), up
    to `mostPieces`. Dropouts within `sameDropoutNs` of the last growth are one hold-up seen
    several times (the server reports an underflow again while the stream refills) and add
    nothing more. Once a quiet spell has passed with no dropout, the last step may be given back
    (... 8, 4, 2, 1), one step per quiet spell, down to the start: a machine that was busy for a
    while does not keep the sound late for the rest of the day. A dropout within a quiet spell of
    a step back shows the step was too soon: the spell doubles, up to `longestQuietNs`, for the
    rest of the stream's life, so that a machine that needs the slack does not lose it every
    half minute.

    A stream may start with slack it has not yet shown it needs (`start`'s startPieces): the
    buffer that holds on a busy machine, over a smaller one that a quiet machine holds. Below the
    start it goes only after `settleSpellNs` with no dropout at all, and down to the floor given
    at the start. A dropout below the start shows this machine does not hold the smaller buffer:
    the slack grows back and the floor becomes the start (`floorPieces`), so that it is not tried
    again; the owner keeps that for the streams it starts later.

    Threads: one thread calls everything (the server's main loop thread); no lock. Times are
    steady-clock nanoseconds. */
class StreamSlack
{
public:
    static constexpr std::int64_t sameDropoutNs = 250'000'000;
    static constexpr std::int64_t quietSpellNs = 30'000'000'000;
    static constexpr std::int64_t longestQuietNs = 8 * quietSpellNs;
    static constexpr std::int64_t settleSpellNs = 4 * quietSpellNs;

    explicit StreamSlack (int mostPieces = 16) noexcept;

    /** The stream starts (again) at nowNs holding startPieces (at most `mostPieces`), of which it may
        give back down to floorPieces (at most the start) once it has settled: the quiet spell
        counts from here. */
    void start (std::int64_t nowNs, int startPieces = 0, int floorPieces = 0) noexcept;
    /** A dropout at nowNs; the pieces added now (0: the same dropout, or the slack is at most). */
    int dropout (std::int64_t nowNs) noexcept;
    /** Whether a step may be given back at nowNs: the slack is above the floor and a quiet spell
        has passed since the start, the last dropout or step back (below the start, a settling
        spell). */
    bool due (std::int64_t nowNs) const noexcept;
    /** The pieces given back now (0 unless due). */
    int giveBack (std::int64_t nowNs) noexcept;

    int pieces() const noexcept { return added; }
    int mostPieces() const noexcept { return most; }
    int startPieces() const noexcept { return startAt; }
    /** The least it may give back to: the floor of the start, or the start itself once a dropout
        came below it. */
    int floorPieces() const noexcept { return floor; }
    std::int64_t quietNeededNs() const noexcept { return quietNs; }

private:
    int most;
    int added = 0;
    int startAt = 0;
    int floor = 0;
    std::int64_t lastGrowthNs = 0;
    std::int64_t quietSinceNs = 0;
    std::int64_t lastGiveBackNs = 0;
    std::int64_t quietNs = quietSpellNs;
    bool grown = false;    // a growth happened since the start (lastGrowthNs holds)
    bool gaveBack = false; // a step went back since the start (lastGiveBackNs holds)
};
} // namespace RezovErizo::Platform::Audio
