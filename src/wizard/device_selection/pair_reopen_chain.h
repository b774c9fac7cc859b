#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace RezovErizo::Wizard
{
/** One chain of reopens of a device pair, as the clock gate drives it: its generation (a
    re-entry step runs only while the generation it was posted under is current), how often
    the buffer-size ladder climbed in it, and the rates it already asked for and reopened at,
    so that no rate is tried twice. One per controller; message thread only, no locks. */
struct PairReopenChain
{
    int generation = 0;
    int climbCount = 0;                   // also known as dropoutRetries; reported as dropout_retries
    std::vector<double> triedWantedRates; // the rates the reopens asked for; also known as triedRates
    std::vector<double> triedOutputRates; // the rates the pair ran at when it was reopened; also known as adoptedRates

    /** Records a rate an open asked for and that did not hold: when it is positive and no tried rate
        lies within 1 Hz of it. */
    void noteTriedRate (double hz);
    /** Both rate lists emptied: another pair, or a pair that opened. */
    void forgetRates();
    /** The user moved on (another page, another pair asked for, a rate check of their own): steps
        posted so far never run, and the dropout climbs start again from none. */
    void moveOn();
    /** Runs step once on the message loop, unless the chain moved on or its owner is gone
        meanwhile. step must be callable. */
    void post (std::function<void()> step);

    /** Lives as long as the owner; posted steps hold it weakly. */
    std::shared_ptr<int> livenessToken = std::make_shared<int> (0);
};

/** The rate to reopen a pair at when both sides run at one standard rate that is not the
    one asked for: outputRateHz when input and output are positive and within 1 Hz of each
    other, no session rate is held (sessionRateHz <= 0), the output rounds to 44100, 48000,
    88200, 96000, 176400 or 192000 Hz, and it is not within 1 Hz of a rate either tried list
    holds; the attempt is then recorded in the chain. Otherwise 0, and the chain is left. */
double noteStandardRateAttempt (PairReopenChain& chain, double inputRateHz, double outputRateHz, double sessionRateHz,
                                double wantedRateHz);

/** The rate to propose to the user for both devices of a pair, 0 for none: the input's rate, else the
    output's, when it is one of the common rates and was not tried; else the lowest common rate that is
    neither the attempted nor a tried one. A device already running at the attempted rate is no candidate.
    triedRates: the chain's triedWantedRates. */
double suggestSwitchRate (const std::vector<double>& commonRates, const std::vector<double>& triedRates, double inputHz,
                          double outputHz, double attemptedHz);
} // namespace RezovErizo::Wizard
