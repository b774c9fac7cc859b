#pragma once

#include <cstdint>

namespace RezovErizo::Platform::Audio
{
/** The slack a stream of the system-audio path holds beyond what it starts with, in pieces: it
    grows after a dropout and is given back after a quiet spell.

    A dropout shows that this machine, now, holds the stream back longer than its slack allows:
    the slack grows by as many pieces as it holds already, at least one (0, 1, 2, 4, 8, ...), up
    to `mostPieces`. Dropouts within `sameDropoutNs` of the last growth are one hold-up seen
    several times (the server reports an underflow again while the stream refills) and add
    nothing more. Once a quiet spell has passed with no dropout, the last step may be given back
    (... 8, 4, 2, 1, 0), one step per quiet spell, never below the start: a machine that was busy
    for a while does not keep the sound late for the rest of the day. A dropout within a quiet
    spell of a step back shows the step was too soon: the spell doubles, up to `longestQuietNs`,
    for the rest of the stream's life, so that a machine that needs the slack does not lose it
    every half minute.

    Threads: one thread calls everything (the server's main loop thread); no lock. Times are
    steady-clock nanoseconds. */
class StreamSlack
{
public:
    static constexpr std::int64_t sameDropoutNs = 250'000'000;
    static constexpr std::int64_t quietSpellNs = 30'000'000'000;
    static constexpr std::int64_t longestQuietNs = 8 * quietSpellNs;

    explicit StreamSlack (int mostPieces = 16) noexcept;

    /** The stream starts (again) at nowNs with no slack added: the quiet spell counts from here. */
    void start (std::int64_t nowNs) noexcept;
    /** A dropout at nowNs; the pieces added now (0: the same dropout, or the slack is at most). */
    int dropout (std::int64_t nowNs) noexcept;
    /** Whether a step may be given back at nowNs: slack is added and a quiet spell has passed
        since the last dropout or step back. */
    bool due (std::int64_t nowNs) const noexcept;
    /** The pieces given back now (0 unless due). */
    int giveBack (std::int64_t nowNs) noexcept;

    int pieces() const noexcept { return added; }
    int mostPieces() const noexcept { return most; }
    std::int64_t quietNeededNs() const noexcept { return quietNs; }

private:
    int most;
    int added = 0;
    std::int64_t lastGrowthNs = 0;
    std::int64_t quietSinceNs = 0;
    std::int64_t lastGiveBackNs = 0;
    std::int64_t quietNs = quietSpellNs;
    bool grown = false;    // a growth happened since the start (lastGrowthNs holds)
    bool gaveBack = false; // a step went back since the start (lastGiveBackNs holds)
};
} // namespace RezovErizo::Platform::Audio
